// Serial control requests, modem status and the carrier poll.
#include "DriverFixture.h"

namespace kessvor::test {
namespace {

// Each test starts with the port open and ends by closing it. Tests that close the port reopen it
// before returning so that TearDown has a port to close.
class Control : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        openPort();
    }
    void TearDown() override
    {
        port->close();
        DriverTest::TearDown();
    }
};

// Each case gives the input and output lengths a control code needs. Every call is made one byte
// short and must fail with STATUS_BUFFER_TOO_SMALL.
TEST_F(Control, BufferLengthsAreChecked)
{
    struct Case {
        ULONG code;
        ULONG in;
        ULONG out;
    } cases[] = {
        {IOCTL_SERIAL_SET_BAUD_RATE, 4, 0},     {IOCTL_SERIAL_SET_QUEUE_SIZE, 8, 0},
        {IOCTL_SERIAL_SET_LINE_CONTROL, 3, 0},  {IOCTL_SERIAL_SET_TIMEOUTS, 20, 0},
        {IOCTL_SERIAL_GET_TIMEOUTS, 0, 20},     {IOCTL_SERIAL_GET_WAIT_MASK, 0, 4},
        {IOCTL_SERIAL_SET_WAIT_MASK, 4, 0},     {IOCTL_SERIAL_PURGE, 4, 0},
        {IOCTL_SERIAL_GET_BAUD_RATE, 0, 4},     {IOCTL_SERIAL_GET_LINE_CONTROL, 0, 3},
        {IOCTL_SERIAL_GET_CHARS, 0, 6},         {IOCTL_SERIAL_SET_CHARS, 6, 0},
        {IOCTL_SERIAL_GET_HANDFLOW, 0, 16},     {IOCTL_SERIAL_SET_HANDFLOW, 16, 0},
        {IOCTL_SERIAL_GET_MODEMSTATUS, 0, 4},   {IOCTL_SERIAL_GET_COMMSTATUS, 0, 20},
        {IOCTL_SERIAL_XOFF_COUNTER, 12, 0},     {IOCTL_SERIAL_GET_PROPERTIES, 0, 64},
        {IOCTL_SERIAL_GET_DTRRTS, 0, 4},        {IOCTL_SERIAL_CONFIG_SIZE, 0, 4},
        {IOCTL_SERIAL_GET_STATS, 0, 24},        {IOCTL_SERIAL_GET_MODEM_CONTROL, 0, 4},
        {IOCTL_SERIAL_SET_MODEM_CONTROL, 4, 0}, {IOCTL_SERIAL_IMMEDIATE_CHAR, 1, 0},
    };
    for (const auto& c : cases) {
        // One byte short, with a buffer present.
        std::vector<UCHAR> in(c.in ? c.in - 1 : 1, 0);
        // IOCTL_SERIAL_IMMEDIATE_CHAR needs 1 input byte, so its input vector is empty and a
        // 1-byte output is asked for instead, keeping a buffer present.
        ULONG out = c.out ? c.out - 1 : (in.empty() ? 1 : 0);
        EXPECT_EQ(port->call(c.code, in, out).status, STATUS_BUFFER_TOO_SMALL) << std::hex << c.code;
    }
    // The comm-config requests and an unlisted code are rejected with STATUS_INVALID_PARAMETER.
    EXPECT_EQ(port->call(IOCTL_SERIAL_GET_COMMCONFIG, {}, 64).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port->call(IOCTL_SERIAL_SET_COMMCONFIG, std::vector<UCHAR>(64)).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port->call(0x1B1000, {}, 4).status, STATUS_INVALID_PARAMETER);
    // No system buffer at all where one is needed.
    EXPECT_EQ(port->call(IOCTL_SERIAL_GET_BAUD_RATE).status, STATUS_INSUFFICIENT_RESOURCES);
}

