#include "SmsConfigPage.h"

#include "Config.h"
#include "KovraStrings.h"
#include "OptionTestSupport.h"

#include <gtest/gtest.h>

using namespace optest;
using L = PhoneLine;

namespace {

TEST(SmsValidity, Mapping)
{
    // index -> TP-VP (3GPP TS 23.040 9.2.3.12.1: 11 = 1 h, 143 = 12 h, 167 = 24 h, 173 = 7 d, 196 = 30 d, 255 = 63 w)
    const std::pair<int, int> to[] = {{0, 11}, {1, 143}, {2, 167}, {3, 173}, {4, 196}, {5, 255}, {-1, 255}, {6, 255}};
    for (auto [index, value] : to) EXPECT_EQ(textora::IndexToValidPeriod(index), value) << index;
    const std::pair<int, int> back[] = {{11, 0},  {143, 1}, {167, 2}, {168, 2}, {173, 3},
                                        {196, 4}, {255, 5}, {12, 5},  {0, 5},   {-3, 5}};
    for (auto [value, index] : back) EXPECT_EQ(textora::ValidPeriodToIndex(value), index) << value;
}

TEST(SmsCentre, NumberRule)
{
    for (const char* ok : {"+8613800100500", "13800100500", "+1", "1", "+12345678901234567890"})
        EXPECT_TRUE(textora::IsValidCentre(ok)) << ok;
    for (const char* bad : {"", "+", "+123456789012345678901", "12+3", "++1", "+1 2", "12a", "\"1\",145"})
        EXPECT_FALSE(textora::IsValidCentre(bad)) << bad;
}

class SmsPage : public ::testing::Test {
protected:
    void SetUp() override
    {
        Gui();
        kovra::res::SetLanguage(kovra::res::Language::Chinese);
        config = std::make_unique<CConfig>(CConfig::CONFIG_TYPE_INI, TempFolder() + "/Config.ini");
    }
    void TearDown() override { kovra::res::SetLanguage(kovra::res::Language::English); }
    FakeLine fake;
    std::unique_ptr<CConfig> config;
};

TEST_F(SmsPage, CentreReadAndWrittenWithItsType)
{
    CSmsConfigDlg page(config.get(), fake.line());
    std::string answerToWrite = "OK";
    page.SetWaiter([&](const std::function<bool()>& done, int ms) {
        EXPECT_EQ(ms, textora::kCentreWriteWaitMs);
        // Pressing Apply again while the card is asked is refused.
        EXPECT_FALSE(page.OnApply());
        fake.Report(L::SmsCenter, answerToWrite);
        return done();
    });
    MessageBoxes boxes;
    RunSheet({&page}, [&](CPropertySheet& sheet) {
        EXPECT_FALSE(page.m_centre.IsWindowEnabled()) << "usable only once read";
        EXPECT_TRUE(page.m_get.IsWindowEnabled());
        page.m_get.Click();
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::SmsCenter)}));
        EXPECT_FALSE(page.m_get.IsWindowEnabled());
        fake.Answer(L::SmsCenter, " \"8613800100500\",145");
        Settle();
        EXPECT_EQ(page.m_centre.GetWindowText(), "+8613800100500");
        EXPECT_TRUE(page.m_centre.IsWindowEnabled());
        EXPECT_TRUE(page.m_get.IsWindowEnabled());
        sheet.PressButton(IDOK);
    });
    EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Modify(L::SmsCenter, "\"+8613800100500\",145")}));
    EXPECT_TRUE(boxes.shown.empty());

    // A national number goes with type 129; a refused write stores nothing.
    config->SetValidPeriod(143);
    answerToWrite = "+CMS ERROR: 500";
    auto result = RunSheet({&page}, [&](CPropertySheet& sheet) {
        page.m_get.Click();
        fake.Answer(L::SmsCenter, "\"13800100500\",129");
        Settle();
        page.m_validity.SetCurSel(4);
        sheet.PressButton(IDOK);
        EXPECT_EQ(boxes.shown.size(), 1u);
        sheet.PressButton(IDCANCEL);
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(fake.Take(),
              (std::vector<LineRequest>{Query(L::SmsCenter), Modify(L::SmsCenter, "\"13800100500\",129")}));
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, "设置短信中心号码失败!");
    EXPECT_EQ(boxes.shown[0].caption, "提示");
    EXPECT_EQ(config->GetValidPeriod(), 143) << "the preferences are not stored by a failed write";
}

