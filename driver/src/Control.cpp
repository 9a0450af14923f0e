// Serial control requests, internal requests and the carrier poll.
#include "Kessvor.h"

#include <cstring>

namespace kessvor {

namespace {

// A program may ask for a bigger receive ring; beyond this it is refused
// rather than taken from non-paged pool.
constexpr ULONG kMaxQueueSize = 16u * 1024 * 1024;

// Forwards to CompleteRequest with the port extension, so every completion in this file takes the
// same path; info defaults to no bytes returned.
NTSTATUS Done(PORT_EXTENSION* x, IRP* irp, NTSTATUS st, ULONG_PTR info = 0)
{
    return CompleteRequest(x, irp, st, info);
}

// Only requests that change line settings or outputs need the card in D0; reads of stored state
// and queue requests are served without waking it.
bool NeedsPowerUp(ULONG code)
{
    switch (code) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
    case IOCTL_SERIAL_SET_LINE_CONTROL:
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS:
    case IOCTL_SERIAL_SET_MODEM_CONTROL:
    case IOCTL_SERIAL_SET_FIFO_CONTROL: return true;
    default: return false;
    }
}

// Minimum input and output buffer lengths for one control code; both stay zero for codes that
// carry no data.
struct Need {
    ULONG in = 0;
    ULONG out = 0;
};

// Fills the minimum buffer sizes for each supported code and returns true; false means the code is
// unsupported and the dispatcher fails it with STATUS_INVALID_PARAMETER. Codes that set neither
// field, such as SET_DTR, still return true, so their buffer is never checked.
bool BufferNeeds(ULONG code, Need* n)
{
    switch (code) {
    case IOCTL_SERIAL_SET_BAUD_RATE: n->in = 4; return true;
    case IOCTL_SERIAL_SET_QUEUE_SIZE: n->in = 8; return true;
    case IOCTL_SERIAL_SET_LINE_CONTROL: n->in = 3; return true;
    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR:
    case IOCTL_SERIAL_RESET_DEVICE:
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS:
    case IOCTL_SERIAL_SET_XOFF:
    case IOCTL_SERIAL_SET_XON:
    case IOCTL_SERIAL_CLEAR_STATS: return true;
    case IOCTL_SERIAL_IMMEDIATE_CHAR: n->in = 1; return true;
    case IOCTL_SERIAL_SET_TIMEOUTS: n->in = 20; return true;
    case IOCTL_SERIAL_GET_TIMEOUTS: n->out = 20; return true;
    case IOCTL_SERIAL_GET_WAIT_MASK: n->out = 4; return true;
    case IOCTL_SERIAL_SET_WAIT_MASK: n->in = 4; return true;
    case IOCTL_SERIAL_WAIT_ON_MASK: n->out = 4; return true;
    case IOCTL_SERIAL_PURGE: n->in = 4; return true;
    case IOCTL_SERIAL_GET_BAUD_RATE: n->out = 4; return true;
    case IOCTL_SERIAL_GET_LINE_CONTROL: n->out = 3; return true;
    case IOCTL_SERIAL_GET_CHARS: n->out = 6; return true;
    case IOCTL_SERIAL_SET_CHARS: n->in = 6; return true;
    case IOCTL_SERIAL_GET_HANDFLOW: n->out = 16; return true;
    case IOCTL_SERIAL_SET_HANDFLOW: n->in = 16; return true;
    case IOCTL_SERIAL_GET_MODEMSTATUS: n->out = 4; return true;
    case IOCTL_SERIAL_GET_COMMSTATUS: n->out = 20; return true;
    case IOCTL_SERIAL_XOFF_COUNTER: n->in = 12; return true;
    case IOCTL_SERIAL_GET_PROPERTIES: n->out = 64; return true;
    case IOCTL_SERIAL_GET_DTRRTS: n->out = 4; return true;
    case IOCTL_SERIAL_LSRMST_INSERT: n->in = 1; return true;
    case IOCTL_SERIAL_CONFIG_SIZE: n->out = 4; return true;
    case IOCTL_SERIAL_GET_STATS: n->out = 24; return true;
    case IOCTL_SERIAL_GET_MODEM_CONTROL: n->out = 4; return true;
    case IOCTL_SERIAL_SET_MODEM_CONTROL: n->in = 4; return true;
    case IOCTL_SERIAL_SET_FIFO_CONTROL: n->in = 4; return true;
    default: return false;
    }
}

// Validates all three fields before touching the extension, so a rejected request leaves the line
// settings unchanged. For example, WordLength 7, Parity 2 and StopBits 0 give 2 | 0x18 | 0 = 0x1A
// with data mask 0x7F.
NTSTATUS SetLineControl(PORT_EXTENSION* x, const SERIAL_LINE_CONTROL& lc)
{
    UCHAR lengthBits;
    UCHAR mask;
    switch (lc.WordLength) {
    case 5:
        lengthBits = 0;
        mask = 0x1F;
        break;
    case 6:
        lengthBits = 1;
        mask = 0x3F;
        break;
    case 7:
        lengthBits = 2;
        mask = 0x7F;
        break;
    case 8:
        lengthBits = 3;
        mask = 0xFF;
        break;
    default: return STATUS_INVALID_PARAMETER;
    }
    // Indexed by lc.Parity, so that value must stay in 0 to 4, which the next line enforces.
    static const UCHAR parityBits[] = {0x00, 0x08, 0x18, 0x28, 0x38};
    if (lc.Parity > 4) return STATUS_INVALID_PARAMETER;
    UCHAR stop = 0;
    switch (lc.StopBits) {
    case 0: break;
    case 1:
        // Stop-bit code 1 is accepted only with 5-bit words, and code 2 only with longer words;
        // both set the same stop bit, and GetLineControl tells them apart by the word length.
        if (lc.WordLength != 5) return STATUS_INVALID_PARAMETER;
        stop = SERIAL_STOP_MASK;
        break;
    case 2:
        if (lc.WordLength == 5) return STATUS_INVALID_PARAMETER;
        stop = SERIAL_STOP_MASK;
        break;
    default: return STATUS_INVALID_PARAMETER;
    }
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    // Keeps the current break bit and replaces every other bit; ValidDataMask is updated under the
    // same lock so readers never see a length and mask that disagree.
    x->LineControl = UCHAR((x->LineControl & SERIAL_BREAK_BIT) | lengthBits | parityBits[lc.Parity] | stop);
    x->ValidDataMask = mask;
    KeReleaseSpinLock(&x->ControlLock, old);
    return STATUS_SUCCESS;
}

// Reverses SetLineControl: 0x1A decodes to WordLength 5 + 2 = 7, parity bits 0x18 to Parity 2, and
// a clear stop bit to StopBits 0. Parity patterns not in the table read back as 0.
SERIAL_LINE_CONTROL GetLineControl(PORT_EXTENSION* x)
{
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    UCHAR lc = x->LineControl;
    KeReleaseSpinLock(&x->ControlLock, old);
    SERIAL_LINE_CONTROL r{};
    r.WordLength = UCHAR(5 + (lc & SERIAL_DATA_MASK));
    switch (lc & SERIAL_PARITY_MASK) {
    case 0x08: r.Parity = 1; break;
    case 0x18: r.Parity = 2; break;
    case 0x28: r.Parity = 3; break;
    case 0x38: r.Parity = 4; break;
    default: r.Parity = 0; break;
    }
    r.StopBits = (lc & SERIAL_STOP_MASK) ? (r.WordLength == 5 ? 1 : 2) : 0;
    return r;
}

}  // namespace

