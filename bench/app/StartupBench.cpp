// The main program Kovra against a minimal Qt Widgets program with one window,
// alternating round by round in one run (offscreen platform):
//   - start to window shown;
//   - resident memory (RSS and PSS) once idle; Kovra is registered with the
//     card emulator behind a fake sysfs tree;
//   - CPU time of the main thread over an idle stretch (per minute), which
//     covers Kovra's 10 s signal poll; the minimal program then runs a timer
//     at the same period whose handler does nothing (the poll's own wake-up
//     is what an idle Kovra may cost), and the CPU is also printed as Kovra's
//     milliseconds per minute.
// Each figure is printed as the median of Kovra / minimal Qt over the rounds,
// against three minimal programs: a blank window, Qt's hello world (a label
// with a line of text, which loads the font and text-shaping libraries that
// every window with text uses and a blank one never touches), and Kovra's
// own first window built with plain Qt and nothing else of the program (its
// menus, toolbar, launch page and status bar; no plug-in, card, store or
// monitor). Each shows its window as Kovra does (show, then a synchronous
// repaint) and says so at once.
// The start is sampled more often than the idle stretch allows: each round
// first starts the four programs in turn KOVRA_BENCH_STARTS times (default
// 6; each start ends once the window is shown, Kovra with a card emulator of
// its own, as at a user's first start), then measures each once more through
// the idle stretch; every alternation gives one start ratio.
// KOVRA_BENCH_ROUNDS (default 5) and KOVRA_BENCH_IDLE_S (default 30: three
// poll periods, so both programs wake as often in every stretch) set the
// size; KOVRA_BENCH_SETTLE_S (default 15) is the wait before the idle stretch,
// long enough for the work that follows the registration (the plug-ins'
// toolbar and page updates, the first polls) to be over.
#include "CardEmuProcess.h"
#include "KovraRun.h"
#include "LaunchPage.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace kovrarun;

// Times the process's threads have been woken: each wait that a thread
// ends is one voluntary context switch (preemptions by a busy machine are
// not counted), summed over the threads that run.
long long ProcessWakeUps(pid_t pid)
{
    long long total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) total += std::atoll(line.c_str() + line.find(':') + 1);
        }
    }
    return total;
}

// The files a running program has mapped: its executable, libraries,
// plug-ins and fonts.
std::vector<std::string> MappedFiles(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
    std::vector<std::string> files;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t slash = line.find(" /");
        if (slash == std::string::npos || line.find(" (deleted)") != std::string::npos) continue;
        std::string path = line.substr(slash + 1);
        if (path.rfind("/dev/", 0) != 0 && std::find(files.begin(), files.end(), path) == files.end())
            files.push_back(std::move(path));
    }
    return files;
}

// Reads each file whole, so that a start finds its pages in the page cache.
// The machine may page out what stayed unused for a while, as Kovra's own
// libraries do while the minimal programs run (the Qt libraries stay in use):
// both programs are compared as started again, warm.
void WarmFiles(const std::vector<std::string>& files)
{
    std::vector<char> buf(1 << 16);
    for (const auto& f : files) {
        const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        while (::read(fd, buf.data(), buf.size()) > 0) {
        }
        ::close(fd);
    }
}

struct Sample {
    double startMs = 0;
    double rssKiB = 0;
    double pssKiB = 0;
    double cpuMsPerMinute = 0;
    double wakeUpsPerMinute = 0;  // every thread of the process
};

