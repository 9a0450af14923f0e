/*
 * Implements the two PIN property pages and their modal PIN-entry and unblock dialogs on top of
 * the USIM assistor. Requests go to the assistor. Its answers arrive on the line's thread through
 * slots connected once in ConnectSlots, are posted through the page's CUiTasks to the window, and
 * run as On… steps. Each step first checks a requested or pending flag that was set when its
 * request was sent, so answers this page did not ask for, or already handled, are dropped. PINs
 * are held in strings only between asking and the answer and are wiped with Wipe afterwards.
 */
#include "PinPages.h"

#include "AttemptCounters.h"
#include "Config.h"
#include "EditRules.h"
#include "OptionText.h"
#include "UsimAssistor.h"

using options::Pick;
using options::Text;
using options::TextWithNumber;
using namespace pinvara;

namespace pinvara {

const char* const kOldPinLength = "请确认原PIN码长度为4-8位！";
const char* const kPukLength = "请确认PUK码长度为4-8位！";
const char* const kNewPinLength = "请确认新PIN码长度为4-8位！";
const char* const kPrompt = "提示";

bool ParseRemainCounts(std::array<int, 4>& counters, const std::string& text)
{
    // The boolean from attext::readAttemptCounters is passed through unchanged, so that function
    // decides which answers fail.
    return attext::readAttemptCounters(text, counters);
}

// The index order must match the parse order: PIN, PIN2, PUK, PUK2.
void StoreRemainCounts(CSimStatus& status, const std::array<int, 4>& c) { status.SetAttempts(c[0], c[1], c[2], c[3]); }

bool IsPinLength(const std::string& pin)
{
    // Both bounds are inclusive: 4 and 8 pass, 3 and 9 fail. The count comes from
    // editrules::CharCount rather than the string's byte size.
    const int n = editrules::CharCount(pin);
    return n >= 4 && n <= 8;
}

}  // namespace pinvara

namespace {

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
// The password style hides the typed digits in all three PIN dialogs and pages.
constexpr DWORD kPinEdit = kChild | WS_TABSTOP | ES_PASSWORD | ES_AUTOHSCROLL;

int Chars(const CEdit& e) { return editrules::CharCount(e.GetWindowText()); }

// Overwrites a held secret before it is dropped.
void Wipe(std::string& s)
{
    // Zeroing each byte before clear matters because clear only sets the size to 0 and leaves the
    // old characters in the buffer.
    for (char& c : s) c = '\0';
    s.clear();
}

}  // namespace

// ==== PIN entry dialog ==========================================================================

CInputCheckPinDlg::CInputCheckPinDlg(CWnd* parent) : CDialog(IDD, parent)
{
    SetInitialSize(260, 120);
    SetCaption(Pick("Check", "校验"));
    // OK is enabled from four characters; the upper limit is left to the digits rule set in
    // OnInitDialog.
    MapControl(EN_CHANGE, IDC_PIN, [this] { m_ok.EnableWindow(Chars(m_pin) >= 4); });
}

void CInputCheckPinDlg::BuildControls()
{
    m_label.Create(Pick("Input PIN", "输入PIN码").c_str(), kChild, CRect(10, 20, 90, 40), this);
    m_pin.Create(kPinEdit, CRect(95, 16, 245, 40), this, IDC_PIN);
    m_ok.Create(StandardButtonText(IDOK).c_str(), kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, CRect(70, 70, 150, 98), this,
                IDOK);
    m_cancel.Create(StandardButtonText(IDCANCEL).c_str(), kChild | WS_TABSTOP, CRect(160, 70, 245, 98), this, IDCANCEL);
}

BOOL CInputCheckPinDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // Edit rules can only be applied once the base class has created the control windows.
    editrules::SetDigitsRule(m_pin, 8);
    m_ok.EnableWindow(FALSE);
    m_pin.SetFocus();
    // FALSE tells the dialog not to move the focus that was just set on the PIN edit.
    return FALSE;
}

