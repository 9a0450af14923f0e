// USB transport: descriptors and configuration, the continuous bulk IN
// transfer, bulk OUT one transfer at a time, the interrupt pipe, cancelling,
// and the synchronous pipe, port and vendor requests.
#include "Kessvor.h"

#include <cstring>

namespace kessvor {

namespace {

// The wait is a relative time in 100-nanosecond units, hence the negative sign: 2 × 1000 × 10000 =
// 20,000,000 units, which is 2 seconds.
constexpr LONGLONG kSyncLimit = -2LL * 1000 * 10000;  // 2 s

// Sends a request built for the lower device and waits for it.
NTSTATUS SendSync(PORT_EXTENSION* x, ULONG code, void* arg, bool limited)
{
    // The event, the status block and the request all live on this stack frame, so this function
    // must not return before the lower driver has completed the request.
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, false);
    IO_STATUS_BLOCK iosb;
    IRP* irp = IoBuildDeviceIoControlRequest(code, x->LowerDevice, arg, 0, nullptr, 0, true, &done, &iosb);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS st = IoCallDriver(x->LowerDevice, irp);
    if (st == STATUS_PENDING) {
        if (limited) {
            // On timeout the request is cancelled, and the code still waits without limit for its
            // completion, because the completion writes into the stack's status block and signals
            // the stack's event.
            if (KeWaitForSingleObject(&done, &kSyncLimit) == STATUS_TIMEOUT) {
                IoCancelIrp(irp);
                KeWaitForSingleObject(&done);
            }
        } else {
            KeWaitForSingleObject(&done);
        }
        st = iosb.Status;
    } else {
        st = iosb.Status;
    }
    return st;
}

NTSTATUS SubmitUrbSync(PORT_EXTENSION* x, URB* urb, bool limited)
{
    return SendSync(x, IOCTL_INTERNAL_USB_SUBMIT_URB, urb, limited);
}

NTSTATUS GetDescriptor(PORT_EXTENSION* x, UCHAR type, void* buffer, ULONG length)
{
    // The URB is filled field by field; only the fields a device-descriptor request reads are set.
    URB urb;
    urb.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
    urb.Hdr.Length = sizeof(URB);
    urb.Descriptor.DescriptorType = type;
    urb.Descriptor.Index = 0;
    urb.Descriptor.TransferBuffer = buffer;
    urb.Descriptor.TransferBufferLength = length;
    NTSTATUS st = SubmitUrbSync(x, &urb, false);
    // The lower driver reports the byte count it returned in TransferBufferLength. If a descriptor
    // comes back with fewer bytes than asked for, the call fails even if the status was success.
    if (NT_SUCCESS(st) && urb.Descriptor.TransferBufferLength < length)
        st = STATUS_UNSUCCESSFUL;  // a short descriptor is as good as none
    return st;
}

TransferContext& Ctx(PORT_EXTENSION* x, TransferKind k) { return x->Xfer[k]; }

void CountUp(TransferContext& c)
{
    // fetch_add returns the old count. The transition 0→1 clears the event, so anyone waiting on
    // pendingEvent blocks while at least one transfer of this kind is outstanding.
    if (c.pending.fetch_add(1) == 0) KeClearEvent(&c.pendingEvent);
}

void CountDown(TransferContext& c)
{
    // The transition 1→0 signals the event. CancelAllTransfers waits on this.
    if (c.pending.fetch_sub(1) == 1) KeSetEvent(&c.pendingEvent);
}

// Marks one side (completion or cancellation) done with a transfer request;
// true for the second one. The mark lives in the request itself, because a
// completion can start the next transfer of the same kind before the
// cancelling side has finished with the old one.
bool SecondSideDone(IRP* irp)
{
    // DriverContext[1] starts as nullptr, set in Submit. The first caller swaps in 1 and sees
    // nullptr, so it gets false. The second caller sees 1, so it gets true.
    return __atomic_exchange_n(&irp->DriverContext[1], reinterpret_cast<void*>(1), __ATOMIC_ACQ_REL) != nullptr;
}

// Whichever of completion and cancellation comes last frees the request.
void ReleaseFromCompletion(TransferContext& c, IRP* irp)
{
    IRP* expected = irp;
    // If inFlight still holds this request, CancelTransfer has not exchanged it out. Clearing it
    // here also keeps a later CancelTransfer from touching a freed request.
    if (c.inFlight.compare_exchange_strong(expected, nullptr)) {
        // Cancellation has not taken it: nobody else will touch it.
        IoFreeIrp(irp);
        return;
    }
    // Otherwise CancelTransfer owns the pointer too, so both sides mark the request and the later
    // one frees it.
    if (SecondSideDone(irp)) IoFreeIrp(irp);
}

bool CanReceive(PORT_EXTENSION* x)
{
    KIRQL old;
    // The two locks are taken one after the other, never nested, so the answer combines two
    // separate snapshots.
    KeAcquireSpinLock(&x->ControlLock, &old);
    bool open = x->Open;
    KeReleaseSpinLock(&x->ControlLock, old);
    KeAcquireSpinLock(&x->FlagsLock, &old);
    // A removal cancels the transfers and waits for them: none may follow.
    bool removing = x->AcceptFlags & (ACCEPT_SURPRISE_REMOVING | ACCEPT_REMOVING);
    KeReleaseSpinLock(&x->FlagsLock, old);
    return open && !removing;
}

void ResetAfterFailedSubmit(PORT_EXTENSION* x, TransferKind kind);

// Sends one transfer; false when no request could be had, so that its
// completion routine will never run.
bool Submit(PORT_EXTENSION* x, TransferKind kind, ULONG length, ULONG flags, PIO_COMPLETION_ROUTINE done)
{
    TransferContext& c = Ctx(x, kind);
    // The request gets one extra stack location beyond the lower device's, so this driver has a
    // location of its own. The completion routine is tied to that location and receives this
    // device object.
    IRP* irp = IoAllocateIrp(CCHAR(x->LowerDevice->StackSize + 1));
    if (!irp) return false;
    URB* urb = c.urb;
    // The URB and the data buffer belong to the transfer context, not to the request, so they
    // outlive the request's release in the completion routines.
    std::memset(static_cast<void*>(urb), 0, sizeof(URB));
    urb->Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb->Hdr.Length = sizeof(URB);
    urb->Transfer.PipeHandle = kind == XFER_IN ? x->BulkInPipe : kind == XFER_OUT ? x->BulkOutPipe : x->InterruptPipe;
    urb->Transfer.TransferFlags = flags;
    urb->Transfer.TransferBufferLength = length;
    urb->Transfer.TransferBuffer = c.buffer;
    // Our own location first (the request is ours), then the lower one.
    IoSetNextIrpStackLocation(irp);
    IoGetCurrentIrpStackLocation(irp)->DeviceObject = x->Self;
    IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    s->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    s->Parameters.Others.Argument1 = urb;
    // The routine is invoked on success, error and cancellation alike, so every sent request comes
    // back here to be released and counted down.
    IoSetCompletionRoutine(irp, done, x, true, true, true);
    // The count goes up before the request goes down. A completion that runs at once then cannot
    // count below zero or signal the event early.
    CountUp(c);
    irp->DriverContext[1] = nullptr;
    // inFlight is published before IoCallDriver, so CancelTransfer can find the request as soon as
    // it exists below.
    c.inFlight = irp;
    NTSTATUS st = IoCallDriver(x->LowerDevice, irp);
    // Even an immediate failure completes through the completion routine, so the function still
    // returns true. Here only a pipe reset is attempted.
    if (!NT_SUCCESS(st) && st != STATUS_PENDING) ResetAfterFailedSubmit(x, kind);
    return true;
}

void ResetAfterFailedSubmit(PORT_EXTENSION* x, TransferKind kind)
{
    // ResetPipe and the port requests wait on an event, which is not allowed at DISPATCH_LEVEL.
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) return;  // the synchronous resets wait; they are left to the next open
    // ResetPipe chooses only between the bulk IN and bulk OUT handles, so the interrupt pipe is
    // not reset here.
    if (kind == XFER_INT) return;
    // If the pipe reset fails, the port is reset, but only when it is connected and disabled.
    if (!NT_SUCCESS(ResetPipe(x, kind))) ResetPortIfDisabled(x);
}

