/*
 * Builds four dialogs in code: a status panel, a redial question with a countdown, an information
 * box and the wireless settings. Each constructor sets the size, caption and message handlers,
 * BuildControls creates the child controls, and OnInitDialog fills them. The panel lays its rows
 * out again after every text change and resize, and the question runs a one-second timer that
 * accepts it when the countdown ends. The settings dialog keeps its state in m_values, with Take
 * copying the controls into it and Show copying it back, and saves it to a CConfig on OK.
 */
#include "HalvecDlg.h"

#include "Config.h"
#include "KovraStrings.h"
#include "SystemPaths.h"

#include <algorithm>
#include <cstdio>

using kovra::res::LoadString;

namespace {

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

// A dialog text of the current language.
std::string T(const char* name) { return LoadString(std::string("dialup.") + name); }

// One decimal, e.g. 2.5.
std::string Hours(float h)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(h));
    return buf;
}

}  // namespace

// ---------------------------------------------------------------- panel

CHalvecDlg::CHalvecDlg() : CDialog(dialup::IDD_HALVEC, nullptr)
{
    SetChildDialog(true);
    SetInitialSize(260, 220);
    // The tab that holds the panel is narrower than the panel's own size.
    MapMessage(WM_SIZE, [this](WPARAM, LPARAM) {
        Layout();
        return LRESULT(0);
    });
}

void CHalvecDlg::BuildControls()
{
    // The state and the profile take as many lines as their texts need: a
    // failure's reason is read in full.
    m_state.Create(T("panel.state").c_str(), kChild | SS_RIGHT, CRect(8, 4, 252, 24), this, 2001);
    m_profile.Create("", kChild | SS_RIGHT, CRect(8, 24, 252, 44), this, 2002);
    m_state.SetWordWrap(true);
    m_profile.SetWordWrap(true);
    const struct {
        CStatic* label;
        std::string labelText;
        UINT labelId;
        CStatic* value;
        std::string valueText;
        UINT valueId;
    } rows[] = {
        {&m_timeLabel, T("panel.time.label"), 2020, &m_time, T("panel.time"), 2006},
        {&m_speedLabel, T("panel.speed.label"), 2021, &m_up, T("panel.up"), 2007},
        {&m_sentLabel, T("panel.sent.label"), 2022, &m_sent, T("panel.bytes"), 2008},
        {&m_receivedLabel, T("panel.received.label"), 2023, &m_received, T("panel.bytes"), 2009},
    };
    for (const auto& r : rows) {
        r.label->Create(r.labelText.c_str(), kChild, CRect(38, 0, 124, 22), this, r.labelId);
        r.value->Create(r.valueText.c_str(), kChild, CRect(126, 0, 252, 22), this, r.valueId);
    }
    // The down rate has no label or picture of its own and sits under the up rate.
    m_down.Create(T("panel.down").c_str(), kChild, CRect(126, 0, 252, 22), this, 2014);
    for (CStatic* value : {&m_time, &m_up, &m_down, &m_sent, &m_received}) value->SetAlignment(SS_RIGHT);
    // Resource ids run backwards: picture 0 takes 2018 and picture 3 takes 2015.
    const int pictureIds[4] = {2018, 2017, 2016, 2015};
    for (int i = 0; i < 4; ++i) {
        m_pictures[i].Create("", kChild, CRect(8, 0, 32, 24), this, 2010 + i);
        // Without the PNG resource, a picture keeps its created size of 24 by 24.
        if (HRSRC res = FindResource(nullptr, pictureIds[i], RT_PNG)) {
            m_pictures[i].LoadPngFromResource(nullptr, res);
            m_pictures[i].SizeToContent();
        }
    }
    Layout();
}

