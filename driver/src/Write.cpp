// The port's outgoing path and its events: writes and flushes with the write
// time-outs, the immediate character, purges, and the wait-mask machinery.
#include "Kessvor.h"

#include <cstring>

namespace kessvor {

namespace {

// Returns the write length for an IRP_MJ_WRITE request and 1 for any other major function, so the
// immediate character counts as one byte. A flush would also give 1, but GetNextWrite never
// subtracts a flush's length.
ULONG WriteLength(IRP* irp)
{
    IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
    return s->MajorFunction == IRP_MJ_WRITE ? s->Parameters.Write.Length : 1;
}

bool IsFlush(IRP* irp) { return IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_FLUSH_BUFFERS; }

// The flag is read under FlagsLock, so the result is only a snapshot and can change as soon as the
// lock is released.
bool SurpriseRemoving(PORT_EXTENSION* x)
{
    KIRQL old;
    KeAcquireSpinLock(&x->FlagsLock, &old);
    bool r = x->AcceptFlags & ACCEPT_SURPRISE_REMOVING;
    KeReleaseSpinLock(&x->FlagsLock, old);
    return r;
}

// Takes the OUT path's reference away from the current write and records how far it got:
// Information is the length minus the bytes still left. For example, a 100-byte write with 30 left
// reports 70. WriteBytesLeft is zeroed, so StartImmediate no longer sees a write in progress. A
// second grab finds REF_PATH already clear and changes nothing.
void GrabWrite(PORT_EXTENSION* x)
{
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    IRP* irp = x->CurrentWrite;
    if (irp && (RefMask(irp) & REF_PATH)) {
        irp->IoStatus.Information = WriteLength(irp) - x->WriteBytesLeft;
        x->WriteBytesLeft = 0;
        RefMask(irp) &= ~REF_PATH;
    }
    KeReleaseSpinLock(&x->ControlLock, old);
}

// Takes the path's reference from the immediate request and clears ImmediateInTransit, so that
// TransmitEmptyCheck and a later StartWrite stop treating the character as on its way.
void GrabImmediate(PORT_EXTENSION* x)
{
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    IRP* irp = x->CurrentImmediate;
    if (irp && (RefMask(irp) & REF_PATH)) {
        x->ImmediateInTransit = false;
        RefMask(irp) &= ~REF_PATH;
    }
    KeReleaseSpinLock(&x->ControlLock, old);
}

// Retires the current write or flush and makes the head of the queue current. A flush that reaches
// the head completes here at once, so a run of flushes is finished in a single call. Only when
// nothing follows is the transmit-empty event checked.
void GetNextWrite(PORT_EXTENSION* x, IRP** current, LIST_ENTRY* queue, IRP** next, bool completeCurrent)
{
    IRP* done = nullptr;
    for (;;) {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        IRP* old = *current;
        // Takes back the bytes this request added to the queued count; flushes are skipped here.
        if (old && !IsFlush(old)) x->TotalCharsQueued -= WriteLength(old);
        *next = nullptr;
        if (!IsListEmpty(queue)) {
            IRP* head = KM_CONTAINING_RECORD(RemoveHeadList(queue), IRP, ListEntry);
            // The request has left the queue, so it must no longer be cancellable through the
            // queue's cancel routine.
            IoSetCancelRoutine(head, nullptr);
            *current = head;
            *next = head;
        } else {
            *current = nullptr;
        }
        IoReleaseCancelSpinLock(irql);
        done = old;
        // Completion happens after the cancel spin lock is released, and only when the caller
        // asked for it or a flush was promoted on the previous pass.
        if (completeCurrent && done) {
            IoCompleteRequest(done);
            RequestDone(x);
        }
        // A flush at the head completes as soon as it gets there.
        if (*next && IsFlush(*next)) {
            (*next)->IoStatus.Status = STATUS_SUCCESS;
            (*next)->IoStatus.Information = 0;
            // Forces the flush that is now current to be completed on the next pass, even if the
            // caller passed false.
            completeCurrent = true;
            continue;
        }
        break;
    }
    // Checked only once the queue has run dry, because TransmitEmptyCheck itself requires an empty
    // queue and no current write.
    if (!*next) TransmitEmptyCheck(x);
}

// The immediate path has no queue, and StartImmediate refuses a second request, so there is never
// a next request. The queue and completeCurrent parameters are ignored and the request is always
// completed. The one character StartImmediate added to TotalCharsQueued is taken back here.
void GetNextImmediate(PORT_EXTENSION* x, IRP** current, LIST_ENTRY*, IRP** next, bool)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IRP* irp = *current;
    *current = nullptr;
    *next = nullptr;
    x->TotalCharsQueued -= 1;
    IoReleaseCancelSpinLock(irql);
    if (irp) {
        IoCompleteRequest(irp);
        RequestDone(x);
    }
    TransmitEmptyCheck(x);
}

// Binds the shared completion helper to the write fields. StartWrite is supplied so that a
// following queued request can be started.
void CompleteWriteWith(PORT_EXTENSION* x, ULONG_PTR refs, KIRQL irql, NTSTATUS status)
{
    TryToCompleteCurrent(x, refs, irql, status, &x->CurrentWrite, &x->WriteQueue, nullptr, &x->WriteTotalTimer,
                         StartWrite, GetNextWrite, GrabWrite);
}

// The immediate request gets no queue and no starter, since at most one exists at a time.
void CompleteImmediateWith(PORT_EXTENSION* x, ULONG_PTR refs, KIRQL irql, NTSTATUS status)
{
    TryToCompleteCurrent(x, refs, irql, status, &x->CurrentImmediate, nullptr, nullptr, &x->ImmediateTotalTimer,
                         nullptr, GetNextImmediate, GrabImmediate);
}

// A time-out or cancel of the write or the immediate character: when the OUT
// transfer carries that request's bytes, it is stopped and the reason recorded
// for its completion; otherwise the request's completion is queued already.
// Called with the cancel spin lock held; releases it.
void AbortOnWire(PORT_EXTENSION* x, int carrier, KIRQL cancelIrql, NTSTATUS why)
{
    // Chooses which abort flag and status field to set from the carrier being aborted.
    const bool immediate = carrier == OUT_CARRIER_IMMEDIATE;
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    // OnBulkOutComplete resets OutCarrier to none. Once the transfer has finished, this test fails
    // and nothing is aborted: that request's completion DPC is already queued.
    const bool onWire = x->OutCarrier == carrier;
    if (onWire) {
        (immediate ? x->ImmediateAbort : x->WriteAbort) = true;
        (immediate ? x->ImmediateStatus : x->WriteStatus) = why;
    }
    KeReleaseSpinLock(&x->ControlLock, old);
    // Both locks are released before CancelTransfer, so the transfer's completion routine can take
    // ControlLock.
    IoReleaseCancelSpinLock(cancelIrql);
    if (onWire) CancelTransfer(x, XFER_OUT);
}

// Queued by OnBulkOutComplete, or by StartWrite when the immediate character holds the OUT path.
// It completes the current write with whatever WriteStatus was recorded, and passes no reference
// bits of its own.
void WriteCompleteDpc(KDPC*, void* context, void*, void*)
{
    auto* x = static_cast<PORT_EXTENSION*>(context);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (x->CurrentWrite) {
        // Success, time-out and cancel complete through the grab; a transfer
        // error completes too, and the queue goes on with the next request.
        CompleteWriteWith(x, 0, irql, x->WriteStatus);
    } else {
        IoReleaseCancelSpinLock(irql);
    }
    // Runs on every path, including when no write is current any more.
    DpcCountDown(x);
}

void ImmediateCompleteDpc(KDPC*, void* context, void*, void*)
{
    auto* x = static_cast<PORT_EXTENSION*>(context);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (x->CurrentImmediate)
        CompleteImmediateWith(x, 0, irql, x->ImmediateStatus);
    else
        IoReleaseCancelSpinLock(irql);
    DpcCountDown(x);
}

// When the path still holds the write, the timer's reference is dropped and the transfer is
// stopped with STATUS_TIMEOUT; completion then arrives through OnBulkOutComplete and
// WriteCompleteDpc. When the path no longer holds it, the timer hands its reference to the
// completion helper, with the status already recorded.
void WriteTotalTimeoutDpc(KDPC*, void* context, void*, void*)
{
    auto* x = static_cast<PORT_EXTENSION*>(context);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IRP* irp = x->CurrentWrite;
    if (irp && (RefMask(irp) & REF_PATH)) {
        RefMask(irp) &= ~REF_TOTAL_TIMER;
        // Only a write that is on the wire is stopped there; otherwise its
        // completion is queued already.
        AbortOnWire(x, OUT_CARRIER_WRITE, irql, STATUS_TIMEOUT);
    } else if (irp) {
        // The completion DPC has already been queued with WriteStatus, so that same status is
        // passed here.
        CompleteWriteWith(x, REF_TOTAL_TIMER, irql, x->WriteStatus);
    } else {
        IoReleaseCancelSpinLock(irql);
    }
    DpcCountDown(x);
}

// Mirrors WriteTotalTimeoutDpc for the single immediate-character request.
void ImmediateTotalTimeoutDpc(KDPC*, void* context, void*, void*)
{
    auto* x = static_cast<PORT_EXTENSION*>(context);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IRP* irp = x->CurrentImmediate;
    if (irp && (RefMask(irp) & REF_PATH)) {
        RefMask(irp) &= ~REF_TOTAL_TIMER;
        AbortOnWire(x, OUT_CARRIER_IMMEDIATE, irql, STATUS_TIMEOUT);
    } else if (irp) {
        CompleteImmediateWith(x, REF_TOTAL_TIMER, irql, x->ImmediateStatus);
    } else {
        IoReleaseCancelSpinLock(irql);
    }
    DpcCountDown(x);
}

// The I/O manager calls a cancel routine holding the cancel spin lock at irp->CancelIrql, and that
// lock is passed on to be released. During surprise removal the write completes at once with
// STATUS_CANCELLED, without touching the OUT transfer.
void CancelCurrentWrite(DEVICE_OBJECT* device, IRP* irp)
{
    PORT_EXTENSION* x = Ext(device);
    if (SurpriseRemoving(x)) {
        CompleteWriteWith(x, REF_CANCEL, irp->CancelIrql, STATUS_CANCELLED);
        return;
    }
    RefMask(irp) &= ~REF_CANCEL;
    // The OUT transfer may be carrying the immediate character: cancelling it
    // for a write that is not on the wire would lose that one's completion.
    AbortOnWire(x, OUT_CARRIER_WRITE, irp->CancelIrql, STATUS_CANCELLED);
}

// No surprise-removal branch here: the transfer is stopped only if it is carrying the immediate
// character.
void CancelImmediate(DEVICE_OBJECT* device, IRP* irp)
{
    PORT_EXTENSION* x = Ext(device);
    RefMask(irp) &= ~REF_CANCEL;
    AbortOnWire(x, OUT_CARRIER_IMMEDIATE, irp->CancelIrql, STATUS_CANCELLED);
}

// Completes the wait after RaiseEventLocked or StartMask has filled the out word and set
// Information to sizeof(ULONG). It gives up the path's reference.
void WaitCompleteDpc(KDPC*, void* context, void*, void*)
{
    auto* x = static_cast<PORT_EXTENSION*>(context);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (x->PendingWait)
        TryToCompleteCurrent(x, REF_PATH, irql, STATUS_SUCCESS, &x->PendingWait, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr);
    else
        IoReleaseCancelSpinLock(irql);
    DpcCountDown(x);
}

// A null PendingWaitOut means an event already filled the out word and queued WaitCompleteDpc, so
// the wait finishes with success and that mask. Otherwise the pointer is withdrawn under
// ControlLock, so RaiseEventLocked can no longer write into the buffer.
void CancelWait(DEVICE_OBJECT* device, IRP* irp)
{
    PORT_EXTENSION* x = Ext(device);
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    bool delivered = x->PendingWaitOut == nullptr;
    ULONG_PTR refs = REF_CANCEL;
    if (!delivered) {
        x->PendingWaitOut = nullptr;
        irp->IoStatus.Information = 0;
        refs |= REF_PATH;  // no event will come for it now
    }
    KeReleaseSpinLock(&x->ControlLock, old);
    TryToCompleteCurrent(x, refs, irp->CancelIrql, delivered ? STATUS_SUCCESS : STATUS_CANCELLED, &x->PendingWait,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace

// Must run before any timer is set or DPC queued. Each DPC receives the extension as its context.
void InitWriteDpcs(PORT_EXTENSION* x)
{
    KeInitializeTimer(&x->WriteTotalTimer);
    KeInitializeTimer(&x->ImmediateTotalTimer);
    KeInitializeDpc(&x->WriteTotalDpc, WriteTotalTimeoutDpc, x);
    KeInitializeDpc(&x->ImmediateTotalDpc, ImmediateTotalTimeoutDpc, x);
    KeInitializeDpc(&x->WriteCompleteDpc, WriteCompleteDpc, x);
    KeInitializeDpc(&x->ImmediateCompleteDpc, ImmediateCompleteDpc, x);
    KeInitializeDpc(&x->WaitCompleteDpc, WaitCompleteDpc, x);
}

// ---- Events -------------------------------------------------------------------------------------

void RaiseEventLocked(PORT_EXTENSION* x, ULONG events)
{
    // Only events named in WaitMask are kept. For example, WaitMask RXCHAR|TXEMPTY with events
    // RXCHAR|RXFLAG adds just RXCHAR to HistoryMask.
    if (events & x->WaitMask) x->HistoryMask |= events & x->WaitMask;
    // The out word is held only while the wait is pending; test it first.
    if (x->PendingWaitOut && x->HistoryMask && x->PendingWait) {
        *x->PendingWaitOut = x->HistoryMask;
        // Delivered events are cleared from history so the next wait starts fresh. The null out
        // pointer tells CancelWait and StartMask that this wait has already been answered.
        x->HistoryMask = 0;
        x->PendingWaitOut = nullptr;
        x->PendingWait->IoStatus.Information = sizeof(ULONG);
        QueueDpc(x, &x->WaitCompleteDpc);
    }
}

// Wrapper for callers that do not hold ControlLock.
void RaiseEvent(PORT_EXTENSION* x, ULONG events)
{
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    RaiseEventLocked(x, events);
    KeReleaseSpinLock(&x->ControlLock, old);
}

// Returns false when the byte was consumed as an XON or XOFF character under automatic transmit
// flow control, and true otherwise. It takes no lock itself, while RaiseEvent shows
// RaiseEventLocked running under ControlLock.
bool HandleFlowAndEvents(PORT_EXTENSION* x, UCHAR byte)
{
    if (x->HandFlow.FlowReplace & SERIAL_AUTO_TRANSMIT) {
        // XOFF is tested before XON, so if both are set to the same byte it always holds the
        // transmitter.
        if (byte == x->Chars.XoffChar) {
            x->TxHoldReasons |= SERIAL_TX_WAITING_FOR_XON;
            return false;
        }
        if (byte == x->Chars.XonChar) {
            x->TxHoldReasons &= ~SERIAL_TX_WAITING_FOR_XON;
            return false;
        }
    }
    if (x->WaitMask) {
        ULONG ev = 0;
        if (x->WaitMask & SERIAL_EV_RXCHAR) ev |= SERIAL_EV_RXCHAR;
        // RXFLAG is raised only when the byte equals EventChar; RXCHAR is raised for every byte
        // that gets this far.
        if ((x->WaitMask & SERIAL_EV_RXFLAG) && byte == x->Chars.EventChar) ev |= SERIAL_EV_RXFLAG;
        if (ev) RaiseEventLocked(x, ev);
    }
    return true;
}

// Takes the cancel spin lock before ControlLock, the same order StartWrite and StartMask use.
// TXEMPTY is raised once per emptying: TransmitterEmptied is set by a successful send in
// OnBulkOutComplete and cleared here and in StartMask.
void TransmitEmptyCheck(PORT_EXTENSION* x)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    if (IsListEmpty(&x->WriteQueue) && !x->CurrentWrite && !x->ImmediateInTransit && x->TransmitterEmptied) {
        x->TransmitterEmptied = false;
        RaiseEventLocked(x, SERIAL_EV_TXEMPTY);
    }
    KeReleaseSpinLock(&x->ControlLock, old);
    IoReleaseCancelSpinLock(irql);
}

// ---- Bulk OUT completion --------------------------------------------------------------------------

void OnBulkOutComplete(PORT_EXTENSION* x, NTSTATUS status, LONG urbStatus, ULONG sent)
{
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    KDPC* queue = nullptr;
    bool sendMore = false;
    // The transfer is over, so an abort arriving from now on finds no carrier and does nothing to
    // it.
    x->OutCarrier = OUT_CARRIER_NONE;
    // A requested abort takes precedence over the transfer's own status. The write's abort is
    // checked before the immediate character's.
    if (x->WriteAbort) {
        x->WriteAbort = false;
        queue = &x->WriteCompleteDpc;
    } else if (x->ImmediateAbort) {
        x->ImmediateAbort = false;
        queue = &x->ImmediateCompleteDpc;
    } else if (!NT_SUCCESS(status) || urbStatus != USBD_STATUS_SUCCESS) {
        // A URB that failed while the request itself succeeded is a failed
        // transfer too; leaving it unanswered would hang the write.
        NTSTATUS st = NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
        // A cancelled transfer is not flagged as a USB error in ErrorWord.
        if (st != STATUS_CANCELLED) x->ErrorWord |= SERIAL_ERROR_USB;
        // The failure is charged to the immediate character if it was in transit, and otherwise to
        // the write.
        if (x->ImmediateInTransit) {
            x->ImmediateStatus = st;
            queue = &x->ImmediateCompleteDpc;
        } else {
            x->WriteStatus = st;
            queue = &x->WriteCompleteDpc;
        }
    } else if (x->ImmediateInTransit) {
        x->ImmediateStatus = STATUS_SUCCESS;
        x->ImmediateInTransit = false;
        x->TransmitterEmptied = true;
        queue = &x->ImmediateCompleteDpc;
    } else if (x->CurrentWrite) {
        // The count is clamped so WriteBytesLeft cannot wrap. For example, 10 bytes left with 64
        // reported sent counts as 10.
        sent = std::min(sent, x->WriteBytesLeft);
        x->Stats.TransmittedCount += sent;
        x->WritePosition += sent;
        x->WriteBytesLeft -= sent;
        x->TransmitterEmptied = true;
        if (x->WriteBytesLeft) {
            sendMore = true;
            // The OUT path stays claimed for the write between chunks, so StartImmediate sees
            // WriteBytesLeft nonzero and does not send.
            x->OutCarrier = OUT_CARRIER_WRITE;  // the next chunk follows at once
        } else {
            x->CurrentWrite->IoStatus.Information = WriteLength(x->CurrentWrite);
            x->WriteStatus = STATUS_SUCCESS;
            queue = &x->WriteCompleteDpc;
        }
    }
    // Position and length are copied under the lock, so SendBulkOut can run outside it with
    // consistent values.
    UCHAR* pos = x->WritePosition;
    ULONG left = x->WriteBytesLeft;
    KeReleaseSpinLock(&x->ControlLock, old);
    if (queue) QueueDpc(x, queue);
    if (sendMore) SendBulkOut(x, pos, left);
}

// ---- Writes ---------------------------------------------------------------------------------------------

NTSTATUS StartWrite(PORT_EXTENSION* x)
{
    // Works through CurrentWrite in a loop. A flush, or a write already cancelled, is completed at
    // once through GetNextWrite, and the next request is tried. It returns STATUS_PENDING if the
    // first request was started, and otherwise the first request's own status.
    NTSTATUS first = STATUS_PENDING;
    bool isFirst = true;
    for (;;) {
        IRP* irp = x->CurrentWrite;
        NTSTATUS status = STATUS_SUCCESS;
        if (!IsFlush(irp)) {
            KIRQL old;
            KeAcquireSpinLock(&x->ControlLock, &old);
            SERIAL_TIMEOUTS t = x->Timeouts;
            KeReleaseSpinLock(&x->ControlLock, old);
            ULONG len = WriteLength(irp);
            // A total time-out applies when either the multiplier or the constant is nonzero.
            bool useTotal = t.WriteTotalTimeoutMultiplier || t.WriteTotalTimeoutConstant;
            unsigned long long totalMs =
                (unsigned long long)len * t.WriteTotalTimeoutMultiplier + t.WriteTotalTimeoutConstant;
            KIRQL irql;
            IoAcquireCancelSpinLock(&irql);
            // Cancel was already set before a cancel routine could be installed, so the write
            // fails with STATUS_CANCELLED here.
            if (irp->Cancel) {
                IoReleaseCancelSpinLock(irql);
                status = STATUS_CANCELLED;
                irp->IoStatus.Information = 0;
            } else {
                irp->IoStatus.Status = STATUS_PENDING;
                IoMarkIrpPending(irp);
                // The write starts holding both the cancel and the path references; the timer
                // reference is added only when a timer is set.
                RefMask(irp) = REF_CANCEL | REF_PATH;
                IoSetCancelRoutine(irp, CancelCurrentWrite);
                if (useTotal) {
                    RefMask(irp) |= REF_TOTAL_TIMER;
                    SetTimerCounted(x, &x->WriteTotalTimer, RelativeTimeoutMs(totalMs), &x->WriteTotalDpc);
                }
                KeAcquireSpinLock(&x->ControlLock, &old);
                x->WriteAbort = false;
                x->WriteBytesLeft = len;
                x->WritePosition = static_cast<UCHAR*>(irp->SystemBuffer);
                // While the immediate character is in transit, the write is not sent at all. It is
                // completed through WriteCompleteDpc with STATUS_TIMEOUT and Information 0.
                bool immediateBusy = x->ImmediateInTransit;
                if (immediateBusy)
                    x->WriteStatus = STATUS_TIMEOUT;
                else
                    x->OutCarrier = OUT_CARRIER_WRITE;
                UCHAR* pos = x->WritePosition;
                KeReleaseSpinLock(&x->ControlLock, old);
                IoReleaseCancelSpinLock(irql);
                if (immediateBusy) {
                    irp->IoStatus.Information = 0;
                    QueueDpc(x, &x->WriteCompleteDpc);
                } else {
                    SendBulkOut(x, pos, len);
                }
                // The write now occupies the OUT path, so later queued requests wait for its
                // completion to start them.
                return isFirst ? STATUS_PENDING : first;
            }
        }
        irp->IoStatus.Status = status;
        if (isFirst) first = status;
        isFirst = false;
        IRP* next = nullptr;
        GetNextWrite(x, &x->CurrentWrite, &x->WriteQueue, &next, true);
        if (!next) return first;
    }
}

// Writes are refused outright when IsReadWriteRefused says so. A zero-length write completes at
// once without being queued.
NTSTATUS DispatchWrite(DEVICE_OBJECT* device, IRP* irp)
{
    PORT_EXTENSION* x = Ext(device);
    if (IsReadWriteRefused(x)) return CompleteRequest(nullptr, irp, STATUS_ACCESS_DENIED, 0);
    if (NTSTATUS admitted = AdmitRequest(x, irp); admitted != STATUS_SUCCESS) return admitted;
    irp->IoStatus.Information = 0;
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Write.Length == 0) return CompleteRequest(x, irp, STATUS_SUCCESS);
    return StartOrQueue(x, irp, &x->WriteQueue, &x->CurrentWrite, StartWrite);
}

// Flushes skip the read/write refusal check. They join the write queue, so they complete only on
// reaching its head, after every earlier write.
NTSTATUS DispatchFlushBuffers(DEVICE_OBJECT* device, IRP* irp)
{
    PORT_EXTENSION* x = Ext(device);
    if (NTSTATUS admitted = AdmitRequest(x, irp); admitted != STATUS_SUCCESS) return admitted;
    irp->IoStatus.Information = 0;
    return StartOrQueue(x, irp, &x->WriteQueue, &x->CurrentWrite, StartWrite);
}

// ---- Immediate character -----------------------------------------------------------------------------

NTSTATUS StartImmediate(PORT_EXTENSION* x, IRP* irp)
{
    // Only one immediate character may be outstanding; a second one fails with
    // STATUS_INVALID_PARAMETER while the first is current.
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (x->CurrentImmediate) {
        IoReleaseCancelSpinLock(irql);
        return CompleteRequest(x, irp, STATUS_INVALID_PARAMETER);
    }
    if (irp->Cancel) {
        IoReleaseCancelSpinLock(irql);
        return CompleteRequest(x, irp, STATUS_CANCELLED);
    }
    x->CurrentImmediate = irp;
    // Counted as one queued character; GetNextImmediate takes it back.
    x->TotalCharsQueued += 1;
    irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(irp);
    RefMask(irp) = REF_PATH | REF_CANCEL;
    IoSetCancelRoutine(irp, CancelImmediate);
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    SERIAL_TIMEOUTS t = x->Timeouts;
    x->ImmediateInTransit = true;
    // The byte is copied into ImmediateChar, and that copy is what SendBulkOut is given.
    x->ImmediateChar = *static_cast<UCHAR*>(irp->SystemBuffer);
    x->ImmediateAbort = false;
    // A write with bytes left holds the OUT path. The character is then not sent, and it completes
    // through the DPC with STATUS_TIMEOUT.
    bool writeBusy = x->WriteBytesLeft != 0;
    if (writeBusy)
        x->ImmediateStatus = STATUS_TIMEOUT;
    else
        x->OutCarrier = OUT_CARRIER_IMMEDIATE;
    KeReleaseSpinLock(&x->ControlLock, old);
    if (t.WriteTotalTimeoutMultiplier || t.WriteTotalTimeoutConstant) {
        RefMask(irp) |= REF_TOTAL_TIMER;
        // The time-out covers a single byte: multiplier plus constant. For example, 10 and 50 give
        // 60 ms.
        unsigned long long ms = (unsigned long long)t.WriteTotalTimeoutMultiplier + t.WriteTotalTimeoutConstant;
        SetTimerCounted(x, &x->ImmediateTotalTimer, RelativeTimeoutMs(ms), &x->ImmediateTotalDpc);
    }
    IoReleaseCancelSpinLock(irql);
    if (writeBusy)
        QueueDpc(x, &x->ImmediateCompleteDpc);
    else
        SendBulkOut(x, &x->ImmediateChar, 1);
    return STATUS_PENDING;
}

// ---- Purge ----------------------------------------------------------------------------------------------

NTSTATUS StartPurge(PORT_EXTENSION* x)
{
    // Applies each purge flag in turn and always reports success, continuing with further queued
    // purges through GetNextRequest.
    NTSTATUS first = STATUS_SUCCESS;
    for (;;) {
        IRP* irp = x->CurrentPurge;
        ULONG mask;
        std::memcpy(&mask, irp->SystemBuffer, sizeof mask);
        // Write requests are aborted before read requests, and the receive ring is cleared after
        // both.
        if (mask & SERIAL_PURGE_TXABORT) KillAllInQueue(x, &x->WriteQueue, &x->CurrentWrite);
        if (mask & SERIAL_PURGE_RXABORT) KillAllInQueue(x, &x->ReadQueue, &x->CurrentRead);
        if (mask & SERIAL_PURGE_RXCLEAR) PurgeReceiveRing(x);
        irp->IoStatus.Status = STATUS_SUCCESS;
        irp->IoStatus.Information = 0;
        IRP* next = nullptr;
        GetNextRequest(x, &x->CurrentPurge, &x->PurgeQueue, &next, true);
        if (!next) return first;
    }
}

// ---- Wait mask --------------------------------------------------------------------------------------------

NTSTATUS StartMask(PORT_EXTENSION* x)
{
    // Handles IOCTL_SERIAL_SET_WAIT_MASK and treats every other code reaching it as a wait on the
    // mask. Its return value follows the same first-request rule as StartWrite.
    NTSTATUS first = STATUS_PENDING;
    bool isFirst = true;
    for (;;) {
        IRP* irp = x->CurrentMask;
        ULONG code = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode;
        NTSTATUS status = STATUS_SUCCESS;
        bool keep = false;  // became the pending wait
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        KIRQL old;
        KeAcquireSpinLock(&x->ControlLock, &old);
        if (code == IOCTL_SERIAL_SET_WAIT_MASK) {
            ULONG mask;
            std::memcpy(&mask, irp->SystemBuffer, sizeof mask);
            // Setting a new mask answers any undelivered wait at once with an empty event mask.
            if (x->PendingWait && x->PendingWaitOut) {
                *x->PendingWaitOut = 0;
                x->PendingWaitOut = nullptr;
                x->PendingWait->IoStatus.Information = sizeof(ULONG);
                QueueDpc(x, &x->WaitCompleteDpc);
            }
            // History keeps only the events that the new mask still names.
            x->HistoryMask &= mask;
            x->WaitMask = mask;
            irp->IoStatus.Information = 0;
        } else if (x->WaitMask == 0 || x->PendingWait) {
            status = STATUS_INVALID_PARAMETER;
        } else if (irp->Cancel) {
            status = STATUS_CANCELLED;
        } else if (x->HistoryMask) {
            ULONG h = x->HistoryMask;
            x->HistoryMask = 0;
            std::memcpy(irp->SystemBuffer, &h, sizeof h);
            irp->IoStatus.Information = sizeof h;
        } else {
            // TransmitterEmptied is cleared so that TXEMPTY fires only after a send completes
            // during this wait.
            x->TransmitterEmptied = false;
            x->PendingWait = irp;
            x->PendingWaitOut = static_cast<ULONG*>(irp->SystemBuffer);
            irp->IoStatus.Status = STATUS_PENDING;
            IoMarkIrpPending(irp);
            RefMask(irp) = REF_PATH | REF_CANCEL;
            IoSetCancelRoutine(irp, CancelWait);
            keep = true;
        }
        KeReleaseSpinLock(&x->ControlLock, old);
        IoReleaseCancelSpinLock(irql);
        if (!keep) irp->IoStatus.Status = status;
        if (isFirst) first = keep ? STATUS_PENDING : status;
        isFirst = false;
        IRP* next = nullptr;
        // A wait that became pending is not completed here; it stays in PendingWait until an
        // event, a mask change or a cancel.
        GetNextRequest(x, &x->CurrentMask, &x->MaskQueue, &next, !keep);
        if (!next) return first;
    }
}

}  // namespace kessvor