void CInputCheckPinDlg::OnOK()
{
    std::string pin = m_pin.GetWindowText();
    // The text is checked again on OK. A bad entry clears the edit and keeps the dialog open
    // without any message.
    if (!IsPinLength(pin) || !editrules::IsAsciiDigits(pin)) {
        m_pin.SetWindowText("");
        m_pin.SetFocus();
        return;
    }
    m_strPin = pin;
    // Only the local copy is wiped, since m_strPin must survive until the caller reads it with
    // GetPin.
    Wipe(pin);
    EndDialog(IDOK);
}

// ==== unblock dialog ============================================================================

CUnlockPinDlg::CUnlockPinDlg(CWnd* parent) : CDialog(IDD, parent), m_msg(nullptr)
{
    SetInitialSize(300, 180);
    SetCaption(Pick("Unlock", "解锁"));
    // All three edits share one enable rule, so any change re-evaluates OK.
    for (int id : {IDC_PUK, IDC_NEW_PIN, IDC_CONFIRM}) MapControl(EN_CHANGE, id, [this] { UpdateOk(); });
}

void CUnlockPinDlg::BuildControls()
{
    m_labels[0].Create(Pick("Input PUK:", "输入PUK码:").c_str(), kChild, CRect(10, 16, 130, 36), this);
    m_puk.Create(kPinEdit, CRect(135, 12, 285, 36), this, IDC_PUK);
    m_labels[1].Create(Pick("New PIN:", "新PIN码:").c_str(), kChild, CRect(10, 50, 130, 70), this);
    m_pin.Create(kPinEdit, CRect(135, 46, 285, 70), this, IDC_NEW_PIN);
    m_labels[2].Create(Pick("New PIN Confirm:", "确认新PIN码:").c_str(), kChild, CRect(10, 84, 130, 104), this);
    m_confirm.Create(kPinEdit, CRect(135, 80, 285, 104), this, IDC_CONFIRM);
    m_ok.Create(StandardButtonText(IDOK).c_str(), kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, CRect(110, 130, 195, 158),
                this, IDOK);
    m_cancel.Create(StandardButtonText(IDCANCEL).c_str(), kChild | WS_TABSTOP, CRect(200, 130, 285, 158), this,
                    IDCANCEL);
}

BOOL CUnlockPinDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    for (CEdit* e : {&m_puk, &m_pin, &m_confirm}) editrules::SetDigitsRule(*e, 8);
    // m_msg is built without a parent and gets one here, once this window exists.
    m_msg.SetParentWindow(this);
    UpdateOk();
    m_puk.SetFocus();
    return FALSE;
}

void CUnlockPinDlg::UpdateOk()
{
    // The OK button is tested for existence because EN_CHANGE can arrive before it is created.
    // Enabling needs exactly 8 PUK characters and at least 4 for each PIN.
    if (m_ok.m_hWnd) m_ok.EnableWindow(Chars(m_puk) == 8 && Chars(m_pin) >= 4 && Chars(m_confirm) >= 4);
}

void CUnlockPinDlg::Clear()
{
    for (CEdit* e : {&m_puk, &m_pin, &m_confirm}) e->SetWindowText("");
    m_puk.SetFocus();
}

void CUnlockPinDlg::OnOK()
{
    std::string puk = m_puk.GetWindowText(), pin = m_pin.GetWindowText(), confirm = m_confirm.GetWindowText();
    // The confirm text is not digit-checked, because it must equal the new PIN, which is.
    const bool digits = editrules::IsAsciiDigits(puk) && editrules::IsAsciiDigits(pin);
    // Checks run in order PUK, new PIN, then match, and only the first failure is reported. Each
    // failure clears all three edits and keeps the dialog open.
    if (!IsPinLength(puk) || !digits) {
        G_MessageBox(m_hWnd, kPukLength, kPrompt, MB_OK | MB_ICONINFORMATION);
        Clear();
    } else if (!IsPinLength(pin)) {
        G_MessageBox(m_hWnd, kNewPinLength, kPrompt, MB_OK | MB_ICONINFORMATION);
        Clear();
    } else if (pin != confirm) {
        m_msg.ShowText(Text(IDS_DIFFERENT_NEW_PIN_2), Text(IDS_INFORMATION), kMessageMs);
        Clear();
        m_ok.EnableWindow(FALSE);
    } else {
        m_strPuk = puk;
        m_strNewPin = pin;
        EndDialog(IDOK);
    }
    // All three locals are wiped on every path, the success path included, because the members
    // hold their own copies.
    Wipe(puk);
    Wipe(pin);
    Wipe(confirm);
}

