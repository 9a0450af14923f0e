/*
 * The main window builds a splitter layout holding a main view, a banner view and a launch view.
 * It also builds a status bar with icon panes and a text field, the menus and two tray icons, and
 * adds a toolbar the first time the launch page is left. Its behaviour is wired in the constructor
 * through MapMessage and MapCommand lambdas; WindowProc drops input once exiting starts and relays
 * listed messages to the views. A bring-up object from the process-wide factory starts at creation
 * and reports back through WM_APP_START, WM_APP_SHOW and WM_DEVICE_STATUS. The window position and
 * toolbar layout are restored at creation and saved on exit.
 */
#include "MainFrm.h"

#include "Config.h"
#include "FrameApp.h"
#include "KovraStrings.h"
#include "OperatorNames.h"
#include "Registry.h"
#include "ServiceNotify.h"
#include "Skin.h"
#include "SystemPaths.h"

#include <fcntl.h>
#include <unistd.h>
#include <algorithm>
#include <cstdlib>

#include "OptionsPropertySheet.h"
#include "PhoneServer.h"

IMPLEMENT_RUNTIME_CLASS(CMainFrame, CPIMainFrame)

int CMainFrame::m_bNoSplitter = 1;
// Static, so shared by every frame: toolbar button size, toolbar icon size and status icon pane
// size.
unsigned CMainFrame::s_nToolbarSize = 48;
unsigned CMainFrame::s_nToolbarIconSize = 32;
unsigned CMainFrame::s_nStatusIconSize = 24;

namespace {

// A function-local static exists on first use whatever the order of static initialisation;
// SetBringUpFactory writes it and OnCreate reads it.
CMainFrame::BringUpFactory& BringUp()
{
    static CMainFrame::BringUpFactory factory;
    return factory;
}

// An empty hook makes the About command do nothing.
CMainFrame::CommandHook& AboutHook()
{
    static CMainFrame::CommandHook hook;
    return hook;
}

// An empty hook makes the System info command do nothing.
CMainFrame::CommandHook& SystemInfoHook()
{
    static CMainFrame::CommandHook hook;
    return hook;
}

// Fixed height of the inner splitter's lower row, the advertisement view.
constexpr int kBannerHeight = 50;
// The default and minimum frame size, used by LoadFrame, PlaceWindow and SetMinTrackSize.
constexpr int kFrameWidth = 260;
constexpr int kFrameHeight = 500;

// The status-bar text for each WM_DEVICE_STATUS value.
constexpr struct {
    // DeviceStatusText searches this table; an lParam not listed gives empty text.
    LPARAM status;
    UINT string;
} kDeviceStatusStrings[] = {{0, IDS_DEVICE_NOT_EXIST}, {1, IDS_DEVICE_INITIALIZING}, {2, IDS_DEVICE_INITIALIZED}};

}  // namespace

CMainFrame::CMainFrame()
{
    // Plug-in maps for "CMainFrame" are bound before anything else happens.
    InitialisePlugIns();

    CFrameApp* app = CFrameApp::Current();
    // The configuration belongs to the application, which deletes it; the frame only borrows it.
    m_pConfig = app ? app->m_pConfig : nullptr;
    std::string folder = app ? app->GetProgramFolder() : GetProgramFolder();
    // The trailing slash is needed because LoadSkin appends the skin folder name directly. An
    // empty program folder leaves this empty, so skin paths become relative.
    m_strStylesFolder = folder.empty() ? std::string() : folder + "/Styles/";
    // The window does not exist yet, so LoadSkin only sets the skin and writes the id back,
    // skipping OnSkinChanged.
    if (m_pConfig) LoadSkin(m_pConfig->GetSkinStyleID());

    MapMessage(WM_CREATE, [this](WPARAM, LPARAM) { return OnCreate(); });
    MapMessage(WM_SIZE, [this](WPARAM, LPARAM) {
        RecalcRows();
        return LRESULT(0);
    });
    // Closing the window takes the same path as the menu and tray Exit.
    MapMessage(WM_CLOSE, [this](WPARAM, LPARAM) {
        OnExit();
        return LRESULT(0);
    });
    MapMessage(WM_DESTROY, [this](WPARAM, LPARAM) {
        // Stop joins the bring-up worker, which uses this frame, while the frame is still whole.
        if (m_pBringUp) m_pBringUp->Stop();
        m_trayIcon.HideIcon();
        m_trayNewMessage.HideIcon();
        return LRESULT(0);
    });
    MapMessage(WM_APP_START, [this](WPARAM w, LPARAM l) {
        // Forwarded only to a main view that already has a window.
        if (m_pMainView && m_pMainView->m_hWnd) m_pMainView->PostMessage(WM_APP_START, w, l);
        return LRESULT(0);
    });
    MapMessage(WM_APP_SHOW, [this](WPARAM w, LPARAM) { return OnAppShow(w); });
    // WindowProc has already sent WM_APP_END on to the views before this no-op runs.
    MapMessage(WM_APP_END, [](WPARAM, LPARAM) { return LRESULT(0); });
    // WindowProc drops this message too once exiting, so it ends the program only once.
    MapMessage(WM_APP_UPDATE_EXIT, [this](WPARAM, LPARAM) {
        OnExit();
        return LRESULT(0);
    });
    MapMessage(WM_FRAME_REFRESH, [this](WPARAM, LPARAM) {
        // Posted by OnAppShow, so the skin refresh runs after the layout change.
        OnSkinChanged();
        return LRESULT(0);
    });
    MapMessage(WM_HELP_OPEN_FAILED, [this](WPARAM, LPARAM) {
        G_MessageBox(m_hWnd, kovra::res::LoadString(std::string("help.nobrowser")),
                     kovra::res::LoadString(IDS_INFORMATION), MB_ICONINFORMATION);
        return LRESULT(0);
    });
    MapMessage(WM_DEVICE_STATUS, [this](WPARAM, LPARAM l) { return OnMsgDeviceStatus(l); });
    MapMessage(WM_SIGNAL_CHANGE, [this](WPARAM w, LPARAM l) {
        // wParam is the network mode and lParam the level, turned into an icon by GetSignalIcon.
        ChangeIcon(ICON_SIGNAL, static_cast<int>(w), static_cast<int>(l));
        return LRESULT(0);
    });
    MapMessage(WM_CONNECTION_ACTIVATE, [this](WPARAM w, LPARAM l) {
        int icon = GetConnectionIcon(static_cast<int>(w), static_cast<int>(l));
        // An unknown connection type gives -1 and leaves the pane as it is, but the connected flag
        // and tooltip still update.
        if (icon >= 0) ChangeIcon(ICON_CONNECTION, icon);
        m_bConnected = l != 0;
        UpdateTrayTooltip();
        return LRESULT(0);
    });
    MapMessage(WM_SMS_NEW_MESSAGE, [this](WPARAM, LPARAM l) { return OnSmsNewMessage(l, false); });
    MapMessage(WM_SMS_UPDATE_NEW_MESSAGE, [this](WPARAM, LPARAM l) { return OnSmsNewMessage(l, true); });
    MapMessage(WM_STATUSBAR_DBCLICK, [this](WPARAM w, LPARAM) { return OnStatusBarDBClick(w); });
    MapMessage(WM_SYSCOMMAND, [this](WPARAM w, LPARAM l) {
        // The low four bits of a system command value are used by the system, so they are masked
        // off before comparing.
        const WPARAM sc = w & 0xFFF0;
        if (sc == SC_MINIMIZE) {
            // The window layer reports a minimise it did itself once more: tell the plug-ins once.
            if (!m_bMinimized) PostMessage(WM_APP_MINIMIZED);
            // The flag is set after the check so that repeated minimise reports post
            // WM_APP_MINIMIZED only once.
            m_bMinimized = true;
            CWnd::DefWindowProc(WM_SYSCOMMAND, w, l);
            // Hidden only where a tray can bring it back now.
            if (m_trayIcon.IsInTray()) ShowWindow(SW_HIDE);
            return LRESULT(0);
        }
        bool wasMinimized = m_bMinimized;
        // Any other system command clears the flag; WM_APP_RESTORED goes out only for a restore
        // that follows a minimise.
        m_bMinimized = false;
        if (sc == SC_RESTORE && wasMinimized) PostMessage(WM_APP_RESTORED);
        return CWnd::DefWindowProc(WM_SYSCOMMAND, w, l);
    });

    MapCommand(ID_START_EXIT, [this] { OnExit(); });
    MapCommand(ID_TRAY_EXIT, [this] { OnExit(); });
    MapCommand(ID_TRAY_OPEN, [this] { OnRestore(); });
    MapCommand(ID_TRAY_NEW_MESSAGE, [this] { OnTray2Message(); });
    MapCommand(ID_APP_ABOUT, [this] {
        if (AboutHook()) AboutHook()(this);
    });
    MapCommand(ID_SYSTEM_INFO, [this] {
        if (SystemInfoHook()) SystemInfoHook()(this);
    });
    // The sheet gets the line named "" from GetPhoneLine, which may be the cached pointer or null.
    MapCommand(ID_TOOLS_OPTIONS, [this] { ShowOptionsSheet(this, GetPhoneLine("")); });
    // Menu items map to skin ids: Metal 1, Default 2, Classic 0; LoadSkin unloads any skin for 2.
    MapCommand(ID_STYLE_METAL, [this] { OnStyle(1); });
    MapCommand(ID_STYLE_DEFAULT, [this] { OnStyle(2); });
    MapCommand(ID_STYLE_CLASSIC, [this] { OnStyle(0); });
    // Each id gets its own updater: always enabled, checked while m_nSkinId equals that id.
    auto styleCheck = [this](int id) {
        return [this, id](UINT, bool* enabled, bool* checked) {
            if (enabled) *enabled = true;
            if (checked) *checked = m_nSkinId == id;
        };
    };
    MapUpdate(ID_STYLE_METAL, styleCheck(1));
    MapUpdate(ID_STYLE_DEFAULT, styleCheck(2));
    MapUpdate(ID_STYLE_CLASSIC, styleCheck(0));
}

