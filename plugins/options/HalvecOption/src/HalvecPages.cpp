/*
 * Implements three connection settings pages. The profile dialog edits one TOperationConfig; its
 * caller fills m_config, and OnOK writes it back. The profile list page keeps a working copy of
 * the stored profiles and opens the dialog to add or modify one. ClearPriority keeps one priority
 * profile per mode, and Save writes the list back on apply. The settings page loads the redial and
 * alarm values from CConfig into controls and marks each user change in m_bEdited. On apply it
 * saves the values in a fixed order and posts WM_CONN_SETTINGS_CHANGED to the notify window. Each
 * page creates its controls in BuildControls and fills them in OnInitDialog.
 */
#include "HalvecPages.h"

#include "Config.h"
#include "EditRules.h"
#include "KovraMessages.h"
#include "LumoDB.h"
#include "OptionText.h"

#include <unistd.h>

#include <climits>
#include <cstdint>

using options::Pick;
using options::Text;
using namespace halvec;

namespace {

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
// A plain drop-down list: only the listed entries can be chosen.
constexpr DWORD kList = kChild | WS_TABSTOP | CBS_DROPDOWNLIST;
// A drop-down with an edit field, so the month lists also take typed numbers.
constexpr DWORD kEditList = kChild | WS_TABSTOP | CBS_DROPDOWN;

// Returns the folder of the running executable, e.g. "/opt/app/bin/app" gives "/opt/app/bin". It
// returns "" when the link cannot be read or holds no slash.
std::string ExeFolder()
{
    char buf[PATH_MAX];
    // readlink adds no terminator, so one byte is kept spare and the string is built from exactly
    // n bytes.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    const auto slash = path.find_last_of("/\\");
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// The selected entry of an editable list, or -1 when the text typed into it
// differs from that entry (the typed number counts then).
int TypedOrSelected(const CComboBox& list)
{
    const int sel = list.GetCurSel();
    // Example: the entry "100" is selected but "150" is typed; the texts differ, so -1 makes the
    // month store helpers use 150.
    if (sel < 0 || list.GetLBText(sel) != list.GetWindowText()) return -1;
    return sel;
}

}  // namespace

// ==== profile dialog ======================================================================

COperationDlg::COperationDlg(int modeFlag, CWnd* parent) : CDialog(IDD, parent), m_nModeFlag(modeFlag)
{
    SetInitialSize(360, 330);
    // The add caption; OnInitDialog replaces it with IDS_MODIFY_TITLE when modifying.
    SetCaption(Pick("Add Qos Settings", "添加QoS设置"));
    // A new mode means a different downlink list, so both lists are refilled with that mode's
    // defaults, e.g. HSDPA selects uplink 64 and downlink 2200.
    MapControl(CBN_SELCHANGE, IDC_MODE, [this] { FillRates(-1, -1); });
}

void COperationDlg::BuildControls()
{
    m_groupDial.Create(Pick("Dial Option", "拨号选项").c_str(), kChild | BS_GROUPBOX, CRect(10, 6, 350, 196), this,
                       0xFFFF);
    m_labels[0].Create(Pick("Service Type", "业务类型").c_str(), kChild, CRect(20, 30, 130, 50), this);
    m_service.Create(kList, CRect(140, 26, 330, 50), this, IDC_SERVICE);
    m_labels[1].Create(Pick("Mode", "模式").c_str(), kChild, CRect(20, 60, 130, 80), this);
    m_mode.Create(kList, CRect(140, 56, 330, 80), this, IDC_MODE);
    m_labels[2].Create("APN", kChild, CRect(20, 90, 130, 110), this);
    m_apn.Create(kChild | WS_TABSTOP | ES_AUTOHSCROLL, CRect(140, 86, 330, 110), this, IDC_APN);
    m_labels[3].Create(Pick("Speed: Upload(Kbps)", "速率: 上行(Kbps)").c_str(), kChild, CRect(20, 120, 150, 140), this);
    m_up.Create(kList, CRect(160, 116, 330, 140), this, IDC_UP);
    m_labels[4].Create(Pick("Download(Kbps)", "下行(Kbps)").c_str(), kChild, CRect(20, 150, 150, 170), this);
    m_down.Create(kList, CRect(160, 146, 330, 170), this, IDC_DOWN);
    m_priority.Create(Pick("Set as priority", "设为优先").c_str(), kChild | WS_TABSTOP | BS_AUTOCHECKBOX,
                      CRect(20, 174, 200, 194), this, IDC_PRIORITY);
    m_groupIp.Create(Pick("IP Address", "IP地址").c_str(), kChild | BS_GROUPBOX, CRect(10, 202, 350, 276), this,
                     0xFFFE);
    m_automatic.Create(Pick("Automatic", "自动获取").c_str(), kChild | BS_AUTORADIOBUTTON, CRect(20, 222, 160, 242),
                       this, IDC_AUTOMATIC);
    m_specific.Create(Pick("Specific", "指定").c_str(), kChild | BS_AUTORADIOBUTTON, CRect(20, 248, 120, 268), this,
                      IDC_SPECIFIC);
    m_address.Create(kChild, CRect(130, 246, 330, 270), this, IDC_ADDRESS);
    m_ok.Create(StandardButtonText(IDOK).c_str(), kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, CRect(170, 290, 255, 318),
                this, IDOK);
    m_cancel.Create(StandardButtonText(IDCANCEL).c_str(), kChild | WS_TABSTOP, CRect(265, 290, 350, 318), this,
                    IDCANCEL);
}

BOOL COperationDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // The four service strings are added in order, so a list index equals the serviceType it
    // stands for.
    for (unsigned id = IDS_SERVICE_FIRST; id < IDS_SERVICE_FIRST + 4; ++id) m_service.AddString(Text(id));
    // Only the first two modes (TD and HSDPA) are offered; a GSM profile (mode 2) shows no mode
    // selection, and OnOK then keeps its stored mode.
    m_mode.AddString(Text(IDS_MODE_FIRST));
    m_mode.AddString(Text(IDS_MODE_FIRST + 1));
    // A new profile starts on service entry 2; a modified one shows its stored type.
    m_service.SetCurSel(m_nModeFlag == 0 ? 2 : m_config.serviceType);
    if (m_nModeFlag == 1) SetWindowText(Text(IDS_MODIFY_TITLE));
    m_mode.SetCurSel(m_config.mode);
    editrules::SetEditRule(m_apn, ApnRule());
    m_apn.SetLimitText(kApnMaxChars);
    // An APN that fails the check is shown empty, so OK cannot pass until a valid one is typed.
    m_apn.SetWindowText(LumoConfig::IsValidApn(m_config.apn) ? m_config.apn : std::string());
    // A stored rate that the list does not offer shows no selection and is
    // kept as it is unless another one is chosen.
    const int mode = m_mode.GetCurSel();
    FillRates(ListIndexOfUpRate(m_config.upRate), ListIndexOfDownRate(mode, m_config.downRate));
    // Needed after FillRates, which turns -1 into the default entry; these calls clear the
    // selection again so OnOK keeps the stored rate.
    if (ListIndexOfUpRate(m_config.upRate) < 0) m_up.SetCurSel(-1);
    if (ListIndexOfDownRate(mode, m_config.downRate) < 0) m_down.SetCurSel(-1);
    m_priority.SetCheck(m_config.priority ? 1 : 0);
    // A priority profile being modified can neither drop its flag nor change mode, so it stays the
    // priority profile of its mode.
    if (m_nModeFlag == 1 && m_config.priority) {
        m_priority.EnableWindow(FALSE);
        m_mode.EnableWindow(FALSE);
    }
    // The IP group is fixed to automatic addressing; OnOK clears pdpAddress to match.
    m_groupIp.EnableWindow(FALSE);
    m_automatic.EnableWindow(TRUE);
    m_automatic.SetCheck(1);
    m_specific.EnableWindow(FALSE);
    m_address.EnableWindow(FALSE);
    return TRUE;
}

