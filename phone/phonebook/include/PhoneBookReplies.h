#pragma once
// Readers of the USIM phonebook replies ("^DPBR:", "^DPBGA: ") into the
// phonebook's own types; the plain line readers ("+CPBR:", the "^DPBR:" index)
// are in PhoneBookLines.h. Pure functions over the text after the prefix; they
// never read past the line and clamp what they give out.

#include "PhoneBook3GEntry.h"
#include "PhoneBookLines.h"
#include "PhoneBookPrivate.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace phonebook {

// "^DPBR: (first-last),p0,...,p9": the range, p10 = last, p0..p9 as given.
IndexRange readUsimTestLine(std::string_view line, PhoneBook3GParam& params);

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
