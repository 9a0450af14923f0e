/*
 * Runs a channel's countdowns as slots in a vector guarded by m_mutex; each Handle owns one slot
 * and the service. Deadlines are taken from the process clock. While the reader runs and a timerfd
 * exists, that descriptor is armed for the earliest deadline: absolute on the system clock, or for
 * the time left on a hand-moved clock, whose advances kick it. Otherwise a lazily made CXTimer
 * calls runExpired. runExpired marks due slots firing, runs their callbacks without the lock, then
 * rearms for the earliest deadline left.
 */
#include "ReaderTimerService.h"

#include "Clock.h"
#include "Trace.h"
#include "XTimer.h"

#include <sys/timerfd.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <exception>
#include <thread>

// One countdown: active means counting down and due is on the process clock; firing and
// firingThread let removeSlot wait for a running expiry, except on that same thread.
struct ReaderTimerService::Slot {
    std::function<void()> onExpiry;
    bool active = false;
    time_point due{};
    bool firing = false;
    std::thread::id firingThread;
};

// Holds the service by shared_ptr, so a timer kept past its channel still has a live service;
// destroying it removes the slot.
class ReaderTimerService::Handle final : public ReaderTimer {
public:
    Handle(std::shared_ptr<ReaderTimerService> service, std::shared_ptr<Slot> slot)
        : m_service(std::move(service)), m_slot(std::move(slot))
    {}
    ~Handle() override { m_service->removeSlot(m_slot); }
    void start(int ms) override { m_service->startSlot(*m_slot, ms); }
    void stop() override { m_service->stopSlot(*m_slot); }
    bool isActive() const override { return m_service->slotActive(*m_slot); }

private:
    std::shared_ptr<ReaderTimerService> m_service;
    std::shared_ptr<Slot> m_slot;
};

namespace {

tessaly::Clock& processClock() { return tessaly::Clock::instance(); }

// Only the system clock instance counts as running by itself; any other is treated as moved by
// hand and is followed through advance notifications in armDescriptorLocked.
bool flowingClock(const tessaly::Clock& c) { return &c == &tessaly::Clock::system(); }

// Negative spans become 0; e.g. 1,500,000,000 ns gives 1 s and 500,000,000 ns.
timespec toTimespec(std::chrono::nanoseconds ns)
{
    if (ns.count() < 0) ns = std::chrono::nanoseconds(0);
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(ns.count() / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns.count() % 1000000000LL);
    return ts;
}

// An expiry for the descriptor. A zero time would disarm it, so it becomes 1 ns
// (*atOnce then tells so).
itimerspec expiryAt(std::chrono::nanoseconds ns, bool* atOnce = nullptr)
{
    itimerspec when{};
    when.it_value = toTimespec(ns);
    const bool zero = when.it_value.tv_sec == 0 && when.it_value.tv_nsec == 0;
    if (zero) when.it_value.tv_nsec = 1;
    if (atOnce) *atOnce = zero;
    return when;
}

}  // namespace

