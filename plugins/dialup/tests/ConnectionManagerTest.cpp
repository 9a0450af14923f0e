// The connection manager over a scripted AT line and tools/fake-pppd: the
// configure phase on the card, the dial, statistics in the store, limits,
// hang-up and exit.
#include "ConnectionManager.h"

#include "AppLog.h"
#include "Config.h"
#include "KovraStrings.h"
#include "LumoDB.h"
#include "PhoneTestSupport.h"
#include "PppLinks.h"
#include "PppPeers.h"
#include "Spawn.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using CM = CConnectionManager;

namespace {

const std::string kFakePppd = std::string(KOVRA_TOOLS_DIR) + "/fake-pppd";
const std::string kScenarios = std::string(KOVRA_SOURCE_DIR) + "/tools/fake-pppd/scenarios/";

struct Events {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, int>> status;  // (name, type)
    std::vector<std::string> texts;
    std::vector<std::string> profiles;
    std::vector<int> warnings;

    template <class Pred>
    bool Wait(Pred pred, std::chrono::milliseconds bound = 20s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, bound, [&] { return pred(); });
    }
    int Count(int type)
    {
        int n = 0;
        for (auto& s : status)
            if (s.second == type) ++n;
        return n;
    }
};

class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kovra-dialup.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        for (const char* d : {"peers", "run", "sys/class/net"}) fs::create_directories(root_ + "/" + d);
        // The modem port the entry names: the card is there while it exists.
        modemPort_ = root_ + "/ttyUSB0";
        std::ofstream(modemPort_).flush();
        ASSERT_TRUE(ras::WritePeersEntry(root_ + "/peers", {"Kovra", modemPort_, 460800, "*98*1#"}, nullptr));
        setenv("FAKE_PPPD_ROOT", root_.c_str(), 1);
        Scenario("connect.scenario");
        kovra::res::SetLanguage(kovra::res::Language::Chinese);
        config_ = std::make_unique<CConfig>(CConfig::CONFIG_TYPE_INI, root_ + "/Config.ini");
        config_->SetDialConnectionName("Kovra");
        config_->SetPppdPath(kFakePppd);
        config_->SetPeersFolder(root_ + "/peers");
        config_->SetRunFolder(root_ + "/run");
        config_->SetSysfsRoot(root_ + "/sys");
        LumoConfig::TOperationConfig td;
        td.priority = true;
        td.apn = "cmnet";
        td.serviceType = 2;
        td.upRate = 128;
        td.downRate = 384;
        td.pdpType = "IP";
        config_->SetOperationConfig({td});
        db_ = std::make_unique<CLumoDB>(root_ + "/LumoDb.mdb");
    }
    void TearDown() override
    {
        manager_.reset();
        line_.reset();
        kovra::res::FollowLocale();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    void Scenario(const std::string& name) { setenv("FAKE_PPPD_SCENARIO", (kScenarios + name).c_str(), 1); }

    void StartManager(int month = 202612)
    {
        line_ = std::make_unique<FakeLine>();
        line_->primary->setAutoAnswer(true);
        CM::Options o;
        o.config = config_.get();
        o.db = db_.get();
        o.ownFiles = false;
        o.clock = managerClock_ ? managerClock_ : &clock_;
        o.cardFound = [this] { return cardFound_.load(); };
        o.localTime = [this] {
            std::tm tm{};
            tm.tm_year = month_ / 100 - 1900;
            tm.tm_mon = month_ % 100 - 1;
            return tm;
        };
        month_ = month;
        manager_ = std::make_unique<CM>(o);
        manager_->UpdateConnStatus.connect([this](const std::string& n, CM::EConnStatusType t) {
            std::lock_guard<std::mutex> lock(ev_.mutex);
            ev_.status.emplace_back(n, t);
            ev_.cv.notify_all();
        });
        manager_->UpdateStatusString.connect([this](const std::string&, const std::string& t) {
            std::lock_guard<std::mutex> lock(ev_.mutex);
            ev_.texts.push_back(t);
            ev_.cv.notify_all();
        });
        manager_->UpdateProfileString.connect([this](const std::string& t) {
            std::lock_guard<std::mutex> lock(ev_.mutex);
            ev_.profiles.push_back(t);
            ev_.cv.notify_all();
        });
        manager_->UpdateLimitWarning.connect([this](const std::string&, int f) {
            std::lock_guard<std::mutex> lock(ev_.mutex);
            ev_.warnings.push_back(f);
            ev_.cv.notify_all();
            return 0;
        });
        manager_->UpdateCardRemoved.connect([this] { ++cardRemovedTold_; });
        manager_->Start(startWithLine_ ? line_->line.get() : nullptr);
    }

    // Moves the virtual clock on (the monitor's one-second tick, pauses)
    // until pred holds.
    template <class Pred>
    bool AdvanceUntil(Pred pred, int steps = 2000, std::chrono::milliseconds step = 500ms,
                      std::chrono::microseconds pause = 5000us)
    {
        for (int i = 0; i < steps; ++i) {
            {
                std::lock_guard<std::mutex> lock(ev_.mutex);
                if (pred()) return true;
            }
            clock_.advance(step);
            std::this_thread::sleep_for(pause);
        }
        std::lock_guard<std::mutex> lock(ev_.mutex);
        return pred();
    }

    // Waits in real time (bounded) for a condition that no event announces.
    template <class Pred>
    static bool PollFor(Pred pred, std::chrono::milliseconds bound = 10s)
    {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    // Moves the virtual clock in `steps` steps, letting the threads run between them.
    void AdvanceInSteps(int steps, std::chrono::milliseconds step)
    {
        for (int i = 0; i < steps; ++i) {
            clock_.advance(step);
            std::this_thread::sleep_for(20ms);
        }
    }

    // Connected with the session limit at half an hour, then past it: the first
    // warning has come.
    void ConnectedPastTheSessionTimeLimit()
    {
        config_->SetEnableLongestTime(1);
        config_->SetLongestTime(1);  // half an hour
        StartManager();
        DialThroughTheCard();
        ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_UPDATE) >= 1; }));
        AdvanceInSteps(4, std::chrono::milliseconds(1800 * 1000 / 4 + 1000));  // a few monitor ticks
        ASSERT_TRUE(AdvanceUntil([&] { return !ev_.warnings.empty(); }));
    }

    std::vector<std::string> Secondary() { return line_->secondary->commands(); }

    // The configure phase answered by the card; then pppd is started.
    void DialThroughTheCard(const std::string& qosFinal = "OK")
    {
        line_->secondary->clearSent();
        ASSERT_TRUE(manager_->Dial(0, true));
        ASSERT_EQ(Secondary(), (std::vector<std::string>{"AT+CGDCONT=1,\"IP\",\"cmnet\",,0,0",
                                                         "AT+CGEQREQ=1,2,128,384,0,0,0,1500,\"0E0\",\"0E0\",,0,0"}));
        ASSERT_TRUE(line_->secondary->answer());
        ASSERT_TRUE(line_->secondary->answer({}, qosFinal));
    }

    void WriteCounters(unsigned long long rx, unsigned long long tx)
    {
        const std::string dir = root_ + "/sys/class/net/ppp0/statistics/";
        std::ofstream(dir + "rx_bytes.tmp") << rx << "\n";
        fs::rename(dir + "rx_bytes.tmp", dir + "rx_bytes");
        std::ofstream(dir + "tx_bytes.tmp") << tx << "\n";
        fs::rename(dir + "tx_bytes.tmp", dir + "tx_bytes");
    }

    std::string root_;
    std::string modemPort_;
    int month_ = 202612;
    tessaly::VirtualClock clock_;
    tessaly::Clock* managerClock_ = nullptr;  // else clock_
    std::unique_ptr<CConfig> config_;
    std::unique_ptr<CLumoDB> db_;
    std::unique_ptr<FakeLine> line_;
    std::unique_ptr<CM> manager_;
    Events ev_;
    // The card itself found (by its ports' description) while the manager looks.
    std::atomic<bool> cardFound_{false};
    bool startWithLine_ = true;  // the card was there when the program started
    std::atomic<int> cardRemovedTold_{0};
};