// ==== shared page base =============================================================================

CPinPageBase::CPinPageBase(UINT templateId, CConfig* config) : CPropertyPage(templateId), m_pConfig(config)
{
    // Detaching first keeps posted steps from running against a window that is going away. The
    // page's own clean-up runs after that.
    MapMessage(WM_DESTROY, [this](WPARAM, LPARAM) -> LRESULT {
        m_tasks->Detach();
        OnPageDestroy();
        return 0;
    });
}

CPinPageBase::~CPinPageBase()
{
    // Releasing the slots makes the assistor's copies inert before this object is freed. Detaching
    // again covers a page whose window was never destroyed.
    m_slots.Release();
    m_tasks->Detach();
}

BOOL CPinPageBase::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    // The window handle is attached before ConnectSlots so that posted answers have a target.
    m_tasks->Attach(m_hWnd);
    m_msg.SetParentWindow(this);
    m_msg.SetCaptionText(Text(IDS_INFORMATION));
    m_msg.SetText("");
    m_msg.SetTimeout(kMessageMs);
    // The slots are connected only if the assistor was set before the window was created.
    // m_bConnected prevents a second connection when the window is created again.
    if (!m_bConnected && m_pAssistor) {
        ConnectSlots();
        m_bConnected = true;
    }
    return TRUE;
}

void CPinPageBase::ShowInfo(const std::string& text) { m_msg.ShowText(text, Text(IDS_INFORMATION), kMessageMs); }

void CPinPageBase::Post(std::function<void()> step) { m_tasks->Post(std::move(step)); }

bool CPinPageBase::ReadAttempts(const std::string& text)
{
    // The counters start at zero. On a failed parse m_status is left unchanged.
    std::array<int, 4> counters{};
    if (!ParseRemainCounts(counters, text)) return false;
    StoreRemainCounts(m_status, counters);
    return true;
}

// ==== Check PIN page ================================================================================

CCheckPinDlg::CCheckPinDlg(CConfig* config) : CPinPageBase(IDD, config)
{
    MapControl(BN_CLICKED, IDC_OPEN, [this] { OnRadioClicked(RADIO_OPEN); });
    MapControl(BN_CLICKED, IDC_CLOSE, [this] { OnRadioClicked(RADIO_CLOSE); });
    MapMessage(WM_TIMER, [this](WPARAM id, LPARAM) -> LRESULT {
        if (id == TIMER_REFRESH) {
            // This is a one-shot timer: the first tick kills it and repaints the radios 50 ms
            // after ShowLockState or a cancelled AskPin.
            KillTimer(TIMER_REFRESH);
            ShowRadio();
            Invalidate();
        }
        return 0;
    });
}

void CCheckPinDlg::BuildControls()
{
    m_label.Create(Text(IDS_CHECK_PIN).c_str(), kChild, CRect(20, 20, 200, 40), this, IDC_LABEL);
    m_open.Create(Pick("Open", "开启").c_str(), kChild | WS_TABSTOP | WS_GROUP | BS_RADIOBUTTON, CRect(40, 50, 160, 72),
                  this, IDC_OPEN);
    m_close.Create(Pick("Close", "关闭").c_str(), kChild | WS_TABSTOP | BS_RADIOBUTTON, CRect(40, 80, 160, 102), this,
                   IDC_CLOSE);
}

BOOL CCheckPinDlg::OnInitDialog()
{
    CPinPageBase::OnInitDialog();
    return TRUE;
}

