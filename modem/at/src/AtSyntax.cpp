#include "AtSyntax.h"

#include "AtText.h"

using attext::isDigit;
using attext::isHexDigit;
using attext::upper;

bool AtSyntax::isPduLine(std::string_view line)
{
    if (line.empty() || line.size() % 2 != 0) return false;
    for (char c : line)
        if (!isHexDigit(c)) return false;
    return true;
}

// "+CMT: [<alpha>],<length>", "+CDS: <length>", "+CBM: <length>": the line ends in
// digits that stand alone or follow a comma.
bool AtSyntax::endsInLength(std::string_view header)
{
    const std::size_t colon = header.find(':');
    std::string_view rest = colon == std::string_view::npos ? header : header.substr(colon + 1);
    while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && isDigit(rest[rest.size() - 1 - digits])) ++digits;
    if (digits == 0) return false;
    std::string_view before = rest.substr(0, rest.size() - digits);
    while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
    return before.empty() || before.back() == ',';
}

bool AtSyntax::hasPduPrefix(std::string_view line) const
{
    if (line.empty()) return false;
    const char first = upper(line[0]);
    for (const std::string& prefix : m_pduPrefixes) {
        // Stored in capitals (addPduPrefix).
        if (line.size() < prefix.size() || prefix[0] != first) continue;
        std::size_t i = 1;
        while (i < prefix.size() && upper(line[i]) == prefix[i]) ++i;
        if (i == prefix.size()) return true;
    }
    return false;
}

int atFieldCount(std::string_view rest)
{
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty()) return 0;
    int fields = 1;
    bool quoted = false;
    for (char c : rest) {
        if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted)
            ++fields;
    }
    return fields;
}