// Resets the port to 115200 baud with line control 0x1A (7 data bits, even parity, stop code 0),
// XON 0x11 and XOFF 0x13. The handflow limits are copied from XonLimit and XoffLimit, so those
// must already be set.
void SetSerialDefaults(PORT_EXTENSION* x)
{
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    x->BaudRate = 115200;
    x->LineControl = 0x1A;
    x->ValidDataMask = 0x7F;
    x->Chars = SERIAL_CHARS{0, 0, 0, 0, 0x11, 0x13};
    x->HandFlow.ControlHandShake = SERIAL_DTR_CONTROL;
    x->HandFlow.FlowReplace = SERIAL_RTS_CONTROL;
    x->HandFlow.XonLimit = x->XonLimit;
    x->HandFlow.XoffLimit = x->XoffLimit;
    x->Timeouts = SERIAL_TIMEOUTS{};
    x->ModemControl = 0;
    x->TxFifo = 1;
    KeReleaseSpinLock(&x->ControlLock, old);
}

// Builds the modem status byte from the four line states in the high nibble. Each low-nibble delta
// bit is set when its line differs from the previous call; for example, CTS rising gives 0x10 |
// 0x01 = 0x11. The result is stored as the new reference, so each change is reported once. Callers
// hold ControlLock.
UCHAR ModemStatusByte(PORT_EXTENSION* x)
{
    UCHAR b =
        UCHAR((x->LineCTS ? 0x10 : 0) | (x->LineDSR ? 0x20 : 0) | (x->LineRI ? 0x40 : 0) | (x->LineDCD ? 0x80 : 0));
    UCHAR last = x->LastModemStatus;
    if ((b ^ last) & 0x10) b |= 0x01;
    if ((b ^ last) & 0x20) b |= 0x02;
    if ((b ^ last) & 0x40) b |= 0x04;
    if ((b ^ last) & 0x80) b |= 0x08;
    x->LastModemStatus = b;
    return b;
}

