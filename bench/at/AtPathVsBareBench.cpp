// The AT engine against a bare loop on the same peer, round by round in one run
// (a busy machine then slows both alike); each prints the median of the per-round
// ratios (project / baseline):
//  - BM_AtChatVsBareRoundTrip: "AT+CGMI" through SerialPort + AtChat, against a
//    blocking write/read loop on a second pseudo-terminal of the same peer thread.
//  - BM_AtChatChainedVsBareRoundTrip: the same commands, each queued from the
//    handler of the answer before it (as the engine's users chain their reads and
//    start-up lists), so no thread waits for an answer: the engine's own round trip.
//  - BM_ThreadHopVsBareRoundTrip: the floor of any path whose answers are read on a
//    thread of their own: a bare reader thread that reads up to "OK" and wakes the
//    waiting caller through a condition variable (no engine at all), against the
//    same bare loop. A round trip through AtChat cannot be cheaper than this.
//  - BM_ReportLineCpuVsBareReader: CPU per unsolicited line ("+CREG: 1", a
//    registered report prefix) through SerialPort + AtChat, against a bare reader
//    thread that polls, reads and splits the same lines; the writer's own CPU is
//    taken out of both.

#include "../support/PtyPeer.h"

#include "AtChat.h"
#include "SerialPort.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace benchpeer;

std::string tempFolder()
{
    char tmpl[] = "/tmp/kovra-bench-XXXXXX";
    return ::mkdtemp(tmpl);
}

void report(benchmark::State& state, const char* what, const std::vector<double>& ratios, double project, double bare,
            const char* unit)
{
    const double m = median(ratios);
    state.counters["median_ratio"] = m;
    state.counters[std::string("project_") + unit] = project;
    state.counters[std::string("bare_") + unit] = bare;
    std::printf("%s: median ratio %.2f over %zu rounds (project %.2f %s, bare %.2f %s)\n", what, m, ratios.size(),
                project, unit, bare, unit);
}

// kRounds rounds of kPerRound round trips each, alternating with the bare loop;
// prints the median ratio.
constexpr int kRounds = 15;
constexpr int kPerRound = 200;

void alternate(benchmark::State& state, const char* what, BareClient& bare, bool& allOk,
               const std::function<void()>& oneRound)
{
    Alternation a;
    for (auto _ : state) a = benchpeer::alternateWithBare(kRounds, kPerRound, bare, allOk, oneRound);
    if (!allOk) state.SkipWithError("a command failed");
    report(state, what, a.ratios, median(a.projectUs), median(a.bareUs), "us");
}

