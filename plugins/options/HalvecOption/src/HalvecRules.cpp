/*
 * Holds the fixed choice lists behind the option pages and the rules that convert between list
 * positions and stored numbers: upload and per-mode download rates, connection-hour steps, and
 * monthly time and traffic thresholds. Month thresholds show an unlisted stored value as an extra
 * entry past the list, and turn a selection or typed text back into a number.
 */
#include "HalvecRules.h"

#include <cstdlib>

namespace halvec {

namespace {
const std::vector<int> kUp = {8, 16, 32, 64, 128};
const std::vector<int> kDownTd = {64, 128, 384};
const std::vector<int> kDownHsdpa = {64, 128, 384, 512, 1100, 1400, 2000, 2200};
const std::vector<int> kDownAll = {64, 128, 384, 512, 1100, 1400, 2000, 2200, 2800};
const std::vector<int> kNone;
const std::vector<int> kMonthTimes = {30, 50, 80, 100, 150, 200, 300, 500, 720};
const std::vector<int> kMonthTraffic = {30, 150, 500, 2048, 5120};
const float kHours[] = {0.5f, 1, 2, 4, 8, 12, 16, 24};

// Returns the position of the first match, or -1 when the value is absent.
int IndexIn(const std::vector<int>& list, int value)
{
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i] == value) return static_cast<int>(i);
    return -1;
}

// For 45 in kMonthTimes there is no match, so index is 9 (one past the list) and extra is "45"; a
// stored value at or above cap shows the list's last entry instead.
MonthChoice Choice(const std::vector<int>& list, int stored, int cap)
{
    MonthChoice c;
    const int i = IndexIn(list, stored);
    if (i >= 0) {
        c.index = i;
        return c;
    }
    c.index = static_cast<int>(list.size());
    c.extra = std::to_string(stored >= cap ? list.back() : stored);
    return c;
}

// An index inside the list wins; otherwise leading digits of text are read up to the first
// non-digit or once past 1000000. A result of 0, including empty text, is stored as 1, and
// fixedText, when given, becomes "1".
int ToStore(const std::vector<int>& list, int index, const std::string& text, std::string* fixedText)
{
    if (index >= 0 && index < static_cast<int>(list.size())) return list[index];
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        value = value * 10 + (c - '0');
        if (value > 1000000) break;
    }
    if (value == 0) {
        if (fixedText) *fixedText = "1";
        return 1;
    }
    return static_cast<int>(value);
}
}  // namespace

const std::vector<int>& UpRates() { return kUp; }

const std::vector<int>& DownRates(int mode)
{
    if (mode == kModeTd) return kDownTd;
    if (mode == kModeHsdpa) return kDownHsdpa;
    return kNone;
}

int UpRateFromIndex(int index) { return index >= 0 && index < 5 ? kUp[index] : 8; }

int IndexFromUpRate(int rate)
{
    const int i = IndexIn(kUp, rate);
    // An unlisted rate (-1) and the first entry both map to index 0.
    return i > 0 ? i : 0;
}

int DownRateFromIndex(int index) { return index >= 0 && index < 9 ? kDownAll[index] : 8; }

int IndexFromDownRate(int rate)
{
    const int i = IndexIn(kDownAll, rate);
    return i > 0 ? i : 0;
}

int ListIndexOfUpRate(int rate) { return IndexIn(kUp, rate); }

int ListIndexOfDownRate(int mode, int rate) { return IndexIn(DownRates(mode), rate); }

int DefaultUpIndex() { return 3; }

int DefaultDownIndex(int mode) { return mode == kModeHsdpa ? 7 : 2; }

const char* ApnRule() { return "[A-Za-z0-9.\\-]{0,100}"; }

// Clears at most one entry: the first priority entry in the same mode, other than skip.
void ClearPriority(std::vector<LumoConfig::TOperationConfig>& list, int mode, int skip)
{
    for (size_t i = 0; i < list.size(); ++i) {
        if (static_cast<int>(i) == skip) continue;
        if (list[i].priority && list[i].mode == mode) {
            list[i].priority = false;
            return;
        }
    }
}

float HoursFromIndex(int index) { return index >= 0 && index < 8 ? kHours[index] : 0.5f; }

int IndexFromHours(float hours)
{
    // Adding 0.05 before truncating absorbs float error: 1.5 hours gives 1.55, then 1, then index
    // 1. Half an hour or any unlisted value gives 0.
    switch (static_cast<int>(hours + 0.05f)) {
    case 1: return 1;
    case 2: return 2;
    case 4: return 3;
    case 8: return 4;
    case 12: return 5;
    case 16: return 6;
    case 24: return 7;
    default: return 0;
    }
}

const std::vector<int>& MonthTimes() { return kMonthTimes; }
const std::vector<int>& MonthTraffic() { return kMonthTraffic; }

MonthChoice MonthTimeChoice(int storedHours) { return Choice(kMonthTimes, storedHours, 1000); }
MonthChoice MonthTrafficChoice(int storedMb) { return Choice(kMonthTraffic, storedMb, 100000); }

int MonthTimeToStore(int index, const std::string& text, std::string* fixedText)
{
    return ToStore(kMonthTimes, index, text, fixedText);
}

int MonthTrafficToStore(int index, const std::string& text, std::string* fixedText)
{
    return ToStore(kMonthTraffic, index, text, fixedText);
}

// Keeps digits only, drops leading zeros and stops growing at maxChars, so "0" yields an empty
// string.
std::string MonthText(const std::string& text, int maxChars)
{
    std::string kept;
    for (char c : text) {
        if (c < '0' || c > '9') continue;
        if (kept.empty() && c == '0') continue;
        if (static_cast<int>(kept.size()) < maxChars) kept += c;
    }
    return kept;
}

}  // namespace halvec
