// The version file and archive listings come from the network: any bytes
// must give a value or a clear refusal, and what is accepted must be safe.
#include "ArchiveNames.h"
#include "VersionFile.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    if (auto info = quv::ParseVersionFile(text)) {
        for (const auto& list : info->lists)
            for (const auto& e : list)
                if (!quv::IsSafeRelativePath(e.path)) std::abort();
        quv::VersionCompare r;
        quv::CompareVersions(*info, {"1", "1", "1", "1"}, &r);
    }
    if (auto names = quv::CheckListing(text))
        for (const auto& n : *names)
            if (!quv::IsSafeRelativePath(n)) std::abort();
    (void)quv::DescriptionText(text);
    return 0;
}
