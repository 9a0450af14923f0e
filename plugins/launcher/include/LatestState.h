// One kind of state that the card reports, on its way to the user-interface
// thread: at most one task carries it at a time, and that task takes the latest
// state when it runs, so a card that reports faster than the window thread works
// queues nothing that grows. A state equal to the latest one is dropped unless
// the kind asks for every report.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace launch {

template <class T>
class LatestState {
public:
    // Any thread. True when the caller must hand over a task that calls Take():
    // the state was kept and no task is on its way yet.
    bool Offer(T state, bool repeats = false)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!repeats && latest_ && *latest_ == state) return false;
        latest_ = std::move(state);
        if (onItsWay_) return false;
        onItsWay_ = true;
        return true;
    }

    // The task, when it runs: the latest state (T() before any). A state offered
    // from now on is handed over by a task of its own.
    T Take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        onItsWay_ = false;
        return latest_ ? *latest_ : T();
    }

    // The state went nowhere: the same state offered again is handed over. (A
    // task already on its way takes the latest state as it is.)
    void Forget(const T& state)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!onItsWay_ && latest_ && *latest_ == state) latest_.reset();
    }

private:
    std::mutex mutex_;
    std::optional<T> latest_;
    bool onItsWay_ = false;
};

}  // namespace launch
