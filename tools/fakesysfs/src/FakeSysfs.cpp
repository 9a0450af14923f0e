/*
 * Writes a fake sysfs tree of plain files, folders and symbolic links under an absolute sys root,
 * plus device-node links under a dev root. build() makes each USB device folder below the fixed
 * kUsbRoot prefix, an interface folder per port and a tty folder below that; addTtyNode writes the
 * tty's dev and uevent files and its class/tty and node links. addPlainTty reuses addTtyNode
 * outside any USB folder, while addCdrom and removeDevice find a device folder that build() made
 * through the same prefix and bus path. Each step stops at the first failure and leaves what it
 * already made in place.
 */
#include "FakeSysfs.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace fakesysfs {

namespace {

// Every USB device folder sits below this prefix under the sys root; addCdrom and removeDevice
// rebuild the same path from the bus path, so all three must agree on it.
const char* kUsbRoot = "devices/pci0000:00/0000:00:14.0/usb1";

bool writeFile(const fs::path& p, const std::string& text, std::string* error)
{
    // Truncates, so a rebuild replaces an earlier file's content; a newline follows the text as in
    // sysfs attribute files, e.g. idVendor holds "2f12\n".
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) {
        if (error) *error = "cannot write " + p.string();
        return false;
    }
    f << text << '\n';
    // Reports a failure of the write itself, not only of the open.
    return static_cast<bool>(f);
}

bool makeDirs(const fs::path& p, std::string* error)
{
    std::error_code ec;
    // Existing folders are not an error, so repeated builds and shared parents such as class/tty
    // for each port pass.
    fs::create_directories(p, ec);
    if (ec) {
        if (error) *error = "cannot create " + p.string() + ": " + ec.message();
        return false;
    }
    return true;
}

bool link(const fs::path& target, const fs::path& at, std::string* error)
{
    std::error_code ec;
    // An existing entry of the same name is removed first so that a rebuild replaces the link; a
    // failure here goes unreported because create_symlink overwrites the error code.
    fs::remove(at, ec);
    fs::create_symlink(target, at, ec);
    if (ec) {
        if (error) *error = "cannot link " + at.string() + ": " + ec.message();
        return false;
    }
    return true;
}

// <dir>/subsystem -> <sys>/<subsystem folder> (relative), as sysfs links each device.
bool linkSubsystem(const fs::path& sys, const fs::path& dir, const std::string& subsystemFolder, std::string* error)
{
    // The subsystem folder is made first so that the link resolves. Example: the device folder
    // sys/devices/pci0000:00/0000:00:14.0/usb1/1-2 lies five levels below sys, so its link reads
    // ../../../../../bus/usb.
    if (!makeDirs(sys / subsystemFolder, error)) return false;
    return link(fs::relative(sys / subsystemFolder, dir), dir / "subsystem", error);
}

bool addTtyNode(const fs::path& sys, const fs::path& dev, const fs::path& ttyDir, const std::string& tty,
                const std::string& target, int minor, std::string* error)
{
    // The major number is fixed at 188 for every tty; only the minor differs, and it also fills
    // the uevent's MINOR line, e.g. minor 2 gives dev "188:2".
    if (!makeDirs(ttyDir, error) || !writeFile(ttyDir / "dev", "188:" + std::to_string(minor), error) ||
        !writeFile(ttyDir / "uevent", "MAJOR=188\nMINOR=" + std::to_string(minor) + "\nDEVNAME=" + tty, error) ||
        !linkSubsystem(sys, ttyDir, "class/tty", error))
        return false;
    if (!makeDirs(sys / "class/tty", error)) return false;
    // The class link sits two levels below sys, so "../.." climbs back to sys before the path
    // down; e.g. ttyS0 from addPlainTty gets ../../devices/platform/serial8250/tty/ttyS0.
    fs::path rel = fs::path("../..") / fs::relative(ttyDir, sys);
    if (!link(rel, sys / "class/tty" / tty, error)) return false;
    // Without a target the tty is in the tree but has no node; the node link keeps the target
    // exactly as given, absolute or not.
    if (!target.empty()) {
        if (!makeDirs(dev, error) || !link(target, dev / tty, error)) return false;
    }
    return true;
}

}  // namespace

// Keeps the Device defaults for ids and names; the modem port is interface 0 and the i-th AT
// target becomes ttyUSB<i+1> on interface i+1, so two AT targets give ttyUSB0 to ttyUSB2 on
// interfaces 0 to 2.
Device cardDevice(const std::string& modemTarget, const std::vector<std::string>& atTargets)
{
    Device d;
    d.ports.push_back({"ttyUSB0", modemTarget, "TolvexMobile Wireless Device", 0});
    for (std::size_t i = 0; i < atTargets.size(); ++i)
        d.ports.push_back(
            {"ttyUSB" + std::to_string(i + 1), atTargets[i], "Tolvex Mobile Qel8820 VCOM", static_cast<int>(i + 1)});
    return d;
}

