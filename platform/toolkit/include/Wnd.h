// Windows with integer handles, message maps, PostMessage/SendMessage and timers.
//
// Threads: a window belongs to the thread that created it (the user-interface
// thread). PostMessage, SendMessage, SetTimer and KillTimer may be called from
// any thread. A send from another thread is handed to the window's thread and
// waits for it; it returns 0 when the window is gone or goes away meanwhile.
// Everything else on CWnd must be called on the window's thread.
#pragma once

#include "WinDefs.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QWidget;
class CWnd;
struct WndImpl;

// ---- run-time class information ---------------------------------------------
class CObject;

struct CRuntimeClass {
    const char* m_lpszClassName;
    const CRuntimeClass* m_pBaseClass;
    // Makes a new object of the class (classes declared with DECLARE_DYNCREATE);
    // null for the others.
    CObject* (*m_pfnCreateObject)() = nullptr;
    bool IsDerivedFrom(const CRuntimeClass* base) const;
    // A new object of the class, or null when the class cannot be made so.
    CObject* CreateObject() const { return m_pfnCreateObject ? m_pfnCreateObject() : nullptr; }
};

#define DECLARE_RUNTIME_CLASS(cls)        \
public:                                   \
    static CRuntimeClass* GetThisClass(); \
    const CRuntimeClass* GetRuntimeClass() const override;

