// The real KovraMonitor and Driverinstall, copied into a program folder of
// their own, against a fake device tree and scripted device events.
#include "CardTree.h"
#include "Convert.h"
#include "DriverInstall.h"
#include "PppPeers.h"
#include "Registry.h"
#include "Remote.h"
#include "Spawn.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstring>
#include <thread>

namespace fs = std::filesystem;

namespace monitor {
namespace {

using test::ConfigText;

// Every monitor instance opens a window with this title, so counting such windows tells how many
// monitors are running.
constexpr const char* kTitle = "KovraMonitor_20080808";

// Skips the two-byte mark at the start of the log, drops a trailing odd byte and swaps each byte
// pair before converting. For example, FF FE 41 00 becomes 00 41. A log shorter than two bytes
// (missing or empty) gives an empty string.
std::string DecodeLog(const std::string& bytes)
{
    if (bytes.size() < 2) return {};
    std::string be = bytes.substr(2);
    if (be.size() % 2) be.pop_back();
    for (std::size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
    return CConvert::StringGBFromUnicode(be);
}

// Polls pred every 20 ms and returns false once the deadline has passed with pred still false.
// With the default of 30 s, that is roughly 1500 polls.
template <typename Pred>
bool WaitFor(Pred pred, int seconds = 30)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The machine's udev daemon: the one that runs, or one started here (not as a
// daemon, so that exactly this one is stopped after) when none runs.
class LiveUdev {
public:
    // Stops a daemon only if this object started it; one that was already running is left alone.
    ~LiveUdev() { End(); }

    // Empty when a daemon answers; else why there is none.
    std::string Begin(const fs::path& logFile)
    {
        // A daemon that already answers is used as it is, and pid_ stays -1, so End does nothing.
        if (Answers()) return {};
        // A control socket with no daemon behind it is reported and nothing is started.
        if (fs::exists("/run/udev/control")) return "udev's control socket is there, but no daemon answers on it";
        std::string program;
        // The two usual install locations are tried in order, and the first executable one is
        // taken.
        for (const char* p : {"/lib/systemd/systemd-udevd", "/usr/lib/systemd/systemd-udevd"}) {
            if (access(p, X_OK) == 0) {
                program = p;
                break;
            }
        }
        if (program.empty()) return "no systemd-udevd here (scripts/install-deps.sh installs udev)";
        // Remembers whether /run/udev existed before, so that End removes the whole folder only
        // when this run created it.
        madeRunUdev_ = !fs::exists("/run/udev");
        // The daemon's output goes to logFile, so a failed start can be explained with its own
        // text. The descriptor here is closed once the spawn has been tried.
        int fd = open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        kovra::sys::SpawnOptions options;
        options.outputFd = fd;
        auto started = kovra::sys::SpawnWith(program, {}, options);
        close(fd);
        if (!started.ok()) return program + " did not start: " + std::strerror(started.error);
        pid_ = started.pid;
        // Up to 100 rounds, each waiting at most 100 ms for the daemon to exit: about 10 s plus
        // the ping time. An exit in that window means the start failed.
        for (int i = 0; i < 100 && !Answers(); ++i) {
            if (kovra::sys::WaitForExit(pid_, std::chrono::milliseconds(100))) {
                pid_ = -1;
                return "systemd-udevd ended at its start: " + test::ReadText(logFile);
            }
        }
        if (!Answers()) return "systemd-udevd does not answer: " + test::ReadText(logFile);
        return {};
    }

    // Stops the daemon started here, and takes away what it left in /run.
    void End()
    {
        if (pid_ < 0) return;
        // Asks the daemon to stop with SIGTERM, then sends SIGKILL if it has not exited after 10
        // s. It is reaped either way.
        kill(pid_, SIGTERM);
        if (!kovra::sys::WaitForExit(pid_, std::chrono::seconds(10))) {
            kill(pid_, SIGKILL);
            kovra::sys::WaitForExit(pid_, std::chrono::seconds(10));
        }
        pid_ = -1;
        std::error_code ec;
        // When /run/udev existed before, only the control socket left by this daemon is removed.
        if (madeRunUdev_)
            fs::remove_all("/run/udev", ec);
        else
            fs::remove("/run/udev/control", ec);
    }

private:
    // The daemon answers when its control socket exists and `udevadm control --ping` exits with 0.
    // A ping that has not ended after 5 s is killed, reaped and counted as no answer.
    static bool Answers()
    {
        if (!fs::exists("/run/udev/control")) return false;
        kovra::sys::SpawnOptions options;
        options.searchPath = true;
        auto ping = kovra::sys::SpawnWith("udevadm", {"control", "--ping", "--timeout=2"}, options);
        if (!ping.ok()) return false;
        auto status = kovra::sys::WaitForExit(ping.pid, std::chrono::seconds(5));
        if (!status) {
            kill(ping.pid, SIGKILL);
            kovra::sys::WaitForExit(ping.pid, std::chrono::seconds(5));
            return false;
        }
        return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
    }

    pid_t pid_ = -1;
    bool madeRunUdev_ = false;
};

// A kernel uevent, as `udevadm trigger` writes it.
bool Uevent(const fs::path& device, const char* action)
{
    // Writing an action word such as "add" to a device's sysfs uevent file makes the kernel emit
    // that event. The result is false when the file cannot be opened or the write is short.
    int fd = open((device / "uevent").c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = write(fd, action, std::strlen(action)) == static_cast<ssize_t>(std::strlen(action));
    close(fd);
    return ok;
}

// Gives each test its own fake device tree, a private runtime folder, a config home holding a
// registry file, and an empty dial-up peers folder. Children are tracked in running_ so that
// TearDown can kill them.
class MonitorProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        runtime_ = tree_.dir / "runtime";
        fs::create_directories(runtime_);
        // Owner-only access, as the XDG runtime-folder convention requires.
        chmod(runtime_.c_str(), 0700);
        // Set in this process, so every monitor forked later inherits the same runtime folder.
        setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
        config_ = tree_.dir / "config";
        fs::create_directories(config_);
        // The registry file sits under the folder that children get as XDG_CONFIG_HOME.
        registry_ = std::make_unique<kovra::sys::Registry>(config_ + "/kovra/registry.ini");
        registry_->SetString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvex\\Kovra", "AppName", "Kovra");
        fs::create_directories(tree_.dir / "peers");
        // Only the path is chosen here. Send expects a reader to have opened a FIFO there.
        events_ = tree_.dir / "events";
    }

    void TearDown() override
    {
        // Kills and reaps every child that WaitExit has not already reaped, so none outlives the
        // test.
        for (pid_t pid : running_) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // A program folder with the monitor, its helper and the libraries beside.
    std::string MakeFolder(const std::string& name, const std::string& ini = ConfigText())
    {
        // The monitor and its helper go into drivers/, with the monitor's INI beside them. Shared
        // libraries go into the folder itself. Config.ini points the dial-up peers folder at the
        // test's peers folder.
        std::string program = tree_.dir / name;
        fs::create_directories(program + "/drivers");
        fs::copy_file(KOVRA_MONITOR_BINARY, program + "/drivers/KovraMonitor");
        fs::copy_file(KOVRA_DRIVERINSTALL_BINARY, program + "/drivers/Driverinstall");
        for (const auto& e : fs::directory_iterator(KOVRA_PROGRAM_DIR)) {
            if (e.path().extension() == ".so") fs::copy_file(e.path(), program + "/" + e.path().filename().string());
        }
        test::WriteText(program + "/drivers/KovraMonitor.ini", ini);
        test::WriteText(program + "/Config.ini", "[Dialup]\nPeersFolder=" + tree_.dir / "peers" + "\n");
        return program;
    }

    // Where the monitor's device events come from: the FIFO `events_`, a scan
    // of the fake tree, or the machine's own udev (and its real /sys).
    enum class Devices { Scripted, Scanned, Live };

    // Scripted mode reads events from the FIFO and the fake tree. Scanned mode has no FIFO. Live
    // mode drops the fake roots so the real /sys, /dev and mounts are used.
    pid_t Start(const std::string& program, std::vector<std::string> args = {}, Devices devices = Devices::Scripted)
    {
        pid_t pid = fork();
        if (pid == 0) {
            std::string out = program + "/monitor.out";
            // Appending keeps the output of several starts from the same folder in one file.
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            dup2(fd, 1);
            dup2(fd, 2);
            // The offscreen Qt platform lets the window exist without a display.
            setenv("QT_QPA_PLATFORM", "offscreen", 1);
            setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
            if (devices == Devices::Live) {
                for (const char* name : {"KOVRA_SYSFS_ROOT", "KOVRA_DEV_ROOT", "KOVRA_MOUNTS_FILE"}) unsetenv(name);
            } else {
                setenv("KOVRA_SYSFS_ROOT", tree_.paths.sysfsRoot.c_str(), 1);
                setenv("KOVRA_DEV_ROOT", tree_.paths.devRoot.c_str(), 1);
                setenv("KOVRA_MOUNTS_FILE", tree_.paths.mountsFile.c_str(), 1);
            }
            // The preloaded library records message-box texts in boxes.log, where the tests look
            // for them.
            setenv("LD_PRELOAD", KOVRA_MESSAGEBOX_SCRIPT, 1);
            setenv("KOVRA_MESSAGEBOX_LOG", (program + "/boxes.log").c_str(), 1);
            if (devices == Devices::Scripted)
                setenv("KOVRA_DEVICE_EVENTS", events_.c_str(), 1);
            else
                unsetenv("KOVRA_DEVICE_EVENTS");
            std::string exe = program + "/drivers/KovraMonitor";
            // argv points into args, which is a by-value copy that stays alive until execv.
            std::vector<char*> argv{exe.data()};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(exe.c_str(), argv.data());
            // Reached only if execv fails. _exit leaves the child without running the test
            // framework's exit handlers.
            _exit(127);
        }
        running_.push_back(pid);
        return pid;
    }

    // Polls with WNOHANG and returns the raw wait status, or nothing on timeout. A reaped pid
    // leaves running_ so that TearDown does not signal a pid that may have been reused.
    std::optional<int> WaitExit(pid_t pid, int seconds = 30)
    {
        std::optional<int> result;
        WaitFor(
            [&] {
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    result = status;
                    return true;
                }
                return false;
            },
            seconds);
        if (result) running_.erase(std::remove(running_.begin(), running_.end(), pid), running_.end());
        return result;
    }

    std::string Log(const std::string& program)
    {
        return DecodeLog(test::ReadText(program + "/drivers/KovraMonitor.log"));
    }

    // waitpid with WNOHANG returns 0 while the child lives. If it has already exited, this call
    // reaps it and the status is lost.
    bool Running(pid_t pid)
    {
        int status = 0;
        return waitpid(pid, &status, WNOHANG) == 0;
    }

    void Send(const std::string& block)
    {
        // O_NONBLOCK makes the open fail at once when no reader holds the FIFO open, instead of
        // hanging. The assertion then reports it.
        int fd = open(events_.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        // A blank line ends each event block.
        std::string text = block + "\n\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }

    test::CardTree tree_;
    std::string runtime_, config_, events_;
    std::unique_ptr<kovra::sys::Registry> registry_;
    std::vector<pid_t> running_;
};

TEST_F(MonitorProcessTest, RunsOnceAndOnlyItsOwnFolderStopsIt)
{
    std::string a = MakeFolder("a");
    // Folder b uses its own mutex name, so its monitor can run beside a's.
    std::string b = MakeFolder("b", ConfigText({{"MonitorMutex=KovraMonitor_Mutex", "MonitorMutex=Other_Mutex"}}));
    pid_t first = Start(a);
    ASSERT_TRUE(WaitFor([&] { return Log(a).find("<==KovraMonitor start") != std::string::npos; })) << Log(a);
    ASSERT_EQ(kovra::wnd::FindRemoteWindowsByTitle(kTitle).size(), 1u);

    // A second start ends at the mutex, without a window.
    pid_t second = Start(a);
    // A second start in the same folder must exit while the window count stays at one.
    auto status = WaitExit(second);
    ASSERT_TRUE(status);
    EXPECT_EQ(kovra::wnd::FindRemoteWindowsByTitle(kTitle).size(), 1u);
    EXPECT_TRUE(Running(first));

    // "-u" from another folder leaves it alone; so do "-x" and two arguments.
    ASSERT_TRUE(WaitExit(Start(b, {"-u"})));
    ASSERT_TRUE(WaitExit(Start(a, {"-x"})));
    ASSERT_TRUE(WaitExit(Start(a, {"-s", "-u"})));
    EXPECT_TRUE(Running(first));
    EXPECT_NE(Log(a).find("start command arguments error"), std::string::npos);

    // A monitor of another folder runs beside it and is left alone by "/S".
    pid_t other = Start(b);
    ASSERT_TRUE(WaitFor([&] { return kovra::wnd::FindRemoteWindowsByTitle(kTitle).size() == 2; })) << Log(b);

    // "/S" from its own folder ends it through its window.
    ASSERT_TRUE(WaitExit(Start(a, {"/S"})));
    auto end = WaitExit(first, 10);
    ASSERT_TRUE(end) << Log(a);
    EXPECT_TRUE(WIFEXITED(*end));
    std::string log = Log(a);
    EXPECT_NE(log.find("WM_CLOSE"), std::string::npos) << log;
    EXPECT_NE(log.find("<==OnKovraExit"), std::string::npos) << log;
    EXPECT_NE(log.find("no services on this system"), std::string::npos) << log;
    EXPECT_TRUE(Running(other));
    EXPECT_EQ(kovra::wnd::FindRemoteWindowsByTitle(kTitle).size(), 1u);
}

TEST_F(MonitorProcessTest, UpdaterStopAndRestart)
{
    // As the updater does: "-u" (or "-s"), then a normal start again.
    std::string a = MakeFolder("a");
    // The first monitor must end after -u, and a fresh start in the same folder must then bring
    // back exactly one window.
    pid_t first = Start(a);
    ASSERT_TRUE(WaitFor([&] { return kovra::wnd::FindRemoteWindowsByTitle(kTitle).size() == 1; }));
    ASSERT_TRUE(WaitExit(Start(a, {"-u"})));
    ASSERT_TRUE(WaitExit(first, 10));
    pid_t again = Start(a);
    ASSERT_TRUE(WaitFor([&] { return kovra::wnd::FindRemoteWindowsByTitle(kTitle).size() == 1; })) << Log(a);
    EXPECT_TRUE(Running(again));
}

TEST_F(MonitorProcessTest, AMonitorThatDoesNotEndIsKilled)
{
    std::string a = MakeFolder("a");
    pid_t first = Start(a);
    ASSERT_TRUE(WaitFor([&] { return kovra::wnd::FindRemoteWindowsByTitle(kTitle).size() == 1; })) << Log(a);
    // A stopped process answers nothing and cannot end by itself.
    ASSERT_EQ(kill(first, SIGSTOP), 0);
    // The -u start waits for the stopped monitor, then kills it; the kill shows as a signalled
    // exit and a log line.
    ASSERT_TRUE(WaitExit(Start(a, {"-u"})));
    auto end = WaitExit(first, 10);
    ASSERT_TRUE(end);
    EXPECT_TRUE(WIFSIGNALED(*end));
    EXPECT_NE(Log(a).find("did not end; killed"), std::string::npos) << Log(a);
}

TEST_F(MonitorProcessTest, AMissingKeyEndsWithTheMessage)
{
    // Without CDFileDelay the config read fails, and the message box text is expected in
    // boxes.log.
    std::string a = MakeFolder("a", ConfigText({{"CDFileDelay=3000\n", ""}}));
    auto status = WaitExit(Start(a));
    ASSERT_TRUE(status);
    EXPECT_NE(test::ReadText(a + "/boxes.log").find("fail to read config info!"), std::string::npos);
}

TEST_F(MonitorProcessTest, AConfigurationThatIsNoRegularFileEndsWithTheMessageWithoutWaiting)
{
    // A FIFO (nobody writes to it) and a folder in the file's place.
    std::string a = MakeFolder("a");
    fs::remove(a + "/drivers/KovraMonitor.ini");
    ASSERT_EQ(mkfifo((a + "/drivers/KovraMonitor.ini").c_str(), 0600), 0);
    std::string b = MakeFolder("b");
    fs::remove(b + "/drivers/KovraMonitor.ini");
    fs::create_directory(b + "/drivers/KovraMonitor.ini");
    for (const auto& folder : {a, b}) {
        auto status = WaitExit(Start(folder), 10);
        ASSERT_TRUE(status) << folder << " still waits";
        EXPECT_NE(test::ReadText(folder + "/boxes.log").find("fail to read config info!"), std::string::npos);
    }
}

TEST_F(MonitorProcessTest, ScriptedArrivalCreatesTheEntryAndOpensTheClient)
{
    // The client program writes a mark when it is opened.
    std::string client = tree_.dir / "client";
    // The client is a shell script whose only effect is the opened mark, and the registry points
    // the monitor at it.
    test::WriteText(client + "/eTrova", "#!/bin/sh\necho opened > \"" + client + "/opened\"\n");
    chmod((client + "/eTrova").c_str(), 0755);
    registry_->SetString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Halcyra\\eTrova", "ExePath", client);
    registry_->SetString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Halcyra\\eTrova", "ExeName", "eTrova");

    std::string a = MakeFolder("a", ConfigText({{"InstallCMD=0", "InstallCMD=0"}}));
    pid_t monitor = Start(a);
    // Events are sent only after the initial device status has been logged.
    ASSERT_TRUE(WaitFor([&] { return Log(a).find("<==InitDeviceStatus") != std::string::npos; })) << Log(a);

    tree_.PlugPorts();
    const std::string base = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
    // PRODUCT names vendor 2f12 and product 710, which matches the serial VID/PID in the config.
    Send("ACTION=add\nSUBSYSTEM=usb\nDEVTYPE=usb_device\nDEVPATH=" + base + "\nPRODUCT=2f12/710/0");
    for (int i = 0; i < 3; ++i) {
        // One tty under each of the three interfaces 1-2:1.0 to 1-2:1.2.
        std::string tty = "ttyUSB" + std::to_string(i);
        Send("ACTION=add\nSUBSYSTEM=tty\nDEVNAME=/dev/" + tty + "\nDEVPATH=" + base + "/1-2:1." + std::to_string(i) +
             "/" + tty + "/tty/" + tty);
    }
    // A malformed event is skipped, not fatal.
    Send("ACTION=add\nSUBSYSTEM=tty\nDEVPATH=/devices/../../x");
    ASSERT_TRUE(WaitFor([&] { return fs::exists(client + "/opened"); })) << Log(a);
    // The peers entry must name the first port under the fake dev root and the DLphone number from
    // [Modem1].
    auto entry = ras::ReadPeersEntry(tree_.dir / "peers", "Qel8820 TD-SCDMA");
    ASSERT_TRUE(entry) << Log(a);
    EXPECT_EQ(entry->device, (tree_.paths.devRoot / "ttyUSB0").string());
    EXPECT_EQ(entry->number, "*98*1#");
    std::string log = Log(a);
    EXPECT_NE(log.find("device state usable"), std::string::npos) << log;
    EXPECT_NE(log.find("device event skipped: unusable DEVPATH"), std::string::npos) << log;

    // The card is pulled.
    tree_.Unplug("1-2");
    for (int i = 0; i < 3; ++i) {
        std::string tty = "ttyUSB" + std::to_string(i);
        Send("ACTION=remove\nSUBSYSTEM=tty\nDEVNAME=/dev/" + tty + "\nDEVPATH=" + base + "/1-2:1." + std::to_string(i) +
             "/" + tty + "/tty/" + tty);
    }
    ASSERT_TRUE(WaitFor([&] { return Log(a).find("device state gone") != std::string::npos; })) << Log(a);
    EXPECT_TRUE(Running(monitor));
}

TEST_F(MonitorProcessTest, WithoutEventsTheTreeIsScanned)
{
    std::string a = MakeFolder("a");
    // Set only around Start, so the forked monitor inherits it and later children do not.
    setenv("KOVRA_DEVICE_SCAN_MS", "100", 1);
    Start(a, {}, Devices::Scanned);
    unsetenv("KOVRA_DEVICE_SCAN_MS");
    ASSERT_TRUE(WaitFor([&] { return Log(a).find("<==InitDeviceStatus") != std::string::npos; })) << Log(a);
    EXPECT_NE(Log(a).find("are scanned every 100 ms"), std::string::npos) << Log(a);
    // The card's arrival: one USB device and three ports, the fourth arrival counts.
    tree_.PlugPorts();
    ASSERT_TRUE(WaitFor([&] { return Log(a).find("device state usable") != std::string::npos; })) << Log(a);
    tree_.Unplug("1-2");
    ASSERT_TRUE(WaitFor([&] { return Log(a).find("device state gone") != std::string::npos; })) << Log(a);
}

// The machine's own udev, with no scripted events: a uevent on a virtual
// console reaches the monitor through libudev and is taken for no card, one on
// a disk or loop device likewise, and nothing is written for either.
TEST_F(MonitorProcessTest, LiveUdevEventsReachTheMonitorAndOtherDevicesAreLeftAlone)
{
    // Root is needed both to start udevd and to write uevent files under /sys.
    if (geteuid() != 0) GTEST_SKIP() << "root only: it may start udevd and writes uevents under /sys";
    std::string tty;
    // Takes the first console from tty3 to tty63 that has a uevent file.
    for (int n = 3; n < 64 && tty.empty(); ++n) {
        if (fs::exists("/sys/class/tty/tty" + std::to_string(n) + "/uevent")) tty = "tty" + std::to_string(n);
    }
    if (tty.empty()) GTEST_SKIP() << "no virtual console in /sys/class/tty";
    // A loop device first: its arrival touches no disk in use.
    std::string block;
    std::error_code ec;
    // The first pass looks only at loop devices, the second at any other block device. sr devices
    // are always passed over, since the test expects a device that is not a CD-ROM.
    for (int pass = 0; pass < 2 && block.empty(); ++pass) {
        for (const auto& e : fs::directory_iterator("/sys/class/block", ec)) {
            const std::string name = e.path().filename().string();
            const bool loop = name.rfind("loop", 0) == 0;
            if ((pass == 0) != loop || name.rfind("sr", 0) == 0 || !fs::exists(e.path() / "uevent")) continue;
            block = name;
            break;
        }
    }
    LiveUdev udev;
    // Without an answering daemon the test is skipped, with the reason.
    if (std::string why = udev.Begin(tree_.dir / "udevd.log"); !why.empty()) GTEST_SKIP() << why;

    std::string a = MakeFolder("live");
    pid_t monitor = Start(a, {}, Devices::Live);
    ASSERT_TRUE(WaitFor([&] { return Log(a).find("<==InitDeviceStatus") != std::string::npos; })) << Log(a);
    // In Live mode the monitor must not fall back to scanning.
    ASSERT_EQ(Log(a).find("are scanned every"), std::string::npos) << Log(a);

    ASSERT_TRUE(Uevent("/sys/class/tty/" + tty, "add"));
    // The name the monitor gives the console: tty#<name>#{the ports' class}.
    std::string name;
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::string log = Log(a);
            // Captures the name from the arrival line up to the line end, so the next wait can
            // look for its "is not the card" line.
            const std::size_t at = log.find("device arrival tty#" + tty + "#{");
            if (at == std::string::npos) return false;
            const std::size_t start = at + std::strlen("device arrival ");
            name = log.substr(start, log.find_first_of("\r\n", start) - start);
            return true;
        },
        10))
        << Log(a);
    // A name ending in '}' shows the whole class part was captured.
    ASSERT_EQ(name.back(), '}') << name;
    ASSERT_TRUE(WaitFor([&] { return Log(a).find(name + " is not the card") != std::string::npos; }, 10)) << Log(a);
    // The block check runs only when a block device was found above.
    if (!block.empty()) {
        ASSERT_TRUE(Uevent("/sys/class/block/" + block, "add"));
        const std::string skipped = "block device " + block + " is not a CD-ROM";
        ASSERT_TRUE(WaitFor([&] { return Log(a).find(skipped) != std::string::npos; }, 10)) << Log(a);
    }

