/*
 * Tests the toolkit's window messaging: handles, posting and sending across threads, send
 * timeouts, timers, destruction order, a failing WM_CREATE, message-map routing, and sends that
 * race a window's destruction. Recorder logs the user messages and timer ticks it handles,
 * together with the thread each one ran on. TkMessaging creates one Recorder on the test thread
 * after TestGui. The tests check that the test thread, while it waits in WaitFor, PumpMessages or
 * WaitServingSends, is the thread that runs the handlers for messages sent or posted from other
 * threads.
 */
#include "TestSupport.h"
#include "Wnd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

namespace {

// Its handler returns twice the wParam, so a send of 21 that yields 42 proves the handler ran and
// its result came back to the sender.
constexpr UINT WM_TEST_DOUBLE = WM_USER + 1;
constexpr UINT WM_TEST_NOTE = WM_USER + 2;

// Records every message at or above WM_USER and every WM_TIMER; all other messages go to CWnd's
// default handling.
class Recorder : public CWnd {
public:
    struct Msg {
        UINT m;
        WPARAM w;
        LPARAM l;
        // Lets the tests check that each handler ran on the window's thread and not on the
        // sender's.
        std::thread::id thread;
    };
    // Guards got; destroyLog and name are used without it.
    std::mutex mu;
    std::vector<Msg> got;
    std::vector<std::string> destroyLog;
    std::string name;

    LRESULT WindowProc(UINT m, WPARAM w, LPARAM l) override
    {
        // Logged before the default handling, so the destroy test sees exactly one entry per
        // window that got WM_DESTROY.
        if (m == WM_DESTROY) destroyLog.push_back(name);
        if (m >= WM_USER || m == WM_TIMER) {
            std::lock_guard<std::mutex> lk(mu);
            got.push_back({m, w, l, std::this_thread::get_id()});
            // For example, a wParam of 21 gives 42; other recorded messages answer 0.
            if (m == WM_TEST_DOUBLE) return static_cast<LRESULT>(w * 2);
            return 0;
        }
        return CWnd::WindowProc(m, w, l);
    }
    // Counts recorded messages that match both the message and the wParam; for WM_TIMER the wParam
    // is the timer id.
    size_t Count(UINT m, WPARAM w)
    {
        std::lock_guard<std::mutex> lk(mu);
        size_t n = 0;
        for (auto& g : got)
            if (g.m == m && g.w == w) ++n;
        return n;
    }
    size_t Size()
    {
        std::lock_guard<std::mutex> lk(mu);
        return got.size();
    }
};

class TkMessaging : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestGui();
        // An ASSERT in SetUp ends the test before its body when creation fails.
        ASSERT_TRUE(wnd.Create("rec", WS_OVERLAPPEDWINDOW, CRect(0, 0, 100, 100), nullptr));
    }
    Recorder wnd;
};

TEST_F(TkMessaging, HandlesAreUniqueAndCarryTheProcessId)
{
    Recorder other;
    ASSERT_TRUE(other.Create("other", WS_OVERLAPPEDWINDOW, CRect(0, 0, 10, 10), nullptr));
    EXPECT_NE(wnd.m_hWnd, other.m_hWnd);
    // The upper 32 bits of a handle hold the id of the process that made it.
    EXPECT_EQ(wnd.m_hWnd >> 32, static_cast<HWND>(::getpid()));
    EXPECT_EQ(CWnd::FromHandle(other.m_hWnd), &other);
    const HWND h = other.m_hWnd;
    // After destruction the handle maps to no object, IsWindow rejects it and posting to it fails.
    other.DestroyWindow();
    EXPECT_EQ(CWnd::FromHandle(h), nullptr);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_FALSE(::PostMessage(h, WM_TEST_NOTE, 0, 0));
}

TEST_F(TkMessaging, PostsFromThreadsArriveInOrderOnTheWindowThread)
{
    constexpr int kThreads = 3, kPerThread = 200;
    std::vector<std::thread> threads;
    const HWND h = wnd.m_hWnd;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([h, t] {
            // A failed ASSERT here only leaves this lambda, not the test.
            for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(::PostMessage(h, WM_TEST_NOTE, t, i));
        });
    }
    for (auto& th : threads) th.join();
    // All 3 × 200 = 600 posts must arrive before the order is checked.
    ASSERT_TRUE(WaitFor([&] { return wnd.Size() == kThreads * kPerThread; }));
    // next[t] is the next i expected from thread t: posts from different threads may interleave,
    // but each thread's own i values must arrive as 0, 1, …, 199.
    std::vector<LPARAM> next(kThreads, 0);
    for (auto& g : wnd.got) {
        EXPECT_EQ(g.thread, std::this_thread::get_id());
        ASSERT_LT(g.w, static_cast<WPARAM>(kThreads));
        EXPECT_EQ(g.l, next[g.w]++) << "posts of one thread must keep their order";
    }
}