void BM_AtChatVsBareRoundTrip(benchmark::State& state)
{
    PtyPeer peer(2);
    const std::string folder = tempFolder();
    auto port = SerialPort::create(peer.slave(0), 115200, false, folder);
    BareClient bare(peer.slave(1));
    if (!port || !bare.ok()) {
        state.SkipWithError("cannot open the pseudo-terminals");
        return;
    }
    AtChat engine(port.get());
    AtChat* chat = &engine;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool allOk = true;
    auto viaEngine = [&] {
        {
            std::lock_guard lock(mutex);
            done = false;
        }
        chat->queueCommand(
            "AT+CGMI",
            [&](bool ok, AtResult&) {
                {
                    std::lock_guard lock(mutex);
                    allOk = allOk && ok;
                    done = true;
                }
                cv.notify_one();  // after the unlock: the woken caller finds the lock free
            },
            nullptr, 30000);
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return done; });
    };
    alternate(state, "AtChat round trip vs bare loop", bare, allOk, [&] {
        for (int i = 0; i < kPerRound; ++i) viaEngine();
    });
    port.reset();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_AtChatVsBareRoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AtChatChainedVsBareRoundTrip(benchmark::State& state)
{
    PtyPeer peer(2);
    const std::string folder = tempFolder();
    auto port = SerialPort::create(peer.slave(0), 115200, false, folder);
    BareClient bare(peer.slave(1));
    if (!port || !bare.ok()) {
        state.SkipWithError("cannot open the pseudo-terminals");
        return;
    }
    AtChat engine(port.get());
    AtChat* chat = &engine;
    std::mutex mutex;
    std::condition_variable cv;
    int left = 0;
    bool allOk = true;
    std::function<void(bool, AtResult&)> next = [&](bool ok, AtResult&) {
        bool more;
        {
            std::lock_guard lock(mutex);
            allOk = allOk && ok;
            more = --left > 0;
            if (!more) cv.notify_one();
        }
        if (more) chat->queueCommand("AT+CGMI", next, nullptr, 30000);
    };
    auto viaEngine = [&] {
        {
            std::lock_guard lock(mutex);
            left = kPerRound;
        }
        chat->queueCommand("AT+CGMI", next, nullptr, 30000);
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return left == 0; });
    };
    alternate(state, "AtChat chained round trip vs bare loop", bare, allOk, viaEngine);
    port.reset();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_AtChatChainedVsBareRoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ThreadHopVsBareRoundTrip(benchmark::State& state)
{
    PtyPeer peer(2);
    BareClient hop(peer.slave(0));
    BareClient bare(peer.slave(1));
    if (!hop.ok() || !bare.ok()) {
        state.SkipWithError("cannot open the pseudo-terminals");
        return;
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        std::string got;
        char buf[256];
        while (!stop) {
            pollfd p{hop.fd(), POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(hop.fd(), buf, sizeof buf);
            if (n <= 0) continue;
            got.append(buf, static_cast<std::size_t>(n));
            if (got.size() >= 4 && got.compare(got.size() - 4, 4, "OK\r\n") == 0) {
                got.clear();
                {
                    std::lock_guard lock(mutex);
                    done = true;
                }
                cv.notify_one();
            }
        }
    });
    auto viaHop = [&] {
        {
            std::lock_guard lock(mutex);
            done = false;
        }
        const ssize_t written = ::write(hop.fd(), "AT+CGMI\r\n", 9);
        (void)written;
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return done; });
    };
    bool allOk = true;
    alternate(state, "Thread hop (reader thread + condition variable) vs bare loop", bare, allOk, [&] {
        for (int i = 0; i < kPerRound; ++i) viaHop();
    });
    stop = true;
    reader.join();
}
BENCHMARK(BM_ThreadHopVsBareRoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reads the slave until `count` lines beginning "+CREG:" arrived.
void bareReader(int fd, int count)
{
    std::string partial;
    char buf[4096];
    int seen = 0;
    while (seen < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0) return;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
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
}

void BM_ReportLineCpuVsBareReader(benchmark::State& state)
{
    constexpr int kRounds = 9;
    constexpr int kLines = 20000;
    PtyPeer peer(2);
    const std::string folder = tempFolder();
    auto port = SerialPort::create(peer.slave(0), 115200, false, folder);
    BareClient bare(peer.slave(1));
    if (!port || !bare.ok()) {
        state.SkipWithError("cannot open the pseudo-terminals");
        return;
    }
    AtChat engine(port.get());
    AtChat* chat = &engine;
    if (std::getenv("BENCH_NO_LOG")) port->closeTrafficLog();
    std::atomic<int> seen{0};
    std::mutex mutex;
    std::condition_variable cv;
    // Not flagged as a state report: every copy of the same line reaches the receiver
    // (a flagged prefix's repeats are dropped before it).
    chat->registerNotification(
        "+CREG:",
        [&](const std::string&) {
            if (seen.fetch_add(1) + 1 == kLines) {
                std::lock_guard lock(mutex);
                cv.notify_one();
            }
        },
        false);
    std::vector<double> ratios, projectNs, bareNs;
    for (auto _ : state) {
        for (int r = 0; r < kRounds; ++r) {
            seen = 0;
            double cpu0 = processCpuMs();
            peer.flood(0, "+CREG: 1", kLines);
            {
                std::unique_lock lock(mutex);
                if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen.load() >= kLines; })) {
                    state.SkipWithError("the report lines did not all arrive");
                    return;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the writer's books are closed
            const double p = (processCpuMs() - cpu0 - peer.writerCpuMs()) * 1e6 / kLines;
            cpu0 = processCpuMs();
            std::thread reader([&] { bareReader(bare.fd(), kLines); });
            peer.flood(1, "+CREG: 1", kLines);
            reader.join();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const double b = (processCpuMs() - cpu0 - peer.writerCpuMs()) * 1e6 / kLines;
            projectNs.push_back(p);
            bareNs.push_back(b);
            ratios.push_back(b > 0 ? p / b : 0);
        }
    }
    report(state, "CPU per report line vs bare reader", ratios, median(projectNs), median(bareNs), "ns");
    port.reset();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_ReportLineCpuVsBareReader)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