TEST_F(ManagerTest, QosRefusedEndsTheDialWithoutPppd)
{
    StartManager();
    DialThroughTheCard("ERROR");
    EXPECT_TRUE(ev_.Wait([&] { return ev_.Count(CM::CONN_STATUS_DIAL_FAILED) == 1; }));
    EXPECT_FALSE(manager_->IsDialling());
    EXPECT_FALSE(fs::exists(root_ + "/argv"));  // pppd never ran
    EXPECT_EQ(ev_.status.back().first, "Kovra");
}

TEST_F(ManagerTest, UnsafeApnSendsNothingAndSaysWhy)
{
    auto list = config_->GetOperationConfig();
    list[0].apn = "cmnet\";+CFUN=0";
    config_->SetOperationConfig(list);
    StartManager();
    line_->secondary->clearSent();
    line_->primary->clearSent();
    EXPECT_FALSE(manager_->Dial(0, true));
    EXPECT_TRUE(Secondary().empty());
    EXPECT_TRUE(line_->primary->commands().empty());
    EXPECT_EQ(ev_.Count(CM::CONN_STATUS_DIAL_FAILED), 1);
    EXPECT_EQ(ev_.texts.back(), kovra::res::LoadString(2741));
    EXPECT_FALSE(manager_->IsDialling());
}

TEST_F(ManagerTest, UsimQosRecordGivesTheQosOfTheDial)
{
    line_ = nullptr;
    StartManager();
    // The service mapping list was asked for at start; the card answers it, then the record.
    line_->primary->setAutoAnswer(false);
    manager_->OnServiceMappingList("^DSML: 1,3\r\n^DSML: 2,1\r\n");
    manager_->OnUsimQos("^DTQOS: 3,64,2048,0,0,0,0,\"1E4\",\"1E5\",1,0,0\r\n");
    line_->secondary->clearSent();
    ASSERT_TRUE(manager_->Dial(0, true));
    ASSERT_EQ(Secondary().size(), 2u);
    EXPECT_EQ(Secondary()[0], "AT+CGDCONT=1,\"IP\",\"cmnet\",,0,0");  // the APN stays the profile's
    EXPECT_EQ(Secondary()[1], "AT+CGEQREQ=1,3,64,2048,0,0,0,1500,\"0E0\",\"0E0\",,0,0");
    dialup::TConnStatistics s;
    ASSERT_TRUE(manager_->GetStatistics(s));
    EXPECT_EQ(s.upRate, 64);
    EXPECT_EQ(s.downRate, 2048);
    // A malformed record later keeps the good one.
    manager_->OnUsimQos("^DTQOS: x\r\n");
    ASSERT_TRUE(manager_->GetUsimQos());
    EXPECT_EQ(manager_->GetUsimQos()->DownRate(), 2048);
}

TEST_F(ManagerTest, ConnectsCountsTrafficIntoTheStoreAndWarnsOnce)
{
    config_->SetEnableMonthWarning(1);
    config_->SetMonthWarningType(0);
    config_->SetMonthWarningNum(1);        // 1 MB
    config_->SetLastConnectMonth(202611);  // a month has passed since
    db_->SetMonthSendData(5000);
    db_->SetTotalSendData(7000);
    StartManager(202612);
    DialThroughTheCard();
    ASSERT_TRUE(ev_.Wait([&] { return ev_.Count(CM::CONN_STATUS_CONNECTED) >= 1; }));
    EXPECT_FALSE(manager_->IsDialling());
    // The card is asked for the negotiated QoS on the secondary channel.
    const auto asked = line_->primary->commands();
    EXPECT_NE(std::find(asked.begin(), asked.end(), "AT+CGEQREQ?"), asked.end());

    // The monitor finds the link and updates each second.
    ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_UPDATE) >= 1; }));
    WriteCounters(600000, 100000);
    const int updates = ev_.Count(CM::CONN_STATUS_UPDATE);
    ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_UPDATE) >= updates + 2; }));
    dialup::TConnStatistics s;
    ASSERT_TRUE(manager_->GetStatistics(s));
    EXPECT_EQ(s.received, 600000u);
    EXPECT_EQ(s.sent, 100000u);
    EXPECT_GE(s.connectSeconds, 1);
    EXPECT_DOUBLE_EQ(db_->GetLastReceiveData(), 600000.0);
    EXPECT_DOUBLE_EQ(db_->GetMonthSendData(), 100000.0);  // the new month started at 0
    EXPECT_DOUBLE_EQ(db_->GetTotalSendData(), 107000.0);
    EXPECT_EQ(config_->GetLastConnectMonth(), 202612);
    EXPECT_TRUE(ev_.warnings.empty());

    // Past 1 MB: the warning is raised once, however many ticks follow.
    WriteCounters(1000000, 100000);
    ASSERT_TRUE(AdvanceUntil([&] { return !ev_.warnings.empty(); }));
    const int now = ev_.Count(CM::CONN_STATUS_UPDATE);
    ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_UPDATE) >= now + 3; }));
    EXPECT_EQ(ev_.warnings, (std::vector<int>{4}));
    EXPECT_DOUBLE_EQ(db_->GetMonthReceiveData(), 1000000.0);

    // Hang-up on "WE_Worker": pppd ends, the session is saved and cleared.
    manager_->HangUp();
    ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_DISCONNECTED) >= 1; }));
    EXPECT_FALSE(ras::FindPppLink(root_ + "/run", "Kovra", kFakePppd));
    ASSERT_TRUE(manager_->GetStatistics(s));
    EXPECT_EQ(s.received, 0u);
    EXPECT_DOUBLE_EQ(db_->GetTotalReceiveData(), 1000000.0);
}

