// The kernel model's own rules: virtual time, DPCs, waits, requests and pool.
#include <thread>
#include "kernel/Kernel.h"

#include <gtest/gtest.h>

using namespace kernel;

namespace {

// Resetting the single kernel instance before and after each test keeps the clock, violations and
// allocations of one test out of the next.
class KernelModel : public ::testing::Test {
protected:
    void SetUp() override { Kernel::instance().reset(); }
    void TearDown() override { Kernel::instance().reset(); }
    // Only the message text of each violation is kept, in the order recorded, so tests can compare
    // exact strings.
    static std::vector<std::string> violations()
    {
        std::vector<std::string> v;
        for (auto& x : Kernel::instance().violations()) v.push_back(x.what);
        return v;
    }
};

int g_fired = 0;
void countDpc(KDPC*, void*, void*, void*) { ++g_fired; }

TEST_F(KernelModel, TimersFireOnTheVirtualClockOnlyWhenItMoves)
{
    g_fired = 0;
    KTIMER t;
    KDPC d;
    KeInitializeTimer(&t);
    KeInitializeDpc(&d, countDpc, nullptr);
    // A negative due time is relative, in 100 ns units: -10 * 10000 is 10 ms, the unit advance()
    // takes below. The false result means the timer was not already set.
    EXPECT_FALSE(KeSetTimerEx(&t, -10 * 10000, 0, &d));  // 10 ms
    Kernel::instance().advance(9);
    EXPECT_EQ(g_fired, 0);
    Kernel::instance().advance(1);
    EXPECT_EQ(g_fired, 1);

    // Periodic: 50 ms first, then every 20 ms.
    KeSetTimerEx(&t, -50 * 10000, 20, &d);
    // 110 ms covers the 50 ms first expiry plus three 20 ms periods. The expiries at 50, 70, 90
    // and 110 give four more firings.
    Kernel::instance().advance(50 + 3 * 20);
    EXPECT_EQ(g_fired, 1 + 4);
    // The first cancel finds the periodic timer set; the second has nothing left to cancel, and no
    // further firings follow.
    EXPECT_TRUE(KeCancelTimer(&t));
    EXPECT_FALSE(KeCancelTimer(&t));
    Kernel::instance().advance(1000);
    EXPECT_EQ(g_fired, 5);
    EXPECT_TRUE(violations().empty());
}

TEST_F(KernelModel, ADpcQueuedTwiceRunsOnce)
{
    g_fired = 0;
    KDPC d;
    KeInitializeDpc(&d, countDpc, nullptr);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // At dispatch level the DPC only queues. The second insert returns false because the same DPC
    // is already queued, and lowering the IRQL runs it once.
    EXPECT_TRUE(KeInsertQueueDpc(&d, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&d, nullptr, nullptr));
    EXPECT_EQ(g_fired, 0);  // not below dispatch level yet
    KeLowerIrql(old);
    EXPECT_EQ(g_fired, 1);
}

std::atomic<bool> g_release{false};
std::atomic<int> g_ran{0};
std::atomic<bool> g_started{false};
void blockingDpc(KDPC*, void*, void*, void*)
{
    g_started = true;
    while (!g_release) std::this_thread::yield();
    ++g_ran;
}
void markDpc(KDPC*, void*, void*, void*) { ++g_ran; }

TEST_F(KernelModel, FlushingQueuedDpcsWaitsForTheOnesRunningElsewhere)
{
    g_release = false;
    g_ran = 0;
    g_started = false;
    KDPC first, second;
    KeInitializeDpc(&first, blockingDpc, nullptr);
    KeInitializeDpc(&second, markDpc, nullptr);
    // Another processor runs the first DPC and keeps running it.
    std::thread other([&] { KeInsertQueueDpc(&first, nullptr, nullptr); });
    while (!g_started) std::this_thread::yield();
    // Queued behind it: it does not run on this thread.
    EXPECT_TRUE(KeInsertQueueDpc(&second, nullptr, nullptr));
    // The second DPC sits queued and does not run on this thread while the other thread is still
    // inside the first.
    EXPECT_EQ(g_ran, 0);
    g_release = true;
    // The flush returns only after the first DPC on the other thread and the queued second one
    // have both run, so the count reaches 2.
    KeFlushQueuedDpcs();
    EXPECT_EQ(g_ran, 2);
    other.join();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // The same flush at dispatch level is recorded as exactly one violation with this text.
    KeFlushQueuedDpcs();
    KeLowerIrql(old);
    ASSERT_EQ(violations().size(), 1u);
    EXPECT_EQ(violations()[0], "KeFlushQueuedDpcs called at dispatch level");
}

TEST_F(KernelModel, AWaitWithTimeOutEndsByTheClockAndAWaitAtDispatchIsFlagged)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, false);
    // Two seconds relative: 2 * 1000 ms * 10000 units per ms.
    LONGLONG two = -2 * 1000 * 10000;
    LONGLONG before = Kernel::instance().now();
    EXPECT_EQ(KeWaitForSingleObject(&e, &two), STATUS_TIMEOUT);
    // A wait that times out moves the virtual clock forward by exactly its timeout instead of
    // sleeping.
    EXPECT_EQ(Kernel::instance().now() - before, 2 * 1000 * 10000);
    KeSetEvent(&e);
    // A notification event stays signalled after KeSetEvent, so the same wait now succeeds without
    // a timeout.
    EXPECT_EQ(KeWaitForSingleObject(&e, &two), STATUS_SUCCESS);
    EXPECT_TRUE(violations().empty());

    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeWaitForSingleObject(&e, &two);
    KeLowerIrql(old);
    ASSERT_EQ(violations().size(), 1u);
    EXPECT_EQ(violations()[0], "a wait at dispatch level");
}

