/*
 * Tests the PIN pages: first a table test of the attempts parser, then fixture tests that run the
 * Check PIN and Change PIN pages in a sheet against a FakeLine. The fixture binds one assistor and
 * both pages to the fake line, as the plug-in does. Each test reads the requests a page sent with
 * fake.Take() and feeds answers or reports back through Answer and Report, which also let the page
 * settle. Dialogs that a page opens reach OnDialog. It records and closes information boxes, and
 * hands every other dialog to the next step queued by EnterPin or EnterPuk. That step has to be
 * queued before the action that opens the dialog.
 */
#include "PinPages.h"

#include "Config.h"
#include "KovraStrings.h"
#include "OptionTestSupport.h"
#include "UsimAssistor.h"

#include <gtest/gtest.h>

#include <deque>

using namespace optest;
using L = PhoneLine;

namespace {

// Every case starts from counts of 7, so the table shows that a failed parse and the slots a short
// answer leaves out are set to 0, not kept. The "99999999999" case shows an overlong counter
// clamped to 99, and "2" shows one counter filling only the PIN slot.
TEST(ParseRemainCounts, Table)
{
    struct Case {
        const char* text;
        std::array<int, 4> counts;  // PIN, PIN2, PUK, PUK2
        bool ok;
    } cases[] = {
        {"0,3,9,10", {0, 3, 9, 10}, true},
        {"^DRAP:0,3,9,10", {0, 3, 9, 10}, true},
        {"^DRAP: 0,3,9,10", {0, 3, 9, 10}, true},
        {"   0,3,9,10", {0, 3, 9, 10}, true},
        {"3, 3, 10, 10", {3, 3, 10, 10}, true},
        {"3,3,10,10\r\n", {3, 3, 10, 10}, true},     // a line end after the fourth counter
        {"3,3,10,10,7,8", {3, 3, 10, 10}, true},     // at most four counters
        {"99999999999,1,2,3", {99, 1, 2, 3}, true},  // clamped
        {"2", {2, 0, 0, 0}, true},
        {"ERROR", {0, 0, 0, 0}, false},
        {"", {0, 0, 0, 0}, false},
        {"+CME ERROR: 10", {0, 0, 0, 0}, false},
    };
    for (const auto& c : cases) {
        std::array<int, 4> counts{7, 7, 7, 7};
        EXPECT_EQ(pinvara::ParseRemainCounts(counts, c.text), c.ok) << c.text;
        EXPECT_EQ(counts, c.counts) << c.text;
    }
    // StoreRemainCounts takes the counters in the order PIN, PIN2, PUK, PUK2, and a PIN count of 0
    // makes the PIN blocked and unusable.
    CSimStatus status;
    pinvara::StoreRemainCounts(status, {0, 3, 9, 10});
    EXPECT_EQ(status.GetPinAttempts(), 0);
    EXPECT_EQ(status.GetPin2Attempts(), 3);
    EXPECT_EQ(status.GetPukAttempts(), 9);
    EXPECT_EQ(status.GetPuk2Attempts(), 10);
    EXPECT_TRUE(status.IsPinBlocked());
    EXPECT_FALSE(status.IsPinUsable());
}

class PinPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        Gui();
        // English is selected because the expectations compare against the English texts.
        kovra::res::SetLanguage(kovra::res::Language::English);
        // A real INI config in the temp folder lets the tests read back the startup-PIN choice
        // that the Check PIN page stores on OK.
        config = std::make_unique<CConfig>(CConfig::CONFIG_TYPE_INI, TempFolder() + "/Config.ini");
        check = std::make_unique<CCheckPinDlg>(config.get());
        change = std::make_unique<CChangePinDlg>(config.get());
        assistor.SetPhoneLine(fake.line());
        for (CPinPageBase* p : std::initializer_list<CPinPageBase*>{check.get(), change.get()}) {
            p->SetAssistor(&assistor);
            p->SetPhoneLine(fake.line());
        }
    }
    void TearDown() override
    {
        // The pages are destroyed before the assistor drops the line, the reverse of the order
        // SetUp builds them in.
        check.reset();
        change.reset();
        assistor.ResetPhoneLine();
    }

    // The dialogs the pages open: information texts are recorded and closed,
    // the others are handed to the next scripted step.
    void OnDialog(CDialog* d)
    {
        // Information boxes are closed at once through WM_MESSAGEDLG_CLOSE and do not count in
        // dialogsShown, so that counter only sees entry and unblock dialogs.
        if (auto* m = dynamic_cast<CMessageDlg*>(d)) {
            infos.push_back(m->GetText());
            EXPECT_EQ(m->GetWindowText(), "Information");
            m->SendMessage(WM_MESSAGEDLG_CLOSE);
            return;
        }
        ++dialogsShown;
        // A dialog with no queued step fails the test and names its template id.
        ASSERT_FALSE(steps.empty()) << "unexpected dialog " << d->GetTemplateId();
        auto step = std::move(steps.front());
        steps.pop_front();
        step(d);
    }
    // Puts the page alone in a sheet, runs the script while the sheet is up, and returns the
    // sheet's result.
    std::intptr_t Run(CPropertyPage* page, const std::function<void(CPropertySheet&)>& script)
    {
        return RunSheet({page}, script, [this](CDialog* d) { OnDialog(d); });
    }
    void EnterPin(const std::string& pin)
    {
        // The PIN is captured by value because the step runs later, when the page opens its entry
        // dialog.
        steps.push_back([pin](CDialog* d) {
            auto* dlg = dynamic_cast<CInputCheckPinDlg*>(d);
            ASSERT_NE(dlg, nullptr);
            dlg->m_pin.TypeText(pin);
            dlg->OnOK();
        });
    }
    void EnterPuk(const std::string& puk, const std::string& pin)
    {
        steps.push_back([puk, pin](CDialog* d) {
            auto* dlg = dynamic_cast<CUnlockPinDlg*>(d);
            ASSERT_NE(dlg, nullptr);
            dlg->m_puk.TypeText(puk);
            dlg->m_pin.TypeText(pin);
            // The new PIN goes into both fields so the unblock dialog's match check passes.
            dlg->m_confirm.TypeText(pin);
            dlg->OnOK();
        });
    }
    // Plays an answer and lets the page handle it.
    void Answer(L::QueryType type, const std::string& text)
    {
        fake.Answer(type, text);
        Settle();
    }
    void Report(L::QueryType type, const std::string& text)
    {
        fake.Report(type, text);
        Settle();
    }
    // Activation of the Check PIN page up to a known lock state.
    void ShowCheckPage(const std::string& attempts, const std::string& lock)
    {
        // Activation sends exactly one attempts query and keeps Open disabled. The attempts answer
        // makes the page ask the lock state, and only the lock answer enables Open and marks the
        // lock state as known.
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::PinAttempts)}));
        EXPECT_FALSE(check->m_open.IsWindowEnabled());
        Answer(L::PinAttempts, attempts);
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::LockSC)}));
        Answer(L::LockSC, lock);
        EXPECT_TRUE(check->m_open.IsWindowEnabled());
        EXPECT_TRUE(check->IsLockStateKnown());
    }

    FakeLine fake;
    CUsimAssistor assistor;
    std::unique_ptr<CConfig> config;
    std::unique_ptr<CCheckPinDlg> check;
    std::unique_ptr<CChangePinDlg> change;
    std::deque<std::function<void(CDialog*)>> steps;
    std::vector<std::string> infos;
    int dialogsShown = 0;
};

