#pragma once
// Replaceable clock for durations and long waits.
//
// Code that waits for seconds or minutes takes its time from a tessaly::Clock
// so that tests can run it on a VirtualClock and advance time by hand.
// Durations use the monotonic clock.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

namespace tessaly {

class Clock {
public:
    using duration = std::chrono::milliseconds;
    using time_point = std::chrono::steady_clock::time_point;

    virtual ~Clock() = default;

    // Monotonic now.
    virtual time_point now() const = 0;

    // Sleeps for the time (not interruptible; prefer waitFor where a stop must be seen).
    virtual void sleepFor(duration d) = 0;

    // Interruptible wait: waits on cv (lock held by the caller) until pred() is
    // true or the time has passed on this clock. Returns pred() at the end.
    // The waker must change the state under the same mutex and notify cv.
    virtual bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, duration d,
                         const std::function<bool()>& pred) = 0;

    // The same, with an absolute deadline on this clock.
    virtual bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                           const std::function<bool()>& pred) = 0;

    // Milliseconds since an arbitrary fixed point (like a tick count), on this clock.
    unsigned long long tickCountMs() const;

    // For waits that are not a condition variable (a poll on a timer descriptor):
    // listener is called after every jump of this clock's time, on the thread that
    // moved it and without the clock's lock, for as long as the returned token
    // lives. Clocks whose time flows by itself never call it (empty token).
    virtual std::shared_ptr<void> onAdvance(std::function<void()> listener);

    // The process-wide clock (the system clock unless a test replaced it).
    static Clock& instance();
    // Replaces the process-wide clock (nullptr restores the system clock) and
    // returns the previous one. Only swap it while no thread is waiting on it.
    static Clock* setInstance(Clock* clock);
    // The real monotonic clock.
    static Clock& system();
};

// Real time.
class SystemClock final : public Clock {
public:
    time_point now() const override;
    void sleepFor(duration d) override;
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, duration d,
                 const std::function<bool()>& pred) override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                   const std::function<bool()>& pred) override;
};

// Time that only moves when advance() is called. Waiters whose deadline is
// reached by an advance wake up; waits end early when their predicate turns true.
class VirtualClock final : public Clock {
public:
    VirtualClock();
    ~VirtualClock() override;

    time_point now() const override;
    void sleepFor(duration d) override;
    bool waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, duration d,
                 const std::function<bool()>& pred) override;
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                   const std::function<bool()>& pred) override;

    // Moves time forward and wakes every waiter. Call it without holding any
    // lock that a waiter uses.
    void advance(duration d);
    std::shared_ptr<void> onAdvance(std::function<void()> listener) override;

    // Number of threads currently waiting on this clock (sleepFor/waitFor/waitUntil).
    // Lets a test wait until a thread has reached its wait before advancing.
    int waiters() const;
    // Blocks (in real time, up to the bound) until at least n threads wait on this clock.
    bool waitForWaiters(int n, std::chrono::milliseconds realBound = std::chrono::seconds(10)) const;

private:
    struct Waiter {
        std::mutex* mutex;
        std::condition_variable* cv;
        unsigned long long notified;  // last advance that woke it
    };
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    time_point now_;
    unsigned long long generation_ = 0;
    std::list<Waiter> waiters_;
    std::mutex sleepMutex_;
    std::condition_variable sleepCv_;
    std::list<std::weak_ptr<std::function<void()>>> listeners_;
};

// Installs a clock for the lifetime of the object (tests).
class ScopedClock {
public:
    explicit ScopedClock(Clock& clock) : previous_(Clock::setInstance(&clock)) {}
    ~ScopedClock() { Clock::setInstance(previous_); }
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

private:
    Clock* previous_;
};

}  // namespace tessaly
