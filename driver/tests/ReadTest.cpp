// Open and close, the receive ring and reads with the serial read time-outs.
#include "DriverFixture.h"

namespace kessvor::test {
namespace {

// SetUp opens the port and TearDown closes it. A test that closes the port itself must reopen it
// with openPort() before it ends.
class Read : public DriverTest {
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

TEST_F(Read, ReturnAtOnceModeGivesWhatIsThereEvenNothing)
{
    // Interval 0xFFFFFFFF with a zero multiplier and constant is return-at-once mode: a read takes
    // whatever is in the ring, even nothing. With 11 bytes waiting, a read of 5 gives "+CSQ:" and
    // the next read gives the remaining 6.
    setTimeouts(0xFFFFFFFF, 0, 0);
    auto r = port->wait(port->read(10));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    host->card().sendToHost(Text("+CSQ: 20,99"));
    r = port->wait(port->read(5));
    EXPECT_EQ(r.data, Text("+CSQ:"));
    r = port->wait(port->read(100));
    EXPECT_EQ(r.data, Text(" 20,99"));
}

TEST_F(Read, AnyByteModeReturnsOnTheFirstByteOrTimesOut)
{
    // Interval and multiplier of 0xFFFFFFFF with a 500 ms constant is any-byte mode: the read ends
    // on the first byte or after 500 ms.
    setTimeouts(0xFFFFFFFF, 0xFFFFFFFF, 500);
    auto waiting = port->read(100);
    advance(200);
    EXPECT_FALSE(Port::finished(waiting));
    host->card().sendToHost(Text("OK"));
    auto r = port->wait(waiting);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.data, Text("O"));  // cut down to one byte when it had to wait
    // The other byte is in the ring and comes at once.
    EXPECT_EQ(port->wait(port->read(100)).data, Text("K"));

    LONGLONG before = Kernel::instance().now();
    r = port->wait(port->read(100));
    EXPECT_EQ(r.status, STATUS_TIMEOUT);
    EXPECT_EQ(r.information, 0u);
    // The clock counts in 100 ns units, so 500 ms is 500 × 10,000.
    EXPECT_EQ(Kernel::instance().now() - before, 500LL * 10000);
}

TEST_F(Read, IntervalTimeOutCountsOnlyFromTheFirstByte)
{
    // Only an interval of 50 ms is set, with no total limit.
    setTimeouts(50, 0, 0);
    auto waiting = port->read(100);
    advance(10000);
    EXPECT_FALSE(Port::finished(waiting));  // no limit before the first byte
    host->card().sendToHost(Text("AB"));
    advance(30);
    host->card().sendToHost(Text("C"));
    // The interval timer restarts with each byte. C arrived 49 ms ago, still under 50.
    advance(49);
    EXPECT_FALSE(Port::finished(waiting));
    auto r = port->wait(waiting);
    EXPECT_EQ(r.status, STATUS_TIMEOUT);
    EXPECT_EQ(r.data, Text("ABC"));
}

TEST_F(Read, TotalTimeOutIsLengthTimesMultiplierPlusConstant)
{
    // The total is 20 × 10 + 100 = 300 ms, so the read is still waiting at 299 ms and has timed
    // out at 300.
    setTimeouts(0, 10, 100);
    auto waiting = port->read(20);
    advance(299);
    EXPECT_FALSE(Port::finished(waiting));
    advance(1);
    EXPECT_TRUE(Port::finished(waiting));
    auto r = port->wait(waiting);
    EXPECT_EQ(r.status, STATUS_TIMEOUT);
    EXPECT_EQ(r.information, 0u);
}

TEST_F(Read, AWaitingReadFillsDirectlyAndCompletesWhenFull)
{
    // The first 4 bytes leave the 6-byte read short; the next packet brings it to 6 and leaves
    // "XY" in the ring.
    auto waiting = port->read(6);
    host->card().sendToHost(Text("ATE0"));
    EXPECT_FALSE(Port::finished(waiting));
    host->card().sendToHost(Text("\r\nXY"));  // the last two stay in the ring
    auto r = port->wait(waiting);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.data, Text("ATE0\r\n"));
    setTimeouts(0xFFFFFFFF, 0, 0);
    EXPECT_EQ(port->wait(port->read(10)).data, Text("XY"));
}

// The read fills on the very tick its time-outs expire: it holds every byte
// it asked for and succeeds, whichever of the fill and the timers' DPCs gets
// to it last.
TEST_F(Read, AReadThatFillsAsItsTimersFireSucceeds)
{
    struct Case {
        ULONG interval;
        bool timersFirst;  // the timers' DPCs are queued before the fill's
    };
    const Case cases[] = {{0, false}, {0, true}, {1000, false}, {1000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "interval " << c.interval
                                        << (c.timersFirst ? ", timers first" : ", fill first"));
        setTimeouts(c.interval, 10, 100);  // total: 4 x 10 + 100 = 140 ms
        auto waiting = port->read(4);
        host->card().sendToHost(Text("AB"));
        // 139 ms have passed, one short of the 140 ms total.
        advance(139);
        ASSERT_FALSE(Port::finished(waiting));
        KIRQL old;
        // At DISPATCH_LEVEL, neither the timers' DPCs nor the fill's work run until KeLowerIrql.
        // The order of tick and sendToHost only decides the order in which they are queued.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        if (c.timersFirst) Kernel::instance().tick(1);
        host->card().sendToHost(Text("CD"));
        if (!c.timersFirst) Kernel::instance().tick(1);
        KeLowerIrql(old);
        auto r = port->wait(waiting);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.data, Text("ABCD"));
    }
}

