/*
 * Tests CConfig on INI files in a fresh temporary folder: defaults without a file, values read
 * back by new or parallel objects, rewrites that keep foreign content, setters that leave an
 * unchanged file alone, broken, unreadable and vanished files, refused values, the operation
 * profile list and concurrent setters. The last two tests check LumoConfig's APN rule and unit
 * conversions.
 */
#include "Config.h"
#include "LumoConfig.h"

#include "TempDir.h"
#include "Trace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <thread>
#include <vector>

namespace {

TEST(Config, DefaultsWithoutAFile)
{
    TempDir dir;
    CConfig config(CConfig::CONFIG_TYPE_INI, dir.file("Config.ini"));
    // A missing file counts as valid and gives the built-in defaults.
    EXPECT_TRUE(config.IsValid());
    EXPECT_EQ(config.GetAppTitle(), "Kovra");
    EXPECT_EQ(config.GetAppMutexName(), "Global\\TOLVEX.Qel8810.KOVRA");
    EXPECT_EQ(config.GetCommDeviceName(), "Tolvex Mobile Qel8820 VCOM");
    EXPECT_EQ(config.GetPhysicDeviceName(), "TolvexMobile Wireless Device");
    EXPECT_EQ(config.GetDialConnectionName(), "Qel8820 TD-SCDMA");
    EXPECT_EQ(config.GetRedialDelay(), 5);
    EXPECT_EQ(config.GetMaxRedialTimes(), 2);
    EXPECT_EQ(config.GetLongestTime(), 16);
    EXPECT_EQ(config.GetMonthWarningNum(), 5120);
    EXPECT_EQ(config.GetMonthWarningTime(), 100);
    EXPECT_EQ(config.GetServiceType(), 1);
    EXPECT_EQ(config.GetValidPeriod(), 255);
    EXPECT_EQ(config.GetLateAnswerWaitMs(), 5000);
    EXPECT_TRUE(config.GetOperationConfig().empty());
    // Reading creates nothing.
    EXPECT_FALSE(std::filesystem::exists(dir.file("Config.ini")));
}

TEST(Config, ValuesSetAreReadByANewObjectOnTheSameFile)
{
    TempDir dir;
    const std::string path = dir.file("Config.ini");
    {
        // The inner scope ends this object before the next one opens, so the values must come from
        // the file.
        CConfig config(CConfig::CONFIG_TYPE_INI, path);
        EXPECT_EQ(config.SetAppTitle("My Card"), 1);
        EXPECT_EQ(config.SetSkinStyleID(1), 1);
        EXPECT_EQ(config.SetFrameClientRectLeft(10), 1);
        EXPECT_EQ(config.SetFrameClientRectBottom(610), 1);
        EXPECT_EQ(config.SetNeedRedial(1), 1);
        EXPECT_EQ(config.SetLastConnectMonth(200812), 1);
        EXPECT_EQ(config.SetStartupPin(true), 1);
        EXPECT_EQ(config.SetIsCheckUpdate(0), 1);
        EXPECT_EQ(config.SetValidPeriod(167), 1);
        EXPECT_EQ(config.SetUpdateURL("http://example.org/zunewupdate.ini"), 1);
        EXPECT_EQ(config.SetLateAnswerWaitMs(2500), 1);
    }
    CConfig again(CConfig::CONFIG_TYPE_INI, path);
    EXPECT_EQ(again.GetAppTitle(), "My Card");
    EXPECT_EQ(again.GetSkinStyleID(), 1);
    EXPECT_EQ(again.GetFrameClientRectLeft(), 10);
    EXPECT_EQ(again.GetFrameClientRectBottom(), 610);
    EXPECT_EQ(again.GetNeedRedial(), 1);
    EXPECT_EQ(again.GetLastConnectMonth(), 200812);
    // SetStartupPin(true) is read back as 1.
    EXPECT_EQ(again.GetStartupPin(), 1);
    EXPECT_EQ(again.GetIsCheckUpdate(), 0);
    EXPECT_EQ(again.GetValidPeriod(), 167);
    EXPECT_EQ(again.GetUpdateURL(), "http://example.org/zunewupdate.ini");
    EXPECT_EQ(again.GetLateAnswerWaitMs(), 2500);
}

TEST(Config, TwoObjectsOnOneFileSeeEachOthersWrites)
{
    TempDir dir;
    const std::string path = dir.file("Config.ini");
    CConfig a(CConfig::CONFIG_TYPE_INI, path);
    CConfig b(CConfig::CONFIG_TYPE_INI, path);
    EXPECT_EQ(a.GetMonthWarningType(), 0);
    ASSERT_EQ(b.SetMonthWarningType(1), 1);
    // a sees b's write without being reopened.
    EXPECT_EQ(a.GetMonthWarningType(), 1);
    ASSERT_EQ(a.SetMonthWarningNum(30), 1);
    // Both writes survive: a's write kept b's earlier one.
    EXPECT_EQ(b.GetMonthWarningType(), 1);
    EXPECT_EQ(b.GetMonthWarningNum(), 30);
}

TEST(Config, RewriteKeepsCommentsUnknownKeysAndOtherSections)
{
    TempDir dir;
    const std::string path = dir.file("Config.ini");
    TempDir::write(path,
                   "; shipped with the program\n"
                   "[Application]\n"
                   "AppTitle=Kovra Pro\n"
                   "Vendor=unknown key\n"
                   "[SMS]\n"
                   "SM_FragmentCounter=17\n");
    CConfig config(CConfig::CONFIG_TYPE_INI, path);
    EXPECT_EQ(config.GetAppTitle(), "Kovra Pro");
    // A change rewrites the file; the checks below show the comment, the unknown key and the other
    // section come through as they were.
    ASSERT_EQ(config.SetSkinStyleID(2), 1);
    const std::string text = TempDir::read(path);
    EXPECT_NE(text.find("; shipped with the program\n"), std::string::npos);
    EXPECT_NE(text.find("Vendor=unknown key\n"), std::string::npos);
    EXPECT_NE(text.find("[SMS]\nSM_FragmentCounter=17\n"), std::string::npos);
    // New values are written without spaces around "=".
    EXPECT_NE(text.find("SkinStyleID=2\n"), std::string::npos);
}

// The skin is set at every start: a value the file already holds writes nothing.
TEST(Config, SettingTheValueTheFileHoldsLeavesTheFileAsItIs)
{
    TempDir dir;
    const std::string path = dir.file("Config.ini");
    // The held value has spaces around "=" and still counts as equal to 1.
    const std::string original = "[Application]\nSkinStyleID = 1\n";
    TempDir::write(path, original);
    // A write replaces the file, so an unchanged inode shows nothing was written.
    const auto inode = [&] {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    const ino_t before = inode();
    CConfig config(CConfig::CONFIG_TYPE_INI, path);
    EXPECT_EQ(config.SetSkinStyleID(1), 1);
    EXPECT_EQ(inode(), before);
    EXPECT_EQ(TempDir::read(path), original);
    // A different value is written, and the same one again after that is not.
    EXPECT_EQ(config.SetSkinStyleID(2), 1);
    const ino_t written = inode();
    EXPECT_NE(TempDir::read(path).find("SkinStyleID=2"), std::string::npos);
    // Setting 2 again matches what is now on disk and writes nothing.
    EXPECT_EQ(config.SetSkinStyleID(2), 1);
    EXPECT_EQ(inode(), written);
    EXPECT_EQ(CConfig(CConfig::CONFIG_TYPE_INI, path).GetSkinStyleID(), 2);
}

TEST(Config, UnparsableFileIsReportedAndNeverOverwritten)
{
    TempDir dir;
    const std::string path = dir.file("Config.ini");
    const std::string broken = "[Application]\nAppTitle=Mine\nthis line is garbage\n";
    TempDir::write(path, broken);
    // Collects Trace output so the test can check the error was logged.
    kovra::trace::TraceCapture capture;
    CConfig config(CConfig::CONFIG_TYPE_INI, path);
    EXPECT_FALSE(config.IsValid());
    EXPECT_NE(config.GetLoadError().find("line 3"), std::string::npos);
    EXPECT_TRUE(capture.contains("line 3"));
    // A broken file reads as defaults.
    EXPECT_EQ(config.GetAppTitle(), "Kovra");  // defaults
    EXPECT_EQ(config.SetAppTitle("Other"), 0);
    EXPECT_EQ(config.SetOperationConfig({LumoConfig::TOperationConfig{}}), 0);
    // Refused setters leave the broken file byte for byte.
    EXPECT_EQ(TempDir::read(path), broken);

    // Once the file is mended, the same object works again.
    TempDir::write(path, "[Application]\nAppTitle=Mine\n");
    // Validity is checked against the file again, so the mended file makes the same object usable.
    EXPECT_TRUE(config.IsValid());
    EXPECT_EQ(config.GetAppTitle(), "Mine");
    EXPECT_EQ(config.SetAppTitle("Other"), 1);
}

TEST(Config, UnreadablePathIsReported)
{
    TempDir dir;
    const std::string path = dir.file("Config.ini");
    // Reading a folder as the file fails, so the config is invalid.
    std::filesystem::create_directory(path);  // a folder where the file should be
    CConfig config(CConfig::CONFIG_TYPE_INI, path);
    EXPECT_FALSE(config.IsValid());
    // The default for ModeType is 2.
    EXPECT_EQ(config.GetModeType(), 2);
    EXPECT_EQ(config.SetModeType(1), 0);
    // The failed setter leaves the folder in place.
    EXPECT_TRUE(std::filesystem::is_directory(path));
}

TEST(Config, FailedWriteReportsZeroAndIsNotReadBack)
{
    TempDir dir;
    const std::string folder = dir.file("gone");
    std::filesystem::create_directory(folder);
    const std::string path = folder + "/Config.ini";
    TempDir::write(path, "[Dialup]\nRedialDelay=3\n");
    CConfig config(CConfig::CONFIG_TYPE_INI, path);
    // The value comes from the file while the folder still exists.
    EXPECT_EQ(config.GetRedialDelay(), 3);
    // The folder disappears (a removed stick, a deleted program folder): the
    // temporary file cannot be made, so nothing can be written.
    std::filesystem::remove_all(folder);
    EXPECT_EQ(config.SetRedialDelay(9), 0);
    EXPECT_EQ(config.GetRedialDelay(), 5);  // what is on disk now: nothing, so the default
}

TEST(Config, ValuesThatWouldBreakTheFileAreRefused)
{
    TempDir dir;
    CConfig config(CConfig::CONFIG_TYPE_INI, dir.file("Config.ini"));
    // A line break would end the value and start a new line in the file.
    EXPECT_EQ(config.SetAppTitle("two\nlines"), 0);
    EXPECT_EQ(config.GetAppTitle(), "Kovra");
    LumoConfig::TOperationConfig bad;
    // A CR LF followed by a section header would put a new section into the file.
    bad.apn = "cmnet\r\n[Application]";
    EXPECT_EQ(config.SetOperationConfig({bad}), 0);
    // The refused list writes nothing, so the list stays empty.
    EXPECT_TRUE(config.GetOperationConfig().empty());
}

TEST(Config, OperationConfigListRoundTripsInOrder)
{
    TempDir dir;
    const std::string path = dir.file("Config.ini");
    std::vector<LumoConfig::TOperationConfig> list(3);
    list[0].priority = true;
    list[0].apn = "cmnet";
    list[0].pdpType = "IP";
    list[0].mode = 0;
    list[1].serviceType = 3;
    list[1].upRate = 384;
    list[1].downRate = 2048;
    list[1].apn = "cmwap";
    list[1].pdpType = "IP";
    list[1].pdpAddress = "10.0.0.1";
    list[1].mode = 1;
    list[2].priority = true;
    // "=" and ";" are accepted here and come back unchanged, so the setter accepts an APN that
    // IsValidApn refuses.
    list[2].apn = "a=b;c";
    list[2].mode = 2;
    {
        CConfig config(CConfig::CONFIG_TYPE_INI, path);
        ASSERT_EQ(config.SetOperationConfig(list), 1);
    }
    CConfig again(CConfig::CONFIG_TYPE_INI, path);
    // Compares the whole list: order and every field.
    EXPECT_EQ(again.GetOperationConfig(), list);

    // A shorter list replaces the longer one completely.
    ASSERT_EQ(again.SetOperationConfig({list[1]}), 1);
    auto back = again.GetOperationConfig();
    ASSERT_EQ(back.size(), 1u);
    EXPECT_EQ(back[0], list[1]);
    // The key of an entry past the new list's end is gone from the file.
    EXPECT_EQ(TempDir::read(path).find("OperationConfig2"), std::string::npos);

    // An empty list is stored too, and reads back empty.
    ASSERT_EQ(again.SetOperationConfig({}), 1);
    EXPECT_TRUE(again.GetOperationConfig().empty());
}

TEST(Config, DefaultProfileRecord)
{
    LumoConfig::TOperationConfig c;
    EXPECT_FALSE(c.priority);
    EXPECT_EQ(c.serviceType, 0);
    // A new profile defaults to 64 up and 64 down.
    EXPECT_EQ(c.upRate, 64);
    EXPECT_EQ(c.downRate, 64);
    EXPECT_TRUE(c.apn.empty() && c.pdpType.empty() && c.pdpAddress.empty());
    EXPECT_EQ(c.mode, 0);
}

TEST(Config, ConcurrentSettersLoseNoValue)
{
    TempDir dir;
    const std::string path = dir.file("Config.ini");
    CConfig config(CConfig::CONFIG_TYPE_INI, path);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&config, t] {
            // Four threads write 20 distinct keys each, 80 in all, into one section.
            for (int i = 0; i < 20; ++i) config.SetInt("Stress", "k" + std::to_string(t) + "_" + std::to_string(i), i);
        });
    for (auto& th : threads) th.join();
    CConfig again(CConfig::CONFIG_TYPE_INI, path);
    // A new object reads the file; a write lost between two threads would read back as -1.
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(again.GetInt("Stress", "k" + std::to_string(t) + "_" + std::to_string(i), -1), i);
}

}  // namespace

