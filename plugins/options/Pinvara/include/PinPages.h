// The PIN security pages of Pinvara: switching the PIN lock ("Check PIN",
// dialog 1012), changing the PIN ("Change PIN", 1011), the PIN entry (1013)
// and unblock (1014) dialogs, and the change-PIN2 page (1015) that is built
// but never shown.
//
// Threads: the assistor's slots run on the phone line's thread; they only
// hand the answer to the page's window (CUiTasks), where every step runs on
// the user-interface thread. The line's thread never waits for a dialog.
#pragma once

#include "MessageDlg.h"
#include "Nimbrel.h"
#include "SimStatus.h"
#include "SlotBinder.h"
#include "UiTasks.h"

#include <array>
#include <memory>
#include <string>

class CConfig;
class CUsimAssistor;
class PhoneLine;

namespace pinvara {

enum : unsigned {
    IDS_INFORMATION = 2003,
    IDS_UNLOCK_OK = 2006,
    IDS_DIFFERENT_NEW_PIN = 2013,
    IDS_PUK_INCORRECT = 2014,
    IDS_USIM_INVALID = 2015,
    IDS_PIN_OPENED_AND_CHANGED = 2016,
    IDS_PIN_CHANGED = 2017,
    IDS_PIN_INCORRECT_REMAIN = 2018,
    IDS_PIN_LOCKED = 2019,
    IDS_OPEN_PIN_FAILED = 2020,
    IDS_PIN_CLOSED_QUESTION = 2022,
    IDS_GET_STATUS_FAILED = 2023,
    IDS_CONFIGURE_OK = 2024,
    IDS_PIN_LOCKED_2 = 2025,
    IDS_CHECK_PIN = 2026,
    IDS_CHANGE_PIN = 2027,
    IDS_CHANGE_PIN2 = 2028,
    IDS_SECURITY = 2029,
    IDS_DIFFERENT_NEW_PIN_2 = 2030,
    IDS_PIN_INCORRECT_AGAIN = 2031,
};

// Texts built into the plug-in (the same in both languages).
extern const char* const kOldPinLength;  // "请确认原PIN码长度为4-8位！"
extern const char* const kPukLength;     // "请确认PUK码长度为4-8位！"
extern const char* const kNewPinLength;  // "请确认新PIN码长度为4-8位！"
extern const char* const kPrompt;        // "提示"

constexpr int kMessageMs = 2000;

// Remaining attempts answer ("^DRAP") into the counters PIN, PIN2, PUK, PUK2:
// text before the first digit is skipped, blanks ignored, any other
// character moves to the next counter, at most four counters, each clamped.
// False (counters 0) for an answer without a digit or with an error word.
bool ParseRemainCounts(std::array<int, 4>& counters, const std::string& text);
// Stores the counters into the status (PIN, PIN2, PUK, PUK2).
void StoreRemainCounts(CSimStatus& status, const std::array<int, 4>& counters);

// A PIN of 4 to 8 characters.
bool IsPinLength(const std::string& pin);

}  // namespace pinvara

// ---- dialogs ----------------------------------------------------------------------------
class CInputCheckPinDlg : public CDialog {
public:
    enum { IDD = 1013, IDC_PIN = 2510 };
    explicit CInputCheckPinDlg(CWnd* parent = nullptr);
    void OnOK() override;
    std::string GetPin() const { return m_strPin; }
    CEdit m_pin;
    CButton m_ok, m_cancel;

protected:
    void BuildControls() override;
    BOOL OnInitDialog() override;

private:
    CStatic m_label;
    std::string m_strPin;
};

class CUnlockPinDlg : public CDialog {
public:
    enum { IDD = 1014, IDC_PUK = 2511, IDC_NEW_PIN = 2512, IDC_CONFIRM = 2513 };
    explicit CUnlockPinDlg(CWnd* parent = nullptr);
    void OnOK() override;
    std::string GetPuk() const { return m_strPuk; }
    std::string GetNewPin() const { return m_strNewPin; }
    CEdit m_puk, m_pin, m_confirm;
    CButton m_ok, m_cancel;

protected:
    void BuildControls() override;
    BOOL OnInitDialog() override;

private:
    void UpdateOk();
    void Clear();
    CStatic m_labels[3];
    CMessageDlg m_msg;
    std::string m_strPuk, m_strNewPin;
};

