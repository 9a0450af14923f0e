// Programs, the card and the clock on real threads at once. Built with
// ThreadSanitizer, this finds data races in the driver and the kernel model;
// built plainly it still checks that nothing hangs and no rule breaks.
#include "DriverFixture.h"

#include <atomic>
#include <random>
#include <thread>

namespace kessvor::test {
namespace {

// Three bounded threads (writer, reader and control) each run 300 rounds of requests. The card and
// clock threads loop until `stop`, which is set only after the bounded three have joined. The port
// must then still read correctly, close and be removed with no rule broken, no pool block left and
// no IRP outstanding.
TEST(Threads, ProgramsCardAndClockTogether)
{
    Kernel::instance().reset();
    Kernel::instance().systemSize = 1;
    {
        Host host(u"KessvorU1");
        Kernel::instance().setDeviceParameter(host.card().pdo(), u"PortName", {false, 0, u"COM3"});
        ASSERT_EQ(host.addDevice(), STATUS_SUCCESS);
        ASSERT_EQ(host.start(), STATUS_SUCCESS);
        Port port(host);
        ASSERT_EQ(port.open(), STATUS_SUCCESS);
        // Reads are in any-byte mode with a 50 ms constant, and writes have a 200 ms total.
        SERIAL_TIMEOUTS t{0xFFFFFFFF, 0xFFFFFFFF, 50, 0, 200};
        ASSERT_EQ(port.call(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(t)).status, STATUS_SUCCESS);

        // `stop` is atomic because two threads poll it while the main thread sets it. readBytes is
        // only summed and is not checked.
        std::atomic<bool> stop{false};
        std::atomic<size_t> readBytes{0};
        constexpr int rounds = 300;
        std::thread writer([&] {
            // Each thread seeds its own generator, so no generator is shared between threads.
            std::mt19937 rng(1);
            for (int i = 0; i < rounds; ++i) {
                auto w = port.write(std::vector<UCHAR>(1 + rng() % 6000, 'w'));
                // One write in five is cancelled; the wait then runs either way, so each write
                // finishes before the next is sent.
                if (rng() % 5 == 0) port.cancel(w);
                port.wait(w);
            }
        });
        std::thread reader([&] {
            std::mt19937 rng(2);
            for (int i = 0; i < rounds; ++i) {
                auto r = port.read(1 + rng() % 300);
                if (rng() % 7 == 0) port.cancel(r);
                readBytes += port.wait(r).data.size();
            }
        });
        std::thread control([&] {
            std::mt19937 rng(3);
            ULONG mask = SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY;
            // The mask is set once before the loop, so WAIT_ON_MASK has receive and transmit-empty
            // events to end on.
            port.call(IOCTL_SERIAL_SET_WAIT_MASK, Bytes(mask));
            for (int i = 0; i < rounds; ++i) {
                switch (rng() % 4) {
                case 0: {
                    auto w = port.ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
                    if (rng() % 2) port.cancel(w);
                    port.wait(w);
                    break;
                }
                case 1: port.call(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20); break;
                case 2: port.call(rng() % 2 ? IOCTL_SERIAL_SET_DTR : IOCTL_SERIAL_CLR_RTS); break;
                default: port.call(IOCTL_SERIAL_PURGE, Bytes(ULONG(1 + rng() % 15))); break;
                }
            }
        });
        std::thread card([&] {
            std::mt19937 rng(4);
            while (!stop) {
                host.card().sendToHost(std::vector<UCHAR>(1 + rng() % 200, 'c'));
                host.card().setCarrierReply(int(rng() % 2));
                std::this_thread::yield();
            }
        });
        std::thread clock([&] {
            while (!stop) {
                Kernel::instance().advance(7);
                std::this_thread::yield();
            }
        });
        writer.join();
        reader.join();
        control.join();
        // The card and clock keep sending data and moving time until all three bounded threads are
        // done.
        stop = true;
        card.join();
        clock.join();
        // Whatever the storm left behind, the data path still works.
        port.call(IOCTL_SERIAL_PURGE, Bytes(ULONG(SERIAL_PURGE_RXABORT | SERIAL_PURGE_RXCLEAR)));
        // Return-at-once mode, so the read of 5 bytes takes what is in the ring without waiting.
        SERIAL_TIMEOUTS atOnce{0xFFFFFFFF, 0, 0, 0, 0};
        ASSERT_EQ(port.call(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(atOnce)).status, STATUS_SUCCESS);
        host.card().sendToHost(Text("after"));
        EXPECT_EQ(port.wait(port.read(5)).data, Text("after"));
        (void)readBytes;
        EXPECT_EQ(port.close(), STATUS_SUCCESS);
        EXPECT_EQ(host.pnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
        EXPECT_EQ(host.remove(), STATUS_SUCCESS);
    }
    // These checks run after Host and Port are destroyed at the end of the scope.
    EXPECT_EQ(Violations(), std::vector<std::string>{});
    EXPECT_EQ(Kernel::instance().outstandingAllocations(KESSVOR_TAG), 0u);
    EXPECT_EQ(Kernel::instance().outstandingIrps(), 0u);
    Kernel::instance().reset();
}

}  // namespace
}  // namespace kessvor::test
