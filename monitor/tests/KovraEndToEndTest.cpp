// The main program started in a program folder of its own against the card
// emulator's fake tree: it starts the monitor from drivers/; a scripted
// removal and arrival of the card go through the monitor, which creates the
// dial-up entry that was missing at start and opens the client - here the
// main program itself, whose second start finds the running one.
#include "CardEmuProcess.h"
#include "Convert.h"
#include "FakeSysfs.h"
#include "MonitorTestSupport.h"
#include "PppPeers.h"
#include "Registry.h"
#include "Remote.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <thread>

namespace fs = std::filesystem;

namespace monitor {
namespace {

std::string DecodeLog(const std::string& bytes)
{
    if (bytes.size() < 2) return {};
    std::string be = bytes.substr(2);
    if (be.size() % 2) be.pop_back();
    for (std::size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
    return CConvert::StringGBFromUnicode(be);
}

template <typename Pred>
bool WaitFor(Pred pred, int seconds = 60)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

TEST(KovraEndToEnd, CardRemovalAndArrivalThroughTheMonitor)
{
    test::TempDir dir;
    CardEmuProcess emu({"--pty", "2", "--sysfs", dir / "emu"});
    ASSERT_TRUE(emu.start()) << emu.error();

    // The program folder: the main program, the monitor and its helper.
    const std::string program = dir / "program";
    fs::create_directories(program + "/PlugIns");
    fs::create_directories(program + "/logs/exception");
    fs::create_directories(program + "/drivers");
    fs::copy_file(KOVRA_MAIN_PROGRAM, program + "/Kovra");
    for (const auto& e : fs::directory_iterator(KOVRA_PROGRAM_DIR)) {
        if (e.path().extension() == ".so") fs::copy_file(e.path(), program + "/" + e.path().filename().string());
    }
    for (const char* shared : {"res", "Styles"}) {
        if (fs::exists(std::string(KOVRA_PROGRAM_DIR) + "/" + shared))
            fs::create_directory_symlink(std::string(KOVRA_PROGRAM_DIR) + "/" + shared, program + "/" + shared);
    }
    fs::copy_file(KOVRA_MONITOR_BINARY, program + "/drivers/KovraMonitor");
    fs::copy_file(KOVRA_DRIVERINSTALL_BINARY, program + "/drivers/Driverinstall");
    fs::copy_file(KOVRA_MONITOR_INI, program + "/drivers/KovraMonitor.ini");
    std::string config = test::ReadText(KOVRA_CONFIG_DEFAULT);
    config += "\n[Dialup]\nPeersFolder=" + dir / "peers" + "\n";
    test::WriteText(program + "/Config.ini", config);
    fs::create_directories(dir / "peers");

    // The registry: the main program is installed, and it is the client to open.
    const std::string configHome = dir / "config";
    kovra::sys::Registry registry(configHome + "/kovra/registry.ini");
    registry.SetString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvex\\Kovra", "AppDir", program);
    registry.SetString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Halcyra\\eTrova", "ExePath", program);
    registry.SetString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Halcyra\\eTrova", "ExeName", "Kovra");

    const std::string runtime = dir / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    const std::string events = dir / "events";
    const std::string out = dir / "kovra.out";
    pid_t kovra = fork();
    if (kovra == 0) {
        int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        chdir(program.c_str());
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("LANG", "C", 1);
        setenv("KOVRA_TRACE", "1", 1);  // the checks read the main program's trace
        setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
        setenv("KOVRA_SYSFS_ROOT", emu.sysfsRoot().c_str(), 1);
        setenv("KOVRA_DEV_ROOT", emu.devRoot().c_str(), 1);
        setenv("KOVRA_DEVICE_EVENTS", events.c_str(), 1);
        std::string exe = program + "/Kovra";
        execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    struct Cleanup {
        pid_t pid;
        std::string program;
        ~Cleanup()
        {
            kill(pid, SIGTERM);
            for (int i = 0; i < 100 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            // The monitor outlives the main program; end it as the updater does.
            pid_t stop = fork();
            if (stop == 0) {
                std::string exe = program + "/drivers/KovraMonitor";
                execl(exe.c_str(), exe.c_str(), "-u", static_cast<char*>(nullptr));
                _exit(127);
            }
            waitpid(stop, nullptr, 0);
        }
    } cleanup{kovra, program};

    const std::string logPath = program + "/drivers/KovraMonitor.log";
    auto log = [&] { return DecodeLog(test::ReadText(logPath)); };
    // Kovra started the monitor; at its start the card's ports are there.
    ASSERT_TRUE(WaitFor([&] { return log().find("device state usable") != std::string::npos; }))
        << test::ReadText(out) << log();
    EXPECT_NE(test::ReadText(out).find("run kovra monitor return"), std::string::npos);
    EXPECT_FALSE(ras::ReadPeersEntry(dir / "peers", "Qel8820 TD-SCDMA"));

    auto send = [&](const std::string& block) {
        int fd = open(events.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        std::string text = block + "\n\n";
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    };
    const std::string base = "/devices/pci0000:00/0000:00:14.0/usb1/1-1";
    auto ttyEvent = [&](const char* action, int i) {
        std::string tty = "ttyUSB" + std::to_string(i);
        return std::string("ACTION=") + action + "\nSUBSYSTEM=tty\nDEVNAME=/dev/" + tty + "\nDEVPATH=" + base +
               "/1-1:1." + std::to_string(i) + "/" + tty + "/tty/" + tty +
               "\nID_VENDOR_ID=2f12\nID_MODEL_ID=0710\nID_USB_INTERFACE_NUM=0" + std::to_string(i);
    };

    // The card is pulled.
    std::string error;
    ASSERT_TRUE(fakesysfs::removeDevice(emu.sysfsRoot(), emu.devRoot(), "1-1", &error)) << error;
    for (int i = 0; i < 3; ++i) send(ttyEvent("remove", i));
    send("ACTION=remove\nSUBSYSTEM=usb\nDEVTYPE=usb_device\nDEVPATH=" + base + "\nPRODUCT=2f12/710/0");
    ASSERT_TRUE(WaitFor([&] { return log().find("device state gone") != std::string::npos; })) << log();

    // And plugged in again.
    ASSERT_TRUE(
        fakesysfs::build(emu.sysfsRoot(), emu.devRoot(), {fakesysfs::cardDevice(emu.modemPty(), emu.ptys())}, &error))
        << error;
    send("ACTION=add\nSUBSYSTEM=usb\nDEVTYPE=usb_device\nDEVPATH=" + base + "\nPRODUCT=2f12/710/0");
    for (int i = 0; i < 3; ++i) send(ttyEvent("add", i));
    // The entry missing at start is created by Driverinstall on the modem port.
    ASSERT_TRUE(WaitFor([&] { return ras::ReadPeersEntry(dir / "peers", "Qel8820 TD-SCDMA").has_value(); })) << log();
    auto entry = ras::ReadPeersEntry(dir / "peers", "Qel8820 TD-SCDMA");
    EXPECT_EQ(entry->device, emu.devRoot() + "/ttyUSB0");
    EXPECT_EQ(entry->number, "*98*1#");
    // The client it opens is the main program: its second start finds the running one.
    ASSERT_TRUE(WaitFor([&] { return test::ReadText(out).find("app instance exists") != std::string::npos; }))
        << test::ReadText(out) << log();
    EXPECT_EQ(waitpid(kovra, nullptr, WNOHANG), 0) << "the main program runs on";
}

}  // namespace
}  // namespace monitor
