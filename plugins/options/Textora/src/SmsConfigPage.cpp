#include "SmsConfigPage.h"

#include "Config.h"
#include "EditRules.h"
#include "OptionText.h"
#include "PhoneLine.h"
#include "PhoneLineArgs.h"

using options::Pick;
using options::Text;
using namespace textora;

namespace textora {

int IndexToValidPeriod(int index)
{
    static const int values[] = {11, 143, 167, 173, 196};
    return index >= 0 && index < 5 ? values[index] : 255;
}

int ValidPeriodToIndex(int value)
{
    switch (value) {
    case 11: return 0;
    case 143: return 1;
    case 167:
    case 168: return 2;
    case 173: return 3;
    case 196: return 4;
    default: return 5;
    }
}

const char* CentreRule() { return "\\+?[0-9]{0,20}"; }

bool IsValidCentre(const std::string& number)
{
    const std::string digits = !number.empty() && number[0] == '+' ? number.substr(1) : number;
    return !digits.empty() && digits.size() <= static_cast<size_t>(kCentreMaxDigits) &&
           editrules::IsAsciiDigits(digits);
}

}  // namespace textora

namespace {
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
constexpr DWORD kRadio = kChild | WS_TABSTOP | BS_RADIOBUTTON;
constexpr DWORD kList = kChild | WS_TABSTOP | CBS_DROPDOWNLIST;
}  // namespace

CSmsConfigDlg::CSmsConfigDlg(CConfig* config, PhoneLine* line) : CPropertyPage(IDD), m_pConfig(config), m_pLine(line)
{
    m_waiter = [](const std::function<bool()>& done, int ms) { return PumpMessagesUntil(done, ms); };
    MapControl(BN_CLICKED, IDC_GET, [this] { OnGetCentre(); });
    MapControl(BN_CLICKED, IDC_DEFAULTS, [this] { RestoreDefaults(); });
    MapControl(BN_CLICKED, IDC_PS, [this] { Pair(m_ps, m_cs); });
    MapControl(BN_CLICKED, IDC_CS, [this] { Pair(m_cs, m_ps); });
    MapControl(BN_CLICKED, IDC_REPORT_ON, [this] { Pair(m_reportOn, m_reportOff); });
    MapControl(BN_CLICKED, IDC_REPORT_OFF, [this] { Pair(m_reportOff, m_reportOn); });
    MapControl(BN_CLICKED, IDC_REPLY_ON, [this] { Pair(m_replyOn, m_replyOff); });
    MapControl(BN_CLICKED, IDC_REPLY_OFF, [this] { Pair(m_replyOff, m_replyOn); });
    MapMessage(WM_DESTROY, [this](WPARAM, LPARAM) -> LRESULT {
        m_tasks->Detach();
        m_slots.Release();
        return 0;
    });
}

CSmsConfigDlg::~CSmsConfigDlg()
{
    m_tasks->Detach();
    m_slots.Release();
}

