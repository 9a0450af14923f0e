// The display Kovra is given on its command line ("-display :N", a real X
// server here) is the one the programs it starts get: the device monitor it
// starts from drivers/ runs on that display, whether the environment names
// none or names one that no longer answers (a DISPLAY left by an ended
// ssh -X session beside the option).
#include "ChildProgram.h"
#include "MonitorTestSupport.h"
#include "Remote.h"
#include "XServer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace monitor {
namespace {

constexpr const char* kMonitorTitle = "KovraMonitor_20080808";

// One variable of a running process's environment; nothing when it has none.
std::optional<std::string> EnvironmentOf(pid_t pid, const std::string& name)
{
    const std::string all = test::ReadText("/proc/" + std::to_string(pid) + "/environ");
    for (std::size_t at = 0; at < all.size();) {
        const std::size_t end = all.find('\0', at);
        const std::string entry = all.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (entry.rfind(name + "=", 0) == 0) return entry.substr(name.size() + 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return std::nullopt;
}

class KovraDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The program folder: the main program, the monitor and its helper.
        program_ = dir_ / "program";
        fs::create_directories(program_ + "/PlugIns");
        fs::create_directories(program_ + "/logs/exception");
        fs::create_directories(program_ + "/drivers");
        fs::copy_file(KOVRA_MAIN_PROGRAM, program_ + "/Kovra");
        for (const auto& e : fs::directory_iterator(KOVRA_PROGRAM_DIR))
            if (e.path().extension() == ".so") fs::copy_file(e.path(), program_ + "/" + e.path().filename().string());
        for (const char* shared : {"res", "Styles"})
            if (fs::exists(std::string(KOVRA_PROGRAM_DIR) + "/" + shared))
                fs::create_directory_symlink(std::string(KOVRA_PROGRAM_DIR) + "/" + shared, program_ + "/" + shared);
        fs::copy_file(KOVRA_MONITOR_BINARY, program_ + "/drivers/KovraMonitor");
        fs::copy_file(KOVRA_DRIVERINSTALL_BINARY, program_ + "/drivers/Driverinstall");
        fs::copy_file(KOVRA_MONITOR_INI, program_ + "/drivers/KovraMonitor.ini");
        fs::create_directories(dir_ / "peers");
        test::WriteText(program_ + "/Config.ini",
                        test::ReadText(KOVRA_CONFIG_DEFAULT) + "\n[Dialup]\nPeersFolder=" + dir_ / "peers" + "\n");
        fs::create_directories(dir_ / "sys");
        runtime_ = std::make_unique<childtest::PrivateRuntime>(dir_ / "runtime");
    }

    void TearDown() override
    {
        if (kovra_ > 0) {
            ::kill(kovra_, SIGTERM);
            if (!childtest::WaitExit(kovra_, 20s)) childtest::Kill(kovra_);
        }
        // The monitor outlives the main program; end it as the updater does.
        const pid_t stop = Run({"-u"}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=offscreen"},
                               "/drivers/KovraMonitor", dir_ / "stop.out");
        if (!childtest::WaitExit(stop, 30s)) {
            pid_t p = stop;
            childtest::Kill(p);
        }
        runtime_.reset();
    }

    // A program of the folder, as a user starts it: env "NAME=value" sets a
    // variable, "NAME" alone removes it; stdout and stderr into `out`.
    pid_t Run(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& relative,
              const std::string& out)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::chdir(program_.c_str());
            setenv("LANG", "C", 1);
            setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
            setenv("KOVRA_SYSFS_ROOT", (dir_ / "sys").c_str(), 1);
            setenv("KOVRA_DEVICE_EVENTS", (dir_ / "events").c_str(), 1);
            childtest::ApplyEnvironment(env);
            std::string exe = program_ + relative;
            std::vector<char*> argv{exe.data()};
            std::vector<std::string> copies = args;
            for (auto& a : copies) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(exe.c_str(), argv.data());
            ::_exit(127);
        }
        return pid;
    }

    // The monitor's process once its window is there, or -1 after `bound`.
    static pid_t WaitMonitor(std::chrono::milliseconds bound)
    {
        for (const auto end = std::chrono::steady_clock::now() + bound;; std::this_thread::sleep_for(50ms)) {
            for (HWND h : kovra::wnd::FindRemoteWindowsByTitle(kMonitorTitle))
                if (const pid_t pid = kovra::wnd::RemoteWindowProcess(h); pid > 0) return pid;
            if (std::chrono::steady_clock::now() >= end) return -1;
        }
    }

    test::TempDir dir_;
    std::string program_;
    std::unique_ptr<childtest::PrivateRuntime> runtime_;
    pid_t kovra_ = -1;
};

TEST_F(KovraDisplay, TheDisplayOnItsCommandLineIsTheOneTheMonitorGets)
{
    childtest::XServer x;
    ASSERT_TRUE(x.ok()) << x.error();
    const std::string unserved = childtest::UnservedDisplay();
    ASSERT_FALSE(unserved.empty()) << "every X display number from 90 to 199 is in use";
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"no DISPLAY beside it", {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}},
        {"a DISPLAY that no longer answers beside it", {"DISPLAY=" + unserved, "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [name, env] = cases[i];
        SCOPED_TRACE(name);
        const std::string out = dir_ / ("kovra-" + std::to_string(i) + ".out");
        kovra_ = Run({"-display", x.display()}, env, "/Kovra", out);
        HWND window = 0;
        for (const auto end = std::chrono::steady_clock::now() + 30s; !window && std::chrono::steady_clock::now() < end;
             std::this_thread::sleep_for(50ms))
            window = kovra::wnd::FindRemoteWindowByTitle("Kovra");
        ASSERT_NE(window, 0) << "Kovra shows no window: " << test::ReadText(out);

        const pid_t monitor = WaitMonitor(30s);
        ASSERT_GT(monitor, 0) << "no device monitor runs: " << test::ReadText(out);
        EXPECT_EQ(EnvironmentOf(monitor, "DISPLAY"), std::optional<std::string>(x.display())) << test::ReadText(out);
        EXPECT_EQ(test::ReadText(out).find("cannot open the display"), std::string::npos) << test::ReadText(out);

        // Both end: Kovra as from its tray, the monitor by its command.
        ASSERT_TRUE(kovra::wnd::PostRemoteMessage(window, WM_COMMAND, kovra::wnd::kRemoteTrayExit, 0));
        EXPECT_EQ(childtest::Reap(kovra_, 30s), std::optional<int>(0)) << test::ReadText(out);
        const pid_t stop = Run({"-u"}, env, "/drivers/KovraMonitor", dir_ / "stop.out");
        EXPECT_EQ(childtest::WaitExit(stop, 30s), std::optional<int>(0)) << test::ReadText(dir_ / "stop.out");
        for (const auto end = std::chrono::steady_clock::now() + 10s;
             ::kill(monitor, 0) == 0 && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(50ms);
    }
}

}  // namespace
}  // namespace monitor
