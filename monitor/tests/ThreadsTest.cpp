// The monitor's threads: the device worker, the modem thread and the
// scripted event source, started and stopped as the program does.
#include "CardTree.h"
#include "DeviceControl.h"
#include "EventSource.h"
#include "Registry.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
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
