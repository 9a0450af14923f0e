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
class CLatestState {
public:
    // Any thread. True when the caller must hand over a task that calls Take():
    // the state was kept and no task is on its way yet.
    bool Offer(T state, bool repeats = false)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!repeats && m_latest && *m_latest == state) return false;
        m_latest = std::move(state);
        if (m_bOnItsWay) return false;
        m_bOnItsWay = true;
        return true;
    }

    // The task, when it runs: the latest state. A state offered from now on is
    // handed over by a task of its own.
    T Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bOnItsWay = false;
        return *m_latest;
    }

    // The state went nowhere: the same state offered again is handed over.
    void Forget(const T& state)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_latest && *m_latest == state) m_latest.reset();
    }

private:
    std::mutex m_mutex;
    std::optional<T> m_latest;
    bool m_bOnItsWay = false;
};

}  // namespace launch
