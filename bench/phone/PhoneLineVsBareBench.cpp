// PhoneLine::query (facade -> query table -> AT engine -> serial port -> the peer's
// answer -> reply parser -> slot) against a bare write/read loop on a second
// pseudo-terminal of the same peer thread, round by round in one run; prints the
// median of the per-round ratios (line / bare).
//  - BM_PhoneLineQueryVsBareRoundTrip: the caller's thread waits for each answer.
//  - BM_PhoneLineChainedQueryVsBareRoundTrip: each query is made from the slot of
//    the answer before it (as the services chain their queries), so no thread
//    waits for an answer: the line's own round trip.

#include "../support/PtyPeer.h"

#include "PhoneLine.h"
#include "PhoneLineAt.h"

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

namespace {

using namespace benchpeer;

constexpr int kRounds = 15;
constexpr int kPerRound = 200;

// A line on one pseudo-terminal of the peer and a bare client on the other.
struct LineAndBare {
    PtyPeer peer{2};
    std::filesystem::path folder;
    std::unique_ptr<BareClient> bare;
    std::unique_ptr<PhoneLine> line;
    std::mutex mutex;
    std::condition_variable cv;
    int answers = 0;
    bool allOk = true;

    LineAndBare()
    {
        char tmpl[] = "/tmp/kovra-bench-XXXXXX";
        folder = ::mkdtemp(tmpl);
        const std::string cfg = (folder / "serial.cfg").string();
        std::ofstream(cfg) << "multi\n1\n" << peer.slave(0) << "\n115200\n1\nprimary\n";
        bare = std::make_unique<BareClient>(peer.slave(1));
        line = std::make_unique<PhoneLine>(new PhoneLineAt(nullptr, "", openModemChannelSet(cfg)));
    }
    ~LineAndBare()
    {
        line.reset();
        std::filesystem::remove_all(folder);
    }

    // Waits until `count` answers in all have come.
    void waitFor(int count)
    {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return answers >= count; });
    }

    // Rounds of kPerRound queries (oneRound) against as many bare round trips.
    void run(benchmark::State& state, const char* what, const std::function<void()>& oneRound)
    {
        Alternation a;
        for (auto _ : state) a = alternateWithBare(kRounds, kPerRound, *bare, allOk, oneRound);
        if (!allOk) state.SkipWithError("a query was not answered TOLVEX");
        const double m = median(a.ratios);
        state.counters["median_ratio"] = m;
        state.counters["line_us"] = median(a.projectUs);
        state.counters["bare_us"] = median(a.bareUs);
        std::printf("%s: median ratio %.2f over %zu rounds (line %.2f us, bare %.2f us)\n", what, m, a.ratios.size(),
                    median(a.projectUs), median(a.bareUs));
    }
};

void BM_PhoneLineQueryVsBareRoundTrip(benchmark::State& state)
{
    LineAndBare f;
    auto connection = f.line->connectQueryResult([&](PhoneLine::QueryType type, const std::string& text) {
        if (type != PhoneLine::Manufacturer) return;
        {
            std::lock_guard lock(f.mutex);
            f.allOk = f.allOk && text == "TOLVEX";
            ++f.answers;
        }
        f.cv.notify_one();  // after the unlock: the woken caller finds the lock free
    });
    auto viaLine = [&] {
        int target;
        {
            std::lock_guard lock(f.mutex);
            target = f.answers + 1;
        }
        f.line->query(PhoneLine::Manufacturer);
        f.waitFor(target);
    };
    viaLine();  // the line's own start-up command is out of the way
    f.run(state, "PhoneLine::query round trip vs bare loop", [&] {
        for (int i = 0; i < kPerRound; ++i) viaLine();
    });
    connection.disconnect();
}
BENCHMARK(BM_PhoneLineQueryVsBareRoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PhoneLineChainedQueryVsBareRoundTrip(benchmark::State& state)
{
    LineAndBare f;
    int target = 1;
    auto connection = f.line->connectQueryResult([&](PhoneLine::QueryType type, const std::string& text) {
        if (type != PhoneLine::Manufacturer) return;
        bool more;
        {
            std::lock_guard lock(f.mutex);
            f.allOk = f.allOk && text == "TOLVEX";
            more = ++f.answers < target;
            if (!more) f.cv.notify_one();
        }
        if (more) f.line->query(PhoneLine::Manufacturer);
    });
    f.line->query(PhoneLine::Manufacturer);  // the line's own start-up command is out of the way
    f.waitFor(1);
    f.run(state, "PhoneLine::query chained round trip vs bare loop", [&] {
        int until;
        {
            std::lock_guard lock(f.mutex);
            until = target = f.answers + kPerRound;
        }
        f.line->query(PhoneLine::Manufacturer);
        f.waitFor(until);
    });
    connection.disconnect();
}
BENCHMARK(BM_PhoneLineChainedQueryVsBareRoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
