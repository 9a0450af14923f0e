// The main program's only top-level window: launch pane, tab host and banner
// in fixed splitters, menu bar, toolbar, status bar with icon panes and text
// field, two tray icons and the skin. It relays a fixed set of its private
// messages to its views so that plug-in maps bound to a view see them, and
// hands the card's phone line to the plug-ins.
#pragma once

#include "KovraMessages.h"
#include "Nimbrel.h"
#include "Views.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class CConfig;
class PhoneLine;
class PhoneServer;
class CMainFrame;

// The device bring-up that the main window starts (the thread that waits for
// the card, writes serial.cfg, creates the phone server and posts
// WM_APP_START, WM_APP_SHOW and WM_DEVICE_STATUS). The program installs one;
// without it the window stays on the launch page.
class CDeviceBringUp {
public:
    virtual ~CDeviceBringUp() = default;
    // Starts the work for the frame (its window exists).
    virtual void Start(CMainFrame* frame) = 0;
    // Stops the work and waits for it; the frame is not touched afterwards.
    virtual void Stop() = 0;
};

class CMainFrame : public CPIMainFrame {
    DECLARE_RUNTIME_CLASS(CMainFrame)
public:
    enum EStatusIcon {
        ICON_SIGNAL = 0,
        ICON_CONNECTION = 1,
        ICON_EARPHONE = 2,
        ICON_MESSAGE = 3,
        ICON_RESERVED_4 = 4,
        ICON_RESERVED_5 = 5,
    };

    CMainFrame();
    ~CMainFrame() override;

    // Creates the window (menu 128, splitters, status bar, tray icons...).
    BOOL LoadFrame(const std::string& title = "Kovra");

    // ---- exported to the plug-ins ------------------------------------------------
    static int m_bNoSplitter;            // 1, never changed
    static unsigned s_nToolbarSize;      // 48
    static unsigned s_nToolbarIconSize;  // 32
    static unsigned s_nStatusIconSize;   // 24

    // The card's line or null (null until a bring-up gave a phone server).
    PhoneLine* GetPhoneLine(const std::string& name);
    CLaunchView* GetLaunchView() const { return m_pLaunchView; }
    CToolBarView* GetToolBarView() const { return m_pToolBarView; }
    CToolBar* GetToolbar() const { return m_pToolBar.get(); }
    CMainView* GetMainView() const { return m_pMainView; }
    CAdvertisementView* GetAdvertisementView() const { return m_pAdvView; }
    CMenu* GetFrameMenu() const { return m_pMainMenu.get(); }
    CMenubarEx* GetMenuBar() const { return m_pMenuBar.get(); }
    CStatusBar* GetStatusBar() const { return m_pStatusBar.get(); }
    void ChangeProviderStatic(const std::string& text);
    void ChangeSystemInfo(const std::string& text);
    void ChangeServiceInfo(const std::string& text);

    // Phone hand-out.
    int IsDeviceExist() const { return m_nDeviceExist.load(); }
    void SetDeviceExist(int exist) { m_nDeviceExist.store(exist); }
    std::mutex& GetCritSec() { return m_critSec; }
    // Stores the server (call with the lock held); its lines are found with
    // PhoneServer::line. The second form names how to find a line (tests).
    void SetPhoneServer(PhoneServer* server);
    void SetPhoneServer(PhoneServer* server, std::function<PhoneLine*(const std::string&)> lineOf);
    PhoneServer* GetPhoneServer() const { return m_pPhoneServer; }

    // The bring-up every new main window starts (the program sets it once).
    using BringUpFactory = std::function<std::unique_ptr<CDeviceBringUp>()>;
    static void SetBringUpFactory(BringUpFactory factory);
    // The about box (ID_APP_ABOUT) and the system-information box (ID_SYSTEM_INFO).
    using CommandHook = std::function<void(CMainFrame*)>;
    static void SetAboutHandler(CommandHook handler);
    static void SetSystemInfoHandler(CommandHook handler);

    // ---- status bar -------------------------------------------------------------------
    void ChangeIcon(EStatusIcon type, int icon);
    // Signal: the signal pane whatever the type.
    void ChangeIcon(EStatusIcon type, int mode, int level);
    static int GetSignalIcon(int mode, int level);
    static int GetGsmSignalIcon(int level);
    static int GetTdSignalIcon(int level);
    // Icon of the connection pane; -1 leaves it unchanged.
    static int GetConnectionIcon(int type, int connected);
    // Pane id of a status icon type.
    static UINT PaneIdOf(EStatusIcon type);
    // Icon shown by the pane of a type (0 none, -1 when the pane does not exist).
    int GetPaneIcon(EStatusIcon type) const;
    std::string GetStatusText() const;
    // The status text for a WM_DEVICE_STATUS value.
    static std::string DeviceStatusText(LPARAM status);
    // The operator text for a network code or name.
    static std::string ProviderText(const std::string& code);
    // The tray icon's tooltip: the program, the operator (while the status
    // bar shows its name) and "Connected" while connected, one a line.
    static std::string TrayTooltip(const std::string& operatorName, bool connected);

