// Wake-ups of an idle KovraMonitor (no card, device events from a scripted
// stream, so neither udev nor a scan timer) against a program whose only
// timer is the modem check period. A wake-up is a context switch of any of
// the process's threads (/proc/<pid>/task/*/status), counted over a window
// after the program has settled. Rounds alternate monitor and baseline; the
// counters give wake-ups per minute of each and the median ratio.
#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kWindowSeconds = 60;
constexpr int kSettleSeconds = 3;

long long ContextSwitches(pid_t pid)
{
    long long total = 0;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(tasks.c_str());
    if (!d) return -1;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream status(tasks + "/" + e->d_name + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::atoll(line.substr(line.find(':') + 1).c_str());
        }
    }
    closedir(d);
    return total;
}

std::string MonitorFolder()
{
    static std::string folder;
    if (!folder.empty()) return folder;
    char pattern[] = "/tmp/kovra-bench-monitor.XXXXXX";
    folder = mkdtemp(pattern);
    fs::create_directories(folder + "/drivers");
    fs::create_directories(folder + "/sys/class/tty");
    fs::create_directories(folder + "/runtime");
    fs::permissions(folder + "/runtime", fs::perms::owner_all);
    fs::copy_file(KOVRA_MONITOR_BINARY, folder + "/drivers/KovraMonitor");
    for (const auto& e : fs::directory_iterator(KOVRA_PROGRAM_DIR)) {
        if (e.path().extension() == ".so") fs::copy_file(e.path(), folder + "/" + e.path().filename().string());
    }
    fs::copy_file(KOVRA_MONITOR_INI, folder + "/drivers/KovraMonitor.ini");
    return folder;
}

pid_t Start(const std::string& program)
{
    std::string folder = MonitorFolder();
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("XDG_RUNTIME_DIR", (folder + "/runtime").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
        setenv("KOVRA_SYSFS_ROOT", (folder + "/sys").c_str(), 1);
        setenv("KOVRA_DEV_ROOT", (folder + "/dev").c_str(), 1);
        setenv("KOVRA_DEVICE_EVENTS", (folder + "/events").c_str(), 1);
        setenv("KOVRA_TRACE", "0", 1);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

long long MeasureIdle(const std::string& program)
{
    pid_t pid = Start(program);
    std::this_thread::sleep_for(std::chrono::seconds(kSettleSeconds));
    long long before = ContextSwitches(pid);
    std::this_thread::sleep_for(std::chrono::seconds(kWindowSeconds));
    long long after = ContextSwitches(pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return (before < 0 || after < 0) ? -1 : after - before;
}

void BM_IdleMonitorWakeups(benchmark::State& state)
{
    std::vector<double> monitor, baseline, ratios;
    for (auto _ : state) {
        long long m = MeasureIdle(MonitorFolder() + "/drivers/KovraMonitor");
        long long b = MeasureIdle(KOVRA_IDLE_TIMER);
        double perMinute = 60.0 / kWindowSeconds;
        monitor.push_back(m * perMinute);
        baseline.push_back(b * perMinute);
        ratios.push_back(static_cast<double>(m) / static_cast<double>(std::max(b, 1LL)));
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["monitor_per_min"] = median(monitor);
    state.counters["baseline_per_min"] = median(baseline);
    state.counters["check_period_per_min"] = 60.0 / 30.1;
    state.counters["median_ratio"] = median(ratios);
}
BENCHMARK(BM_IdleMonitorWakeups)->Iterations(3)->Unit(benchmark::kSecond);

}  // namespace