void CCheckPinDlg::ConnectSlots()
{
    // The slots hold only a weak reference to the task queue, so an answer that arrives after the
    // queue is gone is dropped rather than posted.
    std::weak_ptr<options::CUiTasks> tasks = m_tasks;
    auto post = [tasks](std::function<void()> step) {
        if (auto t = tasks.lock()) t->Post(std::move(step));
    };
    m_pAssistor->connectCheckPinResult(
        m_slots.Gate([this, post](bool ok, int) { post([this, ok] { OnPinChecked(ok); }); }));
    m_pAssistor->connectCheckPukResult(
        m_slots.Gate([this, post](bool ok, int) { post([this, ok] { OnUnblocked(ok); }); }));
    m_pAssistor->connectQueryAttemptRemain(
        m_slots.Gate([this, post](std::string text) { post([this, text] { OnAttempts(text); }); }));
    m_pAssistor->connectQueryIsPinStarted(
        m_slots.Gate([this, post](std::string text) { post([this, text] { OnLockState(text); }); }));
}

void CCheckPinDlg::ShowRadio()
{
    m_open.SetCheck(m_nRadio == RADIO_OPEN ? 1 : 0);
    m_close.SetCheck(m_nRadio == RADIO_CLOSE ? 1 : 0);
}

void CCheckPinDlg::ForgetPin() { Wipe(m_strPin); }

BOOL CCheckPinDlg::OnSetActive()
{
    ForgetPin();
    // Every activation starts from scratch: no lock state is known, the radios are disabled, and
    // no request is pending.
    m_bLockKnown = m_bAttemptsRequested = m_bPinCheckPending = m_bUnblockPending = false;
    m_bOpenRequested = m_bCloseRequested = false;
    m_nRadio = RADIO_CLOSE;
    ShowRadio();
    m_open.EnableWindow(FALSE);
    m_close.EnableWindow(FALSE);
    m_msg.SetCaptionText(Text(IDS_INFORMATION));
    m_msg.SetText("");
    m_msg.SetTimeout(kMessageMs);
    // The first attempts answer after activation is treated leniently: zero PIN attempts on it
    // does not open the unblock dialog.
    m_bFirstAnswer = true;
    QueryAttempts();
    return CPinPageBase::OnSetActive();
}

void CCheckPinDlg::QueryAttempts()
{
    // Without an assistor or line, nothing is sent and m_bAttemptsRequested stays false, so later
    // answers are ignored.
    if (!m_pAssistor || !m_pLine) return;
    m_bAttemptsRequested = true;
    m_pAssistor->QueryAttemptRemainCount();
}

void CCheckPinDlg::OnAttempts(const std::string& text)
{
    if (!m_bAttemptsRequested) return;
    m_bAttemptsRequested = false;
    if (!ReadAttempts(text)) {
        // No count in the answer: nothing is decided on it.
        ShowInfo(Text(IDS_GET_STATUS_FAILED));
        return;
    }
    const bool pinLeft = m_status.GetPinAttempts() != 0;
    // With attempts left, or on the first answer, nothing more happens here. On a later answer
    // with 0 PIN attempts, the modal unblock dialog runs before the code continues below.
    if (pinLeft || m_bFirstAnswer) {
        if (m_bFirstAnswer && !pinLeft) m_bLockKnown = false;
        m_bFirstAnswer = false;
    } else {
        m_bLockKnown = false;
        RunUnblock();
    }
    // Next step: if the state is unknown, ask whether the lock is on. Otherwise send a pending
    // open or close with the held PIN. For example, after Open is clicked and the PIN entered,
    // AskPin queried attempts and an answer of 3 leads to StartupPin here.
    if (!m_bLockKnown) {
        m_pAssistor->QueryIsPinStarted();
    } else if (m_bOpenRequested) {
        if (!m_strPin.empty()) {
            m_bPinCheckPending = true;
            m_pAssistor->StartupPin(m_strPin);
        }
    } else if (m_bCloseRequested) {
        if (!m_strPin.empty()) {
            m_bPinCheckPending = true;
            m_pAssistor->ClosePin(m_strPin);
        }
    }
}