void COperationDlg::FillRates(int upIndex, int downIndex)
{
    m_up.ResetContent();
    m_down.ResetContent();
    const int mode = m_mode.GetCurSel();
    // For any mode but TD and HSDPA (including no selection) both lists stay empty, so OnOK keeps
    // the stored rates.
    if (mode != kModeTd && mode != kModeHsdpa) return;
    for (int r : UpRates()) m_up.AddString(std::to_string(r));
    for (int r : DownRates(mode)) m_down.AddString(std::to_string(r));
    // A negative index stands for the mode's default entry.
    m_up.SetCurSel(upIndex < 0 ? DefaultUpIndex() : upIndex);
    m_down.SetCurSel(downIndex < 0 ? DefaultDownIndex(mode) : downIndex);
}

void COperationDlg::OnOK()
{
    const std::string apn = m_apn.GetWindowText();
    // An invalid APN keeps the dialog open, with the focus on the APN edit.
    if (!LumoConfig::IsValidApn(apn)) {
        m_apn.SetFocus();
        return;
    }
    // A stored value the lists do not offer (a GSM profile's mode) is kept.
    if (m_service.GetCurSel() >= 0) m_config.serviceType = m_service.GetCurSel();
    if (m_mode.GetCurSel() >= 0) m_config.mode = m_mode.GetCurSel();
    m_config.apn = apn;
    const int up = m_up.GetCurSel(), down = m_down.GetCurSel();
    // List index to rate, e.g. uplink index 3 becomes 64 Kbps; an empty selection leaves the
    // stored rate.
    if (up >= 0) m_config.upRate = UpRateFromIndex(up);
    if (down >= 0) m_config.downRate = DownRateFromIndex(down);
    m_config.priority = m_priority.GetCheck() != 0;
    m_config.pdpAddress.clear();
    // Every saved profile gets the IP PDP type.
    m_config.pdpType = Text(IDS_PDP_IP);
    EndDialog(IDOK);
}

