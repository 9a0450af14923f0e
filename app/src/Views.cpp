/*
 * Implements the tab host view and three smaller form views, plus helpers: a tab control whose
 * close command does nothing, a splitter with locked bars, and a menubar wrapper that takes its
 * height and rectangle from its frame. CMainView builds a vertical tab control that fills its
 * client area. On WM_APP_START it sets up the tabs only once per process, guarded by a shared
 * atomic flag, then posts WM_MAINVIEW_READY. Tabs are added either from an existing window or from
 * a runtime class, in which case CMainView creates and owns the view. Resize handlers keep the tab
 * control and the banner fitted to their views.
 */
#include "Views.h"

#include "MainFrm.h"

#include <atomic>

IMPLEMENT_RUNTIME_CLASS(CTabCtrlEx, CTabCtrl)
IMPLEMENT_RUNTIME_CLASS(CSplitterWndEx, CSplitterWnd)
IMPLEMENT_RUNTIME_CLASS(CMainView, CPIFormView)
IMPLEMENT_RUNTIME_CLASS(CLaunchView, CPIFormView)
IMPLEMENT_RUNTIME_CLASS(CAdvertisementView, CPIFormView)
IMPLEMENT_RUNTIME_CLASS(CToolBarView, CPIFormView)

namespace {

constexpr UINT kTabControlId = 1000;
constexpr UINT kCloseTabCommand = 106;
constexpr UINT kLaunchStaticId = 1004;
constexpr UINT kBannerPictureId = 1009;

// Set until the tab host has set up its tabs once in this process.
std::atomic<bool> g_tabsPending{true};

}  // namespace

// ---- CTabCtrlEx, CSplitterWndEx, CMenubarEx --------------------------------------------------

CTabCtrlEx::CTabCtrlEx()
{
    // The close-tab command is mapped to an empty handler, so issuing it has no effect on this
    // control.
    MapCommand(kCloseTabCommand, [] {});
}

CSplitterWndEx::CSplitterWndEx() { SetBarsLocked(true); }

int CMenubarEx::GetHeight() const { return frame_ ? frame_->GetMenuBarHeight() : 0; }

void CMenubarEx::GetWindowRect(CRect* rect) const
{
    if (!rect) return;
    *rect = CRect();
    // Leaves the rectangle empty when there is no frame or its window is not yet created.
    if (!frame_ || !frame_->m_hWnd) return;
    CRect frameRect;
    frame_->GetWindowRect(&frameRect);
    *rect = CRect(frameRect.left, frameRect.top, frameRect.right, frameRect.top + GetHeight());
}

void CMenubarEx::RefreshControls()
{
    if (frame_ && frame_->m_hWnd) frame_->DrawMenuBar();
}

// ---- CMainView ------------------------------------------------------------------------------------

CMainView::CMainView() : CPIFormView(IDD_MAINVIEW)
{
    InitialisePlugIns();
    MapMessage(WM_APP_START, [this](WPARAM, LPARAM) { return OnAppStart(); });
    MapMessage(WM_SIZE, [this](WPARAM, LPARAM) {
        // WM_SIZE can arrive before OnInitDialog, so fitting is skipped until the view is
        // initialised.
        if (m_bInitialised) FitTabControl();
        return LRESULT(0);
    });
    MapNotify(TCN_SELCHANGE, kTabControlId, [this](NMHDR*) {
        CWnd* shown = m_tab.GetItemWindow(m_tab.GetCurSel());
        // Sent rather than posted, so handlers see the newly shown tab's window, passed as WPARAM,
        // before this notify returns.
        SendMessage(WM_TAB_SELCHANGE, reinterpret_cast<WPARAM>(shown), 0);
        return LRESULT(0);
    });
    // Returning 0 lets every selection change go ahead.
    MapNotify(TCN_SELCHANGING, kTabControlId, [](NMHDR*) { return LRESULT(0); });
}

