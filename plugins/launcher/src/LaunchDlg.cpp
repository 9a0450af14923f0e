/*
 * Builds the launch page's window and the PUK unlock dialog. CLaunchDlg owns a CLaunchPage and
 * acts as its ILaunchView: timer, button, Enter and posted page messages go to the page, and the
 * page's view calls become operations on the controls. Tasks that the page queues from other
 * threads reach the window thread through PostCall on m_hWndForTasks. That handle is set in
 * OnInitDialog and cleared in DestroyWindow and in the destructor. RunPukDialog runs CModifyPinDlg
 * modally, and EndPukDialog lets the page cancel it while it is open.
 */
#include "LaunchDlg.h"

#include "KovraStrings.h"
#include "LaunchText.h"

namespace {

// The PIN field and the unlock button are created without WS_VISIBLE, so they stay hidden until
// the page shows them.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

void LoadPicture(CPngStatic& control, int id)
{
    // A PNG resource with this id is loaded when one exists; otherwise the id goes to SetIconId.
    if (HRSRC res = FindResource(nullptr, id, RT_PNG))
        control.LoadPngFromResource(nullptr, res);
    else
        control.SetIconId(id);
}

}  // namespace

// ---- unlock dialog -------------------------------------------------------------------------

CModifyPinDlg::CModifyPinDlg(CWnd* parent) : CDialog(launch::IDD_MODIFY_PIN, parent)
{
    SetInitialSize(280, 170);
    SetCaption(launch::PageText("puk.caption"));
    // Each edit change re-evaluates whether OK may be pressed.
    for (int id : {launch::IDC_PUK, launch::IDC_NEW_PIN, launch::IDC_CONFIRM_PIN})
        MapControl(EN_CHANGE, id, [this] { UpdateOk(); });
}

void CModifyPinDlg::BuildControls()
{
    const DWORD edit = kChild | WS_TABSTOP | ES_PASSWORD | ES_NUMBER | ES_AUTOHSCROLL;
    m_pukLabel.Create(launch::PageText("puk.label").c_str(), kChild, CRect(10, 14, 110, 34), this);
    m_puk.Create(edit, CRect(120, 10, 270, 34), this, launch::IDC_PUK);
    m_pinLabel.Create(launch::PageText("newpin.label").c_str(), kChild, CRect(10, 48, 110, 68), this);
    m_pin.Create(edit, CRect(120, 44, 270, 68), this, launch::IDC_NEW_PIN);
    m_confirmLabel.Create(launch::PageText("confirm.label").c_str(), kChild, CRect(10, 82, 110, 102), this);
    m_confirm.Create(edit, CRect(120, 78, 270, 102), this, launch::IDC_CONFIRM_PIN);
    m_ok.Create("OK", kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, CRect(90, 126, 175, 154), this, IDOK);
    m_cancel.Create(kovra::res::CurrentLanguage() == kovra::res::Language::Chinese ? "取消" : "Cancel",
                    kChild | WS_TABSTOP, CRect(185, 126, 270, 154), this, IDCANCEL);
}

BOOL CModifyPinDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // Eight characters is the most that CheckPukEntry accepts for any of the three fields.
    for (CEdit* e : {&m_puk, &m_pin, &m_confirm}) e->SetLimitText(8);
    m_puk.SetFocus();
    UpdateOk();
    // FALSE because focus was set to the PUK field explicitly.
    return FALSE;
}

void CModifyPinDlg::UpdateOk()
{
    // The edits are created before the OK button, so an early EN_CHANGE finds no button and
    // changes nothing. OK is enabled only when the PUK has exactly 8 characters and the new PIN
    // and the confirmation have at least 4 each.
    if (m_ok.m_hWnd)
        m_ok.EnableWindow(
            launch::PukEntryComplete(m_puk.GetWindowText(), m_pin.GetWindowText(), m_confirm.GetWindowText()));
}

bool CModifyPinDlg::IsOkEnabled() const { return m_ok.IsWindowEnabled(); }

void CModifyPinDlg::OnOK()
{
    std::string puk = m_puk.GetWindowText(), pin = m_pin.GetWindowText(), confirm = m_confirm.GetWindowText();
    // CheckPukEntry returns 0 when the entry is valid, or else the id of the message to show. For
    // example, a new PIN "123" gives IDS_NEW_PIN_LENGTH. The dialog stays open and all three
    // fields are cleared, so the next try starts from empty fields.
    if (unsigned wrong = launch::CheckPukEntry(puk, pin, confirm)) {
        G_MessageBox(m_hWnd, launch::Text(wrong), launch::Text(launch::IDS_INFORMATION), MB_OK | MB_ICONINFORMATION);
        for (CEdit* e : {&m_puk, &m_pin, &m_confirm}) e->SetWindowText("");
        m_puk.SetFocus();
        return;
    }
    // These are stored only after validation; RunPukDialog reads them once DoModal returns IDOK.
    m_strPuk = puk;
    m_strNewPin = pin;
    CDialog::OnOK();
}

