#include "BaseThread.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class Recorder : public CBaseThread {
public:
    ~Recorder() override
    {
        PostMessageA(tessaly::kWmQuit);
        Join();
    }
    std::vector<tessaly::TThreadMessage> seen() const
    {
        std::lock_guard<std::mutex> lock(m);
        return messages;
    }
    bool waitFor(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s, [&] { return messages.size() >= count; });
    }
    bool initResult = true;
    std::atomic<int> inits{0}, exits{0};
    std::promise<std::thread::id> threadId;

    using CBaseThread::KillTimer;
    using CBaseThread::SetTimer;

protected:
    bool InitInstance() override
    {
        ++inits;
        threadId.set_value(std::this_thread::get_id());
        return initResult;
    }
    int ExitInstance() override
    {
        ++exits;
        return 7;
    }
    void OnThreadMessage(const tessaly::TThreadMessage& msg) override
    {
        std::lock_guard<std::mutex> lock(m);
        messages.push_back(msg);
        cv.notify_all();
    }

private:
    mutable std::mutex m;
    std::condition_variable cv;
    std::vector<tessaly::TThreadMessage> messages;
};

TEST(BaseThread, MessagesArriveInOrderOnTheWorkerAndQuitEndsTheLoop)
{
    Recorder t;
    t.SetName("WE_Worker");
    EXPECT_TRUE(t.PostMessageA(2024, 1, -2));  // posted before the start: kept
    auto id = t.threadId.get_future();
    ASSERT_TRUE(t.Start(1));
    EXPECT_FALSE(t.Start(1));  // already running
    EXPECT_TRUE(t.PostMessageA(2025, 3, 4));
    ASSERT_TRUE(t.waitFor(2));
    EXPECT_NE(id.get(), std::this_thread::get_id());
    EXPECT_TRUE(t.PostMessageA(tessaly::kWmQuit));
    EXPECT_TRUE(t.Join(10000));
    EXPECT_FALSE(t.IsRunning());
    EXPECT_EQ(t.GetExitCode(), 7);
    EXPECT_EQ(t.inits.load(), 1);
    EXPECT_EQ(t.exits.load(), 1);
    auto seen = t.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].message, 2024u);
    EXPECT_EQ(seen[0].wParam, 1u);
    EXPECT_EQ(seen[0].lParam, -2);
    EXPECT_EQ(seen[1].message, 2025u);
    EXPECT_EQ(t.GetName(), "WE_Worker");
    EXPECT_FALSE(t.PostMessageA(1));  // ended
}

TEST(BaseThread, FailedInitInstanceSkipsTheLoopButRunsExitInstance)
{
    Recorder t;
    t.initResult = false;
    t.PostMessageA(100);
    ASSERT_TRUE(t.Start());
    EXPECT_TRUE(t.Join(10000));
    EXPECT_TRUE(t.seen().empty());
    EXPECT_EQ(t.exits.load(), 1);
}

TEST(BaseThread, JoinTimesOutWhileTheThreadRuns)
{
    Recorder t;
    ASSERT_TRUE(t.Start());
    EXPECT_FALSE(t.Join(20));
    t.PostMessageA(tessaly::kWmQuit);
    EXPECT_TRUE(t.Join(10000));
}

TEST(BaseThread, NeverStartedThreadJoinsAtOnce)
{
    Recorder t;
    EXPECT_TRUE(t.Join(0));
}

TEST(BaseThread, ThreadTimersDeliverWmTimerOnTheThreadClock)
{
    tessaly::VirtualClock clock;
    tessaly::ScopedClock scoped(clock);
    Recorder t;
    ASSERT_TRUE(t.Start());
    unsigned id = t.SetTimer(0, 2000);
    EXPECT_NE(id, 0u);
    ASSERT_TRUE(clock.waitForWaiters(1));
    clock.advance(2000ms);
    ASSERT_TRUE(t.waitFor(1));
    clock.advance(2000ms);
    ASSERT_TRUE(t.waitFor(2));
    auto seen = t.seen();
    EXPECT_EQ(seen[0].message, tessaly::kWmTimer);
    EXPECT_EQ(seen[0].wParam, id);
    EXPECT_TRUE(t.KillTimer(id));
    EXPECT_FALSE(t.KillTimer(id));
    // Once killed, time passing brings nothing more; a posted message still comes.
    clock.advance(10000ms);
    t.PostMessageA(5);
    ASSERT_TRUE(t.waitFor(3));
    seen = t.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2].message, 5u);
}

// With the threads run first, Start returns only once the new thread has
// handled what was posted before it started and waits for more, or has
// ended: what the thread reports first has happened by then.
TEST(BaseThread, ThreadsRunFirstStartReturnsOnceTheThreadWaits)
{
    struct RunFirst {
        RunFirst() { CBaseThread::SetThreadsRunFirst(true); }
        ~RunFirst() { CBaseThread::SetThreadsRunFirst(false); }
    } runFirst;
    Recorder t;
    t.PostMessageA(5);
    t.PostMessageA(6);
    ASSERT_TRUE(t.Start());
    EXPECT_EQ(t.seen().size(), 2u);

    Recorder ended;
    ended.initResult = false;
    ASSERT_TRUE(ended.Start());
    EXPECT_EQ(ended.exits.load(), 1);
}

// A worker whose every run ends at once.
class Brief : public CBaseThread {
public:
    ~Brief() override { Join(); }
    std::atomic<int> inits{0}, exits{0};

protected:
    bool InitInstance() override
    {
        ++inits;
        return false;
    }
    int ExitInstance() override
    {
        ++exits;
        return 0;
    }
};

// Two threads start one brief worker again and again: 0 when every start
// that said it started made exactly one thread. Together: both start at once
// once the last run has ended. On its end: one starts, the other as soon as
// that run has ended.
enum class Second { Together, OnItsEnd };

int StartFromTwoThreads(Second second, int tries)
{
    Brief worker;
    std::atomic<int> started{0};
    std::barrier round(2);
    auto start = [&] {
        if (worker.Start()) ++started;
    };
    auto first = [&] {
        for (int i = 0; i < tries; ++i) {
            while (worker.IsRunning()) std::this_thread::yield();
            round.arrive_and_wait();
            start();
            round.arrive_and_wait();
        }
    };
    auto other = [&] {
        for (int i = 0; i < tries; ++i) {
            while (worker.IsRunning()) std::this_thread::yield();
            const int runs = worker.inits.load();
            round.arrive_and_wait();
            if (second == Second::OnItsEnd) {
                while (worker.inits.load() == runs) std::this_thread::yield();
                while (worker.IsRunning()) std::this_thread::yield();
            }
            start();
            round.arrive_and_wait();
        }
    };
    std::thread one(first), two(other);
    one.join();
    two.join();
    if (!worker.Join(10000)) return 2;
    const int n = started.load();
    return n > 0 && worker.inits.load() == n && worker.exits.load() == n ? 0 : 1;
}

// A start often meets the other thread's run already ended; each start
// either finds the worker running or collects the ended run and starts
// afresh, and the process lives on. Run in a child, as a start that went
// wrong ends the whole process.
TEST(BaseThreadDeathTest, TwoStartsFromTwoThreadsEachMakeOneThreadAtMost)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (Second second : {Second::Together, Second::OnItsEnd}) {
        SCOPED_TRACE(second == Second::Together ? "together" : "on its end");
        EXPECT_EXIT(std::exit(StartFromTwoThreads(second, 4000)), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
