#pragma once
// User-mode and Plug and Play facades over the driver running on the kernel
// model: what the I/O manager and the PnP manager would do for a program and
// for the system. Tests and benchmarks drive the driver only through these.

#include "Kessvor.h"
#include "UsbCard.h"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace kessvor::sim {

// One request sent to the driver, completed later or at once.
struct Request {
    IRP* irp = nullptr;
    KEVENT done;
    std::vector<UCHAR> buffer;
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    std::atomic<bool> finished{false};
    bool collected = false;
    ~Request();
};
using RequestPtr = std::shared_ptr<Request>;

struct Result {
    NTSTATUS status;
    ULONG_PTR information;
    std::vector<UCHAR> data;  // output bytes (read data, control answer)
};

// The system side: driver load, device arrival, PnP and power requests.
class Host {
public:
    explicit Host(std::u16string serviceName = u"KessvorU0", CardLayout layout = {});
    ~Host();

    NTSTATUS loadStatus() const { return loadStatus_; }
    NTSTATUS addDevice();
    NTSTATUS start();
    NTSTATUS pnp(UCHAR minor);
    NTSTATUS queryCapabilities(DEVICE_CAPABILITIES* caps);
    // The card is pulled: transfers fail, then surprise removal and removal.
    void surpriseRemove();
    NTSTATUS remove();
    void unload();

    DEVICE_OBJECT* fdo() const { return fdo_; }
    PORT_EXTENSION* port() const { return fdo_ ? Ext(fdo_) : nullptr; }
    UsbCard& card() { return *card_; }
    DRIVER_OBJECT* driver() { return &driver_; }

    // Sends a request to the top of the device stack.
    RequestPtr send(UCHAR major, UCHAR minor, ULONG code, const std::vector<UCHAR>& in, ULONG outLen, ULONG length = 0,
                    ULONG options = 0);

private:
    DRIVER_OBJECT driver_;
    std::unique_ptr<UsbCard> card_;
    DEVICE_OBJECT* fdo_ = nullptr;
    NTSTATUS loadStatus_ = STATUS_UNSUCCESSFUL;
    bool loaded_ = false;
};

// A program's handle on the COM port.
class Port {
public:
    explicit Port(Host& host) : host_(host) {}
    NTSTATUS open(ULONG options = 0);
    NTSTATUS close();
    NTSTATUS cleanup();

    RequestPtr read(ULONG length);
    RequestPtr write(const std::vector<UCHAR>& bytes);
    RequestPtr flush();
    RequestPtr ioctl(ULONG code, const std::vector<UCHAR>& in = {}, ULONG outLen = 0);
    RequestPtr internalIoctl(ULONG code, const std::vector<UCHAR>& in = {}, ULONG outLen = 0);

    // Waits for the request (the virtual clock moves as needed).
    Result wait(const RequestPtr& r);
    Result call(ULONG code, const std::vector<UCHAR>& in = {}, ULONG outLen = 0)
    {
        return wait(ioctl(code, in, outLen));
    }
    bool cancel(const RequestPtr& r);
    static bool finished(const RequestPtr& r);

private:
    Host& host_;
};

template <class T>
std::vector<UCHAR> Bytes(const T& v)
{
    auto* p = reinterpret_cast<const UCHAR*>(&v);
    return {p, p + sizeof(T)};
}

template <class T>
T As(const std::vector<UCHAR>& d)
{
    T v{};
    std::memcpy(&v, d.data(), std::min(sizeof(T), d.size()));
    return v;
}

}  // namespace kessvor::sim
