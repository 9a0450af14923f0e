/*
 * Runs the update's two dialogs. The main dialog offers the newer packages the version comparison
 * found, downloads them one after another through the manager, and then installs them. The small
 * dialog asks the running main program to close and polls until it has. Download workers and the
 * version-file thread never call into a window: they post WM_UPDATE_VERSION_READY and
 * WM_UPDATE_PROGRESS, and the handlers here act on those messages on the dialog's own thread. The
 * main dialog moves from kOffered to kDownloaded on the last DOWNLOAD_DONE, and each failure shows
 * a message and ends the dialog with IDCANCEL. Scripted-run settings, copied or read by each
 * dialog, can press buttons by themselves, cancel after a byte count and save a screenshot.
 */
#include "QuvUpdateDlg.h"

#include "App.h"
#include "KovraStrings.h"
#include "MessageBox.h"
#include "Skin.h"

#include <pthread.h>
#include <filesystem>

namespace {

// Style for visible child controls. Buttons add WS_TABSTOP, and the default button also adds
// BS_DEFPUSHBUTTON.
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
constexpr UINT kAutoPress = 0x4C9;  // posted to itself: press Next (scripted runs)

// Message box under the title text that every box of the updater uses, returning the button that
// was pressed.
int Box(HWND parent, unsigned id, UINT icon)
{
    return ShowMessageBox(parent, QuvText(id), QuvText(1217), MB_OK | icon);
}

// Default-constructed until SetQuvScriptedRun replaces it. The main dialog copies autoPress and
// cancelAt when it is built, and reads screenshotDir when it needs it.
QuvScriptedRun g_scripted;

}  // namespace

// Replaces the settings as a whole. A dialog built earlier keeps the autoPress and cancelAt values
// it has already copied.
void SetQuvScriptedRun(const QuvScriptedRun& run) { g_scripted = run; }
const QuvScriptedRun& GetQuvScriptedRun() { return g_scripted; }

namespace {

// "\r\n" of the tables stands for one line break here.
std::string OneBreak(const std::string& t)
{
    // Example: "a\r\nb" becomes "a\nb". A lone '\r', or a '\r' at the very end, is kept.
    std::string out;
    out.reserve(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        // Only the '\r' is skipped, so the '\n' after it is copied on the next round.
        if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') continue;
        out += t[i];
    }
    return out;
}

}  // namespace

// Looks a text up by number and passes it through OneBreak, so labels and message boxes show
// single line breaks.
std::string QuvText(unsigned id) { return OneBreak(kovra::res::LoadString(id)); }

std::string QuvText(const std::string& name) { return OneBreak(kovra::res::LoadString(name)); }

// Without a known reason, only the plain text `bare` is shown. Otherwise the failure's own text is
// formatted with its detail, and that reason is formatted into the `withReason` template.
std::string QuvFailureText(const QuvFailure& failure, unsigned bare, const std::string& withReason)
{
    if (!failure.known()) return QuvText(bare);
    const std::string reason = kovra::res::FormatStringText(QuvText(failure.text), failure.detail);
    return kovra::res::FormatStringText(QuvText(withReason), reason);
}

// ---- close dialog ------------------------------------------------------------------------------------
CQuvCloseKovra::CQuvCloseKovra(CQuvUpdateManager* manager, CWnd* parent) : CDialog(IDD, parent), manager_(manager)
{
    SetInitialSize(342, 140);
    SetCaption(QuvText(1217));
    // The timer is started by OnOK. Every 500 ms, while the main program's mutex still exists, the
    // close commands are sent again and counted in polls_. Once the mutex is gone, the timer stops
    // and the dialog ends with IDOK, which the main dialog takes as leave to install.
    MapMessage(WM_TIMER, [this](WPARAM id, LPARAM) {
        // Timer ids other than CLOSE_MAIN_TIMER_ID are left alone.
        if (id != CLOSE_MAIN_TIMER_ID) return LRESULT(0);
        if (CQuvUpdateManager::MainProgramRunning()) {
            ++polls_;
            manager_->PostCloseCommands();
        } else {
            KillTimer(CLOSE_MAIN_TIMER_ID);
            EndDialog(IDOK);
        }
        return LRESULT(0);
    });
}

