// The real program Kovra, started as its own process (offscreen) with the
// launch plug-in, against the card emulator behind a fake sysfs tree, and
// without a card. It is ended the way the tray's Exit ends it.
#include "CardEmuProcess.h"
#include "ChildProgram.h"
#include "Config.h"
#include "FakeSysfs.h"
#include "KovraMessages.h"
#include "PppLinks.h"
#include "PppPeers.h"
#include "Remote.h"
#include "Spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class KovraProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Beside the build's program folder: the program is a hard link (its
        // folder is where it was started from), everything else is shared.
        folder = fs::path(KOVRA_BINARY_DIR) / "tests" / ("kovra-run-" + std::to_string(::getpid()));
        fs::remove_all(folder);
        childtest::LayOutProgramFolder(KOVRA_MAIN_PROGRAM, folder / "prog", KOVRA_CONFIG_DEFAULT);
        runtime = std::make_unique<childtest::PrivateRuntime>(folder / "runtime");
    }

    void TearDown() override
    {
        childtest::Kill(pid);
        runtime.reset();
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    // env: further variables for the program.
    void Start(const std::string& sysRoot, const std::string& devRoot,
               const std::vector<std::pair<std::string, std::string>>& env = {})
    {
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::chdir((folder / "prog").c_str());
            std::string err = (folder / "stderr.log").string();
            FILE* f = std::freopen(err.c_str(), "w", stderr);
            (void)f;
            std::freopen("/dev/null", "w", stdout);
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            setenv("KOVRA_SYSFS_ROOT", sysRoot.c_str(), 1);
            setenv("KOVRA_DEV_ROOT", devRoot.c_str(), 1);
            setenv("KOVRA_BRINGUP_INTERVAL_MS", "50", 1);
            setenv("KOVRA_BRINGUP_ATTEMPTS", "3", 1);
            setenv("KOVRA_TRACE", "1", 1);  // the checks read the trace
            setenv("LANG", "C", 1);
            unsetenv("LC_ALL");
            unsetenv("LC_MESSAGES");
            for (const auto& [name, value] : env) {
                setenv(name.c_str(), value.c_str(), 1);
                // In a sanitizer build (README) a preloaded library comes before the
                // sanitizer's runtime: allowed, as the library needs only the C library.
                if (name == "LD_PRELOAD") {
                    const char* asan = std::getenv("ASAN_OPTIONS");
                    const std::string options = asan && *asan ? std::string(asan) + ":" : std::string();
                    setenv("ASAN_OPTIONS", (options + "verify_asan_link_order=0").c_str(), 1);
                }
            }
            if (runAs != static_cast<uid_t>(-1) &&
                (::setgroups(0, nullptr) != 0 || ::setgid(runAs) != 0 || ::setuid(runAs) != 0))
                ::_exit(126);
            std::string prog = (folder / "prog" / fs::path(KOVRA_MAIN_PROGRAM).filename()).string();
            if (!runner.empty())
                ::execl(runner.c_str(), runner.c_str(), prog.c_str(), static_cast<char*>(nullptr));
            else
                ::execl(prog.c_str(), prog.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    static std::string ReadText(const fs::path& path)
    {
        std::ifstream in(path);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string Log() const { return ReadText(folder / "stderr.log"); }

    bool WaitLog(const std::string& text, std::chrono::milliseconds bound = 20s) const
    {
        auto end = std::chrono::steady_clock::now() + bound;
        while (std::chrono::steady_clock::now() < end) {
            if (Log().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Exit as from the tray menu; true when the program ended in time.
    bool Exit()
    {
        HWND hwnd = 0;
        auto end = std::chrono::steady_clock::now() + 10s;
        while (!hwnd && std::chrono::steady_clock::now() < end) {
            hwnd = kovra::wnd::FindRemoteWindowByTitle("Kovra");
            if (!hwnd) std::this_thread::sleep_for(20ms);
        }
        if (!hwnd || !kovra::wnd::PostRemoteMessage(hwnd, WM_COMMAND, ID_TRAY_EXIT, 0)) return false;
        end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                return true;
            }
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // A number from /proc/<pid>/status (kB).
    long StatusKiB(const char* field) const
    {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        std::string line;
        while (std::getline(in, line))
            if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
        return -1;
    }

    // Whether the program runs a thread of that name.
    bool HasThread(const std::string& name) const
    {
        std::error_code ec;
        for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string line;
            if (std::getline(comm, line) && line == name) return true;
        }
        return false;
    }

    // Time the window thread (the main thread) has run, in nanoseconds.
    long long WindowThreadNs() const
    {
        const std::string p = "/proc/" + std::to_string(pid);
        std::ifstream in(p + "/task/" + std::to_string(pid) + "/schedstat");
        long long ns = -1;
        in >> ns;
        return ns;
    }

    // Holds the window thread (the main thread; ptrace) while the program's
    // other threads run on, as a window thread busy with something long, or
    // given no processor, would be. False when it could not be held.
    bool HoldWindowThread() const
    {
        if (::ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0) return false;
        int status = 0;
        if (::ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0 || ::waitpid(pid, &status, __WALL) != pid) {
            ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
            return false;
        }
        return true;
    }
    void ReleaseWindowThread() const { ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr); }

    // The thread table of docs/architecture.md: each thread name (as the
    // kernel shows it, at most 15 characters) and the programs that start it.
    static std::map<std::string, std::set<std::string>> ThreadTable()
    {
        std::ifstream in(fs::path(KOVRA_SOURCE_DIR) / "docs" / "architecture.md");
        std::map<std::string, std::set<std::string>> table;
        std::string line;
        bool inTable = false;
        while (std::getline(in, line)) {
            std::vector<std::string> cells;
            std::stringstream row(line);
            for (std::string cell; std::getline(row, cell, '|');) cells.push_back(cell);
            if (line.rfind("|", 0) != 0 || cells.size() < 3) {
                inTable = false;
                continue;
            }
            if (cells[1].find("thread") != std::string::npos && cells[2].find("program") != std::string::npos) {
                inTable = true;
                continue;
            }
            if (!inTable) continue;
            std::set<std::string> programs;
            std::stringstream list(cells[2]);
            for (std::string p; std::getline(list, p, ',');) {
                p.erase(0, p.find_first_not_of(" *"));
                p.erase(p.find_last_not_of(" *") + 1);
                programs.insert(p);
            }
            for (std::size_t at = cells[1].find('`'); at != std::string::npos;) {
                const std::size_t end = cells[1].find('`', at + 1);
                if (end == std::string::npos) break;
                table[cells[1].substr(at + 1, end - at - 1)].insert(programs.begin(), programs.end());
                at = cells[1].find('`', end + 1);
            }
        }
        return table;
    }

    // Whether a process of the user (its group the same number) may run the file.
    static bool Reaches(uid_t user, const fs::path& file)
    {
        const pid_t child = ::fork();
        if (child == 0) {
            const bool ok = ::setgroups(0, nullptr) == 0 && ::setgid(user) == 0 && ::setuid(user) == 0 &&
                            ::access(file.c_str(), X_OK) == 0;
            ::_exit(ok ? 0 : 1);
        }
        int status = -1;
        return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    static std::size_t Count(const std::string& text, const std::string& what)
    {
        std::size_t n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
        return n;
    }

    fs::path folder;
    std::unique_ptr<childtest::PrivateRuntime> runtime;
    pid_t pid = -1;
    // The user the program runs as (its group is the same number); -1: the test's.
    uid_t runAs = static_cast<uid_t>(-1);
    // A program that runs Kovra (tools/threads-first); empty: Kovra is started itself.
    std::string runner;
};

TEST_F(KovraProgramTest, CardIsRegisteredAndPoweredOffOnExit)
{
    CardEmuProcess emu({"--pty", "2", "--sysfs", (folder / "card").string()});
    ASSERT_TRUE(emu.start()) << emu.error();
    Start(emu.sysfsRoot(), emu.devRoot());
    EXPECT_TRUE(WaitLog("Device initialized")) << Log();
    EXPECT_TRUE(WaitLog("Registered")) << Log();
    EXPECT_TRUE(emu.waitForCommand("AT+CFUN=1,0"));
    EXPECT_TRUE(emu.waitForCommand("AT+COPS?"));
    // Each thread is named after its job, and each name is in the thread table
    // of docs/architecture.md as one of Kovra's; only the main thread is "Kovra".
    const std::map<std::string, std::set<std::string>> table = ThreadTable();
    ASSERT_FALSE(table.empty()) << "no thread table (| thread | program | ...) in docs/architecture.md";
    const std::string program = fs::path(KOVRA_MAIN_PROGRAM).filename().string().substr(0, 15);
    int named = 0;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        auto nameOf = [&] {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            std::getline(comm, name);
            return name;
        };
        std::string name = nameOf();
        const bool main = task.path().filename() == std::to_string(pid);
        if (main) {
            EXPECT_EQ(name, program);
            continue;
        }
        // A thread names itself as its first step: one that was just made may
        // not have done so yet.
        for (int i = 0; i < 100 && name == program; ++i) {
            std::this_thread::sleep_for(20ms);
            name = nameOf();
            if (name.empty()) break;  // it ended meanwhile
        }
        if (name.empty()) continue;
        EXPECT_NE(name, program) << "thread " << task.path().filename() << " has no name of its own";
        const auto row = table.find(name);
        if (row == table.end())
            ADD_FAILURE() << "thread " << task.path().filename() << " is named \"" << name
                          << "\", which the thread table of docs/architecture.md does not list";
        else if (!row->second.count("Kovra"))
            ADD_FAILURE() << "thread \"" << name << "\" runs in Kovra, but docs/architecture.md lists it for "
                          << *row->second.begin() << " only";
        else if (name != program)
            ++named;
    }
    EXPECT_GE(named, 3);  // port readers, timers, the window socket...
    ASSERT_TRUE(Exit()) << Log();
    EXPECT_TRUE(emu.waitForCommand("AT+CFUN=0,0", {}, 1s));
}

// Every thread the program starts runs ahead of the thread that starts it
// (tools/threads-first holds the starter until the new thread waits): what a
// thread finds first still reaches the window. A card that registers, a SIM
// that asks for its PIN, a link that is already up when the program starts
// (left by a run that was killed), a card pulled out once registered, and one
// pulled out while it is powered on (it answers nothing more), also without the
// dial-up entry's peers file (its ports hang up; the page finds it gone itself):
// the launch page gives way to the tabs.
TEST_F(KovraProgramTest, WhatANewThreadFindsFirstReachesTheWindowWhicheverRunsFirst)
{
    enum class Card { Registers, AsksForPin, LinkAlreadyUp, PulledOut, PulledWhileStarting, PulledUnwatched };
    const struct {
        const char* name;
        Card card;
        std::vector<std::string> said;  // in the trace, in this order
    } cases[] = {
        {"registers", Card::Registers, {"Device initialized", "Registered"}},
        {"asks for its PIN", Card::AsksForPin, {"Device initialized", "Please input PIN"}},
        {"link already up", Card::LinkAlreadyUp, {"Registered", "LUMO_WE ****** 连接已建立"}},
        {"pulled out", Card::PulledOut, {"Registered", "device status: Device not exist!"}},
        {"pulled out while it starts",
         Card::PulledWhileStarting,
         {"device status: Device not exist!", "receive close message, hide lauch dlg!"}},
        {"pulled out while it starts, no peers file",
         Card::PulledUnwatched,
         {"device status: Device not exist!", "receive close message, hide lauch dlg!"}},
    };
    runner = std::string(KOVRA_TOOLS_DIR) + "/threads-first";
    {
        // The runner traces the program (ptrace): where that is not allowed it says so with status 126.
        const auto probe = kovra::sys::Spawn(runner, {"/bin/true"});
        ASSERT_TRUE(probe.ok());
        const auto status = kovra::sys::WaitForExit(probe.pid, 10s);
        ASSERT_TRUE(status);
        if (WIFEXITED(*status) && WEXITSTATUS(*status) == 126) GTEST_SKIP() << "this machine allows no ptrace";
        ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    }
    const std::string pppd = std::string(KOVRA_TOOLS_DIR) + "/fake-pppd";
    int run = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path card = folder / ("card" + std::to_string(run)), ppp = folder / ("ppp" + std::to_string(run));
        ++run;
        fs::remove(folder / "stderr.log");
        fs::remove(folder / "prog" / "Config.ini");
        fs::copy_file(KOVRA_CONFIG_DEFAULT, folder / "prog" / "Config.ini");
        std::vector<std::string> args = {"--pty", "2", "--sysfs", card.string()};
        if (c.card == Card::AsksForPin) args.insert(args.end(), {"--pin", "1234"});
        CardEmuProcess emu(args);
        ASSERT_TRUE(emu.start()) << emu.error();
        // The dial-up entry on the card's modem port, pppd played by fake-pppd.
        for (const char* d : {"peers", "run", "sys/class/net"}) fs::create_directories(ppp / d);
        if (c.card != Card::PulledUnwatched) {
            ASSERT_TRUE(ras::WritePeersEntry((ppp / "peers").string(),
                                             {"Kovra", emu.devRoot() + "/ttyUSB0", 460800, "*98*1#"}, nullptr));
        }
        {
            CConfig config(CConfig::CONFIG_TYPE_INI, (folder / "prog" / "Config.ini").string());
            config.SetDialConnectionName("Kovra");
            config.SetPppdPath(pppd);
            config.SetPeersFolder((ppp / "peers").string());
            config.SetRunFolder((ppp / "run").string());
            config.SetSysfsRoot((ppp / "sys").string());
        }
        setenv("FAKE_PPPD_ROOT", ppp.c_str(), 1);
        setenv("FAKE_PPPD_SCENARIO",
               (std::string(KOVRA_SOURCE_DIR) + "/tools/fake-pppd/scenarios/connect.scenario").c_str(), 1);
        kovra::sys::SpawnResult link;
        struct EndsWithTheCase {
            const kovra::sys::SpawnResult& link;
            ~EndsWithTheCase()
            {
                if (link.ok() && ras::ProcessAlive(link.pid)) ::kill(link.pid, SIGKILL);
            }
        } pppdEnds{link};
        if (c.card == Card::LinkAlreadyUp) {
            link = kovra::sys::SpawnDetached(pppd, {"call", "Kovra", "nodetach", "logfd", "2"});
            ASSERT_TRUE(link.ok());
            const auto end = std::chrono::steady_clock::now() + 10s;
            bool up = false;
            while (!up && std::chrono::steady_clock::now() < end) {
                const auto l = ras::FindPppLink((ppp / "run").string(), "Kovra", pppd);
                up = l && ras::InterfaceUp((ppp / "sys").string(), l->interface);
                if (!up) std::this_thread::sleep_for(20ms);
            }
            ASSERT_TRUE(up);
        }
        const bool pulledWhileStarting = c.card == Card::PulledWhileStarting || c.card == Card::PulledUnwatched;
        if (pulledWhileStarting) {
            ASSERT_TRUE(emu.send("delay 150"));
        }
        Start(emu.sysfsRoot(), emu.devRoot());
        if (pulledWhileStarting) {
            // Pulled out during the power-on sequence.
            const auto end = std::chrono::steady_clock::now() + 20s;
            while (emu.commands().size() < 7 && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(20ms);
            ASSERT_GE(emu.commands().size(), 7u) << Log();
            std::string error;
            ASSERT_TRUE(fakesysfs::removeDevice(emu.sysfsRoot(), emu.devRoot(), "1-1", &error)) << error;
            ASSERT_TRUE(emu.send(c.card == Card::PulledUnwatched ? "unplug" : "silence on"));
        }
        std::size_t at = 0;
        for (const std::string& text : c.said) {
            if (c.card == Card::PulledOut && text != "Registered") {
                std::string error;
                ASSERT_TRUE(fakesysfs::removeDevice(emu.sysfsRoot(), emu.devRoot(), "1-1", &error)) << error;
            }
            ASSERT_TRUE(WaitLog(text)) << text << "\n" << Log();
            const std::size_t found = Log().find(text, at);
            EXPECT_NE(found, std::string::npos) << text << " before what came earlier\n" << Log();
            if (found != std::string::npos) at = found;
        }
        ASSERT_TRUE(Exit()) << Log();
        if (c.card != Card::PulledOut && !pulledWhileStarting) {
            EXPECT_TRUE(emu.waitForCommand("AT+CFUN=0,0", {}, 1s));
        }
        if (link.ok()) {
            EXPECT_FALSE(ras::ProcessAlive(link.pid));  // the program's end hung the link up
        }
        emu.stop(200ms);
    }
    unsetenv("FAKE_PPPD_ROOT");
    unsetenv("FAKE_PPPD_SCENARIO");
}

// kill, Ctrl+C and a closed terminal end the program as the tray's Exit does:
// the card is powered off and the window's place is kept.
TEST_F(KovraProgramTest, TerminationSignalsTakeTheNormalExitPath)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        fs::remove(folder / "stderr.log");
        fs::remove(folder / "prog" / "Config.ini");
        fs::copy_file(KOVRA_CONFIG_DEFAULT, folder / "prog" / "Config.ini");
        CardEmuProcess emu({"--pty", "2", "--sysfs", (folder / ("card" + std::to_string(sig))).string()});
        ASSERT_TRUE(emu.start()) << emu.error();
        Start(emu.sysfsRoot(), emu.devRoot());
        ASSERT_TRUE(WaitLog("Registered")) << Log();
        ASSERT_TRUE(WaitLog("&&&& show main window")) << Log();
        ::kill(pid, sig);
        int status = -1;
        auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end && ::waitpid(pid, &status, WNOHANG) != pid)
            std::this_thread::sleep_for(20ms);
        pid = -1;
        ASSERT_TRUE(WIFEXITED(status)) << status << Log();
        EXPECT_EQ(WEXITSTATUS(status), 0) << Log();
        EXPECT_NE(Log().find("exit requested by signal " + std::to_string(sig)), std::string::npos) << Log();
        EXPECT_TRUE(emu.waitForCommand("AT+CFUN=0,0", {}, 1s));
        std::ifstream in(folder / "prog" / "Config.ini");
        std::stringstream text;
        text << in.rdbuf();
        const std::string config = text.str();
        const std::size_t frame = config.find("[Frame]");
        ASSERT_NE(frame, std::string::npos) << config;
        EXPECT_NE(config.find("Left=", frame), std::string::npos) << config;
        EXPECT_EQ(config.find("Left=0\n", frame), std::string::npos) << config;
    }
}

// The program is told to end while a message box shows: one shown at start-up,
// before the window's message loop runs ("Config.ini was not read"), and one of
// the launch page once the card is on (the card does not tell the remaining
// attempts). kill and the tray's Exit both end it cleanly: exit status 0, the card
// powered off and, where Config.ini was read, the window's place kept. The boxes
// really show: the preloaded answering library only notes them (answer 0).
TEST_F(KovraProgramTest, ExitWhileAMessageBoxShowsEndsCleanly)
{
    struct Case {
        const char* box;
        bool badConfig;
        bool bySignal;
    } cases[] = {
        {"Config.ini was not read", true, true},
        {"Config.ini was not read", true, false},
        {"The card did not tell the remaining attempts", false, true},
        {"The card did not tell the remaining attempts", false, false},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.box) + (c.bySignal ? ", SIGTERM" : ", tray Exit"));
        fs::remove(folder / "stderr.log");
        fs::remove(folder / "boxes.log");
        fs::remove(folder / "prog" / "Config.ini");
        fs::copy_file(KOVRA_CONFIG_DEFAULT, folder / "prog" / "Config.ini");
        if (c.badConfig) std::ofstream(folder / "prog" / "Config.ini", std::ios::app) << "[Frame\n";
        const std::string configBefore = ReadText(folder / "prog" / "Config.ini");

        CardEmuProcess emu({"--pty", "2", "--sysfs", (folder / ("card" + std::to_string(run++))).string()});
        ASSERT_TRUE(emu.start()) << emu.error();
        if (!c.badConfig) {
            // A SIM that wants its PUK, and a card that does not say how many tries are left.
            ASSERT_TRUE(emu.set("simstate", "puk"));
            ASSERT_TRUE(emu.send("error AT^DRAP 10"));
        }
        Start(emu.sysfsRoot(), emu.devRoot(),
              {{"LD_PRELOAD", KOVRA_MESSAGEBOX_SCRIPT},
               {"KOVRA_MESSAGEBOX_LOG", (folder / "boxes.log").string()},
               {"KOVRA_MESSAGEBOX_ANSWER", "0"}});
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (ReadText(folder / "boxes.log").find(c.box) == std::string::npos &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
        ASSERT_NE(ReadText(folder / "boxes.log").find(c.box), std::string::npos) << Log();
        ASSERT_TRUE(emu.waitForCommand("AT+CFUN=1,0")) << Log();

        if (c.bySignal) {
            ASSERT_EQ(::kill(pid, SIGTERM), 0);
        } else {
            const HWND hwnd = kovra::wnd::FindRemoteWindowByTitle("Kovra");
            ASSERT_NE(hwnd, 0) << Log();
            ASSERT_TRUE(kovra::wnd::PostRemoteMessage(hwnd, WM_COMMAND, ID_TRAY_EXIT, 0));
        }
        int status = -1;
        const auto exitEnd = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < exitEnd && ::waitpid(pid, &status, WNOHANG) != pid)
            std::this_thread::sleep_for(20ms);
        pid = -1;
        ASSERT_TRUE(WIFEXITED(status)) << status << Log();
        EXPECT_EQ(WEXITSTATUS(status), 0) << Log();
        EXPECT_TRUE(emu.waitForCommand("AT+CFUN=0,0", {}, 1s)) << Log();
        const std::string config = ReadText(folder / "prog" / "Config.ini");
        if (c.badConfig) {
            EXPECT_EQ(config, configBefore);  // not read, so not written either
        } else {
            const std::size_t frame = config.find("[Frame]");
            ASSERT_NE(frame, std::string::npos) << config;
            EXPECT_NE(config.find("Left=", frame), std::string::npos) << config;
        }
    }
}

