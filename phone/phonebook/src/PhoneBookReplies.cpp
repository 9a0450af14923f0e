#include "PhoneBookReplies.h"

#include "AtResultReader.h"
#include "AtText.h"
#include "PduTranslator.h"

#include <algorithm>
#include <cctype>

namespace phonebook {
namespace {

using attext::isDigit;

// Digits at pos (saturating), pos moved past them.
unsigned digitsAt(std::string_view s, std::size_t& pos)
{
    unsigned long v = 0;
    while (pos < s.size() && isDigit(s[pos])) {
        v = std::min<unsigned long>(v * 10 + static_cast<unsigned>(s[pos] - '0'), 0xFFFFFFFFul);
        ++pos;
    }
    return static_cast<unsigned>(v);
}

// The next number: non-digits skipped first. false when no digit is left.
bool nextNumber(std::string_view s, std::size_t& pos, unsigned& v)
{
    while (pos < s.size() && !isDigit(s[pos])) ++pos;
    if (pos >= s.size()) return false;
    v = digitsAt(s, pos);
    return true;
}

}  // namespace

IndexRange readIndexRange(std::string_view line, std::size_t* posOut)
{
    IndexRange r;
    const std::size_t open = line.find('(');
    if (open == std::string_view::npos) return r;
    std::size_t pos = open + 1;
    r.first = digitsAt(line, pos);
    const std::size_t close = line.find(')', pos);
    if (close == std::string_view::npos) {
        r.first = 0;
        return r;
    }
    std::size_t start = close;
    while (start > pos && isDigit(line[start - 1])) --start;
    std::size_t p = start;
    r.last = digitsAt(line, p);
    r.found = true;
    clampRange(r.first, r.last);
    if (posOut) *posOut = close + 1;
    return r;
}

std::optional<PhoneBookEntry> readEntryLine(std::string_view line)
{
    // The index is the line's first field: digits after blanks, nothing else
    // (no sign), and no more than a storage can hold.
    std::size_t pos = 0;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size() || !isDigit(line[pos])) return std::nullopt;
    const unsigned index = digitsAt(line, pos);
    if (index > 65535u) return std::nullopt;
    PhoneBookEntry e;
    e.index = static_cast<int>(index);
    e.number = readQuotedField(line, pos);
    // The type stands right behind the number: blanks, one comma, digits (none: unknown).
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos < line.size() && line[pos] == ',') ++pos;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    const unsigned type = digitsAt(line, pos);
    e.text = readQuotedField(line, pos);
    if (type == 145 && (e.number.empty() || e.number[0] != '+')) e.number.insert(0, "+");
    return e;
}

IndexRange readUsimTestLine(std::string_view line, PhoneBook3GParam& params)
{
    std::size_t pos = 0;
    IndexRange r = readIndexRange(line, &pos);
    if (!r.found) return r;
    params.set(10, static_cast<int>(r.last));
    for (std::size_t i = 0; i < 10; ++i) {
        const std::size_t comma = line.find(',', pos);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
        std::size_t p = pos;
        params.set(i, static_cast<int>(std::min(digitsAt(line, p), 65535u)));
    }
    return r;
}

int readUsimEntryIndex(std::string_view line)
{
    // Digits after blanks and nothing else: a sign or an index no storage can
    // hold gives 0, which no range holds either.
    std::size_t pos = 0;
    while (pos < line.size() && line[pos] == ' ') ++pos;
    if (pos >= line.size() || !isDigit(line[pos])) return 0;
    const unsigned v = digitsAt(line, pos);
    return v > 65535u ? 0 : static_cast<int>(v);
}

std::vector<PhoneBook3GEntry> readUsimEntries(std::string_view text, int* bad)
{
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view l = text.substr(start, end - start);
        while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.remove_suffix(1);
        lines.push_back(l);
        start = end + 1;
    }
    std::vector<PhoneBook3GEntry> entries;
    int failed = 0;
    constexpr std::string_view kPrefix = "^DPBR:";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].substr(0, kPrefix.size()) != kPrefix) continue;
        const int index = readUsimEntryIndex(lines[i].substr(kPrefix.size()));
        if (i + 1 >= lines.size() || lines[i + 1].substr(0, kPrefix.size()) == kPrefix) {
            ++failed;
            continue;
        }
        PhoneBook3GEntry e;
        if (!ParsePduToPbParam(lines[++i], e)) ++failed;
        e.index = index;
        e.reverseLists();
        entries.push_back(std::move(e));
    }
    if (bad) *bad = failed;
    return entries;
}

void readGroupFeatureLine(std::string_view line, PhoneBook3GFeatureParam& features)
{
    static const int kField[10] = {0, -1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::size_t pos = 0;
    for (int i = 0; i < 10; ++i) {
        unsigned v = 0;
        if (!nextNumber(line, pos, v)) return;
        if (kField[i] >= 0) features.set(static_cast<std::size_t>(kField[i]), static_cast<int>(std::min(v, 65535u)));
    }
}

std::map<int, std::string> readGroupLine(std::string_view line)
{
    std::map<int, std::string> groups;
    std::size_t pos = 0;
    unsigned id = 0;
    while (nextNumber(line, pos, id) && id != 0) {
        const std::string hex = readQuotedField(line, pos);
        if (id <= 65535) groups[static_cast<int>(id)] = pbtext::groupNameFromHex(hex);
    }
    return groups;
}

}  // namespace phonebook
