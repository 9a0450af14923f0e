// Texts of the dial-up panel and boxes, and the redial and countdown rules.
#pragma once

#include <cstdint>
#include <string>

#include "DialStatistics.h"

namespace dialup {

// Seconds (low 32 bits) as h:mm:ss with two digits at least in each part:
// 3725 -> "01:02:05", 360000 -> "100:00:00".
std::string FormatConnectTime(std::int64_t seconds);
// "%d KB" of bytes / 1024 (string 2717).
std::string FormatKilobytes(std::uint64_t bytes);
// The panel's rate texts (strings 2729 and 2730).
std::string FormatUpRate(int kbps);
std::string FormatDownRate(int kbps);
// The information box's rate text (string 2718).
std::string FormatRates(int upKbps, int downKbps);

// The four texts of the information box.
struct InfoTexts {
    std::string time, rates, sent, received;
};
InfoTexts MakeInfoTexts(const TConnStatistics& s);

// Why pppd failed, for the user: the text of its exit status in the user's
// language where the status has one (3 to 19 but 14), else pppd's own
// explanation line, else the status's English text.
std::string PppdFailureReason(int exitStatus, const std::string& explanation);

// The two settings the card is given before pppd dials.
enum class CardStep { Context, Qos };
// Why a dial stopped at the card, for the user: which setting the card
// refused and, when its answer carries an error number ("+CME ERROR: 100"),
// that number with its 27.007 text ("+CME ERROR: 100 (unknown)").
std::string CardRefusalReason(CardStep step, const std::string& answer);

// "Dialling failed" (string 2725), followed by the reason when there is one.
std::string DialFailedText(const std::string& reason);
// "Connection closed" (string 2704), followed by the reason when there is one.
std::string ClosedText(const std::string& reason);

// What the panel says of the dial profile a connection uses: the priority
// profile's APN and mode ("Profile: cmnet (TD)"), or, when no priority
// profile has the mode of the network (profile mode 0 TD, 1 HSDPA), that the
// network's default APN is used.
std::string ProfileText(const std::string& apn, int mode, bool found);

// The redial question after a failed dial.
struct RedialSettings {
    bool hasConfig = false;
    int needRedial = 0;
    int maxRedialTimes = 2;
    int redialDelay = 5;
};
struct RedialDecision {
    bool ask = false;
    std::string question;     // string 2726 with the counts
    unsigned countdown = 0;   // seconds
    bool resetCount = false;  // no redials left: the count starts again at 0
};
RedialDecision DecideRedial(const RedialSettings& s, bool userHangUp, unsigned redialCount);

// The countdown of the confirmation box: ends (as OK) after the given
// seconds, after one second when 0 are given.
class Countdown {
public:
    explicit Countdown(unsigned seconds, int step = 1) : remaining_(seconds), step_(step) {}
    bool Running() const { return step_ != 0; }
    unsigned Remaining() const { return remaining_; }
    // String 2713 with the remaining seconds.
    std::string Text() const;
    // One timer tick; true when the box is to end with OK.
    bool Tick();

private:
    unsigned remaining_;
    int step_;
};

}  // namespace dialup
