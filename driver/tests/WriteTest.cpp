// Writes and flushes, the immediate character, purges and wait events.
#include "DriverFixture.h"

namespace kessvor::test {
namespace {

class Write : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        openPort();
    }
    void TearDown() override
    {
        host->card().holdOut(false);
        host->card().releaseOut();
        port->close();
        DriverTest::TearDown();
    }
    void setMask(ULONG mask) { ASSERT_EQ(port->call(IOCTL_SERIAL_SET_WAIT_MASK, Bytes(mask)).status, STATUS_SUCCESS); }
};

TEST_F(Write, ATimedOutWriteReportsTheBytesAlreadySent)
{
    setTimeouts(0, 0, 0, 0, 100);
    host->card().holdOut(true);
    auto w = port->write(std::vector<UCHAR>(10000, 'w'));
    advance(50);
    host->card().releaseOut();  // the first 4096 go; the next chunk is held again
    advance(49);
    EXPECT_FALSE(Port::finished(w));
    advance(1);
    auto r = port->wait(w);
    EXPECT_EQ(r.status, STATUS_TIMEOUT);
    EXPECT_EQ(r.information, 4096u);
    EXPECT_EQ(host->card().received().size(), 4096u);
}

TEST_F(Write, WriteTotalTimeIsLengthTimesMultiplierPlusConstant)
{
    setTimeouts(0, 0, 0, 1, 100);
    host->card().holdOut(true);
    LONGLONG before = Kernel::instance().now();
    auto r = port->wait(port->write(std::vector<UCHAR>(1000, 'a')));
    EXPECT_EQ(r.status, STATUS_TIMEOUT);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(Kernel::instance().now() - before, 1100LL * 10000);
}

TEST_F(Write, ACancelledWriteReportsTheBytesSentAndTheQueueGoesOn)
{
    host->card().holdOut(true);
    auto first = port->write(std::vector<UCHAR>(5000, '1'));
    auto second = port->write(Text("second"));
    host->card().releaseOut();  // 4096 of the first go out
    EXPECT_TRUE(port->cancel(first));
    auto r = port->wait(first);
    EXPECT_EQ(r.status, STATUS_CANCELLED);
    EXPECT_EQ(r.information, 4096u);
    host->card().holdOut(false);
    host->card().releaseOut();
    EXPECT_EQ(port->wait(second).status, STATUS_SUCCESS);
}

TEST_F(Write, AFlushCompletesAfterTheWritesBeforeIt)
{
    EXPECT_EQ(port->wait(port->flush()).status, STATUS_SUCCESS);  // idle queue: at once
    host->card().holdOut(true);
    auto a = port->write(Text("AT\r"));
    auto b = port->write(Text("ATI\r"));
    auto f = port->flush();
    EXPECT_FALSE(Port::finished(f));
    host->card().holdOut(false);
    host->card().releaseOut();
    EXPECT_EQ(port->wait(a).status, STATUS_SUCCESS);
    EXPECT_EQ(port->wait(b).status, STATUS_SUCCESS);
    EXPECT_EQ(port->wait(f).status, STATUS_SUCCESS);
    EXPECT_EQ(host->card().received(), Text("AT\rATI\r"));
}

TEST_F(Write, AnImmediateCharacterDuringAWriteTimesOutAtOnce)
{
    host->card().holdOut(true);
    auto w = port->write(Text("ATD*99#\r"));
    auto imm = port->call(IOCTL_SERIAL_IMMEDIATE_CHAR, {0x1A});
    EXPECT_EQ(imm.status, STATUS_TIMEOUT);
    host->card().holdOut(false);
    host->card().releaseOut();
    EXPECT_EQ(port->wait(w).status, STATUS_SUCCESS);
    // With nothing in transit it goes out, and is not counted as written data.
    EXPECT_EQ(port->call(IOCTL_SERIAL_IMMEDIATE_CHAR, {0x1A}).status, STATUS_SUCCESS);
    EXPECT_EQ(host->card().received().back(), 0x1A);
    auto stats = As<SERIALPERF_STATS>(port->call(IOCTL_SERIAL_GET_STATS, {}, 24).data);
    EXPECT_EQ(stats.TransmittedCount, 8u);
}

