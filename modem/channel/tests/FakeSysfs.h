// Builds a small sysfs tree in a temporary folder for port discovery tests.
#pragma once

#include <unistd.h>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

class FakeSysfs {
public:
    FakeSysfs()
    {
        char pattern[] = "/tmp/kovra-sysfs.XXXXXX";
        const char* made = mkdtemp(pattern);
        m_base = made ? made : "/tmp/kovra-sysfs-fallback";
        std::filesystem::create_directories(root() / "class" / "tty");
        std::filesystem::create_directories(dev());
    }
    ~FakeSysfs()
    {
        std::error_code ec;
        std::filesystem::remove_all(m_base, ec);
    }
    FakeSysfs(const FakeSysfs&) = delete;
    FakeSysfs& operator=(const FakeSysfs&) = delete;

    std::filesystem::path root() const { return m_base / "sys"; }
    std::filesystem::path dev() const { return m_base / "dev"; }
    std::filesystem::path base() const { return m_base; }

    static void put(const std::filesystem::path& file, const std::string& text)
    {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }

    // A USB device folder under devices/.../usb1/<busPath> with its ids.
    std::filesystem::path usbDevice(const std::string& busPath, const std::string& vid, const std::string& pid,
                                    const std::string& product = "")
    {
        const auto dir = root() / "devices" / "pci0000:00" / "0000:00:14.0" / "usb1" / busPath;
        put(dir / "idVendor", vid + "\n");
        put(dir / "idProduct", pid + "\n");
        if (!product.empty()) put(dir / "product", product + "\n");
        return dir;
    }

    // An interface folder of a USB device.
    std::filesystem::path usbInterface(const std::filesystem::path& device, const std::string& number,
                                       const std::string& interfaceText = "")
    {
        const auto dir = device / (device.filename().string() + ":1." + number);
        put(dir / "bInterfaceNumber", number + "\n");
        if (!interfaceText.empty()) put(dir / "interface", interfaceText + "\n");
        return dir;
    }

    // A tty below `parent` (usb-serial layout: parent/<name>/tty/<name>, or
    // cdc-acm layout: parent/tty/<name>) and its class link.
    void tty(const std::filesystem::path& parent, const std::string& name, bool usbSerialLayout = true)
    {
        const auto dir = usbSerialLayout ? parent / name / "tty" / name : parent / "tty" / name;
        put(dir / "dev", "188:0\n");
        std::filesystem::create_symlink(std::filesystem::relative(dir, root() / "class" / "tty"),
                                        root() / "class" / "tty" / name);
    }

    // A tty without a USB ancestor (on-board serial port or a virtual console).
    void plainTty(const std::string& name, const std::string& where)
    {
        const auto dir = root() / "devices" / where / "tty" / name;
        put(dir / "dev", "4:64\n");
        std::filesystem::create_symlink(std::filesystem::relative(dir, root() / "class" / "tty"),
                                        root() / "class" / "tty" / name);
    }

private:
    std::filesystem::path m_base;
};