// ==== profile list page ==================================================================

COperationConfigDlg::COperationConfigDlg(CConfig* config, CLumoDB* db)
    : CPropertyPage(IDD), m_pConfig(config), m_pDb(db)
{
    // Loaded here as well, so Profiles() has the stored list before the page is ever shown.
    if (m_pConfig) m_list = m_pConfig->GetOperationConfig();
    MapControl(BN_CLICKED, IDC_ADD, [this] { OnAdd(); });
    MapControl(BN_CLICKED, IDC_MODIFY, [this] { OnModify(); });
    MapControl(BN_CLICKED, IDC_DELETE, [this] { OnDelete(); });
    MapControl(BN_CLICKED, IDC_CLEAR, [this] { OnClear(); });
    // Both a click and a selection change refresh Modify and Delete, so keyboard selection is
    // covered too.
    MapNotify(NM_CLICK, IDC_LIST, [this](NMHDR*) -> LRESULT {
        UpdateButtons();
        return 0;
    });
    MapNotify(LVN_ITEMCHANGED, IDC_LIST, [this](NMHDR*) -> LRESULT {
        UpdateButtons();
        return 0;
    });
}

void COperationConfigDlg::BuildControls()
{
    // Created without WS_VISIBLE, so this checkbox stays hidden.
    m_attach.Create(Pick("GPRS Automatically Attach While Startup", "启动时自动附着GPRS").c_str(),
                    WS_CHILD | BS_AUTOCHECKBOX, CRect(10, 4, 300, 22), this, IDC_ATTACH);
    m_listCtrl.Create(kChild | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL, CRect(10, 10, 400, 200), this, IDC_LIST);
    m_add.Create(Pick("Add", "添加").c_str(), kChild | WS_TABSTOP, CRect(140, 210, 220, 236), this, IDC_ADD);
    m_modify.Create(Pick("Modify", "修改").c_str(), kChild | WS_TABSTOP, CRect(230, 210, 310, 236), this, IDC_MODIFY);
    m_delete.Create(Pick("Delete", "删除").c_str(), kChild | WS_TABSTOP, CRect(320, 210, 400, 236), this, IDC_DELETE);
    m_groupTotal.Create(Pick("Total count", "累计统计").c_str(), kChild | BS_GROUPBOX, CRect(10, 246, 400, 316), this,
                        0xFFFF);
    m_labels[0].Create(Pick("Total:", "累计:").c_str(), kChild, CRect(20, 274, 70, 294), this);
    m_hours.Create(kChild | ES_READONLY | ES_RIGHT, CRect(70, 270, 150, 294), this, IDC_HOURS);
    m_labels[1].Create(Pick("hours", "小时").c_str(), kChild, CRect(156, 274, 200, 294), this);
    m_mb.Create(kChild | ES_READONLY | ES_RIGHT, CRect(200, 270, 280, 294), this, IDC_MB);
    m_labels[2].Create("MB", kChild, CRect(286, 274, 320, 294), this);
    m_clear.Create(Pick("Clear", "清零").c_str(), kChild | WS_TABSTOP, CRect(320, 268, 395, 294), this, IDC_CLEAR);
}

