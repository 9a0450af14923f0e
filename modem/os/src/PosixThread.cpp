/*
 * Implements threads that start held at a gate. The constructor launches the std::thread at once;
 * the body records its kernel id, then blocks until start() opens the gate or the destructor
 * cancels it. A released body runs the function, logs any exception through Trace, and stores the
 * exit code and ended in the shared state, where id() and waitForThread wait for them. The
 * no-argument constructor instead describes the calling thread.
 */
#include "PosixOS.h"

#include "Trace.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <exception>

namespace {
OSThreadId currentTid() { return static_cast<OSThreadId>(::syscall(SYS_gettid)); }
}  // namespace

struct PosixThread::Gate {
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    bool cancelled = false;
};

PosixThread::PosixThread(OSThreadFunction function, void* parameter, std::size_t stackSize)
    : state_(std::make_shared<OSThreadState>()), gate_(std::make_shared<Gate>()), wrapped_(false)
{
    // std::thread takes the default stack size; a larger request is not needed
    // by anything here and is ignored.
    (void)stackSize;
    OSThreadHandle state = state_;
    std::shared_ptr<Gate> gate = gate_;
    thread_ = std::thread([state, gate, function = std::move(function), parameter] {
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->tid = currentTid();
        }
        // Notified so that id(), which may be waiting for the id, can return.
        state->cv.notify_all();
        bool run;
        {
            std::unique_lock<std::mutex> lock(gate->mutex);
            gate->cv.wait(lock, [&] { return gate->open || gate->cancelled; });
            // A cancelled thread skips the function and ends at once with exit code 0.
            run = gate->open && !gate->cancelled;
        }
        unsigned code = 0;
        if (run && function) {
            try {
                code = function(parameter);
            } catch (const std::exception& e) {
                Trace("OSThread: uncaught exception: %s\n", e.what());
            } catch (...) {
                Trace("OSThread: uncaught exception\n");
            }
        }
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->exitCode = code;
            state->ended = true;
        }
        state->cv.notify_all();
    });
}

PosixThread::PosixThread() : state_(std::make_shared<OSThreadState>()), wrapped_(true) { state_->tid = currentTid(); }

PosixThread::~PosixThread()
{
    if (wrapped_) return;
    {
        std::lock_guard<std::mutex> lock(gate_->mutex);
        if (!gate_->open) gate_->cancelled = true;  // never started: its function does not run
    }
    gate_->cv.notify_all();
    if (!thread_.joinable()) return;
    // Joining from the thread itself would throw. So a thread destroyed from its own body, or one
    // told not to be waited for, is detached and finishes on its own.
    if (thread_.get_id() == std::this_thread::get_id() || !endOnDestruction_.load()) {
        thread_.detach();
        return;
    }
    // Stop is requested before the join so a function that checks stopRequested can return; a
    // function that never returns blocks the destructor.
    state_->stopRequested = true;
    thread_.join();
}

bool PosixThread::setPriority(int priority)
{
    int nice = 0;
    // -2 or lower maps to nice 19, -1 to 5, and every other value, above normal included, to 0.
    if (priority <= -2)
        nice = 19;
    else if (priority == -1)
        nice = 5;
    OSThreadId tid = id();
    if (tid == 0) return false;
    // On Linux, a thread id passed to setpriority changes only that thread.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0;
}

bool PosixThread::suspend()
{
    if (wrapped_) return false;
    std::lock_guard<std::mutex> lock(gate_->mutex);
    // Nothing is halted: the result is true only while the gate is still closed.
    return !gate_->open;  // only a thread that has not started stays held
}

bool PosixThread::resume() { return start(); }

bool PosixThread::start()
{
    if (wrapped_) return false;
    {
        std::lock_guard<std::mutex> lock(gate_->mutex);
        if (gate_->cancelled) return false;
        gate_->open = true;
    }
    gate_->cv.notify_all();
    return true;
}

OSThreadId PosixThread::id() const
{
    std::unique_lock<std::mutex> lock(state_->mutex);
    // The id is recorded before the gate, so this returns even for a thread that has not been
    // started.
    state_->cv.wait(lock, [this] { return state_->tid != 0 || state_->ended; });
    return state_->tid;
}

bool PosixThread::isCurrentThread() const { return id() == currentTid(); }

bool PosixThread::end()
{
    if (wrapped_) return false;
    state_->stopRequested = true;
    return true;
}
