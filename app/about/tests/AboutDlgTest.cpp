// The about box and the system-information box over a fake line.
#include "AboutDlg.h"

#include "App.h"
#include "Config.h"
#include "KovraStrings.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Records each query type under its own mutex instead of sending anything, so the test can check
// which queries the box made.
class RecordingBackEnd : public PhoneLinePrivate {
public:
    RecordingBackEnd() : PhoneLinePrivate(nullptr, "") {}
    void query(PhoneLine::QueryType type) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        queries.push_back(type);
    }
    std::mutex mutex;
    std::vector<PhoneLine::QueryType> queries;
};

class AboutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        EnsureGuiApplication();
        // English is fixed so that captions can be compared with literal texts; TearDown goes back
        // to following the locale.
        kovra::res::SetLanguage(kovra::res::Language::English);
        // A folder per process keeps parallel test runs apart; TearDown removes it.
        folder = fs::temp_directory_path() / ("about-test-" + std::to_string(::getpid()));
        fs::create_directories(folder);
    }
    void TearDown() override
    {
        kovra::res::FollowLocale();
        fs::remove_all(folder);
    }
    std::unique_ptr<CConfig> Config(const std::string& text)
    {
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before CConfig reads it.
        std::ofstream(folder / "Config.ini") << text;
        return std::make_unique<CConfig>(CConfig::CONFIG_TYPE_INI, (folder / "Config.ini").string());
    }
    fs::path folder;
};

TEST(SysInfoText, KeepsWhatFollowsTheColon)
{
    struct Case {
        int type;
        const char* answer;
        bool ok;
        int control;
        std::string text;
    };
    // Only the IMEI loses its blanks; software and hardware keep the blank after the colon. A
    // failing case leaves control at 0 and text empty.
    const Case cases[] = {
        {PhoneLine::SerialNumber, "+CGSN: 861234567890123", true, about::IDC_IMEI, "861234567890123"},
        {PhoneLine::SerialNumber, "+CGSN:861234567890123", true, about::IDC_IMEI, "861234567890123"},
        {PhoneLine::SerialNumber, "+CGSN:   8612", true, about::IDC_IMEI, "8612"},
        {PhoneLine::RevisionId, "+CGMR: V1.2.3", true, about::IDC_SOFTWARE, " V1.2.3"},
        {PhoneLine::HardwareVersion, "^HVER: HW:2", true, about::IDC_HARDWARE, " HW:2"},
        {PhoneLine::HardwareVersion, "^HVER:", true, about::IDC_HARDWARE, ""},
        {PhoneLine::RevisionId, "V1.2.3", false, 0, ""},
        {PhoneLine::CurrentOperator, "+COPS: 0,2,\"46000\"", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        int control = 0;
        std::string text;
        EXPECT_EQ(about::SysInfoText(c.type, c.answer, &control, &text), c.ok);
        EXPECT_EQ(control, c.control);
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(AboutTest, SystemInfoAsksTheCardAndShowsItsAnswers)
{
    auto* backEnd = new RecordingBackEnd;
    PhoneLine line(backEnd);
    auto box = std::make_unique<CSysInfoDlg>(&line, nullptr, nullptr, folder.string());
    // Create runs OnInitDialog, so all three queries have been sent by the time the next line
    // checks them.
    ASSERT_TRUE(box->Create(about::IDD_SYSINFO, nullptr));
    EXPECT_EQ(backEnd->queries, (std::vector<PhoneLine::QueryType>{PhoneLine::SerialNumber, PhoneLine::RevisionId,
                                                                   PhoneLine::HardwareVersion}));
    EXPECT_EQ(box->GetWindowText(), "System Info");

    // Answers arrive on the line's reporting thread, also other clients' ones.
    std::thread reader([&line] {
        // An answer meant for another client of the line must leave every field unchanged.
        line.emitQueryResult(PhoneLine::CurrentOperator, "+COPS: 0,2,\"46000\",2");
        line.emitQueryResult(PhoneLine::SerialNumber, "+CGSN: 861234567890123");
        line.emitQueryResult(PhoneLine::RevisionId, "+CGMR: V1.2.3");
        line.emitQueryResult(PhoneLine::HardwareVersion, "^HVER: HW2");
    });
    reader.join();
    // The slots post in emission order, so once the hardware field shows " HW2" the earlier
    // answers have been handled too.
    EXPECT_TRUE(PumpMessagesUntil([&] { return box->GetDlgItemText(about::IDC_HARDWARE) == " HW2"; }, 10000));
    EXPECT_EQ(box->GetDlgItemText(about::IDC_IMEI), "861234567890123");
    EXPECT_EQ(box->GetDlgItemText(about::IDC_SOFTWARE), " V1.2.3");

    // After the box closed, answers change nothing and find no connection.
    box->DestroyWindow();
    // After DestroyWindow hwnd is 0, so this answer is dropped and nothing is posted.
    line.emitQueryResult(PhoneLine::SerialNumber, "+CGSN: 999");
    PumpMessages();
    box.reset();
    // After reset the connection is gone and the weak pointer has expired, so the emit reaches no
    // box.
    line.emitQueryResult(PhoneLine::SerialNumber, "+CGSN: 999");
    PumpMessages();
}

TEST_F(AboutTest, SystemInfoWithoutCardShowsEmptyFields)
{
    // No line and no configuration: no connection, no queries, no logo.
    CSysInfoDlg box(nullptr, nullptr, nullptr, folder.string());
    ASSERT_TRUE(box.Create(about::IDD_SYSINFO, nullptr));
    EXPECT_FALSE(box.IsConnected());
    EXPECT_EQ(box.GetDlgItemText(about::IDC_IMEI), "");
    EXPECT_EQ(box.GetDlgItemText(about::IDC_SOFTWARE), "");
    EXPECT_EQ(box.GetDlgItemText(about::IDC_HARDWARE), "");
    EXPECT_FALSE(box.HasLogo());
    box.DestroyWindow();
}

TEST_F(AboutTest, AboutTitleAndEditionFollowTheConfiguration)
{
    auto config =
        Config("[Application]\nAppTitle=Card Manager\nSoftwareEdition=2.01.07\nAboutBoxLogoFile=missing.bmp\n");
    CAboutDlg box(nullptr, config.get(), nullptr, folder.string());
    ASSERT_TRUE(box.Create(about::IDD_ABOUTBOX, nullptr));
    EXPECT_EQ(box.GetWindowText(), "About Card Manager");
    EXPECT_EQ(box.GetDlgItemText(about::IDC_EDITION), "2.01.07");
    EXPECT_EQ(box.GetDlgItemText(about::IDC_IMEI), "");
    EXPECT_FALSE(box.HasLogo());  // a logo that cannot be loaded leaves the picture empty
    box.DestroyWindow();

    // Without a configuration the title comes from kDefaultTitle.
    CAboutDlg plain(nullptr, nullptr, nullptr, folder.string());
    ASSERT_TRUE(plain.Create(about::IDD_ABOUTBOX, nullptr));
    EXPECT_EQ(plain.GetWindowText(), "About Qel8820mgr");
    EXPECT_EQ(plain.GetDlgItemText(about::IDC_EDITION), "");
    plain.DestroyWindow();
}

}  // namespace
