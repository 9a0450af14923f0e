// Driver entry, device creation, Plug and Play, port naming and the request gate.
#include "Kessvor.h"

#include <cstdio>
#include <cstring>

namespace kessvor {

// Sets up the driver and each port device object, and runs the Plug and Play sequence of a port:
// start, query and cancel of stop and removal, stop, surprise removal and removal. Dispatched
// requests pass through RequestGate, which counts them in PendingRequests and, while a stop or
// power-down is pending, parks them on StalledList under the cancel spin lock. RedispatchStalled
// later sends parked requests back through DispatchByMajor, and so through the gate again. Stop
// and removal drain the request count through DrainedEvent, and wait on PendingDpcs through
// DpcsDoneEvent before freeing memory that timers and DPCs use. Port naming creates a DOS link, a
// SerialComm entry and two device interfaces, and undoes them in reverse on failure or teardown.
DriverGlobals g_driver;

namespace {

// Allocates maxBytes and zero-fills them, so the empty string is already terminated, then sets
// Length 0; on failure Buffer is left null, which FreeUnicode accepts.
bool AllocUnicode(UNICODE_STRING* s, POOL_TYPE pool, USHORT maxBytes)
{
    s->Buffer = static_cast<WCHAR*>(ExAllocatePoolWithTag(pool, maxBytes, KESSVOR_TAG));
    if (!s->Buffer) return false;
    std::memset(s->Buffer, 0, maxBytes);
    s->Length = 0;
    s->MaximumLength = maxBytes;
    return true;
}

// Accepts a null Buffer and resets every field, so a second call on the same string frees nothing
// twice.
void FreeUnicode(UNICODE_STRING* s)
{
    if (s->Buffer) ExFreePoolWithTag(s->Buffer, KESSVOR_TAG);
    s->Buffer = nullptr;
    s->Length = s->MaximumLength = 0;
}

// Appends as much of text as fits while keeping one WCHAR for the terminator, and cuts the rest
// without an error. Example: MaximumLength 10 and Length 0 give room 5, so at most 4 characters
// are copied and index 4 gets the zero.
void AppendUnicode(UNICODE_STRING* s, const std::u16string& text)
{
    size_t room = (s->MaximumLength - s->Length) / sizeof(WCHAR);
    size_t n = std::min(room ? room - 1 : 0, text.size());
    std::memcpy(reinterpret_cast<char*>(s->Buffer) + s->Length, text.data(), n * sizeof(WCHAR));
    s->Length = USHORT(s->Length + n * sizeof(WCHAR));
    s->Buffer[s->Length / sizeof(WCHAR)] = 0;
}

// Returning STATUS_MORE_PROCESSING_REQUIRED halts completion here, so the request comes back to
// PassDownAndWait and its caller must complete it; the event wakes the waiting thread.
NTSTATUS CompletionSetEvent(DEVICE_OBJECT*, IRP*, void* context)
{
    KeSetEvent(static_cast<KEVENT*>(context));
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Passes the request down and waits for it; the request is ours again after.
NTSTATUS PassDownAndWait(PORT_EXTENSION* x, IRP* irp)
{
    KEVENT done;
    // The event lives on this stack frame, which is why the thread must wait for it whenever the
    // lower driver pends.
    KeInitializeEvent(&done, NotificationEvent, false);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, CompletionSetEvent, &done, true, true, true);
    NTSTATUS st = IoCallDriver(x->LowerDevice, irp);
    // A synchronous finish already put the final status in st, so the event is not waited on.
    if (st == STATUS_PENDING) {
        KeWaitForSingleObject(&done);
        st = irp->IoStatus.Status;
    }
    return st;
}

// Hands the request down without a completion routine; after IoCallDriver it no longer belongs to
// this driver.
NTSTATUS PassDown(PORT_EXTENSION* x, IRP* irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(x->LowerDevice, irp);
}

// Runs with the cancel spin lock held, taken either by the I/O manager or by CancelStalledList,
// which stores its IRQL in CancelIrql first; the unlink must happen before the lock is released.
void CancelStalled(DEVICE_OBJECT* device, IRP* irp)
{
    RemoveEntryList(&irp->ListEntry);
    IoReleaseCancelSpinLock(irp->CancelIrql);
    if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_POWER)
        PoStartNextPowerIrp(irp);  // it never got back to DispatchPower
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp);
    (void)device;
}

void CancelStalledList(PORT_EXTENSION* x)
{
    // Takes one request per pass from the head of StalledList and completes it as cancelled, until
    // the list is empty.
    for (;;) {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        if (IsListEmpty(&x->StalledList)) {
            IoReleaseCancelSpinLock(irql);
            return;
        }
        IRP* irp = KM_CONTAINING_RECORD(x->StalledList.Flink, IRP, ListEntry);
        // IoSetCancelRoutine returns the routine it replaced; null means the I/O manager has
        // already claimed this request, so the loop spins until that routine unlinks it.
        if (!IoSetCancelRoutine(irp, nullptr)) {
            // Its cancel routine is running and will unlink it.
            IoReleaseCancelSpinLock(irql);
            continue;
        }
        irp->Cancel = true;
        irp->CancelIrql = irql;
        CancelStalled(x->Self, irp);
    }
}

