/*
 * Turns raw host bytes into command lines and converts text between escaped and raw forms. Also
 * supplies the helpers that match commands and split their parameters: glob matching, case
 * folding, trimming and AT argument splitting. Every function keeps no state of its own except
 * AtLineReader, whose buffer and overflow flag carry a partial line from one feed call to the
 * next.
 */
#include "AtText.h"

#include <cctype>
#include <cstdio>

namespace cardemu {

void AtLineReader::feed(std::string_view bytes, std::vector<Line>& out)
{
    for (char c : bytes) {
        if (c == '\r') {
            // A line that overflowed is reported as empty with the flag set, so its text never
            // reaches a command handler.
            if (overflow_) {
                out.push_back({std::string(), true});
                overflow_ = false;
            } else {
                out.push_back({buf_, false});
            }
            buf_.clear();
            continue;
        }
        if (c == '\n' || c == '\0') continue;
        // Backspace is handled before the overflow check, but while overflowed the buffer is
        // already empty, so it does nothing.
        if (c == '\b' || c == 0x7f) {
            if (!buf_.empty()) buf_.pop_back();
            continue;
        }
        if (overflow_) continue;
        // With maxLine_ 2048, 2048 characters are kept and the 2049th discards the whole line
        // until the next CR.
        if (buf_.size() >= maxLine_) {
            buf_.clear();
            overflow_ = true;
            continue;
        }
        buf_.push_back(c);
    }
}

static int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string decodeEscapes(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A backslash as the last character has nothing to escape and is kept literally.
        if (c != '\\' || i + 1 >= text.size()) {
            out.push_back(c);
            continue;
        }
        char e = text[++i];
        switch (e) {
        case 'r': out.push_back('\r'); break;
        case 'n': out.push_back('\n'); break;
        case 't': out.push_back('\t'); break;
        case '0': out.push_back('\0'); break;
        case 'x': {
            int hi = i + 1 < text.size() ? hexValue(text[i + 1]) : -1;
            int lo = i + 2 < text.size() ? hexValue(text[i + 2]) : -1;
            if (hi >= 0 && lo >= 0) {
                // For "\x41", hi is 4 and lo is 1, giving 4*16+1 = 65; i skips both digits.
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
            } else {
                // Without two hex digits only 'x' is emitted and the following characters are read
                // normally, so "\x4G" becomes "x4G".
                out.push_back('x');
            }
            break;
        }
        default: out.push_back(e); break;
        }
    }
    return out;
}

std::string encodeEscapes(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\\': out += "\\\\"; break;
        default:
            // Uses uppercase hex and only escapes control bytes, so decodeEscapes restores the
            // text; bytes of 0x80 and above pass through unchanged.
            if (c < 0x20 || c == 0x7f) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\x%02X", c);
                out += buf;
            } else {
                out.push_back(static_cast<char>(c));
            }
        }
    }
    return out;
}

bool globMatch(std::string_view p, std::string_view t)
{
    // Only the latest '*' is remembered; on a mismatch it absorbs one more text character and
    // matching resumes after it. For "A*C" on "abxc", the star grows over "b" and "x" until 'C'
    // meets 'c'.
    std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
    auto eq = [](char a, char b) {
        return std::toupper(static_cast<unsigned char>(a)) == std::toupper(static_cast<unsigned char>(b));
    };
    while (ti < t.size()) {
        if (pi < p.size() && (p[pi] == '?' || (p[pi] != '*' && eq(p[pi], t[ti])))) {
            ++pi;
            ++ti;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            mark = ti;
        } else if (star != std::string_view::npos) {
            pi = star + 1;
            ti = ++mark;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    // An empty pattern matches only empty text.
    return pi == p.size();
}

std::string toUpper(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::string trim(std::string_view text)
{
    std::size_t b = 0, e = text.size();
    while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
    return std::string(text.substr(b, e - b));
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(text[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

std::vector<std::string> splitParams(std::string_view text)
{
    std::vector<std::string> out;
    // Blank input gives no fields, yet "," gives two empty ones.
    if (trim(text).empty()) return out;
    std::string cur;
    bool quoted = false;
    for (char c : text) {
        // Each quote toggles the state, so an unclosed quote makes the rest of the line one field.
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            out.push_back(trim(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    out.push_back(trim(cur));
    return out;
}

std::optional<std::string> unquote(std::string_view field)
{
    // A lone '"' is not quoted, while "\"\"" yields an empty string.
    if (field.size() < 2 || field.front() != '"' || field.back() != '"') return std::nullopt;
    return std::string(field.substr(1, field.size() - 2));
}

std::optional<long> parseNumber(std::string_view field)
{
    // Nine digits at most keep the value within 999999999, which fits a 32-bit long; signs are
    // rejected.
    if (field.empty() || field.size() > 9) return std::nullopt;
    long v = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace cardemu