CMainFrame::~CMainFrame()
{
    // Descriptors opened by InitEvent are closed and reset to -1.
    for (int& fd : m_hDeviceEvents) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    // A second Stop after WM_DESTROY finds the thread already joined and only sets the flag again.
    if (m_pBringUp) m_pBringUp->Stop();
    // The window goes before the views are deleted, because the views' windows are its children.
    if (m_hWnd) DestroyWindow();
    // The views belong to the frame; their windows went with it.
    delete m_pMainView;
    delete m_pAdvView;
    delete m_pLaunchView;
    delete m_pToolBarView;
}

// Only frames created afterwards use the new factory, since OnCreate reads it.
void CMainFrame::SetBringUpFactory(BringUpFactory factory) { BringUp() = std::move(factory); }

void CMainFrame::SetAboutHandler(CommandHook handler) { AboutHook() = std::move(handler); }

void CMainFrame::SetSystemInfoHandler(CommandHook handler) { SystemInfoHook() = std::move(handler); }

BOOL CMainFrame::LoadFrame(const std::string& title)
{
    // Created at the default size; SetWindowPosition in OnCreate moves it to the stored place.
    return CreateFrame(title, WS_OVERLAPPEDWINDOW, CRect(0, 0, kFrameWidth, kFrameHeight), nullptr);
}

// ---- creation --------------------------------------------------------------------------------

LRESULT CMainFrame::OnCreate()
{
    // Returning -1 from WM_CREATE aborts the window's creation.
    if (!OnCreateClient()) return -1;

    m_pStatusBar = std::make_unique<CStatusBar>();
    if (!m_pStatusBar->CreateStatusBar(this, ID_STATUS_BAR)) return -1;
    m_pStatusBar->SetMinHeight(32);
    m_pStatusBar->SetDoubleClickMessage(WM_STATUSBAR_DBCLICK);

    BuildMenus();
    // A missing main menu aborts creation; a missing tray menu does not, and the tray icon is then
    // made without a menu.
    if (!m_pMainMenu) return -1;
    SetMenu(m_pMainMenu.get());
    m_pMenuBar = std::make_unique<CMenubarEx>(this);

    // Posted, so the views receive it through the relay after creation has finished.
    PostMessage(WM_FRAME_CREATED);
    // Runs after BuildMenus, which the About item's position depends on.
    UpdateAboutMenu();

    // The program's icon on the window too (title bar, task switcher).
    SetIcon(static_cast<int>(IDR_MAINFRAME));

    // Tray icons: where the desktop has no tray yet they show when one appears.
    if (!m_trayIcon.Create(this, "Kovra", IDR_MAINFRAME, m_pTrayMenu ? m_pTrayMenu->GetSubMenu(0) : nullptr,
                           ID_TRAY_OPEN))
        KovraTrace("no system tray yet: the tray icons show when one appears\n");
    // The new-message icon waits hidden for a message, also for a tray that
    // is not there yet (Create then answers FALSE with the icon made).
    m_trayNewMessage.Create(this, kovra::res::LoadString(IDS_NEW_SHORT_MESSAGE), IDI_TRAY_NEW_MESSAGE, nullptr,
                            ID_TRAY_NEW_MESSAGE);
    // The new-message icon stays hidden until OnSmsNewMessage shows it.
    m_trayNewMessage.HideIcon();

    AddAccelerator("F1", ID_HELP);
    PostMessage(WM_SYSCOLORCHANGE);
    SetWindowPosition();
    AddPanes();

    // The bring-up starts last, so its messages find the status bar, panes and views in place.
    if (const auto& factory = BringUp()) {
        m_pBringUp = factory();
        // The worker uses this frame until Stop in WM_DESTROY or the destructor.
        if (m_pBringUp) m_pBringUp->Start(this);
    }
    return 0;
}

