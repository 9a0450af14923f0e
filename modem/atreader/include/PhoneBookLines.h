#pragma once
// Readers of the phonebook reply lines ("+CPBR:" and the index of "^DPBR:").
// Pure functions over the text after the prefix; they never read past the line
// and clamp what they give out.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace phonebook {

// The largest index a storage can hold.
constexpr unsigned kMaxEntryIndex = 65535;

struct IndexRange {
    unsigned first = 0;
    unsigned last = 0;
    bool found = false;  // a "(" and a ")" were there
};

// One entry of a "+CPBR:" line.
struct EntryLine {
    int index = 0;
    std::string number;  // "+" in front for an international number
    std::string text;    // as the card wrote it, in its character set
    bool operator==(const EntryLine&) const = default;
};

// The decimal digits at pos (none gives 0; saturates at 0xFFFFFFFF), pos moved past them.
unsigned readDigitsAt(std::string_view line, std::size_t& pos);

// "(first-last)...": the digits after the first "(" and those in front of the
// next ")", clamped to first <= last <= kMaxEntryIndex. pos (optional) ends after the ")".
IndexRange readIndexRange(std::string_view line, std::size_t* pos = nullptr);

// One "+CPBR: <index>,<number>,<type>,<text>" line. A type of 145 puts "+" in
// front of a number without one. nullopt when the line does not begin with an
// index (blanks, then digits) or the index is above kMaxEntryIndex.
std::optional<EntryLine> readEntryLine(std::string_view line);

// The index of a "^DPBR: <index>,<n>" line (0 when none, signed or above kMaxEntryIndex).
int readUsimEntryIndex(std::string_view line);

}  // namespace phonebook