// Hang up, or the card pulled out, while connected: pppd removes its pid file
// and exits, and both the call's own reader and the monitor's run folder
// watch see the end. Whichever reports it first, it is reported once, and the
// session's figures stay in the store as they were.
TEST_F(ManagerTest, EndOfALinkIsReportedOnceAndItsSessionKept)
{
    StartManager();
    struct Case {
        const char* what;
        const char* scenario;
        bool hangUp;        // else the card is pulled out
        bool monitorFirst;  // else the reader reports before the monitor's pause is over
    } cases[] = {
        {"hang-up", "connect.scenario", true, false},
        {"card pulled out", "connect.scenario", false, false},
        // pppd waits for its ip-down script after removing its pid file.
        {"hang-up, pppd waits for ip-down", "ip-down.scenario", true, true},
        {"card pulled out, pppd waits for ip-down", "ip-down.scenario", false, true},
    };
    double total = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scenario(c.scenario);
        std::ofstream(modemPort_).flush();  // the card is in
        ASSERT_TRUE(PollFor([&] { return !manager_->CardRemoved(); }));
        const int connected = ev_.Count(CM::CONN_STATUS_CONNECTED);
        const int disconnected = ev_.Count(CM::CONN_STATUS_DISCONNECTED);
        DialThroughTheCard();
        ASSERT_TRUE(ev_.Wait([&] { return ev_.Count(CM::CONN_STATUS_CONNECTED) > connected; }));
        ASSERT_TRUE(AdvanceUntil([&] {
            return manager_->Monitor().Ticking() && fs::exists(root_ + "/sys/class/net/ppp0/statistics/rx_bytes");
        }));
        const int updates = ev_.Count(CM::CONN_STATUS_UPDATE);
        ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_UPDATE) > updates; }));
        WriteCounters(600000, 100000);
        dialup::TConnStatistics s;
        ASSERT_TRUE(AdvanceUntil([&] {
            return manager_->GetStatistics(s) && s.received == 600000u && s.sent == 100000u && s.connectSeconds >= 3;
        }));
        ASSERT_TRUE(AdvanceUntil([&] { return db_->GetLastReceiveData() == 600000.0; }));

        const auto link = ras::FindPppLink(root_ + "/run", "Kovra", kFakePppd);
        ASSERT_TRUE(link);
        if (c.hangUp)
            manager_->HangUp();
        else
            fs::remove(modemPort_);
        if (c.monitorFirst) {
            // The monitor misses the pid file while pppd still runs.
            ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_DISCONNECTED) > disconnected; }));
        } else {
            // The monitor's pause before it reports a vanished link is on the
            // clock, which stands still until pppd has ended.
            ASSERT_TRUE(ev_.Wait([&] { return ev_.Count(CM::CONN_STATUS_DISCONNECTED) > disconnected; }));
        }
        ASSERT_TRUE(PollFor([&] { return !ras::ProcessAlive(link->pid); }));
        AdvanceInSteps(4, 500ms);
        ASSERT_TRUE(PollFor([&] { return !manager_->Monitor().Ticking(); }));
        AdvanceInSteps(4, 500ms);
        EXPECT_EQ(ev_.Count(CM::CONN_STATUS_DISCONNECTED), disconnected + 1);
        EXPECT_DOUBLE_EQ(db_->GetLastReceiveData(), 600000.0);
        EXPECT_DOUBLE_EQ(db_->GetLastSendData(), 100000.0);
        EXPECT_GE(db_->GetLastConnectTime(), static_cast<unsigned>(s.connectSeconds));
        total += 600000.0;
        EXPECT_DOUBLE_EQ(db_->GetTotalReceiveData(), total);
    }
}

