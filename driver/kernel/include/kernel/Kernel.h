#pragma once
// User-space model of the kernel services a WDM function driver uses: pool
// with tags, IRQL and spin locks, events and fast mutexes, timers and DPCs on
// a virtual clock, work items, system threads, driver and device objects, IRPs
// with stack locations, completion and cancel routines, power requests, the
// object namespace (symbolic links), the registry values and device
// interfaces the driver touches.
//
// Time is virtual. It moves when a test calls Kernel::advance, or by itself
// while a user-mode caller waits for a request and every kernel thread is
// blocked: then the clock jumps to the next timer or wait deadline, as a
// discrete-event simulation does. Tests stay deterministic and never sleep.
//
// The model records violations of the rules every driver must keep (a request
// completed twice, a wait at dispatch level, a spin lock released at the wrong
// level, pool freed twice or leaked at unload); tests check that list is empty.

#include "kernel/Types.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace kernel {

struct DEVICE_OBJECT;
struct DRIVER_OBJECT;
struct IRP;

// ---- IRQL and spin locks -------------------------------------------------
KIRQL KeGetCurrentIrql();
void KeRaiseIrql(KIRQL newIrql, KIRQL* oldIrql);
void KeLowerIrql(KIRQL newIrql);

struct KSPIN_LOCK {
    std::mutex m;
};
void KeInitializeSpinLock(KSPIN_LOCK* lock);
void KeAcquireSpinLock(KSPIN_LOCK* lock, KIRQL* oldIrql);
void KeReleaseSpinLock(KSPIN_LOCK* lock, KIRQL oldIrql);
void KeAcquireSpinLockAtDpcLevel(KSPIN_LOCK* lock);
void KeReleaseSpinLockFromDpcLevel(KSPIN_LOCK* lock);

void IoAcquireCancelSpinLock(KIRQL* oldIrql);
void IoReleaseCancelSpinLock(KIRQL oldIrql);

// ---- Pool ------------------------------------------------------------------
enum POOL_TYPE { NonPagedPool = 0, PagedPool = 1 };
void* ExAllocatePoolWithTag(POOL_TYPE type, size_t bytes, ULONG tag);
void ExFreePool(void* p);
void ExFreePoolWithTag(void* p, ULONG tag);
constexpr ULONG PoolTag(char a, char b, char c, char d)
{
    // The four-character constant as the compiler writes 'abcd'.
    return (ULONG(UCHAR(a)) << 24) | (ULONG(UCHAR(b)) << 16) | (ULONG(UCHAR(c)) << 8) | ULONG(UCHAR(d));
}

// ---- Dispatcher objects ----------------------------------------------------
enum EVENT_TYPE { NotificationEvent = 0, SynchronizationEvent = 1 };
struct DispatcherHeader {
    bool signalled = false;
    bool autoReset = false;
};
struct KEVENT {
    DispatcherHeader h;
};
void KeInitializeEvent(KEVENT* e, EVENT_TYPE type, bool state);
LONG KeSetEvent(KEVENT* e, LONG increment = 0, bool wait = false);
void KeClearEvent(KEVENT* e);
LONG KeReadStateEvent(KEVENT* e);

// Relative time-outs are negative, in 100-ns units; nullptr waits for ever.
NTSTATUS KeWaitForSingleObject(KEVENT* object, const LONGLONG* timeout = nullptr);
NTSTATUS KeDelayExecutionThread(LONGLONG interval);

struct FAST_MUTEX {
    bool held = false;  // guarded by the scheduler lock
    KIRQL oldIrql = 0;
};
void ExInitializeFastMutex(FAST_MUTEX* m);
void ExAcquireFastMutex(FAST_MUTEX* m);
void ExReleaseFastMutex(FAST_MUTEX* m);

// ---- DPCs and timers -------------------------------------------------------
struct KDPC;
using PKDEFERRED_ROUTINE = void (*)(KDPC* dpc, void* context, void* arg1, void* arg2);
struct KDPC {
    PKDEFERRED_ROUTINE routine = nullptr;
    void* context = nullptr;
    void* arg1 = nullptr;
    void* arg2 = nullptr;
    bool inserted = false;
};
void KeInitializeDpc(KDPC* dpc, PKDEFERRED_ROUTINE routine, void* context);
bool KeInsertQueueDpc(KDPC* dpc, void* arg1, void* arg2);
bool KeRemoveQueueDpc(KDPC* dpc);
// Returns once every DPC queued so far has run (passive level only).
void KeFlushQueuedDpcs();

