// The engine's time-outs on a real port: served by the port's reader thread (its poll
// waits on a timer descriptor), measured on the process clock moved by hand.

#include "AtChat.h"
#include "Clock.h"
#include "SerialPort.h"

#include "../../device/tests/PtyPair.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct TempFolder {
    fs::path path;
    TempFolder()
    {
        char tmpl[] = "/tmp/kovra-attimer-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempFolder() { fs::remove_all(path); }
};

std::string threadName()
{
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof(name));
    return name;
}

int threadCount()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

// Completions, with the name of the thread each ran on.
struct Completions {
    struct Entry {
        bool ok;
        int code;
        std::string thread;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Entry> list;

    AtChat::ReplyHandler handler()
    {
        return [this](bool ok, AtResult& r) {
            std::lock_guard lock(mutex);
            list.push_back({ok, r.resultCode(), threadName()});
            cv.notify_all();
        };
    }
    std::size_t size()
    {
        std::lock_guard lock(mutex);
        return list.size();
    }
    // Real-time bound only against a hang: the events come from other threads.
    bool waitFor(std::size_t n)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return list.size() >= n; });
    }
};

// Report lines seen, to know that the reader has gone through its passes.
struct Reports {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    void add()
    {
        std::lock_guard lock(mutex);
        ++count;
        cv.notify_all();
    }
    bool waitFor(int n)
    {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(20), [&] { return count >= n; });
    }
};

TEST(AtChatReaderTimer, CommandTimesOutOnThePortReaderWhenTheClockReachesItsTimeOut)
{
    tessaly::VirtualClock clock;
    tessaly::ScopedClock scoped(clock);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TempFolder folder;
    auto port = SerialPort::create(pty.slavePath, 115200, false, folder.path.string());
    ASSERT_NE(port, nullptr);
    AtChat engine(port.get());
    AtChat* chat = &engine;
    Reports reports;
    chat->registerNotification(
        "+CREG:", [&](const std::string&) { reports.add(); }, true);
    Completions done;
    chat->queueCommand("AT+CSQ", done.handler(), nullptr, 1000);
    EXPECT_NE(pty.receiveUntil("AT+CSQ\r\n").find("AT+CSQ\r\n"), std::string::npos);

    // Short of the time-out: the advance wakes the reader, which finds nothing due.
    // Two report lines, the second sent after the first was handled, show that the
    // reader has been through the pass that followed the advance.
    clock.advance(std::chrono::milliseconds(999));
    pty.send("\r\n+CREG: 1\r\n");
    ASSERT_TRUE(reports.waitFor(1));
    pty.send("\r\n+CREG: 2\r\n");
    ASSERT_TRUE(reports.waitFor(2));
    EXPECT_EQ(done.size(), 0u);

    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_FALSE(done.list[0].ok);
    EXPECT_EQ(done.list[0].code, AtResult::ResultTimeout);
    EXPECT_EQ(done.list[0].thread, "kovra-portread");

    // The late answer ends the wait for it; the next command goes out and is answered.
    pty.send("\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
    chat->queueCommand("AT", done.handler(), nullptr, 1000);
    EXPECT_NE(pty.receiveUntil("AT\r\n").find("AT\r\n"), std::string::npos);
    pty.send("\r\nOK\r\n");
    ASSERT_TRUE(done.waitFor(2));
    EXPECT_TRUE(done.list[1].ok);
}

// A line that has hung up (the card pulled out) answers nothing ever again: the
// command written to it, the one queued behind it and those queued later fail at
// once, as failed writes, with no time-out to wait out (the clock never moves).
TEST(AtChatReaderTimer, CommandsOnAHungUpLineFailWithoutWaitingForTheirTimeOuts)
{
    tessaly::VirtualClock clock;
    tessaly::ScopedClock scoped(clock);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    TempFolder folder;
    auto port = SerialPort::create(pty.slavePath, 115200, false, folder.path.string());
    ASSERT_NE(port, nullptr);
    AtChat engine(port.get());
    AtChat* chat = &engine;
    Completions done;
    chat->queueCommand("AT+CSQ", done.handler(), nullptr, 1000);
    EXPECT_NE(pty.receiveUntil("AT+CSQ\r\n").find("AT+CSQ\r\n"), std::string::npos);
    chat->queueCommand("AT+CREG?", done.handler(), nullptr, 1000);
    pty.closeMaster();
    ASSERT_TRUE(done.waitFor(2));
    EXPECT_TRUE(port->hungUp());
    EXPECT_FALSE(port->isValid());
    for (const auto& entry : done.list) {
        EXPECT_FALSE(entry.ok);
        EXPECT_EQ(entry.code, AtResult::ResultError);
    }
    chat->queueCommand("AT+COPS?", done.handler(), nullptr, 1000);
    ASSERT_TRUE(done.waitFor(3));
    EXPECT_EQ(done.list[2].code, AtResult::ResultError);
}

// Engines on ports own no thread: after a command each, the process has the same
// threads as with the ports alone (their readers), and their time-outs still count
// down on the readers.
TEST(AtChatReaderTimer, EnginesAddNoThreads)
{
    constexpr int kPorts = 3;
    std::vector<std::unique_ptr<PtyPair>> ptys;
    std::vector<std::unique_ptr<SerialPort>> ports;
    TempFolder folder;
    for (int i = 0; i < kPorts; ++i) {
        ptys.push_back(std::make_unique<PtyPair>());
        ASSERT_TRUE(ptys.back()->ok());
        ports.push_back(SerialPort::create(ptys.back()->slavePath, 115200, false, folder.path.string()));
        ASSERT_NE(ports.back(), nullptr);
    }
    const int withPorts = threadCount();
    Completions done;
    std::vector<std::unique_ptr<AtChat>> engines;
    for (int i = 0; i < kPorts; ++i) {
        engines.push_back(std::make_unique<AtChat>(ports[static_cast<std::size_t>(i)].get()));
        engines.back()->queueCommand("AT+CGMI", done.handler(), nullptr, 30000);
        EXPECT_NE(ptys[static_cast<std::size_t>(i)]->receiveUntil("AT+CGMI\r\n").find("AT+CGMI"), std::string::npos);
        EXPECT_EQ(threadCount(), withPorts) << "while a command is outstanding";
        ptys[static_cast<std::size_t>(i)]->send("\r\nTOLVEX\r\n\r\nOK\r\n");
    }
    ASSERT_TRUE(done.waitFor(kPorts));
    for (const auto& entry : done.list) EXPECT_TRUE(entry.ok);
    EXPECT_EQ(threadCount(), withPorts);
}

}  // namespace
