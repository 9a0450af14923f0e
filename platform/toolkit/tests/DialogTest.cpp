/*
 * Tests of the window layer's dialogs, controls, property sheets and message boxes, run through Qt
 * in the test process. All tests but the language one call TestGui first, then build windows on
 * the test thread. DoModal blocks until its dialog ends, so modal tests install a shown hook
 * through HookGuard: the hook acts on the dialog once it is up, drives its controls and ends the
 * loop, and the checks after DoModal read what it returned and what data exchange wrote back.
 * PinDlg and Parent are shared fixtures: PinDlg exercises control handlers and data exchange, and
 * Parent records each WM_NOTIFY so the order of notifications can be compared.
 */
#include "App.h"
#include "Controls.h"
#include "Dialog.h"
#include "MessageBox.h"
#include "TestSupport.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPalette>
#include <QPointer>
#include <QTimer>

#include <gtest/gtest.h>

#include <thread>

namespace {

// Control ids of PinDlg; they differ from IDOK and IDCANCEL, which the OK and Cancel buttons use
// so that the dialog's own OK and Cancel handling applies to them.
constexpr int IDC_LABEL = 2510, IDC_PIN = 2511, IDC_REMEMBER = 2512, IDC_MODE = 2513, IDC_TRIES = 2514;

class PinDlg : public CDialog {
public:
    // The caption is set in the constructor, before any window exists, so it is in place when
    // DoModal makes the window.
    PinDlg() : CDialog(1014) { SetCaption("Unlock"); }
    CStatic label;
    CEdit pin, tries;
    CButton remember, ok, cancel;
    CComboBox mode;
    CString pinText;
    int rememberVal = 0;
    int modeIdx = -1;
    int triesVal = 3;
    int changes = 0;
    int modeChanges = 0;

protected:
    // Each control is made as a child of this dialog with its id, which is how GetDlgItem and
    // GetDlgItemText find it later.
    void BuildControls() override
    {
        label.Create("PIN:", WS_CHILD | WS_VISIBLE, CRect(5, 5, 60, 20), this, IDC_LABEL);
        pin.Create(WS_CHILD | WS_VISIBLE | ES_PASSWORD, CRect(65, 5, 200, 25), this, IDC_PIN);
        tries.Create(WS_CHILD | WS_VISIBLE, CRect(65, 30, 200, 50), this, IDC_TRIES);
        remember.Create("Remember", WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX, CRect(5, 55, 200, 75), this, IDC_REMEMBER);
        mode.Create(WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST, CRect(5, 80, 200, 100), this, IDC_MODE);
        ok.Create("OK", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, CRect(5, 120, 80, 140), this, IDOK);
        cancel.Create("Cancel", WS_CHILD | WS_VISIBLE, CRect(90, 120, 160, 140), this, IDCANCEL);
        // Every edit of the PIN runs this handler: "12" has two characters and leaves OK disabled,
        // while "1234" has four and enables it.
        MapControl(EN_CHANGE, IDC_PIN, [this] {
            ++changes;
            ok.EnableWindow(GetDlgItemText(IDC_PIN).size() >= 4);
        });
        // Counts selection changes that reach the dialog as CBN_SELCHANGE; the test expects
        // exactly one, from SelectByUser.
        MapControl(CBN_SELCHANGE, IDC_MODE, [this] { ++modeChanges; });
    }
    BOOL OnInitDialog() override
    {
        // The items are added before the base OnInitDialog runs, so that modeIdx 1 names an
        // existing item when the members are written into the controls; after that call the tries
        // edit reads "3".
        mode.AddString("TD");
        mode.AddString("GSM");
        modeIdx = 1;
        CDialog::OnInitDialog();
        // OK starts disabled because the PIN is still empty; the EN_CHANGE handler enables it
        // again later.
        ok.EnableWindow(FALSE);
        return TRUE;
    }
    // One routine serves both directions: at initialisation it fills the controls from the
    // members, and on OK it reads them back. The numeric DDX_Text fails on text such as "2x",
    // which keeps the dialog open and the member unchanged.
    void DoDataExchange(CDataExchange* pDX) override
    {
        DDX_Text(pDX, IDC_PIN, pinText);
        DDX_Check(pDX, IDC_REMEMBER, rememberVal);
        DDX_CBIndex(pDX, IDC_MODE, modeIdx);
        DDX_Text(pDX, IDC_TRIES, triesVal);
    }
};

// The shown hook is process-wide, so the guard clears it when the scope ends; otherwise a later
// DoModal in another test would run a stale lambda.
struct HookGuard {
    explicit HookGuard(CDialog::DialogHook h) { CDialog::SetShownHook(std::move(h)); }
    ~HookGuard() { CDialog::SetShownHook(nullptr); }
};

TEST(TkDialogs, ControlsByIdDriveAModalDialogToOk)
{
    TestGui();
    PinDlg dlg;
    // Runs once the modal dialog is up, inside DoModal's loop, and drives it as a user would.
    HookGuard g([](CDialog* d) {
        auto* p = static_cast<PinDlg*>(d);
        EXPECT_EQ(p->GetDlgItemText(IDC_LABEL), "PIN:");
        EXPECT_EQ(p->GetDlgItemText(IDC_TRIES), "3");  // OnInitDialog filled the controls
        auto* edit = dynamic_cast<CEdit*>(p->GetDlgItem(IDC_PIN));
        ASSERT_NE(edit, nullptr);
        edit->TypeText("12");
        EXPECT_FALSE(p->GetDlgItem(IDOK)->IsWindowEnabled());
        // Clicking a disabled OK must not end the dialog, so the modal loop is still running after
        // the click.
        static_cast<CButton*>(p->GetDlgItem(IDOK))->Click();  // disabled: nothing
        EXPECT_TRUE(p->IsModalRunning());
        edit->TypeText("1234");
        EXPECT_TRUE(p->GetDlgItem(IDOK)->IsWindowEnabled());
        static_cast<CButton*>(p->GetDlgItem(IDC_REMEMBER))->Click();
        // Selecting as a user raises CBN_SELCHANGE. The selection made during initialisation
        // raises none, which is why modeChanges ends at 1.
        static_cast<CComboBox*>(p->GetDlgItem(IDC_MODE))->SelectByUser(0);
        p->SetDlgItemText(IDC_TRIES, "2");
        // With OK enabled, this click runs data exchange and ends DoModal with IDOK.
        static_cast<CButton*>(p->GetDlgItem(IDOK))->Click();
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.pinText, "1234");
    EXPECT_EQ(dlg.rememberVal, 1);
    EXPECT_EQ(dlg.modeIdx, 0);
    EXPECT_EQ(dlg.triesVal, 2);
    EXPECT_EQ(dlg.modeChanges, 1);
    // Each TypeText raises at least one EN_CHANGE, so two calls give at least two changes.
    EXPECT_GE(dlg.changes, 2);
    EXPECT_EQ(dlg.m_hWnd, 0) << "the modal window is gone after DoModal";
}

TEST(TkDialogs, PostedCancelAndCloseEndTheModalLoop)
{
    TestGui();
    // Round 0 posts a Cancel button click and round 1 posts WM_CLOSE. Both are queued, so they run
    // in the modal loop after the hook returns, and both end it with IDCANCEL.
    for (UINT how : {0u, 1u}) {
        PinDlg dlg;
        HookGuard g([how](CDialog* d) {
            if (how == 0)
                d->PostMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            else
                d->PostMessage(WM_CLOSE);
        });
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    }
}

TEST(TkDialogs, EscapeCancelsAndAChildDialogLivesInsideItsParent)
{
    TestGui();
    {
        PinDlg dlg;
        HookGuard g([](CDialog* d) {
            auto* qd = qobject_cast<QDialog*>(d->GetWidget());
            ASSERT_NE(qd, nullptr);
            // Calling reject on the underlying QDialog stands in for the Escape key and must map
            // to IDCANCEL.
            qd->reject();  // what Escape does
        });
        EXPECT_EQ(dlg.DoModal(), IDCANCEL);
    }
    CWnd host;
    ASSERT_TRUE(host.Create("host", WS_OVERLAPPEDWINDOW, CRect(0, 0, 300, 300), nullptr));
    PinDlg panel;
    // Set before Create, so that the dialog is built embedded in its parent rather than as a
    // separate window.
    panel.SetChildDialog(true);
    ASSERT_TRUE(panel.Create(1014, &host));
    EXPECT_EQ(panel.GetParent(), &host);
    EXPECT_FALSE(panel.GetWidget()->isWindow());
    // Looking up an id on the host reaches controls that belong to the embedded panel.
    EXPECT_EQ(host.GetDlgItemText(IDC_LABEL), "PIN:") << "controls of the panel are found from the parent";
}

TEST(TkDialogs, BadNumberKeepsTheDialogOpenAndTheOldValue)
{
    TestGui();
    PinDlg dlg;
    bool stillOpen = false;
    HookGuard g([&](CDialog* d) {
        auto* p = static_cast<PinDlg*>(d);
        // The PIN is filled first so that only the tries field holds bad input.
        p->SetDlgItemText(IDC_PIN, "1234");
        p->SetDlgItemText(IDC_TRIES, "2x");
        // "2x" is not a number, so OnOK leaves the loop running with no result set (-1) and
        // triesVal still at 3.
        p->OnOK();
        stillOpen = p->IsModalRunning() && p->GetModalResult() == -1;
        EXPECT_EQ(p->triesVal, 3);
        // A negative number parses, so this second OnOK ends the dialog with IDOK and triesVal
        // becomes -1.
        p->SetDlgItemText(IDC_TRIES, "-1");
        p->OnOK();
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(dlg.triesVal, -1);
}

// A parent window that records every WM_NOTIFY it gets as (control id, code) in order of arrival.
// Only TCN_SELCHANGING gets selChangingAnswer as its result, where nonzero refuses the tab change;
// every other notification is answered with 0, and other messages go to CWnd.
class Parent : public CWnd {
public:
    std::vector<std::pair<UINT, UINT>> notes;  // (control, code)
    LRESULT selChangingAnswer = 0;
    LRESULT WindowProc(UINT m, WPARAM w, LPARAM l) override
    {
        if (m == WM_NOTIFY) {
            auto* h = reinterpret_cast<NMHDR*>(l);
            notes.emplace_back(static_cast<UINT>(h->idFrom), h->code);
            return h->code == TCN_SELCHANGING ? selChangingAnswer : 0;
        }
        return CWnd::WindowProc(m, w, l);
    }
};

TEST(TkControls, ComboListProgressAndTabBehaveLikeTheirClassicForms)
{
    TestGui();
    Parent p;
    ASSERT_TRUE(p.Create("p", WS_OVERLAPPEDWINDOW, CRect(0, 0, 300, 300), nullptr));

    CComboBox combo;
    ASSERT_TRUE(combo.Create(WS_CHILD | WS_VISIBLE | CBS_DROPDOWNLIST, CRect(0, 0, 100, 20), &p, 10));
    EXPECT_EQ(combo.GetCurSel(), CB_ERR);
    // Adding to an empty list returns index 0. Inserting "a" at 0 moves "b" to 1, and inserting at
    // 99, past the end, appends at index 2.
    EXPECT_EQ(combo.AddString("b"), 0);
    EXPECT_EQ(combo.InsertString(0, "a"), 0);
    EXPECT_EQ(combo.InsertString(99, "c"), 2);
    EXPECT_EQ(combo.GetCurSel(), CB_ERR) << "inserting selects nothing";
    // The search ignores case: "B" finds "b" at index 1. A start of -1 searches the whole list.
    EXPECT_EQ(combo.FindStringExact(-1, "B"), 1);
    EXPECT_EQ(combo.FindStringExact(-1, "zz"), CB_ERR);
    // An index past the end is refused with CB_ERR and leaves nothing selected.
    EXPECT_EQ(combo.SetCurSel(5), CB_ERR);
    EXPECT_EQ(combo.GetCurSel(), CB_ERR);
    combo.SetItemData(2, 77);
    EXPECT_EQ(combo.GetItemData(2), 77u);
    // DeleteString returns how many items remain: three minus one gives 2, with "b" now at index
    // 0.
    EXPECT_EQ(combo.DeleteString(0), 2);
    EXPECT_EQ(combo.GetLBText(0), "b");
    // An index out of range gives empty text, not an error.
    EXPECT_EQ(combo.GetLBText(9), "");

    CListCtrl list;
    ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE | LVS_REPORT, CRect(0, 30, 200, 130), &p, 11));
    list.InsertColumn(0, "APN", LVCFMT_LEFT, 80);
    list.InsertColumn(1, "Mode", LVCFMT_LEFT, 80);
    EXPECT_EQ(list.GetColumnCount(), 2);
    EXPECT_EQ(list.InsertItem(0, "cmnet"), 0);
    // Inserting at 5 into a one-row list appends at row 1. Row 2 does not exist, so setting its
    // text fails.
    EXPECT_EQ(list.InsertItem(5, "cmwap"), 1);
    EXPECT_TRUE(list.SetItemText(1, 1, "TD"));
    EXPECT_FALSE(list.SetItemText(2, 0, "x"));
    EXPECT_EQ(list.GetItemText(1, 1), "TD");
    EXPECT_EQ(list.GetSelectedCount(), 0);
    EXPECT_EQ(list.GetNextItem(-1, LVNI_SELECTED), -1);
    p.notes.clear();
    // A selection made in code still tells the parent: an LVN_ITEMCHANGED from control 11 must be
    // among the recorded notes.
    list.SetItemSelected(1, true);
    EXPECT_EQ(list.GetSelectedCount(), 1);
    EXPECT_EQ(list.GetNextItem(-1, LVNI_SELECTED), 1);
    EXPECT_EQ(list.GetSelectionMark(), 1);
    EXPECT_NE(std::find(p.notes.begin(), p.notes.end(), std::make_pair(11u, LVN_ITEMCHANGED)), p.notes.end());
    // Deleting row 0 moves "cmwap" up to row 0, and row 3 does not exist to delete.
    EXPECT_TRUE(list.DeleteItem(0));
    EXPECT_EQ(list.GetItemText(0, 0), "cmwap");
    EXPECT_FALSE(list.DeleteItem(3));

    CProgressCtrl bar;
    ASSERT_TRUE(bar.Create(WS_CHILD | WS_VISIBLE, CRect(0, 140, 200, 160), &p, 12));
    // The range is 0..30 with a step of 10. SetPos clamps: -5 becomes 0, 45 becomes 30, and 15 is
    // kept.
    bar.SetRange32(0, 30);
    bar.SetStep(10);
    struct Step {
        int setPos;
        int want;
    } steps[] = {{-5, 0}, {45, 30}, {15, 15}};
    for (auto s : steps) {
        bar.SetPos(s.setPos);
        EXPECT_EQ(bar.GetPos(), s.want) << s.setPos;
    }
    // From 15 a step gives 25. The next step would give 35, past 30, so it wraps round by the
    // range: 35 - 30 = 5.
    bar.StepIt();
    EXPECT_EQ(bar.GetPos(), 25);
    bar.StepIt();  // past the upper bound: wraps
    EXPECT_EQ(bar.GetPos(), 5);

    CTabCtrl tabs;
    ASSERT_TRUE(tabs.Create(WS_CHILD | WS_VISIBLE, CRect(0, 170, 300, 300), &p, 1000));
    CWnd page1, page2;
    ASSERT_TRUE(page1.Create(nullptr, WS_CHILD, CRect(), &p, 0));
    ASSERT_TRUE(page2.Create(nullptr, WS_CHILD, CRect(), &p, 0));
    // Inserting at 9 into a one-tab control appends at 1. A tab without a window is refused with
    // -1, and an added page is reparented to the tab control.
    EXPECT_EQ(tabs.InsertItem(0, "Dial", &page1, 0), 0);
    EXPECT_EQ(tabs.InsertItem(9, "SMS", &page2, 1), 1);
    EXPECT_EQ(tabs.InsertItem(0, "none", nullptr, 0), -1);
    EXPECT_EQ(tabs.GetItemWindow(1), &page2);
    EXPECT_EQ(page2.GetParent(), &tabs);
    EXPECT_TRUE(tabs.SetItemTooltip(1, "Messages"));
    EXPECT_EQ(tabs.GetItemTooltip(1), "Messages");
    EXPECT_EQ(tabs.GetCurSel(), 0);
    p.notes.clear();
    // The first SelectByUser is refused by the parent's TCN_SELCHANGING answer, so the tab stays
    // at 0. The second is allowed. That accounts for the expected notes: two TCN_SELCHANGING and
    // one TCN_SELCHANGE.
    p.selChangingAnswer = 1;  // refuses
    tabs.SelectByUser(1);
    EXPECT_EQ(tabs.GetCurSel(), 0);
    p.selChangingAnswer = 0;
    tabs.SelectByUser(1);
    EXPECT_EQ(tabs.GetCurSel(), 1);
    const std::vector<std::pair<UINT, UINT>> want{
        {1000u, TCN_SELCHANGING}, {1000u, TCN_SELCHANGING}, {1000u, TCN_SELCHANGE}};
    EXPECT_EQ(p.notes, want);
    p.notes.clear();
    tabs.SetCurSel(0);  // in code: no notifications
    EXPECT_TRUE(p.notes.empty());
    // The keyboard changes the tab as a click does, and says so.
    QKeyEvent next(QEvent::KeyPress, Qt::Key_Tab, Qt::ControlModifier);
    // Ctrl+Tab moves from tab 0 to tab 1; the only note the parent records for it is a single
    // TCN_SELCHANGE.
    QCoreApplication::sendEvent(tabs.GetWidget(), &next);
    EXPECT_EQ(tabs.GetCurSel(), 1);
    EXPECT_EQ(p.notes, (std::vector<std::pair<UINT, UINT>>{{1000u, TCN_SELCHANGE}}));
    tabs.SetCurSel(0);
    p.notes.clear();
    page1.DestroyWindow();  // a tab's window that goes away is never handed out
    // Destruction finishes through the message queue, so messages are pumped before the tabs are
    // checked.
    PumpMessages();
    for (int i = 0; i < tabs.GetItemCount(); ++i) EXPECT_NE(tabs.GetItemWindow(i), &page1);
    EXPECT_TRUE(tabs.DeleteItem(tabs.GetItemCount() - 1));
    // After the last tab is deleted, index 0 reports no window.
    EXPECT_EQ(tabs.GetItemWindow(0), nullptr);
}

// ---- property sheets ------------------------------------------------------------------------------
class Page : public CPropertyPage {
public:
    // A page that logs "<caption>:active", ":apply" and ":reset" into a shared vector, so a test
    // can check which pages were built and in what order. When refuse_ is set, OnApply refuses;
    // refuse_ is public so a test can flip it while the sheet is open.
    Page(const char* caption, std::vector<std::string>* log, bool refuse = false)
        : CPropertyPage(100), refuse_(refuse), log_(log), name_(caption)
    {
        SetCaption(caption);
    }
    BOOL OnSetActive() override
    {
        log_->push_back(name_ + ":active");
        return TRUE;
    }
    BOOL OnApply() override
    {
        log_->push_back(name_ + ":apply");
        return refuse_ ? FALSE : TRUE;
    }
    void OnReset() override { log_->push_back(name_ + ":reset"); }
    bool refuse_;

private:
    std::vector<std::string>* log_;
    std::string name_;
};

TEST(TkPropertySheets, PagesAreMadeWhenShownAndOnlyMadePagesApply)
{
    TestGui();
    std::vector<std::string> log;
    Page a("A", &log), b("B", &log), c("C", &log);
    CPropertySheet sheet("Options");
    sheet.AddPage(&a);
    sheet.AddPage(&b);
    sheet.AddPage(&c);
    // Adding a page that is already in the sheet is ignored, so the count stays at 3.
    sheet.AddPage(&a);  // twice: once
    EXPECT_EQ(sheet.GetPageCount(), 3);
    HookGuard g([&](CDialog*) {
        // Only the first page is built when the sheet shows. B has no window because it was never
        // shown.
        EXPECT_NE(a.m_hWnd, 0);
        EXPECT_EQ(b.m_hWnd, 0);
        sheet.SetActivePage(2);
        // Making C active builds and activates it. OK then applies only the built pages, A and C,
        // in order, and B logs nothing.
        sheet.PressButton(IDOK);
    });
    EXPECT_EQ(sheet.DoModal(), IDOK);
    const std::vector<std::string> want{"A:active", "C:active", "A:apply", "C:apply"};
    EXPECT_EQ(log, want);
    // The pages' windows are gone once the sheet has ended.
    EXPECT_EQ(a.m_hWnd, 0);
}

TEST(TkPropertySheets, ARefusingPageKeepsTheSheetOpenAndComesToTheFront)
{
    TestGui();
    std::vector<std::string> log;
    Page a("A", &log), b("B", &log, /*refuse=*/true);
    CPropertySheet sheet("Options");
    sheet.AddPage(&a);
    sheet.AddPage(&b);
    HookGuard g([&](CDialog*) {
        sheet.SetActivePage(1);
        sheet.SetActivePage(0);
        // B refuses its apply, so OK leaves the sheet open and brings B to the front even though A
        // was the active page.
        sheet.PressButton(IDOK);
        EXPECT_TRUE(sheet.IsModalRunning());
        EXPECT_EQ(sheet.GetActivePage(), &b);
        b.refuse_ = false;
        // Cancel ends the sheet with IDCANCEL and resets the pages; A's reset must be in the log.
        sheet.PressButton(IDCANCEL);
    });
    EXPECT_EQ(sheet.DoModal(), IDCANCEL);
    EXPECT_NE(std::find(log.begin(), log.end(), "A:reset"), log.end());
}

TEST(TkPropertySheets, PageObjectsServeASecondSheetAfresh)
{
    TestGui();
    std::vector<std::string> log;
    Page a("A", &log);
    // The same page object serves two sheets one after the other. Each round builds a new window
    // whose sheet is the current one, so A applies twice.
    for (int round = 0; round < 2; ++round) {
        CPropertySheet sheet("Options");
        sheet.AddPage(&a);
        HookGuard g([&](CDialog*) {
            EXPECT_NE(a.m_hWnd, 0);
            EXPECT_EQ(a.GetSheet(), &sheet);
            sheet.PressButton(IDOK);
        });
        EXPECT_EQ(sheet.DoModal(), IDOK);
    }
    EXPECT_EQ(std::count(log.begin(), log.end(), "A:apply"), 2);
}

TEST(TkPropertySheets, NavigatorGroupsListEachPageOnceAndOnlyPagesOfTheSheet)
{
    TestGui();
    std::vector<std::string> log;
    Page a("A", &log), b("B", &log), stranger("X", &log);
    CPropertySheet sheet("Options");
    // A sheet has no navigator until EnableNavigator is called.
    EXPECT_EQ(sheet.GetNavigator(), nullptr);
    sheet.EnableNavigator();
    sheet.AddPage(&a);
    sheet.AddPage(&b);
    auto* nav = sheet.GetNavigator();
    ASSERT_NE(nav, nullptr);
    // Duplicates, null and a page that is not in the sheet are dropped, leaving A and B. The first
    // group gets index 0.
    EXPECT_EQ(nav->AddGroup("Security", {&a, &b, &a, &stranger, nullptr}), 0);
    // A group left with no pages of the sheet is refused with -1 and is not added.
    EXPECT_EQ(nav->AddGroup("Empty", {&stranger}), -1);
    ASSERT_EQ(nav->GetGroups().size(), 1u);
    EXPECT_EQ(nav->GetGroups()[0].pages, (std::vector<CPropertyPage*>{&a, &b}));
}

// ---- message boxes ----------------------------------------------------------------------------------
TEST(TkMessageBoxes, TheHookAnswersOnAnyThread)
{
    TestGui();
    std::vector<MessageBoxRequest> seen;
    std::mutex mu;
    // Records each request and answers IDCANCEL for OK/Cancel boxes and IDOK for the rest. The
    // mutex guards the vector because the second call runs on another thread.
    SetMessageBoxHook([&](const MessageBoxRequest& r) {
        std::lock_guard<std::mutex> lk(mu);
        seen.push_back(r);
        return (r.type & MB_TYPEMASK) == MB_OKCANCEL ? IDCANCEL : IDOK;
    });
    // The parent is passed through as a raw handle; 42 needs no real window, and the hook sees it
    // unchanged.
    EXPECT_EQ(ShowMessageBox(42, "Delete?", "Information", MB_OKCANCEL | MB_ICONQUESTION), IDCANCEL);
    int fromThread = 0;
    std::thread([&] {
        fromThread = ShowMessageBox(0, "Program is running!", "Information", MB_ICONINFORMATION);
    }).join();
    EXPECT_EQ(fromThread, IDOK);
    // The hook is cleared so later tests get the script or a real box.
    SetMessageBoxHook(nullptr);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].parent, 42);
    EXPECT_EQ(seen[0].text, "Delete?");
    EXPECT_EQ(seen[0].caption, "Information");
    EXPECT_EQ(seen[0].type, MB_OKCANCEL | MB_ICONQUESTION);
    EXPECT_EQ(seen[1].type, MB_ICONINFORMATION);
}

}  // namespace

