// Message identifiers: the grammar check and identifier merging.
#include "SMSMessage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const bool valid = isValidMessageId(text);
    if (valid) {
        // A valid identifier holds only letters, digits, ':' ',' ';'.
        for (char c : text)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != ':' && c != ',' && c != ';') std::abort();
    }
    const std::size_t half = size / 2;
    std::string acc = text.substr(0, half);
    mergeIdentifier(acc, text.substr(half));
    if (valid && acc.size() > 10 * size + 16) std::abort();
    return 0;
}
