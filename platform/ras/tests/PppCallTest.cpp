// pppd runs against tools/fake-pppd: the dial states, failures, drops and hang-ups.
#include "PppCall.h"
#include "PppLinks.h"
#include "PppPeers.h"
#include "RasStates.h"
#include "Spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string kFakePppd = std::string(KOVRA_TOOLS_DIR) + "/fake-pppd";
const std::string kScenarios = std::string(KOVRA_SOURCE_DIR) + "/tools/fake-pppd/scenarios/";

// Records the notifications of one call.
struct Recorder {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<unsigned, unsigned>> events;

    ras::DialNotifier Notifier()
    {
        return [this](unsigned state, unsigned error) {
            std::lock_guard<std::mutex> lock(mutex);
            events.emplace_back(state, error);
            cv.notify_all();
        };
    }
    // Waits (bounded, real time: fake-pppd is another process) for an event.
    bool WaitFor(std::function<bool(unsigned, unsigned)> pred)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 20s, [&] {
            for (auto& e : events)
                if (pred(e.first, e.second)) return true;
            return false;
        });
    }
    bool WaitState(unsigned state)
    {
        return WaitFor([state](unsigned s, unsigned e) { return s == state && e == 0; });
    }
    bool WaitError()
    {
        return WaitFor([](unsigned, unsigned e) { return e != 0; });
    }
    std::vector<std::pair<unsigned, unsigned>> Events()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

// What one call reported: its notifications and its lines. Shared with the
// call's reader thread, which may outlive a check that failed.
struct CallLog {
    Recorder rec;
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> lines;

    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
    bool WaitLastLine(const std::string& line)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 20s, [&] { return !lines.empty() && lines.back() == line; });
    }
};

class FakePppd : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kovra-pppd.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        for (const char* d : {"peers", "run", "sys/class/net"}) fs::create_directories(root_ + "/" + d);
        ASSERT_TRUE(ras::WritePeersEntry(root_ + "/peers", {"Kovra", "/dev/ttyUSB0", 460800, "*98*1#"}, nullptr));
        setenv("FAKE_PPPD_ROOT", root_.c_str(), 1);
        settings_.pppdPath = kFakePppd;
        settings_.peersDir = root_ + "/peers";
        settings_.runDir = root_ + "/run";
        settings_.sysfsRoot = root_ + "/sys";
    }
    void TearDown() override
    {
        if (call_) call_->HangUp({200ms, 5000ms});
        for (auto& call : calls_) call->HangUp({200ms, 5000ms});
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void Scenario(const std::string& name) { setenv("FAKE_PPPD_SCENARIO", (kScenarios + name).c_str(), 1); }
    std::shared_ptr<ras::PppCall> Dial(const std::string& entry = "Kovra")
    {
        std::string error;
        auto call = ras::PppCall::Start(settings_, entry, rec_.Notifier(), &error, clock_);
        EXPECT_TRUE(call) << error;
        return call;
    }
    // A call whose notifications and lines go to log (ended at the end).
    std::shared_ptr<ras::PppCall> DialLogged(const std::shared_ptr<CallLog>& log, ras::EndAsked endAsked = {})
    {
        std::string error;
        auto call = ras::PppCall::Start(
            settings_, "Kovra", [log](unsigned state, unsigned err) { log->rec.Notifier()(state, err); }, &error,
            clock_,
            [log](const std::string& line) {
                std::lock_guard<std::mutex> lock(log->mutex);
                log->lines.push_back(line);
                log->cv.notify_all();
            },
            std::move(endAsked));
        EXPECT_TRUE(call) << error;
        if (call) calls_.push_back(call);
        return call;
    }
    std::vector<std::string> RecordedArgv()
    {
        std::ifstream in(root_ + "/argv");
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    std::string root_;
    ras::PppSettings settings_;
    Recorder rec_;
    tessaly::VirtualClock clock_;
    std::shared_ptr<ras::PppCall> call_;
    std::vector<std::shared_ptr<ras::PppCall>> calls_;
};

TEST_F(FakePppd, ConnectsThroughTheStatesAndHangsUp)
{
    Scenario("connect.scenario");
    call_ = Dial();
    ASSERT_TRUE(call_);
    ASSERT_TRUE(rec_.WaitState(ras::kStateConnected));
    std::vector<unsigned> states;
    for (auto& [s, e] : rec_.Events()) {
        EXPECT_EQ(e, 0u);
        states.push_back(s);
    }
    EXPECT_EQ(states, (std::vector<unsigned>{0, 1, 2, 3, 5, 14, 0x2000}));
    EXPECT_TRUE(call_->Connected());
    EXPECT_EQ(call_->Interface(), "ppp0");

    // The exact command line, without a shell and with no secret on it: the
    // peers folder is not pppd's own, so the file is named.
    EXPECT_EQ(RecordedArgv(),
              (std::vector<std::string>{kFakePppd, "file", settings_.peersDir + "/Kovra", "nodetach", "logfd", "2"}));

    // The live link and its counters are there before "connected" was
    // reported, and its interface is up.
    auto link = ras::FindPppLink(settings_.runDir, "Kovra", kFakePppd);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->pid, call_->Pid());
    EXPECT_EQ(link->interface, "ppp0");
    EXPECT_TRUE(ras::ReadTrafficCounters(settings_.sysfsRoot, "ppp0"));
    EXPECT_TRUE(ras::InterfaceUp(settings_.sysfsRoot, "ppp0"));

    ASSERT_TRUE(call_->HangUp());
    EXPECT_EQ(call_->ExitStatus(), 5);
    ASSERT_TRUE(rec_.WaitState(ras::kStateDisconnected));
    EXPECT_FALSE(ras::FindPppLink(settings_.runDir, "Kovra", kFakePppd));
    EXPECT_FALSE(fs::exists(settings_.sysfsRoot + "/class/net/ppp0"));
}

