#pragma once
// Readers of the phonebook replies ("+CPBR:", "^DPBR:", "^DPBGA: "). Pure
// functions over the text after the prefix; they never read past the line and
// clamp what they give out.

#include "PhoneBook3GEntry.h"
#include "PhoneBookPrivate.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace phonebook {

struct IndexRange {
    unsigned first = 0;
    unsigned last = 0;
    bool found = false;  // a "(" and a ")" were there
};

// "(first-last)...": the digits after the first "(" and those in front of the
// next ")", clamped to first <= last <= 65535. pos (optional) ends after the ")".
IndexRange readIndexRange(std::string_view line, std::size_t* pos = nullptr);

// One "+CPBR: <index>,<number>,<type>,<text>" line. A type of 145 puts "+" in
// front of a number without one. nullopt when the line does not begin with an
// index (blanks, then digits) or the index is above 65535.
std::optional<PhoneBookEntry> readEntryLine(std::string_view line);

// "^DPBR: (first-last),p0,...,p9": the range, p10 = last, p0..p9 as given.
IndexRange readUsimTestLine(std::string_view line, PhoneBook3GParam& params);

// The index of a "^DPBR: <index>,<n>" line (0 when none, signed or above 65535).
int readUsimEntryIndex(std::string_view line);

// The entries of a "^DPBR=" read reply (lines joined by LF): each "^DPBR: <index>,<n>"
// line followed by its PDU line, parsed (lists in the order they are kept:
// reversed from the PDU). A PDU that cannot be read whole gives what it holds;
// a "^DPBR:" line without a PDU line gives nothing. bad counts such PDUs.
std::vector<PhoneBook3GEntry> readUsimEntries(std::string_view responseText, int* bad = nullptr);

// "^DPBGA: (a-b),(c-d),(e-f),g,(h-i),j": f0 a, f2 c, f3 d, f4 e, f5 f, f6 g,
// f7 h, f8 i, f9 j; b is not kept. Missing numbers leave their field.
void readGroupFeatureLine(std::string_view line, PhoneBook3GFeatureParam& features);

// "^DPBGA: id,"hex",id,"hex",...": ids up to the first 0 (or the end) with their
// decoded names.
std::map<int, std::string> readGroupLine(std::string_view line);

}  // namespace phonebook
