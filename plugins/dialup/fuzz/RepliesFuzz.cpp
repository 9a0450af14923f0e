// The card's answers to ^DSML, ^DTQOS and +CGEQREQ.
#include "DialLogic.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string answer(reinterpret_cast<const char*>(data), size);
    (void)dialup::UsimQosIndexFromServiceMapping(answer);
    if (auto r = dialup::ParseUsimQos(answer)) (void)r->texts[1].size();
    if (auto r = dialup::Parse3GServiceQuality(answer)) (void)r->tail[2];
    (void)dialup::CutStateText(answer);
    return 0;
}
