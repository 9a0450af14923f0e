#include "FrameApp.h"

#include "Config.h"
#include "ExitSignals.h"
#include "IniFile.h"
#include "KovraMessages.h"
#include "KovraStrings.h"
#include "LumoDB.h"
#include "MainFrm.h"
#include "Remote.h"
#include "ServiceNotify.h"
#include "Spawn.h"
#include "SystemPaths.h"

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

IMPLEMENT_RUNTIME_CLASS(CFrameApp, CPlugInApp)

void KovraTrace(const std::string& text) { CPlugInApp::OutputLogString(text); }

namespace {

std::string StripTrailingSlash(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string MenuText(const char* name) { return kovra::res::LoadString(std::string(name)); }

void BuildMainMenu(CMenu& menu)
{
    menu.CreateMenu();
    auto start = std::make_unique<CMenu>();
    start->CreatePopupMenu();
    start->AppendMenu(MF_STRING, ID_START_EXIT, MenuText("menu.start.exit"));
    menu.AppendPopup(MenuText("menu.start"), std::move(start));

    auto operation = std::make_unique<CMenu>();
    operation->CreatePopupMenu();
    menu.AppendPopup(MenuText("menu.operation"), std::move(operation));

    auto style = std::make_unique<CMenu>();
    style->CreatePopupMenu();
    style->AppendMenu(MF_STRING, ID_STYLE_DEFAULT, MenuText("menu.style.default"));
    style->AppendMenu(MF_STRING, ID_STYLE_CLASSIC, MenuText("menu.style.classic"));
    style->AppendMenu(MF_STRING, ID_STYLE_METAL, MenuText("menu.style.metal"));
    auto tools = std::make_unique<CMenu>();
    tools->CreatePopupMenu();
    tools->AppendPopup(MenuText("menu.tools.style"), std::move(style));
    tools->AppendMenu(MF_STRING, ID_TOOLS_OPTIONS, MenuText("menu.tools.options"));
    menu.AppendPopup(MenuText("menu.tools"), std::move(tools));

    auto help = std::make_unique<CMenu>();
    help->CreatePopupMenu();
    help->AppendMenu(MF_STRING, ID_HELP, MenuText("menu.help.help"));
    help->AppendMenu(MF_STRING, ID_SYSTEM_INFO, MenuText("menu.help.sysinfo"));
    help->AppendMenu(MF_SEPARATOR);
    help->AppendMenu(MF_STRING, ID_APP_ABOUT, MenuText("menu.help.about"));
    menu.AppendPopup(MenuText("menu.help"), std::move(help));
}

void BuildTrayMenu(CMenu& menu)
{
    menu.CreateMenu();
    auto popup = std::make_unique<CMenu>();
    popup->CreatePopupMenu();
    popup->AppendMenu(MF_STRING, ID_TRAY_OPEN, MenuText("menu.tray.open"));
    popup->AppendMenu(MF_STRING, ID_TRAY_EXIT, MenuText("menu.tray.exit"));
    menu.AppendPopup("", std::move(popup));
}

}  // namespace

void RegisterHostResources(const std::string& programFolder)
{
    RegisterMenuTemplate(nullptr, IDR_MAINFRAME, BuildMainMenu);
    RegisterMenuTemplate(nullptr, IDR_TRAY_MENU, BuildTrayMenu);
    // Pictures: res/icons/<id>.png, registered as icons and PNG pictures.
    std::string icons = programFolder + "/res/icons";
    if (DIR* dir = opendir(icons.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".png") != 0) continue;
            std::string stem = name.substr(0, name.size() - 4);
            if (stem.empty() || stem.find_first_not_of("0123456789") != std::string::npos || stem.size() > 6) continue;
            int id = std::stoi(stem);
            RegisterResourceFile(nullptr, RT_ICON, id, icons + "/" + name);
            RegisterResourceFile(nullptr, RT_PNG, id, icons + "/" + name);
        }
        closedir(dir);
    }
}