// Every end of a link, whoever ends it: pppd gets at most one signal (none
// while it waits for its ip-down script, which then runs to its end), the
// hang-up and the release of the link are logged once, and the store holds
// the whole session, the bytes of its last second (after the monitor's last
// tick) included, each counted once. A dial right after such an end waits
// for the old pppd to finish.
TEST_F(ManagerTest, EveryEndSignalsPppdOnceAndStoresTheWholeSession)
{
    CAppLog::SetLogFolder(root_ + "/logs");
    ASSERT_TRUE(CAppLog::CreateLogFile(AppLog::MODULE_DIALUP, "WirelessDial_1.log"));
    const std::string logPath = CAppLog::GetLogFilePath(AppLog::MODULE_DIALUP);
    auto logText = [&] {
        std::ifstream in(logPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    };
    // connect.scenario with an ip-down script, as Debian's pppd runs one.
    const std::string ipDown = root_ + "/ip-down.scenario";
    {
        std::ifstream in(kScenarios + "connect.scenario");
        std::ofstream out(ipDown);
        out << "ip-down 800\n" << in.rdbuf();
    }
    enum End { ByHangUp, ByCardPull, ByPppdElsewhere, ByProgramExit };
    const struct Case {
        const char* what;
        End end;
        bool ipDown;
        bool dialAgain;  // dial again at once after the end
    } cases[] = {
        {"hang-up", ByHangUp, false, false},
        {"hang-up, pppd waits for ip-down", ByHangUp, true, false},
        {"card pulled out", ByCardPull, false, false},
        {"card pulled out, pppd waits for ip-down", ByCardPull, true, false},
        // pppd ended from outside (poff sends SIGHUP): nothing of the program's.
        {"pppd ended elsewhere, it waits for ip-down", ByPppdElsewhere, true, false},
        {"hang-up while pppd waits for ip-down, then a dial", ByHangUp, true, true},
        {"program exit", ByProgramExit, false, false},
        {"program exit, pppd waits for ip-down", ByProgramExit, true, false},
    };
    StartManager();
    double total = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.ipDown)
            setenv("FAKE_PPPD_SCENARIO", ipDown.c_str(), 1);
        else
            Scenario("connect.scenario");
        std::error_code ec;
        fs::remove(root_ + "/run/ip-down.done", ec);
        std::ofstream(modemPort_).flush();  // the card is in
        ASSERT_TRUE(PollFor([&] { return !manager_->CardRemoved(); }));
        const std::size_t logStart = logText().size();
        const int connected = ev_.Count(CM::CONN_STATUS_CONNECTED);
        const int disconnected = ev_.Count(CM::CONN_STATUS_DISCONNECTED);
        DialThroughTheCard();
        ASSERT_TRUE(ev_.Wait([&] { return ev_.Count(CM::CONN_STATUS_CONNECTED) > connected; }));
        ASSERT_TRUE(AdvanceUntil([&] {
            return manager_->Monitor().Ticking() && fs::exists(root_ + "/sys/class/net/ppp0/statistics/rx_bytes");
        }));
        const int updates = ev_.Count(CM::CONN_STATUS_UPDATE);
        ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_UPDATE) > updates; }));
        WriteCounters(600000, 100000);
        ASSERT_TRUE(AdvanceUntil([&] { return db_->GetLastReceiveData() == 600000.0; }));
        // The last second: no tick reads these before the end.
        WriteCounters(642000, 121000);
        const auto link = ras::FindPppLink(root_ + "/run", "Kovra", kFakePppd);
        ASSERT_TRUE(link);

        switch (c.end) {
        case ByHangUp: manager_->HangUp(); break;
        case ByCardPull: fs::remove(modemPort_); break;
        case ByPppdElsewhere: ::kill(link->pid, SIGHUP); break;
        case ByProgramExit: manager_.reset(); break;
        }
        if (c.end != ByProgramExit) {
            // The link's end in pppd's log, in real time (the hang-up's
            // bounds stand still on the clock meanwhile), then the monitor's
            // pause before it reports a vanished link.
            ASSERT_TRUE(
                PollFor([&] { return logText().find("pppd: Connection terminated.", logStart) != std::string::npos; }));
            ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_DISCONNECTED) > disconnected; }));
        }
        // The whole session, counted once.
        EXPECT_DOUBLE_EQ(db_->GetLastReceiveData(), 642000.0);
        EXPECT_DOUBLE_EQ(db_->GetLastSendData(), 121000.0);
        total += 642000.0;
        EXPECT_DOUBLE_EQ(db_->GetTotalReceiveData(), total);
        if (c.dialAgain) {
            // The old pppd still runs its script: the dial waits for it
            // (and signals it no more), then starts the next one.
            Scenario("connect.scenario");
            const int now = ev_.Count(CM::CONN_STATUS_CONNECTED);
            DialThroughTheCard();
            ASSERT_TRUE(ev_.Wait([&] { return ev_.Count(CM::CONN_STATUS_CONNECTED) > now; }));
            manager_->HangUp();
            ASSERT_TRUE(ev_.Wait([&] { return ev_.Count(CM::CONN_STATUS_DISCONNECTED) > disconnected + 1; }));
        }
        ASSERT_TRUE(PollFor([&] { return !ras::ProcessAlive(link->pid); }));
        if (c.end != ByProgramExit) {
            AdvanceInSteps(4, 500ms);  // the monitor's passes after the end
            ASSERT_TRUE(PollFor([&] { return !manager_->Monitor().Ticking(); }));
            AdvanceInSteps(4, 500ms);
            EXPECT_EQ(ev_.Count(CM::CONN_STATUS_DISCONNECTED), disconnected + (c.dialAgain ? 2 : 1));
        }
        EXPECT_FALSE(ras::FindPppLink(root_ + "/run", "Kovra", kFakePppd));

        const std::string log = logText().substr(logStart);
        const std::size_t links = c.dialAgain ? 2 : 1;
        const std::size_t hangUps = c.end == ByPppdElsewhere ? 0 : links;
        EXPECT_EQ(count(log, "pppd: Terminating on signal 15"), hangUps) << log;
        EXPECT_EQ(count(log, "正在挂断连接"), hangUps) << log;
        EXPECT_EQ(count(log, "连接已挂断"), hangUps) << log;
        EXPECT_EQ(count(log, "释放Ras资源"), links) << log;
        if (c.ipDown) {
            EXPECT_TRUE(fs::exists(root_ + "/run/ip-down.done")) << "pppd's ip-down wait was cut short";
        }
        EXPECT_DOUBLE_EQ(db_->GetTotalReceiveData(), total);  // the next link moved no counter
        if (c.end == ByProgramExit) StartManager();
    }
    manager_.reset();
    CAppLog::CloseLogFile(AppLog::MODULE_DIALUP);
}

TEST_F(ManagerTest, SnoozedWarningComesBackAfterNineHundredTicks)
{
    ASSERT_NO_FATAL_FAILURE(ConnectedPastTheSessionTimeLimit());
    EXPECT_EQ(ev_.warnings, (std::vector<int>{1}));
    manager_->StartWarningSnooze();  // the user said no
    ASSERT_TRUE(AdvanceUntil([&] { return manager_->GetWarningState().timerId != 0; }));
    // 900 ticks of 2000 ms: the same flags once more.
    ASSERT_TRUE(AdvanceUntil([&] { return ev_.warnings.size() == 2; }, 20000, 2000ms, 300us));
    EXPECT_EQ(ev_.warnings, (std::vector<int>{1, 1}));
    EXPECT_FALSE(manager_->GetWarningState().timer);
}

// A snooze ended before "WE_Worker" set its timer: that timer, when it comes,
// ends itself, and the next snooze still gets a timer of its own.
TEST_F(ManagerTest, SnoozeEndedBeforeItsTimerStartedLeavesTheNextOneItsTimer)
{
    ASSERT_NO_FATAL_FAILURE(ConnectedPastTheSessionTimeLimit());
    manager_->StartWarningSnooze();
    manager_->ResetWarningSnooze();  // the settings were edited at once
    // Past a snooze tick: a timer set for the ended snooze has come and gone.
    AdvanceInSteps(6, 500ms);
    ASSERT_TRUE(AdvanceUntil([&] { return ev_.warnings.size() >= 2; }));  // still over the limit
    const std::size_t before = ev_.warnings.size();
    manager_->StartWarningSnooze();
    ASSERT_TRUE(AdvanceUntil([&] { return manager_->GetWarningState().ticks > 0; }, 500, 2000ms, 20000us));
    ASSERT_TRUE(AdvanceUntil([&] { return ev_.warnings.size() > before; }, 20000, 2000ms, 300us));
    EXPECT_FALSE(manager_->GetWarningState().timer);
}

TEST_F(ManagerTest, ExitWhileConnectedEndsPppd)
{
    StartManager();
    DialThroughTheCard();
    ASSERT_TRUE(ev_.Wait([&] { return ev_.Count(CM::CONN_STATUS_CONNECTED) >= 1; }));
    auto link = ras::FindPppLink(root_ + "/run", "Kovra", kFakePppd);
    ASSERT_TRUE(link);
    manager_.reset();
    EXPECT_FALSE(ras::ProcessAlive(link->pid));
    EXPECT_FALSE(fs::exists(ras::PidFilePath(root_ + "/run", "Kovra")));
}

TEST_F(ManagerTest, HangUpDuringTheConfigurePhaseStartsNoPppd)
{
    StartManager();
    line_->secondary->clearSent();
    ASSERT_TRUE(manager_->Dial(0, true));
    manager_->HangUp();
    ASSERT_TRUE(line_->secondary->answer());
    ASSERT_TRUE(line_->secondary->answer());  // QoS accepted after the hang-up
    EXPECT_TRUE(ev_.Wait([&] { return ev_.Count(CM::CONN_STATUS_DIAL_FAILED) == 1; }));
    EXPECT_FALSE(fs::exists(root_ + "/argv"));
}

