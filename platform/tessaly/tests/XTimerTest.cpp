/*
 * Tests CXTimer against a VirtualClock whose time moves only when the test advances it. Callbacks
 * land in Fired, which counts them under a mutex and lets the test block until a count is reached.
 * The structs SelfRestart, StartThenStop and SelfDelete call back into the timer from inside its
 * own callback. Two final tests use the timer built without a clock argument and measure real
 * time.
 */
#include "XTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

using namespace std::chrono_literals;

// Counts callbacks and lets the test wait for them.
struct Fired {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    std::thread::id thread;

    // Runs on the timer's thread, which is why the count and thread id are written under the lock
    // and waiters are woken.
    static void callback(void* self)
    {
        auto* f = static_cast<Fired*>(self);
        std::lock_guard<std::mutex> lock(f->m);
        ++f->count;
        f->thread = std::this_thread::get_id();
        f->cv.notify_all();
    }
    bool waitFor(int n)
    {
        std::unique_lock<std::mutex> lock(m);
        // The 10 s bound turns a timer that never fires into a false result rather than a hung
        // test.
        return cv.wait_for(lock, 10s, [&] { return count >= n; });
    }
    int get()
    {
        std::lock_guard<std::mutex> lock(m);
        return count;
    }
};

class XTimerTest : public ::testing::Test {
protected:
    tessaly::VirtualClock clock;
    Fired fired;
    // Lets the timer thread reach its wait, then moves time on.
    void advance(std::chrono::milliseconds d)
    {
        // The timer thread must already be waiting on the clock before time moves. Otherwise it
        // could read its start time after the advance and wait the whole period again.
        ASSERT_TRUE(clock.waitForWaiters(1));
        clock.advance(d);
    }
};

TEST_F(XTimerTest, OneShotFiresOnceOnItsOwnThreadAfterTheTime)
{
    CXTimer timer(&Fired::callback, &fired, false, clock);
    EXPECT_FALSE(timer.isActive());
    ASSERT_TRUE(timer.Start(1000));
    EXPECT_TRUE(timer.isActive());
    advance(999ms);
    EXPECT_EQ(fired.get(), 0);
    // Total advance is now 1000 ms, the due time. The timer thread is still waiting, so no
    // waitForWaiters call is needed.
    clock.advance(1ms);
    ASSERT_TRUE(fired.waitFor(1));
    EXPECT_NE(fired.thread, std::this_thread::get_id());
    // Fired timers are not active and do not fire again on their own.
    ASSERT_TRUE(clock.waitForWaiters(0));
    clock.advance(10000ms);
    EXPECT_FALSE(timer.isActive());
    EXPECT_EQ(fired.get(), 1);
    // Starting it again fires once more.
    ASSERT_TRUE(timer.Start(500));
    advance(500ms);
    ASSERT_TRUE(fired.waitFor(2));
}

TEST_F(XTimerTest, StopCancelsTheCountdown)
{
    CXTimer timer(&Fired::callback, &fired, false, clock);
    ASSERT_TRUE(timer.Start(1000));
    advance(500ms);
    EXPECT_TRUE(timer.Stop(false));
    EXPECT_FALSE(timer.isActive());
    clock.advance(5000ms);
    // Start a second countdown and let it fire: the first must not have fired.
    ASSERT_TRUE(timer.Start(100));
    advance(100ms);
    ASSERT_TRUE(fired.waitFor(1));
    EXPECT_EQ(fired.get(), 1);
}

TEST_F(XTimerTest, StartOnARunningTimerRestartsTheCountdownWithTheNewTime)
{
    CXTimer timer(&Fired::callback, &fired, false, clock);
    ASSERT_TRUE(timer.Start(30000));
    advance(20000ms);
    // Restarted at 20000, so it is due at 50000. After 40000 nothing has fired, and 10000 more
    // reach 50000.
    ASSERT_TRUE(timer.Start(30000));  // begins again: due 30000 from now
    advance(20000ms);
    EXPECT_EQ(fired.get(), 0);
    EXPECT_TRUE(timer.isActive());
    clock.advance(10000ms);
    ASSERT_TRUE(fired.waitFor(1));
    // A shorter restart also takes effect.
    ASSERT_TRUE(timer.Start(30000));
    // The shorter time replaces the 30000 that was set just before it.
    ASSERT_TRUE(timer.Start(1));
    advance(1ms);
    ASSERT_TRUE(fired.waitFor(2));
}

