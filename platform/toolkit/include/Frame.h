// Frames, views, menus, toolbars, status bars, splitters and tray icons.
//
// Menu items, toolbar buttons and tray menu items send WM_COMMAND with their
// command id (notification code 0) to their owner window. A frame routes an
// unhandled command to its active view, then to the application object.
#pragma once

#include "Controls.h"
#include "Dialog.h"
#include "Wnd.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

// ---- menus ------------------------------------------------------------------
// A menu is a tree of items kept in memory; menu bars and pop-ups show it.
class CMenu {
public:
    CMenu();
    ~CMenu();
    CMenu(const CMenu&) = delete;
    CMenu& operator=(const CMenu&) = delete;

    BOOL CreateMenu();
    BOOL CreatePopupMenu();
    // Builds the menu registered under this id (see RegisterMenuTemplate).
    BOOL LoadMenu(UINT menuId, HINSTANCE module = nullptr);
    BOOL DestroyMenu();

    // MF_STRING with a command id, MF_SEPARATOR, or MF_POPUP with a sub-menu
    // (the menu takes ownership of a popup passed as a pointer).
    BOOL AppendMenu(UINT flags, UINT_PTR idOrPopup = 0, const std::string& text = "");
    BOOL AppendPopup(const std::string& text, std::unique_ptr<CMenu> popup);
    BOOL InsertMenu(UINT position, UINT flags, UINT_PTR idOrPopup = 0, const std::string& text = "");
    BOOL ModifyMenu(UINT position, UINT flags, UINT_PTR newId, const std::string& text);
    BOOL RemoveMenu(UINT position, UINT flags);
    BOOL DeleteMenu(UINT position, UINT flags) { return RemoveMenu(position, flags); }
    int GetMenuItemCount() const;
    // Command id of the item at the position; -1 for a popup, 0 for a separator.
    int GetMenuItemID(int pos) const;
    CMenu* GetSubMenu(int pos) const;
    std::string GetMenuString(UINT item, UINT flags) const;
    UINT CheckMenuItem(UINT item, UINT check);
    UINT EnableMenuItem(UINT item, UINT enable);
    UINT GetMenuState(UINT item, UINT flags) const;
    // Deep copy of another menu's items appended to this one.
    void AppendCopyOf(const CMenu& other);
    // Called after every change (menu bars re-render).
    void SetChangedCallback(std::function<void()> cb);
    // Finds the item with the command id anywhere in the tree.
    bool FindCommand(UINT id, std::string* text = nullptr) const;
    // Expires when the menu object goes (for holders of a plain pointer).
    std::weak_ptr<int> AliveToken() const { return alive_; }

    struct Item {
        UINT flags = 0;
        UINT id = 0;
        std::string text;
        std::unique_ptr<CMenu> popup;
    };
    const std::vector<Item>& Items() const { return items_; }

private:
    int ResolvePos(UINT item, UINT flags, CMenu** owner) const;
    void Changed();
    std::vector<Item> items_;
    bool valid_ = false;
    CMenu* parentMenu_ = nullptr;
    std::function<void()> changed_;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

// Menu resources: builders registered by id (the module tag of Resources.h).
using MenuBuilder = std::function<void(CMenu&)>;
void RegisterMenuTemplate(HINSTANCE module, UINT menuId, MenuBuilder builder);

// Shows the popup at the cursor (or the given point) and returns the chosen
// command id, 0 when none; with `owner` the command is also sent to it.
UINT TrackPopupMenu(const CMenu& popup, CWnd* owner, CPoint at = {-1, -1});

// ---- views --------------------------------------------------------------------
class CView : public CWnd {
    DECLARE_RUNTIME_CLASS(CView)
public:
    virtual void OnInitialUpdate() {}
};

// A view made of controls built in code (dialog template id kept for reference).
class CFormView : public CView {
    DECLARE_RUNTIME_CLASS(CFormView)
public:
    explicit CFormView(UINT templateId);
    BOOL Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id) override;
    UINT GetTemplateId() const { return templateId_; }
    void OnInitialUpdate() override;
    BOOL UpdateData(BOOL saveAndValidate = TRUE);
    virtual void DoDataExchange(CDataExchange*) {}

protected:
    virtual void BuildControls() {}
    // Runs once after the controls exist, through WM_INITDIALOG.
    virtual BOOL OnInitDialog() { return TRUE; }
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    UINT templateId_;
};