BOOL COperationConfigDlg::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    // Each sheet starts from what is stored: edits of a cancelled sheet are gone.
    if (m_pConfig) m_list = m_pConfig->GetOperationConfig();
    m_listCtrl.SetExtendedStyle(LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT);
    // Wide enough for each title and the longest fixed value ("Conversation",
    // "HSDPA") in both languages; the APN takes what is left.
    const std::pair<unsigned, int> columns[] = {{IDS_COL_TYPE, 84}, {IDS_COL_MODE, 52}, {IDS_COL_PRIORITY, 56},
                                                {IDS_COL_UP, 68},   {IDS_COL_DOWN, 80}, {IDS_COL_APN, 48}};
    int c = 0;
    // Column order must match the SetItemText column numbers used in FillList.
    for (const auto& [id, width] : columns) m_listCtrl.InsertColumn(c++, Text(id), LVCFMT_LEFT, width);
    FillList();
    m_modify.EnableWindow(FALSE);
    m_delete.EnableWindow(FALSE);
    ShowTotals();
    return TRUE;
}

// Rows follow m_list order, so a row number is also the profile's index in m_list, which
// SelectedRow's callers rely on. A serviceType or mode outside the string ranges shows as its
// number, e.g. mode 5 shows "5".
void COperationConfigDlg::FillList()
{
    m_listCtrl.DeleteAllItems();
    for (size_t i = 0; i < m_list.size(); ++i) {
        const auto& p = m_list[i];
        const int row = static_cast<int>(i);
        const bool serviceKnown = p.serviceType >= 0 && p.serviceType <= 3;
        const bool modeKnown = p.mode >= 0 && p.mode <= 2;
        m_listCtrl.InsertItem(row,
                              serviceKnown ? Text(IDS_SERVICE_FIRST + p.serviceType) : std::to_string(p.serviceType));
        m_listCtrl.SetItemText(row, 1, modeKnown ? Text(IDS_MODE_FIRST + p.mode) : std::to_string(p.mode));
        m_listCtrl.SetItemText(row, 2, p.priority ? Text(IDS_YES) : std::string());
        m_listCtrl.SetItemText(row, 3, std::to_string(p.upRate));
        m_listCtrl.SetItemText(row, 4, std::to_string(p.downRate));
        m_listCtrl.SetItemText(row, 5, p.apn);
    }
}

int COperationConfigDlg::SelectedRow() const
{
    // Anything other than exactly one selected row counts as no selection.
    if (m_listCtrl.GetSelectedCount() != 1) return -1;
    return m_listCtrl.GetNextItem(-1, LVNI_SELECTED);
}

void COperationConfigDlg::UpdateButtons()
{
    const int row = SelectedRow();
    // The bounds check comes first because m_list[row] is read on the next line only when one is
    // true.
    const bool one = row >= 0 && row < static_cast<int>(m_list.size());
    m_modify.EnableWindow(one);
    // A priority profile cannot be deleted, so each mode's priority profile stays in the list.
    m_delete.EnableWindow(one && !m_list[row].priority);
}

void COperationConfigDlg::ShowTotals()
{
    unsigned long long hours = 0, mb = 0;
    if (m_pDb) {
        // Seconds to whole hours, e.g. 7199 s shows 1.
        hours = m_pDb->GetTotalConnectTime() / 3600;
        const double bytes = m_pDb->GetTotalReceiveData() + m_pDb->GetTotalSendData();
        // Received plus sent bytes as whole MB, e.g. 3,145,728 bytes shows 3; zero or negative
        // totals show 0.
        mb = bytes > 0 ? static_cast<unsigned long long>(static_cast<std::int64_t>(bytes)) / 1048576ULL : 0;
    }
    m_hours.SetWindowText(std::to_string(hours));
    m_mb.SetWindowText(std::to_string(mb));
}

void COperationConfigDlg::OnAdd()
{
    COperationDlg dlg(0, this);
    if (dlg.DoModal() != IDOK) return;
    // The new profile takes over its mode's priority: the old holder's flag is cleared before the
    // append, and no index is skipped.
    if (dlg.m_config.priority) ClearPriority(m_list, dlg.m_config.mode);
    // Only the working copy changes; the stored config is written by Save on apply.
    m_list.push_back(dlg.m_config);
    FillList();
    UpdateButtons();
}