TEST_F(Read, ACancelledReadKeepsTheBytesItAlreadyHolds)
{
    // The 10 bytes go straight into the waiting read, so the cancel must complete the read with
    // them.
    auto waiting = port->read(100);
    host->card().sendToHost(Text("0123456789"));
    EXPECT_TRUE(port->cancel(waiting));
    auto r = port->wait(waiting);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.data, Text("0123456789"));
}

TEST_F(Read, ZeroLengthReadCompletesAtOnce)
{
    auto r = port->wait(port->read(0));
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
}

TEST_F(Read, QueuedReadsRunInOrder)
{
    auto a = port->read(2);
    auto b = port->read(3);
    host->card().sendToHost(Text("12345"));
    EXPECT_EQ(port->wait(a).data, Text("12"));
    EXPECT_EQ(port->wait(b).data, Text("345"));
}

TEST_F(Read, AFullRingDropsTheNextByteAndReportsAnOverrun)
{
    // A large system: 4 MiB of ring, all kept while nobody reads.
    const size_t ring = 4u * 1024 * 1024;
    std::vector<UCHAR> packet(4096, 'x');
    // 1024 packets of 4096 bytes fill the 4 MiB ring exactly.
    for (size_t sent = 0; sent < ring; sent += packet.size()) host->card().sendToHost(packet);
    auto st = As<SERIAL_STATUS>(port->call(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20).data);
    EXPECT_EQ(st.AmountInInQueue, ring);
    EXPECT_EQ(st.Errors, 0u);
    // The single byte has no room: it is dropped, the count stays at the ring size, and the
    // overrun is counted once.
    host->card().sendToHost(Text("!"));
    st = As<SERIAL_STATUS>(port->call(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20).data);
    EXPECT_EQ(st.Errors, SERIAL_ERROR_QUEUEOVERRUN);
    EXPECT_EQ(st.AmountInInQueue, ring);
    auto stats = As<SERIALPERF_STATS>(port->call(IOCTL_SERIAL_GET_STATS, {}, 24).data);
    EXPECT_EQ(stats.BufferOverrunErrorCount, 1u);
}

TEST_F(Read, TheRingWrapsAndASetQueueSizeKeepsTheBytesInOrder)
{
    setTimeouts(0xFFFFFFFF, 0, 0);
    // Move the ring's read position near its end, then wrap.
    const ULONG size = host->port()->RingSize;
    // Filling to size - 3 and reading it all moves the read position 3 bytes from the end.
    // "WRAPPED" then puts 3 bytes at the end and 4 at the start, and the resize must copy them out
    // in that order.
    std::vector<UCHAR> fill(size - 3, 'a');
    host->card().sendToHost(fill);
    EXPECT_EQ(port->wait(port->read(size)).information, size - 3);
    host->card().sendToHost(Text("WRAPPED"));
    SERIAL_QUEUE_SIZE q{size * 2, 0};
    ASSERT_EQ(port->call(IOCTL_SERIAL_SET_QUEUE_SIZE, Bytes(q)).status, STATUS_SUCCESS);
    EXPECT_EQ(host->port()->RingSize, size * 2);
    EXPECT_EQ(port->wait(port->read(100)).data, Text("WRAPPED"));
    auto props = As<SERIAL_COMMPROP>(port->call(IOCTL_SERIAL_GET_PROPERTIES, {}, 64).data);
    EXPECT_EQ(props.CurrentRxQueue, size * 2);
}