void CFrameApp::LoadNoDisplayTexts()
{
    using kovra::res::LoadString;
    SetNoDisplayTexts({LoadString(std::string("display.none")), LoadString(std::string("display.cannotopen")),
                       LoadString(std::string("display.howto"))});
}

CFrameApp* CFrameApp::Current() { return dynamic_cast<CFrameApp*>(AfxGetApp()); }

CFrameApp::CFrameApp(const std::string& programFolder)
    : CPlugInApp("Kovra"),
      m_crashHandler(programFolder.empty() ? kovra::sys::ProgramFolder() : StripTrailingSlash(programFolder))
{
    KovraTrace("&&&& LUMO FrameApp construct\n");
    // The font configuration is read beside the rest of the start.
    StartGuiWarmUp();
    m_strFolder = programFolder.empty() ? kovra::sys::ProgramFolder() : StripTrailingSlash(programFolder);
    // The loader's work on the plug-in libraries is done beside Qt's start;
    // InitInstance still loads and binds them where it always did.
    PreloadPlugInDLLsFrom(m_strFolder + "/PlugIns");
    m_pConfig = new CConfig(CConfig::CONFIG_TYPE_INI, m_strFolder + "/Config.ini");
    m_crashHandler.SetQuitCallback([] { PostQuitMessage(CLUMOCrashHandler::kWorkerFaultExitCode); });
    m_opener = [this](const std::string& path, std::string* error) {
        // The handler tells only when it ends that it found no browser: the
        // main window then says so.
        const HWND frame = m_pMainWnd ? m_pMainWnd->m_hWnd : 0;
        return kovra::sys::OpenWithDesktop(path, error, [frame](const std::string& reason) {
            KovraTrace("help: " + reason + "\n");
            if (frame) ::PostMessage(frame, WM_HELP_OPEN_FAILED, 0, 0);
        });
    };
    m_monitorStarter = [] {
        kovra::sys::SpawnResult r = kovra::sys::SpawnHelper("drivers/KovraMonitor");
        return r.ok() ? static_cast<int>(r.pid) : -r.error;
    };
    MapCommand(ID_HELP, [this] { OnHelp(); });
    MapCommand(ID_TOOL_HELP, [this] { OnHelp(); });
}

CFrameApp::~CFrameApp()
{
    KovraTrace("&&&& LUMO FrameApp destruct\n");
    FinishStartWork();
    m_pFrame.reset();
    delete m_pConfig;
    m_pConfig = nullptr;
    delete m_pLumoDB;
    m_pLumoDB = nullptr;
}

