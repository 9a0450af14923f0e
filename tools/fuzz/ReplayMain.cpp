// Replay driver for libFuzzer-style targets on compilers without libFuzzer.
// Runs LLVMFuzzerTestOneInput over every file of the seed corpus folders given
// on the command line, then over a fixed number of pseudo-random inputs made
// from a fixed seed, so a failure is reproducible run after run.
//
//   fuzz_<name> [--random N] [--max-len N] [--seed N] <corpus dir or file>...
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<uint8_t> readFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void runOne(const std::vector<uint8_t>& input)
{
    // A copy of exactly the input's size, so reads past the end are caught by
    // the sanitizers when they are on.
    auto* buf = static_cast<uint8_t*>(std::malloc(input.empty() ? 1 : input.size()));
    if (!input.empty()) std::memcpy(buf, input.data(), input.size());
    LLVMFuzzerTestOneInput(buf, input.size());
    std::free(buf);
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long randomCount = 2000;
    size_t maxLen = 512;
    unsigned long seed = 20261214;
    std::vector<std::filesystem::path> inputs;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--random" && i + 1 < argc)
            randomCount = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--max-len" && i + 1 < argc)
            maxLen = std::strtoul(argv[++i], nullptr, 10);
        else if (a == "--seed" && i + 1 < argc)
            seed = std::strtoul(argv[++i], nullptr, 10);
        else
            inputs.emplace_back(a);
    }

    std::vector<std::vector<uint8_t>> seeds;
    for (const auto& in : inputs) {
        std::error_code ec;
        if (std::filesystem::is_directory(in, ec)) {
            std::vector<std::filesystem::path> files;
            for (const auto& e : std::filesystem::directory_iterator(in, ec))
                if (e.is_regular_file()) files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const auto& f : files) seeds.push_back(readFile(f));
        } else if (std::filesystem::is_regular_file(in, ec)) {
            seeds.push_back(readFile(in));
        }
    }
    for (const auto& s : seeds) runOne(s);

    // Random inputs: half fresh bytes, half mutations of a seed, so that the
    // parsers get past their first checks.
    std::mt19937_64 rng(seed);
    for (unsigned long n = 0; n < randomCount; ++n) {
        std::vector<uint8_t> in;
        if (!seeds.empty() && (n & 1)) {
            in = seeds[rng() % seeds.size()];
            size_t edits = 1 + rng() % 8;
            for (size_t k = 0; k < edits; ++k) {
                switch (rng() % 4) {
                case 0:
                    if (!in.empty()) in[rng() % in.size()] = uint8_t(rng());
                    break;
                case 1: in.insert(in.begin() + (in.empty() ? 0 : rng() % (in.size() + 1)), uint8_t(rng())); break;
                case 2:
                    if (!in.empty()) in.erase(in.begin() + rng() % in.size());
                    break;
                case 3:
                    if (!in.empty()) in.resize(rng() % (in.size() + 1));
                    break;
                }
            }
            if (in.size() > maxLen) in.resize(maxLen);
        } else {
            in.resize(rng() % (maxLen + 1));
            for (auto& b : in) b = uint8_t(rng());
        }
        runOne(in);
    }
    std::printf("%zu seed inputs, %lu random inputs: no fault\n", seeds.size(), randomCount);
    return 0;
}
