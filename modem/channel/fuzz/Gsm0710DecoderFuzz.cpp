// libFuzzer target: the 27.010 decoder never reads outside its buffer, never
// outgrows it, and a frame encoded from the input decodes back unchanged
// after the hostile bytes.
#include "Gsm0710Frame.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2) return 0;
    const bool advanced = data[0] & 1;
    const std::size_t chunk = 1 + data[1] % 64;
    data += 2;
    size -= 2;

    Gsm0710::FrameDecoder decoder(advanced, 256);
    auto sink = [&](const Gsm0710::Frame& f) {
        if (f.info.size() > decoder.capacity() || f.dlci < 0 || f.dlci > 63) std::abort();
        volatile std::uint8_t sum = 0;
        for (std::uint8_t b : f.info) sum = static_cast<std::uint8_t>(sum + b);
        return true;
    };
    for (std::size_t pos = 0; pos < size;) {
        const std::size_t n = decoder.append(data + pos, std::min(chunk, size - pos));
        pos += n;
        decoder.decode(sink);
        if (decoder.buffered() > decoder.capacity() || (n == 0 && decoder.freeBytes() == 0)) std::abort();
    }

    // A clean frame after the noise comes through once the line goes on.
    // (Its information holds no flag octet: the basic option does not
    // escape them, so a stream of identical frames with flags inside could
    // keep a misaligned reader misaligned.)
    const std::size_t infoLength = std::min<std::size_t>(size, 31);
    std::uint8_t info[31];
    for (std::size_t i = 0; i < infoLength; ++i)
        info[i] = (data[i] == Gsm0710::kBasicFlag || data[i] == Gsm0710::kAdvancedFlag) ? 0 : data[i];
    data = info;
    const auto frame = Gsm0710::encode(advanced, 1, Gsm0710::kSendUIH, data, infoLength);
    bool seen = false;
    for (int i = 0; i < 64 && !seen; ++i) {
        // The noise may hold an unfinished frame start (rarely one whose FCS
        // happens to match); clean frames beyond its span come through.
        decoder.append(frame.data(), frame.size());
        decoder.decode([&](const Gsm0710::Frame& f) {
            if (f.dlci == 1 && f.info.size() == infoLength && std::memcmp(f.info.data(), data, infoLength) == 0)
                seen = true;
            return true;
        });
    }
    if (!seen) std::abort();
    return 0;
}