BOOL CFrameApp::InitInstance()
{
    // One copy of the program at a time: a named lock held while it runs.
    std::string mutexName = m_pConfig ? m_pConfig->GetAppMutexName() : std::string(kDefaultMutexName);
    if (mutexName.empty()) mutexName = kDefaultMutexName;
    m_mutex.Create(mutexName);
    KovraTrace("Mutex name is \n");
    KovraTrace(mutexName + "\n");
    KovraTrace("Get last error is " + std::to_string(m_mutex.alreadyExists() ? 183 : m_mutex.error()) + "\n");
    if (m_mutex.state() == kovra::sys::NamedMutex::State::Failed) {
        // The runtime folder is refused (another user's, a link...): the lock
        // goes to our configuration folder instead, so that a second copy
        // still finds it; without any lock the program does not start.
        std::string why;
        kovra::sys::RuntimeFolder(&why);
        if (why.empty()) why = std::strerror(m_mutex.error());
        KovraTrace("the single-instance lock cannot be made in the runtime folder: " + why + "\n");
        const std::string config = kovra::sys::JoinPath(kovra::sys::ConfigHome(), "kovra");
        ::mkdir(kovra::sys::ConfigHome().c_str(), 0700);
        ::mkdir(config.c_str(), 0700);
        m_mutex.CreateInFolder(kovra::sys::JoinPath(config, "mutex"), mutexName);
        if (m_mutex.state() == kovra::sys::NamedMutex::State::Failed) {
            KovraTrace("no single-instance lock: " + std::string(std::strerror(m_mutex.error())) + "\n");
            G_MessageBox(0, kovra::res::FormatStringText(kovra::res::LoadString(std::string("app.nolock")), why),
                         kovra::res::LoadString(IDS_INFORMATION), MB_ICONINFORMATION);
            return FALSE;
        }
    }
    if (m_mutex.alreadyExists()) {
        KovraTrace("Kovra mutex already exit!\n");
        // A second copy: raise the running one's window, or say that it runs.
        m_bSecondInstance = true;
        KovraTrace("app instance exists\n");
        std::string title = m_pConfig ? m_pConfig->GetAppTitle() : std::string(kDefaultTitle);
        HWND running = ::FindWindow(nullptr, title.c_str());
        bool seen = false;
        if (!running) {
            G_MessageBox(0, kovra::res::LoadString(IDS_PROGRAM_RUNNING), kovra::res::LoadString(IDS_INFORMATION),
                         MB_ICONINFORMATION);
        } else if (::RaiseWindow(running, &seen) && !seen && ShowsWindowsOnScreen()) {
            // The running copy was started where there is no screen (Qt's
            // offscreen platform): raised, its window still shows nowhere.
            // This start, on a screen, names it and how to end it.
            pid_t pid = kovra::wnd::RemoteWindowProcess(running);
            if (pid <= 0) pid = static_cast<pid_t>(running >> 32);
            const std::string text =
                kovra::res::FormatString(kovra::res::LoadString(std::string("app.running.unseen")), {pid, pid});
            KovraTrace("the running instance shows its window on no screen\n");
            std::fprintf(stderr, "Kovra: %s\n", text.c_str());
            std::fflush(stderr);
            G_MessageBox(0, text, kovra::res::LoadString(IDS_INFORMATION), MB_ICONINFORMATION);
            m_exitCode = kExitRunsUnseen;
        }
        return FALSE;
    }
    m_crashHandler.SetMutexFd(m_mutex.fd());

    // What a save cut short by a kill left beside Config.ini.
    if (int n = tessaly::IniFile::removeLeftoverTemps(m_strFolder + "/Config.ini"))
        KovraTrace("removed " + std::to_string(n) + " temporary files of an interrupted save\n");
    // A Config.ini that is not a regular file, or too large, is not read:
    // the program runs on the defaults and says so.
    if (m_pConfig && !m_pConfig->IsValid()) {
        const std::string why = m_pConfig->GetLoadError();
        KovraTrace("Config.ini refused: " + why + "\n");
        m_configError = why;
    }

    // The device monitor, from the program folder and without a shell, and
    // the statistics store: each on a thread of its own while the
    // plug-ins load (starting a program waits for its exec; SQLite's start
    // and the store's set-up need nothing the loading does). Both are done
    // before the main window's views, the store's first readers.
    if (m_monitorStarter) {
        m_monitorStart = std::thread([this] {
            pthread_setname_np(pthread_self(), "kovra-monitor");
            m_monitorResult = m_monitorStarter();
        });
    } else {
        m_monitorResult = -ENOENT;
        KovraTrace("run kovra monitor return " + std::to_string(m_monitorResult) + "\n");
    }
    if (!m_pLumoDB) {
        m_storeOpen = std::thread([this, path = m_strFolder + "/LumoDb.db"] {
            pthread_setname_np(pthread_self(), "kovra-store");
            m_pLumoDB = new CLumoDB(path);
        });
    }

    // The host's resources, then the plug-ins of the PlugIns folder (one that
    // does not load is logged and left out).
    KovraTrace("app instance not exists\n");
    RegisterHostResources(m_strFolder);
    LoadPlugInDLLsFrom(m_strFolder + "/PlugIns");
    for (const auto& r : GetLoadResults()) {
        if (!r.loaded) KovraTrace("plug-in not loaded: " + r.path + ": " + r.error + "\n");
    }

    // The settings key, the plug-ins' document templates, then each plug-in's
    // own start-up.
    SetRegistryKey("Local AppWizard-Generated Applications");
    RegisterDLLDocumentTemplates();
    InitialisePlugIns();

    // The main window.
    FinishGuiWarmUp();
    m_pFrame = std::make_unique<CMainFrame>();
    std::string title = m_pConfig ? m_pConfig->GetAppTitle() : std::string(kDefaultTitle);
    if (title.empty()) title = kDefaultTitle;
    const BOOL frameLoaded = m_pFrame->LoadFrame(title);
    FinishStartWork();
    if (!frameLoaded) {
        m_pFrame.reset();
        return FALSE;
    }
    m_pMainWnd = m_pFrame.get();

    // Its title, remote access, shown; then the exit signals and the ready
    // notice to the service manager.
    m_pFrame->SetWindowText(title);
    m_pFrame->EnableRemoteAccess();
    m_pFrame->ShowWindow(SW_SHOW);
    m_pFrame->UpdateWindow();
    // kill, Ctrl+C and a closed terminal end the program as the tray's Exit
    // does; a second signal, or the bound, ends it at once.
    InstallExitSignalHandler(
        [this](int sig) {
            KovraTrace("exit requested by signal " + std::to_string(sig) + "\n");
            if (m_pFrame && m_pFrame->m_hWnd)
                m_pFrame->PostMessage(WM_COMMAND, MAKEWPARAM(ID_TRAY_EXIT, 0), 0);
            else
                PostQuitMessage(0);
        },
        kExitBoundMs);
    KovraTrace("&&&& show main window \n");
    kovra::sys::NotifyServiceManager("READY=1");
    if (!m_configError.empty()) {
        G_MessageBox(m_pFrame->m_hWnd,
                     kovra::res::FormatStringText(kovra::res::LoadString(std::string("app.badconfig")), m_configError),
                     kovra::res::LoadString(IDS_INFORMATION), MB_ICONINFORMATION);
    }
    return TRUE;
}