TEST_F(SmsPage, CentreEntryRuleAndNoAnswerWithinTheBound)
{
    CSmsConfigDlg page(config.get(), fake.line());
    bool waited = false;
    page.SetWaiter([&](const std::function<bool()>& done, int) {
        waited = true;
        return false;  // the bound passed without an answer
    });
    MessageBoxes boxes;
    RunSheet({&page}, [&](CPropertySheet& sheet) {
        page.m_get.Click();
        fake.Answer(L::SmsCenter, "\"+86138\",145");
        Settle();
        page.m_centre.TypeText("12+3");
        EXPECT_EQ(page.m_centre.GetWindowText(), "") << "a + in the middle is refused, pasted or typed";
        page.m_centre.TypeText("+861");
        page.m_centre.ReplaceSel("+");
        EXPECT_EQ(page.m_centre.GetWindowText(), "+861");
        page.m_centre.TypeText("+123456789012345678901");
        EXPECT_EQ(page.m_centre.GetWindowText(), "+12345678901234567890") << "at most 20 digits";
        // No answer within the bound: a failure, and the sheet stays.
        page.m_centre.TypeText("+8613800100500");
        sheet.PressButton(IDOK);
        EXPECT_TRUE(waited);
        EXPECT_EQ(boxes.shown.size(), 1u);
        // An empty number is not sent at all; the preferences are stored.
        waited = false;
        page.m_centre.TypeText("");
        sheet.PressButton(IDOK);
        EXPECT_FALSE(waited);
    });
    EXPECT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(fake.Take().back(), Modify(L::SmsCenter, "\"+8613800100500\",145"));
}

TEST_F(SmsPage, ReadAnswersTheEditCannotHoldAreFailedReads)
{
    CSmsConfigDlg page(config.get(), fake.line());
    MessageBoxes boxes;
    RunSheet({&page}, [&](CPropertySheet& sheet) {
        for (const char* answer : {"garbage", "\"+861380010050012345678901\",145", "\"12;34\",129", "ERROR"}) {
            page.m_get.Click();
            fake.Answer(L::SmsCenter, answer);
            Settle();
            EXPECT_FALSE(page.m_centre.IsWindowEnabled()) << answer;
            EXPECT_FALSE(page.IsCentreRead()) << answer;
            EXPECT_TRUE(page.m_get.IsWindowEnabled()) << answer;
        }
        EXPECT_EQ(boxes.shown.size(), 4u);
        // A card without a centre: the edit opens empty.
        page.m_get.Click();
        fake.Answer(L::SmsCenter, "\"\",129");
        Settle();
        EXPECT_TRUE(page.m_centre.IsWindowEnabled());
        EXPECT_EQ(page.m_centre.GetWindowText(), "");
        sheet.PressButton(IDOK);
    });
    EXPECT_EQ(boxes.shown.size(), 4u);
}

TEST_F(SmsPage, PreferencesLoadedStoredAndRestored)
{
    config->SetServiceType(0);
    config->SetNeedReport(1);
    config->SetReplyPath(0);
    config->SetStorePos(1);
    config->SetValidPeriod(168);
    CSmsConfigDlg page(config.get(), nullptr);
    RunSheet({&page}, [&](CPropertySheet& sheet) {
        EXPECT_FALSE(page.m_get.IsWindowEnabled()) << "no card: the centre cannot be read";
        EXPECT_EQ(page.m_ps.GetCheck(), 1);
        EXPECT_EQ(page.m_cs.GetCheck(), 0);
        EXPECT_EQ(page.m_reportOn.GetCheck(), 1);
        EXPECT_EQ(page.m_replyOff.GetCheck(), 1);
        EXPECT_EQ(page.m_store.GetCurSel(), 1);
        EXPECT_EQ(page.m_validity.GetCurSel(), 2);
        page.m_cs.Click();
        EXPECT_EQ(page.m_ps.GetCheck(), 0) << "the pair is exclusive";
        page.m_replyOn.Click();
        sheet.PressButton(IDOK);
    });
    EXPECT_EQ(config->GetServiceType(), 1);
    EXPECT_EQ(config->GetReplyPath(), 1);
    EXPECT_EQ(config->GetValidPeriod(), 167);
    EXPECT_TRUE(fake.Take().empty());

    config->SetValidPeriod(100);  // not in the table
    RunSheet({&page}, [&](CPropertySheet& sheet) {
        EXPECT_EQ(page.m_validity.GetCurSel(), 5);
        page.m_defaults.Click();
        EXPECT_EQ(page.m_cs.GetCheck(), 1);
        EXPECT_EQ(page.m_store.GetCurSel(), 0);
        EXPECT_EQ(page.m_reportOff.GetCheck(), 1);
        sheet.PressButton(IDOK);
    });
    EXPECT_EQ(config->GetValidPeriod(), 255);
    EXPECT_EQ(config->GetStorePos(), 0);
    EXPECT_EQ(config->GetNeedReport(), 0);
    EXPECT_EQ(config->GetReplyPath(), 0);
}

}  // namespace
