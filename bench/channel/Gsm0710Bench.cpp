// 27.010 frame throughput: decoding a received stream of UIH frames and
// encoding payload into 31-octet frames.
#include "Gsm0710Frame.h"

#include <benchmark/benchmark.h>

#include <random>

namespace {

std::vector<std::uint8_t> makeStream(bool advanced, std::size_t infoSize, std::size_t frames)
{
    // The fixed seed 7 makes every run decode the same stream.
    std::mt19937 rng(7);
    std::vector<std::uint8_t> stream;
    std::vector<std::uint8_t> info(infoSize);
    for (std::size_t i = 0; i < frames; ++i) {
        for (auto& b : info) b = static_cast<std::uint8_t>(rng());
        // The second argument cycles through 1, 2, 3 and 4 as i goes up.
        const auto frame =
            Gsm0710::encode(advanced, 1 + static_cast<int>(i % 4), Gsm0710::kSendUIH, info.data(), info.size());
        // Frames share their flags, as a card sends them back to back.
        stream.insert(stream.end(), frame.begin() + (stream.empty() ? 0 : 1), frame.end());
    }
    return stream;
}

// Feeds the stream in 512-octet reads, as the reader thread gets it.
void BM_Decode(benchmark::State& state)
{
    // range(0) chooses the advanced or basic coding and range(1) the info size; the Args lines
    // below pick four combinations.
    const bool advanced = state.range(0) != 0;
    const std::size_t infoSize = static_cast<std::size_t>(state.range(1));
    const auto stream = makeStream(advanced, infoSize, 2000);
    std::size_t payload = 0;
    Gsm0710::FrameDecoder decoder(advanced);
    for (auto _ : state) {
        std::size_t pos = 0;
        // payload is reset on each pass, so the final counter covers a single pass over the
        // stream.
        payload = 0;
        while (pos < stream.size()) {
            // pos moves on by the count that append returns; decode then handles the complete
            // frames gathered so far, before the next read.
            pos += decoder.append(stream.data() + pos, std::min<std::size_t>(512, stream.size() - pos));
            decoder.decode([&](const Gsm0710::Frame& f) {
                payload += f.info.size();
                return true;
            });
        }
        benchmark::DoNotOptimize(payload);
    }
    // Bytes processed counts wire octets, framing included, not payload.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    // This counter shows framing efficiency: with 1-octet info it falls far below 1.
    state.counters["payload_per_wire_byte"] = static_cast<double>(payload) / static_cast<double>(stream.size());
}
BENCHMARK(BM_Decode)->Args({0, 31})->Args({0, 1})->Args({0, 127})->Args({1, 31});

void BM_Encode31(benchmark::State& state)
{
    std::vector<std::uint8_t> payload(4096);
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i);
    std::size_t wire = 0;
    for (auto _ : state) {
        wire = 0;
        // 4096 octets make 133 frames: 132 of 31 octets and a last one of 4, because 132 × 31 =
        // 4092.
        for (std::size_t pos = 0; pos < payload.size(); pos += 31) {
            const auto frame = Gsm0710::encodeBasic(2, Gsm0710::kSendUIH, payload.data() + pos,
                                                    std::min<std::size_t>(31, payload.size() - pos));
            wire += frame.size();
            benchmark::DoNotOptimize(frame.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
    // Wire octets per payload octet, which is the encoding overhead of 31-octet frames.
    state.counters["wire_bytes_per_payload_byte"] = static_cast<double>(wire) / static_cast<double>(payload.size());
}
BENCHMARK(BM_Encode31);

}  // namespace
