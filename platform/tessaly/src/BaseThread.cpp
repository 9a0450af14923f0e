/*
 * Runs a message loop on a thread of its own: Start makes one thread running ThreadMain, which
 * calls InitInstance, then Run if that succeeded, then ExitInstance. Posted messages and per-id
 * timers share mutex_ and cv_, and NextMessage turns the most overdue timer into a kWmTimer
 * message only when no posted message waits. endMutex_ guards thread_ and the end state that Join
 * waits on, and all timing reads clock_, so a replaced clock drives the timers. With
 * SetThreadsRunFirst on, Start returns once the new thread first waits for a message or ends.
 */
#include "BaseThread.h"

#include "Trace.h"

#include <pthread.h>

#include <algorithm>
#include <exception>

using tessaly::TThreadMessage;

namespace {
std::atomic<bool> g_threadsRunFirst{false};
}  // namespace

void CBaseThread::SetThreadsRunFirst(bool on) { g_threadsRunFirst = on; }

CBaseThread::CBaseThread() : clock_(&tessaly::Clock::instance()) {}

// On its own thread the object cannot join itself, so the thread is detached. Otherwise kWmQuit is
// posted; when the run has already ended the post is refused and join only collects the thread.
CBaseThread::~CBaseThread()
{
    if (!thread_.joinable()) return;
    if (std::this_thread::get_id() == thread_.get_id()) {
        thread_.detach();
        return;
    }
    PostMessageA(tessaly::kWmQuit, 0, 0);
    thread_.join();
}

void CBaseThread::SetName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(mutex_);
    name_ = name;
}

std::string CBaseThread::GetName() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return name_;
}

// The argument is not used. False when a run is already going, when called on an ended run's own
// thread, which cannot join itself, or when the thread cannot be made.
bool CBaseThread::Start(int)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // One start at a time: as a start holds no lock while it makes its thread,
    // the next one waits here until the thread is stored (or failed).
    startCv_.wait(lock, [this] { return !starting_ || running_.load(); });
    if (running_.load()) return false;
    starting_ = true;
    auto finish = [this](bool started) {
        starting_ = false;
        startCv_.notify_all();
        return started;
    };
    lock.unlock();
    bool own = false;
    bool collected = false;
    {
        std::lock_guard<std::mutex> endLock(endMutex_);
        if (thread_.joinable()) {
            // An earlier run has ended: collect it and begin afresh.
            own = std::this_thread::get_id() == thread_.get_id();
            if (!own) {
                thread_.join();
                collected = true;
            }
        }
    }
    lock.lock();
    if (own) return finish(false);
    // Only messages and timers left by a collected earlier run are dropped, so none of them
    // reaches the new run.
    if (collected) {
        queue_.clear();
        timers_.clear();
    }
    ended_ = false;
    exitCode_ = 0;
    running_ = true;
    firstWaitReached_ = false;
    // The new thread takes this lock first: it is not held while the thread
    // is made, so that the thread can run at once.
    lock.unlock();
    std::thread thread;
    try {
        thread = std::thread([this] { ThreadMain(); });
    } catch (const std::exception& e) {
        lock.lock();
        running_ = false;
        ended_ = true;
        Trace("CBaseThread: cannot start thread: %s\n", e.what());
        return finish(false);
    }
    {
        std::lock_guard<std::mutex> endLock(endMutex_);
        thread_ = std::move(thread);
    }
    lock.lock();
    finish(true);
    // Waits at most ten seconds; ThreadMain also sets firstWaitReached_ when it ends, so a thread
    // that never waits for a message releases Start as well.
    if (g_threadsRunFirst) firstWaitCv_.wait_for(lock, std::chrono::seconds(10), [this] { return firstWaitReached_; });
    return true;
}

void CBaseThread::ThreadMain()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        threadId_ = std::this_thread::get_id();
        // Linux thread names hold at most 15 characters, hence the cut.
        if (!name_.empty()) pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    }
    int code = 0;
    try {
        // When InitInstance fails Run is skipped but ExitInstance still gives the code; an
        // exception from any of the three gives -1 instead.
        if (InitInstance()) Run();
        code = ExitInstance();
    } catch (const std::exception& e) {
        Trace("CBaseThread %s: uncaught exception: %s\n", GetName().c_str(), e.what());
        code = -1;
    } catch (...) {
        Trace("CBaseThread %s: uncaught exception\n", GetName().c_str());
        code = -1;
    }
    exitCode_ = code;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        firstWaitReached_ = true;
    }
    firstWaitCv_.notify_all();
    {
        std::lock_guard<std::mutex> lock(endMutex_);
        // Set together under endMutex_ so Join's wait sees the end; from here on PostMessageA
        // refuses new messages.
        ended_ = true;
        running_ = false;
    }
    endCv_.notify_all();
}

