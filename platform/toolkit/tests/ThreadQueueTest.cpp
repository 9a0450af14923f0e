#include "ThreadQueue.h"
#include "Wnd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

bool WaitAtomic(const std::function<bool()>& pred)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(TkThreadQueues, AWorkerLoopGetsItsTimersAndPostsUntilQuit)
{
    std::atomic<DWORD> id{0};
    std::atomic<int> ticks{0}, notes{0};
    std::atomic<bool> killed{false};
    std::atomic<int> ticksAtKill{-1};
    std::promise<LPARAM> lastNote;
    std::thread worker([&] {
        const UINT_PTR t = ::SetTimer(0, 1, 2);
        EXPECT_EQ(t, 1u);
        id = GetCurrentThreadId();
        MSG msg;
        while (GetMessage(&msg)) {
            if (msg.message == WM_TIMER && msg.wParam == 1) {
                if (++ticks == 3) {
                    EXPECT_TRUE(::KillTimer(0, 1));
                    EXPECT_FALSE(::KillTimer(0, 1));
                    ticksAtKill = ticks.load();
                    killed = true;
                }
            } else if (msg.message == WM_USER + 3) {
                ++notes;
                if (msg.wParam == 2) lastNote.set_value(msg.lParam);
            }
        }
        EXPECT_EQ(msg.message, WM_QUIT);
    });
    ASSERT_TRUE(WaitAtomic([&] { return id != 0; }));
    EXPECT_TRUE(PostThreadMessage(id, WM_USER + 3, 1, 10));
    EXPECT_TRUE(PostThreadMessage(id, WM_USER + 3, 2, 20));
    EXPECT_EQ(lastNote.get_future().get(), 20);
    ASSERT_TRUE(WaitAtomic([&] { return killed.load(); }));
    // More posts still arrive after the timer is gone, and no more ticks.
    EXPECT_TRUE(PostThreadMessage(id, WM_USER + 3, 3, 30));
    ASSERT_TRUE(WaitAtomic([&] { return notes == 3; }));
    EXPECT_TRUE(PostThreadMessage(id, WM_QUIT, 0, 0));
    worker.join();
    EXPECT_EQ(ticks.load(), ticksAtKill.load());
    EXPECT_FALSE(PostThreadMessage(id, WM_USER + 3, 0, 0)) << "the queue ends with its thread";
}

TEST(TkThreadQueues, UnknownThreadsAndEmptyQueues)
{
    EXPECT_FALSE(PostThreadMessage(0x7FFFFFF0u, WM_USER, 0, 0));
    std::thread([] {
        MSG m;
        m.message = 77;
        EXPECT_FALSE(PeekMessage(&m));
        EXPECT_FALSE(GetMessageTimeout(&m, 1));
        EXPECT_EQ(m.message, WM_NULL);
        EXPECT_TRUE(PostThreadMessage(GetCurrentThreadId(), WM_USER + 1, 5, 6));
        ASSERT_TRUE(PeekMessage(&m));
        EXPECT_EQ(m.message, WM_USER + 1);
        EXPECT_EQ(m.wParam, 5u);
        const UINT_PTR picked = ::SetTimer(0, 0, 1000);
        EXPECT_NE(picked, 0u);
        EXPECT_TRUE(::KillTimer(0, picked));
    }).join();
}

}  // namespace
