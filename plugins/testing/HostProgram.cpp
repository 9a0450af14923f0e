/*
 * Builds a throwaway program folder for one test and drives the program's application object on
 * it. The constructor lays out the folder, points XDG_RUNTIME_DIR at its private runtime folder,
 * hides the tray and routes every message box into `boxes`. The other setup calls add links,
 * folders or environment variables. Start builds and initialises a CFrameApp on the folder, and
 * Stop ends it. The destructor calls Stop, then undoes the hook, tray override, language, current
 * folder and environment, and removes the folder.
 */
#include "HostProgram.h"

#include "FrameApp.h"
#include "KovraStrings.h"
#include "MainFrm.h"
#include "MessageBox.h"
#include "Nimbrel.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace fs = std::filesystem;

namespace hosttest {

HostProgram::HostProgram(const std::string& prefix) : boxAnswer(IDOK)
{
    std::string pattern = "/tmp/" + prefix + ".XXXXXX";
    if (const char* made = ::mkdtemp(pattern.data())) folder = made;
    fs::create_directories(folder + "/runtime");
    // owner_all is 0700, so only the test's user can use the runtime folder.
    fs::permissions(folder + "/runtime", fs::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", (folder + "/runtime").c_str(), 1);
    fs::create_directories(folder + "/PlugIns");
    fs::copy_file(KOVRA_CONFIG_DEFAULT, folder + "/Config.ini");
    CTrayIcon::OverrideSystemTrayAvailable(0);
    // The hook captures this, so the destructor clears it before the object goes. Each box is
    // noted and answered with whatever boxAnswer holds at that moment, IDOK unless a test changes
    // it.
    SetMessageBoxHook([this](const MessageBoxRequest& r) {
        boxes.push_back(r.text);
        return boxAnswer;
    });
}

HostProgram::~HostProgram()
{
    // Stop runs first so the program ends while the hook, the environment and the folder it uses
    // still exist.
    Stop();
    SetMessageBoxHook({});
    CTrayIcon::OverrideSystemTrayAvailable(-1);
    kovra::res::FollowLocale();
    // The old folder is restored only when Enter actually changed it.
    if (m_entered) fs::current_path(m_oldCwd);
    ::unsetenv("KOVRA_SYSFS_ROOT");
    ::unsetenv("KOVRA_DEV_ROOT");
    std::error_code ec;
    fs::remove_all(folder, ec);
}

void HostProgram::AddPlugIn(const std::string& file, const std::string& name)
{
    fs::create_symlink(file, folder + "/PlugIns/" + (name.empty() ? fs::path(file).filename().string() : name));
}

void HostProgram::AddProgramFiles()
{
    fs::create_directories(folder + "/logs/exception");
    fs::create_directory_symlink(std::string(KOVRA_PROGRAM_DIR) + "/res", folder + "/res");
}

void HostProgram::Enter()
{
    if (m_entered) return;
    m_oldCwd = fs::current_path();
    fs::current_path(folder);
    m_entered = true;
}

void HostProgram::FastBringUp()
{
    ::setenv("KOVRA_BRINGUP_INTERVAL_MS", "20", 1);
    ::setenv("KOVRA_BRINGUP_ATTEMPTS", "3", 1);
}

bool HostProgram::Start()
{
    app = std::make_unique<CFrameApp>(folder);
    // The monitor starter is replaced by one that only returns -ENOENT.
    app->SetMonitorStarter([] { return -ENOENT; });
    if (!app->InitInstance()) return false;
    frame = app->GetMainFrame();
    return frame != nullptr;
}

bool HostProgram::Start(const std::string& sysRoot, const std::string& devRoot)
{
    ::setenv("KOVRA_SYSFS_ROOT", sysRoot.c_str(), 1);
    ::setenv("KOVRA_DEV_ROOT", devRoot.c_str(), 1);
    return Start();
}

void HostProgram::Stop()
{
    if (app) {
        // The program's own end (its Exit command): WM_APP_END goes to the
        // views first, so that the plug-ins stop their threads while the
        // settings and the store those threads read are still there; then the
        // window goes.
        if (frame && frame->m_hWnd) frame->OnExit();
        // OnExit can already have destroyed the window, hence the second m_hWnd check.
        if (frame && frame->m_hWnd) frame->DestroyWindow();
        app->ExitInstance();
        app.reset();
    }
    frame = nullptr;
    // Runs even when no program was started, since Stop is also reached from the destructor.
    PumpMessages();
}

bool HostProgram::NeedsFreshServer()
{
    // A function-local static, so the flag lasts for the whole process rather than for one
    // HostProgram.
    static bool made = false;
    if (made) return false;
    made = true;
    return true;
}

}  // namespace hosttest
