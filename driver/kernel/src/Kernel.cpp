/*
 * Emulates a set of Windows kernel services in one user-mode process so that driver code can run
 * against a virtual clock: IRQL, spin locks, pool, events, DPCs, timers, work items, system
 * threads, IRPs, power requests, names, registry values and interfaces. Scheduler state lives in
 * Kernel::Impl under mutex m, and every blocking call goes through blockOn. When every kernel
 * thread is blocked and no DPC or work item is pending, blockOn lets a non-kernel thread jump the
 * clock to the next timer or wait deadline, so waits end without real sleeping. Misuse is recorded
 * as Violation entries instead of stopping the process. Pool and IRP tracking let a test count
 * what is still outstanding and inject allocation and registry failures. reset creates the worker
 * thread that runs work items, so they run only after it has been called.
 */
#include "kernel/Kernel.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>
#include <set>
#include <unordered_map>

namespace kernel {

namespace {

// Deadline meaning "no deadline"; nextDeadline returns it when no timer or waiter exists, and
// blockOn treats that as a wait nothing can end.
constexpr LONGLONG kForever = std::numeric_limits<LONGLONG>::max();

// IRQL is tracked per thread, so raising it on one thread never affects another; each new thread
// starts at PASSIVE_LEVEL.
thread_local KIRQL t_irql = PASSIVE_LEVEL;
// Set only inside threads started by PsCreateSystemThread; blockOn lets only threads where this is
// false advance the clock or drain DPCs.
thread_local bool t_kernelThread = false;

}  // namespace

// Lives inside pool memory from IoAllocateWorkItem, so it shows up in outstandingAllocations until
// IoFreeWorkItem.
struct IO_WORKITEM {
    DEVICE_OBJECT* device = nullptr;
    PIO_WORKITEM_ROUTINE routine = nullptr;
    void* context = nullptr;
    // True from IoQueueWorkItem until the worker dequeues it; queueing it again while true is a
    // violation.
    bool queued = false;
};

// Owns the std::thread; KeWaitForThreadAndRelease joins and deletes it once ended is set.
struct KTHREAD {
    std::thread th;
    bool ended = false;  // under Impl::m
};

struct Kernel::Impl {
    // One lock and one condition for the scheduler state: clock, timers, DPC
    // and work queues, dispatcher objects, waiter records, thread accounting.
    mutable std::mutex m;
    std::condition_variable cv;

    // Virtual time in 100 ns units (one millisecond is 10000); it only moves through setClock.
    LONGLONG now = 0;
    // Set timers, ordered by address; setting a timer already inside does not add a second entry.
    std::set<KTIMER*> timers;
    std::deque<KDPC*> dpcs;
    // True while one thread is running drainDpcs; other threads do not start a second drain, so
    // DPCs run one at a time.
    bool draining = false;
    std::deque<IO_WORKITEM*> work;

    // A blocked thread's wake condition, registered so quiet() and nextDeadline() can see what
    // could end the wait.
    struct Waiter {
        const bool* flag = nullptr;  // runnable when *flag == wantFlag
        bool wantFlag = true;
        LONGLONG deadline = kForever;
    };
    std::vector<Waiter*> waiters;
    // PsCreateSystemThread counts a thread before it starts; blockOn subtracts it while it waits
    // and adds it back on wake.
    int running = 0;  // kernel threads that are not blocked

    // Worker thread for work items.
    KTHREAD* worker = nullptr;
    KEVENT workEvent;
    // Checked by the worker under m before each item, so setting it drops any items still queued.
    bool stopWorker = false;

    // Pool, IRPs, invariants.
    struct Block {
        size_t size;
        ULONG tag;
    };
    mutable std::mutex poolM;
    std::unordered_map<void*, Block> pool;
    std::set<IRP*> irps;
    // -1 means allocations never fail; a positive value is the number still allowed; 0 makes every
    // pool and IRP allocation fail.
    long failAfter = -1;
    std::vector<Violation> violations;

    // Object namespace and registry.
    mutable std::mutex regM;
    std::set<std::u16string> deviceNames;
    std::map<std::u16string, std::u16string> links;
    std::map<std::u16string, std::u16string> serialComm;
    std::map<std::u16string, InterfaceRecord> interfaces;
    std::map<DEVICE_OBJECT*, std::map<std::u16string, DeviceParameter>> params;
    std::set<std::string> failRegistry;
    std::map<HANDLE, std::unique_ptr<KEVENT>> userEvents;
    // Reference counts per event from ObReferenceEventByHandle; ObDereferenceObject records a
    // violation if one drops below zero.
    std::map<KEVENT*, int> eventRefs;
    HANDLE nextHandle = 0x100;

    std::mutex cancelLock;

