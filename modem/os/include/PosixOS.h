/*
 * Declares the POSIX classes behind the OS layer. Each synchronisation object is a standard mutex
 * and condition variable plus the flag, count or queue that its waits test. Threads and timers
 * keep their run state in objects held by shared_ptr, so a std::thread body can still reach that
 * state after the owning object is gone. OSThreadState is also what thread handles and
 * waitForThread wait on.
 */
#pragma once
// Linux implementation of the OS layer (the classes OSFactory::defaultFactory creates).

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "OSFactory.h"

namespace tessaly {
class Clock;
}

// State every owner of a thread shares with it.
struct OSThreadState {
    // Guards tid, ended and exitCode; cv is notified when tid is recorded and again when ended
    // turns true.
    std::mutex mutex;
    std::condition_variable cv;
    bool ended = false;
    unsigned exitCode = 0;
    // 0 until the thread body records its kernel id; PosixThread::id waits on cv for it.
    OSThreadId tid = 0;
    // Atomic so it can be read without the mutex; end() sets it, and so does the destructor before
    // a join.
    std::atomic<bool> stopRequested{false};
};

class PosixEventFlag final : public OSEventFlag {
public:
    PosixEventFlag();
    void set() override;
    void reset() override;
    unsigned wait(unsigned timeoutMs) override;
    void* handle() override { return this; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Set by set(), cleared by reset() or by the waiter that takes the signal.
    bool signalled_ = false;
};

class PosixMutex final : public OSMutex {
public:
    void lock() override { mutex_.lock(); }
    void unlock() override { mutex_.unlock(); }
    void* handle() override { return &mutex_; }

private:
    std::recursive_mutex mutex_;  // a Windows mutex may be taken again by its owner
};

class PosixSemaphore final : public OSSemaphore {
public:
    PosixSemaphore(int initialCount, int maximumCount, const char* name);
    bool release() override;
    bool acquire(int timeoutMs) override;
    void* handle() override { return this; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    // Kept between 0 and maximum_ by the constructor and by release.
    int count_;
    int maximum_;
};

class PosixMessageQueue final : public OSMessageQueue {
public:
    // Once the queue holds this many messages, send refuses and isFull reports true.
    static constexpr std::size_t kFullCount = 1073741823;
    explicit PosixMessageQueue(int initialSize);
    bool send(int message) override;
    int receive() override;
    bool isEmpty() const override;
    bool isFull() const override;
    void waitForMessage() override;
    bool waitForMessage(unsigned timeoutMs) override;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<int> queue_;
};

class PosixSocket final : public OSSocket {
public:
    static constexpr int kDefaultPort = 6423;
    PosixSocket() = default;
    ~PosixSocket() override;
    bool connect(const char* host, int port) override;
    int sendAll(const void* data, std::size_t length) override;
    int receiveAll(void* data, std::size_t length) override;
    void close() override;
    int descriptor() const override { return fd_.load(); }

private:
    // Atomic so close() on one thread can take the descriptor while another thread reads it; -1
    // means not connected.
    std::atomic<int> fd_{-1};
};

class PosixThread final : public OSThread {
public:
    // Creates the thread held at its start gate (suspended).
    PosixThread(OSThreadFunction function, void* parameter, std::size_t stackSize);
    // Describes the current thread.
    PosixThread();
    ~PosixThread() override;

    bool setPriority(int priority) override;
    bool suspend() override;
    bool resume() override;
    bool start() override;
    OSThreadHandle handle() const override { return state_; }
    OSThreadId id() const override;
    void setEndOnDestruction(bool end) override { endOnDestruction_ = end; }
    bool isCurrentThread() const override;
    bool end() override;
    bool stopRequested() const override { return state_->stopRequested.load(); }

private:
    // Start gate the new thread blocks on until start() opens it or the destructor cancels it; it
    // is shared with the thread body.
    struct Gate;
    OSThreadHandle state_;
    std::shared_ptr<Gate> gate_;
    std::thread thread_;
    // True for an object made by the no-argument constructor to describe the calling thread. Such
    // an object owns no std::thread and no gate, and the methods that would use them check this
    // first and return false or nothing.
    bool wrapped_;
    // Read by the destructor: true joins the thread, false detaches it.
    std::atomic<bool> endOnDestruction_{true};
};

class PosixTimer final : public OSTimer {
public:
    PosixTimer(OSTimerCallback callback, void* userData, bool repeat);
    // Stops the timer and joins its thread (a callback that runs is waited for);
    // destroyed on its own thread (from its callback) the thread is detached and
    // ends after the callback.
    ~PosixTimer() override;

    bool isActive() const override;
    void stop() override;
    void start(unsigned intervalMs) override;
    OSThreadHandle threadHandle() const override;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
    std::mutex threadMutex_;
};

// Each create method returns a new object that the caller owns, or nullptr when it could not be
// made.
class PosixFactory final : public OSFactory {
public:
    OSMessageQueue* createMessageQueue(int unused, int initialSize) override;
    OSEventFlag* createEventFlag() override;
    OSThread* createThread(OSThreadFunction function, void* parameter, int unused, std::size_t stackSize) override;
    OSThread* wrapThread(OSThreadId threadId) override;
    OSMutex* createMutex() override;
    OSSemaphore* createSemaphore(int unused, int initialCount, int maximumCount, const char* name) override;
    OSTimer* createTimer(OSTimerCallback callback, void* userData, bool repeat) override;
    OSSocket* createSocket() override;
    OSThreadId currentThreadId() override;
    void sleep(unsigned milliseconds) override;
    bool waitForThread(const OSThreadHandle& thread, unsigned milliseconds) override;
};