TEST_F(PinPages, LockOnThenOffAndApplyStoresTheChoice)
{
    Run(check.get(), [&](CPropertySheet& sheet) {
        // A lock state of "0" means the lock is off, which leaves the Close radio checked.
        ShowCheckPage("^DRAP: 3,3,10,10", "0");
        EXPECT_EQ(check->m_close.GetCheck(), 1);
        EnterPin("1234");
        check->m_open.Click();
        // Clicking Open first asks the attempts again, and only then sends the lock change with 1
        // (on) and the entered PIN.
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::PinAttempts)}));
        Answer(L::PinAttempts, "3,3,10,10");
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Modify(L::LockSC, "1,\"1234\"")}));
        Report(L::LockSC, "OK");
        EXPECT_EQ(infos, (std::vector<std::string>{"Configure successfully!"}));
        EXPECT_EQ(check->GetRadio(), CCheckPinDlg::RADIO_OPEN);
        EXPECT_EQ(check->m_open.GetCheck(), 1);
        sheet.PressButton(IDOK);
    });
    // OK stores the radio choice, so the startup PIN becomes 1.
    EXPECT_EQ(config->GetStartupPin(), 1);

    infos.clear();
    Run(check.get(), [&](CPropertySheet& sheet) {
        ShowCheckPage("3,3,10,10", "1");
        EXPECT_EQ(check->m_open.GetCheck(), 1);
        EnterPin("1234");
        check->m_close.Click();
        Answer(L::PinAttempts, "3,3,10,10");
        // The click's attempts query was not taken before the answer, so it shows up here together
        // with the lock change that has 0 (off).
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::PinAttempts), Modify(L::LockSC, "0,\"1234\"")}));
        Report(L::LockSC, "OK");
        EXPECT_EQ(check->GetRadio(), CCheckPinDlg::RADIO_CLOSE);
        sheet.PressButton(IDOK);
    });
    EXPECT_EQ(infos, (std::vector<std::string>{"Configure successfully!"}));
    EXPECT_EQ(config->GetStartupPin(), 0);
}