    // A waiter is runnable if its flag already has the wanted value or the clock has reached its
    // deadline.
    bool runnable(const Waiter* w) const { return (w->flag && *w->flag == w->wantFlag) || w->deadline <= now; }
    // Nothing in the kernel can make progress without the clock moving.
    bool quiet(const Waiter* except = nullptr) const
    {
        // A kernel thread that is not blocked, a drain in progress, or any pending DPC or work
        // item may still change state without time passing.
        if (running != 0 || draining || !dpcs.empty() || !work.empty()) return false;
        for (auto* w : waiters)
            if (w != except && runnable(w)) return false;
        return true;
    }
    // Earliest of all timer due times and waiter deadlines, or kForever when there are none.
    LONGLONG nextDeadline() const
    {
        LONGLONG next = kForever;
        for (auto* t : timers) next = std::min(next, t->due);
        for (auto* w : waiters) next = std::min(next, w->deadline);
        return next;
    }
    // Under m: moves the clock and queues the DPCs of expired timers.
    void setClock(LONGLONG t)
    {
        // The clock never moves backward; a smaller t still fires timers already due at the
        // current time.
        if (t > now) now = t;
        std::vector<KTIMER*> due;
        for (auto* tm : timers)
            if (tm->due <= now) due.push_back(tm);
        for (auto* tm : due) {
            // A periodic timer moves forward one period; if the clock jumped past several periods
            // it fires once and restarts from now. Example: period 5 ms, due 10000, now 200000:
            // due becomes 60000, still behind, so 250000.
            if (tm->periodMs > 0) {
                tm->due += LONGLONG(tm->periodMs) * 10000;
                if (tm->due <= now) tm->due = now + LONGLONG(tm->periodMs) * 10000;
            } else {
                timers.erase(tm);
                tm->inserted = false;
            }
            // A DPC already queued is not queued again, so two timers sharing one DPC that expire
            // together run it once.
            if (tm->dpc && !tm->dpc->inserted) {
                tm->dpc->inserted = true;
                dpcs.push_back(tm->dpc);
            }
        }
        cv.notify_all();
    }
};

Kernel::Kernel() : impl_(new Impl) {}

// Function-local static, so every caller shares the one Kernel and its Impl.
Kernel& Kernel::instance()
{
    static Kernel k;
    return k;
}

namespace {
// Shortcut to the shared Impl for the free functions below.
Kernel::Impl& K() { return *Kernel::instance().impl(); }

// Runs queued DPCs one at a time on the calling thread until the queue is empty, releasing m
// around each routine so routines can call back into these functions.
void drainDpcs()
{
    auto& k = K();
    {
        std::lock_guard lk(k.m);
        // A drain already running (on this thread from inside a DPC, or on another thread) will
        // also take any DPCs queued now, so a second one is not started.
        if (k.draining) return;
        k.draining = true;
    }
    for (;;) {
        KDPC* dpc = nullptr;
        {
            std::lock_guard lk(k.m);
            if (k.dpcs.empty()) {
                k.draining = false;
                k.cv.notify_all();
                return;
            }
            dpc = k.dpcs.front();
            k.dpcs.pop_front();
            // Cleared before the routine runs, so the routine may queue itself again and
            // KeRemoveQueueDpc reports it as not queued.
            dpc->inserted = false;
        }
        // The routine runs at DISPATCH_LEVEL; a routine that leaves a different IRQL is recorded,
        // and the caller's IRQL is then restored.
        KIRQL old = t_irql;
        t_irql = DISPATCH_LEVEL;
        dpc->routine(dpc, dpc->context, dpc->arg1, dpc->arg2);
        if (t_irql != DISPATCH_LEVEL) Kernel::instance().violation("a DPC routine returned at another IRQL");
        t_irql = old;
    }
}

// Blocks the calling thread until *flag == want or the deadline passes.
// Under the lock. A thread that is not a kernel thread moves the clock when
// nothing else can run, so user-mode waits and waits inside dispatch routines
// of a user call end as they would on a real machine, without sleeping.
bool blockOn(std::unique_lock<std::mutex>& lk, const bool* flag, bool want, LONGLONG deadline)
{
    auto& k = K();
    // Lives on this stack frame; its address is put into waiters only for the cv.wait below and
    // removed before the next pass.
    Kernel::Impl::Waiter me{flag, want, deadline};
    for (;;) {
        // Checked first, so a condition that already holds returns true even if the deadline has
        // passed.
        if (flag && *flag == want) return true;
        if (k.now >= deadline) return false;
        // Only a non-kernel thread drains DPCs or moves the clock here; a kernel thread just waits
        // for others to change state.
        if (!t_kernelThread) {
            // DPCs pending and nobody draining: run them on this thread, then re-check, since a
            // DPC may have set the flag.
            if (!k.dpcs.empty() && !k.draining) {
                lk.unlock();
                drainDpcs();
                lk.lock();
                continue;
            }
            // Nothing else can act, so the clock jumps to the earliest deadline, capped at this
            // wait's own. Example: now 0, a timer due at 30000 and this deadline 500000: the clock
            // goes to 30000, the timer's DPC runs on the next pass, and the loop repeats.
            if (k.quiet()) {
                LONGLONG next = k.nextDeadline();
                next = std::min(next, deadline);
                // No timer and no deadline anywhere: the wait could never end, so it is recorded
                // and reported as failed instead of hanging.
                if (next == kForever) {
                    k.violations.push_back({"a wait that nothing can ever end"});
                    return false;
                }
                // setClock queues DPCs of expired timers and wakes other waiters; the next pass
                // drains them or returns at the deadline.
                k.setClock(next);
                continue;
            }
        }
        k.waiters.push_back(&me);
        // A blocked kernel thread stops counting as running, so a user thread's quiet() check can
        // become true while it sleeps.
        if (t_kernelThread) --k.running;
        k.cv.notify_all();
        k.cv.wait(lk);
        if (t_kernelThread) ++k.running;
        k.waiters.erase(std::find(k.waiters.begin(), k.waiters.end(), &me));
    }
}

// Converts a kernel timeout to an absolute clock value: null means wait forever, negative is
// relative to now, zero or positive is absolute. Example: now 50000, timeout -20000 gives 70000; a
// timeout of 0 has already passed, so the wait only polls.
LONGLONG absoluteDeadline(const LONGLONG* timeout)
{
    if (!timeout) return kForever;
    if (*timeout < 0) return K().now - *timeout;
    return *timeout;
}

// Body of the single worker thread; it sleeps on workEvent and runs every queued work item on each
// wake.
void workerMain(void*)
{
    auto& k = K();
    for (;;) {
        // workEvent is a synchronization event, so several KeSetEvent calls before the worker
        // wakes end in one wake; the inner loop takes the whole queue, so none are lost.
        KeWaitForSingleObject(&k.workEvent, nullptr);
        for (;;) {
            IO_WORKITEM* item = nullptr;
            {
                std::lock_guard lk(k.m);
                // Stopping is checked before each item, so items queued after reset starts
                // stopping the worker are never run.
                if (k.stopWorker) return;
                if (k.work.empty()) break;
                item = k.work.front();
                k.work.pop_front();
                // Cleared before the routine runs, so the routine may queue the same item again.
                item->queued = false;
            }
            item->routine(item->device, item->context);
        }
    }
}

}  // namespace

// Returns the emulation to a fresh state for the next test: it stops the old worker, clears all
// scheduler, pool and registry records, and starts a new worker.
void Kernel::reset()
{
    auto& k = *impl_;
    // The worker must be stopped and joined before the state is cleared, since it waits on
    // workEvent and reads the work queue.
    if (k.worker) {
        {
            std::lock_guard lk(k.m);
            k.stopWorker = true;
        }
        KeSetEvent(&k.workEvent);
        KeWaitForThreadAndRelease(k.worker);
        k.worker = nullptr;
    }
    {
        std::lock_guard lk(k.m);
        k.now = 0;
        k.timers.clear();
        k.dpcs.clear();
        k.work.clear();
        k.waiters.clear();
        k.running = 0;
        k.draining = false;
        k.stopWorker = false;
        k.violations.clear();
    }
    {
        std::lock_guard lk(k.poolM);
        k.pool.clear();
        k.irps.clear();
        k.failAfter = -1;
    }
    {
        std::lock_guard lk(k.regM);
        k.deviceNames.clear();
        k.links.clear();
        k.serialComm.clear();
        k.interfaces.clear();
        k.params.clear();
        k.failRegistry.clear();
        k.userEvents.clear();
        k.eventRefs.clear();
    }
    // Defaults read by IoIsWdmVersionAvailable and MmQuerySystemSize; a test can change them after
    // reset.
    wdmLevel = 5;
    systemSize = 2;
    KeInitializeEvent(&k.workEvent, SynchronizationEvent, false);
    // A new worker is created on every reset; until the first reset there is none, and queued work
    // items do not run.
    PsCreateSystemThread(&k.worker, workerMain, nullptr);
}

LONGLONG Kernel::now() const
{
    std::lock_guard lk(impl_->m);
    return impl_->now;
}

// Runs pending DPCs on the caller and waits until quiet() holds: no kernel thread running, nothing
// queued, no waiter runnable. The clock is not moved.
void Kernel::quiesce()
{
    auto& k = *impl_;
    std::unique_lock lk(k.m);
    for (;;) {
        // Same drain step as in blockOn, since the calling test thread is not a kernel thread and
        // may be the only one able to run DPCs.
        if (!k.dpcs.empty() && !k.draining) {
            lk.unlock();
            drainDpcs();
            lk.lock();
            continue;
        }
        if (k.quiet()) return;
        k.cv.wait(lk);
    }
}

// Moves the clock in one step; every timer due inside the jump expires in one batch, and their
// DPCs only run later, at the next drain.
void Kernel::tick(LONGLONG ms)
{
    auto& k = *impl_;
    std::lock_guard lk(k.m);
    k.setClock(k.now + ms * 10000);
}

// Unlike tick, steps the clock through every deadline up to the target and lets everything settle
// at each one, so timers and timed waits fire in order. Example: now 0, advance(10), one timer due
// at 30000: the clock goes to 30000, settles, then to 100000 and settles again.
void Kernel::advance(LONGLONG ms)
{
    auto& k = *impl_;
    LONGLONG target;
    {
        std::lock_guard lk(k.m);
        target = k.now + ms * 10000;
    }
    // Recomputed on each pass because a DPC or thread that ran during quiesce may set new timers
    // or waits inside the window.
    for (;;) {
        quiesce();
        std::lock_guard lk(k.m);
        LONGLONG next = k.nextDeadline();
        if (next > target) {
            k.setClock(target);
            break;
        }
        k.setClock(next);
    }
    quiesce();
}

// Waits as a user-mode caller for an event, at most maxMs of virtual time; the clock advances when
// nothing else can run, so this does not sleep for real.
bool Kernel::waitUser(KEVENT* event, LONGLONG maxMs)
{
    auto& k = *impl_;
    std::unique_lock lk(k.m);
    // maxMs is relative to the current clock: 100 ms from now 0 gives 1000000.
    LONGLONG deadline = k.now + maxMs * 10000;
    bool ok = blockOn(lk, &event->h.signalled, true, deadline);
    if (!ok) k.violations.push_back({"a user request that never completes"});
    return ok;
}

// Counts blocks still allocated with this tag; freed blocks have left the map, so this is a leak
// count.
size_t Kernel::outstandingAllocations(ULONG tag) const
{
    std::lock_guard lk(impl_->poolM);
    return size_t(
        std::count_if(impl_->pool.begin(), impl_->pool.end(), [&](const auto& b) { return b.second.tag == tag; }));
}

size_t Kernel::outstandingIrps() const
{
    std::lock_guard lk(impl_->poolM);
    return impl_->irps.size();
}

// Shared by ExAllocatePoolWithTag and IoAllocateIrp: after n more successful allocations of either
// kind, all further ones fail until reset or another call.
void Kernel::failAllocationsAfter(long n)
{
    std::lock_guard lk(impl_->poolM);
    impl_->failAfter = n;
}

void Kernel::failNextRegistryOp(const std::string& which)
{
    std::lock_guard lk(impl_->regM);
    impl_->failRegistry.insert(which);
}

void Kernel::violation(const std::string& what)
{
    std::lock_guard lk(impl_->m);
    impl_->violations.push_back({what});
}

std::vector<Violation> Kernel::violations() const
{
    std::lock_guard lk(impl_->m);
    return impl_->violations;
}

std::map<std::u16string, std::u16string> Kernel::symbolicLinks() const
{
    std::lock_guard lk(impl_->regM);
    return impl_->links;
}

std::map<std::u16string, std::u16string> Kernel::serialComm() const
{
    std::lock_guard lk(impl_->regM);
    return impl_->serialComm;
}

std::map<std::u16string, Kernel::InterfaceRecord> Kernel::deviceInterfaces() const
{
    std::lock_guard lk(impl_->regM);
    return impl_->interfaces;
}

void Kernel::setDeviceParameter(DEVICE_OBJECT* pdo, const std::u16string& name, const DeviceParameter& v)
{
    std::lock_guard lk(impl_->regM);
    impl_->params[pdo][name] = v;
}

// Creates a manual-reset event, keeps it owned by the map until reset, and returns its pointer and
// a new handle for ObReferenceEventByHandle.
HANDLE Kernel::createUserEvent(KEVENT** event)
{
    std::lock_guard lk(impl_->regM);
    // Handles are never reused within one reset cycle; each call takes the next value.
    HANDLE h = impl_->nextHandle++;
    auto e = std::make_unique<KEVENT>();
    KeInitializeEvent(e.get(), NotificationEvent, false);
    *event = e.get();
    impl_->userEvents[h] = std::move(e);
    return h;
}

namespace {
// One-shot failure injection: returns true and consumes the mark only if failNextRegistryOp named
// this operation, so only the next matching call fails.
bool takeRegistryFailure(const std::string& which)
{
    auto& k = K();
    std::lock_guard lk(k.regM);
    return k.failRegistry.erase(which) > 0;
}
}  // namespace

// ---- IRQL and spin locks -----------------------------------------------------

KIRQL KeGetCurrentIrql() { return t_irql; }

// Raising to a lower level is recorded but still applied, and the old level is returned for
// KeLowerIrql.
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql)
{
    if (newIrql < t_irql) Kernel::instance().violation("KeRaiseIrql to a lower level");
    *oldIrql = t_irql;
    t_irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql)
{
    if (newIrql > t_irql) Kernel::instance().violation("KeLowerIrql to a higher level");
    t_irql = newIrql;
    // DPCs queued while the thread was at or above DISPATCH_LEVEL run as soon as it drops below,
    // as on a real machine.
    if (t_irql < DISPATCH_LEVEL) drainDpcs();
}