void CCheckPinDlg::ShowLockState()
{
    // The request flags serve as the state to display and are then cleared. OnLockState sets one
    // just before calling, and after a successful PIN check the flag set by AskPin is still
    // present.
    m_nRadio = m_bOpenRequested ? RADIO_OPEN : RADIO_CLOSE;
    ShowRadio();
    m_bOpenRequested = m_bCloseRequested = false;
    m_open.EnableWindow(TRUE);
    m_close.EnableWindow(TRUE);
    SetTimer(TIMER_REFRESH, 50);
}

void CCheckPinDlg::OnLockState(const std::string& text)
{
    // "1" means the lock is on and "0" means it is off. Any other answer leaves the radios
    // disabled and the state unknown.
    if (text == "1") {
        m_bOpenRequested = true;
        ShowLockState();
        m_bLockKnown = true;
    } else if (text == "0") {
        m_bCloseRequested = true;
        ShowLockState();
        m_bLockKnown = true;
    } else {
        ShowInfo(Text(IDS_GET_STATUS_FAILED));
    }
}

void CCheckPinDlg::OnRadioClicked(int radio)
{
    // Only a change from the state shown counts, once the state is known.
    if (!m_bLockKnown || m_nRadio == radio) {
        ShowRadio();
        return;
    }
    // With 0 PIN attempts known, the click is refused and the attempts are queried again. Once the
    // first answer has passed, this leads OnAttempts to the unblock dialog.
    if (m_status.GetPinAttempts() == 0) {
        ShowRadio();
        QueryAttempts();
        return;
    }
    m_nRadio = radio;
    ShowRadio();
    AskPin();
}

void CCheckPinDlg::AskPin()
{
    const bool open = m_nRadio == RADIO_OPEN;
    CInputCheckPinDlg dlg(this);
    if (dlg.DoModal() != IDOK) {
        ForgetPin();
        // On cancel, the radio goes back to the state it showed before the click.
        m_nRadio = open ? RADIO_CLOSE : RADIO_OPEN;
        ShowRadio();
        (open ? m_close : m_open).SetFocus();
        SetTimer(TIMER_REFRESH, 50);
        return;
    }
    std::string pin = dlg.GetPin();
    if (!IsPinLength(pin)) {
        ShowInfo(kOldPinLength);
        ForgetPin();
        return;
    }
    m_strPin = pin;
    Wipe(pin);
    // These flags tell OnAttempts which command to send once the fresh count arrives.
    m_bOpenRequested = open;
    m_bCloseRequested = !open;
    QueryAttempts();
}

void CCheckPinDlg::OnPinChecked(bool ok)
{
    if (!m_bPinCheckPending) return;
    m_bPinCheckPending = false;
    if (ok) {
        ForgetPin();
        ShowInfo(Text(IDS_CONFIGURE_OK));
        ShowLockState();
        return;
    }
    const int known = m_status.GetPinAttempts();
    // known is the count from before this failed try. With 3, the message reports 2 and the PIN is
    // asked for again; with 1, the last try is gone and the PIN is treated as locked.
    if (known >= 2) {
        ShowInfo(TextWithNumber(IDS_PIN_INCORRECT_AGAIN, known - 1));
        AskPin();
    } else {
        ForgetPin();
        ShowInfo(Text(IDS_PIN_LOCKED_2));
        // Zeroing the PIN count locally makes OnRadioClicked refuse clicks until a fresh count
        // arrives.
        m_status.SetAttempts(0, m_status.GetPin2Attempts(), m_status.GetPukAttempts(), m_status.GetPuk2Attempts());
        QueryAttempts();
    }
}

void CCheckPinDlg::RunUnblock()
{
    CUnlockPinDlg dlg(this);
    if (dlg.DoModal() == IDOK) {
        m_bUnblockPending = true;
        // The unblock answer comes back through the check-PUK slot as OnUnblocked.
        m_pAssistor->ChangePin(dlg.GetPuk(), dlg.GetNewPin());
    } else {
        // Even after a cancelled unblock, the radios are enabled again with the last state.
        ShowLockState();
    }
}