// ---- pages ---------------------------------------------------------------------------------
// What both PIN pages share: the line, the assistor, the message dialog and
// the hand-over of answers.
class CPinPageBase : public CPropertyPage {
public:
    CPinPageBase(UINT templateId, CConfig* config);
    ~CPinPageBase() override;
    void SetPhoneLine(PhoneLine* line) { m_pLine = line; }
    void SetAssistor(CUsimAssistor* assistor) { m_pAssistor = assistor; }
    const CSimStatus& GetSimStatus() const { return m_status; }

protected:
    BOOL OnInitDialog() override;
    void ShowInfo(const std::string& text);
    // Connects the page's slots once per page object.
    virtual void ConnectSlots() = 0;
    // The page's window is going (WM_DESTROY).
    virtual void OnPageDestroy() {}
    // Posts a step to the page's window.
    void Post(std::function<void()> step);
    bool ReadAttempts(const std::string& text);

    CConfig* m_pConfig;
    PhoneLine* m_pLine = nullptr;
    CUsimAssistor* m_pAssistor = nullptr;
    CSimStatus m_status;
    CMessageDlg m_msg;
    std::shared_ptr<options::CUiTasks> m_tasks = std::make_shared<options::CUiTasks>();
    // The page's slots on the assistor, which both PIN pages bind to: they
    // stay in the assistor but do nothing once the page is gone.
    options::CSlotBinder m_slots;
    bool m_bConnected = false;
};

class CCheckPinDlg : public CPinPageBase {
public:
    enum { IDD = 1012, IDC_OPEN = 2500, IDC_CLOSE = 2501, IDC_LABEL = 2525, TIMER_REFRESH = 1039 };
    enum { RADIO_OPEN = 0, RADIO_CLOSE = 1 };
    explicit CCheckPinDlg(CConfig* config);

    BOOL OnSetActive() override;
    BOOL OnApply() override;
    int GetRadio() const { return m_nRadio; }
    bool IsLockStateKnown() const { return m_bLockKnown; }
    CButton m_open, m_close;

    // Steps (user-interface thread).
    void OnAttempts(const std::string& text);
    void OnLockState(const std::string& text);
    void OnPinChecked(bool ok);
    void OnUnblocked(bool ok);
    void OnRadioClicked(int radio);

protected:
    void BuildControls() override;
    BOOL OnInitDialog() override;
    void ConnectSlots() override;
    void OnPageDestroy() override;

private:
    void QueryAttempts();
    void ShowLockState();
    void AskPin();
    void RunUnblock();
    void ShowRadio();
    void ForgetPin();

    CStatic m_label;
    int m_nRadio = RADIO_CLOSE;
    std::string m_strPin;
    bool m_bLockKnown = false;
    bool m_bAttemptsRequested = false;
    bool m_bPinCheckPending = false;
    bool m_bUnblockPending = false;
    bool m_bOpenRequested = false;
    bool m_bCloseRequested = false;
    bool m_bFirstAnswer = false;
};

class CChangePinDlg : public CPinPageBase {
public:
    enum { IDD = 1011, IDC_OLD = 2502, IDC_NEW = 2503, IDC_CONFIRM = 2504, IDC_CHANGE = 2508 };
    explicit CChangePinDlg(CConfig* config);

    BOOL OnSetActive() override;

    CEdit m_old, m_new, m_confirm;
    CButton m_change;

    void OnAttempts(const std::string& text);
    void OnLockState(const std::string& text);
    void OnPinChecked(bool ok);
    void OnChanged(bool ok);
    void OnUnblocked(bool ok);
    void OnChangeClicked();

protected:
    void BuildControls() override;
    BOOL OnInitDialog() override;
    void ConnectSlots() override;

private:
    void QueryAttempts();
    void UpdateChange();
    void ClearEdits(bool disableChange);
    void AskToSwitchOn();
    void RunUnblock();
    void TakeTexts();
    void ForgetTexts();

    CStatic m_labels[3];
    std::string m_strOld, m_strNew, m_strConfirm;
    bool m_bAttemptsRequested = false;
    bool m_bLockStateRequested = false;
    bool m_bPinCheckPending = false;
    bool m_bChangePending = false;
    bool m_bUnblockPending = false;
    bool m_bLockWasOn = false;
    bool m_bSwitchedOnHere = false;
    bool m_bSkipOnce = false;
};

// Built and captioned with the others, never added to a sheet.
class CChangePin2Dlg : public CPropertyPage {
public:
    enum { IDD = 1015 };
    CChangePin2Dlg() : CPropertyPage(IDD) {}
    void SetAssistor(CUsimAssistor* assistor) { m_pAssistor = assistor; }

private:
    CUsimAssistor* m_pAssistor = nullptr;
};