TEST_F(PinPages, WrongPinWithThreeLeftAsksAgainAndWithOneLeftLeadsToUnblock)
{
    Run(check.get(), [&](CPropertySheet& sheet) {
        ShowCheckPage("3,3,10,10", "0");
        EnterPin("1111");
        check->m_open.Click();
        Answer(L::PinAttempts, "3,3,10,10");
        // Drops the lock change sent with the first wrong PIN, which this test does not compare.
        fake.Clear();
        // Queued before the failure report, because the report reopens the entry dialog while
        // Report runs.
        EnterPin("2222");  // the entry dialog opens again
        Report(L::LockSC, "+CME ERROR: 16");
        // The remaining count 2 comes from the 3 attempts known before the try, minus one.
        EXPECT_EQ(infos, (std::vector<std::string>{"PIN incorrect, remain: 2, please input it again!"}));
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::PinAttempts)}));
        // Now the card says one attempt is left; it fails again.
        Answer(L::PinAttempts, "1,3,10,10");
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Modify(L::LockSC, "1,\"2222\"")}));
        infos.clear();
        // With 1 attempt known, even a plain "ERROR" reports the PIN as locked and asks the
        // attempts again.
        Report(L::LockSC, "ERROR");
        EXPECT_EQ(infos, (std::vector<std::string>{"PIN incorrect, PIN has been locked."}));
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::PinAttempts)}));
        EnterPuk("12345678", "4321");
        // A count of 0 opens the unblock dialog, whose PUK and new PIN go out as "12345678,4321".
        Answer(L::PinAttempts, "0,3,10,10");
        auto sent = fake.Take();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent[0], Modify(L::EnterPuk, "12345678,4321"));
        infos.clear();
        Report(L::EnterPuk, "OK");
        EXPECT_EQ(infos, (std::vector<std::string>{"Unlock successfully!"}));
        EXPECT_EQ(check->GetRadio(), CCheckPinDlg::RADIO_OPEN);
        sheet.PressButton(IDCANCEL);
    });
    EXPECT_TRUE(steps.empty());
    // Cancel closes the sheet without storing anything, so the startup PIN keeps its 0.
    EXPECT_EQ(config->GetStartupPin(), 0) << "cancel stores nothing";
}

// With a PUK count of 10 the failure text shows 9 remaining. With a count of 1 the failure calls
// the card invalid.
TEST_F(PinPages, PukFailureTexts)
{
    struct Case {
        const char* attempts;
        const char* text;
    } cases[] = {
        {"0,3,10,10", "PUK incorrect, remain: 9, please input again."},
        {"0,3,1,10", "USIM Card is invalid."},
    };
    for (const auto& c : cases) {
        infos.clear();
        fake.Clear();
        dialogsShown = 0;
        Run(check.get(), [&](CPropertySheet& sheet) {
            // Blocked at activation: the lock state is asked first, then
            // "Open" only asks the attempts and the answer opens the unblock.
            ShowCheckPage(c.attempts, "1");
            // While the PIN is blocked, Close only sends an attempts query, and no dialog opens
            // before the answer arrives.
            check->m_close.Click();
            EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::PinAttempts)}));
            EXPECT_EQ(dialogsShown, 0);
            EnterPuk("87654321", "1357");
            Answer(L::PinAttempts, c.attempts);
            fake.Clear();
            Report(L::EnterPuk, "+CME ERROR: 16");
            EXPECT_EQ(infos, (std::vector<std::string>{c.text}));
            sheet.PressButton(IDCANCEL);
        });
    }
}