void KeInitializeSpinLock(KSPIN_LOCK*) {}

// Raises to DISPATCH_LEVEL and takes the lock's mutex; KeReleaseSpinLock must get the returned
// IRQL back.
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql)
{
    if (t_irql > DISPATCH_LEVEL) Kernel::instance().violation("spin lock taken above dispatch level");
    *oldIrql = t_irql;
    t_irql = DISPATCH_LEVEL;
    lock->m.lock();
}

void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql)
{
    if (t_irql != DISPATCH_LEVEL) Kernel::instance().violation("spin lock released below dispatch level");
    lock->m.unlock();
    t_irql = oldIrql;
    // Releasing may drop below DISPATCH_LEVEL, so DPCs queued under the lock run here on the
    // releasing thread.
    if (t_irql < DISPATCH_LEVEL) drainDpcs();
}

void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock)
{
    if (t_irql != DISPATCH_LEVEL) Kernel::instance().violation("KeAcquireSpinLockAtDpcLevel below dispatch level");
    lock->m.lock();
}

void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock) { lock->m.unlock(); }

// Takes the one shared cancel lock at DISPATCH_LEVEL; IoCancelIrp holds it while calling a cancel
// routine.
void IoAcquireCancelSpinLock(KIRQL* oldIrql)
{
    *oldIrql = t_irql;
    t_irql = DISPATCH_LEVEL;
    K().cancelLock.lock();
}

