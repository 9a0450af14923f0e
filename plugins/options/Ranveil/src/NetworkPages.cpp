/*
 * Implements the four network option pages and the helpers that turn operator records into list
 * text. When a page's window is initialised it attaches its task queue to the window and fills its
 * controls. It then makes its own assistor on m_pLine, binds the assistor's result signals through
 * m_slots, and sends a first query. Each slot copies the result and posts a step through Poster(),
 * so the page handlers run on the window's thread. On WM_DESTROY, and again in the destructors,
 * the queue is detached and the assistor is released, unbound and dropped. An m_bPending flag
 * makes only the answer to the page's own set request show a result box.
 */
#include "NetworkPages.h"

#include "CopsAssistor.h"
#include "ModeAssistor.h"
#include "OperatorNames.h"
#include "OptionText.h"

using options::Pick;
using options::Text;
using namespace ranveil;

namespace ranveil {

std::string DisplayName(const std::string& numeric)
{
    // Gives "" for a code the operator resource table does not know, which lets SearchLine fall
    // back to the card's names.
    return kovra::res::FindOperatorByNumeric(numeric) ? kovra::res::OperatorDisplayName(numeric) : std::string();
}

// States 0..3 map to IDS_STATE_FIRST + state, so state 2 reads string 8032. Any other state gives
// "" and no suffix.
std::string StateText(int state) { return state >= 0 && state <= 3 ? Text(IDS_STATE_FIRST + state) : std::string(); }

std::string SearchLine(const CCopsInfo& op)
{
    // With a numeric code the line is "name(code)". Without one it is only the long name, whatever
    // that holds. A known state adds "-" and its text.
    const std::string numeric = op.GetOperatorNumericName();
    std::string line;
    if (!numeric.empty()) {
        // An operator without a display name of ours shows the name the card gave.
        std::string name = DisplayName(numeric);
        if (name.empty())
            name = !op.GetOperatorLongName().empty() ? op.GetOperatorLongName() : op.GetOperatorShortName();
        line = name + "(" + numeric + ")";
    } else {
        line = op.GetOperatorLongName();
    }
    const std::string state = StateText(op.GetState());
    if (!state.empty()) line += "-" + state;
    return line;
}

std::string PreferredLine(const CCopsInfo& op)
{
    const std::string numeric = op.GetOperatorNumericName();
    // The name comes from CCopsInfo's lookup by code, not from the record's own names.
    std::string line = CCopsInfo::GetOperatorLongNameFromNumeric(numeric) + "(" + numeric + ")";
    // GSM wins when both GSM and TD flags are set. With no flag set the line has no suffix.
    if (op.GetPreferredPLMNListGsmSelected() || op.GetPreferredPLMNListGsmCompactSelected())
        line += "-GSM";
    else if (op.GetPreferredPLMNListTDSelected())
        line += "-TD";
    return line;
}

}  // namespace ranveil

namespace {
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
// Drop-down lists let the user pick only the listed items, so a selection is always an item index
// or -1.
constexpr DWORD kList = kChild | WS_TABSTOP | CBS_DROPDOWNLIST;

// Index 0 is automatic and 1 is manual. The pages cast these indices straight into mode values and
// treat 1 as manual.
void AddAutoManual(CComboBox& combo)
{
    combo.AddString(Pick("Automatic", "自动"));
    combo.AddString(Pick("Manual", "手动"));
}

void ShowOneColumn(CListCtrl& list, int width)
{
    // A single untitled column with full-row selection, so a selected row stands for one operator.
    list.SetExtendedStyle(LVS_EX_FULLROWSELECT);
    list.InsertColumn(0, "", LVCFMT_LEFT, width);
}
}  // namespace

// ==== shared base ====================================================================================