bool build(const std::string& sysRoot, const std::string& devRoot, const std::vector<Device>& devices,
           std::string* error)
{
    // Absolute paths keep fs::relative results and link targets independent of the working
    // directory.
    fs::path sys = fs::absolute(sysRoot);
    fs::path dev = fs::absolute(devRoot);
    if (!makeDirs(sys / "class/tty", error) || !makeDirs(sys / "bus/usb/devices", error) || !makeDirs(dev, error))
        return false;
    // One minor counter runs over all ports of all devices in this call, so the third port overall
    // gets 188:2; a second call starts again at 0.
    int minor = 0;
    for (std::size_t di = 0; di < devices.size(); ++di) {
        const Device& d = devices[di];
        // A device without bus path is named by its position in the vector, e.g. the third device
        // becomes "1-3".
        std::string bus = d.busPath.empty() ? "1-" + std::to_string(di + 1) : d.busPath;
        fs::path usbDev = sys / kUsbRoot / bus;
        if (!makeDirs(usbDev, error) || !writeFile(usbDev / "idVendor", d.vendorId, error) ||
            !writeFile(usbDev / "idProduct", d.productId, error) || !writeFile(usbDev / "product", d.product, error) ||
            !writeFile(usbDev / "manufacturer", d.manufacturer, error) ||
            !writeFile(usbDev / "uevent", "DEVTYPE=usb_device\nPRODUCT=" + d.vendorId + "/" + d.productId + "/0",
                       error) ||
            !linkSubsystem(sys, usbDev, "bus/usb", error))
            return false;
        // The bus link is three levels below sys, hence "../../.." before the path to the device
        // folder.
        if (!link(fs::path("../../..") / fs::relative(usbDev, sys), sys / "bus/usb/devices" / bus, error)) return false;
        for (const Port& p : d.ports) {
            // Interface folders are named <bus>:1.<number>, e.g. "1-2:1.0"; two ports with the
            // same number share one folder.
            fs::path iface = usbDev / (bus + ":1." + std::to_string(p.interfaceNumber));
            char num[8];
            // Only the low byte is printed, as two lower-case hex digits: 3 gives "03", 10 gives
            // "0a".
            std::snprintf(num, sizeof num, "%02x", p.interfaceNumber & 0xFF);
            if (!makeDirs(iface, error) || !writeFile(iface / "bInterfaceNumber", num, error) ||
                !writeFile(iface / "bInterfaceClass", "ff", error) ||
                !writeFile(iface / "uevent", "DEVTYPE=usb_interface\nINTERFACE=255/255/255", error) ||
                !linkSubsystem(sys, iface, "bus/usb", error))
                return false;
            // An empty interface string leaves no interface file at all rather than an empty one.
            if (!p.interface.empty() && !writeFile(iface / "interface", p.interface, error)) return false;
            fs::path portDir = iface / p.tty;
            if (!makeDirs(portDir, error) || !linkSubsystem(sys, portDir, "bus/usb-serial", error)) return false;
            fs::path ttyDir = portDir / "tty" / p.tty;
            if (!addTtyNode(sys, dev, ttyDir, p.tty, p.target, minor++, error)) return false;
            // Resolved from the tty folder <port>/tty/<tty>, three levels up reach the interface
            // folder, so device points at the port folder.
            if (!link(fs::path("../../..") / p.tty, ttyDir / "device", error)) return false;
        }
    }
    return true;
}

bool addPlainTty(const std::string& sysRoot, const std::string& devRoot, const std::string& tty,
                 const std::string& target, std::string* error)
{
    fs::path sys = fs::absolute(sysRoot);
    fs::path ttyDir = sys / "devices/platform/serial8250/tty" / tty;
    // Minor 64 is fixed, so every plain tty gets 188:64; the folder lies under devices/platform,
    // so climbing from it finds no bInterfaceNumber or idVendor.
    return addTtyNode(sys, fs::absolute(devRoot), ttyDir, tty, target, 64, error);
}