void IoReleaseCancelSpinLock(KIRQL oldIrql)
{
    K().cancelLock.unlock();
    t_irql = oldIrql;
    if (t_irql < DISPATCH_LEVEL) drainDpcs();
}

// ---- Pool ------------------------------------------------------------------------

void* ExAllocatePoolWithTag(POOL_TYPE type, size_t bytes, ULONG tag)
{
    auto& k = K();
    // Paged pool at DISPATCH_LEVEL or above is recorded but still allocated.
    if (type == PagedPool && t_irql >= DISPATCH_LEVEL)
        Kernel::instance().violation("paged pool allocated at dispatch level");
    std::lock_guard lk(k.poolM);
    // failAfter at 0 stays at 0, so once failing begins every later allocation fails. Example:
    // failAfter 2 gives two blocks, then null from the third on.
    if (k.failAfter == 0) return nullptr;
    if (k.failAfter > 0) --k.failAfter;
    // A zero-byte request still gets a distinct, freeable address; the fill below writes nothing
    // for it.
    void* p = ::operator new(bytes == 0 ? 1 : bytes);
    std::memset(p, 0xCD, bytes);  // pool is not zeroed
    k.pool[p] = {bytes, tag};
    return p;
}

// Frees a tracked block; an unknown pointer is recorded rather than deleted, and null is ignored.
void ExFreePool(void* p)
{
    if (!p) return;
    auto& k = K();
    size_t bytes = 0;
    {
        std::lock_guard lk(k.poolM);
        auto it = k.pool.find(p);
        if (it == k.pool.end()) {
            k.violations.push_back({"pool freed twice or never allocated"});
            return;
        }
        bytes = it->second.size;
        k.pool.erase(it);
    }
    {
        // A timer still set or a DPC still queued inside the block would be
        // touched after it is gone (the real system stops with a bug check).
        std::lock_guard lk(k.m);
        // Checks every set timer and queued DPC whose object lies inside the block, then unlinks
        // it, so the scheduler never reaches freed memory.
        const auto* begin = static_cast<const char*>(p);
        auto inside = [&](const void* o) {
            const auto* c = static_cast<const char*>(o);
            return c >= begin && c < begin + bytes;
        };
        for (auto it = k.timers.begin(); it != k.timers.end();) {
            if (inside(*it)) {
                // The offset in the message tells which member of the freed structure still held a
                // set timer.
                const auto offset = reinterpret_cast<const char*>(*it) - begin;
                k.violations.push_back(
                    {"pool freed with a timer still set in it (offset " + std::to_string(offset) + ")"});
                (*it)->inserted = false;
                it = k.timers.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = k.dpcs.begin(); it != k.dpcs.end();) {
            if (inside(*it)) {
                k.violations.push_back({"pool freed with a DPC still queued in it"});
                it = k.dpcs.erase(it);
            } else {
                ++it;
            }
        }
    }
    ::operator delete(p);
}

// Reports a tag that differs from the one used at allocation, then frees the block anyway through
// ExFreePool.
void ExFreePoolWithTag(void* p, ULONG tag)
{
    if (p) {
        auto& k = K();
        std::lock_guard lk(k.poolM);
        auto it = k.pool.find(p);
        if (it != k.pool.end() && it->second.tag != tag) k.violations.push_back({"pool freed with another tag"});
    }
    ExFreePool(p);
}

// ---- Dispatcher objects -------------------------------------------------------------

void KeInitializeEvent(KEVENT* e, EVENT_TYPE type, bool state)
{
    std::lock_guard lk(K().m);
    // A SynchronizationEvent auto-resets when a wait consumes it; a NotificationEvent stays
    // signalled until KeClearEvent.
    e->h.autoReset = type == SynchronizationEvent;
    e->h.signalled = state;
}

LONG KeSetEvent(KEVENT* e, LONG, bool)
{
    auto& k = K();
    std::lock_guard lk(k.m);
    // Returns the state before setting, as 0 or 1; notify_all lets every blocked waiter re-check
    // its condition.
    LONG prev = e->h.signalled;
    e->h.signalled = true;
    k.cv.notify_all();
    return prev;
}

void KeClearEvent(KEVENT* e)
{
    std::lock_guard lk(K().m);
    e->h.signalled = false;
}

LONG KeReadStateEvent(KEVENT* e)
{
    std::lock_guard lk(K().m);
    return e->h.signalled;
}

NTSTATUS KeWaitForSingleObject(KEVENT* object, const LONGLONG* timeout)
{
    // A zero timeout only polls and is allowed at dispatch level; any real wait there is recorded.
    if (t_irql >= DISPATCH_LEVEL && !(timeout && *timeout == 0))
        Kernel::instance().violation("a wait at dispatch level");
    auto& k = K();
    std::unique_lock lk(k.m);
    bool ok = blockOn(lk, &object->h.signalled, true, absoluteDeadline(timeout));
    if (!ok) return STATUS_TIMEOUT;
    // Done under m, so with several waiters on an auto-reset event only the first to wake takes it
    // and the rest keep waiting.
    if (object->h.autoReset) object->h.signalled = false;
    return STATUS_SUCCESS;
}

// With no flag only the deadline ends the wait; a negative interval is relative, and the clock
// moves when nothing else runs.
NTSTATUS KeDelayExecutionThread(LONGLONG interval)
{
    auto& k = K();
    std::unique_lock lk(k.m);
    blockOn(lk, nullptr, true, absoluteDeadline(&interval));
    return STATUS_SUCCESS;
}

void ExInitializeFastMutex(FAST_MUTEX* m) { m->held = false; }

void ExAcquireFastMutex(FAST_MUTEX* m)
{
    if (t_irql > APC_LEVEL) Kernel::instance().violation("fast mutex taken above APC level");
    // A held fast mutex blocks through the scheduler, so the accounting of
    // blocked threads stays right.
    auto& k = K();
    std::unique_lock lk(k.m);
    // Waits until held is false, then claims it under the same lock, so two threads can never both
    // own the mutex.
    blockOn(lk, &m->held, false, kForever);
    m->held = true;
    // The caller's IRQL is kept in the mutex for ExReleaseFastMutex to restore.
    m->oldIrql = t_irql;
    t_irql = APC_LEVEL;
}

void ExReleaseFastMutex(FAST_MUTEX* m)
{
    auto& k = K();
    std::lock_guard lk(k.m);
    t_irql = m->oldIrql;
    m->held = false;
    k.cv.notify_all();
}

// ---- DPCs and timers ----------------------------------------------------------------

void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, void* context)
{
    dpc->routine = routine;
    dpc->context = context;
    dpc->inserted = false;
}

// Queues a DPC once; while it is queued, further inserts return false and keep the earlier
// arguments.
bool KeInsertQueueDpc(KDPC* dpc, void* arg1, void* arg2)
{
    auto& k = K();
    {
        std::lock_guard lk(k.m);
        if (dpc->inserted) return false;
        dpc->inserted = true;
        dpc->arg1 = arg1;
        dpc->arg2 = arg2;
        k.dpcs.push_back(dpc);
        k.cv.notify_all();
    }
    // Below DISPATCH_LEVEL the DPC runs at once on this thread; at or above it waits for the IRQL
    // to drop or for a drain elsewhere.
    if (t_irql < DISPATCH_LEVEL) drainDpcs();
    return true;
}

