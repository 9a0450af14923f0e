// Small text utilities of the card emulator: the command line reader, C escapes,
// glob matching and the argument splitter for AT parameters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cardemu {

// Splits the bytes a host writes into command lines. A line ends with CR; LF is
// dropped (so CR LF and a stray LF are tolerated), NUL is dropped, backspace
// removes the last character. A line longer than the bound is discarded whole
// and reported as overflowed, so a host that never sends CR cannot grow memory.
class AtLineReader {
public:
    explicit AtLineReader(std::size_t maxLine = 2048) : maxLine_(maxLine) {}

    struct Line {
        std::string text;
        bool overflowed = false;
    };

    // Feeds bytes; complete lines are appended to out.
    void feed(std::string_view bytes, std::vector<Line>& out);
    bool empty() const { return buf_.empty() && !overflow_; }
    void reset()
    {
        buf_.clear();
        overflow_ = false;
    }

private:
    std::size_t maxLine_;
    std::string buf_;
    bool overflow_ = false;
};

// Decodes the C escapes \r \n \t \" \\ \xHH (and "\|" as "|"); an unknown
// escape keeps the character after the backslash.
std::string decodeEscapes(std::string_view text);
// The reverse, for printing received text on one line.
std::string encodeEscapes(std::string_view text);

// Case-insensitive glob: '*' any run, '?' one character.
bool globMatch(std::string_view pattern, std::string_view text);

std::string toUpper(std::string_view text);
std::string trim(std::string_view text);
bool startsWithNoCase(std::string_view text, std::string_view prefix);

// Splits AT parameters at commas outside double quotes; blanks around each
// field are removed, quotes are kept.
std::vector<std::string> splitParams(std::string_view text);
// A field's text without its surrounding quotes; nullopt when it is not quoted.
std::optional<std::string> unquote(std::string_view field);
// A field as a whole decimal number (blanks not allowed); nullopt otherwise.
std::optional<long> parseNumber(std::string_view field);

}  // namespace cardemu
