// The machine's files as the monitor and the dial-up find them, written from
// the input into a fake tree: the mount table, sysfs (the card's ttys with
// their USB device and interface attributes, a CD-ROM drive and its volume,
// a network interface's counters and flags), a pppd peers file with its chat
// script, and a pppd pid file naming this process under a name of the
// input's. The input's parts are separated by lines "%%":
//    0 mount table              7 block device name, then its SCSI type
//    1 tty names, one a line    8 primary volume descriptor of the CD
//    2 interface strings        9 network interface name
//    3 idVendor                10 rx_bytes
//    4 idProduct               11 tx_bytes
//    5 bInterfaceNumber        12 flags
//    6 product                 13 peers file ("@PEERS@" stands for its folder)
//   14 chat script             15 pid file ("@PID@" stands for this process)
//   16 the process's name, then the configured pppd program
// Names that become files are kept inside the tree (a name with "/" or a
// "." or ".." name is replaced).
#include "DeviceInventory.h"
#include "FakeSysfs.h"
#include "PortDiscovery.h"
#include "PppLinks.h"
#include "PppPeers.h"

#include "FuzzFiles.h"

#include <pthread.h>
#include <unistd.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::vector<std::string> linesOf(std::string_view text, std::size_t most)
{
    std::vector<std::string> lines;
    while (!text.empty() && lines.size() < most) {
        const std::size_t nl = text.find('\n');
        lines.emplace_back(text.substr(0, nl));
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    }
    return lines;
}

// A name that can be a file of the tree: the given one when it is one.
std::string fileName(std::string_view name, const char* fallback)
{
    if (name.empty() || name.size() > 64 || name == "." || name == ".." ||
        name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos)
        return fallback;
    return std::string(name);
}

std::string replaced(std::string_view text, std::string_view mark, const std::string& by)
{
    std::string out;
    for (std::size_t at; (at = text.find(mark)) != std::string_view::npos;) {
        out.append(text.substr(0, at));
        out += by;
        text.remove_prefix(at + mark.size());
    }
    out.append(text);
    return out;
}

void devices(const fuzzfiles::Scratch& scratch, const std::vector<std::string_view>& part)
{
    const fs::path sys = scratch.root() / "sys";
    const fs::path dev = scratch.root() / "dev";
    const fs::path usb = sys / "devices/pci0000:00/0000:00:14.0/usb1/1-2";
    const std::vector<std::string> ttys = linesOf(part[1], 4);
    const std::vector<std::string> interfaces = linesOf(part[2], 4);
    const std::vector<std::string> block = linesOf(part[7], 1);
    const std::string blockName = fileName(block.empty() ? "" : block[0], "sr0");

    // The tree's folders and links follow the names; they are made again
    // only when these change (most inputs change the files' contents alone).
    static std::string built;
    std::string shape = blockName;
    fakesysfs::Device card;
    card.busPath = "1-2";
    for (std::size_t i = 0; i < ttys.size(); ++i) {
        card.ports.push_back({fileName(ttys[i], "ttyUSB9"), "", "", static_cast<int>(i)});
        shape += '/' + card.ports.back().tty;
    }
    const fs::path image = scratch.root() / "cd.iso";
    if (shape != built) {
        built.clear();
        std::error_code ec;
        fs::remove_all(sys, ec);
        fs::remove_all(dev, ec);
        std::string error;
        if (!fakesysfs::build(sys.string(), dev.string(), {card}, &error) ||
            !fakesysfs::addCdrom(sys.string(), dev.string(), "1-2", blockName, image.string(), 5, &error))
            return;
        built = shape;
    }
    scratch.write(usb / "idVendor", part[3]);
    scratch.write(usb / "idProduct", part[4]);
    scratch.write(usb / "product", part[6]);
    for (std::size_t i = 0; i < card.ports.size(); ++i) {
        const fs::path file = usb / ("1-2:1." + std::to_string(i)) / "interface";
        std::error_code ec;
        if (i < interfaces.size() && !interfaces[i].empty())
            scratch.write(file, interfaces[i]);
        else
            fs::remove(file, ec);
    }
    if (!card.ports.empty()) scratch.write(usb / "1-2:1.0/bInterfaceNumber", part[5]);
    const std::size_t typeAt = part[7].find('\n');
    scratch.write(usb / "1-2:1.5/host0/target0:0:0/0:0:0:0/type",
                  typeAt == std::string_view::npos ? std::string_view() : part[7].substr(typeAt + 1));
    {
        std::ofstream out(image, std::ios::binary | std::ios::trunc);
        out.seekp(16 * 2048);
        out.write(part[8].data(), std::streamsize(part[8].size()));
    }
    const fs::path mounts = scratch.write("mounts", part[0]);

    const std::vector<PortDevice> ports = PortDiscovery::presentPorts(sys, dev);
    for (const PortDevice& p : ports) {
        if (p.hardwareId.size() != 27) __builtin_trap();  // usb\vid_xxxx&pid_xxxx&mi_xx
        (void)PortDiscovery::portNumber(p.portName);
    }
    (void)PortDiscovery::findPortByDescription("Tolvex", ports);

    const monitor::InventoryPaths paths{sys, dev, mounts.string()};
    for (const monitor::UsbDeviceInfo& d : monitor::UsbDevices(paths)) (void)d.identity.HardwareId();
    for (const monitor::CdVolume& v : monitor::CdVolumes(paths)) {
        if (v.usb) (void)v.usb->HardwareId();
        (void)monitor::IsUsableMountPoint(v.mountPoint);
        for (char c : v.label)
            if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) __builtin_trap();
    }
    for (const monitor::MountEntry& m : monitor::ParseMounts(part[0])) (void)monitor::IsUsableMountPoint(m.mountPoint);
}