// ---- launch page ----------------------------------------------------------------------------

CLaunchDlg::CLaunchDlg() : CDialog(launch::IDD_LAUNCH, nullptr)
{
    SetInitialSize(260, 400);
    // The timer id is passed through unchanged, because the page decides what each TIMER_ id
    // means.
    MapMessage(WM_TIMER, [this](WPARAM id, LPARAM) {
        if (m_pPage) m_pPage->OnTimer(static_cast<int>(id));
        return LRESULT(0);
    });
    MapMessage(WM_SIZE, [this](WPARAM, LPARAM) {
        CentreControls();
        return LRESULT(0);
    });
    // The unlock button and Enter (OnOK) both lead to the page's OnEnter.
    MapControl(BN_CLICKED, launch::IDC_UNLOCK, [this] {
        if (m_pPage) m_pPage->OnEnter();
    });
    MapMessage(WM_LAUNCH_CLEAR_PIN, [this](WPARAM, LPARAM) {
        if (m_pPage) m_pPage->OnClearPinMsg();
        return LRESULT(0);
    });
    // A nonzero lParam means the power-on succeeded.
    MapMessage(WM_LAUNCH_POWERON_RESULT, [this](WPARAM, LPARAM ok) {
        if (m_pPage) m_pPage->OnPowerOnResultMsg(ok != 0);
        return LRESULT(0);
    });
    MapMessage(WM_LAUNCH_NEED_PIN, [this](WPARAM, LPARAM asked) {
        if (m_pPage) m_pPage->OnNeedPinMsg(asked != 0);
        return LRESULT(0);
    });
}

CLaunchDlg::~CLaunchDlg()
{
    // This is cleared before the page is destroyed, so tasks that reader threads queue from now on
    // are not posted.
    m_hWndForTasks = 0;
    m_pPage.reset();
}

BOOL CLaunchDlg::CreatePage(CWnd* parent, launch::ILaunchHost* host)
{
    m_pHost = host;
    // m_hWndForTasks is atomic because this poster runs on the line's reader thread while the
    // window thread sets and clears the handle.
    m_pPage = std::make_unique<launch::CLaunchPage>(host, this, [this](launch::CLaunchPage::Task task) {
        // Queued for the user-interface thread; dropped once the page is gone.
        HWND hwnd = m_hWndForTasks.load();
        if (hwnd) ::PostCall(hwnd, std::move(task));
    });
    m_pPage->SetTracer([](const std::string& text) { CPlugInApp::OutputLogString(text); });
    // End() uses this wait to pump messages until the power-off answer arrives or the time runs
    // out.
    m_pPage->SetWaiter([](const std::function<bool()>& done, int ms) { PumpMessagesUntil(done, ms); });
    return Create(launch::IDD_LAUNCH, parent);
}

void CLaunchDlg::BuildControls()
{
    m_status.Create(launch::PageText("initializing").c_str(), kChild | SS_CENTER, CRect(10, 200, 250, 240), this,
                    launch::IDC_STATUS);
    m_pin.Create(WS_CHILD | WS_TABSTOP | ES_PASSWORD | ES_NUMBER | ES_AUTOHSCROLL, CRect(50, 250, 210, 274), this,
                 launch::IDC_PIN);
    m_unlock.Create(launch::Text(launch::IDS_UNLOCK).c_str(), WS_CHILD | WS_TABSTOP | BS_DEFPUSHBUTTON,
                    CRect(80, 284, 180, 312), this, launch::IDC_UNLOCK);
    m_animation.Create("", kChild, CRect(98, 130, 162, 194), this, launch::IDC_ANIMATION);
    m_logo.Create("", kChild, CRect(42, 40, 218, 104), this, launch::IDC_LOGO);
}

BOOL CLaunchDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // This is set before OnInitPage, so tasks queued from here on can be delivered to this window.
    m_hWndForTasks = m_hWnd;
    // The logo takes its picture's size before centring, so its real width is the one centred.
    LoadPicture(m_logo, launch::IDB_LOGO);
    m_logo.SizeToContent();
    CentreControls();
    // This matches the 4-to-8 digit range that OnEnter checks.
    m_pin.SetLimitText(8);
    if (m_pPage) m_pPage->OnInitPage();
    return FALSE;
}

