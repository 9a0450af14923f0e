// AT command round trip through the 27.010 multiplexer over a
// pseudo-terminal, against the card emulator (tools/cardemu), compared with
// the same command on a plain pseudo-terminal port.  Reports the median and
// the 99th percentile in microseconds.
#include "AtChat.h"
#include "CardEmuProcess.h"
#include "SerialIODevice.h"
#include "SerialIODeviceMultiplexer.h"

#include <benchmark/benchmark.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace {

void roundTrips(benchmark::State& state, bool mux)
{
    // The emulator gets "--mux" only when mux is set; otherwise both paths start it with the same
    // arguments.
    CardEmuProcess emu(mux ? std::vector<std::string>{"--pty", "1", "--mux", "--no-echo"}
                           : std::vector<std::string>{"--pty", "1", "--no-echo"});
    if (!emu.start()) {
        state.SkipWithError(("card emulator: " + emu.error()).c_str());
        return;
    }
    // The process id in the folder name keeps concurrent runs from sharing a folder.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kovra-bench-mux-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path cfg = folder / "serial.cfg";
    // Both layouts point at the emulator's first pty. The multiplexed one is a "single" layout;
    // the plain one is a "multi" layout that names its channel "primary", which channelFor looks
    // up below.
    if (mux)
        std::ofstream(cfg) << "single\n" << emu.pty(0) << "\n115200\n1\n31\n0\n";
    else
        std::ofstream(cfg) << "multi\n1\n" << emu.pty(0) << "\n115200\n1\nprimary\n";

    ModemChannelOptions options;
    options.path = cfg.string();
    options.programFolder = folder.string();
    options.closeDownDrainMs = 50;
    auto channels = createModemChannels(options);
    SerialIODevice* primary = channels->channelFor("primary");
    std::unique_ptr<AtChat> owned = primary ? std::make_unique<AtChat>(primary) : nullptr;  // opens the channel
    AtChat* engine = owned.get();
    // isValid is checked only after the AtChat exists, because constructing the engine is what
    // opens the channel.
    if (!engine || !primary->isValid()) {
        state.SkipWithError("no channel");
        return;
    }

    std::mutex mutex;
    std::condition_variable done;
    std::vector<double> micros;
    for (auto _ : state) {
        // finished and ok are fresh locals each iteration. They are safe to capture by reference
        // because the wait below blocks until the callback has set them.
        bool finished = false;
        bool ok = false;
        const auto start = std::chrono::steady_clock::now();
        engine->queueCommand(
            "AT",
            [&](bool success, AtResult&) {
                std::lock_guard lock(mutex);
                ok = success;
                finished = true;
                done.notify_all();
            },
            nullptr, 5000);
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished; });
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        // The first failed command ends the loop, and its time has already been recorded.
        if (!ok) {
            state.SkipWithError("command failed");
            break;
        }
    }
    // For 500 iterations, p50 is micros[250] and p99 is micros[495].
    if (!micros.empty()) {
        std::sort(micros.begin(), micros.end());
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
    // The channels are closed before their configuration folder is removed.
    channels.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    std::filesystem::remove_all(folder, ec);
}

void BM_AtRoundTripMultiplexed(benchmark::State& state) { roundTrips(state, true); }
void BM_AtRoundTripPlainPort(benchmark::State& state) { roundTrips(state, false); }
// Both variants run a fixed 500 commands, so their percentiles come from samples of the same size.
BENCHMARK(BM_AtRoundTripMultiplexed)->Iterations(500)->UseRealTime();
BENCHMARK(BM_AtRoundTripPlainPort)->Iterations(500)->UseRealTime();

