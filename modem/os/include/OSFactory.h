#pragma once
// Operating-system layer: abstract timers, threads, mutexes, semaphores, event
// flags, sockets and message queues, created through OSFactory. The Linux
// implementation (PosixOS.h) is built on std::thread, mutexes and condition
// variables; no thread is ever killed: a stop is a flag, a wake-up and a join.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// Thread id: the kernel's thread id of the thread (gettid).
using OSThreadId = unsigned long;

// Opaque description of a running thread; shared by the thread and its owners.
struct OSThreadState;
using OSThreadHandle = std::shared_ptr<OSThreadState>;

// Timer callback: a plain function taking the user data (lambdas convert).
using OSTimerCallback = std::function<void(void*)>;
// Thread start function; its result is the thread's exit code.
using OSThreadFunction = std::function<unsigned(void*)>;

// Wait results, as the Windows wait returns them.
inline constexpr unsigned OS_WAIT_OBJECT_0 = 0;
inline constexpr unsigned OS_WAIT_TIMEOUT = 258;
inline constexpr unsigned OS_INFINITE = 0xFFFFFFFFu;

class OSTimer {
public:
    virtual ~OSTimer() = default;
    // True while the timer runs (a countdown pending or a repeating loop active).
    virtual bool isActive() const = 0;
    // Asks the thread to end; it ends after the callback that is running, if any
    // (a pending sleep is cut short).
    virtual void stop() = 0;
    // Starts the timer thread with the interval (ms); nothing when it runs
    // already. Interval 0 gives the thread idle priority (reader threads).
    virtual void start(unsigned intervalMs) = 0;
    virtual OSThreadHandle threadHandle() const = 0;
};

class OSEventFlag {
public:
    virtual ~OSEventFlag() = default;
    virtual void set() = 0;
    virtual void reset() = 0;
    // Auto-reset wait: OS_WAIT_OBJECT_0 (0) when signalled (the flag is then
    // clear again), OS_WAIT_TIMEOUT (258) when the time passed. OS_INFINITE waits without limit.
    virtual unsigned wait(unsigned timeoutMs) = 0;
    virtual void* handle() = 0;
};

class OSThread {
public:
    virtual ~OSThread() = default;
    // Scheduling priority: -2 idle, -1 below normal, 0 normal, 1 above normal (best effort).
    virtual bool setPriority(int priority) = 0;
    // Threads run cooperatively: suspend holds a thread that has not started yet;
    // a running thread cannot be suspended (false).
    virtual bool suspend() = 0;
    virtual bool resume() = 0;
    // Lets a thread created suspended run.
    virtual bool start() = 0;
    virtual OSThreadHandle handle() const = 0;
    virtual OSThreadId id() const = 0;
    // Whether destruction waits for the thread's end (true at creation). Never
    // kills it: the thread function must return.
    virtual void setEndOnDestruction(bool end) = 0;
    virtual bool isCurrentThread() const = 0;
    // Asks the thread to end (stopRequested() turns true for it); nothing is
    // ended by force. False for a wrapped thread.
    virtual bool end() = 0;
    virtual bool stopRequested() const = 0;
};

class OSMutex {
public:
    virtual ~OSMutex() = default;
    virtual void lock() = 0;
    virtual void unlock() = 0;
    virtual void* handle() = 0;
};

class OSSemaphore {
public:
    virtual ~OSSemaphore() = default;
    // Releases one count; false when the maximum count would be passed.
    virtual bool release() = 0;
    // Takes one count; a negative time waits without limit. True when taken.
    virtual bool acquire(int timeoutMs) = 0;
    virtual void* handle() = 0;
};

class OSSocket {
public:
    virtual ~OSSocket() = default;
    // TCP connect. No host (null or ""), or this computer's own name, connects
    // to 127.0.0.1; port 0 means 6423. Interrupted connects are repeated.
    virtual bool connect(const char* host, int port) = 0;
    // Sends all bytes (interrupted sends repeated, MSG_NOSIGNAL); the count, -1 on failure.
    virtual int sendAll(const void* data, std::size_t length) = 0;
    // Receives until length bytes came or the peer closed; the count (less than
    // length when the peer closed), -1 on failure.
    virtual int receiveAll(void* data, std::size_t length) = 0;
    virtual void close() = 0;
    virtual int descriptor() const = 0;
};

class OSMessageQueue {
public:
    virtual ~OSMessageQueue() = default;
    // Appends; false only when the queue is full.
    virtual bool send(int message) = 0;
    // Takes the front message; 0 when the queue is empty.
    virtual int receive() = 0;
    virtual bool isEmpty() const = 0;
    virtual bool isFull() const = 0;
    // Waits without limit until a message is there.
    virtual void waitForMessage() = 0;
    // The same with a bound; true when a message is there.
    virtual bool waitForMessage(unsigned timeoutMs) = 0;
};

class OSFactory {
public:
    virtual ~OSFactory() = default;

    virtual OSMessageQueue* createMessageQueue(int unused, int initialSize) = 0;
    virtual OSEventFlag* createEventFlag() = 0;
    // The thread is created suspended; OSThread::start lets it run.
    virtual OSThread* createThread(OSThreadFunction function, void* parameter, int unused, std::size_t stackSize) = 0;
    // Describes the current thread (threadId 0 or the current id; other ids are refused: nullptr).
    virtual OSThread* wrapThread(OSThreadId threadId) = 0;
    virtual OSMutex* createMutex() = 0;
    virtual OSSemaphore* createSemaphore(int unused, int initialCount, int maximumCount, const char* name) = 0;
    virtual OSTimer* createTimer(OSTimerCallback callback, void* userData, bool repeat) = 0;
    virtual OSSocket* createSocket() = 0;
    virtual OSThreadId currentThreadId() = 0;
    // Sleeps on the process clock (tessaly::Clock, replaceable in tests).
    virtual void sleep(unsigned milliseconds) = 0;
    // Waits up to the time for the thread's end; false without a handle or when
    // it did not end in time. Waiting for the current thread returns false.
    virtual bool waitForThread(const OSThreadHandle& thread, unsigned milliseconds) = 0;

    // The one process-wide factory, created on first use.
    static OSFactory* defaultFactory();
};