// What may go into AT+CGDCONT and pppd's chat script as the APN: letters,
// digits, "." and "-", at most 100 characters (3GPP TS 23.003), empty allowed.
TEST(DialProfileApn, CharactersAndLength)
{
    // 100 characters is the longest accepted.
    for (const std::string& ok :
         {std::string(), std::string("cmnet"), std::string("CMWAP"), std::string("internet.mnc012.mcc345.gprs"),
          std::string("internet.operator-x.com"), std::string("my-apn"), std::string(100, 'a')})
        EXPECT_TRUE(LumoConfig::IsValidApn(ok)) << ok;
    // One character over, an embedded NUL, non-ASCII bytes, an underscore, and separators and
    // quotes are each refused.
    for (const std::string& bad :
         {std::string("cm\"net"), std::string("a;b"), std::string("a b"), std::string("a\rb"), std::string("a\nb"),
          std::string("a,b"), std::string("a\x1a"), std::string("\xC3\xBCn\xC3\xAF"), std::string("ap\xC3\xA9"),
          std::string("a_b"), std::string("a\0b", 3), std::string(101, 'a')})
        EXPECT_FALSE(LumoConfig::IsValidApn(bad)) << bad;
}

// The stored dial settings in the dialogs' units: redial lists one below the
// stored number, the longest connection time in half hours. Numbers no list
// shows go back as they were read, the ends of the int range included.
TEST(LumoConfigUnits, StoredDialSettingsAndTheirDialogUnits)
{
    // Each pair is a stored value and its list index: 1 maps to 0, and the int ends wrap, so
    // INT_MIN maps to INT_MAX and back.
    const std::pair<int, int> stored[] = {{1, 0}, {5, 4}, {0, -1}, {INT_MIN, INT_MAX}, {INT_MAX, INT_MAX - 1}};
    for (auto [value, index] : stored) {
        EXPECT_EQ(LumoConfig::ListIndexOfStored(value), index) << value;
        EXPECT_EQ(LumoConfig::StoredOfListIndex(index), value) << value;
    }
    // 0.5 hours is 1 half hour; INT_MAX / 2.0f doubled reaches 2^31 as a float and clamps to
    // INT_MAX.
    const std::pair<float, int> hours[] = {
        {0.5f, 1}, {1.5f, 3}, {24, 48}, {INT_MAX / 2.0f, INT_MAX}, {INT_MIN / 2.0f, INT_MIN}};
    for (auto [h, halfHours] : hours) EXPECT_EQ(LumoConfig::HalfHoursFromHours(h), halfHours) << h;
}