#define IMPLEMENT_RUNTIME_CLASS(cls, base)                   \
    CRuntimeClass* cls::GetThisClass()                       \
    {                                                        \
        static CRuntimeClass rc{#cls, base::GetThisClass()}; \
        return &rc;                                          \
    }                                                        \
    const CRuntimeClass* cls::GetRuntimeClass() const { return cls::GetThisClass(); }

// A class whose run-time class can make objects of it (default constructor).
#define DECLARE_DYNCREATE(cls) \
    DECLARE_RUNTIME_CLASS(cls) \
public:                        \
    static CObject* CreateObject();

#define IMPLEMENT_DYNCREATE(cls, base)                                           \
    CObject* cls::CreateObject() { return new cls; }                             \
    CRuntimeClass* cls::GetThisClass()                                           \
    {                                                                            \
        static CRuntimeClass rc{#cls, base::GetThisClass(), &cls::CreateObject}; \
        return &rc;                                                              \
    }                                                                            \
    const CRuntimeClass* cls::GetRuntimeClass() const { return cls::GetThisClass(); }

#define RUNTIME_CLASS(cls) (cls::GetThisClass())

class CObject {
public:
    virtual ~CObject() = default;
    static CRuntimeClass* GetThisClass();
    virtual const CRuntimeClass* GetRuntimeClass() const;
    bool IsKindOf(const CRuntimeClass* rc) const { return GetRuntimeClass()->IsDerivedFrom(rc); }
};

// ---- message maps --------------------------------------------------------------
// Handlers are registered at run time, usually in the constructor:
//   MapMessage(WM_APP_SHOW, [this](WPARAM w, LPARAM l) { return OnAppShow(w, l); });
//   MapCommand(ID_START_EXIT, [this] { OnExit(); });
using MessageHandler = std::function<LRESULT(WPARAM, LPARAM)>;
using CommandHandler = std::function<void()>;
using CommandRangeHandler = std::function<void(UINT id)>;
using NotifyHandler = std::function<LRESULT(NMHDR*)>;
using UpdateHandler = std::function<void(UINT id, bool* enabled, bool* checked)>;

class CCmdTarget : public CObject {
    DECLARE_RUNTIME_CLASS(CCmdTarget)
public:
    CCmdTarget();
    ~CCmdTarget() override;
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;

    // A later registration for the same key replaces the earlier one.
    void MapMessage(UINT message, MessageHandler handler);
    // WM_COMMAND with this id and notification code 0 (menu, button click,
    // toolbar, tray) or 1 (accelerator).
    void MapCommand(UINT id, CommandHandler handler);
    void MapCommandRange(UINT first, UINT last, CommandRangeHandler handler);
    // WM_COMMAND with this control id and this notification code (EN_CHANGE...).
    void MapControl(WORD code, UINT id, CommandHandler handler);
    // WM_NOTIFY from control `id` with NMHDR::code `code`.
    void MapNotify(UINT code, UINT id, NotifyHandler handler);
    // Enabled/checked state of a command for menus and toolbars.
    void MapUpdate(UINT id, UpdateHandler handler);
    void UnmapMessage(UINT message);

    // Looks the message up in this object's map and runs the handler.
    // Returns true when a handler ran; *result gets its result.
    virtual bool DispatchMessageMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    // True when a command handler exists for the id.
    bool HandlesCommand(UINT id) const;
    // Asks the update handler of a command, if any; returns false when none.
    bool QueryCommandState(UINT id, bool* enabled, bool* checked);

private:
    struct Maps;
    std::unique_ptr<Maps> maps_;
};

// ---- windows ----------------------------------------------------------------------
class CWnd : public CCmdTarget {
    DECLARE_RUNTIME_CLASS(CWnd)
public:
    CWnd();
    ~CWnd() override;

    HWND m_hWnd = 0;
    HWND GetSafeHwnd() const { return m_hWnd; }
    // The local window object of a handle; null for unknown handles and for
    // windows of other processes. Call on the user-interface thread.
    static CWnd* FromHandle(HWND hwnd);

    // Creates a plain container window. A window without parent and without
    // WS_CHILD is top-level. Sends WM_CREATE; a handler returning -1 makes
    // creation fail (the window is destroyed and FALSE returned).
    virtual BOOL Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id = 0);
    // Sends WM_DESTROY to the window, then destroys its children, then removes
    // the window; pending sends to it return 0.
    virtual BOOL DestroyWindow();
    // Called after the window is gone; a self-deleting window deletes itself here.
    virtual void PostNcDestroy() {}

    // Messages
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
    // Default: message map of this window, then DefWindowProc.
    virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // WM_CLOSE destroys the window, WM_REMOTE_RAISE brings a top-level window
    // to the front, unhandled WM_COMMAND of a child goes to its parent's owner
    // chain (see CFrameWnd for command routing).
    virtual LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam);
    // Command routing: runs this window's handler for the command; true when
    // one ran. Frames also ask their active view and the application object.
    virtual bool OnCmdMsg(UINT id, WORD code, LPARAM lParam);
    // The update-command-UI rule's two questions, asked of each command target
    // on the route: the state an update handler gives the command (false when
    // none answers), and whether a handler for the command exists here.
    virtual bool QueryCommandUI(UINT id, bool* enabled, bool* checked)
    {
        return QueryCommandState(id, enabled, checked);
    }
    virtual bool CanHandleCommand(UINT id) { return HandlesCommand(id); }

    // Timers: WM_TIMER with the id as wParam, on the window's thread.
    UINT_PTR SetTimer(UINT_PTR id, UINT elapseMs);
    BOOL KillTimer(UINT_PTR id);

    // Geometry and state
    void ShowWindow(int cmd);
    BOOL IsWindowVisible() const;
    BOOL IsIconic() const;
    BOOL IsZoomed() const;
    void MoveWindow(int x, int y, int width, int height, BOOL repaint = TRUE);
    void MoveWindow(const CRect& rect, BOOL repaint = TRUE);
    void GetWindowRect(CRect* rect) const;  // screen coordinates (frame for top-level)
    // Places a top-level window centred over its owner's top-level window (the
    // parent given at creation, or `alternateOwner`), or over the screen's work
    // area when there is none or it is hidden; kept inside the work area.
    void CenterWindow(CWnd* alternateOwner = nullptr);
    void GetClientRect(CRect* rect) const;  // 0,0,width,height
    void ScreenToClient(CPoint* pt) const;
    void ScreenToClient(CRect* rect) const;
    void ClientToScreen(CPoint* pt) const;
    void ClientToScreen(CRect* rect) const;
    void SetWindowText(const std::string& text);
    std::string GetWindowText() const;
    void GetWindowText(CString& text) const { text = GetWindowText(); }
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    void SetFocus();
    void Invalidate(BOOL erase = TRUE);
    void UpdateWindow();
    void RedrawWindow();
    void SetForegroundWindow();
    void BringWindowToTop();
    void SetMinTrackSize(int cx, int cy);
    // A top-level window: moved (and made smaller where it is larger) so that
    // it lies whole, with its title bar and borders, on the available area of
    // the screen it is on.
    void KeepOnScreen();
    // What the window manager adds around a shown top-level window (0 before
    // it is shown or without a window manager).
    CSize GetDecorations() const;
    // The icon of a top-level window (title bar, task switcher): the icon
    // resource `iconId`; none when there is no such resource.
    void SetIcon(int iconId);
    bool HasIcon() const;
    DWORD GetStyle() const { return style_; }
    void ModifyStyle(DWORD remove, DWORD add);
    void SetToolTipText(const std::string& text);

    // Parents and control ids
    CWnd* GetParent() const { return parent_; }
    void SetParent(CWnd* parent);
    CWnd* GetTopLevelParent() const;
    // The frame (CFrameWnd) that holds this window, or null.
    class CFrameWnd* GetParentFrame() const;
    const std::vector<CWnd*>& GetChildren() const { return children_; }
    int GetDlgCtrlID() const { return ctrlId_; }
    void SetDlgCtrlID(int id) { ctrlId_ = id; }
    // Searches the descendants depth-first for the control id.
    CWnd* GetDlgItem(int id) const;
    void SetDlgItemText(int id, const std::string& text);
    std::string GetDlgItemText(int id) const;
    void GetDlgItemText(int id, CString& text) const { text = GetDlgItemText(id); }
    void SetDlgItemInt(int id, int value);
    int GetDlgItemInt(int id, BOOL* ok = nullptr) const;
    void CheckDlgButton(int id, int check);
    int IsDlgButtonChecked(int id) const;

    // Makes this top-level window reachable from other programs of the same user
    // (socket <runtime>/wnd/<handle> and a title entry beside it). Returns FALSE
    // when the runtime folder is unusable; the window works on regardless.
    BOOL EnableRemoteAccess();

    // Layer internals (used inside the window layer).
    WndImpl* Impl() const { return impl_.get(); }
    QWidget* GetWidget() const;

protected:
    // Builds the Qt widget of this window; controls and frames override it.
    virtual QWidget* CreateNativeWidget(QWidget* parentWidget, DWORD style);
    // Runs after the widget exists and before WM_CREATE is sent.
    virtual void OnNativeCreated() {}
    // Runs before the window's widget is shown (ShowWindow, creation with
    // WS_VISIBLE, ModifyStyle adding it), never before it is hidden.
    virtual void OnBeforeShow() {}
    // Creates the window with a given widget factory (used by derived creators).
    BOOL CreateCommon(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id, bool sendCreate = true);

private:
    friend struct WndImpl;
    friend class WndRegistry;
    void DetachFromParent();
    std::unique_ptr<WndImpl> impl_;
    CWnd* parent_ = nullptr;
    std::vector<CWnd*> children_;
    int ctrlId_ = 0;
    DWORD style_ = 0;
};

