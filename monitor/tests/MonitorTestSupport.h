// Shared pieces of the monitor tests: a temporary folder, a clock whose waits
// pass at once, a fake machine, and the configuration text.
#pragma once

#include "Clock.h"
#include "DeviceInventory.h"
#include "MonitorConfig.h"
#include "MonitorSystem.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace monitor::test {

class TempDir {
public:
    TempDir()
    {
        char pattern[] = "/tmp/kovra-monitor-test.XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void WriteText(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every wait ends at once: the time moves on by the wait's length unless the
// predicate already holds. For single-threaded runs of the steps.
class SteppingClock final : public tessaly::Clock {
public:
    time_point now() const override { return start_ + std::chrono::milliseconds(elapsed_.load()); }
    void sleepFor(duration d) override { elapsed_ += d.count(); }
    bool waitFor(std::unique_lock<std::mutex>&, std::condition_variable&, duration d,
                 const std::function<bool()>& pred) override
    {
        if (pred()) return true;
        elapsed_ += d.count();
        return pred();
    }
    bool waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                   const std::function<bool()>& pred) override
    {
        auto d = std::chrono::duration_cast<duration>(deadline - now());
        return waitFor(lock, cv, d.count() > 0 ? d : duration(0), pred);
    }
    long long elapsedMs() const { return elapsed_.load(); }

private:
    time_point start_ = std::chrono::steady_clock::time_point(std::chrono::hours(1));
    std::atomic<long long> elapsed_{0};
};

// A machine whose processes, drive and helper programs are scripted.
class FakeSystem : public MonitorSystem {
public:
    struct Started {
        std::string program;
        std::vector<std::string> args;
        std::string folder;
        bool detached = false;
    };

    std::vector<ProcessInfo> processes;
    std::vector<pid_t> terminated;
    int ejectRounds = 0;
    // Called on each eject round (1, 2, ...); returns what the eject ioctl returns.
    std::function<bool(int round)> onEject = [](int) { return true; };
    std::vector<Started> started;  // read from another thread: StartedCount() first
    std::vector<pid_t> killed;
    // How many polls a started program runs before it ends (-1: never).
    int runsForPolls = 0;
    // The exit status a started program ends with.
    int exitStatus = 0;
    bool startFails = false;

    std::vector<ProcessInfo> Processes() override { return processes; }
    bool Terminate(pid_t pid) override
    {
        terminated.push_back(pid);
        return true;
    }
    bool Eject(const std::string& devNode, const std::string& mountPoint) override
    {
        lastEjectNode = devNode;
        return onEject(++ejectRounds);
    }
    pid_t Start(const std::string& program, const std::vector<std::string>& args, const std::string& folder) override
    {
        if (startFails) return -1;
        pid_t pid;
        {
            std::lock_guard<std::mutex> lock(startedMutex);
            started.push_back({program, args, folder, false});
            pid = 1000 + static_cast<pid_t>(started.size());
        }
        polls[pid] = 0;
        return pid;
    }
    std::optional<int> Poll(pid_t pid) override
    {
        int& n = polls[pid];
        if (runsForPolls >= 0 && n >= runsForPolls) return exitStatus;
        ++n;
        return std::nullopt;
    }
    void Kill(pid_t pid) override { killed.push_back(pid); }
    bool StartDetached(const std::string& program, const std::vector<std::string>& args,
                       const std::string& folder) override
    {
        std::lock_guard<std::mutex> lock(startedMutex);
        started.push_back({program, args, folder, true});
        return true;
    }

    // The programs started so far, as the thread that starts them left them.
    std::size_t StartedCount() const
    {
        std::lock_guard<std::mutex> lock(startedMutex);
        return started.size();
    }

    std::string lastEjectNode;
    std::map<pid_t, int> polls;
    mutable std::mutex startedMutex;
};

// KovraMonitor.ini as the tests use it; `extra` lines are added to [AUTORUN]
// and `replace` pairs change lines.
inline std::string ConfigText(const std::vector<std::pair<std::string, std::string>>& replace = {})
{
    std::string text = R"([Service]
Name=KovraMonitorService
Log=1
LogFile=KovraMonitor.log
MonitorMutex=KovraMonitor_Mutex
KovraMutex=Global\TOLVEX.Qel8810.KOVRA
KovraTitle=Kovra
KovraDir=SOFTWARE\Tolvex\Kovra
[HardWare]
USB_VID_PID=VID_2F12&PID_0700
SERIAL_VID_PID=VID_2F12&PID_0710
USB_CLASS_GUID=36FC9E60-C465-11CF-8056-444553540000
SERIAL_CLASS_GUID=4D36E978-E325-11CE-BFC1-08002BE10318
InfFile=Kessvor.inf
MAX_COM_PORTS=3
CDVolume=TolvexMobile
DRV_PRODUCT=TolvexMobile
[AUTORUN]
CDFile=AutoRun
CDFileDelay=3000
AutoRun=1
[Modem]
MODEM_CLASS_GUID=4D36E96D-E325-11CE-BFC1-08002BE10318
ModemReg=SYSTEM\x
COUNT=1
Elapse=30000
[Modem1]
PsPortDesc=TolvexMobile Wireless Device
PsPortIndex=1
ModemName=TolvexMobile Wireless Modem
HardwareID=TOLVEX\qel8820_modem
InstallCMD=0
AdaptPort=1
DLsetup=1
DLname=Qel8820 TD-SCDMA
DLphone=*98*1#
)";
    for (const auto& [from, to] : replace) {
        auto pos = text.find(from);
        if (pos != std::string::npos) text.replace(pos, from.size(), to);
    }
    return text;
}

}  // namespace monitor::test