TEST_F(Write, AWriteWhileAnImmediateCharacterIsInTransitTimesOut)
{
    host->card().holdOut(true);
    auto imm = port->ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, {0x03});
    auto w = port->wait(port->write(Text("AT\r")));
    EXPECT_EQ(w.status, STATUS_TIMEOUT);
    EXPECT_EQ(w.information, 0u);
    EXPECT_EQ(port->call(IOCTL_SERIAL_IMMEDIATE_CHAR, {0x04}).status, STATUS_INVALID_PARAMETER);
    auto st = As<SERIAL_STATUS>(port->call(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20).data);
    EXPECT_TRUE(st.WaitForImmediate);
    host->card().holdOut(false);
    host->card().releaseOut();
    EXPECT_EQ(port->wait(imm).status, STATUS_SUCCESS);
}

TEST_F(Write, WaitOnMaskCompletesWithTheEventAndOnlyOneWaitAtATime)
{
    setMask(SERIAL_EV_RXCHAR);
    auto wait = port->ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    EXPECT_FALSE(Port::finished(wait));
    EXPECT_EQ(port->call(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4).status, STATUS_INVALID_PARAMETER);
    host->card().sendToHost(Text("+"));
    auto r = port->wait(wait);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 4u);
    EXPECT_EQ(As<ULONG>(r.data), SERIAL_EV_RXCHAR);
    // An event that came with no wait armed is kept for the next one.
    host->card().sendToHost(Text("x"));
    r = port->call(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    EXPECT_EQ(As<ULONG>(r.data), SERIAL_EV_RXCHAR);
}

TEST_F(Write, SetWaitMaskEndsAPendingWaitWithZero)
{
    setMask(SERIAL_EV_RXFLAG);
    auto wait = port->ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    setMask(SERIAL_EV_RXCHAR | SERIAL_EV_TXEMPTY);
    auto r = port->wait(wait);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(As<ULONG>(r.data), 0u);
    // A wait with a zero mask is refused.
    setMask(0);
    EXPECT_EQ(port->call(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4).status, STATUS_INVALID_PARAMETER);
}

TEST_F(Write, TxEmptyAfterTheLastWriteAndRxFlagOnTheEventCharacter)
{
    SERIAL_CHARS chars{0, 0, 0, '\n', 0x11, 0x13};
    ASSERT_EQ(port->call(IOCTL_SERIAL_SET_CHARS, Bytes(chars)).status, STATUS_SUCCESS);
    setMask(SERIAL_EV_TXEMPTY);
    auto wait = port->ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    EXPECT_EQ(port->wait(port->write(Text("AT\r"))).status, STATUS_SUCCESS);
    EXPECT_EQ(As<ULONG>(port->wait(wait).data), SERIAL_EV_TXEMPTY);

    setMask(SERIAL_EV_RXFLAG);
    wait = port->ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    host->card().sendToHost(Text("OK\r"));
    EXPECT_FALSE(Port::finished(wait));
    host->card().sendToHost(Text("\n"));
    EXPECT_EQ(As<ULONG>(port->wait(wait).data), SERIAL_EV_RXFLAG);
}

TEST_F(Write, RingAt8125PercentRaisesRx80Full)
{
    SERIAL_QUEUE_SIZE q{0, 0};
    (void)q;
    setMask(SERIAL_EV_RX80FULL);
    auto wait = port->ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    const ULONG mark = host->port()->Mark8125;
    EXPECT_EQ(mark, host->port()->RingSize / 16 + host->port()->RingSize / 4 * 3);
    std::vector<UCHAR> chunk(4096, 'r');
    ULONG sent = 0;
    while (sent + 4096 < mark) {
        host->card().sendToHost(chunk);
        sent += 4096;
    }
    EXPECT_FALSE(Port::finished(wait));
    host->card().sendToHost(std::vector<UCHAR>(mark - sent, 'r'));
    EXPECT_EQ(As<ULONG>(port->wait(wait).data), SERIAL_EV_RX80FULL);
}

