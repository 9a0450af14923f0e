/*
 * Keeps a SIM's four remaining-attempt counters and derives usable and blocked flags for PIN and
 * PIN2 from them; PUK counts are stored without flags. A separate parser turns a card's
 * attempt-counter reply into the four numbers that SetAttempts takes.
 */
#include "SimStatus.h"

#include <algorithm>
#include <cctype>

void CSimStatus::SetAttempts(int pin, int pin2, int puk, int puk2)
{
    m_nPin = pin;
    m_nPin2 = pin2;
    m_nPuk = puk;
    m_nPuk2 = puk2;
    // Zero alone means blocked, so each usable/blocked pair is always opposite.
    m_bPinUsable = pin != 0;
    m_bPinBlocked = pin == 0;
    m_bPin2Usable = pin2 != 0;
    m_bPin2Blocked = pin2 == 0;
}

// Null pointers are skipped, so a caller may ask for only some flags.
void CSimStatus::GetFlags(bool* pinUsable, bool* pinBlocked, bool* pin2Usable, bool* pin2Blocked) const
{
    if (pinUsable)
        *pinUsable = m_bPinUsable;
    if (pinBlocked)
        *pinBlocked = m_bPinBlocked;
    if (pin2Usable)
        *pin2Usable = m_bPin2Usable;
    if (pin2Blocked)
        *pin2Blocked = m_bPin2Blocked;
}

namespace launch {

bool ReadAttemptCounters(const std::string& text, std::array<int, 4>& counters)
{
    // Zeroed first, so a rejected reply leaves all four counters at zero.
    counters = {0, 0, 0, 0};
    if (text.find("ERROR") != std::string::npos)
        return false;
    auto first = std::find_if(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
    if (first == text.end())
        return false;
    std::size_t index = 0;
    // For "x: 3, 10,2" the scan takes 3, moves on at each comma, takes 10 then 2. Spaces never
    // advance, two separators in a row advance twice, and each value is capped at
    // kMaxAttemptCount.
    for (auto it = first; it != text.end() && index < counters.size(); ++it) {
        unsigned char c = static_cast<unsigned char>(*it);
        if (std::isdigit(c))
            counters[index] = std::min(kMaxAttemptCount, counters[index] * 10 + (c - '0'));
        else if (c == ' ' || c == '\t')
            continue;
        else
            ++index;
    }
    // True even when fewer than four numbers were found; the missing ones stay 0.
    return true;
}

}  // namespace launch
