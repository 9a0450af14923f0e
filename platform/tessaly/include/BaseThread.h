#pragma once
// Worker thread with its own message queue (the thread-message model:
// PostMessageA from any thread, GetMessage on the worker, WM_QUIT (tessaly::kWmQuit)
// ends the loop, thread timers deliver WM_TIMER (tessaly::kWmTimer)).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "Clock.h"

namespace tessaly {

// The message numbers the thread loop knows (the same values as WM_QUIT,
// WM_TIMER and WM_USER of the window layer's WinDefs.h).
inline constexpr unsigned kWmQuit = 0x0012;
inline constexpr unsigned kWmTimer = 0x0113;
inline constexpr unsigned kWmUser = 0x0400;

// One thread message.
struct TThreadMessage {
    unsigned message = 0;
    std::uintptr_t wParam = 0;
    std::intptr_t lParam = 0;
};

inline constexpr unsigned kInfinite = 0xFFFFFFFFu;

}  // namespace tessaly

class CBaseThread {
public:
    CBaseThread();
    // Posts WM_QUIT and joins the thread when it still runs (never kills it).
    // Derived classes with their own Run() must stop their thread in their own
    // destructor (PostMessageA(WM_QUIT) + Join) because Run() is gone here.
    virtual ~CBaseThread();

    CBaseThread(const CBaseThread&) = delete;
    CBaseThread& operator=(const CBaseThread&) = delete;

    // Thread name (shown to the system, first 15 characters).
    void SetName(const std::string& name);
    std::string GetName() const;

    // Starts the thread: InitInstance(), then Run() when InitInstance returned
    // true, then ExitInstance(). The argument is accepted for compatibility and
    // not used. False when the thread already runs or could not be created.
    // Safe from any thread: of two starts at once, the second waits until the
    // first has made its thread, then finds it running or, when it has
    // already ended, collects it and starts afresh.
    virtual bool Start(int flags = 0);

    // Queues a message for the thread (also before Start). Always true unless
    // the thread has already ended.
    bool PostMessageA(unsigned message, std::uintptr_t wParam = 0, std::intptr_t lParam = 0);

    // Waits for the thread's end, up to timeoutMs (kInfinite: without limit).
    // True when the thread has ended (or never ran). Joining from the thread itself returns false.
    bool Join(unsigned timeoutMs = tessaly::kInfinite);

    bool IsRunning() const { return running_.load(); }

    // For tests of start-up order: while on, Start returns only once the new
    // thread has run up to its first wait for a message, or has ended (a
    // bounded wait), as when the new thread gets the processor before its
    // starter. A report that such a thread makes before its starter has
    // connected the receivers is then lost every time, not now and then.
    static void SetThreadsRunFirst(bool on);
    bool IsCurrentThread() const;
    std::thread::id GetThreadId() const;
    // Exit code: what ExitInstance returned (0 before the end).
    int GetExitCode() const { return exitCode_.load(); }

protected:
    // Called on the new thread before Run(); false ends the thread at once (ExitInstance still runs).
    virtual bool InitInstance();
    // Called on the thread after Run(); its result is the exit code.
    virtual int ExitInstance();
    // Thread main. The default runs the message loop: GetMessage, then
    // OnThreadMessage for every message until WM_QUIT.
    virtual void Run();
    // Called by the default Run() for every message except WM_QUIT.
    virtual void OnThreadMessage(const tessaly::TThreadMessage& msg);

    // Only on the thread itself: takes the next message, waiting without limit.
    // False when the message was WM_QUIT (msg then holds it).
    bool GetMessage(tessaly::TThreadMessage& msg);
    // Takes (remove = true) or looks at the next message without waiting; false when none.
    bool PeekMessage(tessaly::TThreadMessage& msg, bool remove = true);

    // Thread timers: WM_TIMER with wParam = the returned id every periodMs
    // (measured on the thread's clock) until KillTimer. A nonzero id that is
    // already a timer of this thread is reset; 0 asks for a new id. Returns the
    // id (never 0). Safe from any thread.
    unsigned SetTimer(unsigned id, unsigned periodMs);
    bool KillTimer(unsigned id);

    // The clock that times the thread timers (the process clock at construction).
    tessaly::Clock& GetClock() const { return *clock_; }
    void SetClock(tessaly::Clock& clock) { clock_ = &clock; }

private:
    void ThreadMain();
    bool NextMessage(tessaly::TThreadMessage& msg, bool wait, bool remove);

    struct TimerEntry {
        unsigned periodMs;
        tessaly::Clock::time_point due;
    };

    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<tessaly::TThreadMessage> queue_;
    std::map<unsigned, TimerEntry> timers_;
    unsigned nextTimerId_ = 1;
    unsigned long long timerGeneration_ = 0;
    std::string name_;
    std::thread thread_;
    std::thread::id threadId_;
    std::atomic<bool> running_{false};
    std::atomic<bool> ended_{false};
    std::atomic<int> exitCode_{0};
    // The thread has come to its first wait for a message, or has ended (under mutex_).
    bool firstWaitReached_ = false;
    std::condition_variable firstWaitCv_;
    // A start is between its checks and storing its thread (under mutex_).
    bool starting_ = false;
    std::condition_variable startCv_;
    std::mutex endMutex_;
    std::condition_variable endCv_;
    tessaly::Clock* clock_;
};
