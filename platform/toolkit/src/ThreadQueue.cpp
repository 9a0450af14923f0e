/*
 * Gives each thread a message queue with window-less timers, after Win32 thread messages. A queue
 * is made on the thread's first call and registered in a global map under its kernel thread id, so
 * other threads can post to it. The thread-local slot removes it when the thread exits. Take
 * serves posted messages before timers and blocks on the queue's condition variable until a post,
 * a due timer or a deadline.
 */
#include "ThreadQueue.h"

#include "Wnd.h"

#include <sys/syscall.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

namespace {

using Clock = std::chrono::steady_clock;

struct Queue {
    std::mutex m;
    std::condition_variable cv;
    std::deque<MSG> msgs;
    struct Timer {
        std::chrono::milliseconds interval;
        Clock::time_point due;
    };
    std::map<UINT_PTR, Timer> timers;
    bool closed = false;
};

std::mutex g_m;
std::map<DWORD, std::shared_ptr<Queue>>& Queues()
{
    static auto* q = new std::map<DWORD, std::shared_ptr<Queue>>;
    return *q;
}

// The kernel thread id rather than the pthread handle, so ids are small integers unique among live
// threads.
DWORD Tid() { return static_cast<DWORD>(::syscall(SYS_gettid)); }

struct ThreadSlot {
    std::shared_ptr<Queue> q;
    DWORD id = 0;
    ~ThreadSlot()
    {
        if (!q) return;
        std::lock_guard<std::mutex> lk(g_m);
        auto it = Queues().find(id);
        // Erased only if the map still holds this queue, since a reused thread id may already have
        // registered a new one.
        if (it != Queues().end() && it->second == q) Queues().erase(it);
    }
};
thread_local ThreadSlot t_slot;

Queue& Mine()
{
    if (!t_slot.q) {
        t_slot.q = std::make_shared<Queue>();
        t_slot.id = Tid();
        std::lock_guard<std::mutex> lk(g_m);
        Queues()[t_slot.id] = t_slot.q;
    }
    return *t_slot.q;
}

// Takes the next message; waits until `until` (or forever when null).
bool Take(MSG* out, const Clock::time_point* until, bool wait)
{
    Queue& q = Mine();
    std::unique_lock<std::mutex> lk(q.m);
    for (;;) {
        if (!q.msgs.empty()) {
            *out = q.msgs.front();
            q.msgs.pop_front();
            return true;
        }
        // The timer that is due first.
        const auto now = Clock::now();
        Queue::Timer* next = nullptr;
        UINT_PTR nextId = 0;
        for (auto& [id, t] : q.timers) {
            if (!next || t.due < next->due) {
                next = &t;
                nextId = id;
            }
        }
        if (next && next->due <= now) {
            // The next due time is counted from now rather than from the old due time, which keeps
            // the period steady after a late check.
            next->due = now + next->interval;  // one WM_TIMER however late
            *out = MSG{0, WM_TIMER, nextId, 0};
            return true;
        }
        if (!wait) return false;
        Clock::time_point wake = Clock::time_point::max();
        if (next) wake = next->due;
        if (until && *until < wake) wake = *until;
        // Checked after the timers, so a timer that is due is still delivered when the deadline
        // has passed.
        if (until && now >= *until) return false;
        if (wake == Clock::time_point::max())
            q.cv.wait(lk);
        else
            q.cv.wait_until(lk, wake);
    }
}

}  // namespace

DWORD GetCurrentThreadId()
{
    Mine();
    return t_slot.id;
}

BOOL PostThreadMessage(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam)
{
    std::shared_ptr<Queue> q;
    {
        std::lock_guard<std::mutex> lk(g_m);
        auto it = Queues().find(threadId);
        if (it == Queues().end()) return FALSE;
        // The copied shared_ptr keeps the queue alive while posting, even if its thread releases
        // it in the meantime.
        q = it->second;
    }
    {
        std::lock_guard<std::mutex> lk(q->m);
        q->msgs.push_back(MSG{0, message, wParam, lParam});
    }
    q->cv.notify_all();
    return TRUE;
}

BOOL GetMessage(MSG* msg)
{
    MSG m;
    Take(&m, nullptr, true);
    if (msg) *msg = m;
    // Returns FALSE only for WM_QUIT, which is still copied out to the caller.
    return m.message == WM_QUIT ? FALSE : TRUE;
}

BOOL GetMessageTimeout(MSG* msg, UINT timeoutMs)
{
    const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
    MSG m;
    if (!Take(&m, &until, true)) {
        if (msg) *msg = MSG{};
        return FALSE;
    }
    if (msg) *msg = m;
    return m.message == WM_QUIT ? FALSE : TRUE;
}

BOOL PeekMessage(MSG* msg)
{
    MSG m;
    if (!Take(&m, nullptr, false)) return FALSE;
    if (msg) *msg = m;
    return TRUE;
}

void ReleaseThreadQueue()
{
    if (!t_slot.q) return;
    {
        std::lock_guard<std::mutex> lk(g_m);
        Queues().erase(t_slot.id);
    }
    t_slot.q.reset();
}

// Window-less timers of the calling thread (see ::SetTimer / ::KillTimer).
UINT_PTR SetThreadTimer(UINT_PTR id, UINT elapseMs)
{
    Queue& q = Mine();
    std::lock_guard<std::mutex> lk(q.m);
    if (id == 0) {
        // Ids picked here start at 0x7F00 and take the first free one upward.
        id = 0x7F00;
        while (q.timers.count(id)) ++id;
    }
    const auto interval = std::chrono::milliseconds(elapseMs ? elapseMs : 1);
    // Setting an existing id replaces its interval and restarts it from now. The notify wakes a
    // waiting Take so that it recomputes its wake time.
    q.timers[id] = Queue::Timer{interval, Clock::now() + interval};
    q.cv.notify_all();
    return id;
}

BOOL KillThreadTimer(UINT_PTR id)
{
    Queue& q = Mine();
    std::lock_guard<std::mutex> lk(q.m);
    return q.timers.erase(id) ? TRUE : FALSE;
}
