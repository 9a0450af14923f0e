#pragma once
// Dial profile record, stored as a list by CConfig.

#include <string>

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

}  // namespace LumoConfig
