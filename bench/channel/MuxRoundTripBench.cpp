// AT command round trip through the 27.010 multiplexer over a
// pseudo-terminal, against the card emulator (tools/cardemu), compared with
// the same command on a plain pseudo-terminal port.  Reports the median and
// the 99th percentile in microseconds.
#include "AtChat.h"
#include "CardEmuProcess.h"
#include "SerialIODeviceMultiplexer.h"
#include "SerialIODevice.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace {

void roundTrips(benchmark::State& state, bool mux)
{
    CardEmuProcess emu(mux ? std::vector<std::string>{"--pty", "1", "--mux", "--no-echo"}
                           : std::vector<std::string>{"--pty", "1", "--no-echo"});
    if (!emu.start()) {
        state.SkipWithError(("card emulator: " + emu.error()).c_str());
        return;
    }
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("kovra-bench-mux-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path cfg = folder / "serial.cfg";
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
    AtChat* engine = primary ? primary->atEngine() : nullptr;  // opens the channel
    if (!engine || !primary->isValid()) {
        state.SkipWithError("no channel");
        return;
    }

    std::mutex mutex;
    std::condition_variable done;
    std::vector<double> micros;
    for (auto _ : state) {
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
        if (!ok) {
            state.SkipWithError("command failed");
            break;
        }
    }
    if (!micros.empty()) {
        std::sort(micros.begin(), micros.end());
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
    channels.reset();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

void BM_AtRoundTripMultiplexed(benchmark::State& state) { roundTrips(state, true); }
void BM_AtRoundTripPlainPort(benchmark::State& state) { roundTrips(state, false); }
BENCHMARK(BM_AtRoundTripMultiplexed)->Iterations(500)->UseRealTime();
BENCHMARK(BM_AtRoundTripPlainPort)->Iterations(500)->UseRealTime();

}  // namespace
