#pragma once

#include "ReaderTimer.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CXTimer;

// The countdowns of one channel, on one timer descriptor (timerfd) that the channel's
// reader adds to its poll. The descriptor is armed for the earliest deadline only when
// that deadline is earlier than the one it is armed for, and a stop leaves it armed,
// so a busy line (a countdown started and stopped per command) costs no system call
// per command; a wake-up that finds nothing due arms it for what is left. When a
// read leaves nothing counting down (at most once per quiet period), or the line has
// gone quiet, the reader disarms it: an idle line wakes nothing.
//
// While no reader runs (before the first open, after a close or a hang-up), a
// one-shot timer of the service's own takes the countdowns over: a command on a dead
// line still ends by its time-out.
class ReaderTimerService : public std::enable_shared_from_this<ReaderTimerService> {
public:
    static std::shared_ptr<ReaderTimerService> create();
    ~ReaderTimerService();
    ReaderTimerService(const ReaderTimerService&) = delete;
    ReaderTimerService& operator=(const ReaderTimerService&) = delete;

    // The descriptor for the reader's poll (-1 when none could be made: the service's
    // own timer then serves every countdown).
    int descriptor() const { return m_fd; }
    // Whether the channel's reader runs the countdowns now.
    void setReaderRunning(bool running);
    // The descriptor is armed while nothing counts down: the reader disarms it
    // (disarmIfIdle) after a read, or when the line has gone quiet.
    bool armedIdle() const;
    void disarmIfIdle();
    // Some countdown runs (a command is outstanding on the channel).
    bool counting() const { return m_active.load(std::memory_order_relaxed) > 0; }
    // Reader, when the descriptor is readable: runs the countdowns that ran out.
    void runDue();

    std::unique_ptr<ReaderTimer> createTimer(std::function<void()> onExpiry);

private:
    struct Slot;
    class Handle;
    using time_point = std::chrono::steady_clock::time_point;

    ReaderTimerService();
    void startSlot(Slot& slot, int ms);
    void stopSlot(Slot& slot);
    bool slotActive(const Slot& slot) const;
    void removeSlot(const std::shared_ptr<Slot>& slot);
    void runExpired();
    void kick();
    // Arms whichever runs the countdowns for the earliest deadline. Lock held.
    void rearmLocked();
    void armDescriptorLocked(time_point due);
    void disarmDescriptorLocked();
    void armFallbackLocked(time_point due);

    int m_fd = -1;
    mutable std::mutex m_mutex;
    std::condition_variable m_fired;  // a slot's expiry has returned
    std::vector<std::shared_ptr<Slot>> m_slots;
    std::atomic<int> m_active{0};  // slots counting down (changed under the lock)
    bool m_readerRunning = false;
    std::atomic<bool> m_armed{false};  // changed under the lock
    time_point m_armedDue{};
    bool m_kicked = false;
    const void* m_watchedClock = nullptr;
    std::shared_ptr<void> m_clockListener;
    std::unique_ptr<CXTimer> m_fallback;
};