// Markers are states the program sends to the readiness socket.
bool Measure(const std::string& program, const std::vector<std::string>& args, const std::string& shownMarker,
             const std::string& idleMarker, std::vector<std::pair<std::string, std::string>> env,
             const std::string& runtime, int idleSeconds, Sample* out, NotifySocket& notify,
             std::vector<std::string>& files)
{
    const std::string log = runtime + "/out.log";
    WarmFiles(files);
    notify.Drain();
    env.emplace_back("NOTIFY_SOCKET", notify.path());
    const auto begin = std::chrono::steady_clock::now();
    Child child = Start(program, args, runtime, log, env);
    const bool shown = notify.WaitFor(shownMarker);
    const auto end = std::chrono::steady_clock::now();
    bool ok = shown && (idleMarker.empty() || notify.WaitFor(idleMarker));
    if (ok) {
        out->startMs = std::chrono::duration<double, std::milli>(end - begin).count();
        std::this_thread::sleep_for(std::chrono::seconds(EnvInt("KOVRA_BENCH_SETTLE_S", 15)));
        const long long before = MainThreadNs(child.pid);
        const long long wakeBefore = ProcessWakeUps(child.pid);
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        const long long after = MainThreadNs(child.pid);
        const long long wakeAfter = ProcessWakeUps(child.pid);
        out->cpuMsPerMinute = (after - before) / 1e6 * 60.0 / idleSeconds;
        out->wakeUpsPerMinute = static_cast<double>(wakeAfter - wakeBefore) * 60.0 / idleSeconds;
        out->rssKiB = StatusKiB(child.pid, "status", "VmRSS:");
        out->pssKiB = StatusKiB(child.pid, "smaps_rollup", "Pss:");
        files = MappedFiles(child.pid);
    }
    Stop(child);
    return ok;
}

// Milliseconds from the start to the window shown; the program is then ended
// at once. 0 when it did not show its window.
double StartOnly(const std::string& program, const std::vector<std::string>& args,
                 std::vector<std::pair<std::string, std::string>> env, const std::string& runtime, NotifySocket& notify,
                 const std::vector<std::string>& files)
{
    WarmFiles(files);
    notify.Drain();
    env.emplace_back("NOTIFY_SOCKET", notify.path());
    const auto begin = std::chrono::steady_clock::now();
    Child child = Start(program, args, runtime, runtime + "/out.log", env);
    const bool shown = notify.WaitFor("READY=1");
    const auto end = std::chrono::steady_clock::now();
    kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    return shown ? std::chrono::duration<double, std::milli>(end - begin).count() : 0;
}

// Starts a program once, unmeasured, for the files it maps (see WarmFiles).
std::vector<std::string> Discover(const std::string& program, const std::vector<std::string>& args,
                                  std::vector<std::pair<std::string, std::string>> env, const std::string& runtime,
                                  NotifySocket& notify)
{
    notify.Drain();
    env.emplace_back("NOTIFY_SOCKET", notify.path());
    Child child = Start(program, args, runtime, runtime + "/out.log", env);
    std::vector<std::string> files;
    if (notify.WaitFor("READY=1")) files = MappedFiles(child.pid);
    Stop(child);
    return files;
}

double Ratio(double a, double b)
{
    // A baseline of no CPU at all counts as 0.01 ms.
    return a / std::max(b, 0.01);
}

