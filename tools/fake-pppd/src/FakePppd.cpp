// A stand-in for pppd in tests and demos, in the real pppd's order.
//
// Takes pppd's command line (`fake-pppd call <entry> nodetach logfd 2`, or
// `file <peers file>` in place of `call <entry>`), reads the peers file, then
// follows the scenario named by the environment variable FAKE_PPPD_SCENARIO.
// Scenario lines ('#' comments):
//   peers <dir>        peers folder for "call" (default /etc/ppp/peers)
//   run <dir>          run folder for ppp-<linkname>.pid (default /var/run)
//   sysfs <dir>        sysfs root for class/net/<if> (default /sys)
//   argv <file>        the command line is recorded there, one argument a line
//   ignore-term        SIGTERM does nothing (SIGKILL still ends it)
//   counters <rx> <tx> initial byte counters (default 0 0)
//   grow <rx> <tx>     while IPCP is up, add these bytes every second
//   ip-down <ms>       the ip-down script, started when IPCP goes down, runs
//                      this long; pppd waits for it (at most 5 s, its
//                      child-timeout) after the link has ended, then exits.
//                      A script that runs to its end (not cut short by a
//                      signal to pppd, which ends the wait and the script)
//                      leaves the file "ip-down.done" in the run folder, as
//                      Debian's ip-down.d puts back what ip-up changed.
//   log <ms> <text>    after <ms> ms print <text> (pppd's log line); "{user}"
//                      in it stands for the name pppd authenticates with: the
//                      peers file's "user", else its "name", else the host's
//                      name (as pppd 2.4.9 chooses it), written as it is (pppd
//                      escapes quotes, backslashes, control characters and
//                      non-ASCII bytes: scenarios are for plain names)
//   exit <ms> <code>   after <ms> ms end with the exit status
//   wait               stay until a signal ends it
// With FAKE_PPPD_ROOT set, peers, run, sysfs and argv default to the folders
// "peers", "run", "sys" and the file "argv" under it.
//
// As pppd 2.4.9 does: the link's pid file (when the peers file has a
// linkname) is written at the start with the pid alone, before the connect
// script; the line "Using interface pppN" makes the interface (its counters,
// and flags without IFF_UP) and writes the interface's name into the pid
// file; "local  IP address" is IPCP up: the interface is up (flags with
// IFF_UP and IFF_RUNNING). SIGTERM while the connect script runs (before
// "Serial connection established.") kills the script: "Child process ...
// terminated with signal 15", "Connect script failed", exit 8. SIGTERM later:
// "Terminating on signal 15", the connect time and byte counts when IPCP was
// up (the bytes since IPCP came up, 32 bits wide: pppd 2.4 resets its link
// statistics there and prints them with %u), "Connection terminated.", exit 5.
// "Connection terminated." removes the pid file (pppd's link_terminated does,
// before the ppp unit goes); then pppd waits for its scripts (ip-down) and
// exits, the interface going with it. A signal during that wait ends the wait
// (pppd's handle_events logs it and sets kill_link, which ends the child
// wait): exit 5. SIGINT is logged as "Terminating on signal 2", SIGHUP as
// "Hangup (SIGHUP)". Every end removes the pid file and the interface.
#include "SmallFile.h"

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::atomic<int> g_signal{0};

void OnTerm(int sig) { g_signal = sig; }

// The line pppd logs for a signal that ends it.
std::string SignalLine(int sig)
{
    if (sig == SIGHUP) return "Hangup (SIGHUP)";
    return "Terminating on signal " + std::to_string(sig);
}

struct Step {
    enum Kind { Log, Exit, Wait } kind;
    long ms = 0;
    std::string text;
    int code = 0;
};

struct Scenario {
    std::string peers = "/etc/ppp/peers";
    std::string run = "/var/run";
    std::string sysfs = "/sys";
    std::string argvFile;
    bool ignoreTerm = false;
    long ipDownMs = 0;
    unsigned long long rx = 0, tx = 0, growRx = 0, growTx = 0;
    std::vector<Step> steps;
};