// Reads back the settings the port holds right after opening.
TEST_F(Control, DefaultsAfterStart)
{
    EXPECT_EQ(As<ULONG>(port->call(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4).data), 115200u);
    auto lc = As<SERIAL_LINE_CONTROL>(port->call(IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3).data);
    EXPECT_EQ(lc.WordLength, 7);
    EXPECT_EQ(lc.Parity, 2);
    EXPECT_EQ(lc.StopBits, 0);
    auto chars = As<SERIAL_CHARS>(port->call(IOCTL_SERIAL_GET_CHARS, {}, 6).data);
    EXPECT_EQ(chars.XonChar, 0x11);
    EXPECT_EQ(chars.XoffChar, 0x13);
    auto hf = As<SERIAL_HANDFLOW>(port->call(IOCTL_SERIAL_GET_HANDFLOW, {}, 16).data);
    EXPECT_EQ(hf.ControlHandShake, SERIAL_DTR_CONTROL);
    EXPECT_EQ(hf.FlowReplace, SERIAL_RTS_CONTROL);
    // The default XOFF limit is one eighth of the ring and the XON limit one half.
    EXPECT_EQ(hf.XoffLimit, LONG(host->port()->RingSize / 8));
    EXPECT_EQ(hf.XonLimit, LONG(host->port()->RingSize / 2));
    auto t = As<SERIAL_TIMEOUTS>(port->call(IOCTL_SERIAL_GET_TIMEOUTS, {}, 20).data);
    // The three read values must all be zero.
    EXPECT_EQ(t.ReadIntervalTimeout + t.ReadTotalTimeoutConstant + t.WriteTotalTimeoutConstant, 0u);
    auto r = port->call(IOCTL_SERIAL_GET_PROPERTIES, {}, 64);
    EXPECT_EQ(r.information, 64u);
    auto p = As<SERIAL_COMMPROP>(r.data);
    EXPECT_EQ(p.PacketLength, 64);
    EXPECT_EQ(p.PacketVersion, 2);
    EXPECT_EQ(p.MaxBaud, SERIAL_BAUD_USER);
    EXPECT_EQ(p.SettableStopParity, 0x1F07);
    // The reported receive queue is 4 MiB, the same ring size QueueSizeAndCharsAreBounded checks.
    EXPECT_EQ(p.CurrentRxQueue, 4u * 1024 * 1024);
}

