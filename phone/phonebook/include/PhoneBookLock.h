#pragma once
// Serialises the phonebook caches between the client's thread, the channel
// reader and the timer thread. Everything runs under one recursive lock; the
// signals queued meanwhile go out once the outermost scope has let go of it, so
// no slot ever runs with the lock held. Signals go out in the order their
// scopes ended, whichever thread ends them: a thread that finds another one
// delivering leaves its signals to that one, so a list made later never
// overtakes an earlier one.

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

class PhoneBookLock {
public:
    class Scope {
    public:
        explicit Scope(PhoneBookLock& l) : l_(l)
        {
            l_.mutex_.lock();
            ++l_.depth_;
        }
        ~Scope()
        {
            const bool outermost = --l_.depth_ == 0;
            if (outermost && !l_.queued_.empty()) {
                std::lock_guard<std::mutex> order(l_.orderMutex_);
                for (auto& fn : l_.queued_) l_.ready_.push_back(std::move(fn));
                l_.queued_.clear();
            }
            l_.mutex_.unlock();
            if (outermost) l_.deliver();
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        PhoneBookLock& l_;
    };

    // Runs fn after the outermost scope (now when no scope is open on this
    // thread and no other thread is delivering).
    void post(std::function<void()> fn)
    {
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (depth_ > 0) {
                queued_.push_back(std::move(fn));
                return;
            }
            std::lock_guard<std::mutex> order(orderMutex_);
            ready_.push_back(std::move(fn));
        }
        deliver();
    }

private:
    // Runs the ready signals in order unless a thread is doing so already
    // (a slot that calls back into the phonebook included).
    void deliver()
    {
        {
            std::lock_guard<std::mutex> order(orderMutex_);
            if (delivering_ || ready_.empty()) return;
            delivering_ = true;
        }
        for (;;) {
            std::function<void()> fn;
            {
                std::lock_guard<std::mutex> order(orderMutex_);
                if (ready_.empty()) {
                    delivering_ = false;
                    return;
                }
                fn = std::move(ready_.front());
                ready_.pop_front();
            }
            try {
                fn();
            } catch (...) {
                std::lock_guard<std::mutex> order(orderMutex_);
                delivering_ = false;
                throw;
            }
        }
    }

    std::recursive_mutex mutex_;
    int depth_ = 0;
    std::vector<std::function<void()>> queued_;
    // Lock order: mutex_ before orderMutex_; orderMutex_ is never held while a
    // signal runs.
    std::mutex orderMutex_;
    std::deque<std::function<void()>> ready_;
    bool delivering_ = false;
};
