// USB transport: chunked bulk OUT, the continuous bulk IN, the interrupt
// pipe, resets, the one control-request slot and transfer errors.
#include "DriverFixture.h"

namespace kessvor::test {
namespace {

class Transport : public DriverTest {};

TEST_F(Transport, AWriteOf10000BytesGoesOutIn4096ChunksAndCompletesOnce)
{
    openPort();
    std::vector<UCHAR> data(10000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = UCHAR(i * 7);
    auto r = port->wait(port->write(data));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 10000u);
    EXPECT_EQ(host->card().outTransferSizes(), (std::vector<ULONG>{4096, 4096, 1808}));
    EXPECT_EQ(host->card().received(), data);
    auto stats = As<SERIALPERF_STATS>(port->call(IOCTL_SERIAL_GET_STATS, {}, 24).data);
    EXPECT_EQ(stats.TransmittedCount, 10000u);
    port->close();
}

TEST_F(Transport, ReceptionRunsWithoutAReaderAndAZeroLengthPacketDeliversNothing)
{
    openPort();
    EXPECT_EQ(host->card().pendingIn(), 1);
    host->card().sendToHost(Text("OK\r\n"));
    host->card().sendZeroLengthPacket();
    EXPECT_EQ(host->card().pendingIn(), 1);  // the next IN transfer is waiting again
    auto st = As<SERIAL_STATUS>(port->call(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20).data);
    EXPECT_EQ(st.AmountInInQueue, 4u);
    setTimeouts(0xFFFFFFFF, 0, 0);
    auto r = port->wait(port->read(100));
    EXPECT_EQ(r.data, Text("OK\r\n"));
    port->close();
    EXPECT_EQ(host->card().pendingIn(), 0);
}

class NoInterruptPipe : public DriverTest {
protected:
    CardLayout layout() const override
    {
        CardLayout l;
        l.interfaces = {{0, true}, {1, true}, {2, false}};
        return l;
    }
};

TEST_F(NoInterruptPipe, OpensAndWorksWithoutTheInterruptTransfer)
{
    EXPECT_EQ(host->port()->InterruptPipe, nullptr);
    openPort();
    host->card().sendToHost(Text("RING"));
    setTimeouts(0xFFFFFFFF, 0, 0);
    EXPECT_EQ(port->wait(port->read(4)).data, Text("RING"));
    EXPECT_EQ(port->wait(port->write(Text("ATA\r"))).status, STATUS_SUCCESS);
    port->close();
}

TEST_F(Transport, AStalledInPipeIsResetAndADisabledPortIsReset)
{
    host->card().setPortStatus(USBD_PORT_CONNECTED);  // connected, not enabled
    host->card().stallInAtSubmit(1);
    int pipeResetsBefore = host->card().pipeResets();
    openPort();
    EXPECT_EQ(host->card().portResets(), 1);
    // One reset of the IN pipe at open, one after the stalled submission.
    EXPECT_EQ(host->card().pipeResets() - pipeResetsBefore, 2);
    port->close();
}

TEST_F(Transport, ASecondControlRequestFailsAtOnceAndAStalledOneEndsAfterTwoSeconds)
{
    openPort();
    host->card().stallCarrier(true);
    LONGLONG before = Kernel::instance().now();
    // GET_MODEMSTATUS polls the carrier on the caller's thread; the card never
    // answers, so the request is cancelled after 2 s. Meanwhile the poll
    // thread's turn at 1.5 s finds the slot busy and does not reach the card.
    auto r = port->call(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(Kernel::instance().now() - before, 2LL * 1000 * 10000);
    EXPECT_EQ(host->card().carrierRequests(), 1);
    EXPECT_EQ(As<ULONG>(r.data) & 0xF0, 0x30u);  // DCD unchanged (off)
    host->card().stallCarrier(false);
    port->close();
}

TEST_F(Transport, AFailedInTransferStopsReceptionAndRefusesRequestsUntilTheStatusIsRead)
{
    openPort();
    host->card().failNextIn(STATUS_UNSUCCESSFUL);
    host->card().sendToHost(Text("lost"));
    EXPECT_EQ(host->card().pendingIn(), 0);  // no new IN transfer after an error
    EXPECT_EQ(port->wait(port->read(1)).status, STATUS_CANCELLED);
    EXPECT_EQ(port->wait(port->write(Text("x"))).status, STATUS_CANCELLED);
    EXPECT_EQ(port->call(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4).status, STATUS_CANCELLED);
    auto st = As<SERIAL_STATUS>(port->call(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20).data);
    EXPECT_EQ(st.Errors & SERIAL_ERROR_USB, SERIAL_ERROR_USB);
    EXPECT_EQ(port->call(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4).status, STATUS_SUCCESS);
    port->close();
    // A new open receives again.
    openPort();
    EXPECT_EQ(host->card().pendingIn(), 1);
    port->close();
}

TEST_F(Transport, CloseCancelsTheTransfersAndWaitsForThem)
{
    openPort();
    EXPECT_EQ(host->card().pendingIn(), 1);
    ASSERT_EQ(port->close(), STATUS_SUCCESS);
    EXPECT_EQ(host->card().pendingIn(), 0);
    for (auto& c : host->port()->Xfer) EXPECT_EQ(c.pending.load(), 0);
}

}  // namespace
}  // namespace kessvor::test
