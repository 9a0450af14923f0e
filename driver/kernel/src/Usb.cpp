/*
 * Finds an interface descriptor inside a USB configuration descriptor by matching its fields, and
 * builds a select-configuration request for a list of interfaces. The search steps from start one
 * descriptor at a time, using each descriptor's own length byte, and stays within wTotalLength.
 * The request and its interface-information array share one pool block. Each list entry is left
 * pointing at its slot in that block, so the caller can read the pipes filled in there after the
 * request completes.
 */
#include "kernel/Usb.h"

namespace kernel {

const USB_INTERFACE_DESCRIPTOR* USBD_ParseConfigurationDescriptorEx(const USB_CONFIGURATION_DESCRIPTOR* config,
                                                                    const void* start, LONG number, LONG alt, LONG cls,
                                                                    LONG sub, LONG proto)
{
    auto* base = reinterpret_cast<const UCHAR*>(config);
    auto* p = static_cast<const UCHAR*>(start);
    const UCHAR* end = base + config->wTotalLength;
    while (p + 2 <= end) {
        UCHAR len = p[0];
        if (len < 2 || p + len > end) return nullptr;  // malformed descriptor: stop rather than run off the end
        if (p[1] == USB_INTERFACE_DESCRIPTOR_TYPE && len >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* d = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(p);
            // A filter of -1 accepts any value. For example, number 1 with the other filters at -1
            // returns the first interface-1 descriptor at or after start, whatever its alternate
            // setting.
            if ((number == -1 || d->bInterfaceNumber == number) && (alt == -1 || d->bAlternateSetting == alt) &&
                (cls == -1 || d->bInterfaceClass == cls) && (sub == -1 || d->bInterfaceSubClass == sub) &&
                (proto == -1 || d->bInterfaceProtocol == proto))
                return d;
        }
        p += len;
    }
    return nullptr;
}

URB* USBD_CreateConfigurationRequestEx(const USB_CONFIGURATION_DESCRIPTOR* config, USBD_INTERFACE_LIST_ENTRY* list)
{
    // Counts entries up to the first one with a null descriptor, so the list must end with such an
    // entry.
    ULONG n = 0;
    while (list[n].InterfaceDescriptor) ++n;
    size_t bytes = sizeof(URB) + n * sizeof(USBD_INTERFACE_INFORMATION);
    void* mem = ExAllocatePoolWithTag(NonPagedPool, bytes, PoolTag('U', 'S', 'B', 'D'));
    if (!mem) return nullptr;
    auto* urb = new (mem) URB;
    // The interface array starts right after the URB in the same allocation, which is why bytes
    // adds n array slots to sizeof(URB).
    auto* infos = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(static_cast<char*>(mem) + sizeof(URB));
    for (ULONG i = 0; i < n; ++i) {
        new (&infos[i]) USBD_INTERFACE_INFORMATION;
        infos[i].InterfaceNumber = list[i].InterfaceDescriptor->bInterfaceNumber;
        infos[i].AlternateSetting = list[i].InterfaceDescriptor->bAlternateSetting;
        // The caller's entry now points into the request, so it stays valid only as long as the
        // request's memory.
        list[i].Interface = &infos[i];
    }
    urb->Hdr.Function = URB_FUNCTION_SELECT_CONFIGURATION;
    urb->Hdr.Length = USHORT(sizeof(URB));
    urb->Select.ConfigurationDescriptor = config;
    urb->Select.NumberOfInterfaces = n;
    urb->Select.Interfaces = infos;
    return urb;
}

}  // namespace kernel
