/*
 * Turns connection figures, pppd exits, card refusals, profile data and redial state into
 * localized texts. The format helpers load resource strings by number or by name and fill them in.
 * DecideRedial and Countdown drive the redial question: the decision gives the countdown length,
 * and Countdown counts down and supplies its text at each tick.
 */
#include "DialText.h"

#include "AtResult.h"
#include "AtText.h"
#include "KovraStrings.h"
#include "PppLog.h"

#include <cstdio>

namespace dialup {

using kovra::res::FormatString;
using kovra::res::LoadString;

std::string FormatConnectTime(std::int64_t seconds)
{
    // The value is cast to 32 bits, then split into hours, minutes and seconds: 3725 gives
    // 01:02:05. Hours beyond 99 take more digits.
    const std::uint32_t s = static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds));
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u:%02u:%02u", s / 3600, s % 3600 / 60, s % 60);
    return buf;
}

std::string FormatKilobytes(std::uint64_t bytes)
{
    // Whole kilobytes, truncated, so 1536 bytes shows as 1.
    return FormatString(LoadString(2717), {static_cast<long long>(bytes / 1024)});
}

std::string FormatUpRate(int kbps) { return FormatString(LoadString(2729), {kbps}); }
std::string FormatDownRate(int kbps) { return FormatString(LoadString(2730), {kbps}); }
std::string FormatRates(int up, int down) { return FormatString(LoadString(2718), {up, down}); }

InfoTexts MakeInfoTexts(const TConnStatistics& s)
{
    return {FormatConnectTime(s.connectSeconds), FormatRates(s.upRate, s.downRate), FormatKilobytes(s.sent),
            FormatKilobytes(s.received)};
}

std::string PppdFailureReason(int exitStatus, const std::string& explanation)
{
    // Exit codes 3 to 19, except 14, have texts of their own. An empty lookup falls through to
    // pppd's explanation and then to the generic exit text.
    if (exitStatus >= 3 && exitStatus <= 19 && exitStatus != 14) {
        std::string text = LoadString("dialup.pppd.exit." + std::to_string(exitStatus));
        if (!text.empty()) return text;
    }
    if (!explanation.empty()) return explanation;
    return ras::PppdExitText(exitStatus);
}

std::string CardRefusalReason(CardStep step, const std::string& answer)
{
    const std::string what = step == CardStep::Context ? "dialup.card.context" : "dialup.card.qos";
    const int number = AtResult::codeFromText(answer);
    // V.250's extended error: its numbers are the card maker's, not those of
    // 27.007, so it is named as the card sent it, with its number alone.
    if (const std::size_t ext = attext::findNoCase(answer, "+EXT ERROR:");
        ext != std::string::npos && attext::findNoCase(answer, "+CME ERROR:") == std::string::npos) {
        // 11 skips the length of the "+EXT ERROR:" tag.
        const std::string_view rest = attext::trim(std::string_view(answer).substr(ext + 11));
        std::string error = "+EXT ERROR";
        if (!rest.empty() && attext::isDigit(rest.front()) && number >= 0) error += ": " + std::to_string(number);
        return kovra::res::FormatStringText(LoadString(what + ".error"), error);
    }
    // A plain ERROR (or a time-out) names no error.
    if (number < 0 || answer.find("ERROR:") == std::string::npos) return LoadString(what);
    // The error kind picks which errorText table is used; a number with no known text is named
    // without one.
    const bool cms = answer.find("+CMS ERROR:") != std::string::npos;
    std::string error = (cms ? "+CMS ERROR: " : "+CME ERROR: ") + std::to_string(number);
    if (const char* text = AtResult::errorText(number, cms)) error += std::string(" (") + text + ")";
    return kovra::res::FormatStringText(LoadString(what + ".error"), error);
}

std::string DialFailedText(const std::string& reason)
{
    if (reason.empty()) return LoadString(2725);
    return kovra::res::FormatStringText(LoadString("dialup.failed.reason"), reason);
}

std::string ClosedText(const std::string& reason)
{
    if (reason.empty()) return LoadString(2704);
    return kovra::res::FormatStringText(LoadString("dialup.closed.reason"), reason);
}

std::string ProfileText(const std::string& apn, int mode, bool found)
{
    static const char* const modes[] = {"TD", "HSDPA", "GSM"};
    // Modes 0 to 2 have names; any other mode shows as its number.
    const std::string name = mode >= 0 && mode <= 2 ? modes[mode] : std::to_string(mode);
    if (!found) return kovra::res::FormatStringText(LoadString(std::string("dialup.panel.noprofile")), name);
    // The two %s in turn; the APN is put in last so that nothing in it is read as a %s.
    const std::string form = LoadString(std::string("dialup.panel.profile"));
    const std::size_t first = form.find("%s"), second = first == std::string::npos ? first : form.find("%s", first + 2);
    // A form with fewer than two %s is shown unchanged. E.g. form "%s (%s)" with APN "internet"
    // and mode 1 gives "internet (HSDPA)"; an empty APN shows as "-".
    if (second == std::string::npos) return form;
    return form.substr(0, first) + (apn.empty() ? "-" : apn) + form.substr(first + 2, second - first - 2) + name +
           form.substr(second + 2);
}

RedialDecision DecideRedial(const RedialSettings& s, bool userHangUp, unsigned redialCount)
{
    RedialDecision d;
    // With no config, redial off or a user hang-up, the decision stays empty: nothing is asked and
    // the count is kept.
    if (!s.hasConfig || s.needRedial == 0 || userHangUp) return d;
    const unsigned max = s.maxRedialTimes > 0 ? static_cast<unsigned>(s.maxRedialTimes) : 0;
    // E.g. max 3 and count 1 ask with 3 and 2 tries left. Once the count reaches max, it is reset
    // instead of asking, and a non-positive maximum never asks.
    if (redialCount < max) {
        d.ask = true;
        d.question =
            FormatString(LoadString(2726), {static_cast<long long>(max), static_cast<long long>(max - redialCount)});
        d.countdown = s.redialDelay > 0 ? static_cast<unsigned>(s.redialDelay) : 0;
    } else {
        d.resetCount = true;
    }
    return d;
}

std::string Countdown::Text() const
{
    // "1 second left", not "1 seconds left".
    const std::string form = remaining_ == 1 ? LoadString(std::string("dialup.countdown.one")) : LoadString(2713);
    return FormatString(form, {static_cast<long long>(remaining_)});
}

// Each tick takes step from remaining. The tick on which step reaches remaining ends the count and
// zeroes step, leaving remaining as it was: 5 with step 1 ends on the fifth tick. With step 0 the
// count never ends while remaining is above 0.
bool Countdown::Tick()
{
    const unsigned step = step_ > 0 ? static_cast<unsigned>(step_) : 0;
    if (step < remaining_) {
        remaining_ -= step;
        return false;
    }
    step_ = 0;
    return true;
}

}  // namespace dialup
