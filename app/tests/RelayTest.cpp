/*
 * Checks how the frame relays private messages to its views, using the trace events that testrec
 * records. Each event reads as who:pre-or-post:name:wParam:lParam, as in view:pre:WM_APP_END:0:0.
 * EventsNamed keeps only the events for one message. Each test starts the app, clears the record,
 * delivers messages and pumps until enough events have arrived, then compares the exact sequences.
 */
#include "HostTestSupport.h"

namespace {

// Matching ":"+name+":" keeps a name from matching a longer one. For example, "WM_APP" does not
// match "view:pre:WM_APP_END:0:0", because the colon must follow directly.
std::vector<std::string> EventsNamed(const std::string& name)
{
    std::vector<std::string> out;
    for (const auto& e : testrec::Events()) {
        if (e.find(":" + name + ":") != std::string::npos) out.push_back(e);
    }
    return out;
}

}  // namespace

using RelayTest = HostTest;

// Sent messages reach the views' maps before the frame; posted ones reach the
// frame first; the rest reach the frame alone.
TEST_F(RelayTest, PrivateMessagesReachTheViewMapsInTheRelayOrder)
{
    ASSERT_TRUE(StartApp());
    // Waits up to 2000 ms for four WM_FRAME_CREATED events before any case runs. The result of
    // this wait is not checked.
    PumpUntil([] { return EventsNamed("WM_FRAME_CREATED").size() >= 4; }, 2000);

    // post chooses PostMessage over SendMessage, and expected is the exact event sequence for that
    // case.
    struct Case {
        UINT message;
        const char* name;
        bool post;
        WPARAM wParam;
        LPARAM lParam;
        std::vector<std::string> expected;
    } cases[] = {
        {WM_APP_END,
         "WM_APP_END",
         false,
         0,
         0,
         {"view:pre:WM_APP_END:0:0", "view:post:WM_APP_END:0:0", "frame:pre:WM_APP_END:0:0",
          "frame:post:WM_APP_END:0:0"}},
        {WM_POWER_ON_STATE,
         "WM_POWER_ON_STATE",
         false,
         0,
         1,
         {"view:pre:WM_POWER_ON_STATE:0:1", "view:post:WM_POWER_ON_STATE:0:1", "frame:pre:WM_POWER_ON_STATE:0:1",
          "frame:post:WM_POWER_ON_STATE:0:1"}},
        {WM_RELAY_65D,
         "WM_RELAY_65D",
         false,
         3,
         4,
         {"view:pre:WM_RELAY_65D:3:4", "view:post:WM_RELAY_65D:3:4", "frame:pre:WM_RELAY_65D:3:4",
          "frame:post:WM_RELAY_65D:3:4"}},
        {WM_APP_SHOW,
         "WM_APP_SHOW",
         true,
         1,
         0,
         {"frame:pre:WM_APP_SHOW:1:0", "frame:post:WM_APP_SHOW:1:0", "view:pre:WM_APP_SHOW:1:0",
          "view:post:WM_APP_SHOW:1:0"}},
        {WM_NET_TECH_TYPE_CHANGE,
         "WM_NET_TECH_TYPE_CHANGE",
         true,
         0,
         2,
         {"frame:pre:WM_NET_TECH_TYPE_CHANGE:0:2", "frame:post:WM_NET_TECH_TYPE_CHANGE:0:2",
          "view:pre:WM_NET_TECH_TYPE_CHANGE:0:2", "view:post:WM_NET_TECH_TYPE_CHANGE:0:2"}},
        {WM_SMS_OPEN_NEW,
         "WM_SMS_OPEN_NEW",
         true,
         0,
         0,
         {"frame:pre:WM_SMS_OPEN_NEW:0:0", "frame:post:WM_SMS_OPEN_NEW:0:0", "view:pre:WM_SMS_OPEN_NEW:0:0",
          "view:post:WM_SMS_OPEN_NEW:0:0"}},
        {WM_STATUSBAR_DBCLICK,
         "WM_STATUSBAR_DBCLICK",
         false,
         1,
         0,
         {"frame:pre:WM_STATUSBAR_DBCLICK:1:0", "frame:post:WM_STATUSBAR_DBCLICK:1:0"}},
        {WM_DEVICE_STATUS,
         "WM_DEVICE_STATUS",
         true,
         0,
         0,
         {"frame:pre:WM_DEVICE_STATUS:0:0", "frame:post:WM_DEVICE_STATUS:0:0"}},
        {WM_SIGNAL_CHANGE,
         "WM_SIGNAL_CHANGE",
         true,
         2,
         30,
         {"frame:pre:WM_SIGNAL_CHANGE:2:30", "frame:post:WM_SIGNAL_CHANGE:2:30"}},
    };
    for (const auto& c : cases) {
        // Clearing before each case keeps an earlier case's events out of this one's count.
        testrec::Clear();
        if (c.post)
            ::PostMessage(frame_->m_hWnd, c.message, c.wParam, c.lParam);
        else
            ::SendMessage(frame_->m_hWnd, c.message, c.wParam, c.lParam);
        size_t want = c.expected.size();
        PumpUntil([&] { return EventsNamed(c.name).size() >= want; }, 2000);
        // One more pump after the count is reached lets any surplus events arrive, so the equality
        // check would also catch extras.
        Pump();
        EXPECT_EQ(EventsNamed(c.name), c.expected) << c.name;
    }
}

TEST_F(RelayTest, ASendFromAnotherThreadIsRelayedOnTheWindowsThread)
{
    ASSERT_TRUE(StartApp());
    testrec::Clear();
    HWND hwnd = frame_->m_hWnd;
    LRESULT result = -1;
    // A send from another thread is delivered only while the window's thread pumps messages. So
    // the main thread pumps while the sender blocks, and joins only afterwards.
    std::thread sender([hwnd, &result] { result = ::SendMessage(hwnd, WM_POWER_ON_STATE, 0, 1); });
    EXPECT_TRUE(PumpUntil([] { return EventsNamed("WM_POWER_ON_STATE").size() >= 4; }));
    sender.join();
    EXPECT_EQ(result, 0);
    // The relay order for a sent message holds across threads: the views see it first.
    EXPECT_EQ(EventsNamed("WM_POWER_ON_STATE").front(), "view:pre:WM_POWER_ON_STATE:0:1");

    // A send to a window that is gone returns 0 at once.
    frame_->DestroyWindow();
    // hwnd is stale once the window is destroyed. The send therefore returns without any pumping,
    // so the join cannot hang.
    std::thread late([hwnd, &result] { result = ::SendMessage(hwnd, WM_APP_END, 0, 0); });
    late.join();
    EXPECT_EQ(result, 0);
}

TEST_F(RelayTest, WithoutAToolbarViewTheRelaySkipsIt)
{
    ASSERT_TRUE(StartApp());
    EXPECT_EQ(frame_->GetToolBarView(), nullptr);
    testrec::Clear();
    // Calling BroadCastMessage directly with false yields only the view pair: no frame events and
    // nothing for the missing toolbar view.
    frame_->BroadCastMessage(WM_APP_END, 0, 0, false);
    EXPECT_EQ(EventsNamed("WM_APP_END"),
              (std::vector<std::string>{"view:pre:WM_APP_END:0:0", "view:post:WM_APP_END:0:0"}));
}
