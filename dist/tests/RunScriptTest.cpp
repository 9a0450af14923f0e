// scripts/run.sh on an installed program folder (KOVRA_RUN_BUILD=0). A run
// while Kovra already runs (from an earlier run, or started otherwise) only
// brings its window to the front: no emulator of its own, the dial-up
// settings and the device monitor left alone; so does a run from a shell
// without the session's runtime folder. The run that set the demo up puts
// the settings back as they were. A plugged card is used as it is. Without a
// display it says so before it does anything.
#include "CardEmuProcess.h"
#include "ChildProgram.h"
#include "DistTestSupport.h"
#include "SessionRuntime.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <fstream>
#include <optional>
#include <thread>

using namespace disttest;
using namespace std::chrono_literals;

namespace {

// The [Dialup] key's line in an ini text ("" when missing).
std::string DialupLine(const std::string& ini, const std::string& key)
{
    const auto section = ini.find("[Dialup]");
    if (section == std::string::npos) return {};
    const auto end = ini.find("\n[", section + 1);
    const auto at = ini.find("\n" + key + "=", section);
    if (at == std::string::npos || (end != std::string::npos && at > end)) return {};
    return ini.substr(at + 1, ini.find('\n', at + 1) - at - 1);
}

int EmulatorFolders(const fs::path& tmp)
{
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp)) n += e.path().filename().string().rfind("kovra-emu.", 0) == 0;
    return n;
}

class RunScriptTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp_.path.empty());
        // A build folder as run.sh knows it: the program folder (installed,
        // so that nothing of the build's own folder is touched) and the peers.
        build_ = tmp_.path / "build";
        const fs::path prefix = tmp_.path / "prefix";
        Result r = Install(prefix);
        ASSERT_EQ(r.status, 0) << r.output;
        fs::create_directories(build_ / "bin/tools");
        fs::create_symlink(InstalledFolder(prefix), build_ / "Kovra");
        fs::create_symlink(KOVRA_CARDEMU, build_ / "bin/tools/cardemu");
        fs::create_symlink(KOVRA_FAKE_PPPD, build_ / "bin/tools/fake-pppd");
        folder_ = fs::canonical(build_ / "Kovra");
        runtime_ = tmp_.path / "rt";
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all);
        scratch_ = tmp_.path / "tmp";
        fs::create_directories(scratch_);
        env_ = {"BUILD_DIR=" + build_.string(),
                "KOVRA_RUN_BUILD=0",
                "QT_QPA_PLATFORM=offscreen",
                "XDG_RUNTIME_DIR=" + runtime_.string(),
                "XDG_CONFIG_HOME=" + (tmp_.path / "config").string(),
                "TMPDIR=" + scratch_.string(),
                "LANG=C",
                "LC_ALL",
                "LD_LIBRARY_PATH",
                "KOVRA_EMU",
                "KOVRA_TRACE"};
    }

    void TearDown() override
    {
        if (first_ > 0) {
            // Kovra's own exit first: run.sh then ends its emulator, which runs in
            // a session of its own and would outlive a killed group.
            for (int pid : ProcessesOf(folder_ / "Kovra")) ::kill(pid, SIGTERM);
            if (!WaitExit(first_, 30s)) {
                ::killpg(first_, SIGKILL);
                ::waitpid(first_, nullptr, 0);
            }
        }
        for (const char* p : {"Kovra", "drivers/KovraMonitor"}) {
            for (int pid : ProcessesOf(folder_ / p)) ::kill(pid, SIGKILL);
        }
    }

    // run.sh in a process group of its own, its output into `log`; in
    // `session`'s name space when one is given.
    pid_t StartRun(const std::vector<std::string>& env, const fs::path& log,
                   const childtest::SessionRuntime* session = nullptr)
    {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (session && !session->EnterInChild()) ::_exit(126);
            ::setpgid(0, 0);
            int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            int null = ::open("/dev/null", O_RDONLY);
            ::dup2(null, 0);
            for (const auto& e : env) {
                auto eq = e.find('=');
                if (eq == std::string::npos)
                    ::unsetenv(e.c_str());
                else
                    ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
            }
            const std::string script = std::string(KOVRA_SOURCE_DIR) + "/scripts/run.sh";
            ::execlp("bash", "bash", script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::setpgid(pid, pid);
        return pid;
    }

    std::optional<int> WaitExit(pid_t pid, std::chrono::seconds bound)
    {
        for (auto end = std::chrono::steady_clock::now() + bound; std::chrono::steady_clock::now() < end;) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    TempDir tmp_;
    fs::path build_, folder_, runtime_, scratch_;
    std::vector<std::string> env_;
    pid_t first_ = -1;
};

TEST_F(RunScriptTest, ASecondRunOnlyRaisesTheFirstRunsWindow)
{
    // A setting of the user's own that the demo replaces while it runs.
    const fs::path config = folder_ / "Config.ini";
    std::ofstream(config, std::ios::app) << "\n[Dialup]\nPppdPath=/usr/local/sbin/pppd\n";

    NotifySocket notify(tmp_.path / "notify");
    auto env = env_;
    env.push_back("NOTIFY_SOCKET=" + notify.path());
    first_ = StartRun(env, tmp_.path / "first.log");
    ASSERT_TRUE(notify.WaitFor("READY=1")) << ReadText(tmp_.path / "first.log");
    const fs::path monitor = folder_ / "drivers/KovraMonitor";
    for (auto end = std::chrono::steady_clock::now() + 30s;
         ProcessesOf(monitor).empty() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    const std::vector<int> monitors = ProcessesOf(monitor);
    ASSERT_EQ(monitors.size(), 1u);
    const std::vector<int> kovra = ProcessesOf(folder_ / "Kovra");
    ASSERT_EQ(kovra.size(), 1u);
    const std::string during = ReadText(config);
    ASSERT_EQ(DialupLine(during, "PppdPath"), "PppdPath=" + (build_ / "bin/tools/fake-pppd").string()) << during;
    ASSERT_EQ(EmulatorFolders(scratch_), 1);

    // The second run: its Kovra (traced, message boxes logged) finds the first.
    env = env_;
    env.push_back("KOVRA_TRACE=1");
    env.push_back(std::string("LD_PRELOAD=") + KOVRA_MESSAGEBOX_SCRIPT);
    env.push_back("KOVRA_MESSAGEBOX_LOG=" + (tmp_.path / "boxes.log").string());
    pid_t second = StartRun(env, tmp_.path / "second.log");
    auto secondStatus = WaitExit(second, 60s);
    if (!secondStatus) {
        ::killpg(second, SIGKILL);
        ::waitpid(second, nullptr, 0);
    }
    const std::string secondLog = ReadText(tmp_.path / "second.log");
    ASSERT_TRUE(secondStatus) << secondLog;
    EXPECT_EQ(*secondStatus, 0) << secondLog;
    EXPECT_NE(secondLog.find("app instance exists"), std::string::npos) << secondLog;
    EXPECT_EQ(ReadText(tmp_.path / "boxes.log"), "") << "the window was not found to raise";
    EXPECT_EQ(EmulatorFolders(scratch_), 1) << secondLog;
    // The first run's settings, Kovra and monitor are still there.
    EXPECT_EQ(ReadText(config), during);
    EXPECT_EQ(ProcessesOf(monitor), monitors);
    EXPECT_EQ(ProcessesOf(folder_ / "Kovra"), kovra);

    // The first run ends with its Kovra: the user's settings come back, the
    // emulator and the monitor go.
    ::kill(kovra.front(), SIGTERM);
    auto firstStatus = WaitExit(first_, 60s);
    const std::string firstLog = ReadText(tmp_.path / "first.log");
    ASSERT_TRUE(firstStatus) << firstLog;
    first_ = -1;
    EXPECT_EQ(ReadText(config).find("fake-pppd"), std::string::npos) << ReadText(config);
    EXPECT_EQ(DialupLine(ReadText(config), "PppdPath"), "PppdPath=/usr/local/sbin/pppd") << ReadText(config);
    EXPECT_EQ(DialupLine(ReadText(config), "PeersFolder"), "") << ReadText(config);
    EXPECT_EQ(EmulatorFolders(scratch_), 0) << firstLog;
    for (auto end = std::chrono::steady_clock::now() + 10s;
         !ProcessesOf(monitor).empty() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(ProcessesOf(monitor).empty()) << firstLog;
}

// Kovra started otherwise (from the desktop, say): run.sh raises its window
// and neither starts an emulator nor touches the settings or the monitor.
TEST_F(RunScriptTest, ARunWhileKovraRunsOtherwiseOnlyRaisesItsWindow)
{
    NotifySocket notify(tmp_.path / "notify");
    pid_t kovra = ::fork();
    ASSERT_GE(kovra, 0);
    if (kovra == 0) {
        ::setpgid(0, 0);
        int fd = ::open((tmp_.path / "kovra.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        for (const auto& e : env_) {
            auto eq = e.find('=');
            if (eq == std::string::npos)
                ::unsetenv(e.c_str());
            else
                ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        ::setenv("NOTIFY_SOCKET", notify.path().c_str(), 1);
        ::setenv("KOVRA_SYSFS_ROOT", (tmp_.path / "nosys").c_str(), 1);
        const std::string program = (folder_ / "Kovra").string();
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    first_ = kovra;  // ended with its group by TearDown
    ASSERT_TRUE(notify.WaitFor("READY=1")) << ReadText(tmp_.path / "kovra.log");
    const fs::path monitor = folder_ / "drivers/KovraMonitor";
    for (auto end = std::chrono::steady_clock::now() + 30s;
         ProcessesOf(monitor).empty() && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(50ms);
    const std::vector<int> monitors = ProcessesOf(monitor);
    ASSERT_EQ(monitors.size(), 1u);
    const std::string config = ReadText(folder_ / "Config.ini");

    auto env = env_;
    env.push_back("KOVRA_TRACE=1");
    env.push_back(std::string("LD_PRELOAD=") + KOVRA_MESSAGEBOX_SCRIPT);
    env.push_back("KOVRA_MESSAGEBOX_LOG=" + (tmp_.path / "boxes.log").string());
    pid_t run = StartRun(env, tmp_.path / "run.log");
    auto status = WaitExit(run, 60s);
    if (!status) {
        ::killpg(run, SIGKILL);
        ::waitpid(run, nullptr, 0);
    }
    const std::string log = ReadText(tmp_.path / "run.log");
    ASSERT_TRUE(status) << log;
    EXPECT_EQ(*status, 0) << log;
    EXPECT_NE(log.find("app instance exists"), std::string::npos) << log;
    EXPECT_EQ(ReadText(tmp_.path / "boxes.log"), "") << "the window was not found to raise";
    EXPECT_EQ(EmulatorFolders(scratch_), 0) << log;
    EXPECT_EQ(ReadText(folder_ / "Config.ini"), config);
    EXPECT_EQ(ProcessesOf(monitor), monitors);
    EXPECT_EQ(::waitpid(kovra, nullptr, WNOHANG), 0) << "the running Kovra ended";
}

// With the card plugged in (here the emulator's tree stands for sysfs), run.sh
// starts Kovra on it: no emulator of its own, no settings of the demo.
TEST_F(RunScriptTest, APluggedCardIsUsedAsItIs)
{
    // The device monitor Kovra starts writes its dial-up entry here.
    const fs::path config = folder_ / "Config.ini";
    std::ofstream(config, std::ios::app) << "\n[Dialup]\nPeersFolder=" << (tmp_.path / "peers").string() << "\n";
    fs::create_directories(tmp_.path / "peers");
    CardEmuProcess card({"--pty", "2", "--sysfs", (tmp_.path / "card").string()});
    ASSERT_TRUE(card.start()) << card.error();

    NotifySocket notify(tmp_.path / "notify");
    auto env = env_;
    env.push_back("NOTIFY_SOCKET=" + notify.path());
    env.push_back("KOVRA_SYSFS_ROOT=" + card.sysfsRoot());
    env.push_back("KOVRA_DEV_ROOT=" + card.devRoot());
    first_ = StartRun(env, tmp_.path / "run.log");
    ASSERT_TRUE(notify.WaitFor("READY=1")) << ReadText(tmp_.path / "run.log");
    EXPECT_TRUE(notify.WaitFor("STATUS=launch page closed")) << ReadText(tmp_.path / "run.log");
    EXPECT_TRUE(card.waitForCommand("AT+COPS?"));
    EXPECT_EQ(EmulatorFolders(scratch_), 0) << ReadText(tmp_.path / "run.log");
    EXPECT_EQ(DialupLine(ReadText(config), "PppdPath"), "") << ReadText(config);

    const std::vector<int> kovra = ProcessesOf(folder_ / "Kovra");
    ASSERT_EQ(kovra.size(), 1u);
    ::kill(kovra.front(), SIGTERM);
    auto status = WaitExit(first_, 60s);
    ASSERT_TRUE(status) << ReadText(tmp_.path / "run.log");
    first_ = -1;
    EXPECT_EQ(*status, 0) << ReadText(tmp_.path / "run.log");
}

// From a shell without the session's environment (su, sudo -u, cron: no
// XDG_RUNTIME_DIR) while an earlier run's Kovra runs in the session: the run
// finds that Kovra, brings its window forward and ends, instead of waiting
// for the earlier run to end. The session's runtime folder is the login
// manager's /run/user/<uid>, here in a name space of the test's own.
TEST_F(RunScriptTest, ARunFromAShellWithoutTheSessionsRuntimeFolderOnlyRaisesTheWindow)
{
    childtest::SessionRuntime session;
    if (!session.ok()) GTEST_SKIP() << session.error();
    NotifySocket notify(tmp_.path / "notify");
    auto env = env_;
    env.push_back("NOTIFY_SOCKET=" + notify.path());
    env.push_back("XDG_RUNTIME_DIR=" + session.Inside());
    first_ = StartRun(env, tmp_.path / "first.log", &session);
    ASSERT_TRUE(notify.WaitFor("READY=1")) << ReadText(tmp_.path / "first.log");
    const std::vector<int> kovra = ProcessesOf(folder_ / "Kovra");
    ASSERT_EQ(kovra.size(), 1u);

    env = env_;
    env.push_back("XDG_RUNTIME_DIR");
    env.push_back("KOVRA_TRACE=1");
    env.push_back(std::string("LD_PRELOAD=") + KOVRA_MESSAGEBOX_SCRIPT);
    env.push_back("KOVRA_MESSAGEBOX_LOG=" + (tmp_.path / "boxes.log").string());
    pid_t second = StartRun(env, tmp_.path / "second.log", &session);
    auto status = WaitExit(second, 60s);
    if (!status) {
        ::killpg(second, SIGKILL);
        ::waitpid(second, nullptr, 0);
    }
    const std::string log = ReadText(tmp_.path / "second.log");
    ASSERT_TRUE(status) << "it still waited after 60 s\n" << log;
    EXPECT_EQ(*status, 0) << log;
    EXPECT_NE(log.find("app instance exists"), std::string::npos) << log;
    EXPECT_EQ(ReadText(tmp_.path / "boxes.log"), "") << "the window was not found to raise";
    EXPECT_EQ(ProcessesOf(folder_ / "Kovra"), kovra);
}

// Without a display (over ssh, on a text console) run.sh says so first: no
// package check, build, lock, emulator or settings of the demo before it.
TEST_F(RunScriptTest, WithoutADisplayItSaysSoBeforeItDoesAnything)
{
    const std::string config = ReadText(folder_ / "Config.ini");
    auto env = env_;
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) env.push_back(variable);
    pid_t run = StartRun(env, tmp_.path / "run.log");
    auto status = WaitExit(run, 60s);
    if (!status) {
        ::killpg(run, SIGKILL);
        ::waitpid(run, nullptr, 0);
    }
    const std::string log = ReadText(tmp_.path / "run.log");
    ASSERT_TRUE(status) << log;
    EXPECT_EQ(*status, 69) << log;
    EXPECT_NE(log.find("No display to show Kovra's window on"), std::string::npos) << log;
    EXPECT_EQ(log.find("No card found"), std::string::npos) << log;
    EXPECT_FALSE(fs::exists(build_ / "run.lock")) << log;
    EXPECT_EQ(EmulatorFolders(scratch_), 0) << log;
    EXPECT_EQ(ReadText(folder_ / "Config.ini"), config);
    EXPECT_TRUE(ProcessesOf(folder_ / "Kovra").empty()) << log;
}

}  // namespace
