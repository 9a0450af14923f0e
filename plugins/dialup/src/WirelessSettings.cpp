/*
 * Holds the redial, session-limit and monthly-warning settings while they are edited. Load reads
 * them from CConfig, the spin and type methods change them within fixed ranges, and Save writes
 * them back. A single editValue serves both warning types: typeIndex 0 means the traffic number
 * and any other value means the time number. editValue is copied into the matching slot when the
 * type changes and again before Save.
 */
#include "WirelessSettings.h"

#include "Config.h"

namespace dialup {

void WirelessSettings::Load(CConfig& c)
{
    needRedial = c.GetNeedRedial() != 0;
    delayIndex = LumoConfig::ListIndexOfStored(c.GetRedialDelay());
    maxIndex = LumoConfig::ListIndexOfStored(c.GetMaxRedialTimes());
    longestOn = c.GetEnableLongestTime() != 0;
    // The stored limit counts half-hours, so a stored 3 becomes 1.5 hours.
    hours = static_cast<float>(c.GetLongestTime() * 0.5);
    monthOn = c.GetEnableMonthWarning() != 0;
    typeIndex = c.GetMonthWarningType();
    trafficValue = c.GetMonthWarningNum();
    timeValue = c.GetMonthWarningTime();
    editValue = typeIndex != 0 ? timeValue : trafficValue;
}

void WirelessSettings::RestoreDefaults()
{
    needRedial = false;
    hours = 8;
    delayIndex = 4;
    maxIndex = 1;
    longestOn = false;
    monthOn = false;
    typeIndex = 0;
    trafficValue = 20;
    timeValue = 100;
    editValue = 20;
}

void WirelessSettings::ChangeType(int newType)
{
    // The number shown so far belongs to the old type.
    if (typeIndex != 0)
        timeValue = editValue;
    else
        trafficValue = editValue;
    typeIndex = newType;
    editValue = newType != 0 ? timeValue : trafficValue;
}

bool WirelessSettings::SpinHours(int delta)
{
    const float next = hours + static_cast<float>(delta) * 0.5f;
    // Steps are half an hour, kept within 0.5 to 24 hours. The bounds leave float slack, so 24 +
    // 0.5 = 24.5 is refused.
    if (!(next > 0.49f && next < 24.1f)) return false;
    hours = next;
    return true;
}

bool WirelessSettings::SpinNumber(int delta)
{
    // Widened to long long so that delta * 5 cannot overflow int. Time allows 30 to 720 and
    // traffic 5 to 200, so traffic 200 + 5 is refused.
    const long long next = static_cast<long long>(editValue) + static_cast<long long>(delta) * 5;
    const bool ok = typeIndex != 0 ? (next >= 30 && next <= 720) : (next >= 5 && next <= 200);
    if (!ok) return false;
    editValue = static_cast<int>(next);
    return true;
}

bool WirelessSettings::Save(CConfig& c)
{
    if (typeIndex != 0)
        timeValue = editValue;
    else
        trafficValue = editValue;
    bool ok = true;
    // Every setter still runs after an earlier one fails, because ok stands last in each &&. Any
    // failure makes the result false.
    ok = c.SetNeedRedial(needRedial ? 1 : 0) != 0 && ok;
    ok = c.SetRedialDelay(LumoConfig::StoredOfListIndex(delayIndex)) != 0 && ok;
    ok = c.SetMaxRedialTimes(LumoConfig::StoredOfListIndex(maxIndex)) != 0 && ok;
    ok = c.SetEnableLongestTime(longestOn ? 1 : 0) != 0 && ok;
    ok = c.SetLongestTime(LumoConfig::HalfHoursFromHours(hours)) != 0 && ok;
    ok = c.SetEnableMonthWarning(monthOn ? 1 : 0) != 0 && ok;
    ok = c.SetMonthWarningType(typeIndex) != 0 && ok;
    ok = c.SetMonthWarningNum(trafficValue) != 0 && ok;
    ok = c.SetMonthWarningTime(timeValue) != 0 && ok;
    return ok;
}

}  // namespace dialup
