// The launch plug-in: its application object and the map bound to the main
// window, which places the launch page, starts the card on WM_APP_START, tells
// the page when the card is gone (WM_DEVICE_STATUS) and powers the card off
// when the main window goes.
#include "LaunchDlg.h"

#include "Config.h"
#include "DeviceInitThread.h"
#include "FrameApp.h"
#include "KovraMessages.h"
#include "KovraStrings.h"
#include "LaunchText.h"
#include "MainFrm.h"
#include "PhoneLine.h"
#include "Views.h"

namespace {

// The main window as the page sees it.
class CFrameLaunchHost : public launch::ILaunchHost {
public:
    // A null frame leaves the window handle 0, so Exists() is false and both text setters below do
    // nothing; the handle is captured once, so Exists() reflects that window's later destruction.
    explicit CFrameLaunchHost(CMainFrame* frame) : m_pFrame(frame), m_hWnd(frame ? frame->m_hWnd : 0) {}
    bool Exists() const override { return m_hWnd && ::IsWindow(m_hWnd); }
    void Post(UINT message, WPARAM wParam, LPARAM lParam) override { ::PostMessage(m_hWnd, message, wParam, lParam); }
    void ChangeProviderStatic(const std::string& text) override
    {
        if (Exists()) m_pFrame->ChangeProviderStatic(text);
    }
    void ChangeSystemInfo(const std::string& text) override
    {
        if (Exists()) m_pFrame->ChangeSystemInfo(text);
    }
    // Asks the frame for the phone line under an empty name, and yields nullptr when there is no
    // frame.
    PhoneLine* GetPhoneLine() override { return m_pFrame ? m_pFrame->GetPhoneLine("") : nullptr; }

private:
    CMainFrame* m_pFrame;
    HWND m_hWnd;
};

}  // namespace

class CLauncherApp : public CPlugInApp {
public:
    CLauncherApp() : CPlugInApp("launcher") {}
    BOOL InitInstance() override { return CPlugInApp::InitInstance(); }
};

class CLaunchPlugInMap : public CPlugInMap {
    DECLARE_RUNTIME_CLASS(CLaunchPlugInMap)
public:
    // The global instance passes true and registers itself through AddObject; GetInstance builds
    // its single copy with false, so that copy is not added again.
    CLaunchPlugInMap(bool registered = true)
    {
        if (registered) AddObject(this);
        // Runs after the main window's own WM_CREATE handling, so the frame can already hand out
        // its launch view.
        MapMessage(WM_CREATE, [this](WPARAM, LPARAM) -> LRESULT { return IsPostCall() ? OnCreate() : 0; });
        MapMessage(WM_SIZE, [this](WPARAM, LPARAM) -> LRESULT { return Replace(); });
        MapMessage(WM_MOVE, [this](WPARAM, LPARAM) -> LRESULT { return Replace(); });
        MapMessage(WM_SYSCOMMAND, [this](WPARAM w, LPARAM) -> LRESULT {
            // The low four bits of a WM_SYSCOMMAND code are used by the system, so they are masked
            // off before comparing with SC_RESTORE.
            if (IsPostCall() && (w & 0xFFF0) == SC_RESTORE) Place();
            return 0;
        });
        MapMessage(WM_SHOWWINDOW, [this](WPARAM, LPARAM) -> LRESULT {
            if (IsPostCall() && m_dlg.m_hWnd) m_dlg.FocusPin();
            return 0;
        });
        MapMessage(WM_APP_START, [this](WPARAM, LPARAM) -> LRESULT {
            if (IsPostCall()) OnAppStart();
            return 0;
        });
        MapMessage(WM_POWER_ON_STATE, [this](WPARAM, LPARAM on) -> LRESULT {
            // Handled before the main window's own handling, unlike the device status below.
            if (IsPreCall() && m_dlg.Page()) m_dlg.Page()->OnPowerOnState(on);
            return 0;
        });
        // After the main window's own handling (its status bar says it first).
        MapMessage(WM_DEVICE_STATUS, [this](WPARAM, LPARAM status) -> LRESULT {
            if (IsPostCall() && m_dlg.Page()) m_dlg.Page()->OnDeviceStatus(status);
            return 0;
        });
        MapMessage(WM_DESTROY, [this](WPARAM, LPARAM) -> LRESULT {
            // Runs before the main window's own destruction handling, so the page ends while the
            // frame still exists.
            if (IsPreCall()) OnEnd();
            return 0;
        });
    }

