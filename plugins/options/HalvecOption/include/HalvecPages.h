// The connection settings pages of HalvecOption: the redial and usage-alarm
// settings (dialog 1003), the dial profile list (dialog 1001) and the profile
// dialog (1002).
#pragma once

#include "HalvecRules.h"
#include "Nimbrel.h"

#include <memory>
#include <vector>

class CConfig;
class CLumoDB;

namespace halvec {
// String ids read through Text(). IDS_SERVICE_FIRST and IDS_MODE_FIRST start ranges indexed by a
// profile's serviceType and mode, e.g. mode 1 shows string 2321.
enum : unsigned {
    IDS_CONFIG_FAILED = 2304,
    IDS_INFORMATION = 2305,
    IDS_GROUP = 2306,
    IDS_NETWORK_SETTINGS = 2307,
    IDS_CONNECT_SETTINGS = 2308,
    IDS_COL_TYPE = 2309,
    IDS_COL_MODE = 2310,
    IDS_COL_PRIORITY = 2311,
    IDS_COL_UP = 2312,
    IDS_COL_DOWN = 2313,
    IDS_COL_APN = 2314,
    IDS_DELETE = 2315,
    IDS_SERVICE_FIRST = 2316,  // 2316..2319
    IDS_MODE_FIRST = 2320,     // 2320..2322
    IDS_YES = 2323,
    IDS_QOS_FAILED = 2324,
    IDS_PDP_IP = 2325,
    IDS_MODIFY_TITLE = 2326,
    IDS_MAIN_INFORMATION = 2908,
};
}  // namespace halvec

// ---- profile dialog -----------------------------------------------------------------
class COperationDlg : public CDialog {
public:
    // Control ids of dialog 1002; a selection change of IDC_MODE refills both rate lists.
    enum {
        IDD = 1002,
        IDC_SERVICE = 1006,
        IDC_MODE = 1007,
        IDC_UP = 1013,
        IDC_DOWN = 1016,
        IDC_AUTOMATIC = 1017,
        IDC_SPECIFIC = 1018,
        IDC_ADDRESS = 1019,
        IDC_PRIORITY = 1020,
        IDC_APN = 1021,
    };
    // modeFlag 0 add, 1 modify.
    COperationDlg(int modeFlag, CWnd* parent = nullptr);

    // The profile being edited: the caller sets it before DoModal, and OnOK writes the chosen
    // values back only when the dialog ends with OK.
    LumoConfig::TOperationConfig m_config;
    int m_nModeFlag;

    // Keeps the dialog open while the APN fails LumoConfig::IsValidApn.
    void OnOK() override;
    // Controls, for tests.
    CComboBox m_service, m_mode, m_up, m_down;
    CEdit m_apn, m_address;
    CButton m_priority, m_automatic, m_specific, m_ok, m_cancel;

protected:
    void BuildControls() override;
    BOOL OnInitDialog() override;

private:
    // Refills the rate lists for the selected mode; -1 for an index selects that list's default
    // entry.
    void FillRates(int upIndex, int downIndex);
    CStatic m_labels[6];
    CButton m_groupDial, m_groupIp;
};

// ---- profile list page --------------------------------------------------------------
class COperationConfigDlg : public CPropertyPage {
public:
    enum {
        IDD = 1001,
        IDC_ATTACH = 1000,
        IDC_LIST = 1002,
        IDC_ADD = 1003,
        IDC_MODIFY = 1004,
        IDC_DELETE = 1005,
        IDC_CLEAR = 1007,
        IDC_HOURS = 1025,
        IDC_MB = 1026,
    };
    // Either pointer may be null: without config the list stays empty and Save fails; without db
    // the totals show 0 and Clear does nothing.
    COperationConfigDlg(CConfig* config, CLumoDB* db);

    BOOL OnApply() override;
    // The working copy of the profiles, read from the config in the constructor and again in
    // OnInitDialog, and written back only by Save.
    const std::vector<LumoConfig::TOperationConfig>& Profiles() const { return m_list; }

    CListCtrl m_listCtrl;
    CButton m_add, m_modify, m_delete, m_clear, m_attach;
    // Read-only boxes showing the total connected hours and MB from the db.
    CEdit m_hours, m_mb;

protected:
    void BuildControls() override;
    BOOL OnInitDialog() override;

private:
    void FillList();
    void UpdateButtons();
    void ShowTotals();
    int SelectedRow() const;
    void OnAdd();
    void OnModify();
    void OnDelete();
    void OnClear();
    bool Save();

    CConfig* m_pConfig;
    CLumoDB* m_pDb;
    std::vector<LumoConfig::TOperationConfig> m_list;
    CButton m_groupTotal;
    CStatic m_labels[4];
};

// ---- redial and alarm settings page ---------------------------------------------------
class CHalvecConfigDlg : public CPropertyPage {
public:
    enum {
        IDD = 1003,
        IDC_ENABLE_LONGEST = 1001,
        IDC_AUTO_REDIAL = 1002,
        IDC_MAX_REDIAL = 1010,
        IDC_REDIAL_DELAY = 1011,
        IDC_MONTH_FLOW = 1013,
        IDC_MONTH_FLOW_UNIT = 1014,
        IDC_DEFAULT = 1015,
        IDC_HOURS = 1016,
        IDC_BY_HOURS = 1021,
        IDC_BY_BYTES = 1022,
        IDC_MONTH_TIME = 1023,
        IDC_ENABLE_MONTH = 1024,
    };
    // With a null config the page opens Config.ini next to the executable and owns it through
    // m_ownConfig.
    explicit CHalvecConfigDlg(CConfig* config);
    ~CHalvecConfigDlg() override;

    // The window told after a successful apply (the sheet's parent).
    void SetNotifyWnd(CWnd* wnd) { m_hNotifyWnd = wnd ? wnd->m_hWnd : 0; }
    // 1 after any user edit or Default since OnInitDialog, else 0; it is also sent with the
    // settings-changed message.
    int IsEdited() const { return m_bEdited; }

    BOOL OnApply() override;
    bool Save();

    CButton m_autoRedial, m_enableLongest, m_enableMonth, m_byHours, m_byBytes, m_default;
    CComboBox m_delay, m_max, m_hoursList, m_monthTime, m_monthFlow;

protected:
    void BuildControls() override;
    BOOL OnInitDialog() override;

private:
    void Load();
    void UpdateEnables();
    void OnDefault();
    void SelectMonth(CComboBox& list, const std::vector<int>& values, const halvec::MonthChoice& choice);
    void FilterMonthText(CComboBox& list, int maxChars);

    int m_bEdited = 0;
    CConfig* m_pConfig;
    // Owns the config only when the page had to open its own; m_pConfig then points at it.
    std::unique_ptr<CConfig> m_ownConfig;
    HWND m_hNotifyWnd = 0;
    // These start values equal what Default sets: delay index 4, max index 1 and 8 hours.
    int m_nDelayIndex = 4;
    int m_nMaxIndex = 1;
    float m_fHours = 8;
    // Set while FilterMonthText rewrites a month edit, so that change is not filtered again.
    bool m_bFiltering = false;
    CButton m_groups[3];
    CStatic m_labels[11];
};
