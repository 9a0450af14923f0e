/*
 * Tests the modem upkeep pieces: choosing a modem's port by description and number, the check
 * period derived from Elapse, the upkeep steps that start Driverinstall through a HelperRunner,
 * DeviceControl's periodic check thread, and parsing and running Driverinstall's argument. The
 * fixture builds a ModemUpkeep over a fake system and a stepping clock, so each helper start is
 * recorded in system_.started instead of run, and waits pass without real time. Outcomes are read
 * back from the registry file, the peers folder or captured traces.
 */
#include "ModemUpkeep.h"

#include "CardTree.h"
#include "DeviceControl.h"
#include "DriverInstall.h"
#include "PppPeers.h"
#include "PppdOptionCheck.h"
#include "Registry.h"
#include "Trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fstream>
#include <sstream>
#include <thread>

namespace monitor {
namespace {

using test::ConfigText;

// A port as the port listing reports it: the tty name, its /dev path and its description.
PortDevice Port(const std::string& tty, const std::string& description)
{
    PortDevice p;
    p.name = tty;
    p.portName = "/dev/" + tty;
    p.description = description;
    return p;
}

// A modem section holding only the two fields GetModemPort reads.
ModemConfig Modem(const std::string& desc, int index)
{
    ModemConfig m;
    m.PsPortDesc = desc;
    m.PsPortIndex = index;
    return m;
}

TEST(ModemPort, ThePsPortIndexThPortInAscendingNumber)
{
    // Ports whose description matches PsPortDesc, regardless of case, are ordered by the number in
    // their name. Of two ports with the same number, the later one in the list is kept, and a name
    // without a number is left out. Here that leaves ttyACM4, then ttyUSB10.
    const std::vector<PortDevice> ports = {
        Port("ttyUSB10", "TolvexMobile Modem"), Port("ttyUSB4", "TolvexMobile Modem"), Port("ttyUSB2", "Other"),
        Port("ttyACM4", "TolvexMobile Modem"),  // same number: the later one
        Port("ttyS", "TolvexMobile Modem"),     // no number
    };
    struct Case {
        int index;
        const char* port;
    };
    // PsPortIndex counts from 1: index 3 is past the two kept ports and index 0 is before them, so
    // both give an empty path.
    for (const Case c : {Case{1, "/dev/ttyACM4"}, Case{2, "/dev/ttyUSB10"}, Case{3, ""}, Case{0, ""}})
        EXPECT_EQ(GetModemPort(Modem("tolvexmobile modem", c.index), ports), c.port) << c.index;
    // Two ports COM10 and COM4 with PsPortIndex 2 give COM10.
    EXPECT_EQ(GetModemPort(Modem("tolvexmobile modem", 2),
                           {Port("ttyUSB10", "TolvexMobile Modem"), Port("ttyUSB4", "TolvexMobile Modem")}),
              "/dev/ttyUSB10");
}

TEST(ModemCheck, PeriodFromElapse)
{
    // The cases follow periods counted in 100 ms steps. Elapse is clamped to between 0 and a day,
    // divided by 100 and raised to at least 60 steps. The next period is one step more and the
    // first period two steps more. For 6050 that is 60 steps, so 6100 and 6200; for 6100 it is 61
    // steps, so 6200 and 6300.
    struct Case {
        int elapse;
        int first;
        int next;
    };
    // Elapse 30000: about every 30.1 s; Elapse 1000: about every 6.1 s (at least 60 steps).
    // Any Elapse above a day counts as a day; a negative one as 0.
    for (const Case c :
         {Case{30000, 30200, 30100}, Case{1000, 6200, 6100}, Case{0, 6200, 6100}, Case{6050, 6200, 6100},
          Case{6100, 6300, 6200}, Case{86400000, 86400200, 86400100}, Case{2147483647, 86400200, 86400100},
          Case{2147483600, 86400200, 86400100}, Case{-2147483647 - 1, 6200, 6100}, Case{-5000, 6200, 6100}})
        EXPECT_EQ(DeviceControl::CheckPeriods(c.elapse), std::make_pair(c.first, c.next)) << c.elapse;
}

class ModemUpkeepTest : public ::testing::Test {
protected:
    // registry_ and runner_ are built from members declared before them (dir_, system_, clock_),
    // so the order of the member declarations must stay as it is.
    ModemUpkeepTest() : registry_(dir_ / "registry.ini"), runner_(system_, clock_, nullptr) {}

