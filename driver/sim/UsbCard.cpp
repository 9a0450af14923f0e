/*
 * Simulates a USB card and the bus driver under it. The card is a PDO whose internal-control, PnP
 * and power requests are served from one Impl, guarded by its mutex. The constructor builds the
 * device and configuration descriptors and a pipe table from the layout, and SubmitUrb serves
 * descriptor reads, configuration, transfers, pipe resets and vendor requests. Transfers that
 * cannot finish at once are parked with a cancel routine, and test calls such as sendToHost,
 * releaseOut, remoteWakeup or unplug take them back; ready IN and OUT transfers finish in the
 * card's DPC. Knobs set by tests fail, stall or hold the next requests.
 */
#include "UsbCard.h"

#include <algorithm>
#include <cstring>

namespace kessvor::sim {

namespace {

// One endpoint. Its address inside the pipes vector is the pipe handle given to the driver.
struct Pipe {
    UCHAR endpoint;
    USBD_PIPE_TYPE type;
    USHORT maxPacket;
};

// One bus driver object shared by every card; each constructor rewrites its dispatch table.
DRIVER_OBJECT g_busDriver;

}  // namespace

// State shared by the dispatch routines, the DPCs and the test calls, mostly read and written
// under m.
struct UsbCard::Impl {
    UsbCard* self;
    CardLayout layout;
    mutable std::mutex m;
    std::vector<UCHAR> configDescriptor;
    USB_DEVICE_DESCRIPTOR deviceDescriptor{};
    std::vector<Pipe> pipes;  // stable storage: handles point into it
    bool configured = false;

    // Data waiting for IN transfers when none is parked. One packet can be split across several
    // transfers.
    std::deque<std::vector<UCHAR>> packets;
    std::deque<IRP*> pendingIn;
    std::deque<IRP*> pendingInterrupt;
    std::deque<IRP*> heldOut;
    std::deque<IRP*> readyOut;  // completed by the card's DPC
    KDPC outDpc;
    // IN transfers already filled and waiting for outDpc to complete them.
    std::deque<IRP*> readyIn;
    // Bytes of successful OUT transfers, plus the length of each one in outSizes.
    std::vector<UCHAR> received;
    std::vector<ULONG> outSizes;
    // While set, bulk OUT transfers park in heldOut until releaseOut.
    bool hold = false;
    // One-shot statuses: failIn is used by the next IN transfer that sendToHost serves, failOut by
    // the next OUT transfer that outDpc completes.
    NTSTATUS failIn = STATUS_SUCCESS;
    NTSTATUS failOut = STATUS_SUCCESS;
    // Number of further IN submissions to fail at once with a stall.
    int stallIn = 0;
    bool failDesc = false;
    ULONG portStatus = USBD_PORT_ENABLED | USBD_PORT_CONNECTED;
    int pipeResets = 0;
    int portResets = 0;

    // Knobs for the vendor request answered in SubmitUrb: carrierByte is reply byte 2, echoIndex
    // chooses index or index + 1, carrierStall parks the requests instead.
    int carrierByte = 0;
    bool echoIndex = true;
    bool carrierStall = false;
    std::deque<IRP*> stalledControl;
    int carrierRequests = 0;
    USHORT lastIndex = 0;

    IRP* idleIrp = nullptr;
    int idleRequests = 0;
    // STATUS_PENDING means the idle request is parked; any other value completes it at once with
    // that status.
    NTSTATUS idleAnswer = STATUS_PENDING;
    IRP* waitWake = nullptr;
    IRP* wakeLater = nullptr;  // taken for a wake, completed by wakeTimer
    KTIMER wakeTimer;
    KDPC wakeDpc;
    int waitWakeRequests = 0;
    DEVICE_POWER_STATE power = PowerDeviceD0;
    std::vector<DEVICE_POWER_STATE> powerHistory;
    bool failPower = false;
    bool unplugged = false;