// ---- frame ----------------------------------------------------------------------
class CToolBar;
class CStatusBar;

class CFrameWnd : public CWnd {
    DECLARE_RUNTIME_CLASS(CFrameWnd)
public:
    CFrameWnd();
    ~CFrameWnd() override;

    // Top-level frame window. The menu, when given, becomes the menu bar.
    BOOL Create(LPCTSTR title, DWORD style, const CRect& rect, CWnd* parent, UINT id) override;
    BOOL CreateFrame(const std::string& title, DWORD style = WS_OVERLAPPEDWINDOW, const CRect& rect = {},
                     CMenu* menu = nullptr);

    // The window that fills the client area (a splitter or a view).
    void SetClientWindow(CWnd* client);
    CWnd* GetClientWindow() const { return client_; }
    // The view must exist (its window created).
    void SetActiveView(CView* view);
    // Null once the view's window is gone.
    CView* GetActiveView() const;

    // Menu bar from a menu (not owned); redrawn on every change of the menu.
    // While the frame is hidden the bar is rebuilt once for any number of
    // changes, when the message loop next runs or when the frame is shown,
    // whichever comes first.
    void SetMenu(CMenu* menu);
    CMenu* GetMenu() const { return menuAlive_.expired() ? nullptr : menu_; }
    void DrawMenuBar();
    bool HasMenuBar() const { return menu_ != nullptr; }
    void ShowMenuBar(bool show);
    int GetMenuBarHeight() const;
    // Clicks a menu command as the user would (WM_COMMAND id, code 0).
    BOOL InvokeMenuCommand(UINT id);

    // A keyboard shortcut ("F1", "Ctrl+N"...) that sends WM_COMMAND(id) with
    // notification code 1 to the frame. FALSE for a key text that is not one.
    BOOL AddAccelerator(const std::string& keys, UINT id);

    // Toolbars are placed below the menu bar in the order they are added.
    void AddToolBar(CToolBar* bar);
    void SetStatusBar(CStatusBar* bar);
    CStatusBar* GetStatusBar() const;
    virtual void RecalcLayout();
    // Active view, then the frame's own map, then the application object.
    bool OnCmdMsg(UINT id, WORD code, LPARAM lParam) override;
    // The state of a command for menus and toolbars, along the command route
    // (active view, this frame, the application object): an update handler's
    // answer; otherwise enabled exactly when some handler takes the command, so
    // a command nothing handles is shown disabled.
    void UpdateCommandUI(UINT id, bool* enabled, bool* checked);
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    QWidget* CreateNativeWidget(QWidget* parentWidget, DWORD style) override;
    void OnBeforeShow() override;

private:
    void RebuildMenuBar();
    CWnd* client_ = nullptr;
    HWND activeView_ = 0;
    CMenu* menu_ = nullptr;
    std::weak_ptr<int> menuAlive_;
    bool menuBarPending_ = false;
    // Expires with the frame: the deferred bar rebuild may be run after the
    // frame is gone, while its window waits for its deferred deletion.
    std::shared_ptr<int> frameAlive_ = std::make_shared<int>(0);
    HWND statusBar_ = 0;
    std::vector<CToolBar*> toolBars_;
};

