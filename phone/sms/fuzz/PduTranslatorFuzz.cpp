// Phonebook PDU and text decoders on arbitrary card data.
#include "PduTranslator.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

std::string hexOf(const std::string& octets)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : octets) {
        out += kHex[c >> 4];
        out += kHex[c & 0x0F];
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string in(reinterpret_cast<const char*>(data), size);
    PhoneBook3GEntry e;
    ParsePduToPbParam(in, e);
    // Whatever was read codes again and reads back without harm.
    PhoneBook3GEntry again;
    ParsePduToPbParam(pbtext::buildEntryPdu(e), again);
    // The input's octets as a well-formed hex PDU: every field decoder (alpha
    // forms 0x80, 0x81, 0x82, numbers, digits, lists) sees raw card octets.
    const std::string hex = hexOf(in);
    PhoneBook3GEntry fromOctets;
    ParsePduToPbParam(hex, fromOctets);
    pbtext::groupNameFromHex(hex);
    std::string text;
    pbtext::alphaText(in, text);
    pbtext::textFromAlphaOctets(in);
    pbtext::digitsFromBcd(in);
    pbtext::groupNameFromHex(in);
    pbtext::alphaOctets(in);
    return 0;
}
