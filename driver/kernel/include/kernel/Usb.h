/*
 * Declares what a function driver uses to talk to a USB stack through IOCTL_INTERNAL_USB_*
 * requests: packed descriptor layouts, pipe and interface records, one URB record with a part for
 * each request kind, the idle-notification callback record and the device capability record.
 * USBD_ParseConfigurationDescriptorEx finds an interface descriptor inside a configuration
 * descriptor. USBD_CreateConfigurationRequestEx turns a list of such descriptors into a
 * select-configuration URB in pool. Each list entry's Interface then points into that URB, so the
 * caller must read the pipe information before the URB is released with ExFreePool.
 */
#pragma once
// The USB driver interface a function driver talks to through
// IOCTL_INTERNAL_USB_* requests: descriptors, URBs and the helpers that build
// and parse them. Our own compact layout; the codes are the documented ones.

#include "kernel/Kernel.h"

namespace kernel {

constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_URB = 0x220003;
constexpr ULONG IOCTL_INTERNAL_USB_RESET_PORT = 0x220007;
constexpr ULONG IOCTL_INTERNAL_USB_GET_PORT_STATUS = 0x220013;
constexpr ULONG IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION = 0x220027;

constexpr USHORT URB_FUNCTION_SELECT_CONFIGURATION = 0x0000;
constexpr USHORT URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER = 0x0009;
constexpr USHORT URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE = 0x000B;
constexpr USHORT URB_FUNCTION_VENDOR_DEVICE = 0x0017;
constexpr USHORT URB_FUNCTION_VENDOR_INTERFACE = 0x0018;
constexpr USHORT URB_FUNCTION_VENDOR_ENDPOINT = 0x0019;
constexpr USHORT URB_FUNCTION_RESET_PIPE = 0x001E;

// These are bits ORed into a URB's TransferFlags. OUT is zero, so a transfer that lacks the IN bit
// is outbound. An inbound transfer that accepts a short packet uses IN | SHORT_TRANSFER_OK, which
// is 3.
constexpr ULONG USBD_TRANSFER_DIRECTION_OUT = 0;
constexpr ULONG USBD_TRANSFER_DIRECTION_IN = 1;
constexpr ULONG USBD_SHORT_TRANSFER_OK = 2;

// These are port status bits. A port that is both enabled and connected reports 3.
constexpr ULONG USBD_PORT_ENABLED = 1;
constexpr ULONG USBD_PORT_CONNECTED = 2;

constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 1;
constexpr UCHAR USB_CONFIGURATION_DESCRIPTOR_TYPE = 2;
constexpr UCHAR USB_INTERFACE_DESCRIPTOR_TYPE = 4;
constexpr UCHAR USB_ENDPOINT_DESCRIPTOR_TYPE = 5;

// These values go in URB_HEADER::Status, apart from the request's NTSTATUS. The error values have
// the top bit set, so they are negative as LONG and can be tested with a sign check.
constexpr LONG USBD_STATUS_SUCCESS = 0;
constexpr LONG USBD_STATUS_STALL_PID = LONG(0xC0000004);
constexpr LONG USBD_STATUS_DEVICE_GONE = LONG(0xC0007000);
constexpr LONG USBD_STATUS_CANCELED = LONG(0xC0010000);

enum USBD_PIPE_TYPE { UsbdPipeTypeControl = 0, UsbdPipeTypeIsochronous, UsbdPipeTypeBulk, UsbdPipeTypeInterrupt };
using USBD_PIPE_HANDLE = void*;
using USBD_CONFIGURATION_HANDLE = void*;

#pragma pack(push, 1)
// Packing keeps each record at its wire size. Without it, wTotalLength would still sit at offset
// 2, but the 9-byte configuration descriptor would round up to 10 and the 7-byte endpoint
// descriptor to 8.
struct USB_DEVICE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT bcdUSB;
    UCHAR bDeviceClass;
    UCHAR bDeviceSubClass;
    UCHAR bDeviceProtocol;
    UCHAR bMaxPacketSize0;
    USHORT idVendor;
    USHORT idProduct;
    USHORT bcdDevice;
    UCHAR iManufacturer;
    UCHAR iProduct;
    UCHAR iSerialNumber;
    UCHAR bNumConfigurations;
};
struct USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
};
struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
struct USB_ENDPOINT_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bEndpointAddress;
    UCHAR bmAttributes;
    USHORT wMaxPacketSize;
    UCHAR bInterval;
};
#pragma pack(pop)
// These asserts fail the build if a field or the packing changes, because descriptors are overlaid
// on the bytes a descriptor request returns.
static_assert(sizeof(USB_DEVICE_DESCRIPTOR) == 18);
static_assert(sizeof(USB_CONFIGURATION_DESCRIPTOR) == 9);
static_assert(sizeof(USB_INTERFACE_DESCRIPTOR) == 9);
static_assert(sizeof(USB_ENDPOINT_DESCRIPTOR) == 7);