BOOL CLaunchDlg::DestroyWindow()
{
    // This is cleared before the window goes, so PostCall is never aimed at a destroyed handle.
    m_hWndForTasks = 0;
    return CDialog::DestroyWindow();
}

void CLaunchDlg::CentreControls()
{
    CRect page;
    GetClientRect(&page);
    // The tops repeat those in BuildControls, so a change in one place needs the same change in
    // the other. Example: a 260-wide page and the 100-wide unlock button give a left of
    // (260-100)/2 = 80.
    for (CWnd* c : std::initializer_list<CWnd*>{&m_status, &m_pin, &m_unlock, &m_animation, &m_logo}) {
        if (!c->m_hWnd) continue;
        // Each control keeps its top and size; only the left changes.
        CRect client;
        c->GetClientRect(&client);
        int width = client.Width();
        int height = client.Height();
        int top = 0;
        switch (c->GetDlgCtrlID()) {
        case launch::IDC_STATUS: top = 200; break;
        case launch::IDC_PIN: top = 250; break;
        case launch::IDC_UNLOCK: top = 284; break;
        case launch::IDC_ANIMATION: top = 130; break;
        // The default case covers the logo.
        default: top = 40; break;
        }
        c->MoveWindow((page.Width() - width) / 2, top, width, height);
    }
}

void CLaunchDlg::SetStatusText(const std::string& text) { m_status.SetWindowText(text); }
void CLaunchDlg::ShowStatus(bool show) { m_status.ShowWindow(show ? SW_SHOW : SW_HIDE); }
void CLaunchDlg::ShowPinField(bool show) { m_pin.ShowWindow(show ? SW_SHOW : SW_HIDE); }
void CLaunchDlg::ShowButton(bool show) { m_unlock.ShowWindow(show ? SW_SHOW : SW_HIDE); }
void CLaunchDlg::SetButtonText(const std::string& text) { m_unlock.SetWindowText(text); }
std::string CLaunchDlg::GetPinText() const { return m_pin.GetWindowText(); }
void CLaunchDlg::SetPinText(const std::string& text) { m_pin.SetWindowText(text); }
void CLaunchDlg::FocusPin()
{
    // The field starts hidden, so focus is only moved to it once it is shown.
    if (m_pin.m_hWnd && m_pin.IsWindowVisible()) m_pin.SetFocus();
}
void CLaunchDlg::ShowPage(bool show) { ShowWindow(show ? SW_SHOW : SW_HIDE); }
void CLaunchDlg::SetTimer(int id, int ms) { CWnd::SetTimer(id, ms); }
void CLaunchDlg::KillTimer(int id) { CWnd::KillTimer(id); }
void CLaunchDlg::SetAnimationPicture(int pictureId)
{
    // A hidden page draws nothing (the animation may run on until the close
    // step); the pictures come from the window layer's cache, not the disk.
    if (!m_animation.m_hWnd || !IsWindowVisible()) return;
    // When SetIconId reports failure, the picture is loaded as a resource instead.
    if (!m_animation.SetIconId(pictureId)) LoadPicture(m_animation, pictureId);
    // The control takes the picture's size, so no step of it is cut.
    m_animation.SizeToContent();
    CentreControls();
}

void CLaunchDlg::MessageBox(const std::string& text, const std::string& caption)
{
    G_MessageBox(m_hWnd, text, caption, MB_OK | MB_ICONINFORMATION);
}

bool CLaunchDlg::RunPukDialog(std::string* puk, std::string* newPin)
{
    // The dialog lives on the stack for DoModal. m_pPukDlg points to it only while it runs, so
    // EndPukDialog never reaches a finished dialog.
    CModifyPinDlg dlg(this);
    m_pPukDlg = &dlg;
    const std::intptr_t result = dlg.DoModal();
    m_pPukDlg = nullptr;
    // Cancel, including EndPukDialog's IDCANCEL, returns false and leaves the outputs untouched.
    if (result != IDOK) return false;
    *puk = dlg.GetPuk();
    *newPin = dlg.GetNewPin();
    return true;
}

void CLaunchDlg::EndPukDialog()
{
    if (m_pPukDlg) m_pPukDlg->EndDialog(IDCANCEL);
}

void CLaunchDlg::OnOK()
{
    // Enter in the PIN field arrives here and is handed to the page instead of ending the dialog.
    if (m_pPage) m_pPage->OnEnter();
}