struct KTIMER {
    LONGLONG due = 0;  // absolute virtual time, 100 ns
    LONG periodMs = 0;
    KDPC* dpc = nullptr;
    bool inserted = false;
};
void KeInitializeTimer(KTIMER* t);
// dueTime < 0: relative, 100-ns units. Returns true when the timer was already set.
bool KeSetTimer(KTIMER* t, LONGLONG dueTime, KDPC* dpc);
bool KeSetTimerEx(KTIMER* t, LONGLONG dueTime, LONG periodMs, KDPC* dpc);
bool KeCancelTimer(KTIMER* t);
// Virtual system time in 100-ns units.
LONGLONG KeQueryInterruptTime();

// ---- Work items and system threads -----------------------------------------
using PIO_WORKITEM_ROUTINE = void (*)(DEVICE_OBJECT* device, void* context);
struct IO_WORKITEM;
IO_WORKITEM* IoAllocateWorkItem(DEVICE_OBJECT* device);
void IoFreeWorkItem(IO_WORKITEM* item);
enum WORK_QUEUE_TYPE { CriticalWorkQueue = 0, DelayedWorkQueue = 1 };
void IoQueueWorkItem(IO_WORKITEM* item, PIO_WORKITEM_ROUTINE routine, WORK_QUEUE_TYPE queue, void* context);

struct KTHREAD;
using PKSTART_ROUTINE = void (*)(void* context);
NTSTATUS PsCreateSystemThread(KTHREAD** thread, PKSTART_ROUTINE routine, void* context);
// Waits for the thread's end and releases it.
void KeWaitForThreadAndRelease(KTHREAD* thread);
void PsTerminateSystemThread(NTSTATUS status);

// ---- Driver and device objects ------------------------------------------------
constexpr int IRP_MJ_CREATE = 0x00;
constexpr int IRP_MJ_CLOSE = 0x02;
constexpr int IRP_MJ_READ = 0x03;
constexpr int IRP_MJ_WRITE = 0x04;
constexpr int IRP_MJ_QUERY_INFORMATION = 0x05;
constexpr int IRP_MJ_SET_INFORMATION = 0x06;
constexpr int IRP_MJ_FLUSH_BUFFERS = 0x09;
constexpr int IRP_MJ_DEVICE_CONTROL = 0x0e;
constexpr int IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0f;
constexpr int IRP_MJ_CLEANUP = 0x12;
constexpr int IRP_MJ_POWER = 0x16;
constexpr int IRP_MJ_SYSTEM_CONTROL = 0x17;
constexpr int IRP_MJ_PNP = 0x1b;
constexpr int IRP_MJ_MAXIMUM_FUNCTION = 0x1b;

constexpr int IRP_MN_START_DEVICE = 0x00;
constexpr int IRP_MN_QUERY_REMOVE_DEVICE = 0x01;
constexpr int IRP_MN_REMOVE_DEVICE = 0x02;
constexpr int IRP_MN_CANCEL_REMOVE_DEVICE = 0x03;
constexpr int IRP_MN_STOP_DEVICE = 0x04;
constexpr int IRP_MN_QUERY_STOP_DEVICE = 0x05;
constexpr int IRP_MN_CANCEL_STOP_DEVICE = 0x06;
constexpr int IRP_MN_QUERY_CAPABILITIES = 0x09;
constexpr int IRP_MN_QUERY_PNP_DEVICE_STATE = 0x14;
constexpr int IRP_MN_SURPRISE_REMOVAL = 0x17;

constexpr int IRP_MN_WAIT_WAKE = 0x00;
constexpr int IRP_MN_POWER_SEQUENCE = 0x01;
constexpr int IRP_MN_SET_POWER = 0x02;
constexpr int IRP_MN_QUERY_POWER = 0x03;

using PDRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp);
using PDRIVER_ADD_DEVICE = NTSTATUS (*)(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo);
using PDRIVER_UNLOAD = void (*)(DRIVER_OBJECT* driver);
using PDRIVER_CANCEL = void (*)(DEVICE_OBJECT* device, IRP* irp);
using PIO_COMPLETION_ROUTINE = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp, void* context);

struct DRIVER_OBJECT {
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
    PDRIVER_UNLOAD DriverUnload = nullptr;
    PDRIVER_ADD_DEVICE AddDevice = nullptr;
    std::string name;
};

constexpr ULONG DO_BUFFERED_IO = 0x00000004;
constexpr ULONG DO_EXCLUSIVE = 0x00000008;
constexpr ULONG DO_DEVICE_INITIALIZING = 0x00000080;
constexpr ULONG DO_POWER_PAGABLE = 0x00002000;

constexpr ULONG FILE_DEVICE_SERIAL_PORT = 0x1b;
constexpr ULONG FILE_DEVICE_UNKNOWN = 0x22;
constexpr ULONG FILE_DEVICE_BUS_EXTENDER = 0x2a;
constexpr ULONG FILE_DEVICE_SECURE_OPEN = 0x100;

struct DEVICE_OBJECT {
    DRIVER_OBJECT* DriverObject = nullptr;
    void* DeviceExtension = nullptr;
    DEVICE_OBJECT* AttachedDevice = nullptr;  // the device stacked above this one
    DEVICE_OBJECT* LowerDevice = nullptr;     // the one below (model bookkeeping)
    ULONG Flags = 0;
    ULONG DeviceType = 0;
    ULONG Characteristics = 0;
    CCHAR StackSize = 1;
    std::u16string name;
};

NTSTATUS IoCreateDevice(DRIVER_OBJECT* driver, ULONG extensionSize, const UNICODE_STRING* name, ULONG type,
                        ULONG characteristics, bool exclusive, DEVICE_OBJECT** device);
void IoDeleteDevice(DEVICE_OBJECT* device);
DEVICE_OBJECT* IoAttachDeviceToDeviceStack(DEVICE_OBJECT* source, DEVICE_OBJECT* target);
void IoDetachDevice(DEVICE_OBJECT* target);

// ---- IRPs ----------------------------------------------------------------------
constexpr UCHAR SL_PENDING_RETURNED = 0x01;
constexpr UCHAR SL_INVOKE_ON_CANCEL = 0x20;
constexpr UCHAR SL_INVOKE_ON_SUCCESS = 0x40;
constexpr UCHAR SL_INVOKE_ON_ERROR = 0x80;

enum SYSTEM_POWER_STATE {
    PowerSystemUnspecified = 0,
    PowerSystemWorking,
    PowerSystemSleeping1,
    PowerSystemSleeping2,
    PowerSystemSleeping3,
    PowerSystemHibernate,
    PowerSystemShutdown,
    PowerSystemMaximum
};
enum DEVICE_POWER_STATE {
    PowerDeviceUnspecified = 0,
    PowerDeviceD0,
    PowerDeviceD1,
    PowerDeviceD2,
    PowerDeviceD3,
    PowerDeviceMaximum
};
enum POWER_STATE_TYPE { SystemPowerState = 0, DevicePowerState = 1 };
union POWER_STATE {
    SYSTEM_POWER_STATE SystemState;
    DEVICE_POWER_STATE DeviceState;
};

struct IO_STATUS_BLOCK {
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG_PTR Information = 0;
};

struct IO_STACK_LOCATION {
    UCHAR MajorFunction = 0;
    UCHAR MinorFunction = 0;
    UCHAR Flags = 0;
    UCHAR Control = 0;
    struct {
        struct {
            ULONG Options = 0;
        } Create;
        struct {
            ULONG Length = 0;
        } Read;
        struct {
            ULONG Length = 0;
        } Write;
        struct {
            ULONG OutputBufferLength = 0;
            ULONG InputBufferLength = 0;
            ULONG IoControlCode = 0;
            void* Type3InputBuffer = nullptr;
        } DeviceIoControl;
        struct {
            POWER_STATE_TYPE Type = SystemPowerState;
            POWER_STATE State{};
            SYSTEM_POWER_STATE SystemWake = PowerSystemUnspecified;
        } Power;
        struct {
            void* Capabilities = nullptr;
        } DeviceCapabilities;
        struct {
            void* Argument1 = nullptr;
            void* Argument2 = nullptr;
            void* Argument3 = nullptr;
            ULONG_PTR Argument4 = 0;
        } Others;
    } Parameters;
    DEVICE_OBJECT* DeviceObject = nullptr;
    PIO_COMPLETION_ROUTINE CompletionRoutine = nullptr;
    void* Context = nullptr;
};

