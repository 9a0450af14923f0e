#include "OSFactory.h"

#include "Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace {

using namespace std::chrono_literals;

struct Fired {
    std::mutex m;
    std::condition_variable cv;
    int count = 0;
    OSThreadId thread = 0;

    static void callback(void* self)
    {
        auto* f = static_cast<Fired*>(self);
        std::lock_guard<std::mutex> lock(f->m);
        ++f->count;
        f->thread = OSFactory::defaultFactory()->currentThreadId();
        f->cv.notify_all();
    }
    bool waitFor(int n)
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, 10s, [&] { return count >= n; });
    }
    int get()
    {
        std::lock_guard<std::mutex> lock(m);
        return count;
    }
};

class OSTimerTest : public ::testing::Test {
protected:
    tessaly::VirtualClock clock;
    tessaly::ScopedClock scoped{clock};
    Fired fired;
    OSFactory* factory = OSFactory::defaultFactory();

    void advance(std::chrono::milliseconds d)
    {
        ASSERT_TRUE(clock.waitForWaiters(1));
        clock.advance(d);
    }
    bool waitInactive(OSTimer& t)
    {
        for (int i = 0; i < 10000 && t.isActive(); ++i) std::this_thread::sleep_for(1ms);
        return !t.isActive();
    }
};

TEST_F(OSTimerTest, OneShotFiresOnceOnItsThreadAndCanBeStartedAgain)
{
    std::unique_ptr<OSTimer> timer(factory->createTimer(&Fired::callback, &fired, false));
    ASSERT_TRUE(timer);
    EXPECT_FALSE(timer->isActive());
    timer->start(1000);
    EXPECT_TRUE(timer->isActive());
    advance(999ms);
    EXPECT_EQ(fired.get(), 0);
    clock.advance(1ms);
    ASSERT_TRUE(fired.waitFor(1));
    EXPECT_NE(fired.thread, factory->currentThreadId());
    ASSERT_TRUE(waitInactive(*timer));
    EXPECT_TRUE(factory->waitForThread(timer->threadHandle(), 10000));
    timer->start(1000);
    advance(1000ms);
    ASSERT_TRUE(fired.waitFor(2));
    ASSERT_TRUE(waitInactive(*timer));
    EXPECT_EQ(fired.get(), 2);
}

TEST_F(OSTimerTest, StartOnARunningTimerChangesNothing)
{
    std::unique_ptr<OSTimer> timer(factory->createTimer(&Fired::callback, &fired, false));
    timer->start(1000);
    advance(600ms);
    timer->start(100);  // ignored: neither restarted nor shortened
    clock.advance(300ms);
    ASSERT_TRUE(clock.waitForWaiters(1));
    EXPECT_EQ(fired.get(), 0);
    clock.advance(100ms);
    ASSERT_TRUE(fired.waitFor(1));
}

TEST_F(OSTimerTest, RepeatingTimerFiresEachIntervalUntilStopped)
{
    std::unique_ptr<OSTimer> timer(factory->createTimer(&Fired::callback, &fired, true));
    timer->start(200);
    for (int i = 1; i <= 3; ++i) {
        advance(200ms);
        ASSERT_TRUE(fired.waitFor(i));
    }
    EXPECT_TRUE(timer->isActive());
    timer->stop();  // cuts the pending wait short
    ASSERT_TRUE(waitInactive(*timer));
    EXPECT_TRUE(factory->waitForThread(timer->threadHandle(), 10000));
    EXPECT_EQ(fired.get(), 3);
}

TEST_F(OSTimerTest, StartAfterStopRunsAgain)
{
    std::unique_ptr<OSTimer> timer(factory->createTimer(&Fired::callback, &fired, false));
    timer->start(500);
    ASSERT_TRUE(clock.waitForWaiters(1));
    timer->stop();
    ASSERT_TRUE(waitInactive(*timer));
    timer->start(500);
    advance(500ms);
    ASSERT_TRUE(fired.waitFor(1));
}

TEST(OSTimer, ZeroIntervalReaderLoopEndsOnDestructionFromAnotherThread)
{
    // A reader thread: interval 0, repeating, the callback blocks in its own short wait.
    struct Reader {
        std::atomic<int> passes{0};
        static void callback(void* p)
        {
            auto* r = static_cast<Reader*>(p);
            ++r->passes;
            std::this_thread::sleep_for(2ms);
        }
    } reader;
    OSFactory* factory = OSFactory::defaultFactory();
    auto* timer = factory->createTimer(&Reader::callback, &reader, true);
    timer->start(0);
    while (reader.passes < 3) std::this_thread::yield();
    OSThreadHandle handle = timer->threadHandle();
    delete timer;                                    // stops after the current pass and joins
    EXPECT_TRUE(factory->waitForThread(handle, 0));  // ended before the destructor returned
}

TEST(OSTimer, DestroyedFromItsOwnCallback)
{
    struct Owner {
        OSTimer* timer = nullptr;
        std::atomic<bool> done{false};
        static void callback(void* p)
        {
            auto* o = static_cast<Owner*>(p);
            delete o->timer;
            o->timer = nullptr;
            o->done = true;
        }
    } owner;
    owner.timer = OSFactory::defaultFactory()->createTimer(&Owner::callback, &owner, true);
    owner.timer->start(1);
    while (!owner.done) std::this_thread::yield();
    EXPECT_EQ(owner.timer, nullptr);
}

TEST(OSTimer, OneShotRestartedWhileItsCallbackRunsIsNotLost)
{
    // The retry pattern: the callback sends, the answer comes on another thread
    // and starts the timer again before the callback has returned.
    struct Retry {
        OSTimer* timer = nullptr;
        std::atomic<int> calls{0};
        std::atomic<bool> restarted{false};
        static void callback(void* p)
        {
            auto* r = static_cast<Retry*>(p);
            if (++r->calls == 1) {
                std::thread other([r] {
                    r->timer->start(1);
                    r->restarted = true;
                });
                other.join();
            }
        }
    } retry;
    std::unique_ptr<OSTimer> timer(OSFactory::defaultFactory()->createTimer(&Retry::callback, &retry, false));
    retry.timer = timer.get();
    timer->start(1);
    for (int i = 0; i < 10000 && retry.calls < 2; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(retry.restarted.load());
    EXPECT_EQ(retry.calls.load(), 2);
}

TEST(OSFactory, DefaultFactoryIsOneObject)
{
    EXPECT_EQ(OSFactory::defaultFactory(), OSFactory::defaultFactory());
    EXPECT_NE(OSFactory::defaultFactory()->currentThreadId(), 0u);
}

TEST(OSFactory, SleepUsesTheProcessClock)
{
    tessaly::VirtualClock clock;
    tessaly::ScopedClock scoped(clock);
    std::atomic<bool> woke{false};
    std::thread sleeper([&] {
        OSFactory::defaultFactory()->sleep(60000);
        woke = true;
    });
    ASSERT_TRUE(clock.waitForWaiters(1));
    EXPECT_FALSE(woke.load());
    clock.advance(60000ms);
    sleeper.join();
    EXPECT_TRUE(woke.load());
}

TEST(OSFactory, WaitForThreadWithoutHandleIsFalse)
{
    EXPECT_FALSE(OSFactory::defaultFactory()->waitForThread(nullptr, 0));
}

}  // namespace
