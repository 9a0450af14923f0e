// The monitor's threads: the device worker, the modem thread and the
// scripted event source, started and stopped as the program does.
#include "CardTree.h"
#include "DeviceControl.h"
#include "EventSource.h"
#include "Registry.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

namespace monitor {
namespace {

using test::CardTree;

TEST(MonitorThreads, WorkerHandlesNotificationsInOrderAndStopEndsEveryWait)
{
    CardTree tree;
    tree.PlugPorts();
    test::WriteText(tree.dir / "Config.ini", "[Dialup]\nPeersFolder=" + tree.dir / "peers" + "\n");
    MonitorConfig config;
    ASSERT_TRUE(ParseMonitorConfig(test::ConfigText(), &config, nullptr));
    kovra::sys::Registry registry(tree.dir / "registry.ini");
    test::FakeSystem system;
    tessaly::VirtualClock clock;
    DeviceControl control(config, tree.dir / "drivers", system, registry, tree.paths, clock);
    // A notification before the start waits for the worker.
    DeviceNotification early;
    early.name = "usb#vid_2f12&pid_0710&mi_00#ttyusb0";
    control.Post(early);
    EXPECT_EQ(control.PortCounter(), 0);
    control.Start();
    // The ports are there: usable at once; then 100 ms before the modem thread starts.
    ASSERT_TRUE(clock.waitForWaiters(1));
    EXPECT_TRUE(control.GetDeviceState());
    clock.advance(std::chrono::milliseconds(100));
    ASSERT_TRUE(clock.waitForWaiters(1));  // the modem thread waits for its first period
    ASSERT_TRUE(control.WaitIdle(10000));
    EXPECT_EQ(control.PortCounter(), 1);

    // The card is pulled: its removals reach the worker in order.
    tree.Unplug("1-2");
    for (int i = 0; i < 3; ++i) {
        DeviceNotification n;
        n.event = DeviceNotification::Event::Removal;
        n.name = "usb#vid_2f12&pid_0710&mi_0" + std::to_string(i) + "#ttyusb" + std::to_string(i);
        control.Post(n);
    }
    ASSERT_TRUE(control.WaitIdle(10000));
    EXPECT_FALSE(control.GetDeviceState());

    // A volume arrival starts a CD thread that waits nowhere: it finds no card volume.
    DeviceNotification volume;
    volume.type = DeviceNotification::Type::Volume;
    volume.mountPoint = tree.mountPoint;
    control.Post(volume);
    ASSERT_TRUE(control.WaitIdle(10000));

    // Stop ends the modem thread's 30 s wait at once (no time passes).
    auto before = std::chrono::steady_clock::now();
    control.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
    EXPECT_TRUE(control.Stopping());
    control.Post(volume);  // after the stop: dropped
}

TEST(MonitorThreads, ScriptedSourceReadsBlocksAcrossWrites)
{
    test::TempDir dir;
    auto source = MakeScriptSource(dir / "events");
    std::mutex m;
    std::condition_variable cv;
    std::vector<RawDeviceEvent> got;
    std::string error;
    ASSERT_TRUE(source->Start(
        [&](const RawDeviceEvent& ev) {
            std::lock_guard<std::mutex> lock(m);
            got.push_back(ev);
            cv.notify_all();
        },
        &error))
        << error;
    int fd = open((dir / "events").c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::string parts[] = {"ACTION=add\nSUBSYSTEM=tty\nDEV", "PATH=/devices/a\n\nACTION=add\nSUBSYSTEM=tty\n\n",
                           "ACTION=remove\nSUBSYSTEM=usb\nDEVPATH=/devices/b\n\n"};
    for (const auto& p : parts) {
        ASSERT_EQ(write(fd, p.data(), p.size()), static_cast<ssize_t>(p.size()));
    }
    close(fd);
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= 2; }));
    }
    source->Stop();
    ASSERT_EQ(got.size(), 2u);  // the block without DEVPATH is skipped
    EXPECT_EQ(got[0].Get("DEVPATH"), "/devices/a");
    EXPECT_EQ(got[1].Get("ACTION"), "remove");

    // A path that is no FIFO is refused.
    test::WriteText(dir / "plain", "x");
    EXPECT_FALSE(MakeScriptSource(dir / "plain")->Start([](const RawDeviceEvent&) {}, &error));
}

