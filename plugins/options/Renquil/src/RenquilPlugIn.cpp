// The plug-in library Renquil: the page "Update settings" on the options
// sheet, and on the main window the menu item "Update...", the automatic
// check five minutes after start and the start of the updater.
#include "UpdateFlow.h"
#include "UpdatePage.h"

#include "Config.h"
#include "FrameApp.h"
#include "KovraMessages.h"
#include "KovraStrings.h"
#include "MainFrm.h"
#include "NamedMutex.h"
#include "OptionsPropertySheet.h"
#include "Spawn.h"

#include <pthread.h>
#include <thread>

namespace {

CConfig* AppConfig()
{
    CFrameApp* app = CFrameApp::Current();
    return app ? app->m_pConfig : nullptr;
}

std::string AppFolder()
{
    CFrameApp* app = CFrameApp::Current();
    return app && !app->GetProgramFolder().empty() ? app->GetProgramFolder() : GetProgramFolder();
}

int Box(HWND owner, unsigned text, unsigned caption, UINT type)
{
    return ShowMessageBox(owner, kovra::res::LoadString(text), kovra::res::LoadString(caption), type);
}

bool Launch(const std::string& program, bool downloadMode)
{
    std::vector<std::string> args;
    if (downloadMode) args.push_back("-d");
    return kovra::sys::SpawnDetached(program, args).ok();  // a missing updater fails silently
}

}  // namespace

class CRenquilApp : public CPlugInApp {
public:
    CRenquilApp() : CPlugInApp("Renquil") {}
};

// ---- options sheet -----------------------------------------------------------------------------------
class CRenquilPlugInMap : public CPlugInMap {
    DECLARE_RUNTIME_CLASS(CRenquilPlugInMap)
public:
    explicit CRenquilPlugInMap(bool registered = true)
    {
        if (registered) {
            AddObject(this);
            return;
        }
        m_pPage = std::make_unique<CUpdatePage>(AppConfig());
        MapMessage(WM_CREATE, [this](WPARAM, LPARAM) -> LRESULT {
            if (IsPreCall()) AddPages();
            return 0;
        });
        for (UINT m : {WM_SIZE, WM_MOVE, WM_DESTROY, WM_CLOSE})
            MapMessage(m, [](WPARAM, LPARAM) { return LRESULT(0); });
    }
    bool IsPlugInFor(CCmdTarget* host) override
    {
        return HostClassIs(host, "COptionsPropertySheet") && dynamic_cast<COptionsPropertySheet*>(host);
    }
    CPlugInMap* GetInstance() override
    {
        static CRenquilPlugInMap* live = new CRenquilPlugInMap(false);
        return live;
    }

private:
    void AddPages()
    {
        auto* sheet = dynamic_cast<COptionsPropertySheet*>(GetHost());
        if (!sheet || !sheet->GetNavigator()) return;
        m_pPage->ResetForNewSheet();
        m_pPage->SetCaption(kovra::res::LoadString(3004));
        sheet->AddPage(m_pPage.get());
        // The group is built afresh for each sheet.
        m_group = CPropertyPageTaskPanelGroupInfo();
        m_group.SetCaption(kovra::res::LoadString(3005));
        m_group.AddPage(m_pPage.get());
        sheet->AddOptionGroup(&m_group);
    }
    std::unique_ptr<CUpdatePage> m_pPage;
    CPropertyPageTaskPanelGroupInfo m_group;
};
IMPLEMENT_RUNTIME_CLASS(CRenquilPlugInMap, CPlugInMap)

// ---- main window ---------------------------------------------------------------------------------------
class CUpdatePlugInMap;

