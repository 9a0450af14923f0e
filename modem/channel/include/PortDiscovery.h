// The present serial ports of USB devices, found in sysfs.
//
// A present port is a tty under <sysfs>/class/tty/ whose device has a USB
// interface among its ancestors.  Ports are listed in natural order of their
// names (ttyACM2 before ttyACM10).  For each:
//   description  the interface's `interface` string, else the USB device's
//                `product` string;
//   hardware id  "usb\vid_XXXX&pid_XXXX&mi_NN" in lower-case hex, from
//                idVendor, idProduct and bInterfaceNumber;
//   port name    <device-node folder>/<tty name>.
//
// The sysfs root is /sys unless KOVRA_SYSFS_ROOT names another; the node
// folder is /dev unless KOVRA_DEV_ROOT names another.  Every caller that
// looks for the card's ports goes through this module.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

struct PortDevice {
    std::string name;         // tty name, e.g. "ttyUSB2"
    std::string portName;     // device node, e.g. "/dev/ttyUSB2"
    std::string description;  // interface string, else product string
    std::string hardwareId;   // "usb\\vid_1a2b&pid_0c0d&mi_02"
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    int interfaceNumber = 0;
    std::filesystem::path interfacePath;  // the USB interface folder in sysfs
    std::filesystem::path usbDevicePath;  // the USB device folder in sysfs
};

namespace PortDiscovery {

constexpr const char* kSysfsRootVariable = "KOVRA_SYSFS_ROOT";
constexpr const char* kDevRootVariable = "KOVRA_DEV_ROOT";

// KOVRA_SYSFS_ROOT when set and not empty, else "/sys".
std::filesystem::path defaultSysfsRoot();
// KOVRA_DEV_ROOT when set and not empty, else "/dev".
std::filesystem::path defaultDevRoot();

// The present ports, in natural order of their names.  A missing or
// unreadable tree gives an empty list.
std::vector<PortDevice> presentPorts(const std::filesystem::path& sysfsRoot, const std::filesystem::path& devRoot);
std::vector<PortDevice> presentPorts();

// The port name of the first present port whose description contains
// `text` (plain, case-sensitive), or "" when there is none.
std::string findPortByDescription(std::string_view text, const std::vector<PortDevice>& ports);
std::string findPortByDescription(std::string_view text);

// The number of a port: the decimal digits at the end of its name
// ("/dev/ttyUSB12" gives 12); -1 when the name does not end in a digit.
int portNumber(std::string_view portName);

// Natural order: digit runs compare by value, other characters by byte.
bool naturalLess(std::string_view a, std::string_view b);

// "usb\\vid_XXXX&pid_XXXX&mi_NN" in lower-case hex.
std::string formatHardwareId(std::uint16_t vendorId, std::uint16_t productId, int interfaceNumber);

// Reads one sysfs attribute: at most 4096 bytes, trailing white space and
// line ends removed; false when it cannot be read or is not a regular file
// (a FIFO in its place is refused without waiting).
bool readAttribute(const std::filesystem::path& file, std::string& value);

// A sysfs hex attribute (idVendor, idProduct, bInterfaceNumber): 1 to 8 hex
// digits, at most maxValue.
bool parseHex(const std::string& text, unsigned maxValue, unsigned& value);

}  // namespace PortDiscovery
