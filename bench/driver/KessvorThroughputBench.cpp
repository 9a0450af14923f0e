// Bytes per second through a program's handle, the driver and the simulated
// card, for 64 KiB writes and reads, beside a bare copy through the same card
// without the driver (URBs straight to the card). Both paths run round by
// round in one run; the median ratio driver/bare is reported.
#include "Facade.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

using namespace kessvor;
using namespace kessvor::sim;

namespace {

constexpr ULONG kBlock = 64 * 1024;
constexpr ULONG kChunk = 4096;

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

NTSTATUS done(DEVICE_OBJECT*, IRP*, void*) { return STATUS_MORE_PROCESSING_REQUIRED; }

// One bulk transfer straight to the card, waited for.
void bareTransfer(UsbCard& card, USBD_PIPE_HANDLE pipe, bool in, std::vector<UCHAR>& buf, ULONG offset,
                  const std::vector<UCHAR>* incoming)
{
    URB urb;
    urb.Hdr.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;
    urb.Transfer.PipeHandle = pipe;
    urb.Transfer.TransferFlags = in ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : 0;
    urb.Transfer.TransferBufferLength = kChunk;
    urb.Transfer.TransferBuffer = buf.data() + offset;
    IRP* irp = IoAllocateIrp(card.pdo()->StackSize + 1);
    IoSetNextIrpStackLocation(irp);
    IO_STACK_LOCATION* s = IoGetNextIrpStackLocation(irp);
    s->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    s->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    s->Parameters.Others.Argument1 = &urb;
    IoSetCompletionRoutine(irp, done, nullptr, true, true, true);
    IoCallDriver(card.pdo(), irp);
    if (in) card.sendToHost(*incoming);
    Kernel::instance().quiesce();
    IoFreeIrp(irp);
}

void BM_Kessvor64KiB(benchmark::State& state)
{
    Kernel::instance().reset();
    Host host(u"KessvorU0");
    Kernel::instance().setDeviceParameter(host.card().pdo(), u"PortName", {false, 0, u"COM1"});
    host.addDevice();
    host.start();
    Port port(host);
    port.open();
    // The bare copy runs through a second card of the same kind that no
    // driver is bound to, using the pipes its configuration hands out.
    UsbCard bare;
    USBD_PIPE_HANDLE inPipe = nullptr, outPipe = nullptr;
    {
        std::vector<UCHAR> cfg(512);
        URB get;
        get.Hdr.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;
        get.Descriptor.DescriptorType = USB_CONFIGURATION_DESCRIPTOR_TYPE;
        get.Descriptor.TransferBuffer = cfg.data();
        get.Descriptor.TransferBufferLength = ULONG(cfg.size());
        KEVENT ev;
        KeInitializeEvent(&ev, NotificationEvent, false);
        IO_STATUS_BLOCK iosb;
        IoCallDriver(bare.pdo(), IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, bare.pdo(), &get, 0,
                                                               nullptr, 0, true, &ev, &iosb));
        auto* config = reinterpret_cast<USB_CONFIGURATION_DESCRIPTOR*>(cfg.data());
        USBD_INTERFACE_LIST_ENTRY list[2] = {};
        list[0].InterfaceDescriptor = USBD_ParseConfigurationDescriptorEx(config, config, 0, -1, -1, -1, -1);
        URB* sel = USBD_CreateConfigurationRequestEx(config, list);
        KeInitializeEvent(&ev, NotificationEvent, false);
        IoCallDriver(bare.pdo(), IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_SUBMIT_URB, bare.pdo(), sel, 0,
                                                               nullptr, 0, true, &ev, &iosb));
        for (ULONG p = 0; p < list[0].Interface->NumberOfPipes; ++p) {
            auto& pipe = list[0].Interface->Pipes[p];
            if (pipe.PipeType == UsbdPipeTypeBulk) ((pipe.EndpointAddress & 0x80) ? inPipe : outPipe) = pipe.PipeHandle;
        }
        ExFreePool(sel);
    }

    std::vector<UCHAR> block(kBlock);
    for (ULONG i = 0; i < kBlock; ++i) block[i] = UCHAR(i * 31);
    std::vector<UCHAR> chunk(block.begin(), block.begin() + kChunk);
    std::vector<UCHAR> bareBuf(kBlock);

    std::vector<double> ratios;
    double driverBytes = 0, driverTime = 0, bareBytes = 0, bareTime = 0;
    for (auto _ : state) {
        // Through the driver: a 64 KiB write, then a 64 KiB read the card fills.
        auto t0 = std::chrono::steady_clock::now();
        auto w = port.write(block);
        port.wait(w);
        auto r = port.read(kBlock);
        for (ULONG off = 0; off < kBlock; off += kChunk) host.card().sendToHost(chunk);
        Result got = port.wait(r);
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(got.data.data());

        // Bare: the same bytes through the same card, URB by URB.
        auto t2 = std::chrono::steady_clock::now();
        for (ULONG off = 0; off < kBlock; off += kChunk) bareTransfer(bare, outPipe, false, block, off, nullptr);
        for (ULONG off = 0; off < kBlock; off += kChunk) bareTransfer(bare, inPipe, true, bareBuf, off, &chunk);
        auto t3 = std::chrono::steady_clock::now();
        host.card().clearReceived();
        bare.clearReceived();

        double d = seconds(t0, t1), b = seconds(t2, t3);
        driverBytes += 2.0 * kBlock;
        driverTime += d;
        bareBytes += 2.0 * kBlock;
        bareTime += b;
        ratios.push_back(b / d);  // throughput ratio driver/bare
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["driver_MiB_per_s"] = driverBytes / driverTime / (1024 * 1024);
    state.counters["bare_MiB_per_s"] = bareBytes / bareTime / (1024 * 1024);
    state.counters["median_throughput_ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    port.close();
}
BENCHMARK(BM_Kessvor64KiB)->Iterations(300)->Unit(benchmark::kMicrosecond);

}  // namespace
