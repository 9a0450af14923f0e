/*
 * Reads the four attempt counters digit by digit; any non-blank non-digit moves on to the next
 * slot.
 */
#include "AttemptCounters.h"

#include "AtText.h"

#include <algorithm>

namespace attext {

bool readAttemptCounters(std::string_view text, std::array<int, 4>& counters)
{
    counters = {0, 0, 0, 0};
    if (text.find("ERROR") != std::string_view::npos) return false;
    const auto first = std::find_if(text.begin(), text.end(), isDigit);
    if (first == text.end()) return false;
    std::size_t index = 0;
    for (auto it = first; it != text.end() && index < counters.size(); ++it) {
        const char c = *it;
        if (isDigit(c))
            counters[index] = std::min(kMaxAttemptCount, counters[index] * 10 + (c - '0'));
        else if (!isBlank(c))
            ++index;
    }
    return true;
}

}  // namespace attext