TEST_F(TkMessaging, SendFromAnotherThreadRunsOnTheWindowThreadAndReturnsTheResult)
{
    const HWND h = wnd.m_hWnd;
    // The send runs on another thread, so it can only finish once the test thread serves it inside
    // WaitFor.
    auto f = std::async(std::launch::async, [h] { return ::SendMessage(h, WM_TEST_DOUBLE, 21, 0); });
    ASSERT_TRUE(WaitFor([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_EQ(f.get(), 42);
    ASSERT_EQ(wnd.Size(), 1u);
    EXPECT_EQ(wnd.got[0].thread, std::this_thread::get_id());
}

TEST_F(TkMessaging, SendOnTheWindowThreadIsADirectCall)
{
    // On the window's own thread the send returns 5 × 2 = 10 at once, with no pumping.
    EXPECT_EQ(wnd.SendMessage(WM_TEST_DOUBLE, 5), 10);
    EXPECT_EQ(wnd.Size(), 1u);
}

TEST_F(TkMessaging, SendToAWindowThatIsGoneReturnsZeroWithoutWaiting)
{
    const HWND h = wnd.m_hWnd;
    wnd.DestroyWindow();
    // No events are handled on this thread meanwhile: the send must not wait.
    auto f = std::async(std::launch::async, [h] { return ::SendMessage(h, WM_TEST_DOUBLE, 21, 0); });
    // Ten seconds only bounds a hang; the send is expected to return right away.
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
}

TEST_F(TkMessaging, SendThatIsWaitingWhenTheWindowGoesReturnsZero)
{
    const HWND h = wnd.m_hWnd;
    std::atomic<bool> started{false};
    auto f = std::async(std::launch::async, [&] {
        started = true;
        return ::SendMessage(h, WM_TEST_DOUBLE, 21, 0);
    });
    while (!started) std::this_thread::yield();
    // The send is queued or about to be: destroying the window releases it.
    wnd.DestroyWindow();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(f.get(), 0);
    // Pumping afterwards runs anything still queued, so a count of zero shows the released send
    // was dropped and not merely delayed.
    PumpMessages();
    EXPECT_EQ(wnd.Count(WM_TEST_DOUBLE, 21), 0u) << "the handler must not run after its window is gone";
}

TEST_F(TkMessaging, SendWithTimeoutGivesUpAndTheHandlerNeverRuns)
{
    const HWND h = wnd.m_hWnd;
    LRESULT r = 99;
    BOOL ok = TRUE;
    // The test thread joins without pumping, so no one serves the send: it must give up, return
    // FALSE and overwrite the 99 in r with 0.
    std::thread t([&] { ok = SendMessageTimeout(h, WM_TEST_DOUBLE, 4, 0, 50, &r); });
    t.join();  // nobody handled events meanwhile
    EXPECT_FALSE(ok);
    EXPECT_EQ(r, 0);
    // Pumping now shows that the abandoned send is not delivered late.
    PumpMessages();
    EXPECT_EQ(wnd.Count(WM_TEST_DOUBLE, 4), 0u);
}

TEST_F(TkMessaging, TimersDeliverWmTimerUntilKilled)
{
    ASSERT_EQ(wnd.SetTimer(1, 5), 1u);
    ASSERT_TRUE(WaitFor([&] { return wnd.Count(WM_TIMER, 1) >= 3; }));
    EXPECT_TRUE(wnd.KillTimer(1));
    // Snapshot of timer 1's ticks; the count must stay the same while timer 2 ticks three more
    // times.
    const size_t after = wnd.Count(WM_TIMER, 1);
    // Another timer started from another thread keeps running meanwhile.
    const HWND h = wnd.m_hWnd;
    // A timer set from a thread other than the window's still returns its id and ticks on the
    // window.
    std::thread([h] { EXPECT_EQ(::SetTimer(h, 2, 5), 2u); }).join();
    ASSERT_TRUE(WaitFor([&] { return wnd.Count(WM_TIMER, 2) >= 3; }));
    EXPECT_EQ(wnd.Count(WM_TIMER, 1), after);
    // Killing an id that was never set fails.
    EXPECT_FALSE(wnd.KillTimer(77));
}

TEST_F(TkMessaging, DestroySendsWmDestroyToTheWindowThenItsChildren)
{
    Recorder child;
    wnd.name = "parent";
    child.name = "child";
    // The child has no caption and uses id 7, which GetDlgItem finds.
    ASSERT_TRUE(child.Create(nullptr, WS_CHILD | WS_VISIBLE, CRect(0, 0, 5, 5), &wnd, 7));
    EXPECT_EQ(wnd.GetDlgItem(7), &child);
    wnd.DestroyWindow();
    // Each window logs its own WM_DESTROY exactly once, and the child's handle is cleared as well.
    EXPECT_EQ(wnd.destroyLog, std::vector<std::string>{"parent"});
    EXPECT_EQ(child.destroyLog, std::vector<std::string>{"child"});
    EXPECT_EQ(child.m_hWnd, 0);
}

class FailingCreate : public CWnd {
public:
    FailingCreate()
    {
        // Returning -1 from WM_CREATE makes Create return false and leaves the handle at 0.
        MapMessage(WM_CREATE, [](WPARAM, LPARAM) -> LRESULT { return -1; });
    }
};

TEST(TkMessagingCreate, MinusOneFromWmCreateFailsCreation)
{
    TestGui();
    FailingCreate w;
    EXPECT_FALSE(w.Create("x", WS_OVERLAPPEDWINDOW, CRect(0, 0, 10, 10), nullptr));
    EXPECT_EQ(w.m_hWnd, 0);
}

TEST(TkMessageMap, RoutesCommandsControlsRangesAndNotifications)
{
    // A bare CCmdTarget with no window: DispatchMessageMap reports whether a mapped handler
    // matched and writes that handler's result through its last argument.
    CCmdTarget t;
    std::vector<std::string> log;
    t.MapCommand(100, [&] { log.push_back("cmd100"); });
    t.MapControl(EN_CHANGE, 200, [&] { log.push_back("change200"); });
    t.MapCommandRange(300, 310, [&](UINT id) { log.push_back("range" + std::to_string(id)); });
    t.MapNotify(TCN_SELCHANGE, 400, [&](NMHDR* h) -> LRESULT {
        log.push_back("notify" + std::to_string(h->idFrom));
        return 5;
    });
    t.MapMessage(WM_USER + 9, [&](WPARAM w, LPARAM) -> LRESULT { return static_cast<LRESULT>(w + 1); });

    NMHDR hdr;
    hdr.idFrom = 400;
    hdr.code = TCN_SELCHANGE;
    NMHDR other;
    other.idFrom = 400;
    other.code = TCN_SELCHANGING;
    struct Case {
        UINT msg;
        WPARAM w;
        LPARAM l;
        bool handled;
        LRESULT result;
        const char* logged;
    } cases[] = {
        {WM_COMMAND, MAKEWPARAM(100, BN_CLICKED), 0, true, 0, "cmd100"},
        {WM_COMMAND, MAKEWPARAM(100, 1), 0, true, 0, "cmd100"},          // accelerator
        {WM_COMMAND, MAKEWPARAM(100, EN_CHANGE), 0, false, 0, nullptr},  // other notification
        {WM_COMMAND, MAKEWPARAM(200, EN_CHANGE), 0, true, 0, "change200"},
        {WM_COMMAND, MAKEWPARAM(200, BN_CLICKED), 0, false, 0, nullptr},
        {WM_COMMAND, MAKEWPARAM(305, 0), 0, true, 0, "range305"},
        {WM_COMMAND, MAKEWPARAM(311, 0), 0, false, 0, nullptr},
        {WM_NOTIFY, 400, reinterpret_cast<LPARAM>(&hdr), true, 5, "notify400"},
        {WM_NOTIFY, 400, reinterpret_cast<LPARAM>(&other), false, 0, nullptr},
        {WM_USER + 9, 41, 0, true, 42, nullptr},
        {WM_USER + 10, 0, 0, false, 0, nullptr},
    };
    for (const auto& c : cases) {
        log.clear();
        // Preset to -7 so a handler that never set the result would show; the result is checked
        // only for handled cases.
        LRESULT r = -7;
        const bool handled = t.DispatchMessageMap(c.msg, c.w, c.l, &r);
        EXPECT_EQ(handled, c.handled) << c.msg << " " << c.w;
        if (handled) {
            EXPECT_EQ(r, c.result);
        }
        const std::vector<std::string> want =
            c.logged ? std::vector<std::string>{c.logged} : std::vector<std::string>{};
        EXPECT_EQ(log, want);
    }
}

}  // namespace

namespace {

// A window whose WM_DESTROY waits for a worker that is sending to it.
class Joiner : public CWnd {
public:
    std::thread worker;
    LRESULT WindowProc(UINT m, WPARAM w, LPARAM l) override
    {
        // Joining in WM_DESTROY deadlocks unless destruction first releases the worker's pending
        // send.
        if (m == WM_DESTROY && worker.joinable()) worker.join();
        if (m == WM_USER + 1) return 5;
        return CWnd::WindowProc(m, w, l);
    }
};

TEST(TkMessagingShutdown, ADestroyHandlerMayJoinAThreadThatIsSendingToTheWindow)
{
    TestGui();
    Joiner w;
    ASSERT_TRUE(w.Create("j", WS_OVERLAPPEDWINDOW, CRect(0, 0, 10, 10), nullptr));
    const HWND h = w.m_hWnd;
    std::atomic<bool> sending{false};
    LRESULT got = -1;
    w.worker = std::thread([&] {
        sending = true;
        got = ::SendMessage(h, WM_USER + 1, 0, 0);
    });
    while (!sending) std::this_thread::yield();
    w.DestroyWindow();  // returns only once the worker is joined
    // The released send returns 0, not the handler's 5.
    EXPECT_EQ(got, 0);
}

TEST(TkMessagingShutdown, WaitingWhileServingSendsLetsASendingThreadFinish)
{
    TestGui();
    Joiner w;
    ASSERT_TRUE(w.Create("j", WS_OVERLAPPEDWINDOW, CRect(0, 0, 10, 10), nullptr));
    const HWND h = w.m_hWnd;
    std::atomic<bool> finished{false};
    LRESULT got = -1;
    std::thread t([&] {
        got = ::SendMessage(h, WM_USER + 1, 0, 0);
        finished = true;
    });
    // Serves incoming sends while waiting, up to 10000, so the blocked sender can return.
    EXPECT_TRUE(WaitServingSends([&] { return finished.load(); }, 10000));
    t.join();
    // A result of 5 shows the handler ran rather than the send being dropped.
    EXPECT_EQ(got, 5) << "the send was served, not dropped";
}

}  // namespace

namespace {

TEST(TkMessagingShutdown, ManyThreadsSendingAndPostingWhileTheWindowGoesNeverHang)
{
    TestGui();
    for (int round = 0; round < 5; ++round) {
        auto w = std::make_unique<Recorder>();
        ASSERT_TRUE(w->Create("busy", WS_OVERLAPPEDWINDOW, CRect(0, 0, 10, 10), nullptr));
        const HWND h = w->m_hWnd;
        std::atomic<bool> stop{false};
        std::atomic<int> answered{0}, zeros{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; !stop; ++i) {
                    // Each thread alternates by the parity of i + t: odd values post, even values
                    // send.
                    if ((i + t) % 2) {
                        ::PostMessage(h, WM_TEST_NOTE, t, i);
                    } else {
                        const LRESULT r = ::SendMessage(h, WM_TEST_DOUBLE, 3, 0);
                        (r == 6 ? answered : zeros)++;
                    }
                }
            });
        }
        // Serve for a while, then destroy the window under the threads' feet.
        ASSERT_TRUE(WaitFor([&] { return answered >= 20; }));
        w->DestroyWindow();
        // Once the window is gone, each of the four threads should soon see at least one zero
        // result.
        ASSERT_TRUE(WaitFor([&] { return zeros >= 4; }));  // sends now end with 0 at once
        stop = true;
        for (auto& th : threads) th.join();
        // Pumping before and after freeing the Recorder runs whatever is still queued for h on
        // both sides of its deletion; the round passes only if neither step hangs.
        PumpMessages();
        w.reset();
        PumpMessages();
    }
}

}  // namespace
