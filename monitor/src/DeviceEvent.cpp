/*
 * Turns udev-style property text into device notifications. SplitEventBlocks cuts a growing byte
 * buffer into blank-line-separated blocks. ParseEventBlock turns each block into a RawDeviceEvent
 * of KEY=value properties after size and character checks. EventTranslator::Translate maps one
 * event to at most one DeviceNotification, for a USB device, a serial tty or a CD-ROM volume. The
 * translator keeps a mutex-guarded map from DEVPATH to the name announced on arrival, so that a
 * later removal carrying no vendor and product id still reports the same name.
 */
#include "DeviceEvent.h"

#include "AtText.h"
#include "MonitorConfig.h"
#include "PortDiscovery.h"
#include "SystemPaths.h"

#include <cstdio>

namespace monitor {

namespace {

// Largest value in bytes that ParseEventBlock accepts; SplitEventBlocks also multiplies it with
// kMaxProperties to bound an unfinished block.
constexpr std::size_t kMaxValue = 4096;
constexpr std::size_t kMaxProperties = 128;

// A key is 1 to 64 characters of upper-case letters, digits and underscore; ParseEventBlock skips
// any line whose text before '=' fails this, without failing the block.
bool IsKey(std::string_view key)
{
    if (key.empty() || key.size() > 64) return false;
    for (char c : key) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    }
    return true;
}

bool ParseHex16(const std::string& text, std::uint16_t* out)
{
    unsigned v = 0;
    // The length check rejects more than four characters before parseHex sees the text; on failure
    // *out is left unchanged.
    if (text.size() > 4 || !PortDiscovery::parseHex(text, 0xFFFF, v)) return false;
    *out = static_cast<std::uint16_t>(v);
    return true;
}

// udev writes unsafe bytes of ID_FS_LABEL_ENC as \xHH.
std::string DecodeUdevEnc(std::string_view text)
{
    std::string out;
    // Each \xHH whose value is printable (0x20 or more and not 0x7F) becomes one byte, and i skips
    // the three extra characters; a bad or control-byte escape is copied through literally.
    // Example: "MY\x20DISC" gives "MY DISC".
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x') {
            std::uint16_t v = 0;
            if (ParseHex16(std::string(text.substr(i + 2, 2)), &v) && v >= 0x20 && v != 0x7F) {
                out += static_cast<char>(v);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::string Basename(const std::string& path)
{
    // Text after the last slash, or the whole string when there is none; "/dev/sr0" gives "sr0".
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Returns an empty string for an absent key, so callers that must tell absent from empty use Has.
std::string RawDeviceEvent::Get(const std::string& key) const
{
    auto it = properties.find(key);
    return it == properties.end() ? std::string() : it->second;
}

bool IsUsableDevPath(std::string_view devpath)
{
    // The path must be at most 1024 bytes, begin with "/devices/" and hold no control byte.
    if (devpath.size() > 1024 || devpath.rfind("/devices/", 0) != 0) return false;
    for (unsigned char c : devpath) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    // Walks the components after the leading slash. "." or "..", or an empty component between two
    // slashes, rejects the path; a trailing slash leaves an empty last component with end at npos,
    // which passes.
    std::size_t start = 1;
    while (start <= devpath.size()) {
        std::size_t end = devpath.find('/', start);
        std::string_view part =
            devpath.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "." || part == ".." || (part.empty() && end != std::string_view::npos)) return false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

std::optional<RawDeviceEvent> ParseEventBlock(std::string_view block, std::string* reason)
{
    auto fail = [&](const std::string& why) -> std::optional<RawDeviceEvent> {
        if (reason) *reason = why;
        return std::nullopt;
    };
    RawDeviceEvent ev;
    std::size_t pos = 0;
    while (pos < block.size()) {
        std::size_t nl = block.find('\n', pos);
        std::string_view line = block.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? block.size() : nl + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Duplicate keys keep the last value; lines with no '=' or an invalid key, such as the
        // udevadm header line, are skipped.
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || !IsKey(line.substr(0, eq)))
            continue;  // a header line ("UDEV [..] add ...") or noise
        std::string_view value = line.substr(eq + 1);
        if (value.size() > kMaxValue) return fail("value too long: " + std::string(line.substr(0, eq)));
        for (unsigned char c : value) {
            if (c < 0x20 || c == 0x7F) return fail("control character in " + std::string(line.substr(0, eq)));
        }
        // Once 128 properties are stored, any further property line fails the block, even one
        // repeating an existing key.
        if (ev.properties.size() >= kMaxProperties) return fail("too many properties");
        ev.properties[std::string(line.substr(0, eq))] = std::string(value);
    }
    // These three keys are what Translate dispatches on, so a block lacking any of them is
    // rejected as a whole.
    if (!ev.Has("ACTION") || !ev.Has("SUBSYSTEM") || !ev.Has("DEVPATH"))
        return fail("event without ACTION, SUBSYSTEM or DEVPATH");
    return ev;
}

// Consumes complete blocks from buffer in place and leaves the unfinished tail for the next call.
// Example: "A=1\n\nB=2" returns {"A=1"} and leaves "B=2". The tail limit is 128 * (4096 + 80) =
// 534528 bytes.
std::vector<std::string> SplitEventBlocks(std::string& buffer)
{
    std::vector<std::string> blocks;
    for (;;) {
        std::size_t end = buffer.find("\n\n");
        std::size_t skip = 2;
        std::size_t crlf = buffer.find("\r\n\r\n");
        // Whichever separator comes first ends the block, so LF and CRLF streams both split
        // correctly; skip removes the separator itself.
        if (crlf != std::string::npos && (end == std::string::npos || crlf < end)) {
            end = crlf;
            skip = 4;
        }
        if (end == std::string::npos) break;
        std::string block = buffer.substr(0, end);
        buffer.erase(0, end + skip);
        // A block made only of CR and LF bytes, such as from extra blank lines, is dropped.
        if (block.find_first_not_of("\r\n") != std::string::npos) blocks.push_back(std::move(block));
    }
    // An unfinished block that has grown beyond any sane event is dropped.
    if (buffer.size() > kMaxProperties * (kMaxValue + 80)) buffer.clear();
    return blocks;
}

EventTranslator::EventTranslator(InventoryPaths paths) : paths_(std::move(paths)) {}

// Ids come from ID_VENDOR_ID and ID_MODEL_ID. At interface level, ID_USB_INTERFACE_NUM is also
// required, and its low 8 bits are kept. At device level only, PRODUCT serves instead:
// "46d/c52b/1201" gives vendor 0x046d and product 0xc52b. Without ids and on any action but
// remove, sysfs is searched upward from the device's node. A removal gets nullopt, and so does an
// interface-level lookup whose ancestor has no interface number.
std::optional<UsbIdentity> EventTranslator::Identity(const RawDeviceEvent& ev, bool interfaceLevel)
{
    UsbIdentity id;
    bool have = false;
    if (ev.Has("ID_VENDOR_ID") && ev.Has("ID_MODEL_ID")) {
        have = ParseHex16(ev.Get("ID_VENDOR_ID"), &id.vendorId) && ParseHex16(ev.Get("ID_MODEL_ID"), &id.productId);
        if (have && interfaceLevel) {
            std::uint16_t n = 0;
            if (ev.Has("ID_USB_INTERFACE_NUM") && ParseHex16(ev.Get("ID_USB_INTERFACE_NUM"), &n))
                id.interfaceNumber = n & 0xFF;
            else
                have = false;
        }
    } else if (ev.Has("PRODUCT") && !interfaceLevel) {
        // PRODUCT=vvvv/pppp/bcd in hex without leading zeros.
        std::string p = ev.Get("PRODUCT");
        std::size_t a = p.find('/');
        std::size_t b = a == std::string::npos ? a : p.find('/', a + 1);
        have = a != std::string::npos && ParseHex16(p.substr(0, a), &id.vendorId) &&
               ParseHex16(p.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1), &id.productId);
    }
    if (have) return id;
    if (ev.Get("ACTION") == "remove") return std::nullopt;
    // DEVPATH loses its leading slash so that operator/ appends it under sysfsRoot instead of
    // replacing the root with an absolute path.
    auto found = UsbAncestor(paths_.sysfsRoot / ev.Get("DEVPATH").substr(1), paths_.sysfsRoot);
    if (found && interfaceLevel && found->interfaceNumber < 0) return std::nullopt;
    return found;
}

// A removal reports only the device node. Otherwise the device must be a CD-ROM with a usable
// mount point. The name comes from DEVNAME, or from DEVPATH when DEVNAME is absent, and must be a
// safe file name.
std::vector<DeviceNotification> EventTranslator::Volume(const RawDeviceEvent& ev, const std::string& action,
                                                        std::string* reason)
{
    std::string name = Basename(ev.Has("DEVNAME") ? ev.Get("DEVNAME") : ev.Get("DEVPATH"));
    if (!kovra::sys::IsSafeFileName(name)) {
        *reason = "bad block device name";
        return {};
    }
    DeviceNotification n;
    n.type = DeviceNotification::Type::Volume;
    n.devNode = (paths_.devRoot / name).string();
    if (action == "remove") {
        n.event = DeviceNotification::Event::Removal;
        return {n};
    }
    // ID_CDROM of "1" decides yes, and any other present value decides no; only when the property
    // is missing does the sysfs device/type attribute decide, where "5" counts as CD-ROM.
    bool cdrom = ev.Get("ID_CDROM") == "1";
    if (!cdrom && !ev.Has("ID_CDROM")) {
        std::string type;
        cdrom = PortDiscovery::readAttribute(paths_.sysfsRoot / ev.Get("DEVPATH").substr(1) / "device/type", type) &&
                type == "5";
    }
    if (!cdrom) {
        // Said on arrival only: disks and loop devices change often.
        if (action == "add")
            *reason = "block device " + name + " is not a CD-ROM";
        else
            reason->clear();
        return {};
    }
    // Synthetic mount events carry MOUNTPOINT directly; other actions look the block name up in
    // the current mount table.
    n.mountPoint = action == "mount" ? ev.Get("MOUNTPOINT") : MountPointOf(ReadMounts(paths_.mountsFile), paths_, name);
    if (n.mountPoint.empty()) {
        *reason = "CD-ROM " + name + " has no mounted volume yet";
        return {};
    }
    if (!IsUsableMountPoint(n.mountPoint)) {
        *reason = "unusable mount point of " + name;
        return {};
    }
    // The encoded label wins over the plain one when both are present.
    if (ev.Has("ID_FS_LABEL_ENC"))
        n.label = DecodeUdevEnc(ev.Get("ID_FS_LABEL_ENC"));
    else if (ev.Has("ID_FS_LABEL"))
        n.label = ev.Get("ID_FS_LABEL");
    return {n};
}

// Returns an empty vector either to skip an event quietly or to refuse it, with *reason set only
// on refusal; reason may be null. Block events go to Volume. Only add and remove matter for usb
// and tty; every other subsystem yields nothing.
std::vector<DeviceNotification> EventTranslator::Translate(const RawDeviceEvent& ev, std::string* reason)
{
    std::string dummy;
    if (!reason) reason = &dummy;
    reason->clear();
    const std::string action = ev.Get("ACTION");
    const std::string subsystem = ev.Get("SUBSYSTEM");
    const std::string devpath = ev.Get("DEVPATH");
    if (!IsUsableDevPath(devpath)) {
        *reason = "unusable DEVPATH in " + action + " event";
        return {};
    }
    if (action != "add" && action != "remove" && action != "change" && action != "mount") {
        return {};  // bind, unbind, move, online ... mean nothing here
    }
    const bool removal = action == "remove";

    if (subsystem == "block") return Volume(ev, action, reason);
    // change and mount carry meaning only for volumes.
    if (action == "change" || action == "mount") return {};

    DeviceNotification n;
    n.event = removal ? DeviceNotification::Event::Removal : DeviceNotification::Event::Arrival;
    n.type = DeviceNotification::Type::DeviceInterface;

    if (subsystem == "usb") {
        if (ev.Get("DEVTYPE") != "usb_device") return {};  // interfaces come with their device
        auto id = Identity(ev, false);
        // A removal without ids can only be reported under the name remembered from its arrival;
        // that entry is consumed.
        if (!id) {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = names_.find(devpath);
            if (!removal || it == names_.end()) {
                *reason = "USB device event without vendor and product id: " + devpath;
                return {};
            }
            n.name = it->second;
            names_.erase(it);
            return {n};
        }
        // Setting -1 makes HardwareId use the device form "usb\vid_xxxx&pid_yyyy". replace(3, 1,
        // "#") turns its backslash into '#', and the DEVPATH is appended. Example: vendor 0x046d,
        // product 0xc52b and "/devices/usb1/1-2" give "usb#vid_046d&pid_c52b#/devices/usb1/1-2".
        id->interfaceNumber = -1;
        n.name = attext::toLower(id->HardwareId().replace(3, 1, "#") + "#" + devpath);
    } else if (subsystem == "tty") {
        std::string tty = Basename(ev.Has("DEVNAME") ? ev.Get("DEVNAME") : devpath);
        if (!kovra::sys::IsSafeFileName(tty)) {
            *reason = "bad tty name";
            return {};
        }
        // Any one of these hints sends the tty through Identity at interface level; a tty without
        // them always gets the tty# name.
        bool usbParent =
            ev.Has("ID_VENDOR_ID") || ev.Get("ID_BUS") == "usb" || devpath.find("/usb") != std::string::npos;
        std::optional<UsbIdentity> id;
        if (usbParent) id = Identity(ev, true);
        if (id) {
            // The character at index 3 of the interface hardware id is replaced by '#', then the
            // tty name and kComPortGuid are appended, all lower-cased.
            n.name = attext::toLower(id->HardwareId().replace(3, 1, "#") + "#" + tty + "#" + kComPortGuid);
        } else {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = names_.find(devpath);
            if (removal && it != names_.end()) {
                n.name = it->second;
                names_.erase(it);
                return {n};
            }
            // A USB tty removal with neither ids nor a remembered name is refused rather than
            // reported under a tty# name.
            if (usbParent && removal) {
                *reason = "tty removal without identity: " + tty;
                return {};
            }
            n.name = "tty#" + attext::toLower(tty) + "#" + kComPortGuid;
        }
    } else {
        return {};
    }
    {
        // Arrivals remember their name and removals forget it. The map stops growing at 4096
        // entries; later arrivals are still announced but not remembered.
        std::lock_guard<std::mutex> lock(mutex_);
        if (removal)
            names_.erase(devpath);
        else if (names_.size() < 4096)
            names_[devpath] = n.name;
    }
    return {n};
}

}  // namespace monitor
