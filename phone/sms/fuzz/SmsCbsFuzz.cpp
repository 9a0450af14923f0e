// Cell-broadcast pages from raw octets and from hex text.
#include "SMSPdu.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    SMSPduBuffer raw;
    raw.setOctets(SMSOctets(data, data + size));
    CBSMessage a = raw.decodeCellBroadcast();
    SMSPduBuffer hex;
    hex.fromHex(std::string(reinterpret_cast<const char*>(data), size));
    CBSMessage b = hex.decodeCellBroadcast();
    (void)(a == b);
    return 0;
}