// Sends stalled requests one at a time from the head back through DispatchByMajor, and thus
// RequestGate, which stalls them again if the flags still say so; the cancel lock is dropped
// before each dispatch.
void RedispatchStalled(PORT_EXTENSION* x)
{
    for (;;) {
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        IRP* irp = nullptr;
        while (!IsListEmpty(&x->StalledList)) {
            IRP* head = KM_CONTAINING_RECORD(x->StalledList.Flink, IRP, ListEntry);
            RemoveEntryList(&head->ListEntry);
            if (IoSetCancelRoutine(head, nullptr)) {
                irp = head;
                break;
            }
            // Being cancelled: its routine completes it; keep it linked for that.
            InsertTailList(&x->StalledList, &head->ListEntry);
            // With irp still null, the outer loop returns once the lock is released, leaving any
            // other entries in the list.
            break;
        }
        IoReleaseCancelSpinLock(irql);
        if (!irp) return;
        DispatchByMajor(x->Self, irp);
    }
}

// Each set timer or queued DPC taken away here never runs, so its count in PendingDpcs is dropped
// by hand; those that already fired count themselves down.
void CancelPortTimersAndDpcs(PORT_EXTENSION* x)
{
    KTIMER* timers[] = {&x->ReadTotalTimer, &x->ReadIntervalTimer, &x->WriteTotalTimer, &x->ImmediateTotalTimer};
    for (KTIMER* t : timers) CancelTimerCounted(x, t);
    KDPC* dpcs[] = {&x->ReadTotalDpc,      &x->ReadIntervalDpc,  &x->ReadCompleteDpc,      &x->WriteTotalDpc,
                    &x->ImmediateTotalDpc, &x->WriteCompleteDpc, &x->ImmediateCompleteDpc, &x->WaitCompleteDpc};
    for (KDPC* d : dpcs)
        if (KeRemoveQueueDpc(d)) DpcCountDown(x);
}

// ConfigDescriptor is set to null after freeing, so this can run at surprise removal and again at
// removal.
void FreeNamesAndDescriptors(PORT_EXTENSION* x)
{
    FreeUnicode(&x->DeviceName);
    FreeUnicode(&x->DeviceName2);
    if (x->ConfigDescriptor) {
        ExFreePoolWithTag(x->ConfigDescriptor, KESSVOR_TAG);
        x->ConfigDescriptor = nullptr;
    }
}

// Lowers the own and the initial count, waits until nothing else is pending,
// then raises the initial count again.
void WaitForOtherRequests(PORT_EXTENSION* x, bool keepOwn)
{
    RequestDone(x);
    RequestDone(x);
    KeWaitForSingleObject(&x->DrainedEvent);
    KeClearEvent(&x->DrainedEvent);
    // Example: with the initial count and this request's own count, the two RequestDone calls
    // reach zero once the others finish. Stop adds 1 back, only the initial count, because it
    // passes its request down without a further RequestDone. Surprise removal adds 2, because its
    // case ends at the RequestDone after the switch.
    x->PendingRequests += keepOwn ? 2 : 1;
}

}  // namespace

void CancelStalledRequests(PORT_EXTENSION* x) { CancelStalledList(x); }

// ---- Counters --------------------------------------------------------------------------

void RequestDone(PORT_EXTENSION* x)
{
    // Reaching zero sets DrainedEvent, which stop, surprise removal and removal wait on.
    if (--x->PendingRequests == 0) KeSetEvent(&x->DrainedEvent);
}

void DpcCountUp(PORT_EXTENSION* x) { ++x->PendingDpcs; }

void DpcCountDown(PORT_EXTENSION* x)
{
    if (--x->PendingDpcs == 0) KeSetEvent(&x->DpcsDoneEvent);
}

// Counts before queueing so the DPC cannot count down first; KeInsertQueueDpc returns false when
// the DPC was already queued, and that single run already holds a count.
void QueueDpc(PORT_EXTENSION* x, KDPC* dpc)
{
    DpcCountUp(x);
    if (!KeInsertQueueDpc(dpc, nullptr, nullptr)) DpcCountDown(x);
}

// KeSetTimerEx returns true when the timer was already set; that earlier setting is replaced and
// already held a count, so one count per set timer remains.
void SetTimerCounted(PORT_EXTENSION* x, KTIMER* t, LONGLONG due, KDPC* dpc, LONG periodMs)
{
    DpcCountUp(x);
    if (KeSetTimerEx(t, due, periodMs, dpc)) DpcCountDown(x);
}

