/*
 * Tests the program's clocks: VirtualClock waits end only when advance reaches their deadline or
 * their predicate holds, several sleepers wake on one advance, advance listeners run while their
 * token lives, ScopedClock swaps the process clock, and SystemClock waits real time.
 */
#include "Clock.h"

#include <gtest/gtest.h>

#include <vector>

#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, WaitEndsOnlyWhenTimeIsAdvancedPastItsDeadline)
{
    tessaly::VirtualClock clock;
    std::mutex m;
    std::condition_variable cv;
    bool result = true;
    bool done = false;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(m);
        result = clock.waitFor(lock, cv, 5000ms, [] { return false; });
        done = true;
    });
    // Blocks until the waiter is inside its wait, so the advance cannot come before the wait
    // starts.
    ASSERT_TRUE(clock.waitForWaiters(1));
    // One millisecond short of the deadline, the waiter must still be blocked.
    clock.advance(4999ms);
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_FALSE(done);
    }
    clock.advance(1ms);
    waiter.join();
    EXPECT_TRUE(done);
    // false means the deadline ended the wait, not the predicate.
    EXPECT_FALSE(result);
    EXPECT_EQ(clock.waiters(), 0);
}

TEST(VirtualClock, PredicateEndsTheWaitEarly)
{
    tessaly::VirtualClock clock;
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
    bool result = false;
    std::thread waiter([&] {
        std::unique_lock<std::mutex> lock(m);
        result = clock.waitFor(lock, cv, 600000ms, [&] { return flag; });
    });
    ASSERT_TRUE(clock.waitForWaiters(1));
    {
        std::lock_guard<std::mutex> lock(m);
        flag = true;
    }
    // The predicate is checked only on a wake, so the notify is needed.
    cv.notify_all();
    waiter.join();
    EXPECT_TRUE(result);
}

TEST(VirtualClock, SleepForAndManyWaiters)
{
    tessaly::VirtualClock clock;
    auto start = clock.now();
    std::vector<std::thread> sleepers;
    for (int i = 1; i <= 3; ++i)
        sleepers.emplace_back([&clock, i] { clock.sleepFor(std::chrono::milliseconds(i * 1000)); });
    ASSERT_TRUE(clock.waitForWaiters(3));
    // One advance of 3000 ms passes all three deadlines of 1, 2 and 3 seconds.
    clock.advance(3000ms);
    for (auto& t : sleepers) t.join();
    EXPECT_EQ(clock.now() - start, 3000ms);
    // tickCountMs moves with the virtual time, by the same 3000 ms.
    EXPECT_EQ(
        clock.tickCountMs() - std::chrono::duration_cast<std::chrono::milliseconds>(start.time_since_epoch()).count(),
        3000u);
}

TEST(Clock, ScopedClockReplacesAndRestoresTheProcessClock)
{
    tessaly::Clock& before = tessaly::Clock::instance();
    {
        tessaly::VirtualClock clock;
        tessaly::ScopedClock scoped(clock);
        EXPECT_EQ(&tessaly::Clock::instance(), &clock);
    }
    EXPECT_EQ(&tessaly::Clock::instance(), &before);
    // After the scope the instance is the system clock again.
    EXPECT_EQ(&before, &tessaly::Clock::system());
}

// Waits that are no condition variable (a poll on a timer descriptor) learn of each
// advance from a listener, for as long as they keep its token.
TEST(VirtualClock, AdvanceListenersAreCalledWhileTheirTokenLives)
{
    tessaly::VirtualClock clock;
    std::vector<long long> seen;
    auto token = clock.onAdvance([&] {
        seen.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count());
    });
    ASSERT_NE(token, nullptr);
    const auto start = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now().time_since_epoch()).count();
    clock.advance(std::chrono::milliseconds(5));
    clock.advance(std::chrono::milliseconds(7));
    token.reset();
    // The token is reset, so this 1 ms advance reaches no listener.
    clock.advance(std::chrono::milliseconds(1));
    // Each call sees the time after its advance: 5, then 5 + 7 = 12 past start.
    EXPECT_EQ(seen, (std::vector<long long>{start + 5, start + 12}));
    // A system clock hands out no token.
    EXPECT_EQ(tessaly::SystemClock().onAdvance([] {}), nullptr);
}

TEST(SystemClock, WaitForTimesOut)
{
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(tessaly::Clock::system().waitFor(lock, cv, 20ms, [] { return false; }));
    // Real time must have passed during the wait.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
}

}  // namespace