void CFrameApp::FinishStartWork()
{
    if (m_monitorStart.joinable()) {
        m_monitorStart.join();
        KovraTrace("run kovra monitor return " + std::to_string(m_monitorResult) + "\n");
    }
    if (m_storeOpen.joinable()) m_storeOpen.join();
}

int CFrameApp::ExitInstance()
{
    RemoveExitSignalHandler();
    m_crashHandler.SetMutexFd(-1);
    m_mutex.Release();
    const int rc = CPlugInApp::ExitInstance();
    return m_exitCode != 0 ? m_exitCode : rc;
}

std::string CFrameApp::HelpPath() const
{
    // The pages of the program folder in the user's language; the help file
    // of the original layout when there is one.
    const std::string chm = m_strFolder + "/Help.chm";
    struct stat st {};
    if (stat(chm.c_str(), &st) == 0) return chm;
    return m_strFolder + "/" + kovra::res::LoadString(std::string("help.page"));
}

void CFrameApp::OnHelp()
{
    std::string path = HelpPath();
    HWND parent = m_pMainWnd ? m_pMainWnd->m_hWnd : 0;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        G_MessageBox(parent, kovra::res::FormatStringText(kovra::res::LoadString(std::string("help.missing")), path),
                     kovra::res::LoadString(IDS_INFORMATION), MB_ICONINFORMATION);
        return;
    }
    std::string error;
    if (!m_opener || !m_opener(path, &error)) {
        KovraTrace("help: " + error + "\n");
        G_MessageBox(parent, kovra::res::FormatStringText(kovra::res::LoadString(std::string("help.nohandler")), path),
                     kovra::res::LoadString(IDS_INFORMATION), MB_ICONINFORMATION);
    }
}