void Say(const std::string& line)
{
    std::string s = line + "\n";
    ssize_t r = ::write(2, s.data(), s.size());
    (void)r;
}

bool LoadScenario(const char* path, Scenario& sc)
{
    std::ifstream in(path);
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string word;
        if (!(ls >> word) || word[0] == '#') continue;
        auto restOf = [&] {
            std::string rest;
            std::getline(ls, rest);
            if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
            return rest;
        };
        if (word == "peers")
            ls >> sc.peers;
        else if (word == "run")
            ls >> sc.run;
        else if (word == "sysfs")
            ls >> sc.sysfs;
        else if (word == "argv")
            ls >> sc.argvFile;
        else if (word == "ignore-term")
            sc.ignoreTerm = true;
        else if (word == "counters")
            ls >> sc.rx >> sc.tx;
        else if (word == "grow")
            ls >> sc.growRx >> sc.growTx;
        else if (word == "ip-down")
            ls >> sc.ipDownMs;
        else if (word == "log") {
            Step s{Step::Log, 0, {}, 0};
            ls >> s.ms;
            s.text = restOf();
            sc.steps.push_back(s);
        } else if (word == "exit") {
            Step s{Step::Exit, 0, {}, 0};
            ls >> s.ms >> s.code;
            sc.steps.push_back(s);
        } else if (word == "wait") {
            sc.steps.push_back(Step{Step::Wait, 0, {}, 0});
        }
    }
    return true;
}

// The value of an option of a peers file (the last given, as pppd takes it;
// empty when it has none).
std::string OptionValue(const std::string& text, const std::string& option, bool* given = nullptr)
{
    if (given) *given = false;
    std::string value;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string w;
        if (!(ls >> w) || w != option) continue;
        if (given) *given = true;
        std::string rest;
        std::getline(ls, rest);
        auto b = rest.find_first_not_of(" \t");
        if (b == std::string::npos) continue;
        rest = rest.substr(b);
        if (!rest.empty() && rest.front() == '"') {
            std::string out;
            for (std::size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                out += rest[i];
            }
            value = out;
        } else {
            value = rest.substr(0, rest.find_first_of(" \t"));
        }
    }
    return value;
}

// The connect line's command (for the message of a killed connect script).
std::string ConnectCommand(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string w;
        if (ls >> w && w == "connect") {
            std::string rest;
            std::getline(ls, rest);
            auto b = rest.find('"');
            auto e = rest.rfind('"');
            if (b != std::string::npos && e > b) return rest.substr(b + 1, e - b - 1);
            return rest;
        }
    }
    return "/usr/sbin/chat";
}

struct Link {
    Scenario* sc = nullptr;
    std::string pidFile;    // empty without a linkname
    std::string connect;    // the connect script's command
    std::string interface;  // set by "Using interface"
    bool serial = false;    // the connect script has finished
    bool up = false;        // IPCP is up
    bool wasUp = false;     // IPCP was up: ip-down runs when it goes down
    bool ended = false;     // "Connection terminated."
    std::chrono::steady_clock::time_point since;
    unsigned long long rxAtUp = 0, txAtUp = 0;  // the counters when IPCP came up