void CHalvecDlg::Layout()
{
    // WM_SIZE can arrive before BuildControls, so nothing is moved until the controls exist.
    if (!m_state.m_hWnd) return;
    CRect client;
    GetClientRect(&client);
    // The width is held to at least 120 before the 8-pixel margins, so width never drops below
    // 104.
    const int right = std::max(client.Width(), 120) - 8;
    const int width = right - 8;
    // Each height follows the wrapped text at the current width, with a minimum of one 20-pixel
    // line.
    const int stateHeight = std::max(20, static_cast<int>(m_state.GetTextSize(width).cy));
    m_state.MoveWindow(8, 4, width, stateHeight);
    const int profileHeight = std::max(20, static_cast<int>(m_profile.GetTextSize(width).cy));
    m_profile.MoveWindow(8, 4 + stateHeight, width, profileHeight);
    // Each row: its picture, its label, and its value at the right edge; a
    // value that does not fit beside its label goes on a line of its own.
    constexpr int kText = 38, kLine = 22;
    const struct {
        CStatic* label;
        CStatic* value;
        CPngStatic* picture;
        int next;  // to the next row
    } rows[] = {
        {&m_timeLabel, &m_time, &m_pictures[0], 35},
        {&m_speedLabel, &m_up, &m_pictures[1], 25},
        {nullptr, &m_down, nullptr, 30},
        {&m_sentLabel, &m_sent, &m_pictures[2], 35},
        {&m_receivedLabel, &m_received, &m_pictures[3], 35},
    };
    int y = 4 + stateHeight + profileHeight + 6;
    for (const auto& r : rows) {
        int x = kText;
        if (r.picture) {
            CRect picture;
            r.picture->GetClientRect(&picture);
            r.picture->MoveWindow(8, y - 2, picture.Width(), picture.Height());
        }
        if (r.label) {
            const int labelWidth = static_cast<int>(r.label->GetTextSize().cx) + 4;
            r.label->MoveWindow(kText, y, labelWidth, kLine);
            x += labelWidth + 4;
        }
        // E.g. with a 260-wide client, right is 252. A label of text width 56 puts x at 102, so a
        // value wider than 150 moves down one line to x 38.
        if (static_cast<int>(r.value->GetTextSize().cx) > right - x) {
            x = kText;
            y += kLine;
        }
        r.value->MoveWindow(x, y, std::max(right - x, 1), kLine);
        // next already includes the row's own line, so a row whose value wrapped ends up kLine
        // taller.
        y += r.next;
    }
}

BOOL CHalvecDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_state.SetWindowText("");
    // An empty statistic shows zero time, rates and byte counts from the start.
    Update({});
    return TRUE;
}

void CHalvecDlg::Update(const dialup::TConnStatistics& s)
{
    // Updates that arrive before the window exists are dropped, not kept.
    if (!m_hWnd) return;
    m_time.SetWindowText(dialup::FormatConnectTime(s.connectSeconds));
    m_up.SetWindowText(dialup::FormatUpRate(s.upRate));
    m_down.SetWindowText(dialup::FormatDownRate(s.downRate));
    m_sent.SetWindowText(dialup::FormatKilobytes(s.sent));
    m_received.SetWindowText(dialup::FormatKilobytes(s.received));
    // New texts change widths, so the rows are laid out again.
    Layout();
}

void CHalvecDlg::SetStateText(const std::string& text)
{
    if (!m_hWnd) return;
    m_state.SetWindowText(text);
    Layout();
}

// Empty until the control exists.
std::string CHalvecDlg::GetStateText() const { return m_state.m_hWnd ? m_state.GetWindowText() : std::string(); }

void CHalvecDlg::SetProfileText(const std::string& text)
{
    if (!m_hWnd) return;
    m_profile.SetWindowText(text);
    Layout();
}

std::string CHalvecDlg::GetProfileText() const { return m_profile.m_hWnd ? m_profile.GetWindowText() : std::string(); }

// ---------------------------------------------------------------- redial question

CConfirmDlg::CConfirmDlg(const std::string& message, unsigned seconds, CWnd* parent)
    : CDialog(dialup::IDD_CONFIRM, parent),
      m_strMessage(message.empty() ? LoadString(2712) : message),
      m_countdown(seconds)
{
    // An empty message has already been replaced by the default question text in the initializer
    // list.
    SetInitialSize(340, 150);
    SetCaption(T("confirm.caption"));
    // Only timer 1 drives the countdown; other timer ids are ignored.
    MapMessage(WM_TIMER, [this](WPARAM id, LPARAM) {
        if (id == 1) OnTimer();
        return LRESULT(0);
    });
}

