#include "PppLinks.h"

#include "PppLog.h"
#include "PppPeers.h"

#include "AtText.h"
#include "SmallFile.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>

namespace ras {
namespace {

// A sysfs attribute is at most a page; a pid file and /proc's stat line are shorter.
constexpr std::size_t kMaxSmallFile = 4096;

// Without blocking: a FIFO or device in the place of a counter, a pid file or
// a /proc entry must not hold the monitor.
std::optional<std::string> ReadSmall(const std::string& path) { return kovra::sys::ReadSmallFile(path, kMaxSmallFile); }

std::optional<std::uint64_t> ParseCounter(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    if (text.empty() || text.size() > 20) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

}  // namespace

std::optional<PidFileContent> ParsePidFile(std::string_view text)
{
    auto nl = text.find('\n');
    std::string_view first = text.substr(0, nl);
    std::string_view rest = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    while (!first.empty() && (first.back() == '\r' || first.back() == ' ')) first.remove_suffix(1);
    while (!first.empty() && first.front() == ' ') first.remove_prefix(1);
    if (first.empty() || first.size() > 10) return std::nullopt;
    long long pid = 0;
    for (char c : first) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    if (pid <= 0 || pid > 0x7fffffff) return std::nullopt;
    PidFileContent out;
    out.pid = static_cast<pid_t>(pid);
    auto nl2 = rest.find('\n');
    std::string_view second = rest.substr(0, nl2);
    while (!second.empty() && (second.back() == '\r' || second.back() == ' ')) second.remove_suffix(1);
    if (!second.empty()) {
        if (!IsValidInterfaceName(second)) return std::nullopt;
        out.interface = std::string(second);
    }
    return out;
}

std::string PidFilePath(const std::string& runDir, const std::string& linkname)
{
    return runDir + "/ppp-" + linkname + ".pid";
}

bool ProcessAlive(pid_t pid)
{
    if (pid <= 0) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

// The start of a process in clock ticks after boot (field 22 of
// /proc/<pid>/stat), and its name (/proc/<pid>/comm).
struct ProcessInfo {
    unsigned long long startTicks = 0;
    std::string name;
};

std::optional<ProcessInfo> ReadProcess(pid_t pid)
{
    if (pid <= 0) return std::nullopt;
    const std::string base = "/proc/" + std::to_string(pid);
    auto stat = ReadSmall(base + "/stat");
    auto comm = ReadSmall(base + "/comm");
    if (!stat || !comm) return std::nullopt;
    // "pid (name) state ppid ...": the name may hold spaces and parentheses.
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*stat).substr(close + 1);
    ProcessInfo info;
    int field = 2;
    std::size_t i = 0;
    while (i < rest.size()) {
        while (i < rest.size() && rest[i] == ' ') ++i;
        std::size_t j = rest.find(' ', i);
        if (j == std::string_view::npos) j = rest.size();
        ++field;
        if (field == 22) {
            auto v = ParseCounter(rest.substr(i, j - i));
            if (!v) return std::nullopt;
            info.startTicks = *v;
            break;
        }
        i = j;
    }
    if (field != 22) return std::nullopt;
    info.name = *comm;
    while (!info.name.empty() && (info.name.back() == '\n' || info.name.back() == ' ')) info.name.pop_back();
    return info;
}

// The base name as the kernel keeps it for a process (15 characters).
std::string CommName(const std::string& path)
{
    auto slash = path.find_last_of('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    return base.substr(0, 15);
}

// A start in ticks after boot as wall-clock time.
std::timespec StartAsRealTime(unsigned long long ticks)
{
    std::timespec real{}, boot{};
    ::clock_gettime(CLOCK_REALTIME, &real);
    ::clock_gettime(CLOCK_BOOTTIME, &boot);
    const long hz = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
    long double bootAt = (real.tv_sec - boot.tv_sec) + (real.tv_nsec - boot.tv_nsec) / 1e9L;
    long double at = bootAt + static_cast<long double>(ticks) / hz;
    std::timespec out{};
    out.tv_sec = static_cast<std::time_t>(at);
    out.tv_nsec = static_cast<long>((at - static_cast<long double>(out.tv_sec)) * 1e9L);
    return out;
}

}  // namespace

std::optional<PppLink> FindPppLink(const std::string& runDir, const std::string& linkname, const std::string& pppdPath)
{
    if (!IsValidEntryName(linkname)) return std::nullopt;
    const std::string path = PidFilePath(runDir, linkname);
    // pppd writes its pid file itself: a link there is not its.
    struct stat st {};
    kovra::sys::ReadOptions options;
    options.followLinks = false;
    options.info = &st;
    std::string text;
    if (kovra::sys::ReadSmallFile(path, kMaxSmallFile, &text, options) != kovra::sys::FileRead::Ok) return std::nullopt;
    auto content = ParsePidFile(text);
    if (!content || !ProcessAlive(content->pid)) return std::nullopt;
    auto info = ReadProcess(content->pid);
    if (!info || (info->name != "pppd" && info->name != CommName(pppdPath))) return std::nullopt;
    // Started after the pid file was written: the pid was given to another
    // process after the pppd that wrote the file had gone. One second of
    // leeway for the tick resolution and the clocks' conversion.
    const std::timespec started = StartAsRealTime(info->startTicks);
    if (started.tv_sec > st.st_mtim.tv_sec + 1 ||
        (started.tv_sec == st.st_mtim.tv_sec + 1 && started.tv_nsec > st.st_mtim.tv_nsec))
        return std::nullopt;
    return PppLink{linkname, content->pid, content->interface, info->startTicks};
}

std::vector<PppLink> EnumPppLinks(const std::string& runDir, const std::string& pppdPath)
{
    std::vector<PppLink> links;
    DIR* dir = ::opendir(runDir.c_str());
    if (!dir) return links;
    while (dirent* de = ::readdir(dir)) {
        std::string_view name = de->d_name;
        if (name.size() <= 8 || name.substr(0, 4) != "ppp-" || name.substr(name.size() - 4) != ".pid") continue;
        std::string linkname(name.substr(4, name.size() - 8));
        if (auto link = FindPppLink(runDir, linkname, pppdPath)) links.push_back(std::move(*link));
    }
    ::closedir(dir);
    std::sort(links.begin(), links.end(), [](const PppLink& a, const PppLink& b) { return a.linkname < b.linkname; });
    return links;
}

bool LinkProcessAlive(const PppLink& link)
{
    if (!ProcessAlive(link.pid)) return false;
    auto info = ReadProcess(link.pid);
    return info && info->startTicks == link.startTicks;
}

bool SignalLink(const PppLink& link, int signal)
{
    if (!LinkProcessAlive(link)) return false;
    return ::kill(link.pid, signal) == 0;
}

bool InterfaceUp(const std::string& sysfsRoot, const std::string& interface)
{
    if (!IsValidInterfaceName(interface)) return false;
    auto text = ReadSmall(sysfsRoot + "/class/net/" + interface + "/flags");
    if (!text) return false;
    std::string_view t = *text;
    while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
    if (t.size() < 3 || t.size() > 18 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X')) return false;
    unsigned long long flags = 0;
    for (char c : t.substr(2)) {
        const int d = attext::hexValue(c);
        if (d < 0) return false;
        flags = flags * 16 + static_cast<unsigned>(d);
    }
    return (flags & 0x1) != 0;  // IFF_UP
}

bool InterfaceExists(const std::string& sysfsRoot, const std::string& interface)
{
    if (!IsValidInterfaceName(interface)) return false;
    struct stat st {};
    return ::stat((sysfsRoot + "/class/net/" + interface).c_str(), &st) == 0;
}

std::optional<TrafficCounters> ReadTrafficCounters(const std::string& sysfsRoot, const std::string& interface,
                                                   std::string* error)
{
    auto fail = [&](std::string why) -> std::optional<TrafficCounters> {
        if (error) *error = std::move(why);
        return std::nullopt;
    };
    if (!IsValidInterfaceName(interface)) return fail("invalid interface name");
    const std::string base = sysfsRoot + "/class/net/" + interface + "/statistics/";
    TrafficCounters out;
    for (auto [file, dest] : {std::pair{"rx_bytes", &out.received}, std::pair{"tx_bytes", &out.sent}}) {
        auto text = ReadSmall(base + file);
        if (!text) return fail("cannot read " + base + file);
        auto v = ParseCounter(*text);
        if (!v) return fail("malformed counter in " + base + file);
        *dest = *v;
    }
    return out;
}

}  // namespace ras
