// Driver entry, device objects, instance numbers, port naming and the
// Plug and Play states.
#include "DriverFixture.h"

namespace kessvor::test {
namespace {

// Uses the fixture's defaults: service KessvorU2, port name COM7, and a device that is already
// added and started before each test body runs.
class Device : public DriverTest {};

TEST_F(Device, StartsNamedAsItsComPortWithBothInterfaces)
{
    // After the start there is exactly one link. Its name comes from the PortName parameter the
    // fixture sets to COM7, and its target is built from the service name, the text _tem_ and
    // instance number 0 of the first device.
    auto links = Kernel::instance().symbolicLinks();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links.begin()->first, u"\\DosDevices\\COM7");
    EXPECT_EQ(links.begin()->second, u"\\Device\\KessvorU2_tem_0");
    auto comm = Kernel::instance().serialComm();
    ASSERT_EQ(comm.size(), 1u);
    EXPECT_EQ(comm.begin()->first, u"\\Device\\KessvorU2_tem_0");
    EXPECT_EQ(comm.begin()->second, u"COM7");
    // Two interfaces are registered and both are enabled: one with the standard COM port class and
    // one with the driver's own GUID. Counting each GUID catches a duplicate of one as well as the
    // absence of the other.
    auto ifs = Kernel::instance().deviceInterfaces();
    ASSERT_EQ(ifs.size(), 2u);
    int comport = 0, own = 0;
    for (auto& [name, rec] : ifs) {
        EXPECT_TRUE(rec.enabled);
        comport += rec.guid == GUID_DEVINTERFACE_COMPORT;
        own += rec.guid == GUID_DEVINTERFACE_KESSVOR;
    }
    EXPECT_EQ(comport, 1);
    EXPECT_EQ(own, 1);
    EXPECT_EQ(host->fdo()->DeviceType, FILE_DEVICE_SERIAL_PORT);
    EXPECT_TRUE(host->fdo()->Flags & DO_BUFFERED_IO);
    EXPECT_TRUE(host->fdo()->Flags & DO_EXCLUSIVE);
    EXPECT_FALSE(host->fdo()->Flags & DO_DEVICE_INITIALIZING);
}

TEST_F(Device, RemovalTakesTheNameAwayAgain)
{
    // The orderly removal needs an accepted query remove first. Afterwards the link, the
    // SERIALCOMM entry and both interfaces are gone, and no device object sits on the card's PDO
    // any more.
    EXPECT_EQ(host->pnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(host->remove(), STATUS_SUCCESS);
    EXPECT_TRUE(Kernel::instance().symbolicLinks().empty());
    EXPECT_TRUE(Kernel::instance().serialComm().empty());
    EXPECT_TRUE(Kernel::instance().deviceInterfaces().empty());
    EXPECT_FALSE(host->card().pdo()->AttachedDevice);
}

TEST_F(Device, TheDigitAtIndexEightNamesTheInterface)
{
    // The service name ends in "U2": interface 2, whose pipes the card gives
    // to the driver, and whose number + 1 the carrier request carries.
    EXPECT_EQ(g_driver.InterfaceNumber, 2);
    EXPECT_EQ(host->port()->InterfaceInfo.InterfaceNumber, 2);
    // Reading the modem status makes the driver ask the card for the carrier, so the index the
    // card last saw is interface 2 plus 1, giving the 3 checked below.
    openPort();
    port->call(IOCTL_SERIAL_GET_MODEMSTATUS, {}, 4);
    EXPECT_EQ(host->card().lastCarrierIndex(), 3);
    port->close();
}

// The interface number is the character at index 8, right after the eight letters of KessvorU.
// KessvorU9Extra is accepted as 9 because later characters do not matter. Kessvor is too short,
// KessvorUX has no digit there, and the empty name has no character at all.
TEST(DriverEntryTable, ServiceNamesWithoutAnInterfaceDigitAreRefused)
{
    struct Case {
        std::u16string service;
        NTSTATUS status;
        int iface;
    } cases[] = {
        {u"KessvorU0", STATUS_SUCCESS, 0},
        {u"KessvorU7", STATUS_SUCCESS, 7},
        {u"KessvorU9Extra", STATUS_SUCCESS, 9},
        {u"Kessvor", STATUS_INVALID_PARAMETER, -1},
        {u"KessvorUX", STATUS_INVALID_PARAMETER, -1},
        {u"", STATUS_INVALID_PARAMETER, -1},
    };
    for (const auto& c : cases) {
        // Each case starts from a fresh kernel model and destroys its Host in the inner scope, so
        // the pool check afterwards sees whatever an accepted or refused load left behind.
        Kernel::instance().reset();
        {
            Host h(c.service);
            EXPECT_EQ(h.loadStatus(), c.status);
            if (c.status == STATUS_SUCCESS) EXPECT_EQ(g_driver.InterfaceNumber, c.iface);
        }
        EXPECT_EQ(Kernel::instance().outstandingAllocations(KESSVOR_TAG), 0u);
    }
    Kernel::instance().reset();
}

// Instance numbers run from 0 to 31, and each new device takes the lowest free number.
TEST(InstanceNumbers, LowestFreeNumberAndThe33rdDeviceFails)
{
    Kernel::instance().reset();
    {
        Host h(u"KessvorU1");
        std::vector<std::unique_ptr<UsbCard>> cards;
        std::vector<DEVICE_OBJECT*> fdos;
        // Thirty-two cards fill the numbers 0 to 31, so the last one added gets 31 and a device
        // name ending in _tem_31.
        for (int i = 0; i < 32; ++i) {
            cards.push_back(std::make_unique<UsbCard>());
            ASSERT_EQ(AddDevice(h.driver(), cards.back()->pdo()), STATUS_SUCCESS);
            fdos.push_back(cards.back()->pdo()->AttachedDevice);
        }
        EXPECT_EQ(Ext(fdos[31])->Instance, 31u);
        EXPECT_EQ(fdos[31]->name, u"\\Device\\KessvorU1_tem_31");
        // All taken: number 0 again, whose name exists.
        UsbCard extra;
        EXPECT_EQ(AddDevice(h.driver(), extra.pdo()), STATUS_OBJECT_NAME_COLLISION);

        // Remove device 5; the next one takes 5.
        auto removeFdo = [](DEVICE_OBJECT* fdo) {
            // These devices were added by calling AddDevice directly and do not belong to the
            // Host, so their removal IRP is built by hand. Its user event is signalled when the
            // request completes, and the wait makes the removal finish before the next step. The
            // IRP came from IoAllocateIrp and goes back through IoFreeIrp.
            IRP* irp = IoAllocateIrp(fdo->StackSize);
            IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_PNP;
            IoGetNextIrpStackLocation(irp)->MinorFunction = IRP_MN_REMOVE_DEVICE;
            KEVENT done;
            KeInitializeEvent(&done, NotificationEvent, false);
            irp->UserEvent = &done;
            IoCallDriver(fdo, irp);
            Kernel::instance().waitUser(&done);
            IoFreeIrp(irp);
        };
        removeFdo(fdos[5]);
        fdos[5] = nullptr;
        // The extra card's PDO can be used again because the refused AddDevice left nothing
        // attached to it. The new device takes the freed number 5, not 32.
        EXPECT_EQ(AddDevice(h.driver(), extra.pdo()), STATUS_SUCCESS);
        EXPECT_EQ(Ext(extra.pdo()->AttachedDevice)->Instance, 5u);
        removeFdo(extra.pdo()->AttachedDevice);
        // Slots of removed devices were set to null, so each remaining device is removed exactly
        // once before the pool and rule checks below.
        for (auto* f : fdos)
            if (f) removeFdo(f);
    }
    EXPECT_EQ(Kernel::instance().outstandingAllocations(KESSVOR_TAG), 0u);
    EXPECT_TRUE(Violations().empty());
    Kernel::instance().reset();
}

// Tests with this fixture add the device but start it themselves, so they can set device
// parameters or arm failures before the start.
class NotStarted : public DriverTest {
protected:
    bool autoStart() const override { return false; }
};

TEST_F(NotStarted, SkipExternalNamingStartsWithoutAnyName)
{
    // With UsbSkipExternalNaming set to the number 1, the start creates no COM link, no SERIALCOMM
    // entry and neither interface.
    Kernel::instance().setDeviceParameter(host->card().pdo(), u"UsbSkipExternalNaming", {true, 1, u""});
    ASSERT_EQ(host->start(), STATUS_SUCCESS);
    EXPECT_TRUE(Kernel::instance().symbolicLinks().empty());
    EXPECT_TRUE(Kernel::instance().serialComm().empty());
    EXPECT_TRUE(Kernel::instance().deviceInterfaces().empty());
    openPort();  // the port works all the same
    port->close();
}

TEST_F(NotStarted, IdentifierNamesThePortWhenPortNameIsMissing)
{
    // A PortName value that is not text counts as missing, so the name falls back to the
    // Identifier value and the link becomes COM12.
    Kernel::instance().setDeviceParameter(host->card().pdo(), u"PortName", {true, 0, u""});  // not a text
    Kernel::instance().setDeviceParameter(host->card().pdo(), u"Identifier", {false, 0, u"COM12"});
    ASSERT_EQ(host->start(), STATUS_SUCCESS);
    auto links = Kernel::instance().symbolicLinks();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links.begin()->first, u"\\DosDevices\\COM12");
}

TEST_F(NotStarted, AFailedNamingStepUndoesItselfAndTheStartSucceeds)
{
    // Each of the four naming steps fails once, in turn. The start must still succeed, leave no
    // partial naming behind and keep the port usable.
    for (const char* step : {"link", "serialcomm", "interface", "openkey"}) {
        Kernel::instance().failNextRegistryOp(step);
        ASSERT_EQ(host->start(), STATUS_SUCCESS) << step;
        EXPECT_TRUE(Kernel::instance().symbolicLinks().empty()) << step;
        EXPECT_TRUE(Kernel::instance().serialComm().empty()) << step;
        EXPECT_TRUE(Kernel::instance().deviceInterfaces().empty()) << step;
        openPort();
        port->close();
        // Stop and start again for the next step.
        ASSERT_EQ(host->pnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
        // The stop follows an accepted query stop; the port is closed by then, so the query is not
        // refused as busy. The next iteration then starts the device again.
        ASSERT_EQ(host->pnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    }
}

TEST_F(NotStarted, AFailedDescriptorReadFailsTheStart)
{
    // When the card's descriptors cannot be read the start fails, and a later open answers
    // STATUS_INSUFFICIENT_RESOURCES.
    host->card().failDescriptors(true);
    EXPECT_NE(host->start(), STATUS_SUCCESS);
    EXPECT_EQ(port->open(), STATUS_INSUFFICIENT_RESOURCES);
    host->card().failDescriptors(false);
}

TEST(AddDeviceFailure, AllocationFailuresLeaveNothingBehind)
{
    // n is how many allocations succeed before the next one fails, from 0 to 5, so the first
    // allocations of AddDevice fail one after another. The failure switch is turned off right
    // after the add, so the clean-up allocates normally. When n covers everything the add needs,
    // it succeeds and only the pool check applies.
    for (long n = 0; n < 6; ++n) {
        Kernel::instance().reset();
        {
            Host h(u"KessvorU0");
            Kernel::instance().failAllocationsAfter(n);
            NTSTATUS st = h.addDevice();
            Kernel::instance().failAllocationsAfter(-1);
            if (!NT_SUCCESS(st)) {
                EXPECT_EQ(st, STATUS_INSUFFICIENT_RESOURCES);
                EXPECT_FALSE(h.card().pdo()->AttachedDevice);
            }
        }
        EXPECT_EQ(Kernel::instance().outstandingAllocations(KESSVOR_TAG), 0u) << n;
    }
    Kernel::instance().reset();
}

TEST_F(Device, QueryRemoveIsRefusedWhileOpen)
{
    // While a handle is open, both query remove and query stop are refused as busy. After the
    // close the query remove is accepted, and cancelling it puts the device back into the started
    // state.
    openPort();
    EXPECT_EQ(host->pnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_DEVICE_BUSY);
    EXPECT_EQ(host->pnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_DEVICE_BUSY);
    EXPECT_EQ(port->close(), STATUS_SUCCESS);
    EXPECT_EQ(host->pnp(IRP_MN_QUERY_REMOVE_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(host->pnp(IRP_MN_CANCEL_REMOVE_DEVICE), STATUS_SUCCESS);
    openPort();  // started again
    port->close();
}

TEST_F(Device, RequestsBetweenQueryStopAndStopWaitForTheRestart)
{
    // After an accepted query stop, new requests are held instead of run, so both zero-length
    // reads stay unfinished. The held read that is cancelled ends with STATUS_CANCELLED even
    // across the stop. The other one runs only after the restart and ends with success and 0
    // bytes.
    ASSERT_EQ(host->pnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    auto waiting = port->read(0);  // a zero-length read: runs at once once let through
    auto cancelled = port->read(0);
    EXPECT_FALSE(Port::finished(waiting));
    ASSERT_EQ(host->pnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    // The stop leaves the card unconfigured; the later start configures it again.
    EXPECT_FALSE(host->card().configured());
    EXPECT_TRUE(port->cancel(cancelled));
    EXPECT_EQ(port->wait(cancelled).status, STATUS_CANCELLED);
    EXPECT_FALSE(Port::finished(waiting));
    ASSERT_EQ(host->start(), STATUS_SUCCESS);
    EXPECT_TRUE(host->card().configured());
    auto r = port->wait(waiting);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
}

TEST_F(Device, CancelStopLetsTheWaitingRequestsGoOn)
{
    // Cancelling the stop releases the held read at once, with no stop and restart in between.
    ASSERT_EQ(host->pnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    auto waiting = port->read(0);
    EXPECT_FALSE(Port::finished(waiting));
    ASSERT_EQ(host->pnp(IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
    EXPECT_EQ(port->wait(waiting).status, STATUS_SUCCESS);
}

// A power request that comes while a stop is pending waits on the stalled
// list; whether it runs after a cancelled stop, after the restart, or is
// cancelled there, its driver starts the next power request exactly once.
TEST_F(Device, AStalledPowerRequestStartsTheNextPowerRequestOnce)
{
    // Each ending leaves the device started again, either through a cancelled stop or through a
    // restart, so the next iteration can send its own query stop. The violation list is checked
    // inside the loop, so a broken kernel rule is reported under the trace of that ending.
    enum Ending { CancelStop, StopAndRestart, CancelItself };
    for (Ending e : {CancelStop, StopAndRestart, CancelItself}) {
        SCOPED_TRACE(e);
        ASSERT_EQ(host->pnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
        // The query power request that arrives after the query stop is held, so it stays
        // unfinished until the chosen ending.
        auto power = host->send(IRP_MJ_POWER, IRP_MN_QUERY_POWER, 0, {}, 0);
        EXPECT_FALSE(Port::finished(power));
        NTSTATUS expected = STATUS_SUCCESS;
        switch (e) {
        case CancelStop: ASSERT_EQ(host->pnp(IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS); break;
        case StopAndRestart:
            ASSERT_EQ(host->pnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
            EXPECT_FALSE(Port::finished(power));
            ASSERT_EQ(host->start(), STATUS_SUCCESS);
            break;
        // Cancelled while held, the power request ends with STATUS_CANCELLED instead of success.
        // The stop is still cancelled afterwards, so the device is running for the next ending.
        case CancelItself:
            EXPECT_TRUE(port->cancel(power));
            expected = STATUS_CANCELLED;
            ASSERT_EQ(host->pnp(IRP_MN_CANCEL_STOP_DEVICE), STATUS_SUCCESS);
            break;
        }
        EXPECT_EQ(port->wait(power).status, expected);
        EXPECT_EQ(Violations(), std::vector<std::string>{});
    }
}

TEST_F(Device, AfterSurpriseRemovalEveryRequestButPnpFailsDeletePending)
{
    // The 10-byte read left pending when the card disappears is cancelled. Every later read, write
    // and flush ends with STATUS_DELETE_PENDING, and the COM link is already gone before the
    // removal itself arrives.
    openPort();
    auto pendingRead = port->read(10);
    host->surpriseRemove();
    EXPECT_EQ(port->wait(pendingRead).status, STATUS_CANCELLED);
    EXPECT_EQ(port->wait(port->read(1)).status, STATUS_DELETE_PENDING);
    EXPECT_EQ(port->wait(port->write(Text("AT\r"))).status, STATUS_DELETE_PENDING);
    EXPECT_EQ(port->wait(port->flush()).status, STATUS_DELETE_PENDING);
    // The control requests answer "not open" or "delete pending"; none succeeds.
    EXPECT_NE(port->call(IOCTL_SERIAL_GET_BAUD_RATE, {}, 4).status, STATUS_SUCCESS);
    EXPECT_TRUE(Kernel::instance().symbolicLinks().empty());
    EXPECT_EQ(port->close(), STATUS_SUCCESS);  // the program's close still ends well
    EXPECT_EQ(host->remove(), STATUS_SUCCESS);
}

TEST_F(Device, CapabilitiesGainRemovableAndSurpriseRemovalOk)
{
    DEVICE_CAPABILITIES caps{};
    // The driver reports the removable and surprise-removal flags. It records D2 as the suspend
    // state, the same state the card reaches in the power tests.
    ASSERT_EQ(host->queryCapabilities(&caps), STATUS_SUCCESS);
    EXPECT_TRUE(caps.Flags & CAP_REMOVABLE);
    EXPECT_TRUE(caps.Flags & CAP_SURPRISE_REMOVAL_OK);
    EXPECT_EQ(host->port()->SuspendDeviceState, PowerDeviceD2);
}

}  // namespace
}  // namespace kessvor::test

namespace kessvor::test {
namespace {

TEST_F(Device, AStopAndRestartKeepsTheComName)
{
    // A stop followed by a new start keeps the same COM7 link and ends with one SERIALCOMM entry
    // and two interfaces, not duplicates.
    ASSERT_EQ(host->pnp(IRP_MN_QUERY_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(host->pnp(IRP_MN_STOP_DEVICE), STATUS_SUCCESS);
    ASSERT_EQ(host->start(), STATUS_SUCCESS);
    auto links = Kernel::instance().symbolicLinks();
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links.begin()->first, u"\\DosDevices\\COM7");
    EXPECT_EQ(Kernel::instance().serialComm().size(), 1u);
    EXPECT_EQ(Kernel::instance().deviceInterfaces().size(), 2u);
}

// The system removes the device while a program still holds the port (no
// query and no surprise removal before): every request ends, the transfers
// stay cancelled, the carrier poll stops, and nothing is left behind.
class RemovedWhileOpen : public DriverTest {};

TEST_F(RemovedWhileOpen, EndsEveryRequestAndTheCarrierPollAndFreesEverything)
{
    openPort();
    // The wait mask asks for received characters, so the wait-on-mask stays pending. The card
    // holds back outgoing data, so the write stays pending too. That gives three open requests of
    // different kinds when the removal comes.
    ASSERT_EQ(port->call(IOCTL_SERIAL_SET_WAIT_MASK, Bytes(ULONG(SERIAL_EV_RXCHAR))).status, STATUS_SUCCESS);
    auto r = port->read(10);
    auto w = port->ioctl(IOCTL_SERIAL_WAIT_ON_MASK, {}, 4);
    host->card().holdOut(true);
    auto out = port->write(Text("AT\r"));
    EXPECT_EQ(host->remove(), STATUS_SUCCESS);
    for (auto* req : {&r, &w, &out}) {
        ASSERT_TRUE(Port::finished(*req));
        EXPECT_EQ((*req)->status, STATUS_CANCELLED);
    }
    // No reception transfer is left with the card, and the carrier poll count does not change over
    // 3000 ms, which shows the periodic poll has stopped.
    EXPECT_EQ(host->card().pendingIn(), 0);
    int polls = host->card().carrierRequests();
    advance(3000);
    EXPECT_EQ(host->card().carrierRequests(), polls);
}

}  // namespace
}  // namespace kessvor::test
