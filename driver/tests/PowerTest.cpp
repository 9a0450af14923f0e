// Selective suspend through the private requests, the idle notification,
// wake and the wait-wake request.
#include "DriverFixture.h"

namespace kessvor::test {
namespace {

// Opens the port before every test. At the end it closes the port only while the device object
// still exists, because removal tests close the port themselves before the device goes away.
class Power : public DriverTest {
protected:
    void SetUp() override
    {
        DriverTest::SetUp();
        openPort();
    }
    void TearDown() override
    {
        if (host->fdo()) port->close();
        DriverTest::TearDown();
    }
    // Reads the driver's power state through a 4-byte output. In these tests the state is 0 while
    // working, 2 once idle has been requested, 1 after the bus's idle callback has suspended the
    // card, and 3 while waking. It falls back to 0 500 ms later.
    ULONG powerState()
    {
        auto r = port->call(IOCTL_KESSVOR_GET_POWER_STATE, std::vector<UCHAR>(4, 0xEE), 4);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        return As<ULONG>(r.data);
    }
    // Builds the 6-byte input of the settings request. Byte 1 chooses set (0) or get (1), bytes 2
    // and 3 hold the seconds and bytes 4 and 5 the mode, both copied in host byte order. Byte 0
    // stays 0.
    NTSTATUS idleSettings(USHORT mode, USHORT seconds)
    {
        std::vector<UCHAR> in(6, 0);
        in[1] = 0;  // set
        std::memcpy(&in[2], &seconds, 2);
        std::memcpy(&in[4], &mode, 2);
        return port->call(IOCTL_KESSVOR_IDLE_SETTINGS, in).status;
    }
};

TEST_F(Power, IdleSettingsModeOneWaitsItsSecondsThenSuspendsOnTheCallback)
{
    EXPECT_EQ(powerState(), 0u);
    // Mode 1 with 10 seconds waits 10000 ms: at 9999 ms no idle request has reached the bus, and
    // the next millisecond sends exactly one. The port stays in state 2 until the bus calls back,
    // and only the callback puts the card into D2.
    ASSERT_EQ(idleSettings(1, 10), STATUS_SUCCESS);
    EXPECT_EQ(powerState(), 2u);
    advance(9999);
    EXPECT_EQ(host->card().idleRequests(), 0);
    advance(1);
    EXPECT_EQ(host->card().idleRequests(), 1);
    EXPECT_TRUE(host->card().idleRequestPending());
    EXPECT_EQ(powerState(), 2u);
    host->card().invokeIdleCallback();
    EXPECT_EQ(powerState(), 1u);
    EXPECT_EQ(host->card().powerState(), PowerDeviceD2);

    // Get reads back what was set.
    std::vector<UCHAR> get(6, 0);
    // A get answers two bytes, mode first and then seconds (here 1 and 10), even though the output
    // buffer holds 3.
    get[1] = 1;
    auto r = port->call(IOCTL_KESSVOR_IDLE_SETTINGS, get, 3);
    EXPECT_EQ(r.information, 2u);
    EXPECT_EQ(r.data, (std::vector<UCHAR>{1, 10}));
    // While suspended the settings cannot change.
    EXPECT_EQ(idleSettings(0, 0), STATUS_UNSUCCESSFUL);
}

TEST_F(Power, IdleStartInModeZeroAsksAfter50msAndRefusesReadsMeanwhile)
{
    // In mode 0 the idle request goes out after 50 ms. Until then the port refuses reads and
    // writes with STATUS_ACCESS_DENIED and keeps no reception transfer with the card.
    ASSERT_EQ(port->call(IOCTL_KESSVOR_IDLE_START, {0}).status, STATUS_SUCCESS);
    EXPECT_EQ(port->wait(port->read(1)).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(port->wait(port->write(Text("AT"))).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(host->card().pendingIn(), 0);  // reception stopped
    advance(49);
    EXPECT_EQ(host->card().idleRequests(), 0);
    advance(1);
    EXPECT_EQ(host->card().idleRequests(), 1);
    // A second open is refused while idle is requested.
    Port other(*host);
    EXPECT_EQ(other.open(), STATUS_ACCESS_DENIED);
}

TEST_F(Power, IdleCancelWhileSuspendedWakesAndDataFlowsAgain)
{
    // The resume event is passed as a handle in a ULONG. Cancelling while suspended brings the
    // card back to D0 at once. The state reads 3 until 500 ms have passed, then 0, with the event
    // signalled.
    KEVENT* resume = nullptr;
    HANDLE h = Kernel::instance().createUserEvent(&resume);
    ASSERT_EQ(port->call(IOCTL_KESSVOR_SET_RESUME_EVENT, Bytes(ULONG(h))).status, STATUS_SUCCESS);
    ASSERT_EQ(port->call(IOCTL_KESSVOR_IDLE_START, {0}).status, STATUS_SUCCESS);
    advance(50);
    host->card().invokeIdleCallback();
    ASSERT_EQ(powerState(), 1u);
    EXPECT_EQ(port->call(IOCTL_KESSVOR_IDLE_CANCEL, {0}).status, STATUS_SUCCESS);
    EXPECT_EQ(powerState(), 3u);
    EXPECT_EQ(host->card().powerState(), PowerDeviceD0);
    advance(500);
    EXPECT_EQ(powerState(), 0u);
    EXPECT_EQ(KeReadStateEvent(resume), 1);
    host->card().sendToHost(Text("OK"));
    // An interval of 0xFFFFFFFF with both totals at 0 is the serial timeout setting under which a
    // read returns at once with the bytes already received.
    setTimeouts(0xFFFFFFFF, 0, 0);
    EXPECT_EQ(port->wait(port->read(2)).data, Text("OK"));
}

TEST_F(Power, APnpQueryWhileSuspendedWakesThePortAndDataFlowsAgain)
{
    // Every Plug and Play request but a start ends a suspension; only a stop
    // or a removal leaves the device stopped or removed after it.
    struct Case {
        const char* what;
        UCHAR minor;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"device state query", IRP_MN_QUERY_PNP_DEVICE_STATE, STATUS_SUCCESS},
        {"capabilities", IRP_MN_QUERY_CAPABILITIES, STATUS_SUCCESS},
        {"query stop with the port open", IRP_MN_QUERY_STOP_DEVICE, STATUS_DEVICE_BUSY},
        {"query remove with the port open", IRP_MN_QUERY_REMOVE_DEVICE, STATUS_DEVICE_BUSY},
    };
    // Each case runs the whole cycle: idle start, 50 ms, the callback to state 1, then the Plug
    // and Play request. Query stop and query remove are refused as busy because the port is open,
    // yet they still take back the idle request and wake the port. Afterwards a reception transfer
    // is pending and data is read.
    setTimeouts(0xFFFFFFFF, 0, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(port->call(IOCTL_KESSVOR_IDLE_START, {0}).status, STATUS_SUCCESS);
        advance(50);
        host->card().invokeIdleCallback();
        ASSERT_EQ(powerState(), 1u);
        if (c.minor == IRP_MN_QUERY_CAPABILITIES) {
            DEVICE_CAPABILITIES caps{};
            EXPECT_EQ(host->queryCapabilities(&caps), c.status);
        } else {
            EXPECT_EQ(host->pnp(c.minor), c.status);
        }
        EXPECT_FALSE(host->card().idleRequestPending());
        advance(500);
        EXPECT_EQ(powerState(), 0u);
        EXPECT_EQ(host->card().pendingIn(), 1);
        host->card().sendToHost(Text("OK"));
        EXPECT_EQ(port->wait(port->read(2)).data, Text("OK"));
    }
}

TEST_F(Power, IdleCancelWhileWorkingChangesNothing)
{
    // With no idle requested, the cancel succeeds, the state stays 0 and the single reception
    // transfer stays with the card.
    EXPECT_EQ(port->call(IOCTL_KESSVOR_IDLE_CANCEL, {0}).status, STATUS_SUCCESS);
    EXPECT_EQ(powerState(), 0u);
    EXPECT_EQ(host->card().pendingIn(), 1);
}

TEST_F(Power, TheSuspendEventIsSignalledOnceAndCannotBeSetWhileSuspended)
{
    KEVENT* suspend = nullptr;
    HANDLE h = Kernel::instance().createUserEvent(&suspend);
    // A second set with the arbitrary handle 999 is refused with STATUS_INVALID_HANDLE and leaves
    // the first event in place, as its signalling below shows.
    ASSERT_EQ(port->call(IOCTL_KESSVOR_SET_SUSPEND_EVENT, Bytes(ULONG(h))).status, STATUS_SUCCESS);
    EXPECT_EQ(port->call(IOCTL_KESSVOR_SET_SUSPEND_EVENT, Bytes(ULONG(999))).status, STATUS_INVALID_HANDLE);
    ASSERT_EQ(port->call(IOCTL_KESSVOR_IDLE_START, {0}).status, STATUS_SUCCESS);
    advance(50);
    // Sending the idle request does not signal the event; only the bus's callback does. The driver
    // then lets go of the event, so setting one while suspended is refused.
    EXPECT_EQ(KeReadStateEvent(suspend), 0);
    host->card().invokeIdleCallback();
    EXPECT_EQ(KeReadStateEvent(suspend), 1);
    EXPECT_EQ(port->call(IOCTL_KESSVOR_SET_SUSPEND_EVENT, Bytes(ULONG(h))).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(host->port()->SuspendEvent, nullptr);  // released after signalling once
}

TEST_F(Power, ABusDriverWithoutIdleSupportLeavesTheDeviceIdleRequestedAndIsAskedAgain)
{
    // The bus refuses each idle request with STATUS_NOT_SUPPORTED. The port stays in state 2 and
    // sends another request 50 ms after the first, so the count rises from 1 to 2.
    host->card().answerIdleWith(STATUS_NOT_SUPPORTED);
    ASSERT_EQ(port->call(IOCTL_KESSVOR_IDLE_START, {0}).status, STATUS_SUCCESS);
    advance(50);
    EXPECT_EQ(host->card().idleRequests(), 1);
    EXPECT_EQ(powerState(), 2u);
    advance(50);
    EXPECT_EQ(host->card().idleRequests(), 2);
    EXPECT_EQ(powerState(), 2u);
}

TEST_F(Power, AFailingIdleRequestWakesTheDevice)
{
    ASSERT_EQ(port->call(IOCTL_KESSVOR_IDLE_START, {0}).status, STATUS_SUCCESS);
    advance(50);
    host->card().invokeIdleCallback();
    // An idle request that fails after the callback counts as a wake: the state reads 3, then 0
    // after 500 ms.
    host->card().failIdleRequest(STATUS_UNSUCCESSFUL);
    EXPECT_EQ(powerState(), 3u);
    advance(500);
    EXPECT_EQ(powerState(), 0u);
}

TEST_F(Power, OpenAfterCloseWhileSuspendedWorksAgain)
{
    // Closing while suspended and opening again starts in state 0 with reception running, not
    // suspended.
    ASSERT_EQ(port->call(IOCTL_KESSVOR_IDLE_START, {0}).status, STATUS_SUCCESS);
    advance(50);
    host->card().invokeIdleCallback();
    port->close();
    openPort();
    EXPECT_EQ(powerState(), 0u);
    EXPECT_EQ(host->card().pendingIn(), 1);
}

TEST_F(Power, PrivateRequestsCheckTheirBuffers)
{
    EXPECT_EQ(port->call(IOCTL_KESSVOR_IDLE_START).status, STATUS_INVALID_PARAMETER);  // no buffer
    // A 3-byte output is too short for the 4-byte power state. Settings inputs of 1 and 3 bytes
    // are too small, and the resume event needs more than 2 bytes.
    EXPECT_EQ(port->call(IOCTL_KESSVOR_GET_POWER_STATE, {}, 3).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(port->call(IOCTL_KESSVOR_IDLE_SETTINGS, {0}).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(port->call(IOCTL_KESSVOR_IDLE_SETTINGS, {0, 0, 1}).status, STATUS_BUFFER_TOO_SMALL);
    // A get with only 2 output bytes answers STATUS_INSUFFICIENT_RESOURCES, while the same get
    // with 3 succeeds in the first test. An operation byte of 7, which is neither set nor get,
    // answers STATUS_UNSUCCESSFUL.
    EXPECT_EQ(port->call(IOCTL_KESSVOR_IDLE_SETTINGS, {0, 1}, 2).status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(port->call(IOCTL_KESSVOR_IDLE_SETTINGS, {0, 7, 0, 0, 0, 0}).status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(port->call(IOCTL_KESSVOR_SET_RESUME_EVENT, {1, 2}).status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(port->call(0x220018, {0}, 4).status, STATUS_INVALID_PARAMETER);
}

// Models WDM level 2 and a card with remote wakeup. The set-up does the base steps itself so that
// the level is set after the reset and before the Host is created, and it opens the port. Each
// test closes the port before the base teardown.
class OldSystem : public DriverTest {
protected:
    void SetUp() override
    {
        Kernel::instance().reset();
        Kernel::instance().wdmLevel = 2;  // WDM 1.10
        host = std::make_unique<Host>(u"KessvorU2", layout());
        Kernel::instance().setDeviceParameter(host->card().pdo(), u"PortName", {false, 0, u"COM7"});
        ASSERT_EQ(host->addDevice(), STATUS_SUCCESS);
        ASSERT_EQ(host->start(), STATUS_SUCCESS);
        port = std::make_unique<Port>(*host);
        openPort();
    }
    CardLayout layout() const override
    {
        CardLayout l;
        l.remoteWakeup = true;
        return l;
    }
};

TEST_F(OldSystem, IdleStartArmsOnlyTheWaitWakeAndNeverSuspends)
{
    // At this level idle start only arms the wait-wake request. Over 10000 ms no idle request
    // reaches the bus, and the state stays 0.
    EXPECT_EQ(port->call(IOCTL_KESSVOR_IDLE_START, {0}).status, STATUS_SUCCESS);
    EXPECT_TRUE(host->card().waitWakePending());
    advance(10000);
    EXPECT_EQ(host->card().idleRequests(), 0);
    EXPECT_EQ(As<ULONG>(port->call(IOCTL_KESSVOR_GET_POWER_STATE, {0, 0, 0, 0}, 4).data), 0u);
    port->close();
}

// Power tests with a card that supports remote wakeup, so a wait-wake request is already armed
// after the start.
class RemoteWake : public Power {
protected:
    CardLayout layout() const override
    {
        CardLayout l;
        l.remoteWakeup = true;
        return l;
    }
};

TEST_F(RemoteWake, TheCardWakesTheSuspendedPortAndTheWaitWakeIsArmedAgain)
{
    DEVICE_CAPABILITIES caps{};
    ASSERT_EQ(host->queryCapabilities(&caps), STATUS_SUCCESS);
    EXPECT_TRUE(host->card().waitWakePending());  // armed at start
    ASSERT_EQ(port->call(IOCTL_KESSVOR_IDLE_START, {0}).status, STATUS_SUCCESS);
    advance(50);
    host->card().invokeIdleCallback();
    ASSERT_EQ(powerState(), 1u);
    // The card's wakeup moves the port to state 3 and a new wait-wake is armed at once. 500 ms
    // later the port is working with reception pending again.
    host->card().remoteWakeup();
    EXPECT_EQ(powerState(), 3u);
    EXPECT_TRUE(host->card().waitWakePending());
    advance(500);
    EXPECT_EQ(powerState(), 0u);
    EXPECT_EQ(host->card().pendingIn(), 1);
}

TEST_F(RemoteWake, RemovalCancelsTheWaitWake)
{
    // The port is closed first so that the query remove is accepted. The removal then cancels the
    // armed wait-wake.
    port->close();
    EXPECT_TRUE(host->card().waitWakePending());
    ASSERT_EQ(host->pnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(host->remove(), STATUS_SUCCESS);
    EXPECT_FALSE(host->card().waitWakePending());
}

// The card wakes just as the system removes the device: the bus driver has
// taken the wait-wake request, so the removal's cancel cannot reach it, and it
// completes with success while the removal runs. Nothing is armed again, and
// the removal waits for that completion before the port goes.
TEST_F(RemoteWake, AWakeThatMeetsTheRemovalArmsNothingAgain)
{
    port->close();
    ASSERT_TRUE(host->card().waitWakePending());
    // The number of wait-wake requests sent so far. It must not grow, since a wake that completes
    // during the removal arms nothing new.
    const int armed = host->card().waitWakeRequests();
    ASSERT_EQ(host->pnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    host->card().remoteWakeupAfter(1);
    const LONGLONG before = Kernel::instance().now();
    ASSERT_EQ(host->remove(), STATUS_SUCCESS);
    EXPECT_EQ(Kernel::instance().now() - before, 1 * 10000);  // the removal waited for the wake
    // One more second passes, so a late re-arm would show up in the checks below.
    advance(1000);
    EXPECT_FALSE(host->card().waitWakePending());
    EXPECT_EQ(host->card().waitWakeRequests(), armed);
    EXPECT_EQ(Kernel::instance().outstandingIrps(), 0u);
}

TEST_F(RemoteWake, AnIdleRequestLeftWithTheBusAcrossARemoteWakeIsFreedOnce)
{
    // The card wakes the port while the idle request is still with the bus
    // driver; the next idle start must not take that request's count away.
    ASSERT_EQ(port->call(IOCTL_KESSVOR_IDLE_START, {0}).status, STATUS_SUCCESS);
    // The remote wake comes 50 ms after idle start, while the idle request is with the bus and
    // before its callback. The port works again after 500 ms, but that request stays pending. The
    // second idle start must reuse it: after the callback and a cancel it is gone, and the port
    // wakes back to 0.
    advance(50);
    ASSERT_TRUE(host->card().idleRequestPending());
    host->card().remoteWakeup();
    advance(500);
    ASSERT_EQ(powerState(), 0u);
    EXPECT_TRUE(host->card().idleRequestPending());
    ASSERT_EQ(port->call(IOCTL_KESSVOR_IDLE_START, {0}).status, STATUS_SUCCESS);
    advance(50);
    host->card().invokeIdleCallback();
    ASSERT_EQ(powerState(), 1u);
    ASSERT_EQ(port->call(IOCTL_KESSVOR_IDLE_CANCEL, {0}).status, STATUS_SUCCESS);
    EXPECT_FALSE(host->card().idleRequestPending());
    advance(500);
    EXPECT_EQ(powerState(), 0u);
}

TEST_F(Power, AnIdleTimeOfZeroAsksTheRefusingBusOnceInsteadOfSpinning)
{
    // Idle modes other than 0 and 1 give an idle time of 0 ms.
    ASSERT_EQ(idleSettings(2, 0), STATUS_SUCCESS);
    // Mode 2 gives 0 ms. With the bus refusing, only one request goes out in 1000 ms and the state
    // stays 2. Switching back to mode 0 and cancelling while idle is only requested also leaves
    // the state at 2.
    host->card().answerIdleWith(STATUS_NOT_SUPPORTED);
    ASSERT_EQ(port->call(IOCTL_KESSVOR_IDLE_START, {0}).status, STATUS_SUCCESS);
    advance(1000);
    EXPECT_EQ(host->card().idleRequests(), 1);
    EXPECT_EQ(powerState(), 2u);
    // Mode 0 asks again every 50 ms while the bus refuses.
    ASSERT_EQ(idleSettings(0, 0), STATUS_SUCCESS);
    ASSERT_EQ(port->call(IOCTL_KESSVOR_IDLE_CANCEL, {0}).status, STATUS_SUCCESS);  // not suspended: nothing
    EXPECT_EQ(powerState(), 2u);
}

}  // namespace
}  // namespace kessvor::test