void BM_KovraAgainstMinimalQt(benchmark::State& state)
{
    const int rounds = EnvInt("KOVRA_BENCH_ROUNDS", 5);
    const int idle = EnvInt("KOVRA_BENCH_IDLE_S", 30);
    const std::string folder = KovraFolder();
    const std::string runtime = PrivateFolder("kovra-bench-rt");
    NotifySocket notify(runtime + "/notify");
    std::vector<double> start, rss, pss, cpu, kStart, kRss, kCpu, qCpu;
    std::vector<double> hStart, hRss, hPss, hCpu, wStart, wRss, wCpu, wOwnStart;
    std::vector<double> wake, hWake, kWake, qWake;
    std::vector<std::string> kovraFiles, qtFiles, windowFiles;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            // The card, registered, as a user would have it.
            CardEmuProcess emu({"--pty", "2", "--sysfs", runtime + "/card"});
            if (!emu.start()) {
                state.SkipWithError(("card emulator: " + emu.error()).c_str());
                break;
            }
            Sample kovra, qt, hello, window;
            const std::vector<std::pair<std::string, std::string>> kovraEnv = {{"KOVRA_SYSFS_ROOT", emu.sysfsRoot()},
                                                                               {"KOVRA_DEV_ROOT", emu.devRoot()},
                                                                               {"KOVRA_BRINGUP_INTERVAL_MS", "50"}};
            const std::string poll = std::to_string(launch::kSignalPollMs);
            if (round == 0) {
                kovraFiles = Discover(folder + "/Kovra", {}, kovraEnv, runtime, notify);
                EndProgramsStartedAs(folder + "/drivers/KovraMonitor");
                qtFiles = Discover(KOVRA_MINIMAL_QT, {"--text"}, {}, runtime, notify);
                windowFiles = Discover(KOVRA_MINIMAL_QT, {"--window-of", folder}, {}, runtime, notify);
            }
            bool failed = false;
            for (int i = 0; i < EnvInt("KOVRA_BENCH_STARTS", 6) && !failed; ++i) {
                // A card of its own for each start, as found at a first start.
                CardEmuProcess card({"--pty", "2", "--sysfs", runtime + "/card-" + std::to_string(i)});
                if (!card.start()) {
                    state.SkipWithError(("card emulator: " + card.error()).c_str());
                    failed = true;
                    break;
                }
                const double k = StartOnly(folder + "/Kovra", {},
                                           {{"KOVRA_SYSFS_ROOT", card.sysfsRoot()},
                                            {"KOVRA_DEV_ROOT", card.devRoot()},
                                            {"KOVRA_BRINGUP_INTERVAL_MS", "50"}},
                                           runtime, notify, kovraFiles);
                EndProgramsStartedAs(folder + "/drivers/KovraMonitor");
                const double b = StartOnly(KOVRA_MINIMAL_QT, {}, {}, runtime, notify, qtFiles);
                const double h = StartOnly(KOVRA_MINIMAL_QT, {"--text"}, {}, runtime, notify, qtFiles);
                const double w = StartOnly(KOVRA_MINIMAL_QT, {"--window-of", folder}, {}, runtime, notify, windowFiles);
                if (k <= 0 || b <= 0 || h <= 0 || w <= 0) {
                    state.SkipWithError("a program did not show its window");
                    failed = true;
                    break;
                }
                start.push_back(k / b);
                hStart.push_back(k / h);
                wStart.push_back(k / w);
                wOwnStart.push_back(w / h);
                kStart.push_back(k);
            }
            if (failed) break;
            // Idle once the launch page has closed after the registration.
            const bool okK = Measure(folder + "/Kovra", {}, "READY=1", "STATUS=launch page closed", kovraEnv, runtime,
                                     idle, &kovra, notify, kovraFiles);
            // The device monitor Kovra started outlives it; it would share
            // the Qt libraries' pages with the minimal program and lower that
            // one's proportional memory.
            EndProgramsStartedAs(folder + "/drivers/KovraMonitor");
            const bool okQ = Measure(KOVRA_MINIMAL_QT, {"--poll-ms", poll}, "READY=1", "", {}, runtime, idle, &qt,
                                     notify, qtFiles) &&
                             Measure(KOVRA_MINIMAL_QT, {"--text", "--poll-ms", poll}, "READY=1", "", {}, runtime, idle,
                                     &hello, notify, qtFiles) &&
                             Measure(KOVRA_MINIMAL_QT, {"--window-of", folder, "--poll-ms", poll}, "READY=1", "", {},
                                     runtime, idle, &window, notify, windowFiles);
            if (!okK || !okQ) {
                const std::string why = okK ? "the minimal program did not show its window"
                                            : "Kovra did not register: " + ReadFile(runtime + "/out.log");
                state.SkipWithError(why.c_str());
                break;
            }
            start.push_back(Ratio(kovra.startMs, qt.startMs));
            rss.push_back(Ratio(kovra.rssKiB, qt.rssKiB));
            pss.push_back(Ratio(kovra.pssKiB, qt.pssKiB));
            cpu.push_back(Ratio(kovra.cpuMsPerMinute, qt.cpuMsPerMinute));
            wake.push_back(Ratio(kovra.wakeUpsPerMinute, qt.wakeUpsPerMinute));
            hWake.push_back(Ratio(kovra.wakeUpsPerMinute, hello.wakeUpsPerMinute));
            kWake.push_back(kovra.wakeUpsPerMinute);
            qWake.push_back(qt.wakeUpsPerMinute);
            kStart.push_back(kovra.startMs);
            kRss.push_back(kovra.rssKiB);
            kCpu.push_back(kovra.cpuMsPerMinute);
            qCpu.push_back(qt.cpuMsPerMinute);
            hStart.push_back(Ratio(kovra.startMs, hello.startMs));
            hRss.push_back(Ratio(kovra.rssKiB, hello.rssKiB));
            hPss.push_back(Ratio(kovra.pssKiB, hello.pssKiB));
            hCpu.push_back(Ratio(kovra.cpuMsPerMinute, hello.cpuMsPerMinute));
            wStart.push_back(Ratio(kovra.startMs, window.startMs));
            wRss.push_back(Ratio(kovra.rssKiB, window.rssKiB));
            wCpu.push_back(Ratio(kovra.cpuMsPerMinute, window.cpuMsPerMinute));
            wOwnStart.push_back(Ratio(window.startMs, hello.startMs));
        }
    }
    state.counters["start_ratio"] = Median(start);
    state.counters["rss_ratio"] = Median(rss);
    state.counters["pss_ratio"] = Median(pss);
    state.counters["main_cpu_ratio"] = Median(cpu);
    state.counters["wakeups_ratio"] = Median(wake);
    state.counters["hello_wakeups_ratio"] = Median(hWake);
    state.counters["kovra_wakeups_per_min"] = Median(kWake);
    state.counters["minimal_wakeups_per_min"] = Median(qWake);
    state.counters["kovra_start_ms"] = Median(kStart);
    state.counters["kovra_rss_kib"] = Median(kRss);
    state.counters["kovra_main_cpu_ms_per_min"] = Median(kCpu);
    state.counters["minimal_main_cpu_ms_per_min"] = Median(qCpu);
    state.counters["hello_start_ratio"] = Median(hStart);
    state.counters["hello_rss_ratio"] = Median(hRss);
    state.counters["hello_pss_ratio"] = Median(hPss);
    state.counters["hello_main_cpu_ratio"] = Median(hCpu);
    state.counters["window_start_ratio"] = Median(wStart);
    state.counters["window_rss_ratio"] = Median(wRss);
    state.counters["window_main_cpu_ratio"] = Median(wCpu);
    state.counters["window_vs_hello_start_ratio"] = Median(wOwnStart);
    std::printf("medians over %zu starts and %zu idle stretches each; Kovra's start %.1f ms\n", start.size(),
                rss.size(), Median(kStart));
    std::printf(
        "median ratios Kovra / minimal Qt (blank window): start to window shown %.2f, RSS %.2f, PSS %.2f, "
        "main-thread CPU per idle minute %.2f (Kovra %.2f ms, the minimal program with its poll timer %.2f ms)\n",
        Median(start), Median(rss), Median(pss), Median(cpu), Median(kCpu), Median(qCpu));
    std::printf(
        "idle wake-ups of all threads per minute: Kovra %.1f, the minimal program with its poll timer %.1f; "
        "median ratio %.2f (against the hello world %.2f)\n",
        Median(kWake), Median(qWake), Median(wake), Median(hWake));
    std::printf(
        "median ratios Kovra / Qt's hello world (a label with text): start to window shown %.2f, RSS %.2f, "
        "PSS %.2f, main-thread CPU per idle minute %.2f\n",
        Median(hStart), Median(hRss), Median(hPss), Median(hCpu));
    std::printf(
        "median ratios Kovra / its first window in plain Qt (no plug-in, card, store or monitor): start to "
        "window shown %.2f, RSS %.2f, main-thread CPU per idle minute %.2f; that window's own start / Qt's "
        "hello world %.2f\n",
        Median(wStart), Median(wRss), Median(wCpu), Median(wOwnStart));
    // The device monitor Kovra started outlives it, as a monitor does; the
    // copies started from this folder are ended before the folder goes.
    EndProgramsStartedAs(folder + "/drivers/KovraMonitor");
    fs::remove_all(folder);
    fs::remove_all(runtime);
}

}  // namespace

BENCHMARK(BM_KovraAgainstMinimalQt)->Iterations(1)->Unit(benchmark::kMillisecond);