// A hang-up asked at any moment of a dial ends that dial: nothing of it is
// connected, pppd is gone and no session is stored. Asked after the manager
// looked for one and before pppd is started, nothing is started; asked while
// pppd is being started, with the starting thread slow to come back (as on a
// loaded machine), the run is ended as soon as the start is back, by the
// hang-up (which waits for it) or, when the start takes longer than that
// wait, by the starting thread. The hang-up is called as "WE_Worker" calls it.
TEST_F(ManagerTest, HangUpAtAnyMomentOfTheDialEndsIt)
{
    CAppLog::SetLogFolder(root_ + "/logs");
    ASSERT_TRUE(CAppLog::CreateLogFile(AppLog::MODULE_DIALUP, "WirelessDial_1.log"));
    const std::string logPath = CAppLog::GetLogFilePath(AppLog::MODULE_DIALUP);
    auto logText = [&] {
        std::ifstream in(logPath);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    auto count = [](const std::string& text, const std::string& what) {
        std::size_t n = 0;
        for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    };
    enum When { BeforePppd, WhilePppdStarts, WhilePppdStartsLongerThanTheHangUpWaits };
    const struct Case {
        const char* what;
        When when;
    } cases[] = {
        {"before pppd is started", BeforePppd},
        {"while pppd is being started", WhilePppdStarts},
        {"while pppd is being started, longer than the hang-up waits", WhilePppdStartsLongerThanTheHangUpWaits},
    };
    // The start of pppd comes back only when the test lets it (pppd runs).
    struct Held {
        std::mutex mutex;
        std::condition_variable cv;
        pid_t pid = 0;
        bool release = false;
    } held;
    kovra::sys::SetSpawnedHookForTests([&held](const std::string& program, pid_t pid) {
        if (program != kFakePppd) return;
        std::unique_lock<std::mutex> lock(held.mutex);
        held.pid = pid;
        held.cv.notify_all();
        held.cv.wait_for(lock, 30s, [&] { return held.release; });
    });
    struct Unhook {
        ~Unhook() { kovra::sys::SetSpawnedHookForTests({}); }
    } unhook;
    auto heldPid = [&] {
        std::lock_guard<std::mutex> lock(held.mutex);
        return held.pid;
    };
    auto release = [&] {
        std::lock_guard<std::mutex> lock(held.mutex);
        held.release = true;
        held.cv.notify_all();
    };

    auto countOf = [&](int type) {
        std::lock_guard<std::mutex> lock(ev_.mutex);
        return ev_.Count(type);
    };

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StartManager();
        CRas* ras = manager_->GetRas();
        {
            std::lock_guard<std::mutex> lock(held.mutex);
            held.pid = 0;
            held.release = c.when == BeforePppd;
        }
        const std::size_t logStart = logText().size();
        std::size_t textsStart;
        {
            std::lock_guard<std::mutex> lock(ev_.mutex);
            textsStart = ev_.texts.size();
        }
        const int failed = countOf(CM::CONN_STATUS_DIAL_FAILED);
        const int connected = countOf(CM::CONN_STATUS_CONNECTED);
        const int disconnected = countOf(CM::CONN_STATUS_DISCONNECTED);
        if (c.when == BeforePppd) {
            line_->secondary->clearSent();
            ASSERT_TRUE(manager_->Dial(0, true));
            EXPECT_TRUE(ras->HangUp());  // nothing to end yet
            ASSERT_TRUE(line_->secondary->answer());
            ASSERT_TRUE(line_->secondary->answer());  // QoS accepted: the dial would start pppd now
            EXPECT_TRUE(ev_.Wait([&] { return ev_.Count(CM::CONN_STATUS_DIAL_FAILED) > failed; }));
            EXPECT_EQ(heldPid(), 0) << "pppd was started";
            EXPECT_EQ(count(logText().substr(logStart), "[ERR]"), 0u) << logText().substr(logStart);
        } else {
            std::thread dialler([&] { DialThroughTheCard(); });
            ASSERT_TRUE(PollFor([&] { return heldPid() != 0; }, 20s));
            // pppd goes on while its start is held: its link comes up.
            EXPECT_TRUE(PollFor([&] { return ras::InterfaceUp(root_ + "/sys", "ppp0"); }, 20s));
            auto hangUp = std::async(std::launch::async, [ras] { return ras->HangUp(); });
            // The hang-up has come to the dial: it waits for the start (and
            // has said so), or it is over.
            EXPECT_TRUE(PollFor(
                [&] {
                    return count(logText().substr(logStart), "正在挂断连接") > 0 ||
                           hangUp.wait_for(0s) == std::future_status::ready;
                },
                20s));
            if (c.when == WhilePppdStartsLongerThanTheHangUpWaits) {
                clock_.advance(ras::HangUpBounds{}.startBound);
                EXPECT_EQ(hangUp.wait_for(20s), std::future_status::ready);
            }
            release();
            dialler.join();
            ASSERT_EQ(hangUp.wait_for(20s), std::future_status::ready);
            EXPECT_EQ(hangUp.get(), c.when == WhilePppdStarts);
            EXPECT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_DIAL_FAILED) > failed; }));
            EXPECT_TRUE(PollFor([&] { return !ras::ProcessAlive(heldPid()); }));
            const std::string log = logText().substr(logStart);
            EXPECT_EQ(count(log, "正在挂断连接"), 1u) << log;
            EXPECT_EQ(count(log, "连接已挂断"), 1u) << log;
            EXPECT_EQ(count(log, "pppd: Terminating on signal 15"), 1u) << log;
        }
        AdvanceInSteps(4, 500ms);  // the monitor's passes
        EXPECT_EQ(countOf(CM::CONN_STATUS_CONNECTED), connected);
        EXPECT_EQ(countOf(CM::CONN_STATUS_DISCONNECTED), disconnected);
        EXPECT_EQ(countOf(CM::CONN_STATUS_DIAL_FAILED), failed + 1);
        {
            std::lock_guard<std::mutex> lock(ev_.mutex);
            for (std::size_t i = textsStart; i < ev_.texts.size(); ++i)
                EXPECT_NE(ev_.texts[i], kovra::res::LoadString(2711));
        }
        EXPECT_FALSE(ras::FindPppLink(root_ + "/run", "Kovra", kFakePppd));
        EXPECT_FALSE(manager_->IsDialling());
        EXPECT_EQ(db_->GetTotalConnectTime(), 0u);
        EXPECT_DOUBLE_EQ(db_->GetTotalReceiveData(), 0.0);
        manager_.reset();
    }
    CAppLog::CloseLogFile(AppLog::MODULE_DIALUP);
}

TEST_F(ManagerTest, LinkStartedByHandIsFoundAndDropIsReported)
{
    Scenario("drop.scenario");
    StartManager();
    auto started = kovra::sys::SpawnDetached(kFakePppd, {"call", "Kovra", "nodetach", "logfd", "2"});
    ASSERT_TRUE(started.ok());
    ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_CONNECTED) >= 1; }));
    // The link drops (exit 16): reported once the monitor misses it.
    ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_DISCONNECTED) >= 1; }));
    EXPECT_EQ(ev_.texts.back(), kovra::res::LoadString(2704));
}

}  // namespace