// Removes a DPC that has not started; one that is running or already done reports false.
bool KeRemoveQueueDpc(KDPC* dpc)
{
    auto& k = K();
    std::lock_guard lk(k.m);
    if (!dpc->inserted) return false;
    k.dpcs.erase(std::find(k.dpcs.begin(), k.dpcs.end(), dpc));
    dpc->inserted = false;
    return true;
}

// Returns once the queue is empty and no drain is running on any thread, so every DPC queued
// before the call has finished.
void KeFlushQueuedDpcs()
{
    if (t_irql >= DISPATCH_LEVEL) {
        Kernel::instance().violation("KeFlushQueuedDpcs called at dispatch level");
        return;
    }
    auto& k = K();
    std::unique_lock lk(k.m);
    for (;;) {
        if (!k.dpcs.empty() && !k.draining) {
            lk.unlock();
            drainDpcs();
            lk.lock();
            continue;
        }
        // A drain on another thread may still be running a routine; waiting for draining to clear
        // covers it.
        if (k.dpcs.empty() && !k.draining) return;
        k.cv.wait(lk);
    }
}

void KeInitializeTimer(KTIMER* t)
{
    t->inserted = false;
    t->dpc = nullptr;
}

// Sets or resets a timer, optionally periodic; returns whether it was already set, and resetting
// replaces its due time and DPC.
bool KeSetTimerEx(KTIMER* t, LONGLONG dueTime, LONG periodMs, KDPC* dpc)
{
    auto& k = K();
    std::lock_guard lk(k.m);
    bool was = t->inserted;
    // Timers expire on the clock's tick, as on the real system: a relative
    // time of 100 ns means "at the next tick".
    constexpr LONGLONG tick = 10000;  // 1 ms
    // The largest multiple of one tick that fits in LONGLONG; used as "never" so rounding up below
    // cannot overflow.
    constexpr LONGLONG kNever = 0x7FFFFFFFFFFFFFFFLL / tick * tick;
    // Relative times are converted against now; -(dueTime + 1) avoids overflowing on the most
    // negative value, and huge offsets saturate to kNever.
    LONGLONG due = dueTime >= 0 ? dueTime : (-(dueTime + 1) >= kNever - tick - k.now ? kNever : k.now - dueTime);
    // Due times are rounded up to a whole tick. Example: now 25000 and dueTime -1 give 25001,
    // rounded to 30000; an absolute 20000 with the clock past it stays 20000 and fires at the next
    // setClock.
    t->due = due >= kNever - tick ? kNever : (due + tick - 1) / tick * tick;
    t->periodMs = periodMs;
    t->dpc = dpc;
    t->inserted = true;
    k.timers.insert(t);
    k.cv.notify_all();
    return was;
}

bool KeSetTimer(KTIMER* t, LONGLONG dueTime, KDPC* dpc) { return KeSetTimerEx(t, dueTime, 0, dpc); }

// Returns whether the timer was set; a DPC it already queued stays queued.
bool KeCancelTimer(KTIMER* t)
{
    auto& k = K();
    std::lock_guard lk(k.m);
    bool was = t->inserted;
    t->inserted = false;
    k.timers.erase(t);
    return was;
}

LONGLONG KeQueryInterruptTime()
{
    std::lock_guard lk(K().m);
    return K().now;
}

// ---- Work items and threads -----------------------------------------------------------

IO_WORKITEM* IoAllocateWorkItem(DEVICE_OBJECT* device)
{
    // Work items come from tracked non-paged pool, so failure injection can make this return null
    // and leaks show under this tag.
    auto* item = static_cast<IO_WORKITEM*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_WORKITEM), PoolTag('W', 'k', 'I', 't')));
    if (!item) return nullptr;
    new (item) IO_WORKITEM;
    item->device = device;
    return item;
}

// Runs the destructor before giving the memory back; ExFreePool reports a pointer it does not
// know.
void IoFreeWorkItem(IO_WORKITEM* item)
{
    if (item) item->~IO_WORKITEM();
    ExFreePool(item);
}

// Appends to the worker's queue and wakes it; the item runs later on the worker thread, never on
// the caller.
void IoQueueWorkItem(IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE, void* context)
{
    auto& k = K();
    {
        std::lock_guard lk(k.m);
        // Queueing an item still waiting is recorded and ignored, keeping its first routine and
        // context.
        if (item->queued) {
            k.violations.push_back({"a work item queued twice"});
            return;
        }
        item->routine = routine;
        item->context = context;
        item->queued = true;
        k.work.push_back(item);
    }
    KeSetEvent(&k.workEvent);
}

// Starts a real thread counted as a kernel thread; the caller must later pass the handle to
// KeWaitForThreadAndRelease.
NTSTATUS PsCreateSystemThread(KTHREAD** thread, PKSTART_ROUTINE routine, void* context)
{
    auto& k = K();
    auto* t = new KTHREAD;
    {
        std::lock_guard lk(k.m);
        // Counted before the thread starts, so quiet() cannot report idle in the gap before it
        // runs.
        ++k.running;
    }
    t->th = std::thread([t, routine, context] {
        // Marks the new thread as a kernel thread so blockOn never moves the clock from it.
        t_kernelThread = true;
        routine(context);
        auto& kk = K();
        std::lock_guard lk(kk.m);
        --kk.running;
        t->ended = true;
        kk.cv.notify_all();
    });
    *thread = t;
    return STATUS_SUCCESS;
}

// Waits through the scheduler, so a waiting user thread can still advance the clock for the thread
// it waits on; then joins and frees it.
void KeWaitForThreadAndRelease(KTHREAD* thread)
{
    if (!thread) return;
    {
        auto& k = K();
        std::unique_lock lk(k.m);
        blockOn(lk, &thread->ended, true, kForever);
    }
    thread->th.join();
    delete thread;
}

void PsTerminateSystemThread(NTSTATUS) {}

// ---- Driver and device objects -----------------------------------------------------------

std::u16string ToString(const UNICODE_STRING& s)
{
    if (!s.Buffer) return {};
    // UNICODE_STRING lengths are in bytes, hence the division; no terminator is needed.
    return std::u16string(s.Buffer, s.Length / sizeof(WCHAR));
}