// ---- toolbar -----------------------------------------------------------------------
class CToolBar : public CWnd {
    DECLARE_RUNTIME_CLASS(CToolBar)
public:
    // A toolbar of the frame; buttons send WM_COMMAND(id) to the frame.
    BOOL CreateToolBar(CFrameWnd* frame, const std::string& name, UINT id = 0);
    BOOL SetButtons(const UINT* ids, int count);  // 0 is a separator
    int GetButtonCount() const;
    UINT GetItemID(int index) const;
    int CommandToIndex(UINT id) const;
    void SetButtonSize(int cx, int cy);
    CSize GetButtonSize() const;
    void SetIconSize(int cx, int cy);
    void SetButtonIcon(UINT id, int iconId);
    void SetButtonIconFile(UINT id, const std::string& path);
    // Icons cut from a horizontal strip picture (resource "PNG" of the module,
    // or of the program): square icons of the strip's height, one per id in
    // order. FALSE when the picture is missing or too narrow.
    BOOL SetIconsFromStrip(HINSTANCE module, int pictureId, const UINT* ids, int count);
    void SetButtonText(UINT id, const std::string& text);
    std::string GetButtonText(UINT id) const;
    void SetButtonTooltip(UINT id, const std::string& text);
    void SetShowCaptions(bool captions);
    void EnableButton(UINT id, bool enable);
    bool IsButtonEnabled(UINT id) const;
    void CheckButton(UINT id, bool check);
    // Clicks the button as the user would.
    BOOL PressButton(UINT id);
    // Gives every button the state its frame's command route says
    // (CFrameWnd::UpdateCommandUI); also done each time the event loop goes idle.
    // A button disabled in code with EnableButton stays disabled.
    void UpdateButtons();
    // True when the button's caption is shown whole (not cut).
    bool IsCaptionWhole(UINT id) const;
    // The width the toolbar needs for all its buttons.
    int GetWidthHint() const;

    // Customisation: a button can be hidden and moved by the user; the layout
    // (bar shown, hidden buttons, and the buttons' order when it is not the one
    // SetButtons gave) is kept as a line of text, e.g.
    // "shown=1;hidden=33523,33524" or "shown=1;hidden=;order=33522,33520,33521".
    void SetButtonVisible(UINT id, bool visible);
    bool IsButtonVisible(UINT id) const;
    // The buttons in their current order (separators left out).
    std::vector<UINT> GetButtonOrder() const;
    // Puts the buttons in the given order: ids the bar does not have and repeated
    // ids are ignored, buttons not named follow in their current order, and the
    // separators keep their places.
    void SetButtonOrder(const std::vector<UINT>& order);
    // Moves a button one place towards the start (delta < 0) or the end
    // (delta > 0) among the buttons. FALSE for an unknown id or at an end.
    BOOL MoveButton(UINT id, int delta);
    std::string SaveState() const;
    // Applies a saved layout; ids the bar does not have are ignored, buttons the
    // saved order does not name are kept. False (and nothing changed) for text
    // that is not a layout.
    bool LoadState(const std::string& state);
    // The customise dialog: one check box per button, "Move Up" and "Move Down"
    // for the current row; OK applies. IDOK or IDCANCEL.
    std::intptr_t Customize(CWnd* owner);
    int GetHeight() const;

protected:
    QWidget* CreateNativeWidget(QWidget* parentWidget, DWORD style) override;

private:
    CFrameWnd* frame_ = nullptr;
    std::vector<UINT> ids_;
    std::vector<UINT> defaultIds_;      // the order SetButtons gave
    std::vector<UINT> disabledByCode_;  // EnableButton(id, false) holds until EnableButton(id, true)
};

