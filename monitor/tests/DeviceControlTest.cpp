/*
 * Tests DeviceControl against a fake machine. A CardTree provides sysfs, device nodes and mounts,
 * a FakeSystem records starts, terminations and eject rounds, a registry lives in a file, and a
 * SteppingClock advances time instead of sleeping. The fixture writes a Config.ini that points to
 * a peers folder, and Configure builds a fresh DeviceControl from it. Tests that need another
 * machine build their own tree, system, clock and control. Notifications are built in the name
 * form that EventTranslator produces, so port counting, client start, CD install, eject rounds and
 * autorun registry handling run through the monitor's own entry points.
 */
#include "DeviceControl.h"

#include "CardTree.h"
#include "InstallConfig.h"
#include "KmLog.h"
#include "PppPeers.h"
#include "Registry.h"

#include <gtest/gtest.h>

namespace monitor {
namespace {

using test::CardTree;
using test::ConfigText;

// Every port interface name ends with this class suffix.
const std::string kComGuid = EventTranslator::kComPortGuid;

// Builds the notification for interface mi of the card with product 0710, in the form the
// translator gives a USB tty. The same mi picks the tty number, so PortArrival(2) names ttyusb2.
DeviceNotification PortArrival(int mi, bool removal = false)
{
    DeviceNotification n;
    n.event = removal ? DeviceNotification::Event::Removal : DeviceNotification::Event::Arrival;
    n.type = DeviceNotification::Type::DeviceInterface;
    n.name = "usb#vid_2f12&pid_0710&mi_0" + std::to_string(mi) + "#ttyusb" + std::to_string(mi) + "#" + kComGuid;
    return n;
}

// Builds a whole-device notification for product pid on bus 1-3, where PlugCd puts the card in CD
// mode by default.
DeviceNotification UsbArrival(const std::string& pid, bool removal = false)
{
    DeviceNotification n;
    n.event = removal ? DeviceNotification::Event::Removal : DeviceNotification::Event::Arrival;
    n.type = DeviceNotification::Type::DeviceInterface;
    n.name = "usb#vid_2f12&pid_" + pid + "#/devices/pci0000:00/0000:00:14.0/usb1/1-3";
    return n;
}

// The [SETUP] section announces version and the Setup program. Without withPrecess1, the
// [Precess1] section that PrecessCount=1 promises is left out.
std::string InstallIni(const std::string& version, bool withPrecess1 = true)
{
    std::string text = "[SETUP]\nETrova=1\nETrovaVersion=" + version + "\nSetup=Setup\n[PreInstall]\nPrecessCount=1\n";
    if (withPrecess1) text += "[Precess1]\nName=a\nPath=b\nSleep=1\nHide=0\n";
    return text;
}

class DeviceControlTest : public ::testing::Test {
protected:
    // registry_ stores its values in a file inside the tree's temporary folder. tree_ is declared
    // before it, so the folder exists when registry_ is built.
    DeviceControlTest() : registry_(tree_.dir / "registry.ini") {}

    void SetUp() override
    {
        test::WriteText(tree_.dir / "Config.ini", "[Dialup]\nPeersFolder=" + tree_.dir / "peers" + "\n");
        std::filesystem::create_directories(tree_.dir / "peers");
        Configure();
    }

    // Each pair in replace swaps a line of the test config text, for example {"AutoRun=1",
    // "AutoRun=0"}. The old control is released before config_ is replaced. Both installed flags
    // are forced true after parsing, so cases that need them false set them afterwards.
    void Configure(const std::vector<std::pair<std::string, std::string>>& replace = {})
    {
        control_.reset();
        std::string error;
        config_ = MonitorConfig();
        ASSERT_TRUE(ParseMonitorConfig(ConfigText(replace), &config_, &error)) << error;
        config_.mainInstalled = true;
        config_.clientInstalled = true;
        config_.ExePath = "/opt/etrova";
        config_.ExeName = "eTrova";
        control_ =
            std::make_unique<DeviceControl>(config_, tree_.dir / "drivers", system_, registry_, tree_.paths, clock_);
        control_->RunInline();
    }

