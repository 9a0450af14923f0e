// The port's data path towards programs: open and close, the receive ring the
// bulk IN transfer fills, reads with the serial read time-outs, and the queue
// mechanics every queued request shares.
#include "Kessvor.h"

#include <cstring>

namespace kessvor {

namespace {

// Returns the byte length a write or read asks for, and 0 for any other request, so only those two
// kinds carry a length.
ULONG RequestLength(IRP* irp)
{
    IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
    if (s->MajorFunction == IRP_MJ_WRITE) return s->Parameters.Write.Length;
    if (s->MajorFunction == IRP_MJ_READ) return s->Parameters.Read.Length;
    return 0;
}

bool IsIoctl(IRP* irp, ULONG code)
{
    IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
    return s->MajorFunction == IRP_MJ_DEVICE_CONTROL && s->Parameters.DeviceIoControl.IoControlCode == code;
}

// What a request counts towards the characters queued for output.
ULONG OutputCharge(IRP* irp)
{
    // A write counts its whole length, and an immediate-character or XOFF-counter request counts
    // one character. The same charge is added in StartOrQueue and taken off again by CancelQueued
    // or by the early-cancel path, so all of these must keep using this one function.
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_WRITE) return RequestLength(irp);
    if (IsIoctl(irp, IOCTL_SERIAL_IMMEDIATE_CHAR) || IsIoctl(irp, IOCTL_SERIAL_XOFF_COUNTER)) return 1;
    return 0;
}

void FreeQueueSizeBuffer(IRP* irp)
{
    // A set-queue-size request holds a pool buffer in Type3InputBuffer. It is freed here with the
    // driver's tag when the request ends without reaching ResizeRing, and the slot is cleared so a
    // second call frees nothing.
    if (!IsIoctl(irp, IOCTL_SERIAL_SET_QUEUE_SIZE)) return;
    auto& buf = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.Type3InputBuffer;
    if (buf) ExFreePoolWithTag(buf, KESSVOR_TAG);
    buf = nullptr;
}

// Takes bytes from the ring into the read's buffer. Control lock held.
void TakeFromRing(PORT_EXTENSION* x, IRP* irp)
{
    // Copies the lesser of the bytes held and the bytes still wanted, in at most two pieces.
    // Example: ring of 128, head at offset 120, 20 held, 15 wanted. Then toEnd is 8 and first is
    // 8, so 8 bytes come from the end and 7 from the base. The head moves to base+7 and RingCount
    // drops to 5.
    ULONG n = std::min(x->RingCount, x->ReadBytesNeeded);
    if (n == 0) return;
    // The destination starts after the bytes the read already holds, so repeated calls append.
    UCHAR* dst = static_cast<UCHAR*>(irp->SystemBuffer) + irp->IoStatus.Information;
    ULONG toEnd = ULONG(x->RingBase + x->RingSize - x->RingFirst);
    ULONG first = std::min(n, toEnd);
    std::memcpy(dst, x->RingFirst, first);
    std::memcpy(dst + first, x->RingBase, n - first);
    // When the first piece reached the end of the ring, the head wraps to the base plus the second
    // piece. If n equals toEnd exactly, it lands on the base itself.
    x->RingFirst = (first == toEnd) ? x->RingBase + (n - first) : x->RingFirst + first;
    x->RingCount -= n;
    irp->IoStatus.Information += n;
    x->ReadBytesNeeded -= n;
}

void EmptyRingLocked(PORT_EXTENSION* x)
{
    // Points reception back at an empty ring. With no ring allocated, LastSlot becomes null and
    // PutReceivedByte drops every byte because RingBase is null. Callers hold the control lock.
    x->TargetIsRing = true;
    x->RingCount = 0;
    x->RingFirst = x->RingBase;
    x->CurrentSlot = x->RingBase;
    x->LastSlot = x->RingBase ? x->RingBase + x->RingSize - 1 : nullptr;
}

void GrabReadFromReceive(PORT_EXTENSION* x)
{
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    IRP* irp = x->CurrentRead;
    // While reception writes straight into the read's buffer, the bytes it holds are CurrentSlot
    // minus the buffer start. Taking the read back onto the ring ends the receive path's hold on
    // it, so its REF_PATH bit goes.
    if (irp && !x->TargetIsRing) {
        irp->IoStatus.Information = ULONG_PTR(x->CurrentSlot - static_cast<UCHAR*>(irp->SystemBuffer));
        EmptyRingLocked(x);
        RefMask(irp) &= ~REF_PATH;
    }
    KeReleaseSpinLock(&x->ControlLock, old);
}

void CompleteReadWith(PORT_EXTENSION* x, ULONG_PTR refs, KIRQL irql, NTSTATUS status)
{
    // Binds the read queue's fields to the shared completion logic. GrabReadFromReceive runs
    // inside it after the caller's own reference bits are cleared.
    TryToCompleteCurrent(x, refs, irql, status, &x->CurrentRead, &x->ReadQueue, &x->ReadIntervalTimer,
                         &x->ReadTotalTimer, StartRead, GetNextRequest, GrabReadFromReceive);
}

void CancelCurrentRead(DEVICE_OBJECT* device, IRP* irp)
{
    PORT_EXTENSION* x = Ext(device);
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    // Marking the cancel lets an interval DPC already under way stand down. CancelIrql carries the
    // cancel spin lock the routine is entered with, and TryToCompleteCurrent releases it.
    x->CountedAtLastCheck = READ_MARK_CANCEL;
    KeReleaseSpinLock(&x->ControlLock, old);
    CompleteReadWith(x, REF_CANCEL, irp->CancelIrql, STATUS_CANCELLED);
}

void ReadCompleteDpc(KDPC*, void* context, void*, void*)
{
    auto* x = static_cast<PORT_EXTENSION*>(context);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // Queued by PutReceivedByte when the read's buffer is full. By then reception is back on the
    // ring, so this DPC only gives up REF_PATH. DpcCountDown runs on every path, including when no
    // read is current.
    if (x->CurrentRead) {
        KIRQL old;
        KeAcquireSpinLock(&x->ControlLock, &old);
        x->CountedAtLastCheck = READ_MARK_COMPLETE;
        KeReleaseSpinLock(&x->ControlLock, old);
        CompleteReadWith(x, REF_PATH, irql, STATUS_SUCCESS);
    } else {
        IoReleaseCancelSpinLock(irql);
    }
    DpcCountDown(x);
}

void ReadTotalTimeoutDpc(KDPC*, void* context, void*, void*)
{
    auto* x = static_cast<PORT_EXTENSION*>(context);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (x->CurrentRead) {
        KIRQL old;
        KeAcquireSpinLock(&x->ControlLock, &old);
        x->CountedAtLastCheck = READ_MARK_TOTAL;
        KeReleaseSpinLock(&x->ControlLock, old);
        // A total time-out reports STATUS_TIMEOUT. TryToCompleteCurrent turns this into success
        // when the read already holds its full length.
        CompleteReadWith(x, REF_TOTAL_TIMER, irql, STATUS_TIMEOUT);
    } else {
        IoReleaseCancelSpinLock(irql);
    }
    DpcCountDown(x);
}

void ReadIntervalTimeoutDpc(KDPC*, void* context, void*, void*)
{
    auto* x = static_cast<PORT_EXTENSION*>(context);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    if (!x->CurrentRead) {
        IoReleaseCancelSpinLock(irql);
        DpcCountDown(x);
        return;
    }
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    // CountedAtLastCheck either holds a READ_MARK value set by another completing path, or the
    // byte count at the last check. A 0 means no byte has come since the read was armed, and then
    // the interval clock is not yet running.
    LONG mark = x->CountedAtLastCheck;
    bool rearm = false;
    bool timedOut = false;
    LONGLONG now = KeQueryInterruptTime();
    // Another path is completing the read, so this DPC just clears its own reference bit.
    if (mark == READ_MARK_TOTAL || mark == READ_MARK_COMPLETE || mark == READ_MARK_CANCEL) {
        // Another path is completing the read; take our reference off.
    } else if (mark == 0) {
        if (x->ReceivedSinceCheck) {
            x->CountedAtLastCheck = LONG(x->ReceivedSinceCheck);
            x->ReceivedSinceCheck = 0;
            x->LastByteTime = now;
        }
        rearm = true;
    } else if (x->ReceivedSinceCheck) {
        x->CountedAtLastCheck = LONG(x->ReceivedSinceCheck);
        x->ReceivedSinceCheck = 0;
        x->LastByteTime = now;
        rearm = true;
    } else if (now - x->LastByteTime >= x->IntervalTime) {
        timedOut = true;
    } else {
        rearm = true;
    }
    KeReleaseSpinLock(&x->ControlLock, old);

    if (rearm) {
        // The timer is rearmed before the cancel spin lock is released, so a completer that runs
        // afterwards sees it set and can try to cancel it.
        SetTimerCounted(x, &x->ReadIntervalTimer, *x->IntervalStep, &x->ReadIntervalDpc);
        IoReleaseCancelSpinLock(irql);
    } else {
        // Only the call that clears the last reference bit sets the status. So when another path
        // marked the read, the interval DPC passes on that path's status: timeout for the total
        // timer, success for a full buffer, cancelled for a cancel.
        NTSTATUS st = timedOut                     ? STATUS_TIMEOUT
                      : mark == READ_MARK_TOTAL    ? STATUS_TIMEOUT
                      : mark == READ_MARK_COMPLETE ? STATUS_SUCCESS
                                                   : STATUS_CANCELLED;
        CompleteReadWith(x, REF_INT_TIMER, irql, st);
    }
    DpcCountDown(x);
}

// Resize of the ring by a set-queue-size request at the head of the read queue.
void ResizeRing(PORT_EXTENSION* x, IRP* irp)
{
    auto* req = static_cast<SERIAL_QUEUE_SIZE*>(irp->SystemBuffer);
    // The new buffer is taken out of Type3InputBuffer and the slot is cleared, so
    // FreeQueueSizeBuffer will not free it a second time.
    auto& newBuf = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.Type3InputBuffer;
    auto* fresh = static_cast<UCHAR*>(newBuf);
    newBuf = nullptr;
    if (!fresh) return;
    UCHAR* old = nullptr;
    KIRQL o;
    KeAcquireSpinLock(&x->ControlLock, &o);
    // The ring only grows, and only while reception targets the ring. Otherwise the prepared
    // buffer is freed unused.
    if (req->InSize > x->RingSize && x->TargetIsRing) {
        ULONG n = x->RingCount;
        // The held bytes are copied to the start of the new buffer with the wrap removed. Example:
        // 20 bytes held with the head at offset 120 of 128 give 8 plus 12 bytes at fresh[0..20),
        // and CurrentSlot becomes fresh+20.
        if (n) {
            ULONG toEnd = ULONG(x->RingBase + x->RingSize - x->RingFirst);
            ULONG first = std::min(n, toEnd);
            std::memcpy(fresh, x->RingFirst, first);
            std::memcpy(fresh + first, x->RingBase, n - first);
        }
        old = x->RingBase;
        x->RingBase = fresh;
        x->RingSize = req->InSize;
        x->RingFirst = fresh;
        x->CurrentSlot = fresh + n;
        if (x->RingCount == x->RingSize) x->CurrentSlot = fresh;
        x->LastSlot = fresh + x->RingSize - 1;
        SetRingLimits(x);
        fresh = nullptr;
    }
    KeReleaseSpinLock(&x->ControlLock, o);
    // Both frees happen after the control lock is released.
    if (old) ExFreePoolWithTag(old, KESSVOR_TAG);
    if (fresh) ExFreePoolWithTag(fresh, KESSVOR_TAG);
}

ULONG RingSizeForSystem(UCHAR** buffer)
{
    static const ULONG large[] = {4u * 1024 * 1024, 1024, 128};
    static const ULONG medium[] = {1024, 128};
    static const ULONG small[] = {128};
    const ULONG* sizes = small;
    int count = 1;
    // Tries sizes from the largest allowed for the system size down, and keeps the first
    // allocation that succeeds. For example, a medium system tries 1024 bytes and then 128. If all
    // of them fail, it returns 0 with *buffer null.
    switch (MmQuerySystemSize()) {
    case MmLargeSystem:
        sizes = large;
        count = 3;
        break;
    case MmMediumSystem:
        sizes = medium;
        count = 2;
        break;
    default: break;
    }
    for (int i = 0; i < count; ++i) {
        *buffer = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, sizes[i], KESSVOR_TAG));
        if (*buffer) return sizes[i];
    }
    return 0;
}