void network(const fuzzfiles::Scratch& scratch, const std::vector<std::string_view>& part)
{
    const std::string name(part[9]);
    std::error_code ec;
    fs::remove_all(scratch.root() / "sys/class/net", ec);
    const fs::path net = fs::path("sys/class/net") / fileName(name, "ppp0");
    scratch.write(net / "statistics/rx_bytes", part[10]);
    scratch.write(net / "statistics/tx_bytes", part[11]);
    scratch.write(net / "flags", part[12]);
    const std::string sys = (scratch.root() / "sys").string();
    std::string why;
    (void)ras::ReadTrafficCounters(sys, name, &why);
    (void)ras::InterfaceUp(sys, name);
    (void)ras::InterfaceExists(sys, name);
}

void peers(const fuzzfiles::Scratch& scratch, const std::vector<std::string_view>& part)
{
    const fs::path folder = scratch.root() / "peers";
    scratch.write("peers/fuzz", replaced(part[13], "@PEERS@", folder.string()));
    scratch.write("peers/fuzz.chat", part[14]);
    if (auto e = ras::ReadPeersEntry(folder.string(), "fuzz")) {
        if (e->entry != "fuzz" || e->baud <= 0) __builtin_trap();
    }
}

// pppd's pid file naming this process, under the input's name.
void pppLink(const fuzzfiles::Scratch& scratch, const std::vector<std::string_view>& part)
{
    const std::vector<std::string> names = linesOf(part[16], 2);
    const std::string comm = names.empty() ? "pppd" : names[0].substr(0, 15);
    const std::string pppd = names.size() > 1 ? names[1] : "/usr/sbin/pppd";
    const std::string pidText = replaced(part[15], "@PID@", std::to_string(::getpid()));
    scratch.write("run/ppp-fuzz.pid", pidText);
    const std::string run = (scratch.root() / "run").string();

    char before[16] = {};
    pthread_getname_np(pthread_self(), before, sizeof before);
    if (pthread_setname_np(pthread_self(), comm.c_str()) != 0) return;
    const auto link = ras::FindPppLink(run, "fuzz", pppd);
    (void)ras::EnumPppLinks(run, pppd);
    if (link) (void)ras::LinkProcessAlive(*link);
    pthread_setname_np(pthread_self(), before);

    // This process, named as the configured program, with a good pid file:
    // its link is found (whatever the name holds).
    const auto content = ras::ParsePidFile(pidText);
    const std::size_t slash = pppd.find_last_of('/');
    const std::string base = slash == std::string::npos ? pppd : pppd.substr(slash + 1);
    const bool plainName = !comm.empty() && comm.find('\0') == std::string::npos && comm.back() != ' ' &&
                           comm.back() != '\n' && comm.size() == std::min<std::size_t>(base.size(), 15);
    if (content && content->pid == ::getpid() && plainName && base.substr(0, 15) == comm && !link) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fuzzfiles::Scratch scratch("system");
    const std::vector<std::string_view> part =
        fuzzfiles::split(std::string_view(reinterpret_cast<const char*>(data), size), "\n%%\n", 17);
    devices(scratch, part);
    network(scratch, part);
    peers(scratch, part);
    pppLink(scratch, part);
    return 0;
}
