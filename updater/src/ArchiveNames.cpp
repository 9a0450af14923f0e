/*
 * Turns bsdtar's two listings of an archive into the member names to extract, or refuses the
 * archive. DecodeListingName undoes the escapes in each plain-listing line, CheckedMemberName
 * normalizes and checks one name, and CheckListing applies both line by line. CheckArchiveListing
 * then pairs each line with the first character of the verbose listing's line at the same position
 * and accepts only files ('-') and folders ('d').
 */
#include "ArchiveNames.h"

#include "VersionFile.h"

namespace quv {

std::string DecodeListingName(std::string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A backslash at the very end is kept; an escape it can't read keeps its backslash, and
        // the next character is copied on the next pass.
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[i + 1];
        char v = 0;
        switch (c) {
        case '\\': v = '\\'; break;
        case 'a': v = '\a'; break;
        case 'b': v = '\b'; break;
        case 'f': v = '\f'; break;
        case 'n': v = '\n'; break;
        case 'r': v = '\r'; break;
        case 't': v = '\t'; break;
        case 'v': v = '\v'; break;
        default:
            // Three octal digits give one byte: "\\012" is (0<<6)|(1<<3)|2 = 10, a line feed; i +=
            // 3 and the loop's ++i step past the backslash and all three digits.
            if (i + 3 < s.size() + 0 && c >= '0' && c <= '7' && s[i + 2] >= '0' && s[i + 2] <= '7' && s[i + 3] >= '0' &&
                s[i + 3] <= '7') {
                out += static_cast<char>(((c - '0') << 6) | ((s[i + 2] - '0') << 3) | (s[i + 3] - '0'));
                i += 3;
            } else {
                out += '\\';
            }
            continue;
        }
        out += v;
        // Steps onto the escaped letter, so the loop's ++i moves past it.
        ++i;
    }
    return out;
}

std::optional<std::string> CheckedMemberName(std::string_view name, bool* skip)
{
    if (skip) *skip = false;
    std::string n(name);
    for (const char c : n) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) return std::nullopt;
    }
    if (!n.empty() && (n.front() == '/' || n.front() == '\\')) return std::nullopt;
    while (n.size() >= 2 && n[0] == '.' && (n[1] == '/' || n[1] == '\\')) n.erase(0, 2);
    // A bare "." or "./" names the archive's root and is skipped, not refused; an empty line is
    // refused.
    if (n == "." || n.empty()) {
        if (name.empty()) return std::nullopt;
        if (skip) *skip = true;
        return std::string();
    }
    // One trailing separator marks a folder and is dropped before the path check.
    if (n.back() == '/' || n.back() == '\\') n.pop_back();
    if (!IsSafeRelativePath(n)) return std::nullopt;
    return ToSlashes(n);
}

std::optional<std::vector<std::string>> CheckListing(std::string_view listing, std::string* bad)
{
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < listing.size()) {
        auto end = listing.find('\n', start);
        if (end == std::string_view::npos) end = listing.size();
        const std::string decoded = DecodeListingName(listing.substr(start, end - start));
        start = end + 1;
        bool skip = false;
        auto n = CheckedMemberName(decoded, &skip);
        if (!n) {
            // The decoded name may hold control characters; the shim replaces them before
            // printing.
            if (bad) *bad = decoded;
            return std::nullopt;
        }
        if (!skip) names.push_back(*n);
    }
    return names;
}

std::vector<char> ListingTypes(std::string_view verboseListing)
{
    std::vector<char> types;
    std::size_t start = 0;
    while (start < verboseListing.size()) {
        auto end = verboseListing.find('\n', start);
        if (end == std::string_view::npos) end = verboseListing.size();
        // An empty line has no type and gets '?', which IsPlainMemberType refuses.
        types.push_back(end > start ? verboseListing[start] : '?');
        start = end + 1;
    }
    return types;
}

bool IsPlainMemberType(char type) { return type == '-' || type == 'd'; }

std::optional<std::vector<std::string>> CheckArchiveListing(std::string_view listing, std::string_view verboseListing,
                                                            std::string* bad)
{
    auto names = CheckListing(listing, bad);
    if (!names) return std::nullopt;
    const std::vector<char> types = ListingTypes(verboseListing);
    // Lines are split again here, skipped root entries included, because the types are matched to
    // them by position, one per verbose line.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < listing.size()) {
        auto end = listing.find('\n', start);
        if (end == std::string_view::npos) end = listing.size();
        lines.push_back(DecodeListingName(listing.substr(start, end - start)));
        start = end + 1;
    }
    if (types.size() != lines.size()) {
        if (bad) *bad = "(the archive's listings differ)";
        return std::nullopt;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (!IsPlainMemberType(types[i])) {
            if (bad) *bad = lines[i];
            return std::nullopt;
        }
    }
    return names;
}

}  // namespace quv
