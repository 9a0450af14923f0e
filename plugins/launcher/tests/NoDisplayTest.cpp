// The real program Kovra started where there is no display (ssh, a text
// console, a user service started before the desktop), against the card
// emulator behind a fake sysfs tree: it says so on stderr, in the user's
// language, and ends with its status for it, before it touches the card,
// takes the single-instance lock, starts the device monitor or tells the
// service manager that it is ready; what it offers gives a visible window. A
// start on a display afterwards shows the window as always. A copy started
// where nothing shows it holds out a start on the desktop only with a word of
// which copy it is; a start without the session's runtime folder finds the
// desktop's copy.
#include "App.h"
#include "CardEmuProcess.h"
#include "ChildProgram.h"
#include "KovraMessages.h"
#include "NamedMutex.h"
#include "NotifySocket.h"
#include "Remote.h"
#include "SessionRuntime.h"
#include "XServer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kMutexName = "Global\\TOLVEX.Qel8810.KOVRA";

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The end of a long trace.
std::string Tail(const std::string& text)
{
    return text.size() > 3000 ? "..." + text.substr(text.size() - 3000) : text;
}

class NoDisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The build's program folder, the program a hard link (its folder is
        // where it was started from); a device monitor of its own that only
        // notes that it was started.
        folder = fs::path(KOVRA_BINARY_DIR) / "tests" / ("kovra-nodisplay-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        childtest::LayOutProgramFolder(KOVRA_MAIN_PROGRAM, folder / "prog", KOVRA_CONFIG_DEFAULT);
        fs::create_directories(folder / "prog" / "drivers");
        monitorMark = folder / "monitor-started";
        const fs::path monitor = folder / "prog" / "drivers" / "KovraMonitor";
        std::ofstream(monitor) << "#!/bin/sh\necho started >> '" << monitorMark.string() << "'\n";
        fs::permissions(monitor, fs::perms::owner_all);
        runtime = std::make_unique<childtest::PrivateRuntime>(folder / "runtime");
    }

    void TearDown() override
    {
        // Every copy started that still runs.
        for (pid_t p : started)
            if (::waitpid(p, nullptr, WNOHANG) == 0) childtest::Kill(p);
        runtime.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    // Starts the program as a user would, stderr into `log`, and returns its
    // process id (also kept in `pid`). env: "NAME=value" sets a variable,
    // "NAME" alone removes it. In `session`'s name space when one is given.
    pid_t Start(const CardEmuProcess& emu, const std::string& notify, const std::vector<std::string>& env,
                const fs::path& log, const childtest::SessionRuntime* session = nullptr)
    {
        pid = ::fork();
        if (pid == 0) {
            if (session && !session->EnterInChild()) ::_exit(126);
            ::chdir((folder / "prog").c_str());
            FILE* f = std::freopen(log.c_str(), "w", stderr);
            (void)f;
            f = std::freopen("/dev/null", "w", stdout);
            setenv("KOVRA_SYSFS_ROOT", emu.sysfsRoot().c_str(), 1);
            setenv("KOVRA_DEV_ROOT", emu.devRoot().c_str(), 1);
            setenv("NOTIFY_SOCKET", notify.c_str(), 1);
            setenv("KOVRA_TRACE", "1", 1);
            setenv("LANG", "C", 1);
            unsetenv("LC_ALL");
            unsetenv("LC_MESSAGES");
            // A message box is noted in boxes.log and answered, not shown.
            setenv("LD_PRELOAD", KOVRA_MESSAGEBOX_SCRIPT, 1);
            setenv("KOVRA_MESSAGEBOX_LOG", (folder / "boxes.log").c_str(), 1);
            childtest::ApplyEnvironment(env);
            const std::string prog = (folder / "prog" / fs::path(KOVRA_MAIN_PROGRAM).filename()).string();
            ::execl(prog.c_str(), prog.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        started.push_back(pid);
        return pid;
    }

    // The exit status, or nothing when the program still runs after `bound`.
    std::optional<int> WaitExit(std::chrono::milliseconds bound) { return childtest::Reap(pid, bound); }

    void Kill() { childtest::Kill(pid); }

    // How many times the device monitor was started.
    int MonitorStarts() const
    {
        std::ifstream in(monitorMark);
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line == "started";
        return n;
    }

    // The files the program left in its logs folder (crash reports, traffic logs).
    std::vector<std::string> LogFiles() const
    {
        std::vector<std::string> files;
        for (const auto& e : fs::recursive_directory_iterator(folder / "prog" / "logs"))
            if (!e.is_directory()) files.push_back(e.path().lexically_relative(folder / "prog").string());
        return files;
    }

    fs::path folder, monitorMark;
    std::unique_ptr<childtest::PrivateRuntime> runtime;
    pid_t pid = -1;
    std::vector<pid_t> started;
};

TEST_F(NoDisplayTest, WithoutADisplayItSaysSoAndEndsBeforeItTouchesAnything)
{
    const std::string unserved = childtest::UnservedDisplay();
    ASSERT_FALSE(unserved.empty()) << "every X display number from 90 to 199 is in use";
    // What it says, in English and in Chinese: what is missing, then how to
    // start it where its window can be seen.
    const std::string english = "Start Kovra from the desktop session, or set DISPLAY to the X display";
    const std::string chinese = "请在桌面会话中启动 Kovra，或把 DISPLAY 设为要显示窗口的 X 显示器";
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::string says, howTo;
        bool beforeAppObject;  // ended before its application object was made
    };
    const std::vector<Case> cases = {
        {"nothing named",
         {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"},
         "Kovra: no display to show its window on",
         english,
         true},
        {"each named empty",
         {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="},
         "Kovra: no display to show its window on",
         english,
         true},
        {"nothing named, Chinese locale",
         {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LANG=zh_CN.UTF-8"},
         "Kovra：没有可以显示窗口的显示器",
         chinese,
         true},
        // A DISPLAY left behind by an ssh session that has ended.
        {"an X display that does not answer",
         {"DISPLAY=" + unserved, "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"},
         "Kovra: cannot open the display (DISPLAY=" + unserved + ")",
         english,
         false},
        {"an X display that does not answer, Chinese locale",
         {"DISPLAY=" + unserved, "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LC_MESSAGES=zh_CN.UTF-8"},
         "Kovra：无法打开显示器 (DISPLAY=" + unserved + ")",
         chinese,
         false},
        // A Wayland session without Xwayland: Kovra shows its window on X11 only.
        {"a Wayland display alone",
         {"DISPLAY", "WAYLAND_DISPLAY=kovra-no-such-compositor", "QT_QPA_PLATFORM"},
         "Kovra: cannot open the display (WAYLAND_DISPLAY=kovra-no-such-compositor)",
         english,
         false},
        // A platform named on purpose is taken as it is, not refused.
        {"xcb named on purpose, no X display",
         {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb"},
         "Kovra: cannot open the display (QT_QPA_PLATFORM=xcb)",
         english,
         false},
    };

    CardEmuProcess emu({"--pty", "2", "--sysfs", (folder / "card").string()});
    ASSERT_TRUE(emu.start()) << emu.error();
    childtest::NotifySocket notify(folder / "notify");
    ASSERT_TRUE(notify.ok());
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each run on its own: what an earlier one left does not count.
        ASSERT_TRUE(emu.clearHistory());
        fs::remove(monitorMark);
        fs::remove_all(folder / "prog" / "logs");
        fs::create_directories(folder / "prog" / "logs" / "exception");
        const fs::path log = folder / ("stderr-" + std::to_string(run++) + ".log");
        Start(emu, notify.path(), c.env, log);
        const std::optional<int> status = WaitExit(15s);
        // What it holds while it might still run.
        EXPECT_FALSE(kovra::sys::NamedMutex::Exists(kMutexName)) << "the single-instance lock is held";
        EXPECT_EQ(kovra::wnd::FindRemoteWindowByTitle("Kovra"), 0) << "a window titled Kovra exists";
        EXPECT_FALSE(notify.WaitFor("READY=1", 100ms)) << "it told the service manager that it is ready";
        Kill();
        const std::string said = ReadText(log);
        EXPECT_EQ(status, std::optional<int>(kExitNoDisplay))
            << (status ? "" : "it still ran after 15 s\n") << Tail(said);
        EXPECT_NE(said.find(c.says), std::string::npos) << Tail(said);
        EXPECT_NE(said.find(c.howTo), std::string::npos) << Tail(said);
        // Only what shows a window is offered: the offscreen platform shows
        // none, and a copy run there would hold the desktop's start out.
        EXPECT_EQ(said.find("QT_QPA_PLATFORM=offscreen"), std::string::npos) << Tail(said);
        if (c.beforeAppObject) {
            EXPECT_EQ(said.find("FrameApp construct"), std::string::npos) << Tail(said);
        }
        EXPECT_TRUE(emu.commands().empty()) << "the card was sent " << emu.commands().size() << " commands";
        EXPECT_FALSE(fs::exists(monitorMark)) << "the device monitor was started";
        EXPECT_EQ(LogFiles(), std::vector<std::string>{});  // no crash report, no traffic log
    }

    // With a display (the offscreen one, named on purpose) the window shows.
    const fs::path log = folder / "stderr-display.log";
    Start(emu, notify.path(), {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=offscreen"}, log);
    ASSERT_TRUE(notify.WaitFor("READY=1", 30s)) << Tail(ReadText(log));
    const HWND window = kovra::wnd::FindRemoteWindowByTitle("Kovra");
    ASSERT_NE(window, 0) << Tail(ReadText(log));
    EXPECT_EQ(kovra::wnd::RemoteWindowProcess(window), pid);
    EXPECT_TRUE(kovra::sys::NamedMutex::Exists(kMutexName));
    EXPECT_TRUE(emu.waitForCommand("AT+CFUN=1,0", {}, 20s)) << Tail(ReadText(log));
    for (int i = 0; i < 250 && !fs::exists(monitorMark); ++i) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(fs::exists(monitorMark)) << "the device monitor was not started";
    ASSERT_TRUE(kovra::wnd::PostRemoteMessage(window, WM_COMMAND, ID_TRAY_EXIT, 0));
    EXPECT_EQ(WaitExit(20s), std::optional<int>(0)) << Tail(ReadText(log));
}

// The advice that once went with the refusal, taken over ssh: a copy started
// on the offscreen platform (in the background) holds the card, the lock and
// the device monitor, and shows its window nowhere. A start on the desktop
// (a real X server here) cannot bring it forward: it says which copy runs and
// how to end it, on stderr and in a box, and ends with its own status.
TEST_F(NoDisplayTest, AStartOnTheDesktopNamesTheCopyThatShowsNoWindow)
{
    childtest::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    CardEmuProcess emu({"--pty", "2", "--sysfs", (folder / "card").string()});
    ASSERT_TRUE(emu.start()) << emu.error();
    childtest::NotifySocket notify(folder / "notify");
    ASSERT_TRUE(notify.ok());

    const fs::path hiddenLog = folder / "hidden.log";
    const pid_t hidden =
        Start(emu, notify.path(), {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=offscreen"}, hiddenLog);
    ASSERT_TRUE(notify.WaitFor("READY=1", 30s)) << Tail(ReadText(hiddenLog));
    ASSERT_TRUE(emu.waitForCommand("AT+CFUN=1,0", {}, 20s)) << Tail(ReadText(hiddenLog));
    for (int i = 0; i < 250 && MonitorStarts() == 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(MonitorStarts(), 1);

    struct Run {
        const char* name;
        std::vector<std::string> env;
        std::string says;
    };
    const std::string pidText = std::to_string(hidden);
    const std::vector<Run> runs = {
        {"English",
         {"DISPLAY=" + x.display(), "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"},
         "Kovra already runs as process " + pidText + ", but shows its window on no screen"},
        {"Chinese",
         {"DISPLAY=" + x.display(), "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LANG=zh_CN.UTF-8"},
         "Kovra 已在运行（进程 " + pidText + "），但它的窗口不显示在任何屏幕上"},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        fs::remove(folder / "boxes.log");
        const fs::path log = folder / (std::string("desktop-") + r.name + ".log");
        Start(emu, notify.path(), r.env, log);
        const std::optional<int> status = WaitExit(30s);
        Kill();
        const std::string said = ReadText(log);
        ASSERT_TRUE(status) << "it still ran after 30 s\n" << Tail(said);
        EXPECT_EQ(*status, 75) << Tail(said);  // EX_TEMPFAIL: end that copy, then try again
        EXPECT_NE(said.find("app instance exists"), std::string::npos) << Tail(said);
        EXPECT_NE(said.find(r.says), std::string::npos) << Tail(said);
        EXPECT_NE(said.find("kill " + pidText), std::string::npos) << Tail(said);
        // The same words in a box, for a start from the desktop's menu.
        EXPECT_NE(ReadText(folder / "boxes.log").find(r.says), std::string::npos) << ReadText(folder / "boxes.log");
    }

    // The hidden copy runs on as it was: one window, one monitor.
    EXPECT_EQ(kovra::wnd::FindRemoteWindowsByTitle("Kovra").size(), 1u);
    EXPECT_EQ(MonitorStarts(), 1);
    EXPECT_FALSE(notify.WaitFor("READY=1", 100ms)) << "a second copy told the service manager that it is ready";
    pid = hidden;
    EXPECT_FALSE(WaitExit(0ms)) << Tail(ReadText(hiddenLog));

    // Ended as the words say, a start on the desktop shows the window.
    ASSERT_EQ(::kill(hidden, SIGTERM), 0);
    ASSERT_EQ(WaitExit(20s), std::optional<int>(0)) << Tail(ReadText(hiddenLog));
    const fs::path log = folder / "desktop-after.log";
    const pid_t shown =
        Start(emu, notify.path(), {"DISPLAY=" + x.display(), "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, log);
    ASSERT_TRUE(notify.WaitFor("READY=1", 30s)) << Tail(ReadText(log));
    const HWND window = kovra::wnd::FindRemoteWindowByTitle("Kovra");
    EXPECT_EQ(kovra::wnd::RemoteWindowProcess(window), shown);
    ASSERT_TRUE(kovra::wnd::PostRemoteMessage(window, WM_COMMAND, ID_TRAY_EXIT, 0));
    EXPECT_EQ(WaitExit(20s), std::optional<int>(0)) << Tail(ReadText(log));
}

// A shell without the session's environment (su, sudo -u, cron), on the
// desktop's display: its start finds the copy the desktop started, whose
// runtime folder is the one the login manager made (/run/user/<uid>, here in
// a name space of the test's own), brings it forward and ends; no second
// window, monitor or card start.
TEST_F(NoDisplayTest, AStartWithoutTheSessionsRuntimeFolderFindsTheDesktopsCopy)
{
    childtest::SessionRuntime session;
    if (!session.ok()) GTEST_SKIP() << session.error();
    childtest::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    CardEmuProcess emu({"--pty", "2", "--sysfs", (folder / "card").string()});
    ASSERT_TRUE(emu.start()) << emu.error();
    childtest::NotifySocket notify(folder / "notify");
    ASSERT_TRUE(notify.ok());
    // The test looks where the desktop's programs meet.
    childtest::PrivateRuntime here(session.Outside());

    const std::vector<std::string> display = {"DISPLAY=" + x.display(), "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    auto withRuntime = display;
    withRuntime.push_back("XDG_RUNTIME_DIR=" + session.Inside());
    const fs::path desktopLog = folder / "desktop.log";
    const pid_t desktop = Start(emu, notify.path(), withRuntime, desktopLog, &session);
    ASSERT_TRUE(notify.WaitFor("READY=1", 30s)) << Tail(ReadText(desktopLog));
    ASSERT_TRUE(emu.waitForCommand("AT+CFUN=1,0", {}, 20s)) << Tail(ReadText(desktopLog));
    // The desktop's copy has started the card; what it asks from now on (its
    // signal poll) is no start of a card.
    ASSERT_TRUE(notify.WaitFor("STATUS=launch page closed", 30s)) << Tail(ReadText(desktopLog));
    for (int i = 0; i < 250 && MonitorStarts() == 0; ++i) std::this_thread::sleep_for(20ms);
    ASSERT_EQ(MonitorStarts(), 1);
    ASSERT_TRUE(emu.clearHistory());

    auto withoutRuntime = display;
    withoutRuntime.push_back("XDG_RUNTIME_DIR");
    const fs::path log = folder / "shell.log";
    Start(emu, notify.path(), withoutRuntime, log, &session);
    const std::optional<int> status = WaitExit(30s);
    Kill();
    const std::string said = ReadText(log);
    ASSERT_TRUE(status) << "a second copy ran beside the desktop's\n" << Tail(said);
    EXPECT_EQ(*status, 0) << Tail(said);
    EXPECT_NE(said.find("app instance exists"), std::string::npos) << Tail(said);
    EXPECT_FALSE(fs::exists(folder / "boxes.log")) << ReadText(folder / "boxes.log");
    EXPECT_FALSE(notify.WaitFor("READY=1", 100ms)) << "a second copy told the service manager that it is ready";
    // A second copy would open the card's ports and start the card: its line
    // asks for the maker first, its launch page for the radio's state.
    for (const std::string& command : emu.commands())
        EXPECT_TRUE(command != "AT+CGMI" && command != "AT+CFUN?") << "a second copy started the card: " << command;
    EXPECT_EQ(MonitorStarts(), 1);

    const std::vector<HWND> windows = kovra::wnd::FindRemoteWindowsByTitle("Kovra");
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(kovra::wnd::RemoteWindowProcess(windows[0]), desktop);
    ASSERT_TRUE(kovra::wnd::PostRemoteMessage(windows[0], WM_COMMAND, ID_TRAY_EXIT, 0));
    pid = desktop;
    EXPECT_EQ(WaitExit(20s), std::optional<int>(0)) << Tail(ReadText(desktopLog));
}

}  // namespace