// Asks the card for its carrier state and returns true only when DCD changed. It does nothing
// above PASSIVE_LEVEL, so callers at raised IRQL get false and DCD is left alone.
bool PollCarrierState(PORT_EXTENSION* x)
{
    if (KeGetCurrentIrql() != PASSIVE_LEVEL) return false;
    UCHAR reply[3] = {};
    ULONG len = sizeof reply;
    // The request index is the interface number plus one, e.g. 1 for interface 0. The card must
    // echo it in reply byte 1, so replies meant for another interface are ignored.
    USHORT index = USHORT(g_driver.InterfaceNumber + 1);
    NTSTATUS st = SendVendorRequest(x, URB_FUNCTION_VENDOR_ENDPOINT, 0x80, 0, index, true, reply, &len);
    // A failed request, a short reply or a wrong echo leaves LineDCD unchanged, and so does any
    // carrier byte other than 0 or 1.
    if (!NT_SUCCESS(st) || len < 3 || reply[1] != index) return false;
    bool dcd;
    if (reply[2] == 0)
        dcd = false;
    else if (reply[2] == 1)
        dcd = true;
    else
        return false;
    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    bool changed = x->LineDCD != dcd;
    x->LineDCD = dcd;
    // The RLSD event is raised only on a change and while ControlLock is held, so wait-mask
    // handling sees the new DCD value together with the event.
    if (changed) RaiseEventLocked(x, SERIAL_EV_RLSD);
    KeReleaseSpinLock(&x->ControlLock, old);
    return changed;
}

// Polls the carrier every 1.5 s until CarrierStop is signalled. The negative period is relative
// time in 100 ns units: 15,000,000 × 100 ns = 1.5 s. Any wait result other than a timeout ends the
// loop.
void CarrierPollThread(void* context)
{
    auto* x = static_cast<PORT_EXTENSION*>(context);
    const LONGLONG period = -15000000;  // 1.5 s
    while (KeWaitForSingleObject(&x->CarrierStop, &period) == STATUS_TIMEOUT) PollCarrierState(x);
}

