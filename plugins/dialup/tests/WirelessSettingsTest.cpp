/*
 * Tests WirelessSettings against its ranges and the configuration. SetUp gives each test a fresh
 * temporary directory holding Config.ini through CConfig, and TearDown removes it. The tests check
 * that a refused step leaves the value unchanged, that each type keeps its own number, and that
 * Save then Load carries the values both ways, including values outside the dialog's ranges.
 */
#include "WirelessSettings.h"

#include "Config.h"

#include <gtest/gtest.h>
#include <climits>
#include <filesystem>

using dialup::WirelessSettings;

namespace {

class WirelessSettingsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array, not a
        // string literal.
        char pattern[] = "/tmp/kovra-wireless.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        config_ = std::make_unique<CConfig>(CConfig::CONFIG_TYPE_INI, dir_ + "/Config.ini");
    }
    void TearDown() override
    {
        // The configuration goes before the directory it was opened in is removed.
        config_.reset();
        std::filesystem::remove_all(dir_);
    }
    std::string dir_;
    std::unique_ptr<CConfig> config_;
};

TEST_F(WirelessSettingsTest, HoursStayBetweenHalfAnHourAndADay)
{
    WirelessSettings s;
    s.hours = 0.5f;
    // Hours step by half an hour within 0.5 to 24. From 0.5, -1 is refused; +1 gives 1.0. At 24,
    // +1 is refused; -1 gives 23.5.
    EXPECT_FALSE(s.SpinHours(-1));
    EXPECT_FLOAT_EQ(s.hours, 0.5f);
    EXPECT_TRUE(s.SpinHours(1));
    EXPECT_FLOAT_EQ(s.hours, 1.0f);
    s.hours = 24;
    EXPECT_FALSE(s.SpinHours(1));
    EXPECT_TRUE(s.SpinHours(-1));
    EXPECT_FLOAT_EQ(s.hours, 23.5f);
}

TEST_F(WirelessSettingsTest, NumbersStayInTheirRanges)
{
    // Type 0 steps by 5 within 5..200 and type 1 within 30..720. A refused step keeps editValue.
    struct Case {
        int type, value, delta;
        bool ok;
        int after;
    } cases[] = {
        {0, 5, -1, false, 5},   {0, 10, -1, true, 5},  {0, 200, 1, false, 200}, {0, 195, 1, true, 200},
        {1, 30, -1, false, 30}, {1, 35, -1, true, 30}, {1, 720, 1, false, 720}, {1, 715, 1, true, 720},
    };
    for (const auto& c : cases) {
        WirelessSettings s;
        s.typeIndex = c.type;
        s.editValue = c.value;
        EXPECT_EQ(s.SpinNumber(c.delta), c.ok) << c.type << " " << c.value;
        EXPECT_EQ(s.editValue, c.after);
    }
}

TEST_F(WirelessSettingsTest, SwitchingTheTypeKeepsBothNumbers)
{
    WirelessSettings s;
    s.typeIndex = 0;
    s.trafficValue = 50;
    s.timeValue = 100;
    s.editValue = 60;  // traffic edited to 60
    // The edited 60 is kept for type 0 while type 1 shows its 100. Each later switch brings back
    // the number last edited for that type.
    s.ChangeType(1);
    EXPECT_EQ(s.editValue, 100);
    s.SpinNumber(1);  // time 105
    s.ChangeType(0);
    EXPECT_EQ(s.editValue, 60);
    s.ChangeType(1);
    EXPECT_EQ(s.editValue, 105);
}

TEST_F(WirelessSettingsTest, SavedAndLoadedThroughTheConfiguration)
{
    WirelessSettings s;
    s.RestoreDefaults();
    s.needRedial = true;
    s.hours = 1.5f;
    s.typeIndex = 1;
    s.editValue = 300;
    ASSERT_TRUE(s.Save(*config_));
    EXPECT_EQ(config_->GetLongestTime(), 3);  // 1.5 hours are stored as 3 half hours
    EXPECT_EQ(config_->GetRedialDelay(), 5);
    EXPECT_EQ(config_->GetMaxRedialTimes(), 2);
    EXPECT_EQ(config_->GetMonthWarningTime(), 300);
    EXPECT_EQ(config_->GetMonthWarningNum(), 20);
    EXPECT_EQ(config_->GetNeedRedial(), 1);

    WirelessSettings back;
    back.Load(*config_);
    EXPECT_TRUE(back.needRedial);
    EXPECT_FLOAT_EQ(back.hours, 1.5f);
    // A stored delay of 5 loads as index 4.
    EXPECT_EQ(back.delayIndex, 4);
    EXPECT_EQ(back.editValue, 300);
}

// Config.ini is the user's to edit: a number the dialog cannot show is
// stored back as it was read, also at the ends of the int range.
TEST_F(WirelessSettingsTest, NumbersTheDialogCannotShowAreStoredBackAsRead)
{
    // These are int extremes that no dialog step reaches. Load then Save must write them back
    // unchanged, not clamped.
    ASSERT_TRUE(config_->SetRedialDelay(INT_MIN));
    ASSERT_TRUE(config_->SetMaxRedialTimes(INT_MIN));
    ASSERT_TRUE(config_->SetLongestTime(INT_MAX));
    WirelessSettings s;
    s.Load(*config_);
    ASSERT_TRUE(s.Save(*config_));
    EXPECT_EQ(config_->GetRedialDelay(), INT_MIN);
    EXPECT_EQ(config_->GetMaxRedialTimes(), INT_MIN);
    EXPECT_EQ(config_->GetLongestTime(), INT_MAX);
}

}  // namespace
