/*
 * Turns the helper's single argument into a request and carries it out. ParseDriverInstallArgument
 * matches the argument against the configuration's DRV_PRODUCT suffix and each modem's InstallCMD
 * prefix. RunDriverInstall then either records one modem against a present port in the registry,
 * or writes a pppd peers entry for every modem with DLsetup. The udev functions stand apart from
 * the request: they list the rule folders in precedence order and check whether the first file of
 * the rule's name among them is a non-empty regular file.
 */
#include "DriverInstall.h"

#include "AtText.h"
#include "ModemUpkeep.h"
#include "PppPeers.h"
#include "Registry.h"

#include <sys/stat.h>
#include <cstdlib>

namespace monitor {

DriverInstallRequest ParseDriverInstallArgument(const std::string& argument, const MonitorConfig& config)
{
    DriverInstallRequest r;
    const std::string& product = config.DRV_PRODUCT;
    // Without the product suffix the request stays Invalid; with product "P", for example, "M07P"
    // leaves rest "M07".
    if (argument.size() < product.size() ||
        argument.compare(argument.size() - product.size(), product.size(), product) != 0)
        return r;
    std::string rest = argument.substr(0, argument.size() - product.size());
    // Only a rest of exactly "1" asks for the dial-up entries; "01" or "1x" fall through to the
    // modem prefixes.
    if (rest == "1") {
        r.kind = DriverInstallRequest::Kind::DialEntries;
        return r;
    }
    for (const auto& m : config.modems) {
        // Modems are tried in configuration order, and the first whose InstallCMD prefixes rest
        // with 2 to 6 decimal digits after it wins. The 6-digit limit keeps std::stoi within int
        // range. With InstallCMD "M", rest "M07" gives digits "07" and port 7.
        if (m.InstallCMD.empty() || rest.size() <= m.InstallCMD.size() ||
            rest.compare(0, m.InstallCMD.size(), m.InstallCMD) != 0)
            continue;
        std::string digits = rest.substr(m.InstallCMD.size());
        if (digits.size() < 2 || digits.size() > 6 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        r.kind = DriverInstallRequest::Kind::Modem;
        r.modem = &m;
        r.portNumber = std::stoi(digits);
        return r;
    }
    return r;
}

int RunDriverInstall(const DriverInstallRequest& request, const MonitorConfig& config,
                     const std::vector<PortDevice>& ports, kovra::sys::Registry& registry, const std::string& peersDir,
                     std::vector<std::string>* log)
{
    auto note = [&](const std::string& text) {
        if (log) log->push_back(text);
    };
    switch (request.kind) {
    case DriverInstallRequest::Kind::Invalid: note("unknown request"); return 1;
    case DriverInstallRequest::Kind::Modem: {
        const ModemConfig& m = *request.modem;
        std::string port;
        // There is no break, so when several ports match the last one in the list is used. The
        // description is lowercased before PsPortDesc is searched for in it.
        for (const auto& p : ports) {
            if (PortDiscovery::portNumber(p.portName) == request.portNumber &&
                attext::toLower(p.description).find(m.PsPortDesc) != std::string::npos)
                port = p.portName;
        }
        if (port.empty()) {
            note("no port numbered " + std::to_string(request.portNumber) + " for " + m.ModemName);
            return 1;
        }
        if (!RecordModem(registry, config.MODEM_CLASS_GUID, m.HardwareID, port, m.ModemName)) {
            note("cannot record the modem " + m.ModemName);
            return 1;
        }
        note("modem " + m.ModemName + " on " + port);
        return 0;
    }
    case DriverInstallRequest::Kind::DialEntries: break;
    }
    // A failing entry sets rc to 1, but the remaining modems are still written, so one bad entry
    // does not stop the others.
    int rc = 0;
    for (const auto& m : config.modems) {
        if (!m.DLsetup) continue;
        std::string port = GetModemPort(m, ports);
        if (port.empty()) {
            note("no port for the entry " + m.DLname);
            rc = 1;
            continue;
        }
        ras::PeersEntry e;
        e.entry = m.DLname;
        e.device = port;
        e.number = m.DLphone;
        std::string error;
        std::vector<std::string> warnings;
        const bool written = ras::WritePeersEntry(peersDir, e, &error, &warnings);
        for (const std::string& w : warnings) note("entry " + m.DLname + ": " + w);
        if (!written) {
            note("entry " + m.DLname + ": " + error);
            rc = 1;
            continue;
        }
        note("entry " + m.DLname + " on " + port);
    }
    return rc;
}

std::string CardUdevRuleName() { return KOVRA_UDEV_RULE; }

std::vector<std::string> UdevRuleFolders()
{
    const char* given = std::getenv("KOVRA_UDEV_RULES_DIRS");
    if (!given || !*given)
        return {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                "/lib/udev/rules.d"};
    std::vector<std::string> folders;
    std::string list = given;
    std::size_t start = 0;
    // Empty pieces are skipped, so "a::b:" gives {"a", "b"}. The start index passes the end only
    // after the last piece, which ends the loop.
    while (start <= list.size()) {
        std::size_t end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) folders.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return folders;
}

bool UdevRuleInstalled(const std::vector<std::string>& folders, const std::string& name)
{
    for (const auto& folder : folders) {
        std::string path = folder + "/" + name;
        struct stat st {};
        // lstat sees any entry, even a link whose target is gone. The first folder holding the
        // name decides, and later folders are never looked at.
        if (::lstat(path.c_str(), &st) != 0) continue;
        // The first file of the name is the one udev reads (a link is followed).
        if (::stat(path.c_str(), &st) != 0) return false;
        return S_ISREG(st.st_mode) && st.st_size > 0;
    }
    return false;
}

}  // namespace monitor
