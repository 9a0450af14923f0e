/*
 * Lists the entries under class/tty of a sysfs tree and keeps those whose device sits below a USB
 * interface folder. For each one it fills a PortDevice with vendor, product, interface number, a
 * formatted hardware id and a description, all read from one-line attribute files. presentPorts
 * gathers and naturally sorts the tty names. describePort then climbs from each entry to its
 * interface folder, and readAttribute and parseHex turn the attributes into numbers. The sysfs and
 * dev roots come from environment variables with /sys and /dev as fallbacks, so a fake tree can
 * stand in for the real one.
 */
#include "PortDiscovery.h"

#include "AtText.h"
#include "SmallFile.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace fs = std::filesystem;

namespace PortDiscovery {
namespace {

using attext::isDigit;

// Byte limit passed to ReadSmallFile for a single attribute file.
constexpr std::size_t kMaxAttribute = 4096;
// Caps the climb in findInterface at 40 parent steps from the resolved start.
constexpr int kMaxClimb = 40;

// A folder counts as a USB interface when it holds a bInterfaceNumber file and its parent holds
// idVendor. Any filesystem error reported through ec reads as false.
bool isUsbInterface(const fs::path& dir)
{
    std::error_code ec;
    return fs::is_regular_file(dir / "bInterfaceNumber", ec) && fs::is_regular_file(dir.parent_path() / "idVendor", ec);
}

// Climbs from `start` towards the root looking for a USB interface folder.
bool findInterface(const fs::path& start, const fs::path& root, fs::path& interfaceDir)
{
    fs::path dir = start;
    // The loop also ends when parent_path runs out and leaves an empty path.
    for (int i = 0; i < kMaxClimb && !dir.empty(); ++i) {
        if (isUsbInterface(dir)) {
            interfaceDir = dir;
            return true;
        }
        // The root itself is still tested above, but the climb never goes past the canonical sysfs
        // root or the filesystem root.
        if (dir == root || dir == dir.root_path()) break;
        dir = dir.parent_path();
    }
    return false;
}

// Tries the class entry first and then its device child, resolving each to a canonical path and
// climbing to the USB interface. It then reads idVendor and idProduct from the interface's parent
// and bInterfaceNumber from the interface, all as hex. A missing or out-of-range number rejects
// the port; only the description may end up empty.
bool describePort(const fs::path& classEntry, const fs::path& root, PortDevice& port)
{
    std::error_code ec;
    fs::path interfaceDir;
    bool found = false;
    const fs::path starts[] = {classEntry, classEntry / "device"};
    for (const fs::path& start : starts) {
        fs::path resolved = fs::canonical(start, ec);
        // A start that cannot be resolved, such as a missing device link, is skipped rather than
        // failing the port.
        if (ec) continue;
        if (findInterface(resolved, root, interfaceDir)) {
            found = true;
            break;
        }
    }
    if (!found) return false;

    const fs::path usbDevice = interfaceDir.parent_path();
    std::string text;
    unsigned vendor = 0, product = 0, number = 0;
    if (!readAttribute(usbDevice / "idVendor", text) || !parseHex(text, 0xFFFF, vendor)) return false;
    if (!readAttribute(usbDevice / "idProduct", text) || !parseHex(text, 0xFFFF, product)) return false;
    // The interface number is hex like the ids and limited to 0xFF, so the text 10 gives interface
    // 16.
    if (!readAttribute(interfaceDir / "bInterfaceNumber", text) || !parseHex(text, 0xFF, number)) return false;

    port.vendorId = static_cast<std::uint16_t>(vendor);
    port.productId = static_cast<std::uint16_t>(product);
    port.interfaceNumber = static_cast<int>(number);
    port.hardwareId = formatHardwareId(port.vendorId, port.productId, port.interfaceNumber);
    port.interfacePath = interfaceDir;
    port.usbDevicePath = usbDevice;
    // The interface's own string is preferred. If it is empty or unreadable, the USB device's
    // product string is used, and if that also fails the description is cleared.
    if (!readAttribute(interfaceDir / "interface", port.description) || port.description.empty())
        if (!readAttribute(usbDevice / "product", port.description)) port.description.clear();
    return true;
}

// An unset or empty variable selects the fallback.
fs::path fromEnvironment(const char* variable, const char* fallback)
{
    const char* value = std::getenv(variable);
    if (value && *value) return fs::path(value);
    return fs::path(fallback);
}

}  // namespace

// Accepts 1 to 8 characters, each accepted by hexValue, so at most 32 bits build up before the
// maxValue check. For example, 1234 gives 0x1234 = 4660 and passes a 0xFFFF limit, while 10000
// fails it. value is written only on success.
bool parseHex(const std::string& text, unsigned maxValue, unsigned& value)
{
    if (text.empty() || text.size() > 8) return false;
    unsigned v = 0;
    for (char c : text) {
        const int d = attext::hexValue(c);
        if (d < 0) return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    if (v > maxValue) return false;
    value = v;
    return true;
}

fs::path defaultSysfsRoot() { return fromEnvironment(kSysfsRootVariable, "/sys"); }

fs::path defaultDevRoot() { return fromEnvironment(kDevRootVariable, "/dev"); }

// Keeps only the first line, with trailing spaces and tabs removed. value is left untouched when
// the read fails, which lets describePort try a second source.
bool readAttribute(const fs::path& file, std::string& value)
{
    // Without blocking: a FIFO or device in a (fake) tree holds nobody.
    std::string data;
    kovra::sys::ReadOptions options;
    options.firstBytes = true;
    if (kovra::sys::ReadSmallFile(file.string(), kMaxAttribute, &data, options) != kovra::sys::FileRead::Ok)
        return false;
    // An attribute is one line of text; stop at its first line end or NUL.
    const std::size_t cut = data.find_first_of(std::string("\n\r\0", 3));
    // For the data "Modem\n", the cut lands at 5 and leaves "Modem".
    if (cut != std::string::npos) data.resize(cut);
    while (!data.empty() && (data.back() == ' ' || data.back() == '\t')) data.pop_back();
    value = std::move(data);
    return true;
}

// Returns the described ports in natural name order. A missing class/tty folder or an unresolvable
// sysfs root gives an empty list. An error while iterating keeps the names read so far.
std::vector<PortDevice> presentPorts(const fs::path& sysfsRoot, const fs::path& devRoot)
{
    std::vector<PortDevice> ports;
    std::error_code ec;
    const fs::path classDir = sysfsRoot / "class" / "tty";
    // The root is made canonical so the stop test in findInterface compares it against the
    // canonical paths it climbs.
    fs::path root = fs::canonical(sysfsRoot, ec);
    if (ec) return ports;

    std::vector<std::string> names;
    fs::directory_iterator it(classDir, ec);
    if (ec) return ports;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (name.empty() || name == "." || name == "..") continue;
        names.push_back(std::move(name));
    }
    // Natural order puts ttyUSB2 before ttyUSB10, unlike plain string order.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return naturalLess(a, b); });

    for (const std::string& name : names) {
        PortDevice port;
        port.name = name;
        if (!describePort(classDir / name, root, port)) continue;
        // The node path is the dev root joined with the tty name and is not checked to exist.
        port.portName = (devRoot / name).string();
        ports.push_back(std::move(port));
    }
    return ports;
}

std::vector<PortDevice> presentPorts() { return presentPorts(defaultSysfsRoot(), defaultDevRoot()); }

// Returns the portName of the first port, in list order, whose description contains text. An empty
// text matches the first port, and no match gives an empty string.
std::string findPortByDescription(std::string_view text, const std::vector<PortDevice>& ports)
{
    for (const PortDevice& port : ports)
        if (port.description.find(text) != std::string::npos) return port.portName;
    return {};
}

std::string findPortByDescription(std::string_view text) { return findPortByDescription(text, presentPorts()); }

// Reads the decimal digits at the end of a name: ttyUSB12 gives 12, ttyACM007 gives 7, and a name
// without trailing digits gives -1.
int portNumber(std::string_view portName)
{
    std::size_t end = portName.size();
    std::size_t start = end;
    while (start > 0 && isDigit(portName[start - 1])) --start;
    if (start == end) return -1;
    // Skip leading zeros and refuse values that would not fit.
    while (start + 1 < end && portName[start] == '0') ++start;
    // Nine digits always fit an int, so a run of ten or more after zero stripping returns -1. A
    // run of all zeros keeps its last zero and gives 0.
    if (end - start > 9) return -1;
    int value = 0;
    for (std::size_t i = start; i < end; ++i) value = value * 10 + (portName[i] - '0');
    return value;
}

// Compares runs of digits by numeric value and other characters by unsigned byte value, so ttyUSB9
// sorts before ttyUSB10. When one name is a prefix of the other, the shorter one comes first.
bool naturalLess(std::string_view a, std::string_view b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && isDigit(a[ei])) ++ei;
            while (ej < b.size() && isDigit(b[ej])) ++ej;
            // Compare the runs by value: strip leading zeros, then length, then digits.
            std::size_t si = i, sj = j;
            while (si + 1 < ei && a[si] == '0') ++si;
            while (sj + 1 < ej && b[sj] == '0') ++sj;
            // A longer stripped run is the larger number: 10 against 9 compares lengths 2 and 1.
            if (ei - si != ej - sj) return ei - si < ej - sj;
            // With equal lengths, the lexical order of the digits is their numeric order.
            const int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj));
            if (c != 0) return c < 0;
            // Equal values: fewer leading zeros first, so the order stays strict.
            if (ei - i != ej - j) return ei - i < ej - j;
            i = ei;
            j = ej;
            continue;
        }
        if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // Once one side runs out, the side with fewer characters left sorts first, so equal strings
    // are never less than each other.
    return a.size() - i < b.size() - j;
}

// Builds a lower-case hex id; for vendor 0x1234, product 0xabcd and interface 2 the result is
// usb\vid_1234&pid_abcd&mi_02. Only the low byte of the interface number is printed.
std::string formatHardwareId(std::uint16_t vendorId, std::uint16_t productId, int interfaceNumber)
{
    char text[64];
    std::snprintf(text, sizeof text, "usb\\vid_%04x&pid_%04x&mi_%02x", vendorId, productId, interfaceNumber & 0xFF);
    return text;
}

}  // namespace PortDiscovery
