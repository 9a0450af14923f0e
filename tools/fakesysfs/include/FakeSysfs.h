// Builds a fake sysfs tree and a device-node folder, so that the port search
// (ttys under <sys>/class/tty with a USB interface ancestor) finds ports that
// are really pseudo-terminals, e.g. the card emulator's.
//
// Layout for a USB device on bus path B with interface number N and tty T:
//   <sys>/devices/pci0000:00/0000:00:14.0/usb1/B/                 idVendor idProduct product manufacturer uevent
//   <sys>/devices/pci0000:00/0000:00:14.0/usb1/B/B:1.N/           bInterfaceNumber (two hex digits) interface uevent
//   <sys>/devices/pci0000:00/0000:00:14.0/usb1/B/B:1.N/T/tty/T/   dev uevent device -> ../../../T
// each device folder with its `subsystem` link as in sysfs (B and B:1.N to
// bus/usb, B:1.N/T to bus/usb-serial, T/tty/T to class/tty), so that udev can
// be run on the tree;
//   <sys>/class/tty/T -> ../../devices/.../B/B:1.N/T/tty/T        (relative symbolic link)
//   <sys>/bus/usb/devices/B -> ../../../devices/.../usb1/B
//   <dev>/T -> the port's target (a pty slave path)
// A plain tty without USB ancestor lives under <sys>/devices/platform/serial8250/tty/T.
#pragma once

#include <string>
#include <vector>

namespace fakesysfs {

struct Port {
    std::string tty;          // "ttyUSB0"
    std::string target;       // what <dev>/<tty> points to; empty: no node
    std::string interface;    // the interface string; empty: no `interface` file
    int interfaceNumber = 0;  // bInterfaceNumber
};

struct Device {
    std::string vendorId = "2f12";  // lower-case hex, four digits
    std::string productId = "0710";
    std::string product = "TolvexMobile Wireless Device";
    std::string manufacturer = "Tolvex";
    std::string busPath;  // "1-2"; empty: "1-<index+1>"
    std::vector<Port> ports;
};

// The card emulator's card: the first tty is the modem port (interface
// "TolvexMobile Wireless Device"), the AT ports follow with the interface
// "Tolvex Mobile Qel8820 VCOM".
Device cardDevice(const std::string& modemTarget, const std::vector<std::string>& atTargets);

// Creates the tree (folders are created as needed; existing entries of the
// same names are replaced). False with a reason when a path cannot be made.
bool build(const std::string& sysRoot, const std::string& devRoot, const std::vector<Device>& devices,
           std::string* error);
// A tty without USB ancestor (it must not be taken for a card port).
bool addPlainTty(const std::string& sysRoot, const std::string& devRoot, const std::string& tty,
                 const std::string& target, std::string* error);

// A USB mass-storage CD-ROM drive below the USB device `busPath` (made by
// build(), e.g. the card in its CD mode):
//   <usb device>/<bus>:1.N/host0/target0:0:0/0:0:0:0/   type (5)
//   .../0:0:0:0/block/<block>/                           dev uevent
//   <sys>/class/block/<block> -> ../../devices/...       (relative symbolic link)
//   <dev>/<block> -> imageFile (a file holding the volume, see writeIsoImage)
bool addCdrom(const std::string& sysRoot, const std::string& devRoot, const std::string& busPath,
              const std::string& block, const std::string& imageFile, int interfaceNumber, std::string* error);

// Writes the start of an ISO 9660 volume: empty system area and a primary
// volume descriptor carrying the label (at most 32 characters).
bool writeIsoImage(const std::string& path, const std::string& label, std::string* error);

// Removes a USB device made by build() with everything below it and the
// class and bus links that point into it (the card being pulled).
bool removeDevice(const std::string& sysRoot, const std::string& devRoot, const std::string& busPath,
                  std::string* error);

}  // namespace fakesysfs