namespace {

TEST_F(ManagerTest, FailedDialShowsTheStateTextThenReportsTheFailureAfterThePause)
{
    Scenario("fail-connect.scenario");
    StartManager();
    DialThroughTheCard();
    const std::string connecting = kovra::res::LoadString(2707);
    ASSERT_TRUE(ev_.Wait([&] {
        return std::count(ev_.texts.begin(), ev_.texts.end(), connecting) >= 2;  // progress, then the failure's state
    }));
    // pppd has ended (exit 8); the failure waits for the pause on the clock
    // (beside the monitor's timer while it still follows the dial).
    ASSERT_TRUE(PollFor([&] { return clock_.waiters() >= 1 + (manager_->Monitor().Ticking() ? 1 : 0); }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ev_.Count(CM::CONN_STATUS_DIAL_FAILED), 0);
    clock_.advance(std::chrono::milliseconds(CRasConnection::kFailurePauseMs - 1));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(ev_.Count(CM::CONN_STATUS_DIAL_FAILED), 0);
    clock_.advance(1ms);
    EXPECT_TRUE(ev_.Wait([&] { return ev_.Count(CM::CONN_STATUS_DIAL_FAILED) == 1; }));
    EXPECT_FALSE(manager_->IsDialling());
    // Why, in the user's language (pppd's exit 8).
    EXPECT_EQ(manager_->GetFailureReason(), kovra::res::LoadString("dialup.pppd.exit.8"));
}

// A manager that ends while a failed dial waits its pause: the pause is over
// before the manager's end returns, so nothing waits on its clock any more
// (the clock may go with it). The clock keeps pppd's reader a moment after
// its wait ended, as a thread late to run again would.
TEST_F(ManagerTest, TheEndWaitsForTheFailuresPauseToLeaveTheClock)
{
    struct LateToLeave final : tessaly::Clock {
        tessaly::VirtualClock& inner;
        std::atomic<int> inside{0};
        explicit LateToLeave(tessaly::VirtualClock& c) : inner(c) {}
        time_point now() const override { return inner.now(); }
        void sleepFor(duration d) override { inner.sleepFor(d); }
        bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, duration d,
                     const std::function<bool()>& pred) override
        {
            return waitUntil(lock, cv, now() + d, pred);
        }
        bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                       const std::function<bool()>& pred) override
        {
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            if (std::string(name) != "WE_PppRead") return inner.waitUntil(lock, cv, deadline, pred);
            ++inside;
            const bool r = inner.waitUntil(lock, cv, deadline, pred);
            std::this_thread::sleep_for(300ms);
            --inside;
            return r;
        }
        std::shared_ptr<void> onAdvance(std::function<void()> listener) override
        {
            return inner.onAdvance(std::move(listener));
        }
    } late(clock_);
    managerClock_ = &late;
    Scenario("fail-connect.scenario");
    StartManager();
    DialThroughTheCard();
    const std::string connecting = kovra::res::LoadString(2707);
    ASSERT_TRUE(ev_.Wait([&] { return std::count(ev_.texts.begin(), ev_.texts.end(), connecting) >= 2; }));
    ASSERT_TRUE(PollFor([&] { return late.inside == 1; }));  // the failure's pause
    manager_.reset();
    EXPECT_EQ(late.inside.load(), 0);
    EXPECT_EQ(ev_.Count(CM::CONN_STATUS_DIAL_FAILED), 0);
}

// pppd names the interface in its pid file before LCP and the
// authentication: that is no connection yet. Nothing is counted, saved or
// reported connected until IPCP is up, and a failure then is a failed dial
// with pppd's reason.
TEST_F(ManagerTest, LinkIsConnectedOnlyOnceIpcpIsUp)
{
    Scenario("stalled.scenario");
    StartManager();
    DialThroughTheCard();
    const std::string authenticating = kovra::res::LoadString(2709);
    ASSERT_TRUE(ev_.Wait([&] { return std::count(ev_.texts.begin(), ev_.texts.end(), authenticating) >= 1; }));
    ASSERT_TRUE(PollFor([&] { return ras::FindPppLink(root_ + "/run", "Kovra", kFakePppd).has_value(); }));
    AdvanceInSteps(10, 1000ms);  // ten of the monitor's seconds
    EXPECT_EQ(ev_.Count(CM::CONN_STATUS_CONNECTED), 0);
    EXPECT_EQ(ev_.Count(CM::CONN_STATUS_UPDATE), 0);
    EXPECT_TRUE(manager_->IsDialling());
    manager_->HangUp();
    ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_DIAL_FAILED) >= 1; }));
    EXPECT_EQ(ev_.Count(CM::CONN_STATUS_CONNECTED), 0);
    EXPECT_DOUBLE_EQ(db_->GetTotalConnectTime(), 0.0);
    EXPECT_DOUBLE_EQ(db_->GetMonthConnTime(), 0.0);
}

TEST_F(ManagerTest, AuthenticationRefusedAfterTheInterfaceIsAFailedDialWithItsReason)
{
    Scenario("fail-auth.scenario");
    StartManager();
    DialThroughTheCard();
    ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_DIAL_FAILED) >= 1; }, 2000, 500ms, 5000us));
    EXPECT_EQ(ev_.Count(CM::CONN_STATUS_CONNECTED), 0);
    EXPECT_EQ(ev_.Count(CM::CONN_STATUS_DISCONNECTED), 0);
    EXPECT_DOUBLE_EQ(db_->GetTotalConnectTime(), 0.0);
    EXPECT_EQ(manager_->GetFailureReason(), kovra::res::LoadString("dialup.pppd.exit.19"));

    // An exit without a text of its own gives pppd's line.
    ev_.status.clear();
    Scenario("auth-required.scenario");
    DialThroughTheCard();
    ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_DIAL_FAILED) >= 1; }));
    EXPECT_EQ(manager_->GetFailureReason(), "The remote system is required to authenticate itself");
}