bool addCdrom(const std::string& sysRoot, const std::string& devRoot, const std::string& busPath,
              const std::string& block, const std::string& imageFile, int interfaceNumber, std::string* error)
{
    fs::path sys = fs::absolute(sysRoot);
    fs::path dev = fs::absolute(devRoot);
    fs::path usbDev = sys / kUsbRoot / busPath;
    std::error_code ec;
    // Requires the device folder made by build(); a bus path build() never made fails here before
    // anything is created.
    if (!fs::is_directory(usbDev, ec)) {
        if (error) *error = "no USB device " + busPath;
        return false;
    }
    // Reuses the interface folder a port of the same number may already have, overwriting its
    // bInterfaceNumber and setting bInterfaceClass to 08.
    fs::path iface = usbDev / (busPath + ":1." + std::to_string(interfaceNumber));
    char num[8];
    std::snprintf(num, sizeof num, "%02x", interfaceNumber & 0xFF);
    fs::path scsi = iface / "host0/target0:0:0/0:0:0:0";
    fs::path blockDir = scsi / "block" / block;
    // The SCSI address and the device number 11:0 are fixed, so every CD-ROM made here gets the
    // same ones; type 5 in the SCSI folder is the CD-ROM peripheral type.
    if (!makeDirs(blockDir, error) || !writeFile(iface / "bInterfaceNumber", num, error) ||
        !writeFile(iface / "bInterfaceClass", "08", error) || !writeFile(scsi / "type", "5", error) ||
        !writeFile(blockDir / "dev", "11:0", error) ||
        !writeFile(blockDir / "uevent", "MAJOR=11\nMINOR=0\nDEVNAME=" + block + "\nDEVTYPE=disk", error))
        return false;
    // "device" of a block folder names its SCSI device.
    if (!link("../..", blockDir / "device", error)) return false;
    // Same climb as the tty class links: the class/block link sits two levels below sys.
    if (!makeDirs(sys / "class/block", error) ||
        !link(fs::path("../..") / fs::relative(blockDir, sys), sys / "class/block" / block, error))
        return false;
    // The node points at the absolute image path, so reading dev/<block> reads the image file.
    if (!makeDirs(dev, error) || !link(fs::absolute(imageFile), dev / block, error)) return false;
    return true;
}

bool writeIsoImage(const std::string& path, const std::string& label, std::string* error)
{
    // 16 empty sectors of 2048 bytes (the system area, 32768 bytes) followed by one 2048-byte
    // sector for the primary volume descriptor, 34816 bytes in all.
    std::string image(16 * 2048 + 2048, '\0');
    char* pvd = image.data() + 16 * 2048;
    // Byte 0 is the descriptor type (1, primary), bytes 1 to 5 the standard identifier and byte 6
    // the version.
    pvd[0] = 1;
    std::memcpy(pvd + 1, "CD001", 5);
    pvd[6] = 1;
    // The label is cut to 32 characters and padded with blanks, e.g. "TolvexMobile CD" (15) gets
    // 17 blanks; the system identifier at offset 8 keeps zero bytes after its five letters.
    std::string padded = label.substr(0, 32);
    padded.resize(32, ' ');
    std::memcpy(pvd + 8, "LINUX", 5);
    std::memcpy(pvd + 40, padded.data(), 32);
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    // Only this one descriptor is written; the file ends right after it.
    if (!f || !f.write(image.data(), static_cast<std::streamsize>(image.size()))) {
        if (error) *error = "cannot write " + path;
        return false;
    }
    return true;
}

bool removeDevice(const std::string& sysRoot, const std::string& devRoot, const std::string& busPath,
                  std::string* error)
{
    fs::path sys = fs::absolute(sysRoot);
    fs::path dev = fs::absolute(devRoot);
    fs::path usbDev = sys / kUsbRoot / busPath;
    std::error_code ec;
    // The trailing slash keeps bus path 1-2 from matching links into a folder such as 1-20.
    const std::string inside = usbDev.string() + "/";
    for (const char* cls : {"class/tty", "class/block"}) {
        // A missing class folder makes the iterator constructor set ec, so the loop is skipped; ec
        // is cleared after each entry and each class so a failure on one link never stops the
        // scan.
        for (fs::directory_iterator it(sys / cls, ec), end; !ec && it != end; it.increment(ec)) {
            // Resolving the link gives the real folder it points into; each link whose target lies
            // inside the device folder is removed together with the node of the same name in dev.
            fs::path target = fs::weakly_canonical(it->path(), ec);
            if (!ec && target.string().rfind(inside, 0) == 0) {
                std::string name = it->path().filename().string();
                fs::remove(it->path(), ec);
                fs::remove(dev / name, ec);
            }
            ec.clear();
        }
        ec.clear();
    }
    // Only the final remove_all's error is reported; failures on the links above are dropped.
    fs::remove(sys / "bus/usb/devices" / busPath, ec);
    fs::remove_all(usbDev, ec);
    if (ec) {
        if (error) *error = "cannot remove " + usbDev.string() + ": " + ec.message();
        return false;
    }
    return true;
}

}  // namespace fakesysfs
