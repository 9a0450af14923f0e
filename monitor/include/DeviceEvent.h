// Device events: what a udev monitor (or a scripted source) reports, and the
// notifications the monitor acts on.
//
// A raw event is a set of udev properties (ACTION, SUBSYSTEM, DEVPATH,
// DEVTYPE, DEVNAME, ID_* ...). The scripted form is the one `udevadm monitor
// --property` prints: KEY=VALUE lines, one event per block, blocks separated
// by a blank line; other lines are skipped. A mount of a volume is reported
// as ACTION=mount with MOUNTPOINT.
//
// Notifications keep the three kinds of the device-change messages: a volume
// (a CD-ROM mount point standing for the drive), a port, and a device
// interface whose name carries the hardware id:
//   USB device  "usb#vid_xxxx&pid_xxxx#<devpath>"
//   USB tty     "usb#vid_xxxx&pid_xxxx&mi_nn#<tty>#{86e0d1e0-8089-11d0-9ce4-08003e301f73}"
//   other tty   "tty#<tty>#{86e0d1e0-8089-11d0-9ce4-08003e301f73}"
#pragma once

#include "DeviceInventory.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace monitor {

struct RawDeviceEvent {
    std::map<std::string, std::string> properties;
    std::string Get(const std::string& key) const;
    bool Has(const std::string& key) const { return properties.count(key) != 0; }
};

// One block of KEY=VALUE lines. Nullopt (with a reason) when ACTION,
// SUBSYSTEM or DEVPATH is missing, a key is not [A-Z0-9_]+, a value carries a
// control character or is longer than 4096 bytes, or there are more than 128
// properties.
std::optional<RawDeviceEvent> ParseEventBlock(std::string_view block, std::string* reason = nullptr);

// Splits a stream into blocks; `rest` keeps an unfinished last block.
std::vector<std::string> SplitEventBlocks(std::string& buffer);

struct DeviceNotification {
    enum class Event { Arrival, Removal };
    enum class Type { Volume, Port, DeviceInterface };
    Event event = Event::Arrival;
    Type type = Type::DeviceInterface;
    std::string name;        // device interface name (lower case)
    std::string mountPoint;  // volume
    std::string devNode;     // volume
    std::string label;       // volume label when known
};

// Turns raw events into notifications. Arrivals read what the properties do
// not carry from sysfs; removals fall back to what the arrival of the same
// DEVPATH said. Thread-safe.
class EventTranslator {
public:
    explicit EventTranslator(InventoryPaths paths);

    // Empty with a reason when the event means nothing to the monitor or is
    // malformed (the caller logs the reason when it is not empty).
    std::vector<DeviceNotification> Translate(const RawDeviceEvent& event, std::string* reason);

    static constexpr const char* kComPortGuid = "{86e0d1e0-8089-11d0-9ce4-08003e301f73}";

private:
    std::optional<UsbIdentity> Identity(const RawDeviceEvent& event, bool interfaceLevel);
    std::vector<DeviceNotification> Volume(const RawDeviceEvent& event, const std::string& action, std::string* reason);

    InventoryPaths paths_;
    std::mutex mutex_;
    std::map<std::string, std::string> names_;  // DEVPATH -> interface name of its arrival
};

// A DEVPATH that may be joined to the sysfs root: starts with "/devices/",
// no "." or ".." components, no control characters, at most 1024 bytes.
bool IsUsableDevPath(std::string_view devpath);

}  // namespace monitor
