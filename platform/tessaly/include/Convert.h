#pragma once
// Conversions between the local code page (UTF-8) and big-endian UCS-2 octets.
//
// Lengths are in octets of UCS-2 (two per UTF-16 code unit; a character
// outside the BMP is a surrogate pair, four octets). A cut never splits a
// character. Bytes that are not valid UTF-8 count as one replacement
// character (U+FFFD) each, the same way in every function, so lengths and
// conversions always agree; the optional ok flags report such input.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

class CConvert {
public:
    // UCS-2 length of the text in octets.
    static int GetStringUnicodeLength(std::string_view text, bool* ok = nullptr);

    // The longest piece of text starting at byte start whose UCS-2 length is at
    // most n octets, never splitting a character. Empty when start is at or past
    // the end or n is below the first character's length.
    static std::string GetUnicodeLengthSubString(std::string_view text, std::size_t start, int n);

    // UCS-2 code of the character at p (a NUL-terminated text; never reads past
    // the NUL). A character outside the BMP, or a byte that is not valid UTF-8,
    // gives U+FFFD. *bytes receives the number of bytes the character takes.
    static unsigned short SingleUnicodeFromGBChar(const char* p, int* bytes = nullptr);
    // The same at position pos of text (bounded); 0 and *bytes = 0 at the end.
    static unsigned short SingleUnicodeFromGBChar(std::string_view text, std::size_t pos, int* bytes = nullptr);

    // Local text from big-endian UCS-2 (UTF-16BE) octets. An odd length or an
    // unpaired surrogate is an error (*ok = false); what can be read is still
    // converted (a lone surrogate becomes U+FFFD, a last odd octet is dropped).
    // Conversion ends at a NUL code, as for a C wide string.
    static std::string StringGBFromUnicode(const void* octets, std::size_t length, bool* ok = nullptr);
    static std::string StringGBFromUnicode(std::string_view octets, bool* ok = nullptr);

    // Big-endian UCS-2 (UTF-16BE) octets of the local text; characters outside
    // the BMP as surrogate pairs; invalid UTF-8 bytes become U+FFFD (*ok = false).
    static std::string StringUnicodeFromGB(std::string_view text, bool* ok = nullptr);

    // Decodes one UTF-8 character at pos: the code point (U+FFFD for an invalid
    // or truncated sequence, which then takes one byte) and its byte length
    // (0 at the end). *valid tells whether the sequence was well-formed.
    static char32_t DecodeChar(std::string_view text, std::size_t pos, int* bytes, bool* valid = nullptr);
    static bool IsValidText(std::string_view text);

    // Hex helpers for PDUs: "4F60" <-> octets. HexToOctets fails (false) on odd
    // length or a non-hex digit.
    static std::string OctetsToHex(std::string_view octets);
    static bool HexToOctets(std::string_view hex, std::string& octets);
};