// Creates a device with a zeroed extension from tracked pool; named devices must be unique, and an
// unnamed one is never entered in the name set.
NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, const UNICODE_STRING* name, ULONG type,
                        ULONG characteristics, bool exclusive, DEVICE_OBJECT** device)
{
    auto& k = K();
    std::u16string n = name ? ToString(*name) : std::u16string();
    {
        std::lock_guard lk(k.regM);
        if (!n.empty() && k.deviceNames.count(n)) return STATUS_OBJECT_NAME_COLLISION;
    }
    void* ext = nullptr;
    if (extensionSize) {
        ext = ExAllocatePoolWithTag(NonPagedPool, extensionSize, PoolTag('D', 'e', 'v', 'X'));
        if (!ext) return STATUS_INSUFFICIENT_RESOURCES;
        // Unlike plain pool allocations, the extension is zeroed.
        std::memset(ext, 0, extensionSize);
    }
    auto* d = new DEVICE_OBJECT;
    d->DriverObject = driver;
    d->DeviceExtension = ext;
    d->DeviceType = type;
    d->Characteristics = characteristics;
    // Starts with DO_DEVICE_INITIALIZING set; the driver is expected to clear it.
    d->Flags = DO_DEVICE_INITIALIZING | (exclusive ? DO_EXCLUSIVE : 0);
    d->name = n;
    if (!n.empty()) {
        std::lock_guard lk(k.regM);
        k.deviceNames.insert(n);
    }
    *device = d;
    return STATUS_SUCCESS;
}

void IoDeleteDevice(DEVICE_OBJECT* device)
{
    auto& k = K();
    {
        std::lock_guard lk(k.regM);
        k.deviceNames.erase(device->name);
        // Deleting a named device that a symbolic link still targets is recorded; the links
        // themselves are left alone.
        for (auto it = k.links.begin(); it != k.links.end(); ++it)
            if (it->second == device->name && !device->name.empty())
                k.violations.push_back({"device deleted while a symbolic link points at it"});
    }
    // Frees the extension through pool tracking; a device with no extension passes null, which
    // ExFreePool ignores.
    ExFreePool(device->DeviceExtension);
    delete device;
}

// Attaches source above whatever is currently on top of target's stack and returns that device.
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target)
{
    DEVICE_OBJECT* top = target;
    while (top->AttachedDevice) top = top->AttachedDevice;
    top->AttachedDevice = source;
    source->LowerDevice = top;
    // Each device needs one stack location more than the one below. Example: a bottom of size 1
    // with one filter of size 2 gives the new device 3.
    source->StackSize = CCHAR(top->StackSize + 1);
    return top;
}

// Unlinks only the device directly above target, on both sides.
void IoDetachDevice(DEVICE_OBJECT* target)
{
    if (target->AttachedDevice) {
        target->AttachedDevice->LowerDevice = nullptr;
        target->AttachedDevice = nullptr;
    }
}

// ---- IRPs ----------------------------------------------------------------------------------

IRP* IoAllocateIrp(CCHAR stackSize, bool)
{
    auto& k = K();
    {
        std::lock_guard lk(k.poolM);
        if (k.failAfter == 0) return nullptr;
        if (k.failAfter > 0) --k.failAfter;
    }
    auto* irp = new IRP;
    irp->StackCount = stackSize;
    // One past the top location means no driver owns the request yet; the first IoCallDriver steps
    // down to StackCount. Example: size 2: location 3, then 2 (Stack[1]), then 1 (Stack[0]).
    irp->CurrentLocation = CCHAR(stackSize + 1);
    // Location n is Stack[n - 1].
    irp->Stack = new IO_STACK_LOCATION[size_t(stackSize)];
    InitializeListHead(&irp->ListEntry);
    std::lock_guard lk(k.poolM);
    // Tracked so outstandingIrps can count requests not freed and IoFreeIrp can spot a second
    // free.
    k.irps.insert(irp);
    return irp;
}

// Freeing an untracked or already freed request is recorded and nothing is deleted.
void IoFreeIrp(IRP* irp)
{
    auto& k = K();
    {
        std::lock_guard lk(k.poolM);
        if (!k.irps.erase(irp)) {
            k.violations.push_back({"a request freed twice"});
            return;
        }
    }
    delete[] irp->Stack;
    delete irp;
}

IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp) { return &irp->Stack[irp->CurrentLocation - 1]; }

// At the bottom location there is no next one; that is recorded and Stack[0] is returned.
IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp)
{
    if (irp->CurrentLocation - 2 < 0) {
        Kernel::instance().violation("no next stack location");
        return &irp->Stack[0];
    }
    return &irp->Stack[irp->CurrentLocation - 2];
}

// Moves down one driver; IoCallDriver uses it, and a driver that fills the next location relies on
// it.
void IoSetNextIrpStackLocation(IRP* irp) { --irp->CurrentLocation; }
// Lets the next driver reuse the current location: after this, IoCallDriver lands on the same slot
// again.
void IoSkipCurrentIrpStackLocation(IRP* irp) { ++irp->CurrentLocation; }

// Passes the request down with the same parameters but without the upper driver's completion
// routine, so it does not run twice.
void IoCopyCurrentIrpStackLocationToNext(IRP* irp)
{
    IO_STACK_LOCATION* cur = IoGetCurrentIrpStackLocation(irp);
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    *next = *cur;
    next->CompletionRoutine = nullptr;
    next->Context = nullptr;
    next->Control = 0;
}

// The routine goes in the next location and runs when completion unwinds back past it, with the
// device of the driver that set it.
void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, void* context, bool onSuccess, bool onError,
                            bool onCancel)
{
    IO_STACK_LOCATION* next = IoGetNextIrpStackLocation(irp);
    next->CompletionRoutine = routine;
    next->Context = context;
    next->Control = UCHAR((onSuccess ? SL_INVOKE_ON_SUCCESS : 0) | (onError ? SL_INVOKE_ON_ERROR : 0) |
                          (onCancel ? SL_INVOKE_ON_CANCEL : 0));
}

// IoCompleteRequest reads this flag back as PendingReturned for the driver above.
void IoMarkIrpPending(IRP* irp) { IoGetCurrentIrpStackLocation(irp)->Control |= SL_PENDING_RETURNED; }

// Atomic exchange, so completion and cancel paths racing on the routine see each value only once.
PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL routine) { return irp->CancelRoutine.exchange(routine); }

// Marks the request cancelled and, if a cancel routine is set, calls it once with the cancel lock
// still held.
bool IoCancelIrp(IRP* irp)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    irp->Cancel = true;
    PDRIVER_CANCEL routine = irp->CancelRoutine.exchange(nullptr);
    if (routine) {
        // The cancel routine is expected to release the cancel lock with this IRQL; it is released
        // here only when no routine runs.
        irp->CancelIrql = irql;
        DEVICE_OBJECT* dev =
            irp->CurrentLocation <= irp->StackCount ? IoGetCurrentIrpStackLocation(irp)->DeviceObject : nullptr;
        routine(dev, irp);
        return true;
    }
    IoReleaseCancelSpinLock(irql);
    return false;
}