// Each case sets a line control and either expects it read back, with the stop value given in
// readStop, or expects STATUS_INVALID_PARAMETER. The fields are listed as word length, parity and
// stop bits.
TEST_F(Control, LineControlRules)
{
    struct Case {
        UCHAR word, parity, stop;
        NTSTATUS st;
        UCHAR readStop;
    } cases[] = {
        {8, 0, 0, STATUS_SUCCESS, 0},
        {8, 0, 1, STATUS_INVALID_PARAMETER, 0},  // one and a half only with 5 bits
        {5, 0, 1, STATUS_SUCCESS, 1},
        {5, 0, 2, STATUS_INVALID_PARAMETER, 0},
        {6, 4, 2, STATUS_SUCCESS, 2},
        {9, 0, 0, STATUS_INVALID_PARAMETER, 0},
        {4, 0, 0, STATUS_INVALID_PARAMETER, 0},
        {8, 5, 0, STATUS_INVALID_PARAMETER, 0},
        {8, 0, 3, STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        // SERIAL_LINE_CONTROL is laid out as StopBits, Parity, WordLength, hence the reversed
        // order.
        SERIAL_LINE_CONTROL set{c.stop, c.parity, c.word};
        auto before = As<SERIAL_LINE_CONTROL>(port->call(IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3).data);
        EXPECT_EQ(port->call(IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(set)).status, c.st);
        auto got = As<SERIAL_LINE_CONTROL>(port->call(IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3).data);
        if (c.st == STATUS_SUCCESS) {
            EXPECT_EQ(got.WordLength, c.word);
            EXPECT_EQ(got.Parity, c.parity);
            EXPECT_EQ(got.StopBits, c.readStop);
        } else {
            // A refused setting must leave all three bytes as they were.
            EXPECT_EQ(std::memcmp(&got, &before, 3), 0);  // unchanged
        }
    }
}

// Only the combination of all three read values at 0xFFFFFFFF is refused. With two of them at that
// value the whole structure is stored and read back byte for byte.
TEST_F(Control, TimeoutsRefuseOnlyAllThreeReadValuesAtMaximum)
{
    SERIAL_TIMEOUTS all{0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 1, 2};
    EXPECT_EQ(port->call(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(all)).status, STATUS_INVALID_PARAMETER);
    SERIAL_TIMEOUTS two{0xFFFFFFFF, 0xFFFFFFFF, 7, 1, 2};
    EXPECT_EQ(port->call(IOCTL_SERIAL_SET_TIMEOUTS, Bytes(two)).status, STATUS_SUCCESS);
    auto t = As<SERIAL_TIMEOUTS>(port->call(IOCTL_SERIAL_GET_TIMEOUTS, {}, 20).data);
    EXPECT_EQ(std::memcmp(&t, &two, sizeof t), 0);
}

TEST_F(Control, DtrAndRtsFollowRequestsUnlessHandshakeOwnsThem)
{
    EXPECT_EQ(As<ULONG>(port->call(IOCTL_SERIAL_GET_DTRRTS, {}, 4).data), 0u);
    EXPECT_EQ(port->call(IOCTL_SERIAL_SET_DTR).status, STATUS_SUCCESS);
    EXPECT_EQ(port->call(IOCTL_SERIAL_SET_RTS).status, STATUS_SUCCESS);
    // The value 3 has both the DTR and RTS bits set after the two set requests.
    EXPECT_EQ(As<ULONG>(port->call(IOCTL_SERIAL_GET_DTRRTS, {}, 4).data), 3u);
    EXPECT_EQ(As<ULONG>(port->call(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4).data) & 0x30, 0x30u);

    // With DTR and RTS under handshake control, clear requests are refused and both lines stay
    // set.
    SERIAL_HANDFLOW hf{SERIAL_DTR_HANDSHAKE, SERIAL_RTS_HANDSHAKE, 10, 10};
    ASSERT_EQ(port->call(IOCTL_SERIAL_SET_HANDFLOW, Bytes(hf)).status, STATUS_SUCCESS);
    EXPECT_EQ(port->call(IOCTL_SERIAL_CLR_DTR).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port->call(IOCTL_SERIAL_CLR_RTS).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(As<ULONG>(port->call(IOCTL_SERIAL_GET_DTRRTS, {}, 4).data), 3u);
}

// Flow limits are checked against the ring size: 0 up to the ring size is accepted, while -1 and
// ring + 1 are refused.
TEST_F(Control, HandflowValidation)
{
    const LONG ring = LONG(host->port()->RingSize);
    struct Case {
        SERIAL_HANDFLOW hf;
        NTSTATUS st;
    } cases[] = {
        {{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL, 100, 100}, STATUS_SUCCESS},
        {{0x04, 0, 0, 0}, STATUS_INVALID_PARAMETER},
        {{3, 0, 0, 0}, STATUS_INVALID_PARAMETER},
        {{0, 0x20, 0, 0}, STATUS_INVALID_PARAMETER},
        {{0, 0, -1, 0}, STATUS_INVALID_PARAMETER},
        {{0, 0, 0, ring + 1}, STATUS_INVALID_PARAMETER},
        {{0, 0, ring, ring}, STATUS_SUCCESS},
    };
    for (const auto& c : cases) EXPECT_EQ(port->call(IOCTL_SERIAL_SET_HANDFLOW, Bytes(c.hf)).status, c.st);
}

// Waits for RLSD, then makes the device report carrier.
TEST_F(Control, CarrierFollowsTheCardAndWakesAnRlsdWait)
{
    ULONG mask = SERIAL_EV_RLSD;
    ASSERT_EQ(port->call(IOCTL_SERIAL_SET_WAIT_MASK, Bytes(mask)).status, STATUS_SUCCESS);
    auto wait = port->ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    host->card().setCarrierReply(1);
    // At 1499 ms the wait is still open; the next millisecond reaches the 1.5 s poll.
    advance(1499);
    EXPECT_FALSE(Port::finished(wait));
    advance(1);  // the poll thread's turn
    auto r = port->wait(wait);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(As<ULONG>(r.data), SERIAL_EV_RLSD);
    ULONG ms = As<ULONG>(port->call(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4).data);
    EXPECT_EQ(ms & 0xF0, 0xB0u);  // DCD, DSR, CTS

    // A reply byte that is neither 0 nor 1, or a reply for another interface, changes nothing.
    host->card().setCarrierReply(7);
    EXPECT_EQ(As<ULONG>(port->call(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4).data) & 0xF0, 0xB0u);
    host->card().setCarrierReply(0, false);
    EXPECT_EQ(As<ULONG>(port->call(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4).data) & 0xF0, 0xB0u);
    host->card().setCarrierReply(0);
    ms = As<ULONG>(port->call(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4).data);
    // With carrier off, the DCD bit clears while the two lower bits stay set.
    EXPECT_EQ(ms & 0xF0, 0x30u);
    EXPECT_EQ(ms & 0x08, 0x08u);  // DCD changed since the last report
}

// 15,000 ms at one poll per 1,500 ms gives 10 requests while open, and none after close.
TEST_F(Control, TheCarrierIsPolledEveryOneAndAHalfSecondsWhileOpen)
{
    int before = host->card().carrierRequests();
    advance(15000);
    EXPECT_EQ(host->card().carrierRequests() - before, 10);
    port->close();
    before = host->card().carrierRequests();
    advance(15000);
    EXPECT_EQ(host->card().carrierRequests(), before);
    // Reopened so that TearDown's close has an open port.
    openPort();
}

// A huge queue size is refused, and an accepted smaller one leaves the ring at 4 MiB. Identical
// XON and XOFF characters are refused.
TEST_F(Control, QueueSizeAndCharsAreBounded)
{
    SERIAL_QUEUE_SIZE huge{0x7FFFFFFF, 0};
    EXPECT_EQ(port->call(IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(huge)).status, STATUS_INVALID_PARAMETER);
    SERIAL_QUEUE_SIZE smaller{16, 0};
    EXPECT_EQ(port->call(IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(smaller)).status, STATUS_SUCCESS);
    EXPECT_EQ(host->port()->RingSize, 4u * 1024 * 1024);
    SERIAL_CHARS same{0, 0, 0, 0, 0x11, 0x11};
    EXPECT_EQ(port->call(IOCTL_SERIAL_SET_CHARS, Bytes(same)).status, STATUS_INVALID_PARAMETER);
    SERIAL_CHARS ok{0x1A, 0, 0, '\n', 0x11, 0x13};
    EXPECT_EQ(port->call(IOCTL_SERIAL_SET_CHARS, Bytes(ok)).status, STATUS_SUCCESS);
    EXPECT_EQ(As<SERIAL_CHARS>(port->call(IOCTL_SERIAL_GET_CHARS, {}, 6).data).EventChar, '\n');
}

TEST_F(Control, XoffCounterAndInternalSettings)
{
    // SERIAL_XOFF_COUNTER is Timeout, Counter, XoffChar, so bad has a zero counter.
    SERIAL_XOFF_COUNTER bad{100, 0, 0x13, {}};
    EXPECT_EQ(port->call(IOCTL_SERIAL_XOFF_COUNTER, Bytes(bad)).status, STATUS_INVALID_PARAMETER);
    SERIAL_XOFF_COUNTER good{100, 5, 0x13, {}};
    EXPECT_EQ(port->call(IOCTL_SERIAL_XOFF_COUNTER, Bytes(good)).status, STATUS_SUCCESS);

    // The checks below show that the first value lands in ReadIntervalTimeout and the third in
    // ReadTotalTimeoutConstant.
    setTimeouts(10, 20, 30);
    auto r = port->wait(port->internalIoctl(IOCTL_SERIAL_INTERNAL_BASIC_SETTINGS, {}, 44));
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 44u);
    auto basic = As<SERIAL_BASIC_SETTINGS>(r.data);
    EXPECT_EQ(basic.Timeouts.ReadIntervalTimeout, 10u);
    EXPECT_EQ(basic.RxFifo, 1u);
    auto t = As<SERIAL_TIMEOUTS>(port->call(IOCTL_SERIAL_GET_TIMEOUTS, {}, 20).data);
    // Taking the basic settings clears the port's interval time-out; restoring them brings back
    // the saved values.
    EXPECT_EQ(t.ReadIntervalTimeout, 0u);
    EXPECT_EQ(port->wait(port->internalIoctl(IOCTL_SERIAL_INTERNAL_RESTORE_SETTINGS, Bytes(basic))).status,
              STATUS_SUCCESS);
    t = As<SERIAL_TIMEOUTS>(port->call(IOCTL_SERIAL_GET_TIMEOUTS, {}, 20).data);
    EXPECT_EQ(t.ReadTotalTimeoutConstant, 30u);
}

// Control requests on a closed port fail with STATUS_INVALID_DEVICE_REQUEST.
TEST_F(Control, ControlRequestsNeedAnOpenPort)
{
    port->close();
    EXPECT_EQ(port->call(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4).status, STATUS_INVALID_DEVICE_REQUEST);
    openPort();
}

// With the device at D2 and power requests failing, every set request fails and stores nothing.
// Once power works, the first set issues a single D0 request and later sets issue none.
TEST_F(Control, SetRequestsBringTheDeviceToD0FirstAndAFailedPowerUpStoresNothing)
{
    struct Case {
        ULONG code;
        std::vector<UCHAR> in;
    };
    SERIAL_LINE_CONTROL lc{0, 0, 8};
    const Case sets[] = {
        {IOCTL_SERIAL_SET_BAUD_RATE, Bytes(ULONG(9600))},
        {IOCTL_SERIAL_SET_LINE_CONTROL, Bytes(lc)},
        {IOCTL_SERIAL_SET_BREAK_ON, {}},
        {IOCTL_SERIAL_SET_BREAK_OFF, {}},
        {IOCTL_SERIAL_SET_DTR, {}},
        {IOCTL_SERIAL_CLR_DTR, {}},
        {IOCTL_SERIAL_SET_RTS, {}},
        {IOCTL_SERIAL_CLR_RTS, {}},
        {IOCTL_SERIAL_SET_MODEM_CONTROL, Bytes(ULONG(0x5A))},
        {IOCTL_SERIAL_SET_FIFO_CONTROL, Bytes(ULONG(1))},
    };
    // DTR is set first, so the read-back after the failures must still show exactly the DTR state.
    ASSERT_EQ(port->call(IOCTL_SERIAL_SET_DTR).status, STATUS_SUCCESS);
    host->port()->DevicePower = PowerDeviceD2;
    host->card().failPowerRequests(true);
    for (const Case& c : sets) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(port->call(c.code, c.in).status, STATUS_UNSUCCESSFUL);
    }
    // Nothing was stored.
    EXPECT_EQ(As<ULONG>(port->call(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4).data), 115200u);
    EXPECT_EQ(As<SERIAL_LINE_CONTROL>(port->call(IOCTL_SERIAL_GET_LINE_CONTROL, {}, 3).data).WordLength, 7);
    EXPECT_EQ(As<ULONG>(port->call(IOCTL_SERIAL_GET_DTRRTS, {}, 4).data), SERIAL_DTR_STATE);
    EXPECT_EQ(As<ULONG>(port->call(IOCTL_SERIAL_GET_MODEM_CONTROL, {}, 4).data), 0u);
    // Requests that only read need no power.
    EXPECT_EQ(port->call(IOCTL_SERIAL_GET_TIMEOUTS, {}, 20).status, STATUS_SUCCESS);

    host->card().failPowerRequests(false);
    auto before = host->card().powerHistory().size();
    EXPECT_EQ(port->call(IOCTL_SERIAL_SET_BAUD_RATE, Bytes(ULONG(9600))).status, STATUS_SUCCESS);
    ASSERT_EQ(host->card().powerHistory().size(), before + 1);
    EXPECT_EQ(host->card().powerHistory().back(), PowerDeviceD0);
    EXPECT_EQ(As<ULONG>(port->call(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4).data), 9600u);
    // At D0 already: no further power request.
    EXPECT_EQ(port->call(IOCTL_SERIAL_SET_MODEM_CONTROL, Bytes(ULONG(0x15A))).status, STATUS_SUCCESS);
    EXPECT_EQ(host->card().powerHistory().size(), before + 1);
    EXPECT_EQ(As<ULONG>(port->call(IOCTL_SERIAL_GET_MODEM_CONTROL, {}, 4).data), 0x5Au);
}