    // A handle is accepted only if it is the address of one of the pipes, so any other value
    // yields null.
    const Pipe* pipeOf(void* handle) const
    {
        for (const auto& p : pipes)
            if (&p == handle) return &p;
        return nullptr;
    }
};

namespace {

// The PDO's extension holds only the Impl pointer that the constructor stores.
UsbCard::Impl* CardOf(DEVICE_OBJECT* d) { return *static_cast<UsbCard::Impl**>(d->DeviceExtension); }

// Completes the IRP at DISPATCH_LEVEL and lowers the IRQL back. Callers in this file release m
// before calling it.
void CompleteAtDispatch(IRP* irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    IoCompleteRequest(irp);
    KeLowerIrql(old);
}

// The URB travels in Argument1 of the current stack location.
URB* UrbOf(IRP* irp) { return static_cast<URB*>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1); }

// Removes irp from the list it waits in and completes it cancelled.
void CancelPending(DEVICE_OBJECT* device, IRP* irp)
{
    UsbCard::Impl* c = CardOf(device);
    {
        std::lock_guard lk(c->m);
        // The IRP can be waiting in any of these queues or slots, so all of them are searched.
        for (auto* q : {&c->pendingIn, &c->pendingInterrupt, &c->heldOut, &c->stalledControl}) {
            auto it = std::find(q->begin(), q->end(), irp);
            if (it != q->end()) q->erase(it);
        }
        if (c->idleIrp == irp) c->idleIrp = nullptr;
        if (c->waitWake == irp) c->waitWake = nullptr;
    }
    // The cancel spin lock is released after m is dropped and before the completion.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    // Only URB submissions carry a URB in Argument1; idle and wait-wake IRPs are completed without
    // touching one.
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL) {
        URB* urb = UrbOf(irp);
        if (urb && IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode ==
                       IOCTL_INTERNAL_USB_SUBMIT_URB)
            urb->Hdr.Status = USBD_STATUS_CANCELED;
    }
    irp->IoStatus.Information = 0;
    CompleteAtDispatch(irp, STATUS_CANCELLED);
}

// Parks irp in q with the card's cancel routine. Lock held.
NTSTATUS Park(std::deque<IRP*>& q, IRP* irp)
{
    // The IRP is marked pending and queued before the cancel routine is set, so a cancel that
    // arrives after that finds it in q. If Cancel is already set and the routine can be taken
    // back, the IRP is removed and the caller completes it as cancelled. If the routine is already
    // gone, the cancel routine owns the IRP and the result stays STATUS_PENDING.
    IoMarkIrpPending(irp);
    q.push_back(irp);
    IoSetCancelRoutine(irp, CancelPending);
    if (irp->Cancel && IoSetCancelRoutine(irp, nullptr)) {
        q.pop_back();
        return STATUS_CANCELLED;
    }
    return STATUS_PENDING;
}

// Takes the first waiting request that is not being cancelled. Lock held.
IRP* Unpark(std::deque<IRP*>& q)
{
    for (auto it = q.begin(); it != q.end(); ++it) {
        // An IRP whose cancel routine is already gone is being cancelled, and CancelPending will
        // remove it, so it is skipped here.
        if (IoSetCancelRoutine(*it, nullptr)) {
            IRP* irp = *it;
            q.erase(it);
            return irp;
        }
    }
    return nullptr;
}

void FillIn(UsbCard::Impl* c, IRP* irp, std::vector<UCHAR>& packet)
{
    URB* urb = UrbOf(irp);
    // Copies at most the transfer's buffer length and removes those bytes from packet, so the rest
    // goes to the next transfer. For example, a 700-byte packet into a 512-byte buffer leaves 188
    // bytes.
    ULONG n = std::min<ULONG>(ULONG(packet.size()), urb->Transfer.TransferBufferLength);
    if (n != 0) std::memcpy(urb->Transfer.TransferBuffer, packet.data(), n);
    urb->Transfer.TransferBufferLength = n;
    urb->Hdr.Status = USBD_STATUS_SUCCESS;
    packet.erase(packet.begin(), packet.begin() + n);
    (void)c;
}

void WakeDpc(KDPC*, void* context, void*, void*)
{
    auto* c = static_cast<UsbCard::Impl*>(context);
    IRP* irp = nullptr;
    {
        std::lock_guard lk(c->m);
        // Swapping under the lock means the wake IRP is taken and completed only once.
        std::swap(irp, c->wakeLater);
    }
    if (irp) {
        irp->IoStatus.Status = STATUS_SUCCESS;
        IoCompleteRequest(irp);
    }
}