void COperationConfigDlg::OnModify()
{
    const int row = SelectedRow();
    if (row < 0 || row >= static_cast<int>(m_list.size())) return;
    COperationDlg dlg(1, this);
    dlg.m_config = m_list[row];
    if (dlg.DoModal() != IDOK) return;
    // Runs only when the flag is newly set; the edited row is skipped and is then overwritten with
    // the dialog's values.
    if (dlg.m_config.priority && !m_list[row].priority) ClearPriority(m_list, dlg.m_config.mode, row);
    m_list[row] = dlg.m_config;
    FillList();
    // FillList rebuilt the rows, so the modified row is selected again.
    m_listCtrl.SetItemSelected(row, true);
    UpdateButtons();
}

void COperationConfigDlg::OnDelete()
{
    const int row = SelectedRow();
    // The same rules as UpdateButtons are checked again, since the handler can run whatever the
    // button state.
    if (row < 0 || row >= static_cast<int>(m_list.size()) || m_list[row].priority) return;
    // Nothing is removed unless the user confirms with OK.
    if (G_MessageBox(m_hWnd, Text(IDS_DELETE), Text(halvec::IDS_INFORMATION), MB_OKCANCEL | MB_ICONQUESTION) != IDOK)
        return;
    m_list.erase(m_list.begin() + row);
    FillList();
    // The erased row was the selection, so no row is selected afterwards.
    m_delete.EnableWindow(FALSE);
    m_modify.EnableWindow(FALSE);
}

// Resets the database totals on the click itself, independent of the sheet's OK or Cancel.
void COperationConfigDlg::OnClear()
{
    if (!m_pDb) return;
    m_pDb->SetTotalReceiveData(0);
    m_pDb->SetTotalSendData(0);
    m_pDb->SetTotalConnectTime(0);
    m_hours.SetWindowText("0");
    m_mb.SetWindowText("0");
}

bool COperationConfigDlg::Save()
{
    if (!m_pConfig) return false;
    // A failed write shows IDS_QOS_FAILED here, so callers only see false.
    if (!m_pConfig->SetOperationConfig(m_list)) {
        G_MessageBox(m_hWnd, Text(IDS_QOS_FAILED), Text(halvec::IDS_INFORMATION), MB_OK | MB_ICONEXCLAMATION);
        return false;
    }
    return true;
}

BOOL COperationConfigDlg::OnApply()
{
    // Save has already shown its own message on failure.
    if (!Save()) {
        OnOK();
        return FALSE;
    }
    return CPropertyPage::OnApply();
}

// ==== redial and alarm settings page ============================================================

