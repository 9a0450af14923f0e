// Driverinstall: see DriverInstall.h.
#include "DriverInstall.h"

#include "ModemUpkeep.h"
#include "Registry.h"
#include "SystemPaths.h"

#include <cstdio>

int main(int argc, char** argv)
{
    // Exactly one argument is accepted. Usage errors exit with 2, keeping them apart from 1
    // (failure) and kExitRuleMissing (3).
    if (argc != 2) {
        std::fprintf(stderr, "usage: Driverinstall <InstallCMD><NN><product> | 1<product>\n");
        return 2;
    }
    std::string folder = kovra::sys::ProgramFolder();
    kovra::sys::Registry registry;
    monitor::MonitorConfig config;
    std::string error;
    // A configuration that cannot be read ends the run before the argument is parsed, so no udev
    // rule check is made then.
    if (!monitor::ReadMonitorConfig(folder, registry, &config, &error)) {
        std::fprintf(stderr, "Driverinstall: %s\n", error.c_str());
        return 1;
    }
    auto request = monitor::ParseDriverInstallArgument(argv[1], config);
    std::size_t slash = folder.find_last_of('/');
    // Takes the parent of the program folder: "/opt/kovra/bin" gives "/opt/kovra", and a folder
    // with no slash or directly under the root gives "/".
    std::string programFolder = slash == std::string::npos || slash == 0 ? "/" : folder.substr(0, slash);
    std::vector<std::string> log;
    int rc = monitor::RunDriverInstall(request, config, PortDiscovery::presentPorts(), registry,
                                       monitor::PeersFolder(programFolder), &log);
    // The log is printed only once the run has finished, in the order RunDriverInstall noted its
    // lines.
    for (const auto& line : log) std::fprintf(stderr, "Driverinstall: %s\n", line.c_str());
    const auto ruleFolders = monitor::UdevRuleFolders();
    const std::string rule = monitor::CardUdevRuleName();
    // The rule check runs whatever the request's outcome, but only a success (0) is turned into
    // kExitRuleMissing; a failure keeps its 1.
    if (!monitor::UdevRuleInstalled(ruleFolders, rule)) {
        std::string where;
        for (const auto& f : ruleFolders) where += (where.empty() ? "" : ", ") + f;
        std::fprintf(stderr,
                     "Driverinstall: the card's udev rule %s is not installed (looked in %s): ModemManager may "
                     "hold the card's ports and they may not open for you. Install it as root "
                     "(sudo cmake --install <build folder> --component udev, or copy it to /etc/udev/rules.d), "
                     "then plug the card in again.\n",
                     rule.c_str(), where.c_str());
        if (rc == 0) rc = monitor::kExitRuleMissing;
    }
    return rc;
}