// With "debug" in the peers file pppd dumps its packets, the PAP request with
// the user's name among them: the dial log shows pppd's lines with the names
// masked and "pppd: " once, and a dump is never the failure's explanation.
TEST_F(ManagerTest, DialLogShowsPppdsLinesOnceWithoutNames)
{
    CAppLog::SetLogFolder(root_ + "/logs");
    ASSERT_TRUE(CAppLog::CreateLogFile(AppLog::MODULE_DIALUP, "WirelessDial_1.log"));
    const std::string logPath = CAppLog::GetLogFilePath(AppLog::MODULE_DIALUP);
    StartManager();
    Scenario("fail-auth-debug.scenario");
    DialThroughTheCard();
    ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_DIAL_FAILED) >= 1; }));
    Scenario("auth-required.scenario");
    DialThroughTheCard();
    ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_DIAL_FAILED) >= 2; }));
    CAppLog::CloseLogFile(AppLog::MODULE_DIALUP);

    std::ifstream in(logPath);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    EXPECT_EQ(log.find("card user"), std::string::npos) << log;
    for (const char* line : {"pppd: sent [PAP AuthReq id=0x1 user=******** password ********\n",
                             "pppd: rcvd [PAP AuthNak id=0x1 \"Login incorrect\"]\n",
                             "authentication to the peer failed: PAP authentication failed\n",
                             "pppd: The remote system is required to authenticate itself\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    EXPECT_EQ(log.find("pppd: pppd"), std::string::npos) << log;
    EXPECT_EQ(log.find("fake-pppd:"), std::string::npos) << log;
}

// The user's name in the peers file, "debug", and a program run under umask
// 000: pppd 2.4.9's EAP dumps name the user and the network greets the user by
// name (EAP Notification with "debug"; CHAP's Success message, shown without
// it). The dial log holds none of it, and it is the user's alone.
TEST_F(ManagerTest, DialLogHoldsNoUserNameAndIsTheUsersAloneUnderUmask000)
{
    std::ofstream(root_ + "/peers/Kovra", std::ios::app) << "debug\nuser \"alice\"\n";
    struct Umask {
        mode_t old = ::umask(0);
        ~Umask() { ::umask(old); }
    } umask000;
    CAppLog::SetLogFolder(root_ + "/logs");
    ASSERT_TRUE(CAppLog::CreateLogFile(AppLog::MODULE_DIALUP, "WirelessDial_2.log"));
    const std::string logPath = CAppLog::GetLogFilePath(AppLog::MODULE_DIALUP);
    StartManager();
    Scenario("eap-debug.scenario");
    DialThroughTheCard();
    ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_DISCONNECTED) >= 1; }));
    Scenario("chap-welcome.scenario");
    DialThroughTheCard();
    ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_DISCONNECTED) >= 2; }));
    CAppLog::CloseLogFile(AppLog::MODULE_DIALUP);

    struct stat st {};
    ASSERT_EQ(::stat(logPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((root_ + "/logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    std::ifstream in(logPath);
    std::stringstream text;
    text << in.rdbuf();
    const std::string log = text.str();
    std::string lower = log;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(lower.find("alice"), std::string::npos) << log;
    for (const char* line :
         {"pppd: sent [EAP Response id=0x1 Identity <Name ********>]\n", "<Name ********>]\n",
          "pppd: EAP: Notification \"Welcome ********\"\n", "pppd: CHAP authentication succeeded: Welcome ********\n",
          "pppd: rcvd [EAP Request id=0x1 Identity <Message \"Name\">]\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

// The card's answer on the negotiated rates can come before the window
// thread handles the connection: the profile's rates do not replace it.
TEST_F(ManagerTest, CardRatesAnsweredBeforeTheWindowThreadStay)
{
    StartManager();
    DialThroughTheCard();
    ASSERT_TRUE(ev_.Wait([&] { return ev_.Count(CM::CONN_STATUS_CONNECTED) >= 1; }));
    dialup::TConnStatistics s;
    ASSERT_TRUE(manager_->GetStatistics(s));
    EXPECT_EQ(s.upRate, 128);  // the profile's until the card answers
    EXPECT_EQ(s.downRate, 384);
    manager_->On3GServiceQuality("+CGEQREQ: 1,2,64,2048,0,0,0,1500,\"0E0\",\"0E0\",0,0,0\r\n");
    manager_->ApplyLocalRates();  // the window thread, later
    ASSERT_TRUE(manager_->GetStatistics(s));
    EXPECT_EQ(s.upRate, 64);
    EXPECT_EQ(s.downRate, 2048);
}

// While no link of the entry is there the monitor has no timer; a pppd
// started elsewhere wakes it at once through the run folder, it follows
// that link each second, and goes quiet again when the link has gone.
TEST_F(ManagerTest, MonitorTicksOnlyWhileALinkIsThere)
{
    Scenario("drop.scenario");
    StartManager();
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(manager_->Monitor().Ticking());
    EXPECT_EQ(clock_.waiters(), 0);
    auto started = kovra::sys::SpawnDetached(kFakePppd, {"call", "Kovra", "nodetach", "logfd", "2"});
    ASSERT_TRUE(started.ok());
    ASSERT_TRUE(PollFor([&] { return manager_->Monitor().Ticking(); }));
    ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_DISCONNECTED) >= 1; }));
    EXPECT_EQ(ev_.Count(CM::CONN_STATUS_CONNECTED), 1);
    ASSERT_TRUE(PollFor([&] { return !manager_->Monitor().Ticking(); }));
}

// A pid file that pppd left behind names a pid that another process got:
// never connected, and hang-up and exit leave that process alone.
TEST_F(ManagerTest, StalePidFileIsNeverConnectedNorSignalled)
{
    auto sleeper = kovra::sys::SpawnDetached("/bin/sleep", {"30"});
    ASSERT_TRUE(sleeper.ok());
    std::ofstream(root_ + "/run/ppp-Kovra.pid") << sleeper.pid << "\nppp0\n";
    fs::create_directories(root_ + "/sys/class/net/ppp0/statistics");
    std::ofstream(root_ + "/sys/class/net/ppp0/flags") << "0x10d1\n";
    StartManager();
    AdvanceInSteps(5, 1000ms);
    EXPECT_EQ(ev_.Count(CM::CONN_STATUS_CONNECTED), 0);
    manager_->HangUp();
    AdvanceInSteps(5, 1000ms);
    manager_.reset();
    EXPECT_TRUE(ras::ProcessAlive(sleeper.pid));
    ::kill(sleeper.pid, SIGKILL);
}

// The card pulled out while the link is up: pppd ends on the modem's
// hang-up and the end says the card was removed; the next dial fails at once
// with that reason, without a command to the card that would only time out.
TEST_F(ManagerTest, CardPulledOutEndsTheLinkAndTheNextDialFailsAtOnce)
{
    Scenario("drop.scenario");
    StartManager();
    DialThroughTheCard();
    ASSERT_TRUE(ev_.Wait([&] { return ev_.Count(CM::CONN_STATUS_CONNECTED) >= 1; }));
    fs::remove(modemPort_);  // the card's ports go with it
    ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_DISCONNECTED) >= 1; }));
    EXPECT_TRUE(manager_->CardRemoved());
    EXPECT_EQ(manager_->GetFailureReason(), kovra::res::LoadString("dialup.card.removed"));

    line_->secondary->clearSent();
    EXPECT_FALSE(manager_->Dial(0, true));
    EXPECT_TRUE(Secondary().empty());
    EXPECT_TRUE(ev_.Wait([&] { return ev_.Count(CM::CONN_STATUS_DIAL_FAILED) == 1; }, 1s));
    EXPECT_FALSE(manager_->IsDialling());
    EXPECT_EQ(manager_->GetFailureReason(), kovra::res::LoadString("dialup.card.removed"));

    // The card back: dialling goes to the card again, and an ordinary end
    // says nothing of a removal.
    std::ofstream(modemPort_).flush();
    Scenario("connect.scenario");
    const int connected = ev_.Count(CM::CONN_STATUS_CONNECTED);
    DialThroughTheCard();
    ASSERT_TRUE(ev_.Wait([&] { return ev_.Count(CM::CONN_STATUS_CONNECTED) > connected; }));
    EXPECT_FALSE(manager_->CardRemoved());
    EXPECT_EQ(manager_->GetFailureReason(), "");
}