NTSTATUS OnBulkInDone(DEVICE_OBJECT*, IRP* irp, void* context)
{
    auto* x = static_cast<PORT_EXTENSION*>(context);
    TransferContext& c = Ctx(x, XFER_IN);
    NTSTATUS st = irp->IoStatus.Status;
    URB* urb = c.urb;
    // The URB is read after the release, which works because it belongs to the context, not to the
    // freed request.
    ReleaseFromCompletion(c, irp);
    KIRQL old;
    // A failure other than cancellation is recorded in ErrorWord, and the check further down does
    // not restart reception after it.
    if (!NT_SUCCESS(st) && st != STATUS_CANCELLED) {
        KeAcquireSpinLock(&x->ControlLock, &old);
        x->ErrorWord |= SERIAL_ERROR_USB;
        KeReleaseSpinLock(&x->ControlLock, old);
    } else if (NT_SUCCESS(st) && urb->Hdr.Status == USBD_STATUS_SUCCESS && urb->Transfer.TransferBufferLength) {
        // The byte count is capped at the buffer's size before the bytes are passed on.
        ULONG n = std::min(urb->Transfer.TransferBufferLength, c.bufferSize);
        ReceiveBytes(x, c.buffer, n);
    }
    // The count drops before the restart, because StartBulkIn refuses to submit while pending is
    // non-zero.
    CountDown(c);
    if (NT_SUCCESS(st) || st == STATUS_CANCELLED) {
        KeAcquireSpinLock(&x->StateLock, &old);
        bool armed = x->IdleArmed;
        KeReleaseSpinLock(&x->StateLock, old);
        if (!armed && CanReceive(x)) StartBulkIn(x);
    }
    // The request was allocated here and is freed by this driver, so the I/O manager must stop
    // completing it.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS OnBulkOutDone(DEVICE_OBJECT*, IRP* irp, void* context)
{
    auto* x = static_cast<PORT_EXTENSION*>(context);
    TransferContext& c = Ctx(x, XFER_OUT);
    NTSTATUS st = irp->IoStatus.Status;
    // The status and byte count are copied out first. A new write started from OnBulkOutComplete
    // reuses the same URB.
    LONG urbStatus = c.urb->Hdr.Status;
    ULONG sent = c.urb->Transfer.TransferBufferLength;
    ReleaseFromCompletion(c, irp);
    CountDown(c);
    OnBulkOutComplete(x, st, urbStatus, sent);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS OnInterruptDone(DEVICE_OBJECT*, IRP* irp, void* context)
{
    auto* x = static_cast<PORT_EXTENSION*>(context);
    TransferContext& c = Ctx(x, XFER_INT);
    NTSTATUS st = irp->IoStatus.Status;
    ReleaseFromCompletion(c, irp);
    CountDown(c);
    // Reception continues after success or cancellation while the port is open and not being
    // removed. Any other error stops the interrupt pipe.
    if ((NT_SUCCESS(st) || st == STATUS_CANCELLED) && CanReceive(x)) StartInterruptTransfer(x);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

bool AllocContext(TransferContext& c, ULONG size, DEVICE_OBJECT* dev)
{
    // A context that is already allocated is kept, so repeated calls do nothing. A size of 0, for
    // example an interrupt pipe reporting a zero packet size, still allocates 1 byte, while
    // bufferSize stays 0.
    if (c.allocated) return true;
    c.urb = static_cast<URB*>(ExAllocatePoolWithTag(NonPagedPool, sizeof(URB), KESSVOR_TAG));
    c.buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, size ? size : 1, KESSVOR_TAG));
    if (!c.urb || !c.buffer) {
        ExFreePool(c.urb);
        ExFreePool(c.buffer);
        c.urb = nullptr;
        c.buffer = nullptr;
        return false;
    }
    new (c.urb) URB;
    c.bufferSize = size;
    c.device = dev;
    c.allocated = true;
    return true;
}

}  // namespace

