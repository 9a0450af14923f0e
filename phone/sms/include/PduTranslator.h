#pragma once
// Text translation of the USIM phonebook: an entry to the PDU that "AT^DPBW="
// carries and a "^DPBR:" PDU back to an entry; group names for "AT^DPBGA=".
//
// Texts inside the program are UTF-8. On the card a text is either its bytes as
// they are (when every byte is below 0x80), or 0x80 followed by one UCS-2 code
// per character, high octet first, or, where they are shorter, the 0x81 and
// 0x82 forms (GSM characters and offsets from a base, TS 102 221 annex A).
// Numbers are BCD digits behind a type octet.
// A PDU is upper-case hex, two digits per octet. Pure functions, no state.

#include "PhoneBook3GEntry.h"

#include <string>
#include <string_view>

class CPduTranslator {
public:
    virtual ~CPduTranslator();
};

namespace pbtext {

constexpr std::size_t kMaxFieldOctets = 255;
constexpr std::size_t kMaxNumberOctets = 20;  // BCD octets behind the type octet
constexpr std::size_t kMaxDigitsOctets = 22;

// Octets of a text in the alpha coding, without the length octet: the bytes
// when all are below 0x80, else the shortest of the 0x80, 0x81 and 0x82 forms
// (0x80 when they are as long). At most 255 octets: a longer text is cut on a
// character boundary (in the 0x80 form).
std::string alphaOctets(std::string_view text);
// A text from the octets of an alpha field (after its length octet), in any of
// the card's forms: plain octets, ending at the first 0x00 or 0xFF octet; 0x80
// and UCS-2 codes; 0x81 and 0x82, a character count and a base code, then
// GSM 7-bit characters or offsets from the base (TS 102 221 annex A). The UCS-2
// codes lose their trailing U+0000 and U+FFFF and end at a U+0000 inside. The
// text is always valid UTF-8. False, with an empty text, when the count or the
// base of a 0x81 or 0x82 field runs past its octets.
bool alphaText(std::string_view octets, std::string& text);
// The same, empty for a field that cannot be read.
std::string textFromAlphaOctets(std::string_view octets);

// BCD digits: the first digit in the low half; an odd count pads with 0xF.
// Characters other than "0"-"9", "*" and "#" are left out.
std::string bcdOctets(std::string_view digits, std::size_t maxOctets);
// 0xA "*", 0xB "#"; 0xD is dropped with the half-octet after it; 0xC, 0xE and 0xF end.
std::string digitsFromBcd(std::string_view octets);

// Whole fields (length octet included), as octets.
std::string alphaField(std::string_view text);
std::string numberField(std::string_view number);
std::string digitsField(std::string_view digits);
std::string octetsField(std::string_view text);

// The entry's PDU (hex). Lists are written from their last item to their first
// (the order the card gives them back); only non-empty items are written.
std::string buildEntryPdu(const PhoneBook3GEntry& entry);

// A group name for "AT^DPBGA=": hex of its alpha octets, without a length octet.
std::string groupNameHex(std::string_view name);
// A group name from the hex of a "^DPBGA: " reply: the octets up to the first 0xFF.
std::string groupNameFromHex(std::string_view hex);

// Hex to octets; stops at the first pair that is not two hex digits (false then).
bool hexToOctets(std::string_view hex, std::string& octets);

// Texts of the card's quoted string parameters (the SIM phonebook's names) in
// the terminal character set that "AT+CSCS" selects (3GPP TS 27.007): "UCS2"
// four hex digits a UCS-2 code; "HEX" two hex digits an octet of the GSM 7-bit
// default alphabet (TS 23.038; an extension character as the escape and its
// code); "GSM" those octets themselves; "8859-1" one octet a character up to
// U+00FF; "UTF-8" the text itself; "IRA" (ITU-T T.50) ASCII. The other sets
// ("PCCP437", "PCDN", the other "8859-" sets) and a set not known ("") take
// ASCII alone, the part they all share. The set's name is matched without
// regard to case.
// The text coded in the set, still to be quoted; false (coded empty) when the
// set cannot hold a character of it or it is not valid UTF-8.
bool textToCharacterSet(std::string_view set, std::string_view text, std::string& coded);
// A text the card gave in the set, as UTF-8; one that is not of the set's form
// (odd hex, octets outside the GSM alphabet) is given as it stands.
std::string textFromCharacterSet(std::string_view set, std::string_view text);

}  // namespace pbtext

// Reads an entry PDU (hex) field by field, each by its length octet, lists by
// their count octets; the lists come in PDU order. Every length is checked
// against the data: a field that does not fit ends the reading, it and the
// fields after it stay empty, and the answer is false. An alpha field whose
// own count does not fit (0x81, 0x82) stays empty, the reading goes on, and the
// answer is false.
bool ParsePduToPbParam(std::string_view hex, PhoneBook3GEntry& entry);