CHalvecConfigDlg::CHalvecConfigDlg(CConfig* config) : CPropertyPage(IDD), m_pConfig(config)
{
    // Without a given config the page opens Config.ini beside the executable. If that folder is
    // unknown, m_pConfig stays null: Load and Default then do nothing, and Save returns false.
    if (!m_pConfig) {
        const std::string folder = ExeFolder();
        if (!folder.empty()) {
            m_ownConfig = std::make_unique<CConfig>(CConfig::CONFIG_TYPE_INI, folder + "/Config.ini");
            m_pConfig = m_ownConfig.get();
        }
    }
    // Each user handler below calls this, so IsEdited reports any change since OnInitDialog.
    auto edited = [this] { m_bEdited = 1; };
    MapControl(BN_CLICKED, IDC_AUTO_REDIAL, [this, edited] {
        UpdateEnables();
        edited();
    });
    MapControl(BN_CLICKED, IDC_ENABLE_LONGEST, [this, edited] {
        UpdateEnables();
        edited();
    });
    MapControl(BN_CLICKED, IDC_ENABLE_MONTH, [this, edited] {
        UpdateEnables();
        edited();
    });
    // These are plain radio buttons, not auto ones, so each handler sets both checks to keep
    // exactly one checked.
    MapControl(BN_CLICKED, IDC_BY_HOURS, [this, edited] {
        m_byHours.SetCheck(1);
        m_byBytes.SetCheck(0);
        edited();
    });
    MapControl(BN_CLICKED, IDC_BY_BYTES, [this, edited] {
        m_byBytes.SetCheck(1);
        m_byHours.SetCheck(0);
        edited();
    });
    MapControl(CBN_SELCHANGE, IDC_REDIAL_DELAY, [this, edited] {
        // Selections are kept in members that Save reads, e.g. delay entry 4 (shown as 5).
        m_nDelayIndex = m_delay.GetCurSel();
        edited();
    });
    MapControl(CBN_SELCHANGE, IDC_MAX_REDIAL, [this, edited] {
        m_nMaxIndex = m_max.GetCurSel();
        edited();
    });
    MapControl(CBN_SELCHANGE, IDC_HOURS, [this, edited] {
        // List index to hours, e.g. index 4 gives 8.
        m_fHours = HoursFromIndex(m_hoursList.GetCurSel());
        edited();
    });
    // A new month value is an edit of the alarm settings as well.
    MapControl(CBN_SELCHANGE, IDC_MONTH_TIME, edited);
    MapControl(CBN_SELCHANGE, IDC_MONTH_FLOW, edited);
    MapControl(CBN_EDITCHANGE, IDC_MONTH_TIME, [this, edited] {
        // Strips the typed or pasted text to digits without leading zeros, at most 3 for hours and
        // 5 for MB, e.g. "0042a" becomes "42".
        FilterMonthText(m_monthTime, 3);
        edited();
    });
    MapControl(CBN_EDITCHANGE, IDC_MONTH_FLOW, [this, edited] {
        FilterMonthText(m_monthFlow, 5);
        edited();
    });
    MapControl(BN_CLICKED, IDC_DEFAULT, [this] { OnDefault(); });
}

CHalvecConfigDlg::~CHalvecConfigDlg() = default;

void CHalvecConfigDlg::BuildControls()
{
    m_groups[0].Create(Pick("Redial", "重拨").c_str(), kChild | BS_GROUPBOX, CRect(10, 4, 400, 96), this, 0xFFFF);
    m_autoRedial.Create(Pick("Auto redial", "自动重拨").c_str(), kChild | WS_TABSTOP | BS_AUTOCHECKBOX,
                        CRect(20, 22, 200, 42), this, IDC_AUTO_REDIAL);
    m_labels[0].Create(Pick("Redial delay", "重拨间隔").c_str(), kChild, CRect(20, 50, 120, 70), this);
    m_delay.Create(kList, CRect(120, 46, 190, 70), this, IDC_REDIAL_DELAY);
    m_labels[1].Create(Pick("Seconds", "秒").c_str(), kChild, CRect(195, 50, 250, 70), this);
    m_labels[2].Create(Pick("Max redial times", "最大重拨次数").c_str(), kChild, CRect(20, 72, 140, 92), this);
    m_max.Create(kList, CRect(140, 70, 190, 94), this, IDC_MAX_REDIAL);
    m_labels[3].Create(Pick("Times", "次").c_str(), kChild, CRect(195, 74, 250, 94), this);

    m_groups[1].Create(Pick("Online period alarm", "单次上网时长提醒").c_str(), kChild | BS_GROUPBOX,
                       CRect(10, 102, 400, 156), this, 0xFFFE);
    m_enableLongest.Create(Pick("Enable", "启用").c_str(), kChild | WS_TABSTOP | BS_AUTOCHECKBOX,
                           CRect(20, 124, 100, 144), this, IDC_ENABLE_LONGEST);
    m_labels[4].Create(Pick("Time", "时长").c_str(), kChild, CRect(110, 126, 160, 146), this);
    m_hoursList.Create(kList, CRect(160, 122, 240, 146), this, IDC_HOURS);
    m_labels[5].Create(Pick("Hours", "小时").c_str(), kChild, CRect(245, 126, 300, 146), this);

    m_groups[2].Create(Pick("Month alarm", "月度提醒").c_str(), kChild | BS_GROUPBOX, CRect(10, 162, 400, 290), this,
                       0xFFFD);
    m_enableMonth.Create(Pick("Enable", "启用").c_str(), kChild | WS_TABSTOP | BS_AUTOCHECKBOX,
                         CRect(20, 182, 100, 202), this, IDC_ENABLE_MONTH);
    m_labels[6].Create(Pick("Type", "类型").c_str(), kChild, CRect(110, 184, 160, 204), this);
    m_byHours.Create(Pick("By hours", "按时长").c_str(), kChild | WS_TABSTOP | BS_RADIOBUTTON,
                     CRect(160, 182, 260, 202), this, IDC_BY_HOURS);
    m_byBytes.Create(Pick("By bytes", "按流量").c_str(), kChild | WS_TABSTOP | BS_RADIOBUTTON,
                     CRect(270, 182, 370, 202), this, IDC_BY_BYTES);
    m_labels[7].Create(Pick("Time", "时长").c_str(), kChild, CRect(20, 216, 80, 236), this);
    m_monthTime.Create(kEditList, CRect(80, 212, 160, 236), this, IDC_MONTH_TIME);
    m_labels[8].Create(Pick("Hours", "小时").c_str(), kChild, CRect(165, 216, 220, 236), this);
    m_labels[9].Create(Pick("Flow", "流量").c_str(), kChild, CRect(20, 250, 80, 270), this);
    m_monthFlow.Create(kEditList, CRect(80, 246, 160, 270), this, IDC_MONTH_FLOW);
    m_labels[10].Create("MB", kChild, CRect(165, 250, 220, 270), this, IDC_MONTH_FLOW_UNIT);
    m_default.Create(Pick("Default", "默认值").c_str(), kChild | WS_TABSTOP, CRect(310, 300, 400, 326), this,
                     IDC_DEFAULT);
}

