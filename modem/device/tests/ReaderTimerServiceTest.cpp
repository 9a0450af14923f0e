// The countdowns of a channel on its timer descriptor, driven by hand: the test plays
// the reader (it polls the descriptor and runs what is due) and moves the clock.

#include "ReaderTimerService.h"

#include "Clock.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/timerfd.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

bool descriptorArmed(int fd)
{
    itimerspec left{};
    ::timerfd_gettime(fd, &left);
    return left.it_value.tv_sec != 0 || left.it_value.tv_nsec != 0;
}

// What the reader does when its poll finds the descriptor readable. The bound only
// guards against a hang: a kicked descriptor is readable at once.
bool readerPass(ReaderTimerService& service)
{
    pollfd p{service.descriptor(), POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    service.runDue();
    return true;
}

struct Fixture : ::testing::Test {
    tessaly::VirtualClock clock;
    tessaly::ScopedClock scoped{clock};
    std::shared_ptr<ReaderTimerService> service = ReaderTimerService::create();
    std::atomic<int> expiries{0};
};

TEST_F(Fixture, ExpiresOnTheReaderWhenTheClockReachesTheDeadlineOnly)
{
    ASSERT_GE(service->descriptor(), 0);
    service->setReaderRunning(true);
    auto timer = service->createTimer([&] { ++expiries; });
    timer->start(1000);
    EXPECT_TRUE(timer->isActive());
    clock.advance(999ms);
    ASSERT_TRUE(readerPass(*service));  // woken by the advance, nothing due yet
    EXPECT_EQ(expiries.load(), 0);
    EXPECT_TRUE(timer->isActive());
    clock.advance(1ms);
    ASSERT_TRUE(readerPass(*service));
    EXPECT_EQ(expiries.load(), 1);
    EXPECT_FALSE(timer->isActive());
    // Started again from inside nothing: counts from now.
    timer->start(500);
    clock.advance(500ms);
    ASSERT_TRUE(readerPass(*service));
    EXPECT_EQ(expiries.load(), 2);
}

// A command per countdown start and stop costs no system call; the line gone quiet
// with nothing counting down gets its descriptor disarmed, so it wakes nothing.
TEST_F(Fixture, StopLeavesTheDescriptorArmedUntilTheLineIsQuiet)
{
    tessaly::ScopedClock real(tessaly::Clock::system());
    service->setReaderRunning(true);
    auto timer = service->createTimer([&] { ++expiries; });
    timer->start(30000);
    EXPECT_TRUE(descriptorArmed(service->descriptor()));
    EXPECT_FALSE(service->armedIdle());
    timer->stop();
    EXPECT_TRUE(descriptorArmed(service->descriptor()));
    EXPECT_TRUE(service->armedIdle());
    service->disarmIfIdle();
    EXPECT_FALSE(descriptorArmed(service->descriptor()));
    EXPECT_FALSE(service->armedIdle());
    EXPECT_EQ(expiries.load(), 0);
}

// Without a reader (a closed or hung-up line) the countdowns still run out, on a
// thread of the service's own, and go back to the reader when it runs again.
TEST_F(Fixture, WithoutAReaderTheCountdownsStillRunOut)
{
    std::mutex mutex;
    std::condition_variable cv;
    std::thread::id firedOn;
    auto timer = service->createTimer([&] {
        std::lock_guard lock(mutex);
        ++expiries;
        firedOn = std::this_thread::get_id();
        cv.notify_all();
    });
    timer->start(1000);
    EXPECT_FALSE(descriptorArmed(service->descriptor()));
    ASSERT_TRUE(clock.waitForWaiters(1));
    clock.advance(1000ms);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return expiries.load() == 1; }));
        EXPECT_NE(firedOn, std::this_thread::get_id());
    }
    service->setReaderRunning(true);
    timer->start(1000);
    clock.advance(1000ms);
    // The service's own thread may still be closing its pass (the countdown is its
    // until then): the reader is woken again until it runs it.
    const auto bound = std::chrono::steady_clock::now() + 20s;
    while (expiries.load() < 2 && std::chrono::steady_clock::now() < bound) ASSERT_TRUE(readerPass(*service));
    EXPECT_EQ(expiries.load(), 2);
}

// A timer deleted while its expiry runs on the reader waits for it to return.
TEST_F(Fixture, DeletingATimerWaitsForItsRunningExpiry)
{
    service->setReaderRunning(true);
    std::mutex mutex;
    std::condition_variable cv;
    bool inside = false, release = false, returned = false;
    auto timer = service->createTimer([&] {
        std::unique_lock lock(mutex);
        inside = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        returned = true;
    });
    timer->start(0);
    std::thread reader([&] { readerPass(*service); });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return inside; }));
    }
    std::thread deleter([&] { timer.reset(); });
    {
        std::lock_guard lock(mutex);
        release = true;
        cv.notify_all();
    }
    deleter.join();
    EXPECT_TRUE(returned);
    reader.join();
}

}  // namespace
