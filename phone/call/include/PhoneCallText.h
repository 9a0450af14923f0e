#pragma once
// Text rules of calls: dial-string normalisation and the DTMF command forms.

#include "PhoneLineArgs.h"

#include <string>
#include <string_view>

namespace phone {

// The line's own rule: "0"-"9", "*", "#", "+", "!", "@" and "A"-"D" stay;
// "a"-"d" become upper case; ",", "P", "p", "X", "x" become ","; "W" and "w"
// become "W"; everything else (blanks, dashes, quotes, control characters,
// ";") is dropped.
using phoneargs::normaliseDialString;

// A dial string sent without normalisation (call type 4): only what could end
// or change the ATD command goes (control characters, quotes, ";").
std::string stripDialString(std::string_view text);

// DTMF tones: the characters a card plays ("0"-"9", "*", "#", "A"-"D"; "a"-"d"
// upper-cased), everything else dropped.
std::string normaliseTones(std::string_view tones);

// "AT+VTS=" in tone format 0 (1,2), 1 ("1,2") or 2 (1;+VTS=2).
std::string toneCommand(std::string_view tones, int format);

// Letters to the keypad digits they stand on (ITU E.161: ABC 2, DEF 3, GHI 4,
// JKL 5, MNO 6, PQRS 7, TUV 8, WXYZ 9), either case; the lower-case pause and
// wait letters "p", "w" and "x" stay, and so does everything else.
std::string keypadDigits(std::string_view text);

// An international number ("+" or "00" in front) taken apart: the country
// code (E.164 assignments: 1 and 7 one digit, the two-digit codes, else three),
// the area code where the country's plan is known here (China: 2 digits for
// 10 and 2x, else 3, none for mobile numbers beginning with 1; the North
// American plan: 3), and the rest. Separators are left out first. Empty
// country code: not an international number (the digits are all local).
struct NumberParts {
    std::string country;
    std::string area;
    std::string local;
    bool operator==(const NumberParts&) const = default;
};
NumberParts splitNumber(std::string_view number);

// Whether two numbers reach the same line: separators do not count, "+" and
// "00" are the same international prefix, and a national number (its trunk
// "0" left out) equals the international number with its country code.
bool sameNumber(std::string_view a, std::string_view b);

}  // namespace phone
