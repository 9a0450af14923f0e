// Device events as a udev monitor or a script may deliver them: splitting a
// stream into blocks, parsing each and translating it against an empty tree.
#include "DeviceEvent.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static monitor::EventTranslator translator([] {
        monitor::InventoryPaths p;
        p.sysfsRoot = "/nonexistent-kovra-fuzz/sys";
        p.devRoot = "/nonexistent-kovra-fuzz/dev";
        p.mountsFile = "/nonexistent-kovra-fuzz/mounts";
        return p;
    }());
    std::string buffer(reinterpret_cast<const char*>(data), size);
    buffer += "\n\n";
    for (const auto& block : monitor::SplitEventBlocks(buffer)) {
        std::string why;
        if (auto ev = monitor::ParseEventBlock(block, &why)) {
            auto notes = translator.Translate(*ev, &why);
            for (const auto& n : notes) {
                if (n.name.size() > 8192) __builtin_trap();
            }
        }
    }
    return 0;
}
