/*
 * Gives the process one replaceable clock: instance() returns the clock set by setInstance, else
 * the steady system clock. VirtualClock keeps a time that only advance moves; its waits register
 * their mutex and condition variable so advance can wake them, and waiters and waitForWaiters let
 * a test see threads blocked before it advances. onAdvance listeners are held weakly and called
 * after each advance, outside the clock's lock.
 */
#include "Clock.h"

#include <atomic>
#include <thread>
#include <vector>

namespace tessaly {

namespace {
std::atomic<Clock*> g_clock{nullptr};
}

unsigned long long Clock::tickCountMs() const
{
    // Counted from the clock's epoch, which the steady clock leaves unspecified: only differences
    // between two readings mean anything.
    return static_cast<unsigned long long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count());
}

// Only VirtualClock calls listeners back; here the listener is dropped and an empty token
// returned.
std::shared_ptr<void> Clock::onAdvance(std::function<void()>) { return {}; }

Clock& Clock::system()
{
    static SystemClock clock;
    return clock;
}

Clock& Clock::instance()
{
    Clock* c = g_clock.load();
    return c ? *c : system();
}

Clock* Clock::setInstance(Clock* clock)
{
    // Returns the clock in use before, the system clock when none was set, so passing it back
    // restores it; nullptr returns to the system clock.
    Clock* previous = g_clock.exchange(clock);
    return previous ? previous : &system();
}

// ---------------------------------------------------------------- SystemClock

Clock::time_point SystemClock::now() const { return std::chrono::steady_clock::now(); }

void SystemClock::sleepFor(duration d)
{
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

bool SystemClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, duration d,
                          const std::function<bool()>& pred)
{
    return waitUntil(lock, cv, now() + d, pred);
}

bool SystemClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                            const std::function<bool()>& pred)
{
    return cv.wait_until(lock, deadline, pred);
}

// ---------------------------------------------------------------- VirtualClock

VirtualClock::VirtualClock() : now_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)) {}

VirtualClock::~VirtualClock() = default;

Clock::time_point VirtualClock::now() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
}

void VirtualClock::sleepFor(duration d)
{
    std::unique_lock<std::mutex> lock(sleepMutex_);
    // The predicate is never true, so only an advance past the deadline ends the sleep.
    waitFor(lock, sleepCv_, d, [] { return false; });
}

bool VirtualClock::waitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, duration d,
                           const std::function<bool()>& pred)
{
    return waitUntil(lock, cv, now() + d, pred);
}

bool VirtualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                             const std::function<bool()>& pred)
{
    std::list<Waiter>::iterator self;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The waiter takes the current generation, so only advances begun after it registered
        // notify it; changed_ then wakes waitForWaiters.
        self = waiters_.insert(waiters_.end(), Waiter{lock.mutex(), &cv, generation_});
    }
    changed_.notify_all();
    bool result;
    for (;;) {
        if (pred()) {
            result = true;
            break;
        }
        if (now() >= deadline) {
            // At the deadline the predicate's last answer is returned.
            result = pred();
            break;
        }
        // advance() notifies only while it holds our mutex, so a time change
        // between the checks above and this wait is never missed.
        cv.wait(lock);
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        waiters_.erase(self);
    }
    changed_.notify_all();
    return result;
}

void VirtualClock::advance(duration d)
{
    std::unique_lock<std::mutex> g(mutex_);
    now_ += d;
    const unsigned long long gen = ++generation_;
    for (;;) {
        // A registered waiter's mutex and cv stay alive while we hold mutex_
        // (it must take mutex_ to leave). Its mutex is only tried: the waiter
        // holds it while it takes mutex_, and waiting for it here would deadlock.
        bool pending = false;
        for (Waiter& w : waiters_) {
            if (w.notified >= gen) continue;
            // A waiter that still holds its mutex has not reached cv.wait yet; it is marked
            // pending and tried again after mutex_ is released and this thread yields, giving it
            // time to reach its wait.
            if (w.mutex->try_lock()) {
                w.cv->notify_all();
                w.mutex->unlock();
                w.notified = gen;
            } else {
                pending = true;
            }
        }
        if (!pending) break;
        g.unlock();
        std::this_thread::yield();
        g.lock();
        if (generation_ != gen) break;  // a newer advance takes over
    }
    // Live listeners are copied and dead tokens dropped under the lock; the calls run after it is
    // released, so a listener may use the clock, even advance it.
    std::vector<std::shared_ptr<std::function<void()>>> listeners;
    for (auto it = listeners_.begin(); it != listeners_.end();) {
        if (auto l = it->lock()) {
            listeners.push_back(std::move(l));
            ++it;
        } else {
            it = listeners_.erase(it);
        }
    }
    g.unlock();
    for (const auto& l : listeners) (*l)();
}

std::shared_ptr<void> VirtualClock::onAdvance(std::function<void()> listener)
{
    // The listener lives as long as the caller keeps the token; once it is dropped, the next
    // advance removes it.
    auto token = std::make_shared<std::function<void()>>(std::move(listener));
    std::lock_guard<std::mutex> g(mutex_);
    listeners_.push_back(token);
    return token;
}

int VirtualClock::waiters() const
{
    std::lock_guard<std::mutex> g(mutex_);
    return static_cast<int>(waiters_.size());
}

bool VirtualClock::waitForWaiters(int n, std::chrono::milliseconds realBound) const
{
    std::unique_lock<std::mutex> g(mutex_);
    // realBound is real time: false if fewer than n waiters are registered within it.
    return changed_.wait_for(g, realBound, [&] { return static_cast<int>(waiters_.size()) >= n; });
}

}  // namespace tessaly
