// The values of the wireless settings dialog (redial and usage limits) and
// their rules, apart from the window.
#pragma once

class CConfig;

namespace dialup {

struct WirelessSettings {
    bool needRedial = true;
    int delayIndex = 5;  // redial delay "1".."30" s: index + 1
    int maxIndex = 2;    // maximum redials "1".."5": index + 1
    bool longestOn = true;
    float hours = 0;  // longest time per connection
    bool monthOn = true;
    int typeIndex = 0;      // 0 traffic, 1 duration
    int trafficValue = 20;  // MB
    int timeValue = 20;     // hours
    int editValue = 20;     // the number shown in the edit

    // The dialog's start: the configuration's values.
    void Load(CConfig& config);
    // "恢复默认": shown, not stored.
    void RestoreDefaults();
    // Type change: the shown number follows the type; both numbers are kept.
    void ChangeType(int newType);
    // The hours spin: half-hour steps between 0.5 and 24. False when refused.
    bool SpinHours(int delta);
    // The number spin: steps of 5, 30..720 hours or 5..200 MB. False when refused.
    bool SpinNumber(int delta);
    // Stores every value; false when any setter failed (the others are still called).
    bool Save(CConfig& config);
};

}  // namespace dialup
