// Power: device power requests, capabilities, the private selective-suspend
// requests, the idle notification and the wait-wake request.
#include "Kessvor.h"

#include <cstring>

namespace kessvor {

namespace {

struct PowerWait {
    KEVENT done;
    NTSTATUS status = STATUS_UNSUCCESSFUL;
};

void PowerDoneWait(DEVICE_OBJECT*, UCHAR, POWER_STATE, void* context, IO_STATUS_BLOCK* iosb)
{
    auto* w = static_cast<PowerWait*>(context);
    w->status = iosb->Status;
    KeSetEvent(&w->done);
}

struct PowerNoWait {
    PORT_EXTENSION* x;
    DEVICE_POWER_STATE state;
};

void PowerDoneNoWait(DEVICE_OBJECT*, UCHAR, POWER_STATE state, void* context, IO_STATUS_BLOCK* iosb)
{
    auto* x = static_cast<PORT_EXTENSION*>(context);
    if (NT_SUCCESS(iosb->Status)) x->DevicePower = state.DeviceState;
}

void StartIdleTimer(PORT_EXTENSION* x, LONG ms)
{
    // The idle timer is periodic; its DPC is not counted as pending work, the
    // stop path waits for the idle events instead.
    KeSetTimerEx(&x->IdleTimer, -10000LL * ms, ms, &x->IdleDpc);
}

LONG IdleTimeMs(PORT_EXTENSION* x)
{
    if (x->IdleMode == 0) return 50;
    if (x->IdleMode == 1) return x->IdleSeconds * 1000;
    return 0;
}

void StartWakeCheck(PORT_EXTENSION* x) { KeSetTimerEx(&x->WakeCheckTimer, -500 * 10000, 500, &x->WakeCheckDpc); }

void SignalResume(PORT_EXTENSION* x)
{
    if (x->ResumeEvent && !x->ResumeSignalled) {
        KeSetEvent(x->ResumeEvent);
        x->ResumeSignalled = true;
    }
}

void SetIdleArmed(PORT_EXTENSION* x, bool armed)
{
    KIRQL old;
    KeAcquireSpinLock(&x->StateLock, &old);
    x->IdleArmed = armed;
    KeReleaseSpinLock(&x->StateLock, old);
}

void IdleCallback(void* context)
{
    auto* x = static_cast<PORT_EXTENSION*>(context);
    if (GetDeviceState(x) != DEVICE_STATE_IDLE_REQUESTED) return;
    if (x->RemoteWakeup) ArmWaitWake(x);
    RequestDevicePower(x, x->SuspendDeviceState, true);
    SetDeviceState(x, DEVICE_STATE_SUSPENDED);
    if (GetDeviceState(x) == DEVICE_STATE_SUSPENDED && x->SuspendEvent) {
        KeSetEvent(x->SuspendEvent);
        ObDereferenceObject(x->SuspendEvent);
        x->SuspendEvent = nullptr;
    }
}

void FreeIdleIrp(PORT_EXTENSION* x, IRP* irp)
{
    IoFreeIrp(irp);
    KeSetEvent(&x->IdleRequestDoneEvent);
}

NTSTATUS IdleRequestComplete(DEVICE_OBJECT*, IRP* irp, void* context)
{
    auto* x = static_cast<PORT_EXTENSION*>(context);
    NTSTATUS st = irp->IoStatus.Status;
    if (!NT_SUCCESS(st) && st != STATUS_NOT_SUPPORTED && st != STATUS_POWER_STATE_INVALID) {
        if (RequestDevicePower(x, PowerDeviceD0, false) == STATUS_PENDING) {
            SetDeviceState(x, DEVICE_STATE_WAKING);
            SetIdleArmed(x, false);
        }
    }
    KIRQL old;
    KeAcquireSpinLock(&x->IdleLock, &old);
    USB_IDLE_CALLBACK_INFO* info = x->IdleCallbackInfo;
    x->IdleCallbackInfo = nullptr;
    x->IdleRequestPending = false;
    KeReleaseSpinLock(&x->IdleLock, old);
    if (info) ExFreePoolWithTag(info, KESSVOR_TAG);
    if (x->IdleIrp.exchange(nullptr) == irp || --x->IdleIrpRefs == 0) IoFreeIrp(irp);
    if (GetDeviceState(x) == DEVICE_STATE_WAKING)
        StartWakeCheck(x);
    else if ((st == STATUS_NOT_SUPPORTED || st == STATUS_POWER_STATE_INVALID) && x->SuspendEnabled &&
             GetDeviceState(x) == DEVICE_STATE_IDLE_REQUESTED && IdleTimeMs(x) > 0)
        StartIdleTimer(x, IdleTimeMs(x));  // try again every idle period; an idle time of 0 asks once
    // Last: whoever waits for this request may stop the timers just set and free the port.
    KeSetEvent(&x->IdleRequestDoneEvent);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SubmitIdleRequest(PORT_EXTENSION* x)
{
    KIRQL old;
    KeAcquireSpinLock(&x->IdleLock, &old);
    if (x->IdleRequestPending) {
        KeReleaseSpinLock(&x->IdleLock, old);
        return STATUS_DEVICE_BUSY;
    }
    x->IdleRequestPending = true;
    KeClearEvent(&x->IdleRequestDoneEvent);
    KeReleaseSpinLock(&x->IdleLock, old);

    auto* info = static_cast<USB_IDLE_CALLBACK_INFO*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(USB_IDLE_CALLBACK_INFO), KESSVOR_TAG));
    IRP* irp = info ? IoAllocateIrp(x->LowerDevice->StackSize) : nullptr;
    if (!irp) {
        ExFreePool(info);
        KeAcquireSpinLock(&x->IdleLock, &old);
        x->IdleRequestPending = false;
        KeReleaseSpinLock(&x->IdleLock, old);
        KeSetEvent(&x->IdleRequestDoneEvent);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    info->IdleCallback = IdleCallback;
    info->IdleContext = x;
    IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    s->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
    s->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
    s->Parameters.Others.Argument1 = info;
    IoSetCompletionRoutine(irp, IdleRequestComplete, x, true, true, true);
    x->IdleIrpRefs = 2;
    x->IdleCallbackInfo = info;
    x->IdleIrp = irp;
    if (GetDeviceState(x) != DEVICE_STATE_SUSPENDED) {
        KeCancelTimer(&x->IdleTimer);
        IoCallDriver(x->LowerDevice, irp);
        return STATUS_PENDING;
    }
    x->IdleIrp = nullptr;
    x->IdleCallbackInfo = nullptr;
    ExFreePoolWithTag(info, KESSVOR_TAG);
    IoFreeIrp(irp);
    KeAcquireSpinLock(&x->IdleLock, &old);
    x->IdleRequestPending = false;
    KeReleaseSpinLock(&x->IdleLock, old);
    KeSetEvent(&x->IdleRequestDoneEvent);
    return STATUS_UNSUCCESSFUL;
}

void IdleWorkItem(DEVICE_OBJECT* device, void* context)
{
    PORT_EXTENSION* x = Ext(device);
    if (GetDeviceState(x) != DEVICE_STATE_SUSPENDED) SubmitIdleRequest(x);
    IoFreeWorkItem(static_cast<IO_WORKITEM*>(context));
    KeSetEvent(&x->IdleWorkEvent);
}

void IdleTimerDpc(KDPC*, void* context, void*, void*)
{
    auto* x = static_cast<PORT_EXTENSION*>(context);
    if (!x->SuspendEnabled) return;  // selective suspend is being stopped: no more idle work
    KeClearEvent(&x->IdleWorkEvent);
    if (GetDeviceState(x) != DEVICE_STATE_SUSPENDED) {
        IO_WORKITEM* item = IoAllocateWorkItem(x->Self);
        if (item) {
            IoQueueWorkItem(item, IdleWorkItem, DelayedWorkQueue, item);
            SetDeviceState(x, DEVICE_STATE_IDLE_REQUESTED);
        } else {
            KeSetEvent(&x->IdleWorkEvent);
        }
    } else {
        KeSetEvent(&x->IdleWorkEvent);
    }
}

void WakeCheckDpc(KDPC*, void* context, void*, void*)
{
    auto* x = static_cast<PORT_EXTENSION*>(context);
    if (GetDeviceState(x) == DEVICE_STATE_WAKING) {
        KeCancelTimer(&x->WakeCheckTimer);
        SetDeviceState(x, DEVICE_STATE_WORKING);
        StartBulkIn(x);
        SignalResume(x);
        return;
    }
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    bool open = x->Open;
    KeReleaseSpinLock(&x->ControlLock, old);
    if (!open) KeCancelTimer(&x->WakeCheckTimer);
}

// The last touch of the port by a wait-wake request; from here on a removal
// that waits for it may free the port.
void WaitWakeFinished(PORT_EXTENSION* x)
{
    KIRQL old;
    KeAcquireSpinLock(&x->StateLock, &old);
    if (--x->WaitWakeActive == 0) KeSetEvent(&x->WaitWakeIdleEvent);
    KeReleaseSpinLock(&x->StateLock, old);
}

void WaitWakeDone(DEVICE_OBJECT*, UCHAR, POWER_STATE, void* context, IO_STATUS_BLOCK* iosb)
{
    auto* x = static_cast<PORT_EXTENSION*>(context);
    KIRQL old;
    KeAcquireSpinLock(&x->StateLock, &old);
    x->WaitWakePending = false;
    bool closed = x->WaitWakeClosed;
    KeReleaseSpinLock(&x->StateLock, old);
    // A wake that meets the removal changes nothing and arms nothing again.
    if (NT_SUCCESS(iosb->Status) && !closed) {
        if (RequestDevicePower(x, PowerDeviceD0, false) == STATUS_PENDING) {
            SetDeviceState(x, DEVICE_STATE_WAKING);
            SetIdleArmed(x, false);
            SignalResume(x);
            if (GetDeviceState(x) == DEVICE_STATE_WAKING) StartWakeCheck(x);
        }
        if (x->RemoteWakeup) ArmWaitWake(x);
    }
    WaitWakeFinished(x);
}

// Completion of the port's own wait-wake request in this driver's stack
// location: whoever takes the request from WaitWakeIrp first decides. When a
// cancel took it, the completion waits here until that cancel is done.
NTSTATUS WaitWakeComplete(DEVICE_OBJECT*, IRP* irp, void* context)
{
    auto* x = static_cast<PORT_EXTENSION*>(context);
    if (irp->PendingReturned) IoMarkIrpPending(irp);
    if (x->WaitWakeIrp.exchange(nullptr) == irp) return STATUS_SUCCESS;  // nobody cancels it any more
    if (x->WaitWakeCancelHandoff.exchange(true)) return STATUS_SUCCESS;  // the cancel is over
    return STATUS_MORE_PROCESSING_REQUIRED;                              // the cancelling side completes it
}

// A wait-wake request on its way down: the port's own one (armed and not yet
// recorded) is recorded for a cancel. Returns false when a removal closed the
// wait-wake meanwhile: the request is to be failed at once.
bool TrackWaitWake(PORT_EXTENSION* x, IRP* irp, bool* own)
{
    KIRQL old;
    KeAcquireSpinLock(&x->StateLock, &old);
    *own = x->WaitWakePending && !x->WaitWakeIrp.load();
    bool open = !(*own && x->WaitWakeClosed);
    if (*own && open) {
        x->WaitWakeCancelHandoff = false;
        x->WaitWakeIrp = irp;
    }
    KeReleaseSpinLock(&x->StateLock, old);
    return open;
}

void StartIdle(PORT_EXTENSION* x)
{
    LONG t = IdleTimeMs(x);
    if (x->RemoteWakeup) ArmWaitWake(x);
    if (x->WdmLevel < 3 || !x->SuspendEnabled) return;
    StartIdleTimer(x, t);
    // The idle request's reference count is set when one is sent; an earlier
    // one may still be with the bus driver (a remote wake brought the device
    // back to work without ending it) and keeps its count.
    SetDeviceState(x, DEVICE_STATE_IDLE_REQUESTED);
    SetIdleArmed(x, true);
    KillAllInQueue(x, &x->ReadQueue, &x->CurrentRead);
    CancelTransfer(x, XFER_IN);
}

void CancelIdleIrp(PORT_EXTENSION* x)
{
    IRP* irp = x->IdleIrp.exchange(nullptr);
    if (!irp) return;
    IoCancelIrp(irp);
    if (--x->IdleIrpRefs == 0) FreeIdleIrp(x, irp);
}

NTSTATUS ReferenceUserEvent(PORT_EXTENSION* x, IRP* irp, KEVENT** slot)
{
    IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
    if (s->Parameters.DeviceIoControl.InputBufferLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    ULONG handle;
    std::memcpy(&handle, irp->SystemBuffer, sizeof handle);
    KEVENT* e = nullptr;
    NTSTATUS st = ObReferenceEventByHandle(handle, &e);
    if (!NT_SUCCESS(st)) return st;
    if (*slot) ObDereferenceObject(*slot);
    *slot = e;
    if (slot == &x->ResumeEvent) x->ResumeSignalled = false;
    return STATUS_SUCCESS;
}

}  // namespace

// ---- Shared helpers -------------------------------------------------------------------------------

NTSTATUS RequestDevicePower(PORT_EXTENSION* x, DEVICE_POWER_STATE state, bool wait)
{
    POWER_STATE ps;
    ps.DeviceState = state;
    if (!wait) return PoRequestPowerIrp(x->Pdo, IRP_MN_SET_POWER, ps, PowerDoneNoWait, x, nullptr);
    PowerWait w;
    KeInitializeEvent(&w.done, NotificationEvent, false);
    NTSTATUS st = PoRequestPowerIrp(x->Pdo, IRP_MN_SET_POWER, ps, PowerDoneWait, &w, nullptr);
    if (st != STATUS_PENDING) return st;
    KeWaitForSingleObject(&w.done);
    if (NT_SUCCESS(w.status)) x->DevicePower = state;
    return w.status;
}

void SetDeviceState(PORT_EXTENSION* x, int state)
{
    KIRQL old;
    KeAcquireSpinLock(&x->StateLock, &old);
    x->PreviousDeviceState = x->DeviceState;
    x->DeviceState = state;
    KeReleaseSpinLock(&x->StateLock, old);
}

int GetDeviceState(PORT_EXTENSION* x)
{
    KIRQL old;
    KeAcquireSpinLock(&x->StateLock, &old);
    int s = x->DeviceState;
    KeReleaseSpinLock(&x->StateLock, old);
    return s;
}

void InitSelectiveSuspend(PORT_EXTENSION* x)
{
    if (IoIsWdmVersionAvailable(6, 0))
        x->WdmLevel = 5;
    else if (IoIsWdmVersionAvailable(1, 0x30))
        x->WdmLevel = 4;
    else if (IoIsWdmVersionAvailable(1, 0x20))
        x->WdmLevel = 3;
    else if (IoIsWdmVersionAvailable(1, 0x10))
        x->WdmLevel = 2;
    else if (IoIsWdmVersionAvailable(1, 0x05))
        x->WdmLevel = 1;
    else
        x->WdmLevel = 0;
    x->DeviceState = DEVICE_STATE_INITIAL;
    x->IdleMode = 0;
    x->IdleSeconds = 5;
    KeInitializeEvent(&x->IdleWorkEvent, NotificationEvent, true);
    KeInitializeEvent(&x->IdleRequestDoneEvent, NotificationEvent, true);
    KeInitializeEvent(&x->WaitWakeIdleEvent, NotificationEvent, true);
    KeInitializeTimer(&x->WakeCheckTimer);
    KeInitializeDpc(&x->WakeCheckDpc, WakeCheckDpc, x);
    if (x->WdmLevel >= 3) {
        x->SuspendEnabled = true;
        KeInitializeTimer(&x->IdleTimer);
        KeInitializeDpc(&x->IdleDpc, IdleTimerDpc, x);
    }
}

void StopSelectiveSuspend(PORT_EXTENSION* x)
{
    // The idle and wake-check timers are periodic and not counted as pending
    // DPCs: once they are cancelled, a DPC of theirs that fired already is let
    // run to its end before the port goes on towards its removal.
    KeCancelTimer(&x->WakeCheckTimer);
    if (x->WdmLevel < 3 || !x->SuspendEnabled) {
        KeFlushQueuedDpcs();
        return;
    }
    KeCancelTimer(&x->IdleTimer);
    x->SuspendEnabled = false;
    KeFlushQueuedDpcs();
    // An idle request the bus driver still holds would keep the wait below
    // from ever ending.
    CancelIdleIrp(x);
    KeWaitForSingleObject(&x->IdleWorkEvent);
    KeWaitForSingleObject(&x->IdleRequestDoneEvent);
    // The idle request's completion may have started the wake check (a D0
    // request it made is still under way): nothing of it outlives the stop.
    KeCancelTimer(&x->WakeCheckTimer);
    KeCancelTimer(&x->IdleTimer);
    KeFlushQueuedDpcs();
}

void CancelIdleRequest(PORT_EXTENSION* x)
{
    if (GetDeviceState(x) != DEVICE_STATE_SUSPENDED) return;
    CancelIdleIrp(x);
}

void WakeFromSuspendForOpen(PORT_EXTENSION* x)
{
    if (GetDeviceState(x) == DEVICE_STATE_SUSPENDED) {
        CancelIdleRequest(x);
        KeWaitForSingleObject(&x->IdleWorkEvent);
        KeWaitForSingleObject(&x->IdleRequestDoneEvent);
    }
    KeCancelTimer(&x->IdleTimer);
    SetIdleArmed(x, false);
    SetDeviceState(x, DEVICE_STATE_WORKING);
    KeCancelTimer(&x->WakeCheckTimer);
}

void CopyCapabilities(PORT_EXTENSION* x, DEVICE_CAPABILITIES* caps)
{
    x->Capabilities = *caps;
    x->DeviceStates[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s <= PowerSystemShutdown; ++s) x->DeviceStates[s] = caps->DeviceState[s];
    x->SystemWake = caps->SystemWake;
    x->DeviceWake = caps->DeviceWake;
    DEVICE_POWER_STATE suspend = PowerDeviceUnspecified;
    for (int s = PowerSystemSleeping1; s <= PowerSystemSleeping3; ++s) {
        DEVICE_POWER_STATE d = caps->DeviceState[s];
        if (d != PowerDeviceUnspecified && d < PowerDeviceD3) suspend = d;
    }
    x->SuspendDeviceState = (suspend == PowerDeviceUnspecified || suspend == PowerDeviceD0) ? PowerDeviceD2 : suspend;
    caps->Flags |= CAP_REMOVABLE | CAP_SURPRISE_REMOVAL_OK;
}

NTSTATUS ArmWaitWake(PORT_EXTENSION* x)
{
    KIRQL old;
    KeAcquireSpinLock(&x->StateLock, &old);
    if (x->WaitWakeClosed) {
        KeReleaseSpinLock(&x->StateLock, old);
        return STATUS_DELETE_PENDING;
    }
    if (x->WaitWakePending) {
        KeReleaseSpinLock(&x->StateLock, old);
        return STATUS_DEVICE_BUSY;
    }
    x->WaitWakePending = true;
    if (x->WaitWakeActive++ == 0) KeClearEvent(&x->WaitWakeIdleEvent);
    KeReleaseSpinLock(&x->StateLock, old);
    POWER_STATE ps;
    ps.SystemState = x->SystemWake;
    // The request is recorded for a cancel on its way down (DispatchPower).
    NTSTATUS st = PoRequestPowerIrp(x->Pdo, IRP_MN_WAIT_WAKE, ps, WaitWakeDone, x, nullptr);
    if (st != STATUS_PENDING) {
        // Never sent: no completion comes.
        KeAcquireSpinLock(&x->StateLock, &old);
        x->WaitWakePending = false;
        KeReleaseSpinLock(&x->StateLock, old);
        WaitWakeFinished(x);
    }
    return st;
}

void CancelWaitWake(PORT_EXTENSION* x, bool forGood)
{
    KIRQL old;
    KeAcquireSpinLock(&x->StateLock, &old);
    if (forGood) x->WaitWakeClosed = true;
    IRP* irp = x->WaitWakeIrp.exchange(nullptr);
    KeReleaseSpinLock(&x->StateLock, old);
    if (!irp) return;
    IoCancelIrp(irp);
    if (x->WaitWakeCancelHandoff.exchange(true))
        IoCompleteRequest(irp);  // its completion waited for this cancel to end
}

void WaitForWaitWake(PORT_EXTENSION* x)
{
    for (;;) {
        KeWaitForSingleObject(&x->WaitWakeIdleEvent);
        // Taking the lock lets the side that set the event leave it first.
        KIRQL old;
        KeAcquireSpinLock(&x->StateLock, &old);
        bool idle = x->WaitWakeActive == 0;
        KeReleaseSpinLock(&x->StateLock, old);
        if (idle) return;
    }
}

// ---- Dispatch -----------------------------------------------------------------------------------------

NTSTATUS DispatchPower(DEVICE_OBJECT* device, IRP* irp)
{
    PORT_EXTENSION* x = Ext(device);
    NTSTATUS gate = RequestGate(x, irp);
    // A stalled request starts the next power request once, when it comes
    // back here after the restart or when it is cancelled on the stalled list.
    if (gate == STATUS_PENDING) return gate;
    PoStartNextPowerIrp(irp);
    if (gate != STATUS_SUCCESS) return CompleteRequest(x, irp, gate);
    bool ownWaitWake = false;
    if (IoGetCurrentIrpStackLocation(irp)->MinorFunction == IRP_MN_WAIT_WAKE && !TrackWaitWake(x, irp, &ownWaitWake))
        return CompleteRequest(x, irp, STATUS_DELETE_PENDING);
    IoCopyCurrentIrpStackLocationToNext(irp);
    if (ownWaitWake) IoSetCompletionRoutine(irp, WaitWakeComplete, x, true, true, true);
    NTSTATUS st = PoCallDriver(x->LowerDevice, irp);
    RequestDone(x);
    return st;
}

NTSTATUS HandlePrivateIoctl(PORT_EXTENSION* x, IRP* irp)
{
    IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
    ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    ULONG inLen = s->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLen = s->Parameters.DeviceIoControl.OutputBufferLength;
    auto* buf = static_cast<UCHAR*>(irp->SystemBuffer);
    if (!buf) return CompleteRequest(x, irp, STATUS_INVALID_PARAMETER);
    int state = GetDeviceState(x);
    switch (code) {
    case IOCTL_KESSVOR_IDLE_START:
        if (state == DEVICE_STATE_WORKING) StartIdle(x);
        return CompleteRequest(x, irp, STATUS_SUCCESS);
    case IOCTL_KESSVOR_IDLE_CANCEL:
        if (state == DEVICE_STATE_SUSPENDED) {
            CancelIdleRequest(x);
            KeCancelTimer(&x->IdleTimer);
        }
        return CompleteRequest(x, irp, STATUS_SUCCESS);
    case IOCTL_KESSVOR_IDLE_SETTINGS: {
        if (inLen < 2) return CompleteRequest(x, irp, STATUS_BUFFER_TOO_SMALL);
        UCHAR command = buf[1];
        if (command == 0) {
            if (inLen < 6) return CompleteRequest(x, irp, STATUS_BUFFER_TOO_SMALL);
            if (state == DEVICE_STATE_SUSPENDED) return CompleteRequest(x, irp, STATUS_UNSUCCESSFUL);
            USHORT mode, seconds;
            std::memcpy(&mode, buf + 4, 2);
            std::memcpy(&seconds, buf + 2, 2);
            x->IdleMode = mode;
            if (mode == 1) {
                x->IdleSeconds = seconds;
                if (GetDeviceState(x) == DEVICE_STATE_WORKING) StartIdle(x);
            }
            return CompleteRequest(x, irp, STATUS_SUCCESS);
        }
        if (command == 1) {
            if (outLen < 3) return CompleteRequest(x, irp, STATUS_INSUFFICIENT_RESOURCES);
            buf[0] = UCHAR(x->IdleMode);
            buf[1] = UCHAR(x->IdleSeconds);
            return CompleteRequest(x, irp, STATUS_SUCCESS, 2);
        }
        return CompleteRequest(x, irp, STATUS_UNSUCCESSFUL);
    }
    case IOCTL_KESSVOR_SET_RESUME_EVENT: return CompleteRequest(x, irp, ReferenceUserEvent(x, irp, &x->ResumeEvent));
    case IOCTL_KESSVOR_SET_SUSPEND_EVENT:
        if (state == DEVICE_STATE_SUSPENDED) return CompleteRequest(x, irp, STATUS_UNSUCCESSFUL);
        return CompleteRequest(x, irp, ReferenceUserEvent(x, irp, &x->SuspendEvent));
    case IOCTL_KESSVOR_GET_POWER_STATE: {
        if (outLen < 4) return CompleteRequest(x, irp, STATUS_BUFFER_TOO_SMALL, 0);
        ULONG v;
        std::memcpy(&v, buf, 4);
        switch (state) {
        case DEVICE_STATE_WORKING: v = 0; break;
        case DEVICE_STATE_IDLE_REQUESTED: v = 2; break;
        case DEVICE_STATE_WAKING: v = 3; break;
        case DEVICE_STATE_SUSPENDED: v = 1; break;
        default: break;
        }
        std::memcpy(buf, &v, 4);
        return CompleteRequest(x, irp, STATUS_SUCCESS, 4);
    }
    default: return CompleteRequest(x, irp, STATUS_INVALID_PARAMETER);
    }
}

}  // namespace kessvor
