// Keeps a helper's line slots from running into a helper that is going away.
//
// Slots are entered and left around every call. Closing the gate stops new
// calls and waits until calls running on other threads have returned; a call
// running on the closing thread itself (a client that unbinds or deletes from
// inside its own slot) is not waited for.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brennik {

class SlotGate {
public:
    bool Enter()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto self = std::this_thread::get_id();
        // A call nested in one already running on this thread never waits.
        m_cv.wait(lock, [&] { return !m_paused || m_pauser == self || IsRunning(self); });
        if (!m_open) return false;
        m_running.push_back(self);
        return true;
    }

    void Leave()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = std::find(m_running.begin(), m_running.end(), std::this_thread::get_id());
        if (it != m_running.end()) m_running.erase(it);
        m_cv.notify_all();
    }

    void Close()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_open = false;
        WaitForOthers(lock);
    }

    // Runs fn with no slot running on another thread and none starting.
    void Exclusive(const std::function<void()>& fn)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        const auto self = std::this_thread::get_id();
        m_cv.wait(lock, [&] { return !m_paused || m_pauser == self; });
        const bool outer = !m_paused;
        m_paused = true;
        m_pauser = self;
        WaitForOthers(lock);
        lock.unlock();
        try {
            fn();
        } catch (...) {
            Resume(outer);
            throw;
        }
        Resume(outer);
    }

private:
    bool IsRunning(const std::thread::id& id) const
    {
        return std::find(m_running.begin(), m_running.end(), id) != m_running.end();
    }

    void WaitForOthers(std::unique_lock<std::mutex>& lock)
    {
        const auto self = std::this_thread::get_id();
        m_cv.wait(lock, [&] {
            return std::all_of(m_running.begin(), m_running.end(),
                               [&](const std::thread::id& id) { return id == self; });
        });
    }

    void Resume(bool outer)
    {
        if (!outer) return;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_paused = false;
        m_cv.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::thread::id> m_running;
    bool m_open = true;
    bool m_paused = false;
    std::thread::id m_pauser;
};

// Enters a gate for one call and leaves it on every path.
class SlotPass {
public:
    explicit SlotPass(SlotGate& gate) : m_gate(gate), m_entered(gate.Enter()) {}
    ~SlotPass()
    {
        if (m_entered) m_gate.Leave();
    }
    SlotPass(const SlotPass&) = delete;
    SlotPass& operator=(const SlotPass&) = delete;
    explicit operator bool() const { return m_entered; }

private:
    SlotGate& m_gate;
    bool m_entered;
};

}  // namespace brennik