// ---- Configuration -------------------------------------------------------------------------

NTSTATUS SelectConfiguration(PORT_EXTENSION* x)
{
    // 18 bytes is the fixed size of a USB device descriptor.
    NTSTATUS st = GetDescriptor(x, USB_DEVICE_DESCRIPTOR_TYPE, x->DeviceDescriptor, 18);
    if (!NT_SUCCESS(st)) return st;
    USB_CONFIGURATION_DESCRIPTOR head{};
    // Only the header is read first. Its wTotalLength gives the size of the full block of
    // configuration, interface and endpoint descriptors.
    st = GetDescriptor(x, USB_CONFIGURATION_DESCRIPTOR_TYPE, &head, sizeof head);
    if (!NT_SUCCESS(st)) return st;
    if (head.wTotalLength < sizeof head) return STATUS_UNSUCCESSFUL;
    if (x->ConfigDescriptor) ExFreePoolWithTag(x->ConfigDescriptor, KESSVOR_TAG);
    x->ConfigDescriptor =
        static_cast<USB_CONFIGURATION_DESCRIPTOR*>(ExAllocatePoolWithTag(NonPagedPool, head.wTotalLength, KESSVOR_TAG));
    if (!x->ConfigDescriptor) return STATUS_INSUFFICIENT_RESOURCES;
    st = GetDescriptor(x, USB_CONFIGURATION_DESCRIPTOR_TYPE, x->ConfigDescriptor, head.wTotalLength);
    if (!NT_SUCCESS(st)) return st;
    // The card's answer is checked against the length it announced first.
    // (By value: the descriptors are packed, a reference to their fields may be misaligned.)
    const USHORT announced = head.wTotalLength;
    const USHORT received = x->ConfigDescriptor->wTotalLength;
    // Later parsing trusts wTotalLength, so it is clamped to the allocation. If the header
    // announced 32 and the full read claims 64, 32 is kept.
    x->ConfigDescriptor->wTotalLength = received < announced ? received : announced;
    // Bit 5 of bmAttributes is the USB remote-wakeup capability bit.
    x->RemoteWakeup = x->ConfigDescriptor->bmAttributes & 0x20;

    // There is room for up to 32 interfaces plus the null entry that ends the list for
    // USBD_CreateConfigurationRequestEx.
    USBD_INTERFACE_LIST_ENTRY list[33] = {};
    int n = 0;
    if (!g_driver.OlderBuild) {
        list[n].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(x->ConfigDescriptor, x->ConfigDescriptor,
                                                                          g_driver.InterfaceNumber, -1, -1, -1, -1);
        if (list[n].InterfaceDescriptor) ++n;
    } else {
        // Interface numbers 0 to 31 are tried until as many interfaces have been found as the
        // configuration declares, so gaps in the numbering are skipped.
        for (LONG number = 0; n < x->ConfigDescriptor->bNumInterfaces && number < 32; ++number) {
            list[n].InterfaceDescriptor =
                USBD_ParseConfigurationDescriptorEx(x->ConfigDescriptor, x->ConfigDescriptor, number, -1, -1, -1, -1);
            if (list[n].InterfaceDescriptor) ++n;
        }
    }
    list[n].InterfaceDescriptor = nullptr;
    if (n == 0) return STATUS_INSUFFICIENT_RESOURCES;
    URB* urb = USBD_CreateConfigurationRequestEx(x->ConfigDescriptor, list);
    if (!urb) return STATUS_INSUFFICIENT_RESOURCES;
    st = SubmitUrbSync(x, urb, false);
    if (NT_SUCCESS(st)) {
        x->ConfigHandle = urb->Select.ConfigurationHandle;
        for (int i = 0; i < n; ++i) {
            USBD_INTERFACE_INFORMATION* info = list[i].Interface;
            // Only interfaces with at least two pipes are used. If several qualify, the last one's
            // information stays in InterfaceInfo.
            if (info->NumberOfPipes <= 1) continue;
            x->InterfaceInfo = *info;
            for (ULONG p = 0; p < info->NumberOfPipes && p < ULONG(kMaxPipes); ++p) {
                USBD_PIPE_INFORMATION& pipe = info->Pipes[p];
                if (pipe.PipeType == UsbdPipeTypeBulk) {
                    // Bit 7 of the endpoint address marks an IN endpoint. Both bulk maximums are
                    // set to kTransferLimit, not to the endpoint's packet size.
                    if (pipe.EndpointAddress & 0x80) {
                        x->BulkInPipe = pipe.PipeHandle;
                        x->BulkInMax = kTransferLimit;
                    } else {
                        x->BulkOutPipe = pipe.PipeHandle;
                        x->BulkOutMax = kTransferLimit;
                    }
                } else if (pipe.PipeType == UsbdPipeTypeInterrupt && (pipe.EndpointAddress & 0x80)) {
                    x->InterruptPipe = pipe.PipeHandle;
                    x->InterruptMaxPacket = pipe.MaximumPacketSize;
                }
            }
        }
    }
    // The handles copied above stay valid after the request block is freed; only the request's
    // memory is released.
    ExFreePool(urb);
    return st;
}

