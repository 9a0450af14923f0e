/*
 * Gives each host test a throwaway program folder shaped like an installed one: links to the
 * plug-in, res and Styles, a default Config.ini, and runtime and config folders that the XDG
 * variables point at. SetUp also resets shared state (language, recorder, pending tabs, traces,
 * tray availability) and installs hooks that capture traces and message boxes. TearDown first ends
 * any application that was started and drains queued messages, then removes the hooks, restores
 * the variables and deletes the folder. StartApp builds the application over that folder, and
 * tests inspect it through frame_, Traces() and boxes_.
 */
#include "HostTestSupport.h"

#include "Config.h"
#include "KovraStrings.h"
#include "MessageBox.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {
// The trace sink and Traces() both take this lock, so a trace arriving from another thread cannot
// race the test reading the list.
std::mutex g_traceLock;
std::vector<std::string> g_traces;
}  // namespace

void HostTest::SetUp()
{
    char pattern[] = "/tmp/kovra-host.XXXXXX";
    folder_ = mkdtemp(pattern);
    runtime_ = folder_ + "/runtime";
    fs::create_directories(runtime_);
    // The runtime folder is made owner-only, as XDG runtime directories are expected to be.
    fs::permissions(runtime_, fs::perms::owner_all);
    // The previous values are kept so TearDown can restore them. An unset variable is remembered
    // as empty and unset again.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) oldRuntime_ = old;
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    // The registry file of the tests stays in their folder.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) oldConfigHome_ = old;
    setenv("XDG_CONFIG_HOME", (folder_ + "/config").c_str(), 1);
    fs::create_directories(folder_ + "/PlugIns");
    fs::create_directories(folder_ + "/logs/exception");
    // Links lead to the built test plug-in and the program's res and Styles folders, so nothing
    // large is copied. Config.ini is copied because tests rewrite it.
    fs::create_symlink(KOVRA_TEST_PLUGIN, folder_ + "/PlugIns/KovraTestPlugIn.so");
    fs::create_directory_symlink(std::string(KOVRA_PROGRAM_DIR) + "/res", folder_ + "/res");
    fs::create_directory_symlink(std::string(KOVRA_PROGRAM_DIR) + "/Styles", folder_ + "/Styles");
    fs::copy_file(KOVRA_CONFIG_DEFAULT, folder_ + "/Config.ini");

    kovra::res::SetLanguage(kovra::res::Language::English);
    testrec::Clear();
    CMainView::ResetTabsPendingForTests();
    {
        std::lock_guard<std::mutex> lock(g_traceLock);
        g_traces.clear();
    }
    CPlugInApp::SetTraceSink([](const std::string& text) {
        std::lock_guard<std::mutex> lock(g_traceLock);
        g_traces.push_back(text);
    });
    // The tray is reported absent by default. Tests that need one override this to 1, and TearDown
    // sets it back to -1.
    CTrayIcon::OverrideSystemTrayAvailable(0);
    // Every message box is recorded and answered with boxAnswer_ instead of being shown, so a test
    // can check what was asked and choose the reply.
    SetMessageBoxHook([this](const MessageBoxRequest& r) {
        boxes_.push_back(r);
        return boxAnswer_;
    });
}

void HostTest::TearDown()
{
    // The window is destroyed before ExitInstance, and the application is released before the
    // hooks are removed. Anything the shut-down posts or shows therefore still lands in this
    // test's hooks.
    if (app_) {
        if (frame_ && frame_->m_hWnd) frame_->DestroyWindow();
        app_->ExitInstance();
        app_.reset();
    }
    PumpMessages();
    SetMessageBoxHook({});
    CPlugInApp::SetTraceSink({});
    kovra::res::FollowLocale();
    CTrayIcon::OverrideSystemTrayAvailable(-1);
    if (oldConfigHome_.empty())
        unsetenv("XDG_CONFIG_HOME");
    else
        setenv("XDG_CONFIG_HOME", oldConfigHome_.c_str(), 1);
    if (oldRuntime_.empty())
        unsetenv("XDG_RUNTIME_DIR");
    else
        setenv("XDG_RUNTIME_DIR", oldRuntime_.c_str(), 1);
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing out of TearDown.
    fs::remove_all(folder_, ec);
}

bool HostTest::StartApp()
{
    app_ = std::make_unique<CFrameApp>(folder_);
    // The device monitor's start always fails with -ENOENT, so no real monitor runs during tests.
    app_->SetMonitorStarter([] { return -ENOENT; });
    if (!app_->InitInstance()) return false;
    frame_ = app_->GetMainFrame();
    // StartApp fails both when InitInstance refuses and when no main frame came of it.
    Pump();
    return frame_ != nullptr;
}

bool HostTest::PumpUntil(const std::function<bool()>& pred, int timeoutMs)
{
    return PumpMessagesUntil(pred, timeoutMs);
}

void HostTest::Pump()
{
    // Posted messages may post more; two rounds settle the relays used here.
    PumpMessages();
    // A second round handles messages that the first round's handlers posted.
    PumpMessages();
}

std::vector<std::string> HostTest::Traces()
{
    std::lock_guard<std::mutex> lock(g_traceLock);
    return g_traces;
}

// An event is kept if it starts with any prefix. The break stops an event matching two prefixes
// from being added twice.
std::vector<std::string> HostTest::EventsOf(const std::vector<std::string>& prefixes)
{
    std::vector<std::string> out;
    for (const auto& e : testrec::Events()) {
        for (const auto& p : prefixes) {
            if (e.compare(0, p.size(), p) == 0) {
                out.push_back(e);
                break;
            }
        }
    }
    return out;
}

void HostTest::WriteConfig(const std::string& text) { std::ofstream(folder_ + "/Config.ini") << text; }