TEST_F(FakePppd, FailuresReportTheLastStateAndPppdsExitStatus)
{
    struct Case {
        const char* scenario;
        unsigned state;
        unsigned error;
        const char* explanation;  // pppd's first line that says why
    } cases[] = {
        {"fail-connect.scenario", ras::kStateConnectDevice, 8, "Connect script failed"},
        {"fail-negotiation.scenario", ras::kStateAuthenticate, 10, "LCP: timeout sending Config-Requests"},
        {"fail-auth.scenario", ras::kStateAuthenticate, 19, "PAP authentication failed"},
        {"auth-required.scenario", ras::kStateConnectDevice, 1, "The remote system is required to authenticate itself"},
        // The card's tty went between the dial's check and pppd's start.
        {"card-removed.scenario", ras::kStateConnectDevice, 2,
         "In file /etc/ppp/peers/Kovra: unrecognized option '/dev/ttyUSB0'"},
    };
    for (const auto& c : cases) {
        Recorder rec;
        Scenario(c.scenario);
        std::string error;
        auto call = ras::PppCall::Start(settings_, "Kovra", rec.Notifier(), &error, clock_);
        ASSERT_TRUE(call) << error;
        ASSERT_TRUE(rec.WaitError()) << c.scenario;
        auto events = rec.Events();
        EXPECT_EQ(events.back(), std::make_pair(c.state, c.error)) << c.scenario;
        for (auto& [s, e] : events) EXPECT_NE(s, ras::kStateConnected) << c.scenario;
        EXPECT_TRUE(call->Ended());
        EXPECT_EQ(call->Explanation(), c.explanation) << c.scenario;
        EXPECT_FALSE(ras::FindPppLink(settings_.runDir, "Kovra", kFakePppd)) << c.scenario;
    }
}

TEST_F(FakePppd, MissingPeersFileFailsAsAnOptionError)
{
    Scenario("connect.scenario");
    fs::remove(settings_.peersDir + "/Kovra");
    call_ = Dial();
    ASSERT_TRUE(call_);
    ASSERT_TRUE(rec_.WaitError());
    EXPECT_EQ(rec_.Events().back().second, 2u);
}

TEST_F(FakePppd, BadEntryOrMissingPppdIsRefusedAtOnce)
{
    std::string error;
    EXPECT_FALSE(ras::PppCall::Start(settings_, "../etc/x", rec_.Notifier(), &error, clock_));
    EXPECT_FALSE(error.empty());
    settings_.pppdPath = root_ + "/no-such-pppd";
    error.clear();
    EXPECT_FALSE(ras::PppCall::Start(settings_, "Kovra", rec_.Notifier(), &error, clock_));
    EXPECT_NE(error.find("no-such-pppd"), std::string::npos);
    EXPECT_TRUE(rec_.Events().empty());
}