    // Attaches only to hosts whose class is CMainFrame.
    bool IsPlugInFor(CCmdTarget* host) override { return HostClassIs(host, "CMainFrame"); }
    CPlugInMap* GetInstance() override
    {
        static CLaunchPlugInMap* live = new CLaunchPlugInMap(false);
        return live;
    }

private:
    LRESULT OnCreate()
    {
        m_pFrame = dynamic_cast<CMainFrame*>(GetHost());
        CLaunchView* view = m_pFrame ? m_pFrame->GetLaunchView() : nullptr;
        // Without a launch view there is nothing to hold the page, so creation reports -1.
        if (!view) return -1;
        m_pHost = std::make_unique<CFrameLaunchHost>(m_pFrame);
        if (!m_dlg.CreatePage(view, m_pHost.get())) return -1;
        // Until the bring-up has found the card (or given up), say what it looks for.
        CFrameApp* app = CFrameApp::Current();
        // With no application or no config, the waiting text names CDeviceInitThread's default
        // device.
        const std::string device = app && app->m_pConfig ? app->m_pConfig->GetPhysicDeviceName()
                                                         : std::string(CDeviceInitThread::kDefaultDeviceName);
        m_dlg.SetStatusText(kovra::res::FormatStringText(kovra::res::LoadString("launch.waiting"), device));
        m_dlg.Page()->SetPageShown(true);
        Place();
        // Set only after a successful first placement, so Replace ignores sizes and moves that
        // arrive before the page exists.
        m_bPlaced = true;
        return 0;
    }

    LRESULT Replace()
    {
        // WM_SIZE and WM_MOVE reposition only after the frame has handled them and the page has
        // been placed once.
        if (IsPostCall() && m_bPlaced) Place();
        return 0;
    }

    // The page fills the launch pane.
    void Place()
    {
        // Skips quietly until the page window, the frame and its launch view all exist.
        if (!m_dlg.m_hWnd || !m_pFrame || !m_pFrame->GetLaunchView()) return;
        CRect rc;
        m_pFrame->GetLaunchView()->GetClientRect(&rc);
        m_dlg.MoveWindow(rc, TRUE);
        m_dlg.Invalidate();
    }

    void OnAppStart()
    {
        if (!m_dlg.Page()) return;
        launch::LaunchSettings settings;
        CFrameApp* app = CFrameApp::Current();
        if (CConfig* config = app ? app->m_pConfig : nullptr) {
            settings.hasConfig = true;
            // modeFlag is true only for a DSTM count of exactly 3 (a count of 2 gives false), and
            // dualMode only for mode type 2.
            settings.modeFlag = config->GetDSTMCount() == 3;
            settings.hsdpa = config->GetLaunchIsSupportHSDPA() != 0;
            settings.dualMode = config->GetModeType() == 2;
            settings.deviceName = config->GetPhysicDeviceName();
        }
        // Replaces the waiting text set in OnCreate once the start message arrives.
        m_dlg.SetStatusText(launch::PageText("initializing"));  // the card is there: it starts
        m_dlg.Page()->Start(settings);
        m_bPlaced = true;
    }

    void OnEnd()
    {
        // Does nothing when no page was created, for example after OnCreate returned -1.
        if (m_dlg.Page()) m_dlg.Page()->End();
    }

    CMainFrame* m_pFrame = nullptr;
    std::unique_ptr<CFrameLaunchHost> m_pHost;
    CLaunchDlg m_dlg;
    bool m_bPlaced = false;
};
IMPLEMENT_RUNTIME_CLASS(CLaunchPlugInMap, CPlugInMap)

namespace {
// The application and the registering map are built when the module loads, so theMap's constructor
// runs AddObject then.
CLauncherApp theApp;
CLaunchPlugInMap theMap;
}  // namespace

// Exported with C linkage so its name is not mangled; its body is empty.
extern "C" void InitialiseDLL() {}