// Without an entry to read (none written yet, or /etc/ppp/peers closed to
// the user), the card's own ports tell whether it was pulled out: a dial then
// fails at once with that reason instead of a command the gone card refuses.
TEST_F(ManagerTest, WithoutAnEntryToReadTheCardsPortsTellItsRemoval)
{
    fs::remove(root_ + "/peers/Kovra");
    cardFound_ = false;
    StartManager();
    EXPECT_TRUE(manager_->CardRemoved());
    line_->secondary->clearSent();
    EXPECT_FALSE(manager_->Dial(0, true));
    EXPECT_TRUE(Secondary().empty());
    EXPECT_TRUE(ev_.Wait([&] { return ev_.Count(CM::CONN_STATUS_DIAL_FAILED) == 1; }, 1s));
    EXPECT_EQ(manager_->GetFailureReason(), kovra::res::LoadString("dialup.card.removed"));

    // The card found again: the dial goes to the card.
    cardFound_ = true;
    EXPECT_TRUE(manager_->Dial(0, true));
    EXPECT_FALSE(manager_->CardRemoved());
    EXPECT_TRUE(PollFor([&] { return !Secondary().empty(); }));
}

// The card pulled out while idle is told at once (the modem port's folder is
// watched), once until it is back; pulled out while the link is up, the link
// is hung up at once and its end says why.
TEST_F(ManagerTest, CardPulledOutIsToldAtOnceAndEndsTheLink)
{
    std::atomic<int> told{0};
    StartManager();
    manager_->UpdateCardRemoved.connect([&] { ++told; });
    fs::remove(modemPort_);
    ASSERT_TRUE(PollFor([&] { return told == 1; }));
    EXPECT_TRUE(manager_->CardRemoved());
    std::ofstream(modemPort_ + ".tmp") << "";  // another file of the folder changes nothing
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(told, 1);
    std::ofstream(modemPort_).flush();  // back
    ASSERT_TRUE(PollFor([&] { return !manager_->CardRemoved(); }));

    // Up, then pulled out: pppd (which waits for ever) is ended at once.
    DialThroughTheCard();
    ASSERT_TRUE(ev_.Wait([&] { return ev_.Count(CM::CONN_STATUS_CONNECTED) >= 1; }));
    fs::remove(modemPort_);
    ASSERT_TRUE(PollFor([&] { return told == 2; }));
    ASSERT_TRUE(AdvanceUntil([&] { return ev_.Count(CM::CONN_STATUS_DISCONNECTED) >= 1; }));
    EXPECT_EQ(manager_->GetFailureReason(), kovra::res::LoadString("dialup.card.removed"));
    EXPECT_FALSE(ras::FindPppLink(root_ + "/run", "Kovra", kFakePppd));
}

// The watch tells changes: a card that was there at the start (it has a line) and
// was pulled out before the manager started is told at the start, once. A modem
// port that is missing while the card itself is found (the entry names another
// port), or a card that was never there (no line), is not told.
TEST_F(ManagerTest, CardPulledOutBeforeTheWatchBeganIsToldAtTheStart)
{
    struct Case {
        const char* name;
        bool portThere;
        bool cardFound;
        bool line;
        int told;
    };
    const Case cases[] = {
        {"pulled out", false, false, true, 1},
        {"there", true, true, true, 0},
        {"port there, card not found", true, false, true, 0},
        {"entry names another port", false, true, true, 0},
        {"no card at the start", false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        manager_.reset();
        cardRemovedTold_ = 0;
        if (c.portThere)
            std::ofstream(modemPort_).flush();
        else
            fs::remove(modemPort_);
        cardFound_ = c.cardFound;
        startWithLine_ = c.line;
        StartManager();
        std::this_thread::sleep_for(50ms);  // a watch that would tell late
        EXPECT_EQ(cardRemovedTold_, c.told);
        EXPECT_EQ(manager_->CardRemoved(), c.told == 1);
        if (c.told == 0) continue;
        // Back, then pulled out again: told again, once.
        std::ofstream(modemPort_).flush();
        ASSERT_TRUE(PollFor([&] { return !manager_->CardRemoved(); }));
        fs::remove(modemPort_);
        ASSERT_TRUE(PollFor([&] { return cardRemovedTold_ == 2; }));
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(cardRemovedTold_, 2);
    }
}

// The state texts reach the panel whole in English too, where three of them
// are longer than 20 octets.
TEST_F(ManagerTest, StateTextsReachThePanelWholeInEnglish)
{
    kovra::res::SetLanguage(kovra::res::Language::English);
    Scenario("fail-connect.scenario");
    StartManager();
    DialThroughTheCard();
    const std::string connecting = kovra::res::LoadString(2707);
    ASSERT_GT(connecting.size(), 20u);
    EXPECT_TRUE(ev_.Wait([&] { return std::count(ev_.texts.begin(), ev_.texts.end(), connecting) >= 1; }))
        << ::testing::PrintToString(ev_.texts);
    for (const std::string& text : ev_.texts) EXPECT_EQ(text.find("……"), std::string::npos) << text;
    kovra::res::SetLanguage(kovra::res::Language::Chinese);
}

// The panel is told which profile a dial uses; a priority profile of another
// mode than the network's is not taken, and the panel says so (the card gets
// no APN: the network's default).
TEST_F(ManagerTest, TheDialTellsWhichProfileItUses)
{
    StartManager();
    DialThroughTheCard();
    {
        std::lock_guard<std::mutex> lock(ev_.mutex);
        EXPECT_EQ(ev_.profiles, std::vector<std::string>{"配置：cmnet（TD）"});
        ev_.profiles.clear();
    }
    manager_.reset();
    LumoConfig::TOperationConfig hsdpa;
    hsdpa.priority = true;
    hsdpa.mode = 1;
    hsdpa.apn = "cmwap";
    hsdpa.pdpType = "IP";
    config_->SetOperationConfig({hsdpa});
    StartManager();
    line_->secondary->clearSent();
    ASSERT_TRUE(manager_->Dial(0, true));
    EXPECT_EQ(Secondary().at(0), "AT+CGDCONT=1,\"IP\",\"\",,0,0");
    std::lock_guard<std::mutex> lock(ev_.mutex);
    EXPECT_EQ(ev_.profiles, std::vector<std::string>{"无TD优先配置：默认APN"});
}

}  // namespace