struct PollState {
    KEVENT stop;
    int polls = 0;
};
// Each 1.5 s timeout counts one poll; the loop ends on the first wait that returns anything other
// than STATUS_TIMEOUT.
void pollThread(void* c)
{
    auto* s = static_cast<PollState*>(c);
    LONGLONG t = -15000000;  // 1.5 s
    while (KeWaitForSingleObject(&s->stop, &t) == STATUS_TIMEOUT) ++s->polls;
}

TEST_F(KernelModel, SystemThreadsWakeOnlyAsTheClockMoves)
{
    PollState s;
    KeInitializeEvent(&s.stop, SynchronizationEvent, false);
    KTHREAD* th = nullptr;
    ASSERT_EQ(PsCreateSystemThread(&th, pollThread, &s), STATUS_SUCCESS);
    // At 1499 ms the first 1.5 s wait has not expired. At 1500 ms it has, and 3000 ms more gives
    // two further timeouts, three in all.
    Kernel::instance().advance(1499);
    EXPECT_EQ(s.polls, 0);
    Kernel::instance().advance(1);
    EXPECT_EQ(s.polls, 1);
    Kernel::instance().advance(3000);
    EXPECT_EQ(s.polls, 3);
    KeSetEvent(&s.stop);
    // Setting the event ends the thread's wait without a timeout, so the count stays at 3 after
    // the thread is waited for.
    KeWaitForThreadAndRelease(th);
    EXPECT_EQ(s.polls, 3);
}

DRIVER_OBJECT g_lower;
// Pends every read and installs a cancel routine that releases the cancel spin lock, then
// completes the request as cancelled.
NTSTATUS lowerPends(DEVICE_OBJECT*, IRP* irp)
{
    IoMarkIrpPending(irp);
    IoSetCancelRoutine(irp, [](DEVICE_OBJECT*, IRP* i) {
        IoReleaseCancelSpinLock(i->CancelIrql);
        i->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(i);
    });
    return STATUS_PENDING;
}
int g_routineCalls = 0;
// Returning STATUS_MORE_PROCESSING_REQUIRED keeps the IRP with the test, which is why the test can
// still read its status and must free it itself.
NTSTATUS reclaim(DEVICE_OBJECT*, IRP* irp, void* ctx)
{
    ++g_routineCalls;
    KeSetEvent(static_cast<KEVENT*>(ctx));
    return STATUS_MORE_PROCESSING_REQUIRED;
}

