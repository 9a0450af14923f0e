// Utility library benchmarks: UCS-2 conversion round trip and traffic log appends.

#include "CommLog.h"
#include "Convert.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Pieces repeat every six characters. The two CJK pieces and the escaped four-byte piece make the
// text multibyte. 70 characters give eleven full cycles plus "a", "中", "文", "b".
std::string sampleText(std::size_t characters)
{
    const std::string pieces[] = {"a", "中", "文", "b", "\xF0\x9F\x98\x80", "1"};
    std::string text;
    for (std::size_t i = 0; i < characters; ++i) text += pieces[i % 6];
    return text;
}

void BM_ConvertRoundTrip(benchmark::State& state)
{
    const std::string text = sampleText(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string ucs2 = CConvert::StringUnicodeFromGB(text);
        std::string back = CConvert::StringGBFromUnicode(ucs2);
        benchmark::DoNotOptimize(back);
    }
    // Throughput counts the input text's bytes, not the converted output.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ConvertRoundTrip)->Arg(70)->Arg(1000);

void BM_SmsSegmentCut(benchmark::State& state)
{
    const std::string text = sampleText(1000);
    for (auto _ : state) {
        std::size_t pos = 0;
        while (pos < text.size()) pos += CConvert::GetUnicodeLengthSubString(text, pos, 134).size();
        benchmark::DoNotOptimize(pos);
    }
}
BENCHMARK(BM_SmsSegmentCut);

void BM_CommLogAppend(benchmark::State& state)
{
    // mkdtemp rewrites the trailing XXXXXX in place, so the string's own buffer is passed.
    std::string dir = (std::filesystem::temp_directory_path() / "tessaly-bench-XXXXXX").string();
    if (!::mkdtemp(dir.data())) {
        state.SkipWithError("no temporary folder");
        return;
    }
    {
        // The inner scope destroys the log before the folder is removed.
        CCommLog log(dir + "/SerialRecord_ttyUSB0.log", 11, false);
        const std::string sent = "AT+CGDCONT=1,\"IP\",\"cmnet\"\r";
        const std::string received = "\r\n+CSQ: 23,99\r\n\r\nOK\r\n";
        bool send = true;
        for (auto _ : state) {
            // Alternating send and receive records measures both directions equally.
            log.AddRecord(send ? CCommLog::RECORD_SEND : CCommLog::RECORD_RECEIVE, send ? sent : received);
            send = !send;
        }
    }
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CommLogAppend);

}  // namespace