void FreeRing(PORT_EXTENSION* x)
{
    UCHAR* ring = nullptr;
    KIRQL old;
    // The ring is detached under the lock and freed outside it. Reception that comes in between
    // sees a null RingBase and drops its bytes.
    KeAcquireSpinLock(&x->ControlLock, &old);
    ring = x->RingBase;
    x->RingBase = nullptr;
    x->RingSize = 0;
    EmptyRingLocked(x);
    KeReleaseSpinLock(&x->ControlLock, old);
    if (ring) ExFreePoolWithTag(ring, KESSVOR_TAG);
}

}  // namespace

void SetRingLimits(PORT_EXTENSION* x)
{
    // The limits follow the ring size. Example: a 1024-byte ring gives Mark8125 = 64 + 768 = 832,
    // XoffLimit 128 and XonLimit 512. The flow-control copies in HandFlow track these values.
    x->Mark8125 = x->RingSize / 16 + (x->RingSize / 4) * 3;
    x->XoffLimit = LONG(x->RingSize / 8);
    x->XonLimit = LONG(x->RingSize / 2);
    x->HandFlow.XoffLimit = x->XoffLimit;
    x->HandFlow.XonLimit = x->XonLimit;
}

bool IsReadWriteRefused(PORT_EXTENSION* x)
{
    KIRQL old;
    KeAcquireSpinLock(&x->StateLock, &old);
    int st = x->DeviceState;
    bool armed = x->IdleArmed;
    KeReleaseSpinLock(&x->StateLock, old);
    // The state and IdleArmed are read under one lock hold so they match. Reads and writes are
    // refused while suspended, while an idle request is out, or while the device is working but
    // idle is armed, as StartIdle leaves it.
    return st == DEVICE_STATE_SUSPENDED || st == DEVICE_STATE_IDLE_REQUESTED || (st == DEVICE_STATE_WORKING && armed);
}