    void SetUp() override
    {
        std::string error;
        // The monitor's own configuration from the shared test text; config_.modems[0] is the
        // modem the tests below use.
        ASSERT_TRUE(ParseMonitorConfig(ConfigText(), &config_, &error)) << error;
        // Config.ini points the peers folder into the temporary folder, where the dial-up entries
        // are read and written.
        test::WriteText(dir_ / "Config.ini", "[Dialup]\nPeersFolder=" + dir_ / "peers" + "\n");
        std::filesystem::create_directories(dir_ / "peers");
        // ttyUSB7 is the port the cases below expect for the first modem; ttyUSB8 is a second port
        // beside it.
        ports_ = {Port("ttyUSB7", "TolvexMobile Wireless Device"), Port("ttyUSB8", "Tolvex Mobile Qel8820 VCOM")};
        // The port listing is a lambda over ports_, so a test that changes ports_ changes what the
        // next upkeep call sees.
        upkeep_ =
            std::make_unique<ModemUpkeep>(config_, dir_ / "drivers", registry_, runner_, [this] { return ports_; });
    }

    // The first argument of each recorded helper start, in start order, or an empty string for a
    // start without arguments.
    std::vector<std::string> Runs() const
    {
        std::vector<std::string> out;
        for (const auto& s : system_.started) out.push_back(s.args.empty() ? "" : s.args[0]);
        return out;
    }

    test::TempDir dir_;
    kovra::sys::Registry registry_;
    test::FakeSystem system_;
    test::SteppingClock clock_;
    HelperRunner runner_;
    MonitorConfig config_;
    std::vector<PortDevice> ports_;
    std::unique_ptr<ModemUpkeep> upkeep_;
};

TEST_F(ModemUpkeepTest, AdaptModemByTheRecordedModem)
{
    const std::string guid = config_.MODEM_CLASS_GUID;
    const ModemConfig& m = config_.modems[0];
    struct Case {
        const char* what;
        std::function<void()> setUp;
        std::vector<std::string> runs;
    };
    // A recorded modem counts only when it sits on the expected port and is listed under the
    // modem's name. Otherwise AdaptModem reinstalls it on port 7 ("007…") and then writes the dial
    // entries ("1…"). The upper-case hardware ID in the second case still counts as recorded.
    const std::vector<Case> cases = {
        {"no modem recorded", [] {}, {"007TolvexMobile", "1TolvexMobile"}},
        {"on its expected port and listed",
         [&] { RecordModem(registry_, guid, "TOLVEX\\QEL8820_MODEM", "/dev/ttyUSB7", "TolvexMobile Wireless Modem"); },
         {}},
        {"on its port but not listed under its name",
         [&] { RecordModem(registry_, guid, "tolvex\\qel8820_modem", "/dev/ttyUSB7", "Another Modem"); },
         {"007TolvexMobile", "1TolvexMobile"}},
        {"on COM9 while COM7 is expected",
         [&] { RecordModem(registry_, guid, "tolvex\\qel8820_modem", "/dev/ttyUSB9", "TolvexMobile Wireless Modem"); },
         {"007TolvexMobile", "1TolvexMobile"}},
    };
    for (const auto& c : cases) {
        // Each case starts from an empty modem class key and no recorded starts, so the cases do
        // not see each other's records.
        registry_.DeleteKey(ModemClassKey(guid));
        system_.started.clear();
        c.setUp();
        upkeep_->AdaptModem(m);
        EXPECT_EQ(Runs(), c.runs) << c.what;
        for (const auto& s : system_.started) {
            EXPECT_EQ(s.program, dir_ / "drivers/Driverinstall") << c.what;
            EXPECT_EQ(s.folder, dir_ / "drivers") << c.what;
        }
    }
    // Without its port nothing is reinstalled.
    ports_.clear();
    system_.started.clear();
    registry_.DeleteKey(ModemClassKey(guid));
    // With no ports, the modem port cannot be found, so ReInstallModem returns 0 without starting
    // Driverinstall.
    EXPECT_EQ(upkeep_->ReInstallModem(m), 0);
    EXPECT_TRUE(system_.started.empty());
}

TEST_F(ModemUpkeepTest, DialEntryKeptWithItsNumber)
{
    const std::string peers = dir_ / "peers";
    ras::PeersEntry e{"Qel8820 TD-SCDMA", "/dev/ttyUSB7", 460800, "*99#"};
    std::string error;
    // The entry starts with the number *99# on ttyUSB7, so the call below has a number to change.
    ASSERT_TRUE(ras::WritePeersEntry(peers, e, &error)) << error;

    // A number that differs gets DLphone.
    EXPECT_EQ(upkeep_->CheckDialup("Qel8820 TD-SCDMA", "*98*1#", 1), 1);
    // The rewrite changes only the number; the device stays.
    auto read = ras::ReadPeersEntry(peers, "Qel8820 TD-SCDMA");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->number, "*98*1#");
    EXPECT_EQ(read->device, "/dev/ttyUSB7");