BOOL CMainFrame::OnCreateClient()
{
    // The views' plug-ins read the statistics store as they are made.
    if (CFrameApp* app = CFrameApp::Current()) app->FinishStartWork();
    // The outer splitter has one row and two columns: column 0 holds the inner splitter, column 1
    // the launch view.
    if (!m_wndSplitter.CreateStatic(this, 1, 2, WS_CHILD | WS_VISIBLE, AFX_IDW_PANE_FIRST)) return FALSE;
    // The inner splitter takes the id of the outer pane (0,0), so it fills that cell: the main
    // view above, the banner below.
    if (!m_wndSplitter2.CreateStatic(&m_wndSplitter, 2, 1, WS_CHILD | WS_VISIBLE, m_wndSplitter.IdFromRowCol(0, 0)))
        return FALSE;
    m_wndSplitter.SetPane(0, 0, &m_wndSplitter2);

    auto mainView = std::make_unique<CMainView>();
    auto advView = std::make_unique<CAdvertisementView>();
    auto launchView = std::make_unique<CLaunchView>();
    // On a failed Create the unique_ptrs still own the views and delete them.
    if (!mainView->Create(nullptr, WS_CHILD | WS_VISIBLE, CRect(), &m_wndSplitter2,
                          m_wndSplitter2.IdFromRowCol(0, 0)) ||
        !advView->Create(nullptr, WS_CHILD | WS_VISIBLE, CRect(), &m_wndSplitter2, m_wndSplitter2.IdFromRowCol(1, 0)) ||
        !launchView->Create(nullptr, WS_CHILD | WS_VISIBLE, CRect(), &m_wndSplitter, m_wndSplitter.IdFromRowCol(0, 1)))
        return FALSE;
    m_wndSplitter2.SetPane(0, 0, mainView.get());
    m_wndSplitter2.SetPane(1, 0, advView.get());
    m_wndSplitter.SetPane(0, 1, launchView.get());
    mainView->OnInitialUpdate();
    advView->OnInitialUpdate();
    launchView->OnInitialUpdate();
    // The frame deletes the views in its destructor.
    m_pMainView = mainView.release();
    m_pAdvView = advView.release();
    m_pLaunchView = launchView.release();
    SetClientWindow(&m_wndSplitter);

    // The launch page is shown until the first WM_APP_SHOW with 0.
    CRect rc;
    GetClientRect(&rc);
    // Column 0 gets no width and is hidden, column 1 the whole width. std::max keeps the width at
    // least 1 while the client area is still empty.
    m_wndSplitter.SetColumnInfo(0, 0, 0);
    m_wndSplitter.SetColumnInfo(1, std::max(rc.Width(), 1), 0);
    m_wndSplitter.ShowColumn(0, false);
    m_wndSplitter2.SetRowInfo(1, kBannerHeight, 0);
    // Until this flag is set, RecalcRows and OnAppShow do nothing.
    m_bClientCreated = true;
    SetActiveView(m_pLaunchView);
    return TRUE;
}

void CMainFrame::BuildMenus()
{
    m_pMainMenu = std::make_unique<CMenu>();
    // The templates come from RegisterMenuTemplate in RegisterHostResources.
    if (!m_pMainMenu->LoadMenu(IDR_MAINFRAME)) {
        m_pMainMenu.reset();
        return;
    }
    m_pTrayMenu = std::make_unique<CMenu>();
    if (!m_pTrayMenu->LoadMenu(IDR_TRAY_MENU)) m_pTrayMenu.reset();
}

void CMainFrame::AddPanes()
{
    if (!m_pStatusBar) return;
    AddPaneIcons();
    m_wndStatusText.Create("", WS_CHILD | WS_VISIBLE | SS_RIGHT, CRect(0, 0, 60, 24), m_pStatusBar.get(),
                           ID_INDICATOR_TEXT);
    // The text pane is 60 wide and added after the icon panes of AddPaneIcons.
    m_pStatusBar->AddControlPane(ID_INDICATOR_TEXT, &m_wndStatusText, 60, true);
}

void CMainFrame::RecalcRows()
{
    if (!m_bClientCreated) return;
    CRect rc;
    m_wndSplitter.GetClientRect(&rc);
    // The layout of OnCreateClientNonSplitter has no inner splitter, so the banner rows are
    // skipped there.
    const bool banner = m_wndSplitter2.m_hWnd != 0;  // not in the layout without the inner splitter
    if (banner) {
        m_wndSplitter2.SetRowInfo(1, kBannerHeight, 0);
        // Example: a splitter 400 tall gives the banner 50 and the main row 350. At 50 or less the
        // main row keeps its last size.
        int rows = rc.Height() - kBannerHeight;
        if (rows > 0) m_wndSplitter2.SetRowInfo(0, rows, 0);
    }
    // The shown column takes the full width.
    if (m_bLaunchShown) {
        // The shown column takes the whole width and the other gets none.
        m_wndSplitter.SetColumnInfo(1, std::max(rc.Width(), 1), 0);
        m_wndSplitter.SetColumnInfo(0, 0, 0);
    } else {
        m_wndSplitter.SetColumnInfo(0, std::max(rc.Width(), 1), 0);
        m_wndSplitter.SetColumnInfo(1, 0, 0);
    }
    // The outer splitter is laid out first, so the inner one works in its new cell size.
    m_wndSplitter.RecalcLayout();
    if (banner) m_wndSplitter2.RecalcLayout();
}

// ---- launch page and tabs ----------------------------------------------------------------------