CNetworkPageBase::CNetworkPageBase(UINT templateId) : CPropertyPage(templateId), m_box(nullptr, 1024)
{
    m_box.SetCaptionText("");
    m_box.SetText("");
    // The queue is detached first, so steps still posted by slots no longer run on a window that
    // is going. The assistor is stopped next.
    MapMessage(WM_DESTROY, [this](WPARAM, LPARAM) -> LRESULT {
        m_tasks->Detach();
        StopAssistor();
        return 0;
    });
}

// Detaching here covers pages whose window was never created or destroyed, while Poster lambdas
// may still hold a weak reference to the queue.
CNetworkPageBase::~CNetworkPageBase() { m_tasks->Detach(); }

BOOL CNetworkPageBase::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    // Attached before StartAssistor, so answers to the first query can already be posted to this
    // window.
    m_tasks->Attach(m_hWnd);
    m_box.SetParentWindow(this);
    m_box.SetFixedCaption(Text(IDS_PROMPT));
    StartAssistor();
    return TRUE;
}

void CNetworkPageBase::Post(std::function<void()> step) { m_tasks->Post(std::move(step)); }

std::function<void(std::function<void()>)> CNetworkPageBase::Poster()
{
    // Only a weak reference is captured. A slot firing after the page's queue is gone finds
    // nothing and drops the step, and lock() keeps the queue alive while it posts.
    std::weak_ptr<options::CUiTasks> tasks = m_tasks;
    return [tasks](std::function<void()> step) {
        if (auto t = tasks.lock()) t->Post(std::move(step));
    };
}

void CNetworkPageBase::ShowBox(const std::string& text, UINT timeoutMs)
{
    // DoModal blocks until the box closes, either by CloseBox or by its timeout, so callers change
    // their state before calling this.
    m_box.SetText(text);
    m_box.SetTimeout(timeoutMs);
    m_box.DoModal();
}

void CNetworkPageBase::CloseBox()
{
    // Closes the box only while its window exists, so a call with no box open does nothing.
    if (m_box.m_hWnd) m_box.SendMessage(WM_MESSAGEDLG_CLOSE);
}

namespace {
// A result in a box of its own that closes after 2 s.
void ShowResult(CWnd* parent, const std::string& text)
{
    // A separate local box, so a result can be shown after m_box has just been closed.
    CMessageDlg box(parent, 1024);
    box.SetFixedCaption(Text(IDS_PROMPT));
    box.ShowText(text, Text(IDS_PROMPT), kMessageMs);
}
}  // namespace

// ==== mode switch =======================================================================================

CModeSwitchPage::CModeSwitchPage() : CNetworkPageBase(IDD)
{
    // Only Manual (index 1) shows the TD and GSM radios.
    MapControl(CBN_SELCHANGE, IDC_MODE, [this] {
        const bool manual = m_mode.GetCurSel() == 1;
        m_td.ShowWindow(manual ? SW_SHOW : SW_HIDE);
        m_gsm.ShowWindow(manual ? SW_SHOW : SW_HIDE);
    });
    // The radios are plain BS_RADIOBUTTON, so the handlers set both check marks themselves and
    // keep m_nRadio at 0 for TD and 1 for GSM.
    MapControl(BN_CLICKED, IDC_TD, [this] {
        m_nRadio = 0;
        m_td.SetCheck(1);
        m_gsm.SetCheck(0);
    });
    MapControl(BN_CLICKED, IDC_GSM, [this] {
        m_nRadio = 1;
        m_gsm.SetCheck(1);
        m_td.SetCheck(0);
    });
    MapControl(BN_CLICKED, IDC_SET, [this] { OnSet(); });
}

CModeSwitchPage::~CModeSwitchPage() { StopAssistor(); }

