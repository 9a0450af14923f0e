// The card's incoming data: packets of any size and content, reads of any
// length and time-out mode in between. What the program reads is exactly
// what the card sent, in order, and no kernel rule breaks.
#include "Facade.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

using namespace kessvor;
using namespace kessvor::sim;

namespace {

// The driver is loaded, its device started and the port opened once; an
// input reopens the port only when it asks for another ring size. Bringing a
// device up, and each open and close (a kernel thread started and joined),
// cost far more than an input's reads. Every input ends with the ring read
// empty and no request pending, as a fresh open would leave it.
class OpenPort {
public:
    OpenPort()
    {
        Kernel::instance().reset();
        host_ = std::make_unique<Host>(u"KessvorU0");
        Kernel::instance().setDeviceParameter(host_->card().pdo(), u"PortName", {false, 0, u"COM1"});
        if (host_->addDevice() != STATUS_SUCCESS || host_->start() != STATUS_SUCCESS) fail("the device did not start");
        closedAllocations_ = Kernel::instance().outstandingAllocations(KESSVOR_TAG);
    }
    ~OpenPort()
    {
        if (port_) port_->close();
    }

    // The port, open with the ring of the system size (0 small: 128 B,
    // 1 medium: 1 KiB, 2 large: 4 MiB).
    Port& with(int systemSize)
    {
        if (port_ && systemSize_ == systemSize) return *port_;
        if (port_) {
            port_->close();
            port_.reset();
            if (Kernel::instance().outstandingAllocations(KESSVOR_TAG) != closedAllocations_)
                fail("pool leaked by an open and close");
        }
        Kernel::instance().systemSize = systemSize;
        port_ = std::make_unique<Port>(*host_);
        if (NTSTATUS opened = port_->open(); opened != STATUS_SUCCESS) {
            std::fprintf(stderr, "open failed: %08x\n", unsigned(opened));
            std::abort();
        }
        systemSize_ = systemSize;
        openAllocations_ = Kernel::instance().outstandingAllocations(KESSVOR_TAG);
        return *port_;
    }

    Host& host() { return *host_; }
    size_t openAllocations() const { return openAllocations_; }

    [[noreturn]] static void fail(const char* what)
    {
        std::fprintf(stderr, "%s\n", what);
        std::abort();
    }

private:
    std::unique_ptr<Host> host_;
    std::unique_ptr<Port> port_;
    int systemSize_ = -1;
    size_t closedAllocations_ = 0;
    size_t openAllocations_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static OpenPort open;
    // The ring size comes from bits 3 to 5 of the first byte, which its
    // operation does not use, so that most mutations keep the open port.
    Port& port = open.with(size == 0 ? 0 : ((data[0] >> 3) & 7) % 3);
    Host& host = open.host();
    std::vector<UCHAR> sent, got;
    const ULONG ring = host.port()->RingSize;
    ULONG held = 0;  // bytes in the ring or a read, not yet returned
    size_t i = 0;
    while (i + 2 <= size) {
        UCHAR op = data[i++];
        UCHAR len = data[i++];
        if (op & 1) {
            // A packet from the card; the ring may not overflow, so the
            // comparison below stays exact.
            size_t n = std::min<size_t>({len, size - i, ring - held});
            std::vector<UCHAR> packet(data + i, data + i + n);
            i += n;
            host.card().sendToHost(packet);
            sent.insert(sent.end(), packet.begin(), packet.end());
            held += ULONG(n);
        } else {
            SERIAL_TIMEOUTS t{};
            switch (op >> 1 & 3) {
            case 0: t = {0xFFFFFFFF, 0, 0, 0, 0}; break;            // at once
            case 1: t = {0xFFFFFFFF, 0xFFFFFFFF, 20, 0, 0}; break;  // first byte or 20 ms
            case 2: t = {5, 0, 0, 0, 0}; break;                     // interval
            default: t = {0, 1, 10, 0, 0}; break;                   // total
            }
            port.call(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(t));
            auto r = port.read(ULONG(len) + 1);
            if (!Port::finished(r) && (op & 0x80) && i < size) {
                // Bytes arrive while the read waits.
                size_t n = std::min<size_t>({size_t(data[i] % 16), size - i - 1, ring - held});
                std::vector<UCHAR> packet(data + i + 1, data + i + 1 + n);
                i += 1 + n;
                host.card().sendToHost(packet);
                sent.insert(sent.end(), packet.begin(), packet.end());
                held += ULONG(n);
            }
            if (!Port::finished(r) && (op & 0x40)) port.cancel(r);
            // An interval read waits without limit for its first byte.
            Kernel::instance().advance(100);
            if (!Port::finished(r)) port.cancel(r);
            Result res = port.wait(r);
            if (res.status == STATUS_PENDING) OpenPort::fail("a cancelled read never completed");
            got.insert(got.end(), res.data.begin(), res.data.end());
            held -= ULONG(res.data.size());
        }
    }
    SERIAL_TIMEOUTS atOnce{0xFFFFFFFF, 0, 0, 0, 0};
    port.call(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(atOnce));
    for (;;) {
        Result res = port.wait(port.read(4096));
        if (res.data.empty()) break;
        got.insert(got.end(), res.data.begin(), res.data.end());
    }
    if (got != sent) {
        std::fprintf(stderr, "read %zu bytes, the card sent %zu, or in another order\n", got.size(), sent.size());
        std::abort();
    }
    if (!Kernel::instance().violations().empty() ||
        Kernel::instance().outstandingAllocations(KESSVOR_TAG) != open.openAllocations())
        OpenPort::fail("kernel rule broken or pool leaked");
    return 0;
}
