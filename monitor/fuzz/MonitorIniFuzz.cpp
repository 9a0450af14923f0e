// KovraMonitor.ini as bytes: decoding (UTF-16LE with BOM or UTF-8) and the
// configuration read.
#include "MonitorConfig.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text;
    std::string error;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (!monitor::DecodeIniBytes(bytes, &text, &error)) text = std::string(bytes);
    monitor::MonitorConfig config;
    if (monitor::ParseMonitorConfig(text, &config, &error)) {
        if (config.modems.size() != static_cast<size_t>(config.COUNT)) __builtin_trap();
        if (config.autorunLetters.size() > 1) __builtin_trap();
    }
    return 0;
}
