// The updater's download engine on loopback against nginx:
//  - BM_DownloadVsCurl: one round = the engine fetches a 64 MB file, then
//    `curl -s -o` fetches the same file; counter ratio_vs_curl is the median
//    of the per-round time ratios (engine / curl), below 1.1 is the target.
//  - BM_ResumeCost: a partial file of half the size is continued; counter
//    refetched_bytes counts the bytes fetched again (the target is zero).
#include "QuvDownload.h"
#include "TestServers.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <algorithm>
#include <chrono>
#include <filesystem>

// Passed to posix_spawn so curl runs with this process's environment.
extern char** environ;

namespace {

// 64 MiB.
constexpr std::size_t kSize = 64u << 20;

// Starts curl directly, without a shell, and waits for it. Returns its exit status, or -1 if
// spawning failed or curl did not exit normally.
int RunCurl(const std::string& url, const std::string& out)
{
    std::vector<std::string> a = {"/usr/bin/curl", "-s", "-o", out, url};
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, a[0].c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_DownloadVsCurl(benchmark::State& state)
{
    quvtest::NginxServer server;
    if (!server.Start()) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    quvtest::WriteFile(server.root() + "/big.bin", quvtest::Pattern(kSize, 1));
    quvtest::TempFolder local;
    const std::string url = server.url("big.bin");
    std::vector<double> ratios;
    for (auto _ : state) {
        // Both copies are deleted every round so neither tool finds a file from an earlier round.
        // The two fetches are timed back to back.
        std::filesystem::remove(local / "ours");
        std::filesystem::remove(local / "curl");
        const auto t0 = std::chrono::steady_clock::now();
        CQuvDownload d;
        if (!d.Download(url, CQuvInternetSession{}, local / "ours")) {
            state.SkipWithError(d.stats().error.c_str());
            return;
        }
        const auto t1 = std::chrono::steady_clock::now();
        if (RunCurl(url, local / "curl") != 0) {
            state.SkipWithError("curl failed");
            return;
        }
        const auto t2 = std::chrono::steady_clock::now();
        const double ours = std::chrono::duration<double>(t1 - t0).count();
        const double curl = std::chrono::duration<double>(t2 - t1).count();
        ratios.push_back(ours / curl);
        // Manual time reports only the engine's fetch; curl's time enters only through the ratio.
        // For example, 0.50 s against 0.48 s gives about 1.04.
        state.SetIterationTime(ours);
    }
    std::sort(ratios.begin(), ratios.end());
    // With the nine iterations configured, the sorted ratios' index 4 is the median.
    state.counters["ratio_vs_curl"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    // Counts only the engine's bytes, matching the manual time, which excludes curl.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_DownloadVsCurl)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ResumeCost(benchmark::State& state)
{
    quvtest::NginxServer server;
    if (!server.Start()) {
        state.SkipWithError(server.error().c_str());
        return;
    }
    // 8 MiB.
    const std::size_t size = 8u << 20;
    const std::string body = quvtest::Pattern(size, 2);
    quvtest::WriteFile(server.root() + "/pkg.bin", body);
    quvtest::TempFolder local;
    std::int64_t refetched = 0;
    for (auto _ : state) {
        std::filesystem::remove(local / "pkg.bin");
        // The target is removed and the first half of the same body is written under the target
        // name plus ".ucd". That half is what the download is expected to continue.
        quvtest::WriteFile(local / "pkg.bin.ucd", body.substr(0, size / 2));
        CQuvDownload d;
        if (!d.Download(server.url("pkg.bin"), CQuvInternetSession{}, local / "pkg.bin")) {
            state.SkipWithError(d.stats().error.c_str());
            return;
        }
        // Only the missing half, 4194304 bytes, should arrive. A full refetch would add another
        // 4194304 per round.
        refetched += d.stats().bytesReceived - static_cast<std::int64_t>(size - size / 2);
    }
    state.counters["refetched_bytes"] = static_cast<double>(refetched);
}
BENCHMARK(BM_ResumeCost)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
