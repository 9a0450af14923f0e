// Random scripts of requests, cancels, Plug and Play and power events, card
// data and faults, and clock steps. After every step no kernel rule may be
// broken; at the end every request has completed exactly once and the
// driver's pool is balanced.
#include "DriverFixture.h"

#include <random>

namespace kessvor::test {
namespace {

// Every random choice of a run is drawn from one Mersenne Twister seeded with the run's seed, so
// the same seed replays the same script step for step.
struct Script {
    explicit Script(unsigned seed) : rng(seed) {}
    std::mt19937 rng;
    // Returns rng() modulo n, a value from 0 to n - 1; n must be positive, because n = 0 would
    // divide by zero.
    int pick(int n) { return int(rng() % unsigned(n)); }
    std::vector<UCHAR> bytes(int max)
    {
        // The length is pick(max) + 1, so it runs from 1 to max and is never empty; with max 5000
        // a packet holds 1 to 5000 bytes, and each byte is the low 8 bits of a fresh draw.
        std::vector<UCHAR> b(size_t(pick(max) + 1));
        for (auto& c : b) c = UCHAR(rng());
        return b;
    }
};

// Runs one seeded script of `steps` random operations against a freshly reset kernel model. It
// checks the kernel rules after each step, then removes the device by one of three paths and
// checks that every request finished, that no KESSVOR_TAG pool block is left and that no IRP is
// outstanding.
void RunScript(unsigned seed, int steps)
{
    // The reset comes before systemSize is set, so the run starts with no state left over from the
    // previous seed.
    Kernel::instance().reset();
    Kernel::instance().systemSize = 1;  // a 1 KiB ring fills and wraps quickly
    // Holds every request the script sends, so the end of the run can cancel the unfinished ones
    // and check that each one completed.
    std::vector<RequestPtr> all;
    {
        CardLayout layout;
        // The card's layout is chosen from the seed. Every third seed advertises remote wakeup and
        // every fifth has only interface {1, false}; seed 15 gets both.
        layout.remoteWakeup = seed % 3 == 0;
        if (seed % 5 == 0) layout.interfaces = {{1, false}};  // no interrupt pipe
        Host host(u"KessvorU1", layout);
        Kernel::instance().setDeviceParameter(host.card().pdo(), u"PortName", {false, 0, u"COM3"});
        ASSERT_EQ(host.addDevice(), STATUS_SUCCESS);
        ASSERT_EQ(host.start(), STATUS_SUCCESS);
        Port port(host);
        Script s(seed);
        // The flags record what the script believes about the device. They gate which operations
        // may run and which teardown path is taken.
        bool open = false;
        bool stopped = false;
        bool held = false;
        bool gone = false;  // surprise-removed: programs may still send and close
        // These six codes only return data. They are sent with a 64-byte output buffer and no
        // input.
        static const ULONG readCodes[] = {IOCTL_SERIAL_GET_COMMSTATUS,   IOCTL_SERIAL_GET_MODEMSTATUS,
                                          IOCTL_SERIAL_GET_STATS,        IOCTL_SERIAL_GET_PROPERTIES,
                                          IOCTL_KESSVOR_GET_POWER_STATE, IOCTL_SERIAL_GET_DTRRTS};
        for (int step = 0; step < steps; ++step) {
            // The draw gives an op from 0 to 20. On a closed handle, a request op becomes op 0, an
            // open attempt; once the card is gone, a Plug and Play op becomes op 8, a clock step.
            int op = s.pick(21);
            // Programs send requests only on an open handle.
            if (!open && (op == 2 || op == 3 || op == 4 || op == 9 || op == 10 || op == 11 || op == 12 || op == 15 ||
                          op == 17 || op == 18 || op == 20))
                op = 0;
            // The system sends no Plug and Play request but the removal to a card that is gone.
            if (gone && (op == 13 || op == 16 || op == 19)) op = 8;
            // Setting KESSVOR_SCRIPT_TRACE prints each step, so a failing seed can be replayed and
            // read step by step.
            if (getenv("KESSVOR_SCRIPT_TRACE")) fprintf(stderr, "seed %u step %d op %d\n", seed, step, op);
            switch (op) {
            case 0:
                // Open is tried only while the device is not stopped. A refused second open leaves
                // `open` true, because a handle is already open.
                if (!stopped) open = port.open() == STATUS_SUCCESS || open;
                break;
            case 1:
                if (open) {
                    port.close();
                    open = false;
                }
                break;
            // The length runs from 0 to 2999, so zero-length reads occur, and reads larger than
            // the 1 KiB ring occur too.
            case 2: all.push_back(port.read(ULONG(s.pick(3000)))); break;
            // A write runs from 1 to 9000 bytes, so it can need up to three OUT transfers.
            case 3: all.push_back(port.write(s.bytes(9000))); break;
            case 4: {
                ULONG v[] = {0, 1, 5, 50, 0xFFFFFFFF};
                // The read fields draw from all five values, so any-byte, return-at-once and huge
                // totals all occur. The two write fields use pick(4), so they never take
                // 0xFFFFFFFF.
                SERIAL_TIMEOUTS t{v[s.pick(5)], v[s.pick(5)], v[s.pick(5)], v[s.pick(4)], v[s.pick(4)]};
                all.push_back(port.ioctl(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(t)));
                break;
            }
            case 5:
                // The pick may land on a request that has already completed.
                if (!all.empty()) port.cancel(all[size_t(s.pick(int(all.size())))]);
                break;
            // Up to 5000 bytes arrive at once, enough to fill and wrap the 1 KiB ring.
            case 6: host.card().sendToHost(s.bytes(5000)); break;
            case 7:
                held = !held;
                host.card().holdOut(held);
                // Releasing happens only on the step that turns holding off; holdOut(false) by
                // itself does not let the held transfers go.
                if (!held) host.card().releaseOut();
                break;
            // The clock moves 0 to 2499 ms, which can pass read time-outs and the two-second limit
            // on a stalled control request.
            case 8: Kernel::instance().advance(s.pick(2500)); break;
            case 9: {
                // The mask keeps the low 13 bits of a draw.
                ULONG mask = ULONG(s.rng()) & 0x1FFF;
                all.push_back(
                    port.ioctl(s.pick(2) ? IOCTL_SERIAL_SET_WAIT_MASK : IOCTL_SERIAL_WAIT_ON_MASK, Bytes(mask), 4));
                break;
            }
            // The purge flags take a value from 0 to 16.
            case 10: all.push_back(port.ioctl(IOCTL_SERIAL_PURGE, Bytes(ULONG(s.pick(17))))); break;
            case 11: all.push_back(port.ioctl(readCodes[s.pick(6)], {}, 64)); break;
            case 12: all.push_back(port.ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, {UCHAR(s.rng())})); break;
            case 13:
                if (!open) {
                    // Stopping is tried only with no handle open. A successful query is followed,
                    // at random, by the stop or by its cancel. A refused query on a running device
                    // does nothing.
                    if (!stopped && host.pnp(IRP_MN_QUERY_STOP_DEVICE) == STATUS_SUCCESS) {
                        if (s.pick(2)) {
                            host.pnp(IRP_MN_STOP_DEVICE);
                            stopped = true;
                        } else {
                            host.pnp(IRP_MN_CANCEL_STOP_DEVICE);
                        }
                    } else if (stopped) {
                        // When the device is already stopped, this op starts it again.
                        host.start();
                        stopped = false;
                    }
                }
                break;
            case 14:
                switch (s.pick(4)) {
                case 0: host.card().failNextIn(STATUS_UNSUCCESSFUL); break;
                case 1: host.card().failNextOut(STATUS_UNSUCCESSFUL); break;
                case 2: host.card().setCarrierReply(s.pick(3), s.pick(4) != 0); break;
                default: host.card().sendZeroLengthPacket(); break;
                }
                break;
            case 15:
                switch (s.pick(3)) {
                case 0: all.push_back(port.ioctl(IOCTL_KESSVOR_IDLE_START, {0})); break;
                case 1: all.push_back(port.ioctl(IOCTL_KESSVOR_IDLE_CANCEL, {0})); break;
                default: host.card().invokeIdleCallback(); break;
                }
                break;
            case 16:
                // The card is pulled in the middle of whatever runs.
                if (s.pick(6) == 0) {
                    host.surpriseRemove();
                    gone = true;
                }
                break;
            case 17: {
                // Idle settings: mode 0 or 1 with a few seconds, or a read-back.
                UCHAR set[6] = {0, UCHAR(s.pick(2)), UCHAR(1 + s.pick(3)), 0, UCHAR(s.pick(3)), 0};
                all.push_back(port.ioctl(IOCTL_KESSVOR_IDLE_SETTINGS, {set, set + 6}, 4));
                break;
            }
            case 18:
                switch (s.pick(4)) {
                case 0: all.push_back(port.flush()); break;
                case 1: {
                    // The requested size is 64 shifted left by 0 to 7, that is 64 to 8192 bytes.
                    SERIAL_QUEUE_SIZE q{ULONG(64 << s.pick(8)), 0};
                    all.push_back(port.ioctl(IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(q)));
                    break;
                }
                // Cleanup yields no request, so nothing is added to the list.
                case 2: port.cleanup(); break;
                // Short reads of 1 to 20 bytes.
                default: all.push_back(port.read(ULONG(1 + s.pick(20)))); break;
                }
                break;
            case 19:
                // The bus side: idle answers, wake, power and port faults.
                switch (s.pick(7)) {
                case 0: host.card().failIdleRequest(STATUS_UNSUCCESSFUL); break;
                case 1: host.card().answerIdleWith(s.pick(2) ? STATUS_NOT_SUPPORTED : STATUS_PENDING); break;
                case 2:
                    // A wake completed at once, or taken now and completed a little later
                    // (across whatever the script does next, a removal included).
                    if (s.pick(2))
                        host.card().remoteWakeup();
                    else
                        host.card().remoteWakeupAfter(1 + s.pick(30));
                    break;
                // Power requests fail in about one call out of three; otherwise they succeed.
                case 3: host.card().failPowerRequests(s.pick(3) == 0); break;
                case 4: host.card().stallInAtSubmit(1 + s.pick(2)); break;
                case 5: host.card().setPortStatus(ULONG(s.pick(4))); break;
                default:
                    switch (s.pick(4)) {
                    case 0:
                        // The remove query is made only when it cannot remove anything that is in
                        // use, and a successful query is always cancelled, so the device stays.
                        if (!open && !stopped && host.pnp(IRP_MN_QUERY_REMOVE_DEVICE) == STATUS_SUCCESS)
                            host.pnp(IRP_MN_CANCEL_REMOVE_DEVICE);
                        break;
                    case 1: host.pnp(IRP_MN_QUERY_PNP_DEVICE_STATE); break;
                    case 2: {
                        DEVICE_CAPABILITIES caps{};
                        host.queryCapabilities(&caps);
                        break;
                    }
                    // The power query IRP goes straight to the device and is tracked like a
                    // program's request.
                    default: all.push_back(host.send(IRP_MJ_POWER, IRP_MN_QUERY_POWER, 0, {}, 0)); break;
                    }
                    break;
                }
                break;
            case 20: {
                // Flow characters on: XON and XOFF in the card's data are taken out.
                SERIAL_HANDFLOW h{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | ULONG(s.pick(2)), 0, 0};
                all.push_back(port.ioctl(IOCTL_SERIAL_SET_HANDFLOW, Bytes(h)));
                // The fields are EOF, error, break, event, XON and XOFF; the event character is
                // random, XON is 0x11 and XOFF is 0x13.
                SERIAL_CHARS c{0, 0, 0, UCHAR(s.rng()), 0x11, 0x13};
                all.push_back(port.ioctl(IOCTL_SERIAL_SET_CHARS, Bytes(c)));
                break;
            }
            }
            auto v = Violations();
            // The failure message, and with it v.front(), is built only when the assertion fails,
            // so an empty list is never read.
            ASSERT_TRUE(v.empty()) << "seed " << seed << " step " << step << ": " << v.front();
        }
        // The trace dumps the port's end state before teardown, which helps when a request below
        // never completes.
        if (getenv("KESSVOR_SCRIPT_TRACE") && host.port()) {
            auto* x = host.port();
            fprintf(stderr,
                    "end: open=%d stopped=%d currentRead=%p refs=%lu cancelRoutine=%p readQueueEmpty=%d stalled=%d "
                    "pnp=%d accept=%u\n",
                    open, stopped, (void*)x->CurrentRead, x->CurrentRead ? (unsigned long)RefMask(x->CurrentRead) : 0UL,
                    x->CurrentRead ? (void*)x->CurrentRead->CancelRoutine.load() : nullptr, IsListEmpty(&x->ReadQueue),
                    !IsListEmpty(&x->StalledList), x->PnpState, x->AcceptFlags);
        }
        // The card's faults are undone first, so that OUT transfers and power requests can finish
        // during removal.
        host.card().holdOut(false);
        host.card().releaseOut();
        host.card().failPowerRequests(false);
        // A stopped device that is still present is started again before it is removed.
        if (stopped && !gone) host.start();
        // A gone card is closed and removed. Otherwise the run chooses at random between an
        // orderly remove (close, query, remove) and a surprise removal followed by close and
        // remove.
        if (gone) {
            if (open) port.close();
            host.remove();
        } else if (s.pick(2)) {
            if (open) port.close();
            host.pnp(IRP_MN_QUERY_REMOVE_DEVICE);
            host.remove();
        } else {
            host.surpriseRemove();
            if (open) port.close();
            host.remove();
        }
        for (auto& r : all) {
            // Each unfinished request is cancelled, and the clock is advanced by zero after each
            // one, so whatever the model runs on a clock step happens before the next request is
            // looked at.
            if (!r->finished) port.cancel(r);
            Kernel::instance().advance(0);
        }
        // Every request must be finished by now. The message names the IRP's major function and
        // its control code, both read from its last stack location.
        for (auto& r : all)
            EXPECT_TRUE(r->finished) << "seed " << seed << ": a request never completed: major "
                                     << int(r->irp->Stack[r->irp->StackCount - 1].MajorFunction) << " code " << std::hex
                                     << r->irp->Stack[r->irp->StackCount - 1].Parameters.DeviceIoControl.IoControlCode;
        // The requests are released while Host and Port still exist.
        all.clear();
    }
    // Host and Port were destroyed when the scope closed, so these checks see the driver fully
    // unloaded.
    EXPECT_EQ(Violations(), std::vector<std::string>{}) << "seed " << seed;
    EXPECT_EQ(Kernel::instance().outstandingAllocations(KESSVOR_TAG), 0u) << "seed " << seed;
    EXPECT_EQ(Kernel::instance().outstandingIrps(), 0u) << "seed " << seed;
    Kernel::instance().reset();
}

// Seeds run from 1 to 150, or up to KESSVOR_SCRIPT_SEEDS when it is set, with 80 steps each.
TEST(RandomScripts, InvariantsHoldAfterEveryStep)
{
    for (unsigned seed = 1;
         seed <= (getenv("KESSVOR_SCRIPT_SEEDS") ? unsigned(atoi(getenv("KESSVOR_SCRIPT_SEEDS"))) : 150u); ++seed) {
        RunScript(seed, 80);
        // The loop stops at the first seed with a fatal failure, so a broken run is not buried
        // under later seeds.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace kessvor::test