TEST_F(Read, ASecondOpenIsRefusedAndLeavesTheOpenPortsLinesAlone)
{
    // After both calls, GET_DTRRTS reports 3, with both line bits set.
    ASSERT_EQ(port->call(IOCTL_SERIAL_SET_DTR).status, STATUS_SUCCESS);
    ASSERT_EQ(port->call(IOCTL_SERIAL_SET_RTS).status, STATUS_SUCCESS);
    Port second(*host);
    EXPECT_EQ(second.open(), STATUS_ACCESS_DENIED);
    EXPECT_EQ(As<ULONG>(port->call(IOCTL_SERIAL_GET_DTRRTS, {}, 4).data), 3u);
    // After the close the port opens again: the refused open left no count.
    port->close();
    // The port is reopened so that TearDown has a handle to close.
    openPort();
}

TEST(RingSizes, BySystemSize)
{
    struct Case {
        int systemSize;
        ULONG ring;
    } cases[] = {{0, 128}, {1, 1024}, {2, 4u * 1024 * 1024}};
    for (const auto& c : cases) {
        // Each case gets a fresh kernel. Host and Port live in the inner scope, so they are
        // destroyed before the allocation check.
        Kernel::instance().reset();
        Kernel::instance().systemSize = c.systemSize;
        {
            Host h(u"KessvorU0");
            ASSERT_EQ(h.addDevice(), STATUS_SUCCESS);
            ASSERT_EQ(h.start(), STATUS_SUCCESS);
            Port p(h);
            ASSERT_EQ(p.open(), STATUS_SUCCESS);
            auto props = As<SERIAL_COMMPROP>(p.call(IOCTL_SERIAL_GET_PROPERTIES, {}, 64).data);
            EXPECT_EQ(props.CurrentRxQueue, c.ring);
            p.close();
        }
        EXPECT_EQ(Kernel::instance().outstandingAllocations(KESSVOR_TAG), 0u);
    }
    Kernel::instance().reset();
}

TEST_F(Read, OpenForADirectoryIsRefused)
{
    Port second(*host);
    // The port is closed first, so the refusal seen is for the directory flag and not for a second
    // open.
    port->close();
    EXPECT_EQ(second.open(FILE_DIRECTORY_FILE), STATUS_NOT_A_DIRECTORY);
    openPort();
}

TEST_F(Read, TotalTimeOutsBeyondSixtyFourBitsWaitInsteadOfEndingAtOnce)
{
    // (length x multiplier + constant) ms x 10,000 does not fit in 64 bits.
    struct Case {
        ULONG interval, multiplier, constant, length;
    };
    // In the first case, 2^20 × 0xFFFFFFFE is about 4.5e15 ms, and × 10,000 is about 4.5e19,
    // beyond 2^64 (about 1.8e19). The second case gives about 2.25e19, still beyond 2^64.
    const Case cases[] = {
        {0, 0xFFFFFFFE, 0xFFFFFFFE, 1u << 20},
        {0xFFFFFFFF, 0x7FFFFFFF, 0xFFFFFFFE, 1u << 20},  // any-byte mode that has to wait
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.multiplier);
        setTimeouts(c.interval, c.multiplier, c.constant);
        auto r = port->read(c.length);
        // A full hour passes without completion, so only the cancel ends the read.
        advance(3600 * 1000);
        EXPECT_FALSE(Port::finished(r));
        EXPECT_TRUE(port->cancel(r));
        EXPECT_EQ(port->wait(r).status, STATUS_CANCELLED);
    }
}

}  // namespace
}  // namespace kessvor::test
