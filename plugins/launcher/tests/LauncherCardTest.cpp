// The main program with the launch plug-in, the device bring-up and the real
// phone line, against the card emulator found through a fake sysfs tree:
// PIN entry, registration, operator, signal, network technology, power-off on
// exit; without a card, and with a card pulled out while it is started.
#include "AboutDlg.h"
#include "CardEmuProcess.h"
#include "Config.h"
#include "DeviceInitThread.h"
#include "FakeSysfs.h"
#include "FrameApp.h"
#include "HostProgram.h"
#include "KovraMessages.h"
#include "KovraStrings.h"
#include "MainFrm.h"
#include "MessageBox.h"
#include "Nimbrel.h"
#include "PhoneLine.h"
#include "PhoneServer.h"
#include "PppPeers.h"
#include "SerialConfigFile.h"
#include "Views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

namespace {

// What reached the main window, seen by a map bound to it (post phase).
std::mutex g_seenLock;
std::vector<std::tuple<UINT, WPARAM, LPARAM>> g_seen;

class CWatchMap : public CPlugInMap {
public:
    CWatchMap()
    {
        AddObject(this);
        for (UINT m : {WM_SIGNAL_CHANGE, WM_NET_TECH_TYPE_CHANGE, WM_MODE_QUERY_RESULT, WM_POWER_ON_STATE,
                       WM_DEVICE_STATUS, WM_APP_SHOW}) {
            MapMessage(m, [this, m](WPARAM w, LPARAM l) -> LRESULT {
                if (IsPostCall()) {
                    std::lock_guard<std::mutex> lock(g_seenLock);
                    g_seen.emplace_back(m, w, l);
                }
                return 0;
            });
        }
    }
    bool IsPlugInFor(CCmdTarget* host) override { return HostClassIs(host, "CMainFrame"); }
};
CWatchMap g_watchMap;

bool Seen(UINT message, WPARAM w, LPARAM l)
{
    std::lock_guard<std::mutex> lock(g_seenLock);
    for (const auto& s : g_seen)
        if (s == std::make_tuple(message, w, l)) return true;
    return false;
}

// The phone server is created once per process (NeedsFreshServer): a second
// card in the same process would find the first card's line.
class LauncherCardTest : public ::testing::Test, protected hosttest::HostProgram {
protected:
    LauncherCardTest() : HostProgram("kovra-launch") {}

    void SetUp() override
    {
        AddPlugIn(KOVRA_LAUNCHER_PLUGIN, "launcher.so");
        AddProgramFiles();
        Enter();
        setSerialConfigFolder(folder);  // serial.cfg goes to the program's folder
        kovra::res::SetLanguage(kovra::res::Language::English);
        FastBringUp();
        {
            std::lock_guard<std::mutex> lock(g_seenLock);
            g_seen.clear();
        }
        RegisterDeviceBringUp();
        RegisterAboutBoxes();
    }

    void TearDown() override
    {
        Stop();
        setSerialConfigFolder("");
    }