// The answering library that tests preload into whole programs
// (MessageBoxScript.cpp); linked into this test, so the window layer finds it.
extern "C" int kovra_answer_message_box(const char* caption, const char* text, unsigned type);

namespace {
TEST(TkMessageBoxes, WithoutAHookThePreloadedScriptLogsAndAnswers)
{
    TestGui();
    // Without a log named, the script leaves the box to be shown.
    ::unsetenv("KOVRA_MESSAGEBOX_LOG");
    // With no log named, the script returns 0, which leaves the box to be shown.
    EXPECT_EQ(kovra_answer_message_box("Information", "text", MB_OK), 0);
    const std::string log = PrivateRuntimeDir() + "/boxes.log";
    // The old log is removed so the line count starts from zero.
    std::remove(log.c_str());
    ::setenv("KOVRA_MESSAGEBOX_LOG", log.c_str(), 1);
    ::unsetenv("KOVRA_MESSAGEBOX_ANSWER");
    struct Case {
        UINT type;
        int want;
    } cases[] = {{MB_OK | MB_ICONINFORMATION, IDOK}, {MB_YESNO, IDYES}, {MB_RETRYCANCEL, IDRETRY}};
    // With a log but no answer named, each box gets the first button of its type: IDOK, IDYES and
    // IDRETRY.
    for (auto c : cases) EXPECT_EQ(ShowMessageBox(0, "Program is running!\nnow", "Information", c.type), c.want);
    ::setenv("KOVRA_MESSAGEBOX_ANSWER", "2", 1);
    // With the answer set to "2", this OK/Cancel box yields IDCANCEL.
    EXPECT_EQ(ShowMessageBox(0, "Delete?", "Information", MB_OKCANCEL), IDCANCEL);
    ::unsetenv("KOVRA_MESSAGEBOX_LOG");
    ::unsetenv("KOVRA_MESSAGEBOX_ANSWER");
    FILE* f = std::fopen(log.c_str(), "r");
    ASSERT_TRUE(f);
    char line[256];
    ASSERT_TRUE(std::fgets(line, sizeof(line), f));
    // Each line is caption, tab, text with its newline written as the two characters backslash and
    // n, tab, then the type as a decimal number: MB_OK | MB_ICONINFORMATION is 0 + 64.
    EXPECT_STREQ(line, "Information\tProgram is running!\\nnow\t64\n");
    int lines = 1;
    while (std::fgets(line, sizeof(line), f)) ++lines;
    std::fclose(f);
    // One line per box shown while the log was named: three cases plus one.
    EXPECT_EQ(lines, 4);
}

// The program may be told to end while a box shows: its owner window goes
// (with the window's own child widgets), the box closes as if dismissed, and
// the caller carries on with the answer of a box closed without a button.
TEST(TkMessageBoxes, ABoxWhoseOwnerIsDestroyedClosesAsDismissed)
{
    TestGui();
    ::unsetenv("KOVRA_MESSAGEBOX_LOG");
    struct Case {
        UINT type;
        int want;
    } cases[] = {{MB_OK | MB_ICONINFORMATION, IDOK}, {MB_OKCANCEL | MB_ICONQUESTION, IDCANCEL}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        CWnd owner;
        ASSERT_TRUE(owner.Create("owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, CRect(0, 0, 200, 100), nullptr));
        bool shown = false;
        // Once the box shows, its owner is destroyed as the program's exit does.
        QTimer poll;
        // Polls every 10 ms until a QMessageBox is the active modal widget, then stops polling and
        // destroys its owner while the box is up.
        QObject::connect(&poll, &QTimer::timeout, [&] {
            if (!qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) return;
            shown = true;
            poll.stop();
            owner.DestroyWindow();
        });
        poll.start(10);
        // The answer of a box closed without a button: IDOK for an OK box, IDCANCEL for an
        // OK/Cancel box.
        EXPECT_EQ(ShowMessageBox(owner.m_hWnd, "Config.ini was not read", "Information", c.type), c.want);
        EXPECT_TRUE(shown);
        EXPECT_EQ(owner.m_hWnd, 0);
        // Pumping lets the closed box go, so that no modal widget remains.
        PumpMessages();
        EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    }
}

// A quit that comes while a box shows before the program's loop runs (a box
// of the start-up): the box closes, no further box or dialog comes up, and the
// program's loop ends at once with the quit's code instead of waiting for
// another.
TEST(TkMessageBoxes, AQuitTakenByABoxEndsTheProgramsLoopToo)
{
    TestGui();
    ::unsetenv("KOVRA_MESSAGEBOX_LOG");
    CWinApp app("test");
    int shown = 0;
    // The first box may still be up at the next tick while the quit closes it:
    // only another box or dialog counts as a second one.
    QPointer<QWidget> first;
    QTimer poll;
    // The first new modal widget posts a quit with code 3. Any later one is closed, which would
    // keep the test from hanging, and is counted so the test fails.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || modal == first) return;
        if (++shown == 1) {
            first = modal;
            PostQuitMessage(3);
        } else {
            modal->close();  // a box or dialog that should not have come up
        }
    });
    poll.start(10);
    EXPECT_EQ(ShowMessageBox(0, "Config.ini was not read", "Information", MB_ICONINFORMATION), IDOK);
    // After the quit, a further box returns the dismissed answer without showing, and a dialog's
    // DoModal returns -1 without showing.
    EXPECT_EQ(ShowMessageBox(0, "Delete?", "Information", MB_OKCANCEL), IDCANCEL);
    PinDlg dlg;
    EXPECT_EQ(dlg.DoModal(), -1);
    EXPECT_EQ(shown, 1);
    // Were the loop to wait, this would end it with another code.
    QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });
    // Run returns the quit's code 3 at once. The five-second exit with 99 only ends a loop that
    // waited instead.
    EXPECT_EQ(app.Run(), 3);
    poll.stop();
}
}  // namespace