void CQuvCloseKovra::BuildControls()
{
    text_.Create(QuvText(1211).c_str(), kChild, CRect(12, 10, 330, 80), this, IDC_TEXT);
    // OK is the default button, so Enter starts the closing.
    ok_.Create(StandardButtonText(IDOK).c_str(), kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, CRect(150, 92, 235, 120), this,
               IDOK);
    cancel_.Create(StandardButtonText(IDCANCEL).c_str(), kChild | WS_TABSTOP, CRect(245, 92, 330, 120), this, IDCANCEL);
}

BOOL CQuvCloseKovra::OnInitDialog()
{
    // The base class runs first; the texts below are set on controls that exist by then.
    CDialog::OnInitDialog();
    SetWindowText(QuvText(1217));
    SetDlgItemText(IDC_TEXT, QuvText(1211));
    // The count restarts with each showing, so it covers only this dialog's polls.
    polls_ = 0;
    // In scripted runs OK is pressed through the message queue, so the press runs once the dialog
    // is up.
    if (g_scripted.autoPress) PostMessage(WM_COMMAND, IDOK, 0);
    return TRUE;
}

void CQuvCloseKovra::OnOK()
{
    // OK is disabled after the first press, so Enter or a second posted IDOK starts no second
    // round of commands and no second timer.
    if (!ok_.IsWindowEnabled()) return;
    SetDlgItemText(IDC_TEXT, QuvText(1225));
    ok_.EnableWindow(FALSE);
    // The first request goes out at once and the timer repeats it. If the main program never ends,
    // only Cancel ends this dialog.
    manager_->PostCloseCommands();
    SetTimer(CLOSE_MAIN_TIMER_ID, 500);
}

// ---- main dialog -----------------------------------------------------------------------------------------
CQuvUpdateDlg::CQuvUpdateDlg(CQuvUpdateManager* manager, bool downloadMode, int skin)
    : CDialog(IDD, nullptr), manager_(manager), downloadMode_(downloadMode), skin_(skin)
{
    SetInitialSize(480, 330);
    SetCaption(QuvText(1217));
    // Copied at construction. A negative cancelAt_ means no scripted cancel, as the check in
    // OnUpdateProgress shows.
    auto_ = g_scripted.autoPress;
    cancelAt_ = g_scripted.cancelAt;
    MapMessage(WM_UPDATE_VERSION_READY, [this](WPARAM w, LPARAM) { return OnVersionReady(w); });
    MapMessage(WM_UPDATE_PROGRESS, [this](WPARAM w, LPARAM l) { return OnUpdateProgress(w, l); });
    MapCommand(IDC_NEXT, [this] { OnNext(); });
    // A self-posted press acts only while Next is enabled, so one that arrives while a step is
    // running is dropped.
    MapMessage(kAutoPress, [this](WPARAM, LPARAM) {
        if (next_.IsWindowEnabled()) OnNext();
        return LRESULT(0);
    });
    MapNotify(LVN_ITEMCHANGED, IDC_LIST, [this](NMHDR*) {
        OnListSelection();
        return LRESULT(0);
    });
    // kRetryTimer is set after a DOWNLOAD_REQUEST_ERROR. One second later the current file's
    // download starts again through RestartDownload, unless Cancel came in between.
    MapMessage(WM_TIMER, [this](WPARAM id, LPARAM) {
        if (id == kRetryTimer) {
            KillTimer(kRetryTimer);
            if (!cancelled_) manager_->RestartDownload(Notifier());
        }
        return LRESULT(0);
    });
}

CQuvUpdateDlg::~CQuvUpdateDlg()
{
    // Cancelling comes before the join, so a version-file fetch that is still running ends instead
    // of holding up the join.
    manager_->CancelDownloads();
    if (versionThread_.joinable()) versionThread_.join();
}

CQuvDownload::Notifier CQuvUpdateDlg::Notifier()
{
    // Only the window handle is captured, never the dialog. Worker threads can therefore post
    // events without touching the object: the event code goes in WPARAM and the byte count in
    // LPARAM.
    const HWND hwnd = m_hWnd;
    return [hwnd](EDownloadEvent code, std::int64_t count) {
        ::PostMessage(hwnd, WM_UPDATE_PROGRESS, static_cast<WPARAM>(code), static_cast<LPARAM>(count));
    };
}