// Drains readyOut before readyIn, one IRP per pass. Each IRP is taken under m and completed
// without the lock.
void OutDpc(KDPC*, void* context, void*, void*)
{
    auto* c = static_cast<UsbCard::Impl*>(context);
    for (;;) {
        IRP* irp = nullptr;
        bool in = false;
        NTSTATUS st = STATUS_SUCCESS;
        {
            std::lock_guard lk(c->m);
            if (!c->readyOut.empty()) {
                irp = c->readyOut.front();
                c->readyOut.pop_front();
                // failOut applies to one transfer only and is cleared when used.
                if (c->failOut != STATUS_SUCCESS) {
                    st = c->failOut;
                    c->failOut = STATUS_SUCCESS;
                }
            } else if (!c->readyIn.empty()) {
                irp = c->readyIn.front();
                c->readyIn.pop_front();
                in = true;
            }
        }
        if (!irp) return;
        URB* urb = UrbOf(irp);
        // IN transfers were already filled by FillIn; only OUT transfers record data or fail here.
        if (!in) {
            if (NT_SUCCESS(st)) {
                std::lock_guard lk(c->m);
                auto* b = static_cast<UCHAR*>(urb->Transfer.TransferBuffer);
                c->received.insert(c->received.end(), b, b + urb->Transfer.TransferBufferLength);
                c->outSizes.push_back(urb->Transfer.TransferBufferLength);
                urb->Hdr.Status = USBD_STATUS_SUCCESS;
            } else {
                urb->Hdr.Status = USBD_STATUS_STALL_PID;
                urb->Transfer.TransferBufferLength = 0;
            }
        }
        irp->IoStatus.Status = st;
        IoCompleteRequest(irp);
    }
}

