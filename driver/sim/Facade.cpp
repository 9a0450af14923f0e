/*
 * Stands in for the I/O and PnP managers toward the driver under test. Host loads the driver
 * against a simulated USB card, lets it add its device, and sends IRPs to the top of the device
 * stack. Port turns program-level calls into such IRPs through Host::send. Each IRP belongs to a
 * shared Request whose event is set by the IRP's onTop callback when the IRP finishes; callers
 * wait on that event through the kernel model's waitUser. The Request frees its IRP when it is
 * destroyed, but only once the IRP has finished.
 */
#include "Facade.h"

#include <cstring>

namespace kessvor::sim {

Request::~Request()
{
    // An IRP that has not finished is still in the driver's hands, so it is not freed here.
    if (irp && finished) IoFreeIrp(irp);
}

Host::Host(std::u16string serviceName, CardLayout layout)
{
    card_ = std::make_unique<UsbCard>(layout);
    std::u16string path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + serviceName;
    UNICODE_STRING us;
    us.Buffer = path.data();
    us.Length = USHORT(path.size() * sizeof(WCHAR));
    us.MaximumLength = us.Length;
    loadStatus_ = DriverEntry(&driver_, &us);
    loaded_ = NT_SUCCESS(loadStatus_);
}

Host::~Host()
{
    // Teardown runs a surprise removal and then a removal, only when a device is still present,
    // and ends with unload.
    if (fdo_) {
        surpriseRemove();
        remove();
    }
    unload();
}

NTSTATUS Host::addDevice()
{
    NTSTATUS st = driver_.AddDevice(&driver_, card_->pdo());
    // The driver's AddDevice attaches its device above the card's PDO, and that attached device
    // becomes the stack top used by send.
    if (NT_SUCCESS(st)) fdo_ = card_->pdo()->AttachedDevice;
    return st;
}

RequestPtr Host::send(UCHAR major, UCHAR minor, ULONG code, const std::vector<UCHAR>& in, ULONG outLen, ULONG length,
                      ULONG options)
{
    auto r = std::make_shared<Request>();
    KeInitializeEvent(&r->done, NotificationEvent, false);
    // The buffer is at least one byte and covers the input, output and transfer lengths. For
    // example, 4 input bytes with outLen 16 gives 16 bytes.
    r->buffer.assign(std::max<size_t>({in.size(), outLen, length, 1}), 0);
    if (!in.empty()) std::memcpy(r->buffer.data(), in.data(), in.size());
    IRP* irp = IoAllocateIrp(fdo_->StackSize);
    r->irp = irp;
    IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = major;
    s->MinorFunction = minor;
    s->Parameters.DeviceIoControl.IoControlCode = code;
    s->Parameters.DeviceIoControl.InputBufferLength = ULONG(in.size());
    s->Parameters.DeviceIoControl.OutputBufferLength = outLen;
    s->Parameters.Read.Length = length;
    s->Parameters.Write.Length = length;
    s->Parameters.Create.Options = options;
    // Requests that carry no data get a null SystemBuffer.
    irp->SystemBuffer = (in.empty() && outLen == 0 && length == 0) ? nullptr : r->buffer.data();
    // PnP IRPs start as STATUS_NOT_SUPPORTED, the status a PnP request carries until some driver
    // handles it.
    irp->IoStatus.Status = major == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    // Runs when the IRP completes at the top of the stack: it copies status and information into
    // the Request, marks it finished, then wakes any waiter.
    irp->onTop = [](IRP* i, void* c) {
        auto* raw = static_cast<Request*>(c);
        raw->status = i->IoStatus.Status;
        raw->information = i->IoStatus.Information;
        raw->finished = true;
        KeSetEvent(&raw->done);
    };
    irp->onTopContext = r.get();
    IoCallDriver(fdo_, irp);
    return r;
}

NTSTATUS Host::start() { return pnp(IRP_MN_START_DEVICE); }

NTSTATUS Host::pnp(UCHAR minor)
{
    if (!fdo_) return STATUS_NO_SUCH_DEVICE;
    RequestPtr r = send(IRP_MJ_PNP, minor, 0, {}, 0);
    Kernel::instance().waitUser(&r->done);
    // After removal the device is gone, so later pnp calls return STATUS_NO_SUCH_DEVICE.
    if (minor == IRP_MN_REMOVE_DEVICE) fdo_ = nullptr;
    return r->status;
}

NTSTATUS Host::queryCapabilities(DEVICE_CAPABILITIES* caps)
{
    // Built apart from send because the capabilities pointer goes into its own parameter field and
    // no buffer is needed.
    auto r = std::make_shared<Request>();
    KeInitializeEvent(&r->done, NotificationEvent, false);
    IRP* irp = IoAllocateIrp(fdo_->StackSize);
    r->irp = irp;
    IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_PNP;
    s->MinorFunction = IRP_MN_QUERY_CAPABILITIES;
    s->Parameters.DeviceCapabilities.Capabilities = caps;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    irp->onTop = [](IRP* i, void* c) {
        auto* raw = static_cast<Request*>(c);
        raw->status = i->IoStatus.Status;
        raw->finished = true;
        KeSetEvent(&raw->done);
    };
    irp->onTopContext = r.get();
    IoCallDriver(fdo_, irp);
    Kernel::instance().waitUser(&r->done);
    return r->status;
}

void Host::surpriseRemove()
{
    // The card fails its parked transfers before the driver sees the surprise removal.
    card_->unplug();
    pnp(IRP_MN_SURPRISE_REMOVAL);
}

NTSTATUS Host::remove() { return pnp(IRP_MN_REMOVE_DEVICE); }

void Host::unload()
{
    // DriverUnload runs at most once, and only after a successful load.
    if (loaded_ && driver_.DriverUnload) driver_.DriverUnload(&driver_);
    loaded_ = false;
}

NTSTATUS Port::open(ULONG options)
{
    RequestPtr r = host_.send(IRP_MJ_CREATE, 0, 0, {}, 0, 0, options);
    return wait(r).status;
}

NTSTATUS Port::close()
{
    RequestPtr c = host_.send(IRP_MJ_CLEANUP, 0, 0, {}, 0);
    // Cleanup is waited for before close is sent, so the driver sees the two in that order.
    wait(c);
    return wait(host_.send(IRP_MJ_CLOSE, 0, 0, {}, 0)).status;
}

NTSTATUS Port::cleanup() { return wait(host_.send(IRP_MJ_CLEANUP, 0, 0, {}, 0)).status; }

RequestPtr Port::read(ULONG length) { return host_.send(IRP_MJ_READ, 0, 0, {}, 0, length); }

RequestPtr Port::write(const std::vector<UCHAR>& bytes)
{
    return host_.send(IRP_MJ_WRITE, 0, 0, bytes, 0, ULONG(bytes.size()));
}

RequestPtr Port::flush() { return host_.send(IRP_MJ_FLUSH_BUFFERS, 0, 0, {}, 0); }

RequestPtr Port::ioctl(ULONG code, const std::vector<UCHAR>& in, ULONG outLen)
{
    return host_.send(IRP_MJ_DEVICE_CONTROL, 0, code, in, outLen);
}

RequestPtr Port::internalIoctl(ULONG code, const std::vector<UCHAR>& in, ULONG outLen)
{
    return host_.send(IRP_MJ_INTERNAL_DEVICE_CONTROL, 0, code, in, outLen);
}

Result Port::wait(const RequestPtr& r)
{
    Kernel::instance().waitUser(&r->done);
    Result res{r->status, r->information, {}};
    // Output is capped by the buffer size: information of 20 with a 16-byte buffer copies 16
    // bytes.
    size_t n = std::min<size_t>(r->information, r->buffer.size());
    res.data.assign(r->buffer.begin(), r->buffer.begin() + long(n));
    return res;
}

bool Port::cancel(const RequestPtr& r)
{
    // A finished request is not cancelled again; otherwise the result is whatever IoCancelIrp
    // returns.
    if (r->finished) return false;
    return IoCancelIrp(r->irp);
}

bool Port::finished(const RequestPtr& r)
{
    Kernel::instance().quiesce();
    return r->finished;
}

}  // namespace kessvor::sim