void CQuvUpdateDlg::BuildControls()
{
    banner_.Create("", kChild, CRect(0, 0, 480, 60), this, IDC_BANNER);
    // Two lines: the text after a download has two.
    status_.Create("", kChild, CRect(12, 61, 468, 95), this, IDC_STATUS);
    animation_.Create("", kChild, CRect(200, 110, 280, 190), this, IDC_ANIMATION);
    // The list, the description and the progress bar are created without WS_VISIBLE.
    // OnVersionReady and OnNext show them when there is something to display.
    list_.Create(WS_CHILD | WS_BORDER | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS, CRect(12, 96, 170, 250), this,
                 IDC_LIST);
    list_.InsertColumn(0, "", LVCFMT_LEFT, 150);
    description_.Create(WS_CHILD | WS_BORDER | ES_MULTILINE | ES_READONLY | WS_VSCROLL, CRect(180, 96, 468, 250), this,
                        IDC_DESCRIPTION);
    progress_.Create(WS_CHILD, CRect(12, 258, 468, 276), this, IDC_PROGRESS);
    next_.Create(QuvText(1223).c_str(), kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, CRect(278, 288, 368, 318), this,
                 IDC_NEXT);
    cancel_.Create(QuvText(1224).c_str(), kChild | WS_TABSTOP, CRect(378, 288, 468, 318), this, IDCANCEL);
}

BOOL CQuvUpdateDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(QuvText(1217));
    const std::string folder = manager_->ProgramFolder();
    const std::string banner = folder + "res/icons/179.png";
    // The banner image is loaded only when the installation has the file.
    if (std::filesystem::exists(banner)) banner_.SetImageFile(banner);
    // Skin 0 and skin 1 each load a style. Any other value loads no skin.
    if (skin_ == 0)
        LoadSkin(folder + "Styles/Vu5", "NormalBlue.INI");
    else if (skin_ == 1)
        LoadSkin(folder + "Styles/iTunes", "Normalitunes.INI");
    // The busy animation, when the installation has one.
    const std::string gif = folder + "res/update.gif";
    if (std::filesystem::exists(gif) && animation_.Load(gif)) animation_.Draw();

    // In download mode the version file is fetched on a thread of its own. Otherwise
    // WM_UPDATE_VERSION_READY is posted at once with 0, and the comparison reads whatever version
    // file is already in place.
    if (downloadMode_) {
        // The thread gets a copy of the handle so that it only posts to the window.
        const HWND hwnd = m_hWnd;
        versionThread_ = std::thread([this, hwnd] {
            pthread_setname_np(pthread_self(), "quv-version");
            // The thread's result travels as WPARAM, 0 on success and -1 on failure.
            // OnVersionReady joins the thread.
            const bool ok = manager_->FetchVersionFile();
            ::PostMessage(hwnd, WM_UPDATE_VERSION_READY, ok ? 0 : static_cast<WPARAM>(-1), 0);
        });
    } else {
        PostMessage(WM_UPDATE_VERSION_READY, 0, 0);
    }
    status_.SetWindowText(QuvText(1200));
    // Next stays disabled until OnVersionReady has something to offer.
    next_.EnableWindow(FALSE);
    next_.SetWindowText(QuvText(1223));
    cancel_.SetWindowText(QuvText(1224));
    return TRUE;
}

// The message is kept in lastMessage_, as every final text of the dialog is, before the box
// appears. The dialog then ends with IDCANCEL, whatever icon was used.
void CQuvUpdateDlg::Fail(unsigned id, UINT icon, const QuvFailure& why)
{
    // The version information has a sentence of its own; every other failure is the update's.
    lastMessage_ = QuvFailureText(why, id, id == 1207 ? "update.version.failed" : "update.failed.reason");
    ShowMessageBox(m_hWnd, lastMessage_, QuvText(1217), MB_OK | icon);
    EndDialog(IDCANCEL);
}

void CQuvUpdateDlg::AutoPress()
{
    // Acts only in scripted runs. The press is posted rather than called, so the running handler
    // finishes first.
    if (auto_) PostMessage(kAutoPress, 0, 0);
}