TEST_F(PinPages, ChangeWithTheLockOffSwitchesItOnFirst)
{
    // Every message box is answered with IDOK, here the confirmation to switch the lock on.
    MessageBoxes boxes(IDOK);
    Run(change.get(), [&](CPropertySheet& sheet) {
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::PinAttempts)}));
        Answer(L::PinAttempts, "3,3,10,10");
        EXPECT_TRUE(fake.Take().empty()) << "the activation's own answer sends nothing";
        // Change stays disabled until the old, new and confirmation fields are filled.
        EXPECT_FALSE(change->m_change.IsWindowEnabled());
        change->m_old.TypeText("1234");
        change->m_new.TypeText("5678");
        change->m_confirm.TypeText("5678");
        EXPECT_TRUE(change->m_change.IsWindowEnabled());
        change->m_change.Click();
        // A change first asks the lock state. A state of "0" brings the confirmation box, then an
        // attempts query, then the lock switched on with the old PIN, and finally the password
        // change with "old","new".
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::LockSC)}));
        Answer(L::LockSC, "0");
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].text, "PIN is closed, be sure OPEN PIN and CHANGE old PIN?");
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::PinAttempts)}));
        Answer(L::PinAttempts, "3,3,10,10");
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Modify(L::LockSC, "1,\"1234\"")}));
        Report(L::LockSC, "OK");
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Modify(L::PasswordSC, "\"1234\",\"5678\"")}));
        Report(L::PasswordSC, "OK");
        EXPECT_EQ(infos, (std::vector<std::string>{"PIN is available, and PIN has been changed."}));
        // After success the old-PIN field is emptied.
        EXPECT_EQ(change->m_old.GetWindowText(), "");
        // The same change with the lock on says only that it changed.
        infos.clear();
        change->m_old.TypeText("5678");
        change->m_new.TypeText("2468");
        change->m_confirm.TypeText("2468");
        change->m_change.Click();
        // With the lock on, no confirmation box is shown and no lock change is sent.
        Answer(L::LockSC, "1");
        Answer(L::PinAttempts, "3,3,10,10");
        fake.Clear();
        Report(L::PasswordSC, "OK");
        EXPECT_EQ(infos, (std::vector<std::string>{"PIN has been changed successfully."}));
        sheet.PressButton(IDOK);
    });
}

TEST_F(PinPages, ChangeFailuresAndInputChecks)
{
    Run(change.get(), [&](CPropertySheet& sheet) {
        Answer(L::PinAttempts, "3,3,10,10");
        fake.Clear();
        // Different confirmation.
        change->m_old.TypeText("1234");
        change->m_new.TypeText("5678");
        change->m_confirm.TypeText("5679");
        change->m_change.Click();
        // A confirmation that differs is caught in the page and sends nothing to the line.
        EXPECT_EQ(infos, (std::vector<std::string>{"Different New PIN!"}));
        EXPECT_TRUE(fake.Take().empty());
        // Wrong old PIN with the lock on and 3 attempts known.
        infos.clear();
        change->m_old.TypeText("1111");
        change->m_new.TypeText("5678");
        change->m_confirm.TypeText("5678");
        change->m_change.Click();
        Answer(L::LockSC, "1");
        Answer(L::PinAttempts, "3,3,10,10");
        // back() is used because the click's lock and attempts queries come before the password
        // change.
        EXPECT_EQ(fake.Take().back(), Modify(L::PasswordSC, "\"1111\",\"5678\""));
        Report(L::PasswordSC, "ERROR");
        EXPECT_EQ(infos, (std::vector<std::string>{"PIN incorrect, remain: 2, please input again."}));
        // An answer nobody waits for changes nothing.
        infos.clear();
        // A report and an answer that no request is waiting for produce no text and no request.
        Report(L::PasswordSC, "OK");
        Answer(L::PinAttempts, "3,3,10,10");
        EXPECT_TRUE(infos.empty());
        EXPECT_TRUE(fake.Take().empty());
        // Wrong again with one attempt left: blocked, and the unblock follows.
        change->m_old.TypeText("2222");
        change->m_new.TypeText("5678");
        change->m_confirm.TypeText("5678");
        change->m_change.Click();
        Answer(L::LockSC, "1");
        Answer(L::PinAttempts, "1,3,10,10");
        fake.Clear();
        // With 1 attempt known the failure blocks the PIN, and an attempts query follows. Its
        // answer of 0 opens the unblock dialog.
        Report(L::PasswordSC, "+CME ERROR: 16");
        EXPECT_EQ(infos, (std::vector<std::string>{"PIN incorrect, and PIN has been locked!"}));
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::PinAttempts)}));
        EnterPuk("12345678", "2468");
        Answer(L::PinAttempts, "0,3,10,10");
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Modify(L::EnterPuk, "12345678,2468")}));
        // After the unblock the fields are emptied and Change is disabled again.
        EXPECT_EQ(change->m_old.GetWindowText(), "");
        EXPECT_FALSE(change->m_change.IsWindowEnabled());
        sheet.PressButton(IDCANCEL);
    });
}