// The card's ports are refused to the program when it starts (as without the
// udev rule) and granted while it runs, after the port open's own retries (30 s)
// are over: the program names the port and the reason, its status never says
// initialised while the ports stay shut, and once they open the card is started
// (powered on, registered) without a restart. Root opens a port whatever its
// mode, so as root the program runs as the user nobody, to whom the ports are
// refused (mode 000) and then granted (made its own, mode 600), as the udev
// rule's uaccess grants them to the logged-in user; otherwise the test's own
// user is refused and granted by the mode alone. Where nobody cannot reach the
// build (a build below a private home folder), root's program is kept out as
// any program is by another that holds the ports (their lock, as a second Kovra
// or a modem manager would hold them), and the holder lets them go later.
TEST_F(KovraProgramTest, ACardWhosePortsOpenLaterIsStartedWithoutARestart)
{
    CardEmuProcess emu({"--pty", "2", "--sysfs", (folder / "card").string()});
    ASSERT_TRUE(emu.start()) << emu.error();
    std::vector<fs::path> ports;  // the nodes the links of the node folder lead to
    for (const auto& link : fs::directory_iterator(emu.devRoot())) ports.push_back(fs::canonical(link.path()));
    ASSERT_GE(ports.size(), 2u);
    constexpr uid_t kNobody = 65534;
    const fs::path program = folder / "prog" / fs::path(KOVRA_MAIN_PROGRAM).filename();
    const bool byRights = ::geteuid() != 0 || (Reaches(kNobody, program) && Reaches(kNobody, KOVRA_MAIN_PROGRAM));
    std::vector<int> held;
    if (byRights) {
        for (const fs::path& port : ports) fs::permissions(port, fs::perms::none);
    } else {
        for (const fs::path& port : ports) {
            const int fd = ::open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(fd, 0) << port;
            held.push_back(fd);
            ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << port;
        }
    }
    if (byRights && ::geteuid() == 0) {
        runAs = kNobody;
        // What the program writes: its folder, settings, logs, runtime and configuration folders.
        fs::create_directories(folder / "home");
        for (const fs::path& p : {folder, folder / "prog", folder / "prog" / "Config.ini", folder / "prog" / "logs",
                                  folder / "prog" / "logs" / "exception", folder / "runtime", folder / "home"})
            ASSERT_EQ(::lchown(p.c_str(), runAs, runAs), 0) << p;
    }
    Start(emu.sysfsRoot(), emu.devRoot(),
          {{"LD_PRELOAD", KOVRA_MESSAGEBOX_SCRIPT},
           {"KOVRA_MESSAGEBOX_LOG", (folder / "boxes.log").string()},
           {"HOME", (folder / "home").string()},
           {"XDG_CONFIG_HOME", (folder / "home" / "config").string()},
           {"XDG_CACHE_HOME", (folder / "home" / "cache").string()}});

    // Told at once which port and why.
    const std::string reason = byRights ? "permission denied" : "in use by another program";
    auto end = std::chrono::steady_clock::now() + 20s;
    while (ReadText(folder / "boxes.log").find(reason) == std::string::npos && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    const std::string boxes = ReadText(folder / "boxes.log");
    ASSERT_NE(boxes.find(reason), std::string::npos) << boxes << Log();
    EXPECT_NE(boxes.find(emu.devRoot() + "/"), std::string::npos) << boxes;
    // Shut for longer than the port open's retries; the card hears nothing meanwhile.
    std::this_thread::sleep_for(33s);
    EXPECT_TRUE(emu.commands().empty());
    EXPECT_EQ(Log().find("Device initialized"), std::string::npos) << Log();
    EXPECT_NE(Log().find("device status: Device initializing"), std::string::npos) << Log();

    for (const fs::path& port : ports) {
        if (runAs != static_cast<uid_t>(-1)) {
            ASSERT_EQ(::chown(port.c_str(), runAs, runAs), 0) << port;
        }
        if (byRights) fs::permissions(port, fs::perms::owner_read | fs::perms::owner_write);
    }
    for (int fd : held) ::close(fd);
    EXPECT_TRUE(emu.waitForCommand("AT+CFUN=1,0", {}, 20s)) << Log();
    EXPECT_TRUE(WaitLog("device status: Device initialized")) << Log();
    EXPECT_TRUE(WaitLog("Registered")) << Log();

    // Ended as kill ends it (the window's socket takes no other user's Exit).
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = -1;
    end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && ::waitpid(pid, &status, WNOHANG) != pid)
        std::this_thread::sleep_for(20ms);
    pid = -1;
    ASSERT_TRUE(WIFEXITED(status)) << status << Log();
    EXPECT_EQ(WEXITSTATUS(status), 0) << Log();
    EXPECT_TRUE(emu.waitForCommand("AT+CFUN=0,0", {}, 1s)) << Log();
}

