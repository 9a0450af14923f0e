// The real program Kovra started where there is no display (ssh, a text
// console, a user service started before the desktop), against the card
// emulator behind a fake sysfs tree: it says so on stderr and ends with its
// status for it, before it touches the card, takes the single-instance lock,
// starts the device monitor or tells the service manager that it is ready. A
// start on a display afterwards shows the window as always.
#include "App.h"
#include "CardEmuProcess.h"
#include "ChildProgram.h"
#include "KovraMessages.h"
#include "NamedMutex.h"
#include "NotifySocket.h"
#include "Remote.h"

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
        childtest::Kill(pid);
        runtime.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    // Starts the program as a user would, stderr into `log`. env: "NAME=value"
    // sets a variable, "NAME" alone removes it.
    void Start(const CardEmuProcess& emu, const std::string& notify, const std::vector<std::string>& env,
               const fs::path& log)
    {
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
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
            childtest::ApplyEnvironment(env);
            const std::string prog = (folder / "prog" / fs::path(KOVRA_MAIN_PROGRAM).filename()).string();
            ::execl(prog.c_str(), prog.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    // The exit status, or nothing when the program still runs after `bound`.
    std::optional<int> WaitExit(std::chrono::milliseconds bound) { return childtest::Reap(pid, bound); }

    void Kill() { childtest::Kill(pid); }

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
};

TEST_F(NoDisplayTest, WithoutADisplayItSaysSoAndEndsBeforeItTouchesAnything)
{
    const std::string unserved = childtest::UnservedDisplay();
    ASSERT_FALSE(unserved.empty()) << "every X display number from 90 to 199 is in use";
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::string says;
        bool beforeAppObject;  // ended before its application object was made
    };
    const std::vector<Case> cases = {
        {"nothing named", {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, "no display to show its window on", true},
        {"each named empty",
         {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="},
         "no display to show its window on",
         true},
        // A DISPLAY left behind by an ssh session that has ended.
        {"an X display that does not answer",
         {"DISPLAY=" + unserved, "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"},
         "cannot open the display (DISPLAY=" + unserved + ")",
         false},
        // A platform named on purpose is taken as it is, not refused.
        {"xcb named on purpose, no X display",
         {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb"},
         "cannot open the display (QT_QPA_PLATFORM=xcb)",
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
        EXPECT_NE(said.find("Kovra: " + c.says), std::string::npos) << Tail(said);
        EXPECT_NE(said.find("Start Kovra from the desktop session, or set DISPLAY"), std::string::npos) << Tail(said);
        EXPECT_NE(said.find("QT_QPA_PLATFORM=offscreen"), std::string::npos) << Tail(said);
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

}  // namespace
