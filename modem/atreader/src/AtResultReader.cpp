/*
 * Reads reply lines and their fields with two positions. m_next walks the whole reply text line by
 * line and is moved by findNext and readLine; m_cursor walks the current line m_line and is moved
 * by the field reads. Every index is checked against the size before use, and the free functions
 * clamp a position past the end.
 */
#include "AtResultReader.h"

#include "AtResult.h"
#include "AtText.h"

#include <climits>

using attext::isBlank;
using attext::isDigit;

// The reply text is copied, so the reader does not depend on the result staying alive.
AtResultReader::AtResultReader(const AtResult& result) : m_text(result.responseText()) {}

bool AtResultReader::findNext(std::string_view prefix)
{
    while (m_next < m_text.size()) {
        std::size_t end = m_text.find('\n', m_next);
        if (end == std::string::npos) end = m_text.size();
        std::string_view line(m_text.data() + m_next, end - m_next);
        // Moves past the '\n', or to the end for a last line without one, so a trailing '\n'
        // yields no extra empty line. Lines that fail the test are consumed too.
        m_next = end < m_text.size() ? end + 1 : end;
        // substr clamps, so a line shorter than the prefix fails the comparison instead of being
        // read past.
        if (line.substr(0, prefix.size()) == prefix) {
            std::size_t start = prefix.size();
            while (start < line.size() && isBlank(line[start])) ++start;
            m_line.assign(line.substr(start));
            m_cursor = 0;
            return true;
        }
    }
    return false;
}

void AtResultReader::skipCommaAndBlanks()
{
    if (m_cursor < m_line.size() && m_line[m_cursor] == ',') ++m_cursor;
    while (m_cursor < m_line.size() && isBlank(m_line[m_cursor])) ++m_cursor;
}

unsigned int AtResultReader::readNumber()
{
    unsigned long long value = 0;
    while (m_cursor < m_line.size() && isDigit(m_line[m_cursor])) {
        // Growth stops once the value is above UINT_MAX (at most UINT_MAX*10+9, which fits), but
        // the remaining digits are still consumed.
        if (value <= UINT_MAX) value = value * 10 + static_cast<unsigned>(m_line[m_cursor] - '0');
        ++m_cursor;
    }
    skipCommaAndBlanks();
    return value > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(value);
}

int AtResultReader::readDigit()
{
    while (m_cursor < m_line.size() && !isDigit(m_line[m_cursor])) ++m_cursor;
    if (m_cursor >= m_line.size()) return 0;
    return m_line[m_cursor] - '0';
}

std::string AtResultReader::readQuoted()
{
    std::string value = readQuotedField(m_line, m_cursor);
    skipCommaAndBlanks();
    return value;
}

std::string AtResultReader::readLine()
{
    // The end of the text and an empty line both give an empty string.
    if (m_next >= m_text.size()) return {};
    std::size_t end = m_text.find('\n', m_next);
    if (end == std::string::npos) end = m_text.size();
    std::string line = m_text.substr(m_next, end - m_next);
    m_next = end < m_text.size() ? end + 1 : end;
    return line;
}

std::vector<std::string> AtResultReader::linesWithPrefix(std::string_view prefix)
{
    std::vector<std::string> lines;
    while (findNext(prefix)) lines.push_back(m_line);
    return lines;
}

std::string readQuotedField(std::string_view line, std::size_t& pos)
{
    if (pos > line.size()) pos = line.size();
    std::size_t open = line.find('"', pos);
    if (open == std::string_view::npos) {
        pos = line.size();
        return {};
    }
    std::string value;
    std::size_t i = open + 1;
    // "\22" yields a quote character that does not close the field; "\5" followed by a non-hex
    // byte yields byte 5.
    while (i < line.size() && line[i] != '"') {
        char c = line[i];
        if (c != '\\') {
            value += c;
            ++i;
            continue;
        }
        if (i + 1 >= line.size()) {  // a backslash at the end ends the field
            i = line.size();
            break;
        }
        int high = hexDigitValue(line[i + 1]);
        if (high < 0) {
            value += '\\';
            ++i;
            continue;
        }
        int byte = high;
        i += 2;
        if (i < line.size()) {
            int low = hexDigitValue(line[i]);
            if (low >= 0) {
                byte = high * 16 + low;
                ++i;
            }
        }
        value += static_cast<char>(byte);
    }
    pos = i < line.size() ? i + 1 : line.size();  // past the closing quote
    return value;
}

std::uint8_t readNumberField(std::string_view line, std::size_t& pos)
{
    if (pos > line.size()) pos = line.size();
    while (pos < line.size() && (isBlank(line[pos]) || line[pos] == ',')) ++pos;
    std::uint8_t value = 0;
    while (pos < line.size() && isDigit(line[pos])) {
        // Wraps modulo 256: "300" gives 44.
        value = static_cast<std::uint8_t>(value * 10 + (line[pos] - '0'));
        ++pos;
    }
    return value;
}

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}