    // An equal number is not rewritten.
    struct stat before {
    }, after{};
    ASSERT_EQ(stat(ras::ChatScriptPath(peers, "Qel8820 TD-SCDMA").c_str(), &before), 0);
    ASSERT_EQ(stat((peers + "/Qel8820 TD-SCDMA").c_str(), &before), 0);
    EXPECT_EQ(upkeep_->CheckDialup("Qel8820 TD-SCDMA", "*98*1#", 1), 1);
    ASSERT_EQ(stat((peers + "/Qel8820 TD-SCDMA").c_str(), &after), 0);
    // Equal inode numbers show that the peers file was left in place and not replaced by a new
    // file.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_TRUE(system_.started.empty());

    // A missing entry is created only with DLsetup.
    EXPECT_EQ(upkeep_->CheckDialup("Missing", "*98*1#", 0), 1);
    // The call above had DLsetup 0: a missing entry still returns 1, but no helper starts.
    EXPECT_TRUE(system_.started.empty());
    EXPECT_EQ(upkeep_->CheckDialup("Missing", "*98*1#", 1), 1);
    // With DLsetup 1, the missing entry is created by one Driverinstall start for the dial
    // entries.
    EXPECT_EQ(Runs(), std::vector<std::string>{"1TolvexMobile"});

    // Names that would leave the peers folder are refused.
    system_.started.clear();
    // A name with a slash or a newline, a dot name, or an empty name returns 0 before any helper
    // is started.
    for (const char* bad : {"../evil", "a/b", ".", "..", "x\ny", ""})
        EXPECT_EQ(upkeep_->CheckDialup(bad, "*98*1#", 1), 0) << bad;
    EXPECT_TRUE(system_.started.empty());
}

// The monitor's log says what the entry's rewrite found: a peers folder that
// other users may write (written all the same) and a link at the chat
// script's name (replaced by a file of the monitor's own; the file it led to
// keeps the old number).
TEST_F(ModemUpkeepTest, DialEntryRewriteWarningsReachTheLog)
{
    const std::string peers = dir_ / "peers";
    const ras::PeersEntry e{"Qel8820 TD-SCDMA", "/dev/ttyUSB7", 460800, "*99#"};
    // The chat script is moved elsewhere with a symbolic link left at its name, and the folder is
    // opened to every user, so the rewrite meets both cases.
    ASSERT_TRUE(ras::WritePeersEntry(peers, e, nullptr));
    const std::string chat = ras::ChatScriptPath(peers, e.entry);
    const std::string elsewhere = dir_ / "elsewhere.chat";
    std::filesystem::rename(chat, elsewhere);
    std::filesystem::create_symlink(elsewhere, chat);
    ASSERT_EQ(chmod(peers.c_str(), 0777), 0);

    // Captures the trace lines written during the call below.
    kovra::trace::TraceCapture trace;
    EXPECT_EQ(upkeep_->CheckDialup(e.entry, "*98*1#", 1), 1);
    const std::string text = trace.joined();
    EXPECT_NE(text.find("CheckDialup: the peers folder " + peers + " can be written by other users"), std::string::npos)
        << text;
    EXPECT_NE(text.find("CheckDialup: " + chat + " is a symbolic link"), std::string::npos) << text;
    auto read = ras::ReadPeersEntry(peers, e.entry);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->number, "*98*1#");
    // The link was replaced by a regular file, and the moved file still dials the old number.
    EXPECT_FALSE(std::filesystem::is_symlink(chat));
    std::stringstream old;
    old << std::ifstream(elsewhere).rdbuf();
    EXPECT_NE(old.str().find("ATD*99#"), std::string::npos) << old.str();
    // Puts the folder back to 0755 after the checks.
    chmod(peers.c_str(), 0755);
}