TEST_F(KernelModel, RequestsCompleteThroughTheirRoutinesAndCancelOnce)
{
    g_routineCalls = 0;
    g_lower.MajorFunction[IRP_MJ_READ] = lowerPends;
    DEVICE_OBJECT* dev = nullptr;
    ASSERT_EQ(IoCreateDevice(&g_lower, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, false, &dev), STATUS_SUCCESS);
    IRP* irp = IoAllocateIrp(dev->StackSize);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_READ;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, false);
    // The three trues ask for the routine on success, on error and on cancel.
    IoSetCompletionRoutine(irp, reclaim, &done, true, true, true);
    EXPECT_EQ(IoCallDriver(dev, irp), STATUS_PENDING);
    EXPECT_TRUE(IoCancelIrp(irp));
    // The first cancel ran the cancel routine and completed the IRP, so a second cancel finds no
    // routine to call.
    EXPECT_FALSE(IoCancelIrp(irp));  // the cancel routine ran already
    EXPECT_EQ(KeReadStateEvent(&done), 1);
    EXPECT_EQ(g_routineCalls, 1);
    EXPECT_EQ(irp->IoStatus.Status, STATUS_CANCELLED);
    IoFreeIrp(irp);
    // Once the IRP is freed, the model counts no requests left outstanding.
    EXPECT_EQ(Kernel::instance().outstandingIrps(), 0u);
    IoDeleteDevice(dev);
    EXPECT_TRUE(violations().empty());
}

TEST_F(KernelModel, DoubleCompletionAndDoubleFreeAreRecorded)
{
    IRP* irp = IoAllocateIrp(1);
    IoSetNextIrpStackLocation(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp);
    // Rewinding the stack location sends the second completion down the same path, so the model
    // sees one request completed twice.
    irp->CurrentLocation = 1;
    IoCompleteRequest(irp);
    IoFreeIrp(irp);

    constexpr ULONG tag = PoolTag('T', 'e', 's', 't');
    void* p = ExAllocatePoolWithTag(NonPagedPool, 16, tag);
    EXPECT_EQ(Kernel::instance().outstandingAllocations(tag), 1u);
    ExFreePool(p);
    // The second free is recorded as a violation, and the outstanding count for the tag stays at
    // 0.
    ExFreePool(p);
    EXPECT_EQ(Kernel::instance().outstandingAllocations(tag), 0u);
    auto v = violations();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0], "a request completed twice");
    EXPECT_EQ(v[1], "pool freed twice or never allocated");
}

// Pool that still holds a set timer or a queued DPC is a driver fault: it is
// recorded, and the timer is forgotten instead of being read after the free.
TEST_F(KernelModel, FreeingPoolWithASetTimerOrQueuedDpcIsRecorded)
{
    g_fired = 0;
    struct Block {
        KTIMER timer;
        KDPC dpc;
    };
    constexpr ULONG tag = PoolTag('T', 'e', 's', 't');
    auto* b = static_cast<Block*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Block), tag));
    KeInitializeTimer(&b->timer);
    KeInitializeDpc(&b->dpc, countDpc, nullptr);
    // Set for 10 ms with a 10 ms period, this timer would fire ten times in the 100 ms below if it
    // were kept; zero firings show it was dropped at the free.
    KeSetTimerEx(&b->timer, -10 * 10000, 10, &b->dpc);
    ExFreePool(b);
    Kernel::instance().advance(100);
    EXPECT_EQ(g_fired, 0);
    auto v = violations();
    ASSERT_EQ(v.size(), 1u);
    // rfind with position 0 checks that the message starts with this text, so extra detail after
    // it is allowed.
    EXPECT_EQ(v[0].rfind("pool freed with a timer still set in it", 0), 0u) << v[0];

    // A block whose timer was cancelled first is freed without a word.
    b = static_cast<Block*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(Block), tag));
    KeInitializeTimer(&b->timer);
    KeInitializeDpc(&b->dpc, countDpc, nullptr);
    KeSetTimerEx(&b->timer, -10 * 10000, 10, &b->dpc);
    KeCancelTimer(&b->timer);
    ExFreePool(b);
    Kernel::instance().advance(100);
    EXPECT_EQ(g_fired, 0);
    EXPECT_EQ(violations().size(), 1u);
}