    // Flattens each recorded start into "program arg arg", so a whole sequence of starts compares
    // as one vector.
    std::vector<std::string> StartedPrograms() const
    {
        std::vector<std::string> out;
        for (const auto& s : system_.started) {
            std::string line = s.program;
            for (const auto& a : s.args) line += " " + a;
            out.push_back(line);
        }
        return out;
    }

    CardTree tree_;
    kovra::sys::Registry registry_;
    test::FakeSystem system_;
    test::SteppingClock clock_;
    MonitorConfig config_;
    std::unique_ptr<DeviceControl> control_;
};

// The first three arrivals only raise the counter. The fourth, with ttyusb2 counted twice, brings
// the counter to 4 and makes the card usable. That runs Driverinstall in the drivers folder and
// then opens the client detached.
TEST_F(DeviceControlTest, TheFourthMatchingArrivalMakesTheCardUsable)
{
    tree_.PlugPorts();  // three ports
    for (int i = 0; i < 3; ++i) {
        control_->OnDevMsg(PortArrival(i));
        EXPECT_FALSE(control_->GetDeviceState()) << "arrival " << i + 1 << " only counts";
    }
    EXPECT_TRUE(system_.started.empty());
    control_->OnDevMsg(PortArrival(2));
    EXPECT_TRUE(control_->GetDeviceState());
    EXPECT_EQ(control_->PortCounter(), 4);
    // The card became usable: the missing entry is created, then the client opened.
    const std::string drivers = tree_.dir / "drivers";
    EXPECT_EQ(StartedPrograms(),
              (std::vector<std::string>{drivers + "/Driverinstall 1TolvexMobile", "/opt/etrova/eTrova"}));
    EXPECT_EQ(system_.started[0].folder, drivers);
    EXPECT_TRUE(system_.started[1].detached);

    // A fifth arrival while usable does nothing more.
    control_->OnDevMsg(PortArrival(1));
    EXPECT_EQ(system_.started.size(), 2u);
}

// Only two ports exist, so four arrivals do not make the card usable. The control waits on the
// clock for about 10 s before it gives up, which the stepping clock shows as 10000 to 11000 ms.
TEST_F(DeviceControlTest, TooFewPortsAfterTenSecondsLeaveTheCardUnusable)
{
    tree_.PlugPorts(1);  // two ports of three
    for (int i = 0; i < 4; ++i) control_->OnDevMsg(PortArrival(i));
    EXPECT_FALSE(control_->GetDeviceState());
    EXPECT_GE(clock_.elapsedMs(), 10000);
    EXPECT_LT(clock_.elapsedMs(), 11000);
}

// Each row reconfigures the control and calls OnPortInsert directly. The client opens only with
// AutoRun=1 and the client installed. The Driverinstall entry check runs in each row where the
// main program is installed.
TEST_F(DeviceControlTest, ClientOpenedOnlyWithAutoRunAndInstalledClient)
{
    struct Case {
        const char* autorun;
        bool client;
        bool main;
        bool opened;
        bool entryCheck;
    };
    const Case cases[] = {
        {"AutoRun=1", true, true, true, true},
        {"AutoRun=0", true, true, false, true},
        {"AutoRun=1", false, true, false, true},
        {"AutoRun=1", false, false, false, false},
    };
    tree_.PlugPorts();
    for (const auto& c : cases) {
        Configure({{"AutoRun=1", c.autorun}});
        config_.clientInstalled = c.client;
        config_.mainInstalled = c.main;
        system_.started.clear();
        control_->OnPortInsert();
        bool opened = false, checked = false;
        for (const auto& s : system_.started) {
            opened |= s.program == "/opt/etrova/eTrova";
            checked |= s.program.find("Driverinstall") != std::string::npos;
        }
        EXPECT_EQ(opened, c.opened) << c.autorun << " " << c.client << c.main;
        EXPECT_EQ(checked, c.entryCheck) << c.autorun << " " << c.client << c.main;
    }
}

// The counter is traced as 4, 3, 2, 1. While the ports exist a removal keeps the flag. With bus
// 1-2 gone, the flag still holds at counter 2 and clears at counter 1. The two extra removals
// leave the counter at 0.
TEST_F(DeviceControlTest, RemovalClearsTheDeviceFlagOnceNoPortIsLeft)
{
    tree_.PlugPorts();
    for (int i = 0; i < 4; ++i) control_->OnDevMsg(PortArrival(i % 3));
    ASSERT_TRUE(control_->GetDeviceState());

    // A removal while the ports are still there keeps the card.
    control_->OnDevMsg(PortArrival(0, true));
    EXPECT_TRUE(control_->GetDeviceState());
    tree_.Unplug("1-2");
    control_->OnDevMsg(PortArrival(1, true));
    EXPECT_TRUE(control_->GetDeviceState()) << "counter 2";
    control_->OnDevMsg(PortArrival(2, true));
    EXPECT_FALSE(control_->GetDeviceState()) << "counter 1, no port";
    control_->OnDevMsg(PortArrival(2, true));
    control_->OnDevMsg(PortArrival(2, true));
    EXPECT_EQ(control_->PortCounter(), 0);  // never below 0
}

// Removing an unrelated USB device also rechecks the ports. The flag stays while the card's ports
// exist, and once bus 1-2 is gone it clears with the counter at 0.
TEST_F(DeviceControlTest, AnotherDeviceGoingClearsTheFlagWhenNoPortIsLeft)
{
    tree_.PlugPorts();
    control_->SetDeviceState(true);
    DeviceNotification other = UsbArrival("0999", true);
    control_->OnDevMsg(other);
    EXPECT_TRUE(control_->GetDeviceState());
    tree_.Unplug("1-2");
    control_->OnDevMsg(other);
    EXPECT_FALSE(control_->GetDeviceState());
    EXPECT_EQ(control_->PortCounter(), 0);
}

// Each row builds its own tree, registry and system. The eject callback removes AutoRun, which
// ends the eject after one round. Setup runs from the volume only when Install.ini is complete and
// its version is newer than the registry's, or when none is recorded. A part above 999 in either
// version stops the install.
TEST_F(DeviceControlTest, ClientInstalledFromTheCdOnlyWhenNewer)
{
    struct Case {
        const char* what;
        std::string installIni;
        const char* installed;  // registry value, null: none
        bool installs;
    };
    const Case cases[] = {
        {"newer", InstallIni("2.0.0.1"), "2.0.0.0", true},
        {"equal", InstallIni("2.0.0.0"), "2.0.0.0", false},
        {"older", InstallIni("1.9"), "2.0.0.0", false},
        {"none installed", InstallIni("1.0"), nullptr, true},
        {"Install.ini without [Precess1]", InstallIni("2.0.0.1", false), "2.0.0.0", false},
        {"no Install.ini", "", "2.0.0.0", false},
        {"a version part above 999", InstallIni("2.0.0.1000"), "2.0.0.0", false},
        {"an installed version part above 999", InstallIni("2.0.0.1"), "2.1000", false},
    };
    for (const auto& c : cases) {
        CardTree tree;
        tree.PlugCd("TolvexMobile CD", c.installIni);
        kovra::sys::Registry registry(tree.dir / "registry.ini");
        if (c.installed) registry.SetString(kClientKey, "version", c.installed);
        test::FakeSystem system;
        system.onEject = [&](int) {
            std::filesystem::remove(tree.mountPoint + "/AutoRun");
            return true;
        };
        test::SteppingClock clock;
        DeviceControl control(config_, tree.dir / "drivers", system, registry, tree.paths, clock);
        EXPECT_TRUE(control.EjectZandorCD(tree.mountPoint)) << c.what;
        bool installed = !system.started.empty() && system.started[0].program == tree.mountPoint + "/Setup";
        EXPECT_EQ(installed, c.installs) << c.what;
        if (installed) EXPECT_EQ(system.started[0].folder, tree.mountPoint);
        EXPECT_EQ(system.ejectRounds, 1) << c.what;
        EXPECT_EQ(system.lastEjectNode, (tree.paths.devRoot / "sr0").string());
    }
}

// AutoRun vanishes at round 1, at round 3, or never. The control keeps ejecting until it is gone
// and returns false after the time limit. Seven rounds of 1.15 s make 8.05 s, the first total
// above 8 s.
TEST_F(DeviceControlTest, EjectRoundsAndTimeOut)
{
    struct Case {
        int goneAtRound;  // 0: never
        bool ejected;
    };
    for (const Case c : {Case{1, true}, Case{3, true}, Case{0, false}}) {
        CardTree tree;
        tree.PlugCd("TolvexMobile CD");
        test::FakeSystem system;
        system.onEject = [&](int round) {
            if (round == c.goneAtRound) std::filesystem::remove(tree.mountPoint + "/AutoRun");
            return true;
        };
        test::SteppingClock clock;
        DeviceControl control(config_, tree.dir / "drivers", system, registry_, tree.paths, clock);
        EXPECT_EQ(control.EjectZandorCD(tree.mountPoint), c.ejected) << c.goneAtRound;
        if (c.ejected) {
            EXPECT_EQ(system.ejectRounds, c.goneAtRound);
        } else {
            // Rounds of 1.15 s until more than 8 s have passed.
            EXPECT_EQ(system.ejectRounds, 7);
            EXPECT_GT(clock.elapsedMs(), 8000);
            EXPECT_LT(clock.elapsedMs(), 9500);
        }
    }
}

// A disc with a foreign label is not the card's CD, and neither is the card's label on a USB drive
// with another product id. The control must not name such a volume, start or end any process, or
// eject it.
TEST_F(DeviceControlTest, OnlyTheCardsOwnVolumeIsTouched)
{
    struct Case {
        const char* what;
        std::string label;
        std::string productId;
    };
    const Case cases[] = {
        {"label without DRV_PRODUCT", "OTHER DISC", "0700"},
        {"another USB drive with the card's label", "TolvexMobile CD", "0123"},
    };
    for (const auto& c : cases) {
        CardTree tree;
        tree.PlugCd(c.label, InstallIni("9.9"), c.productId);
        test::FakeSystem system;
        system.processes = {{200, tree.mountPoint + "/AutoRun"}};
        test::SteppingClock clock;
        DeviceControl control(config_, tree.dir / "drivers", system, registry_, tree.paths, clock);
        control.RunInline();
        DeviceNotification n;
        n.type = DeviceNotification::Type::Volume;
        n.mountPoint = tree.mountPoint;
        control.OnDevMsg(n);
        EXPECT_FALSE(control.EjectZandorCD(tree.mountPoint)) << c.what;
        EXPECT_EQ(control.GetZandorCD(), "") << c.what;
        EXPECT_TRUE(system.started.empty()) << c.what;
        EXPECT_TRUE(system.terminated.empty()) << c.what;
        EXPECT_EQ(system.ejectRounds, 0) << c.what;
    }
}

// Only the process whose executable is the AutoRun file on this volume is ended, matched without
// regard to case. After that the volume is ejected and Setup runs from it.
TEST_F(DeviceControlTest, VolumeArrivalEndsTheAutorunProgramOnThatVolumeAndEjects)
{
    tree_.PlugCd("TolvexMobile CD", InstallIni("1.0"));
    system_.processes = {
        {100, "/usr/bin/AutoRun"},             // same name elsewhere: left alone
        {101, tree_.mountPoint + "/autorun"},  // names compare without case
        {102, tree_.mountPoint + "/sub/Other"},
    };
    system_.onEject = [&](int) {
        std::filesystem::remove(tree_.mountPoint + "/AutoRun");
        return true;
    };
    DeviceNotification n;
    n.type = DeviceNotification::Type::Volume;
    n.mountPoint = tree_.mountPoint;
    control_->OnDevMsg(n);
    ASSERT_FALSE(system_.terminated.empty());
    for (pid_t pid : system_.terminated) EXPECT_EQ(pid, 101);
    EXPECT_EQ(system_.ejectRounds, 1);
    ASSERT_FALSE(system_.started.empty());
    EXPECT_EQ(system_.started[0].program, tree_.mountPoint + "/Setup");
}

// A product 0700 arrival makes the control wait 5 s on the clock before it finds the card's
// mounted volume and ejects it.
TEST_F(DeviceControlTest, UsbArrivalInCdModeFindsTheVolumeAfterFiveSeconds)
{
    tree_.PlugCd("TolvexMobile CD");
    system_.onEject = [&](int) {
        std::filesystem::remove(tree_.mountPoint + "/AutoRun");
        return true;
    };
    control_->OnDevMsg(UsbArrival("0700"));
    EXPECT_GE(clock_.elapsedMs(), 5000);
    EXPECT_EQ(system_.ejectRounds, 1);
}

// The card in CD mode arrives, then its volume: the protect thread stands
// down once a volume thread has taken the volume, also when that thread ran
// to its end before the protect thread got going (then it never sees it
// running).
TEST_F(DeviceControlTest, AVolumeThreadThatEndedBeforeTheProtectThreadGetsGoingStandsItDown)
{
    tree_.PlugCd("TolvexMobile CD");
    system_.processes = {{101, tree_.mountPoint + "/AutoRun"}};
    system_.onEject = [](int) { return false; };  // the volume stays
    std::vector<std::function<void()>> threads;
    // The starter queues threads instead of running them, so the test picks their order:
    // threads[0] comes from the USB arrival and threads[1] from the volume.
    control_->SetThreadStarter([&](std::function<void()> fn) { threads.push_back(std::move(fn)); });
    control_->OnDevMsg(UsbArrival("0700"));
    DeviceNotification volume;
    volume.type = DeviceNotification::Type::Volume;
    volume.mountPoint = tree_.mountPoint;
    control_->OnDevMsg(volume);
    ASSERT_EQ(threads.size(), 2u);
    threads[1]();  // the volume thread, to its end: the autorun program ended, the eject tried
    const int rounds = system_.ejectRounds;
    EXPECT_GT(rounds, 0);
    const std::size_t ended = system_.terminated.size();
    EXPECT_GT(ended, 0u);
    threads[0]();  // the protect thread only now
    // No further rounds or terminations follow, so the protect thread did nothing once the volume
    // had been taken.
    EXPECT_EQ(system_.ejectRounds, rounds);
    EXPECT_EQ(system_.terminated.size(), ended);
}

TEST_F(DeviceControlTest, StartFindsTheCdAndThePorts)
{
    // At start the card's CD is ejected; a card with its ports is usable.
    tree_.PlugCd("TolvexMobile CD");
    system_.onEject = [&](int) {
        std::filesystem::remove(tree_.mountPoint + "/AutoRun");
        return true;
    };
    // The first call ejects the CD found at start and finds no ports. After PlugPorts, the second
    // call finds the three ports and marks the card usable.
    control_->InitDeviceStatus();
    EXPECT_EQ(system_.ejectRounds, 1);
    EXPECT_FALSE(control_->GetDeviceState());  // no ports within 10 s
    tree_.PlugPorts();
    control_->InitDeviceStatus();
    EXPECT_TRUE(control_->GetDeviceState());
}

TEST_F(DeviceControlTest, AutorunOfConfiguredDrivesReenabled)
{
    registry_.SetDword("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer",
                       "NoDriveAutoRun", 0xFF);
    // The replacement keeps the newline so the drive list stays on its own line. 0xFF with bit 4
    // (0x10) cleared gives 0xEF.
    Configure({{"AutoRun=1\n", "AutoRun=1\nZandorCDDriver=x;E;F\n"}});
    control_->InitDeviceStatus();
    EXPECT_EQ(registry_.GetDword("HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer",
                                 "NoDriveAutoRun"),
              0xEFu);  // bit of E (4) cleared, F (5) kept
}

}  // namespace
}  // namespace monitor
