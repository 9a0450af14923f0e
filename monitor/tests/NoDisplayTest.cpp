// KovraMonitor shows no window, and watching the card needs no display: the
// real program started where there is none (before the desktop, from ssh), or
// where the display named cannot be opened, runs all the same, its hidden
// window reached over its socket, and "-u", started the same way, ends it. What it would show in a message box,
// which nobody could see or answer, goes to stderr and it goes on.
#include "CardTree.h"
#include "ChildProgram.h"
#include "Remote.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <optional>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace monitor {
namespace {

using test::ConfigText;
using test::ReadText;
using test::WriteText;

constexpr const char* kTitle = "KovraMonitor_20080808";

class MonitorNoDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtime_ = tree_.dir / "runtime";
        fs::create_directories(runtime_);
        ::chmod(runtime_.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        program_ = tree_.dir / "prog";
        fs::create_directories(program_ + "/drivers");
        fs::copy_file(KOVRA_MONITOR_BINARY, program_ + "/drivers/KovraMonitor");
        fs::copy_file(KOVRA_DRIVERINSTALL_BINARY, program_ + "/drivers/Driverinstall");
        for (const auto& e : fs::directory_iterator(KOVRA_PROGRAM_DIR))
            if (e.path().extension() == ".so") fs::copy_file(e.path(), program_ + "/" + e.path().filename().string());
        fs::create_directories(tree_.dir / "peers");
        WriteText(program_ + "/Config.ini", "[Dialup]\nPeersFolder=" + tree_.dir / "peers" + "\n");
    }

    void TearDown() override
    {
        for (pid_t pid : running_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // The monitor of the program folder, with no display named in any of the
    // ways `env` gives ("NAME=value" sets, "NAME" alone removes); the fake
    // tree's devices are scanned. stdout and stderr into `out`.
    pid_t Start(const std::vector<std::string>& env, const std::vector<std::string>& args, const std::string& out)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            setenv("XDG_CONFIG_HOME", (tree_.dir / "config").c_str(), 1);
            setenv("KOVRA_SYSFS_ROOT", tree_.paths.sysfsRoot.c_str(), 1);
            setenv("KOVRA_DEV_ROOT", tree_.paths.devRoot.c_str(), 1);
            setenv("KOVRA_MOUNTS_FILE", tree_.paths.mountsFile.c_str(), 1);
            unsetenv("KOVRA_DEVICE_EVENTS");
            childtest::ApplyEnvironment(env);
            std::string exe = program_ + "/drivers/KovraMonitor";
            std::vector<char*> argv{exe.data()};
            std::vector<std::string> copies = args;
            for (auto& a : copies) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        running_.push_back(pid);
        return pid;
    }

    // The exit status, or nothing while it still runs after `bound`.
    std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds bound)
    {
        const auto status = childtest::WaitExit(pid, bound);
        if (status) running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
        return status;
    }

    // The process's window titled as the monitor's, or 0 after `bound`.
    static HWND WaitWindow(pid_t pid, std::chrono::milliseconds bound)
    {
        for (const auto end = std::chrono::steady_clock::now() + bound;; std::this_thread::sleep_for(20ms)) {
            for (HWND h : kovra::wnd::FindRemoteWindowsByTitle(kTitle))
                if (kovra::wnd::RemoteWindowProcess(h) == pid) return h;
            if (std::chrono::steady_clock::now() >= end) return 0;
        }
    }

    test::CardTree tree_;
    std::string runtime_, program_;
    std::vector<pid_t> running_;
};

// No display, or one named that cannot be opened: the monitor runs hidden
// all the same.
std::vector<std::pair<std::string, std::vector<std::string>>> NoDisplay()
{
    const std::string unserved = childtest::UnservedDisplay();
    EXPECT_FALSE(unserved.empty()) << "every X display number from 90 to 199 is in use";
    return {
        {"nothing named", {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}},
        {"each named empty", {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}},
        // A DISPLAY left behind by an ssh -X session that has ended.
        {"an X display that does not answer", {"DISPLAY=" + unserved, "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}},
        {"a Wayland display that names no socket",
         {"DISPLAY", "WAYLAND_DISPLAY=kovra-no-such-compositor", "QT_QPA_PLATFORM"}},
    };
}

TEST_F(MonitorNoDisplay, RunsWithoutADisplayAndEndsOnItsCommand)
{
    WriteText(program_ + "/drivers/KovraMonitor.ini", ConfigText());
    for (const auto& [name, env] : NoDisplay()) {
        // Ended as the updater ends it ("-s") and as a script does ("-u").
        for (const std::string command : {"-s", "-u"}) {
            SCOPED_TRACE(name + ", " + command);
            const std::string out = program_ + "/monitor-" + name + command + ".out";
            const pid_t monitor = Start(env, {}, out);
            const HWND window = WaitWindow(monitor, 30s);
            ASSERT_NE(window, 0) << "no window of the monitor: " << ReadText(out);
            EXPECT_FALSE(WaitExit(monitor, 0ms)) << ReadText(out);
            const pid_t closer = Start(env, {command}, program_ + "/closer.out");
            EXPECT_EQ(WaitExit(closer, 30s), std::optional<int>(0)) << ReadText(program_ + "/closer.out");
            EXPECT_EQ(WaitExit(monitor, 10s), std::optional<int>(0)) << ReadText(out);
        }
    }
}

TEST_F(MonitorNoDisplay, AMessageNobodyCouldSeeGoesToStderrInsteadOfHoldingTheMonitor)
{
    // A configuration it cannot read: on a display, a message box says so.
    WriteText(program_ + "/drivers/KovraMonitor.ini", ConfigText({{"CDFileDelay=3000\n", ""}}));
    for (const auto& [name, env] : NoDisplay()) {
        SCOPED_TRACE(name);
        const std::string out = program_ + "/monitor-" + name + ".out";
        const pid_t monitor = Start(env, {}, out);
        EXPECT_TRUE(WaitExit(monitor, 15s)) << "it still runs: " << ReadText(out);
        EXPECT_NE(ReadText(out).find("KovraMonitor: fail to read config info!"), std::string::npos) << ReadText(out);
        EXPECT_EQ(WaitWindow(monitor, 0ms), 0);
    }
}

}  // namespace
}  // namespace monitor
