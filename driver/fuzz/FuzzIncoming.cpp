// The card's incoming data: packets of any size and content, reads of any
// length and time-out mode in between. What the program reads is exactly
// what the card sent, in order, and no kernel rule breaks.
#include "Facade.h"

#include <cstdio>
#include <cstdlib>

using namespace kessvor;
using namespace kessvor::sim;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Kernel::instance().reset();
    Kernel::instance().systemSize = int(size % 3);  // 128 B, 1 KiB or 4 MiB ring
    std::vector<UCHAR> sent, got;
    {
        Host host(u"KessvorU0");
        Kernel::instance().setDeviceParameter(host.card().pdo(), u"PortName", {false, 0, u"COM1"});
        host.addDevice();
        host.start();
        Port port(host);
        NTSTATUS opened = port.open();
        if (opened != STATUS_SUCCESS) {
            std::fprintf(stderr, "open failed: %08x\n", unsigned(opened));
            std::abort();
        }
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
                if (res.status == STATUS_PENDING) {
                    std::fprintf(stderr, "a cancelled read never completed\n");
                    std::abort();
                }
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
        port.close();
    }
    if (got != sent) {
        std::fprintf(stderr, "read %zu bytes, the card sent %zu, or in another order\n", got.size(), sent.size());
        std::abort();
    }
    if (!Kernel::instance().violations().empty() || Kernel::instance().outstandingAllocations(KESSVOR_TAG) != 0) {
        std::fprintf(stderr, "kernel rule broken or pool leaked\n");
        std::abort();
    }
    return 0;
}
