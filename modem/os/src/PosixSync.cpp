/*
 * Implements the event flag, the semaphore and the message queue, each as a mutex, a condition
 * variable and the state its waits test. Timed waits go through waitOn, which hands them to
 * tessaly::Clock so that a test clock decides when they run out. OS_INFINITE waits plainly on the
 * condition variable instead.
 */
#include "PosixOS.h"

#include "Clock.h"

#include <chrono>

namespace {

// Waits on the process clock (replaceable in tests); OS_INFINITE waits without limit.
template <typename Pred>
bool waitOn(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, unsigned timeoutMs, Pred pred)
{
    if (timeoutMs == OS_INFINITE) {
        cv.wait(lock, pred);
        return true;
    }
    return tessaly::Clock::instance().waitFor(lock, cv, std::chrono::milliseconds(timeoutMs), pred);
}

}  // namespace

// ---------------------------------------------------------------- event flag

PosixEventFlag::PosixEventFlag() = default;

void PosixEventFlag::set()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        signalled_ = true;
    }
    // Wakes every waiter, but the first to take the mutex clears the flag, so the others find it
    // false and go on waiting.
    cv_.notify_all();
}

void PosixEventFlag::reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = false;
}

unsigned PosixEventFlag::wait(unsigned timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!waitOn(lock, cv_, timeoutMs, [this] { return signalled_; })) return OS_WAIT_TIMEOUT;
    signalled_ = false;  // auto-reset: one waiter takes the signal
    return OS_WAIT_OBJECT_0;
}

// ---------------------------------------------------------------- semaphore

PosixSemaphore::PosixSemaphore(int initialCount, int maximumCount, const char*)
    : count_(initialCount < 0 ? 0 : initialCount), maximum_(maximumCount < 1 ? 1 : maximumCount)
{
    // For example, initial 5 with maximum 2 starts at 2, and initial -3 with maximum 0 starts at 0
    // with maximum 1.
    if (count_ > maximum_) count_ = maximum_;
}

bool PosixSemaphore::release()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A release at the maximum is refused and wakes nobody.
        if (count_ >= maximum_) return false;
        ++count_;
    }
    cv_.notify_one();
    return true;
}

bool PosixSemaphore::acquire(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Any negative time becomes OS_INFINITE.
    unsigned t = timeoutMs < 0 ? OS_INFINITE : static_cast<unsigned>(timeoutMs);
    if (!waitOn(lock, cv_, t, [this] { return count_ > 0; })) return false;
    --count_;
    return true;
}

// ---------------------------------------------------------------- message queue

PosixMessageQueue::PosixMessageQueue(int) {}

bool PosixMessageQueue::send(int message)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Refused when full; otherwise every waiter is woken and checks again.
        if (queue_.size() >= kFullCount) return false;
        queue_.push_back(message);
    }
    cv_.notify_all();
    return true;
}

int PosixMessageQueue::receive()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return 0;
    int m = queue_.front();
    queue_.pop_front();
    return m;
}

bool PosixMessageQueue::isEmpty() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.empty();
}

bool PosixMessageQueue::isFull() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return queue_.size() >= kFullCount;
}

// Only waits: the message stays queued until receive takes it, so another thread may take it
// first.
void PosixMessageQueue::waitForMessage()
{
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return !queue_.empty(); });
}

bool PosixMessageQueue::waitForMessage(unsigned timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return waitOn(lock, cv_, timeoutMs, [this] { return !queue_.empty(); });
}
