/*
 * Implements the factory. One function-local static PosixFactory serves the whole process, and the
 * create calls allocate with nothrow new so an allocation failure gives nullptr. waitForThread
 * blocks on a thread's shared state until its ended flag is set.
 */
#include "PosixOS.h"

#include "Clock.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <new>

OSFactory* OSFactory::defaultFactory()
{
    static PosixFactory factory;
    return &factory;
}

OSMessageQueue* PosixFactory::createMessageQueue(int, int initialSize)
{
    return new (std::nothrow) PosixMessageQueue(initialSize);
}

OSEventFlag* PosixFactory::createEventFlag() { return new (std::nothrow) PosixEventFlag(); }

OSThread* PosixFactory::createThread(OSThreadFunction function, void* parameter, int, std::size_t stackSize)
{
    try {
        // A plain new inside try: the PosixThread constructor starts a std::thread, which can
        // throw system_error as well as bad_alloc.
        return new PosixThread(std::move(function), parameter, stackSize);
    } catch (...) {
        return nullptr;
    }
}

OSThread* PosixFactory::wrapThread(OSThreadId threadId)
{
    // Only 0 or the caller's own id can be wrapped, because the wrapped object always describes
    // the calling thread.
    if (threadId != 0 && threadId != currentThreadId()) return nullptr;
    return new (std::nothrow) PosixThread();
}

OSMutex* PosixFactory::createMutex() { return new (std::nothrow) PosixMutex(); }

OSSemaphore* PosixFactory::createSemaphore(int, int initialCount, int maximumCount, const char* name)
{
    return new (std::nothrow) PosixSemaphore(initialCount, maximumCount, name);
}

OSTimer* PosixFactory::createTimer(OSTimerCallback callback, void* userData, bool repeat)
{
    return new (std::nothrow) PosixTimer(std::move(callback), userData, repeat);
}

OSSocket* PosixFactory::createSocket() { return new (std::nothrow) PosixSocket(); }

OSThreadId PosixFactory::currentThreadId() { return static_cast<OSThreadId>(::syscall(SYS_gettid)); }

void PosixFactory::sleep(unsigned milliseconds)
{
    tessaly::Clock::instance().sleepFor(std::chrono::milliseconds(milliseconds));
}

bool PosixFactory::waitForThread(const OSThreadHandle& thread, unsigned milliseconds)
{
    if (!thread) return false;
    std::unique_lock<std::mutex> lock(thread->mutex);
    if (!thread->ended && thread->tid == currentThreadId()) return false;  // a thread cannot wait for its own end
    auto ended = [&] { return thread->ended; };
    if (milliseconds == OS_INFINITE) {
        thread->cv.wait(lock, ended);
        return true;
    }
    // Uses the standard clock, not the replaceable process clock that sleep uses. It returns true
    // as soon as ended is set, which is at once for a thread that has already ended.
    return thread->cv.wait_for(lock, std::chrono::milliseconds(milliseconds), ended);
}
