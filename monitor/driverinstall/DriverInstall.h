// Driverinstall: the monitor's helper that puts a modem and its dial-up
// entries in place. On Linux the card's ports need no driver; what is left is
// the record of the modem and the pppd peers files.
//
//   Driverinstall <InstallCMD><NN><DRV_PRODUCT>   record the modem of that
//       [Modem%d] section (InstallCMD) as attached to the port numbered NN
//   Driverinstall 1<DRV_PRODUCT>                  write the dial-up entry of
//       every modem with DLsetup: peers file and chat script with DLphone
//
// The configuration is KovraMonitor.ini of the helper's own folder.
//
// Either way it then checks that the card's udev rule is installed (without it
// ModemManager may take the card's ports and they may not open for the user):
// when it is missing it says so on stderr and a request that succeeded ends
// with kExitRuleMissing instead of 0.
#pragma once

#include "MonitorConfig.h"
#include "PortDiscovery.h"

#include <string>
#include <vector>

namespace kovra::sys {
class Registry;
}

namespace monitor {

struct DriverInstallRequest {
    enum class Kind { DialEntries, Modem, Invalid } kind = Kind::Invalid;
    const ModemConfig* modem = nullptr;  // Modem
    int portNumber = -1;                 // Modem
};

// Reads the argument against the configuration.
DriverInstallRequest ParseDriverInstallArgument(const std::string& argument, const MonitorConfig& config);

// Carries out a request; 0 on success, 1 on failure (reasons in *log).
int RunDriverInstall(const DriverInstallRequest& request, const MonitorConfig& config,
                     const std::vector<PortDevice>& ports, kovra::sys::Registry& registry, const std::string& peersDir,
                     std::vector<std::string>* log);

// Done, but the card's udev rule is not installed.
constexpr int kExitRuleMissing = 3;

// The file name of the card's udev rule, as the install lays it down.
std::string CardUdevRuleName();

// The folders udev reads rules from, the one that wins first: /etc/udev/rules.d,
// /run/udev/rules.d, /usr/local/lib/udev/rules.d, /usr/lib/udev/rules.d,
// /lib/udev/rules.d; KOVRA_UDEV_RULES_DIRS (folders separated by ":") replaces them.
std::vector<std::string> UdevRuleFolders();

// True when udev applies a rules file of that name: the first folder holding
// the name has a non-empty regular file there. A link to /dev/null or an empty
// file there masks the ones in the folders after it.
bool UdevRuleInstalled(const std::vector<std::string>& folders, const std::string& name);

}  // namespace monitor
