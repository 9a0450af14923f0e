// The card's modems and their dial-up entries.
//
// A modem is recorded in the registry file by Driverinstall under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Class\{MODEM_CLASS_GUID}\NNNN
// with the values HardwareID, AttachedTo (the port's device node) and
// FriendlyName (the modem's name as the dial-up side lists it). A dial-up
// entry is a pppd peers file in the peers folder (Config.ini [Dialup]
// PeersFolder of the program folder, default /etc/ppp/peers).
#pragma once

#include "MonitorConfig.h"
#include "PortDiscovery.h"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::sys {
class Registry;
}
namespace tessaly {
class Clock;
}

namespace monitor {

class MonitorSystem;

// ---- registry records ----
std::string ModemClassKey(const std::string& classGuid);
// Adds or replaces the record of a hardware id.
bool RecordModem(kovra::sys::Registry& registry, const std::string& classGuid, const std::string& hardwareId,
                 const std::string& attachedTo, const std::string& friendlyName);
// The attached port of the first record whose HardwareID equals the id
// (without case); "" when the record has none; nullopt when there is none.
std::optional<std::string> FindModem(kovra::sys::Registry& registry, const std::string& classGuid,
                                     const std::string& hardwareId);
// The names of all recorded modems.
std::vector<std::string> ModemNames(kovra::sys::Registry& registry, const std::string& classGuid);

// The peers folder for a program folder.
std::string PeersFolder(const std::string& programFolder);

// The PsPortIndex-th port (ascending port number; a later port of the same
// number replaces an earlier one) among the ports whose description contains
// PsPortDesc (without case); "" when there are fewer.
std::string GetModemPort(const ModemConfig& modem, const std::vector<PortDevice>& ports);

// Runs helper programs one at a time, each within its bound.
class HelperRunner {
public:
    enum class Result { Ended, Killed, StartFailed };
    HelperRunner(MonitorSystem& system, tessaly::Clock& clock, std::function<bool()> stopping);
    // Waits through `sleep` (false: stop now) instead of the clock alone.
    void SetSleeper(std::function<bool(int ms)> sleep) { sleep_ = std::move(sleep); }
    // Waits in steps of 1 s; after `steps` steps (or at a stop) the program is
    // ended. *exitStatus: the program's exit status when it Ended by itself.
    Result Run(const std::string& program, const std::vector<std::string>& args, const std::string& folder, int steps,
               int* exitStatus = nullptr);

private:
    MonitorSystem& system_;
    tessaly::Clock& clock_;
    std::function<bool()> stopping_;
    std::function<bool(int ms)> sleep_;
    std::mutex one_;
};

class ModemUpkeep {
public:
    ModemUpkeep(const MonitorConfig& config, std::string monitorFolder, kovra::sys::Registry& registry,
                HelperRunner& runner, std::function<std::vector<PortDevice>()> ports);

    std::string GetModemPort(const ModemConfig& modem);
    // found + attached port
    std::optional<std::string> CheckModemExist(const std::string& hardwareId);
    bool IsModemLost(const ModemConfig& modem);
    int ReInstallModem(const ModemConfig& modem);
    int CreateDialEntry();
    int CheckDialup(const std::string& name, const std::string& phone, int setup);
    void AdaptModem(const ModemConfig& modem);
    // For each modem with AdaptPort: AdaptModem, CheckDialup.
    void CheckAllModems();
    // Every configured modem has its expected port.
    bool AllModemsHavePorts();

    std::string DriverinstallPath() const;
    std::string PeersDir() const;

private:
    const MonitorConfig& config_;
    std::string folder_;
    kovra::sys::Registry& registry_;
    HelperRunner& runner_;
    std::function<std::vector<PortDevice>()> ports_;
};

}  // namespace monitor