struct IRP {
    IO_STATUS_BLOCK IoStatus;
    void* SystemBuffer = nullptr;  // AssociatedIrp.SystemBuffer
    std::atomic<bool> Cancel{false};
    std::atomic<PDRIVER_CANCEL> CancelRoutine{nullptr};
    KIRQL CancelIrql = 0;
    bool PendingReturned = false;
    LIST_ENTRY ListEntry;         // Tail.Overlay.ListEntry: the owning driver's queues
    void* DriverContext[4] = {};  // Tail.Overlay.DriverContext
    CCHAR StackCount = 0;
    CCHAR CurrentLocation = 0;  // 1-based; StackCount + 1 before the first call
    IO_STACK_LOCATION* Stack = nullptr;

    // Model bookkeeping.
    std::atomic<int> completions{0};
    KEVENT* UserEvent = nullptr;                       // set when the request finishes at the top
    IO_STATUS_BLOCK* UserIosb = nullptr;               // filled then
    bool freeAtTop = false;                            // built requests are freed by the I/O manager
    void (*onTop)(IRP* irp, void* context) = nullptr;  // user-mode completion
    void* onTopContext = nullptr;
    // Power requests: the devices whose drivers were handed the request, and
    // how often each called PoStartNextPowerIrp for it (at most 4 drivers).
    struct PowerStart {
        DEVICE_OBJECT* device = nullptr;
        int calls = 0;
    } powerStarts[4];
};
// The queues find a request from its ListEntry (KM_CONTAINING_RECORD), which
// offsetof defines only for a standard-layout type.
static_assert(std::is_standard_layout_v<IRP>, "IRP must stay standard-layout");

IRP* IoAllocateIrp(CCHAR stackSize, bool chargeQuota = false);
void IoFreeIrp(IRP* irp);
IO_STACK_LOCATION* IoGetCurrentIrpStackLocation(IRP* irp);
IO_STACK_LOCATION* IoGetNextIrpStackLocation(IRP* irp);
void IoSetNextIrpStackLocation(IRP* irp);
void IoSkipCurrentIrpStackLocation(IRP* irp);
void IoCopyCurrentIrpStackLocationToNext(IRP* irp);
void IoSetCompletionRoutine(IRP* irp, PIO_COMPLETION_ROUTINE routine, void* context, bool onSuccess, bool onError,
                            bool onCancel);
void IoMarkIrpPending(IRP* irp);
PDRIVER_CANCEL IoSetCancelRoutine(IRP* irp, PDRIVER_CANCEL routine);
bool IoCancelIrp(IRP* irp);
NTSTATUS IoCallDriver(DEVICE_OBJECT* device, IRP* irp);
void IoCompleteRequest(IRP* irp, int priorityBoost = 0);
// A request built for a lower driver; the event is set and iosb filled when it finishes.
IRP* IoBuildDeviceIoControlRequest(ULONG code, DEVICE_OBJECT* device, void* in, ULONG inLen, void* out, ULONG outLen,
                                   bool internal, KEVENT* event, IO_STATUS_BLOCK* iosb);

// ---- Power ---------------------------------------------------------------------
using PREQUEST_POWER_COMPLETE = void (*)(DEVICE_OBJECT* device, UCHAR minor, POWER_STATE state, void* context,
                                         IO_STATUS_BLOCK* iosb);
NTSTATUS PoRequestPowerIrp(DEVICE_OBJECT* pdo, UCHAR minor, POWER_STATE state, PREQUEST_POWER_COMPLETE done,
                           void* context, IRP** irp);
void PoStartNextPowerIrp(IRP* irp);
NTSTATUS PoCallDriver(DEVICE_OBJECT* device, IRP* irp);
POWER_STATE PoSetPowerState(DEVICE_OBJECT* device, POWER_STATE_TYPE type, POWER_STATE state);

