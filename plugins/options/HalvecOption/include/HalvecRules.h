// The connection settings pages' tables and rules, without widgets: rate
// lists of the profile dialog, the hours list of the online period alarm,
// the month lists, priority upkeep of the profile list and the APN rule.
#pragma once

#include "LumoConfig.h"

#include <string>
#include <vector>

namespace halvec {

// ---- profile dialog ------------------------------------------------------------
enum { kModeTd = 0, kModeHsdpa = 1, kModeGsm = 2 };

// Uplink list "8", "16", "32", "64", "128" (both modes).
const std::vector<int>& UpRates();
// Downlink list of a mode: TD "64", "128", "384"; HSDPA adds "512", "1100",
// "1400", "2000", "2200". Empty for any other mode.
const std::vector<int>& DownRates(int mode);
int UpRateFromIndex(int index);    // 0..4 -> 8..128, other -> 8
int IndexFromUpRate(int rate);     // 16 1, 32 2, 64 3, 128 4, other 0
int DownRateFromIndex(int index);  // 0..8 -> 64..2800, other -> 8
int IndexFromDownRate(int rate);   // 128 1 ... 2800 8, other 0
// The list entry a stored rate shows as, -1 when the list has no entry of
// exactly that rate (the rate is then kept as stored).
int ListIndexOfUpRate(int rate);
int ListIndexOfDownRate(int mode, int rate);
// Selections used when a mode is chosen afresh: uplink 64, downlink 384 (TD)
// or 2200 (HSDPA).
int DefaultUpIndex();
int DefaultDownIndex(int mode);

// The APN edit's limit and input rule, after the stored profile's check
// (LumoConfig::IsValidApn).
constexpr int kApnMaxChars = static_cast<int>(LumoConfig::kApnMaxChars);
const char* ApnRule();

// The profile list keeps at most one priority profile per mode: the first
// flagged profile of `mode` other than index `skip` loses its flag.
void ClearPriority(std::vector<LumoConfig::TOperationConfig>& list, int mode, int skip = -1);

// ---- settings page ---------------------------------------------------------------
// Hours list "0.5", "1", "2", "4", "8", "12", "16", "24".
float HoursFromIndex(int index);  // other -> 0.5
int IndexFromHours(float hours);  // whole part of hours + 0.05; other -> 0

// Month time list (hours) and month traffic list (MB).
const std::vector<int>& MonthTimes();    // 30 ... 720
const std::vector<int>& MonthTraffic();  // 30 ... 5120

// Where a stored month value shows: its index in the list, or the text of an
// extra entry appended after the list (then index = list size).
struct MonthChoice {
    int index = 0;
    std::string extra;  // "" when the value is in the list
};
MonthChoice MonthTimeChoice(int storedHours);  // 1000 or more shows 720
MonthChoice MonthTrafficChoice(int storedMb);  // 100000 or more shows 5120

// The value stored for a month list: the list value of index 0..n-1, else
// the number in the edit text; 0 (or no number) is stored as 1 and the text
// set to "1" (*fixedText).
int MonthTimeToStore(int index, const std::string& text, std::string* fixedText);
int MonthTrafficToStore(int index, const std::string& text, std::string* fixedText);

// What a month list's edit keeps of a typed or pasted text: its digits,
// without leading zeros, at most maxChars of them (3 for hours, 5 for MB).
std::string MonthText(const std::string& text, int maxChars);

}  // namespace halvec
