/*
 * Parses the USIM phonebook replies with small cursor scans over the line; nextNumber skips ahead
 * to the next run of digits. Most figures given out are clamped to 65535 before they are stored.
 * readUsimEntries splits a reply into lines and pairs each ^DPBR: header with the PDU line that
 * follows it. The other readers fill parameter objects field by field and leave untouched any
 * field they cannot reach.
 */
#include "PhoneBookReplies.h"

#include "AtResultReader.h"
#include "AtText.h"
#include "PduTranslator.h"

#include <algorithm>
#include <cctype>

namespace phonebook {
namespace {

using attext::isDigit;

// The next number: non-digits skipped first. false when no digit is left.
bool nextNumber(std::string_view s, std::size_t& pos, unsigned& v)
{
    while (pos < s.size() && !isDigit(s[pos])) ++pos;
    // With no digit left, v keeps its old value.
    if (pos >= s.size()) return false;
    v = readDigitsAt(s, pos);
    return true;
}

}  // namespace

IndexRange readUsimTestLine(std::string_view line, PhoneBook3GParam& params)
{
    std::size_t pos = 0;
    IndexRange r = readIndexRange(line, &pos);
    if (!r.found) return r;
    // p10 takes the range's last index. Up to ten numbers after it fill p0..p9, each clamped to
    // 65535. Example: "(1-500),40,20" sets p10 to 500, p0 to 40 and p1 to 20, and leaves p2..p9 as
    // they were.
    params.set(10, static_cast<int>(r.last));
    for (std::size_t i = 0; i < 10; ++i) {
        const std::size_t comma = line.find(',', pos);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
        // A copy of pos, so the next search starts just after this comma.
        std::size_t p = pos;
        params.set(i, static_cast<int>(std::min(readDigitsAt(line, p), 65535u)));
    }
    return r;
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
        // Trailing CR and spaces are trimmed, so the prefix and PDU tests see the bare text.
        lines.push_back(l);
        start = end + 1;
    }
    std::vector<PhoneBook3GEntry> entries;
    int failed = 0;
    constexpr std::string_view kPrefix = "^DPBR:";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].substr(0, kPrefix.size()) != kPrefix) continue;
        const int index = readUsimEntryIndex(lines[i].substr(kPrefix.size()));
        // A header with no line after it, or followed by another header, counts as bad and gives
        // no entry.
        if (i + 1 >= lines.size() || lines[i + 1].substr(0, kPrefix.size()) == kPrefix) {
            ++failed;
            continue;
        }
        PhoneBook3GEntry e;
        // The PDU line is consumed here. The entry is kept even when parsing fails part way, and
        // the failure is counted.
        if (!ParsePduToPbParam(lines[++i], e)) ++failed;
        // Set after parsing, so the header's index wins over anything the PDU holds.
        e.index = index;
        e.reverseLists();
        entries.push_back(std::move(e));
    }
    if (bad) *bad = failed;
    return entries;
}

void readGroupFeatureLine(std::string_view line, PhoneBook3GFeatureParam& features)
{
    // Maps the i-th number to its field; the second number (b) maps to -1 and is dropped.
    static const int kField[10] = {0, -1, 2, 3, 4, 5, 6, 7, 8, 9};
    std::size_t pos = 0;
    for (int i = 0; i < 10; ++i) {
        unsigned v = 0;
        // Example: "(1-10),(0-20),(1-5),3,(0-2),7" gives f0 1, f2 0, f3 20, f4 1, f5 5, f6 3, f7
        // 0, f8 2, f9 7. Non-digits, signs included, are skipped.
        if (!nextNumber(line, pos, v)) return;
        if (kField[i] >= 0) features.set(static_cast<std::size_t>(kField[i]), static_cast<int>(std::min(v, 65535u)));
    }
}

std::map<int, std::string> readGroupLine(std::string_view line)
{
    std::map<int, std::string> groups;
    std::size_t pos = 0;
    unsigned id = 0;
    // Stops at id 0 or when no digits remain; a repeated id keeps its later name.
    while (nextNumber(line, pos, id) && id != 0) {
        const std::string hex = readQuotedField(line, pos);
        // An id above 65535 is skipped, but its name field is still consumed.
        if (id <= 65535) groups[static_cast<int>(id)] = pbtext::groupNameFromHex(hex);
    }
    return groups;
}

}  // namespace phonebook