NTSTATUS AdmitRequest(PORT_EXTENSION* x, IRP* irp, bool errorExempt)
{
    NTSTATUS gate = RequestGate(x, irp);
    // A gate result of STATUS_PENDING means the gate now holds the request. Any other failure
    // completes it here. STATUS_SUCCESS means the caller still owns the request and must queue or
    // complete it.
    if (gate == STATUS_PENDING) return gate;
    if (gate != STATUS_SUCCESS) return CompleteRequest(x, irp, gate);
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    bool usbError = x->ErrorWord & SERIAL_ERROR_USB;
    KeReleaseSpinLock(&x->ControlLock, old);
    // Once SERIAL_ERROR_USB is in ErrorWord, requests are failed as cancelled unless the caller
    // exempts them.
    if (usbError && !errorExempt) return CompleteRequest(x, irp, STATUS_CANCELLED);
    return STATUS_SUCCESS;
}

// ---- Queues ---------------------------------------------------------------------------------------

void CancelQueued(DEVICE_OBJECT* device, IRP* irp)
{
    PORT_EXTENSION* x = Ext(device);
    // Runs with the cancel spin lock held. The output charge and any queue-size buffer are undone
    // before the lock is dropped at the request's CancelIrql, and the request is completed after
    // that.
    RemoveEntryList(&irp->ListEntry);
    x->TotalCharsQueued -= OutputCharge(irp);
    FreeQueueSizeBuffer(irp);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    CompleteRequest(x, irp, STATUS_CANCELLED, 0);
}

