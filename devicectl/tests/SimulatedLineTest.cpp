// The device-control assistors against the simulated line ("dummyat") instead
// of a card: power-on, SIM state and registration come back as a ready card's.
#include "PhoneLine.h"

#include "CopsAssistor.h"
#include "ModeAssistor.h"
#include "PowerAssistor.h"
#include "UsimAssistor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// Binds all four assistors to one simulated line and checks that power-on, the PIN-status query
// and the registration query each report as a ready card would, with every signal recorded before
// the next call, since nothing here waits.
TEST(BrennikSimulatedLine, PowerOnAndRegistrationAnswerAtOnce)
{
    PhoneLine line("dummyat");
    CUsimAssistor usim;
    CCopsAssistor cops;
    CModeAssistor mode(false);
    CPowerAssistor power(&usim, &cops, &mode);

    std::vector<std::string> events;
    power.connectPowerOnResult([&](bool ok) { events.push_back(ok ? "powerOn+" : "powerOn-"); });
    power.connectRegistrationResult([&](int s) { events.push_back("reg:" + std::to_string(s)); });
    usim.connectNeedCheckPinResult([&](bool need) { events.push_back(need ? "needPin+" : "needPin-"); });

    // All handlers are connected before any line is set or request sent, because the simulated
    // line answers within these calls.
    usim.SetPhoneLine(&line);
    cops.SetPhoneLine(&line);
    mode.SetPhoneLine(&line);
    power.SetPhoneLine(&line);
    power.PowerOn();
    power.QueryCregStatus();

    auto has = [&](const std::string& e) { return std::find(events.begin(), events.end(), e) != events.end(); };
    EXPECT_TRUE(has("powerOn+"));
    EXPECT_TRUE(has("needPin-"));
    EXPECT_TRUE(has("reg:0"));
    EXPECT_FALSE(has("needPin+"));

    // Unbinds in the reverse order of binding, so the power assistor, which holds pointers to the
    // other three, lets go first.
    power.ResetPhoneLine();
    mode.ResetPhoneLine();
    cops.ResetPhoneLine();
    usim.ResetPhoneLine();
}
