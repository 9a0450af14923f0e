/*
 * A one-shot timer whose callback runs on a thread of its own, created by the first Start. Start
 * arms it with a deadline read from its clock and bumps the generation. The thread's loop waits
 * for that deadline, disarms, and runs the callback with the mutex released, setting firing around
 * it. Stop disarms and may wait until a running callback returns. The thread holds Shared through
 * a shared pointer, so that state outlives the timer when the thread is detached.
 */
#include "XTimer.h"
#include <pthread.h>

#include "Trace.h"

#include <exception>

struct CXTimer::Shared {
    std::mutex mutex;
    std::condition_variable cv;
    std::condition_variable idle;
    Callback callback;
    void* context = nullptr;
    tessaly::Clock* clock = nullptr;
    bool armed = false;
    bool firing = false;
    bool quit = false;
    unsigned long long generation = 0;  // changes on every Start/Stop
    tessaly::Clock::time_point deadline{};
    std::thread::id thread;

    void loop()
    {
        std::unique_lock<std::mutex> lock(mutex);
        thread = std::this_thread::get_id();
        while (!quit) {
            if (!armed) {
                cv.wait(lock, [this] { return quit || armed; });
                continue;
            }
            const auto due = deadline;
            const auto gen = generation;
            // Any Start, Stop or destruction changes the generation or sets quit and ends this
            // wait at once.
            clock->waitUntil(lock, cv, due, [this, gen] { return quit || generation != gen; });
            if (quit) break;
            if (generation != gen || !armed || clock->now() < due) continue;  // restarted, stopped, or woken early
            // Disarmed before the call, so a Start from inside the callback arms the timer again.
            armed = false;
            firing = true;
            // The lock is dropped so the callback may call Start, Stop or the queries without
            // deadlock.
            lock.unlock();
            try {
                callback(context);
            } catch (const std::exception& e) {
                Trace("CXTimer: callback threw: %s\n", e.what());
            } catch (...) {
                Trace("CXTimer: callback threw\n");
            }
            lock.lock();
            firing = false;
            // Wakes Stop calls that wait for the callback to end.
            idle.notify_all();
        }
    }
};

CXTimer::CXTimer(Callback callback, void* context, bool flag)
    : CXTimer(std::move(callback), context, flag, tessaly::Clock::instance())
{}

CXTimer::CXTimer(Callback callback, void* context, bool, tessaly::Clock& clock) : shared_(std::make_shared<Shared>())
{
    shared_->callback = std::move(callback);
    shared_->context = context;
    shared_->clock = &clock;
    SetClock(clock);
}

CXTimer::~CXTimer()
{
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->quit = true;
        shared_->armed = false;
        ++shared_->generation;
    }
    shared_->cv.notify_all();
    // threadMutex_ keeps this from racing a Start that is creating the thread.
    std::lock_guard<std::mutex> lock(threadMutex_);
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id())
        thread_.detach();  // deleted from its own callback: the thread ends after it
    else
        thread_.join();
}

bool CXTimer::Start(unsigned timeMs)
{
    // Without a callback no thread is started and nothing is armed.
    if (!shared_->callback) return false;
    {
        std::lock_guard<std::mutex> lock(threadMutex_);
        if (!thread_.joinable()) {
            try {
                std::shared_ptr<Shared> shared = shared_;
                thread_ = std::thread([shared] {
                    pthread_setname_np(pthread_self(), "kovra-xtimer");
                    shared->loop();
                });
            } catch (const std::exception& e) {
                Trace("CXTimer: cannot start thread: %s\n", e.what());
                return false;
            }
        }
    }
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        // Once destruction has begun, Start refuses rather than arming.
        if (shared_->quit) return false;
        shared_->armed = true;
        shared_->deadline = shared_->clock->now() + std::chrono::milliseconds(timeMs);
        ++shared_->generation;
    }
    shared_->cv.notify_all();
    return true;
}

bool CXTimer::Stop(bool wait)
{
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->armed = false;
    ++shared_->generation;
    shared_->cv.notify_all();
    // Inside the callback firing stays true until it returns, so waiting there would never end.
    if (wait && shared_->thread != std::this_thread::get_id())
        shared_->idle.wait(lock, [this] { return !shared_->firing; });
    return true;
}

bool CXTimer::isActive() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->armed;
}

bool CXTimer::isFiring() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->firing;
}

bool CXTimer::isTimerThread() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->thread == std::this_thread::get_id();
}