// The scan tells what it finds as udev would: a USB device before its ports
// and its volume (the volume's handler looks for the device's arrival), and
// the ports' removals before their device's. Here one scan finds the whole
// card at once: its tree is swapped in between two scans.
TEST(MonitorThreads, SysfsScanTellsADeviceBeforeItsPortsAndVolume)
{
    CardTree empty, card;
    card.PlugPorts();
    card.PlugCd();
    test::TempDir root;
    InventoryPaths paths;
    paths.sysfsRoot = root / "sys";
    paths.devRoot = root / "dev";
    paths.mountsFile = root / "mounts";
    namespace fs = std::filesystem;
    auto point = [&](const fs::path& link, const fs::path& target) {
        const fs::path temp = link.string() + ".new";
        fs::create_directory_symlink(target, temp);
        fs::rename(temp, link);  // at once, for the scan
    };
    point(paths.sysfsRoot, empty.paths.sysfsRoot);
    point(paths.devRoot, empty.paths.devRoot);
    test::WriteText(paths.mountsFile, "proc /proc proc rw 0 0\n");

    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> got;  // "ACTION SUBSYSTEM DEVPATH"
    auto source = MakeSysfsScanSource(paths, 100);
    std::string error;
    ASSERT_TRUE(source->Start(
        [&](const RawDeviceEvent& ev) {
            std::lock_guard<std::mutex> lock(m);
            got.push_back(ev.Get("ACTION") + " " + ev.Get("SUBSYSTEM") + " " + ev.Get("DEVPATH"));
            cv.notify_all();
        },
        &error))
        << error;
    auto waitFor = [&](std::size_t n) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.size() >= n; });
    };
    auto index = [&](const std::string& prefix) {
        std::lock_guard<std::mutex> lock(m);
        for (std::size_t i = 0; i < got.size(); ++i) {
            if (got[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
        }
        return -1;
    };

    // The volume's mount line first: without its device it is no volume yet.
    test::WriteText(root / "mounts.new", "proc /proc proc rw 0 0\n/dev/sr0 " + card.mountPoint + " iso9660 ro 0 0\n");
    fs::rename(root / "mounts.new", paths.mountsFile);
    point(paths.devRoot, card.paths.devRoot);
    point(paths.sysfsRoot, card.paths.sysfsRoot);
    // Two USB devices, three ports, one volume.
    ASSERT_TRUE(waitFor(6));
    const std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/";
    const int ports = index("add usb " + usb + "1-2"), cd = index("add usb " + usb + "1-3");
    const int tty = index("add tty " + usb + "1-2/"), volume = index("mount block");
    ASSERT_GE(ports, 0);
    ASSERT_GE(cd, 0);
    ASSERT_GE(tty, 0);
    ASSERT_GE(volume, 0);
    EXPECT_LT(ports, tty);
    EXPECT_LT(cd, volume);

    // The card is pulled: its ports go before it.
    point(paths.sysfsRoot, empty.paths.sysfsRoot);
    ASSERT_TRUE(waitFor(11));
    source->Stop();
    const int portGone = index("remove tty " + usb + "1-2/"), deviceGone = index("remove usb " + usb + "1-2");
    ASSERT_GE(portGone, 0);
    EXPECT_LT(portGone, deviceGone);
}

TEST(MonitorThreads, UdevSourceStartsAndStopsCleanly)
{
    CardTree tree;
    auto source = MakeUdevSource(tree.paths);
    std::string error;
    if (!source->Start([](const RawDeviceEvent&) {}, &error)) GTEST_SKIP() << "no udev monitor here: " << error;
    source->Stop();
    source->Stop();  // again: nothing left to end
}

}  // namespace
}  // namespace monitor