NTSTATUS SubmitUrb(UsbCard::Impl* c, IRP* irp, URB* urb)
{
    // Sets both the NT status and the URB status, completes the IRP and hands the NT status back
    // as the dispatch result.
    auto done = [&](NTSTATUS st, LONG usbd = USBD_STATUS_SUCCESS) {
        urb->Hdr.Status = usbd;
        irp->IoStatus.Status = st;
        IoCompleteRequest(irp);
        return st;
    };
    std::unique_lock lk(c->m);
    // After unplug, every submission fails at once as device-gone.
    if (c->unplugged) return lk.unlock(), done(STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
    switch (urb->Hdr.Function) {
    case URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE: {
        if (c->failDesc) return lk.unlock(), done(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
        const UCHAR* src;
        ULONG have;
        // Any descriptor type other than device gets the whole configuration descriptor, cut to
        // the buffer. A 9-byte request gets just the header, which carries wTotalLength.
        if (urb->Descriptor.DescriptorType == USB_DEVICE_DESCRIPTOR_TYPE) {
            src = reinterpret_cast<const UCHAR*>(&c->deviceDescriptor);
            have = sizeof c->deviceDescriptor;
        } else {
            src = c->configDescriptor.data();
            have = ULONG(c->configDescriptor.size());
        }
        ULONG n = std::min(have, urb->Descriptor.TransferBufferLength);
        std::memcpy(urb->Descriptor.TransferBuffer, src, n);
        urb->Descriptor.TransferBufferLength = n;
        lk.unlock();
        return done(STATUS_SUCCESS);
    }
    case URB_FUNCTION_SELECT_CONFIGURATION: {
        // A null configuration descriptor unconfigures the card.
        if (!urb->Select.ConfigurationDescriptor) {
            c->configured = false;
            lk.unlock();
            return done(STATUS_SUCCESS);
        }
        for (ULONG i = 0; i < urb->Select.NumberOfInterfaces; ++i) {
            USBD_INTERFACE_INFORMATION& info = urb->Select.Interfaces[i];
            info.NumberOfPipes = 0;
            for (size_t pi = 0; pi < c->pipes.size(); ++pi) {
                const Pipe& p = c->pipes[pi];
                // Pipes are matched to interfaces by endpoint number: endpoint 0x85 masks to 5,
                // and (5 - 1) / 3 = 1 gives interface 1.
                if (((p.endpoint & 0x0F) - 1) / 3 != info.InterfaceNumber) continue;
                USBD_PIPE_INFORMATION& out = info.Pipes[info.NumberOfPipes++];
                out.EndpointAddress = p.endpoint;
                out.PipeType = p.type;
                out.MaximumPacketSize = p.maxPacket;
                // The pipe's address serves as its handle, which pipeOf checks later.
                out.PipeHandle = const_cast<Pipe*>(&p);
            }
            info.Class = 0xFF;
        }
        urb->Select.ConfigurationHandle = c;
        c->configured = true;
        lk.unlock();
        return done(STATUS_SUCCESS);
    }
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER: {
        const Pipe* p = c->pipeOf(urb->Transfer.PipeHandle);
        if (!p) return lk.unlock(), done(STATUS_INVALID_PARAMETER, USBD_STATUS_STALL_PID);
        // Interrupt transfers stay parked; in this file only a cancel or unplug ends them.
        if (p->type == UsbdPipeTypeInterrupt) {
            NTSTATUS st = Park(c->pendingInterrupt, irp);
            lk.unlock();
            return st == STATUS_CANCELLED ? done(STATUS_CANCELLED, USBD_STATUS_CANCELED) : st;
        }
        // Bit 0x80 of the endpoint address marks an IN endpoint.
        if (p->endpoint & 0x80) {
            if (c->stallIn > 0) {
                --c->stallIn;
                lk.unlock();
                return done(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
            }
            // Queued data fills the transfer now, but the completion goes through outDpc after
            // SubmitUrb has returned STATUS_PENDING.
            if (!c->packets.empty()) {
                FillIn(c, irp, c->packets.front());
                // A packet is dropped only when fully used, so a zero-length packet gives one
                // zero-length transfer and is then dropped.
                if (c->packets.front().empty()) c->packets.pop_front();
                IoMarkIrpPending(irp);
                c->readyIn.push_back(irp);
                lk.unlock();
                KeInsertQueueDpc(&c->outDpc, nullptr, nullptr);
                return STATUS_PENDING;
            }
            // With no data waiting, the IN transfer parks until sendToHost or a cancel ends it.
            NTSTATUS st = Park(c->pendingIn, irp);
            lk.unlock();
            return st == STATUS_CANCELLED ? done(STATUS_CANCELLED, USBD_STATUS_CANCELED) : st;
        }
        // While hold is set, OUT transfers park until releaseOut moves them to readyOut.
        if (c->hold) {
            NTSTATUS st = Park(c->heldOut, irp);
            lk.unlock();
            return st == STATUS_CANCELLED ? done(STATUS_CANCELLED, USBD_STATUS_CANCELED) : st;
        }
        // Without hold, OUT transfers also complete from outDpc rather than inline.
        IoMarkIrpPending(irp);
        c->readyOut.push_back(irp);
        lk.unlock();
        KeInsertQueueDpc(&c->outDpc, nullptr, nullptr);
        return STATUS_PENDING;
    }
    case URB_FUNCTION_RESET_PIPE:
        ++c->pipeResets;
        lk.unlock();
        return done(STATUS_SUCCESS);
    case URB_FUNCTION_VENDOR_ENDPOINT:
    case URB_FUNCTION_VENDOR_INTERFACE:
    case URB_FUNCTION_VENDOR_DEVICE: {
        // The count and the index are recorded before the stall check, so stalled requests are
        // counted too.
        ++c->carrierRequests;
        c->lastIndex = urb->Vendor.Index;
        if (c->carrierStall) {
            NTSTATUS st = Park(c->stalledControl, irp);
            lk.unlock();
            return st == STATUS_CANCELLED ? done(STATUS_CANCELLED, USBD_STATUS_CANCELED) : st;
        }
        // Only request 0x80 reading at least 3 bytes is answered: byte 0 is zero, byte 1 is the
        // index (or index + 1 with echoIndex off), byte 2 is carrierByte. For example, index 2
        // with echo off answers 3.
        if (urb->Vendor.Request == 0x80 && (urb->Vendor.TransferFlags & USBD_TRANSFER_DIRECTION_IN) &&
            urb->Vendor.TransferBufferLength >= 3) {
            auto* b = static_cast<UCHAR*>(urb->Vendor.TransferBuffer);
            b[0] = 0;
            b[1] = UCHAR(c->echoIndex ? urb->Vendor.Index : urb->Vendor.Index + 1);
            b[2] = UCHAR(c->carrierByte);
            urb->Vendor.TransferBufferLength = 3;
            lk.unlock();
            return done(STATUS_SUCCESS);
        }
        lk.unlock();
        // Any other vendor request stalls.
        return done(STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID);
    }
    default: lk.unlock(); return done(STATUS_NOT_SUPPORTED, USBD_STATUS_STALL_PID);
    }
}

NTSTATUS BusInternalControl(DEVICE_OBJECT* device, IRP* irp)
{
    UsbCard::Impl* c = CardOf(device);
    IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
    switch (s->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB: return SubmitUrb(c, irp, static_cast<URB*>(s->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        std::lock_guard lk(c->m);
        *static_cast<ULONG*>(s->Parameters.Others.Argument1) = c->portStatus;
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    }
    case IOCTL_INTERNAL_USB_RESET_PORT: {
        std::lock_guard lk(c->m);
        ++c->portResets;
        c->portStatus |= USBD_PORT_ENABLED;
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    }
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION: {
        std::unique_lock lk(c->m);
        ++c->idleRequests;
        // Any answer other than STATUS_PENDING completes the idle request at once with that
        // status.
        if (c->idleAnswer != STATUS_PENDING) {
            irp->IoStatus.Status = c->idleAnswer;
            break;
        }
        // Only one idle request is held; a second one gets STATUS_DEVICE_BUSY.
        if (c->idleIrp) {
            irp->IoStatus.Status = STATUS_DEVICE_BUSY;
            break;
        }
        std::deque<IRP*> dummy;
        IoMarkIrpPending(irp);
        c->idleIrp = irp;
        IoSetCancelRoutine(irp, CancelPending);
        return STATUS_PENDING;
    }
    default: irp->IoStatus.Status = STATUS_NOT_SUPPORTED; break;
    }
    NTSTATUS st = irp->IoStatus.Status;
    IoCompleteRequest(irp);
    return st;
}

NTSTATUS BusPnp(DEVICE_OBJECT* device, IRP* irp)
{
    UsbCard::Impl* c = CardOf(device);
    IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
    // Capabilities are copied from the card's public capabilities field; every PnP minor succeeds.
    if (s->MinorFunction == IRP_MN_QUERY_CAPABILITIES && s->Parameters.DeviceCapabilities.Capabilities) {
        std::memcpy(s->Parameters.DeviceCapabilities.Capabilities, &c->self->capabilities, sizeof(DEVICE_CAPABILITIES));
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp);
    return STATUS_SUCCESS;
}

NTSTATUS BusPower(DEVICE_OBJECT* device, IRP* irp)
{
    UsbCard::Impl* c = CardOf(device);
    IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
    // PoStartNextPowerIrp is called once for each power IRP, before any branch, so every path
    // makes exactly one call.
    PoStartNextPowerIrp(irp);
    std::unique_lock lk(c->m);
    if (s->MinorFunction == IRP_MN_WAIT_WAKE) {
        ++c->waitWakeRequests;
        // Only one wait-wake is held; a second one gets STATUS_DEVICE_BUSY.
        if (c->waitWake) {
            lk.unlock();
            irp->IoStatus.Status = STATUS_DEVICE_BUSY;
            IoCompleteRequest(irp);
            return STATUS_DEVICE_BUSY;
        }
        IoMarkIrpPending(irp);
        c->waitWake = irp;
        IoSetCancelRoutine(irp, CancelPending);
        return STATUS_PENDING;
    }
    NTSTATUS st = STATUS_SUCCESS;
    // Only device power states are recorded. With failPower set, the request fails and the state
    // is left unchanged.
    if (s->MinorFunction == IRP_MN_SET_POWER && s->Parameters.Power.Type == DevicePowerState) {
        if (c->failPower) {
            st = STATUS_UNSUCCESSFUL;
        } else {
            c->power = s->Parameters.Power.State.DeviceState;
            c->powerHistory.push_back(c->power);
        }
    }
    lk.unlock();
    irp->IoStatus.Status = st;
    IoCompleteRequest(irp);
    return st;
}

}  // namespace

UsbCard::UsbCard(CardLayout layout) : impl_(new Impl)
{
    impl_->self = this;
    impl_->layout = layout;
    g_busDriver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = BusInternalControl;
    g_busDriver.MajorFunction[IRP_MJ_PNP] = BusPnp;
    g_busDriver.MajorFunction[IRP_MJ_POWER] = BusPower;
    g_busDriver.name = "usbhub";
    // The extension is sized for one Impl pointer, which CardOf reads back.
    IoCreateDevice(&g_busDriver, sizeof(Impl*), nullptr, FILE_DEVICE_BUS_EXTENDER, 0, false, &pdo_);
    *static_cast<Impl**>(pdo_->DeviceExtension) = impl_;
    // Clearing DO_DEVICE_INITIALIZING marks the PDO ready for a function driver to attach above
    // it.
    pdo_->Flags &= ~DO_DEVICE_INITIALIZING;
    KeInitializeDpc(&impl_->outDpc, OutDpc, impl_);
    KeInitializeTimer(&impl_->wakeTimer);
    KeInitializeDpc(&impl_->wakeDpc, WakeDpc, impl_);

    auto& d = impl_->deviceDescriptor;
    // 18 is the size of a USB device descriptor, and bcdUSB 0x0200 means USB 2.0.
    d.bLength = 18;
    d.bDescriptorType = USB_DEVICE_DESCRIPTOR_TYPE;
    d.bcdUSB = 0x0200;
    d.bMaxPacketSize0 = 64;
    d.idVendor = layout.vendor;
    d.idProduct = layout.product;
    d.bNumConfigurations = 1;

    // Endpoint numbers: interface n has IN 3n+1, OUT 3n+2, interrupt IN 3n+3,
    // so an endpoint's interface is ((number & 15) - 1) / 3 (see SELECT_CONFIGURATION).
    std::vector<UCHAR>& cfg = impl_->configDescriptor;
    // Room for the configuration header is left first; the header is written after the interfaces,
    // once wTotalLength is known.
    cfg.resize(sizeof(USB_CONFIGURATION_DESCRIPTOR));
    // Reserving three pipes per interface keeps push_back from moving pipes, whose addresses are
    // their handles.
    impl_->pipes.reserve(3 * layout.interfaces.size());
    for (const auto& i : layout.interfaces) {
        UCHAR eps = i.interruptPipe ? 3 : 2;
        // Class, subclass and protocol 0xFF mark a vendor-specific interface.
        USB_INTERFACE_DESCRIPTOR id{9, USB_INTERFACE_DESCRIPTOR_TYPE, i.number, 0, eps, 0xFF, 0xFF, 0xFF, 0};
        auto* p = reinterpret_cast<UCHAR*>(&id);
        cfg.insert(cfg.end(), p, p + sizeof id);
        auto addEp = [&](UCHAR addr, UCHAR attr, USHORT maxp, USBD_PIPE_TYPE type) {
            USB_ENDPOINT_DESCRIPTOR ed{7, USB_ENDPOINT_DESCRIPTOR_TYPE, addr, attr, maxp, 0};
            auto* e = reinterpret_cast<UCHAR*>(&ed);
            cfg.insert(cfg.end(), e, e + sizeof ed);
            impl_->pipes.push_back({addr, type, maxp});
        };
        // Interface 1 gets IN 0x84, OUT 0x05 and, when asked, interrupt IN 0x86. Endpoint
        // attribute 2 is bulk and 3 is interrupt.
        UCHAR base = UCHAR(3 * i.number);
        addEp(UCHAR(0x80 | (base + 1)), 2, 512, UsbdPipeTypeBulk);
        addEp(UCHAR(base + 2), 2, 512, UsbdPipeTypeBulk);
        if (i.interruptPipe) addEp(UCHAR(0x80 | (base + 3)), 3, 16, UsbdPipeTypeInterrupt);
    }
    // bmAttributes sets the required 0x80 bit plus 0x20 for remote wakeup. A max power of 250 in 2
    // mA units is 500 mA.
    USB_CONFIGURATION_DESCRIPTOR cd{9,
                                    USB_CONFIGURATION_DESCRIPTOR_TYPE,
                                    USHORT(cfg.size()),
                                    UCHAR(layout.interfaces.size()),
                                    1,
                                    0,
                                    UCHAR(0x80 | (layout.remoteWakeup ? 0x20 : 0)),
                                    250};
    std::memcpy(cfg.data(), &cd, sizeof cd);

    capabilities.DeviceState[PowerSystemWorking] = PowerDeviceD0;
    capabilities.DeviceState[PowerSystemSleeping1] = PowerDeviceD2;
    capabilities.DeviceState[PowerSystemSleeping2] = PowerDeviceD2;
    capabilities.DeviceState[PowerSystemSleeping3] = PowerDeviceD2;
    capabilities.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
    capabilities.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
    capabilities.SystemWake = PowerSystemSleeping3;
    capabilities.DeviceWake = PowerDeviceD2;
}

UsbCard::~UsbCard()
{
    // The wake timer is cancelled first so a delayed wake does not fire while the card is torn
    // down. Parked transfers are then completed before the PDO and the state are deleted.
    KeCancelTimer(&impl_->wakeTimer);
    unplug();
    IoDeleteDevice(pdo_);
    delete impl_;
}

// Hands the bytes to parked IN transfers one at a time, each taking up to its buffer length, until
// the data is used up or no transfer waits; any leftover is queued as one packet. An empty input
// either completes one waiting transfer with zero bytes or queues a zero-length packet.
void UsbCard::sendToHost(const std::vector<UCHAR>& bytes)
{
    std::vector<UCHAR> packet = bytes;
    while (true) {
        IRP* irp = nullptr;
        {
            std::lock_guard lk(impl_->m);
            if (impl_->pendingIn.empty() || !(irp = Unpark(impl_->pendingIn))) {
                if (!packet.empty() || bytes.empty()) impl_->packets.push_back(packet);
                return;
            }
            // failIn fails one waiting transfer with a stall and no data; the same bytes then go
            // to the next waiting transfer.
            if (impl_->failIn != STATUS_SUCCESS) {
                NTSTATUS st = impl_->failIn;
                impl_->failIn = STATUS_SUCCESS;
                UrbOf(irp)->Hdr.Status = USBD_STATUS_STALL_PID;
                UrbOf(irp)->Transfer.TransferBufferLength = 0;
                irp->IoStatus.Status = st;
            } else {
                FillIn(impl_, irp, packet);
                irp->IoStatus.Status = STATUS_SUCCESS;
            }
        }
        // Completed after the lock is released.
        CompleteAtDispatch(irp, irp->IoStatus.Status);
        if (packet.empty()) return;
    }
}

void UsbCard::sendZeroLengthPacket() { sendToHost({}); }

size_t UsbCard::queuedPackets() const
{
    std::lock_guard lk(impl_->m);
    return impl_->packets.size();
}

std::vector<UCHAR> UsbCard::received() const
{
    std::lock_guard lk(impl_->m);
    return impl_->received;
}

std::vector<ULONG> UsbCard::outTransferSizes() const
{
    std::lock_guard lk(impl_->m);
    return impl_->outSizes;
}

void UsbCard::clearReceived()
{
    std::lock_guard lk(impl_->m);
    impl_->received.clear();
    impl_->outSizes.clear();
}

void UsbCard::holdOut(bool hold)
{
    std::lock_guard lk(impl_->m);
    impl_->hold = hold;
}

void UsbCard::releaseOut()
{
    {
        // Moves every held OUT transfer whose cancel routine can be taken back to readyOut.
        std::lock_guard lk(impl_->m);
        while (IRP* irp = Unpark(impl_->heldOut)) impl_->readyOut.push_back(irp);
    }
    KIRQL old;
    // The DPC is queued at dispatch level and runs as the IRQL is lowered again.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeInsertQueueDpc(&impl_->outDpc, nullptr, nullptr);
    KeLowerIrql(old);
}

size_t UsbCard::heldOut() const
{
    std::lock_guard lk(impl_->m);
    return impl_->heldOut.size();
}

void UsbCard::failNextIn(NTSTATUS status)
{
    std::lock_guard lk(impl_->m);
    impl_->failIn = status;
}

void UsbCard::failNextOut(NTSTATUS status)
{
    std::lock_guard lk(impl_->m);
    impl_->failOut = status;
}

void UsbCard::stallInAtSubmit(int times)
{
    std::lock_guard lk(impl_->m);
    impl_->stallIn = times;
}

void UsbCard::failDescriptors(bool fail)
{
    std::lock_guard lk(impl_->m);
    impl_->failDesc = fail;
}

void UsbCard::setPortStatus(ULONG status)
{
    std::lock_guard lk(impl_->m);
    impl_->portStatus = status;
}

ULONG UsbCard::portStatus() const
{
    std::lock_guard lk(impl_->m);
    return impl_->portStatus;
}

int UsbCard::pipeResets() const
{
    std::lock_guard lk(impl_->m);
    return impl_->pipeResets;
}

int UsbCard::portResets() const
{
    std::lock_guard lk(impl_->m);
    return impl_->portResets;
}

bool UsbCard::configured() const
{
    std::lock_guard lk(impl_->m);
    return impl_->configured;
}

void UsbCard::setCarrierReply(int byte2, bool echoIndex)
{
    std::lock_guard lk(impl_->m);
    impl_->carrierByte = byte2;
    impl_->echoIndex = echoIndex;
}

void UsbCard::stallCarrier(bool stall)
{
    std::lock_guard lk(impl_->m);
    impl_->carrierStall = stall;
}

int UsbCard::carrierRequests() const
{
    std::lock_guard lk(impl_->m);
    return impl_->carrierRequests;
}

USHORT UsbCard::lastCarrierIndex() const
{
    std::lock_guard lk(impl_->m);
    return impl_->lastIndex;
}

bool UsbCard::idleRequestPending() const
{
    std::lock_guard lk(impl_->m);
    return impl_->idleIrp != nullptr;
}

int UsbCard::idleRequests() const
{
    std::lock_guard lk(impl_->m);
    return impl_->idleRequests;
}

void UsbCard::answerIdleWith(NTSTATUS status)
{
    std::lock_guard lk(impl_->m);
    impl_->idleAnswer = status;
}

void UsbCard::invokeIdleCallback()
{
    USB_IDLE_CALLBACK_INFO info;
    {
        std::lock_guard lk(impl_->m);
        if (!impl_->idleIrp) return;
        // The callback info is copied under the lock, and the callback is called after the lock is
        // released.
        info = *static_cast<USB_IDLE_CALLBACK_INFO*>(
            IoGetCurrentIrpStackLocation(impl_->idleIrp)->Parameters.Others.Argument1);
    }
    info.IdleCallback(info.IdleContext);
}

void UsbCard::failIdleRequest(NTSTATUS status)
{
    IRP* irp = nullptr;
    {
        std::lock_guard lk(impl_->m);
        // The idle request is completed only if its cancel routine can be taken back; otherwise a
        // cancel is already ending it.
        if (impl_->idleIrp && IoSetCancelRoutine(impl_->idleIrp, nullptr)) {
            irp = impl_->idleIrp;
            impl_->idleIrp = nullptr;
        }
    }
    if (irp) CompleteAtDispatch(irp, status);
}

bool UsbCard::waitWakePending() const
{
    std::lock_guard lk(impl_->m);
    return impl_->waitWake != nullptr;
}

void UsbCard::remoteWakeup()
{
    IRP* irp = nullptr;
    {
        std::lock_guard lk(impl_->m);
        // Same rule for wait-wake: an IRP whose cancel routine is gone is left to the cancel.
        if (impl_->waitWake && IoSetCancelRoutine(impl_->waitWake, nullptr)) {
            irp = impl_->waitWake;
            impl_->waitWake = nullptr;
        }
    }
    if (irp) CompleteAtDispatch(irp, STATUS_SUCCESS);
}

void UsbCard::remoteWakeupAfter(LONGLONG ms)
{
    std::lock_guard lk(impl_->m);
    // Does nothing if a delayed wake is already set, no wait-wake is held, or that IRP is being
    // cancelled. Otherwise the IRP moves to wakeLater and is completed by wakeDpc; 50 ms becomes a
    // relative due time of -500000.
    if (impl_->wakeLater || !impl_->waitWake || !IoSetCancelRoutine(impl_->waitWake, nullptr)) return;
    impl_->wakeLater = impl_->waitWake;
    impl_->waitWake = nullptr;
    KeSetTimer(&impl_->wakeTimer, -10000 * ms, &impl_->wakeDpc);
}

int UsbCard::waitWakeRequests() const
{
    std::lock_guard lk(impl_->m);
    return impl_->waitWakeRequests;
}

DEVICE_POWER_STATE UsbCard::powerState() const
{
    std::lock_guard lk(impl_->m);
    return impl_->power;
}

std::vector<DEVICE_POWER_STATE> UsbCard::powerHistory() const
{
    std::lock_guard lk(impl_->m);
    return impl_->powerHistory;
}

void UsbCard::failPowerRequests(bool fail)
{
    std::lock_guard lk(impl_->m);
    impl_->failPower = fail;
}

// Marks the card unplugged first so new submissions fail. It then takes each parked transfer whose
// cancel routine can be taken back and completes it as device-gone outside the lock.
void UsbCard::unplug()
{
    std::vector<IRP*> gone;
    {
        std::lock_guard lk(impl_->m);
        impl_->unplugged = true;
        for (auto* q : {&impl_->pendingIn, &impl_->pendingInterrupt, &impl_->heldOut, &impl_->stalledControl})
            while (IRP* irp = Unpark(*q)) gone.push_back(irp);
    }
    for (IRP* irp : gone) {
        if (URB* urb = UrbOf(irp)) urb->Hdr.Status = USBD_STATUS_DEVICE_GONE;
        CompleteAtDispatch(irp, STATUS_DEVICE_NOT_CONNECTED);
    }
}

int UsbCard::pendingIn() const
{
    std::lock_guard lk(impl_->m);
    return int(impl_->pendingIn.size());
}

}  // namespace kessvor::sim