LRESULT CQuvUpdateDlg::OnVersionReady(WPARAM wParam)
{
    // In download mode the thread posted this message as its last step, so the join waits at most
    // for the thread to return.
    if (versionThread_.joinable()) versionThread_.join();
    animation_.Stop();
    cancelled_ = false;
    // -1 means the fetch itself failed, and FetchVersionFile has left the reason in the manager's
    // failure.
    if (static_cast<std::intptr_t>(wParam) == -1) {
        Fail(1207, MB_ICONERROR, manager_->Failure());
        return 0;
    }
    quv::VersionCompare r;
    // -1 means the version file could not be read or parsed, and the manager has already set the
    // reason.
    if (manager_->CompareVersions(&r) == -1) {
        Fail(1207, MB_ICONERROR, manager_->Failure());
        return 0;
    }
    list_.DeleteAllItems();
    // Each call appends one row tagged with `data`. The selection and the description always go to
    // row 0, so with two rows the first stays selected and shown.
    auto add = [this](unsigned text, std::uintptr_t data) {
        const int i = list_.InsertItem(list_.GetItemCount(), QuvText(text));
        list_.SetItemData(i, data);
        list_.SetItemSelected(0, true);
        ShowDescription(list_.GetItemData(0));
    };
    // The tags match ShowDescription: 1 shows pcInfo and 3 shows upInfo. Tag 2 is never added
    // here.
    if (r.pc > 0) add(1203, 1);
    if (r.up > 0) add(1205, 3);
    // Nothing is newer: an information box, then IDOK without any download.
    if (list_.GetItemCount() == 0) {
        lastMessage_ = QuvText(1208);
        Box(m_hWnd, 1208, MB_ICONINFORMATION);
        EndDialog(IDOK);
        return 0;
    }
    animation_.ShowWindow(SW_HIDE);
    list_.ShowWindow(SW_SHOW);
    description_.ShowWindow(SW_SHOW);
    state_ = kOffered;
    status_.SetWindowText(QuvText(1201));
    next_.EnableWindow(TRUE);
    // Pending paints are pumped first, so the saved image shows the offered list.
    if (!g_scripted.screenshotDir.empty()) {
        PumpMessages();
        SaveWindowImage(m_hWnd, g_scripted.screenshotDir + "/updater.png");
    }
    AutoPress();
    return 0;
}

void CQuvUpdateDlg::ShowDescription(std::uintptr_t item)
{
    const auto& s = manager_->Server();
    // Any other tag shows an empty description.
    description_.SetWindowText(item == 1 ? s.pcInfo : item == 2 ? s.ueInfo : item == 3 ? s.upInfo : "");
}

void CQuvUpdateDlg::OnListSelection()
{
    const int sel = list_.GetNextItem(-1, LVNI_SELECTED);
    // Clearing the selection reports -1, and the shown description is then kept.
    if (sel >= 0) ShowDescription(list_.GetItemData(sel));
}

void CQuvUpdateDlg::OnNext()
{
    // First press. The file lists are set up, entries that lack a digest are refused, and the
    // first package download starts.
    if (state_ == kOffered) {
        status_.SetWindowText(QuvText(1209));
        next_.EnableWindow(FALSE);
        // Removes the version file and sets the cursor to the first entry, so the downloads begin
        // with the first package.
        manager_->ReadFileLists();
        // A single refused entry stops the update before any download starts.
        if (!manager_->RefusedWithoutDigest().empty()) {
            Fail(1227);
            return;
        }
        // 1 means the first download has started and progress is shown from 0 to 100. 0 means
        // there is no entry to fetch. Any other result means the entry's folder could not be made.
        switch (manager_->StartNextDownload(Notifier())) {
        case 1:
            progress_.SetRange32(0, 100);
            progress_.SetPos(0);
            progress_.ShowWindow(SW_SHOW);
            break;
        case 0: Fail(1214, MB_ICONERROR, {"update.reason.nopackage", ""}); break;
        default: Fail(1214, MB_ICONERROR, manager_->Failure()); break;
        }
        return;
    }
    // Second press, after every download is done. The main program is closed if it is running, and
    // then the install runs.
    if (state_ == kDownloaded) {
        next_.EnableWindow(FALSE);
        cancel_.EnableWindow(FALSE);
        // Without a main window id from the hand-over, no close commands can be sent, so the
        // install is not attempted.
        if (manager_->Params().mainWindow == 0) {
            Fail(1212, MB_ICONWARNING);
            return;
        }
        // Anything but IDOK from the close dialog ends the update without installing.
        if (CQuvUpdateManager::MainProgramRunning()) {
            CQuvCloseKovra close(manager_, this);
            if (close.DoModal() != IDOK) {
                EndDialog(IDCANCEL);
                return;
            }
        }
        status_.SetWindowText(QuvText(1210));
        // The status is repainted and the queue pumped so the new text shows before the install
        // blocks this thread.
        status_.UpdateWindow();
        PumpMessages();
        QuvInstallUi ui;
        // Yes/No question for the install: true only when the user picks Yes.
        ui.ask = [this](unsigned id) {
            return ShowMessageBox(m_hWnd, QuvText(id), QuvText(1217), MB_YESNO | MB_ICONQUESTION) == IDYES;
        };
        // Keeps the error's text as the final message before showing it.
        ui.error = [this](unsigned id) {
            lastMessage_ = QuvText(id);
            Box(m_hWnd, id, MB_ICONERROR);
        };
        // Install returns nonzero on success. On 0, the manager's failure supplies the reason.
        if (manager_->Install(ui)) {
            lastMessage_ = QuvText(1215);
            ShowMessageBox(m_hWnd, QuvText(1215), QuvText(1217), MB_OK);
            EndDialog(IDOK);
        } else {
            Fail(1214, MB_ICONERROR, manager_->Failure());
        }
    }
}