// Non-blocking, so runDue's read never stalls the reader; when creation fails m_fd stays -1 and
// startSlot and rearmLocked always choose the fallback timer.
ReaderTimerService::ReaderTimerService() : m_fd(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
{
    if (m_fd < 0) Trace("channel timers: no timer descriptor (errno %d); a thread serves the time-outs\n", errno);
}

// The constructor is private, and createTimer and the callbacks use shared_from_this and
// weak_from_this, so the service exists only under a shared_ptr.
std::shared_ptr<ReaderTimerService> ReaderTimerService::create()
{
    return std::shared_ptr<ReaderTimerService>(new ReaderTimerService());
}

ReaderTimerService::~ReaderTimerService()
{
    // The fallback is taken out under the lock and destroyed after the lock drops; the descriptor
    // is closed only after that.
    std::unique_ptr<CXTimer> fallback;
    {
        std::lock_guard lock(m_mutex);
        fallback = std::move(m_fallback);
        m_clockListener.reset();
    }
    fallback.reset();  // joined, or detached when this runs inside its callback
    if (m_fd >= 0) ::close(m_fd);
}

std::unique_ptr<ReaderTimer> ReaderTimerService::createTimer(std::function<void()> onExpiry)
{
    auto slot = std::make_shared<Slot>();
    slot->onExpiry = std::move(onExpiry);
    {
        std::lock_guard lock(m_mutex);
        m_slots.push_back(slot);
    }
    return std::make_unique<Handle>(shared_from_this(), std::move(slot));
}

// Negative ms counts as 0, so the countdown is due at once; m_active grows only for an inactive
// slot, so restarting a running countdown moves its deadline without counting it twice.
void ReaderTimerService::startSlot(Slot& slot, int ms)
{
    tessaly::Clock& c = processClock();
    const time_point due = c.now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    std::lock_guard lock(m_mutex);
    if (!slot.active) m_active.fetch_add(1);
    slot.active = true;
    slot.due = due;
    // armDescriptorLocked returns without a system call when the descriptor already wakes no later
    // than due; without a running reader or descriptor the fallback timer takes it.
    if (m_readerRunning && m_fd >= 0)
        armDescriptorLocked(due);
    else
        armFallbackLocked(due);
}

void ReaderTimerService::stopSlot(Slot& slot)
{
    // The descriptor stays armed: the reader disarms it once the pass that read the
    // answer ends with nothing counting down (on a busy line once the line has gone
    // quiet), so a stop followed by a start (one per command) costs no system call.
    std::lock_guard lock(m_mutex);
    if (slot.active) m_active.fetch_sub(1);
    slot.active = false;
}

bool ReaderTimerService::slotActive(const Slot& slot) const
{
    std::lock_guard lock(m_mutex);
    return slot.active;
}

// Waits on m_fired while another thread runs this slot's expiry, so the callback never runs after
// its handle is gone; on the firing thread it does not wait, so an expiry may destroy its own
// timer.
void ReaderTimerService::removeSlot(const std::shared_ptr<Slot>& slot)
{
    std::unique_lock lock(m_mutex);
    if (slot->active) m_active.fetch_sub(1);
    slot->active = false;
    m_fired.wait(lock, [&] { return !slot->firing || slot->firingThread == std::this_thread::get_id(); });
    m_slots.erase(std::remove(m_slots.begin(), m_slots.end(), slot), m_slots.end());
}

// Stopping the reader disarms the descriptor, and rearmLocked then hands the earliest deadline to
// the fallback; starting it with a descriptor rearms onto that descriptor and stops the fallback.
void ReaderTimerService::setReaderRunning(bool running)
{
    std::lock_guard lock(m_mutex);
    if (m_readerRunning == running) return;
    m_readerRunning = running;
    if (!running) disarmDescriptorLocked();
    rearmLocked();
}

// Relaxed and lock-free for the reader's frequent check; disarmIfIdle confirms under the lock.
bool ReaderTimerService::armedIdle() const
{
    return m_armed.load(std::memory_order_relaxed) && m_active.load(std::memory_order_relaxed) == 0;
}

void ReaderTimerService::disarmIfIdle()
{
    if (!armedIdle()) return;
    std::lock_guard lock(m_mutex);
    // m_kicked marks a 1 ns wake-up already set, which is left to run.
    if (m_active.load() == 0 && !m_kicked) disarmDescriptorLocked();
}

// The read clears the descriptor's readiness for the next poll; its count and any EAGAIN are
// ignored because runExpired goes by the clock.
void ReaderTimerService::runDue()
{
    std::uint64_t expirations = 0;
    ssize_t ignored = ::read(m_fd, &expirations, sizeof(expirations));
    (void)ignored;
    runExpired();
}

// Runs on the reader or the fallback thread; each due slot is switched off and marked firing under
// the lock, and its callback runs unlocked, so it may start, stop or destroy timers; an exception
// is traced and the rest still run.
void ReaderTimerService::runExpired()
{
    tessaly::Clock& c = processClock();
    std::vector<std::shared_ptr<Slot>> due;
    std::unique_lock lock(m_mutex);
    // Example: slots due at 100 and 300 ms, run at 150, fire the first, and rearmLocked then arms
    // for 300.
    m_armed.store(false);
    m_kicked = false;
    const time_point now = c.now();
    for (const auto& slot : m_slots) {
        // A slot already firing on another runner is skipped, so one expiry never runs twice at
        // once.
        if (!slot->active || slot->firing || now < slot->due) continue;
        slot->active = false;
        m_active.fetch_sub(1);
        slot->firing = true;
        slot->firingThread = std::this_thread::get_id();
        due.push_back(slot);
    }
    for (const auto& slot : due) {
        lock.unlock();
        try {
            slot->onExpiry();
        } catch (const std::exception& e) {
            Trace("channel timers: expiry threw: %s\n", e.what());
        } catch (...) {
            Trace("channel timers: expiry threw\n");
        }
        lock.lock();
        slot->firing = false;
        slot->firingThread = std::thread::id();
        m_fired.notify_all();
    }
    rearmLocked();
}

// Called on an advance of a hand-moved clock: a 1 ns expiry wakes the reader so that runExpired
// compares deadlines with the moved clock; nothing is done without a running reader and an active
// countdown.
void ReaderTimerService::kick()
{
    std::lock_guard lock(m_mutex);
    if (m_fd < 0 || !m_readerRunning || m_active.load() == 0) return;
    const itimerspec when = expiryAt(std::chrono::nanoseconds(0));
    ::timerfd_settime(m_fd, 0, &when, nullptr);
    m_armed.store(true);
    m_kicked = true;
}

// With nothing active only the fallback is stopped; an armed descriptor stays armed until the
// reader disarms it.
void ReaderTimerService::rearmLocked()
{
    bool any = false;
    time_point earliest{};
    for (const auto& slot : m_slots) {
        // A slot whose expiry runs elsewhere is armed for by that runner when it is done.
        if (slot->active && !slot->firing && (!any || slot->due < earliest)) {
            earliest = slot->due;
            any = true;
        }
    }
    if (!any) {
        if (m_fallback) m_fallback->Stop();
        return;
    }
    if (m_readerRunning && m_fd >= 0) {
        if (m_fallback) m_fallback->Stop();
        armDescriptorLocked(earliest);
    } else {
        armFallbackLocked(earliest);
    }
}

void ReaderTimerService::armDescriptorLocked(time_point due)
{
    tessaly::Clock& c = processClock();
    // Example: a descriptor armed for 100 ms is not re-armed when a countdown starts for 250; the
    // wake at 100 finds nothing due and arms for 250.
    if (flowingClock(c)) {
        // The process clock is the monotonic clock the descriptor counts on.
        if (m_armed.load() && m_armedDue <= due) return;  // it wakes in time and arms again for what is left
        const itimerspec when = expiryAt(due.time_since_epoch());
        ::timerfd_settime(m_fd, TFD_TIMER_ABSTIME, &when, nullptr);
        m_armed.store(true);
        m_armedDue = due;
        return;
    }
    // A clock moved by hand: its advances wake the reader; the descriptor counts the
    // time left in real time only for a clock that never says it moved.
    if (m_watchedClock != &c) {
        std::weak_ptr<ReaderTimerService> weak = weak_from_this();
        m_clockListener = c.onAdvance([weak] {
            if (auto self = weak.lock()) self->kick();
        });
        m_watchedClock = &c;
    }
    // A pending 1 ns wake-up already leads to runExpired, which rearms afterwards.
    if (m_kicked) return;
    // The time left is counted in real time; a deadline already reached becomes the 1 ns expiry
    // and sets m_kicked.
    const auto left = due - c.now();
    bool atOnce = false;
    const itimerspec when = expiryAt(std::chrono::duration_cast<std::chrono::nanoseconds>(left), &atOnce);
    if (atOnce) m_kicked = true;
    ::timerfd_settime(m_fd, 0, &when, nullptr);
    m_armed.store(true);
    m_armedDue = due;
}

void ReaderTimerService::disarmDescriptorLocked()
{
    if (!m_armed.load() || m_fd < 0) return;
    const itimerspec none{};
    ::timerfd_settime(m_fd, 0, &none, nullptr);
    m_armed.store(false);
    m_kicked = false;
}

// The CXTimer is made on first use and calls runExpired through a weak pointer; the delay is
// rounded up to whole ms, so 1.2 ms left waits 2 ms and never fires early, and a past deadline
// gives 0.
void ReaderTimerService::armFallbackLocked(time_point due)
{
    if (!m_fallback) {
        std::weak_ptr<ReaderTimerService> weak = weak_from_this();
        m_fallback = std::make_unique<CXTimer>(
            [weak](void*) {
                if (auto self = weak.lock()) self->runExpired();
            },
            nullptr);
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - processClock().now()).count();
    m_fallback->Start(static_cast<unsigned>(left < 0 ? 0 : left));
}
