// The network pages of Ranveil: mode switch (dialog 1020), power-on mode
// (1021), operator list type (1022) and operator selection (1023). Each page
// makes its own assistor on the sheet's line when its window is made and
// drops it when the window goes.
//
// Threads: the assistors' slots run on the phone line's thread and only hand
// the answer to the page's window (CUiTasks); every step runs on the
// user-interface thread.
#pragma once

#include "CopsInfo.h"
#include "MessageDlg.h"
#include "Mode.h"
#include "Nimbrel.h"
#include "SlotBinder.h"
#include "UiTasks.h"

#include <memory>
#include <string>
#include <vector>

class CModeAssistor;
class CCopsAssistor;
class PhoneLine;

namespace ranveil {

enum : unsigned {
    IDS_SEARCHING = 8004,
    IDS_SELECT_FAILED = 8005,
    IDS_PROMPT = 8006,
    IDS_SELECT_OK = 8007,
    IDS_WORKING = 8008,
    IDS_SWITCH_OK = 8009,
    IDS_SWITCH_FAILED = 8010,
    IDS_POWERON_OK = 8012,
    IDS_POWERON_FAILED = 8013,
    IDS_GROUP = 8017,
    IDS_MODE_SWITCH = 8018,
    IDS_POWER_ON_MODE = 8019,
    IDS_OPERATOR_SELECTION = 8020,
    IDS_OPERATOR_LIST = 8021,
    IDS_STATE_FIRST = 8030,  // 8030..8033
};

constexpr int kMessageMs = 2000;
// Bounds of the boxes that wait for an answer: the line answers a selection
// within 120 s and a list query within 30 s.
constexpr int kSelectionWaitMs = 125000;
constexpr int kListWaitMs = 35000;

// Display name of an operator code in the selection list ("" for none).
std::string DisplayName(const std::string& numeric);
// Text of a search state ("" for none).
std::string StateText(int state);
// One line of the selection list.
std::string SearchLine(const CCopsInfo& op);
// One line of the preferred list.
std::string PreferredLine(const CCopsInfo& op);

}  // namespace ranveil

// What the network pages share: the line, the hand-over and the message box.
class CNetworkPageBase : public CPropertyPage {
public:
    explicit CNetworkPageBase(UINT templateId);
    ~CNetworkPageBase() override;
    void SetPhoneLine(PhoneLine* line) { m_pLine = line; }

protected:
    BOOL OnInitDialog() override;
    // Builds, binds and connects the page's assistor; drops it.
    virtual void StartAssistor() = 0;
    virtual void StopAssistor() = 0;
    void Post(std::function<void()> step);
    // Hands a step to the window from a slot (any thread).
    std::function<void(std::function<void()>)> Poster();
    // Shows a text in the page's message box (caption "提示").
    void ShowBox(const std::string& text, UINT timeoutMs);
    void CloseBox();

    PhoneLine* m_pLine = nullptr;
    CMessageDlg m_box;
    std::shared_ptr<options::CUiTasks> m_tasks = std::make_shared<options::CUiTasks>();
    // The assistor's result slots, released when the page stops.
    options::CSlotBinder m_slots;
};

class CModeSwitchPage : public CNetworkPageBase {
public:
    enum { IDD = 1020, IDC_MODE = 9000, IDC_TD = 9001, IDC_GSM = 9002, IDC_SET = 9011 };
    CModeSwitchPage();
    ~CModeSwitchPage() override;

    CComboBox m_mode;
    CButton m_td, m_gsm, m_set;
    CModeAssistor* GetAssistor() const { return m_pAssistor.get(); }
    const CMode& GetLastMode() const { return m_lastMode; }

    void OnModeAnswer(const CMode& mode);
    void OnSwitched(bool ok);

protected:
    void BuildControls() override;
    void StartAssistor() override;
    void StopAssistor() override;

private:
    void OnSet();
    CStatic m_label;
    CButton m_group;
    int m_nRadio = 0;
    CMode m_lastMode;
    bool m_bPending = false;
    std::unique_ptr<CModeAssistor> m_pAssistor;
};

class CPreferModePage : public CNetworkPageBase {
public:
    enum { IDD = 1021, IDC_TD = 9008, IDC_GSM = 9009, IDC_SET = 9016 };
    CPreferModePage();
    ~CPreferModePage() override;

    CButton m_td, m_gsm, m_set;

    void OnPowerOnAnswer(const CMode& mode);
    void OnSet(bool ok);

protected:
    void BuildControls() override;
    void StartAssistor() override;
    void StopAssistor() override;

private:
    void OnSetClicked();
    CStatic m_label;
    CButton m_group;
    int m_nRadio = 0;
    CMode m_lastMode;
    bool m_bPending = false;
    std::unique_ptr<CModeAssistor> m_pAssistor;
};

class CCopsSelectionPage : public CNetworkPageBase {
public:
    enum { IDD = 1023, IDC_MODE = 9005, IDC_LIST = 9010, IDC_SET = 9012 };
    CCopsSelectionPage();
    ~CCopsSelectionPage() override;

    CComboBox m_mode;
    CListCtrl m_list;
    CButton m_set;
    const std::vector<std::string>& GetNumerics() const { return m_numerics; }

    void OnCurrentOperator(const CCopsInfo& info);
    void OnOperators(const std::vector<CCopsInfo>& list);
    void OnSelected(bool ok);

protected:
    void BuildControls() override;
    void StartAssistor() override;
    void StopAssistor() override;

private:
    void OnModeChanged();
    void OnSetClicked();
    void QueryCops();
    CStatic m_label;
    CButton m_group;
    std::vector<std::string> m_numerics;
    bool m_bPending = false;
    bool m_bCopsQueryPending = false;
    std::unique_ptr<CCopsAssistor> m_pAssistor;
};

class CCopsListPage : public CNetworkPageBase {
public:
    enum { IDD = 1022, IDC_TYPE = 9007, IDC_LIST = 9013, IDC_SET = 9014 };
    CCopsListPage();
    ~CCopsListPage() override;

    CComboBox m_type;
    CListCtrl m_list;
    CButton m_set;

    void OnSelector(const CCopsInfo& info);
    void OnPreferred(const std::vector<CCopsInfo>& list);

protected:
    void BuildControls() override;
    void StartAssistor() override;
    void StopAssistor() override;

private:
    void OnSetClicked();
    CStatic m_label;
    std::unique_ptr<CCopsAssistor> m_pAssistor;
};