NTSTATUS StartOrQueue(PORT_EXTENSION* x, IRP* irp, LIST_ENTRY* queue, IRP** current, StartRoutine start)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The charge is added before the queue is checked, so a request that starts at once is counted
    // too.
    x->TotalCharsQueued += OutputCharge(irp);
    // With nothing queued and nothing current, the request becomes current, and the start routine
    // runs after the lock is released. Its status is what the dispatch returns.
    if (IsListEmpty(queue) && !*current) {
        *current = irp;
        IoReleaseCancelSpinLock(irql);
        return start(x);
    }
    // A request cancelled before it could be queued would never see its cancel routine, so it is
    // finished here with its charge removed.
    if (irp->Cancel) {
        x->TotalCharsQueued -= OutputCharge(irp);
        IoReleaseCancelSpinLock(irql);
        FreeQueueSizeBuffer(irp);
        return CompleteRequest(x, irp, STATUS_CANCELLED, 0);
    }
    irp->IoStatus.Status = STATUS_PENDING;
    IoMarkIrpPending(irp);
    InsertTailList(queue, &irp->ListEntry);
    IoSetCancelRoutine(irp, CancelQueued);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

void GetNextRequest(PORT_EXTENSION* x, IRP** current, LIST_ENTRY* queue, IRP** next, bool completeCurrent)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IRP* old = *current;
    *next = nullptr;
    if (!IsListEmpty(queue)) {
        // The new head's cancel routine is cleared under the cancel lock, so a cancel can no
        // longer remove it from a queue it has left.
        IRP* head = KM_CONTAINING_RECORD(RemoveHeadList(queue), IRP, ListEntry);
        IoSetCancelRoutine(head, nullptr);
        *current = head;
        *next = head;
    } else {
        *current = nullptr;
    }
    IoReleaseCancelSpinLock(irql);
    // The old current is completed outside the lock, with whatever status the caller left in
    // IoStatus. A non-null next tells the caller to start it.
    if (completeCurrent && old) {
        IoCompleteRequest(old);
        RequestDone(x);
    }
}

void TryToCompleteCurrent(PORT_EXTENSION* x, ULONG_PTR refsToClear, KIRQL cancelIrql, NTSTATUS status, IRP** current,
                          LIST_ENTRY* queue, KTIMER* intervalTimer, KTIMER* totalTimer, StartRoutine start,
                          GetNextRoutine getNext, GrabRoutine grab)
{
    // Entered with the cancel spin lock held at cancelIrql, and releases it on every path.
    IRP* irp = *current;
    if (!irp) {
        IoReleaseCancelSpinLock(cancelIrql);
        return;
    }
    // Each holder of the request has a RefMask bit: the receive path, the cancel routine, and each
    // timer. The caller clears its own bit, then removes every other holder it can stop. Example:
    // a read with both timers is cancelled. The cancel routine clears REF_CANCEL, grab clears
    // REF_PATH, and the total timer is cancelled. The interval timer cannot be cancelled, so its
    // bit stays and its DPC later completes the read with STATUS_CANCELLED.
    RefMask(irp) &= ~refsToClear;
    if (grab) grab(x);
    if ((RefMask(irp) & REF_CANCEL) && IoSetCancelRoutine(irp, nullptr)) RefMask(irp) &= ~REF_CANCEL;
    if (intervalTimer && (RefMask(irp) & REF_INT_TIMER) && CancelTimerCounted(x, intervalTimer))
        RefMask(irp) &= ~REF_INT_TIMER;
    if (totalTimer && (RefMask(irp) & REF_TOTAL_TIMER) && CancelTimerCounted(x, totalTimer))
        RefMask(irp) &= ~REF_TOTAL_TIMER;
    if (RefMask(irp)) {
        IoReleaseCancelSpinLock(cancelIrql);
        return;  // the last holder completes it
    }
    // A request ended by cancel or time-out keeps the bytes it already holds.
    // A read that holds every byte it asked for has not timed out, even when
    // a timer of its let go of it last.
    IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
    // A read that times out but already holds every byte it asked for is reported as successful.
    if (status == STATUS_TIMEOUT && s->MajorFunction == IRP_MJ_READ &&
        irp->IoStatus.Information == s->Parameters.Read.Length)
        status = STATUS_SUCCESS;
    irp->IoStatus.Status = status;
    // With a getNext routine, completion goes through the queue: the old request is completed and
    // the next one started. Without one, the current slot is simply cleared and the request
    // completed.
    if (getNext) {
        IoReleaseCancelSpinLock(cancelIrql);
        IRP* next = nullptr;
        getNext(x, current, queue, &next, true);
        if (next) start(x);
        return;
    }
    *current = nullptr;
    IoReleaseCancelSpinLock(cancelIrql);
    IoCompleteRequest(irp);
    RequestDone(x);
}