    EXPECT_TRUE(Running(monitor));
    const std::string log = Log(a);
    // Neither event may be taken for the card: no usable state, no port insert, and nothing
    // written to the peers folder.
    EXPECT_EQ(log.find("device state usable"), std::string::npos) << log;
    EXPECT_EQ(log.find("==>OnPortInsert"), std::string::npos) << log;
    EXPECT_TRUE(fs::is_empty(tree_.dir / "peers"));
}

// Driverinstall, after its request, says when udev does not apply the card's
// rule (ModemManager may then hold the ports, the user may not open them), and
// a request that succeeded ends with its own status then.
TEST_F(MonitorProcessTest, DriverinstallSaysWhenTheCardsUdevRuleIsMissing)
{
    std::string a = MakeFolder("a");
    const std::string etc = tree_.dir / "rules/etc";
    const std::string lib = tree_.dir / "rules/lib";
    const std::string rule = CardUdevRuleName();
    // Runs Driverinstall with stderr captured, the fake roots, and the two rule folders searched
    // in the order etc, then lib. It returns the exit code, or -1 on a signal or a timeout.
    auto run = [&](std::string* err) {
        const std::string errFile = a + "/driverinstall.err";
        pid_t pid = fork();
        if (pid == 0) {
            int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(fd, 2);
            setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
            setenv("KOVRA_SYSFS_ROOT", tree_.paths.sysfsRoot.c_str(), 1);
            setenv("KOVRA_DEV_ROOT", tree_.paths.devRoot.c_str(), 1);
            setenv("KOVRA_UDEV_RULES_DIRS", (etc + ":" + lib).c_str(), 1);
            std::string exe = a + "/drivers/Driverinstall";
            execl(exe.c_str(), exe.c_str(), "1TolvexMobile", static_cast<char*>(nullptr));
            _exit(127);
        }
        running_.push_back(pid);
        auto status = WaitExit(pid);
        *err = test::ReadText(errFile);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    };
    // None leaves no file, Rule writes a real rule, Empty writes a zero-byte file, and DevNull
    // makes a link to /dev/null. In udev, a same-named file in an earlier folder overrides a later
    // one, and an empty file or /dev/null link masks it.
    enum Lay { None, Rule, Empty, DevNull };
    struct Case {
        const char* what;
        bool card;
        Lay inEtc, inLib;
        int status;
        bool missing;
    };
    // With the card present, the expected exit status is 0 when the rule takes effect and
    // kExitRuleMissing when it is absent or masked. Without the card the request fails with 1, and
    // the missing-rule text still depends on the rule alone.
    const Case cases[] = {
        {"no rule anywhere", true, None, None, kExitRuleMissing, true},
        {"the rule in the later folder", true, None, Rule, 0, false},
        {"the rule in the first folder", true, Rule, None, 0, false},
        {"masked by a link to /dev/null before it", true, DevNull, Rule, kExitRuleMissing, true},
        {"masked by an empty file before it", true, Empty, Rule, kExitRuleMissing, true},
        {"an empty file alone", true, None, Empty, kExitRuleMissing, true},
        {"no card: the request fails, whatever the rule", false, None, None, 1, true},
        {"no card, rule in place", false, Rule, None, 1, false},
    };
    // The card is plugged or unplugged only when a case's need differs from the current state.
    // With this order, that means one plug, then one unplug.
    bool plugged = false;
    for (const auto& c : cases) {
        if (c.card && !plugged) {
            tree_.PlugPorts();
            plugged = true;
        } else if (!c.card && plugged) {
            tree_.Unplug("1-2");
            plugged = false;
        }
        // Both rule folders are rebuilt from scratch for each case, so no layout carries over.
        for (const auto& [folder, lay] : {std::pair{etc, c.inEtc}, std::pair{lib, c.inLib}}) {
            fs::remove_all(folder);
            fs::create_directories(folder);
            if (lay == Rule)
                test::WriteText(folder + "/" + rule, "SUBSYSTEM==\"tty\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n");
            else if (lay == Empty)
                test::WriteText(folder + "/" + rule, "");
            else if (lay == DevNull)
                fs::create_symlink("/dev/null", folder + "/" + rule);
        }
        std::string err;
        EXPECT_EQ(run(&err), c.status) << c.what << "\n" << err;
        EXPECT_EQ(err.find("udev rule " + rule + " is not installed") != std::string::npos, c.missing) << c.what << "\n"
                                                                                                       << err;
    }
}

}  // namespace
}  // namespace monitor
