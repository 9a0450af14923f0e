/*
 * Pure text helpers for calls, with no shared state. They strip unsafe characters from dial
 * strings, reduce tones to playable characters, build the three "AT+VTS=" forms and map letters to
 * keypad digits. digitsOf and countryCodeLength back both splitNumber and sameNumber.
 */
#include "PhoneCallText.h"

#include "AtText.h"

#include <algorithm>

namespace phone {

std::string stripDialString(std::string_view text)
{
    std::string out;
    for (char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Control characters (below 0x20 and 0x7F), both quote marks and ";" are dropped; spaces
        // and other characters stay. For example, "12 34;\r\"" becomes "12 34".
        if (u < 0x20 || u == 0x7F || c == '"' || c == '\'' || c == ';') continue;
        out += c;
    }
    return out;
}

std::string normaliseTones(std::string_view tones)
{
    std::string out;
    for (char c : tones) {
        const char u = attext::upper(c);
        // For example, "1a,2#;" becomes "1A2#".
        if (attext::isDigit(c) || c == '*' || c == '#' || (u >= 'A' && u <= 'D')) out += u;
    }
    return out;
}

// For "12#": form 0 gives "AT+VTS=1,2,#", form 1 gives "AT+VTS=\"1,2,#\"" and form 2 gives
// "AT+VTS=1;+VTS=2;+VTS=#". flushTones never passes an empty string.
std::string toneCommand(std::string_view tones, int format)
{
    std::string cmd = "AT+VTS=";
    if (format == 2) {
        for (std::size_t i = 0; i < tones.size(); ++i) {
            if (i > 0) cmd += ";+VTS=";
            cmd += tones[i];
        }
        return cmd;
    }
    std::string list;
    for (std::size_t i = 0; i < tones.size(); ++i) {
        if (i > 0) list += ',';
        list += tones[i];
    }
    return format == 1 ? cmd + "\"" + list + "\"" : cmd + list;
}

std::string keypadDigits(std::string_view text)
{
    // The table is indexed by the upper-case letter minus 'A'. For example, 'F' is 5 and gives
    // '3', and 'S' is 18 and gives '7'.
    static const char kKeys[] = "22233344455566677778889999";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Lower-case p, w and x are tested before letters, so they stay; "P" still maps to '7'.
        if (c == 'p' || c == 'w' || c == 'x')
            out += c;
        else if (attext::isAlpha(c))
            out += kKeys[attext::upper(c) - 'A'];
        else
            out += c;
    }
    return out;
}

namespace {

// Digits, with an international prefix ("+" or "00") told apart.
struct Digits {
    bool international = false;
    std::string digits;
};

Digits digitsOf(std::string_view number)
{
    Digits d;
    std::size_t i = 0;
    while (i < number.size() && !(number[i] >= '0' && number[i] <= '9') && number[i] != '+') ++i;
    if (i < number.size() && number[i] == '+') {
        d.international = true;
        ++i;
    }
    for (; i < number.size(); ++i)
        if (number[i] >= '0' && number[i] <= '9') d.digits += number[i];
    // "00" counts only when there was no "+". For example, "008613800138000" gives international
    // digits "8613800138000", and "+" alone gives international with no digits.
    if (!d.international && d.digits.rfind("00", 0) == 0) {
        d.international = true;
        d.digits.erase(0, 2);
    }
    return d;
}

std::size_t countryCodeLength(std::string_view digits)
{
    if (digits.empty()) return 0;
    if (digits[0] == '1' || digits[0] == '7') return 1;
    static const char* const kTwo[] = {"20", "27", "30", "31", "32", "33", "34", "36", "39", "40", "41",
                                       "43", "44", "45", "46", "47", "48", "49", "51", "52", "53", "54",
                                       "55", "56", "57", "58", "60", "61", "62", "63", "64", "65", "66",
                                       "81", "82", "84", "86", "90", "91", "92", "93", "94", "95", "98"};
    for (const char* two : kTwo)
        if (digits.substr(0, 2) == two) return std::min<std::size_t>(2, digits.size());
    return std::min<std::size_t>(3, digits.size());
}

}  // namespace

NumberParts splitNumber(std::string_view number)
{
    const Digits d = digitsOf(number);
    NumberParts p;
    if (!d.international) {
        p.local = d.digits;
        return p;
    }
    // For example, "+86 755 1234567" gives digits "867551234567" and country "86". Rest
    // "7551234567" starts with '7', so the area is "755" and the local part is "1234567".
    const std::size_t cc = countryCodeLength(d.digits);
    p.country = d.digits.substr(0, cc);
    std::string rest = d.digits.substr(cc);
    std::size_t area = 0;
    if (p.country == "86" && !rest.empty()) {
        if (rest.rfind("10", 0) == 0 || rest[0] == '2')
            area = 2;
        else if (rest[0] != '1')
            area = 3;  // numbers beginning with 1 (but 10) are mobile: no area code
    } else if (p.country == "1") {
        area = 3;
    }
    // The area is never longer than what follows the country code.
    area = std::min(area, rest.size());
    p.area = rest.substr(0, area);
    p.local = rest.substr(area);
    return p;
}

bool sameNumber(std::string_view a, std::string_view b)
{
    const Digits da = digitsOf(a), db = digitsOf(b);
    // An empty number only equals another empty one with the same international flag; for example,
    // "" and "+" differ.
    if (da.digits.empty() || db.digits.empty())
        return da.digits.empty() && db.digits.empty() && da.international == db.international;
    if (da.international == db.international) return da.digits == db.digits;
    // One international, one national: the national number without its
    // trunk prefix is what follows the country code.
    const Digits& in = da.international ? da : db;
    // The national digits lose one leading trunk '0'. For example, "010 1234 5678" becomes
    // "1012345678", which matches "+86 10 12345678" once "86" is cut off.
    std::string national = da.international ? db.digits : da.digits;
    if (!national.empty() && national[0] == '0') national.erase(0, 1);
    const std::size_t cc = countryCodeLength(in.digits);
    // The international number needs digits after its country code. "+10086" has country "1" and
    // leaves "0086", so it does not match "10086".
    return in.digits.size() > cc && in.digits.substr(cc) == national;
}

}  // namespace phone