NTSTATUS DispatchDeviceControl(DEVICE_OBJECT* device, IRP* irp)
{
    PORT_EXTENSION* x = Ext(device);
    IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
    ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    ULONG inLen = s->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLen = s->Parameters.DeviceIoControl.OutputBufferLength;
    void* buf = irp->SystemBuffer;

    KIRQL old;
    KeAcquireSpinLock(&x->ControlLock, &old);
    bool open = x->Open;
    KeReleaseSpinLock(&x->ControlLock, old);
    // A request on a port that is not open is failed at once, before AdmitRequest runs.
    if (!open) return CompleteRequest(nullptr, irp, STATUS_INVALID_DEVICE_REQUEST);
    // AdmitRequest is told whether this is GET_COMMSTATUS. Any status other than success is
    // returned unchanged, and the IRP is not completed here.
    if (NTSTATUS admitted = AdmitRequest(x, irp, code == IOCTL_SERIAL_GET_COMMSTATUS); admitted != STATUS_SUCCESS)
        return admitted;
    irp->IoStatus.Information = 0;

    // Private codes in this range go to HandlePrivateIoctl before the buffer table, so BufferNeeds
    // never checks them.
    if (code >= IOCTL_KESSVOR_IDLE_START && code <= IOCTL_KESSVOR_GET_POWER_STATE) return HandlePrivateIoctl(x, irp);

    Need need;
    if (!BufferNeeds(code, &need)) return Done(x, irp, STATUS_INVALID_PARAMETER);
    // A code that needs data but arrived with no system buffer is failed before any length
    // comparison.
    if ((need.in || need.out) && !buf) return Done(x, irp, STATUS_INSUFFICIENT_RESOURCES);
    if (inLen < need.in || outLen < need.out) return Done(x, irp, STATUS_BUFFER_TOO_SMALL);

    // Wakes the card synchronously only for codes that change line state. If the power request
    // fails, the IRP completes with that status and no setting changes.
    if (NeedsPowerUp(code) && x->DevicePower != PowerDeviceD0) {
        NTSTATUS st = RequestDevicePower(x, PowerDeviceD0, true);
        if (!NT_SUCCESS(st)) return Done(x, irp, st);
    }

    // Reads a ULONG with memcpy, so an unaligned system buffer is fine. The length checks above
    // guarantee the 4 bytes exist for every caller.
    auto u32 = [&](size_t offset = 0) {
        ULONG v;
        std::memcpy(&v, static_cast<UCHAR*>(buf) + offset, 4);
        return v;
    };
    // Copies n bytes back to the caller and reports n as the transferred length.
    auto put = [&](const void* data, ULONG n) {
        std::memcpy(buf, data, n);
        return Done(x, irp, STATUS_SUCCESS, n);
    };

    switch (code) {
    case IOCTL_SERIAL_SET_BAUD_RATE:
        KeAcquireSpinLock(&x->ControlLock, &old);
        x->BaudRate = u32();
        KeReleaseSpinLock(&x->ControlLock, old);
        return Done(x, irp, STATUS_SUCCESS);

    case IOCTL_SERIAL_GET_BAUD_RATE: {
        KeAcquireSpinLock(&x->ControlLock, &old);
        ULONG r = x->BaudRate;
        KeReleaseSpinLock(&x->ControlLock, old);
        return put(&r, 4);
    }

    case IOCTL_SERIAL_SET_QUEUE_SIZE: {
        SERIAL_QUEUE_SIZE q;
        std::memcpy(&q, buf, sizeof q);
        // InSize above 16 MiB is refused. A size no larger than the current ring succeeds without
        // any change, so the ring only grows.
        if (q.InSize > kMaxQueueSize) return Done(x, irp, STATUS_INVALID_PARAMETER);
        KeAcquireSpinLock(&x->ControlLock, &old);
        ULONG ring = x->RingSize;
        KeReleaseSpinLock(&x->ControlLock, old);
        if (q.InSize <= ring) return Done(x, irp, STATUS_SUCCESS);
        void* fresh = ExAllocatePoolWithTag(NonPagedPool, q.InSize, KESSVOR_TAG);
        if (!fresh) return Done(x, irp, STATUS_SUCCESS);
        // The larger buffer travels in Type3InputBuffer through the read queue, so the ring is
        // swapped only in the order of pending reads.
        s->Parameters.DeviceIoControl.Type3InputBuffer = fresh;
        return StartOrQueue(x, irp, &x->ReadQueue, &x->CurrentRead, StartRead);
    }

    case IOCTL_SERIAL_SET_LINE_CONTROL: {
        SERIAL_LINE_CONTROL lc;
        std::memcpy(&lc, buf, 3);
        return Done(x, irp, SetLineControl(x, lc));
    }
    case IOCTL_SERIAL_GET_LINE_CONTROL: {
        SERIAL_LINE_CONTROL lc = GetLineControl(x);
        return put(&lc, 3);
    }

    case IOCTL_SERIAL_SET_BREAK_ON:
    case IOCTL_SERIAL_SET_BREAK_OFF:
    case IOCTL_SERIAL_RESET_DEVICE:
    case IOCTL_SERIAL_LSRMST_INSERT:
    case IOCTL_SERIAL_SET_FIFO_CONTROL: return Done(x, irp, STATUS_SUCCESS);

    case IOCTL_SERIAL_IMMEDIATE_CHAR: return StartImmediate(x, irp);

    case IOCTL_SERIAL_SET_TIMEOUTS: {
        SERIAL_TIMEOUTS t;
        std::memcpy(&t, buf, sizeof t);
        // Read timeouts with all three fields at 0xFFFFFFFF are refused, and the stored timeouts
        // stay as they were.
        if (t.ReadIntervalTimeout == 0xFFFFFFFF && t.ReadTotalTimeoutMultiplier == 0xFFFFFFFF &&
            t.ReadTotalTimeoutConstant == 0xFFFFFFFF)
            return Done(x, irp, STATUS_INVALID_PARAMETER);
        KeAcquireSpinLock(&x->ControlLock, &old);
        x->Timeouts = t;
        KeReleaseSpinLock(&x->ControlLock, old);
        return Done(x, irp, STATUS_SUCCESS);
    }
    case IOCTL_SERIAL_GET_TIMEOUTS: {
        KeAcquireSpinLock(&x->ControlLock, &old);
        SERIAL_TIMEOUTS t = x->Timeouts;
        KeReleaseSpinLock(&x->ControlLock, old);
        return put(&t, sizeof t);
    }

    case IOCTL_SERIAL_SET_DTR:
    case IOCTL_SERIAL_CLR_DTR: {
        KeAcquireSpinLock(&x->ControlLock, &old);
        // While DTR is in handshake mode the line belongs to flow control, so the request fails
        // and LineDTR keeps its value.
        bool handshake = (x->HandFlow.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_HANDSHAKE;
        if (!handshake) x->LineDTR = code == IOCTL_SERIAL_SET_DTR;
        KeReleaseSpinLock(&x->ControlLock, old);
        return Done(x, irp, handshake ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
    }
    case IOCTL_SERIAL_SET_RTS:
    case IOCTL_SERIAL_CLR_RTS: {
        KeAcquireSpinLock(&x->ControlLock, &old);
        ULONG rts = x->HandFlow.FlowReplace & SERIAL_RTS_MASK;
        // RTS cannot be set by hand while it is driven by handshake or transmit toggle. In those
        // modes LineRTS is left as is and the request fails.
        bool refused = rts == SERIAL_RTS_HANDSHAKE || rts == SERIAL_TRANSMIT_TOGGLE;
        if (!refused) x->LineRTS = code == IOCTL_SERIAL_SET_RTS;
        KeReleaseSpinLock(&x->ControlLock, old);
        return Done(x, irp, refused ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
    }
    case IOCTL_SERIAL_SET_XOFF:
    case IOCTL_SERIAL_SET_XON:
        KeAcquireSpinLock(&x->ControlLock, &old);
        // XOFF and XON only set or clear the XON hold reason. GET_COMMSTATUS reports this bit as
        // the hold reason.
        if (code == IOCTL_SERIAL_SET_XOFF)
            x->TxHoldReasons |= SERIAL_TX_WAITING_FOR_XON;
        else
            x->TxHoldReasons &= ~SERIAL_TX_WAITING_FOR_XON;
        KeReleaseSpinLock(&x->ControlLock, old);
        return Done(x, irp, STATUS_SUCCESS);

    case IOCTL_SERIAL_GET_WAIT_MASK: {
        KeAcquireSpinLock(&x->ControlLock, &old);
        ULONG m = x->WaitMask;
        KeReleaseSpinLock(&x->ControlLock, old);
        return put(&m, 4);
    }
    case IOCTL_SERIAL_SET_WAIT_MASK:
        // Masks with bits above 0x1FFF are refused. Setting a mask and waiting on one share
        // MaskQueue, so they are handled in the order they arrive.
        if (u32() > 0x1FFF) return Done(x, irp, STATUS_INVALID_PARAMETER);
        return StartOrQueue(x, irp, &x->MaskQueue, &x->CurrentMask, StartMask);
    case IOCTL_SERIAL_WAIT_ON_MASK: return StartOrQueue(x, irp, &x->MaskQueue, &x->CurrentMask, StartMask);
    case IOCTL_SERIAL_PURGE: {
        ULONG m = u32();
        // A purge mask must be between 1 and 15, so an empty mask or unknown bits fail before
        // queueing.
        if (m == 0 || m > 15) return Done(x, irp, STATUS_INVALID_PARAMETER);
        return StartOrQueue(x, irp, &x->PurgeQueue, &x->CurrentPurge, StartPurge);
    }

    case IOCTL_SERIAL_GET_CHARS: {
        KeAcquireSpinLock(&x->ControlLock, &old);
        SERIAL_CHARS c = x->Chars;
        KeReleaseSpinLock(&x->ControlLock, old);
        return put(&c, 6);
    }
    case IOCTL_SERIAL_SET_CHARS: {
        SERIAL_CHARS c;
        std::memcpy(&c, buf, 6);
        // One character cannot both stop and restart the flow.
        if (c.XonChar == c.XoffChar) return Done(x, irp, STATUS_INVALID_PARAMETER);
        KeAcquireSpinLock(&x->ControlLock, &old);
        x->Chars = c;
        KeReleaseSpinLock(&x->ControlLock, old);
        return Done(x, irp, STATUS_SUCCESS);
    }

    case IOCTL_SERIAL_GET_HANDFLOW: {
        KeAcquireSpinLock(&x->ControlLock, &old);
        SERIAL_HANDFLOW h = x->HandFlow;
        KeReleaseSpinLock(&x->ControlLock, old);
        return put(&h, 16);
    }
    case IOCTL_SERIAL_SET_HANDFLOW: {
        SERIAL_HANDFLOW h;
        std::memcpy(&h, buf, 16);
        KeAcquireSpinLock(&x->ControlLock, &old);
        // Rejects invalid control or flow bits, the DTR field set to all ones, negative limits and
        // limits larger than the current ring. RingSize is read under the same lock that stores
        // the handflow.
        bool bad = (h.ControlHandShake & SERIAL_CONTROL_INVALID) || (h.FlowReplace & SERIAL_FLOW_INVALID) ||
                   (h.ControlHandShake & SERIAL_DTR_MASK) == SERIAL_DTR_MASK || h.XonLimit < 0 || h.XoffLimit < 0 ||
                   ULONG(h.XonLimit) > x->RingSize || ULONG(h.XoffLimit) > x->RingSize;
        if (!bad) x->HandFlow = h;
        KeReleaseSpinLock(&x->ControlLock, old);
        return Done(x, irp, bad ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
    }

    case IOCTL_SERIAL_GET_MODEMSTATUS: {
        // Refreshes DCD from the card first. This only happens at PASSIVE_LEVEL; otherwise the
        // last known carrier is reported. Reading the status clears the delta bits for the next
        // caller.
        PollCarrierState(x);
        KeAcquireSpinLock(&x->ControlLock, &old);
        ULONG m = ModemStatusByte(x);
        KeReleaseSpinLock(&x->ControlLock, old);
        return put(&m, 4);
    }

    case IOCTL_SERIAL_GET_COMMSTATUS: {
        SERIAL_STATUS st{};
        KIRQL cancelIrql;
        // Takes the cancel spin lock and then ControlLock, so the current write and the counters
        // cannot change while the snapshot is taken.
        IoAcquireCancelSpinLock(&cancelIrql);
        KeAcquireSpinLock(&x->ControlLock, &old);
        st.Errors = x->ErrorWord;
        // Reading the status clears the error word, so each error is reported once.
        x->ErrorWord = 0;
        st.HoldReasons = x->TxHoldReasons & SERIAL_TX_WAITING_FOR_XON;
        st.AmountInInQueue = x->TargetIsRing ? x->RingCount : 0;
        st.AmountInOutQueue = x->TotalCharsQueued;
        if (x->CurrentWrite && x->WriteBytesLeft) {
            ULONG len = IoGetCurrentIrpStackLocation(x->CurrentWrite)->Parameters.Write.Length;
            // Subtracts bytes of the current write already sent. For example, 100 queued, a
            // 40-byte write with 10 left: 30 sent, 70 reported. std::min keeps the count from
            // wrapping below zero.
            st.AmountInOutQueue -= std::min(st.AmountInOutQueue, len - x->WriteBytesLeft);
        }
        st.EofReceived = false;
        st.WaitForImmediate = x->ImmediateInTransit;
        KeReleaseSpinLock(&x->ControlLock, old);
        IoReleaseCancelSpinLock(cancelIrql);
        return put(&st, sizeof st);
    }

    case IOCTL_SERIAL_XOFF_COUNTER: {
        SERIAL_XOFF_COUNTER xc;
        std::memcpy(&xc, buf, 12);
        // Only validates that the counter is positive; no counter is started and nothing waits on
        // it.
        return Done(x, irp, xc.Counter <= 0 ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
    }

    // Fixed capabilities in a 64-byte packet; only CurrentRxQueue reflects state, taken from the
    // current ring size.
    case IOCTL_SERIAL_GET_PROPERTIES: {
        SERIAL_COMMPROP p{};
        p.PacketLength = 64;
        p.PacketVersion = 2;
        p.ServiceMask = 1;
        p.MaxBaud = SERIAL_BAUD_USER;
        p.ProvSubType = 1;
        p.ProvCapabilities = 0xFF;
        p.SettableParams = 0x7F;
        p.SettableBaud = SERIAL_BAUD_USER;
        p.SettableData = 0x000F;
        p.SettableStopParity = 0x1F07;
        KeAcquireSpinLock(&x->ControlLock, &old);
        p.CurrentRxQueue = x->RingSize;
        KeReleaseSpinLock(&x->ControlLock, old);
        return put(&p, 64);
    }

    case IOCTL_SERIAL_GET_DTRRTS: {
        KeAcquireSpinLock(&x->ControlLock, &old);
        ULONG r = (x->LineDTR ? SERIAL_DTR_STATE : 0) | (x->LineRTS ? SERIAL_RTS_STATE : 0);
        KeReleaseSpinLock(&x->ControlLock, old);
        return put(&r, 4);
    }
    case IOCTL_SERIAL_CONFIG_SIZE: {
        // The port has no extra configuration data, so the size is always 0.
        ULONG zero = 0;
        return put(&zero, 4);
    }
    case IOCTL_SERIAL_GET_STATS: {
        KeAcquireSpinLock(&x->ControlLock, &old);
        SERIALPERF_STATS st = x->Stats;
        KeReleaseSpinLock(&x->ControlLock, old);
        return put(&st, sizeof st);
    }
    case IOCTL_SERIAL_CLEAR_STATS:
        KeAcquireSpinLock(&x->ControlLock, &old);
        x->Stats = SERIALPERF_STATS{};
        KeReleaseSpinLock(&x->ControlLock, old);
        return Done(x, irp, STATUS_SUCCESS);
    case IOCTL_SERIAL_GET_MODEM_CONTROL: {
        KeAcquireSpinLock(&x->ControlLock, &old);
        ULONG m = x->ModemControl;
        KeReleaseSpinLock(&x->ControlLock, old);
        return put(&m, 4);
    }
    case IOCTL_SERIAL_SET_MODEM_CONTROL:
        KeAcquireSpinLock(&x->ControlLock, &old);
        x->ModemControl = UCHAR(u32() & 0xFF);
        KeReleaseSpinLock(&x->ControlLock, old);
        return Done(x, irp, STATUS_SUCCESS);
    default: return Done(x, irp, STATUS_INVALID_PARAMETER);
    }
}

NTSTATUS DispatchInternalDeviceControl(DEVICE_OBJECT* device, IRP* irp)
{
    PORT_EXTENSION* x = Ext(device);
    IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
    ULONG code = s->Parameters.DeviceIoControl.IoControlCode;
    if (NTSTATUS admitted = AdmitRequest(x, irp); admitted != STATUS_SUCCESS) return admitted;
    KIRQL old;
    void* buf = irp->SystemBuffer;
    switch (code) {
    // Enables wait-wake when at least one sleeping system state, S1 through shutdown, maps to a
    // device state no deeper than DeviceWake. Both must be specified. If none qualifies, wait-wake
    // is left as it was and the request still succeeds.
    case IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE: {
        bool can = false;
        for (int st = PowerSystemSleeping1; st <= PowerSystemShutdown; ++st) {
            DEVICE_POWER_STATE d = x->DeviceStates[st];
            if (d != PowerDeviceUnspecified && x->DeviceWake != PowerDeviceUnspecified && d <= x->DeviceWake)
                can = true;
        }
        if (can) x->WaitWakeEnabled = true;
        return Done(x, irp, STATUS_SUCCESS);
    }
    case IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE: x->WaitWakeEnabled = false; return Done(x, irp, STATUS_SUCCESS);
    // Returns the current timeouts and handflow, then zeroes the stored timeouts. Only the
    // timeouts are changed here.
    case IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS: {
        if (!buf || s->Parameters.DeviceIoControl.OutputBufferLength < sizeof(SERIAL_BASIC_SETTINGS))
            return Done(x, irp, STATUS_BUFFER_TOO_SMALL);
        SERIAL_BASIC_SETTINGS b{};
        KeAcquireSpinLock(&x->ControlLock, &old);
        b.Timeouts = x->Timeouts;
        b.HandFlow = x->HandFlow;
        b.RxFifo = 1;
        b.TxFifo = 1;
        x->Timeouts = SERIAL_TIMEOUTS{};
        KeReleaseSpinLock(&x->ControlLock, old);
        std::memcpy(buf, &b, sizeof b);
        return Done(x, irp, STATUS_SUCCESS, sizeof b);
    }
    // Only the timeouts are restored from the saved settings; the handflow in the buffer is
    // ignored.
    case IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS: {
        if (!buf || s->Parameters.DeviceIoControl.InputBufferLength < sizeof(SERIAL_BASIC_SETTINGS))
            return Done(x, irp, STATUS_BUFFER_TOO_SMALL);
        SERIAL_BASIC_SETTINGS b;
        std::memcpy(&b, buf, sizeof b);
        KeAcquireSpinLock(&x->ControlLock, &old);
        x->Timeouts = b.Timeouts;
        KeReleaseSpinLock(&x->ControlLock, old);
        return Done(x, irp, STATUS_SUCCESS);
    }
    default: return Done(x, irp, STATUS_INVALID_PARAMETER);
    }
}

}  // namespace kessvor