TEST_F(ModemUpkeepTest, HungHelpersAreEndedAtTheirBound)
{
    const ModemConfig& m = config_.modems[0];
    // -1 polls means the fake helper never exits, so each run lasts until its bound and is then
    // killed.
    system_.runsForPolls = -1;
    EXPECT_EQ(upkeep_->ReInstallModem(m), 1);  // ended after 20 s, counts as done
    EXPECT_EQ(system_.killed.size(), 1u);
    // elapsedMs is cumulative: about 20 s after the reinstall, and about 50 s once the 30 s bound
    // of the entry creation is added.
    EXPECT_GE(clock_.elapsedMs(), 20000);
    EXPECT_LT(clock_.elapsedMs(), 21000);
    EXPECT_EQ(upkeep_->CreateDialEntry(), 0);  // ended after 30 s: not done
    EXPECT_EQ(system_.killed.size(), 2u);
    EXPECT_GE(clock_.elapsedMs(), 50000);
    EXPECT_LT(clock_.elapsedMs(), 52000);

    // A helper that exits after three polls is not killed, and the entry creation counts as done.
    system_.runsForPolls = 3;
    EXPECT_EQ(upkeep_->CreateDialEntry(), 1);
    EXPECT_EQ(system_.killed.size(), 2u);
    // A start that fails makes both calls return 0.
    system_.startFails = true;
    EXPECT_EQ(upkeep_->CreateDialEntry(), 0);
    EXPECT_EQ(upkeep_->ReInstallModem(m), 0);
}

TEST_F(ModemUpkeepTest, DriverinstallOutcomesAreLoggedAsTheyWere)
{
    const ModemConfig& m = config_.modems[0];
    struct Case {
        int status;
        const char* entry;
        const char* modem;
    };
    // 3: the work is done, but the card's udev rule is not where udev reads it.
    for (const Case c :
         {Case{0, "done", "done"},
          Case{3, "dial-up entries written; the card's udev rule is not installed",
               "modem recorded; the card's udev rule is not installed"},
          Case{1, "Driverinstall failed (exit status 1)", "Driverinstall failed (exit status 1)"},
          Case{137, "Driverinstall failed (exit status 137)", "Driverinstall failed (exit status 137)"}}) {
        // Exit status 3 yields the two partial messages, so no trace line says done or failed; any
        // other non-zero status is reported with its number.
        system_.exitStatus = c.status;
        kovra::trace::TraceCapture trace;
        upkeep_->CreateDialEntry();
        upkeep_->ReInstallModem(m);
        const std::string text = trace.joined();
        EXPECT_NE(text.find(std::string("<==CreateDialEntry: ") + c.entry), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("<==ReInstallModem 007TolvexMobile: ") + c.modem), std::string::npos) << text;
        if (c.status != 0) EXPECT_EQ(text.find("done"), std::string::npos) << text;
        if (c.status == 3) {
            EXPECT_EQ(text.find("failed"), std::string::npos) << text;
        }
    }
}