CMainView::~CMainView() = default;

bool CMainView::TabsPending() { return g_tabsPending.load(); }

// Restores the once-per-process flag so a test can run OnAppStart's setup again.
void CMainView::ResetTabsPendingForTests() { g_tabsPending.store(true); }

void CMainView::BuildControls()
{
    CRect rc;
    GetClientRect(&rc);
    // Uses kTabControlId, which the TCN_ notify mappings in the constructor match on.
    m_tab.Create(WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_CLIPCHILDREN, rc, this, kTabControlId);
    m_tab.SetVertical(true);
}

BOOL CMainView::OnInitDialog()
{
    m_bInitialised = true;
    FitTabControl();
    return TRUE;
}

void CMainView::FitTabControl()
{
    if (!m_tab.m_hWnd) return;
    CRect rc;
    GetClientRect(&rc);
    m_tab.MoveWindow(rc);
}

LRESULT CMainView::OnAppStart()
{
    bool expected = true;
    // Only the first caller sees true and swaps in false; every later WM_APP_START, on any
    // CMainView, returns without touching the tabs.
    if (!g_tabsPending.compare_exchange_strong(expected, false)) return 0;
    m_tab.SetImageList({167, 166, 168});
    FitTabControl();
    m_tab.Invalidate();
    // Posted, so it is handled after this message finishes; the first tab is then selected.
    PostMessage(WM_MAINVIEW_READY);
    m_tab.SetCurSel(0);
    return 0;
}

BOOL CMainView::AddControl(const char* label, CWnd* window, int index, int icon)
{
    // Fails when there is no window or when BuildControls has not yet created the tab control.
    if (!window || !m_tab.m_hWnd) return FALSE;
    return m_tab.InsertItem(index, label ? label : "", window, icon) >= 0;
}

BOOL CMainView::AddView(const char* label, CView* view, int index, int icon)
{
    return AddControl(label, view, index, icon);
}

BOOL CMainView::AddView(const char* label, CRuntimeClass* viewClass, int index, int icon)
{
    if (!viewClass || !m_tab.m_hWnd) return FALSE;
    // If the object is not a CView, the unique_ptr deletes it on return.
    std::unique_ptr<CObject> object(viewClass->CreateObject());
    auto* view = dynamic_cast<CView*>(object.get());
    if (!view) return FALSE;
    // Ownership moves to a CView-typed pointer, so a failed Create or AddControl still deletes the
    // view.
    object.release();
    std::unique_ptr<CView> owned(view);
    if (!view->Create(nullptr, WS_CHILD | WS_VISIBLE, CRect(0, 0, 100, 100), &m_tab, 0)) return FALSE;
    view->OnInitialUpdate();
    if (!AddControl(label, view, index, icon)) return FALSE;
    // The view is kept alive only once it has been inserted as a tab.
    m_ownedViews.push_back(std::move(owned));
    return TRUE;
}

void CMainView::UpdateTooltip(int tab, const char* text) { m_tab.SetItemTooltip(tab, text ? text : ""); }

void CMainView::SetTabActiveView(int tab)
{
    m_tab.SetCurSel(tab);
    // The frame is the third parent of the view (splitter, splitter, frame).
    if (CFrameWnd* frame = GetParentFrame()) frame->SetActiveView(this);
}

CWnd* CMainView::GetTabActiveView() { return m_tab.GetItemWindow(m_tab.GetCurSel()); }

void CMainView::ToggleStyle(int style, int add)
{
    // A nonzero add sets the style bits, and zero clears them.
    if (add)
        m_tab.ModifyStyle(0, static_cast<DWORD>(style));
    else
        m_tab.ModifyStyle(static_cast<DWORD>(style), 0);
    m_tab.Invalidate();
}

void CMainView::ForceRefreshTabCtrl()
{
    FitTabControl();
    m_tab.Invalidate();
    // Pushes member data out to the dialog controls.
    UpdateData(FALSE);
}