void CCheckPinDlg::OnUnblocked(bool ok)
{
    if (!m_bUnblockPending) return;
    m_bUnblockPending = false;
    m_bLockKnown = false;
    // The PUK count is read before the re-query can replace it, so the message reflects the tries
    // made so far.
    const int known = m_status.GetPukAttempts();
    // The lock state was reset just above, so the next attempts answer also asks whether the lock
    // is on.
    QueryAttempts();
    if (ok) {
        ShowInfo(Text(IDS_UNLOCK_OK));
        m_bOpenRequested = true;
        // A successful unblock shows the lock as on.
        ShowLockState();
    } else if (known >= 2) {
        ShowInfo(TextWithNumber(IDS_PUK_INCORRECT, known - 1));
    } else {
        ShowInfo(Text(IDS_USIM_INVALID));
    }
}

BOOL CCheckPinDlg::OnApply()
{
    // The setting is stored only if the page window was created, so an unvisited page writes
    // nothing.
    if (m_pConfig && m_hWnd) m_pConfig->SetStartupPin(m_nRadio == RADIO_OPEN);
    return CPinPageBase::OnApply();
}

void CCheckPinDlg::OnPageDestroy()
{
    m_bLockKnown = false;
    ForgetPin();
}

// ==== Change PIN page ================================================================================

CChangePinDlg::CChangePinDlg(CConfig* config) : CPinPageBase(IDD, config)
{
    // The three edits share one rule that enables Change.
    for (int id : {IDC_OLD, IDC_NEW, IDC_CONFIRM}) MapControl(EN_CHANGE, id, [this] { UpdateChange(); });
    MapControl(BN_CLICKED, IDC_CHANGE, [this] { OnChangeClicked(); });
}

void CChangePinDlg::BuildControls()
{
    m_labels[0].Create(Pick("Old PIN", "原PIN码").c_str(), kChild, CRect(20, 24, 150, 44), this);
    m_old.Create(kPinEdit, CRect(160, 20, 330, 44), this, IDC_OLD);
    m_labels[1].Create(Pick("New PIN", "新PIN码").c_str(), kChild, CRect(20, 60, 150, 80), this);
    m_new.Create(kPinEdit, CRect(160, 56, 330, 80), this, IDC_NEW);
    m_labels[2].Create(Pick("New PIN Confirm", "确认新PIN码").c_str(), kChild, CRect(20, 96, 150, 116), this);
    m_confirm.Create(kPinEdit, CRect(160, 92, 330, 116), this, IDC_CONFIRM);
    m_change.Create(Pick("Change", "修改").c_str(), kChild | WS_TABSTOP, CRect(240, 132, 330, 160), this, IDC_CHANGE);
}

BOOL CChangePinDlg::OnInitDialog()
{
    CPinPageBase::OnInitDialog();
    for (CEdit* e : {&m_old, &m_new, &m_confirm}) editrules::SetDigitsRule(*e, 8);
    m_change.EnableWindow(FALSE);
    return TRUE;
}

void CChangePinDlg::ConnectSlots()
{
    std::weak_ptr<options::CUiTasks> tasks = m_tasks;
    auto post = [tasks](std::function<void()> step) {
        if (auto t = tasks.lock()) t->Post(std::move(step));
    };
    m_pAssistor->connectCheckPinResult(
        m_slots.Gate([this, post](bool ok, int) { post([this, ok] { OnPinChecked(ok); }); }));
    m_pAssistor->connectCheckPukResult(
        m_slots.Gate([this, post](bool ok, int) { post([this, ok] { OnUnblocked(ok); }); }));
    m_pAssistor->connectChangeLockSimCardPassword(
        m_slots.Gate([this, post](bool ok) { post([this, ok] { OnChanged(ok); }); }));
    m_pAssistor->connectQueryAttemptRemain(
        m_slots.Gate([this, post](std::string text) { post([this, text] { OnAttempts(text); }); }));
    m_pAssistor->connectQueryIsPinStarted(
        m_slots.Gate([this, post](std::string text) { post([this, text] { OnLockState(text); }); }));
}

