// A private program folder, runtime folder and application object per test.
#pragma once

#include "FrameApp.h"
#include "MainFrm.h"
#include "TestRecorder.h"

#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class HostTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Makes the application object and runs its start-up.
    bool StartApp();
    // Handles queued events until pred() holds (bounded).
    bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = 5000);
    void Pump();
    std::vector<std::string> Traces();
    // The recorded plug-in events that start with one of the prefixes.
    static std::vector<std::string> EventsOf(const std::vector<std::string>& prefixes);
    void WriteConfig(const std::string& text);

    std::string folder_;
    std::string runtime_;
    std::unique_ptr<CFrameApp> app_;
    CMainFrame* frame_ = nullptr;
    std::vector<MessageBoxRequest> boxes_;
    int boxAnswer_ = IDOK;

private:
    std::string oldRuntime_;
    std::string oldConfigHome_;
};
