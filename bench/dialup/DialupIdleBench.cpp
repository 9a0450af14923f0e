// A connected, idle link: CPU time and wake-ups of the connection manager and
// its monitor per minute, beside the floor of a bare one-second thread tick
// (the monitor's own period). Time runs on a virtual clock, one minute per
// round; rounds alternate between the manager and the bare tick.
#include "Config.h"
#include "ConnectionManager.h"
#include "LumoDB.h"
#include "Spawn.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

double CpuMs()
{
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Counts wake-ups and lets the driver wait for the next one.
struct Ticks {
    std::mutex m;
    std::condition_variable cv;
    long n = 0;
    void Add()
    {
        std::lock_guard<std::mutex> l(m);
        ++n;
        cv.notify_all();
    }
    long Get()
    {
        std::lock_guard<std::mutex> l(m);
        return n;
    }
    bool WaitAbove(long v)
    {
        std::unique_lock<std::mutex> l(m);
        return cv.wait_for(l, 5s, [&] { return n > v; });
    }
};

// The floor: a thread with a one-second timer that does nothing else.
class BareTick : public CBaseThread {
public:
    BareTick(tessaly::Clock& c, Ticks& t) : ticks_(t) { SetClock(c); }
    ~BareTick() override
    {
        PostMessageA(tessaly::kWmQuit);
        Join();
    }
    void Arm() { SetTimer(1, 1000); }

protected:
    void OnThreadMessage(const tessaly::TThreadMessage& m) override
    {
        if (m.message == tessaly::kWmTimer) ticks_.Add();
    }

private:
    Ticks& ticks_;
};

struct Minute {
    double cpuMs;
    long wakeups;
};

// One virtual minute in one-second steps, each step waited for.
Minute RunMinute(tessaly::VirtualClock& clock, Ticks& ticks)
{
    const double cpu0 = CpuMs();
    const long w0 = ticks.Get();
    for (int s = 0; s < 60; ++s) {
        const long before = ticks.Get();
        clock.advance(1000ms);
        ticks.WaitAbove(before);
    }
    return {CpuMs() - cpu0, ticks.Get() - w0};
}

void BM_ConnectedIdleLinkPerMinute(benchmark::State& state)
{
    char pattern[] = "/tmp/kovra-dialbench.XXXXXX";
    if (!mkdtemp(pattern)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const std::string root = pattern;
    fs::create_directories(root + "/run");
    fs::create_directories(root + "/sys/class/net/ppp0/statistics");
    // The live link's process: a sleeper the manager's exit will end.
    auto link = kovra::sys::SpawnDetached("/bin/sleep", {"600"});
    if (!link.ok()) {
        state.SkipWithError("cannot start the link's stand-in process");
        return;
    }
    std::ofstream(root + "/run/ppp-Kovra.pid") << link.pid << "\nppp0\n";
    std::ofstream(root + "/sys/class/net/ppp0/statistics/rx_bytes") << 1000 << "\n";
    std::ofstream(root + "/sys/class/net/ppp0/statistics/tx_bytes") << 1000 << "\n";
    {
        CConfig c(CConfig::CONFIG_TYPE_INI, root + "/Config.ini");
        c.SetDialConnectionName("Kovra");
        c.SetRunFolder(root + "/run");
        c.SetSysfsRoot(root + "/sys");
        c.SetPppdPath("/nonexistent");
        c.SetEnableMonthWarning(1);
    }
    CConfig config(CConfig::CONFIG_TYPE_INI, root + "/Config.ini");
    CLumoDB db(root + "/LumoDb.mdb");

    tessaly::VirtualClock managerClock, floorClock;
    Ticks managerTicks, floorTicks;
    CConnectionManager::Options o;
    o.config = &config;
    o.db = &db;
    o.ownFiles = false;
    o.clock = &managerClock;
    auto manager = std::make_unique<CConnectionManager>(o);
    manager->UpdateConnStatus.connect([&](const std::string&, CConnectionManager::EConnStatusType t) {
        if (t == CConnectionManager::CONN_STATUS_UPDATE || t == CConnectionManager::CONN_STATUS_CONNECTED)
            managerTicks.Add();
    });
    manager->Start(nullptr);
    BareTick floor(floorClock, floorTicks);
    floor.Start();
    floor.Arm();
    managerClock.waitForWaiters(1);
    floorClock.waitForWaiters(1);

    std::vector<double> ratios;
    Minute lastManager{}, lastFloor{};
    for (auto _ : state) {
        const int rounds = 5;
        for (int r = 0; r < rounds; ++r) {
            lastManager = RunMinute(managerClock, managerTicks);
            lastFloor = RunMinute(floorClock, floorTicks);
            ratios.push_back(lastManager.cpuMs / std::max(lastFloor.cpuMs, 1e-3));
        }
    }
    std::sort(ratios.begin(), ratios.end());
    state.counters["cpu_ms_per_min"] = lastManager.cpuMs;
    state.counters["floor_cpu_ms_per_min"] = lastFloor.cpuMs;
    state.counters["wakeups_per_min"] = static_cast<double>(lastManager.wakeups);
    state.counters["floor_wakeups_per_min"] = static_cast<double>(lastFloor.wakeups);
    state.counters["median_cpu_ratio"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    // The exit hangs the link up, polling on the virtual clock: keep time moving.
    std::atomic<bool> done{false};
    std::thread mover([&] {
        while (!done) {
            managerClock.advance(100ms);
            std::this_thread::sleep_for(1ms);
        }
    });
    manager.reset();
    done = true;
    mover.join();
    std::error_code ec;
    fs::remove_all(root, ec);
}
BENCHMARK(BM_ConnectedIdleLinkPerMinute)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