// True means the timer was still waiting, so its DPC will not run from it and its count is dropped
// here; false means it already fired and its DPC counts down itself.
bool CancelTimerCounted(PORT_EXTENSION* x, KTIMER* t)
{
    if (KeCancelTimer(t)) {
        DpcCountDown(x);
        return true;
    }
    return false;
}

// Drops one count so that DpcsDoneEvent is set only once every queued DPC and set timer has
// counted down, then restores that count.
void WaitForDpcs(PORT_EXTENSION* x)
{
    DpcCountDown(x);
    KeWaitForSingleObject(&x->DpcsDoneEvent);
    KeClearEvent(&x->DpcsDoneEvent);
    DpcCountUp(x);
}

// x may be null to complete without touching a count; otherwise the count RequestGate took is
// released after completion. Returns status so a dispatch routine can return it directly.
NTSTATUS CompleteRequest(PORT_EXTENSION* x, IRP* irp, NTSTATUS status, ULONG_PTR info)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = info;
    IoCompleteRequest(irp);
    if (x) RequestDone(x);
    return status;
}

// ---- The request gate --------------------------------------------------------------

NTSTATUS RequestGate(PORT_EXTENSION* x, IRP* irp)
{
    // STATUS_SUCCESS lets the request proceed, STATUS_PENDING means it was parked on StalledList,
    // and any other status must be used by the caller to complete it.
    IO_STACK_LOCATION* s = IoGetCurrentIrpStackLocation(irp);
    bool pnp = s->MajorFunction == IRP_MJ_PNP;
    bool power = s->MajorFunction == IRP_MJ_POWER;
    KIRQL old;
    KeAcquireSpinLock(&x->FlagsLock, &old);
    // Counted under FlagsLock before the flags are read, so a stop or removal that sets its flag
    // and then drains sees every request past this point. Every return except STATUS_PENDING
    // leaves this count for the caller to release, usually through CompleteRequest.
    ++x->PendingRequests;
    ULONG accept = x->AcceptFlags;
    if (accept & (ACCEPT_REMOVING | ACCEPT_SURPRISE_REMOVING)) {
        KeReleaseSpinLock(&x->FlagsLock, old);
        // PnP requests still pass during removal so the removal sequence itself can run; every
        // other request is refused.
        return pnp ? STATUS_SUCCESS : STATUS_DELETE_PENDING;
    }
    if (accept & (ACCEPT_STOPPING | ACCEPT_POWER_DOWN)) {
        // During a pending stop all PnP requests pass, and power requests pass only while a
        // power-down is in effect.
        if (pnp || (power && (accept & ACCEPT_POWER_DOWN))) {
            KeReleaseSpinLock(&x->FlagsLock, old);
            return STATUS_SUCCESS;
        }
        KeReleaseSpinLock(&x->FlagsLock, old);
        // Stalled requests wait outside the pending count, so that the stop
        // that keeps them waiting can drain the others.
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        // A request already flagged as cancelled would never reach the cancel routine, so it is
        // refused here and the caller completes it.
        if (irp->Cancel) {
            IoReleaseCancelSpinLock(irql);
            return STATUS_CANCELLED;
        }
        // Marked pending before it is linked, since from the moment the cancel routine is set
        // another thread may complete it.
        IoMarkIrpPending(irp);
        InsertTailList(&x->StalledList, &irp->ListEntry);
        IoSetCancelRoutine(irp, CancelStalled);
        IoReleaseCancelSpinLock(irql);
        RequestDone(x);
        return STATUS_PENDING;
    }
    KeReleaseSpinLock(&x->FlagsLock, old);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchByMajor(DEVICE_OBJECT* device, IRP* irp)
{
    // Looks the handler up in this driver's own table, so a redispatched request enters the same
    // dispatch routine, and gate, as on its first arrival.
    PDRIVER_DISPATCH fn = device->DriverObject->MajorFunction[IoGetCurrentIrpStackLocation(irp)->MajorFunction];
    return fn(device, irp);
}

// ---- Driver entry and unload -----------------------------------------------------------

NTSTATUS DriverEntry(DRIVER_OBJECT* driver, const UNICODE_STRING* registryPath)
{
    auto& g = g_driver;
    // Value-initialises every global, so the strings, bitmap and service name start empty on each
    // load.
    g = DriverGlobals{};
    // One WCHAR beyond the source length; the zero fill of AllocUnicode supplies the terminator.
    if (!AllocUnicode(&g.RegistryPath, PagedPool, USHORT(registryPath->Length + sizeof(WCHAR))))
        return STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(g.RegistryPath.Buffer, registryPath->Buffer, registryPath->Length);
    g.RegistryPath.Length = registryPath->Length;

    // Each major function not replaced below is passed down unchanged to the lower driver.
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) driver->MajorFunction[i] = DispatchPassDown;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_READ] = DispatchRead;
    driver->MajorFunction[IRP_MJ_WRITE] = DispatchWrite;
    driver->MajorFunction[IRP_MJ_FLUSH_BUFFERS] = DispatchFlushBuffers;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->DriverUnload = DriverUnload;
    driver->AddDevice = AddDevice;

    // Service name: behind the last backslash, at most 99 characters.
    std::u16string path = ToString(*registryPath);
    // Example: a key ending in "\\portdrv_5" gives the service "portdrv_5"; a path without a
    // backslash is used whole.
    size_t slash = path.rfind(u'\\');
    std::u16string service = slash == std::u16string::npos ? path : path.substr(slash + 1);
    service = service.substr(0, 99);
    // g was value-initialised above, so the characters after the copy stay zero.
    std::memcpy(g.ServiceName, service.data(), service.size() * sizeof(WCHAR));

    // The interface number is the digit at index 8. A name without one gives
    // no interface to bind; the driver refuses to load rather than bind a
    // wrong interface.
    if (service.size() < 9 || service[8] < u'0' || service[8] > u'9') {
        // The unload routine does not run after a failed DriverEntry, so the copy is freed here.
        FreeUnicode(&g.RegistryPath);
        return STATUS_INVALID_PARAMETER;
    }
    // For "portdrv_5", index 8 holds '5', so InterfaceNumber is 5.
    g.InterfaceNumber = service[8] - u'0';

    // 258 bytes hold 128 characters plus the terminator; "\\Device\\" (8) plus at most 99 service
    // characters plus "_tem_" (5) is at most 112, so the prefix is never cut.
    if (!AllocUnicode(&g.DeviceNamePrefix, PagedPool, 258)) {
        FreeUnicode(&g.RegistryPath);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    AppendUnicode(&g.DeviceNamePrefix, u"\\Device\\" + service + u"_tem_");
    return STATUS_SUCCESS;
}

