// Readers of "+CPBR:", "^DPBR:" and "^DPBGA: " lines on arbitrary card text.
#include "PhoneBookReplies.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Feeds the same arbitrary bytes, as one line, to every reader in turn. Results are ignored, so
// only crashes or sanitizer reports count as failures.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The length is passed, so embedded NUL bytes reach the readers.
    const std::string line(reinterpret_cast<const char*>(data), size);
    phonebook::readIndexRange(line);
    phonebook::readEntryLine(line);
    PhoneBook3GParam params;
    phonebook::readUsimTestLine(line, params);
    phonebook::readUsimEntryIndex(line);
    PhoneBook3GFeatureParam features;
    phonebook::readGroupFeatureLine(line, features);
    phonebook::readGroupLine(line);
    phonebook::readUsimEntries(line);
    return 0;
}