    // The launch page's window and its controls.
    CWnd* Page() { return frame->GetLaunchView()->GetDlgItem(1000); }
    CWnd* PageItem(int id) { return Page() ? Page()->GetDlgItem(id) : nullptr; }
    std::string Status() { return PageItem(1000) ? PageItem(1000)->GetWindowText() : std::string(); }
    bool WaitStatus(const std::string& text, int ms = 15000)
    {
        return PumpMessagesUntil([&] { return Status() == text; }, ms);
    }
    void EnterPin(const std::string& pin)
    {
        auto* edit = dynamic_cast<CEdit*>(PageItem(1004));
        auto* button = dynamic_cast<CButton*>(PageItem(1005));
        ASSERT_NE(edit, nullptr);
        ASSERT_NE(button, nullptr);
        edit->TypeText(pin);
        button->Click();
    }
};

TEST_F(LauncherCardTest, FromStartToRegisteredWithPinAndPowerOffOnExit)
{
    if (!NeedsFreshServer()) GTEST_SKIP() << "the phone server is process-wide: run this test in a process of its own";
    CardEmuProcess emu({"--pty", "2", "--pin", "1234", "--sysfs", folder + "/card"});
    ASSERT_TRUE(emu.start()) << emu.error();
    emu.set("cops", "46000");
    ASSERT_TRUE(Start(emu.sysfsRoot(), emu.devRoot()));
    ASSERT_NE(Page(), nullptr);

    // The card is found, powered on and asks for its PIN.
    ASSERT_TRUE(WaitStatus("Please input PIN")) << Status();
    // The status bar says what the card waits for, not that the device is ready.
    EXPECT_TRUE(PumpMessagesUntil([&] { return frame->GetStatusText() == "Please input PIN"; }, 5000))
        << frame->GetStatusText();
    EXPECT_TRUE(emu.waitForCommand("AT+CFUN=1,0"));
    EXPECT_TRUE(PageItem(1004)->IsWindowVisible());
    EXPECT_EQ(PageItem(1005)->GetWindowText(), "Check PIN");
    if (const char* dir = std::getenv("KOVRA_SCREENSHOT_DIR"); dir && *dir) {
        PumpMessages();
        EXPECT_TRUE(SaveWindowImage(frame->m_hWnd, std::string(dir) + "/launch-pin-en.png"));
    }

    // A wrong PIN: the card's count is read first, then the PIN goes out.
    EnterPin("1111");
    ASSERT_TRUE(WaitStatus("Please input PIN again, remained: 2.")) << Status();
    EXPECT_TRUE(emu.waitForCommand("AT^DRAP"));
    EXPECT_EQ(PageItem(1004)->GetWindowText(), "");

    // The right one: registration follows.
    EnterPin("1234");
    EXPECT_TRUE(PumpMessagesUntil([&] { return Status() == "Registered"; }, 15000)) << Status();
    EXPECT_TRUE(PumpMessagesUntil([&] { return frame->GetStatusText() == "Halcyra"; }, 15000))
        << frame->GetStatusText();
    // The page closes and the tabs are shown.
    EXPECT_TRUE(PumpMessagesUntil([&] { return !frame->IsLaunchShown(); }, 15000));

    // A TD-SCDMA signal report changes the signal icon (the poll timer fires).
    emu.set("dsq", "40");
    ::PostMessage(Page()->m_hWnd, WM_TIMER, 2, 0);
    EXPECT_TRUE(PumpMessagesUntil([] { return Seen(WM_SIGNAL_CHANGE, 2, 40); }, 10000));
    EXPECT_TRUE(PumpMessagesUntil([&] { return frame->GetPaneIcon(CMainFrame::ICON_SIGNAL) == 154; }, 10000))
        << frame->GetPaneIcon(CMainFrame::ICON_SIGNAL);

    // HSDPA and cell-capability reports reach the main window.
    emu.set("hsdpa", "1");
    EXPECT_TRUE(PumpMessagesUntil([] { return Seen(WM_NET_TECH_TYPE_CHANGE, 0, 3); }, 10000));
    emu.set("dcinfo", "0,1,0,0");
    EXPECT_TRUE(PumpMessagesUntil([] { return Seen(WM_NET_TECH_TYPE_CHANGE, 0, 2); }, 10000));

    // Closing the main window powers the card off.
    frame->DestroyWindow();
    EXPECT_TRUE(emu.waitForCommand("AT+CFUN=0,0"));
    // The phone server keeps the ports open until the process ends.
    emu.stop(std::chrono::milliseconds(200));
}

// The bring-up's last word (WM_DEVICE_STATUS, "Device initialized") never lands in
// the status bar after what the card said once the launch page started it. The
// bring-up thread is held at its closing trace, which comes after it told the window
// to start, until the status bar shows the card's PIN request: a status still to be
// posted then would come after it every time.
TEST_F(LauncherCardTest, StatusBarKeepsWhatTheCardSaidAfterTheBringUpsStatus)
{
    if (!NeedsFreshServer()) GTEST_SKIP() << "the phone server is process-wide: run this test in a process of its own";
    CardEmuProcess emu({"--pty", "2", "--pin", "1234", "--sysfs", folder + "/card"});
    ASSERT_TRUE(emu.start()) << emu.error();
    std::mutex lock;
    std::condition_variable shown;
    bool pinShown = false;
    CDeviceInitThread::Steps steps;
    steps.trace = [&](const std::string& text) {
        if (text != "app started!\n") return;
        std::unique_lock<std::mutex> hold(lock);
        shown.wait_for(hold, std::chrono::seconds(15), [&] { return pinShown; });
    };
    CMainFrame::SetBringUpFactory([steps] { return MakeFrameBringUp(std::nullopt, steps); });
    ASSERT_TRUE(Start(emu.sysfsRoot(), emu.devRoot()));

    const bool asked = PumpMessagesUntil([&] { return frame->GetStatusText() == "Please input PIN"; }, 15000);
    {
        std::lock_guard<std::mutex> hold(lock);
        pinShown = true;
    }
    shown.notify_all();
    ASSERT_TRUE(asked) << frame->GetStatusText();
    // The status has been handled (the window's own handler runs before the maps
    // that watch it).
    ASSERT_TRUE(PumpMessagesUntil([&] { return Seen(WM_DEVICE_STATUS, 0, 2); }, 15000));
    EXPECT_EQ(frame->GetStatusText(), "Please input PIN");
    EXPECT_EQ(Status(), "Please input PIN");
    frame->DestroyWindow();
    EXPECT_TRUE(emu.waitForCommand("AT+CFUN=0,0"));
    emu.stop(std::chrono::milliseconds(200));
}

TEST_F(LauncherCardTest, LockedPinIsUnblockedWithThePuk)
{
    if (!NeedsFreshServer()) GTEST_SKIP() << "the phone server is process-wide: run this test in a process of its own";
    CardEmuProcess emu({"--pty", "2", "--pin", "1234", "--sysfs", folder + "/card"});
    ASSERT_TRUE(emu.start()) << emu.error();
    emu.set("pinattempts", "1");
    // The unlock dialog: OK stays off until the entry is complete.
    std::vector<bool> okBefore;
    CDialog::SetShownHook([&okBefore](CDialog* dlg) {
        if (dlg->GetTemplateId() != 1006) return;
        okBefore.push_back(dlg->GetDlgItem(IDOK)->IsWindowEnabled());
        dynamic_cast<CEdit*>(dlg->GetDlgItem(1006))->TypeText("12345678");
        dynamic_cast<CEdit*>(dlg->GetDlgItem(1007))->TypeText("4321");
        dynamic_cast<CEdit*>(dlg->GetDlgItem(1008))->TypeText("4321");
        dynamic_cast<CButton*>(dlg->GetDlgItem(IDOK))->Click();
    });
    ASSERT_TRUE(Start(emu.sysfsRoot(), emu.devRoot()));
    ASSERT_TRUE(WaitStatus("Please input PIN")) << Status();
    EnterPin("1111");
    // The user interface keeps running while the card is asked.
    EXPECT_TRUE(PumpMessagesUntil(
        [&] {
            for (const auto& c : emu.commands())
                if (c == "AT+CPIN=\"12345678\",\"4321\"") return true;
            return false;
        },
        15000))
        << ::testing::PrintToString(emu.commands());
    EXPECT_TRUE(PumpMessagesUntil([&] { return Status() == "Registered"; }, 15000)) << Status();
    CDialog::SetShownHook({});
    EXPECT_EQ(okBefore, (std::vector<bool>{false}));
    emu.stop(std::chrono::milliseconds(200));
}

// A card that drops off its network and registers again on another operator, both
// reports in one write (as the card emulator writes them, one read of the port):
// the page asks for the operator again and the status bar names the new one. (The
// card starts with its radio off, so that nothing else asks for the operator later:
// a card found powered on is asked again when the page's close step runs.)
TEST_F(LauncherCardTest, CardThatReRegistersWithinOneReadIsAskedForItsOperatorAgain)
{
    if (!NeedsFreshServer()) GTEST_SKIP() << "the phone server is process-wide: run this test in a process of its own";
    CardEmuProcess emu({"--pty", "2", "--cfun", "0", "--sysfs", folder + "/card"});
    ASSERT_TRUE(emu.start()) << emu.error();
    emu.set("cops", "46000");
    ASSERT_TRUE(Start(emu.sysfsRoot(), emu.devRoot()));
    const std::string first = kovra::res::LoadString(2909);
    ASSERT_TRUE(PumpMessagesUntil([&] { return frame->GetStatusText() == first; }, 15000)) << frame->GetStatusText();
    ASSERT_TRUE(PumpMessagesUntil([&] { return !frame->IsLaunchShown(); }, 15000));
    PumpMessagesUntil([] { return false; }, 500);  // the work that follows the registration

    ASSERT_TRUE(emu.clearHistory());
    emu.set("cops", "46001");
    ASSERT_TRUE(emu.urc("0", "+CREG: 0\\r\\n\\r\\n+CREG: 1"));
    const std::string second = kovra::res::LoadString(2912);
    EXPECT_TRUE(PumpMessagesUntil([&] { return frame->GetStatusText() == second; }, 15000))
        << frame->GetStatusText() << "\n"
        << ::testing::PrintToString(emu.commands());
    EXPECT_TRUE(emu.waitForCommand("AT+COPS?"));
    frame->DestroyWindow();
    EXPECT_TRUE(emu.waitForCommand("AT+CFUN=0,0"));
    emu.stop(std::chrono::milliseconds(200));
}

// A card that was registered before the launch page connected its slots: the page
// says "Registered", closes, and the status bar names the operator all the same.
// Two ways the card's own report misses the page: the card switches its reports on
// without telling the state it already has (3GPP TS 27.007 reports changes only),
// or its report went out between the opening of its port and the page's start (the
// bring-up is held until the line has reported it, so the report comes first every
// time), after which the same state told again is no news to the line.
struct EarlyRegistration {
    const char* name;
    bool silentSwitchOn;     // AT+CREG=1 is answered OK and nothing else
    bool reportBeforeStart;  // "+CREG: 1" reaches the line before WM_APP_START is posted
};
void PrintTo(const EarlyRegistration& c, std::ostream* os) { *os << c.name; }

class LauncherEarlyRegistrationTest : public LauncherCardTest,
                                      public ::testing::WithParamInterface<EarlyRegistration> {};

TEST_P(LauncherEarlyRegistrationTest, RegistrationFromBeforeThePageListenedIsShown)
{
    if (!NeedsFreshServer()) GTEST_SKIP() << "the phone server is process-wide: run this test in a process of its own";
    const EarlyRegistration& c = GetParam();
    CardEmuProcess emu({"--pty", "2", "--sysfs", folder + "/card"});
    ASSERT_TRUE(emu.start()) << emu.error();
    emu.set("cops", "46000");
    if (c.silentSwitchOn) {
        ASSERT_TRUE(emu.send("rule AT+CREG=1 => OK"));
    }
    std::atomic<bool> reported{false};
    if (c.reportBeforeStart) {
        // The bring-up's server step: the line is made, the card reports its
        // registration on the primary port (pty 0), and only once the line has
        // told it (to no one yet) does the bring-up go on to post WM_APP_START.
        CDeviceInitThread::Steps steps;
        steps.createServer = [&emu, &reported]() -> PhoneServer* {
            PhoneServer* server = PhoneServer::instance();
            PhoneLine* line = server ? server->line("") : nullptr;
            if (!line) return server;
            std::mutex lock;
            std::condition_variable told;
            boost::signals2::scoped_connection watch =
                line->connectModifyResult([&](PhoneLine::QueryType type, const std::string& text) {
                    if (type != PhoneLine::NetworkRegistration || text != "1") return;
                    std::lock_guard<std::mutex> hold(lock);
                    reported = true;
                    told.notify_all();
                });
            if (!emu.urc("0", "+CREG: 1")) return server;
            std::unique_lock<std::mutex> hold(lock);
            told.wait_for(hold, std::chrono::seconds(15), [&] { return reported.load(); });
            return server;
        };
        CMainFrame::SetBringUpFactory([steps] { return MakeFrameBringUp(std::nullopt, steps); });
    }
    ASSERT_TRUE(Start(emu.sysfsRoot(), emu.devRoot()));

    EXPECT_TRUE(WaitStatus("Registered")) << Status() << "\n" << ::testing::PrintToString(emu.commands());
    if (c.reportBeforeStart) {
        EXPECT_TRUE(reported.load()) << "the line reported the registration before the page started";
    }
    const std::string op = kovra::res::LoadString(2909);
    EXPECT_TRUE(PumpMessagesUntil([&] { return frame->GetStatusText() == op; }, 15000)) << frame->GetStatusText();
    EXPECT_TRUE(PumpMessagesUntil([&] { return !frame->IsLaunchShown(); }, 15000));
    frame->DestroyWindow();
    EXPECT_TRUE(emu.waitForCommand("AT+CFUN=0,0"));
    emu.stop(std::chrono::milliseconds(200));
}

INSTANTIATE_TEST_SUITE_P(Cards, LauncherEarlyRegistrationTest,
                         ::testing::Values(EarlyRegistration{"ReportsOnlyChanges", true, false},
                                           EarlyRegistration{"ReportedBeforeThePageStarted", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The same re-registration with the card found powered on and registered (one that
// stays powered between runs): the page's own registration question is answered
// "registered" before the card drops off its network and comes back on another
// operator within one read. The answer is what the page has; the run that leaves it
// and comes back reaches the page all the same, which asks for the operator again.
TEST_F(LauncherCardTest, RegisteredCardThatReRegistersWithinOneReadAfterTheAnsweredQuestion)
{
    if (!NeedsFreshServer()) GTEST_SKIP() << "the phone server is process-wide: run this test in a process of its own";
    CardEmuProcess emu({"--pty", "2", "--sysfs", folder + "/card"});
    ASSERT_TRUE(emu.start()) << emu.error();
    emu.set("cops", "46000");
    ASSERT_TRUE(Start(emu.sysfsRoot(), emu.devRoot()));
    const std::string first = kovra::res::LoadString(2909);
    ASSERT_TRUE(WaitStatus("Registered")) << Status();
    ASSERT_TRUE(PumpMessagesUntil([&] { return frame->GetStatusText() == first; }, 15000)) << frame->GetStatusText();
    ASSERT_TRUE(PumpMessagesUntil([&] { return !frame->IsLaunchShown(); }, 15000));
    ASSERT_TRUE(emu.waitForCommand("AT+CREG?"));
    // The page's close step asks a card found powered on for its operator: it runs
    // now (its timer is then stopped), so that nothing but the reports below asks.
    ASSERT_TRUE(emu.clearHistory());
    ::PostMessage(Page()->m_hWnd, WM_TIMER, 3, 0);
    auto asked = [&] {
        for (const auto& command : emu.commands())
            if (command == "AT+COPS?") return true;
        return false;
    };
    ASSERT_TRUE(PumpMessagesUntil(asked, 15000)) << ::testing::PrintToString(emu.commands());
    PumpMessagesUntil([] { return false; }, 500);  // its answer is shown
    ASSERT_EQ(frame->GetStatusText(), first);

    ASSERT_TRUE(emu.clearHistory());
    emu.set("cops", "46001");
    ASSERT_TRUE(emu.urc("0", "+CREG: 0\\r\\n\\r\\n+CREG: 1"));
    const std::string second = kovra::res::LoadString(2912);
    EXPECT_TRUE(PumpMessagesUntil([&] { return frame->GetStatusText() == second; }, 15000))
        << frame->GetStatusText() << "\n"
        << ::testing::PrintToString(emu.commands());
    EXPECT_TRUE(asked());
    frame->DestroyWindow();
    EXPECT_TRUE(emu.waitForCommand("AT+CFUN=0,0"));
    emu.stop(std::chrono::milliseconds(200));
}

// A card that is registered when the page switches its reports on (it reports
// "+CREG: 1" at once) but whose answer to the page's registration question tells
// nothing: an error, the "SIM busy" error of its first seconds after AT+CFUN=1, or no
// answer at all (the question times out after 30 s). The page says "Registered" and
// closes, the status bar names the operator, and neither ever says "No network".
struct FailedRegistrationQuestion {
    const char* name;
    const char* rule;  // the card's answer to AT+CREG?
};
void PrintTo(const FailedRegistrationQuestion& c, std::ostream* os) { *os << c.name; }

class LauncherFailedRegistrationQuestionTest : public LauncherCardTest,
                                               public ::testing::WithParamInterface<FailedRegistrationQuestion> {};

TEST_P(LauncherFailedRegistrationQuestionTest, ReportedRegistrationStaysShown)
{
    if (!NeedsFreshServer()) GTEST_SKIP() << "the phone server is process-wide: run this test in a process of its own";
    const FailedRegistrationQuestion& c = GetParam();
    CardEmuProcess emu({"--pty", "2", "--sysfs", folder + "/card"});
    ASSERT_TRUE(emu.start()) << emu.error();
    emu.set("cops", "46000");
    emu.set("dsq", "30");
    ASSERT_TRUE(emu.send(std::string("rule AT+CREG? => ") + c.rule));
    // The line's answers to the question, watched from before the page asks it.
    std::mutex answersLock;
    std::vector<std::string> answers;
    boost::signals2::scoped_connection watch;
    CDeviceInitThread::Steps steps;
    steps.createServer = [&]() -> PhoneServer* {
        PhoneServer* server = PhoneServer::instance();
        PhoneLine* line = server ? server->line("") : nullptr;
        if (line)
            watch = line->connectQueryResult([&](PhoneLine::QueryType type, const std::string& text) {
                if (type != PhoneLine::NetworkRegistration) return;
                std::lock_guard<std::mutex> lock(answersLock);
                answers.push_back(text);
            });
        return server;
    };
    CMainFrame::SetBringUpFactory([steps] { return MakeFrameBringUp(std::nullopt, steps); });
    auto answered = [&] {
        std::lock_guard<std::mutex> lock(answersLock);
        return answers;
    };
    bool noNetwork = false;
    auto watchTexts = [&] {
        noNetwork = noNetwork || Status() == "No network" || frame->GetStatusText() == "No network";
        return noNetwork;
    };
    ASSERT_TRUE(Start(emu.sysfsRoot(), emu.devRoot()));

    const std::string op = kovra::res::LoadString(2909);
    EXPECT_TRUE(PumpMessagesUntil([&] { return watchTexts() || Status() == "Registered"; }, 15000)) << Status();
    EXPECT_TRUE(PumpMessagesUntil([&] { return watchTexts() || frame->GetStatusText() == op; }, 15000))
        << frame->GetStatusText();
    // The question has its answer (the unanswered one once it timed out).
    ASSERT_TRUE(PumpMessagesUntil([&] { return watchTexts() || !answered().empty(); }, 120000))
        << ::testing::PrintToString(emu.commands());
    EXPECT_EQ(answered(), std::vector<std::string>{""}) << "a question that failed tells no status";
    // What the page does with it is done before the answer to a signal poll sent
    // after it (the page's registration is shown at most every 100 ms, so a little
    // longer still).
    emu.set("dsq", "41");
    ::PostMessage(Page()->m_hWnd, WM_TIMER, 2, 0);
    EXPECT_TRUE(PumpMessagesUntil([&] { return watchTexts() || Seen(WM_SIGNAL_CHANGE, 2, 41); }, 60000));
    PumpMessagesUntil(watchTexts, 1000);
    EXPECT_FALSE(noNetwork);
    EXPECT_EQ(Status(), "Registered");
    EXPECT_EQ(frame->GetStatusText(), op);
    EXPECT_FALSE(frame->IsLaunchShown());
    frame->DestroyWindow();
    EXPECT_TRUE(emu.waitForCommand("AT+CFUN=0,0"));
    emu.stop(std::chrono::milliseconds(200));
}

INSTANTIATE_TEST_SUITE_P(Cards, LauncherFailedRegistrationQuestionTest,
                         ::testing::Values(FailedRegistrationQuestion{"AnsweredError", "ERROR"},
                                           FailedRegistrationQuestion{"AnsweredSimBusy", "+CME ERROR: 14"},
                                           FailedRegistrationQuestion{"NeverAnswered", "@silent"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A card that answers the operator query with lines of 1 MiB (six of them): no line
// of an answer is that long, so the query fails, and the status bar never shows a
// cut name. The card's final line of that answer is dropped with it, and the next
// answer is read as usual.
TEST_F(LauncherCardTest, OperatorAnswerPastTheLineBoundNeverReachesTheStatusBar)
{
    if (!NeedsFreshServer()) GTEST_SKIP() << "the phone server is process-wide: run this test in a process of its own";
    CardEmuProcess emu({"--pty", "2", "--sysfs", folder + "/card"});
    ASSERT_TRUE(emu.start()) << emu.error();
    emu.set("cops", "46000");
    ASSERT_TRUE(Start(emu.sysfsRoot(), emu.devRoot()));
    const std::string first = kovra::res::LoadString(2909);
    ASSERT_TRUE(PumpMessagesUntil([&] { return frame->GetStatusText() == first; }, 15000)) << frame->GetStatusText();
    ASSERT_TRUE(PumpMessagesUntil([&] { return !frame->IsLaunchShown(); }, 15000));
    PumpMessagesUntil([] { return false; }, 500);  // the work that follows the registration

    // What the line answers the operator query with, as every receiver gets it.
    std::mutex answersLock;
    std::vector<std::string> answers;
    PhoneLine* line = frame->GetPhoneLine("");
    ASSERT_NE(line, nullptr);
    boost::signals2::scoped_connection watch =
        line->connectQueryResult([&](PhoneLine::QueryType type, const std::string& text) {
            if (type != PhoneLine::CurrentOperator) return;
            std::lock_guard<std::mutex> lock(answersLock);
            answers.push_back(text);
        });
    auto answered = [&] {
        std::lock_guard<std::mutex> lock(answersLock);
        return answers;
    };
    bool cutShown = false;
    auto watchBar = [&] {
        cutShown = cutShown || frame->GetStatusText().find("AAAA") != std::string::npos;
        return false;
    };

    ASSERT_TRUE(emu.send("rule AT+COPS? => @none"));
    ASSERT_TRUE(emu.clearHistory());
    ASSERT_TRUE(emu.urc("0", "+CREG: 5"));  // roaming: the page asks for the operator
    std::string port;
    ASSERT_TRUE(PumpMessagesUntil(
        [&] {
            for (const auto& h : emu.history())
                if (h.command == "AT+COPS?") port = h.port;
            return !port.empty();
        },
        15000));
    ASSERT_TRUE(emu.send("longline " + port + " 6 1048576 +COPS: 0,0,\"|A|\",2"));
    EXPECT_TRUE(PumpMessagesUntil(
        [&] {
            watchBar();
            return emu.command("flood") == std::vector<std::string>{"0"};
        },
        60000));
    EXPECT_TRUE(PumpMessagesUntil([&] { return !answered().empty() || watchBar(); }, 15000));
    EXPECT_EQ(answered(), std::vector<std::string>{""}) << "the query failed";
    ASSERT_TRUE(emu.urc(port, "OK"));  // the card's final line of that answer
    PumpMessagesUntil(watchBar, 1000);
    EXPECT_FALSE(cutShown);
    EXPECT_EQ(frame->GetStatusText().substr(0, 80), first) << "the operator named before";

    // The card answers again as it should: the next answer is shown.
    ASSERT_TRUE(emu.send("rules clear"));
    emu.set("cops", "46001");
    ASSERT_TRUE(emu.urc("0", "+CREG: 1"));
    const std::string second = kovra::res::LoadString(2912);
    EXPECT_TRUE(PumpMessagesUntil([&] { return watchBar() || frame->GetStatusText() == second; }, 15000))
        << frame->GetStatusText().substr(0, 80);
    EXPECT_FALSE(cutShown);
    frame->DestroyWindow();
    EXPECT_TRUE(emu.waitForCommand("AT+CFUN=0,0"));
    emu.stop(std::chrono::milliseconds(200));
}

// After registration, in each language; with KOVRA_SCREENSHOT_DIR set the main
// window is saved there as main-en.png or main-zh.png.
class LauncherLanguageTest : public LauncherCardTest, public ::testing::WithParamInterface<kovra::res::Language> {};

TEST_P(LauncherLanguageTest, RegisteredMainWindow)
{
    using kovra::res::Language;
    const Language language = GetParam();
    const char* tag = language == Language::English ? "en" : "zh";
    if (!NeedsFreshServer()) GTEST_SKIP() << "the phone server is process-wide: run this test in a process of its own";
    kovra::res::SetLanguage(language);
    CardEmuProcess emu({"--pty", "2", "--sysfs", folder + "/card"});
    ASSERT_TRUE(emu.start()) << emu.error();
    emu.set("cops", "46000");
    emu.set("dsq", "30");
    ASSERT_TRUE(Start(emu.sysfsRoot(), emu.devRoot()));
    std::string registered = kovra::res::LoadString(5014, language);
    std::string op = kovra::res::LoadString(2909, language);
    EXPECT_TRUE(PumpMessagesUntil([&] { return frame->GetStatusText() == op; }, 15000)) << frame->GetStatusText();
    EXPECT_TRUE(PumpMessagesUntil([&] { return !frame->IsLaunchShown(); }, 15000));
    EXPECT_EQ(Status(), registered);
    ::PostMessage(Page()->m_hWnd, WM_TIMER, 2, 0);
    EXPECT_TRUE(PumpMessagesUntil([&] { return frame->GetPaneIcon(CMainFrame::ICON_SIGNAL) == 153; }, 10000));
    PumpMessages();
    if (const char* dir = std::getenv("KOVRA_SCREENSHOT_DIR"); dir && *dir) {
        const std::string base = std::string(dir) + "/";
        // As after the loop went idle: buttons without a handler are greyed.
        if (frame->GetToolbar()) frame->GetToolbar()->UpdateButtons();
        EXPECT_TRUE(SaveWindowImage(frame->m_hWnd, base + "main-" + tag + ".png"));
        // About over the main window (a picture of the screen).
        CDialog::SetShownHook([&](CDialog* d) {
            PumpMessagesUntil([] { return false; }, 300);
            EXPECT_TRUE(SaveScreenImage(base + "about-" + tag + ".png"));
            d->EndDialog(IDOK);
        });
        frame->SendMessage(WM_COMMAND, MAKEWPARAM(ID_APP_ABOUT, 0), 0);
        CDialog::SetShownHook({});
        // The launch page's animation, step by step.
        frame->SendMessage(WM_APP_SHOW, 1, 0);
        Page()->ShowWindow(SW_SHOW);
        frame->SendMessage(WM_SIZE, 0, 0);  // the plug-in places its page again
        PumpMessagesUntil([] { return false; }, 100);
        for (int step = 1; step <= 4; ++step) {
            Page()->SendMessage(WM_TIMER, 4, 0);
            PumpMessagesUntil([] { return false; }, 100);
            EXPECT_TRUE(
                SaveWindowImage(frame->m_hWnd, base + "launch-step" + std::to_string(step) + "-" + tag + ".png"));
        }
    }
    frame->DestroyWindow();
    EXPECT_TRUE(emu.waitForCommand("AT+CFUN=0,0"));
    // The phone server keeps the ports open until the process ends.
    emu.stop(std::chrono::milliseconds(200));
}

INSTANTIATE_TEST_SUITE_P(Languages, LauncherLanguageTest,
                         ::testing::Values(kovra::res::Language::English, kovra::res::Language::Chinese),
                         [](const auto& info) {
                             return std::string(info.param == kovra::res::Language::English ? "English" : "Chinese");
                         });

TEST_F(LauncherCardTest, NoCardSaysDeviceNotExistAndSendsNothing)
{
    CardEmuProcess emu({"--pty", "2"});
    ASSERT_TRUE(emu.start()) << emu.error();
    fs::create_directories(folder + "/empty/sys");
    fs::create_directories(folder + "/empty/dev");
    ASSERT_TRUE(Start(folder + "/empty/sys", folder + "/empty/dev"));
    // While the bring-up looks, the page says what for.
    EXPECT_EQ(Status(), kovra::res::FormatStringText(kovra::res::LoadString("launch.waiting"),
                                                     app->m_pConfig->GetPhysicDeviceName()));
    EXPECT_NE(Status().find(app->m_pConfig->GetPhysicDeviceName()), std::string::npos);
    EXPECT_TRUE(PumpMessagesUntil([&] { return frame->GetStatusText() == "Device not exist!"; }, 15000))
        << frame->GetStatusText();
    EXPECT_TRUE(Seen(WM_DEVICE_STATUS, 0, 0));
    EXPECT_FALSE(frame->IsLaunchShown());
    EXPECT_EQ(frame->GetPhoneLine(""), nullptr);
    // The page says so too, and waits for nothing.
    EXPECT_TRUE(WaitStatus("Device not exist!")) << Status();

    // The Help menu's boxes: without a card the system information stays empty.
    std::vector<std::pair<UINT, std::string>> shown;
    CDialog::SetShownHook([&shown](CDialog* dlg) {
        std::string text =
            dlg->GetTemplateId() == about::IDD_SYSINFO ? dlg->GetDlgItemText(about::IDC_IMEI) : dlg->GetWindowText();
        shown.emplace_back(dlg->GetTemplateId(), text);
        dlg->EndDialog(IDOK);
    });
    frame->SendMessage(WM_COMMAND, ID_SYSTEM_INFO, 0);
    frame->SendMessage(WM_COMMAND, ID_APP_ABOUT, 0);
    CDialog::SetShownHook({});
    EXPECT_EQ(shown, (std::vector<std::pair<UINT, std::string>>{{about::IDD_SYSINFO, ""},
                                                                {about::IDD_ABOUTBOX, "About Kovra"}}));
    frame->DestroyWindow();
    PumpMessages();
    EXPECT_TRUE(emu.commands().empty());
}

// A card pulled out while Kovra is still starting it: its port nodes go, then its
// sysfs entries (in the kernel's order), and the card answers nothing more. The
// dial-up plug-in watches the modem port that its entry names. The launch page says
// that the card is gone, stops waiting and gives way to the tabs, as for a card
// absent at the start. Pulled between the opening of its ports and the page's start
// (the bring-up's server step pulls it), during the power-on sequence (answers
// slowed by 150 ms, pulled once the card has had so many commands), while the card
// asks for its PIN, and while the unlock dialog is open.
// Where the entry's peers file is missing or cannot be read (/etc/ppp/peers is for
// root and dip), nothing watches the modem port: the card's ports hang up as the
// kernel hangs them up, what the card owes and every later command to it fail, and
// the page, finding the card's port gone, says so itself.
struct PullDuringStart {
    const char* name;
    enum When { BeforeThePageStarts, AfterCommands, PinAsked, UnlockDialogOpen } when;
    std::size_t commands = 0;  // AfterCommands: the commands the card has had
    bool peersFile = true;     // false: no peers file; the ports hang up
};
void PrintTo(const PullDuringStart& c, std::ostream* os) { *os << c.name; }

class LauncherPullDuringStartTest : public LauncherCardTest, public ::testing::WithParamInterface<PullDuringStart> {
protected:
    void SetUp() override
    {
        LauncherCardTest::SetUp();
        AddPlugIn(KOVRA_HALVEC_PLUGIN, "Halvec.so");
    }

    // The dial-up entry on the card's modem port; without its peers file the entry
    // is configured all the same.
    void DialEntryOn(const std::string& port, bool peersFile)
    {
        const std::string ppp = folder + "/ppp";
        for (const char* d : {"peers", "run", "sys/class/net"}) fs::create_directories(ppp + "/" + d);
        if (peersFile) ASSERT_TRUE(ras::WritePeersEntry(ppp + "/peers", {"Kovra", port, 460800, "*98*1#"}, nullptr));
        CConfig c(CConfig::CONFIG_TYPE_INI, folder + "/Config.ini");
        c.SetDialConnectionName("Kovra");
        c.SetPppdPath(std::string(KOVRA_TOOLS_DIR) + "/fake-pppd");
        c.SetPeersFolder(ppp + "/peers");
        c.SetRunFolder(ppp + "/run");
        c.SetSysfsRoot(ppp + "/sys");
    }

    // hangUp: the ports hang up (the program's writes fail, its reads end); else
    // they stay open and the card just answers no more.
    static bool Pull(CardEmuProcess& emu, bool hangUp)
    {
        std::string error;
        const bool removed = fakesysfs::removeDevice(emu.sysfsRoot(), emu.devRoot(), "1-1", &error);
        EXPECT_TRUE(removed) << error;
        return removed && emu.send(hangUp ? "unplug" : "silence on");
    }
};

TEST_P(LauncherPullDuringStartTest, PageSaysTheCardIsGoneAndTheTabsShow)
{
    if (!NeedsFreshServer()) GTEST_SKIP() << "the phone server is process-wide: run this test in a process of its own";
    const PullDuringStart& c = GetParam();
    std::vector<std::string> args = {"--pty", "2", "--sysfs", folder + "/card"};
    if (c.when == PullDuringStart::PinAsked || c.when == PullDuringStart::UnlockDialogOpen)
        args.insert(args.end(), {"--pin", "1234"});
    CardEmuProcess emu(args);
    ASSERT_TRUE(emu.start()) << emu.error();
    DialEntryOn(emu.devRoot() + "/ttyUSB0", c.peersFile);
    const bool hangUp = !c.peersFile;
    // Without the peers file the page learns of the pull by the next command to the
    // card, at worst its signal question (every 10 s).
    const int bound = c.peersFile ? 20000 : 30000;

    std::atomic<bool> pulled{false};
    if (c.when == PullDuringStart::BeforeThePageStarts) {
        CDeviceInitThread::Steps steps;
        steps.createServer = [&emu, &pulled, hangUp]() -> PhoneServer* {
            PhoneServer* server = PhoneServer::instance();
            pulled = Pull(emu, hangUp);
            return server;
        };
        CMainFrame::SetBringUpFactory([steps] { return MakeFrameBringUp(std::nullopt, steps); });
    }
    if (c.when == PullDuringStart::AfterCommands) {
        ASSERT_TRUE(emu.send("delay 150"));
    }
    // The unlock dialog: the card is pulled while it shows. Should nothing end it,
    // it is cancelled after a bound, so that the test ends.
    struct Watchdog {
        std::mutex lock;
        std::condition_variable over;
        bool done = false;
        std::thread thread;
        void Start(HWND dialog, int ms)
        {
            thread = std::thread([this, dialog, ms] {
                std::unique_lock<std::mutex> hold(lock);
                if (!over.wait_for(hold, std::chrono::milliseconds(ms), [this] { return done; }))
                    ::PostMessage(dialog, WM_COMMAND, IDCANCEL, 0);
            });
        }
        void End()
        {
            {
                std::lock_guard<std::mutex> hold(lock);
                done = true;
            }
            over.notify_all();
            if (thread.joinable()) thread.join();
        }
        ~Watchdog()
        {
            End();
            CDialog::SetShownHook({});
        }
    } watchdog;
    if (c.when == PullDuringStart::UnlockDialogOpen) {
        ASSERT_TRUE(emu.set("pinattempts", "1"));
        CDialog::SetShownHook([&](CDialog* dlg) {
            if (dlg->GetTemplateId() != 1006 || watchdog.thread.joinable()) return;
            pulled = Pull(emu, hangUp);
            watchdog.Start(dlg->m_hWnd, bound + 10000);
        });
    }
    ASSERT_TRUE(Start(emu.sysfsRoot(), emu.devRoot()));

    switch (c.when) {
    case PullDuringStart::BeforeThePageStarts: break;
    case PullDuringStart::AfterCommands:
        ASSERT_TRUE(PumpMessagesUntil([&] { return emu.commands().size() >= c.commands; }, 20000))
            << ::testing::PrintToString(emu.commands());
        pulled = Pull(emu, hangUp);
        break;
    case PullDuringStart::PinAsked:
        ASSERT_TRUE(WaitStatus("Please input PIN")) << Status();
        pulled = Pull(emu, hangUp);
        break;
    case PullDuringStart::UnlockDialogOpen:
        ASSERT_TRUE(WaitStatus("Please input PIN")) << Status();
        EnterPin("1111");  // the last attempt: the unlock dialog follows
        break;
    }

    EXPECT_TRUE(PumpMessagesUntil([&] { return pulled && Status() == "Device not exist!"; }, bound))
        << Status() << "\n"
        << ::testing::PrintToString(emu.commands());
    watchdog.End();
    EXPECT_TRUE(pulled.load());
    EXPECT_TRUE(PumpMessagesUntil([&] { return frame->GetStatusText() == "Device not exist!"; }, 5000))
        << frame->GetStatusText();
    EXPECT_TRUE(PumpMessagesUntil([&] { return !frame->IsLaunchShown(); }, 5000)) << "the tabs are not shown";
    EXPECT_TRUE(PumpMessagesUntil([&] { return frame->GetPaneIcon(CMainFrame::ICON_SIGNAL) == 150; }, 5000))
        << "no signal: " << frame->GetPaneIcon(CMainFrame::ICON_SIGNAL);
    // Nothing the card still owed changes that.
    PumpMessagesUntil([] { return false; }, 500);
    EXPECT_EQ(Status(), "Device not exist!");
    EXPECT_EQ(frame->GetStatusText(), "Device not exist!");
    EXPECT_FALSE(frame->IsLaunchShown());
    // The program's own end: the dial-up plug-in stops its watch of the modem
    // port before the settings it reads go.
    Stop();
    emu.stop(std::chrono::milliseconds(200));
}

INSTANTIATE_TEST_SUITE_P(
    Cards, LauncherPullDuringStartTest,
    ::testing::Values(PullDuringStart{"BeforeThePageStarts", PullDuringStart::BeforeThePageStarts},
                      PullDuringStart{"After6Commands", PullDuringStart::AfterCommands, 6},
                      PullDuringStart{"After7Commands", PullDuringStart::AfterCommands, 7},
                      PullDuringStart{"After8Commands", PullDuringStart::AfterCommands, 8},
                      PullDuringStart{"After9Commands", PullDuringStart::AfterCommands, 9},
                      PullDuringStart{"After10Commands", PullDuringStart::AfterCommands, 10},
                      PullDuringStart{"After11Commands", PullDuringStart::AfterCommands, 11},
                      PullDuringStart{"After12Commands", PullDuringStart::AfterCommands, 12},
                      PullDuringStart{"After13Commands", PullDuringStart::AfterCommands, 13},
                      PullDuringStart{"WhileThePinIsAsked", PullDuringStart::PinAsked},
                      PullDuringStart{"WhileTheUnlockDialogIsOpen", PullDuringStart::UnlockDialogOpen},
                      PullDuringStart{"NoPeersFileAfter6Commands", PullDuringStart::AfterCommands, 6, false},
                      PullDuringStart{"NoPeersFileAfter10Commands", PullDuringStart::AfterCommands, 10, false},
                      PullDuringStart{"NoPeersFileAfter13Commands", PullDuringStart::AfterCommands, 13, false},
                      PullDuringStart{"NoPeersFileWhileThePinIsAsked", PullDuringStart::PinAsked, 0, false},
                      PullDuringStart{"NoPeersFileWhileTheUnlockDialogIsOpen", PullDuringStart::UnlockDialogOpen, 0,
                                      false}),
    [](const auto& info) { return std::string(info.param.name); });

// A card that is there but answers the power-on's questions and settings with
// ERROR or +CME ERROR (a SIM still busy in its first seconds, commands the card
// lacks): the page looks for the card's port, finds it and goes on as before; the
// card registers, the page says so and gives way to the tabs. Nothing says that the
// card is gone.
struct ErrorsAtPowerOn {
    const char* name;
    std::vector<std::string> errors;  // cardemu "error" commands: prefix and code
};
void PrintTo(const ErrorsAtPowerOn& c, std::ostream* os) { *os << c.name; }

class LauncherErrorsAtPowerOnTest : public LauncherCardTest, public ::testing::WithParamInterface<ErrorsAtPowerOn> {};

TEST_P(LauncherErrorsAtPowerOnTest, PresentCardIsNotTakenForGone)
{
    if (!NeedsFreshServer()) GTEST_SKIP() << "the phone server is process-wide: run this test in a process of its own";
    const ErrorsAtPowerOn& c = GetParam();
    CardEmuProcess emu({"--pty", "2", "--sysfs", folder + "/card"});
    ASSERT_TRUE(emu.start()) << emu.error();
    for (const std::string& e : c.errors) ASSERT_TRUE(emu.send("error " + e)) << e;
    ASSERT_TRUE(Start(emu.sysfsRoot(), emu.devRoot()));

    EXPECT_TRUE(WaitStatus("Registered")) << Status();
    EXPECT_TRUE(PumpMessagesUntil([&] { return !frame->IsLaunchShown(); }, 15000)) << "the tabs are not shown";
    // The card was asked what fails.
    const std::vector<std::string> sent = emu.commands();
    for (const std::string& e : c.errors) {
        const std::string prefix = e.substr(0, e.find(' '));
        EXPECT_NE(std::find_if(sent.begin(), sent.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }),
                  sent.end())
            << prefix << " not sent: " << ::testing::PrintToString(sent);
    }
    PumpMessagesUntil([] { return false; }, 500);
    EXPECT_EQ(Status(), "Registered");
    EXPECT_NE(frame->GetStatusText(), "Device not exist!");
    EXPECT_FALSE(Seen(WM_DEVICE_STATUS, 0, 0));
    frame->DestroyWindow();
    EXPECT_TRUE(emu.waitForCommand("AT+CFUN=0,0"));
    emu.stop(std::chrono::milliseconds(200));
}

INSTANTIATE_TEST_SUITE_P(Cards, LauncherErrorsAtPowerOnTest,
                         ::testing::Values(ErrorsAtPowerOn{"SimBusy", {"AT+CPIN? 14", "AT+CREG? 14", "AT^CARDMODE 14"}},
                                           ErrorsAtPowerOn{
                                               "CommandsTheCardLacks",
                                               {"AT^DSQ plain", "AT^DPBN plain", "AT^DSMN plain", "AT^RKEPBI plain",
                                                "AT^DCINFO plain", "AT+HSIND plain", "AT^DSTM? plain"}},
                                           ErrorsAtPowerOn{"RadioNotSwitched", {"AT+CFUN? plain", "AT+CFUN=1 14"}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