namespace {

TEST(TkControls, SpinPressesAskTheParentAndStayInRange)
{
    TestGui();
    Parent p;
    ASSERT_TRUE(p.Create("p", WS_OVERLAPPEDWINDOW, CRect(0, 0, 100, 100), nullptr));
    CSpinButtonCtrl spin;
    ASSERT_TRUE(spin.Create(WS_CHILD | WS_VISIBLE, CRect(0, 0, 16, 24), &p, 1008));
    spin.SetRange32(0, 2);
    spin.SetPos(1);
    // The range is 0..2 and the position starts at 1: pressing up gives 2, and pressing up again
    // at the top stays at 2.
    spin.Press(+1);
    EXPECT_EQ(spin.GetPos(), 2);
    spin.Press(+1);  // at the top: stays
    EXPECT_EQ(spin.GetPos(), 2);
    // Parent answers selChangingAnswer only to TCN_SELCHANGING and gives UDN_DELTAPOS 0, so this
    // press is not refused and goes from 2 to 1.
    p.selChangingAnswer = 1;  // not asked for UDN_DELTAPOS
    spin.Press(-1);
    EXPECT_EQ(spin.GetPos(), 1);
    // Each of the three presses notified the parent, including the one at the top that did not
    // move.
    EXPECT_EQ(p.notes.size(), 3u);
    EXPECT_EQ(p.notes[0], std::make_pair(1008u, UDN_DELTAPOS));
    spin.SetRange32(10, 20);
    // The old position 1 lies below the new range 10..20, so it is clamped up to 10.
    EXPECT_EQ(spin.GetPos(), 10) << "a new range clamps the position";
}

TEST(TkControls, AnimatedPictureLoadsAGifAndPlays)
{
    TestGui();
    const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xFF,
                                 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x21, 0xF9, 0x04, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x2C,
                                 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00,
                                 0x21, 0xF9, 0x04, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01,
                                 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3B};
    CWnd host;
    ASSERT_TRUE(host.Create("h", WS_OVERLAPPEDWINDOW, CRect(0, 0, 50, 50), nullptr));
    CPictureEx pic;
    ASSERT_TRUE(pic.Create("", WS_CHILD | WS_VISIBLE, CRect(0, 0, 20, 20), &host, 1012));
    // Drawing with nothing loaded fails, and four arbitrary octets are not a picture, so loading
    // them fails too.
    EXPECT_FALSE(pic.Draw()) << "nothing loaded";
    const unsigned char junk[] = {1, 2, 3, 4};
    EXPECT_FALSE(pic.Load(junk, sizeof(junk)));
    // After the animation loads it draws and plays, and Stop ends the playing.
    ASSERT_TRUE(pic.Load(gif, sizeof(gif)));
    EXPECT_TRUE(pic.Draw());
    EXPECT_TRUE(pic.IsPlaying());
    pic.Stop();
    EXPECT_FALSE(pic.IsPlaying());
}

}  // namespace