// A card that floods one of the reports that reach the window thread (the states
// the launch page hands to the main window: registration, signal, mode, network
// technology; and two that reach no window), one state over and over or two by
// turns. A flood of one unchanged state leaves the window thread idle. While the
// window thread is held, a flood leaves at most one task per kind of state queued
// for it: memory does not grow, and once it runs again the first change after
// the flood is handled at once, not behind the flood's states. The bounds are
// generous: with every report handed over, 100,000 lines of one unchanged state
// took the window thread 1.4 s, and 100,000 of two signal levels by turns, the
// window thread held, grew memory by 18 MB and took it 0.6 s once it ran again.
TEST_F(KovraProgramTest, ReportFloodsReachTheWindowThreadMerged)
{
    CardEmuProcess emu({"--pty", "2", "--sysfs", (folder / "card").string()});
    ASSERT_TRUE(emu.start()) << emu.error();
    Start(emu.sysfsRoot(), emu.devRoot());
    ASSERT_TRUE(WaitLog("Get CREG result: 1")) << Log();
    ASSERT_TRUE(WaitLog("hide lauch dlg")) << Log();
    std::this_thread::sleep_for(2s);  // the work that follows the registration
    const std::size_t closed = Count(Log(), "hide lauch dlg");

    struct Flood {
        const char* name;
        const char* lines;   // the flood's line, or two lines by turns (the emulator's escapes)
        bool held;           // the window thread is held during the flood
        const char* before;  // control command before the change, "" none
        const char* change;  // a report after the flood with a state the flood did not have, "" none
        const char* shown;   // the trace of that change on the window thread
    };
    const Flood floods[] = {
        {"registered, repeated", "+CREG: 1", false, "", "+CREG: 5", "Get CREG result: 5"},
        {"registered and roaming by turns", "+CREG: 1\\r\\n\\r\\n+CREG: 5", true, "", "+CREG: 2", "Get CREG result: 2"},
        // Reaches the connection plug-in's assistor, not the window thread.
        {"packet registration by turns", "+CGREG: 1\\r\\n\\r\\n+CGREG: 5", false, "", "", ""},
        {"signal by turns", "+CSQ: 20,99\\r\\n\\r\\n+CSQ: 21,99", true, "", "+CSQ: 7,99", "Get signal result: 0,7"},
        // The card has not named its indicators (the line asks once a PIN was
        // entered): the line drops these; named, they take the path of "+CSQ:".
        {"signal indicator by turns", "+CIEV: 2,3\\r\\n\\r\\n+CIEV: 2,4", false, "", "", ""},
        {"HSDPA, repeated", "+HSIND: 1", false, "", "+HSIND: 0", "net tech type: 0"},
        {"HSDPA by turns", "+HSIND: 1\\r\\n\\r\\n+HSIND: 0", true, "", "^DCINFO: 0,0,0,1", "net tech type: 4"},
        {"cell capability by turns", "^DCINFO: 0,1,0,0\\r\\n\\r\\n^DCINFO: 0,0,1,0", true, "", "^DCINFO: 1,0,0,0",
         "net tech type: 1"},
        // Each mode report asks the card for its network mode; every answer is
        // handed over, merged.
        {"mode, repeated", "^MODE: 2", true, "set dstm 1,1,0", "^MODE: 0", "Get mode result: 0"},
    };
    constexpr long kLines = 100000;
    for (const Flood& f : floods) {
        SCOPED_TRACE(f.name);
        const long long windowBefore = WindowThreadNs();
        const long rssBefore = StatusKiB("VmRSS:");
        ASSERT_GE(windowBefore, 0);
        ASSERT_GT(rssBefore, 0);
        if (f.held) {
            ASSERT_TRUE(HoldWindowThread()) << std::strerror(errno);
        }
        const std::string text = f.lines;
        const long groups = text.find("\\r\\n") == std::string::npos ? kLines : kLines / 2;
        ASSERT_TRUE(emu.send("flood 0 " + std::to_string(groups) + " " + text));
        const auto end = std::chrono::steady_clock::now() + 120s;
        while (emu.command("flood") != std::vector<std::string>{"0"} && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(50ms);
        const bool taken = emu.command("flood") == std::vector<std::string>{"0"};
        std::this_thread::sleep_for(300ms);  // the lines still in the terminal
        const long grownKiB = StatusKiB("VmRSS:") - rssBefore;
        if (f.held) ReleaseWindowThread();
        ASSERT_TRUE(taken) << "the flood was not taken";
        EXPECT_LT(grownKiB, 8 * 1024) << "resident memory grew by " << grownKiB << " kB";
        if (!f.held) {
            EXPECT_LT(WindowThreadNs() - windowBefore, 200'000'000LL) << "window thread ns over the flood";
        }
        if (!*f.change) continue;
        if (*f.before) {
            ASSERT_TRUE(emu.send(f.before));
        }
        const std::size_t logged = Log().size();
        const long long windowAtChange = WindowThreadNs();
        ASSERT_TRUE(emu.urc("0", f.change));
        bool shown = false;
        const auto bound = std::chrono::steady_clock::now() + 20s;
        while (!shown && std::chrono::steady_clock::now() < bound) {
            shown = Log().find(f.shown, logged) != std::string::npos;
            if (!shown) std::this_thread::sleep_for(20ms);
        }
        const long long windowToChange = WindowThreadNs() - windowAtChange;
        EXPECT_TRUE(shown) << Log().substr(logged, 2000);
        EXPECT_LT(windowToChange, 200'000'000LL) << "window thread ns up to the change";
    }
    EXPECT_EQ(Count(Log(), "hide lauch dlg"), closed) << "the main window was told again what it shows";

    // Ended while a long flood runs: the exit is not queued behind it, and the
    // card is powered off.
    ASSERT_TRUE(emu.send("flood 0 5000000 +HSIND: 1\\r\\n\\r\\n+HSIND: 0"));
    std::this_thread::sleep_for(1s);
    ::kill(pid, SIGTERM);
    int status = -1;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && ::waitpid(pid, &status, WNOHANG) != pid)
        std::this_thread::sleep_for(20ms);
    pid = -1;
    EXPECT_TRUE(emu.send("flood stop"));
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(emu.waitForCommand("AT+CFUN=0,0", {}, 1s));
}

