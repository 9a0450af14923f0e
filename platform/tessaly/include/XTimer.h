#pragma once
// One-shot timer on a thread of its own.
//
// Start(ms) arms a countdown; when it runs out the callback runs once on the
// timer's thread. Start on an armed timer begins the countdown again with the
// new time. Stop disarms it. Both may be called from any thread, including
// from inside the callback. The timer counts on tessaly::Clock (replaceable in tests).

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "BaseThread.h"

class CXTimer : public CBaseThread {
public:
    using Callback = std::function<void(void*)>;

    // callback(context) runs on the timer's thread. The flag is accepted for
    // compatibility (callers pass false) and not used.
    CXTimer(Callback callback, void* context, bool flag = false);
    CXTimer(Callback callback, void* context, bool flag, tessaly::Clock& clock);
    // Stops the countdown and joins the thread; a callback that is running is
    // waited for. Destroying the timer from inside its own callback is allowed:
    // the thread is then detached and ends after the callback.
    ~CXTimer() override;

    // Arms (or re-arms) the countdown with timeMs milliseconds. True on success.
    bool Start(unsigned timeMs);
    // Disarms the countdown. With wait = true (and not called from the callback
    // itself) it also waits until a callback that is running has returned.
    bool Stop(bool wait = false);
    // True while a countdown runs (armed and not yet fired).
    bool isActive() const;
    // True while the callback runs.
    bool isFiring() const;
    // True when called on the timer's own thread (inside the callback).
    bool isTimerThread() const;

private:
    // Everything the timer thread touches lives here, so that the timer object
    // may be deleted from inside its own callback.
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::mutex threadMutex_;
    std::thread thread_;
};