void KillAllInQueue(PORT_EXTENSION* x, LIST_ENTRY* queue, IRP** current)
{
    for (;;) {
        KIRQL irql;
        // The cancel lock is taken again each round, because each cancel routine called here
        // releases it.
        IoAcquireCancelSpinLock(&irql);
        if (!IsListEmpty(queue)) {
            IRP* irp = KM_CONTAINING_RECORD(queue->Flink, IRP, ListEntry);
            PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
            irp->Cancel = true;
            // The cancel routine releases the lock at this level.
            irp->CancelIrql = irql;
            if (routine) {
                routine(x->Self, irp);
            } else {
                RemoveEntryList(&irp->ListEntry);
                irp->CancelIrql = irql;
                CancelQueued(x->Self, irp);
            }
            continue;
        }
        // The current request is flagged as cancelled either way. Its cancel routine runs only if
        // one is still set. Otherwise, whatever path holds the request sees the flag.
        if (current && *current) {
            IRP* irp = *current;
            irp->Cancel = true;
            PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
            if (routine) {
                irp->CancelIrql = irql;
                routine(x->Self, irp);
                return;
            }
        }
        IoReleaseCancelSpinLock(irql);
        return;
    }
}

void CancelAllRequests(PORT_EXTENSION* x, bool removal)
{
    // Every queue is emptied before transfers are touched. Transfers are cancelled only on removal
    // or when the port is no longer open.
    KillAllInQueue(x, &x->WriteQueue, &x->CurrentWrite);
    KillAllInQueue(x, &x->ReadQueue, &x->CurrentRead);
    KillAllInQueue(x, &x->PurgeQueue, &x->CurrentPurge);
    KillAllInQueue(x, &x->MaskQueue, &x->CurrentMask);
    KillAllInQueue(x, &x->MaskQueue, &x->PendingWait);
    CancelStalledRequests(x);
    if (removal) FreeInstanceNumber(x);
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    bool open = x->Open;
    KeReleaseSpinLock(&x->ControlLock, old);
    if (removal || !open) CancelAllTransfers(x);
}

// ---- Receive path -----------------------------------------------------------------------------------

void PutReceivedByte(PORT_EXTENSION* x, UCHAR byte)
{
    // Called with the control lock held. Bytes go either into the ring or straight into the
    // current read's buffer.
    if (!x->RingBase) return;
    if (x->TargetIsRing) {
        // When the ring is full, the byte is dropped and counted as an overrun.
        if (x->RingCount >= x->RingSize) {
            ++x->Stats.BufferOverrunErrorCount;
            x->ErrorWord |= SERIAL_ERROR_QUEUEOVERRUN;
            return;
        }
        *x->CurrentSlot = byte;
        ++x->RingCount;
        // The 80%-full event is compared for equality, so it is raised once each time the count
        // climbs past the mark.
        if (x->RingCount == x->Mark8125 && (x->WaitMask & SERIAL_EV_RX80FULL)) RaiseEventLocked(x, SERIAL_EV_RX80FULL);
        x->CurrentSlot = x->CurrentSlot == x->LastSlot ? x->RingBase : x->CurrentSlot + 1;
        return;
    }
    *x->CurrentSlot = byte;
    // Counted for the interval DPC, which takes any new bytes as proof the line is still active.
    ++x->ReceivedSinceCheck;
    // Filling the last slot completes the read at its full length, and reception returns to the
    // ring at once. The completion itself is left to ReadCompleteDpc.
    if (x->CurrentSlot == x->LastSlot) {
        IRP* read = x->CurrentRead;
        read->IoStatus.Information = IoGetCurrentIrpStackLocation(read)->Parameters.Read.Length;
        EmptyRingLocked(x);
        QueueDpc(x, &x->ReadCompleteDpc);
    } else {
        ++x->CurrentSlot;
    }
}

void ReceiveBytes(PORT_EXTENSION* x, const UCHAR* bytes, ULONG count)
{
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    for (ULONG i = 0; i < count; ++i) {
        // Bytes for which HandleFlowAndEvents returns false are neither counted nor stored.
        if (!HandleFlowAndEvents(x, bytes[i])) continue;
        ++x->Stats.ReceivedCount;
        PutReceivedByte(x, bytes[i]);
    }
    KeReleaseSpinLock(&x->ControlLock, old);
}

