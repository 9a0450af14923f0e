// What the monitor reads of the machine's devices: USB devices, CD-ROM
// volumes and their mounts, under a sysfs root and a device-node folder that
// tests replace with a fake tree (KOVRA_SYSFS_ROOT, KOVRA_DEV_ROOT), and a
// mount table (/proc/self/mounts unless KOVRA_MOUNTS_FILE names another).
// The serial ports come from PortDiscovery.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace monitor {

struct InventoryPaths {
    std::filesystem::path sysfsRoot;
    std::filesystem::path devRoot;
    std::string mountsFile;

    // From the environment (see above).
    static InventoryPaths FromEnvironment();
};

struct UsbIdentity {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    int interfaceNumber = -1;  // -1: not below an interface
    // "usb\\vid_xxxx&pid_xxxx" (with "&mi_nn" below an interface).
    std::string HardwareId() const;
};

struct UsbDeviceInfo {
    std::filesystem::path sysPath;
    UsbIdentity identity;
};

struct MountEntry {
    std::string source;
    std::string mountPoint;
};

struct CdVolume {
    std::string blockName;           // "sr0"
    std::string devNode;             // <dev root>/sr0
    std::string mountPoint;          // "" when not mounted
    std::string label;               // ISO 9660 volume label ("" when unreadable)
    std::optional<UsbIdentity> usb;  // the USB device it belongs to
};

// The present USB devices (<sys>/bus/usb/devices/*) with their ids.
std::vector<UsbDeviceInfo> UsbDevices(const InventoryPaths& paths);

// The mount table (the format of /proc/self/mounts, octal escapes decoded).
// A missing file gives an empty list.
std::vector<MountEntry> ReadMounts(const std::string& file);
std::vector<MountEntry> ParseMounts(std::string_view text);

// The CD-ROM drives (block devices whose SCSI type is 5, or named "sr<N>"),
// in natural order of their names, with mount point and label.
std::vector<CdVolume> CdVolumes(const InventoryPaths& paths);

// The mount point of a device node ("" when not mounted; the last mount in
// the table when there are several).
std::string MountPointOf(const std::vector<MountEntry>& mounts, const InventoryPaths& paths,
                         const std::string& blockName);

// The label of the primary volume descriptor of an ISO 9660 image or drive
// (at 32768 + 40, 32 characters, blanks trimmed); nullopt when it is none.
std::optional<std::string> IsoVolumeLabel(const std::string& devNode);
std::optional<std::string> IsoVolumeLabelFromDescriptor(std::string_view descriptor);

// The label udev recorded for a block device (its database under
// /run/udev/data), when it did.
std::optional<std::string> UdevDatabaseLabel(const std::filesystem::path& blockDir);

// The USB identity of the device a sysfs folder belongs to (climbing up).
std::optional<UsbIdentity> UsbAncestor(const std::filesystem::path& sysPath, const std::filesystem::path& sysfsRoot);

// A mount point that may stand for a drive: absolute, no "." or ".."
// component, no control characters, at most 200 bytes.
bool IsUsableMountPoint(std::string_view path);

}  // namespace monitor