NTSTATUS SelectNoConfiguration(PORT_EXTENSION* x)
{
    URB urb;
    urb.Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb.Hdr.Length = sizeof(URB);
    return SubmitUrbSync(x, &urb, false);
}

// ---- Transfer contexts -------------------------------------------------------------------------

NTSTATUS AllocateTransferContexts(PORT_EXTENSION* x)
{
    // The interrupt context exists only when the device has an interrupt pipe. On failure,
    // contexts already allocated stay allocated until FreeTransferContexts.
    if (x->InterruptPipe && !AllocContext(Ctx(x, XFER_INT), x->InterruptMaxPacket, x->Self))
        return STATUS_INSUFFICIENT_RESOURCES;
    if (!AllocContext(Ctx(x, XFER_IN), kTransferLimit, x->Self)) return STATUS_INSUFFICIENT_RESOURCES;
    if (!AllocContext(Ctx(x, XFER_OUT), kTransferLimit, x->Self)) return STATUS_INSUFFICIENT_RESOURCES;
    return STATUS_SUCCESS;
}

void FreeTransferContexts(PORT_EXTENSION* x)
{
    for (auto& c : x->Xfer) {
        if (!c.allocated) continue;
        // A transfer still pending is reported, but the memory is freed anyway.
        if (c.pending.load() != 0) Kernel::instance().violation("transfer context freed while a transfer is in flight");
        ExFreePoolWithTag(c.urb, KESSVOR_TAG);
        ExFreePoolWithTag(c.buffer, KESSVOR_TAG);
        c.urb = nullptr;
        c.buffer = nullptr;
        c.allocated = false;
    }
}