void ReleaseRingOnRemoval(PORT_EXTENSION* x)
{
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    // The port is marked closed before the ring is freed, which also stops a periodic wake check
    // at its next run.
    x->Open = false;
    KeReleaseSpinLock(&x->ControlLock, old);
    FreeRing(x);
}

void PurgeReceiveRing(PORT_EXTENSION* x)
{
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    // Only bytes still in the ring are dropped. Bytes already written into a read's buffer stay
    // with that read.
    if (x->TargetIsRing) EmptyRingLocked(x);
    KeReleaseSpinLock(&x->ControlLock, old);
}

// ---- Reads ----------------------------------------------------------------------------------------------

NTSTATUS StartRead(PORT_EXTENSION* x)
{
    // Processes the current read, then each queued request that finishes at once. It returns the
    // first request's status, which is what the dispatch that started it reports.
    NTSTATUS first = STATUS_PENDING;
    bool isFirst = true;
    for (;;) {
        IRP* irp = x->CurrentRead;
        IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
        NTSTATUS status = STATUS_SUCCESS;
        bool complete = false;
        // A device-control request in the read queue is a set-queue-size request. It completes at
        // once with no data.
        if (s->MajorFunction == IRP_MJ_DEVICE_CONTROL) {
            ResizeRing(x, irp);
            irp->IoStatus.Information = 0;
            complete = true;
        } else {
            x->ReadBytesNeeded = s->Parameters.Read.Length;
            irp->IoStatus.Information = 0;
            KIRQL old;
            KeAcquireSpinLock(&x->ControlLock, &old);
            SERIAL_TIMEOUTS t = x->Timeouts;
            KeReleaseSpinLock(&x->ControlLock, old);

            constexpr ULONG MAXULONG = 0xFFFFFFFF;
            // The interval timer runs only when the interval is neither 0 nor MAXULONG. For
            // example, 20 ms becomes 200000 in the 100 ns units of KeQueryInterruptTime.
            bool useInterval = t.ReadIntervalTimeout != 0 && t.ReadIntervalTimeout != MAXULONG;
            if (useInterval) {
                x->IntervalTime = LONGLONG(t.ReadIntervalTimeout) * 10000;
                x->IntervalStep = x->IntervalTime < x->IntervalCutOver ? &x->ShortIntervalStep : &x->LongIntervalStep;
            }
            bool atOnce = false, anyByte = false, crunch = false, useTotal = false;
            ULONG multiplier = t.ReadTotalTimeoutMultiplier;
            ULONG constant = t.ReadTotalTimeoutConstant;
            // With an interval of MAXULONG: zero totals return at once with whatever is held. A
            // constant other than MAXULONG returns on the first byte under a total timer. If the
            // multiplier is also MAXULONG, the read is cut to a single byte.
            if (t.ReadIntervalTimeout == MAXULONG) {
                if (multiplier == 0 && constant == 0) {
                    atOnce = true;
                } else if (constant != MAXULONG) {
                    anyByte = true;
                    if (multiplier == MAXULONG) {
                        crunch = true;
                        multiplier = 0;
                    }
                    useTotal = true;
                }
            } else if (multiplier || constant) {
                useTotal = true;
            }
            // Computed in 64 bits so the product cannot wrap. Example: 100 bytes with multiplier
            // 10 and constant 50 give 1050 ms.
            unsigned long long totalMs = (unsigned long long)x->ReadBytesNeeded * multiplier + constant;

            KeAcquireSpinLock(&x->ControlLock, &old);
            TakeFromRing(x, irp);
            KeReleaseSpinLock(&x->ControlLock, old);

            if (atOnce || x->ReadBytesNeeded == 0 || (anyByte && irp->IoStatus.Information > 0)) {
                complete = true;
            } else {
                KIRQL irql;
                IoAcquireCancelSpinLock(&irql);
                if (irp->Cancel) {
                    IoReleaseCancelSpinLock(irql);
                    status = STATUS_CANCELLED;
                    complete = true;
                } else {
                    if (crunch) {
                        x->ReadBytesNeeded = 1;
                        // The length is shrunk as well, because the final check compares
                        // Information with Read.Length.
                        s->Parameters.Read.Length = 1;
                    }
                    // The second take, under the cancel and control locks, catches bytes that came
                    // after the first take. Reception is switched to the read's buffer before the
                    // control lock drops, so no byte falls between the ring and the buffer.
                    KeAcquireSpinLock(&x->ControlLock, &old);
                    TakeFromRing(x, irp);
                    if (x->ReadBytesNeeded == 0 || (anyByte && irp->IoStatus.Information > 0)) {
                        KeReleaseSpinLock(&x->ControlLock, old);
                        IoReleaseCancelSpinLock(irql);
                        complete = true;
                    } else {
                        auto* buf = static_cast<UCHAR*>(irp->SystemBuffer);
                        x->TargetIsRing = false;
                        x->CurrentSlot = buf + irp->IoStatus.Information;
                        x->LastSlot = buf + s->Parameters.Read.Length - 1;
                        x->ReceivedSinceCheck = 0;
                        // Starting from the bytes already held means an empty read keeps a 0 here.
                        // The interval DPC then waits for the first byte before it times anything.
                        x->CountedAtLastCheck = LONG(irp->IoStatus.Information);
                        x->LastByteTime = KeQueryInterruptTime();
                        KeReleaseSpinLock(&x->ControlLock, old);
                        // All reference bits are set before the cancel spin lock is released, so
                        // no completer ever sees a partial mask.
                        RefMask(irp) = REF_PATH | REF_CANCEL;
                        IoSetCancelRoutine(irp, CancelCurrentRead);
                        if (useTotal) {
                            RefMask(irp) |= REF_TOTAL_TIMER;
                            SetTimerCounted(x, &x->ReadTotalTimer, RelativeTimeoutMs(totalMs), &x->ReadTotalDpc);
                        }
                        if (useInterval) {
                            RefMask(irp) |= REF_INT_TIMER;
                            SetTimerCounted(x, &x->ReadIntervalTimer, *x->IntervalStep, &x->ReadIntervalDpc);
                        }
                        irp->IoStatus.Status = STATUS_PENDING;
                        IoMarkIrpPending(irp);
                        IoReleaseCancelSpinLock(irql);
                        return isFirst ? STATUS_PENDING : first;
                    }
                }
            }
        }
        (void)complete;
        // The request finished without pending. GetNextRequest completes it and hands over the
        // next one, if any.
        irp->IoStatus.Status = status;
        if (isFirst) first = status;
        isFirst = false;
        IRP* next = nullptr;
        GetNextRequest(x, &x->CurrentRead, &x->ReadQueue, &next, true);
        if (!next) return first;
    }
}