void CModeSwitchPage::BuildControls()
{
    m_group.Create(Text(IDS_MODE_SWITCH).c_str(), kChild | BS_GROUPBOX, CRect(10, 6, 400, 170), this, 0xFFFF);
    m_label.Create(Pick("Network mode", "网络模式").c_str(), kChild, CRect(24, 34, 130, 54), this);
    m_mode.Create(kList, CRect(140, 30, 280, 54), this, IDC_MODE);
    // The radios are created without WS_VISIBLE and stay hidden until Manual is chosen.
    m_td.Create("TD-SCDMA", WS_CHILD | WS_TABSTOP | WS_GROUP | BS_RADIOBUTTON, CRect(140, 66, 280, 86), this, IDC_TD);
    m_gsm.Create("GSM", WS_CHILD | WS_TABSTOP | BS_RADIOBUTTON, CRect(140, 92, 280, 112), this, IDC_GSM);
    m_set.Create(Pick("Set mode", "设置模式").c_str(), kChild | WS_TABSTOP, CRect(280, 128, 390, 156), this, IDC_SET);
}

void CModeSwitchPage::StartAssistor()
{
    // StartAssistor resets the page to TD, hides the radios and clears the pending flag before the
    // assistor exists.
    AddAutoManual(m_mode);
    m_nRadio = 0;
    m_td.SetCheck(1);
    m_gsm.SetCheck(0);
    m_td.ShowWindow(SW_HIDE);
    m_gsm.ShowWindow(SW_HIDE);
    m_set.ShowWindow(SW_SHOW);
    m_bPending = false;
    m_pAssistor = std::make_unique<CModeAssistor>(false);
    m_pAssistor->SetPhoneLine(m_pLine);
    auto post = Poster();
    m_slots.Bind(*m_pAssistor, &CModeAssistor::connectQueryModeResult, &CModeAssistor::disconnectQueryModeResult,
                 [this, post](CMode* mode) {
                     // A null mode is ignored. The mode is copied into the step because the step
                     // runs later on the window's thread.
                     if (!mode) return;
                     CMode copy(*mode);
                     post([this, copy] { OnModeAnswer(copy); });
                 });
    m_slots.Bind(*m_pAssistor, &CModeAssistor::connectParseSwitchModeResult,
                 &CModeAssistor::disconnectParseSwitchModeResult,
                 [this, post](bool ok) { post([this, ok] { OnSwitched(ok); }); });
    // The first query is sent only after both slots are bound, so its answer has a receiver.
    m_pAssistor->QueryCurrentMode();
}

void CModeSwitchPage::StopAssistor()
{
    // Both WM_DESTROY and the destructor call this, and the early return makes the second call do
    // nothing. Slots are released before the line is reset and the assistor destroyed, so no
    // result reaches a page that is going.
    if (!m_pAssistor) return;
    m_slots.Release();
    m_pAssistor->ResetPhoneLine();
    m_pAssistor.reset();
}

void CModeSwitchPage::OnModeAnswer(const CMode& mode)
{
    // The answer is always stored, but while a switch is pending it does not overwrite the user's
    // controls.
    m_lastMode = mode;
    // The card's mode is shown, unless the user is setting one.
    if (m_bPending) return;
    const bool manual = mode.GetModeType() == CMode::eModeManual;
    m_mode.SetCurSel(manual ? 1 : 0);
    // Any access technology other than GSM shows as TD.
    m_nRadio = mode.GetAccessTechType() == CMode::eAccessTechGsm ? 1 : 0;
    m_td.SetCheck(m_nRadio == 0);
    m_gsm.SetCheck(m_nRadio == 1);
    m_td.ShowWindow(manual ? SW_SHOW : SW_HIDE);
    m_gsm.ShowWindow(manual ? SW_SHOW : SW_HIDE);
}