CConfirmDlg::~CConfirmDlg()
{
    // A timer still set when the dialog is destroyed is stopped, but only while its window exists.
    if (m_nTimer && m_hWnd) KillTimer(m_nTimer);
}

std::string CConfirmDlg::CountdownText() const { return m_count.m_hWnd ? m_count.GetWindowText() : std::string(); }

void CConfirmDlg::BuildControls()
{
    m_message.Create(m_strMessage.c_str(), kChild | SS_CENTER, CRect(10, 14, 330, 60), this, 2000);
    m_count.Create("", kChild | SS_CENTER, CRect(10, 66, 330, 86), this, 2001);
    m_ok.Create(T("ok").c_str(), kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, CRect(80, 104, 160, 132), this, IDOK);
    m_cancel.Create(T("cancel").c_str(), kChild | WS_TABSTOP, CRect(180, 104, 260, 132), this, IDCANCEL);
}

BOOL CConfirmDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // The timer and the countdown line start only when the countdown is running; otherwise the
    // question waits for a button.
    if (m_countdown.Running()) {
        m_nTimer = SetTimer(1, 1000);
        m_count.SetWindowText(m_countdown.Text());
    }
    return TRUE;
}

void CConfirmDlg::OnTimer()
{
    // When the countdown ends, the dialog is accepted as if OK were pressed. The base OnOK is
    // called directly because the timer has already been stopped here.
    if (m_countdown.Tick()) {
        KillTimer(m_nTimer);
        m_nTimer = 0;
        CDialog::OnOK();
        return;
    }
    m_count.SetWindowText(m_countdown.Text());
}

void CConfirmDlg::OnOK()
{
    // The timer is stopped before closing, so no later tick reaches a closed dialog.
    if (m_nTimer) KillTimer(m_nTimer);
    m_nTimer = 0;
    CDialog::OnOK();
}

void CConfirmDlg::OnCancel()
{
    if (m_nTimer) KillTimer(m_nTimer);
    m_nTimer = 0;
    CDialog::OnCancel();
}

// ---------------------------------------------------------------- information box

CWEInfoDlg::CWEInfoDlg(CWnd* parent) : CDialog(dialup::IDD_WEINFO, parent)
{
    SetInitialSize(320, 200);
    SetCaption(T("info.caption"));
    // A refresh shows m_texts again, so texts set while the box is open appear.
    MapMessage(dialup::WM_INFO_REFRESH, [this](WPARAM, LPARAM) {
        Show();
        return LRESULT(0);
    });
}

void CWEInfoDlg::BuildControls()
{
    const char* labels[4] = {"info.time", "info.rate", "info.sent", "info.received"};
    for (int i = 0; i < 4; ++i) {
        // Label ids run from 1024 and value ids from 1028, one per row, with rows 30 pixels apart.
        m_labels[i].Create(T(labels[i]).c_str(), kChild, CRect(14, 14 + i * 30, 104, 36 + i * 30), this, 1024 + i);
        m_values[i].Create("", kChild, CRect(110, 14 + i * 30, 310, 36 + i * 30), this, 1028 + i);
    }
    m_close.Create(T("info.close").c_str(), kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, CRect(120, 140, 200, 168), this,
                   IDOK);
}

BOOL CWEInfoDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    Show();
    return TRUE;
}

void CWEInfoDlg::Show()
{
    // Rows are time, rates, sent and received; a value control not yet created is skipped.
    const std::string* texts[4] = {&m_texts.time, &m_texts.rates, &m_texts.sent, &m_texts.received};
    for (int i = 0; i < 4; ++i)
        if (m_values[i].m_hWnd) m_values[i].SetWindowText(*texts[i]);
}

// ---------------------------------------------------------------- wireless settings