TEST_F(PinPages, AnAttemptsAnswerWithoutCountsDecidesNothing)
{
    Run(check.get(), [&](CPropertySheet& sheet) {
        fake.Clear();
        // An error instead of counts only shows the status failure. It opens no unblock dialog,
        // sends nothing, and Open stays disabled.
        Answer(L::PinAttempts, "+CME ERROR: 13");
        EXPECT_EQ(infos, (std::vector<std::string>{"Get PIN status failed!"}));
        EXPECT_EQ(dialogsShown, 0) << "no unblock dialog on an error";
        EXPECT_TRUE(fake.Take().empty());
        EXPECT_FALSE(check->m_open.IsWindowEnabled());
        sheet.PressButton(IDCANCEL);
    });
}

TEST_F(PinPages, ChangePageOpensTheUnblockAtOnceWhenThePinIsBlocked)
{
    Run(change.get(), [&](CPropertySheet& sheet) {
        // The PUK step is queued first, because the activation answer of 0 opens the unblock
        // dialog at once.
        EnterPuk("12345678", "9999");
        Answer(L::PinAttempts, "0,3,10,10");
        EXPECT_EQ(dialogsShown, 1);
        // The activation query and the PUK request come out together because nothing was taken in
        // between.
        EXPECT_EQ(fake.Take(), (std::vector<LineRequest>{Query(L::PinAttempts), Modify(L::EnterPuk, "12345678,9999")}));
        Report(L::EnterPuk, "OK");
        EXPECT_EQ(infos, (std::vector<std::string>{"Unlock successfully!"}));
        sheet.PressButton(IDCANCEL);
    });
}

TEST_F(PinPages, PinFieldsTakeAsciiDigitsOnlyAndTheirLengthRules)
{
    CInputCheckPinDlg input;
    Dialogs hook([&](CDialog*) {
        input.m_pin.TypeText("123");
        // Three digits are too few for OK, while four at 440 are enough.
        EXPECT_FALSE(input.m_ok.IsWindowEnabled()) << "3 digits are refused";
        input.m_pin.TypeText("123456789");
        EXPECT_EQ(input.m_pin.GetWindowText(), "12345678") << "a 9th digit cannot be typed";
        // The text with the non-ASCII digit is refused as a whole and leaves the field empty.
        input.m_pin.TypeText(
            "12\xD9\xA3"
            "4");  // an Arabic-Indic digit
        EXPECT_EQ(input.m_pin.GetWindowText(), "");
        input.m_pin.TypeText("1234");
        // A pasted text with a letter is refused as a whole, and the field keeps "1234".
        input.m_pin.ReplaceSel("5a");  // pasted text with a letter
        EXPECT_EQ(input.m_pin.GetWindowText(), "1234");
        EXPECT_TRUE(input.m_ok.IsWindowEnabled());
        input.OnOK();
    });
    // OK ends the dialog with IDOK, and GetPin returns the digits that were kept.
    EXPECT_EQ(input.DoModal(), IDOK);
    EXPECT_EQ(input.GetPin(), "1234");

    CUnlockPinDlg unlock;
    Dialogs hook2([&](CDialog* d) {
        // Closes the message that the mismatch check opens, so only the unblock dialog itself is
        // driven.
        if (d != &unlock) {
            d->SendMessage(WM_MESSAGEDLG_CLOSE);
            return;
        }
        unlock.m_puk.TypeText("1234567");
        unlock.m_pin.TypeText("4321");
        unlock.m_confirm.TypeText("4321");
        // Seven PUK digits keep OK disabled, and eight enable it.
        EXPECT_FALSE(unlock.m_ok.IsWindowEnabled()) << "the PUK needs 8 digits";
        unlock.m_puk.TypeText("12345678");
        EXPECT_TRUE(unlock.m_ok.IsWindowEnabled());
        unlock.m_confirm.TypeText("4322");
        // OnOK with different new PINs empties every field and disables OK.
        unlock.OnOK();  // different new PINs: all emptied, OK disabled
        EXPECT_EQ(unlock.m_puk.GetWindowText(), "");
        EXPECT_FALSE(unlock.m_ok.IsWindowEnabled());
        unlock.OnCancel();
    });
    EXPECT_EQ(unlock.DoModal(), IDCANCEL);
}

}  // namespace
