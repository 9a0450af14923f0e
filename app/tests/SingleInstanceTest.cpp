/*
 * Tests a second start made while the single-instance mutex is already held by this test process.
 * With a minimised window of the configured title, StartApp fails, the app reports itself as a
 * second instance, builds no main frame, shows no message box and restores that window. With no
 * such window, or one whose title differs from the configured AppTitle, it shows exactly one
 * parentless information box saying the program runs.
 */
#include "HostTestSupport.h"
#include "KovraStrings.h"
#include "NamedMutex.h"
#include "Remote.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

using SingleInstanceTest = HostTest;

TEST_F(SingleInstanceTest, SecondStartRaisesTheRunningWindow)
{
    kovra::sys::NamedMutex first("Global\\TOLVEX.Qel8810.KOVRA");
    ASSERT_TRUE(first.held());
    CFrameWnd running;
    ASSERT_TRUE(running.CreateFrame("Kovra", WS_OVERLAPPEDWINDOW, CRect(10, 10, 270, 510)));
    running.ShowWindow(SW_MINIMIZE);

    EXPECT_FALSE(StartApp());
    EXPECT_TRUE(app_->IsSecondInstance());
    EXPECT_EQ(app_->GetMainFrame(), nullptr);
    EXPECT_TRUE(boxes_.empty());
    // The restore may reach the window only through its message queue, so the test pumps until it
    // is no longer iconic.
    EXPECT_TRUE(PumpUntil([&running] { return !running.IsIconic(); }));
    running.DestroyWindow();
}

TEST_F(SingleInstanceTest, SecondStartWithoutAWindowOfThatTitleSaysTheProgramRuns)
{
    struct Case {
        const char* config;
        const char* windowTitle;
    } cases[] = {
        {"[Application]\nAppTitle=Kovra\n", nullptr},
        // The running window has another title than the configured one.
        {"[Application]\nAppTitle=Kovra Two\n", "Kovra"},
    };
    for (const auto& c : cases) {
        WriteConfig(c.config);
        kovra::sys::NamedMutex first("Global\\TOLVEX.Qel8810.KOVRA");
        ASSERT_TRUE(first.held());
        CFrameWnd running;
        if (c.windowTitle) running.CreateFrame(c.windowTitle, WS_OVERLAPPEDWINDOW, CRect(10, 10, 270, 510));
        boxes_.clear();
        EXPECT_FALSE(StartApp());
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_EQ(boxes_[0].parent, 0);
        EXPECT_EQ(boxes_[0].text, "Program is running!");
        EXPECT_EQ(boxes_[0].caption, "Information");
        EXPECT_EQ(boxes_[0].type, MB_ICONINFORMATION);
        // The app is dropped before the window and the mutex go, so each case starts with a fresh
        // app.
        app_.reset();
        if (running.m_hWnd) running.DestroyWindow();
    }
}
