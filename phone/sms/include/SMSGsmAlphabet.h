#pragma once
// The GSM 7-bit default alphabet and its extension table (3GPP TS 23.038).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gsm7 {

constexpr std::uint8_t kEscape = 0x1B;

// Septets of one character: 1, 2 (escape + extension code), or 0 when the
// character is in neither table.
int septetsOf(char32_t c, std::uint8_t out[2]);

// True when every character of the (UTF-8) text has septets.
bool canEncode(std::string_view text);

// Septet count of the text (characters outside the tables count one, as the
// '?' they become).
std::size_t septetCount(std::string_view text);

// The septets of the text; a character outside the tables becomes '?' and the
// result is false.
bool encode(std::string_view text, std::vector<std::uint8_t>& septets);

// UTF-8 text of septet values. An escape followed by a code the extension
// table lacks gives the default-alphabet character; a last lone escape is
// dropped.
std::string decode(const std::uint8_t* septets, std::size_t count);

// Cuts text into pieces of at most maxSeptets septets, never splitting an
// extension character (byte ranges into text).
std::vector<std::string_view> split(std::string_view text, std::size_t maxSeptets);

// Appends the UTF-8 bytes of c.
void appendUtf8(std::string& out, char32_t c);

}  // namespace gsm7
