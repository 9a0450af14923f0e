#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

class OSTimer;
class ReaderTimer;
class ReaderTimerService;

// A non-blocking descriptor with a wake-up descriptor (eventfd) and a reader thread (a
// repeating OS-layer timer with interval 0). Each reader pass waits in poll on both and
// on the timer descriptor of the channel's countdowns, without a time-out, so nothing
// runs while the line is idle; shutdown() wakes every wait at once.
class FdChannel {
public:
    enum class Kind { Tty, Socket };

    explicit FdChannel(Kind kind);
    ~FdChannel();

    // Takes the descriptor (made non-blocking); false when no wake-up descriptor can be made.
    bool attach(int fd);
    // Starts the reader thread. onReadable runs on it when the descriptor has input
    // (or reports a hang-up); it returns false to end the reader.
    // onEnded (optional) runs once on the reader when it ends on an end of stream, a
    // hang-up or a failure (not on shutdown).
    void startReader(std::function<bool()> onReadable, std::function<void()> onEnded = {});
    // Work for a quiet line (e.g. writing out a buffered log), done with disarming a
    // timer descriptor left armed for nothing. A reader pass that leaves no countdown
    // running does it at once, so the read that completes an answer leaves nothing
    // to wake for; on a busy line at most once per quietMs. Otherwise, while
    // hasWork() says so, the reader's wait ends after quietMs without input and does
    // it then. With nothing to do the wait has no time-out: an idle line wakes nothing.
    void setQuietWork(std::function<bool()> hasWork, std::function<void()> work, int quietMs);
    // A countdown whose expiry runs on the reader thread (see ReaderTimer); it may
    // outlive the channel.
    std::unique_ptr<ReaderTimer> createTimer(std::function<void()> onExpiry);
    // Wakes every wait, ends the reader (joined unless called on it) and closes both
    // descriptors. Writes that run are cut short.
    void shutdown();

    bool isOpen() const { return m_fd.load() >= 0 && !m_closing.load(); }
    // The descriptor reported end of stream, a hang-up or a failure.
    bool ended() const { return m_ended.load(); }
    void markEnded() { m_ended.store(true); }

    // Non-blocking read: the count, 0 when nothing is there, -1 at end of stream or on
    // a failure (the channel is then marked ended).
    int readSome(char* buffer, int max);
    // Writes everything, waiting for room at most writeBoundMs in all; the count that
    // went out, or -1 when nothing could be written.
    int writeAll(const char* data, int length, int writeBoundMs = 5000);
    // Waits up to ms (negative: without limit) for input; false on shutdown.
    bool waitReadable(int ms);
    // Bytes the descriptor can deliver now.
    long long pending() const;
    int fd() const { return m_fd.load(); }

private:
    // What a reader pass shares with the channel: a pass that outlives a close from its
    // own thread (the timer thread is then detached) must not touch a deleted channel.
    struct PassState {
        std::atomic<bool> alive{true};
        std::atomic<int> inPass{0};
    };
    void runPass(const std::shared_ptr<PassState>& passes);
    void readerPass(const PassState& passes);
    // The quiet-line work and the disarming of an idle timer descriptor (reader thread).
    void quietWork(std::chrono::steady_clock::time_point now);
    // After a pass: the same when nothing is outstanding and the last was quietMs ago.
    void quietWorkIfIdle();

    Kind m_kind;
    std::atomic<int> m_fd{-1};
    std::atomic<int> m_wake{-1};
    std::atomic<bool> m_closing{false};
    std::atomic<bool> m_ended{false};
    // Shared by every user of the descriptors; shutdown takes it exclusively to close them.
    mutable std::shared_mutex m_lifetime;
    std::function<bool()> m_onReadable;
    std::function<void()> m_onEnded;
    std::function<bool()> m_quietHasWork;
    std::function<void()> m_quietWork;
    int m_quietMs = 200;
    std::chrono::steady_clock::time_point m_lastQuietWork{};  // reader thread only
    std::shared_ptr<PassState> m_passes = std::make_shared<PassState>();
    std::shared_ptr<ReaderTimerService> m_timers;
    std::mutex m_readerMutex;
    std::unique_ptr<OSTimer> m_reader;
};

// The monotonic tick count in milliseconds.
unsigned long tickCountMs();
// The folder of the running program (from /proc/self/exe), without a trailing slash.
std::string runningProgramFolder();
