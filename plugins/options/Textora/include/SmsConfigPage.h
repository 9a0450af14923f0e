// The SMS settings page of Textora (dialog 1031): the SMS service centre on
// the card and five message preferences in the configuration.
//
// Threads: the line's answers arrive on its reply thread. The read answer is
// handed to the page's window; the write answer only sets two atomic flags
// that the apply, waiting on the user-interface thread, looks at.
#pragma once

#include "Nimbrel.h"
#include "SlotBinder.h"
#include "UiTasks.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class CConfig;
class PhoneLine;

namespace textora {

enum : unsigned {
    IDS_GET = 4003,
    IDS_SAVE_FAILED = 4004,
    IDS_PROMPT = 4005,
    IDS_CENTRE_FAILED = 4006,
    IDS_GROUP = 4008,
    IDS_PAGE = 4009,
};

// Validity list index <-> relative validity period (3GPP TS 23.040 TP-VP).
int IndexToValidPeriod(int index);  // 0..4 -> 11, 143, 167, 173, 196; else 255
int ValidPeriodToIndex(int value);  // 11 0, 143 1, 167/168 2, 173 3, 196 4, else 5

// The centre number: "+" then up to 20 digits, or up to 20 digits.
constexpr int kCentreMaxDigits = 20;
const char* CentreRule();                       // what the edit accepts while typing (may be empty)
bool IsValidCentre(const std::string& number);  // complete: at least one digit

// The bound of the wait for the write answer: the line's own time-out of a
// setting plus a margin.
constexpr int kCentreWriteWaitMs = 30000 + 5000;

}  // namespace textora

class CSmsConfigDlg : public CPropertyPage {
public:
    enum {
        IDD = 1031,
        IDC_DEFAULTS = 3018,
        IDC_CENTRE = 3019,
        IDC_GET = 3020,
        IDC_PS = 3021,
        IDC_CS = 3022,
        IDC_STORE = 3023,
        IDC_VALIDITY = 3024,
        IDC_REPORT_ON = 3025,
        IDC_REPORT_OFF = 3026,
        IDC_REPLY_ON = 3027,
        IDC_REPLY_OFF = 3028,
    };
    CSmsConfigDlg(CConfig* config, PhoneLine* line);
    ~CSmsConfigDlg() override;

    void SetPhoneLine(PhoneLine* line) { m_pLine = line; }
    BOOL OnApply() override;

    // How the apply waits for the card's answer: until done() or the bound
    // (ms) passed, keeping the window responsive. Tests replace it.
    using Waiter = std::function<bool(const std::function<bool()>& done, int ms)>;
    void SetWaiter(Waiter waiter) { m_waiter = std::move(waiter); }

    bool IsCentreRead() const { return m_bCentreRead; }
    void OnCentreRead(const std::string& text);

    CEdit m_centre;
    CButton m_get, m_ps, m_cs, m_reportOn, m_reportOff, m_replyOn, m_replyOff, m_defaults;
    CComboBox m_store, m_validity;

protected:
    void BuildControls() override;
    BOOL OnInitDialog() override;

private:
    void Load();
    bool Save();
    void RestoreDefaults();
    void OnGetCentre();
    bool WriteCentre();
    void Pair(CButton& on, CButton& off);

    CConfig* m_pConfig;
    PhoneLine* m_pLine;
    // The line's answer slots, released when the window goes.
    options::CSlotBinder m_slots;
    bool m_bCentreRead = false;
    bool m_bApplying = false;
    std::atomic<bool> m_bModifyPending{false};
    std::atomic<bool> m_bModifyOk{true};
    std::string m_strCentre;
    Waiter m_waiter;
    std::shared_ptr<options::CUiTasks> m_tasks = std::make_shared<options::CUiTasks>();
    CStatic m_labels[6];
};
