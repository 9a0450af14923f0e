#pragma once

#include "AtCommands.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class AtResult;

// Cursor over the reply text of an AtResult: finds the next line with a prefix and reads
// its comma-separated numbers and quoted strings. A value object; never reads past the
// end of its text, whatever the text holds.
class AtResultReader {
public:
    explicit AtResultReader(const AtResult& result);

    // Takes the lines from the next-line position on and stops at the first one that
    // begins with prefix (exact comparison). The rest of that line, without the blanks
    // behind the prefix, becomes the current line. An empty prefix matches the next line.
    bool findNext(std::string_view prefix);
    std::string currentLine() const { return m_line; }

    // Decimal digits at the cursor (none gives 0; saturates instead of wrapping), then
    // skips one "," and the blanks after it.
    unsigned int readNumber();
    // Moves to the next decimal digit and returns its value, leaving the cursor on it;
    // 0 and the cursor at the end of the line when none is left.
    int readDigit();
    // A quoted string at the cursor (readQuotedField rules), then skips one "," and blanks.
    std::string readQuoted();
    // The text from the next-line position up to the next line end; moves past it.
    std::string readLine();
    // findNext until it fails; every current line in order.
    std::vector<std::string> linesWithPrefix(std::string_view prefix);

private:
    void skipCommaAndBlanks();

    std::string m_text;
    std::size_t m_next = 0;
    std::string m_line;
    std::size_t m_cursor = 0;
};

// The writer of a string constant (AtCommands.h), beside its reader below.
using attext::quoteAtText;

// From pos: moves to the next double quote and collects up to the closing one, moving
// past it. "\\" with one or two hex digits stands for that byte; any other backslash
// stays. No opening quote: empty result, pos at the end. No closing quote: the rest.
std::string readQuotedField(std::string_view line, std::size_t& pos);

// From pos: skips blanks and commas, then reads decimal digits into an 8-bit value
// (wraps above 255; callers that want the signed view cast it).
std::uint8_t readNumberField(std::string_view line, std::size_t& pos);

// Value of a hex digit, -1 for any other character.
int hexDigitValue(char c);