// ---- Transfers -------------------------------------------------------------------------------------

void StartBulkIn(PORT_EXTENSION* x)
{
    TransferContext& c = Ctx(x, XFER_IN);
    if (!c.allocated || !x->BulkInPipe || !CanReceive(x)) return;
    KIRQL old;
    KeAcquireSpinLock(&x->StateLock, &old);
    bool armed = x->IdleArmed;
    KeReleaseSpinLock(&x->StateLock, old);
    // While idle is armed, no IN transfer is started. OnBulkInDone checks the same flag before
    // restarting.
    if (armed) return;
    // One IN transfer at a time.
    if (c.pending.load() != 0) return;
    // If no request could be allocated, no completion will ever restart reception, so the stop is
    // made visible through ErrorWord.
    if (!Submit(x, XFER_IN, kTransferLimit, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, OnBulkInDone)) {
        // Reception has stopped as after a failed transfer; say so.
        KIRQL o;
        KeAcquireSpinLock(&x->ControlLock, &o);
        x->ErrorWord |= SERIAL_ERROR_USB;
        KeReleaseSpinLock(&x->ControlLock, o);
    }
}

void SendBulkOut(PORT_EXTENSION* x, const UCHAR* bytes, ULONG count)
{
    TransferContext& c = Ctx(x, XFER_OUT);
    if (!c.allocated || !x->BulkOutPipe) {
        OnBulkOutComplete(x, STATUS_DEVICE_NOT_CONNECTED, 0, 0);
        return;
    }
    ULONG n = count;
    // A long write is cut to one transfer. For example, kTransferLimit + 10 bytes sends
    // kTransferLimit bytes and sets MoreToSend.
    if (count > kTransferLimit) {
        n = kTransferLimit;
        x->MoreToSend = true;
    } else {
        x->MoreToSend = false;
    }
    std::memcpy(c.buffer, bytes, n);
    // InTransitCount holds the bytes handed to this transfer, not the whole write.
    x->InTransitCount = n;
    // A failed submission completes through the completion routine; without
    // a request there is no completion, so the write or character ends here.
    if (!Submit(x, XFER_OUT, n, USBD_TRANSFER_DIRECTION_OUT, OnBulkOutDone))
        OnBulkOutComplete(x, STATUS_INSUFFICIENT_RESOURCES, 0, 0);
}

void StartInterruptTransfer(PORT_EXTENSION* x)
{
    TransferContext& c = Ctx(x, XFER_INT);
    if (!c.allocated || !x->InterruptPipe || !CanReceive(x) || c.pending.load() != 0) return;
    // Submit's result is ignored here, so a failed allocation just stops interrupt reception until
    // the next call.
    Submit(x, XFER_INT, x->InterruptMaxPacket, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, OnInterruptDone);
}

void CancelTransfer(PORT_EXTENSION* x, TransferKind kind)
{
    TransferContext& c = Ctx(x, kind);
    // Exchanging inFlight to null claims the request. If the completion already ran, its
    // compare-and-swap cleared inFlight, and nothing is cancelled here.
    IRP* irp = c.inFlight.exchange(nullptr);
    if (!irp) return;
    // The completion cannot free the request yet, because it needs this side's mark too, so the
    // pointer stays valid for IoCancelIrp.
    IoCancelIrp(irp);
    if (SecondSideDone(irp)) IoFreeIrp(irp);  // the completion has run already
}

