// CPU per handled unsolicited report in the whole program, against a bare reader
// of the same lines, alternating round by round in one run:
//   - project: Kovra, registered with the card emulator behind a fake sysfs tree,
//     gets "+CREG: 1" (its registration state, unchanged) many times over on its
//     primary port; in the flapping mode "+CREG: 1" and "+CREG: 5" by turns, each
//     line a change of state (registered, roaming). Each line goes through the
//     port's reader, the traffic log, the AT engine, the phone line's report
//     parsing, the power assistor and the launch page; whatever the window thread
//     does for it counts too. Measured: the CPU time of all of Kovra's threads
//     over the round, per line.
//   - baseline: a bare reader thread in this program that polls a pseudo-terminal
//     of a second emulator, reads and splits the same lines and counts those
//     beginning "+CREG:"; its own thread's CPU time per line.
// Both floods come from the emulator's "flood" control command, written as the
// reader takes them. Printed: the median of the per-round ratios, the medians of
// both costs, and the window thread's share of Kovra's.
// KOVRA_BENCH_ROUNDS (default 21) and KOVRA_BENCH_LINES (default 200000 per round)
// set the size; --benchmark_filter=Handled or =Flapping runs one mode.
#include "CardEmuProcess.h"
#include "KovraRun.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kovrarun;

// Time all threads of a process have run, in nanoseconds.
long long ProcessNs(pid_t pid)
{
    long long total = 0;
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "schedstat");
        long long ns = 0;
        if (in >> ns) total += ns;
    }
    return total;
}

long long ThreadNs()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

// Reads fd until `count` lines beginning "+CREG:" arrived (or 30 s of silence);
// returns its own CPU time in nanoseconds, -1 when the lines did not all come.
long long BareReader(int fd, long count)
{
    const long long begin = ThreadNs();
    std::string partial;
    char buf[4096];
    long seen = 0;
    while (seen < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) return -1;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return -1;
        const char* at = buf;
        const char* end = buf + n;
        while (at < end) {
            const char* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            if (!lf) {
                partial.append(at, end);
                break;
            }
            partial.append(at, lf);
            if (!partial.empty() && partial.back() == '\r') partial.pop_back();
            if (partial.compare(0, 6, "+CREG:") == 0) ++seen;
            partial.clear();
            at = lf + 1;
        }
    }
    return ThreadNs() - begin;
}

int OpenRaw(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// The lines of one flood; the flood repeats them as a group.
struct FloodText {
    const char* name;
    const char* text;  // escapes as the emulator's "flood" takes them
    long linesPerGroup;
};

const FloodText kRepeated{"\"+CREG: 1\" (unchanged)", "+CREG: 1", 1};
const FloodText kFlapping{"\"+CREG: 1\" and \"+CREG: 5\" by turns", "+CREG: 1\\r\\n\\r\\n+CREG: 5", 2};

// Sends the flood and waits until the emulator has written all of it.
bool Flood(CardEmuProcess& emu, long lines, const FloodText& flood)
{
    if (!emu.send("flood 0 " + std::to_string(lines / flood.linesPerGroup) + " " + flood.text)) return false;
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < end) {
        if (emu.command("flood") == std::vector<std::string>{"0"}) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

void ReportCpuVsBareReader(benchmark::State& state, const FloodText& flood)
{
    const int rounds = EnvInt("KOVRA_BENCH_ROUNDS", 21);
    const long lines = EnvInt("KOVRA_BENCH_LINES", 200000) / flood.linesPerGroup * flood.linesPerGroup;
    const std::string folder = KovraFolder();
    const std::string runtime = PrivateFolder("kovra-bench-flood");
    NotifySocket notify(runtime + "/notify");
    CardEmuProcess card({"--pty", "2", "--sysfs", runtime + "/card"});
    CardEmuProcess bareCard({"--pty", "1", "--no-echo"});
    if (!card.start() || !bareCard.start()) {
        state.SkipWithError(("card emulator: " + card.error() + bareCard.error()).c_str());
        return;
    }
    const int bareFd = OpenRaw(bareCard.pty(0));
    Child kovra = Start(folder + "/Kovra", {}, runtime, runtime + "/out.log",
                        {{"KOVRA_SYSFS_ROOT", card.sysfsRoot()},
                         {"KOVRA_DEV_ROOT", card.devRoot()},
                         {"KOVRA_BRINGUP_INTERVAL_MS", "50"},
                         {"NOTIFY_SOCKET", notify.path()}});
    if (bareFd < 0 || !notify.WaitFor("READY=1") || !notify.WaitFor("STATUS=launch page closed")) {
        state.SkipWithError(("Kovra did not register: " + ReadFile(runtime + "/out.log")).c_str());
        Stop(kovra);
        return;
    }
    std::this_thread::sleep_for(3s);  // the work that follows the registration
    std::vector<double> ratios, project, bare, window;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const long long k0 = ProcessNs(kovra.pid), w0 = MainThreadNs(kovra.pid);
            if (!Flood(card, lines, flood)) {
                state.SkipWithError("the flood to Kovra was not taken");
                break;
            }
            std::this_thread::sleep_for(300ms);  // the lines still in the terminal
            const double k = static_cast<double>(ProcessNs(kovra.pid) - k0) / lines;
            const double w = static_cast<double>(MainThreadNs(kovra.pid) - w0) / lines;

            long long readerNs = -1;
            std::thread reader([&] { readerNs = BareReader(bareFd, lines); });
            const bool sent = Flood(bareCard, lines, flood);
            reader.join();
            if (!sent || readerNs <= 0) {
                state.SkipWithError("the flood to the bare reader was not taken");
                break;
            }
            const double b = static_cast<double>(readerNs) / lines;
            project.push_back(k);
            bare.push_back(b);
            window.push_back(w);
            ratios.push_back(k / b);
            std::printf("round %d: Kovra %.0f ns per line (window thread %.0f), bare reader %.0f, ratio %.2f\n", round,
                        k, w, b, k / b);
        }
    }
    state.counters["median_ratio"] = Median(ratios);
    state.counters["project_ns_per_line"] = Median(project);
    state.counters["bare_ns_per_line"] = Median(bare);
    state.counters["window_thread_ns_per_line"] = Median(window);
    std::printf(
        "CPU per handled %s in Kovra vs bare reader: median ratio %.2f over %zu rounds "
        "(Kovra %.0f ns per line, of it the window thread %.0f; bare %.0f ns)\n",
        flood.name, Median(ratios), ratios.size(), Median(project), Median(window), Median(bare));
    Stop(kovra);
    ::close(bareFd);
    EndProgramsStartedAs(folder + "/drivers/KovraMonitor");
    fs::remove_all(folder);
    fs::remove_all(runtime);
}

void BM_HandledReportCpuVsBareReader(benchmark::State& state) { ReportCpuVsBareReader(state, kRepeated); }

void BM_FlappingReportCpuVsBareReader(benchmark::State& state) { ReportCpuVsBareReader(state, kFlapping); }

}  // namespace

BENCHMARK(BM_HandledReportCpuVsBareReader)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FlappingReportCpuVsBareReader)->Iterations(1)->Unit(benchmark::kMillisecond);