CLumoWirelessConfigDlg::CLumoWirelessConfigDlg(CConfig* config, CWnd* parent)
    : CDialog(dialup::IDD_WIRELESS, parent), m_pConfig(config)
{
    // Without a given config, the dialog opens Config.ini in the program folder and owns that
    // config.
    if (!m_pConfig) {
        m_ownConfig = std::make_unique<CConfig>(CConfig::CONFIG_TYPE_INI, kovra::sys::ProgramFolder() + "/Config.ini");
        m_pConfig = m_ownConfig.get();
    }
    SetInitialSize(430, 330);
    SetCaption(T("settings.caption"));
    // Yes and No are kept exclusive by hand, each click setting both buttons.
    MapControl(BN_CLICKED, 1004, [this] {
        m_yes.SetCheck(1);
        m_no.SetCheck(0);
    });
    MapControl(BN_CLICKED, 1005, [this] {
        m_no.SetCheck(1);
        m_yes.SetCheck(0);
    });
    // Either check box copies the whole form into m_values at once.
    MapControl(BN_CLICKED, 1000, [this] { Take(); });
    MapControl(BN_CLICKED, 1001, [this] { Take(); });
    MapControl(CBN_SELCHANGE, 1012, [this] {
        const int newType = m_type.GetCurSel();
        // Take() without the type: the shown number still belongs to the old type.
        m_values.editValue =
            m_number.GetWindowText().empty() ? m_values.editValue : std::atoi(m_number.GetWindowText().c_str());
        // A negative selection counts as type 0.
        m_values.ChangeType(newType < 0 ? 0 : newType);
        Show();
    });
    MapNotify(UDN_DELTAPOS, 1008, [this](NMHDR* h) {
        Take();
        // Take runs first, so the spin works on what was just typed or checked; Show then writes
        // the result back.
        m_values.SpinHours(reinterpret_cast<NMUPDOWN*>(h)->iDelta);
        Show();
        return LRESULT(1);  // the spin's own position does not change
    });
    MapNotify(UDN_DELTAPOS, 1013, [this](NMHDR* h) {
        Take();
        m_values.SpinNumber(reinterpret_cast<NMUPDOWN*>(h)->iDelta);
        Show();
        return LRESULT(1);
    });
    MapControl(BN_CLICKED, 1015, [this] {
        // Restore does nothing without a config.
        if (!m_pConfig) return;
        m_values.RestoreDefaults();
        Show();
    });
}

CLumoWirelessConfigDlg::~CLumoWirelessConfigDlg() = default;

void CLumoWirelessConfigDlg::BuildControls()
{
    const char* labels[5] = {"settings.redial", "settings.delay", "settings.max", "settings.longest", "settings.month"};
    const int ys[5] = {14, 48, 82, 116, 184};
    for (int i = 0; i < 5; ++i)
        m_labels[i].Create(T(labels[i]).c_str(), kChild, CRect(14, ys[i], 170, ys[i] + 22), this);
    m_yes.Create(T("settings.yes").c_str(), kChild | BS_AUTORADIOBUTTON, CRect(180, 14, 240, 36), this, 1004);
    m_no.Create(T("settings.no").c_str(), kChild | BS_AUTORADIOBUTTON, CRect(250, 14, 310, 36), this, 1005);
    // The delay and maximum lists hold indices, filled in OnInitDialog with 1 to 30 and 1 to 5.
    m_delay.Create(kChild | CBS_DROPDOWNLIST, CRect(180, 46, 280, 70), this, 1011);
    m_units[0].Create(T("settings.seconds").c_str(), kChild, CRect(290, 48, 330, 70), this);
    m_max.Create(kChild | CBS_DROPDOWNLIST, CRect(180, 80, 280, 104), this, 1010);
    m_units[1].Create(T("settings.times").c_str(), kChild, CRect(290, 82, 330, 104), this);
    m_longest.Create(T("settings.on").c_str(), kChild | BS_AUTOCHECKBOX, CRect(180, 116, 250, 138), this, 1000);
    // The hours and number edits are created disabled, so they change only through their spins.
    m_hours.Create(kChild | WS_DISABLED, CRect(180, 148, 260, 172), this, 1007);
    m_hoursSpin.Create(kChild, CRect(262, 148, 282, 172), this, 1008);
    m_units[2].Create(LoadString(2727).c_str(), kChild, CRect(290, 150, 340, 172), this);
    m_month.Create(T("settings.on").c_str(), kChild | BS_AUTOCHECKBOX, CRect(180, 184, 250, 206), this, 1001);
    m_type.Create(kChild | CBS_DROPDOWNLIST, CRect(180, 214, 280, 238), this, 1012);
    m_number.Create(kChild | WS_DISABLED, CRect(290, 214, 350, 238), this, 1009);
    m_numberSpin.Create(kChild, CRect(352, 214, 372, 238), this, 1013);
    m_unit.Create(T("settings.megabytes").c_str(), kChild, CRect(376, 216, 428, 238), this, 1014);
    m_restore.Create(T("settings.restore").c_str(), kChild | WS_TABSTOP, CRect(14, 280, 154, 308), this, 1015);
    m_ok.Create(T("ok").c_str(), kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, CRect(230, 280, 320, 308), this, IDOK);
    m_cancel.Create(T("cancel").c_str(), kChild | WS_TABSTOP, CRect(330, 280, 420, 308), this, IDCANCEL);
}