TEST_F(FakePppd, LinkDropIsADisconnection)
{
    Scenario("drop.scenario");
    call_ = Dial();
    ASSERT_TRUE(call_);
    ASSERT_TRUE(rec_.WaitState(ras::kStateDisconnected));
    EXPECT_EQ(call_->ExitStatus(), 16);
    for (auto& [s, e] : rec_.Events()) EXPECT_EQ(e, 0u);
    EXPECT_FALSE(ras::FindPppLink(settings_.runDir, "Kovra", kFakePppd));
}

// As pppd does at a link's end: "Connection terminated." and its pid file
// goes at once; then it waits for its ip-down script and exits, the interface
// going with the process. A signal during that wait ends the wait (and the
// script, which then does not run to its end), logged as pppd logs it.
TEST_F(FakePppd, PidFileGoesWithTheLinkBeforePppdExits)
{
    const struct {
        int signal;
        const char* line;
    } cases[] = {{SIGTERM, "Terminating on signal 15"}, {SIGHUP, "Hangup (SIGHUP)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        Scenario("ip-down.scenario");
        auto log = std::make_shared<CallLog>();
        auto call = DialLogged(log);
        ASSERT_TRUE(call);
        ASSERT_TRUE(log->rec.WaitState(ras::kStateConnected));
        ASSERT_TRUE(ras::FindPppLink(settings_.runDir, "Kovra", kFakePppd));
        ::kill(call->Pid(), SIGTERM);
        ASSERT_TRUE(log->WaitLastLine("Connection terminated."));
        const std::string pidFile = ras::PidFilePath(settings_.runDir, "Kovra");
        for (int i = 0; i < 2000 && fs::exists(pidFile); ++i) std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(fs::exists(pidFile));
        EXPECT_FALSE(call->Ended());
        EXPECT_TRUE(call->LinkEnded());
        EXPECT_TRUE(ras::ProcessAlive(call->Pid()));
        EXPECT_TRUE(fs::exists(settings_.sysfsRoot + "/class/net/ppp0"));

        ::kill(call->Pid(), c.signal);
        ASSERT_TRUE(call->WaitEnded(20s));
        EXPECT_EQ(call->ExitStatus(), 5);
        EXPECT_FALSE(fs::exists(settings_.sysfsRoot + "/class/net/ppp0"));
        EXPECT_FALSE(fs::exists(settings_.runDir + "/ip-down.done"));  // the script was cut short
        EXPECT_EQ(log->Lines().back(), c.line);
    }
}

// A hang-up sends pppd one SIGTERM: a second hang-up meanwhile, or one after
// pppd has ended its link by itself, only waits. pppd's wait for its ip-down
// script runs to its end, and pppd's account of the link is kept.
TEST_F(FakePppd, HangUpSignalsPppdOnceAndLetsItsScriptsFinish)
{
    struct Case {
        const char* what;
        bool dropsByItself;  // else the hang-up ends it
    } cases[] = {{"hang-up, a second one meanwhile", false}, {"pppd's own hang-up, then a hang-up", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        fs::remove(settings_.runDir + "/ip-down.done", ec);
        const std::string scenario = root_ + "/case.scenario";
        {
            std::ofstream out(scenario);
            out << "ip-down 1500\ncounters 1000 500\n"
                   "log 10 Serial connection established.\nlog 0 Using interface ppp0\n"
                   "log 0 Connect: ppp0 <--> /dev/ttyUSB0\nlog 10 local  IP address 10.64.64.64\n";
            if (c.dropsByItself)
                out << "log 300 Modem hangup\nlog 0 Connect time 0.1 minutes.\n"
                       "log 0 Sent 0 bytes, received 0 bytes.\nlog 0 Connection terminated.\nexit 0 16\n";
            else
                out << "wait\n";
        }
        setenv("FAKE_PPPD_SCENARIO", scenario.c_str(), 1);
        auto log = std::make_shared<CallLog>();
        auto call = DialLogged(log);
        ASSERT_TRUE(call);
        ASSERT_TRUE(log->rec.WaitState(ras::kStateConnected));
        if (c.dropsByItself) {
            for (int i = 0; i < 2000 && !call->LinkEnded(); ++i) std::this_thread::sleep_for(5ms);
            ASSERT_TRUE(call->LinkEnded());
            EXPECT_TRUE(call->HangUp());
        } else {
            // The counters move while the link is up; pppd counts from IPCP up.
            const std::string stats = settings_.sysfsRoot + "/class/net/ppp0/statistics/";
            std::ofstream(stats + "rx_bytes") << 43000 << "\n";
            std::ofstream(stats + "tx_bytes") << 9500 << "\n";
            auto second = std::async(std::launch::async, [&] {
                for (int i = 0; i < 2000 && !call->LinkEnded(); ++i) std::this_thread::sleep_for(1ms);
                return call->HangUp();
            });
            EXPECT_TRUE(call->HangUp());
            ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
            EXPECT_TRUE(second.get());
            ASSERT_TRUE(call->LinkFigures());
            EXPECT_EQ(call->LinkFigures()->received, 42000u);
            EXPECT_EQ(call->LinkFigures()->sent, 9000u);
        }
        EXPECT_TRUE(call->Ended());
        EXPECT_TRUE(fs::exists(settings_.runDir + "/ip-down.done"));
        EXPECT_EQ(call->ExitStatus(), c.dropsByItself ? 16 : 5);
        const auto lines = log->Lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "Terminating on signal 15"), c.dropsByItself ? 0 : 1)
            << ::testing::PrintToString(lines);
    }
}

