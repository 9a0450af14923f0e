// PDU text -> message, and the message's own encoding decoded again.
#include "SMSPdu.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    SMSPduBuffer buffer;
    buffer.fromHex(text);
    bool ok = false;
    SMSMessage m = buffer.decodeMessage(&ok);
    (void)m.text();
    (void)m.destinationPort();
    std::string key;
    int part = 0, total = 0;
    (void)m.multipartKey(key, part, total);

    // Raw octets as a PDU as well.
    SMSPduBuffer raw;
    raw.setOctets(SMSOctets(data, data + size));
    SMSMessage r = raw.decodeMessage(&ok);

    // Whatever was decoded can be encoded and read back.
    SMSPduBuffer out;
    out.encodeSubmit(r);
    SMSPduBuffer back;
    back.fromHex(out.toHex());
    (void)back.decodeMessage(&ok);
    return 0;
}
