// The probe that gets the engine back in step with the card, alone.
#include "AtResync.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// probeFor picks a probe whose item appears nowhere in the owed commands, including inside a
// compound command and in a lower-case test form. An attempt that is negative or at kMaxProbes
// gives none, and so does a case where every candidate is owed.
TEST(AtResync, ProbeNamesNoItemStillOwedAndDiffersEachTry)
{
    const struct {
        int attempt;
        std::vector<std::string_view> owed;
        const char* probe;  // "" for none
    } cases[] = {
        {0, {"AT+CGMI"}, "AT+CMEE?"},
        {0, {"AT+CMEE?"}, "AT+CSCS?"},
        {0, {"at+cmee=?"}, "AT+CSCS?"},
        {0, {"AT+CMEE=1;+CSCS?"}, "AT+CFUN?"},
        {1, {"AT+CGMI", "AT+CMEE?"}, "AT+CSCS?"},
        {1, {"AT+CFUN?", "AT+CMEE?"}, "AT+CSCS?"},
        {0, {"AT+CMEE?", "AT+CSCS?", "AT+CFUN?", "AT+CMGF?"}, ""},
        {AtResync::kMaxProbes, {"AT+CGMI"}, ""},
        {-1, {"AT+CGMI"}, ""},
    };
    for (const auto& c : cases) {
        const auto probe = AtResync::probeFor(c.attempt, c.owed);
        EXPECT_EQ(probe ? probe->command : std::string(), c.probe) << c.attempt << " " << c.owed.front();
        if (probe) {
            // The info prefix is built from the four characters after "AT+", so "AT+CMEE?" gives
            // "+CMEE:".
            EXPECT_EQ(probe->infoPrefix, "+" + probe->command.substr(3, 4) + ":");
        }
    }
}

// Until the probe's information line is seen, every other line is dropped, even a final result.
// After it is seen, only a final result, OK or ERROR, gives Done.
TEST(AtResync, OnlyTheProbesInformationLineThenAFinalResultEndIt)
{
    const AtResync::Probe probe{"AT+CMEE?", "+CMEE:"};
    using AtResync::Step;
    const struct {
        const char* line;
        bool finalResult;
        bool infoSeen;
        Step step;
    } cases[] = {
        {"OK", true, false, Step::Drop},  // an older command's final result
        {"+CME ERROR: 10", true, false, Step::Drop},
        {"TOLVEX", false, false, Step::Drop},  // an older reply line
        {"+CSCS: \"IRA\"", false, false, Step::Drop},
        {"+CMEE: 1", false, false, Step::Info},
        {"+cmee: 2", false, false, Step::Info},
        {"+CMEE: 1", false, true, Step::Drop},  // a second one changes nothing
        {"OK", true, true, Step::Done},
        {"ERROR", true, true, Step::Done},
    };
    // The information line is recognised by the probe's prefix without regard to case, as the
    // "+cmee: 2" row shows.
    for (const auto& c : cases)
        EXPECT_EQ(AtResync::step(c.line, c.finalResult, probe, c.infoSeen), c.step) << c.line << " " << c.infoSeen;
}

}  // namespace
