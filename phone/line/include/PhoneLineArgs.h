#pragma once
// Small builders of setting values and readers of answer texts of the phone
// line, for the modules that hold a PhoneLine (header only; the field readers
// come from modem_atreader). Plain functions of texts: no state, never throw,
// never read past the end of a text.

#include "AtResultReader.h"
#include "AtText.h"

#include <cctype>
#include <climits>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace phoneargs {

struct OperatorEntry {
    int status = 0;  // operator status digit; 2 for the current operator
    std::string name;
    std::string key;  // format digit of the name + the name, or the numeric code
    bool operator==(const OperatorEntry&) const = default;
};

struct PreferredOperatorEntry {
    int index = 0;
    int format = 0;
    std::string name;
    std::string tail;  // the rest of the "+CPOL:" line after the name
    bool operator==(const PreferredOperatorEntry&) const = default;
};

namespace detail {
// A whole decimal number (optional sign, no blanks); false otherwise.
inline bool wholeNumber(std::string_view text, int& value)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i >= text.size()) return false;
    long long v = 0;
    for (; i < text.size(); ++i) {
        if (!attext::isDigit(text[i])) return false;
        v = v * 10 + (text[i] - '0');
        if (v > static_cast<long long>(INT_MAX) + 1) return false;
    }
    v = negative ? -v : v;
    if (v > INT_MAX || v < INT_MIN) return false;
    value = static_cast<int>(v);
    return true;
}

// Fields of a comma-separated text; commas inside quotes do not split.
inline std::vector<std::string> splitFields(std::string_view text)
{
    std::vector<std::string> fields(1);
    bool quoted = false;
    for (char c : text) {
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted)
            fields.emplace_back();
        else
            fields.back() += c;
    }
    return fields;
}

inline std::string unquote(std::string_view field)
{
    std::size_t pos = 0;
    if (field.find('"') == std::string_view::npos) return std::string(field);
    return readQuotedField(field, pos);
}
}  // namespace detail

// Keeps the dial characters: digits * # + ! @ A-D (a-d upper-cased); , P p X x
// become ","; W w become "W"; everything else is dropped.
inline std::string normaliseDialString(std::string_view number)
{
    std::string out;
    out.reserve(number.size());
    for (char c : number) {
        if (attext::isDigit(c) || c == '*' || c == '#' || c == '+' || c == '!' || c == '@' ||
            (attext::upper(c) >= 'A' && attext::upper(c) <= 'D'))
            out += attext::upper(c);
        else if (c == ',' || c == 'P' || c == 'p' || c == 'X' || c == 'x')
            out += ',';
        else if (c == 'W' || c == 'w')
            out += 'W';
    }
    return out;
}

// "\"number\",145" for an international number, else "\"number\",129".
inline std::string formatNumberWithType(std::string_view number)
{
    const bool international = !number.empty() && number[0] == '+';
    return "\"" + std::string(number) + (international ? "\",145" : "\",129");
}

// The number of "\"number\",type"; "+" put in front for type 145. "" when the
// text does not have that form.
inline std::string parseNumberWithType(std::string_view text)
{
    if (text.empty() || text[0] != '"') return {};
    const std::size_t close = text.find('"', 1);
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ',') return {};
    std::string number(text.substr(1, close - 1));
    int type = 0;
    if (!detail::wholeNumber(text.substr(close + 2), type)) return {};
    if (type == 145 && (number.empty() || number[0] != '+')) number.insert(number.begin(), '+');
    return number;
}

inline std::string formatTwoQuoted(std::string_view a, std::string_view b)
{
    return "\"" + std::string(a) + "\",\"" + std::string(b) + "\"";
}

// "0" when off; otherwise "1," + first character + ",\"" + rest + "\"".
inline std::string formatDisableOrCharText(bool off, std::string_view text)
{
    if (off) return "0";
    std::string out = "1,";
    if (!text.empty()) out += text[0];
    out += ",\"" + std::string(text.empty() ? std::string_view() : text.substr(1)) + "\"";
    return out;
}

inline std::string formatFlagWithText(bool on, std::string_view text)
{
    std::string out = on ? "1" : "0";
    if (!text.empty()) out += ",\"" + std::string(text) + "\"";
    return out;
}

inline std::string formatFlagDigit(bool flag) { return flag ? "2" : "1"; }

inline std::string formatFlagWithNumber(bool on, int n) { return (on ? "1," : "0,") + std::to_string(n); }

// Whether the first character is above '1'; second: whether the third is
// above '2' (true when the text is shorter). An empty text gives true, true.
inline bool parseFlagDigits(std::string_view text, bool* second = nullptr)
{
    if (text.empty()) {
        if (second) *second = true;
        return true;
    }
    if (second) *second = text.size() < 3 ? true : text[2] > '2';
    return text[0] > '1';
}

// The whole decimal number of the text; 0 when it is not one.
inline int parseInteger(std::string_view text)
{
    int v = 0;
    return detail::wholeNumber(text, v) ? v : 0;
}

inline std::string joinIntegers(const std::vector<int>& list)
{
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(list[i]);
    }
    return out;
}

// Register: 3,"<number>",145|129,<class>; erase: 4,,,<class>.
inline std::string formatForwardingArgs(bool registering, std::string_view number, int serviceClass)
{
    if (!registering) return "4,,," + std::to_string(serviceClass);
    const std::string n = normaliseDialString(number);
    const bool international = !n.empty() && n[0] == '+';
    return "3,\"" + n + (international ? "\",145," : "\",129,") + std::to_string(serviceClass);
}