// Each start adds its traffic logs and a dial log; at start the older ones beyond
// the last few starts' are removed, and nothing else in the log folder is.
TEST_F(KovraProgramTest, OldLogsAreRemovedAtStart)
{
    const fs::path logs = folder / "prog" / "logs";
    const auto now = fs::file_time_type::clock::now();
    auto make = [&](const std::string& name, int ageHours) {
        std::ofstream(logs / name) << "2026-01-01 00:00:00.000 RECV OK\n";
        fs::last_write_time(logs / name, now - std::chrono::hours(ageHours));
    };
    // Forty earlier starts, the oldest first: two ports (one log rotated) and a dial log each.
    for (int start = 0; start < 40; ++start) {
        // A leading 0 keeps these apart from this start's tick count, whatever it is.
        const std::string tick = "0" + std::to_string(1000 + start);
        const int age = 200 - 2 * start;
        make("SerialRecord" + tick + "_ttyUSB1.log", age);
        make("SerialRecord" + tick + "_ttyUSB1.log.1", age + 1);
        make("SerialRecord" + tick + "_ttyUSB2.log", age);
        make("WirelessDial_" + tick + ".log", age);
    }
    make("notes.txt", 500);
    make("SerialRecord-notes.txt", 500);

    CardEmuProcess emu({"--pty", "2", "--sysfs", (folder / "card").string()});
    ASSERT_TRUE(emu.start()) << emu.error();
    Start(emu.sysfsRoot(), emu.devRoot());
    ASSERT_TRUE(WaitLog("Get CREG result: 1")) << Log();
    ASSERT_TRUE(Exit()) << Log();

    std::size_t traffic = 0, dial = 0, newTraffic = 0, newDial = 0;
    for (const auto& entry : fs::directory_iterator(logs)) {
        const std::string name = entry.path().filename();
        const bool earlier = name.find("SerialRecord010") == 0 || name.find("WirelessDial_010") == 0;
        if (name.rfind("SerialRecord", 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0) {
            ++traffic;
            newTraffic += earlier ? 0 : 1;
        } else if (name.rfind("WirelessDial_", 0) == 0) {
            ++dial;
            newDial += earlier ? 0 : 1;
        }
    }
    EXPECT_EQ(newTraffic, 2u) << "this start's traffic logs";
    EXPECT_EQ(newDial, 1u) << "this start's dial log";
    EXPECT_LE(traffic, 20u);
    EXPECT_LE(dial, 10u);
    for (const char* kept :
         {"SerialRecord01039_ttyUSB1.log", "SerialRecord01039_ttyUSB1.log.1", "SerialRecord01039_ttyUSB2.log",
          "WirelessDial_01039.log", "notes.txt", "SerialRecord-notes.txt"})
        EXPECT_TRUE(fs::exists(logs / kept)) << kept;
    for (const char* gone : {"SerialRecord01000_ttyUSB1.log", "SerialRecord01000_ttyUSB1.log.1",
                             "SerialRecord01000_ttyUSB2.log", "WirelessDial_01000.log"})
        EXPECT_FALSE(fs::exists(logs / gone)) << gone;
    EXPECT_TRUE(fs::is_directory(logs / "exception"));
}

// A link made outside the program (pppd started by hand while it runs) is
// found by the dial-up plug-in's monitor, which then reads the interface's
// byte counters in the configured sysfs tree once a second. A FIFO put in the place of
// rx_bytes does not hold the monitor: the counter is refused, which the
// trace says. SIGTERM then takes the normal exit path: exit status 0 (not
// the exit bound's 143), the card powered off.
TEST_F(KovraProgramTest, ACounterThatIsAFifoHoldsNeitherTheMonitorNorTheExit)
{
    // pppd's world in a fake tree, named by Config.ini.
    const fs::path ppp = folder / "ppp";
    for (const char* d : {"peers", "run", "sys/class/net"}) fs::create_directories(ppp / d);
    std::ofstream(ppp / "ttyUSB0").flush();  // the modem port the entry names
    ASSERT_TRUE(ras::WritePeersEntry((ppp / "peers").string(), {"Kovra", (ppp / "ttyUSB0").string(), 460800, "*98*1#"},
                                     nullptr));
    const std::string fakePppd = std::string(KOVRA_TOOLS_DIR) + "/fake-pppd";
    {
        CConfig c(CConfig::CONFIG_TYPE_INI, (folder / "prog" / "Config.ini").string());
        c.SetDialConnectionName("Kovra");
        c.SetPppdPath(fakePppd);
        c.SetPeersFolder((ppp / "peers").string());
        c.SetRunFolder((ppp / "run").string());
        c.SetSysfsRoot((ppp / "sys").string());
    }

    CardEmuProcess emu({"--pty", "2", "--sysfs", (folder / "card").string()});
    ASSERT_TRUE(emu.start()) << emu.error();
    Start(emu.sysfsRoot(), emu.devRoot());
    ASSERT_TRUE(WaitLog("Registered")) << Log();
    // The plug-in's monitor runs: the link is started now, as by hand.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!HasThread("WE_Monitor") && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(HasThread("WE_Monitor")) << Log();

    const pid_t pppd = ::fork();
    ASSERT_GE(pppd, 0);
    if (pppd == 0) {
        setenv("FAKE_PPPD_ROOT", ppp.c_str(), 1);
        setenv("FAKE_PPPD_SCENARIO",
               (std::string(KOVRA_SOURCE_DIR) + "/tools/fake-pppd/scenarios/connect.scenario").c_str(), 1);
        std::freopen((ppp / "pppd.log").c_str(), "w", stderr);
        ::execl(fakePppd.c_str(), fakePppd.c_str(), "call", "Kovra", "nodetach", "logfd", "2",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // Reaped here as soon as it ends (the program hangs it up at its exit).
    std::atomic<bool> pppdEnded{false};
    std::thread reaper([&] {
        ::waitpid(pppd, nullptr, 0);
        pppdEnded = true;
    });
    struct EndPppd {
        pid_t pid;
        std::atomic<bool>& ended;
        std::thread& reaper;
        ~EndPppd()
        {
            if (!ended) ::kill(pid, SIGKILL);
            reaper.join();
        }
    } endPppd{pppd, pppdEnded, reaper};
    ASSERT_TRUE(WaitLog("连接已建立")) << Log() << ReadText(ppp / "pppd.log");  // the link was found up

    const fs::path net = ppp / "sys" / "class" / "net" / "ppp0";
    const fs::path rx = net / "statistics" / "rx_bytes";
    fs::remove(rx);
    ASSERT_EQ(::mkfifo(rx.c_str(), 0644), 0);
    EXPECT_TRUE(WaitLog("cannot read " + rx.string())) << Log();

    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = -1;
    end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end && ::waitpid(pid, &status, WNOHANG) != pid)
        std::this_thread::sleep_for(20ms);
    pid = -1;
    ASSERT_TRUE(WIFEXITED(status)) << status << Log();
    EXPECT_EQ(WEXITSTATUS(status), 0) << Log();
    EXPECT_TRUE(emu.waitForCommand("AT+CFUN=0,0", {}, 1s)) << Log();
}

TEST_F(KovraProgramTest, NoCardSaysDeviceNotExistAndSendsNothing)
{
    CardEmuProcess emu({"--pty", "2"});
    ASSERT_TRUE(emu.start()) << emu.error();
    fs::create_directories(folder / "empty" / "sys");
    fs::create_directories(folder / "empty" / "dev");
    Start((folder / "empty" / "sys").string(), (folder / "empty" / "dev").string());
    EXPECT_TRUE(WaitLog("Device not exist!")) << Log();
    ASSERT_TRUE(Exit()) << Log();
    EXPECT_TRUE(emu.commands().empty());
}

}  // namespace
