#include "PhoneBookLines.h"

#include "AtResultReader.h"
#include "AtText.h"

#include <algorithm>

namespace phonebook {

using attext::isDigit;

unsigned readDigitsAt(std::string_view s, std::size_t& pos)
{
    unsigned long v = 0;
    while (pos < s.size() && isDigit(s[pos])) {
        v = std::min<unsigned long>(v * 10 + static_cast<unsigned>(s[pos] - '0'), 0xFFFFFFFFul);
        ++pos;
    }
    return static_cast<unsigned>(v);
}

IndexRange readIndexRange(std::string_view line, std::size_t* posOut)
{
    IndexRange r;
    const std::size_t open = line.find('(');
    if (open == std::string_view::npos) return r;
    std::size_t pos = open + 1;
    r.first = readDigitsAt(line, pos);
    const std::size_t close = line.find(')', pos);
    if (close == std::string_view::npos) {
        r.first = 0;
        return r;
    }
    std::size_t start = close;
    while (start > pos && isDigit(line[start - 1])) --start;
    std::size_t p = start;
    r.last = std::min(readDigitsAt(line, p), kMaxEntryIndex);
    r.first = std::min(r.first, r.last);
    r.found = true;
    if (posOut) *posOut = close + 1;
    return r;
}

std::optional<EntryLine> readEntryLine(std::string_view line)
{
    // The index is the line's first field: digits after blanks, nothing else
    // (no sign), and no more than a storage can hold.
    std::size_t pos = 0;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size() || !isDigit(line[pos])) return std::nullopt;
    const unsigned index = readDigitsAt(line, pos);
    if (index > kMaxEntryIndex) return std::nullopt;
    EntryLine e;
    e.index = static_cast<int>(index);
    e.number = readQuotedField(line, pos);
    // The type stands right behind the number: blanks, one comma, digits (none: unknown).
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos < line.size() && line[pos] == ',') ++pos;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const unsigned type = readDigitsAt(line, pos);
    e.text = readQuotedField(line, pos);
    if (type == 145 && (e.number.empty() || e.number[0] != '+')) e.number.insert(0, "+");
    return e;
}

int readUsimEntryIndex(std::string_view line)
{
    // Digits after blanks and nothing else: a sign or an index no storage can
    // hold gives 0, which no range holds either.
    std::size_t pos = 0;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size() || !isDigit(line[pos])) return 0;
    const unsigned v = readDigitsAt(line, pos);
    return v > kMaxEntryIndex ? 0 : static_cast<int>(v);
}

}  // namespace phonebook