void CModeSwitchPage::OnSet()
{
    const int s = m_mode.GetCurSel();
    if (!m_pAssistor) return;
    if (s < 0) {
        ShowBox(Pick("Choose a network mode first.", "请先选择网络模式。"), kMessageMs);
        return;
    }
    CMode record;
    // The combo index is used directly as the mode type, so the order of AddAutoManual must match
    // CMode::EModeType.
    record.SetModeType(static_cast<CMode::EModeType>(s));
    record.SetAccessTechType(m_nRadio == 0 ? CMode::eAccessTechTd : CMode::eAccessTechGsm);
    record.SetBehaviorType(CMode::eBehaviorSwitchMode);
    // Set before the request, so the switch result is accepted and mode answers stop moving the
    // controls.
    m_bPending = true;
    m_pAssistor->SwitchToMode(&record);
}

void CModeSwitchPage::OnSwitched(bool ok)
{
    // A result with no request pending is dropped. The flag is cleared before the modal box, so a
    // second result during the box is dropped too.
    if (!m_bPending) return;
    m_bPending = false;
    ShowBox(Text(ok ? IDS_SWITCH_OK : IDS_SWITCH_FAILED), kMessageMs);
}

// ==== power-on mode =========================================================================================

CPreferModePage::CPreferModePage() : CNetworkPageBase(IDD)
{
    MapControl(BN_CLICKED, IDC_TD, [this] {
        m_nRadio = 0;
        m_td.SetCheck(1);
        m_gsm.SetCheck(0);
    });
    MapControl(BN_CLICKED, IDC_GSM, [this] {
        m_nRadio = 1;
        m_gsm.SetCheck(1);
        m_td.SetCheck(0);
    });
    MapControl(BN_CLICKED, IDC_SET, [this] { OnSetClicked(); });
}

CPreferModePage::~CPreferModePage() { StopAssistor(); }

void CPreferModePage::BuildControls()
{
    m_group.Create(Text(IDS_POWER_ON_MODE).c_str(), kChild | BS_GROUPBOX, CRect(10, 6, 400, 170), this, 0xFFFF);
    m_label.Create(Pick("Preferred registration mode", "系统首选登录模式").c_str(), kChild, CRect(24, 34, 300, 54),
                   this);
    m_td.Create("TD-SCDMA", kChild | WS_TABSTOP | WS_GROUP | BS_RADIOBUTTON, CRect(40, 66, 200, 86), this, IDC_TD);
    m_gsm.Create("GSM", kChild | WS_TABSTOP | BS_RADIOBUTTON, CRect(40, 92, 200, 112), this, IDC_GSM);
    m_set.Create(Pick("Set preferred", "设置首选").c_str(), kChild | WS_TABSTOP, CRect(280, 128, 390, 156), this,
                 IDC_SET);
}

void CPreferModePage::StartAssistor()
{
    m_nRadio = 0;
    // Unlike the mode switch, this page never shows the card's power-on mode in the radios; the
    // answer is only kept for comparison.
    m_td.SetCheck(1);
    m_gsm.SetCheck(0);
    m_bPending = false;
    // Reset, so until the card answers the Set click compares against a default CMode.
    m_lastMode = CMode();
    m_pAssistor = std::make_unique<CModeAssistor>(false);
    m_pAssistor->SetPhoneLine(m_pLine);
    auto post = Poster();
    m_slots.Bind(*m_pAssistor, &CModeAssistor::connectQueryPowerOnModeResult,
                 &CModeAssistor::disconnectQueryPowerOnModeResult, [this, post](CMode* mode) {
                     if (!mode) return;
                     CMode copy(*mode);
                     post([this, copy] { OnPowerOnAnswer(copy); });
                 });
    m_slots.Bind(*m_pAssistor, &CModeAssistor::connectParsePowerOnModeResult,
                 &CModeAssistor::disconnectParsePowerOnModeResult,
                 [this, post](bool ok) { post([this, ok] { OnSet(ok); }); });
    m_pAssistor->QueryPowerOnMode();
}

void CPreferModePage::StopAssistor()
{
    if (!m_pAssistor) return;
    m_slots.Release();
    m_pAssistor->ResetPhoneLine();
    m_pAssistor.reset();
}

void CPreferModePage::OnPowerOnAnswer(const CMode& mode) { m_lastMode = mode; }

