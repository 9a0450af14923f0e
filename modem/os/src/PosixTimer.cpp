#include <pthread.h>
#include "PosixOS.h"

#include "Clock.h"
#include "Trace.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <exception>

struct PosixTimer::Shared {
    std::mutex mutex;
    std::condition_variable cv;     // wakes the timer thread (stop, restart)
    std::condition_variable endCv;  // the thread has ended
    OSTimerCallback callback;
    void* userData = nullptr;
    bool repeat = false;
    tessaly::Clock* clock = nullptr;

    bool running = false;  // isActive
    bool stop = false;
    bool rearm = false;  // started again while the thread was still alive
    bool alive = false;  // a thread exists and has not left its loop
    unsigned interval = 0;
    std::thread::id thread;
    OSThreadHandle handle;

    void loop(OSThreadHandle state)
    {
        {
            std::lock_guard<std::mutex> l(state->mutex);
            state->tid = static_cast<OSThreadId>(::syscall(SYS_gettid));
        }
        std::unique_lock<std::mutex> lock(mutex);
        thread = std::this_thread::get_id();
        for (;;) {
            if (stop) break;
            rearm = false;
            if (interval > 0)
                clock->waitFor(lock, cv, std::chrono::milliseconds(interval), [this] { return stop || rearm; });
            if (stop) break;
            if (rearm) continue;           // started again with a new interval: count from now
            if (!repeat) running = false;  // a one-shot countdown is over when its callback begins
            lock.unlock();
            try {
                callback(userData);
            } catch (const std::exception& e) {
                Trace("OSTimer: callback threw: %s\n", e.what());
            } catch (...) {
                Trace("OSTimer: callback threw\n");
            }
            lock.lock();
            if (!repeat && !rearm) break;
        }
        running = false;
        alive = false;
        thread = std::thread::id();
        lock.unlock();
        {
            std::lock_guard<std::mutex> l(state->mutex);
            state->ended = true;
        }
        state->cv.notify_all();
        endCv.notify_all();
    }
};

PosixTimer::PosixTimer(OSTimerCallback callback, void* userData, bool repeat) : shared_(std::make_shared<Shared>())
{
    shared_->callback = std::move(callback);
    shared_->userData = userData;
    shared_->repeat = repeat;
    shared_->clock = &tessaly::Clock::instance();
}

PosixTimer::~PosixTimer()
{
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->stop = true;
    shared_->rearm = false;
    shared_->cv.notify_all();
    const bool own = shared_->alive && shared_->thread == std::this_thread::get_id();
    if (!own && shared_->alive) {
        if (!shared_->endCv.wait_for(lock, std::chrono::milliseconds(2000), [this] { return !shared_->alive; }))
            Trace("OSTimer: thread still in its callback 2000 ms after the stop; waiting for it\n");
    }
    lock.unlock();
    std::lock_guard<std::mutex> tl(threadMutex_);
    if (!thread_.joinable()) return;
    if (own || thread_.get_id() == std::this_thread::get_id())
        thread_.detach();  // destroyed from its own callback: the thread ends after it
    else
        thread_.join();
}

bool PosixTimer::isActive() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->running;
}

void PosixTimer::stop()
{
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->stop = true;
        shared_->rearm = false;
    }
    shared_->cv.notify_all();
}

void PosixTimer::start(unsigned intervalMs)
{
    std::lock_guard<std::mutex> tl(threadMutex_);
    {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        if (shared_->alive) {
            if (shared_->running && !shared_->stop) return;  // running: nothing changes, not even the interval
            // The thread is still alive (inside a one-shot callback, or ending
            // after a stop): it takes the new countdown on.
            shared_->stop = false;
            shared_->rearm = true;
            shared_->running = true;
            shared_->interval = intervalMs;
            shared_->cv.notify_all();
            return;
        }
        shared_->stop = false;
        shared_->rearm = false;
        shared_->running = true;
        shared_->alive = true;
        shared_->interval = intervalMs;
        shared_->handle = std::make_shared<OSThreadState>();
    }
    if (thread_.joinable()) thread_.join();  // an earlier run that has left its loop
    std::shared_ptr<Shared> shared = shared_;
    OSThreadHandle handle = shared_->handle;
    try {
        thread_ = std::thread([shared, handle] {
            pthread_setname_np(pthread_self(), "kovra-timer");
            shared->loop(handle);
        });
    } catch (const std::exception& e) {
        Trace("OSTimer: cannot start thread: %s\n", e.what());
        std::lock_guard<std::mutex> lock(shared_->mutex);
        shared_->running = false;
        shared_->alive = false;
    }
}

OSThreadHandle PosixTimer::threadHandle() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->handle;
}