NTSTATUS DispatchRead(DEVICE_OBJECT* device, IRP* irp)
{
    PORT_EXTENSION* x = Ext(device);
    if (IsReadWriteRefused(x)) return CompleteRequest(nullptr, irp, STATUS_ACCESS_DENIED, 0);
    if (NTSTATUS admitted = AdmitRequest(x, irp); admitted != STATUS_SUCCESS) return admitted;
    irp->IoStatus.Information = 0;
    // A zero-length read succeeds at once without queueing.
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Read.Length == 0) return CompleteRequest(x, irp, STATUS_SUCCESS);
    return StartOrQueue(x, irp, &x->ReadQueue, &x->CurrentRead, StartRead);
}

// ---- Open, close, cleanup ----------------------------------------------------------------------------------

NTSTATUS DispatchCreate(DEVICE_OBJECT* device, IRP* irp)
{
    PORT_EXTENSION* x = Ext(device);
    // An open is refused while an idle request is out, and also while the device is not started.
    if (GetDeviceState(x) == DEVICE_STATE_IDLE_REQUESTED) return CompleteRequest(nullptr, irp, STATUS_ACCESS_DENIED);
    if (x->PnpState != PNP_STATE_STARTED) return CompleteRequest(nullptr, irp, STATUS_INSUFFICIENT_RESOURCES);

    ExAcquireFastMutex(&x->OpenMutex);
    NTSTATUS gate = RequestGate(x, irp);
    if (gate != STATUS_SUCCESS) {
        ExReleaseFastMutex(&x->OpenMutex);
        return gate == STATUS_PENDING ? gate : CompleteRequest(x, irp, gate);
    }
    // The increment and its test are one atomic step, so two opens cannot both see zero.
    if (x->OpenCount.fetch_add(1) != 0) {
        // One open at a time; the open port's lines and count stay as they are.
        --x->OpenCount;
        ExReleaseFastMutex(&x->OpenMutex);
        return CompleteRequest(x, irp, STATUS_ACCESS_DENIED);
    }
    // Each later failure undoes the open count and releases the mutex before completing the
    // request.
    auto refuse = [&](NTSTATUS why) {
        --x->OpenCount;
        ExReleaseFastMutex(&x->OpenMutex);
        return CompleteRequest(x, irp, why);
    };
    // A suspended device is woken and its idle request drained before the open goes on.
    if (x->SuspendEnabled) WakeFromSuspendForOpen(x);
    if (IoGetCurrentIrpStackLocation(irp)->Parameters.Create.Options & FILE_DIRECTORY_FILE)
        return refuse(STATUS_NOT_A_DIRECTORY);

    UCHAR* ring = nullptr;
    ULONG size = RingSizeForSystem(&ring);
    if (!ring) return refuse(STATUS_INSUFFICIENT_RESOURCES);
    // The transfer slots are made before the open completes, so that an open
    // that succeeds always receives.
    if (!NT_SUCCESS(AllocateTransferContexts(x))) {
        ExFreePoolWithTag(ring, KESSVOR_TAG);
        FreeTransferContexts(x);
        return refuse(STATUS_INSUFFICIENT_RESOURCES);
    }
    RequestDevicePower(x, PowerDeviceD0, true);

    KIRQL old;
    // All port state is reset under the control lock before Open is set. The modem lines start
    // with DSR and CTS asserted and the others clear.
    KeAcquireSpinLock(&x->ControlLock, &old);
    x->RingBase = ring;
    x->RingSize = size;
    EmptyRingLocked(x);
    SetRingLimits(x);
    x->TotalCharsQueued = 0;
    x->WaitMask = 0;
    x->HistoryMask = 0;
    x->PendingWaitOut = nullptr;
    x->WriteAbort = false;
    x->ImmediateAbort = false;
    x->Stats = SERIALPERF_STATS{};
    x->ErrorWord = 0;
    x->LineDCD = x->LineDTR = x->LineRTS = x->LineRI = false;
    x->LineDSR = x->LineCTS = true;
    x->Open = true;
    KeReleaseSpinLock(&x->ControlLock, old);
    ExReleaseFastMutex(&x->OpenMutex);

    RequestDevicePower(x, PowerDeviceD0, true);
    ResetPortIfDisabled(x);
    ResetPipe(x, XFER_IN);
    // The open completes before the transfers and the carrier thread start.
    CompleteRequest(x, irp, STATUS_SUCCESS, 0);

    StartBulkIn(x);
    StartInterruptTransfer(x);
    KeClearEvent(&x->CarrierStop);
    // The stop event is cleared first, so a signal left from an earlier close does not end the new
    // thread at once.
    PsCreateSystemThread(&x->CarrierThread, CarrierPollThread, x);
    SetDeviceState(x, DEVICE_STATE_WORKING);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchClose(DEVICE_OBJECT* device, IRP* irp)
{
    PORT_EXTENSION* x = Ext(device);
    // The carrier thread is stopped before the close mutex is taken.
    if (x->CarrierThread) {
        KeSetEvent(&x->CarrierStop);
        KeWaitForThreadAndRelease(x->CarrierThread);
        x->CarrierThread = nullptr;
    }
    ExAcquireFastMutex(&x->CloseMutex);
    // A suspended port gives up its idle request and timer, and both user events are signalled
    // once and released, so programs waiting on them are not left waiting.
    if (GetDeviceState(x) == DEVICE_STATE_SUSPENDED) {
        CancelIdleRequest(x);
        KeCancelTimer(&x->IdleTimer);
        SetDeviceState(x, DEVICE_STATE_INITIAL);
        x->IdleArmed = false;
        for (KEVENT** e : {&x->ResumeEvent, &x->SuspendEvent})
            if (*e) {
                KeSetEvent(*e);
                ObDereferenceObject(*e);
                *e = nullptr;
            }
    }
    NTSTATUS gate = RequestGate(x, irp);
    // During removal the close still succeeds. The ring is freed, and the open count is kept from
    // going below zero.
    if (gate == STATUS_DELETE_PENDING) {
        FreeRing(x);
        CompleteRequest(x, irp, STATUS_SUCCESS, 0);
        if (x->OpenCount.load() > 0) --x->OpenCount;
        ExReleaseFastMutex(&x->CloseMutex);
        return STATUS_SUCCESS;
    }
    if (gate != STATUS_SUCCESS) {
        ExReleaseFastMutex(&x->CloseMutex);
        return gate == STATUS_PENDING ? gate : CompleteRequest(x, irp, gate);
    }
    if (x->OpenCount.load() == 0) {
        ExReleaseFastMutex(&x->CloseMutex);
        return CompleteRequest(x, irp, STATUS_INVALID_DEVICE_REQUEST);
    }
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    // Clearing Open first makes CancelAllRequests also cancel the transfers.
    x->Open = false;
    KeReleaseSpinLock(&x->ControlLock, old);
    CancelAllRequests(x, false);
    x->TxHoldReasons = 0;
    x->RxHoldReasons = 0;
    FreeRing(x);
    x->WaitWakeEnabled = false;
    CompleteRequest(x, irp, STATUS_SUCCESS, 0);
    // Queued DPCs finish before the mutex is released, and the transfer contexts are freed last.
    WaitForDpcs(x);
    ExReleaseFastMutex(&x->CloseMutex);
    --x->OpenCount;
    FreeTransferContexts(x);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchCleanup(DEVICE_OBJECT* device, IRP* irp)
{
    PORT_EXTENSION* x = Ext(device);
    NTSTATUS gate = RequestGate(x, irp);
    if (gate == STATUS_PENDING) return gate;
    // A pending delete still lets cleanup cancel every queued request.
    if (gate != STATUS_SUCCESS && gate != STATUS_DELETE_PENDING) return CompleteRequest(x, irp, gate);
    CancelAllRequests(x, false);
    return CompleteRequest(x, irp, STATUS_SUCCESS, 0);
}

void InitReadDpcs(PORT_EXTENSION* x)
{
    // Every read timer and DPC gets the port as its context.
    KeInitializeTimer(&x->ReadTotalTimer);
    KeInitializeTimer(&x->ReadIntervalTimer);
    KeInitializeDpc(&x->ReadTotalDpc, ReadTotalTimeoutDpc, x);
    KeInitializeDpc(&x->ReadIntervalDpc, ReadIntervalTimeoutDpc, x);
    KeInitializeDpc(&x->ReadCompleteDpc, ReadCompleteDpc, x);
}

}  // namespace kessvor