void CSmsConfigDlg::BuildControls()
{
    const int l = 20, c = 130;
    m_labels[0].Create(Pick("Message centre:", "信息中心:").c_str(), kChild, CRect(l, 24, c, 44), this);
    m_centre.Create(kChild | WS_TABSTOP | ES_AUTOHSCROLL, CRect(c, 20, 300, 44), this, IDC_CENTRE);
    m_get.Create(Text(IDS_GET).c_str(), kChild | WS_TABSTOP, CRect(310, 18, 400, 46), this, IDC_GET);
    m_labels[1].Create(Pick("Service type:", "服务类型:").c_str(), kChild, CRect(l, 64, c, 84), this);
    m_ps.Create(Pick("PS domain", "PS域").c_str(), kRadio, CRect(c, 62, 230, 84), this, IDC_PS);
    m_cs.Create(Pick("CS domain", "CS域").c_str(), kRadio, CRect(240, 62, 340, 84), this, IDC_CS);
    m_labels[2].Create(Pick("Storage:", "存储位置:").c_str(), kChild, CRect(l, 104, c, 124), this);
    m_store.Create(kList, CRect(c, 100, 300, 124), this, IDC_STORE);
    m_labels[3].Create(Pick("Validity:", "有效期:").c_str(), kChild, CRect(l, 144, c, 164), this);
    m_validity.Create(kList, CRect(c, 140, 300, 164), this, IDC_VALIDITY);
    m_labels[4].Create(Pick("Status report:", "回执报告:").c_str(), kChild, CRect(l, 184, c, 204), this);
    m_reportOn.Create(Pick("On", "开启").c_str(), kRadio, CRect(c, 182, 230, 204), this, IDC_REPORT_ON);
    m_reportOff.Create(Pick("Off", "关闭").c_str(), kRadio, CRect(240, 182, 340, 204), this, IDC_REPORT_OFF);
    m_labels[5].Create(Pick("Reply path:", "回复路径:").c_str(), kChild, CRect(l, 224, c, 244), this);
    m_replyOn.Create(Pick("On", "开启").c_str(), kRadio, CRect(c, 222, 230, 244), this, IDC_REPLY_ON);
    m_replyOff.Create(Pick("Off", "关闭").c_str(), kRadio, CRect(240, 222, 340, 244), this, IDC_REPLY_OFF);
    m_defaults.Create(Pick("Restore defaults", "恢复默认").c_str(), kChild | WS_TABSTOP, CRect(260, 270, 400, 298),
                      this, IDC_DEFAULTS);
}

BOOL CSmsConfigDlg::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    m_tasks->Attach(m_hWnd);
    editrules::SetEditRule(m_centre, CentreRule());
    m_centre.SetLimitText(kCentreMaxDigits + 1);
    m_store.AddString(Pick("PC first", "PC本地优先"));
    m_store.AddString(Pick("USIM card first", "USIM卡优先"));
    for (auto [en, zh] : {std::pair{"1 hour", "1小时"},
                          {"12 hours", "12小时"},
                          {"24 hours", "24小时"},
                          {"One week", "一周"},
                          {"One month", "一月"},
                          {"Longest", "最长时间"}})
        m_validity.AddString(Pick(en, zh));
    Load();
    if (m_bCentreRead) m_centre.SetWindowText(m_strCentre);
    if (m_pLine) {
        std::weak_ptr<options::CUiTasks> tasks = m_tasks;
        m_slots.Keep(m_pLine->connectModifyResult([this](PhoneLine::QueryType type, const std::string& text) {
            if (type != PhoneLine::SmsCenter) return;
            m_bModifyOk = text.find("OK") != std::string::npos;
            m_bModifyPending = false;
        }));
        m_slots.Keep(m_pLine->connectQueryResult([this, tasks](PhoneLine::QueryType type, const std::string& text) {
            if (type != PhoneLine::SmsCenter) return;
            if (auto t = tasks.lock()) t->Post([this, text] { OnCentreRead(text); });
        }));
    }
    return TRUE;
}

void CSmsConfigDlg::Load()
{
    m_get.SetWindowText(Text(IDS_GET));
    m_get.EnableWindow(m_pLine != nullptr);
    m_centre.EnableWindow(FALSE);
    if (!m_pConfig) {
        RestoreDefaults();
        return;
    }
    const bool cs = m_pConfig->GetServiceType() == 1;
    m_cs.SetCheck(cs ? 1 : 0);
    m_ps.SetCheck(cs ? 0 : 1);
    const bool report = m_pConfig->GetNeedReport() != 0;
    m_reportOn.SetCheck(report ? 1 : 0);
    m_reportOff.SetCheck(report ? 0 : 1);
    const bool reply = m_pConfig->GetReplyPath() != 0;
    m_replyOn.SetCheck(reply ? 1 : 0);
    m_replyOff.SetCheck(reply ? 0 : 1);
    m_store.SetCurSel(m_pConfig->GetStorePos());
    m_validity.SetCurSel(ValidPeriodToIndex(m_pConfig->GetValidPeriod()));
}

void CSmsConfigDlg::RestoreDefaults()
{
    m_cs.SetCheck(1);
    m_ps.SetCheck(0);
    m_validity.SetCurSel(5);
    m_store.SetCurSel(0);
    m_reportOn.SetCheck(0);
    m_reportOff.SetCheck(1);
    m_replyOn.SetCheck(0);
    m_replyOff.SetCheck(1);
}