BOOL CHalvecConfigDlg::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    // Entry i shows i+1, so the default delay index 4 shows 5 seconds and max index 1 shows 2
    // times.
    for (int i = 1; i <= 30; ++i) m_delay.AddString(std::to_string(i));
    for (int i = 1; i <= 5; ++i) m_max.AddString(std::to_string(i));
    for (const char* h : {"0.5", "1", "2", "4", "8", "12", "16", "24"}) m_hoursList.AddString(h);
    Load();
    // Reset after Load, so filling the controls does not count as a user edit.
    m_bEdited = 0;
    return TRUE;
}

// A value missing from the list is appended as an extra entry after the list; choice.index then
// equals values.size() and selects it.
void CHalvecConfigDlg::SelectMonth(CComboBox& list, const std::vector<int>& values, const MonthChoice& choice)
{
    list.ResetContent();
    for (int v : values) list.AddString(std::to_string(v));
    if (!choice.extra.empty()) list.AddString(choice.extra);
    list.SetCurSel(choice.index);
}

void CHalvecConfigDlg::Load()
{
    if (!m_pConfig) return;
    m_autoRedial.SetCheck(m_pConfig->GetNeedRedial() ? 1 : 0);
    m_nDelayIndex = LumoConfig::ListIndexOfStored(m_pConfig->GetRedialDelay());
    m_nMaxIndex = LumoConfig::ListIndexOfStored(m_pConfig->GetMaxRedialTimes());
    m_delay.SetCurSel(m_nDelayIndex);
    m_max.SetCurSel(m_nMaxIndex);
    m_enableLongest.SetCheck(m_pConfig->GetEnableLongestTime() ? 1 : 0);
    // The stored value is in half hours (Save converts back with HalfHoursFromHours), e.g. 16
    // gives 8.0 hours.
    m_fHours = m_pConfig->GetLongestTime() / 2.0f;
    m_hoursList.SetCurSel(IndexFromHours(m_fHours));
    m_enableMonth.SetCheck(m_pConfig->GetEnableMonthWarning() ? 1 : 0);
    SelectMonth(m_monthTime, MonthTimes(), MonthTimeChoice(m_pConfig->GetMonthWarningTime()));
    SelectMonth(m_monthFlow, MonthTraffic(), MonthTrafficChoice(m_pConfig->GetMonthWarningNum()));
    // Any nonzero type means by hours; Save writes 1 for by hours and 0 for by bytes.
    const bool byHours = m_pConfig->GetMonthWarningType() != 0;
    m_byHours.SetCheck(byHours ? 1 : 0);
    m_byBytes.SetCheck(byHours ? 0 : 1);
    UpdateEnables();
}

