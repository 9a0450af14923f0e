/*
 * Checks APN text and converts stored dial settings to the dialogs' units.
 */
#include "LumoConfig.h"

#include "AtText.h"

#include <climits>

namespace LumoConfig {

bool IsValidApn(std::string_view apn)
{
    if (apn.size() > kApnMaxChars) return false;
    for (char c : apn) {
        const bool ok = attext::isAlnum(c) || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

namespace {
int Shifted(int value, int step)
{
    // Adding as unsigned wraps instead of overflowing, so INT_MIN less one gives INT_MAX.
    return static_cast<int>(static_cast<unsigned>(value) + static_cast<unsigned>(step));
}
}  // namespace

int ListIndexOfStored(int stored) { return Shifted(stored, -1); }
int StoredOfListIndex(int index) { return Shifted(index, 1); }

int HalfHoursFromHours(float hours)
{
    const float halfHours = hours * 2 + 0.01f;
    // Doubled hours beyond the int range clamp to its ends.
    if (halfHours >= 2147483648.0f) return INT_MAX;
    if (halfHours < -2147483648.0f) return INT_MIN;
    return static_cast<int>(halfHours);
}

}  // namespace LumoConfig