struct SelfRestart {
    CXTimer* timer = nullptr;
    Fired fired;
    std::atomic<int> restarts{2};
    static void callback(void* p)
    {
        auto* s = static_cast<SelfRestart*>(p);
        // Inside its callback the timer reports that it is on its own thread and firing, and no
        // longer active.
        EXPECT_TRUE(s->timer->isTimerThread());
        EXPECT_TRUE(s->timer->isFiring());
        EXPECT_FALSE(s->timer->isActive());
        // The post-decrement sees 2, then 1, then 0, so it restarts twice and the timer fires
        // three times in all.
        if (s->restarts-- > 0) s->timer->Start(100);
        Fired::callback(&s->fired);
    }
};

TEST_F(XTimerTest, StartFromInsideTheCallbackArmsItAgain)
{
    SelfRestart s;
    CXTimer timer(&SelfRestart::callback, &s, false, clock);
    s.timer = &timer;
    ASSERT_TRUE(timer.Start(100));
    for (int i = 1; i <= 3; ++i) {
        advance(100ms);
        ASSERT_TRUE(s.fired.waitFor(i));
    }
    ASSERT_TRUE(clock.waitForWaiters(0));
    clock.advance(1000ms);
    EXPECT_EQ(s.fired.get(), 3);
    EXPECT_FALSE(timer.isActive());
}

struct StartThenStop {
    CXTimer* timer = nullptr;
    Fired fired;
    static void callback(void* p)
    {
        auto* s = static_cast<StartThenStop*>(p);
        s->timer->Start(100);
        // Stop(true) is called on the timer's own thread here, so it must not wait for the running
        // callback to finish.
        s->timer->Stop(true);  // must not wait for itself
        Fired::callback(&s->fired);
    }
};

TEST_F(XTimerTest, StopFromInsideTheCallbackCancelsARestart)
{
    StartThenStop s;
    CXTimer timer(&StartThenStop::callback, &s, false, clock);
    s.timer = &timer;
    ASSERT_TRUE(timer.Start(10));
    advance(10ms);
    ASSERT_TRUE(s.fired.waitFor(1));
    EXPECT_FALSE(timer.isActive());
    clock.advance(1000ms);
    EXPECT_EQ(s.fired.get(), 1);
}

struct SelfDelete {
    CXTimer* timer = nullptr;
    Fired fired;
    static void callback(void* p)
    {
        auto* s = static_cast<SelfDelete*>(p);
        // This deletes the timer while its callback is still running. Only s is touched
        // afterwards.
        delete s->timer;  // an owner deleted from its own timer's callback
        s->timer = nullptr;
        Fired::callback(&s->fired);
    }
};

TEST_F(XTimerTest, DeletingTheTimerFromItsCallbackIsSafe)
{
    SelfDelete s;
    s.timer = new CXTimer(&SelfDelete::callback, &s, false, clock);
    ASSERT_TRUE(s.timer->Start(5));
    advance(5ms);
    ASSERT_TRUE(s.fired.waitFor(1));
    EXPECT_EQ(s.timer, nullptr);
}

TEST_F(XTimerTest, DestroyingAnArmedTimerNeverFiresIt)
{
    {
        CXTimer timer(&Fired::callback, &fired, false, clock);
        ASSERT_TRUE(timer.Start(1000));
        // The destructor runs while the thread is blocked waiting, and the later advance shows no
        // firing happened.
        ASSERT_TRUE(clock.waitForWaiters(1));
    }
    clock.advance(5000ms);
    EXPECT_EQ(fired.get(), 0);
}

TEST(XTimerReal, FiresOnTheSystemClock)
{
    Fired fired;
    CXTimer timer(&Fired::callback, &fired);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(timer.Start(20));
    ASSERT_TRUE(fired.waitFor(1));
    // At least 20 ms of steady-clock time must pass before the callback runs.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
}

TEST(XTimerReal, StopWithWaitWaitsForARunningCallback)
{
    std::atomic<bool> inside{false}, release{false}, finished{false};
    struct Ctx {
        std::atomic<bool>* inside;
        std::atomic<bool>* release;
        std::atomic<bool>* finished;
    } ctx{&inside, &release, &finished};
    CXTimer timer(
        [](void* p) {
            auto* c = static_cast<Ctx*>(p);
            *c->inside = true;
            while (!*c->release) std::this_thread::yield();
            *c->finished = true;
        },
        &ctx);
    // A time of 0 fires at once. The loop below waits until the callback is running and blocked on
    // release.
    ASSERT_TRUE(timer.Start(0));
    while (!inside) std::this_thread::yield();
    std::thread releaser([&] {
        std::this_thread::sleep_for(10ms);
        release = true;
    });
    // Release comes about 10 ms later from another thread. finished being true after Stop(true)
    // returns shows that Stop waited for the callback.
    timer.Stop(true);
    EXPECT_TRUE(finished.load());
    releaser.join();
}

}  // namespace