LRESULT CMainFrame::OnAppShow(WPARAM wParam)
{
    // WM_APP_SHOW arriving before the client exists is ignored.
    if (!m_bClientCreated) return 0;
    CRect rc;
    GetClientRect(&rc);
    // A nonzero wParam shows the launch page; zero shows the main view and, the first time, builds
    // the toolbar.
    if (wParam) {
        KovraTrace("receive close message, show lauch dlg!\n");
        m_wndSplitter.ShowColumn(1, true);
        m_wndSplitter.SetColumnInfo(1, std::max(rc.Width(), 1), 0);
        m_wndSplitter.SetColumnInfo(0, 0, 0);
        m_wndSplitter.ShowColumn(0, false);
        m_bLaunchShown = true;
        SetActiveView(m_pLaunchView);
    } else {
        KovraTrace("receive close message, hide lauch dlg!\n");
        kovra::sys::NotifyServiceManager("STATUS=launch page closed");
        m_wndSplitter.ShowColumn(0, true);
        m_wndSplitter.SetColumnInfo(0, std::max(rc.Width(), 1), 0);
        m_wndSplitter.SetColumnInfo(1, 0, 0);
        m_wndSplitter.ShowColumn(1, false);
        m_bLaunchShown = false;
        if (m_bNoSplitter && !m_pToolBar) {
            // The toolbar is built once, since m_pToolBar is set afterwards; a failure returns -1
            // and skips the relayout.
            if (!AddToolbar()) return -1;
            m_pToolBar->ShowWindow(SW_SHOW);
            // Wide enough for every button with its whole caption.
            CRect window;
            GetWindowRect(&window);
            const int need = m_pToolBar->GetWidthHint();
            // Example: client 240 wide, hint 300, window 260 wide at left 900, work right 1000.
            // The width becomes 320, and the left edge min(900, 680) = 680 keeps the right edge on
            // the work area.
            if (need > rc.Width() && rc.Width() > 0) {
                // Widened towards the left where the right edge would leave the work area.
                const int width = window.Width() + need - rc.Width();
                const CRect work = GetDesktopWorkArea();
                const int left = std::max(work.left, std::min(window.left, work.right - width));
                MoveWindow(left, window.top, width, window.Height());
            }
        }
        SetActiveView(m_pMainView);
    }
    RecalcRows();
    Invalidate();
    // Posted, so the skin refresh comes after this pass.
    PostMessage(WM_FRAME_REFRESH);
    return 0;
}

BOOL CMainFrame::AddToolbar()
{
    auto bar = std::make_unique<CToolBar>();
    // On failure m_pToolBar stays null, so a later WM_APP_SHOW with 0 tries again.
    if (!bar->CreateToolBar(this, "Standard")) return FALSE;
    // buttons, tooltips and captions are parallel arrays read at the same index; a new button
    // needs an entry in all three.
    static const UINT buttons[] = {ID_TOOL_DIAL, ID_TOOL_WRITE_MESSAGE, ID_TOOL_CONTACT_SYNC, ID_TOOL_GROUP,
                                   ID_TOOL_HELP};
    static const UINT tooltips[] = {2913, 2915, 2916, 2917, 2918};
    // Captions short enough for five buttons side by side in the window's
    // least width; the tooltips keep the whole names.
    const std::string captions[] = {kovra::res::LoadString("toolbar.dial"), kovra::res::LoadString("toolbar.message"),
                                    kovra::res::LoadString("toolbar.sync"), kovra::res::LoadString("toolbar.group"),
                                    kovra::res::LoadString("toolbar.help")};
    bar->SetButtons(buttons, static_cast<int>(std::size(buttons)));
    bar->SetButtonSize(static_cast<int>(s_nToolbarSize), static_cast<int>(s_nToolbarSize));
    bar->SetIconSize(static_cast<int>(s_nToolbarIconSize), static_cast<int>(s_nToolbarIconSize));
    bar->SetShowCaptions(true);
    // Icons from the picture 172, one square per button; single files when it is missing.
    bool strip =
        bar->SetIconsFromStrip(nullptr, static_cast<int>(IDB_TOOLBAR), buttons, static_cast<int>(std::size(buttons)));
    CFrameApp* app = CFrameApp::Current();
    std::string folder = app ? app->GetProgramFolder() : GetProgramFolder();
    for (size_t i = 0; i < std::size(buttons); ++i) {
        bar->SetButtonText(buttons[i], captions[i]);
        bar->SetButtonTooltip(buttons[i], kovra::res::LoadString(tooltips[i]));
        // Without the strip, each button's picture is res/toolbar/<command id>.png in the program
        // folder.
        if (!strip) bar->SetButtonIconFile(buttons[i], folder + "/res/toolbar/" + std::to_string(buttons[i]) + ".png");
    }
    AddToolBar(bar.get());
    // The frame keeps ownership; AddToolBar got only the raw pointer.
    m_pToolBar = std::move(bar);
    m_bToolbarCreated = true;
    // LoadCommandBars returns early without m_pToolBar, so it must run after the move.
    LoadCommandBars();
    return TRUE;
}

// ---- skins -----------------------------------------------------------------------------------------

void CMainFrame::LoadSkin(int id)
{
    // The id is stored first, so the style menu checks follow it even when the load does nothing.
    m_nSkinId = id;
    if (id == 0)
        ::LoadSkin(m_strStylesFolder + "Vu5", "NormalBlue.INI");
    else if (id == 1)
        ::LoadSkin(m_strStylesFolder + "iTunes", "Normalitunes.INI");
    else
        ::UnloadSkin();
    // Written back to the configuration on every change, including the one from the constructor.
    if (m_pConfig) m_pConfig->SetSkinStyleID(id);
    if (m_hWnd) OnSkinChanged();
}

void CMainFrame::OnStyle(int id) { LoadSkin(id); }

void CMainFrame::OnSkinChanged()
{
    if (!m_hWnd) return;
    RedrawWindow();
    // Posted to the views; RecalcRows then reapplies the fixed row and column sizes.
    BroadCastMessage(WM_SKIN_CHANGED, 0, 0, true);
    RecalcRows();
}

// ---- status bar ---------------------------------------------------------------------------------------

UINT CMainFrame::PaneIdOf(EStatusIcon type)
{
    // Indexed by the EStatusIcon value; a value outside 0..5 gives 0, which AddIcon rejects.
    static const UINT ids[] = {ID_INDICATOR_SIGNAL,  ID_INDICATOR_CONNECTION, ID_INDICATOR_EARPHONE,
                               ID_INDICATOR_MESSAGE, ID_INDICATOR_4,          ID_INDICATOR_5};
    int t = static_cast<int>(type);
    return t >= 0 && t < 6 ? ids[t] : 0;
}