void CPreferModePage::OnSetClicked()
{
    if (!m_pAssistor) return;
    CMode record;
    record.SetModeType(CMode::eModeManual);
    record.SetAccessTechType(m_nRadio == 0 ? CMode::eAccessTechTd : CMode::eAccessTechGsm);
    record.SetBehaviorType(CMode::eBehaviorPowerOnMode);
    // A choice equal to the last known power-on mode in access technology, behaviour and mode type
    // sends nothing and shows no box.
    const bool same = record.GetAccessTechType() == m_lastMode.GetAccessTechType() &&
                      record.GetBehaviorType() == m_lastMode.GetBehaviorType() &&
                      record.GetModeType() == m_lastMode.GetModeType();
    if (same) return;
    m_bPending = true;
    m_pAssistor->SetPowerOnMode(&record);
}

void CPreferModePage::OnSet(bool ok)
{
    if (!m_bPending) return;
    m_bPending = false;
    ShowBox(Text(ok ? IDS_POWERON_OK : IDS_POWERON_FAILED), kMessageMs);
}

// ==== operator selection ========================================================================================

CCopsSelectionPage::CCopsSelectionPage() : CNetworkPageBase(IDD)
{
    MapControl(CBN_SELCHANGE, IDC_MODE, [this] { OnModeChanged(); });
    MapControl(BN_CLICKED, IDC_SET, [this] { OnSetClicked(); });
}

CCopsSelectionPage::~CCopsSelectionPage() { StopAssistor(); }

void CCopsSelectionPage::BuildControls()
{
    m_group.Create(Pick("Operator", "运营商").c_str(), kChild | BS_GROUPBOX, CRect(10, 6, 400, 330), this, 0xFFFF);
    m_label.Create(Text(IDS_OPERATOR_SELECTION).c_str(), kChild, CRect(24, 34, 154, 54), this);
    m_mode.Create(kList, CRect(160, 30, 300, 54), this, IDC_MODE);
    m_list.Create(WS_CHILD | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL, CRect(24, 66, 390, 280), this, IDC_LIST);
    m_set.Create(Pick("Set operator", "设置运营商").c_str(), kChild | WS_TABSTOP, CRect(280, 290, 390, 318), this,
                 IDC_SET);
}

void CCopsSelectionPage::StartAssistor()
{
    AddAutoManual(m_mode);
    ShowOneColumn(m_list, 340);
    // m_numerics holds the code for each list row, in row order, and is cleared together with the
    // page's state.
    m_numerics.clear();
    m_bPending = false;
    m_pAssistor = std::make_unique<CCopsAssistor>();
    m_pAssistor->SetPhoneLine(m_pLine);
    auto post = Poster();
    m_slots.Bind(*m_pAssistor, &CCopsAssistor::connectQueryCopsResult, &CCopsAssistor::disconnectQueryCopsResult,
                 [this, post](const CCopsInfo& info) { post([this, info] { OnCurrentOperator(info); }); });
    m_slots.Bind(*m_pAssistor, &CCopsAssistor::connectQueryAvailableCops, &CCopsAssistor::disconnectQueryAvailableCops,
                 [this, post](const std::vector<CCopsInfo>& list) { post([this, list] { OnOperators(list); }); });
    m_slots.Bind(*m_pAssistor, &CCopsAssistor::connectSelectCopsResult, &CCopsAssistor::disconnectSelectCopsResult,
                 [this, post](bool ok) { post([this, ok] { OnSelected(ok); }); });
    // The page's box defaults to the 2 s timeout.
    m_box.SetTimeout(kMessageMs);
    // QueryCops marks the answer as awaited. The Automatic selection made next holds only until
    // that answer is posted back.
    QueryCops();
    m_mode.SetCurSel(0);
    m_list.ShowWindow(SW_HIDE);
}

