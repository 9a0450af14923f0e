// The live pppd links (<run>/ppp-<linkname>.pid) and their interface counters
// (<sysfs>/class/net/<if>/statistics/{rx,tx}_bytes).
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ras {

// pppd's link pid file: the pid on the first line and, once the interface is
// up, its name on the second.
struct PidFileContent {
    pid_t pid = 0;
    std::string interface;  // empty while the interface is not known
};

// Parses a pid file's text; nullopt when the first line is no positive pid or
// the second line is no valid interface name.
std::optional<PidFileContent> ParsePidFile(std::string_view text);

struct PppLink {
    std::string linkname;
    pid_t pid = 0;
    std::string interface;
    // When the process started (clock ticks after boot, /proc/<pid>/stat):
    // with the pid it names this process, not a later one under the same pid.
    unsigned long long startTicks = 0;
};

constexpr const char* kDefaultPppd = "/usr/sbin/pppd";

// The links whose pid file names a running pppd, sorted by name. The process
// counts only when it is pppd (named "pppd", or as the configured program
// pppdPath) and started no later than the pid file was written: a pid file
// that pppd left behind (killed with SIGKILL) may name an unrelated process
// that got the pid later. A missing run folder gives none; unreadable or
// malformed files are skipped.
std::vector<PppLink> EnumPppLinks(const std::string& runDir, const std::string& pppdPath = kDefaultPppd);

// The link of one link name, when it is live.
std::optional<PppLink> FindPppLink(const std::string& runDir, const std::string& linkname,
                                   const std::string& pppdPath = kDefaultPppd);

// True while the link's process runs: the same pid with the same start.
bool LinkProcessAlive(const PppLink& link);

// Sends the signal only while the link's process runs (LinkProcessAlive);
// false when it does not, and nothing is sent.
bool SignalLink(const PppLink& link, int signal);

// The pid file's path for a link name.
std::string PidFilePath(const std::string& runDir, const std::string& linkname);

// True while the process exists (also when it belongs to another user).
bool ProcessAlive(pid_t pid);

struct TrafficCounters {
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};

// Reads rx_bytes and tx_bytes of an interface. On failure nullopt and the
// reason in *error (missing interface, unreadable or malformed file).
std::optional<TrafficCounters> ReadTrafficCounters(const std::string& sysfsRoot, const std::string& interface,
                                                   std::string* error = nullptr);

// True when <sysfs>/class/net/<if> exists.
bool InterfaceExists(const std::string& sysfsRoot, const std::string& interface);

// True when the interface is up (IFF_UP in <sysfs>/class/net/<if>/flags):
// pppd brings its unit up when a network protocol (IPCP) has come up, with
// the addresses set; before that the unit exists but is down.
bool InterfaceUp(const std::string& sysfsRoot, const std::string& interface);

}  // namespace ras
