#pragma once
// Kessvor: function driver for one USB interface of the card, presented as a
// COM port. Port record, constants and the routines the files share.

#include "kernel/Kernel.h"
#include "kernel/Usb.h"

#include <atomic>

namespace kessvor {

using namespace kernel;

constexpr ULONG KESSVOR_TAG = PoolTag('Z', 'u', 'v', 'c');

// Device interfaces.
constexpr GUID GUID_DEVINTERFACE_COMPORT = {
    0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
constexpr GUID GUID_DEVINTERFACE_KESSVOR = {
    0xA5E2096E, 0x7423, 0x4C20, {0x9B, 0xAE, 0x3C, 0x9C, 0x7C, 0x36, 0xB6, 0x59}};

// PnP state.
enum : int {
    PNP_STATE_NOT_STARTED = 0,
    PNP_STATE_STARTED = 1,
    PNP_STATE_STOP_PENDING = 2,
    PNP_STATE_STOPPED = 3,
    PNP_STATE_REMOVE_PENDING = 4,
    PNP_STATE_RESTARTING = 6,
};
// Accept flags.
constexpr ULONG ACCEPT_REMOVING = 1;
constexpr ULONG ACCEPT_STOPPING = 2;
constexpr ULONG ACCEPT_STOPPED = 4;
constexpr ULONG ACCEPT_SURPRISE_REMOVING = 8;
constexpr ULONG ACCEPT_POWER_DOWN = 0x10;
// Start flags.
constexpr ULONG FLAG_STARTED = 1;
constexpr ULONG FLAG_STOPPED = 2;

// Device (selective-suspend) state.
enum : int {
    DEVICE_STATE_INITIAL = 0,
    DEVICE_STATE_STOPPED = 1,
    DEVICE_STATE_WORKING = 2,
    DEVICE_STATE_REMOVED = 6,
    DEVICE_STATE_IDLE_REQUESTED = 7,
    DEVICE_STATE_WAKING = 8,
    DEVICE_STATE_SUSPENDED = 9,
};

// Serial control requests (device type FILE_DEVICE_SERIAL_PORT, METHOD_BUFFERED).
constexpr ULONG IOCTL_SERIAL_SET_BAUD_RATE = 0x1B0004;
constexpr ULONG IOCTL_SERIAL_SET_QUEUE_SIZE = 0x1B0008;
constexpr ULONG IOCTL_SERIAL_SET_LINE_CONTROL = 0x1B000C;
constexpr ULONG IOCTL_SERIAL_SET_BREAK_ON = 0x1B0010;
constexpr ULONG IOCTL_SERIAL_SET_BREAK_OFF = 0x1B0014;
constexpr ULONG IOCTL_SERIAL_IMMEDIATE_CHAR = 0x1B0018;
constexpr ULONG IOCTL_SERIAL_SET_TIMEOUTS = 0x1B001C;
constexpr ULONG IOCTL_SERIAL_GET_TIMEOUTS = 0x1B0020;
constexpr ULONG IOCTL_SERIAL_SET_DTR = 0x1B0024;
constexpr ULONG IOCTL_SERIAL_CLR_DTR = 0x1B0028;
constexpr ULONG IOCTL_SERIAL_RESET_DEVICE = 0x1B002C;
constexpr ULONG IOCTL_SERIAL_SET_RTS = 0x1B0030;
constexpr ULONG IOCTL_SERIAL_CLR_RTS = 0x1B0034;
constexpr ULONG IOCTL_SERIAL_SET_XOFF = 0x1B0038;
constexpr ULONG IOCTL_SERIAL_SET_XON = 0x1B003C;
constexpr ULONG IOCTL_SERIAL_GET_WAIT_MASK = 0x1B0040;
constexpr ULONG IOCTL_SERIAL_SET_WAIT_MASK = 0x1B0044;
constexpr ULONG IOCTL_SERIAL_WAIT_ON_MASK = 0x1B0048;
constexpr ULONG IOCTL_SERIAL_PURGE = 0x1B004C;
constexpr ULONG IOCTL_SERIAL_GET_BAUD_RATE = 0x1B0050;
constexpr ULONG IOCTL_SERIAL_GET_LINE_CONTROL = 0x1B0054;
constexpr ULONG IOCTL_SERIAL_GET_CHARS = 0x1B0058;
constexpr ULONG IOCTL_SERIAL_SET_CHARS = 0x1B005C;
constexpr ULONG IOCTL_SERIAL_GET_HANDFLOW = 0x1B0060;
constexpr ULONG IOCTL_SERIAL_SET_HANDFLOW = 0x1B0064;
constexpr ULONG IOCTL_SERIAL_GET_MODEMSTATUS = 0x1B0068;
constexpr ULONG IOCTL_SERIAL_GET_COMMSTATUS = 0x1B006C;
constexpr ULONG IOCTL_SERIAL_XOFF_COUNTER = 0x1B0070;
constexpr ULONG IOCTL_SERIAL_GET_PROPERTIES = 0x1B0074;
constexpr ULONG IOCTL_SERIAL_GET_DTRRTS = 0x1B0078;
constexpr ULONG IOCTL_SERIAL_LSRMST_INSERT = 0x1B007C;
constexpr ULONG IOCTL_SERIAL_CONFIG_SIZE = 0x1B0080;
constexpr ULONG IOCTL_SERIAL_GET_COMMCONFIG = 0x1B0084;
constexpr ULONG IOCTL_SERIAL_SET_COMMCONFIG = 0x1B0088;
constexpr ULONG IOCTL_SERIAL_GET_STATS = 0x1B008C;
constexpr ULONG IOCTL_SERIAL_CLEAR_STATS = 0x1B0090;
constexpr ULONG IOCTL_SERIAL_GET_MODEM_CONTROL = 0x1B0094;
constexpr ULONG IOCTL_SERIAL_SET_MODEM_CONTROL = 0x1B0098;
constexpr ULONG IOCTL_SERIAL_SET_FIFO_CONTROL = 0x1B009C;

// Internal serial requests (same codes as the first four control requests).
constexpr ULONG IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE = 0x1B0004;
constexpr ULONG IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE = 0x1B0008;
constexpr ULONG IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS = 0x1B000C;
constexpr ULONG IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS = 0x1B0010;

// Private requests (device type FILE_DEVICE_UNKNOWN).
constexpr ULONG IOCTL_KESSVOR_IDLE_START = 0x220000;
constexpr ULONG IOCTL_KESSVOR_IDLE_CANCEL = 0x220004;
constexpr ULONG IOCTL_KESSVOR_IDLE_SETTINGS = 0x220008;
constexpr ULONG IOCTL_KESSVOR_SET_RESUME_EVENT = 0x22000C;
constexpr ULONG IOCTL_KESSVOR_SET_SUSPEND_EVENT = 0x220010;
constexpr ULONG IOCTL_KESSVOR_GET_POWER_STATE = 0x220014;

// Serial constants.
constexpr ULONG SERIAL_BAUD_USER = 0x10000000;
constexpr ULONG SERIAL_ERROR_QUEUEOVERRUN = 0x00000008;
constexpr ULONG SERIAL_ERROR_USB = 0x80000000;  // a failed USB transfer
constexpr ULONG SERIAL_TX_WAITING_FOR_XON = 0x00000008;
constexpr ULONG SERIAL_DTR_STATE = 1;
constexpr ULONG SERIAL_RTS_STATE = 2;
constexpr ULONG SERIAL_DTR_MASK = 0x03;
constexpr ULONG SERIAL_DTR_CONTROL = 0x01;
constexpr ULONG SERIAL_DTR_HANDSHAKE = 0x02;
constexpr ULONG SERIAL_RTS_MASK = 0xC0;
constexpr ULONG SERIAL_RTS_CONTROL = 0x40;
constexpr ULONG SERIAL_RTS_HANDSHAKE = 0x80;
constexpr ULONG SERIAL_TRANSMIT_TOGGLE = 0xC0;
constexpr ULONG SERIAL_AUTO_TRANSMIT = 0x01;
constexpr ULONG SERIAL_CONTROL_INVALID = 0x7FFFFF84;
constexpr ULONG SERIAL_FLOW_INVALID = 0x7FFFFF20;

constexpr ULONG SERIAL_EV_RXCHAR = 0x0001;
constexpr ULONG SERIAL_EV_RXFLAG = 0x0002;
constexpr ULONG SERIAL_EV_TXEMPTY = 0x0004;
constexpr ULONG SERIAL_EV_RLSD = 0x0020;
constexpr ULONG SERIAL_EV_RX80FULL = 0x0400;

constexpr ULONG SERIAL_PURGE_TXABORT = 1;
constexpr ULONG SERIAL_PURGE_RXABORT = 2;
constexpr ULONG SERIAL_PURGE_TXCLEAR = 4;
constexpr ULONG SERIAL_PURGE_RXCLEAR = 8;

// Line control byte.
constexpr UCHAR SERIAL_DATA_MASK = 0x03;
constexpr UCHAR SERIAL_STOP_MASK = 0x04;
constexpr UCHAR SERIAL_PARITY_MASK = 0x38;
constexpr UCHAR SERIAL_BREAK_BIT = 0x40;

constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;

// Records exchanged with programs (packed like the system's serial interface).
#pragma pack(push, 1)
struct SERIAL_TIMEOUTS {
    ULONG ReadIntervalTimeout;
    ULONG ReadTotalTimeoutMultiplier;
    ULONG ReadTotalTimeoutConstant;
    ULONG WriteTotalTimeoutMultiplier;
    ULONG WriteTotalTimeoutConstant;
};
struct SERIAL_LINE_CONTROL {
    UCHAR StopBits;
    UCHAR Parity;
    UCHAR WordLength;
};
struct SERIAL_CHARS {
    UCHAR EofChar;
    UCHAR ErrorChar;
    UCHAR BreakChar;
    UCHAR EventChar;
    UCHAR XonChar;
    UCHAR XoffChar;
};
struct SERIAL_HANDFLOW {
    ULONG ControlHandShake;
    ULONG FlowReplace;
    LONG XonLimit;
    LONG XoffLimit;
};
struct SERIAL_STATUS {
    ULONG Errors;
    ULONG HoldReasons;
    ULONG AmountInInQueue;
    ULONG AmountInOutQueue;
    BOOLEAN EofReceived;
    BOOLEAN WaitForImmediate;
    USHORT Reserved;
};
struct SERIALPERF_STATS {
    ULONG ReceivedCount;
    ULONG TransmittedCount;
    ULONG FrameErrorCount;
    ULONG SerialOverrunErrorCount;
    ULONG BufferOverrunErrorCount;
    ULONG ParityErrorCount;
};
struct SERIAL_QUEUE_SIZE {
    ULONG InSize;
    ULONG OutSize;
};
struct SERIAL_XOFF_COUNTER {
    ULONG Timeout;
    LONG Counter;
    UCHAR XoffChar;
    UCHAR Pad[3];
};
struct SERIAL_COMMPROP {
    USHORT PacketLength;
    USHORT PacketVersion;
    ULONG ServiceMask;
    ULONG Reserved1;
    ULONG MaxTxQueue;
    ULONG MaxRxQueue;
    ULONG MaxBaud;
    ULONG ProvSubType;
    ULONG ProvCapabilities;
    ULONG SettableParams;
    ULONG SettableBaud;
    USHORT SettableData;
    USHORT SettableStopParity;
    ULONG CurrentTxQueue;
    ULONG CurrentRxQueue;
    ULONG ProvSpec1;
    ULONG ProvSpec2;
    WCHAR ProvChar[1];
    USHORT Pad;
};
struct SERIAL_BASIC_SETTINGS {
    SERIAL_TIMEOUTS Timeouts;
    SERIAL_HANDFLOW HandFlow;
    ULONG RxFifo;
    ULONG TxFifo;
};
#pragma pack(pop)
static_assert(sizeof(SERIAL_TIMEOUTS) == 20);
static_assert(sizeof(SERIAL_HANDFLOW) == 16);
static_assert(sizeof(SERIAL_STATUS) == 20);
static_assert(sizeof(SERIALPERF_STATS) == 24);
static_assert(sizeof(SERIAL_COMMPROP) == 64);
static_assert(sizeof(SERIAL_BASIC_SETTINGS) == 44);

// One bulk or interrupt transfer slot.
struct TransferContext {
    URB* urb = nullptr;
    UCHAR* buffer = nullptr;
    ULONG bufferSize = 0;
    DEVICE_OBJECT* device = nullptr;
    std::atomic<IRP*> inFlight{nullptr};
    std::atomic<LONG> pending{0};
    KEVENT pendingEvent;  // set when pending is 0
    bool allocated = false;
};
enum TransferKind { XFER_IN = 0, XFER_OUT = 1, XFER_INT = 2 };

constexpr ULONG kTransferLimit = 4096;

// The device extension of each port.
struct PORT_EXTENSION {
    // ---- Device object, PnP ----
    UNICODE_STRING DeviceName;
    UNICODE_STRING DeviceName2;
    ULONG Instance = 0;
    bool InstanceFreed = false;
    DEVICE_OBJECT* Self = nullptr;
    DEVICE_OBJECT* LowerDevice = nullptr;
    DEVICE_OBJECT* Pdo = nullptr;
    DRIVER_OBJECT* Driver = nullptr;
    KSPIN_LOCK FlagsLock;
    int PnpState = PNP_STATE_NOT_STARTED;
    ULONG AcceptFlags = 0;
    ULONG StartFlags = 0;
    std::atomic<LONG> PendingRequests{1};
    KEVENT DrainedEvent;
    std::atomic<LONG> PendingDpcs{1};
    KEVENT DpcsDoneEvent;
    std::atomic<LONG> OpenCount{0};
    FAST_MUTEX OpenMutex;
    FAST_MUTEX CloseMutex;
    LIST_ENTRY StalledList;

    // ---- Port naming ----
    UNICODE_STRING SymbolicLinkName;
    WCHAR PortNameBuffer[33] = {};
    UNICODE_STRING PortName;
    UNICODE_STRING InterfaceName[2];
    bool LinkCreated = false;
    bool SerialCommWritten = false;
    bool SkipNaming = false;

    // ---- USB ----
    UCHAR DeviceDescriptor[18] = {};
    USB_CONFIGURATION_DESCRIPTOR* ConfigDescriptor = nullptr;
    bool RemoteWakeup = false;
    USBD_CONFIGURATION_HANDLE ConfigHandle = nullptr;
    USBD_INTERFACE_INFORMATION InterfaceInfo;
    USBD_PIPE_HANDLE BulkInPipe = nullptr;
    ULONG BulkInMax = kTransferLimit;
    USBD_PIPE_HANDLE BulkOutPipe = nullptr;
    ULONG BulkOutMax = kTransferLimit;
    USBD_PIPE_HANDLE InterruptPipe = nullptr;
    ULONG InterruptMaxPacket = 0;
    TransferContext Xfer[3];
    bool MoreToSend = false;
    std::atomic<LONG> ControlBusy{0};

    // ---- Receive ring and reads ----
    KSPIN_LOCK ControlLock;
    UCHAR* RingBase = nullptr;
    ULONG RingSize = 0;
    ULONG RingCount = 0;
    UCHAR* RingFirst = nullptr;    // first readable slot
    UCHAR* CurrentSlot = nullptr;  // next free slot of the target
    UCHAR* LastSlot = nullptr;     // last slot of the target
    bool TargetIsRing = true;
    ULONG Mark8125 = 0;
    LONG XoffLimit = 0;
    LONG XonLimit = 0;
    ULONG ReadBytesNeeded = 0;
    ULONG ReceivedSinceCheck = 0;
    LONG CountedAtLastCheck = 0;  // or READ_MARK_*
    LONGLONG IntervalTime = 0;
    const LONGLONG* IntervalStep = nullptr;
    LONGLONG LastByteTime = 0;
    LONGLONG ShortIntervalStep = -1;
    LONGLONG LongIntervalStep = -10000000;
    LONGLONG IntervalCutOver = 200000000;

    LIST_ENTRY ReadQueue;
    IRP* CurrentRead = nullptr;
    LIST_ENTRY WriteQueue;
    IRP* CurrentWrite = nullptr;
    LIST_ENTRY PurgeQueue;
    IRP* CurrentPurge = nullptr;
    LIST_ENTRY MaskQueue;
    IRP* CurrentMask = nullptr;
    ULONG TotalCharsQueued = 0;
    bool Open = false;

    KTIMER ReadTotalTimer;
    KTIMER ReadIntervalTimer;
    KDPC ReadTotalDpc;
    KDPC ReadIntervalDpc;
    KDPC ReadCompleteDpc;

    // ---- Settings, modem lines, status ----
    ULONG BaudRate = 115200;
    UCHAR LineControl = 0x1A;
    UCHAR ValidDataMask = 0x7F;
    SERIAL_CHARS Chars{};
    SERIAL_HANDFLOW HandFlow{};
    SERIAL_TIMEOUTS Timeouts{};
    UCHAR ModemControl = 0;
    ULONG TxFifo = 1;
    SERIALPERF_STATS Stats{};
    ULONG ErrorWord = 0;
    bool LineDCD = false, LineDTR = false, LineDSR = false, LineRTS = false, LineCTS = false, LineRI = false;
    UCHAR LastModemStatus = 0;
    KTHREAD* CarrierThread = nullptr;
    KEVENT CarrierStop;
    ULONG TxHoldReasons = 0;
    ULONG RxHoldReasons = 0;
    bool WaitWakeEnabled = false;  // IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE

    // ---- Writes, immediate character, events ----
    ULONG WriteBytesLeft = 0;
    UCHAR* WritePosition = nullptr;
    ULONG InTransitCount = 0;  // bytes of the OUT transfer in flight
    int OutCarrier = 0;        // OUT_CARRIER_*: whose bytes the OUT transfer carries
    bool WriteAbort = false;
    bool ImmediateAbort = false;
    NTSTATUS WriteStatus = STATUS_SUCCESS;
    NTSTATUS ImmediateStatus = STATUS_SUCCESS;
    IRP* CurrentImmediate = nullptr;
    UCHAR ImmediateChar = 0;
    bool ImmediateInTransit = false;
    ULONG WaitMask = 0;
    ULONG HistoryMask = 0;
    IRP* PendingWait = nullptr;
    ULONG* PendingWaitOut = nullptr;
    bool TransmitterEmptied = false;
    KTIMER WriteTotalTimer;
    KTIMER ImmediateTotalTimer;
    KDPC WriteTotalDpc;
    KDPC ImmediateTotalDpc;
    KDPC WriteCompleteDpc;
    KDPC ImmediateCompleteDpc;
    KDPC WaitCompleteDpc;

    // ---- Power and selective suspend ----
    int WdmLevel = 0;
    std::atomic<bool> SuspendEnabled{false};
    KSPIN_LOCK StateLock;
    int DeviceState = DEVICE_STATE_INITIAL;
    int PreviousDeviceState = DEVICE_STATE_INITIAL;
    DEVICE_POWER_STATE DevicePower = PowerDeviceD0;
    bool IdleArmed = false;
    int IdleMode = 0;
    int IdleSeconds = 5;
    KTIMER IdleTimer;
    KDPC IdleDpc;
    KEVENT IdleWorkEvent;
    KEVENT IdleRequestDoneEvent;
    KSPIN_LOCK IdleLock;
    bool IdleRequestPending = false;
    std::atomic<IRP*> IdleIrp{nullptr};
    USB_IDLE_CALLBACK_INFO* IdleCallbackInfo = nullptr;
    std::atomic<LONG> IdleIrpRefs{0};
    DEVICE_POWER_STATE SuspendDeviceState = PowerDeviceD2;
    std::atomic<IRP*> WaitWakeIrp{nullptr};
    std::atomic<bool> WaitWakePending{false};
    // A cancel of the wait-wake request and its completion meet here: the
    // second of the two lets the completion go on (so the request is never
    // cancelled after it is gone).
    std::atomic<bool> WaitWakeCancelHandoff{false};
    bool WaitWakeClosed = false;  // removal began: no wait-wake is armed any more (state lock)
    LONG WaitWakeActive = 0;      // wait-wake requests sent and not yet fully finished (state lock)
    KEVENT WaitWakeIdleEvent;     // set while WaitWakeActive is 0
    SYSTEM_POWER_STATE SystemWake = PowerSystemUnspecified;
    DEVICE_POWER_STATE DeviceWake = PowerDeviceUnspecified;
    DEVICE_CAPABILITIES Capabilities{};
    DEVICE_POWER_STATE DeviceStates[PowerSystemMaximum] = {};
    KEVENT* ResumeEvent = nullptr;
    bool ResumeSignalled = false;
    KEVENT* SuspendEvent = nullptr;
    KTIMER WakeCheckTimer;
    KDPC WakeCheckDpc;
};

// Who the one OUT transfer is sending for (control lock).
constexpr int OUT_CARRIER_NONE = 0;
constexpr int OUT_CARRIER_WRITE = 1;
constexpr int OUT_CARRIER_IMMEDIATE = 2;

// A relative timer value for a time-out of ms milliseconds (100-ns units);
// products of a length and a multiplier beyond what 64 bits hold wait as long
// as the clock can count instead of wrapping into the past.
inline LONGLONG RelativeTimeoutMs(unsigned long long ms)
{
    // Half the range: the clock adds it to the present time.
    constexpr unsigned long long kMaxMs = 0x7FFFFFFFFFFFFFFFULL / 10000 / 2;
    return -10000LL * LONGLONG(ms < kMaxMs ? ms : kMaxMs);
}

// Read progress marks in CountedAtLastCheck.
constexpr LONG READ_MARK_CANCEL = -1;
constexpr LONG READ_MARK_TOTAL = -2;
constexpr LONG READ_MARK_COMPLETE = -3;

// Reference bits a current request carries while it is current.
constexpr ULONG_PTR REF_PATH = 1;
constexpr ULONG_PTR REF_CANCEL = 2;
constexpr ULONG_PTR REF_TOTAL_TIMER = 4;
constexpr ULONG_PTR REF_INT_TIMER = 8;

inline ULONG_PTR& RefMask(IRP* irp) { return IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument4; }

inline PORT_EXTENSION* Ext(DEVICE_OBJECT* d) { return static_cast<PORT_EXTENSION*>(d->DeviceExtension); }

// ---- Driver entry, PnP, gate (Device.cpp) ----
struct DriverGlobals {
    UNICODE_STRING RegistryPath;
    WCHAR ServiceName[100] = {};
    int InterfaceNumber = -1;
    UNICODE_STRING DeviceNamePrefix;
    ULONG InstanceBitmap = 0;
    bool OlderBuild = false;  // binds every interface of the configuration
};
extern DriverGlobals g_driver;

NTSTATUS DriverEntry(DRIVER_OBJECT* driver, const UNICODE_STRING* registryPath);
void DriverUnload(DRIVER_OBJECT* driver);
NTSTATUS AddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo);
NTSTATUS DispatchPassDown(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchPnp(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS RequestGate(PORT_EXTENSION* x, IRP* irp);  // STATUS_SUCCESS: proceed
void RequestDone(PORT_EXTENSION* x);
void DpcCountUp(PORT_EXTENSION* x);
void DpcCountDown(PORT_EXTENSION* x);
void QueueDpc(PORT_EXTENSION* x, KDPC* dpc);
void SetTimerCounted(PORT_EXTENSION* x, KTIMER* t, LONGLONG due, KDPC* dpc, LONG periodMs = 0);
bool CancelTimerCounted(PORT_EXTENSION* x, KTIMER* t);
void WaitForDpcs(PORT_EXTENSION* x);
NTSTATUS StartDevice(PORT_EXTENSION* x);
NTSTATUS RegisterPortName(PORT_EXTENSION* x);
void UnregisterPortName(PORT_EXTENSION* x);
void FreeInstanceNumber(PORT_EXTENSION* x);
void CancelStalledRequests(PORT_EXTENSION* x);
NTSTATUS DispatchByMajor(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS CompleteRequest(PORT_EXTENSION* x, IRP* irp, NTSTATUS status, ULONG_PTR info = 0);
NTSTATUS RequestDevicePower(PORT_EXTENSION* x, DEVICE_POWER_STATE state, bool wait);

// ---- USB transport (Usb.cpp) ----
NTSTATUS SelectConfiguration(PORT_EXTENSION* x);
NTSTATUS SelectNoConfiguration(PORT_EXTENSION* x);
NTSTATUS AllocateTransferContexts(PORT_EXTENSION* x);
void FreeTransferContexts(PORT_EXTENSION* x);
void StartBulkIn(PORT_EXTENSION* x);
void SendBulkOut(PORT_EXTENSION* x, const UCHAR* bytes, ULONG count);
void StartInterruptTransfer(PORT_EXTENSION* x);
void CancelTransfer(PORT_EXTENSION* x, TransferKind kind);
void CancelAllTransfers(PORT_EXTENSION* x);
NTSTATUS ResetPipe(PORT_EXTENSION* x, TransferKind kind);
NTSTATUS GetPortStatus(PORT_EXTENSION* x, ULONG* status);
NTSTATUS ResetPort(PORT_EXTENSION* x);
void ResetPortIfDisabled(PORT_EXTENSION* x);
NTSTATUS SendVendorRequest(PORT_EXTENSION* x, USHORT function, UCHAR request, USHORT value, USHORT index,
                           bool directionIn, void* data, ULONG* length);

// ---- Receive ring, open/close, reads, queues (Read.cpp) ----
using StartRoutine = NTSTATUS (*)(PORT_EXTENSION* x);
using GetNextRoutine = void (*)(PORT_EXTENSION* x, IRP** current, LIST_ENTRY* queue, IRP** next, bool completeCurrent);
using GrabRoutine = void (*)(PORT_EXTENSION* x);
NTSTATUS DispatchCreate(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchClose(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchCleanup(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchRead(DEVICE_OBJECT* device, IRP* irp);
void PutReceivedByte(PORT_EXTENSION* x, UCHAR byte);  // control lock held
NTSTATUS StartOrQueue(PORT_EXTENSION* x, IRP* irp, LIST_ENTRY* queue, IRP** current, StartRoutine start);
void TryToCompleteCurrent(PORT_EXTENSION* x, ULONG_PTR refsToClear, KIRQL cancelIrql, NTSTATUS status, IRP** current,
                          LIST_ENTRY* queue, KTIMER* intervalTimer, KTIMER* totalTimer, StartRoutine start,
                          GetNextRoutine getNext, GrabRoutine grab);
void GetNextRequest(PORT_EXTENSION* x, IRP** current, LIST_ENTRY* queue, IRP** next, bool completeCurrent);
void CancelAllRequests(PORT_EXTENSION* x, bool removal);
void KillAllInQueue(PORT_EXTENSION* x, LIST_ENTRY* queue, IRP** current);
void CancelQueued(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS StartRead(PORT_EXTENSION* x);
void PurgeReceiveRing(PORT_EXTENSION* x);
void ReleaseRingOnRemoval(PORT_EXTENSION* x);                           // removed with a handle still open
void ReceiveBytes(PORT_EXTENSION* x, const UCHAR* bytes, ULONG count);  // from the bulk IN completion
void SetRingLimits(PORT_EXTENSION* x);
bool IsReadWriteRefused(PORT_EXTENSION* x);
// The gate and the USB-error rule at the head of a dispatch routine. STATUS_SUCCESS:
// go on; anything else: the request is stalled (STATUS_PENDING) or already
// completed with that status. A request exempt from the error rule
// (IOCTL_SERIAL_GET_COMMSTATUS) passes while the error bit is set.
NTSTATUS AdmitRequest(PORT_EXTENSION* x, IRP* irp, bool errorExempt = false);
void InitReadDpcs(PORT_EXTENSION* x);

// ---- Serial control requests (Control.cpp) ----
NTSTATUS DispatchDeviceControl(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchInternalDeviceControl(DEVICE_OBJECT* device, IRP* irp);
void SetSerialDefaults(PORT_EXTENSION* x);
bool PollCarrierState(PORT_EXTENSION* x);
void CarrierPollThread(void* context);
UCHAR ModemStatusByte(PORT_EXTENSION* x);  // control lock held

// ---- Power (Power.cpp) ----
NTSTATUS DispatchPower(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS HandlePrivateIoctl(PORT_EXTENSION* x, IRP* irp);
void InitSelectiveSuspend(PORT_EXTENSION* x);
void StopSelectiveSuspend(PORT_EXTENSION* x);
void SetDeviceState(PORT_EXTENSION* x, int state);
int GetDeviceState(PORT_EXTENSION* x);
void CopyCapabilities(PORT_EXTENSION* x, DEVICE_CAPABILITIES* caps);
NTSTATUS ArmWaitWake(PORT_EXTENSION* x);
// Cancels the wait-wake request in flight; forGood (removal) also stops any
// later one from being armed, the re-arm of a wake that completes meanwhile
// included.
void CancelWaitWake(PORT_EXTENSION* x, bool forGood = false);
// Waits until no wait-wake request of the port is in flight or finishing.
void WaitForWaitWake(PORT_EXTENSION* x);
void CancelIdleRequest(PORT_EXTENSION* x);
void WakeFromSuspendForOpen(PORT_EXTENSION* x);

// ---- Writes, immediate character, purge, events (Write.cpp) ----
NTSTATUS DispatchWrite(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchFlushBuffers(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS StartWrite(PORT_EXTENSION* x);
NTSTATUS StartImmediate(PORT_EXTENSION* x, IRP* irp);
NTSTATUS StartPurge(PORT_EXTENSION* x);
NTSTATUS StartMask(PORT_EXTENSION* x);
void RaiseEventLocked(PORT_EXTENSION* x, ULONG events);  // control lock held
void RaiseEvent(PORT_EXTENSION* x, ULONG events);
bool HandleFlowAndEvents(PORT_EXTENSION* x, UCHAR byte);  // control lock held; false: not stored
void OnBulkOutComplete(PORT_EXTENSION* x, NTSTATUS status, LONG urbStatus, ULONG sent);
void TransmitEmptyCheck(PORT_EXTENSION* x);
void InitWriteDpcs(PORT_EXTENSION* x);

}  // namespace kessvor