TEST_F(FakePppd, IgnoredSigtermEndsWithSigkillAfterTheBound)
{
    Scenario("ignore-term.scenario");
    call_ = Dial();
    ASSERT_TRUE(call_);
    ASSERT_TRUE(rec_.WaitState(ras::kStateConnected));
    auto hangUp = std::async(std::launch::async, [&] { return call_->HangUp({5000ms, 2000ms}); });
    ASSERT_TRUE(clock_.waitForWaiters(1));
    // Before the bound SIGTERM alone does nothing.
    EXPECT_EQ(hangUp.wait_for(200ms), std::future_status::timeout);
    EXPECT_FALSE(call_->Ended());
    clock_.advance(5000ms);
    ASSERT_EQ(hangUp.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(hangUp.get());
    EXPECT_EQ(call_->ExitStatus(), 128 + SIGKILL);
    ASSERT_TRUE(rec_.WaitState(ras::kStateDisconnected));
}

// A hang-up asked while pppd was being started, before there was a call to
// hang up, holds however far pppd got meanwhile: what it wrote, its link up
// included, is logged and not reported, the link is never connected, and its
// end is a failed dial's.
TEST_F(FakePppd, ALinkHungUpWhileItsPppdWasStartingIsNeverConnected)
{
    Scenario("connect.scenario");
    auto log = std::make_shared<CallLog>();
    auto call = DialLogged(log, std::make_shared<std::atomic<bool>>(true));
    ASSERT_TRUE(call);
    ASSERT_TRUE(log->WaitLastLine("secondary DNS address 10.11.12.14"));
    EXPECT_TRUE(ras::InterfaceUp(settings_.sysfsRoot, "ppp0"));  // pppd has the link up
    EXPECT_FALSE(call->Connected());
    EXPECT_TRUE(log->rec.Events().empty());

    ASSERT_TRUE(call->HangUp());
    ASSERT_TRUE(log->rec.WaitError());
    EXPECT_EQ(log->rec.Events(), (std::vector<std::pair<unsigned, unsigned>>{{ras::kStateConnectDevice, 5}}));
    EXPECT_FALSE(ras::FindPppLink(settings_.runDir, "Kovra", kFakePppd));
}

TEST_F(FakePppd, ConnectionStartedByHandIsFoundAndEnded)
{
    Scenario("connect.scenario");
    auto started = kovra::sys::SpawnDetached(kFakePppd, {"call", "Kovra", "nodetach", "logfd", "2"});
    ASSERT_TRUE(started.ok());
    std::optional<ras::PppLink> link;
    for (int i = 0; i < 2000 && !link; ++i) {
        std::this_thread::sleep_for(10ms);
        link = ras::FindPppLink(settings_.runDir, "Kovra", kFakePppd);
        if (link && !ras::InterfaceUp(settings_.sysfsRoot, link->interface)) link.reset();
    }
    ASSERT_TRUE(link);
    EXPECT_EQ(link->pid, started.pid);
    EXPECT_EQ(ras::EnumPppLinks(settings_.runDir, kFakePppd).size(), 1u);
    // Another pppd program name does not make a pppd of it.
    EXPECT_TRUE(ras::EnumPppLinks(settings_.runDir, "/usr/sbin/other").empty());

    tessaly::SystemClock real;
    EXPECT_TRUE(ras::HangUpLink(*link, {10000ms, 2000ms}, real));
    EXPECT_FALSE(ras::FindPppLink(settings_.runDir, "Kovra", kFakePppd));
}

// The live link's files in the run folder and the sysfs tree are read
// without blocking: a FIFO in the place of the interface's flags or a
// counter, or of the pid file, is refused at once and the link is not taken
// as up, counted or found. A pid file that is a symbolic link is not pppd's.
TEST_F(FakePppd, ALinksFilesThatAreNotRegularAreRefusedAtOnce)
{
    Scenario("connect.scenario");
    auto started = kovra::sys::SpawnDetached(kFakePppd, {"call", "Kovra", "nodetach", "logfd", "2"});
    ASSERT_TRUE(started.ok());
    std::optional<ras::PppLink> link;
    for (int i = 0; i < 2000 && !link; ++i) {
        std::this_thread::sleep_for(10ms);
        link = ras::FindPppLink(settings_.runDir, "Kovra", kFakePppd);
        if (link && !ras::InterfaceUp(settings_.sysfsRoot, link->interface)) link.reset();
    }
    ASSERT_TRUE(link);
    const std::string net = settings_.sysfsRoot + "/class/net/ppp0";
    const std::string pidFile = ras::PidFilePath(settings_.runDir, "Kovra");
    struct Case {
        const char* what;
        std::string file;
        bool link;  // a symbolic link to a copy in place of a FIFO
        std::function<bool()> refused;
    } cases[] = {
        {"flags", net + "/flags", false, [&] { return !ras::InterfaceUp(settings_.sysfsRoot, "ppp0"); }},
        {"rx_bytes", net + "/statistics/rx_bytes", false,
         [&] { return !ras::ReadTrafficCounters(settings_.sysfsRoot, "ppp0"); }},
        {"tx_bytes", net + "/statistics/tx_bytes", false,
         [&] { return !ras::ReadTrafficCounters(settings_.sysfsRoot, "ppp0"); }},
        {"pid file", pidFile, false, [&] { return !ras::FindPppLink(settings_.runDir, "Kovra", kFakePppd); }},
        {"pid file a link", pidFile, true, [&] { return !ras::FindPppLink(settings_.runDir, "Kovra", kFakePppd); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string saved = c.file + ".saved";
        fs::rename(c.file, saved);
        if (c.link) {
            fs::copy_file(saved, c.file + ".copy");
            fs::create_symlink(c.file + ".copy", c.file);
        } else {
            ASSERT_EQ(::mkfifo(c.file.c_str(), 0644), 0);
        }
        auto reading = std::async(std::launch::async, c.refused);
        const bool returned = reading.wait_for(10s) == std::future_status::ready;
        if (!returned) {
            // Let the reader that waits in the FIFO go.
            const int fd = ::open(c.file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) ::close(fd);
        }
        EXPECT_TRUE(returned) << "the read waited";
        EXPECT_TRUE(reading.get());
        fs::remove(c.file);
        fs::remove(c.file + ".copy");
        fs::rename(saved, c.file);
        // As it was once the file is back.
        EXPECT_TRUE(ras::FindPppLink(settings_.runDir, "Kovra", kFakePppd));
        EXPECT_TRUE(ras::InterfaceUp(settings_.sysfsRoot, "ppp0"));
        EXPECT_TRUE(ras::ReadTrafficCounters(settings_.sysfsRoot, "ppp0"));
    }
    tessaly::SystemClock real;
    EXPECT_TRUE(ras::HangUpLink(*link, {10000ms, 2000ms}, real));
}

// pppd writes its link's pid file as it starts, before the connect script,
// with the pid alone; the interface's name comes with "Using interface",
// before LCP and the authentication; the interface is up only with IPCP.
TEST_F(FakePppd, PidFileAndInterfaceComeBeforeTheLinkIsUp)
{
    Scenario("stalled.scenario");
    call_ = Dial();
    ASSERT_TRUE(call_);
    ASSERT_TRUE(rec_.WaitState(ras::kStateAuthenticate));
    auto link = ras::FindPppLink(settings_.runDir, "Kovra", kFakePppd);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->interface, "ppp0");
    EXPECT_TRUE(ras::ReadTrafficCounters(settings_.sysfsRoot, "ppp0"));
    EXPECT_FALSE(ras::InterfaceUp(settings_.sysfsRoot, "ppp0"));
    EXPECT_FALSE(call_->Connected());

    // While the connect script runs: the pid alone, no interface.
    Recorder rec;
    Scenario("slow-connect.scenario");
    ASSERT_TRUE(ras::WritePeersEntry(settings_.peersDir, {"Other", "/dev/ttyUSB1", 460800, "*98#"}, nullptr));
    std::string error;
    auto other = ras::PppCall::Start(settings_, "Other", rec.Notifier(), &error, clock_);
    ASSERT_TRUE(other) << error;
    std::optional<ras::PppLink> early;
    for (int i = 0; i < 2000 && !early; ++i) {
        std::this_thread::sleep_for(10ms);
        early = ras::FindPppLink(settings_.runDir, "Other", kFakePppd);
    }
    ASSERT_TRUE(early);
    EXPECT_TRUE(early->interface.empty());
    // A hang-up now kills the connect script: pppd ends with 8, not 5.
    ASSERT_TRUE(other->HangUp({5000ms, 5000ms}));
    ASSERT_TRUE(rec.WaitError());
    EXPECT_EQ(rec.Events().back().second, 8u);
    EXPECT_EQ(other->Explanation(), "Connect script failed");
    EXPECT_FALSE(ras::FindPppLink(settings_.runDir, "Other", kFakePppd));
}

// pppd's own peers folder is dialled by name ("call"), as pppd reads only
// that folder for it.
TEST(PppdArguments, CallForPppdsOwnFolderFileElsewhere)
{
    ras::PppSettings s;
    s.peersDir = "/etc/ppp/peers/";
    EXPECT_EQ(ras::PppdArguments(s, "Kovra"), (std::vector<std::string>{"call", "Kovra", "nodetach", "logfd", "2"}));
    s.peersDir = "/opt/kovra/peers";
    EXPECT_EQ(ras::PppdArguments(s, "TD card"),
              (std::vector<std::string>{"file", "/opt/kovra/peers/TD card", "nodetach", "logfd", "2"}));
}

// A pid file that pppd left behind (killed with SIGKILL) names a pid that a
// later, unrelated process got: no link, and that process is never signalled.
TEST_F(FakePppd, StalePidFileNamingAnotherProcessIsNoLink)
{
    auto sleeper = kovra::sys::SpawnDetached("/bin/sleep", {"30"});
    ASSERT_TRUE(sleeper.ok());
    const std::string pidFile = ras::PidFilePath(settings_.runDir, "Kovra");
    std::ofstream(pidFile) << sleeper.pid << "\nppp0\n";
    EXPECT_FALSE(ras::FindPppLink(settings_.runDir, "Kovra", kFakePppd));
    EXPECT_TRUE(ras::EnumPppLinks(settings_.runDir, kFakePppd).empty());
    // A link taken for it earlier (the same pid, another start) is not signalled.
    ras::PppLink stale{"Kovra", sleeper.pid, "ppp0", 1};
    EXPECT_FALSE(ras::LinkProcessAlive(stale));
    tessaly::SystemClock real;
    EXPECT_TRUE(ras::HangUpLink(stale, {200ms, 200ms}, real));
    EXPECT_TRUE(ras::ProcessAlive(sleeper.pid));

    // A pppd that started after the pid file was written is not its writer.
    Scenario("connect.scenario");
    ASSERT_TRUE(ras::WritePeersEntry(settings_.peersDir, {"Other", "/dev/ttyUSB1", 460800, "*98#"}, nullptr));
    auto started = kovra::sys::SpawnDetached(kFakePppd, {"call", "Other", "nodetach", "logfd", "2"});
    ASSERT_TRUE(started.ok());
    std::this_thread::sleep_for(200ms);
    std::ofstream(pidFile) << started.pid << "\nppp0\n";
    const auto hourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(pidFile, hourAgo);
    EXPECT_FALSE(ras::FindPppLink(settings_.runDir, "Kovra", kFakePppd));
    fs::last_write_time(pidFile, fs::file_time_type::clock::now());
    EXPECT_TRUE(ras::FindPppLink(settings_.runDir, "Kovra", kFakePppd));

    ::kill(sleeper.pid, SIGKILL);
    ::kill(started.pid, SIGTERM);
}

}  // namespace