// Each case sets the S1 to S3 device states and the wake state, then checks the chosen suspend
// state and whether wait-wake is enabled. For example, S1 D1, S2 D3, S3 D3 with wake D1 gives
// suspend D1, and waitWake true because S1 maps to D1. With all three at D3 and wake D2, suspend
// falls back to D2 and waitWake is false.
TEST_F(Control, CapabilitiesChooseTheSuspendStateAndWhetherWaitWakeIsAllowed)
{
    using D = DEVICE_POWER_STATE;
    const D U = PowerDeviceUnspecified;
    struct Case {
        D s1, s2, s3, wake;
        D suspend;      // the deepest of S1..S3 shallower than D3, else D2
        bool waitWake;  // one of S1..S5 maps to a state no deeper than the wake state
    };
    const Case cases[] = {
        {PowerDeviceD1, PowerDeviceD2, PowerDeviceD3, PowerDeviceD2, PowerDeviceD2, true},
        {PowerDeviceD3, PowerDeviceD3, PowerDeviceD3, PowerDeviceD2, PowerDeviceD2, false},
        {PowerDeviceD1, PowerDeviceD3, PowerDeviceD3, PowerDeviceD1, PowerDeviceD1, true},
        {PowerDeviceD0, PowerDeviceD0, PowerDeviceD0, U, PowerDeviceD2, false},
        {U, U, PowerDeviceD2, PowerDeviceD3, PowerDeviceD2, true},
        {PowerDeviceD2, PowerDeviceD1, U, PowerDeviceD1, PowerDeviceD1, true},
    };
    for (const Case& c : cases) {
        // Packs the four states into one number so a failure shows which row it was.
        SCOPED_TRACE(int(c.s1) * 1000 + int(c.s2) * 100 + int(c.s3) * 10 + int(c.wake));
        auto& caps = host->card().capabilities;
        caps.DeviceState[PowerSystemSleeping1] = c.s1;
        caps.DeviceState[PowerSystemSleeping2] = c.s2;
        caps.DeviceState[PowerSystemSleeping3] = c.s3;
        // Hibernate and shutdown are fixed at D3 in every case.
        caps.DeviceState[PowerSystemHibernate] = PowerDeviceD3;
        caps.DeviceState[PowerSystemShutdown] = PowerDeviceD3;
        caps.DeviceWake = c.wake;
        DEVICE_CAPABILITIES got{};
        ASSERT_EQ(host->queryCapabilities(&got), STATUS_SUCCESS);
        EXPECT_EQ(host->port()->SuspendDeviceState, c.suspend);
        EXPECT_EQ(port->wait(port->internalIoctl(IOCTL_SERIAL_INTERNAL_DO_WAIT_WAKE)).status, STATUS_SUCCESS);
        EXPECT_EQ(host->port()->WaitWakeEnabled, c.waitWake);
        EXPECT_EQ(port->wait(port->internalIoctl(IOCTL_SERIAL_INTERNAL_CANCEL_WAIT_WAKE)).status, STATUS_SUCCESS);
        EXPECT_FALSE(host->port()->WaitWakeEnabled);
    }
    // An unknown internal control code is refused with STATUS_INVALID_PARAMETER.
    EXPECT_EQ(port->wait(port->internalIoctl(0x1B0014)).status, STATUS_INVALID_PARAMETER);
}

}  // namespace
}  // namespace kessvor::test