void CMainFrame::SetIconForPane(UINT paneId, int icon)
{
    if (!m_pStatusBar) return;
    int index = m_pStatusBar->CommandToIndex(paneId);
    if (index < 0) return;
    // An unchanged answer of the signal poll repaints nothing.
    if (m_pStatusBar->GetPaneIcon(index) == icon) return;
    m_pStatusBar->SetPaneIcon(index, icon);
    Invalidate();
}

void CMainFrame::ChangeIcon(EStatusIcon type, int icon) { SetIconForPane(PaneIdOf(type), icon); }

// The type is ignored: this overload always sets the signal pane.
void CMainFrame::ChangeIcon(EStatusIcon, int mode, int level)
{
    SetIconForPane(ID_INDICATOR_SIGNAL, GetSignalIcon(mode, level));
}

int CMainFrame::GetPaneIcon(EStatusIcon type) const
{
    if (!m_pStatusBar) return -1;
    int index = m_pStatusBar->CommandToIndex(PaneIdOf(type));
    return index < 0 ? -1 : m_pStatusBar->GetPaneIcon(index);
}

// Mode 0 uses the GSM table, mode 2 the TD table, and any other mode gives 150.
int CMainFrame::GetSignalIcon(int mode, int level)
{
    if (mode == 0) return GetGsmSignalIcon(level);
    if (mode == 2) return GetTdSignalIcon(level);
    return 150;
}

// Example: level 15 gives 135, level 99 or below 0 gives 133, above 50 gives 0.
int CMainFrame::GetGsmSignalIcon(int level)
{
    if (level < 0 || level == 99) return 133;
    if (level <= 11) return 134;
    if (level <= 21) return 135;
    if (level <= 29) return 136;
    if (level <= 50) return 132;
    return 0;
}

// Example: level 20 gives 152, below 6 gives 150, above 90 gives 0.
int CMainFrame::GetTdSignalIcon(int level)
{
    if (level < 6) return 150;
    if (level <= 17) return 151;
    if (level <= 27) return 152;
    if (level <= 35) return 153;
    if (level <= 90) return 154;
    return 0;
}

int CMainFrame::GetConnectionIcon(int type, int connected)
{
    // With no connection the type does not matter; connected with an unknown type gives -1, which
    // callers skip.
    if (!connected) return 178;
    switch (type) {
    case 0: return 164;
    case 1: return 186;
    case 2: return 185;
    case 3:
    case 4: return 181;
    default: return -1;
    }
}

LRESULT CMainFrame::OnSmsNewMessage(LPARAM count, bool update)
{
    KovraTrace(std::string(update ? "****** LUMO2.0 ****** OnSmsUpdateNewMessage 0 "
                                  : "****** LUMO2.0 ****** OnSmsNewMessage 0 ") +
               std::to_string(count));
    // An update hides the tray icon first and never shows it again; only the status pane follows
    // the count.
    if (update) m_trayNewMessage.HideIcon();
    if (count <= 0) {
        ChangeIcon(ICON_MESSAGE, 176);
    } else {
        // The tray icon shows only for a new message, and only if it was created.
        if (!update && m_trayNewMessage.IsCreated()) m_trayNewMessage.ShowIcon();
        ChangeIcon(ICON_MESSAGE, 177);
    }
    return 0;
}

LRESULT CMainFrame::OnStatusBarDBClick(WPARAM index)
{
    if (index == 0) return -1;
    // Indices beyond the bar's panes are ignored.
    if (!m_pStatusBar || static_cast<int>(index) >= m_pStatusBar->GetPaneCount()) return 0;
    // Only the pane showing 177, the icon OnSmsNewMessage sets for a positive count, opens new
    // messages.
    if (m_pStatusBar->GetPaneIcon(static_cast<int>(index)) == 177) {
        PostMessage(WM_SMS_OPEN_NEW);
        m_trayNewMessage.HideIcon();
        Invalidate();
    }
    return 0;
}

void CMainFrame::OnTray2Message()
{
    if (!m_trayNewMessage.IsCreated()) return;
    PostMessage(WM_SMS_OPEN_NEW);
    m_trayNewMessage.HideIcon();
}

void CMainFrame::HideIcon(EStatusIcon type)
{
    if (!m_pStatusBar) return;
    int index = m_pStatusBar->CommandToIndex(PaneIdOf(type));
    if (index >= 0) m_pStatusBar->ShowPane(index, false);
}

void CMainFrame::ShowIcon(EStatusIcon type)
{
    if (!m_pStatusBar) return;
    int index = m_pStatusBar->CommandToIndex(PaneIdOf(type));
    if (index >= 0) m_pStatusBar->ShowPane(index, true);
}

void CMainFrame::AddSignal()
{
    if (m_pStatusBar && m_pStatusBar->CommandToIndex(ID_INDICATOR_SIGNAL) < 0) {
        // Added only when absent, with IDR_MAINFRAME as its first icon.
        int index = m_pStatusBar->AddIconPane(ID_INDICATOR_SIGNAL, static_cast<int>(s_nStatusIconSize));
        if (index >= 0) m_pStatusBar->SetPaneIcon(index, IDR_MAINFRAME);
    }
}

void CMainFrame::AddEarphone()
{
    if (m_pStatusBar && m_pStatusBar->CommandToIndex(ID_INDICATOR_EARPHONE) < 0) {
        int index = m_pStatusBar->AddIconPane(ID_INDICATOR_EARPHONE, static_cast<int>(s_nStatusIconSize));
        if (index >= 0) {
            m_pStatusBar->SetPaneIcon(index, IDR_MAINFRAME);
            m_pStatusBar->SetPaneTooltip(index, kovra::res::LoadString(ID_INDICATOR_EARPHONE));
        }
    }
}

void CMainFrame::AddIcon(EStatusIcon type, int icon)
{
    const UINT id = PaneIdOf(type);
    // Unknown types (id 0) and existing panes are skipped, so repeated calls make no duplicates.
    if (!m_pStatusBar || !id || m_pStatusBar->CommandToIndex(id) >= 0) return;
    int index = m_pStatusBar->AddIconPane(id, static_cast<int>(s_nStatusIconSize));
    if (index >= 0) {
        m_pStatusBar->SetPaneIcon(index, icon);
        m_pStatusBar->SetPaneTooltip(index, kovra::res::LoadString(id));
    }
}

