#include "Nimbrel.h"

IMPLEMENT_RUNTIME_CLASS(CPIMainFrame, CFrameWnd)
IMPLEMENT_RUNTIME_CLASS(CPIFormView, CFormView)
IMPLEMENT_RUNTIME_CLASS(CPIPropertySheet, CPropertySheet)
IMPLEMENT_RUNTIME_CLASS(CPngStatic, CStatic)
IMPLEMENT_RUNTIME_CLASS(CStaticEx, CStatic)

// ---- main frame ---------------------------------------------------------------------------
CPIMainFrame::CPIMainFrame() = default;
CPIMainFrame::~CPIMainFrame()
{
    if (m_hWnd) DestroyWindow();
}

LRESULT CPIMainFrame::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    return plugIns_.Dispatch(message, wParam, lParam, [&] { return CFrameWnd::WindowProc(message, wParam, lParam); });
}

bool CPIMainFrame::QueryCommandUI(UINT id, bool* enabled, bool* checked)
{
    return plugIns_.QueryCommandUI(id, enabled, checked) || CFrameWnd::QueryCommandUI(id, enabled, checked);
}
bool CPIMainFrame::CanHandleCommand(UINT id) { return plugIns_.HandlesCommand(id) || CFrameWnd::CanHandleCommand(id); }

// ---- form view ------------------------------------------------------------------------------
CPIFormView::CPIFormView(UINT templateId) : CFormView(templateId) {}
CPIFormView::~CPIFormView()
{
    if (m_hWnd) DestroyWindow();
}

LRESULT CPIFormView::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Commands go through OnCmdMsg, which offers them to the maps itself.
    if (message == WM_COMMAND) return CFormView::WindowProc(message, wParam, lParam);
    return plugIns_.Dispatch(message, wParam, lParam, [&] { return CFormView::WindowProc(message, wParam, lParam); });
}

bool CPIFormView::OnCmdMsg(UINT id, WORD code, LPARAM lParam)
{
    bool own = false;
    bool maps = false;
    plugIns_.Dispatch(
        WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), code), lParam,
        [&]() -> LRESULT {
            own = CFormView::OnCmdMsg(id, code, lParam);
            return 0;
        },
        &maps);
    return own || maps;
}

bool CPIFormView::QueryCommandUI(UINT id, bool* enabled, bool* checked)
{
    return plugIns_.QueryCommandUI(id, enabled, checked) || CFormView::QueryCommandUI(id, enabled, checked);
}
bool CPIFormView::CanHandleCommand(UINT id) { return plugIns_.HandlesCommand(id) || CFormView::CanHandleCommand(id); }

// ---- property sheet -------------------------------------------------------------------------------
CPIPropertySheet::CPIPropertySheet(const std::string& caption, CWnd* parent) : CPropertySheet(caption, parent)
{
    EnableNavigator(true);
}
CPIPropertySheet::~CPIPropertySheet()
{
    if (m_hWnd) DestroyWindow();
}

LRESULT CPIPropertySheet::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    return plugIns_.Dispatch(message, wParam, lParam,
                             [&] { return CPropertySheet::WindowProc(message, wParam, lParam); });
}

BOOL CPIPropertySheet::AddOptionGroup(CPropertyPageTaskPanelGroupInfo* group)
{
    if (!group) return FALSE;
    CPropertySheetNavigator* nav = GetNavigator();
    if (!nav) return FALSE;
    return nav->AddGroup(group->m_strCaption, group->m_pages) >= 0 ? TRUE : FALSE;
}

// ---- controls ----------------------------------------------------------------------------------------
BOOL CPngStatic::LoadPngFromResource(HINSTANCE, HRSRC res)
{
    const std::vector<unsigned char> bytes = LoadResourceBytes(res);
    if (bytes.empty()) return FALSE;
    return SetImageData(bytes.data(), bytes.size());
}

BOOL CPngStatic::LoadPngFromFile(const std::string& path) { return SetImageFile(path); }

void CPngStatic::SizeToContent() { SizeToImage(); }

BOOL CStaticEx::Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id)
{
    return CStatic::Create(text, (style & ~0x3u) | SS_RIGHT, rect, parent, id);
}

// ---- free functions ----------------------------------------------------------------------------------------------
int G_MessageBox(const std::string& text, const std::string& caption, UINT type)
{
    CWnd* main = AfxGetMainWnd();
    return ShowMessageBox(main ? main->m_hWnd : 0, text, caption, type);
}

int G_MessageBox(HWND parent, const std::string& text, const std::string& caption, UINT type)
{
    return ShowMessageBox(parent, text, caption, type);
}

BOOL PIMergeMenu(CMenu* host, const CMenu* plugIn, bool separator)
{
    if (!host || !plugIn) return FALSE;
    if (separator && host->GetMenuItemCount() > 0) host->AppendMenu(MF_SEPARATOR);
    host->AppendCopyOf(*plugIn);
    return TRUE;
}