inline std::string formatPreferredOperator(const PreferredOperatorEntry& e)
{
    if (e.index != 0 && e.name.empty()) return std::to_string(e.index);
    std::string body = "," + std::to_string(e.format) + ",\"" + quoteAtText(e.name) + "\"" + e.tail;
    return e.index != 0 ? std::to_string(e.index) + body : body;
}

// The fields of a "+COPS:" answer without the prefix: mode, format, name.
inline OperatorEntry parseCurrentOperator(std::string_view text, bool* automatic = nullptr)
{
    const std::vector<std::string> f = detail::splitFields(text);
    OperatorEntry e;
    e.status = 2;
    if (f.size() > 2) {
        e.name = f[2];
        if (!e.name.empty() && e.name[0] == '"')
            e.name = e.name.size() >= 2 ? e.name.substr(1, e.name.size() - 2) : std::string();
    }
    e.key = (f.size() > 1 && !f[1].empty() ? f[1] : std::string("0")) + e.name;
    if (automatic) {
        int mode = -1;
        *automatic = detail::wholeNumber(f[0], mode) && (mode == 0 || mode == 4);
    }
    return e;
}

// One entry per "(...)" group of a "+COPS=?" answer that has a numeric operator field.
inline std::vector<OperatorEntry> parseOperatorList(std::string_view text)
{
    std::vector<OperatorEntry> out;
    std::size_t pos = 0;
    while ((pos = text.find('(', pos)) != std::string_view::npos) {
        std::size_t end = pos + 1;
        bool quoted = false;
        while (end < text.size() && (quoted || text[end] != ')')) {
            if (text[end] == '"') quoted = !quoted;
            ++end;
        }
        const std::string_view group = text.substr(pos + 1, end - pos - 1);
        pos = end;
        const std::vector<std::string> f = detail::splitFields(group);
        if (f.size() < 4) continue;
        const std::string numeric = detail::unquote(f[3]);
        if (numeric.empty()) continue;
        OperatorEntry e;
        const std::size_t digit = f[0].find_first_of("0123456789");
        e.status = digit == std::string::npos ? 0 : f[0][digit] - '0';
        const std::string longName = detail::unquote(f[1]);
        const std::string shortName = detail::unquote(f[2]);
        if (!longName.empty()) {
            e.name = longName;
            e.key = "0" + longName;
        } else if (!shortName.empty()) {
            e.name = shortName;
            e.key = "1" + shortName;
        } else {
            e.name = numeric;
            e.key = "2" + numeric;
        }
        out.push_back(std::move(e));
    }
    return out;
}

namespace detail {
inline std::vector<std::string> linesOf(std::string_view text, std::string_view prefix)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, prefix.size()) == prefix) out.emplace_back(line.substr(prefix.size()));
        start = end + 1;
    }
    return out;
}
}  // namespace detail

// One entry per "+COPN:" line: key the numeric code, name the long name.
inline std::vector<OperatorEntry> parseOperatorNames(std::string_view text)
{
    std::vector<OperatorEntry> out;
    for (const std::string& line : detail::linesOf(text, "+COPN:")) {
        std::size_t pos = 0;
        OperatorEntry e;
        e.key = readQuotedField(line, pos);
        e.name = readQuotedField(line, pos);
        out.push_back(std::move(e));
    }
    return out;
}

// One entry per "+CPOL:" line.
inline std::vector<PreferredOperatorEntry> parsePreferredOperators(std::string_view text)
{
    std::vector<PreferredOperatorEntry> out;
    for (const std::string& line : detail::linesOf(text, "+CPOL:")) {
        std::size_t pos = 0;
        PreferredOperatorEntry e;
        e.index = readNumberField(line, pos);
        e.format = readNumberField(line, pos);
        e.name = readQuotedField(line, pos);
        e.tail = pos < line.size() ? line.substr(pos) : std::string();
        out.push_back(std::move(e));
    }
    return out;
}

// Entries of format 2 whose name is an operator's key take its name and format 0.
inline std::vector<PreferredOperatorEntry> resolvePreferredNames(std::vector<PreferredOperatorEntry> entries,
                                                                 const std::vector<OperatorEntry>& operators)
{
    for (PreferredOperatorEntry& e : entries) {
        if (e.format != 2) continue;
        for (const OperatorEntry& o : operators) {
            if (o.key == e.name) {
                e.name = o.name;
                e.format = 0;
                break;
            }
        }
    }
    return entries;
}

inline std::wstring hexEncodeWide(std::string_view bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::wstring out;
    for (unsigned char b : bytes) {
        out += static_cast<wchar_t>(digits[b >> 4]);
        out += static_cast<wchar_t>(digits[b & 15]);
    }
    return out;
}

inline std::string hexDecodeWide(std::wstring_view text)
{
    std::string out;
    int high = -1;
    for (wchar_t c : text) {
        const int v = (c >= 0 && c < 128) ? hexDigitValue(static_cast<char>(c)) : -1;
        if (v < 0) continue;
        if (high < 0) {
            high = v;
        } else {
            out += static_cast<char>(high * 16 + v);
            high = -1;
        }
    }
    return out;
}

}  // namespace phoneargs