// This is the fixed capacity of Pipes in every interface record.
constexpr int kMaxPipes = 8;
struct USBD_PIPE_INFORMATION {
    USHORT MaximumPacketSize = 0;
    UCHAR EndpointAddress = 0;
    UCHAR Interval = 0;
    USBD_PIPE_TYPE PipeType = UsbdPipeTypeControl;
    USBD_PIPE_HANDLE PipeHandle = nullptr;
    ULONG MaximumTransferSize = 0;
    ULONG PipeFlags = 0;
};
struct USBD_INTERFACE_INFORMATION {
    UCHAR InterfaceNumber = 0;
    UCHAR AlternateSetting = 0;
    UCHAR Class = 0;
    UCHAR SubClass = 0;
    UCHAR Protocol = 0;
    void* InterfaceHandle = nullptr;
    ULONG NumberOfPipes = 0;
    USBD_PIPE_INFORMATION Pipes[kMaxPipes];
};
// The caller fills InterfaceDescriptor, and USBD_CreateConfigurationRequestEx sets Interface to
// the matching record inside the URB it builds.
struct USBD_INTERFACE_LIST_ENTRY {
    const USB_INTERFACE_DESCRIPTOR* InterfaceDescriptor = nullptr;
    USBD_INTERFACE_INFORMATION* Interface = nullptr;
};

// Function says which part of the URB is read. Status holds a USBD_STATUS_* value once the request
// is done.
struct URB_HEADER {
    USHORT Length = 0;
    USHORT Function = 0;
    LONG Status = 0;
};
// One record for every request kind the driver sends; each kind uses its part.
struct URB {
    URB_HEADER Hdr;
    struct {
        const USB_CONFIGURATION_DESCRIPTOR* ConfigurationDescriptor = nullptr;
        USBD_CONFIGURATION_HANDLE ConfigurationHandle = nullptr;
        ULONG NumberOfInterfaces = 0;
        USBD_INTERFACE_INFORMATION* Interfaces = nullptr;
    } Select;
    // A bulk or interrupt transfer uses PipeHandle from a USBD_PIPE_INFORMATION filled in during
    // configuration selection. TransferBufferLength gives the size of TransferBuffer.
    struct {
        USBD_PIPE_HANDLE PipeHandle = nullptr;
        ULONG TransferFlags = 0;
        ULONG TransferBufferLength = 0;
        void* TransferBuffer = nullptr;
    } Transfer;
    struct {
        UCHAR DescriptorType = 0;
        UCHAR Index = 0;
        USHORT LanguageId = 0;
        ULONG TransferBufferLength = 0;
        void* TransferBuffer = nullptr;
    } Descriptor;
    struct {
        USBD_PIPE_HANDLE PipeHandle = nullptr;
    } Pipe;
    struct {
        ULONG TransferFlags = 0;
        ULONG TransferBufferLength = 0;
        void* TransferBuffer = nullptr;
        UCHAR RequestTypeReservedBits = 0;
        UCHAR Request = 0;
        USHORT Value = 0;
        USHORT Index = 0;
    } Vendor;
};

// The idle notification's callback record.
using USB_IDLE_CALLBACK = void (*)(void* context);
// IdleCallback receives IdleContext as its only argument.
struct USB_IDLE_CALLBACK_INFO {
    USB_IDLE_CALLBACK IdleCallback = nullptr;
    void* IdleContext = nullptr;
};

// Capabilities of a device as IRP_MN_QUERY_CAPABILITIES returns them; the
// first sixteen ULONGs.
struct DEVICE_CAPABILITIES {
    // Size defaults to the record's own size, 64 bytes: four ULONGs of header fields, seven
    // DeviceState entries, two wake states and three latencies.
    USHORT Size = sizeof(DEVICE_CAPABILITIES);
    USHORT Version = 1;
    ULONG Flags = 0;
    ULONG Address = 0;
    ULONG UINumber = 0;
    // This array is indexed by SYSTEM_POWER_STATE and has PowerSystemMaximum (7) entries. For
    // example, DeviceState[PowerSystemSleeping3] is index 4.
    DEVICE_POWER_STATE DeviceState[PowerSystemMaximum] = {};
    SYSTEM_POWER_STATE SystemWake = PowerSystemUnspecified;
    DEVICE_POWER_STATE DeviceWake = PowerDeviceUnspecified;
    ULONG D1Latency = 0;
    ULONG D2Latency = 0;
    ULONG D3Latency = 0;
};
static_assert(sizeof(DEVICE_CAPABILITIES) == 16 * sizeof(ULONG));
// These are bits in DEVICE_CAPABILITIES::Flags. A removable device that supports D1 reports 0x11,
// and CAP_SURPRISE_REMOVAL_OK adds 0x200.
constexpr ULONG CAP_DEVICE_D1 = 1u << 0;
constexpr ULONG CAP_DEVICE_D2 = 1u << 1;
constexpr ULONG CAP_REMOVABLE = 1u << 4;
constexpr ULONG CAP_SURPRISE_REMOVAL_OK = 1u << 9;

// Finds the interface descriptor with the given number (and, when not -1,
// alternate setting, class, subclass, protocol) at or after start.
const USB_INTERFACE_DESCRIPTOR* USBD_ParseConfigurationDescriptorEx(const USB_CONFIGURATION_DESCRIPTOR* config,
                                                                    const void* start, LONG number, LONG alt, LONG cls,
                                                                    LONG sub, LONG proto);
// A select-configuration URB for the listed interfaces, in pool; each list
// entry's Interface points into it. Freed with ExFreePool.
URB* USBD_CreateConfigurationRequestEx(const USB_CONFIGURATION_DESCRIPTOR* config, USBD_INTERFACE_LIST_ENTRY* list);

}  // namespace kernel