BOOL CChangePinDlg::OnSetActive()
{
    // ClearEdits(false) leaves the Change button as it is. m_bSkipOnce makes the activation's
    // attempts answer check only for a locked PIN.
    ClearEdits(false);
    ForgetTexts();
    m_bSwitchedOnHere = false;
    m_bSkipOnce = true;
    m_bLockStateRequested = m_bPinCheckPending = m_bChangePending = m_bUnblockPending = false;
    QueryAttempts();
    return CPinPageBase::OnSetActive();
}

void CChangePinDlg::QueryAttempts()
{
    if (!m_pAssistor || !m_pLine) return;
    m_bAttemptsRequested = true;
    m_pAssistor->QueryAttemptRemainCount();
}

void CChangePinDlg::UpdateChange()
{
    // Change needs at least four characters in each edit. Length and digits are checked on click.
    if (m_change.m_hWnd) m_change.EnableWindow(Chars(m_old) >= 4 && Chars(m_new) >= 4 && Chars(m_confirm) >= 4);
}

void CChangePinDlg::ClearEdits(bool disableChange)
{
    for (CEdit* e : {&m_old, &m_new, &m_confirm}) e->SetWindowText("");
    m_old.SetFocus();
    if (disableChange) m_change.EnableWindow(FALSE);
}

void CChangePinDlg::TakeTexts()
{
    m_strOld = m_old.GetWindowText();
    m_strNew = m_new.GetWindowText();
    m_strConfirm = m_confirm.GetWindowText();
}

void CChangePinDlg::ForgetTexts()
{
    Wipe(m_strOld);
    Wipe(m_strNew);
    Wipe(m_strConfirm);
}

void CChangePinDlg::OnChangeClicked()
{
    // Each change starts afresh: "switched on by this page" tells of this change only.
    m_bSwitchedOnHere = false;
    TakeTexts();
    // The same length message is shown whether the old or the new PIN is wrong. The confirm text
    // is only compared to the new PIN.
    const bool digits = editrules::IsAsciiDigits(m_strOld) && editrules::IsAsciiDigits(m_strNew);
    if (!IsPinLength(m_strOld) || !IsPinLength(m_strNew) || !digits) {
        ShowInfo(kOldPinLength);
        ForgetTexts();
        ClearEdits(false);
        return;
    }
    if (m_strConfirm != m_strNew) {
        ShowInfo(Text(IDS_DIFFERENT_NEW_PIN));
        ForgetTexts();
        ClearEdits(true);
        return;
    }
    // Without an assistor or line, the texts stay held and nothing is sent.
    if (!m_pAssistor || !m_pLine) return;
    m_bLockStateRequested = true;
    m_pAssistor->QueryIsPinStarted();
}

void CChangePinDlg::OnLockState(const std::string& text)
{
    if (!m_bLockStateRequested) return;
    m_bLockStateRequested = false;
    if (text == "1") {
        // With the lock already on, the change goes straight through once a fresh attempts count
        // arrives, and Change is disabled meanwhile.
        for (CEdit* e : {&m_old, &m_new, &m_confirm}) e->EnableWindow(TRUE);
        m_change.EnableWindow(FALSE);
        m_bLockWasOn = true;
        QueryAttempts();
    } else if (text == "0") {
        m_bLockWasOn = false;
        AskToSwitchOn();
    } else {
        ShowInfo(Text(IDS_GET_STATUS_FAILED));
    }
}

void CChangePinDlg::AskToSwitchOn()
{
    // If the user declines, the held texts are wiped but the edits keep what was typed.
    if (G_MessageBox(m_hWnd, Text(IDS_PIN_CLOSED_QUESTION), Text(IDS_INFORMATION), MB_OKCANCEL | MB_ICONQUESTION) !=
        IDOK) {
        ForgetTexts();
        return;
    }
    // The texts are read again from the edits after the modal question, before the attempts query
    // that leads to StartupPin.
    TakeTexts();
    QueryAttempts();
}