TEST_F(KernelModel, AllocationFailuresCanBeInjected)
{
    // One allocation is allowed to succeed and the next one fails. -1 is passed before the free to
    // end the injection.
    Kernel::instance().failAllocationsAfter(1);
    void* a = ExAllocatePoolWithTag(NonPagedPool, 4, 1);
    EXPECT_NE(a, nullptr);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 4, 1), nullptr);
    Kernel::instance().failAllocationsAfter(-1);
    ExFreePool(a);
}

TEST_F(KernelModel, AWaitThatNothingCanEndIsAViolationNotAHang)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, false);
    // The wait returns false because nothing can signal the event, and the model records a
    // violation instead of blocking the test.
    EXPECT_FALSE(Kernel::instance().waitUser(&e, 1000));
    EXPECT_FALSE(violations().empty());
}

TEST_F(KernelModel, ATickQueuesTheExpiredTimersDpcsAndRunsThemWhenTheIrqlDrops)
{
    g_fired = 0;
    KTIMER t;
    KDPC d;
    KeInitializeTimer(&t);
    KeInitializeDpc(&d, countDpc, nullptr);
    KeSetTimer(&t, -10 * 10000, &d);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    // tick(10) moves the clock 10 ms, which now() reports as 100000 units of 100 ns. It queues the
    // expired timer's DPC, which runs only when the IRQL drops.
    Kernel::instance().tick(10);
    EXPECT_EQ(Kernel::instance().now(), 10 * 10000);
    EXPECT_EQ(g_fired, 0);
    KeLowerIrql(old);
    EXPECT_EQ(g_fired, 1);
}

int g_powerStarts = 1;
NTSTATUS startingPowerDispatch(DEVICE_OBJECT*, IRP* irp)
{
    // Calls PoStartNextPowerIrp g_powerStarts times, so the cases below can check zero, one and
    // two calls.
    for (int i = 0; i < g_powerStarts; ++i) PoStartNextPowerIrp(irp);
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp);
    return STATUS_SUCCESS;
}

TEST_F(KernelModel, EachDriverStartsTheNextPowerRequestExactlyOnce)
{
    DRIVER_OBJECT driver;
    driver.MajorFunction[IRP_MJ_POWER] = startingPowerDispatch;
    DEVICE_OBJECT* device = nullptr;
    ASSERT_EQ(IoCreateDevice(&driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, false, &device), STATUS_SUCCESS);
    struct Case {
        int starts;
        std::vector<std::string> expected;
    } cases[] = {
        {1, {}},
        {0, {"a power request finished without PoStartNextPowerIrp"}},
        {2, {"PoStartNextPowerIrp called twice for one power request"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.starts);
        // Only violations added during this case are compared, so each case sees just its own
        // messages.
        size_t before = violations().size();
        g_powerStarts = c.starts;
        POWER_STATE ps;
        ps.DeviceState = PowerDeviceD0;
        // The request is expected to report STATUS_PENDING even though this dispatch routine
        // completes the IRP at once.
        EXPECT_EQ(PoRequestPowerIrp(device, IRP_MN_SET_POWER, ps, nullptr, nullptr, nullptr), STATUS_PENDING);
        auto v = violations();
        EXPECT_EQ(std::vector<std::string>(v.begin() + long(before), v.end()), c.expected);
    }
    EXPECT_EQ(Kernel::instance().outstandingIrps(), 0u);
    IoDeleteDevice(device);
}

}  // namespace