    // ---- skins, position, menus -----------------------------------------------------
    void LoadSkin(int id);
    void OnSkinChanged();
    int GetSkinId() const { return m_nSkinId; }
    void SetWindowPosition();
    // Where the window goes for a stored rectangle (any values) and the work
    // area: the stored place, clamped to a usable size within reach, or the
    // default place when nothing usable is stored.
    // Where a window with the stored corners goes: whole on the work area
    // (less the decorations), at least 260 x 500 where the area has room.
    static CRect PlaceWindow(long long left, long long top, long long right, long long bottom, const CRect& work,
                             const CSize& decorations = CSize(0, 0));
    void WriteWindowPosition();
    void UpdateAboutMenu();
    BOOL AddToolbar();
    void OnExit();
    // True once the exit has begun (the window takes no more input).
    bool IsExiting() const { return m_bExiting; }
    // Messages that do nothing once the exit has begun.
    static bool IgnoredWhileExiting(UINT message);
    bool IsLaunchShown() const { return m_bLaunchShown; }
    bool IsMinimized() const { return m_bMinimized; }
    CTrayIcon& GetTrayIcon() { return m_trayIcon; }
    CTrayIcon& GetNewMessageTrayIcon() { return m_trayNewMessage; }
    CSplitterWndEx& GetOuterSplitter() { return m_wndSplitter; }
    CSplitterWndEx& GetInnerSplitter() { return m_wndSplitter2; }

    // Passes a message to the views (tab host, toolbar view, banner), posted or sent.
    void BroadCastMessage(UINT message, WPARAM wParam, LPARAM lParam, bool post);
    // How the window relays a message to its views: 1 post, 2 send, 0 not at all.
    static int RelayKind(UINT message);

    // Exported members that nothing in the system calls.
    void HideIcon(EStatusIcon type);
    void ShowIcon(EStatusIcon type);
    // The signal and earphone panes (59152, 59156) with icon 128.
    void AddSignal();
    void AddEarphone();
    // The three panes of the window (signal, connection, messages) when missing.
    void AddPaneIcons();
    // The icon pane of a type (with the program icon 128 unless given) when missing.
    void AddIcon(EStatusIcon type, int icon = 128);
    // The toolkit's customise dialog for the toolbar's buttons; the layout is
    // kept as "CommandBars" in the registry file (loaded when the toolbar is
    // made, saved on exit).
    void OnCustomize();
    void LoadCommandBars();
    void SaveCommandBars();
    // Registry key of the saved layout.
    static std::string CommandBarsKey();
    // Command-bar theme: 0 the toolkit's theme 2, 1 its theme 3; the bars are redrawn.
    void SetTheme(int theme);
    int GetCommandBarsTheme() const { return m_nCommandBarsTheme; }

    // While minimised: a small window with the text at the desktop's lower
    // right corner, shown for 3000 ms and then deleted by itself. Returns the
    // pop-up's handle (0 when not minimised).
    HWND ShowSampleHelpPopup(const std::string& text);
    static constexpr int kHelpPopupShowMs = 3000;
    static constexpr int kHelpPopupAnimationMs = 2000;
    // The other client layout: one splitter with the tab host view and the
    // launch view side by side (before the client exists only).
    BOOL OnCreateClientNonSplitter();

    // The device events "No_Device", "Device_Initalizing" and "Device_OK",
    // opened (never created) by InitEvent: 1 when all three exist. An event
    // is a file below the runtime folder's "event" folder; a handle is its
    // open descriptor, -1 while not opened.
    int InitEvent();
    int GetDeviceUnInitializedHandle() const { return m_hDeviceEvents[0]; }
    int GetDeviceInitializingHandle() const { return m_hDeviceEvents[1]; }
    int GetDeviceInitializedHandle() const { return m_hDeviceEvents[2]; }

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    LRESULT OnCreate();
    BOOL OnCreateClient();
    void RecalcRows();
    LRESULT OnAppShow(WPARAM wParam);
    LRESULT OnMsgDeviceStatus(LPARAM lParam);
    LRESULT OnSmsNewMessage(LPARAM count, bool update);
    LRESULT OnStatusBarDBClick(WPARAM index);
    void OnTray2Message();
    void OnRestore();
    void OnStyle(int id);
    void BuildMenus();
    void AddPanes();
    void SetIconForPane(UINT paneId, int icon);

    CConfig* m_pConfig = nullptr;
    std::string m_strStylesFolder;
    CSplitterWndEx m_wndSplitter;
    CSplitterWndEx m_wndSplitter2;
    std::unique_ptr<CStatusBar> m_pStatusBar;
    CStaticEx m_wndStatusText;
    CTrayIcon m_trayIcon;
    CTrayIcon m_trayNewMessage;
    std::unique_ptr<CMenu> m_pMainMenu;
    std::unique_ptr<CMenu> m_pTrayMenu;
    std::unique_ptr<CMenubarEx> m_pMenuBar;
    std::unique_ptr<CToolBar> m_pToolBar;
    CLaunchView* m_pLaunchView = nullptr;
    CMainView* m_pMainView = nullptr;
    CAdvertisementView* m_pAdvView = nullptr;
    CToolBarView* m_pToolBarView = nullptr;  // never created
    bool m_bClientCreated = false;
    bool m_bToolbarCreated = false;
    bool m_bLaunchShown = true;
    bool m_bMinimized = false;
    std::string m_strOperator;  // the operator the status bar shows, "" while it shows another text
    bool m_bConnected = false;
    // Sets the status bar's text field (repainted only when it changes); the
    // tray's tooltip names the operator exactly while the field does.
    void SetStatusField(const std::string& text, bool isOperator);
    // Sets the tray's tooltip from the state, only when it changes.
    void UpdateTrayTooltip();
    bool m_bExiting = false;
    int m_nSkinId = 2;
    int m_nCommandBarsTheme = 4;
    int m_hDeviceEvents[3] = {-1, -1, -1};

    std::atomic<int> m_nDeviceExist{0};
    std::mutex m_critSec;
    PhoneServer* m_pPhoneServer = nullptr;
    PhoneLine* m_pCachedLine = nullptr;
    std::function<PhoneLine*(const std::string&)> m_lineOf;
    std::unique_ptr<CDeviceBringUp> m_pBringUp;
};