    std::string NetDir() const { return sc->sysfs + "/class/net/" + interface; }
    std::string StatsDir() const { return NetDir() + "/statistics"; }
    void WriteCounter(const char* name, unsigned long long v) { std::ofstream(StatsDir() + "/" + name) << v << "\n"; }
    // pppd has its byte counts from the kernel, not from these files: what a
    // test puts in their place (a FIFO) holds nothing up.
    unsigned long long ReadCounter(const char* name)
    {
        const auto text = kovra::sys::ReadSmallFile(StatsDir() + "/" + name, 64);
        return text ? std::strtoull(text->c_str(), nullptr, 10) : 0;
    }
    void WriteFlags(unsigned flags)
    {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x\n", flags);
        std::ofstream(NetDir() + "/flags") << buf;
    }
    void WritePidFile()
    {
        if (pidFile.empty()) return;
        std::error_code ec;
        fs::create_directories(sc->run, ec);
        std::string content = std::to_string(::getpid()) + "\n";
        if (!interface.empty()) content += interface + "\n";
        std::string tmp = pidFile + ".tmp";
        std::ofstream(tmp) << content;
        fs::rename(tmp, pidFile, ec);
    }
    // "Using interface pppN": the unit exists, not yet up.
    void MakeInterface(const std::string& name)
    {
        interface = name;
        std::error_code ec;
        fs::create_directories(StatsDir(), ec);
        WriteCounter("rx_bytes", sc->rx);
        WriteCounter("tx_bytes", sc->tx);
        WriteFlags(0x1090);  // IFF_POINTOPOINT | IFF_NOARP | IFF_MULTICAST
        WritePidFile();
    }
    // IPCP up: the interface is brought up.
    void Up()
    {
        if (up) return;
        if (!interface.empty()) {
            WriteFlags(0x10d1);  // ... | IFF_UP | IFF_RUNNING
            rxAtUp = ReadCounter("rx_bytes");
            txAtUp = ReadCounter("tx_bytes");
        }
        up = true;
        wasUp = true;
        since = std::chrono::steady_clock::now();
    }
    void Grow()
    {
        if (!up || interface.empty() || (sc->growRx == 0 && sc->growTx == 0)) return;
        WriteCounter("rx_bytes", ReadCounter("rx_bytes") + sc->growRx);
        WriteCounter("tx_bytes", ReadCounter("tx_bytes") + sc->growTx);
    }
    // "Connection terminated.": the pid file goes at once.
    void Ended()
    {
        std::error_code ec;
        if (!pidFile.empty()) fs::remove(pidFile, ec);
        up = false;
        ended = true;
    }
    void Down()
    {
        std::error_code ec;
        if (!pidFile.empty()) fs::remove(pidFile, ec);
        if (!interface.empty()) fs::remove_all(NetDir(), ec);
        up = false;
    }
};

// After the link has ended: pppd waits for the ip-down script (bounded by
// its child-timeout of 5 s); SIGTERM ends the wait.
[[noreturn]] void Exit(Link& link, int code)
{
    if (link.wasUp && link.sc->ipDownMs > 0) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(link.sc->ipDownMs, 5000L));
        bool cut = false;
        while (std::chrono::steady_clock::now() < end) {
            if (int sig = g_signal.exchange(0); sig && !link.sc->ignoreTerm) {
                Say(SignalLine(sig));
                code = 5;
                cut = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!cut && link.sc->ipDownMs <= 5000) std::ofstream(link.sc->run + "/ip-down.done") << "done\n";
    }
    link.Down();
    std::exit(code);
}

[[noreturn]] void Terminate(Link& link, int sig)
{
    if (link.ended) {
        // Waiting for its scripts already: it stops waiting.
        Say(SignalLine(sig));
        link.Down();
        std::exit(5);
    }
    if (!link.serial) {
        // The signal goes to the connect script too, which dies of it.
        Say("Child process " + link.connect + " (pid " + std::to_string(::getpid() + 1) + ") terminated with signal " +
            std::to_string(sig));
        Say("Connect script failed");
        link.Down();
        std::exit(8);
    }
    Say(SignalLine(sig));
    if (link.up) {
        double minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - link.since).count() / 60.0;
        char buf[128];
        std::snprintf(buf, sizeof buf, "Connect time %.1f minutes.", minutes);
        Say(buf);
        unsigned long long rx = link.interface.empty() ? 0 : link.ReadCounter("rx_bytes") - link.rxAtUp;
        unsigned long long tx = link.interface.empty() ? 0 : link.ReadCounter("tx_bytes") - link.txAtUp;
        Say("Sent " + std::to_string(static_cast<std::uint32_t>(tx)) + " bytes, received " +
            std::to_string(static_cast<std::uint32_t>(rx)) + " bytes.");
    }
    Say("Connection terminated.");
    link.Ended();
    Exit(link, 5);
}

