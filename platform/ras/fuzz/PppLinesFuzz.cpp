// pppd log lines, pid files and counter texts from untrusted files.
#include "PppLinks.h"
#include "PppLog.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto ev = ras::MapPppdLine(text)) (void)ras::IsValidInterfaceName(ev->interface);
    if (auto pid = ras::ParsePidFile(text)) (void)pid->interface.size();
    (void)ras::PppdLogText(ras::MaskPppdLine(text)).size();
    return 0;
}