// ---- status bar -----------------------------------------------------------------------
class CStatusBar : public CWnd {
    DECLARE_RUNTIME_CLASS(CStatusBar)
public:
    BOOL CreateStatusBar(CFrameWnd* frame, UINT id = AFX_IDW_STATUS_BAR);
    void SetMinHeight(int cy);
    // An icon pane of the given width (no text); returns its index.
    int AddIconPane(UINT paneId, int width);
    // A pane holding a control window (e.g. a static), stretching or fixed.
    int AddControlPane(UINT paneId, CWnd* control, int width, bool stretch);
    int GetPaneCount() const;
    int CommandToIndex(UINT paneId) const;  // -1 when absent
    UINT GetPaneId(int index) const;
    // Icon 0 shows no picture.
    void SetPaneIcon(int index, int iconId);
    int GetPaneIcon(int index) const;
    void SetPaneTooltip(int index, const std::string& text);
    std::string GetPaneTooltip(int index) const;
    void ShowPane(int index, bool show);
    // A double click on a pane sends `message` (wParam the pane's index, lParam
    // 0) to the frame. 0 (the default) sends nothing.
    void SetDoubleClickMessage(UINT message) { dblClickMessage_ = message; }
    // Acts as a user's double click on the pane.
    void DoubleClickPane(int index);
    int GetHeight() const;

protected:
    QWidget* CreateNativeWidget(QWidget* parentWidget, DWORD style) override;

private:
    CFrameWnd* frame_ = nullptr;
    UINT dblClickMessage_ = 0;
    struct Pane {
        UINT id;
        int icon;
        CWnd* control;
        bool iconShown = false;  // the picture of `icon` is on the pane
    };
    std::vector<Pane> panes_;
};

// ---- splitter ---------------------------------------------------------------------------
// A grid of panes with fixed sizes set in code. Locked bars ignore the mouse.
class CSplitterWnd : public CWnd {
    DECLARE_RUNTIME_CLASS(CSplitterWnd)
public:
    BOOL CreateStatic(CWnd* parent, int rows, int cols, DWORD style = WS_CHILD | WS_VISIBLE,
                      UINT id = AFX_IDW_PANE_FIRST);
    // Puts the window (already created) into the pane, re-parented. FALSE for a
    // window that does not exist yet.
    BOOL SetPane(int row, int col, CWnd* window);
    CWnd* GetPane(int row, int col) const;
    int GetRowCount() const { return rows_; }
    int GetColumnCount() const { return cols_; }
    int IdFromRowCol(int row, int col) const;
    void SetRowInfo(int row, int cy, int cyMin);
    void SetColumnInfo(int col, int cx, int cxMin);
    void GetRowInfo(int row, int& cy, int& cyMin) const;
    void GetColumnInfo(int col, int& cx, int& cxMin) const;
    void ShowColumn(int col, bool show);
    void ShowRow(int row, bool show);
    void RecalcLayout();
    void SetBarsLocked(bool locked);

protected:
    QWidget* CreateNativeWidget(QWidget* parentWidget, DWORD style) override;

private:
    int rows_ = 0, cols_ = 0;
    std::vector<HWND> panes_;
    std::vector<int> rowSize_, colSize_, rowMin_, colMin_;
    std::vector<int> rowActual_, colActual_;
    std::vector<bool> rowShown_, colShown_;
    bool locked_ = true;
};

// ---- tray icon ------------------------------------------------------------------------------
class CTrayIcon : public CCmdTarget {
    DECLARE_RUNTIME_CLASS(CTrayIcon)
public:
    CTrayIcon();
    ~CTrayIcon() override;
    // FALSE when the desktop has no system tray now: the icon is made all the
    // same and shows in the tray as soon as one appears. Activating the icon
    // sends WM_COMMAND(defaultCommand) to `notify`; the menu's items send
    // their ids.
    BOOL Create(CWnd* notify, const std::string& tooltip, int iconId, const CMenu* menu, UINT defaultCommand);
    bool IsCreated() const;
    // Shown, and a tray is there to show it now.
    bool IsInTray() const;
    void ShowIcon();
    void HideIcon();
    bool IsVisible() const;
    void SetTooltipText(const std::string& text);
    std::string GetTooltipText() const;
    void SetIcon(int iconId);
    // Acts as the user's activation of the icon.
    void Activate();
    static bool IsSystemTrayAvailable();
    // Tests may force the answer of IsSystemTrayAvailable (-1 = ask the desktop).
    static void OverrideSystemTrayAvailable(int available);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
