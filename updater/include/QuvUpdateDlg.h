// The updater's windows: the main dialog (what is newer, downloads, install)
// and the dialog that closes the main program.
//
// Scripted runs (tests that run the whole program) press the buttons through
// QuvScriptedRun, which only a test build of the program sets; the program
// that is shipped has no way to press them for the user, nor to answer its
// message boxes (MessageBox.h).
#pragma once

#include "Controls.h"
#include "Dialog.h"
#include "QuvUpdateManager.h"

#include <thread>

constexpr UINT WM_UPDATE_PROGRESS = 0x4C6;       // wParam EDownloadEvent, lParam its count
constexpr UINT WM_UPDATE_VERSION_READY = 0x4C7;  // wParam 0 in place, -1 failed

// Texts of the updater's string table.
std::string QuvText(unsigned id);
std::string QuvText(const std::string& name);
// "Fail to update: <reason>" (the text `withReason`) for a failure whose
// reason is known; the bare text `bare` otherwise.
std::string QuvFailureText(const QuvFailure& failure, unsigned bare = 1214,
                           const std::string& withReason = "update.failed.reason");

// Presses made for the user in a scripted run (a test seam).
struct QuvScriptedRun {
    bool autoPress = false;      // "Next step" whenever it is enabled, OK in the close dialog
    std::int64_t cancelAt = -1;  // Cancel once this many package bytes arrived (-1: never)
    std::string screenshotDir;   // the offered packages' window saved there as updater.png
};
void SetQuvScriptedRun(const QuvScriptedRun& run);
const QuvScriptedRun& GetQuvScriptedRun();

class CQuvCloseKovra : public CDialog {
public:
    enum { IDD = 143, IDC_TEXT = 1013 };
    static constexpr UINT_PTR CLOSE_MAIN_TIMER_ID = 0x999888;
    explicit CQuvCloseKovra(CQuvUpdateManager* manager, CWnd* parent = nullptr);
    int PollCount() const { return polls_; }

protected:
    void BuildControls() override;
    BOOL OnInitDialog() override;
    void OnOK() override;

private:
    CQuvUpdateManager* manager_;
    CStatic text_;
    CButton ok_, cancel_;
    int polls_ = 0;
};

class CQuvUpdateDlg : public CDialog {
public:
    enum {
        IDD = 102,
        IDC_NEXT = 1000,
        IDC_LIST = 1004,
        IDC_STATUS = 1005,
        IDC_DESCRIPTION = 1009,
        IDC_PROGRESS = 1010,
        IDC_BANNER = 1011,
        IDC_ANIMATION = 1012,
    };
    enum State { kChecking = 0, kOffered = 1, kDownloaded = 2 };
    static constexpr UINT_PTR kRetryTimer = 0x4C8;

    CQuvUpdateDlg(CQuvUpdateManager* manager, bool downloadMode, int skin);
    ~CQuvUpdateDlg() override;

    int GetState() const { return state_; }
    // The text the run ended with (the last message box), for tests.
    const std::string& LastMessage() const { return lastMessage_; }

protected:
    void BuildControls() override;
    BOOL OnInitDialog() override;
    void OnCancel() override;

private:
    LRESULT OnVersionReady(WPARAM wParam);
    void OnNext();
    LRESULT OnUpdateProgress(WPARAM code, LPARAM count);
    void OnListSelection();
    // Ends the run with the message stringId, or with the reason when it is known.
    void Fail(unsigned stringId, UINT icon = MB_ICONERROR, const QuvFailure& why = {});
    void ShowDescription(std::uintptr_t item);
    void AutoPress();
    CQuvDownload::Notifier Notifier();

    CQuvUpdateManager* manager_;
    bool downloadMode_;
    int skin_;
    int state_ = kChecking;
    bool cancelled_ = false;
    std::int64_t total_ = 0;
    std::int64_t cancelAt_ = -1;
    bool auto_ = false;
    std::string lastMessage_;
    std::thread versionThread_;

    CButton next_, cancel_;
    CStatic banner_, status_;
    CPictureEx animation_;
    CListCtrl list_;
    CEdit description_;
    CProgressCtrl progress_;
};
