// The four windows of the dial-up plug-in: the status panel, the redial
// question with its countdown, the connection information box and the
// wireless settings dialog.
#pragma once

#include "DialStatistics.h"
#include "DialText.h"
#include "Nimbrel.h"
#include "WirelessSettings.h"

#include <memory>

class CConfig;

namespace dialup {
constexpr UINT IDD_HALVEC = 2013;
constexpr UINT IDD_CONFIRM = 2003;
constexpr UINT IDD_WEINFO = 1032;
constexpr UINT IDD_WIRELESS = 1002;
constexpr UINT WM_INFO_REFRESH = 0x402;
}  // namespace dialup

class CHalvecDlg : public CDialog {
public:
    CHalvecDlg();
    // The five value texts.
    void Update(const dialup::TConnStatistics& s);
    void SetStateText(const std::string& text);
    std::string GetStateText() const;
    // The dial profile of the connection (below the state).
    void SetProfileText(const std::string& text);
    std::string GetProfileText() const;

protected:
    void BuildControls() override;
    BOOL OnInitDialog() override;
    void OnOK() override {}
    void OnCancel() override {}

private:
    // Places the controls for the panel's width and the state's and the
    // profile's texts.
    void Layout();
    CStatic m_state, m_profile, m_timeLabel, m_time, m_speedLabel, m_up, m_down, m_sentLabel, m_sent, m_receivedLabel,
        m_received;
    CPngStatic m_pictures[4];
};

class CConfirmDlg : public CDialog {
public:
    CConfirmDlg(const std::string& message, unsigned seconds, CWnd* parent);
    ~CConfirmDlg() override;
    const std::string& Message() const { return m_strMessage; }
    std::string CountdownText() const;

protected:
    void BuildControls() override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

private:
    void OnTimer();
    std::string m_strMessage;
    dialup::Countdown m_countdown;
    UINT_PTR m_nTimer = 0;
    CStatic m_message, m_count;
    CButton m_ok, m_cancel;
};

class CWEInfoDlg : public CDialog {
public:
    CWEInfoDlg(CWnd* parent = nullptr);
    dialup::InfoTexts m_texts;

protected:
    void BuildControls() override;
    BOOL OnInitDialog() override;

private:
    void Show();
    CStatic m_labels[4], m_values[4];
    CButton m_close;
};

class CLumoWirelessConfigDlg : public CDialog {
public:
    explicit CLumoWirelessConfigDlg(CConfig* config, CWnd* parent = nullptr);
    ~CLumoWirelessConfigDlg() override;
    dialup::WirelessSettings& Values() { return m_values; }

protected:
    void BuildControls() override;
    BOOL OnInitDialog() override;
    void OnOK() override;

private:
    void Take();  // controls -> values
    void Show();  // values -> controls
    CConfig* m_pConfig;
    std::unique_ptr<CConfig> m_ownConfig;
    dialup::WirelessSettings m_values;
    CButton m_yes, m_no, m_longest, m_month, m_restore, m_ok, m_cancel;
    CComboBox m_delay, m_max, m_type;
    CEdit m_hours, m_number;
    CSpinButtonCtrl m_hoursSpin, m_numberSpin;
    CStatic m_labels[6], m_units[3], m_unit;
};
