/*
 * Keeps the configured modems installed on their expected serial ports and keeps their dial-up
 * peers entries current. Modem records sit in the registry under one class key per GUID;
 * RecordModem, FindModem and ModemNames read or write its subkeys, matching HardwareID without
 * regard to case. ModemUpkeep works out each modem's expected port from the discovered ports and
 * compares it with the recorded AttachedTo value. When the modem is unrecorded, recorded
 * elsewhere, or its name is gone, it runs the Driverinstall helper through HelperRunner, which
 * polls the child once a second and kills it when the step budget runs out.
 */
#include "ModemUpkeep.h"

#include "DriverInstall.h"

#include "AtText.h"
#include "Clock.h"
#include "IniFile.h"
#include "KmLog.h"
#include "MonitorSystem.h"
#include "PppPeers.h"
#include "Registry.h"

#include <cstdio>
#include <map>

namespace monitor {

namespace {

constexpr const char* kDriverinstall = "Driverinstall";

// How a Driverinstall run went, for the log: "done" only when it ended with
// exit status 0; `done` says what it did when it did it all but found the
// card's udev rule missing.
std::string HelperOutcome(HelperRunner::Result r, int status, int seconds, const std::string& done)
{
    switch (r) {
    case HelperRunner::Result::Ended:
        if (status == 0) return "done";
        if (status == kExitRuleMissing) return done + "; the card's udev rule is not installed";
        if (status < 0) return "ended, exit status unknown";
        return "Driverinstall failed (exit status " + std::to_string(status) + ")";
    // A killed run is reported as lasting its full budget in seconds, since HelperRunner waits
    // about one second per step.
    case HelperRunner::Result::Killed: return "ended after " + std::to_string(seconds) + " s";
    case HelperRunner::Result::StartFailed: break;
    }
    return "could not start Driverinstall";
}

}  // namespace

std::string ModemClassKey(const std::string& classGuid)
{
    // The GUID is lowercased so that configs differing only in case reach the same key; it must be
    // given without braces, because braces are added here.
    return "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Class\\{" + attext::toLower(classGuid) + "}";
}

bool RecordModem(kovra::sys::Registry& registry, const std::string& classGuid, const std::string& hardwareId,
                 const std::string& attachedTo, const std::string& friendlyName)
{
    std::string base = ModemClassKey(classGuid);
    std::string key;
    // An existing subkey with the same HardwareID, compared without case, is reused before any new
    // one is made.
    auto subkeys = registry.SubKeys(base);
    for (const auto& s : subkeys) {
        auto id = registry.GetString(base + "\\" + s, "HardwareID");
        if (id && attext::equalsNoCase(*id, hardwareId)) {
            key = base + "\\" + s;
            break;
        }
    }
    if (key.empty()) {
        // Takes the first unused four-digit name; if 0000 and 0001 exist, 0002 is chosen. If all
        // 10000 are taken, key stays empty.
        for (int n = 0; n < 10000 && key.empty(); ++n) {
            char name[8];
            std::snprintf(name, sizeof name, "%04d", n);
            if (!registry.KeyExists(base + "\\" + name)) key = base + "\\" + name;
        }
    }
    if (key.empty()) return false;
    // The && chain stops at the first failed SetString, so the later values stay unwritten.
    return registry.SetString(key, "HardwareID", hardwareId) && registry.SetString(key, "AttachedTo", attachedTo) &&
           registry.SetString(key, "FriendlyName", friendlyName);
}

std::optional<std::string> FindModem(kovra::sys::Registry& registry, const std::string& classGuid,
                                     const std::string& hardwareId)
{
    std::string base = ModemClassKey(classGuid);
    for (const auto& s : registry.SubKeys(base)) {
        auto id = registry.GetString(base + "\\" + s, "HardwareID");
        if (id && attext::equalsNoCase(*id, hardwareId))
            return registry.GetString(base + "\\" + s, "AttachedTo").value_or("");
    }
    return std::nullopt;
}

std::vector<std::string> ModemNames(kovra::sys::Registry& registry, const std::string& classGuid)
{
    std::vector<std::string> names;
    std::string base = ModemClassKey(classGuid);
    for (const auto& s : registry.SubKeys(base)) {
        if (auto n = registry.GetString(base + "\\" + s, "FriendlyName")) names.push_back(*n);
    }
    return names;
}

std::string PeersFolder(const std::string& programFolder)
{
    tessaly::IniFile ini;
    if (ini.load(programFolder + "/Config.ini") == tessaly::IniFile::LoadResult::Ok) {
        std::string folder = ini.get("Dialup", "PeersFolder", "");
        // Only an absolute folder from Config.ini is used; a relative or empty value falls back to
        // the system peers folder.
        if (!folder.empty() && folder.front() == '/') return folder;
    }
    return "/etc/ppp/peers";
}

std::string GetModemPort(const ModemConfig& modem, const std::vector<PortDevice>& ports)
{
    std::map<int, std::string> byNumber;
    for (const auto& p : ports) {
        // PsPortDesc is lowercased when the config is parsed, so lowercasing the description makes
        // this a case-blind substring match.
        if (attext::toLower(p.description).find(modem.PsPortDesc) == std::string::npos) continue;
        int number = PortDiscovery::portNumber(p.portName);
        if (number < 0) continue;
        // The map orders matching ports by number, and a repeated number keeps the later port.
        byNumber[number] = p.portName;
    }
    // PsPortIndex is 1-based over the sorted matches; for ports numbered 7, 3 and 12, index 2
    // picks 7. An index out of range gives an empty string.
    if (modem.PsPortIndex < 1 || static_cast<std::size_t>(modem.PsPortIndex) > byNumber.size()) return {};
    auto it = byNumber.begin();
    std::advance(it, modem.PsPortIndex - 1);
    return it->second;
}

HelperRunner::HelperRunner(MonitorSystem& system, tessaly::Clock& clock, std::function<bool()> stopping)
    : system_(system), clock_(clock), stopping_(std::move(stopping))
{}

HelperRunner::Result HelperRunner::Run(const std::string& program, const std::vector<std::string>& args,
                                       const std::string& folder, int steps, int* exitStatus)
{
    // Holding one_ for the whole run lets only one helper child run at a time through this runner.
    std::lock_guard<std::mutex> one(one_);
    // The status stays -1 unless Poll reports an exit.
    if (exitStatus) *exitStatus = -1;
    pid_t pid = system_.Start(program, args, folder);
    if (pid <= 0) return Result::StartFailed;
    auto ended = [&] {
        std::optional<int> status = system_.Poll(pid);
        if (status && exitStatus) *exitStatus = *status;
        return status.has_value();
    };
    // The local condition variable is never notified and the predicate is always false, so each
    // waitFor simply lets the clock pass one second.
    std::mutex m;
    std::condition_variable cv;
    for (int step = 0; step < steps; ++step) {
        if (ended()) return Result::Ended;
        // A stop request ends the waiting early; the child is then killed unless the final poll
        // finds it ended.
        if (stopping_ && stopping_()) break;
        // If a sleep_ hook is set, it replaces the clock wait, and its false result ends the
        // waiting the same way a stop does.
        if (sleep_) {
            if (!sleep_(1000)) break;
            continue;
        }
        std::unique_lock<std::mutex> lock(m);
        clock_.waitFor(lock, cv, std::chrono::milliseconds(1000), [] { return false; });
    }
    // One last poll means a child that exits during the final second counts as Ended, not Killed.
    if (ended()) return Result::Ended;
    system_.Kill(pid);
    return Result::Killed;
}

ModemUpkeep::ModemUpkeep(const MonitorConfig& config, std::string monitorFolder, kovra::sys::Registry& registry,
                         HelperRunner& runner, std::function<std::vector<PortDevice>()> ports)
    : config_(config), folder_(std::move(monitorFolder)), registry_(registry), runner_(runner), ports_(std::move(ports))
{}

std::string ModemUpkeep::DriverinstallPath() const { return folder_ + "/" + kDriverinstall; }

std::string ModemUpkeep::PeersDir() const
{
    std::string program = folder_;
    std::size_t slash = program.find_last_of('/');
    // The program folder is the monitor folder's parent: "/opt/x/monitor" gives "/opt/x", while a
    // folder at the root or with no slash gives "/".
    program = slash == std::string::npos || slash == 0 ? "/" : program.substr(0, slash);
    return PeersFolder(program);
}

std::string ModemUpkeep::GetModemPort(const ModemConfig& modem) { return monitor::GetModemPort(modem, ports_()); }

std::optional<std::string> ModemUpkeep::CheckModemExist(const std::string& hardwareId)
{
    return FindModem(registry_, config_.MODEM_CLASS_GUID, hardwareId);
}

bool ModemUpkeep::IsModemLost(const ModemConfig& modem)
{
    for (const auto& name : ModemNames(registry_, config_.MODEM_CLASS_GUID)) {
        if (attext::equalsNoCase(name, modem.ModemName)) return false;
    }
    return true;
}

int ModemUpkeep::ReInstallModem(const ModemConfig& modem)
{
    MonitorTraceText("==>ReInstallModem");
    std::string port = GetModemPort(modem);
    if (port.empty()) {
        MonitorTraceText("GetModemPort Failure");
        return 0;
    }
    int number = PortDiscovery::portNumber(port);
    char digits[16];
    // The argument is InstallCMD, the port number as at least two digits, then DRV_PRODUCT; for
    // "A", port 5 and "P" this gives "A05P".
    std::snprintf(digits, sizeof digits, "%02d", number);
    std::string argument = modem.InstallCMD + digits + config_.DRV_PRODUCT;
    int status = -1;
    auto r = runner_.Run(DriverinstallPath(), {argument}, folder_, 20, &status);
    MonitorTrace("<==ReInstallModem %s: %s", argument.c_str(), HelperOutcome(r, status, 20, "modem recorded").c_str());
    // Returns 1 whenever the helper started, even if it failed or was killed, whereas
    // CreateDialEntry returns 1 only when the helper ended.
    return r == HelperRunner::Result::StartFailed ? 0 : 1;
}

int ModemUpkeep::CreateDialEntry()
{
    MonitorTraceText("==>CreateDialEntry");
    int status = -1;
    auto r = runner_.Run(DriverinstallPath(), {"1" + config_.DRV_PRODUCT}, folder_, 30, &status);
    MonitorTrace("<==CreateDialEntry: %s", HelperOutcome(r, status, 30, "dial-up entries written").c_str());
    return r == HelperRunner::Result::Ended ? 1 : 0;
}

// Returns 0 for a refused name or a failed write. It returns 1 when the entry matches, was
// rewritten, or was missing and left alone; with setup set, a missing entry is created and
// CreateDialEntry's result is returned instead.
int ModemUpkeep::CheckDialup(const std::string& name, const std::string& phone, int setup)
{
    if (!ras::IsValidEntryName(name)) {
        // Never created under a name that would leave the peers folder.
        MonitorTrace("CheckDialup: refused entry name \"%s\"", name.c_str());
        return 0;
    }
    std::string dir = PeersDir();
    auto entry = ras::ReadPeersEntry(dir, name);
    if (!entry) {
        if (setup) return CreateDialEntry();
        MonitorTrace("CheckDialup: entry %s missing, not created", name.c_str());
        return 1;  // nothing to read: left alone
    }
    if (entry->number.empty()) {
        MonitorTrace("CheckDialup: number of entry %s unreadable", name.c_str());
        return 1;
    }
    if (entry->number == phone) return 1;
    ras::PeersEntry changed = *entry;
    // The stored number is capped at 128 bytes.
    changed.number = phone.substr(0, 128);
    std::string error;
    std::vector<std::string> warnings;
    const bool written = ras::WritePeersEntry(dir, changed, &error, &warnings);
    // Warnings are logged whether or not the write succeeded.
    for (const std::string& w : warnings) MonitorTrace("CheckDialup: %s", w.c_str());
    if (!written) {
        MonitorTrace("CheckDialup: cannot set the number of %s: %s", name.c_str(), error.c_str());
        return 0;
    }
    MonitorTrace("CheckDialup: number of %s set", name.c_str());
    return 1;
}

// Reinstalls, and with DLsetup also rewrites the dial entries, in three cases: no record for the
// hardware ID, a record on a port other than the expected one, or a record on the expected port
// whose friendly name is gone. When the expected port cannot be found, a recorded modem is left
// alone.
void ModemUpkeep::AdaptModem(const ModemConfig& modem)
{
    auto attached = CheckModemExist(modem.HardwareID);
    if (!attached) {
        ReInstallModem(modem);
        if (modem.DLsetup) CreateDialEntry();
        return;
    }
    std::string expected = GetModemPort(modem);
    if (expected.empty()) return;
    if (*attached == expected) {
        if (IsModemLost(modem)) {
            ReInstallModem(modem);
            if (modem.DLsetup) CreateDialEntry();
        }
        return;
    }
    ReInstallModem(modem);
    if (modem.DLsetup) CreateDialEntry();
}

void ModemUpkeep::CheckAllModems()
{
    // Modems with AdaptPort 0 are skipped entirely, including their dial-up check.
    for (const auto& m : config_.modems) {
        if (!m.AdaptPort) continue;
        AdaptModem(m);
        CheckDialup(m.DLname, m.DLphone, m.DLsetup);
    }
}

bool ModemUpkeep::AllModemsHavePorts()
{
    // The ports are read once for all modems, and every configured modem counts here whatever its
    // AdaptPort value; an empty modem list gives true.
    auto ports = ports_();
    for (const auto& m : config_.modems) {
        if (monitor::GetModemPort(m, ports).empty()) return false;
    }
    return true;
}

}  // namespace monitor