TEST_F(Write, AutoTransmitTakesXoffAndXonAsFlowCharacters)
{
    SERIAL_HANDFLOW hf{SERIAL_DTR_CONTROL, SERIAL_RTS_CONTROL | SERIAL_AUTO_TRANSMIT, 10, 10};
    ASSERT_EQ(port->call(IOCTL_SERIAL_SET_HANDFLOW, Bytes(hf)).status, STATUS_SUCCESS);
    host->card().sendToHost({'a', 0x13, 'b'});
    auto st = As<SERIAL_STATUS>(port->call(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20).data);
    EXPECT_EQ(st.HoldReasons, SERIAL_TX_WAITING_FOR_XON);
    EXPECT_EQ(st.AmountInInQueue, 2u);
    EXPECT_EQ(port->wait(port->write(Text("still goes"))).status, STATUS_SUCCESS);  // reported only
    host->card().sendToHost({0x11});
    st = As<SERIAL_STATUS>(port->call(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20).data);
    EXPECT_EQ(st.HoldReasons, 0u);
    setTimeouts(0xFFFFFFFF, 0, 0);
    EXPECT_EQ(port->wait(port->read(10)).data, Text("ab"));
    auto stats = As<SERIALPERF_STATS>(port->call(IOCTL_SERIAL_GET_STATS, {}, 24).data);
    EXPECT_EQ(stats.ReceivedCount, 2u);
}

TEST_F(Write, PurgeMasksAndWhatEachBitDoes)
{
    EXPECT_EQ(port->call(IOCTL_SERIAL_PURGE, Bytes(ULONG(0))).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(port->call(IOCTL_SERIAL_PURGE, Bytes(ULONG(16))).status, STATUS_INVALID_PARAMETER);

    host->card().holdOut(true);
    auto w1 = port->write(Text("one"));
    auto w2 = port->write(Text("two"));
    auto rd = port->read(10);
    EXPECT_EQ(port->call(IOCTL_SERIAL_PURGE, Bytes(ULONG(SERIAL_PURGE_TXABORT | SERIAL_PURGE_RXABORT))).status,
              STATUS_SUCCESS);
    EXPECT_EQ(port->wait(w2).status, STATUS_CANCELLED);
    EXPECT_EQ(port->wait(w1).status, STATUS_CANCELLED);
    EXPECT_EQ(port->wait(rd).status, STATUS_CANCELLED);
    host->card().holdOut(false);

    host->card().sendToHost(Text("stale"));
    EXPECT_EQ(port->call(IOCTL_SERIAL_PURGE, Bytes(ULONG(SERIAL_PURGE_RXCLEAR))).status, STATUS_SUCCESS);
    auto st = As<SERIAL_STATUS>(port->call(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20).data);
    EXPECT_EQ(st.AmountInInQueue, 0u);
    EXPECT_EQ(st.AmountInOutQueue, 0u);
}

TEST_F(Write, TheQueueRecoversAfterAUsbError)
{
    host->card().failNextOut(STATUS_UNSUCCESSFUL);
    auto r = port->wait(port->write(Text("AT+CSQ\r")));
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    auto st = As<SERIAL_STATUS>(port->call(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20).data);
    EXPECT_EQ(st.Errors & SERIAL_ERROR_USB, SERIAL_ERROR_USB);
    EXPECT_EQ(port->wait(port->write(Text("AT+CSQ\r"))).status, STATUS_SUCCESS);
    EXPECT_EQ(host->card().received(), Text("AT+CSQ\r"));
}

TEST_F(Write, OutQueueAmountCountsWhatIsNotSentYet)
{
    host->card().holdOut(true);
    auto a = port->write(std::vector<UCHAR>(5000, 'a'));
    auto b = port->write(std::vector<UCHAR>(100, 'b'));
    auto st = As<SERIAL_STATUS>(port->call(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20).data);
    EXPECT_EQ(st.AmountInOutQueue, 5100u);
    host->card().releaseOut();  // 4096 of the first are sent
    st = As<SERIAL_STATUS>(port->call(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20).data);
    EXPECT_EQ(st.AmountInOutQueue, 5100u - 4096u);
    host->card().holdOut(false);
    host->card().releaseOut();
    port->wait(a);
    port->wait(b);
}

// A write and an immediate character share the one OUT transfer. Ending the
// one that is not on the wire (its completion already queued, as when that
// DPC has not run yet on another processor) must not cancel the transfer of
// the other, whose completion would then be lost.
TEST_F(Write, EndingTheRequestThatIsNotOnTheWireLeavesTheOtherOnesTransferAlone)
{
    struct Case {
        const char* what;
        bool immediateFirst;  // which one owns the wire
        bool byTimeOut;       // the one not on the wire ends by its timer, else by cancel
    };
    const Case cases[] = {
        {"write cancelled while the immediate character is sent", true, false},
        {"write timed out while the immediate character is sent", true, true},
        {"immediate character cancelled while a write is sent", false, false},
        {"immediate character timed out while a write is sent", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setTimeouts(0, 0, 0, 0, 0);
        host->card().clearReceived();
        host->card().holdOut(true);
        RequestPtr onWire =
            c.immediateFirst ? port->ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, {0x1A}) : port->write(Text("AT\r"));
        if (c.byTimeOut) setTimeouts(0, 0, 0, 0, 10);  // only for the second one
        // The second one's completion DPC is queued but does not run yet.
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        RequestPtr other =
            c.immediateFirst ? port->write(Text("AT\r")) : port->ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, {0x1A});
        if (c.byTimeOut)
            advance(10);
        else
            port->cancel(other);
        KeLowerIrql(old);
        Result r = port->wait(other);
        EXPECT_TRUE(r.status == STATUS_TIMEOUT || r.status == STATUS_CANCELLED) << std::hex << r.status;
        EXPECT_EQ(r.information, 0u);
        EXPECT_FALSE(Port::finished(onWire));
        host->card().holdOut(false);
        host->card().releaseOut();
        EXPECT_EQ(port->wait(onWire).status, STATUS_SUCCESS);
        EXPECT_EQ(host->card().received(), c.immediateFirst ? std::vector<UCHAR>{0x1A} : Text("AT\r"));
    }
}