bool CBaseThread::InitInstance() { return true; }

int CBaseThread::ExitInstance() { return 0; }

void CBaseThread::Run()
{
    TThreadMessage msg;
    while (GetMessage(msg)) OnThreadMessage(msg);
}

void CBaseThread::OnThreadMessage(const TThreadMessage&) {}

bool CBaseThread::PostMessageA(unsigned message, std::uintptr_t wParam, std::intptr_t lParam)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (ended_.load()) return false;
        queue_.push_back(TThreadMessage{message, wParam, lParam});
    }
    cv_.notify_all();
    return true;
}

bool CBaseThread::Join(unsigned timeoutMs)
{
    if (IsCurrentThread()) return false;
    {
        std::unique_lock<std::mutex> lock(endMutex_);
        auto done = [this] { return ended_.load() || !running_.load(); };
        // On timeout false is returned and the thread stays joinable for a later Join or the
        // destructor.
        if (timeoutMs == tessaly::kInfinite)
            endCv_.wait(lock, done);
        else if (!endCv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), done))
            return false;
    }
    std::lock_guard<std::mutex> lock(endMutex_);
    // Joining with endMutex_ held cannot block ThreadMain, which releases that lock for the last
    // time before it only notifies and returns.
    if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id()) thread_.join();
    return true;
}

bool CBaseThread::IsCurrentThread() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return running_.load() && threadId_ == std::this_thread::get_id();
}

std::thread::id CBaseThread::GetThreadId() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return threadId_;
}

bool CBaseThread::NextMessage(TThreadMessage& msg, bool wait, bool remove)
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        if (!queue_.empty()) {
            msg = queue_.front();
            if (remove) queue_.pop_front();
            return true;
        }
        // Timers come after posted messages, as tessaly::kWmTimer is generated only for an empty queue.
        auto now = clock_->now();
        // The due timer with the earliest due time wins: with A due at 100, B at 90 and now at
        // 120, B is handed out, and taking it moves its due time to 120 plus its period, so
        // periods missed while busy give one message, not a burst.
        auto due = timers_.end();
        for (auto it = timers_.begin(); it != timers_.end(); ++it)
            if (it->second.due <= now && (due == timers_.end() || it->second.due < due->second.due)) due = it;
        if (due != timers_.end()) {
            msg = TThreadMessage{tessaly::kWmTimer, due->first, 0};
            if (remove) due->second.due = now + std::chrono::milliseconds(due->second.periodMs);
            return true;
        }
        if (!wait) return false;
        // The first time the thread is about to block, Start's wait is released.
        if (!firstWaitReached_) {
            firstWaitReached_ = true;
            firstWaitCv_.notify_all();
        }
        // SetTimer and KillTimer raise timerGeneration_, which wakes this wait so the earliest due
        // time is worked out again.
        const unsigned long long generation = timerGeneration_;
        auto changed = [&] { return !queue_.empty() || timerGeneration_ != generation; };
        if (timers_.empty()) {
            cv_.wait(lock, changed);
        } else {
            auto earliest = timers_.begin()->second.due;
            for (const auto& t : timers_) earliest = std::min(earliest, t.second.due);
            // Through clock_, so a virtual clock's advance wakes the wait.
            clock_->waitUntil(lock, cv_, earliest, changed);
        }
    }
}

bool CBaseThread::GetMessage(TThreadMessage& msg)
{
    NextMessage(msg, true, true);
    return msg.message != tessaly::kWmQuit;
}

bool CBaseThread::PeekMessage(TThreadMessage& msg, bool remove) { return NextMessage(msg, false, remove); }

// Id 0 picks a fresh id; a given id replaces that timer and starts its countdown again from now. A
// period of 0 makes the timer due whenever the queue is empty.
unsigned CBaseThread::SetTimer(unsigned id, unsigned periodMs)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (id == 0) {
            do {
                id = nextTimerId_++;
            } while (id == 0 || timers_.count(id));
        }
        timers_[id] = TimerEntry{periodMs, clock_->now() + std::chrono::milliseconds(periodMs)};
        ++timerGeneration_;
    }
    cv_.notify_all();
    return id;
}

bool CBaseThread::KillTimer(unsigned id)
{
    bool found;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Timer messages are made when taken, so none of this id comes after this.
        found = timers_.erase(id) > 0;
        ++timerGeneration_;
    }
    cv_.notify_all();
    return found;
}