// ---- Object namespace, registry, device interfaces --------------------------------
std::u16string ToString(const UNICODE_STRING& s);
NTSTATUS IoCreateSymbolicLink(const UNICODE_STRING* link, const UNICODE_STRING* target);
NTSTATUS IoDeleteSymbolicLink(const UNICODE_STRING* link);
// HKLM\HARDWARE\DEVICEMAP\SERIALCOMM
NTSTATUS SerialCommWrite(const std::u16string& valueName, const std::u16string& data);
NTSTATUS SerialCommDelete(const std::u16string& valueName);
// The device parameters key of a physical device object.
struct DeviceParameter {
    bool isDword = false;
    ULONG dword = 0;
    std::u16string text;
};
NTSTATUS IoOpenDeviceParameters(DEVICE_OBJECT* pdo);
bool QueryDeviceParameter(DEVICE_OBJECT* pdo, const std::u16string& name, DeviceParameter* out);
NTSTATUS IoRegisterDeviceInterface(DEVICE_OBJECT* pdo, const GUID* guid, UNICODE_STRING* symbolicName);
NTSTATUS IoSetDeviceInterfaceState(const UNICODE_STRING* symbolicName, bool enable);
void RtlFreeUnicodeString(UNICODE_STRING* s);

// Event objects a user-mode program hands to the driver by handle.
using HANDLE = ULONG;
NTSTATUS ObReferenceEventByHandle(HANDLE handle, KEVENT** event);
void ObDereferenceObject(KEVENT* event);

// ---- The model itself -----------------------------------------------------------------
struct Violation {
    std::string what;
};

class Kernel {
public:
    // One model per process; reset() starts a fresh world (tests call it in SetUp).
    static Kernel& instance();
    void reset();

    // Virtual clock.
    LONGLONG now() const;
    // Moves the clock forward by ms, firing timers and letting kernel threads
    // run at every deadline on the way.
    void advance(LONGLONG ms);
    // Moves the clock forward by ms in one step as the clock interrupt does:
    // the timers that expire on the way queue their DPCs, and nothing runs
    // yet. A caller at dispatch level lines a timer's expiry up with its own
    // work that way; the DPCs run, in the order they were queued, once it
    // lowers its IRQL (or at the next advance or quiesce).
    void tick(LONGLONG ms);
    // Runs queued DPCs and work items until none is left.
    void quiesce();

    // A user-mode caller waits for one of its requests: the clock jumps while
    // every kernel thread is blocked. Returns false when nothing can ever
    // complete it (a hang), which is also recorded as a violation.
    bool waitUser(KEVENT* event, LONGLONG maxMs = 3600 * 1000);

    // Pool accounting.
    size_t outstandingAllocations(ULONG tag) const;
    size_t outstandingIrps() const;
    void failAllocationsAfter(long n);  // -1: never fail
    void failNextRegistryOp(const std::string& which);

    // Invariants.
    void violation(const std::string& what);
    std::vector<Violation> violations() const;

    // Object namespace and registry, for tests to look at.
    std::map<std::u16string, std::u16string> symbolicLinks() const;
    std::map<std::u16string, std::u16string> serialComm() const;
    struct InterfaceRecord {
        GUID guid;
        DEVICE_OBJECT* pdo;
        bool enabled;
    };
    std::map<std::u16string, InterfaceRecord> deviceInterfaces() const;
    void setDeviceParameter(DEVICE_OBJECT* pdo, const std::u16string& name, const DeviceParameter& v);

    // User-mode events passed by handle.
    HANDLE createUserEvent(KEVENT** event);

    // WDM version level the system reports (IoIsWdmVersionAvailable).
    int wdmLevel = 5;
    // System size (MmQuerySystemSize): 0 small, 1 medium, 2 large.
    int systemSize = 2;

    struct Impl;
    Impl* impl() { return impl_; }

private:
    Kernel();
    Impl* impl_;
};

bool IoIsWdmVersionAvailable(UCHAR major, UCHAR minor);
enum MM_SYSTEMSIZE { MmSmallSystem = 0, MmMediumSystem = 1, MmLargeSystem = 2 };
MM_SYSTEMSIZE MmQuerySystemSize();

}  // namespace kernel