void CChangePinDlg::OnAttempts(const std::string& text)
{
    if (!m_bAttemptsRequested) return;
    m_bAttemptsRequested = false;
    if (!ReadAttempts(text)) {
        m_bSkipOnce = false;
        ShowInfo(Text(IDS_GET_STATUS_FAILED));
        return;
    }
    // A count of 0 overrides everything, including the skip flag, and opens the unblock dialog.
    if (m_status.GetPinAttempts() == 0) {
        m_bSkipOnce = false;
        RunUnblock();
        return;
    }
    if (m_bSkipOnce) {
        m_bSkipOnce = false;
        return;
    }
    // Empty texts mean there is no change in progress, for example after the texts were wiped, so
    // the count is only stored.
    if (m_strOld.empty() || m_strNew.empty()) return;
    // If the lock is on, the PIN is changed directly. If it is off, the old PIN is first used to
    // switch the lock on, and OnPinChecked then sends the change.
    if (m_bLockWasOn) {
        m_bChangePending = true;
        m_pAssistor->ChangeLockSimCardPassword(m_strOld, m_strNew);
    } else {
        m_bPinCheckPending = true;
        m_pAssistor->StartupPin(m_strOld);
    }
}

void CChangePinDlg::OnPinChecked(bool ok)
{
    if (!m_bPinCheckPending) return;
    m_bPinCheckPending = false;
    if (ok) {
        // m_bSwitchedOnHere selects the "opened and changed" message in OnChanged.
        m_bLockWasOn = true;
        m_bSwitchedOnHere = true;
        m_bChangePending = true;
        m_pAssistor->ChangeLockSimCardPassword(m_strOld, m_strNew);
        return;
    }
    ForgetTexts();
    const int known = m_status.GetPinAttempts();
    // known is the count from before the failed try. With 1 or 0 the PIN is now locked and
    // re-queried, which leads to the unblock dialog; with 3 the message reports 2.
    if (known < 2) {
        ShowInfo(Text(IDS_PIN_LOCKED));
        ClearEdits(false);
        QueryAttempts();
    } else {
        ShowInfo(TextWithNumber(IDS_OPEN_PIN_FAILED, known - 1));
        ClearEdits(true);
    }
}

void CChangePinDlg::OnChanged(bool ok)
{
    if (!m_bChangePending) return;
    m_bChangePending = false;
    ForgetTexts();
    if (ok) {
        ShowInfo(Text(m_bSwitchedOnHere ? IDS_PIN_OPENED_AND_CHANGED : IDS_PIN_CHANGED));
        ClearEdits(true);
        return;
    }
    const int known = m_status.GetPinAttempts();
    // The rule is the same as in OnPinChecked: more than one try before the failure leaves some,
    // reported as known - 1.
    if (known > 1) {
        ShowInfo(TextWithNumber(IDS_PIN_INCORRECT_REMAIN, known - 1));
        ClearEdits(true);
    } else {
        ShowInfo(Text(IDS_PIN_LOCKED));
        ClearEdits(false);
        QueryAttempts();
    }
}

void CChangePinDlg::RunUnblock()
{
    CUnlockPinDlg dlg(this);
    if (dlg.DoModal() == IDOK) {
        m_bUnblockPending = true;
        m_pAssistor->ChangePin(dlg.GetPuk(), dlg.GetNewPin());
    }
    // The edits are cleared and Change is disabled whether or not the unblock was sent.
    ClearEdits(true);
}

void CChangePinDlg::OnUnblocked(bool ok)
{
    if (!m_bUnblockPending) return;
    m_bUnblockPending = false;
    // m_bSkipOnce keeps the next attempts answer from starting a change. A failed PUK with tries
    // left re-queries, which reopens the unblock dialog while the PIN count is 0.
    m_bSkipOnce = true;
    const int known = m_status.GetPukAttempts();
    if (ok) {
        ShowInfo(Text(IDS_UNLOCK_OK));
    } else if (known >= 2) {
        ShowInfo(TextWithNumber(IDS_PUK_INCORRECT, known - 1));
        QueryAttempts();
    } else {
        ShowInfo(Text(IDS_USIM_INVALID));
    }
}