namespace {
TEST(TkMessageBoxes, StandardButtonsFollowTheUserLanguage)
{
    struct Case {
        const char* lcAll;
        const char* lang;
        int id;
        const char* text;
    } cases[] = {
        {"", "zh_CN.UTF-8", IDOK, "确定"},
        {"", "en_US.UTF-8", IDOK, "OK"},
        {"en_GB.UTF-8", "zh_CN.UTF-8", IDCANCEL, "Cancel"},  // LC_ALL first
        {"zh_TW", "C", IDCANCEL, "取消"},
        {"", "", ID_APPLY_NOW, "Apply"},
    };
    // The old values are copied into strings because setenv may invalidate the pointers that
    // getenv returned.
    const char* oldAll = std::getenv("LC_ALL");
    const char* oldLang = std::getenv("LANG");
    const std::string keepAll = oldAll ? oldAll : "", keepLang = oldLang ? oldLang : "";
    ::unsetenv("LC_MESSAGES");
    for (const auto& c : cases) {
        ::setenv("LC_ALL", c.lcAll, 1);
        ::setenv("LANG", c.lang, 1);
        // LC_ALL wins over LANG when both are set, and with both empty the text is the English
        // one.
        EXPECT_EQ(StandardButtonText(c.id), c.text) << c.lcAll << "/" << c.lang;
    }
    // Restores both variables as they were, unsetting any that were absent.
    if (oldAll)
        ::setenv("LC_ALL", keepAll.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
    if (oldLang)
        ::setenv("LANG", keepLang.c_str(), 1);
    else
        ::unsetenv("LANG");
}
}  // namespace

namespace {

// An embedded dialog with an edit and, when withDefault is true, a default button with id 1005.
// WindowProc records commands from 1005 and IDOK and swallows them, so nothing closes.
class EnterPage : public CDialog {
public:
    explicit EnterPage(bool withDefault) : CDialog(1000), withDefault_(withDefault) { SetChildDialog(true); }
    CEdit pin;
    CButton check;
    std::vector<std::pair<int, int>> cmds;  // (id, code)

protected:
    void BuildControls() override
    {
        pin.Create(WS_CHILD | WS_VISIBLE, CRect(0, 0, 80, 20), this, 1003);
        if (withDefault_)
            check.Create("Check", WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, CRect(0, 30, 80, 50), this, 1005);
    }
    LRESULT WindowProc(UINT m, WPARAM w, LPARAM l) override
    {
        if (m == WM_COMMAND && (LOWORD(w) == 1005 || LOWORD(w) == IDOK)) {
            cmds.emplace_back(LOWORD(w), HIWORD(w));
            return 0;
        }
        return CDialog::WindowProc(m, w, l);
    }

private:
    bool withDefault_;
};

TEST(TkDialogs, EnterInAnEditPressesTheDialogsDefaultButton)
{
    TestGui();
    CWnd view;
    ASSERT_TRUE(view.Create("view", WS_OVERLAPPEDWINDOW, CRect(0, 0, 200, 200), nullptr));
    EnterPage withDefault(true), plain(false);
    ASSERT_TRUE(withDefault.Create(1000, &view));
    ASSERT_TRUE(plain.Create(1000, &view));

    withDefault.pin.PressEnter();
    // Enter in the edit clicks the default button, which arrives as BN_CLICKED from 1005.
    EXPECT_EQ(withDefault.cmds, (std::vector<std::pair<int, int>>{{1005, BN_CLICKED}}));
    // The real key does the same.
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QCoreApplication::sendEvent(withDefault.pin.GetWidget(), &enter);
    EXPECT_EQ(withDefault.cmds.size(), 2u);
    withDefault.check.EnableWindow(FALSE);
    // A disabled default button takes no Enter. No IDOK is recorded either, so Enter does not fall
    // back to OK.
    withDefault.pin.PressEnter();  // a disabled default button: nothing
    EXPECT_EQ(withDefault.cmds.size(), 2u);

    plain.pin.PressEnter();
    // Without a default button, Enter sends IDOK.
    EXPECT_EQ(plain.cmds, (std::vector<std::pair<int, int>>{{IDOK, BN_CLICKED}}));
}

class EditPage : public CPropertyPage {
public:
    EditPage() : CPropertyPage(1031) { SetCaption("SMS"); }
    CEdit centre;

protected:
    void BuildControls() override { centre.Create(WS_CHILD | WS_VISIBLE, CRect(0, 0, 80, 20), this, 1001); }
};

TEST(TkPropertySheets, EnterOnAPageGoesToTheSheetsOk)
{
    TestGui();
    EditPage page;
    CPropertySheet sheet("Options");
    sheet.AddPage(&page);
    // Enter in an edit on a page ends the whole sheet with IDOK.
    HookGuard g([&](CDialog*) { page.centre.PressEnter(); });
    EXPECT_EQ(sheet.DoModal(), IDOK);
}

}  // namespace

namespace {

TEST(TkDialogs, NumberEditTakesAsciiDigitsOnlyTypedOrPasted)
{
    TestGui();
    CWnd host;
    ASSERT_TRUE(host.Create("host", WS_OVERLAPPEDWINDOW, CRect(0, 0, 200, 100), nullptr));
    CEdit pin;
    // ES_NUMBER keeps only ASCII digits and drops every other character, including other scripts'
    // digits.
    ASSERT_TRUE(pin.Create(WS_CHILD | WS_VISIBLE | ES_NUMBER | ES_PASSWORD, CRect(0, 0, 80, 20), &host, 1004));
    auto* edit = qobject_cast<QLineEdit*>(pin.GetWidget());
    ASSERT_NE(edit, nullptr);
    struct Case {
        const char* typed;
        const char* kept;
    } cases[] = {
        {"1234", "1234"},
        {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94", ""},  // full-width 1234
        {"\xD9\xA1\xD9\xA2", ""},                                  // Arabic-Indic 12
        {"1\xEF\xBC\x92"
         "3a4",
         "134"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kept);
        edit->clear();
        // Mixed input keeps its ASCII digits in order and drops the rest: the last case keeps 1, 3
        // and 4.
        edit->insert(QString::fromUtf8(c.typed));  // what typing and pasting go through
        EXPECT_EQ(pin.GetWindowText(), c.kept);
    }
    // Pasted from the clipboard.
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        clipboard->setText(
            QString::fromUtf8("5\xEF\xBC\x96"
                              "7"));
        // The paste is tested only when the platform's clipboard really holds the text. The
        // expected "57" keeps just the ASCII digits.
        if (clipboard->text() == QString::fromUtf8("5\xEF\xBC\x96"
                                                   "7")) {
            edit->clear();
            edit->paste();
            EXPECT_EQ(pin.GetWindowText(), "57");
        }
    }
}

TEST(TkDialogs, DialogsOpenCentredOverTheirOwner)
{
    TestGui();
    const CRect work = GetDesktopWorkArea();
    CWnd frame;
    // The owner lies inside the work area, so centring it needs no clamping.
    const CRect placed(work.left + 40, work.top + 20, work.left + 300, work.top + 520);
    ASSERT_TRUE(frame.Create("frame", WS_OVERLAPPEDWINDOW, placed, nullptr));
    frame.ShowWindow(SW_SHOW);
    CDialog dlg(1234, &frame);
    dlg.SetInitialSize(200, 100);
    CRect shown;
    HookGuard g([&](CDialog* d) {
        d->GetWindowRect(&shown);
        d->EndDialog(IDOK);
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    CRect owner;
    frame.GetWindowRect(&owner);
    EXPECT_EQ(shown.Width(), 200);
    // The centres are compared within 1 pixel because halving the odd sums rounds.
    EXPECT_NEAR((shown.left + shown.right) / 2, (owner.left + owner.right) / 2, 1);
    EXPECT_NEAR((shown.top + shown.bottom) / 2, (owner.top + owner.bottom) / 2, 1);

    // Without an owner: the middle of the work area, never off its corner.
    CDialog lone(1235, nullptr);
    lone.SetInitialSize(200, 100);
    EXPECT_EQ(lone.DoModal(), IDOK);
    EXPECT_NEAR((shown.left + shown.right) / 2, (work.left + work.right) / 2, 1);
    EXPECT_NEAR((shown.top + shown.bottom) / 2, (work.top + work.bottom) / 2, 1);
}

// A dialog over an owner that lies partly off the screen, and one larger than
// the screen, open whole on the screen's work area.
TEST(TkDialogs, DialogsOpenWholeOnTheScreen)
{
    TestGui();
    const CRect work = GetDesktopWorkArea();
    CWnd frame;
    // The owner reaches past the bottom-right of the work area, so a dialog centred on it would
    // lie partly off the screen.
    ASSERT_TRUE(frame.Create("frame", WS_OVERLAPPEDWINDOW,
                             CRect(work.right - 60, work.bottom - 80, work.right + 200, work.bottom + 420), nullptr));
    frame.ShowWindow(SW_SHOW);
    struct Case {
        CSize size;
        CSize want;
    } cases[] = {
        {CSize(200, 100), CSize(200, 100)},
        {CSize(work.Width() + 100, work.Height() + 50), CSize(work.Width(), work.Height())},
    };
    for (const Case& c : cases) {
        CDialog dlg(1236, &frame);
        dlg.SetInitialSize(c.size.cx, c.size.cy);
        CRect shown;
        HookGuard g([&](CDialog* d) {
            d->GetWindowRect(&shown);
            d->EndDialog(IDOK);
        });
        EXPECT_EQ(dlg.DoModal(), IDOK);
        EXPECT_EQ(shown.Size(), c.want);
        EXPECT_GE(shown.left, work.left);
        EXPECT_GE(shown.top, work.top);
        EXPECT_LE(shown.right, work.right);
        EXPECT_LE(shown.bottom, work.bottom);
    }
    // The pure rule, with room for a title bar.
    EXPECT_EQ(FitRectInside(CRect(900, 700, 1160, 1200), CRect(0, 0, 1024, 768), CSize(0, 30)),
              CRect(764, 238, 1024, 738));
    // A 150 by 100 rect above and left of the bounds moves to the bounds' corner (10, 10) and
    // keeps its size.
    EXPECT_EQ(FitRectInside(CRect(-50, -20, 100, 80), CRect(10, 10, 1024, 768)), CRect(10, 10, 160, 110));
}

// A selected row keeps the full selection colour while its list is not
// focused, also after the application's palette (a skin) changed.
TEST(TkControls, ListSelectionKeepsItsColourWithoutFocus)
{
    TestGui();
    CWnd frame;
    ASSERT_TRUE(frame.Create("frame", WS_OVERLAPPEDWINDOW, CRect(10, 10, 300, 300), nullptr));
    CListCtrl list;
    ASSERT_TRUE(list.Create(WS_CHILD | WS_VISIBLE | LVS_REPORT | LVS_SINGLESEL, CRect(0, 0, 200, 200), &frame, 1));
    list.InsertColumn(0, "", 0, 180);
    list.InsertItem(0, "Halcyra");
    frame.ShowWindow(SW_SHOW);
    const QPalette old = QGuiApplication::palette();
    // The inactive highlight is set to grey each time; the list must still show the active
    // highlight in both groups.
    for (const QColor& highlight : {QColor("#2a64b4"), QColor("#6f7f93")}) {
        QPalette app = old;
        app.setColor(QPalette::Active, QPalette::Highlight, highlight);
        app.setColor(QPalette::Inactive, QPalette::Highlight, QColor("#dddddd"));
        QApplication::setPalette(app);
        // Pumping lets the palette change reach the list before it is checked.
        PumpMessages();
        const QPalette pal = list.GetWidget()->palette();
        EXPECT_EQ(pal.color(QPalette::Active, QPalette::Highlight), highlight);
        EXPECT_EQ(pal.color(QPalette::Inactive, QPalette::Highlight), highlight);
    }
    // The original palette is put back for later tests.
    QApplication::setPalette(old);
}

}  // namespace
