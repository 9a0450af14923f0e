// The application object of the main program: crash handler, configuration
// and statistics store for the whole process, single instance, device
// monitor, plug-ins, the main window and the help commands.
#pragma once

#include "CrashHandler.h"
#include "NamedMutex.h"
#include "Nimbrel.h"

#include <functional>
#include <memory>
#include <string>
#include <thread>

class CConfig;
class CLumoDB;
class CMainFrame;

class CFrameApp : public CPlugInApp {
    DECLARE_RUNTIME_CLASS(CFrameApp)
public:
    static constexpr const char* kDefaultMutexName = "Global\\TOLVEX.Qel8810.KOVRA";
    static constexpr const char* kDefaultTitle = "Kovra";
    // How long an exit asked for by a signal may take before the process ends
    // anyway (the card's power-off wait is 3 s).
    static constexpr int kExitBoundMs = 10000;
    // Exit status of a second start on a screen while the running copy shows
    // its window on none (sysexits' EX_TEMPFAIL: end that copy, then try again).
    static constexpr int kExitRunsUnseen = 75;

    // The program folder is the executable's (/proc/self/exe) unless given.
    explicit CFrameApp(const std::string& programFolder = "");
    ~CFrameApp() override;

    BOOL InitInstance() override;
    int ExitInstance() override;

    // Read by the main window and the plug-ins through the current application object.
    CLUMOCrashHandler m_crashHandler;
    CLumoDB* m_pLumoDB = nullptr;
    CConfig* m_pConfig = nullptr;
    std::string m_strFolder;

    const std::string& GetProgramFolder() const { return m_strFolder; }
    CMainFrame* GetMainFrame() const { return m_pFrame.get(); }
    bool HoldsInstanceMutex() const { return m_mutex.held(); }
    // True when InitInstance found another instance running.
    bool IsSecondInstance() const { return m_bSecondInstance; }

    // Opens the help with the desktop's handler (xdg-open), or says that
    // there is none: program folder + "/Help.chm" when present, else the
    // help page of the user's language (help/en/index.html, help/zh_CN/...).
    void OnHelp();
    std::string HelpPath() const;

    // How a file is opened with the desktop (tests replace it).
    using FileOpener = std::function<bool(const std::string& path, std::string* error)>;
    void SetFileOpener(FileOpener opener) { m_opener = std::move(opener); }
    // How the device monitor is started (tests replace it): returns the
    // process id, or a negative errno.
    using MonitorStarter = std::function<int()>;
    void SetMonitorStarter(MonitorStarter starter) { m_monitorStarter = std::move(starter); }

    // Gives the window layer the texts that refuse a start without a display,
    // in the user's language; main() calls it before AfxCheckDisplay.
    static void LoadNoDisplayTexts();

    // The current application object as a CFrameApp, or null.
    static CFrameApp* Current();

    // Waits for the start's work done beside the plug-ins' loading: the
    // device monitor started and the statistics store opened (m_pLumoDB is
    // set from then on). The main window calls it before its views, which
    // read the store; InitInstance before it returns. Once done, it returns
    // at once.
    void FinishStartWork();

private:
    kovra::sys::NamedMutex m_mutex;
    std::unique_ptr<CMainFrame> m_pFrame;
    bool m_bSecondInstance = false;
    int m_exitCode = 0;         // the process's status when InitInstance refused the start
    std::string m_configError;  // why Config.ini was not read ("" when it was)
    FileOpener m_opener;
    MonitorStarter m_monitorStarter;
    std::thread m_monitorStart;  // kovra-monitor: starts the device monitor
    int m_monitorResult = 0;
    std::thread m_storeOpen;  // kovra-store: opens the statistics store
};

// Traces of the main program (through the plug-in framework's trace).
void KovraTrace(const std::string& text);

// Registers the main program's menus (128, 157) and its pictures (the
// program folder's res/icons/<id>.png) with the window layer.
void RegisterHostResources(const std::string& programFolder);
