// Command lines of the monitor and of Driverinstall (arguments separated by
// NUL bytes, as /proc/<pid>/cmdline has them). Driverinstall's argument is
// read against the installation's KovraMonitor.ini and carried out on a
// scratch registry and peers folder with the card's three ports.
#include "DriverInstall.h"
#include "MonitorCommand.h"
#include "MonitorConfig.h"
#include "Registry.h"

#include "FuzzFiles.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const monitor::MonitorConfig& installedConfig()
{
    // The installed file is parsed once for all inputs. If it cannot be parsed the fuzzer aborts
    // at once, since no input could be checked against it.
    static const monitor::MonitorConfig config = [] {
        std::ifstream in(KOVRA_MONITOR_INI, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        monitor::MonitorConfig c;
        std::string error;
        if (!monitor::ParseMonitorConfig(text, &c, &error)) std::abort();
        return c;
    }();
    return config;
}

std::vector<PortDevice> cardPorts()
{
    std::vector<PortDevice> ports;
    // Three ports, /dev/ttyUSB0 to /dev/ttyUSB2 with interface numbers 0 to 2, carry these
    // descriptions, so Modem requests meet port descriptions like the card's.
    const char* descriptions[] = {"TolvexMobile Wireless Device", "Tolvex Mobile Qel8820 VCOM",
                                  "Tolvex Mobile Qel8820 VCOM"};
    for (int i = 0; i < 3; ++i) {
        PortDevice p;
        p.name = "ttyUSB" + std::to_string(i);
        p.portName = "/dev/" + p.name;
        p.description = descriptions[i];
        p.interfaceNumber = i;
        ports.push_back(p);
    }
    return ports;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fuzzfiles::Scratch scratch("commands");
    static const std::vector<PortDevice> ports = cardPorts();
    std::vector<std::string> args;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // Splits the input on NUL into at most 8 arguments. A trailing NUL adds no empty argument, but
    // two NULs in a row give an empty one.
    for (std::size_t start = 0; start < text.size() && args.size() < 8;) {
        std::size_t end = text.find('\0', start);
        if (end == std::string_view::npos) end = text.size();
        args.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }

    (void)monitor::ParseMonitorCommand(args);

    // Driverinstall takes exactly one argument.
    if (args.size() != 1) return 0;
    const monitor::MonitorConfig& config = installedConfig();
    const monitor::DriverInstallRequest request = monitor::ParseDriverInstallArgument(args[0], config);
    if (request.kind == monitor::DriverInstallRequest::Kind::Modem) {
        // <InstallCMD><the port's number><DRV_PRODUCT>
        const monitor::ModemConfig& m = *request.modem;
        // Recomputes the digits between InstallCMD and DRV_PRODUCT, and requires the parsed port
        // number to equal them with leading zeros dropped. For example, "007" must give 7, while
        // "00" keeps its last character and so must give 0.
        const std::string digits =
            args[0].substr(m.InstallCMD.size(), args[0].size() - m.InstallCMD.size() - config.DRV_PRODUCT.size());
        if (args[0].compare(0, m.InstallCMD.size(), m.InstallCMD) != 0 || request.portNumber < 0 ||
            std::to_string(request.portNumber) !=
                digits.substr(std::min(digits.find_first_not_of('0'), digits.size() - 1)))
            __builtin_trap();
    }
    std::error_code ec;
    std::filesystem::create_directories(scratch.root() / "peers", ec);
    // The registry and peers folder live under the scratch root, so RunDriverInstall writes only
    // there.
    kovra::sys::Registry registry((scratch.root() / "registry.ini").string());
    std::vector<std::string> log;
    const int rc =
        monitor::RunDriverInstall(request, config, ports, registry, (scratch.root() / "peers").string(), &log);
    // RunDriverInstall may return only 0 or 1; any other code traps.
    if (rc != 0 && rc != 1) __builtin_trap();
    scratch.clear();
    return 0;
}