// The same "AT" round trip through the multiplexer (DLCI 1 on the emulator's
// first pty) and through a plain port (its second pty) of one emulator, round
// by round in one run; prints the median of the per-round ratios (mux / plain).
void BM_MuxVsPlainPortRoundTrip(benchmark::State& state)
{
    // 15 rounds of 100 commands on each path: 3000 timed commands in all.
    constexpr int kRounds = 15;
    constexpr int kPerRound = 100;
    // Both paths run against one emulator process, so its load affects them alike.
    CardEmuProcess emu({"--pty", "2", "--mux", "--no-echo"});
    if (!emu.start()) {
        state.SkipWithError(("card emulator: " + emu.error()).c_str());
        return;
    }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kovra-bench-muxvs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    // Each call writes one configuration file and returns the channel set that owns its devices;
    // the caller keeps it alive while its engine is in use.
    auto open = [&](const std::string& name, const std::string& text) {
        const std::filesystem::path cfg = folder / name;
        std::ofstream(cfg) << text;
        ModemChannelOptions options;
        options.path = cfg.string();
        options.programFolder = folder.string();
        options.closeDownDrainMs = 50;
        return createModemChannels(options);
    };
    auto muxed = open("mux.cfg", "single\n" + emu.pty(0) + "\n115200\n1\n31\n0\n");
    auto plain = open("plain.cfg", "multi\n1\n" + emu.pty(1) + "\n115200\n1\nprimary\n");
    SerialIODevice* a = muxed->channelFor("primary");
    SerialIODevice* b = plain->channelFor("primary");
    std::unique_ptr<AtChat> muxEngine = a ? std::make_unique<AtChat>(a) : nullptr;
    std::unique_ptr<AtChat> plainEngine = b ? std::make_unique<AtChat>(b) : nullptr;
    AtChat* viaMux = muxEngine.get();
    AtChat* viaPlain = plainEngine.get();
    if (!viaMux || !viaPlain || !a->isValid() || !b->isValid()) {
        state.SkipWithError("no channel");
        return;
    }
    std::mutex mutex;
    std::condition_variable done;
    bool allOk = true;
    // Sends one "AT" and blocks until its callback runs; a failure clears allOk for the whole run.
    auto one = [&](AtChat* engine) {
        bool finished = false;
        engine->queueCommand(
            "AT",
            [&](bool success, AtResult&) {
                std::lock_guard lock(mutex);
                allOk = allOk && success;
                finished = true;
                done.notify_all();
            },
            nullptr, 5000);
        std::unique_lock lock(mutex);
        done.wait(lock, [&] { return finished; });
    };
    // Because of this first command, the multiplexer's start-up time stays out of the first timed
    // round.
    one(viaMux);  // the multiplexer is up
    std::vector<double> ratios, muxUs, plainUs;
    for (auto _ : state) {
        // The paths alternate round by round, so slow drift in the machine's load affects both
        // sides of each ratio.
        for (int r = 0; r < kRounds; ++r) {
            auto t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < kPerRound; ++i) one(viaMux);
            const double m =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / kPerRound;
            t0 = std::chrono::steady_clock::now();
            for (int i = 0; i < kPerRound; ++i) one(viaPlain);
            const double p =
                std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / kPerRound;
            muxUs.push_back(m);
            plainUs.push_back(p);
            // A per-round ratio: m = 300 us and p = 200 us give 1.5.
            ratios.push_back(m / p);
        }
    }
    if (!allOk) state.SkipWithError("a command failed");
    // v is taken by value, so sorting does not reorder the vectors being summarised; an empty
    // vector gives 0.
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        // With 15 ratios the median is v[7]; with an even count the upper middle element is taken.
        return v.empty() ? 0.0 : v[v.size() / 2];
    };
    state.counters["median_ratio"] = median(ratios);
    std::printf(
        "Multiplexed vs plain port round trip: median ratio %.2f over %zu rounds (mux %.1f us, plain %.1f us)\n",
        median(ratios), ratios.size(), median(muxUs), median(plainUs));
    // Both channel sets are closed before the folder that holds their configuration files is
    // removed.
    muxed.reset();
    plain.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
// One iteration is enough because the body runs its own 15 rounds.
BENCHMARK(BM_MuxVsPlainPortRoundTrip)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