void CHalvecConfigDlg::UpdateEnables()
{
    const bool redial = m_autoRedial.GetCheck() != 0;
    m_delay.EnableWindow(redial);
    m_max.EnableWindow(redial);
    m_hoursList.EnableWindow(m_enableLongest.GetCheck() != 0);
    const bool month = m_enableMonth.GetCheck() != 0;
    // The month type and both month lists are enabled or disabled together with the month alarm
    // checkbox.
    for (CWnd* w : std::initializer_list<CWnd*>{&m_byHours, &m_byBytes, &m_monthTime, &m_monthFlow})
        w->EnableWindow(month);
}

void CHalvecConfigDlg::FilterMonthText(CComboBox& list, int maxChars)
{
    // Skips the edit change that the rewrite below may raise itself, so the filter does not run on
    // its own output.
    if (m_bFiltering) return;
    const std::string text = list.GetWindowText();
    const std::string kept = MonthText(text, maxChars);
    if (kept != text) {
        m_bFiltering = true;
        list.SetWindowText(kept);
        m_bFiltering = false;
    }
}

// Sets the same values as the member initialisers, plus 100 hours and 5120 MB by bytes. It only
// changes the controls; nothing is stored until apply, but the page counts as edited.
void CHalvecConfigDlg::OnDefault()
{
    if (!m_pConfig) return;
    m_autoRedial.SetCheck(0);
    m_nDelayIndex = 4;
    m_nMaxIndex = 1;
    m_delay.SetCurSel(m_nDelayIndex);
    m_max.SetCurSel(m_nMaxIndex);
    m_enableLongest.SetCheck(0);
    m_fHours = 8;
    m_hoursList.SetCurSel(4);
    m_enableMonth.SetCheck(0);
    SelectMonth(m_monthTime, MonthTimes(), MonthTimeChoice(100));
    SelectMonth(m_monthFlow, MonthTraffic(), MonthTrafficChoice(5120));
    m_byBytes.SetCheck(1);
    m_byHours.SetCheck(0);
    UpdateEnables();
    m_bEdited = 1;
}

bool CHalvecConfigDlg::Save()
{
    if (!m_pConfig) return false;
    CConfig& c = *m_pConfig;
    std::string fixed;
    // Each setter reports success as nonzero; the && chain stops at the first failure, and the
    // later settings are then left unwritten.
    bool ok = c.SetNeedRedial(m_autoRedial.GetCheck() ? 1 : 0) != 0;
    ok = ok && c.SetRedialDelay(LumoConfig::StoredOfListIndex(m_nDelayIndex)) != 0;
    ok = ok && c.SetMaxRedialTimes(LumoConfig::StoredOfListIndex(m_nMaxIndex)) != 0;
    ok = ok && c.SetEnableLongestTime(m_enableLongest.GetCheck() ? 1 : 0) != 0;
    ok = ok && c.SetLongestTime(LumoConfig::HalfHoursFromHours(m_fHours)) != 0;
    ok = ok && c.SetEnableMonthWarning(m_enableMonth.GetCheck() ? 1 : 0) != 0;
    ok = ok && c.SetMonthWarningType(m_byHours.GetCheck() ? 1 : 0) != 0;
    if (ok) {
        fixed.clear();
        // A typed 0 or text without a number is stored as 1, and the edit is set to the corrected
        // text "1" so it shows what was stored.
        const int num = MonthTrafficToStore(TypedOrSelected(m_monthFlow), m_monthFlow.GetWindowText(), &fixed);
        if (!fixed.empty()) m_monthFlow.SetWindowText(fixed);
        ok = c.SetMonthWarningNum(num) != 0;
    }
    if (ok) {
        fixed.clear();
        const int hours = MonthTimeToStore(TypedOrSelected(m_monthTime), m_monthTime.GetWindowText(), &fixed);
        if (!fixed.empty()) m_monthTime.SetWindowText(fixed);
        ok = c.SetMonthWarningTime(hours) != 0;
    }
    return ok;
}

BOOL CHalvecConfigDlg::OnApply()
{
    if (!Save()) {
        G_MessageBox(m_hWnd, Text(IDS_CONFIG_FAILED), Text(IDS_MAIN_INFORMATION), MB_OK | MB_ICONEXCLAMATION);
        return FALSE;
    }
    // Posted only after a successful save; the lParam tells the receiver whether anything was
    // edited.
    if (m_hNotifyWnd) ::PostMessage(m_hNotifyWnd, WM_CONN_SETTINGS_CHANGED, 0, m_bEdited);
    return CPropertyPage::OnApply();
}
