// The device bring-up over a fake sysfs tree: the wait for the card, serial.cfg,
// the phone server under the lock, the start messages and stopping.
#include "DeviceInitThread.h"
#include "SerialConfigFile.h"

#include "FakeSysfs.h"
#include "KovraMessages.h"
#include "KovraStrings.h"

#include <cerrno>
#include "Clock.h"
#include "SerialPort.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// One recorded Post call; the defaulted == lets EXPECT_EQ compare whole vectors, so both the order
// and every parameter of the posted messages are checked.
struct Posted {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    bool operator==(const Posted&) const = default;
};

// Prints a Posted as {0x<message>,<wParam>,<lParam>} in gtest failure output, switching back to
// decimal after the message so the parameters and any later output are not printed in hex.
std::ostream& operator<<(std::ostream& os, const Posted& p)
{
    return os << "{0x" << std::hex << p.message << std::dec << "," << p.wParam << "," << p.lParam << "}";
}

// A fake target for the bring-up thread that only records what it is told: presence, the server,
// whether the lock was held, and each posted message, for the test thread to read after the thread
// has stopped.
class RecordingTarget : public IBringUpTarget {
public:
    void SetDeviceExist(int exist) override { deviceExist = exist; }
    std::mutex& GetCritSec() override { return lock; }
    // The probe runs on another thread because try_lock on a std::mutex that the calling thread
    // already owns is undefined; a failed try_lock from a second thread shows that some thread,
    // here the caller, holds the lock.
    void SetPhoneServer(PhoneServer* s) override
    {
        // Stored under the lock: another thread cannot take it now.
        lockedWhenStored = !std::async(std::launch::async, [this] {
                                bool got = lock.try_lock();
                                if (got) lock.unlock();
                                return got;
                            }).get();
        server = s;
    }
    bool WindowExists() const override { return windowExists; }
    // Called from the bring-up thread while the test thread may call Messages, so both sides go
    // through postedLock.
    void Post(UINT message, WPARAM wParam, LPARAM lParam) override
    {
        std::lock_guard<std::mutex> g(postedLock);
        posted.push_back({message, wParam, lParam});
    }
    // Returns a copy taken under the lock, so the comparison works on a snapshot that later posts
    // cannot change.
    std::vector<Posted> Messages()
    {
        std::lock_guard<std::mutex> g(postedLock);
        return posted;
    }

    // -1 means SetDeviceExist was never called, which the stop test checks; the value is atomic
    // because the bring-up thread writes it.
    std::atomic<int> deviceExist{-1};
    std::mutex lock;
    PhoneServer* server = nullptr;
    bool lockedWhenStored = false;
    // Set to false to see that only WM_DEVICE_STATUS is posted when there is no window.
    bool windowExists = true;
    std::mutex postedLock;
    std::vector<Posted> posted;
};