void CCopsSelectionPage::StopAssistor()
{
    if (!m_pAssistor) return;
    // The last look at the current operator goes to every operator assistor
    // still bound to the line (the launch page's among them).
    m_pAssistor->QueryCops();
    m_slots.Release();
    m_pAssistor->ResetPhoneLine();
    m_pAssistor.reset();
}

void CCopsSelectionPage::QueryCops()
{
    if (!m_pAssistor) return;
    m_bCopsQueryPending = true;
    m_pAssistor->QueryCops();
}

void CCopsSelectionPage::OnCurrentOperator(const CCopsInfo& info)
{
    // Only the answers to this page's own questions move the choice: other
    // clients of the line (the launch page polls the operator) do not undo
    // what the user is choosing.
    if (!m_bCopsQueryPending) return;
    m_bCopsQueryPending = false;
    const int mode = info.GetModeType();
    // Only modes 0 and 1 exist in the combo, so any other mode leaves the selection as it is.
    if (mode == 0 || mode == 1) m_mode.SetCurSel(mode);
}

void CCopsSelectionPage::OnModeChanged()
{
    // The user's choice wins over an answer still on its way.
    m_bCopsQueryPending = false;
    if (m_mode.GetCurSel() == 1) {
        // The search is sent before the box, because ShowBox blocks until the box closes.
        if (m_pAssistor) m_pAssistor->QueryAvailableCops();
        m_list.ShowWindow(SW_SHOW);
        ShowBox(Text(IDS_SEARCHING), kMessageMs);
    } else {
        m_list.ShowWindow(SW_HIDE);
    }
}

void CCopsSelectionPage::OnOperators(const std::vector<CCopsInfo>& list)
{
    m_list.DeleteAllItems();
    m_numerics.clear();
    // Closes the searching box if the list arrives while it is still open.
    CloseBox();
    for (size_t i = 0; i < list.size(); ++i) {
        m_numerics.push_back(list[i].GetOperatorNumericName());
        m_list.InsertItem(static_cast<int>(i), SearchLine(list[i]));
    }
}

void CCopsSelectionPage::OnSetClicked()
{
    const int s = m_mode.GetCurSel();
    if (s < 0 || !m_pAssistor) return;
    CCopsInfo record;
    record.SetModeType(static_cast<CCopsInfo::EModeType>(s));
    record.SetFormat(CCopsInfo::eFormatNumeric);
    if (s == 1) {
        const int i = m_list.GetNextItem(-1, LVNI_SELECTED);
        // The selected row must have a matching code in m_numerics, otherwise nothing is sent.
        if (i < 0 || i >= static_cast<int>(m_numerics.size())) {
            ShowBox(Pick("Choose an operator in the list first.", "请先在列表中选择运营商。"), kMessageMs);
            return;
        }
        const std::string& numeric = m_numerics[i];
        record.SetOperatorNumericName(numeric);
        // Both names get the display name, which is "" for an operator the resource table does not
        // know.
        record.SetOperatorLongName(DisplayName(numeric));
        record.SetOperatorShortName(DisplayName(numeric));
    }
    // Every selection is sent, "automatic" included.
    m_bPending = true;
    m_pAssistor->SelectCops(&record);
    // The working box waits up to 125 s, longer than the 120 s the line takes to answer a
    // selection.
    ShowBox(Text(IDS_WORKING), kSelectionWaitMs);
}

void CCopsSelectionPage::OnSelected(bool ok)
{
    if (!m_bPending) return;
    m_bPending = false;
    // The working box is closed first. The result box and the fresh query are posted, so they run
    // after this step returns, and the query runs only after ShowResult returns.
    CloseBox();
    Post([this, ok] {
        ShowResult(this, Text(ok ? IDS_SELECT_OK : IDS_SELECT_FAILED));
        QueryCops();
    });
}

// ==== operator list type ==========================================================================================