LRESULT CQuvUpdateDlg::OnUpdateProgress(WPARAM code, LPARAM count)
{
    switch (static_cast<int>(code)) {
    case DOWNLOAD_FILE_ERROR: Fail(1216, MB_ICONERROR, manager_->DownloadFailure(DOWNLOAD_FILE_ERROR)); break;
    case DOWNLOAD_CONNECT_ERROR: Fail(1206, MB_ICONERROR, manager_->DownloadFailure(DOWNLOAD_CONNECT_ERROR)); break;
    case DOWNLOAD_REQUEST_ERROR:
        // The same file again, after a pause; Cancel stops the repeats.
        if (!cancelled_) SetTimer(kRetryTimer, 1000);
        break;
    case DOWNLOAD_PROGRESS: {
        // Progress is the share of all bytes received, over the declared total of every package,
        // capped at 100. Example: with fileSizes 2,000,000 and total_ 500,000, the position is 25.
        // A total of 0 only steps the bar.
        const auto sizes = manager_->Server().fileSizes;
        total_ += count;
        if (sizes > 0)
            progress_.SetPos(static_cast<int>(std::min<std::int64_t>(100, total_ * 100 / sizes)));
        else
            progress_.StepIt();
        // The scripted cancel fires once: cancelAt_ is set to -1, and the posted IDCANCEL goes
        // through OnCancel.
        if (cancelAt_ >= 0 && total_ >= cancelAt_ && !cancelled_) {
            cancelAt_ = -1;
            PostMessage(WM_COMMAND, IDCANCEL, 0);
        }
        break;
    }
    case DOWNLOAD_CANCELLED: EndDialog(IDCANCEL); break;
    // After a cancel, a finished download only ends the dialog. Otherwise the next entry starts. 0
    // from StartNextDownload means every package is in, -1 that a folder failed, and 1 that the
    // next download is running.
    case DOWNLOAD_DONE:
        if (cancelled_) {
            EndDialog(IDCANCEL);
            break;
        }
        switch (manager_->StartNextDownload(Notifier())) {
        case 0:
            progress_.ShowWindow(SW_HIDE);
            progress_.SetPos(0);
            state_ = kDownloaded;
            status_.SetWindowText(QuvText(1202));
            next_.EnableWindow(TRUE);
            AutoPress();
            break;
        case -1: Fail(1214, MB_ICONERROR, manager_->Failure()); break;
        default: break;
        }
        break;
    // Sent by the manager's wrapper in place of DOWNLOAD_DONE after the file failed the digest
    // rule and was deleted.
    case CQuvUpdateManager::kDownloadDigestError:
        Fail(1226, MB_ICONERROR, manager_->DownloadFailure(CQuvUpdateManager::kDownloadDigestError));
        break;
    case DOWNLOAD_LIMIT_ERROR:
        // Too large or too slow: not repeated (a partial package stays for a later run).
        Fail(1218, MB_ICONERROR, manager_->DownloadFailure(DOWNLOAD_LIMIT_ERROR));
        break;
    // Any other event code gets only the plain text.
    default: Fail(1218); break;
    }
    return 0;
}

void CQuvUpdateDlg::OnCancel()
{
    // Cancel is disabled while the install runs, so Escape does nothing then.
    if (!cancel_.IsWindowEnabled()) return;
    // While packages are offered or downloading, cancelled_ keeps the retry timer and late DONE
    // events from going on. In the downloaded state the dialog simply ends.
    if (state_ == kOffered) {
        cancelled_ = true;
        progress_.ShowWindow(SW_HIDE);
        progress_.SetPos(0);
        KillTimer(kRetryTimer);
        manager_->CancelDownloads();  // sets the cancel event and joins the worker
    }
    EndDialog(IDCANCEL);
}