TEST_F(ModemUpkeepTest, OneHelperAtATime)
{
    // Two threads start helpers that run for a while: never two at once.
    tessaly::SystemClock realClock;
    // Counts helpers that have started and not yet been polled; most keeps the highest count seen.
    // Poll answers 0 at once, so each helper ends on its first poll.
    struct Counting : test::FakeSystem {
        std::atomic<int> running{0}, most{0};
        std::mutex m;
        pid_t Start(const std::string& p, const std::vector<std::string>& a, const std::string& f) override
        {
            // This mutex only keeps the counting exact; keeping two starts from overlapping is
            // left to the HelperRunner.
            std::lock_guard<std::mutex> l(m);
            most = std::max(most.load(), ++running);
            return test::FakeSystem::Start(p, a, f);
        }
        std::optional<int> Poll(pid_t pid) override
        {
            std::lock_guard<std::mutex> l(m);
            --running;
            return 0;
        }
    } system;
    test::SteppingClock clock;
    HelperRunner runner(system, clock, nullptr);
    auto work = [&] {
        // Each thread makes 200 runs through the one shared runner.
        for (int i = 0; i < 200; ++i) runner.Run("/x", {}, "/", 1);
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    // A highest count of 1 shows that no start happened while another helper was still unpolled.
    EXPECT_EQ(system.most.load(), 1);
}

TEST_F(ModemUpkeepTest, PeriodicCheckRunsOnlyWhileTheCardIsUsable)
{
    // A card tree with its ports plugged, plus its own Config.ini, registry and virtual clock, so
    // the control thread runs against this tree alone.
    test::CardTree tree;
    tree.PlugPorts();
    test::WriteText(tree.dir / "Config.ini", "[Dialup]\nPeersFolder=" + dir_ / "peers" + "\n");
    tessaly::VirtualClock clock;
    test::FakeSystem system;
    kovra::sys::Registry registry(tree.dir / "registry.ini");
    DeviceControl control(config_, tree.dir / "drivers", system, registry, tree.paths, clock);
    // The card is usable from the start, so the first period ends in a check.
    control.SetDeviceState(true);
    std::thread modem([&] { control.MonitorModemThreadProc(); });
    // Each check shows up as helper starts on the fake system.
    auto checks = [&] { return system.StartedCount(); };
    auto waitChecks = [&](std::size_t n) {
        for (int i = 0; i < 5000 && checks() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return checks();
    };

    // The first period is one step longer.
    ASSERT_TRUE(clock.waitForWaiters(1));
    clock.advance(std::chrono::milliseconds(30199));
    ASSERT_TRUE(clock.waitForWaiters(1));
    EXPECT_EQ(checks(), 0u);
    clock.advance(std::chrono::milliseconds(1));
    // The modem is not recorded: reinstalled, its entry created, and the
    // entry check finds it still missing (the fake helper wrote nothing).
    ASSERT_EQ(waitChecks(3), 3u);
    // The reinstall comes first, with port digits 00, followed by the two dial-entry starts.
    EXPECT_EQ(system.started[0].args[0], "000TolvexMobile");
    EXPECT_EQ(system.started[1].args[0], "1TolvexMobile");
    EXPECT_EQ(system.started[2].args[0], "1TolvexMobile");
    ASSERT_TRUE(clock.waitForWaiters(1));
    // Later periods are 30100 ms, one step shorter than the first.
    clock.advance(std::chrono::milliseconds(30099));
    ASSERT_TRUE(clock.waitForWaiters(1));
    EXPECT_EQ(checks(), 3u);
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_EQ(waitChecks(6), 6u);

    // Not usable: the period passes without a check.
    ASSERT_TRUE(clock.waitForWaiters(1));
    // The state is set while the thread waits, so the two periods that follow end without a start.
    control.SetDeviceState(false);
    clock.advance(std::chrono::milliseconds(30100));
    ASSERT_TRUE(clock.waitForWaiters(1));
    clock.advance(std::chrono::milliseconds(30100));
    ASSERT_TRUE(clock.waitForWaiters(1));
    EXPECT_EQ(checks(), 6u);
    // Stop lets the thread's loop end, so join returns.
    control.Stop();
    modem.join();
}

TEST(DriverInstall, ArgumentForms)
{
    // A second modem section with InstallCMD 12 is added and COUNT raised to 2, so arguments can
    // pick either modem.
    MonitorConfig config;
    ASSERT_TRUE(ParseMonitorConfig(ConfigText({{"COUNT=1", "COUNT=2"}}) +
                                       "[Modem2]\nPsPortDesc=x\nPsPortIndex=1\nModemName=Two\nHardwareID=h2\n"
                                       "InstallCMD=12\nAdaptPort=1\nDLsetup=0\nDLname=Two\nDLphone=*99#\n",
                                   &config, nullptr));
    using K = DriverInstallRequest::Kind;
    struct Case {
        const char* arg;
        K kind;
        int modem;  // index, -1 none
        int port;
    };
    // The digits before the port are a modem's InstallCMD, followed by at least two port digits
    // and the fixed suffix. For example, "1207…" is InstallCMD 12 with port 07, the second modem.
    // "1" with no port digits asks for the dial entries.
    const Case cases[] = {
        {"1TolvexMobile", K::DialEntries, -1, -1},
        {"007TolvexMobile", K::Modem, 0, 7},
        {"0123TolvexMobile", K::Modem, 0, 123},
        {"1207TolvexMobile", K::Modem, 1, 7},
        {"0TolvexMobile", K::Invalid, -1, -1},   // no port digits
        {"07TolvexMobile", K::Invalid, -1, -1},  // one digit only
        {"007Other", K::Invalid, -1, -1},
        {"0x7TolvexMobile", K::Invalid, -1, -1},
        {"", K::Invalid, -1, -1},
    };
    for (const auto& c : cases) {
        auto r = ParseDriverInstallArgument(c.arg, config);
        EXPECT_EQ(r.kind, c.kind) << c.arg;
        if (c.modem >= 0) {
            // The request points at the modem inside config, so the addresses are compared.
            EXPECT_EQ(r.modem, &config.modems[c.modem]) << c.arg;
            EXPECT_EQ(r.portNumber, c.port) << c.arg;
        }
    }
}

TEST(DriverInstall, RecordsTheModemAndWritesTheEntries)
{
    test::TempDir dir;
    MonitorConfig config;
    ASSERT_TRUE(ParseMonitorConfig(ConfigText(), &config, nullptr));
    kovra::sys::Registry registry(dir / "registry.ini");
    std::vector<PortDevice> ports = {Port("ttyUSB7", "TolvexMobile Wireless Device"), Port("ttyUSB8", "VCOM")};
    std::vector<std::string> log;
    // Recording the modem on port 7 writes its hardware ID with /dev/ttyUSB7 and its name under
    // the modem class.
    EXPECT_EQ(RunDriverInstall(ParseDriverInstallArgument("007TolvexMobile", config), config, ports, registry,
                               dir / "peers", &log),
              0);
    EXPECT_EQ(FindModem(registry, config.MODEM_CLASS_GUID, "tolvex\\qel8820_modem"), "/dev/ttyUSB7");
    EXPECT_EQ(ModemNames(registry, config.MODEM_CLASS_GUID), std::vector<std::string>{"TolvexMobile Wireless Modem"});
    // No port of that number with the modem's description.
    EXPECT_EQ(RunDriverInstall(ParseDriverInstallArgument("008TolvexMobile", config), config, ports, registry,
                               dir / "peers", &log),
              1);

    // The peers folder is created before the entries are written into it.
    std::filesystem::create_directories(dir / "peers");
    EXPECT_EQ(RunDriverInstall(ParseDriverInstallArgument("1TolvexMobile", config), config, ports, registry,
                               dir / "peers", &log),
              0);
    auto entry = ras::ReadPeersEntry(dir / "peers", "Qel8820 TD-SCDMA");
    ASSERT_TRUE(entry);
    // The entry's device is the port carrying the modem's description, not ttyUSB8.
    EXPECT_EQ(entry->device, "/dev/ttyUSB7");
    EXPECT_EQ(entry->number, "*98*1#");
    // Without the modem's port no entry can be written.
    EXPECT_EQ(RunDriverInstall(ParseDriverInstallArgument("1TolvexMobile", config), config, {}, registry, dir / "peers",
                               &log),
              1);
}

// Every (re)install writes the entry again: the lines its user added to the
// peers file stay, and the real pppd accepts the file.
TEST(DriverInstall, RewriteKeepsTheUsersLinesAndPppdAcceptsTheEntry)
{
    test::TempDir dir;
    MonitorConfig config;
    ASSERT_TRUE(ParseMonitorConfig(ConfigText(), &config, nullptr));
    kovra::sys::Registry registry(dir / "registry.ini");
    ras::testing::PtyPort modem;
    ASSERT_FALSE(modem.Path().empty());
    PortDevice port;
    // Drops the first five characters, the "/dev/" of the pty path, so the name matches what a
    // listed port carries.
    port.name = modem.Path().substr(5);
    port.portName = modem.Path();
    port.description = "TolvexMobile Wireless Device";
    const std::string peers = dir / "peers";
    std::filesystem::create_directories(peers);
    const std::string file = peers + "/Qel8820 TD-SCDMA";
    auto install = [&] {
        return RunDriverInstall(ParseDriverInstallArgument("1TolvexMobile", config), config, {port}, registry, peers,
                                nullptr);
    };
    ASSERT_EQ(install(), 0);
    // Lines a user adds after the first install; the two later installs must keep each of them
    // exactly once.
    std::ofstream(file, std::ios::app) << "user \"web\"\nmtu 1400\n";
    ASSERT_EQ(install(), 0);
    ASSERT_EQ(install(), 0);
    std::stringstream text;
    text << std::ifstream(file).rdbuf();
    for (const char* line : {"user \"web\"\n", "mtu 1400\n"}) {
        const auto at = text.str().find(line);
        ASSERT_NE(at, std::string::npos) << line << text.str();
        EXPECT_EQ(text.str().find(line, at + 1), std::string::npos) << line << text.str();
    }
    // The peers file is handed to pppd's own option check; the test is skipped where that check
    // cannot run.
    const auto check = ras::testing::RunPppdOptionCheck(file);
    if (!check.ran) GTEST_SKIP() << check.skipped;
    EXPECT_EQ(check.exitCode, 0) << check.output << text.str();
}

}  // namespace
}  // namespace monitor
