// The main program with the dial-up plug-in (and the launch plug-in) against
// the card emulator and tools/fake-pppd: Dial from the toolbar, the panel and
// the connection icon, counters in the panel and in LumoDb.db, the month
// warning once, hang-up, a failed dial offering a redial, exit while
// connected ending pppd, and the program's end stopping the dial-up threads.
#include "AboutDlg.h"
#include "AppLog.h"
#include "BaseThread.h"
#include "CardEmuProcess.h"
#include "Config.h"
#include "DeviceInitThread.h"
#include "DialText.h"
#include "FakeSysfs.h"
#include "FrameApp.h"
#include "HostProgram.h"
#include "KovraMessages.h"
#include "KovraStrings.h"
#include "LumoDB.h"
#include "MainFrm.h"
#include "MessageBox.h"
#include "Nimbrel.h"
#include "PppLinks.h"
#include "PppPeers.h"
#include "Spawn.h"
#include "Views.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using kovra::res::LoadString;

namespace {

const std::string kScenarios = std::string(KOVRA_SOURCE_DIR) + "/tools/fake-pppd/scenarios/";

// The names of this process's threads that begin with the prefix, sorted.
std::vector<std::string> ThreadsNamed(const std::string& prefix)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        if (std::getline(in, name) && name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string Joined(const std::vector<std::string>& names)
{
    std::string text;
    for (const std::string& n : names) text += (text.empty() ? "" : " ") + n;
    return text;
}

class HalvecCardTest : public ::testing::Test, protected hosttest::HostProgram {
protected:
    HalvecCardTest() : HostProgram("kovra-halvec") { boxAnswer = IDCANCEL; }

    void SetUp() override
    {
        AddPlugIn(KOVRA_LAUNCHER_PLUGIN, "launcher.so");
        AddPlugIn(KOVRA_HALVEC_PLUGIN, "Halvec.so");
        AddProgramFiles();
        // pppd's world: peers file, run folder and interface counters in a fake tree.
        ppp = folder + "/ppp";
        for (const char* d : {"peers", "run", "sys/class/net"}) fs::create_directories(ppp + "/" + d);
        // The modem port the entry names (the card is there while it exists).
        std::ofstream(ppp + "/ttyUSB0").flush();
        ASSERT_TRUE(ras::WritePeersEntry(ppp + "/peers", {"Kovra", ppp + "/ttyUSB0", 460800, "*98*1#"}, nullptr));
        setenv("FAKE_PPPD_ROOT", ppp.c_str(), 1);
        Scenario("connect.scenario");
        {
            CConfig c(CConfig::CONFIG_TYPE_INI, folder + "/Config.ini");
            c.SetDialConnectionName("Kovra");
            c.SetPppdPath(std::string(KOVRA_TOOLS_DIR) + "/fake-pppd");
            c.SetPeersFolder(ppp + "/peers");
            c.SetRunFolder(ppp + "/run");
            c.SetSysfsRoot(ppp + "/sys");
            c.SetEnableMonthWarning(1);
            c.SetMonthWarningType(0);
            c.SetMonthWarningNum(1);  // 1 MB
            c.SetNeedRedial(1);
            c.SetMaxRedialTimes(1);
            c.SetRedialDelay(30);
            LumoConfig::TOperationConfig td;
            td.priority = true;
            td.apn = "cmnet";
            td.pdpType = "IP";
            c.SetOperationConfig({td});
        }
        Enter();
        kovra::res::SetLanguage(kovra::res::Language::Chinese);
        CDialog::SetShownHook([this](CDialog* dlg) {
            if (dlg->GetTemplateId() == 1002) {  // the wireless settings dialog
                settingsShown.push_back(dlg->GetDlgItemText(1009));
                if (const char* dir = std::getenv("KOVRA_SCREENSHOT_DIR"); dir && *dir) {
                    PumpMessages();
                    SaveWindowImage(dlg->m_hWnd, std::string(dir) + "/wireless-settings-zh.png");
                }
                dlg->PostMessage(WM_COMMAND, IDCANCEL);
                return;
            }
            if (dlg->GetTemplateId() == 1032) {  // the connection information box
                for (int id = 1028; id <= 1031; ++id) infoTexts.push_back(dlg->GetDlgItemText(id));
                dlg->PostMessage(WM_COMMAND, IDOK);
                return;
            }
            if (dlg->GetTemplateId() != 2003) return;
            questions.push_back(dlg->GetDlgItemText(2000));
            countdowns.push_back(dlg->GetDlgItemText(2001));
            if (!letCountdownRun) dlg->PostMessage(WM_COMMAND, IDCANCEL);
        });
        FastBringUp();
        RegisterDeviceBringUp();
        RegisterAboutBoxes();
    }

    void TearDown() override
    {
        Stop();
        CDialog::SetShownHook({});
    }

    void Scenario(const std::string& name) { setenv("FAKE_PPPD_SCENARIO", (kScenarios + name).c_str(), 1); }

    CWnd* Panel()
    {
        CMainView* view = frame ? frame->GetMainView() : nullptr;
        if (!view || !view->GetTabCtrl().m_hWnd || view->GetTabCtrl().GetItemCount() == 0) return nullptr;
        CWnd* w = view->GetTabCtrl().GetItemWindow(0);
        return w && w->GetDlgItem(2001) ? w : nullptr;
    }
    std::string PanelText(int id) { return Panel() ? Panel()->GetDlgItemText(id) : std::string(); }
    void WriteCounters(unsigned long long rx, unsigned long long tx)
    {
        const std::string dir = ppp + "/sys/class/net/ppp0/statistics/";
        std::ofstream(dir + "rx.tmp") << rx << "\n";
        fs::rename(dir + "rx.tmp", dir + "rx_bytes");
        std::ofstream(dir + "tx.tmp") << tx << "\n";
        fs::rename(dir + "tx.tmp", dir + "tx_bytes");
    }
    bool PressDial() { return frame->GetToolbar() && frame->GetToolbar()->PressButton(ID_TOOL_DIAL); }

    std::string ppp;
    std::vector<std::string> questions, countdowns, settingsShown;
    bool letCountdownRun = false;
    std::vector<std::string> infoTexts;
};

TEST_F(HalvecCardTest, DialCountHangUpRedialAndExit)
{
    CardEmuProcess emu({"--pty", "2", "--sysfs", folder + "/card"});
    ASSERT_TRUE(emu.start()) << emu.error();
    emu.set("cops", "46000");
    ASSERT_TRUE(Start(emu.sysfsRoot(), emu.devRoot()));
    ASSERT_TRUE(PumpMessagesUntil([&] { return Panel() != nullptr; }, 20000));
    ASSERT_TRUE(PumpMessagesUntil([&] { return frame->GetPhoneLine("") != nullptr; }, 20000));
    // Registered: the launch page gives way to the tabs and the toolbar.
    ASSERT_TRUE(PumpMessagesUntil([&] { return !frame->IsLaunchShown() && frame->GetToolbar(); }, 20000));
    EXPECT_EQ(PanelText(2006), "00:00:00");
    EXPECT_EQ(PanelText(2008), "0 KB");

    // Dial from the toolbar: the card gets the context and the QoS, pppd comes up.
    ASSERT_TRUE(PressDial());
    EXPECT_TRUE(emu.waitForCommand("AT+CGDCONT=1,\"IP\",\"cmnet\",,0,0"));
    ASSERT_TRUE(PumpMessagesUntil([&] { return PanelText(2001) == LoadString(2711); }, 20000)) << PanelText(2001);
    EXPECT_TRUE(PumpMessagesUntil([&] { return frame->GetPaneIcon(CMainFrame::ICON_CONNECTION) > 0; }, 5000));
    const int connectedIcon = frame->GetPaneIcon(CMainFrame::ICON_CONNECTION);
    EXPECT_EQ(frame->GetToolbar()->GetButtonText(ID_TOOL_DIAL),
              LoadString("toolbar.hangup"));  // the button now hangs up
    EXPECT_NE(PanelText(2002).find("cmnet"), std::string::npos) << "the panel names the profile: " << PanelText(2002);

    // Counters written by the test reach the panel and the store.
    ASSERT_TRUE(PumpMessagesUntil([&] { return fs::exists(ppp + "/sys/class/net/ppp0/statistics/rx_bytes"); }, 5000));
    PumpMessagesUntil([] { return false; }, 1500);  // the monitor takes its start values
    WriteCounters(512 * 1024, 100 * 1024);
    EXPECT_TRUE(PumpMessagesUntil([&] { return PanelText(2009) == "512 KB"; }, 10000)) << PanelText(2009);
    EXPECT_EQ(PanelText(2008), "100 KB");
    {
        CLumoDB db(folder + "/LumoDb.mdb");
        EXPECT_TRUE(PumpMessagesUntil([&] { return db.GetMonthReceiveData() == 512.0 * 1024; }, 5000));
    }
    if (const char* dir = std::getenv("KOVRA_SCREENSHOT_DIR"); dir && *dir) {
        PumpMessages();
        EXPECT_TRUE(SaveWindowImage(frame->m_hWnd, std::string(dir) + "/dialup-connected-zh.png"));
    }

    // The information box shows the same figures.
    frame->SendMessage(WM_COMMAND, ID_CONN_INFO);
    ASSERT_EQ(infoTexts.size(), 4u);
    EXPECT_EQ(infoTexts[2], "100 KB");
    EXPECT_EQ(infoTexts[3], "512 KB");
    EXPECT_EQ(infoTexts[1].rfind("上行 ", 0), 0u) << infoTexts[1];

    // The dial menu item while connected refuses with a note.
    frame->SendMessage(WM_COMMAND, ID_CONN_DIAL);
    EXPECT_EQ(boxes, (std::vector<std::string>{LoadString(2740)}));
    boxes.clear();

    // Past the month's 1 MB: asked once (the answer snoozes), not on every tick.
    WriteCounters(1024 * 1024, 100 * 1024);
    ASSERT_TRUE(PumpMessagesUntil([&] { return !boxes.empty(); }, 10000));
    PumpMessagesUntil([] { return false; }, 2500);
    EXPECT_EQ(boxes, (std::vector<std::string>{LoadString(2715)}));

    // Hang up with the same button.
    auto link = ras::FindPppLink(ppp + "/run", "Kovra", std::string(KOVRA_TOOLS_DIR) + "/fake-pppd");
    ASSERT_TRUE(link);
    ASSERT_TRUE(PressDial());
    ASSERT_TRUE(PumpMessagesUntil([&] { return PanelText(2001) == LoadString(2704); }, 20000)) << PanelText(2001);
    EXPECT_TRUE(PumpMessagesUntil([&] { return !ras::ProcessAlive(link->pid); }, 10000));
    EXPECT_TRUE(
        PumpMessagesUntil([&] { return frame->GetPaneIcon(CMainFrame::ICON_CONNECTION) != connectedIcon; }, 5000));
    // The end is seen by pppd's reader and by the monitor (its pid file gone,
    // reported after a pause): the session stays in the store as it ended.
    PumpMessagesUntil([] { return false; }, 1500);
    {
        CLumoDB db(folder + "/LumoDb.mdb");
        EXPECT_DOUBLE_EQ(db.GetTotalReceiveData(), 1024.0 * 1024);
        EXPECT_DOUBLE_EQ(db.GetLastReceiveData(), 1024.0 * 1024);
        EXPECT_DOUBLE_EQ(db.GetLastSendData(), 100.0 * 1024);
        EXPECT_GE(db.GetLastConnectTime(), 1u);
    }

    // Hang-up while idle refuses with a note.
    boxes.clear();
    frame->SendMessage(WM_COMMAND, ID_CONN_HANGUP);
    EXPECT_EQ(boxes, (std::vector<std::string>{LoadString(2721)}));

    // Dial pressed twice quickly: the second press hangs up the dial under way;
    // that is a disconnection, not a failure, and no redial is offered.
    const std::size_t asked = questions.size();
    ASSERT_TRUE(PressDial());
    ASSERT_TRUE(PressDial());
    EXPECT_EQ(PanelText(2001), LoadString(2716));
    ASSERT_TRUE(PumpMessagesUntil([&] { return PanelText(2001) == LoadString(2704); }, 20000)) << PanelText(2001);
    PumpMessagesUntil([] { return false; }, 2500);
    EXPECT_EQ(questions.size(), asked);
    EXPECT_FALSE(ras::FindPppLink(ppp + "/run", "Kovra", std::string(KOVRA_TOOLS_DIR) + "/fake-pppd"));

    // A failed dial: the failure text and the redial question, which redials by
    // itself when its countdown ends; the redial's failure asks no more (1 redial).
    {
        CConfig c(CConfig::CONFIG_TYPE_INI, folder + "/Config.ini");
        c.SetRedialDelay(1);
    }
    Scenario("fail-connect.scenario");
    letCountdownRun = true;
    ASSERT_TRUE(PressDial());
    ASSERT_TRUE(PumpMessagesUntil([&] { return !questions.empty(); }, 20000));
    EXPECT_EQ(questions[0], "拨号失败，是否重拨？（共 1 次，剩余 1 次）");
    EXPECT_EQ(countdowns[0], "剩余 1 秒");
    // The redial runs pppd a second time and fails again.
    ASSERT_TRUE(PumpMessagesUntil([&] { return PanelText(2001) == LoadString(2707); }, 20000)) << PanelText(2001);
    // "Dialling failed" with the reason: pppd's exit 8.
    const std::string failed =
        kovra::res::FormatStringText(LoadString("dialup.failed.reason"), LoadString("dialup.pppd.exit.8"));
    ASSERT_TRUE(PumpMessagesUntil([&] { return PanelText(2001) == failed; }, 20000)) << PanelText(2001);
    PumpMessagesUntil([] { return false; }, 500);
    EXPECT_EQ(questions.size(), 1u);
    letCountdownRun = false;

    // The wireless settings command, which no menu carries, is answered.
    frame->SendMessage(WM_COMMAND, ID_CONN_SETTINGS);
    EXPECT_EQ(settingsShown, (std::vector<std::string>{"1"}));  // the month's MB from the settings

    // Connected again, then the program ends: pppd is ended within the bound.
    Scenario("connect.scenario");
    ASSERT_TRUE(PressDial());
    ASSERT_TRUE(PumpMessagesUntil([&] { return PanelText(2001) == LoadString(2711); }, 20000)) << PanelText(2001);
    ASSERT_TRUE(PumpMessagesUntil(
        [&] {
            return ras::FindPppLink(ppp + "/run", "Kovra", std::string(KOVRA_TOOLS_DIR) + "/fake-pppd").has_value();
        },
        5000));
    link = ras::FindPppLink(ppp + "/run", "Kovra", std::string(KOVRA_TOOLS_DIR) + "/fake-pppd");
    ASSERT_TRUE(link);
    const auto before = std::chrono::steady_clock::now();
    frame->SendMessage(WM_COMMAND, ID_START_EXIT);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_FALSE(ras::ProcessAlive(link->pid));
    EXPECT_LT(took, std::chrono::seconds(8));  // SIGTERM bound 5 s + SIGKILL bound 2 s
    emu.stop(std::chrono::milliseconds(200));
}

// The card refuses the QoS profile, then the context as well: the dial stops
// before pppd and the panel says which setting the card refused, with the
// card's error and its 27.007 text (or V.250's extended error as sent).
TEST_F(HalvecCardTest, CardRefusalSaysWhyDiallingFailed)
{
    CardEmuProcess emu({"--pty", "2", "--sysfs", folder + "/card"});
    ASSERT_TRUE(emu.start()) << emu.error();
    ASSERT_TRUE(Start(emu.sysfsRoot(), emu.devRoot()));
    ASSERT_TRUE(PumpMessagesUntil([&] { return Panel() != nullptr; }, 20000));
    ASSERT_TRUE(PumpMessagesUntil([&] { return !frame->IsLaunchShown() && frame->GetToolbar(); }, 20000));
    const std::string run = ppp + "/run", pppd = std::string(KOVRA_TOOLS_DIR) + "/fake-pppd";

    ASSERT_TRUE(emu.send("error AT+CGEQREQ= 100"));
    ASSERT_TRUE(PressDial());
    EXPECT_TRUE(emu.waitForCommandPrefix("AT+CGEQREQ=1,"));
    ASSERT_TRUE(PumpMessagesUntil([&] { return !questions.empty(); }, 20000)) << PanelText(2001);
    EXPECT_EQ(PanelText(2001), "拨号失败：数据卡拒绝了 QoS 设置，返回 +CME ERROR: 100 (unknown)");
    EXPECT_FALSE(ras::FindPppLink(run, "Kovra", pppd));

    // A card that refuses the context refuses that context's QoS profile too:
    // the context is why.
    ASSERT_TRUE(emu.send("error AT+CGDCONT= 148"));
    ASSERT_TRUE(PressDial());
    ASSERT_TRUE(PumpMessagesUntil([&] { return questions.size() == 2; }, 20000)) << PanelText(2001);
    EXPECT_EQ(PanelText(2001), "拨号失败：数据卡拒绝了 PDP 上下文设置，返回 +CME ERROR: 148 (unspecified GPRS error)");

    // V.250's extended error is named as the card sent it: its numbers are the
    // card maker's, with no 27.007 text.
    ASSERT_TRUE(emu.send("error clear"));
    ASSERT_TRUE(emu.send("error AT+CGEQREQ= ext3"));
    ASSERT_TRUE(PressDial());
    ASSERT_TRUE(PumpMessagesUntil([&] { return questions.size() == 3; }, 20000)) << PanelText(2001);
    EXPECT_EQ(PanelText(2001), "拨号失败：数据卡拒绝了 QoS 设置，返回 +EXT ERROR: 3");

    // A plain ERROR names no error.
    ASSERT_TRUE(emu.send("error clear"));
    ASSERT_TRUE(emu.send("error AT+CGEQREQ= plain"));
    ASSERT_TRUE(PressDial());
    ASSERT_TRUE(PumpMessagesUntil([&] { return questions.size() == 4; }, 20000)) << PanelText(2001);
    EXPECT_EQ(PanelText(2001), "拨号失败：数据卡拒绝了 QoS 设置");
    EXPECT_FALSE(ras::FindPppLink(run, "Kovra", pppd));

    // Accepted again: the dial goes on to pppd and connects; the program's end
    // ends pppd.
    ASSERT_TRUE(emu.send("error clear"));
    ASSERT_TRUE(PressDial());
    ASSERT_TRUE(PumpMessagesUntil([&] { return PanelText(2001) == LoadString(2711); }, 20000)) << PanelText(2001);
    ASSERT_TRUE(PumpMessagesUntil([&] { return ras::FindPppLink(run, "Kovra", pppd).has_value(); }, 5000));
    const auto link = ras::FindPppLink(run, "Kovra", pppd);
    ASSERT_TRUE(link);
    frame->SendMessage(WM_COMMAND, ID_START_EXIT);
    EXPECT_FALSE(ras::ProcessAlive(link->pid));
    emu.stop(std::chrono::milliseconds(200));
}

// Hang up pressed as soon as pppd runs, while the thread that started pppd
// (the card's answer thread) is slow to come back from posix_spawn, as on a
// loaded machine: held here until the hang-up has come to the dial, which
// logs it (a dial that does not is let go after a while). The dial ends:
// the panel says that the connection is closed and never "Connected", pppd
// is gone, the toolbar offers Dial again, no redial is offered and no
// session is stored.
TEST_F(HalvecCardTest, HangUpWhilePppdIsBeingStartedEndsTheDial)
{
    CardEmuProcess emu({"--pty", "2", "--sysfs", folder + "/card"});
    ASSERT_TRUE(emu.start()) << emu.error();
    ASSERT_TRUE(Start(emu.sysfsRoot(), emu.devRoot()));
    ASSERT_TRUE(PumpMessagesUntil([&] { return Panel() != nullptr; }, 20000));
    ASSERT_TRUE(PumpMessagesUntil([&] { return !frame->IsLaunchShown() && frame->GetToolbar(); }, 20000));
    const std::string run = ppp + "/run", pppd = std::string(KOVRA_TOOLS_DIR) + "/fake-pppd";
    const std::string logPath = CAppLog::GetLogFilePath(AppLog::MODULE_DIALUP);
    ASSERT_FALSE(logPath.empty());

    struct Held {
        std::mutex mutex;
        std::condition_variable cv;
        pid_t pid = 0;
        bool hungUp = false;
    };
    auto held = std::make_shared<Held>();
    auto hangUpLogged = [logPath] {
        std::ifstream in(logPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str().find("[OPR] 正在挂断连接") != std::string::npos;
    };
    kovra::sys::SetSpawnedHookForTests([held, pppd, hangUpLogged](const std::string& program, pid_t pid) {
        if (program != pppd) return;
        {
            std::unique_lock<std::mutex> lock(held->mutex);
            held->pid = pid;
            held->cv.notify_all();
            held->cv.wait_for(lock, std::chrono::seconds(30), [&] { return held->hungUp; });
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!hangUpLogged() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    struct LetGo {
        std::shared_ptr<Held> held;
        ~LetGo()
        {
            kovra::sys::SetSpawnedHookForTests({});
            std::lock_guard<std::mutex> lock(held->mutex);
            held->hungUp = true;
            held->cv.notify_all();
        }
    } letGo{held};
    auto heldPid = [&] {
        std::lock_guard<std::mutex> lock(held->mutex);
        return held->pid;
    };

    const int idleIcon = frame->GetPaneIcon(CMainFrame::ICON_CONNECTION);
    bool connectedShown = false;
    auto watch = [&] {
        if (PanelText(2001) == LoadString(2711) || frame->GetPaneIcon(CMainFrame::ICON_CONNECTION) != idleIcon)
            connectedShown = true;
    };
    ASSERT_TRUE(PressDial());
    ASSERT_TRUE(PumpMessagesUntil([&] { return heldPid() != 0; }, 20000)) << PanelText(2001);
    ASSERT_TRUE(PressDial());  // Hang up, the same button
    EXPECT_EQ(PanelText(2001), LoadString(2716));
    {
        std::lock_guard<std::mutex> lock(held->mutex);
        held->hungUp = true;
        held->cv.notify_all();
    }
    ASSERT_TRUE(PumpMessagesUntil(
        [&] {
            watch();
            return PanelText(2001) == LoadString(2704);
        },
        30000))
        << PanelText(2001);
    EXPECT_TRUE(PumpMessagesUntil(
        [&] {
            watch();
            return !ras::ProcessAlive(heldPid());
        },
        10000));
    // pppd's end and the monitor's passes after it change nothing.
    PumpMessagesUntil(
        [&] {
            watch();
            return false;
        },
        2500);
    EXPECT_FALSE(connectedShown);
    EXPECT_EQ(PanelText(2001), LoadString(2704));
    EXPECT_EQ(frame->GetToolbar()->GetButtonText(ID_TOOL_DIAL), LoadString("toolbar.dial"));
    EXPECT_FALSE(ras::FindPppLink(run, "Kovra", pppd));
    EXPECT_TRUE(questions.empty());
    EXPECT_TRUE(boxes.empty());
    {
        CLumoDB db(folder + "/LumoDb.mdb");
        EXPECT_EQ(db.GetLastConnectTime(), 0u);
        EXPECT_EQ(db.GetTotalConnectTime(), 0u);
    }
    emu.stop(std::chrono::milliseconds(200));
}

// The card pulled out while connected (its port nodes and sysfs entries go,
// as with a real pull): the panel in the main window says that the connection
// was closed because the card was removed, and keeps saying it, whether pppd
// ends at once or first waits for its ip-down script.
class HalvecCardPull : public HalvecCardTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HalvecCardPull, PanelSaysWhyTheConnectionClosedAndKeepsIt)
{
    const bool ipDown = GetParam();
    CardEmuProcess emu({"--pty", "2", "--sysfs", folder + "/card"});
    ASSERT_TRUE(emu.start()) << emu.error();
    // The entry dials the emulator's modem port.
    ASSERT_TRUE(ras::WritePeersEntry(ppp + "/peers", {"Kovra", emu.devRoot() + "/ttyUSB0", 460800, "*98*1#"}, nullptr));
    if (ipDown) {
        const std::string scenario = ppp + "/ip-down.scenario";
        std::ifstream in(kScenarios + "connect.scenario");
        std::ofstream(scenario) << "ip-down 1500\n" << in.rdbuf();
        setenv("FAKE_PPPD_SCENARIO", scenario.c_str(), 1);
    }
    ASSERT_TRUE(Start(emu.sysfsRoot(), emu.devRoot()));
    ASSERT_TRUE(PumpMessagesUntil([&] { return Panel() != nullptr; }, 20000));
    ASSERT_TRUE(PumpMessagesUntil([&] { return !frame->IsLaunchShown() && frame->GetToolbar(); }, 20000));
    ASSERT_TRUE(PressDial());
    ASSERT_TRUE(PumpMessagesUntil([&] { return PanelText(2001) == LoadString(2711); }, 20000)) << PanelText(2001);
    const std::string run = ppp + "/run", pppd = std::string(KOVRA_TOOLS_DIR) + "/fake-pppd";
    ASSERT_TRUE(PumpMessagesUntil([&] { return ras::FindPppLink(run, "Kovra", pppd).has_value(); }, 5000));
    const auto link = ras::FindPppLink(run, "Kovra", pppd);
    ASSERT_TRUE(link);

    std::string error;
    ASSERT_TRUE(fakesysfs::removeDevice(emu.sysfsRoot(), emu.devRoot(), "1-1", &error)) << error;
    const std::string closed = dialup::ClosedText(LoadString("dialup.card.removed"));
    EXPECT_EQ(closed, "连接已断开：数据卡已被拔出");
    ASSERT_TRUE(PumpMessagesUntil([&] { return PanelText(2001) == closed; }, 20000)) << PanelText(2001);
    // pppd ends (after its script), the monitor makes its passes: the reason stays.
    EXPECT_TRUE(PumpMessagesUntil([&] { return !ras::ProcessAlive(link->pid); }, 10000));
    PumpMessagesUntil([] { return false; }, 2000);
    EXPECT_EQ(PanelText(2001), closed);
    emu.stop(std::chrono::milliseconds(200));
}

INSTANTIATE_TEST_SUITE_P(PppdEnds, HalvecCardPull, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "AfterItsIpDownScript" : "AtOnce"; });

// The toolbar laid out again, as the plug-in does at each dial state and each
// "launch page closed": every caption stays whole (its button keeps the width that
// fits it) and the captions and pictures are those of the dial state.
// A link that is already up when the program starts (left by a run that was
// killed, or brought up with pon): the panel says it is connected and the
// toolbar offers to hang it up, which ends that pppd. The dial-up threads run
// ahead of the thread that starts them, so the monitor's first pass, which
// finds the link, comes before anything else the start does.
TEST_F(HalvecCardTest, ALinkAlreadyUpAtTheStartIsShownAndTheToolbarHangsItUp)
{
    const std::string run = ppp + "/run", pppd = std::string(KOVRA_TOOLS_DIR) + "/fake-pppd";
    auto started = kovra::sys::SpawnDetached(pppd, {"call", "Kovra", "nodetach", "logfd", "2"});
    ASSERT_TRUE(started.ok());
    struct EndsWithTheTest {
        pid_t pid;
        ~EndsWithTheTest()
        {
            if (ras::ProcessAlive(pid)) ::kill(pid, SIGKILL);
        }
    } pppdEnds{started.pid};
    ASSERT_TRUE(PumpMessagesUntil(
        [&] {
            const auto link = ras::FindPppLink(run, "Kovra", pppd);
            return link && ras::InterfaceUp(ppp + "/sys", link->interface);
        },
        10000));
    struct RunFirst {
        RunFirst() { CBaseThread::SetThreadsRunFirst(true); }
        ~RunFirst() { CBaseThread::SetThreadsRunFirst(false); }
    } runFirst;

    CardEmuProcess emu({"--pty", "2", "--sysfs", folder + "/card"});
    ASSERT_TRUE(emu.start()) << emu.error();
    ASSERT_TRUE(Start(emu.sysfsRoot(), emu.devRoot()));
    ASSERT_TRUE(PumpMessagesUntil([&] { return Panel() != nullptr; }, 20000));
    ASSERT_TRUE(PumpMessagesUntil([&] { return !frame->IsLaunchShown() && frame->GetToolbar(); }, 20000));
    EXPECT_TRUE(PumpMessagesUntil([&] { return PanelText(2001) == LoadString(2711); }, 10000)) << PanelText(2001);
    EXPECT_TRUE(PumpMessagesUntil([&] { return frame->GetPaneIcon(CMainFrame::ICON_CONNECTION) > 0; }, 5000));
    EXPECT_TRUE(PumpMessagesUntil(
        [&] { return frame->GetToolbar()->GetButtonText(ID_TOOL_DIAL) == LoadString("toolbar.hangup"); }, 5000));

    // The toolbar's button hangs that link up; nothing is dialled.
    ASSERT_TRUE(PressDial());
    EXPECT_TRUE(PumpMessagesUntil([&] { return !ras::ProcessAlive(started.pid); }, 15000));
    EXPECT_TRUE(PumpMessagesUntil([&] { return PanelText(2001) == LoadString(2704); }, 15000)) << PanelText(2001);
    EXPECT_TRUE(PumpMessagesUntil(
        [&] { return frame->GetToolbar()->GetButtonText(ID_TOOL_DIAL) == LoadString("toolbar.dial"); }, 5000));
    for (const std::string& c : emu.commands()) EXPECT_NE(c.rfind("AT+CGDCONT=", 0), 0u) << c;
    EXPECT_TRUE(boxes.empty());
    emu.stop(std::chrono::milliseconds(200));
}

// The program ends as its Exit command ends it: the dial-up plug-in hears of
// the end and its threads (the worker, the monitor, the watches of the run
// folder and of the modem port) are stopped and gone before the settings and
// the store they read are.
TEST_F(HalvecCardTest, TheProgramsEndStopsTheDialUpThreads)
{
    CardEmuProcess emu({"--pty", "2", "--sysfs", folder + "/card"});
    ASSERT_TRUE(emu.start()) << emu.error();
    ASSERT_TRUE(Start(emu.sysfsRoot(), emu.devRoot()));
    ASSERT_TRUE(PumpMessagesUntil([&] { return Panel() != nullptr; }, 20000));
    ASSERT_TRUE(PumpMessagesUntil(
        [&] {
            const std::vector<std::string> names = ThreadsNamed("WE_");
            auto has = [&](const char* n) { return std::find(names.begin(), names.end(), n) != names.end(); };
            return has("WE_Worker") && has("WE_Monitor") && has("WE_RunWatch");
        },
        20000))
        << Joined(ThreadsNamed("WE_"));

    Stop();
    EXPECT_EQ(Joined(ThreadsNamed("WE_")), "");
    emu.stop(std::chrono::milliseconds(200));
}

TEST_F(HalvecCardTest, ToolbarLaidOutAgainKeepsEveryCaptionWhole)
{
    CardEmuProcess emu({"--pty", "2", "--sysfs", folder + "/card"});
    ASSERT_TRUE(emu.start()) << emu.error();
    ASSERT_TRUE(Start(emu.sysfsRoot(), emu.devRoot()));
    ASSERT_TRUE(PumpMessagesUntil([&] { return !frame->IsLaunchShown() && frame->GetToolbar(); }, 20000));
    CToolBar* bar = frame->GetToolbar();
    const UINT buttons[] = {ID_TOOL_DIAL, ID_TOOL_WRITE_MESSAGE, ID_TOOL_CONTACT_SYNC, ID_TOOL_GROUP, ID_TOOL_HELP};
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE(pass);
        frame->GetMainView()->SendMessage(WM_CONN_TOOLBAR_REFRESH);
        PumpMessages();
        EXPECT_EQ(bar->GetButtonText(ID_TOOL_DIAL), LoadString(std::string("toolbar.dial")));
        for (UINT id : buttons) EXPECT_TRUE(bar->IsCaptionWhole(id)) << id;
    }
}

}  // namespace