// The hidden child window of the main window that runs the check.
class CQuvUpdateTimer : public CWnd {
public:
    explicit CQuvUpdateTimer(renquil::UpdateFlow* flow) : m_pFlow(flow)
    {
        MapMessage(WM_TIMER, [this](WPARAM id, LPARAM) {
            if (id == renquil::kCheckTimerId) OnCheckTimer();
            return LRESULT(0);
        });
        MapMessage(renquil::WM_UPDATE_CHECK_DONE, [this](WPARAM w, LPARAM) {
            if (m_thread.joinable()) m_thread.join();
            m_pFlow->OnCheckDone(static_cast<long>(static_cast<std::intptr_t>(w)));
            return LRESULT(0);
        });
    }
    ~CQuvUpdateTimer() override
    {
        if (m_thread.joinable()) {
            m_cancel.Set();
            m_thread.join();
        }
    }
    BOOL CreateTimer(CWnd* parent)
    {
        if (!Create("", WS_CHILD, CRect(0, 0, 0, 0), parent, renquil::IDC_UPDATE_TIMER_WND)) return FALSE;
        SetTimer(renquil::kCheckTimerId, renquil::kCheckDelayMs);
        return TRUE;
    }

private:
    void OnCheckTimer()
    {
        // At most one check per run of the program.
        KillTimer(renquil::kCheckTimerId);
        if (m_bChecked) return;
        m_bChecked = true;
        if (!m_pFlow->OnCheckTimer() || m_thread.joinable()) return;
        const HWND hwnd = m_hWnd;
        CQuvInternetSession session;
        session.agent = "TD GetInfo";
        session.connectTimeoutMs = 30000;
        session.receiveTimeoutMs = 30000;
        session.cancel = &m_cancel;
        m_thread = std::thread([this, hwnd, session] {
            pthread_setname_np(pthread_self(), "kovra-updcheck");
            const bool ok = m_pFlow->FetchVersionFile(session);
            ::PostMessage(hwnd, renquil::WM_UPDATE_CHECK_DONE, ok ? 0 : static_cast<WPARAM>(-1), 0);
        });
    }
    renquil::UpdateFlow* m_pFlow;
    bool m_bChecked = false;
    CQuvCancelEvent m_cancel;
    std::thread m_thread;
};

class CUpdatePlugInMap : public CPlugInMap {
    DECLARE_RUNTIME_CLASS(CUpdatePlugInMap)
public:
    explicit CUpdatePlugInMap(bool registered = true)
    {
        if (registered) {
            AddObject(this);
            return;
        }
        MapMessage(WM_CREATE, [this](WPARAM, LPARAM) -> LRESULT {
            if (IsPostCall()) OnCreate();
            return 0;
        });
        MapCommand(ID_SYSTEM_UPDATE, [this] {
            if (IsPostCall() && m_pFlow) m_pFlow->OnMenuUpdate();
        });
        for (UINT m : {WM_SIZE, WM_MOVE, WM_CLOSE}) MapMessage(m, [](WPARAM, LPARAM) { return LRESULT(0); });
        MapMessage(WM_DESTROY, [this](WPARAM, LPARAM) -> LRESULT {
            // The timer window goes with the main window.
            if (IsPreCall()) m_pTimer.reset();
            return 0;
        });
    }
    ~CUpdatePlugInMap() override = default;
    bool IsPlugInFor(CCmdTarget* host) override { return HostClassIs(host, "CMainFrame"); }
    CPlugInMap* GetInstance() override
    {
        static CUpdatePlugInMap* live = new CUpdatePlugInMap(false);
        return live;
    }

private:
    void OnCreate()
    {
        auto* frame = dynamic_cast<CMainFrame*>(GetHost());
        if (!frame) return;
        MergeUpdateMenu(frame);
        renquil::Hooks hooks;
        const HWND owner = 0;
        hooks.messageBox = [this, owner](unsigned text, unsigned caption, UINT type) {
            // The question comes from the timer window; the other messages have no owner.
            const HWND h = (text == 3011 && m_pTimer) ? m_pTimer->m_hWnd : owner;
            return Box(h, text, caption, type);
        };
        hooks.launch = Launch;
        m_pFlow = std::make_unique<renquil::UpdateFlow>(AppConfig(), AppFolder(), frame->m_hWnd, hooks);
        m_pTimer = std::make_unique<CQuvUpdateTimer>(m_pFlow.get());
        m_pTimer->CreateTimer(frame);
        m_mutex.Create("Run_update_from_main_Mutex");
    }

    void MergeUpdateMenu(CMainFrame* frame)
    {
        CMenu* main = frame->GetFrameMenu();
        if (!main || main->GetMenuItemCount() == 0) return;
        CMenu* help = main->GetSubMenu(main->GetMenuItemCount() - 1);
        CMenu popup;
        popup.CreatePopupMenu();
        popup.AppendMenu(MF_STRING, ID_SYSTEM_UPDATE, kovra::res::LoadString("menu.update.item"));
        PIMergeMenu(help, &popup, false);
        if (frame->GetMenuBar()) frame->GetMenuBar()->RefreshControls();
    }

    std::unique_ptr<renquil::UpdateFlow> m_pFlow;
    std::unique_ptr<CQuvUpdateTimer> m_pTimer;
    kovra::sys::NamedMutex m_mutex;
};
IMPLEMENT_RUNTIME_CLASS(CUpdatePlugInMap, CPlugInMap)

namespace {
CRenquilApp theApp;
CRenquilPlugInMap theOptionsMap;
CUpdatePlugInMap theFrameMap;
}  // namespace

extern "C" void InitialiseDLL() {}
