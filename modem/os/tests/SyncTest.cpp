#include "OSFactory.h"

#include "Clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(OSEventFlag, SetBeforeTheWaitReturnsAtOnceAndAutoResets)
{
    std::unique_ptr<OSEventFlag> flag(OSFactory::defaultFactory()->createEventFlag());
    flag->set();
    EXPECT_EQ(flag->wait(600000), OS_WAIT_OBJECT_0);
    EXPECT_EQ(flag->wait(0), OS_WAIT_TIMEOUT);  // auto-reset
    flag->set();
    flag->reset();
    EXPECT_EQ(flag->wait(0), OS_WAIT_TIMEOUT);
}

TEST(OSEventFlag, LongWaitTimesOutOnTheProcessClockAndWakesOnSet)
{
    tessaly::VirtualClock clock;
    tessaly::ScopedClock scoped(clock);
    std::unique_ptr<OSEventFlag> flag(OSFactory::defaultFactory()->createEventFlag());
    unsigned result = 1;
    std::thread waiter([&] { result = flag->wait(600000); });
    ASSERT_TRUE(clock.waitForWaiters(1));
    clock.advance(600000ms);
    waiter.join();
    EXPECT_EQ(result, OS_WAIT_TIMEOUT);

    std::thread waiter2([&] { result = flag->wait(OS_INFINITE); });
    flag->set();
    waiter2.join();
    EXPECT_EQ(result, OS_WAIT_OBJECT_0);
}

TEST(OSSemaphore, CountsUpToItsMaximum)
{
    std::unique_ptr<OSSemaphore> sem(OSFactory::defaultFactory()->createSemaphore(0, 1, 2, nullptr));
    EXPECT_TRUE(sem->acquire(0));
    EXPECT_FALSE(sem->acquire(0));
    EXPECT_TRUE(sem->release());
    EXPECT_TRUE(sem->release());
    EXPECT_FALSE(sem->release());  // above the maximum
    EXPECT_TRUE(sem->acquire(-1));
    EXPECT_TRUE(sem->acquire(10));
    EXPECT_FALSE(sem->acquire(1));
}

TEST(OSMessageQueue, FifoWithEmptyAnswerZero)
{
    std::unique_ptr<OSMessageQueue> q(OSFactory::defaultFactory()->createMessageQueue(0, 16));
    EXPECT_TRUE(q->isEmpty());
    EXPECT_FALSE(q->isFull());
    EXPECT_EQ(q->receive(), 0);
    EXPECT_FALSE(q->waitForMessage(0));
    EXPECT_TRUE(q->send(5));
    EXPECT_TRUE(q->send(-3));
    q->waitForMessage();
    EXPECT_EQ(q->receive(), 5);
    EXPECT_EQ(q->receive(), -3);
    EXPECT_TRUE(q->isEmpty());

    std::thread sender([&] { q->send(9); });
    q->waitForMessage();
    sender.join();
    EXPECT_EQ(q->receive(), 9);
}

TEST(OSMutex, LockAndUnloackAcrossThreads)
{
    std::unique_ptr<OSMutex> m(OSFactory::defaultFactory()->createMutex());
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                m->lock();
                ++counter;
                m->unlock();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 4000);
    m->lock();
    m->lock();  // the owner may take it again, as a Windows mutex allows
    m->unlock();
    m->unlock();
}

}  // namespace
