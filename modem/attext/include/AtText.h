#pragma once
// Text primitives of the AT texts (and of the other plain-ASCII texts the
// suite reads: settings files, update lists, pppd's lines). Pure functions:
// no locale, no state, no I/O, never throw. Letters are ASCII letters only;
// every other byte (a UTF-8 or GBK byte included) stays as it is and compares
// only with itself.

#include <cstddef>
#include <string>
#include <string_view>

namespace attext {

constexpr char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }

constexpr bool isHexDigit(char c) { return isDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// The value of a hexadecimal digit (either case); -1 for any other byte.
constexpr int hexValue(char c)
{
    if (isDigit(c)) return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

constexpr bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }

// Space or tab.
constexpr bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Space, tab, CR, LF, vertical tab or form feed.
constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string toUpper(std::string_view text);
std::string toLower(std::string_view text);

// Letters compared without case.
bool startsWithNoCase(std::string_view text, std::string_view prefix);
bool endsWithNoCase(std::string_view text, std::string_view suffix);
bool equalsNoCase(std::string_view a, std::string_view b);
// Ordered as if both were in lower case: <0, 0 or >0.
int compareNoCase(std::string_view a, std::string_view b);
// The first place of needle in text; npos when none.
std::size_t findNoCase(std::string_view text, std::string_view needle);
bool containsNoCase(std::string_view text, std::string_view needle);

// Without the spaces (isSpace) at both ends.
std::string_view trim(std::string_view text);

// Not empty, and decimal digits only.
bool allDigits(std::string_view text);

}  // namespace attext