// Steps the request down one location, records the target device and calls that driver's dispatch
// routine for the major function.
NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp)
{
    // The stack location is advanced before the check, so a request passed below the bottom is
    // reported and never dispatched.
    IoSetNextIrpStackLocation(irp);
    if (irp->CurrentLocation < 1) {
        Kernel::instance().violation("request passed below the bottom of its stack");
        return STATUS_INVALID_PARAMETER;
    }
    IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
    s->DeviceObject = device;
    // Power requests record each device they pass through, reusing its slot if seen before;
    // IoCompleteRequest and PoStartNextPowerIrp check these slots.
    if (s->MajorFunction == IRP_MJ_POWER) {
        auto* slot = std::find_if(std::begin(irp->powerStarts), std::end(irp->powerStarts),
                                  [&](const IRP::PowerStart& p) { return !p.device || p.device == device; });
        if (slot == std::end(irp->powerStarts))
            Kernel::instance().violation("a power request passed through too many drivers");
        else
            slot->device = device;
    }
    PDRIVER_DISPATCH fn = device->DriverObject->MajorFunction[s->MajorFunction];
    // A driver with no handler completes the request at once with STATUS_INVALID_DEVICE_REQUEST.
    if (!fn) {
        irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
        IoCompleteRequest(irp);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return fn(device, irp);
}

// Unwinds the request from the current location to the top, calling each completion routine whose
// conditions match, then reports to the original caller.
void IoCompleteRequest(IRP* irp, int)
{
    // Counts completions; more than one is recorded. A completion routine that keeps the request
    // resets the count so the next completion is allowed.
    if (irp->completions.fetch_add(1) != 0) Kernel::instance().violation("a request completed twice");
    if (irp->CancelRoutine.load())
        Kernel::instance().violation("a request completed with its cancel routine still set");
    if (irp->IoStatus.Status == STATUS_PENDING) Kernel::instance().violation("a request completed with STATUS_PENDING");
    for (;;) {
        IO_STACK_LOCATION* loc = IoGetCurrentIrpStackLocation(irp);
        PIO_COMPLETION_ROUTINE routine = loc->CompletionRoutine;
        UCHAR control = loc->Control;
        void* context = loc->Context;
        // A driver that returned pending lets the driver above see PendingReturned; if that driver
        // has no routine to run, the pending mark is copied up to it.
        irp->PendingReturned = (control & SL_PENDING_RETURNED) != 0;
        ++irp->CurrentLocation;
        // Past StackCount there is no driver above, so the routine, if any, gets a null device.
        bool top = irp->CurrentLocation > irp->StackCount;
        NTSTATUS st = irp->IoStatus.Status;
        bool invoke = routine && ((NT_SUCCESS(st) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(st) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
        if (invoke) {
            DEVICE_OBJECT* dev = top ? nullptr : IoGetCurrentIrpStackLocation(irp)->DeviceObject;
            // A routine that keeps the request owns it again (and may free it
            // before returning), so the count is cleared beforehand.
            irp->completions = 0;
            // STATUS_MORE_PROCESSING_REQUIRED stops unwinding: the routine owns the request again
            // and must complete or free it.
            if (routine(dev, irp, context) == STATUS_MORE_PROCESSING_REQUIRED) return;
            irp->completions = 1;
        } else if (irp->PendingReturned && !top) {
            IoMarkIrpPending(irp);
        }
        if (top) break;
    }
    // Every driver the power request went through must have called PoStartNextPowerIrp.
    for (const auto& p : irp->powerStarts)
        if (p.device && p.calls == 0)
            Kernel::instance().violation("a power request finished without PoStartNextPowerIrp");
    if (irp->UserIosb) *irp->UserIosb = irp->IoStatus;
    // Read before the callback and the free, so nothing reads the request after it may be gone.
    auto onTop = irp->onTop;
    KEVENT* ev = irp->UserEvent;
    bool free = irp->freeAtTop;
    // Order: caller's status block, top callback, free, then the caller's event, so a waiter woken
    // by the event finds the request already released.
    if (onTop) onTop(irp, irp->onTopContext);
    if (free) IoFreeIrp(irp);
    if (ev) KeSetEvent(ev);
}

// Builds a device control request for the top of device's stack, filled in at the next location so
// IoCallDriver lands on it, and freed by its own completion.
IRP* IoBuildDeviceIoControlRequest(ULONG code, DEVICE_OBJECT* device, void* in, ULONG inLen, void* out, ULONG outLen,
                                   bool internal, KEVENT* event, IO_STATUS_BLOCK* iosb)
{
    IRP* irp = IoAllocateIrp(device->StackSize);
    if (!irp) return nullptr;
    IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = UCHAR(internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL);
    s->Parameters.DeviceIoControl.IoControlCode = code;
    s->Parameters.DeviceIoControl.InputBufferLength = inLen;
    s->Parameters.DeviceIoControl.OutputBufferLength = outLen;
    s->Parameters.Others.Argument1 = in;
    // One buffer serves both directions: the input buffer if given, else the output buffer.
    irp->SystemBuffer = in ? in : out;
    irp->UserEvent = event;
    irp->UserIosb = iosb;
    // Completion frees it at the top; the caller must not free it again.
    irp->freeAtTop = true;
    return irp;
}

// ---- Power -------------------------------------------------------------------------------------

namespace {
// What the power manager calls back when a request it built finishes.
struct PowerRequest {
    PREQUEST_POWER_COMPLETE done;
    void* context;
    UCHAR minor;
    POWER_STATE state;
    DEVICE_OBJECT* top;
};
}  // namespace

// Builds a power request, sends it to the top of pdo's stack and reports the result through done
// when completion reaches the top.
NTSTATUS PoRequestPowerIrp(DEVICE_OBJECT* pdo, UCHAR minor, POWER_STATE state, PREQUEST_POWER_COMPLETE done,
                           void* context, IRP** out)
{
    DEVICE_OBJECT* top = pdo;
    while (top->AttachedDevice) top = top->AttachedDevice;
    IRP* irp = IoAllocateIrp(top->StackSize);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_POWER;
    s->MinorFunction = minor;
    if (minor == IRP_MN_WAIT_WAKE) {
        s->Parameters.Power.SystemWake = state.SystemState;
    } else {
        s->Parameters.Power.Type = DevicePowerState;
        s->Parameters.Power.State = state;
    }
    // Preset so a stack that never sets a status reports STATUS_NOT_SUPPORTED.
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->freeAtTop = true;
    // Runs at the top of completion before the free; takes ownership of the PowerRequest and
    // deletes it after calling done with a copy of the status.
    irp->onTop = [](IRP* i, void* c) {
        std::unique_ptr<PowerRequest> r(static_cast<PowerRequest*>(c));
        IO_STATUS_BLOCK iosb = i->IoStatus;
        if (r->done) r->done(r->top, r->minor, r->state, r->context, &iosb);
    };
    irp->onTopContext = new PowerRequest{done, context, minor, state, top};
    if (out) *out = irp;
    IoCallDriver(top, irp);
    // Always pending; the outcome arrives only through done, whatever IoCallDriver returned.
    return STATUS_PENDING;
}

// Each driver a power request passes through starts the next one exactly once.
void PoStartNextPowerIrp(IRP* irp)
{
    // The device owning the current location; outside the stack there is none, and the call is
    // recorded as not held.
    DEVICE_OBJECT* device = irp->CurrentLocation >= 1 && irp->CurrentLocation <= irp->StackCount
                                ? IoGetCurrentIrpStackLocation(irp)->DeviceObject
                                : nullptr;
    for (auto& p : irp->powerStarts) {
        if (device && p.device == device) {
            if (++p.calls > 1) Kernel::instance().violation("PoStartNextPowerIrp called twice for one power request");
            return;
        }
    }
    Kernel::instance().violation("PoStartNextPowerIrp for a power request the driver does not hold");
}
NTSTATUS PoCallDriver(DEVICE_OBJECT* device, IRP* irp) { return IoCallDriver(device, irp); }
// Returns the requested state without recording it.
POWER_STATE PoSetPowerState(DEVICE_OBJECT*, POWER_STATE_TYPE, POWER_STATE state) { return state; }

// ---- Object namespace, registry, interfaces ------------------------------------------------------

NTSTATUS IoCreateSymbolicLink(const UNICODE_STRING* link, const UNICODE_STRING* target)
{
    // An injected failure is consumed before the name is checked.
    if (takeRegistryFailure("link")) return STATUS_INSUFFICIENT_RESOURCES;
    auto& k = K();
    std::lock_guard lk(k.regM);
    auto l = ToString(*link);
    // An existing link name is never overwritten.
    if (k.links.count(l)) return STATUS_OBJECT_NAME_COLLISION;
    k.links[l] = ToString(*target);
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(const UNICODE_STRING* link)
{
    auto& k = K();
    std::lock_guard lk(k.regM);
    return k.links.erase(ToString(*link)) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

// Writes or overwrites one value; serialComm() returns a copy of all of them.
NTSTATUS SerialCommWrite(const std::u16string& valueName, const std::u16string& data)
{
    if (takeRegistryFailure("serialcomm")) return STATUS_INSUFFICIENT_RESOURCES;
    auto& k = K();
    std::lock_guard lk(k.regM);
    k.serialComm[valueName] = data;
    return STATUS_SUCCESS;
}

NTSTATUS SerialCommDelete(const std::u16string& valueName)
{
    auto& k = K();
    std::lock_guard lk(k.regM);
    return k.serialComm.erase(valueName) ? STATUS_SUCCESS : STATUS_OBJECT_NAME_NOT_FOUND;
}

NTSTATUS IoOpenDeviceParameters(DEVICE_OBJECT*)
{
    // Only the injected failure is shown here; no key is opened, and values come from
    // setDeviceParameter.
    if (takeRegistryFailure("openkey")) return STATUS_OBJECT_NAME_NOT_FOUND;
    return STATUS_SUCCESS;
}

// Looks up a value stored with setDeviceParameter for this PDO; returns false and leaves out
// untouched when missing.
bool QueryDeviceParameter(DEVICE_OBJECT* pdo, const std::u16string& name, DeviceParameter* out)
{
    auto& k = K();
    std::lock_guard lk(k.regM);
    auto p = k.params.find(pdo);
    if (p == k.params.end()) return false;
    auto v = p->second.find(name);
    if (v == p->second.end()) return false;
    *out = v->second;
    return true;
}

// Builds an interface name from the GUID and the PDO address, records it as disabled and returns
// it in a pool buffer the caller must free.
NTSTATUS IoRegisterDeviceInterface(DEVICE_OBJECT* pdo, const GUID* guid, UNICODE_STRING* symbolicName)
{
    if (takeRegistryFailure("interface")) return STATUS_INSUFFICIENT_RESOURCES;
    char buf[64];
    // The name depends only on the GUID's first three fields and the PDO address, so registering
    // the same pair again yields the same name and resets the record to disabled.
    std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X}#%p", guid->Data1, guid->Data2, guid->Data3,
                  static_cast<void*>(pdo));
    std::u16string name = u"\\??\\USB#";
    for (const char* c = buf; *c; ++c) name += char16_t(*c);
    // Room for the terminator; Length below excludes it, MaximumLength includes it.
    auto bytes = (name.size() + 1) * sizeof(WCHAR);
    auto* b = static_cast<WCHAR*>(ExAllocatePoolWithTag(PagedPool, bytes, PoolTag('S', 'y', 's', 'N')));
    if (!b) return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(b, name.c_str(), bytes);
    symbolicName->Buffer = b;
    symbolicName->Length = USHORT(name.size() * sizeof(WCHAR));
    symbolicName->MaximumLength = USHORT(bytes);
    auto& k = K();
    std::lock_guard lk(k.regM);
    k.interfaces[name] = {*guid, pdo, false};
    return STATUS_SUCCESS;
}

NTSTATUS IoSetDeviceInterfaceState(const UNICODE_STRING* symbolicName, bool enable)
{
    auto& k = K();
    std::lock_guard lk(k.regM);
    auto it = k.interfaces.find(ToString(*symbolicName));
    if (it == k.interfaces.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    // Disabling removes the record entirely, so a later enable on that name finds nothing.
    if (!enable) {
        k.interfaces.erase(it);
        return STATUS_SUCCESS;
    }
    it->second.enabled = true;
    return STATUS_SUCCESS;
}

// Frees through pool tracking, so it fits buffers from IoRegisterDeviceInterface; the string is
// left empty.
void RtlFreeUnicodeString(UNICODE_STRING* s)
{
    ExFreePool(s->Buffer);
    s->Buffer = nullptr;
    s->Length = s->MaximumLength = 0;
}

// Resolves a handle from createUserEvent and counts a reference; unknown handles fail with
// STATUS_INVALID_HANDLE.
NTSTATUS ObReferenceEventByHandle(HANDLE handle, KEVENT** event)
{
    auto& k = K();
    std::lock_guard lk(k.regM);
    auto it = k.userEvents.find(handle);
    if (it == k.userEvents.end()) return STATUS_INVALID_HANDLE;
    *event = it->second.get();
    ++k.eventRefs[*event];
    return STATUS_SUCCESS;
}

// A count below zero is recorded; the map entry is created at zero if the event was never
// referenced.
void ObDereferenceObject(KEVENT* event)
{
    auto& k = K();
    std::lock_guard lk(k.regM);
    if (--k.eventRefs[event] < 0) k.violations.push_back({"an object dereferenced more often than referenced"});
}

// Maps the requested version to a level and compares it with wdmLevel. Example: major 1, minor
// 0x10 needs level 2, so the default level 5 answers true.
bool IoIsWdmVersionAvailable(UCHAR major, UCHAR minor)
{
    int level = Kernel::instance().wdmLevel;
    int need = 0;
    if (major >= 6)
        need = 5;
    else if (minor >= 0x30)
        need = 4;
    else if (minor >= 0x20)
        need = 3;
    else if (minor >= 0x10)
        need = 2;
    else if (minor >= 0x05)
        need = 1;
    return level >= need;
}

// Returns the systemSize value set at reset or by a test.
MM_SYSTEMSIZE MmQuerySystemSize() { return MM_SYSTEMSIZE(Kernel::instance().systemSize); }

}  // namespace kernel