TEST_F(Write, AWriteOrCharacterWithoutATransferRequestFailsInsteadOfHanging)
{
    for (bool immediate : {false, true}) {
        SCOPED_TRACE(immediate ? "immediate character" : "write");
        // The program's own request is made, the driver's transfer request is not.
        Kernel::instance().failAllocationsAfter(1);
        auto req = immediate ? port->ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, {0x1A}) : port->write(Text("AT\r"));
        Kernel::instance().failAllocationsAfter(-1);
        EXPECT_EQ(port->wait(req).status, STATUS_INSUFFICIENT_RESOURCES);
        auto st = As<SERIAL_STATUS>(port->call(IOCTL_SERIAL_GET_COMMSTATUS, {}, 20).data);
        EXPECT_FALSE(st.WaitForImmediate);
        EXPECT_EQ(port->wait(port->write(Text("AT\r"))).status, STATUS_SUCCESS);
    }
}

TEST_F(Write, WriteTimeOutsBeyondSixtyFourBitsWaitInsteadOfEndingAtOnce)
{
    // length x multiplier + constant in milliseconds, times 10,000, leaves 64 bits.
    setTimeouts(0, 0, 0, 0xFFFFFFFE, 0xFFFFFFFE);
    host->card().holdOut(true);
    auto w = port->write(std::vector<UCHAR>(100000, 'x'));
    auto imm = port->ioctl(IOCTL_SERIAL_IMMEDIATE_CHAR, {0x1A});  // held back by the write: at once
    EXPECT_EQ(port->wait(imm).status, STATUS_TIMEOUT);
    advance(3600 * 1000);
    EXPECT_FALSE(Port::finished(w));
    EXPECT_TRUE(port->cancel(w));
    EXPECT_EQ(port->wait(w).status, STATUS_CANCELLED);
}

}  // namespace
}  // namespace kessvor::test
