// The dial-up connection's rules without threads or windows: profile choice,
// the APN rule, the card's QoS answers, the state texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "LumoConfig.h"

namespace dialup {

// The profile mode a dial needs for a network technology value: HSDPA (3)
// uses the mode-1 profile, every other value the mode-0 (TD) profile.
int ProfileModeForTech(int techType);

// The first profile of the mode with the priority flag, in list order; the
// default record when there is none.
LumoConfig::TOperationConfig FindOperationConfig(const std::vector<LumoConfig::TOperationConfig>& list, int mode);

// A QoS record as the card reports it: "+CGEQREQ: " gives all eight numbers;
// "^DTQOS: " has no context id and fills numbers two to eight. values[1],
// values[2] and values[3] are always traffic class, maximum uplink and
// maximum downlink rate (kbit/s).
struct TQosRecord {
    int values[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::string texts[2];
    int tail[3] = {0, 0, 0};

    int TrafficClass() const { return values[1]; }
    int UpRate() const { return values[2]; }
    int DownRate() const { return values[3]; }
};

// The record of the first "^DTQOS: " line; nullopt when there is none or it
// is malformed (traffic class, uplink and downlink rates must be numbers,
// the class 0 to 4, the rates not negative).
std::optional<TQosRecord> ParseUsimQos(const std::string& answer);
// The same for the first "+CGEQREQ: " line.
std::optional<TQosRecord> Parse3GServiceQuality(const std::string& answer);

// Which USIM QoS record to read from a "^DSML: <type>,<index>" list: the index
// of the first pair of type 2 (0 included); else the index of the last pair
// read, unless it is 0. Malformed lines are skipped.
std::optional<int> UsimQosIndexFromServiceMapping(const std::string& answer);

// What the configure phase sends: the APN of the profile for the technology,
// the traffic class and rates of the USIM record when there is one, else the
// profile's (for the technology's profile mode).
struct ConfigureRequest {
    std::string apn;
    int trafficClass = 0;
    int upRate = 64;
    int downRate = 64;
    bool fromUsim = false;
    int profileMode = 0;        // the profile mode the network asks for
    bool profileFound = false;  // a priority profile of that mode exists
};
ConfigureRequest BuildConfigureRequest(const std::vector<LumoConfig::TOperationConfig>& list, int techType,
                                       const TQosRecord* usimQos);

// A state text cut for the panel: when wider than 20 (ASCII one, any other
// character two, as the two-byte code page counted), the leading characters
// that fit in 20 followed by "……". Never splits a UTF-8 character.
std::string CutStateText(const std::string& text);

// The string id of a dial state's text (0 for states without a text).
unsigned StateTextId(unsigned state);

}  // namespace dialup