namespace {

// The pop-up of ShowSampleHelpPopup: goes by itself and deletes itself.
class CHelpPopup : public CWnd {
public:
    BOOL Show(const std::string& text, int showMs)
    {
        const CRect work = GetDesktopWorkArea();
        // Example: the pop-up is 220 by 80, at 10 from the right and bottom edges of the work
        // area: right-230 to right-10, bottom-90 to bottom-10.
        const CRect rect(work.right - 230, work.bottom - 90, work.right - 10, work.bottom - 10);
        if (!Create(text.c_str(), WS_POPUP | WS_BORDER, rect, nullptr)) return FALSE;
        m_text.Create(text.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER, CRect(8, 8, 212, 72), this);
        MapMessage(WM_TIMER, [this](WPARAM, LPARAM) {
            KillTimer(1);
            // Fires once: the timer is killed, then DestroyWindow leads to PostNcDestroy deleting
            // the object.
            DestroyWindow();
            return LRESULT(0);
        });
        SetTimer(1, static_cast<UINT>(showMs));
        ShowWindow(SW_SHOWNOACTIVATE);
        return TRUE;
    }
    // The object deletes itself once its window is gone; no pointer to it may be used afterwards.
    void PostNcDestroy() override { delete this; }

private:
    CStatic m_text;
};

}  // namespace

HWND CMainFrame::ShowSampleHelpPopup(const std::string& text)
{
    // Shown only while the frame is minimised; otherwise 0 is returned.
    if (!m_bMinimized) return 0;
    auto* popup = new CHelpPopup;
    if (!popup->Show(text, kHelpPopupShowMs)) {
        // Show fails only when Create fails, so there is no window and the caller deletes the
        // object.
        delete popup;
        return 0;
    }
    // The handle becomes invalid when the timer destroys the pop-up.
    return popup->m_hWnd;
}

BOOL CMainFrame::OnCreateClientNonSplitter()
{
    // Refused once a client exists. This layout has no inner splitter and no banner view, so
    // RecalcRows skips the banner rows.
    if (m_bClientCreated) return FALSE;
    if (!m_wndSplitter.CreateStatic(this, 1, 2, WS_CHILD | WS_VISIBLE, AFX_IDW_PANE_FIRST)) return FALSE;
    auto mainView = std::make_unique<CMainView>();
    auto launchView = std::make_unique<CLaunchView>();
    if (!mainView->Create(nullptr, WS_CHILD | WS_VISIBLE, CRect(), &m_wndSplitter, m_wndSplitter.IdFromRowCol(0, 0)) ||
        !launchView->Create(nullptr, WS_CHILD | WS_VISIBLE, CRect(), &m_wndSplitter, m_wndSplitter.IdFromRowCol(0, 1)))
        return FALSE;
    m_wndSplitter.SetPane(0, 0, mainView.get());
    m_wndSplitter.SetPane(0, 1, launchView.get());
    mainView->OnInitialUpdate();
    launchView->OnInitialUpdate();
    m_pMainView = mainView.release();
    m_pLaunchView = launchView.release();
    SetClientWindow(&m_wndSplitter);
    m_bClientCreated = true;
    SetActiveView(m_pLaunchView);
    return TRUE;
}

std::string CMainFrame::CommandBarsKey()
{
    CWinApp* app = AfxGetApp();
    // The fallback is the key InitInstance sets. Example: it gives Software\Local
    // AppWizard-Generated Applications\Kovra\CommandBars.
    std::string company =
        app && !app->GetRegistryKey().empty() ? app->GetRegistryKey() : "Local AppWizard-Generated Applications";
    return "Software\\" + company + "\\Kovra\\CommandBars";
}

void CMainFrame::LoadCommandBars()
{
    if (!m_pToolBar) return;
    kovra::sys::Registry registry;
    if (auto state = registry.GetString(CommandBarsKey(), "Standard")) {
        // No stored value keeps the defaults; a value the toolbar cannot read is logged and
        // ignored.
        if (!m_pToolBar->LoadState(*state)) KovraTrace("saved toolbar layout not understood: " + *state + "\n");
    }
}

void CMainFrame::SaveCommandBars()
{
    if (!m_pToolBar) return;
    kovra::sys::Registry registry;
    if (!registry.SetString(CommandBarsKey(), "Standard", m_pToolBar->SaveState()))
        KovraTrace("toolbar layout not saved\n");
}

void CMainFrame::OnCustomize()
{
    if (!m_pToolBar) return;
    // The layout is saved and relaid only when the dialog is accepted.
    if (m_pToolBar->Customize(this) == IDOK) {
        SaveCommandBars();
        RecalcRows();
    }
}

void CMainFrame::SetTheme(int theme)
{
    // Theme 0 maps to 2 and theme 1 to 3; any other value changes nothing and redraws nothing.
    if (theme == 0)
        m_nCommandBarsTheme = 2;
    else if (theme == 1)
        m_nCommandBarsTheme = 3;
    else
        return;
    if (!m_hWnd) return;
    if (m_pToolBar) m_pToolBar->Invalidate();
    RedrawWindow();
}

int CMainFrame::InitEvent()
{
    // One event per device status value 0..2, in the order of kDeviceStatusStrings.
    static const char* const names[] = {"No_Device", "Device_Initalizing", "Device_OK"};
    auto folder = kovra::sys::RuntimeSubfolder("event");
    bool all = true;
    for (int i = 0; i < 3; ++i) {
        // Descriptors already open are kept, so a repeated call retries only the failed ones.
        if (m_hDeviceEvents[i] >= 0) continue;
        if (folder) {
            const std::string path = kovra::sys::JoinPath(*folder, kovra::sys::EncodeFileName(names[i]));
            // Opened, never created: without O_CREAT a missing file leaves -1, and O_NOFOLLOW
            // makes the open fail on a symbolic link.
            m_hDeviceEvents[i] = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        }
        // Returns 1 only when all three are open; no runtime folder leaves all of them at -1.
        all = all && m_hDeviceEvents[i] >= 0;
    }
    if (!all) {
        KovraTrace("Open device event failed!\n");
        return 0;
    }
    return 1;
}

void CMainFrame::AddPaneIcons()
{
    if (!m_pStatusBar) return;
    struct Pane {
        UINT id;
        int icon;
    } panes[] = {{ID_INDICATOR_SIGNAL, 150}, {ID_INDICATOR_CONNECTION, 178}, {ID_INDICATOR_MESSAGE, 176}};
    for (const auto& p : panes) {
        if (m_pStatusBar->CommandToIndex(p.id) >= 0) continue;
        int index = m_pStatusBar->AddIconPane(p.id, static_cast<int>(s_nStatusIconSize));
        if (index >= 0) {
            m_pStatusBar->SetPaneIcon(index, p.icon);
            m_pStatusBar->SetPaneTooltip(index, kovra::res::LoadString(p.id));
        }
    }
}