BOOL CLumoWirelessConfigDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    for (int i = 1; i <= 30; ++i) m_delay.AddString(std::to_string(i));
    for (int i = 1; i <= 5; ++i) m_max.AddString(std::to_string(i));
    m_type.AddString(T("settings.bytraffic"));
    m_type.AddString(T("settings.bytime"));
    m_hoursSpin.SetRange32(0, 10000);
    m_numberSpin.SetRange32(0, 10000);
    // Without a config, m_values keeps its own initial values.
    if (m_pConfig) m_values.Load(*m_pConfig);
    Show();
    return TRUE;
}

void CLumoWirelessConfigDlg::Take()
{
    m_values.needRedial = m_yes.GetCheck() != 0;
    // Selections are kept as list indices, -1 when nothing is selected.
    m_values.delayIndex = m_delay.GetCurSel();
    m_values.maxIndex = m_max.GetCurSel();
    m_values.longestOn = m_longest.GetCheck() != 0;
    m_values.monthOn = m_month.GetCheck() != 0;
    m_values.typeIndex = m_type.GetCurSel() < 0 ? 0 : m_type.GetCurSel();
    const std::string hours = m_hours.GetWindowText();
    // An empty edit keeps the previous value; text that does not parse gives 0.
    if (!hours.empty()) m_values.hours = std::strtof(hours.c_str(), nullptr);
    const std::string number = m_number.GetWindowText();
    if (!number.empty()) m_values.editValue = std::atoi(number.c_str());
}

void CLumoWirelessConfigDlg::Show()
{
    m_yes.SetCheck(m_values.needRedial ? 1 : 0);
    m_no.SetCheck(m_values.needRedial ? 0 : 1);
    m_delay.SetCurSel(m_values.delayIndex);
    m_max.SetCurSel(m_values.maxIndex);
    m_longest.SetCheck(m_values.longestOn ? 1 : 0);
    m_month.SetCheck(m_values.monthOn ? 1 : 0);
    m_type.SetCurSel(m_values.typeIndex);
    m_hours.SetWindowText(Hours(m_values.hours));
    m_number.SetWindowText(std::to_string(m_values.editValue));
    // A non-zero type shows the same unit text as the hours field; type 0 shows megabytes.
    m_unit.SetWindowText(m_values.typeIndex != 0 ? LoadString(2727) : T("settings.megabytes"));
}

void CLumoWirelessConfigDlg::OnOK()
{
    Take();
    // A missing config or a failed save only shows a message; the dialog still closes as accepted.
    if (!m_pConfig || !m_values.Save(*m_pConfig)) G_MessageBox(LoadString(2728), LoadString(2722), MB_ICONINFORMATION);
    CDialog::OnOK();
}
