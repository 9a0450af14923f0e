#include "FakeSysfs.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace fs = std::filesystem;

namespace fakesysfs {

namespace {

const char* kUsbRoot = "devices/pci0000:00/0000:00:14.0/usb1";

bool writeFile(const fs::path& p, const std::string& text, std::string* error)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    if (!f) {
        if (error) *error = "cannot write " + p.string();
        return false;
    }
    f << text << '\n';
    return static_cast<bool>(f);
}

bool makeDirs(const fs::path& p, std::string* error)
{
    std::error_code ec;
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
    fs::remove(at, ec);
    fs::create_symlink(target, at, ec);
    if (ec) {
        if (error) *error = "cannot link " + at.string() + ": " + ec.message();
        return false;
    }
    return true;
}

bool addTtyNode(const fs::path& sys, const fs::path& dev, const fs::path& ttyDir, const std::string& tty,
                const std::string& target, int minor, std::string* error)
{
    if (!makeDirs(ttyDir, error) || !writeFile(ttyDir / "dev", "188:" + std::to_string(minor), error) ||
        !writeFile(ttyDir / "uevent", "MAJOR=188\nMINOR=" + std::to_string(minor) + "\nDEVNAME=" + tty, error))
        return false;
    if (!makeDirs(sys / "class/tty", error))
        return false;
    fs::path rel = fs::path("../..") / fs::relative(ttyDir, sys);
    if (!link(rel, sys / "class/tty" / tty, error))
        return false;
    if (!target.empty()) {
        if (!makeDirs(dev, error) || !link(target, dev / tty, error))
            return false;
    }
    return true;
}

}  // namespace

Device cardDevice(const std::string& modemTarget, const std::vector<std::string>& atTargets)
{
    Device d;
    d.ports.push_back({"ttyUSB0", modemTarget, "TolvexMobile Wireless Device", 0});
    for (std::size_t i = 0; i < atTargets.size(); ++i)
        d.ports.push_back({"ttyUSB" + std::to_string(i + 1), atTargets[i], "Tolvex Mobile Qel8820 VCOM",
                           static_cast<int>(i + 1)});
    return d;
}

bool build(const std::string& sysRoot, const std::string& devRoot, const std::vector<Device>& devices,
           std::string* error)
{
    fs::path sys = fs::absolute(sysRoot);
    fs::path dev = fs::absolute(devRoot);
    if (!makeDirs(sys / "class/tty", error) || !makeDirs(sys / "bus/usb/devices", error) || !makeDirs(dev, error))
        return false;
    int minor = 0;
    for (std::size_t di = 0; di < devices.size(); ++di) {
        const Device& d = devices[di];
        std::string bus = d.busPath.empty() ? "1-" + std::to_string(di + 1) : d.busPath;
        fs::path usbDev = sys / kUsbRoot / bus;
        if (!makeDirs(usbDev, error) || !writeFile(usbDev / "idVendor", d.vendorId, error) ||
            !writeFile(usbDev / "idProduct", d.productId, error) || !writeFile(usbDev / "product", d.product, error) ||
            !writeFile(usbDev / "manufacturer", d.manufacturer, error) ||
            !writeFile(usbDev / "uevent", "DEVTYPE=usb_device\nPRODUCT=" + d.vendorId + "/" + d.productId + "/0", error))
            return false;
        if (!link(fs::path("../../..") / fs::relative(usbDev, sys), sys / "bus/usb/devices" / bus, error))
            return false;
        for (const Port& p : d.ports) {
            fs::path iface = usbDev / (bus + ":1." + std::to_string(p.interfaceNumber));
            char num[8];
            std::snprintf(num, sizeof num, "%02x", p.interfaceNumber & 0xFF);
            if (!makeDirs(iface, error) || !writeFile(iface / "bInterfaceNumber", num, error) ||
                !writeFile(iface / "bInterfaceClass", "ff", error) ||
                !writeFile(iface / "uevent", "DEVTYPE=usb_interface\nINTERFACE=255/255/255", error))
                return false;
            if (!p.interface.empty() && !writeFile(iface / "interface", p.interface, error))
                return false;
            fs::path portDir = iface / p.tty;
            fs::path ttyDir = portDir / "tty" / p.tty;
            if (!addTtyNode(sys, dev, ttyDir, p.tty, p.target, minor++, error))
                return false;
            if (!link(fs::path("../../..") / p.tty, ttyDir / "device", error))
                return false;
        }
    }
    return true;
}

bool addPlainTty(const std::string& sysRoot, const std::string& devRoot, const std::string& tty,
                 const std::string& target, std::string* error)
{
    fs::path sys = fs::absolute(sysRoot);
    fs::path ttyDir = sys / "devices/platform/serial8250/tty" / tty;
    return addTtyNode(sys, fs::absolute(devRoot), ttyDir, tty, target, 64, error);
}

}  // namespace fakesysfs