void CSmsConfigDlg::Pair(CButton& on, CButton& off)
{
    on.SetCheck(1);
    off.SetCheck(0);
}

void CSmsConfigDlg::OnGetCentre()
{
    if (!m_pLine) return;
    m_get.EnableWindow(FALSE);
    m_pLine->query(PhoneLine::SmsCenter);
}

void CSmsConfigDlg::OnCentreRead(const std::string& text)
{
    if (text.find("ERROR") != std::string::npos) {
        G_MessageBox(m_hWnd, Text(IDS_CENTRE_FAILED), Text(IDS_PROMPT), MB_OK | MB_ICONEXCLAMATION);
        m_centre.EnableWindow(FALSE);
    } else {
        const auto start = text.find_first_not_of(" \t");
        const std::string_view form =
            start == std::string::npos ? std::string_view() : std::string_view(text).substr(start);
        const std::string number = phoneargs::parseNumberWithType(form);
        // A card without a centre answers an empty number; anything the edit
        // could not hold is a failed read.
        const bool none = number.empty() && form.substr(0, 3) == "\"\",";
        if (!none && !IsValidCentre(number)) {
            G_MessageBox(m_hWnd, Text(IDS_CENTRE_FAILED), Text(IDS_PROMPT), MB_OK | MB_ICONEXCLAMATION);
            m_centre.EnableWindow(FALSE);
        } else {
            m_strCentre = number;
            m_centre.SetWindowText(m_strCentre);
            m_centre.EnableWindow(TRUE);
            m_bCentreRead = true;
        }
    }
    m_get.EnableWindow(m_pLine != nullptr);
}

bool CSmsConfigDlg::WriteCentre()
{
    m_strCentre = m_centre.GetWindowText();
    if (m_strCentre.empty()) return true;  // no number: nothing to set on the card
    if (!IsValidCentre(m_strCentre)) return false;
    m_bModifyOk = false;
    m_bModifyPending = true;
    m_pLine->modify(PhoneLine::SmsCenter, phoneargs::formatNumberWithType(m_strCentre));
    const bool answered = m_waiter([this] { return !m_bModifyPending.load(); }, kCentreWriteWaitMs);
    if (!answered) {
        m_bModifyPending = false;
        return false;
    }
    return m_bModifyOk.load();
}

bool CSmsConfigDlg::Save()
{
    if (!m_pConfig) return false;
    CConfig& c = *m_pConfig;
    bool ok = c.SetStorePos(m_store.GetCurSel() < 0 ? 0 : m_store.GetCurSel()) != 0;
    ok = ok && c.SetServiceType(m_cs.GetCheck() ? 1 : 0) != 0;
    ok = ok && c.SetNeedReport(m_reportOn.GetCheck() ? 1 : 0) != 0;
    ok = ok && c.SetReplyPath(m_replyOn.GetCheck() ? 1 : 0) != 0;
    ok = ok && c.SetValidPeriod(IndexToValidPeriod(m_validity.GetCurSel())) != 0;
    return ok;
}

BOOL CSmsConfigDlg::OnApply()
{
    if (!m_hWnd) return CPropertyPage::OnApply();
    // The wait for the card keeps the window responsive: a second OK or
    // Apply meanwhile is refused, not run inside the first.
    if (m_bApplying) return FALSE;
    struct Applying {
        bool& flag;
        explicit Applying(bool& f) : flag(f) { flag = true; }
        ~Applying() { flag = false; }
    } applying(m_bApplying);
    if (m_bCentreRead && m_pLine && !WriteCentre()) {
        G_MessageBox(m_hWnd, Text(IDS_CENTRE_FAILED), Text(IDS_PROMPT), MB_OK | MB_ICONEXCLAMATION);
        return FALSE;
    }
    if (!Save()) {
        G_MessageBox(m_hWnd, Text(IDS_SAVE_FAILED), Text(IDS_PROMPT), MB_OK | MB_ICONEXCLAMATION);
        return FALSE;
    }
    return CPropertyPage::OnApply();
}