// Sleeps ms milliseconds, ending early on SIGTERM (unless ignored); grows the
// counters once a second while up.
void Pause(Link& link, long ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    auto nextGrow = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        if (int sig = g_signal.exchange(0); sig && !link.sc->ignoreTerm) Terminate(link, sig);
        auto now = std::chrono::steady_clock::now();
        if (now >= nextGrow) {
            link.Grow();
            nextGrow += std::chrono::seconds(1);
        }
        if (ms >= 0 && now >= end) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

}  // namespace

int main(int argc, char** argv)
{
    struct sigaction sa {};
    sa.sa_handler = OnTerm;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);

    Scenario sc;
    if (const char* root = std::getenv("FAKE_PPPD_ROOT")) {
        sc.peers = std::string(root) + "/peers";
        sc.run = std::string(root) + "/run";
        sc.sysfs = std::string(root) + "/sys";
        sc.argvFile = std::string(root) + "/argv";
    }
    const char* scenarioPath = std::getenv("FAKE_PPPD_SCENARIO");
    if (!scenarioPath || !LoadScenario(scenarioPath, sc)) {
        Say("fake-pppd: no scenario (set FAKE_PPPD_SCENARIO)");
        return 1;
    }
    if (!sc.argvFile.empty()) {
        std::ofstream out(sc.argvFile);
        for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
    }
    // "call <entry>" reads <peers>/<entry>; "file <path>" reads the path.
    std::string entry, file;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "call") == 0)
            entry = argv[i + 1];
        else if (std::strcmp(argv[i], "file") == 0)
            file = argv[i + 1];
    }
    std::string peersPath;
    if (!file.empty()) {
        peersPath = file;
    } else {
        if (entry.empty() || entry.find('/') != std::string::npos || entry == "." || entry == "..") {
            Say("pppd: call option value may not contain .. or start with /");
            return 2;
        }
        peersPath = sc.peers + "/" + entry;
    }
    std::ifstream peers(peersPath);
    if (!peers) {
        Say("pppd: Can't open options file " + peersPath + ": " + std::strerror(errno));
        return 2;
    }
    std::stringstream text;
    text << peers.rdbuf();

    Link link;
    link.sc = &sc;
    link.connect = ConnectCommand(text.str());
    const std::string linkname = OptionValue(text.str(), "linkname");
    // pppd's user: "user", else "name", else the host's name.
    bool explicitUser = false;
    std::string user = OptionValue(text.str(), "user", &explicitUser);
    if (!explicitUser) user = OptionValue(text.str(), "name");
    if (user.empty() && !explicitUser) {
        char host[256] = {};
        if (::gethostname(host, sizeof host - 1) == 0) user = host;
    }
    for (Step& s : sc.steps) {
        for (std::size_t p = s.text.find("{user}"); p != std::string::npos; p = s.text.find("{user}", p + user.size()))
            s.text.replace(p, 6, user);
    }
    if (!linkname.empty()) link.pidFile = sc.run + "/ppp-" + linkname + ".pid";
    // The pid file is written once the options are accepted, before the
    // connect script; "pppd: " lines are the option check's complaints.
    bool started = false;
    for (const Step& s : sc.steps) {
        const bool optionError = s.kind == Step::Log && s.text.rfind("pppd: ", 0) == 0;
        if (!started && !optionError && s.kind != Step::Exit) {
            link.WritePidFile();
            started = true;
        }
        switch (s.kind) {
        case Step::Log:
            Pause(link, s.ms);
            if (s.text == "Serial connection established.") link.serial = true;
            if (s.text.rfind("Using interface ", 0) == 0) link.MakeInterface(s.text.substr(16));
            if (s.text.rfind("local  IP address", 0) == 0) link.Up();
            // Complaints about options name pppd as it was started.
            Say(optionError ? std::string(argv[0]) + s.text.substr(4) : s.text);
            if (s.text == "Connection terminated.") link.Ended();
            break;
        case Step::Exit: Pause(link, s.ms); Exit(link, s.code);
        case Step::Wait: Pause(link, -1); break;
        }
    }
    if (!started) link.WritePidFile();
    Pause(link, -1);
    return 0;
}