// ---- CLaunchView --------------------------------------------------------------------------------------

CLaunchView::CLaunchView() : CPIFormView(IDD_LAUNCHVIEW) {}

// Created without WS_VISIBLE, so the static starts hidden.
void CLaunchView::BuildControls() { m_static.Create("", WS_CHILD, CRect(0, 0, 10, 10), this, kLaunchStaticId); }

// ---- CAdvertisementView ------------------------------------------------------------------------------

CAdvertisementView::CAdvertisementView() : CPIFormView(IDD_ADVERTISEMENT)
{
    MapMessage(WM_SIZE, [this](WPARAM, LPARAM) {
        CentrePicture();
        return LRESULT(0);
    });
    MapMessage(WM_SKIN_CHANGED, [](WPARAM, LPARAM) { return LRESULT(0); });
    MapMessage(WM_MOUSEACTIVATE, [](WPARAM, LPARAM) { return LRESULT(0); });
}

void CAdvertisementView::BuildControls()
{
    m_picture.Create("", WS_CHILD | WS_VISIBLE | SS_BITMAP, CRect(0, 0, 240, 50), this, kBannerPictureId);
    // Loads the banner as PNG when such a resource exists, and otherwise falls back to SetIconId
    // with the same id.
    if (HRSRC res = FindResource(nullptr, static_cast<int>(IDB_BANNER), RT_PNG))
        m_picture.LoadPngFromResource(nullptr, res);
    else
        m_picture.SetIconId(static_cast<int>(IDB_BANNER));
    // Sizing to the image gives CentrePicture the real picture width.
    m_picture.SizeToContent();
}

void CAdvertisementView::OnInitialUpdate()
{
    CPIFormView::OnInitialUpdate();
    CentrePicture();
}

void CAdvertisementView::CentrePicture()
{
    if (!m_picture.m_hWnd) return;
    CRect view, picture;
    GetClientRect(&view);
    m_picture.GetClientRect(&picture);
    // Keep the top (the picture's own client origin is 0,0; its top stays 0).
    int x = (view.Width() - picture.Width()) / 2;
    m_picture.MoveWindow(x, 0, picture.Width(), picture.Height());
}

// ---- CToolBarView ---------------------------------------------------------------------------------------

CToolBarView::CToolBarView() : CPIFormView(IDD_TOOLBARVIEW)
{
    InitialisePlugIns();
    MapMessage(WM_SKIN_CHANGED, [this](WPARAM, LPARAM) {
        Invalidate();
        return LRESULT(0);
    });
}

CToolBarView::~CToolBarView()
{
    // On destruction, unbinds the plug-in maps with these class names.
    PlugIns().UnbindByClassName({"CHalvecNewPlugInMap", "CPbPlugInMap", "CSmsPlugInMap", "CSmsConfigPlugInMap",
                                 "CHalvecConfigPlugInMap", "CSecureConfigPlugInMap", "CRanveilPlugInMap",
                                 "CUpdatePlugInMap"});
}

void CToolBarView::BuildControls()
{
    // Fixed layout: info and service are stacked in a 120-wide column, with the 40x40 picture to
    // their right.
    m_info.Create("", WS_CHILD | WS_VISIBLE, CRect(0, 0, 120, 20), this, 1002);
    m_service.Create("", WS_CHILD | WS_VISIBLE, CRect(0, 20, 120, 40), this, 1003);
    m_picture.Create("", WS_CHILD | WS_VISIBLE | SS_BITMAP, CRect(120, 0, 160, 40), this, 1005);
}

BOOL CToolBarView::OnInitDialog()
{
    m_bInitialised = true;
    return TRUE;
}

void CToolBarView::SetSystemInfo(const std::string& text)
{
    // Text set before the control is created is dropped.
    if (m_info.m_hWnd) m_info.SetWindowText(text);
}
