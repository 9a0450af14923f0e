// The launch page with the simulated line ("dummyat") standing in for the card:
// power-on, SIM and PIN state, registration and signal as a card would answer them.
#include "LaunchFakes.h"

#include "KovraStrings.h"
#include "LaunchPage.h"
#include "PhoneLine.h"

#include <gtest/gtest.h>

using launch::CLaunchPage;

namespace {

TEST(LaunchWithSimulatedLine, StartsLikeACardThatIsReady)
{
    kovra::res::SetLanguage(kovra::res::Language::English);
    CLaunchPage::ResetFirstRegistrationForTests();
    PhoneLine line("dummyat");
    RecordingHost host;
    host.line = &line;
    FakeView view;
    ManualQueue queue;
    {
        CLaunchPage page(&host, &view, queue.Poster());
        page.SetPortSearch([](const std::string&) { return std::string("/dev/ttyUSB0"); });
        page.SetTracer([](const std::string&) {});
        page.SetWaiter([](const std::function<bool()>&, int) {});
        page.OnInitPage();
        launch::LaunchSettings s;
        s.hasConfig = true;
        s.modeFlag = true;
        page.Start(s);
        for (int i = 0; i < 10 && queue.Drain() > 0; ++i) {
        }
        EXPECT_FALSE(page.IsPinAsked());
        EXPECT_FALSE(page.IsPukAsked());
        EXPECT_FALSE(page.IsSimAbsent());
        EXPECT_FALSE(view.pinVisible);
        // The radio came on ("OK" to the setting): the page waits for the network,
        // and the registration it asks for once started is the simulated line's
        // "0" (not registered, not searching).
        EXPECT_TRUE(page.IsRegistering());
        EXPECT_EQ(view.status, "No network");
        EXPECT_EQ(view.timers.count(launch::TIMER_SIGNAL), 1u);
        // Every query is answered at once; the signal poll keeps working.
        page.OnTimer(launch::TIMER_SIGNAL);
        queue.Drain();
        EXPECT_FALSE(page.IsPinAsked());
    }
    kovra::res::FollowLocale();
}

}  // namespace
