#pragma once
// Dial profile record, stored as a list by CConfig, and the units of the stored
// dial settings as the settings dialogs show them.

#include <cstddef>
#include <string>
#include <string_view>

namespace LumoConfig {

struct TOperationConfig {
    bool priority = false;   // the profile used for its mode when dialling
    int serviceType = 0;     // traffic class: 0 conversational, 1 streaming, 2 interactive, 3 background
    int upRate = 64;         // maximum uplink bit rate, kbit/s
    int downRate = 64;       // maximum downlink bit rate, kbit/s
    std::string apn;         // access point name
    std::string pdpType;     // PDP type ("IP")
    std::string pdpAddress;  // PDP address
    int mode = 0;            // network mode: 0 TD, 1 HSDPA, 2 GSM

    bool operator==(const TOperationConfig&) const = default;
};

// An access point name ends up in AT+CGDCONT between double quotes and in
// pppd's chat script: letters, digits, "." and "-" only, at most 100
// characters (the APN's longest length, 3GPP TS 23.003). The empty APN (the
// network's default) is allowed.
constexpr std::size_t kApnMaxChars = 100;
bool IsValidApn(std::string_view apn);

// RedialDelay and MaxRedialTimes are stored one above their list index. A number
// no list shows (Config.ini is the user's to edit) goes back as it was read: at
// the ends of the int range the step wraps instead of overflowing.
int ListIndexOfStored(int stored);
int StoredOfListIndex(int index);
// LongestTime is kept in half hours: hours x 2 + 0.01, truncated; hours beyond
// what an int of half hours holds give the largest or smallest one.
int HalfHoursFromHours(float hours);

}  // namespace LumoConfig