void CancelAllTransfers(PORT_EXTENSION* x)
{
    // All transfers are cancelled before any wait, so they wind down in parallel rather than one
    // after another.
    CancelTransfer(x, XFER_OUT);
    CancelTransfer(x, XFER_IN);
    if (x->InterruptPipe) CancelTransfer(x, XFER_INT);
    // Each event is set when its pending count returns to zero.
    KeWaitForSingleObject(&Ctx(x, XFER_IN).pendingEvent);
    KeWaitForSingleObject(&Ctx(x, XFER_OUT).pendingEvent);
    if (x->InterruptPipe) KeWaitForSingleObject(&Ctx(x, XFER_INT).pendingEvent);
}

// ---- Synchronous requests --------------------------------------------------------------------------

NTSTATUS ResetPipe(PORT_EXTENSION* x, TransferKind kind)
{
    URB urb;
    urb.Hdr.Function = URB_FUNCTION_RESET_PIPE;
    // The wait is limited to 2 seconds. Any kind other than XFER_IN selects the bulk OUT pipe.
    urb.Hdr.Length = 24;
    urb.Pipe.PipeHandle = kind == XFER_IN ? x->BulkInPipe : x->BulkOutPipe;
    return SubmitUrbSync(x, &urb, true);
}

NTSTATUS GetPortStatus(PORT_EXTENSION* x, ULONG* status)
{
    *status = 0;
    // The status is cleared first, so a failed request leaves 0, which reads as neither connected
    // nor enabled.
    return SendSync(x, IOCTL_INTERNAL_USB_GET_PORT_STATUS, status, false);
}

NTSTATUS ResetPort(PORT_EXTENSION* x) { return SendSync(x, IOCTL_INTERNAL_USB_RESET_PORT, nullptr, false); }

void ResetPortIfDisabled(PORT_EXTENSION* x)
{
    ULONG ps = 0;
    // Only a port that is still connected but has been disabled gets a reset.
    if (NT_SUCCESS(GetPortStatus(x, &ps)) && (ps & USBD_PORT_CONNECTED) && !(ps & USBD_PORT_ENABLED)) ResetPort(x);
}

NTSTATUS SendVendorRequest(PORT_EXTENSION* x, USHORT function, UCHAR request, USHORT value, USHORT index,
                           bool directionIn, void* data, ULONG* length)
{
    LONG expected = 0;
    // Only one vendor request may run at a time. A concurrent caller fails at once with
    // STATUS_INSUFFICIENT_RESOURCES instead of waiting, and ControlBusy is cleared on every later
    // exit.
    if (!x->ControlBusy.compare_exchange_strong(expected, 1)) return STATUS_INSUFFICIENT_RESOURCES;
    ULONG len = length ? *length : 0;
    // A single allocation holds the URB followed by the data buffer. A null length means a
    // zero-length transfer.
    void* mem = ExAllocatePoolWithTag(NonPagedPool, sizeof(URB) + len, KESSVOR_TAG);
    if (!mem) {
        x->ControlBusy = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* urb = new (mem) URB;
    UCHAR* buf = static_cast<UCHAR*>(mem) + sizeof(URB);
    urb->Hdr.Function = function;
    urb->Hdr.Length = 80;
    urb->Vendor.RequestTypeReservedBits = 0;
    urb->Vendor.Request = request;
    urb->Vendor.Value = value;
    urb->Vendor.Index = index;
    urb->Vendor.TransferBufferLength = len;
    urb->Vendor.TransferBuffer = buf;
    urb->Vendor.TransferFlags = directionIn ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0;
    // For OUT requests the caller's data is copied in before sending. For IN requests, the data is
    // copied back after success.
    if (!directionIn && len) std::memcpy(buf, data, len);
    NTSTATUS st = SubmitUrbSync(x, urb, true);
    if (NT_SUCCESS(st) && directionIn && length) {
        // The copy is capped at the caller's length. Asking for 8 bytes and receiving 5 copies 5
        // and sets *length to 5; otherwise *length is left unchanged.
        ULONG got = std::min(urb->Vendor.TransferBufferLength, len);
        std::memcpy(data, buf, got);
        *length = got;
    }
    ExFreePoolWithTag(mem, KESSVOR_TAG);
    x->ControlBusy = 0;
    return st;
}

}  // namespace kessvor
