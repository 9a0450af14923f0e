// Where raw device events come from.
//
//  - udev: a libudev monitor on the subsystems usb, tty and block, plus the
//    mount table (a CD-ROM volume counts as arrived once it is mounted);
//  - a scripted stream: event blocks written into a FIFO (tests, emulator);
//  - a sysfs scan on a slow timer, when udev cannot be reached (containers)
//    or the devices live in a fake tree.
// Events are delivered on the source's own thread.
#pragma once

#include "DeviceEvent.h"
#include "DeviceInventory.h"

#include <functional>
#include <memory>
#include <string>

namespace monitor {

class DeviceEventSource {
public:
    using Sink = std::function<void(const RawDeviceEvent&)>;
    virtual ~DeviceEventSource() = default;
    // False with a reason when the source cannot run.
    virtual bool Start(Sink sink, std::string* error) = 0;
    // Ends the source's thread; idempotent.
    virtual void Stop() = 0;
};

// True when a udev daemon runs (its control socket exists).
bool UdevReachable();

std::unique_ptr<DeviceEventSource> MakeUdevSource(InventoryPaths paths);
// Reads event blocks from a FIFO at `path` (made with mode 0600 when missing).
std::unique_ptr<DeviceEventSource> MakeScriptSource(std::string path);
// Compares the USB devices, USB ttys and mounted CD-ROM volumes every
// `periodMs` and reports the differences as add/remove/mount events.
std::unique_ptr<DeviceEventSource> MakeSysfsScanSource(InventoryPaths paths, int periodMs);

// One snapshot of the sysfs scan, as events that would announce it, in
// udev's order: USB devices, then their ports, then mounted volumes (used by
// the scan source; exposed for tests).
std::vector<RawDeviceEvent> ScanSysfs(const InventoryPaths& paths);

}  // namespace monitor
