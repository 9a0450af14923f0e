/*
 * Reads the present device inventory from sysfs and the mount table, with every root taken from
 * InventoryPaths. UsbDevices lists USB devices that have vendor and product ids. CdVolumes lists
 * CD-ROM block devices with their mount point, label and owning USB device. Mount points come from
 * ReadMounts, ParseMounts and MountPointOf. A label comes from the udev database when available,
 * and otherwise from the ISO 9660 descriptor on the medium. UsbAncestor climbs sysfs parents to
 * the first USB device and also serves EventTranslator::Identity.
 */
#include "DeviceInventory.h"

#include "PortDiscovery.h"
#include "SmallFile.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace fs = std::filesystem;

namespace monitor {

namespace {

bool ParseHex16(const std::string& text, std::uint16_t* out)
{
    unsigned v = 0;
    if (text.size() > 4 || !PortDiscovery::parseHex(text, 0xFFFF, v)) return false;
    *out = static_cast<std::uint16_t>(v);
    return true;
}

// Both idVendor and idProduct must be readable and parse as at most four hex digits;
// interfaceNumber stays at its default.
std::optional<UsbIdentity> DeviceIdentity(const fs::path& dir)
{
    std::string vid, pid;
    UsbIdentity id;
    if (!PortDiscovery::readAttribute(dir / "idVendor", vid) || !PortDiscovery::readAttribute(dir / "idProduct", pid) ||
        !ParseHex16(vid, &id.vendorId) || !ParseHex16(pid, &id.productId))
        return std::nullopt;
    return id;
}

std::string Unescape(std::string_view field)
{
    // Blanks, tabs and backslashes of the mount table are written as \ooo.
    std::string out;
    // A backslash followed by three octal digits with a value from 1 to 255 becomes one byte:
    // "/media/my\040cd" gives "/media/my cd". Anything else, including "\000", is copied as is.
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            int v = 0;
            bool ok = true;
            for (std::size_t k = 1; k <= 3; ++k) {
                char c = field[i + k];
                if (c < '0' || c > '7')
                    ok = false;
                else
                    v = v * 8 + (c - '0');
            }
            if (ok && v > 0 && v < 256) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

}  // namespace

InventoryPaths InventoryPaths::FromEnvironment()
{
    InventoryPaths p;
    p.sysfsRoot = PortDiscovery::defaultSysfsRoot();
    p.devRoot = PortDiscovery::defaultDevRoot();
    // A non-empty environment variable overrides the mount table path; unset or empty falls back
    // to /proc/self/mounts.
    const char* m = std::getenv("KOVRA_MOUNTS_FILE");
    p.mountsFile = (m && *m) ? m : "/proc/self/mounts";
    return p;
}

std::string UsbIdentity::HardwareId() const
{
    // With an interface number the format comes from PortDiscovery. Without one it is the device
    // form with four lower-case hex digits each: vendor 0x46d and product 0xc52b give
    // "usb\vid_046d&pid_c52b".
    if (interfaceNumber >= 0) return PortDiscovery::formatHardwareId(vendorId, productId, interfaceNumber);
    char text[40];
    std::snprintf(text, sizeof text, "usb\\vid_%04x&pid_%04x", vendorId, productId);
    return text;
}

std::vector<UsbDeviceInfo> UsbDevices(const InventoryPaths& paths)
{
    std::vector<UsbDeviceInfo> out;
    std::error_code ec;
    fs::path folder = paths.sysfsRoot / "bus/usb/devices";
    std::vector<std::string> names;
    // A listing error stops the loop and keeps the names read so far; a missing folder yields no
    // devices.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return PortDiscovery::naturalLess(a, b); });
    for (const auto& name : names) {
        // canonical resolves the symlinks in bus/usb/devices to the real device directories;
        // entries that fail to resolve or lack ids are skipped.
        fs::path dir = fs::canonical(folder / name, ec);
        if (ec) continue;
        if (auto id = DeviceIdentity(dir)) out.push_back({dir, *id});
    }
    return out;
}

std::vector<MountEntry> ParseMounts(std::string_view text)
{
    std::vector<MountEntry> out;
    std::size_t pos = 0;
    // Only the first two space-separated fields are used, source and mount point: "/dev/sr0
    // /media/cd iso9660 ro 0 0" gives {"/dev/sr0", "/media/cd"}. Lines starting with a space or
    // with no mount point are skipped, and at most 100000 entries are kept.
    while (pos < text.size() && out.size() < 100000) {
        std::size_t nl = text.find('\n', pos);
        std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? text.size() : nl + 1;
        std::size_t a = line.find(' ');
        if (a == std::string_view::npos || a == 0) continue;
        std::size_t b = line.find(' ', a + 1);
        std::string_view point = line.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
        if (point.empty()) continue;
        out.push_back({Unescape(line.substr(0, a)), Unescape(point)});
    }
    return out;
}

std::vector<MountEntry> ReadMounts(const std::string& file)
{
    // The first 8 MB of the mount table; a FIFO in its place holds nobody.
    std::string text;
    kovra::sys::ReadOptions options;
    options.firstBytes = true;
    // Any read result other than Ok yields an empty table, so callers see no mount points; 8u <<
    // 20 is 8 MiB.
    if (kovra::sys::ReadSmallFile(file, 8u << 20, &text, options) != kovra::sys::FileRead::Ok) return {};
    return ParseMounts(text);
}

std::string MountPointOf(const std::vector<MountEntry>& mounts, const InventoryPaths& paths,
                         const std::string& blockName)
{
    // A source matches under the configured dev root, under "/dev/", or as the node's canonical
    // target. Every entry is checked and the last match wins, so the mount listed last in the
    // table is returned; with no match the result is empty.
    std::string node = (paths.devRoot / blockName).string();
    std::string devName = "/dev/" + blockName;
    std::error_code ec;
    fs::path real = fs::canonical(node, ec);
    std::string found;
    for (const auto& m : mounts) {
        if (m.source == node || m.source == devName || (!ec && m.source == real.string())) found = m.mountPoint;
    }
    return found;
}

std::optional<std::string> IsoVolumeLabelFromDescriptor(std::string_view d)
{
    // ISO 9660 descriptor: a type byte of 1, then "CD001", with the 32-byte volume identifier at
    // offset 40.
    if (d.size() < 72 || static_cast<unsigned char>(d[0]) != 1 || d.substr(1, 5) != "CD001") return std::nullopt;
    std::string label(d.substr(40, 32));
    while (!label.empty() && (label.back() == ' ' || label.back() == '\0')) label.pop_back();
    for (char& c : label) {
        unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u >= 0x7F) c = '_';
    }
    return label;
}

std::optional<std::string> IsoVolumeLabel(const std::string& devNode)
{
    int fd = open(devNode.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    char buffer[2048];
    // Reads the descriptor at sector 16 of 2048-byte sectors, byte offset 32768; fewer than 72
    // bytes cannot hold the identifier.
    ssize_t n = pread(fd, buffer, sizeof buffer, 16 * 2048);
    close(fd);
    if (n < 72) return std::nullopt;
    return IsoVolumeLabelFromDescriptor(std::string_view(buffer, static_cast<std::size_t>(n)));
}

std::optional<std::string> UdevDatabaseLabel(const fs::path& blockDir)
{
    std::string dev;
    // The dev attribute ("major:minor") may hold only digits and colons before it is built into
    // the database file name.
    if (!PortDiscovery::readAttribute(blockDir / "dev", dev) || dev.empty() ||
        dev.find_first_not_of("0123456789:") != std::string::npos)
        return std::nullopt;
    std::string record;
    kovra::sys::ReadOptions options;
    options.firstBytes = true;
    if (kovra::sys::ReadSmallFile("/run/udev/data/b" + dev, 64 * 1024, &record, options) != kovra::sys::FileRead::Ok)
        return std::nullopt;
    std::istringstream in(record);
    std::string line, plain;
    // Reads at most 64 KiB and 1000 lines. An encoded label returns at once, decoded like
    // DecodeUdevEnc in DeviceEvent.cpp; otherwise the last plain label seen is used. An empty
    // label counts as none.
    for (int n = 0; n < 1000 && std::getline(in, line); ++n) {
        if (line.rfind("E:ID_FS_LABEL_ENC=", 0) == 0) {
            // udev writes unsafe bytes as \xHH.
            std::string enc = line.substr(18), out;
            for (std::size_t i = 0; i < enc.size(); ++i) {
                unsigned v = 0;
                if (enc[i] == '\\' && i + 3 < enc.size() && enc[i + 1] == 'x' &&
                    std::sscanf(enc.substr(i + 2, 2).c_str(), "%2x", &v) == 1 && v >= 0x20 && v != 0x7F) {
                    out += static_cast<char>(v);
                    i += 3;
                } else {
                    out += enc[i];
                }
            }
            return out;
        }
        if (line.rfind("E:ID_FS_LABEL=", 0) == 0) plain = line.substr(14);
    }
    if (!plain.empty()) return plain;
    return std::nullopt;
}

// Climbs at most 40 levels from the canonical path. The first bInterfaceNumber seen is kept,
// parsed as hex (0 when unparsable, low 8 bits). The first directory with USB ids returns with
// that number, or -1 when none was passed. The climb stops at the canonical sysfs root or the
// filesystem root.
std::optional<UsbIdentity> UsbAncestor(const fs::path& sysPath, const fs::path& sysfsRoot)
{
    std::error_code ec;
    fs::path dir = fs::canonical(sysPath, ec);
    if (ec) return std::nullopt;
    fs::path root = fs::canonical(sysfsRoot, ec);
    int interfaceNumber = -1;
    for (int i = 0; i < 40 && !dir.empty(); ++i) {
        std::string num;
        if (interfaceNumber < 0 && PortDiscovery::readAttribute(dir / "bInterfaceNumber", num)) {
            unsigned v = 0;
            std::uint16_t parsed = 0;
            if (ParseHex16(num, &parsed)) v = parsed;
            interfaceNumber = static_cast<int>(v & 0xFF);
        }
        if (auto id = DeviceIdentity(dir)) {
            id->interfaceNumber = interfaceNumber;
            return id;
        }
        if (dir == root || dir == dir.root_path()) break;
        dir = dir.parent_path();
    }
    return std::nullopt;
}

std::vector<CdVolume> CdVolumes(const InventoryPaths& paths)
{
    std::vector<CdVolume> out;
    std::error_code ec;
    fs::path folder = paths.sysfsRoot / "class/block";
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return PortDiscovery::naturalLess(a, b); });
    auto mounts = ReadMounts(paths.mountsFile);
    for (const auto& name : names) {
        std::string type;
        // A readable device/type decides, with "5" meaning CD-ROM; only when it is unreadable does
        // an "sr" name prefix count.
        bool cdrom =
            PortDiscovery::readAttribute(folder / name / "device/type", type) ? type == "5" : name.rfind("sr", 0) == 0;
        if (!cdrom) continue;
        CdVolume v;
        v.blockName = name;
        v.devNode = (paths.devRoot / name).string();
        v.mountPoint = MountPointOf(mounts, paths, name);
        // udev's database describes the machine's own devices only.
        std::optional<std::string> label;
        // The udev database is consulted only for the real /sys; any other root, or a miss, falls
        // back to reading the disc, then to an empty label.
        if (paths.sysfsRoot == "/sys") label = UdevDatabaseLabel(folder / name);
        v.label = label ? *label : IsoVolumeLabel(v.devNode).value_or("");
        v.usb = UsbAncestor(folder / name, paths.sysfsRoot);
        out.push_back(std::move(v));
    }
    return out;
}

bool IsUsableMountPoint(std::string_view path)
{
    // The path must be absolute, at most 200 bytes, with no control byte and no "." or ".."
    // component; unlike IsUsableDevPath, empty components from doubled slashes pass.
    if (path.empty() || path.front() != '/' || path.size() > 200) return false;
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    std::size_t start = 1;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        std::string_view part =
            path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "." || part == "..") return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

}  // namespace monitor