CCopsListPage::CCopsListPage() : CNetworkPageBase(IDD)
{
    // Changing the type only clears the list, and nothing is sent until Set.
    MapControl(CBN_SELCHANGE, IDC_TYPE, [this] { m_list.DeleteAllItems(); });
    MapControl(BN_CLICKED, IDC_SET, [this] { OnSetClicked(); });
}

CCopsListPage::~CCopsListPage() { StopAssistor(); }

void CCopsListPage::BuildControls()
{
    m_label.Create(Pick("List type", "运营商列表类型").c_str(), kChild, CRect(20, 24, 140, 44), this);
    m_type.Create(kList, CRect(150, 20, 300, 44), this, IDC_TYPE);
    m_list.Create(kChild | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL, CRect(20, 56, 395, 280), this, IDC_LIST);
    m_set.Create(Pick("Set type", "设置类型").c_str(), kChild | WS_TABSTOP, CRect(285, 290, 395, 318), this, IDC_SET);
}

void CCopsListPage::StartAssistor()
{
    // The items are in selector order 0..3, which the cast at Set and the range check in
    // OnSelector depend on.
    m_type.AddString(Pick("User controlled", "用户控制的"));
    m_type.AddString(Pick("Operator controlled", "运营商控制的"));
    m_type.AddString(Pick("Home", "归属"));
    m_type.AddString(Pick("Equivalent home", "对等归属"));
    ShowOneColumn(m_list, 350);
    m_pAssistor = std::make_unique<CCopsAssistor>();
    m_pAssistor->SetPhoneLine(m_pLine);
    auto post = Poster();
    m_slots.Bind(*m_pAssistor, &CCopsAssistor::connectQueryPreferredSelector,
                 &CCopsAssistor::disconnectQueryPreferredSelector,
                 [this, post](const CCopsInfo& info) { post([this, info] { OnSelector(info); }); });
    m_slots.Bind(*m_pAssistor, &CCopsAssistor::connectQueryPreferredCopsList,
                 &CCopsAssistor::disconnectQueryPreferredCopsList,
                 [this, post](const std::vector<CCopsInfo>& list) { post([this, list] { OnPreferred(list); }); });
    m_list.EnableWindow(TRUE);
    // The card's list type is shown from the start.
    m_pAssistor->QueryPreferredSelector();
}

void CCopsListPage::StopAssistor()
{
    if (!m_pAssistor) return;
    m_slots.Release();
    m_pAssistor->ResetPhoneLine();
    m_pAssistor.reset();
}

void CCopsListPage::OnSelector(const CCopsInfo& info)
{
    const int s = info.GetSelector();
    // A selector outside 0..3 leaves the combo as it is.
    if (s >= 0 && s <= 3) m_type.SetCurSel(s);
}

void CCopsListPage::OnSetClicked()
{
    const int s = m_type.GetCurSel();
    if (!m_pAssistor) return;
    if (s < 0) {
        ShowBox(Pick("Choose a list type first.", "请先选择列表类型。"), kMessageMs);
        return;
    }
    CCopsInfo record;
    record.SetSelector(static_cast<CCopsInfo::ESelector>(s));
    // The new selector is sent and the preferred list is asked right after. The searching box
    // waits up to 35 s, longer than the 30 s the line takes for a list.
    m_pAssistor->SelectSelector(&record);
    m_pAssistor->QueryPreferredCopsList();
    ShowBox(Text(IDS_SEARCHING), kListWaitMs);
}

void CCopsListPage::OnPreferred(const std::vector<CCopsInfo>& list)
{
    m_list.DeleteAllItems();
    // The searching box is closed through a queued message rather than a sent one, and only if its
    // window exists.
    if (m_box.m_hWnd) m_box.PostMessage(WM_MESSAGEDLG_CLOSE);
    // Rows are appended at the end in the order the list holds them.
    for (const CCopsInfo& op : list) m_list.InsertItem(m_list.GetItemCount(), PreferredLine(op));
}
