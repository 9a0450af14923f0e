// libFuzzer target: the serial.cfg reader never crashes, and whatever it
// accepts formats back into a text that reads the same.
#include "SerialConfig.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const SerialConfigParseResult first = parseSerialConfig(text);
    if (!first.ok) {
        if (first.error.empty()) std::abort();
        return 0;
    }
    const SerialConfigParseResult again = parseSerialConfig(formatSerialConfig(first.config));
    if (!again.ok || again.config.layout != first.config.layout || again.config.records != first.config.records)
        std::abort();
    return 0;
}