// Each test gets its own temp tree named by process id and test name, with the working folder, the
// serial.cfg folder and the sysfs and dev roots all pointing into it, so no real device or earlier
// run is seen.
class DeviceInitThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() / ("bringup-test-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears whatever an earlier run with the same process id and test name left behind.
        fs::remove_all(root);
        fs::create_directories(root / "work");
        // The working folder is process-wide, so the old one is kept for TearDown to restore.
        oldCwd = fs::current_path();
        fs::current_path(root / "work");
        setSerialConfigFolder((root / "work").string());
        ::setenv("KOVRA_SYSFS_ROOT", (root / "sys").c_str(), 1);
        ::setenv("KOVRA_DEV_ROOT", (root / "dev").c_str(), 1);
    }
    // Undoes SetUp; the working folder is restored before root is removed, so the process is never
    // left in a deleted folder.
    void TearDown() override
    {
        fs::current_path(oldCwd);
        setSerialConfigFolder("");
        ::unsetenv("KOVRA_SYSFS_ROOT");
        ::unsetenv("KOVRA_DEV_ROOT");
        fs::remove_all(root);
    }

    // Builds one card in the fake tree whose nodes are all /dev/null, so every port of it can be
    // opened; on failure the builder's error text goes with the assertion.
    void BuildCard()
    {
        std::string error;
        ASSERT_TRUE(fakesysfs::build((root / "sys").string(), (root / "dev").string(),
                                     {fakesysfs::cardDevice("/dev/null", {"/dev/null", "/dev/null"})}, &error))
            << error;
    }

    // A 1 ms interval makes a wait of `attempts` searches last only milliseconds; 8 attempts by
    // default.
    CDeviceInitThread::Settings Fast(int attempts = 8)
    {
        CDeviceInitThread::Settings s;
        s.attempts = attempts;
        s.interval = std::chrono::milliseconds(1);
        return s;
    }

    // createServer hands out fakeServer and counts the calls, and trace appends under traceLock
    // because it runs on the bring-up thread; every step not set here stays as Steps is
    // default-constructed.
    CDeviceInitThread::Steps Steps()
    {
        CDeviceInitThread::Steps steps;
        steps.createServer = [this] {
            ++serversCreated;
            return fakeServer;
        };
        steps.trace = [this](const std::string& t) {
            std::lock_guard<std::mutex> g(traceLock);
            traces += t;
        };
        return steps;
    }

    // Polls Finished every millisecond, up to 10000 times, then Stop joins the thread, so the
    // checks that follow read settled state.
    void RunToEnd(CDeviceInitThread& thread)
    {
        thread.Start(&target);
        for (int i = 0; i < 10000 && !thread.Finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(thread.Finished());
        thread.Stop();
    }

    // Reads the whole serial.cfg; a missing file gives an empty string, because the failed stream
    // copies nothing.
    std::string SerialCfg() const
    {
        std::ifstream in(root / "work" / "serial.cfg");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path root;
    fs::path oldCwd;
    RecordingTarget target;
    int dummy = 0;
    // The address of dummy gives a distinct, non-null PhoneServer pointer that the tests only
    // compare and never use as a server.
    PhoneServer* fakeServer = reinterpret_cast<PhoneServer*>(&dummy);
    int serversCreated = 0;
    std::mutex traceLock;
    std::string traces;
};

// With a card in the fake tree the expected result is this: the device is marked present, exactly
// one server is made and stored while the target's lock is held, the three start messages arrive
// in the order START, SHOW with wParam 1, STATUS with lParam 2, and serial.cfg names ttyUSB1 with
// its primary and secondary roles.
TEST_F(DeviceInitThreadTest, PresentCardIsFoundConfiguredAndHandedOut)
{
    BuildCard();
    CDeviceInitThread thread(Fast(), Steps());
    RunToEnd(thread);

    EXPECT_EQ(target.deviceExist, 1);
    EXPECT_EQ(target.server, fakeServer);
    EXPECT_TRUE(target.lockedWhenStored);
    EXPECT_EQ(serversCreated, 1);
    EXPECT_EQ(target.Messages(),
              (std::vector<Posted>{{WM_APP_START, 0, 0}, {WM_APP_SHOW, 1, 0}, {WM_DEVICE_STATUS, 0, 2}}));
    std::string cfg = SerialCfg();
    EXPECT_NE(cfg.find("ttyUSB1"), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("primary"), std::string::npos) << cfg;
    EXPECT_NE(cfg.find("secondary"), std::string::npos) << cfg;
    EXPECT_EQ(cfg.find("ttyUSB0"), std::string::npos) << "the modem port is no AT channel: " << cfg;
    EXPECT_NE(traces.find("&&& Qt Initialize Succeed!\n"), std::string::npos);
    EXPECT_NE(traces.find("app started!"), std::string::npos);
}

// With queryComport always answering empty and 3 attempts, the wait makes 3 searches and one more
// decides, 4 in all; serial.cfg is still written, and all three start messages carry 0.
TEST_F(DeviceInitThreadTest, AbsentCardStillWritesSerialCfgAndSaysNotExist)
{
    int searches = 0;
    CDeviceInitThread::Steps steps = Steps();
    steps.queryComport = [&searches](const std::string&) {
        ++searches;
        return std::string();
    };
    CDeviceInitThread thread(Fast(3), steps);
    RunToEnd(thread);

    EXPECT_EQ(searches, 3 + 1);  // the wait, then the search that decides
    EXPECT_EQ(target.deviceExist, 0);
    EXPECT_EQ(target.server, nullptr);
    EXPECT_EQ(serversCreated, 0);
    EXPECT_EQ(target.Messages(),
              (std::vector<Posted>{{WM_APP_START, 0, 0}, {WM_APP_SHOW, 0, 0}, {WM_DEVICE_STATUS, 0, 0}}));
    EXPECT_TRUE(fs::exists(root / "work" / "serial.cfg"));
    EXPECT_NE(traces.find("frame post app start msg!"), std::string::npos);
}

// The last search, not the one that ended the wait, sets presence: in {true, false} the first
// search ends the wait but the second finds nothing, so no server is made; in {false, false, true}
// with 2 attempts the wait runs out and the third search finds the card.
TEST_F(DeviceInitThreadTest, TheSearchThatCreatesTheServerDecidesPresence)
{
    struct Case {
        const char* name;
        std::vector<bool> searches;  // results in order; the last is the deciding one
        int attempts;
        bool server;
    };
    const Case cases[] = {
        {"found, then gone", {true, false}, 8, false},
        {"missed, then there", {false, false, true}, 2, true},
        {"found late in the wait", {false, false, false, true, true}, 8, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTarget fresh;
        serversCreated = 0;
        std::size_t next = 0;
        CDeviceInitThread::Steps steps = Steps();
        steps.queryComport = [&](const std::string&) {
            // Searches past the end of the table answer not found; since `next` must equal the
            // table's size afterwards, any extra search fails the case.
            bool found = next < c.searches.size() ? c.searches[next] : false;
            ++next;
            return found ? std::string("/dev/ttyUSB0") : std::string();
        };
        CDeviceInitThread thread(Fast(c.attempts), steps);
        thread.Start(&fresh);
        for (int i = 0; i < 10000 && !thread.Finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        thread.Stop();
        EXPECT_EQ(next, c.searches.size());
        EXPECT_EQ(fresh.deviceExist, c.server ? 1 : 0);
        EXPECT_EQ(fresh.server != nullptr, c.server);
        EXPECT_EQ(fresh.Messages(), (std::vector<Posted>{{WM_APP_START, 0, 0},
                                                         {WM_APP_SHOW, c.server ? 1u : 0u, 0},
                                                         {WM_DEVICE_STATUS, 0, c.server ? 2 : 0}}));
    }
}

// A card whose ports do not open yet is started once they do, without a
// restart: the server is made only then, and until then the status says the
// card is initialising (or absent while it is away), never initialised.
TEST_F(DeviceInitThreadTest, ACardWhosePortsDoNotOpenIsStartedOnceTheyDo)
{
    // Each probe answer other than 0 keeps the thread waiting for the ports. The table shows a
    // status posted once per change, not once per probe: two EACCES answers give one status 1, and
    // ENOENT gives 0 together with a fresh search and a second serial.cfg write.
    struct Case {
        const char* name;
        std::vector<int> probes;     // the probe's answers in order; the last is 0
        std::vector<bool> searches;  // presence searches in order, the wait's and the deciding one included
        int writes;                  // serial.cfg written
        std::vector<LPARAM> waitStatus;
    };
    const Case cases[] = {
        {"rights granted", {EACCES, EACCES, 0}, {true, true}, 1, {1}},
        {"other program ends", {EBUSY, 0}, {true, true}, 1, {1}},
        {"back within an interval, then rights granted", {ENOENT, EACCES, 0}, {true, true, true}, 2, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingTarget fresh;
        serversCreated = 0;
        std::size_t probes = 0, searches = 0;
        int writes = 0;
        // Equal to the total probe count only if the server was made after the last probe, the one
        // that answered 0.
        std::size_t probesAtServer = 0;
        CDeviceInitThread::Steps steps = Steps();
        steps.queryComport = [&](const std::string&) {
            const bool found = searches < c.searches.size() && c.searches[searches];
            ++searches;
            return found ? std::string("/dev/ttyUSB1") : std::string();
        };
        steps.writeSerialConfig = [&](const std::string&) { ++writes; };
        // Reports the tried port and returns the next errno from the table, then 0 once the table
        // is used up.
        steps.probePorts = [&](std::string* port) {
            *port = "/dev/ttyUSB1";
            return probes < c.probes.size() ? c.probes[probes++] : 0;
        };
        steps.createServer = [&] {
            probesAtServer = probes;
            ++serversCreated;
            return fakeServer;
        };
        CDeviceInitThread thread(Fast(), steps);
        thread.Start(&fresh);
        for (int i = 0; i < 10000 && !thread.Finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        thread.Stop();
        EXPECT_EQ(probes, c.probes.size());
        EXPECT_EQ(probesAtServer, c.probes.size()) << "the server was made before the ports opened";
        EXPECT_EQ(searches, c.searches.size());
        EXPECT_EQ(writes, c.writes);
        EXPECT_EQ(serversCreated, 1);
        EXPECT_EQ(fresh.server, fakeServer);
        std::vector<Posted> want;
        // The statuses posted during the wait come before the three start messages.
        for (LPARAM s : c.waitStatus) want.push_back({WM_DEVICE_STATUS, 0, s});
        want.insert(want.end(), {{WM_APP_START, 0, 0}, {WM_APP_SHOW, 1, 0}, {WM_DEVICE_STATUS, 0, 2}});
        EXPECT_EQ(fresh.Messages(), want);
    }
}

// Exit while the ports are waited for: the wait ends at once, no server is made.
TEST_F(DeviceInitThreadTest, StopEndsTheWaitForThePorts)
{
    // A probe that always answers EACCES keeps the thread waiting; after three probes Stop must
    // end the wait at once, leaving only the single status 1 and no server.
    CDeviceInitThread::Settings settings = Fast();
    CDeviceInitThread::Steps steps = Steps();
    steps.queryComport = [](const std::string&) { return std::string("/dev/ttyUSB1"); };
    steps.writeSerialConfig = [](const std::string&) {};
    // Atomic because the bring-up thread counts while the test thread polls it.
    std::atomic<int> probes{0};
    steps.probePorts = [&](std::string*) {
        ++probes;
        return EACCES;
    };
    CDeviceInitThread thread(settings, steps);
    thread.Start(&target);
    for (int i = 0; i < 10000 && probes < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(probes.load(), 3);
    thread.Stop();
    EXPECT_TRUE(thread.Finished());
    EXPECT_EQ(serversCreated, 0);
    EXPECT_EQ(target.Messages(), (std::vector<Posted>{{WM_DEVICE_STATUS, 0, 1}}));
}

// A card found by the wait whose ports are gone when they are tried (pulled
// right after serial.cfg was written): the start goes on without it, as for a
// card gone at the second search, and the thread ends; a card back within an
// interval is started.
TEST_F(DeviceInitThreadTest, ACardWhosePortsAreGoneDoesNotHoldTheStart)
{
    // The card vanishes at the first probe; it either stays gone, so the start goes on as absent,
    // or returns before the next probe and is started. In both cases a status 0 is posted before
    // the start messages.
    struct Case {
        const char* name;
        bool back;  // the card is plugged again while its ports are waited for
        std::vector<Posted> messages;
    };
    const Case cases[] = {
        {"gone",
         false,
         {{WM_DEVICE_STATUS, 0, 0}, {WM_APP_START, 0, 0}, {WM_APP_SHOW, 0, 0}, {WM_DEVICE_STATUS, 0, 0}}},
        {"back within an interval",
         true,
         {{WM_DEVICE_STATUS, 0, 0}, {WM_APP_START, 0, 0}, {WM_APP_SHOW, 1, 0}, {WM_DEVICE_STATUS, 0, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildCard();
        RecordingTarget fresh;
        serversCreated = 0;
        int probes = 0;
        CDeviceInitThread::Steps steps = Steps();
        // The ports of serial.cfg as the card's ports are tried; the card is
        // pulled just before the first try.
        steps.probePorts = [&](std::string* port) {
            // The card is removed only at the first probe, so that probe meets missing nodes.
            if (++probes == 1) {
                std::string error;
                EXPECT_TRUE(fakesysfs::removeDevice((root / "sys").string(), (root / "dev").string(), "1-1", &error))
                    << error;
            }
            int error = 0;
            // Probes the card's two AT ports in turn and stops at the first one that fails, whose
            // errno is returned.
            for (const char* tty : {"ttyUSB1", "ttyUSB2"}) {
                *port = (root / "dev" / tty).string();
                if ((error = SerialPort::probe(*port)) != 0) break;
            }
            // The card is rebuilt after the failed probe, so the next probe finds its nodes again.
            if (probes == 1 && c.back) BuildCard();
            return error;
        };
        CDeviceInitThread thread(Fast(), steps);
        thread.Start(&fresh);
        // A 5000 ms bound: if the thread is not finished by then, it is holding the start on ports
        // that are gone.
        for (int i = 0; i < 5000 && !thread.Finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(thread.Finished()) << "the start is held";
        thread.Stop();
        EXPECT_EQ(fresh.Messages(), c.messages);
        EXPECT_EQ(serversCreated, c.back ? 1 : 0);
        EXPECT_EQ(fresh.server != nullptr, c.back);
        EXPECT_EQ(fresh.deviceExist, c.back ? 1 : 0);
        // Both trees are removed so the next case's BuildCard starts from nothing.
        fs::remove_all(root / "sys");
        fs::remove_all(root / "dev");
    }
}

// Exit while ports that went are waited for (the card still listed, its nodes
// not there yet): the wait ends at once, nothing but the status is posted.
TEST_F(DeviceInitThreadTest, StopEndsTheWaitForPortsThatWent)
{
    CDeviceInitThread::Steps steps = Steps();
    steps.queryComport = [](const std::string&) { return std::string("/dev/ttyUSB1"); };
    steps.writeSerialConfig = [](const std::string&) {};
    std::atomic<int> probes{0};
    steps.probePorts = [&](std::string*) {
        ++probes;
        return ENOENT;
    };
    // With a million attempts the thread cannot give up within the test, so only Stop can end this
    // ENOENT wait, and only status 0 may have been posted.
    CDeviceInitThread thread(Fast(1000000), steps);
    thread.Start(&target);
    for (int i = 0; i < 10000 && probes < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(probes.load(), 3);
    thread.Stop();
    EXPECT_TRUE(thread.Finished());
    EXPECT_EQ(serversCreated, 0);
    EXPECT_EQ(target.Messages(), (std::vector<Posted>{{WM_DEVICE_STATUS, 0, 0}}));
}

// Without a window the start messages are skipped and only the final status 2 is posted.
TEST_F(DeviceInitThreadTest, WithoutWindowOnlyTheStatusIsPosted)
{
    BuildCard();
    target.windowExists = false;
    CDeviceInitThread thread(Fast(), Steps());
    RunToEnd(thread);
    EXPECT_EQ(target.Messages(), (std::vector<Posted>{{WM_DEVICE_STATUS, 0, 2}}));
}

// With an interval of one hour, only an interrupted wait lets Stop return in time; the inner block
// also destroys the object before the checks. Afterwards no message, no presence value, no server
// and no serial.cfg may exist.
TEST_F(DeviceInitThreadTest, StopEndsTheWaitAndTouchesNothingMore)
{
    BuildCard();
    CDeviceInitThread::Settings settings = Fast();
    settings.interval = std::chrono::hours(1);
    {
        CDeviceInitThread thread(settings, Steps());
        thread.Start(&target);
        thread.Stop();  // returns once the thread has ended
        EXPECT_TRUE(thread.Finished());
    }
    EXPECT_TRUE(target.Messages().empty());
    EXPECT_EQ(serversCreated, 0);
    EXPECT_EQ(target.deviceExist, -1);
    EXPECT_FALSE(fs::exists(root / "work" / "serial.cfg"));
}

// A clock whose pauses last until the program cancels the port opens (or a
// generous bound passes): a stop that does not cancel them shows as a wait.
class PauseUntilCancelledClock : public tessaly::Clock {
public:
    // Counts sleepFor calls; the test expects exactly one pause before Stop cancels the open.
    std::atomic<int> pauses{0};
    // Fulfilled at the first pause, so the test stops the thread only once the open is pausing
    // between retries.
    std::promise<void> firstPause;

    time_point now() const override { return std::chrono::steady_clock::now(); }
    // Ignores the requested duration and returns once SerialPort::opensCancelled() is true or
    // after about 10 s; only the first call sets the promise, which can be set just once.
    void sleepFor(duration) override
    {
        if (pauses++ == 0) firstPause.set_value();
        for (int i = 0; i < 10000 && !SerialPort::opensCancelled(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Waits on condition variables go to the system clock unchanged, so only the port's retry
    // pauses are altered.
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, duration d,
                 const std::function<bool()>& pred) override
    {
        return tessaly::Clock::system().waitFor(lock, cv, d, pred);
    }
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                   const std::function<bool()>& pred) override
    {
        return tessaly::Clock::system().waitUntil(lock, cv, deadline, pred);
    }
};

// Exit while the phone server opens a port of serial.cfg that is not there:
// the open's retries (300, 100 ms apart) end at once.
TEST_F(DeviceInitThreadTest, StopDoesNotWaitForThePortsOpenRetries)
{
    // createServer opens a port that is not there and records the failed attempts. The expected
    // result is one pause and two failed tries: the try after the cancelled pause fails, and no
    // further retry runs. Once Stop returns, the cancel flag is clear again.
    BuildCard();
    PauseUntilCancelledClock clock;
    // Makes the pausing clock current for this test's scope.
    tessaly::ScopedClock scoped(clock);
    std::atomic<int> failedTries{-1};
    CDeviceInitThread::Steps steps = Steps();
    steps.createServer = [&]() -> PhoneServer* {
        SerialPort port((root / "dev" / "ttyGONE0").string(), 115200, false, root.string());
        port.open(IODevice::ReadWrite);
        failedTries = port.failedOpenAttempts();
        return nullptr;
    };
    CDeviceInitThread thread(Fast(), steps);
    thread.Start(&target);
    auto first = clock.firstPause.get_future();
    // A 30 s bound, so an open that never pauses fails the test instead of hanging it.
    ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    thread.Stop();
    EXPECT_TRUE(thread.Finished());
    EXPECT_EQ(clock.pauses.load(), 1);
    EXPECT_EQ(failedTries.load(), 2);
    EXPECT_FALSE(SerialPort::opensCancelled());
}

// Destroying the object while it waits an hour must stop and join the thread before the target is
// read, so nothing is posted.
TEST_F(DeviceInitThreadTest, DestroyingTheObjectStopsTheThread)
{
    CDeviceInitThread::Settings settings = Fast();
    settings.interval = std::chrono::hours(1);
    auto thread = std::make_unique<CDeviceInitThread>(settings, Steps());
    thread->Start(&target);
    thread.reset();
    EXPECT_TRUE(target.Messages().empty());
}

// The configured description must appear inside the card's description exactly as written, case
// included; one attempt per case is enough with the card present.
TEST_F(DeviceInitThreadTest, DescriptionIsMatchedAsAPlainSubstring)
{
    struct Case {
        const char* configured;
        bool found;
    };
    const Case cases[] = {
        {"TolvexMobile Wireless Device", true},
        {"Wireless", true},
        {"tolvexmobile wireless device", false},  // case-sensitive
        {"Other Card", false},
    };
    BuildCard();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.configured);
        CDeviceInitThread::Settings s = Fast(1);
        s.description = c.configured;
        CDeviceInitThread thread(s, Steps());
        RecordingTarget t;
        thread.Start(&t);
        for (int i = 0; i < 10000 && !thread.Finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        thread.Stop();
        EXPECT_EQ(t.deviceExist, c.found ? 1 : 0);
    }
}

// The port's message names it, says why and what to do, in both languages.
TEST(PortOpenMessage, ReasonAndWhatToDo)
{
    struct Case {
        int error;
        const char* en;  // words the English text holds
        const char* zh;
    } cases[] = {
        {EACCES, "dialout", "dialout"},
        {EPERM, "/etc/udev/rules.d/", "/etc/udev/rules.d/"},
        {EBUSY, "ModemManager", "ModemManager"},
        {EWOULDBLOCK, "in use", "占用"},
        {ENOENT, "removed", "拔出"},
        {ENODEV, "removed", "拔出"},
        {EIO, "Plug the card in", "请插入数据卡"},
    };
    // SetLanguage affects the whole process, so FollowLocale afterwards returns to the user's
    // language before the EINVAL check.
    for (auto language : {kovra::res::Language::English, kovra::res::Language::Chinese}) {
        kovra::res::SetLanguage(language);
        for (const auto& c : cases) {
            const std::string text = CDeviceInitThread::PortOpenMessage("/dev/ttyUSB2", c.error);
            EXPECT_NE(text.find("/dev/ttyUSB2"), std::string::npos) << text;
            EXPECT_NE(text.find(language == kovra::res::Language::English ? c.en : c.zh), std::string::npos) << text;
        }
    }
    kovra::res::FollowLocale();
    EXPECT_EQ(CDeviceInitThread::PortOpenMessage("/dev/ttyUSB2", EINVAL), "");
}

}  // namespace