// ---- handle-based calls (any thread) ------------------------------------------------
// Post: queued for the window's thread. For a handle of another process the
// message goes over the window's socket (only the messages allowed to cross).
BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
// Send: runs the window procedure and returns its result; from another thread
// it waits for the window's thread. 0 when the window does not exist, is being
// destroyed, or is in another process (where only posts are possible).
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
// As SendMessage with a bound on the wait; FALSE when it timed out or the
// window is gone.
BOOL SendMessageTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT timeoutMs, LRESULT* result);
// True for a live window of this process or a reachable window of another.
BOOL IsWindow(HWND hwnd);
// True when the handle is a live window of this process.
BOOL IsLocalWindow(HWND hwnd);
// Top-level window by exact title (this process first, then other processes
// of the same user); className is ignored. 0 when none.
HWND FindWindow(LPCTSTR className, LPCTSTR title);
// Brings a window (local or in another process) to the front, restoring it.
BOOL RaiseWindow(HWND hwnd);
// The same; *onScreen tells whether the window can be seen there: false when
// its program shows its windows on no screen (Qt's offscreen platform), or
// when it was not reached.
BOOL RaiseWindow(HWND hwnd, bool* onScreen);
// With hwnd 0 the timer belongs to the calling thread's queue (ThreadQueue.h);
// an id of 0 then picks a free one. Returns the timer id, 0 on failure.
BOOL KillTimer(HWND hwnd, UINT_PTR id);
UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs);
// Runs fn on the window's thread (queued); FALSE when the window is gone.
BOOL PostCall(HWND hwnd, std::function<void()> fn);
// True on the thread that runs the user-interface event loop.
bool IsUserInterfaceThread();
// For the user-interface thread when it must wait for another thread (a
// join, a stop flag): runs the sends other threads are waiting on for its
// windows, so that such a thread can finish. ServePendingSends runs those
// waiting now; WaitServingSends repeats it until pred() is true or the bound
// (ms) passes, and returns pred()'s last value. Posted messages stay queued.
int ServePendingSends();
bool WaitServingSends(const std::function<bool()>& pred, int timeoutMs);