// ---- texts of the status bar ------------------------------------------------------------------------

std::string CMainFrame::ProviderText(const std::string& code)
{
    std::string name = kovra::res::OperatorDisplayName(code);
    // An unknown operator code is shown as it is.
    return name.empty() ? code : name;
}

void CMainFrame::ChangeProviderStatic(const std::string& text)
{
    std::string shown = ProviderText(text);
    // Empty text, or a text field without a window, changes nothing.
    if (shown.empty() || !m_wndStatusText.m_hWnd) return;
    // A network that comes and goes tells the same name again and again: the
    // field and the bar are set and repainted only when the text changes.
    SetStatusField(shown, true);
}

void CMainFrame::ChangeSystemInfo(const std::string& text)
{
    if (!m_wndStatusText.m_hWnd || !m_pStatusBar) return;
    SetStatusField(text, false);
    KovraTrace(text + "\n");
}

void CMainFrame::SetStatusField(const std::string& text, bool isOperator)
{
    // A changed text is shown in both cases. A non-operator text then clears m_strOperator, so the
    // tooltip drops the operator line. A repeated non-operator text returns early and leaves the
    // operator alone.
    if (m_wndStatusText.GetWindowText() != text) {
        m_wndStatusText.SetWindowText(text);
        m_wndStatusText.Invalidate();
        if (m_pStatusBar) m_pStatusBar->Invalidate();
    } else if (!isOperator) {
        return;  // the same text again: whatever it stood for, it still does
    }
    const std::string name = isOperator ? text : std::string();
    if (name == m_strOperator) return;
    m_strOperator = name;
    UpdateTrayTooltip();
}

void CMainFrame::ChangeServiceInfo(const std::string& text)
{
    if (m_pToolBarView) m_pToolBarView->SetSystemInfo(text);
}

std::string CMainFrame::TrayTooltip(const std::string& operatorName, bool connected)
{
    // Tooltip lines are joined with newlines: the name, then the operator, then the connected
    // text.
    std::string text = "Kovra";
    if (!operatorName.empty()) text += "\n" + operatorName;
    if (connected) text += "\n" + kovra::res::LoadString(IDS_CONNECTED);
    return text;
}

void CMainFrame::UpdateTrayTooltip()
{
    const std::string text = TrayTooltip(m_strOperator, m_bConnected);
    // Compared first, so an unchanged tooltip is not set again.
    if (m_trayIcon.GetTooltipText() != text) m_trayIcon.SetTooltipText(text);
}

std::string CMainFrame::GetStatusText() const
{
    return m_wndStatusText.m_hWnd ? m_wndStatusText.GetWindowText() : std::string();
}

std::string CMainFrame::DeviceStatusText(LPARAM status)
{
    for (const auto& s : kDeviceStatusStrings) {
        if (s.status == status) return kovra::res::LoadString(s.string);
    }
    return {};
}

LRESULT CMainFrame::OnMsgDeviceStatus(LPARAM lParam)
{
    std::string text = DeviceStatusText(lParam);
    // Status 0 clears the operator and connection; ChangeSystemInfo then clears m_strOperator
    // again when the text changes.
    if (lParam == 0) {
        // No card: no operator, no connection.
        m_strOperator.clear();
        m_bConnected = false;
        UpdateTrayTooltip();
    }
    ChangeSystemInfo(text);
    KovraTrace("device status: " + text + "\n");
    return 0;
}

// ---- menus and position --------------------------------------------------------------------------------

void CMainFrame::UpdateAboutMenu()
{
    if (!m_pConfig || !m_pMainMenu) return;
    int count = m_pMainMenu->GetMenuItemCount();
    if (count <= 0) return;
    // BuildMainMenu puts Help last with Help, System info, a separator and About, so About is at
    // position 3. Fewer than four items leaves the menu alone.
    CMenu* help = m_pMainMenu->GetSubMenu(count - 1);
    if (!help || help->GetMenuItemCount() <= 3) return;
    help->ModifyMenu(3, MF_BYPOSITION | MF_STRING, ID_APP_ABOUT,
                     kovra::res::LoadString(IDS_ABOUT_PREFIX) + m_pConfig->GetAppTitle());
}

CRect CMainFrame::PlaceWindow(long long left, long long top, long long right, long long bottom, const CRect& work,
                              const CSize& decorations)
{
    // The usable size is the work area less the decorations, at least 1; an empty work area counts
    // as 1024 by 768.
    const long long cx = std::max(1, (work.Width() > 0 ? work.Width() : 1024) - decorations.cx);
    const long long cy = std::max(1, (work.Height() > 0 ? work.Height() : 768) - decorations.cy);
    // Sums in 64 bits: stored values are whatever the file holds.
    const long long width = right - left, height = bottom - top;
    const long long bound = 1000000;
    // The bound of one million turns away coordinates too large to be a place on a screen.
    const bool usable = width > 0 && height > 0 && left > -bound && top > -bound && right < bound && bottom < bound;
    if (!usable) {
        // No stored position (a fresh Config.ini holds zeros) or nonsense: the
        // default place near the right edge of the work area.
        CRect rect;
        // Example: work 0,0 1920x1080 with no decorations gives right 1800, left 1540, top 90,
        // bottom 590, before FitRectInside.
        rect.right = static_cast<int>(work.left + cx - cx / 16);
        rect.left = rect.right - kFrameWidth;
        rect.top = static_cast<int>(work.top + cy / 12);
        rect.bottom = rect.top + kFrameHeight;
        return FitRectInside(
            rect, CRect(work.left, work.top, static_cast<int>(work.left + cx), static_cast<int>(work.top + cy)));
    }
    // At least the minimum size where the work area has room for it, and
    // whole on the work area.
    const long long w = std::clamp<long long>(width, std::min<long long>(kFrameWidth, cx), cx);
    const long long h = std::clamp<long long>(height, std::min<long long>(kFrameHeight, cy), cy);
    const long long x = std::clamp<long long>(left, work.left, work.left + cx - w);
    const long long y = std::clamp<long long>(top, work.top, work.top + cy - h);
    return CRect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(x + w), static_cast<int>(y + h));
}