// Frees only what DriverEntry allocated; per-device memory is released on the removal path.
void DriverUnload(DRIVER_OBJECT*)
{
    FreeUnicode(&g_driver.RegistryPath);
    FreeUnicode(&g_driver.DeviceNamePrefix);
}

// ---- AddDevice --------------------------------------------------------------------------------

namespace {

NTSTATUS CreateDeviceObject(DRIVER_OBJECT* driver, DEVICE_OBJECT** out)
{
    auto& g = g_driver;
    ULONG n = 0;
    while (n < 32 && (g.InstanceBitmap & (1u << n))) ++n;
    if (n == 32) n = 0;  // all taken: number 0 again, whose name exists, so the create fails

    // Example: prefix "\\Device\\portdrv_5_tem_" and n 3 give "\\Device\\portdrv_5_tem_3"; the
    // decimal digits are widened one by one to char16_t.
    std::u16string name = ToString(g.DeviceNamePrefix) + [&] {
        char buf[12];
        std::snprintf(buf, sizeof buf, "%u", n);
        std::u16string s;
        for (char* c = buf; *c; ++c) s += char16_t(*c);
        return s;
    }();
    UNICODE_STRING us;
    // us points into the local name and serves only the IoCreateDevice call; the lasting copies go
    // into the extension below.
    us.Buffer = name.data();
    us.Length = USHORT(name.size() * sizeof(WCHAR));
    us.MaximumLength = us.Length;

    DEVICE_OBJECT* dev = nullptr;
    NTSTATUS st = IoCreateDevice(driver, sizeof(PORT_EXTENSION), &us, FILE_DEVICE_SERIAL_PORT, FILE_DEVICE_SECURE_OPEN,
                                 true, &dev);
    if (!NT_SUCCESS(st)) return st;
    // Constructs the extension in place, in memory owned by the device object; each path that
    // deletes the device runs the destructor explicitly first.
    auto* x = new (dev->DeviceExtension) PORT_EXTENSION;
    // One WCHAR more than the name, so AppendUnicode copies the whole name and its terminator.
    USHORT bytes = USHORT(us.Length + sizeof(WCHAR));
    if (!AllocUnicode(&x->DeviceName, PagedPool, bytes) || !AllocUnicode(&x->DeviceName2, PagedPool, bytes)) {
        FreeUnicode(&x->DeviceName);
        x->~PORT_EXTENSION();
        IoDeleteDevice(dev);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    AppendUnicode(&x->DeviceName, name);
    AppendUnicode(&x->DeviceName2, name);
    x->Instance = n;
    // The bit is taken only after creation has fully succeeded, so a failed attempt leaves the
    // number free.
    g.InstanceBitmap |= 1u << n;
    x->Self = dev;
    x->Driver = driver;
    KeInitializeEvent(&x->DrainedEvent, NotificationEvent, false);
    KeInitializeEvent(&x->DpcsDoneEvent, NotificationEvent, false);
    ExInitializeFastMutex(&x->OpenMutex);
    ExInitializeFastMutex(&x->CloseMutex);
    InitializeListHead(&x->ReadQueue);
    InitializeListHead(&x->WriteQueue);
    InitializeListHead(&x->MaskQueue);
    InitializeListHead(&x->PurgeQueue);
    InitializeListHead(&x->StalledList);
    // Each transfer event starts signalled, so waiting on one before any transfer returns at once.
    for (auto& t : x->Xfer) KeInitializeEvent(&t.pendingEvent, NotificationEvent, true);
    KeInitializeEvent(&x->CarrierStop, SynchronizationEvent, false);
    *out = dev;
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS AddDevice(DRIVER_OBJECT* driver, DEVICE_OBJECT* pdo)
{
    // Without a physical device object there is nothing to attach to.
    if (!pdo) return STATUS_NO_MORE_ENTRIES;
    DEVICE_OBJECT* dev = nullptr;
    NTSTATUS st = CreateDeviceObject(driver, &dev);
    if (!NT_SUCCESS(st)) return st;
    PORT_EXTENSION* x = Ext(dev);
    // Copied before attaching so this object treats power requests the same way as the one below
    // it.
    if (pdo->Flags & DO_POWER_PAGABLE) dev->Flags |= DO_POWER_PAGABLE;
    x->LowerDevice = IoAttachDeviceToDeviceStack(dev, pdo);
    x->Pdo = pdo;
    dev->Flags |= DO_BUFFERED_IO;
    InitSelectiveSuspend(x);
    // Cleared last, once the extension, the lower device and the flags are in place.
    dev->Flags &= ~DO_DEVICE_INITIALIZING;
    return STATUS_SUCCESS;
}

void FreeInstanceNumber(PORT_EXTENSION* x)
{
    // InstanceFreed makes repeated calls harmless, so one instance clears its bit at most once.
    if (x->InstanceFreed) return;
    x->InstanceFreed = true;
    g_driver.InstanceBitmap &= ~(1u << x->Instance);
}

// ---- Pass-down ----------------------------------------------------------------------------------

NTSTATUS DispatchPassDown(DEVICE_OBJECT* device, IRP* irp)
{
    // No gate and no count: requests routed here never touch PendingRequests.
    PORT_EXTENSION* x = Ext(device);
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(x->LowerDevice, irp);
}

// ---- Port naming -------------------------------------------------------------------------------

NTSTATUS RegisterPortName(PORT_EXTENSION* x)
{
    // A start after a stop finds the names of the first start still in place.
    if (x->LinkCreated) return STATUS_SUCCESS;
    NTSTATUS st = IoOpenDeviceParameters(x->Pdo);
    if (!NT_SUCCESS(st)) return st;
    DeviceParameter v;
    // A nonzero DWORD leaves the port without link, SerialComm entry or interfaces; SkipNaming
    // then makes UnregisterPortName skip the interfaces and link too.
    if (QueryDeviceParameter(x->Pdo, u"UsbSkipExternalNaming", &v) && v.isDword && v.dword != 0) {
        x->SkipNaming = true;
        return STATUS_SUCCESS;
    }
    x->SkipNaming = false;
    std::u16string port;
    // Only text values count: PortName is tried first, Identifier second, and a DWORD under either
    // name counts as missing.
    if (QueryDeviceParameter(x->Pdo, u"PortName", &v) && !v.isDword)
        port = v.text;
    else if (QueryDeviceParameter(x->Pdo, u"Identifier", &v) && !v.isDword)
        port = v.text;
    else
        return STATUS_OBJECT_NAME_NOT_FOUND;
    // Caps the name at 128 characters; the check below then refuses an empty name or anything over
    // 32.
    if (port.size() * sizeof(WCHAR) > 256) port.resize(256 / sizeof(WCHAR));
    // The port name is kept in 32 characters; a longer one would name another
    // link than the one the programs look for.
    if (port.empty() || port.size() > 32) return STATUS_INVALID_PARAMETER;

    // Example: port "COM7" gives the link "\\DosDevices\\COM7".
    std::u16string link = u"\\DosDevices\\" + port;
    if (!AllocUnicode(&x->SymbolicLinkName, PagedPool, USHORT((link.size() + 1) * sizeof(WCHAR))))
        return STATUS_INSUFFICIENT_RESOURCES;
    AppendUnicode(&x->SymbolicLinkName, link);
    // PortName points at the extension's own buffer, since the local port string ends with this
    // function.
    std::memset(x->PortNameBuffer, 0, sizeof x->PortNameBuffer);
    std::memcpy(x->PortNameBuffer, port.data(), port.size() * sizeof(WCHAR));
    x->PortName.Buffer = x->PortNameBuffer;
    x->PortName.Length = USHORT(port.size() * sizeof(WCHAR));
    x->PortName.MaximumLength = sizeof x->PortNameBuffer;

    // Reverses whatever has been done so far, in reverse order, resets the flags that record each
    // step and returns the status it was given.
    auto undo = [&](NTSTATUS why) {
        for (auto& n : x->InterfaceName)
            if (n.Buffer) {
                IoSetDeviceInterfaceState(&n, false);
                RtlFreeUnicodeString(&n);
            }
        if (x->SerialCommWritten) SerialCommDelete(ToString(x->DeviceName));
        x->SerialCommWritten = false;
        if (x->LinkCreated) IoDeleteSymbolicLink(&x->SymbolicLinkName);
        x->LinkCreated = false;
        FreeUnicode(&x->SymbolicLinkName);
        x->PortName = UNICODE_STRING{};
        return why;
    };

    st = IoCreateSymbolicLink(&x->SymbolicLinkName, &x->DeviceName);
    if (!NT_SUCCESS(st)) return undo(st);
    x->LinkCreated = true;
    st = SerialCommWrite(ToString(x->DeviceName), port);
    if (!NT_SUCCESS(st)) return undo(st);
    x->SerialCommWritten = true;
    const GUID* guids[2] = {&GUID_DEVINTERFACE_COMPORT, &GUID_DEVINTERFACE_KESSVOR};
    // Each interface is registered and then enabled; a failure at any step undoes the link, the
    // SerialComm entry and every interface registered so far.
    for (int i = 0; i < 2; ++i) {
        st = IoRegisterDeviceInterface(x->Pdo, guids[i], &x->InterfaceName[i]);
        if (!NT_SUCCESS(st)) return undo(st);
        st = IoSetDeviceInterfaceState(&x->InterfaceName[i], true);
        if (!NT_SUCCESS(st)) return undo(st);
    }
    return STATUS_SUCCESS;
}

// Tears down what RegisterPortName made; the flags let it run after a failed or skipped
// registration without undoing anything twice.
void UnregisterPortName(PORT_EXTENSION* x)
{
    if (!x->SkipNaming && x->LinkCreated) {
        for (auto& n : x->InterfaceName)
            if (n.Buffer) {
                IoSetDeviceInterfaceState(&n, false);
                RtlFreeUnicodeString(&n);
            }
        IoDeleteSymbolicLink(&x->SymbolicLinkName);
        x->LinkCreated = false;
    }
    if (x->SerialCommWritten) {
        SerialCommDelete(ToString(x->DeviceName));
        x->SerialCommWritten = false;
    }
    // FreeUnicode resets the string, so a later start can allocate it again.
    FreeUnicode(&x->SymbolicLinkName);
}

// ---- Start ---------------------------------------------------------------------------------------

NTSTATUS StartDevice(PORT_EXTENSION* x) { return SelectConfiguration(x); }

namespace {

NTSTATUS OnStart(PORT_EXTENSION* x, IRP* irp)
{
    // Sets D0 first, then passes the start down and waits so the lower drivers start before this
    // one selects its configuration.
    x->DevicePower = PowerDeviceD0;
    RequestDevicePower(x, PowerDeviceD0, true);
    NTSTATUS st = PassDownAndWait(x, irp);
    if (NT_SUCCESS(st)) st = StartDevice(x);
    if (NT_SUCCESS(st)) {
        KIRQL old;
        KeAcquireSpinLock(&x->FlagsLock, &old);
        // Both flags set means this start follows a stop of a port that had started before, so it
        // is treated as a restart.
        if ((x->StartFlags & FLAG_STARTED) && (x->StartFlags & FLAG_STOPPED)) {
            x->StartFlags &= ~FLAG_STOPPED;
            x->PnpState = PNP_STATE_RESTARTING;
        }
        KeReleaseSpinLock(&x->FlagsLock, old);
        SetSerialDefaults(x);
        InitReadDpcs(x);
        InitWriteDpcs(x);
        RegisterPortName(x);  // a failure leaves the port without a name
        // Only a restart clears the accept flags before stalled requests are sent on, so they pass
        // the gate instead of stalling again.
        if (x->PnpState == PNP_STATE_RESTARTING) {
            KeAcquireSpinLock(&x->FlagsLock, &old);
            x->AcceptFlags = 0;
            KeReleaseSpinLock(&x->FlagsLock, old);
            RedispatchStalled(x);
        }
        KeAcquireSpinLock(&x->FlagsLock, &old);
        x->PnpState = PNP_STATE_STARTED;
        x->AcceptFlags = 0;
        x->StartFlags |= FLAG_STARTED;
        KeReleaseSpinLock(&x->FlagsLock, old);
        SetDeviceState(x, DEVICE_STATE_WORKING);
        if (x->RemoteWakeup) ArmWaitWake(x);
    }
    // Completes with the lower or start status either way and releases the count the gate took.
    return CompleteRequest(x, irp, st, 0);
}

bool PortOpen(PORT_EXTENSION* x) { return x->OpenCount.load() != 0; }

}  // namespace

// ---- DispatchPnp -----------------------------------------------------------------------------------

NTSTATUS DispatchPnp(DEVICE_OBJECT* device, IRP* irp)
{
    PORT_EXTENSION* x = Ext(device);
    // For PnP requests every path of RequestGate counts the request and returns STATUS_SUCCESS, so
    // each case must release that count once: via CompleteRequest, the RequestDone at the end, or
    // the drains of stop and removal.
    NTSTATUS gate = RequestGate(x, irp);
    if (gate != STATUS_SUCCESS) return CompleteRequest(x, irp, gate);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;

    if (minor != IRP_MN_START_DEVICE && x->SuspendEnabled && GetDeviceState(x) == DEVICE_STATE_SUSPENDED) {
        // Cancelling the idle request wakes the device (its completion asks
        // for D0 and the wake check restarts reception); only a removal or a
        // stop puts another state in place of that.
        CancelIdleRequest(x);
        if (minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL)
            SetDeviceState(x, DEVICE_STATE_REMOVED);
        else if (minor == IRP_MN_STOP_DEVICE)
            SetDeviceState(x, DEVICE_STATE_STOPPED);
        // Stops the idle timer and clears IdleArmed under StateLock, so no new idle request
        // follows the wake.
        KeCancelTimer(&x->IdleTimer);
        KIRQL o;
        KeAcquireSpinLock(&x->StateLock, &o);
        x->IdleArmed = false;
        KeReleaseSpinLock(&x->StateLock, o);
    }

    KIRQL old;
    switch (minor) {
    case IRP_MN_START_DEVICE: return OnStart(x, irp);

    case IRP_MN_QUERY_REMOVE_DEVICE: {
        // OpenMutex is held across the open check and the flag change, so both are decided under
        // one lock.
        ExAcquireFastMutex(&x->OpenMutex);
        if (PortOpen(x)) {
            ExReleaseFastMutex(&x->OpenMutex);
            return CompleteRequest(x, irp, STATUS_DEVICE_BUSY);
        }
        KeAcquireSpinLock(&x->FlagsLock, &old);
        x->PnpState = PNP_STATE_REMOVE_PENDING;
        // From here non-PnP requests get STATUS_DELETE_PENDING; the request then goes down after
        // the switch.
        x->AcceptFlags |= ACCEPT_REMOVING;
        KeReleaseSpinLock(&x->FlagsLock, old);
        ExReleaseFastMutex(&x->OpenMutex);
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;
    }

    case IRP_MN_REMOVE_DEVICE: {
        CancelWaitWake(x, true);
        KeAcquireSpinLock(&x->FlagsLock, &old);
        // Read before ACCEPT_REMOVING is added: a surprise removal has already cancelled the
        // timers and removed the names, so those steps are skipped below.
        bool surprised = x->AcceptFlags & ACCEPT_SURPRISE_REMOVING;
        x->AcceptFlags |= ACCEPT_REMOVING;
        KeReleaseSpinLock(&x->FlagsLock, old);
        // Removed with a handle still open: the carrier poll ends here, not at a close.
        if (x->CarrierThread) {
            KeSetEvent(&x->CarrierStop);
            KeWaitForThreadAndRelease(x->CarrierThread);
            x->CarrierThread = nullptr;
        }
        CancelAllRequests(x, true);
        ReleaseRingOnRemoval(x);
        RequestDone(x);  // own
        RequestDone(x);  // initial
        // Trace after a surprise removal: it left the initial count, the gate added this request's
        // own, so the two calls above reach zero once other requests finish.
        KeWaitForSingleObject(&x->DrainedEvent);
        // A wake that completed as the removal began may still be finishing.
        WaitForWaitWake(x);
        StopSelectiveSuspend(x);
        SetDeviceState(x, DEVICE_STATE_REMOVED);
        if (!surprised) {
            if (!(x->StartFlags & FLAG_STOPPED)) CancelPortTimersAndDpcs(x);
            UnregisterPortName(x);
        }
        // Timers and DPCs of the port are gone or done before the memory goes.
        WaitForDpcs(x);
        FreeTransferContexts(x);
        // Saved before the extension is destroyed, because x lives in device memory that
        // IoDeleteDevice frees.
        DEVICE_OBJECT* lower = x->LowerDevice;
        IoDetachDevice(lower);
        FreeNamesAndDescriptors(x);
        x->~PORT_EXTENSION();
        IoDeleteDevice(device);
        irp->IoStatus.Status = STATUS_SUCCESS;
        // The counts were released above, so this path ends without RequestDone.
        IoSkipCurrentIrpStackLocation(irp);
        return IoCallDriver(lower, irp);
    }

    case IRP_MN_CANCEL_REMOVE_DEVICE:
        KeAcquireSpinLock(&x->FlagsLock, &old);
        x->PnpState = PNP_STATE_STARTED;
        // Non-PnP requests pass the gate again.
        x->AcceptFlags &= ~ACCEPT_REMOVING;
        KeReleaseSpinLock(&x->FlagsLock, old);
        irp->IoStatus.Status = STATUS_SUCCESS;
        break;

    case IRP_MN_STOP_DEVICE: {
        StopSelectiveSuspend(x);
        CancelWaitWake(x);
        SetDeviceState(x, DEVICE_STATE_STOPPED);
        KeAcquireSpinLock(&x->FlagsLock, &old);
        x->StartFlags |= FLAG_STOPPED;
        x->AcceptFlags |= ACCEPT_STOPPED;
        x->AcceptFlags &= ~ACCEPT_STOPPING;
        x->PnpState = PNP_STATE_STOPPED;
        KeReleaseSpinLock(&x->FlagsLock, old);
        // This request's own count is consumed here, which is why the case returns through
        // PassDown without RequestDone.
        WaitForOtherRequests(x, false);
        SelectNoConfiguration(x);
        // Timers and DPCs are set up only by a start, so a port that never started skips this.
        if (x->StartFlags & FLAG_STARTED) CancelPortTimersAndDpcs(x);
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(x, irp);
    }

    case IRP_MN_QUERY_STOP_DEVICE:
        // A port that never started is passed down without a status set here.
        if (x->StartFlags & FLAG_STARTED) {
            ExAcquireFastMutex(&x->OpenMutex);
            if (PortOpen(x)) {
                ExReleaseFastMutex(&x->OpenMutex);
                return CompleteRequest(x, irp, STATUS_DEVICE_BUSY);
            }
            KeAcquireSpinLock(&x->FlagsLock, &old);
            x->PnpState = PNP_STATE_STOP_PENDING;
            x->AcceptFlags |= ACCEPT_STOPPING;
            KeReleaseSpinLock(&x->FlagsLock, old);
            ExReleaseFastMutex(&x->OpenMutex);
            irp->IoStatus.Status = STATUS_SUCCESS;
        }
        break;

    case IRP_MN_CANCEL_STOP_DEVICE:
        KeAcquireSpinLock(&x->FlagsLock, &old);
        // A cancel with no stop pending changes no state, but stalled requests are still
        // redispatched.
        if (x->PnpState == PNP_STATE_STOP_PENDING) {
            x->PnpState = PNP_STATE_STARTED;
            x->AcceptFlags &= ~ACCEPT_STOPPING;
        }
        KeReleaseSpinLock(&x->FlagsLock, old);
        irp->IoStatus.Status = STATUS_SUCCESS;
        // Requests that waited while the stop was pending go on now.
        RedispatchStalled(x);
        break;

    case IRP_MN_QUERY_CAPABILITIES: {
        // Lower drivers fill the capabilities first; CopyCapabilities then works on what they
        // returned.
        NTSTATUS st = PassDownAndWait(x, irp);
        if (NT_SUCCESS(st)) {
            auto* caps = static_cast<DEVICE_CAPABILITIES*>(
                IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities);
            if (caps) CopyCapabilities(x, caps);
        }
        // Information stays as the lower driver set it.
        return CompleteRequest(x, irp, st, irp->IoStatus.Information);
    }

    case IRP_MN_SURPRISE_REMOVAL: {
        CancelWaitWake(x, true);
        StopSelectiveSuspend(x);
        SetDeviceState(x, DEVICE_STATE_REMOVED);
        KeAcquireSpinLock(&x->FlagsLock, &old);
        // New non-PnP requests get STATUS_DELETE_PENDING from here on.
        x->AcceptFlags |= ACCEPT_SURPRISE_REMOVING;
        KeReleaseSpinLock(&x->FlagsLock, old);
        CancelAllRequests(x, true);
        // keepOwn true restores this request's own count, released by the RequestDone after the
        // switch.
        WaitForOtherRequests(x, true);
        if (!(x->StartFlags & FLAG_STOPPED)) CancelPortTimersAndDpcs(x);
        UnregisterPortName(x);
        irp->IoStatus.Status = STATUS_SUCCESS;
        WaitForDpcs(x);
        // The removal that follows calls this again; FreeUnicode and the nulled ConfigDescriptor
        // make that second call free nothing twice.
        FreeNamesAndDescriptors(x);
        FreeTransferContexts(x);
        break;
    }

    default: break;
    }
    // Minor codes without a case and the cases that break go down here; the own count is released
    // after the request is handed on.
    NTSTATUS st = PassDown(x, irp);
    RequestDone(x);
    return st;
}

}  // namespace kessvor