void CMainFrame::SetWindowPosition()
{
    long long left = 0, top = 0, right = 0, bottom = 0;
    if (m_pConfig) {
        left = m_pConfig->GetFrameClientRectLeft();
        top = m_pConfig->GetFrameClientRectTop();
        right = m_pConfig->GetFrameClientRectRight();
        bottom = m_pConfig->GetFrameClientRectBottom();
    }
    // The work area of the screen the stored place is on, in the screen's
    // own (scaled) units.
    const bool stored = right > left && bottom > top && std::abs(left) < 1000000 && std::abs(top) < 1000000 &&
                        std::abs(right) < 1000000 && std::abs(bottom) < 1000000;
    const CRect work = stored ? GetDesktopWorkArea(CRect(static_cast<int>(left), static_cast<int>(top),
                                                         static_cast<int>(right), static_cast<int>(bottom)))
                              : GetDesktopWorkArea();
    const CSize decorations = GetDecorations();
    // On a small screen the minimum tracking size drops below the default size.
    SetMinTrackSize(std::min(kFrameWidth, work.Width() - decorations.cx),
                    std::min(kFrameHeight, work.Height() - decorations.cy));
    MoveWindow(PlaceWindow(left, top, right, bottom, work, decorations));
}

void CMainFrame::WriteWindowPosition()
{
    if (!m_hWnd || !m_pConfig) return;
    CRect rect;
    GetWindowRect(&rect);
    // A window with any coordinate at 0 or below, for example at the left edge, is not saved, and
    // the earlier stored place stays.
    if (rect.left <= 0 || rect.top <= 0 || rect.right <= 0 || rect.bottom <= 0) return;
    m_pConfig->SetFrameClientRectLeft(rect.left);
    m_pConfig->SetFrameClientRectTop(rect.top);
    m_pConfig->SetFrameClientRectRight(rect.right);
    m_pConfig->SetFrameClientRectBottom(rect.bottom);
}

// ---- exit, restore ---------------------------------------------------------------------------------------

void CMainFrame::OnExit()
{
    // OnExit can be reached by WM_CLOSE, the menu, the tray, a signal or WM_APP_UPDATE_EXIT;
    // m_bExiting makes it run once and makes WindowProc drop input from here on.
    if (m_bExiting || !m_hWnd) return;
    m_bExiting = true;
    // Saved first, while the window rectangle is still real.
    WriteWindowPosition();
    SaveCommandBars();
    // The wait for the card's power-off takes no input: the window goes out
    // of reach first, and commands and timers are dropped from now on.
    EnableWindow(FALSE);
    ShowWindow(SW_HIDE);
    m_trayIcon.HideIcon();
    m_trayNewMessage.HideIcon();
    // Sent, not posted: WindowProc sends WM_APP_END on to the views, so they finish before
    // DestroyWindow.
    SendMessage(WM_APP_END);
    DestroyWindow();
}

void CMainFrame::OnRestore()
{
    ShowWindow(SW_SHOW);
    SendMessage(WM_SYSCOMMAND, SC_RESTORE);
    SetForegroundWindow();
    BringWindowToTop();
    CRect rect;
    GetWindowRect(&rect);
    // The coordinates are packed as 16-bit words into lParam.
    SendMessage(WM_MOVE, 0, MAKELPARAM(static_cast<WORD>(rect.left + 1), static_cast<WORD>(rect.top + 1)));
}

// ---- relay ------------------------------------------------------------------------------------------------------

int CMainFrame::RelayKind(UINT message)
{
    // Kind 1 is posted to the views, kind 2 is sent and waited for, and 0 is not relayed.
    switch (message) {
    case WM_APP_SHOW:
    case WM_APP_MINIMIZED:
    case WM_APP_RESTORED:
    case WM_FRAME_CREATED:
    case WM_PS_ATTACH:
    case WM_CONN_SETTINGS_CHANGED:
    case WM_RELAY_65A:
    case WM_SMS_OPEN_NEW:
    case WM_RELAY_6BD:
    case WM_RELAY_721:
    case WM_NET_TECH_TYPE_CHANGE: return 1;
    case WM_APP_END:
    case WM_POWER_ON_STATE:
    case WM_RELAY_65D: return 2;
    default: return 0;
    }
}

void CMainFrame::BroadCastMessage(UINT message, WPARAM wParam, LPARAM lParam, bool post)
{
    // The launch view never receives relayed messages.
    CWnd* views[] = {m_pMainView, m_pToolBarView, m_pAdvView};
    for (CWnd* view : views) {
        // A view whose window was already destroyed is skipped.
        if (!view || !view->m_hWnd || !::IsWindow(view->m_hWnd)) continue;
        if (post)
            ::PostMessage(view->m_hWnd, message, wParam, lParam);
        else
            ::SendMessage(view->m_hWnd, message, wParam, lParam);
    }
}

bool CMainFrame::IgnoredWhileExiting(UINT message)
{
    // WM_CLOSE is included, so a second close during exit does nothing.
    return message == WM_COMMAND || message == WM_TIMER || message == WM_SYSCOMMAND || message == WM_CLOSE ||
           message == WM_APP_UPDATE_EXIT;
}

LRESULT CMainFrame::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // The filter runs before the relay, so dropped messages never reach the views.
    if (m_bExiting && IgnoredWhileExiting(message)) return 0;
    int kind = RelayKind(message);
    // Views get the relayed message before the frame's own handler, for example WM_APP_SHOW before
    // OnAppShow changes the layout.
    if (kind) BroadCastMessage(message, wParam, lParam, kind == 1);
    return CPIMainFrame::WindowProc(message, wParam, lParam);
}

// ---- phone hand-out ---------------------------------------------------------------------------------------------

void CMainFrame::SetPhoneServer(PhoneServer* server)
{
    // The default lookup asks the server for the line by name, or gives null without a server.
    SetPhoneServer(server, [server](const std::string& name) { return server ? server->line(name) : nullptr; });
}

void CMainFrame::SetPhoneServer(PhoneServer* server, std::function<PhoneLine*(const std::string&)> lineOf)
{
    m_pPhoneServer = server;
    m_lineOf = std::move(lineOf);
}

PhoneLine* CMainFrame::GetPhoneLine(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_critSec);
    // A line is looked up only while a device exists and a server and lookup are set; otherwise
    // the last cached pointer is returned unchanged.
    if (m_nDeviceExist.load() && m_pPhoneServer && m_lineOf) m_pCachedLine = m_lineOf(name);
    return m_pCachedLine;
}
