/*
 * Drives the profile list page, the profile dialog and the settings page inside a property sheet
 * against a configuration file in a temporary folder. Each test seeds the configuration, works the
 * controls in the RunSheet callback and answers any modal dialog in a second callback. It then
 * checks what was stored, which message boxes appeared and which notifications arrived. The tests
 * cover per-mode priority profiles, rate lists, month thresholds, hour steps and the behaviour
 * when a store fails.
 */
#include "HalvecPages.h"

#include "Config.h"
#include "KovraMessages.h"
#include "KovraStrings.h"
#include "LumoDB.h"
#include "OptionTestSupport.h"

#include <gtest/gtest.h>

using namespace optest;
using P = LumoConfig::TOperationConfig;

namespace {

class HalvecPages : public ::testing::Test {
protected:
    void SetUp() override
    {
        Gui();
        // English is fixed so that text checks such as "Yes", "Delete?" and "MB" hold.
        kovra::res::SetLanguage(kovra::res::Language::English);
        folder = TempFolder();
        config = std::make_unique<CConfig>(CConfig::CONFIG_TYPE_INI, folder + "/Config.ini");
    }
    // Builds a profile with pdpType "IP". The list shows modes 0, 1 and 2 as TD, HSDPA and GSM.
    P Profile(int mode, bool priority, int up = 64, int down = 384, const std::string& apn = "cmnet")
    {
        P p;
        p.mode = mode;
        p.priority = priority;
        p.upRate = up;
        p.downRate = down;
        p.apn = apn;
        p.pdpType = "IP";
        return p;
    }
    std::string folder;
    std::unique_ptr<CConfig> config;
};

TEST_F(HalvecPages, NewPriorityProfileTakesTheFlagFromItsModeOnlyAndApplyStoresTheList)
{
    // Both seeded profiles have the priority flag but are in different modes, so a new TD priority
    // profile must clear only the TD one.
    ASSERT_TRUE(config->SetOperationConfig({Profile(0, true), Profile(1, true, 64, 2200)}));
    COperationConfigDlg page(config.get(), nullptr);
    MessageBoxes boxes;
    auto result = RunSheet(
        {&page},
        [&](CPropertySheet& sheet) {
            EXPECT_EQ(page.m_listCtrl.GetItemCount(), 2);
            EXPECT_EQ(page.m_listCtrl.GetItemText(0, 1), "TD");
            EXPECT_EQ(page.m_listCtrl.GetItemText(0, 2), "Yes");
            EXPECT_EQ(page.m_listCtrl.GetItemText(1, 1), "HSDPA");
            // No row is selected yet, so Modify is disabled.
            EXPECT_FALSE(page.m_modify.IsWindowEnabled());
            // Add opens COperationDlg, which the second callback answers before the row count is
            // checked again.
            page.m_add.Click();
            EXPECT_EQ(page.m_listCtrl.GetItemCount(), 3);
            sheet.PressButton(IDOK);
        },
        [&](CDialog* d) {
            auto* dlg = dynamic_cast<COperationDlg*>(d);
            ASSERT_NE(dlg, nullptr);
            EXPECT_EQ(dlg->m_service.GetCurSel(), 2) << "a new profile starts as Interactive";
            dlg->m_mode.SetCurSel(0);
            dlg->m_apn.TypeText("new.apn");
            dlg->m_priority.SetCheck(1);
            dlg->OnOK();
        });
    EXPECT_EQ(result, IDOK);
    const auto stored = config->GetOperationConfig();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_FALSE(stored[0].priority) << "the old TD priority profile lost its flag";
    EXPECT_TRUE(stored[1].priority) << "the HSDPA one keeps its own";
    EXPECT_TRUE(stored[2].priority);
    EXPECT_EQ(stored[2].apn, "new.apn");
    EXPECT_EQ(stored[2].serviceType, 2);
    EXPECT_EQ(stored[2].upRate, 64);
    EXPECT_EQ(stored[2].downRate, 64) << "a new profile keeps its 64 kbit/s, the first TD entry";
    EXPECT_EQ(stored[2].pdpType, "IP");
    EXPECT_TRUE(boxes.shown.empty());
}

TEST_F(HalvecPages, PriorityProfileCannotBeDeletedNorLoseItsModeAndCancelStoresNothing)
{
    // Row 0 is the TD priority profile and row 1 is its non-priority twin.
    ASSERT_TRUE(config->SetOperationConfig({Profile(0, true), Profile(0, false)}));
    COperationConfigDlg page(config.get(), nullptr);
    // IDOK lets the "Delete?" confirmation proceed, as the drop to one row shows.
    MessageBoxes boxes(IDOK);
    bool modifyShown = false;
    RunSheet(
        {&page},
        [&](CPropertySheet& sheet) {
            page.m_listCtrl.SetItemSelected(0, true);
            EXPECT_TRUE(page.m_modify.IsWindowEnabled());
            // A priority profile can be modified but not deleted.
            EXPECT_FALSE(page.m_delete.IsWindowEnabled());
            page.m_modify.Click();
            page.m_listCtrl.SetItemSelected(0, false);
            page.m_listCtrl.SetItemSelected(1, true);
            EXPECT_TRUE(page.m_delete.IsWindowEnabled());
            page.m_delete.Click();
            EXPECT_EQ(page.m_listCtrl.GetItemCount(), 1);
            EXPECT_FALSE(page.m_delete.IsWindowEnabled());
            sheet.PressButton(IDCANCEL);
        },
        [&](CDialog* d) {
            auto* dlg = dynamic_cast<COperationDlg*>(d);
            ASSERT_NE(dlg, nullptr);
            modifyShown = true;
            // For a priority profile the dialog locks both the priority box and the mode list, so
            // the profile can neither drop its flag nor move to another mode.
            EXPECT_EQ(dlg->GetWindowText(), "Modify Qos Settings");
            EXPECT_FALSE(dlg->m_priority.IsWindowEnabled());
            EXPECT_FALSE(dlg->m_mode.IsWindowEnabled());
            dlg->OnCancel();
        });
    EXPECT_TRUE(modifyShown);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, "Delete?");
    EXPECT_EQ(config->GetOperationConfig().size(), 2u) << "cancel stores nothing";
    // The next sheet starts from what is stored, not from the cancelled edits.
    RunSheet({&page}, [&](CPropertySheet& sheet) {
        EXPECT_EQ(page.m_listCtrl.GetItemCount(), 2);
        sheet.PressButton(IDCANCEL);
    });
}

TEST_F(HalvecPages, RatesOfTheProfileDialog)
{
    // 2800 down has no entry in either list: no selection, kept as stored.
    ASSERT_TRUE(config->SetOperationConfig({Profile(1, false, 16, 2800)}));
    COperationConfigDlg page(config.get(), nullptr);
    RunSheet(
        {&page},
        [&](CPropertySheet& sheet) {
            page.m_listCtrl.SetItemSelected(0, true);
            page.m_modify.Click();
            sheet.PressButton(IDOK);
        },
        [&](CDialog* d) {
            auto* dlg = dynamic_cast<COperationDlg*>(d);
            ASSERT_NE(dlg, nullptr);
            // 16 is at index 1 of the upload list.
            EXPECT_EQ(dlg->m_up.GetCurSel(), 1);
            // 2800 is absent from the 8-entry HSDPA list, so nothing is selected. OK must still
            // leave the stored 2800 as it is.
            EXPECT_EQ(dlg->m_down.GetCurSel(), -1);
            EXPECT_EQ(dlg->m_down.GetCount(), 8);
            dlg->OnOK();
        });
    EXPECT_EQ(config->GetOperationConfig()[0].downRate, 2800);
    EXPECT_EQ(config->GetOperationConfig()[0].upRate, 16);

    // A GSM profile (the mode list offers TD and HSDPA only) keeps its mode and rates.
    ASSERT_TRUE(config->SetOperationConfig({Profile(2, false, 32, 128, "gsm.apn")}));
    COperationConfigDlg gsmPage(config.get(), nullptr);
    RunSheet(
        {&gsmPage},
        [&](CPropertySheet& sheet) {
            EXPECT_EQ(gsmPage.m_listCtrl.GetItemText(0, 1), "GSM");
            gsmPage.m_listCtrl.SetItemSelected(0, true);
            gsmPage.m_modify.Click();
            sheet.PressButton(IDOK);
        },
        [&](CDialog* d) {
            auto* dlg = dynamic_cast<COperationDlg*>(d);
            ASSERT_NE(dlg, nullptr);
            // Mode 2 is not in the mode list, so no mode is selected and no upload rates are
            // offered. The whole profile must come back unchanged.
            EXPECT_EQ(dlg->m_mode.GetCurSel(), -1);
            EXPECT_EQ(dlg->m_up.GetCount(), 0);
            dlg->OnOK();
        });
    EXPECT_EQ(config->GetOperationConfig()[0], Profile(2, false, 32, 128, "gsm.apn"));

    // Choosing HSDPA in a new profile selects 64 and 2200; TD gives 3 down rates.
    COperationDlg dlg(0);
    Dialogs hook([&](CDialog* d) {
        auto* o = static_cast<COperationDlg*>(d);
        EXPECT_EQ(o->m_down.GetCount(), 3);
        // After HSDPA is picked, the lists show HSDPA's default entries: kUp[3] is 64 and
        // kDownHsdpa[7] is 2200.
        o->m_mode.SelectByUser(1);
        EXPECT_EQ(o->m_up.GetLBText(o->m_up.GetCurSel()), "64");
        EXPECT_EQ(o->m_down.GetLBText(o->m_down.GetCurSel()), "2200");
        // The APN takes letters, digits, "." and "-" only, pasted text included.
        o->m_apn.TypeText("bad apn");
        // A space is outside ApnRule's character set, so the whole typed text is refused and the
        // box stays empty.
        EXPECT_EQ(o->m_apn.GetWindowText(), "");
        o->m_apn.TypeText("ok-1.net");
        // Text inserted through ReplaceSel is filtered too, so the quote is refused and the
        // earlier text stays.
        o->m_apn.ReplaceSel("\"x");
        EXPECT_EQ(o->m_apn.GetWindowText(), "ok-1.net");
        o->OnOK();
    });
    EXPECT_EQ(dlg.DoModal(), IDOK);
    EXPECT_EQ(dlg.m_config.mode, 1);
    EXPECT_EQ(dlg.m_config.downRate, 2200);
    EXPECT_EQ(dlg.m_config.apn, "ok-1.net");
}

TEST_F(HalvecPages, TotalsAndClear)
{
    CLumoDB db(folder + "/LumoDb.mdb");
    ASSERT_TRUE(db.IsOpen());
    // 7 hours and 100 seconds show as whole hours, "7".
    db.SetTotalConnectTime(7 * 3600 + 100);
    // 3 MB received plus 2 MB sent, with 5 bytes left over, shows as "5" MB.
    db.SetTotalReceiveData(3.0 * 1048576 + 5);
    db.SetTotalSendData(2.0 * 1048576);
    COperationConfigDlg page(config.get(), &db);
    RunSheet({&page}, [&](CPropertySheet& sheet) {
        EXPECT_EQ(page.m_hours.GetWindowText(), "7");
        EXPECT_EQ(page.m_mb.GetWindowText(), "5");
        page.m_clear.Click();
        EXPECT_EQ(page.m_hours.GetWindowText(), "0");
        sheet.PressButton(IDCANCEL);
    });
    // The totals are already zero although the sheet was cancelled, so Clear writes to the
    // database at once rather than on OK.
    EXPECT_EQ(db.GetTotalConnectTime(), 0u);
    EXPECT_EQ(db.GetTotalSendData(), 0.0);
}

TEST_F(HalvecPages, SettingsLoadStoreAndNotify)
{
    config->SetMonthWarningTime(45);
    config->SetMonthWarningNum(5120);
    config->SetLongestTime(3);  // 1.5 hours: not in the list
    config->SetRedialDelay(7);
    config->SetMaxRedialTimes(3);
    config->SetNeedRedial(1);
    CHalvecConfigDlg page(config.get());
    CWnd main;
    ASSERT_TRUE(main.Create("main", WS_OVERLAPPEDWINDOW, CRect(0, 0, 100, 100), nullptr));
    std::vector<LPARAM> notified;
    main.MapMessage(WM_CONN_SETTINGS_CHANGED, [&](WPARAM, LPARAM l) -> LRESULT {
        notified.push_back(l);
        return 0;
    });
    page.SetNotifyWnd(&main);
    RunSheet({&page}, [&](CPropertySheet& sheet) {
        EXPECT_EQ(page.m_monthTime.GetCount(), 10);
        // 45 is not a month-time entry, so it appears as a tenth item at index 9, as Choice builds
        // it.
        EXPECT_EQ(page.m_monthTime.GetCurSel(), 9);
        EXPECT_EQ(page.m_monthTime.GetLBText(9), "45");
        EXPECT_EQ(page.m_hoursList.GetCurSel(), 1) << "1.5 hours shows as 1 hour";
        EXPECT_EQ(page.m_delay.GetCurSel(), 6);
        EXPECT_TRUE(page.m_delay.IsWindowEnabled());
        // Redial is on, so the delay list is enabled; the month alarm was never enabled, so its
        // list is disabled.
        EXPECT_FALSE(page.m_monthTime.IsWindowEnabled());
        EXPECT_EQ(page.IsEdited(), 0);
        sheet.PressButton(IDOK);
    });
    Settle();
    EXPECT_EQ(config->GetMonthWarningTime(), 45);
    EXPECT_EQ(config->GetLongestTime(), 3) << "kept unless another hours entry is chosen";
    EXPECT_EQ(config->GetRedialDelay(), 7);
    EXPECT_EQ(config->GetMaxRedialTimes(), 3);
    // One notification after the untouched first sheet, carrying 0, in line with IsEdited being 0.
    EXPECT_EQ(notified, (std::vector<LPARAM>{0}));

    // Default, then a typed month time of 0 is stored as 1.
    RunSheet({&page}, [&](CPropertySheet& sheet) {
        // Default marks the page edited and resets the redial and hour settings, as the later
        // checks on delay 5, 2 redials and 16 hours show.
        page.m_default.Click();
        EXPECT_EQ(page.IsEdited(), 1);
        EXPECT_EQ(page.m_byBytes.GetCheck(), 1);
        page.m_enableMonth.Click();
        EXPECT_TRUE(page.m_monthTime.IsWindowEnabled());
        // A typed 0 is stored as 1, the rule ToStore applies.
        page.m_monthTime.SetWindowText("0");
        sheet.PressButton(IDOK);
    });
    Settle();
    EXPECT_EQ(config->GetMonthWarningTime(), 1);
    EXPECT_EQ(config->GetRedialDelay(), 5);
    EXPECT_EQ(config->GetMaxRedialTimes(), 2);
    EXPECT_EQ(config->GetLongestTime(), 16);
    EXPECT_EQ(config->GetEnableMonthWarning(), 1);
    EXPECT_EQ(config->GetMonthWarningNum(), 5120);
    // The second notification carries 1, in line with IsEdited after Default.
    EXPECT_EQ(notified, (std::vector<LPARAM>{0, 1}));
}

TEST_F(HalvecPages, FailedStoreKeepsTheSheetOpenAndSaysSo)
{
    // A configuration file that cannot be parsed refuses every setter.
    {
        FILE* f = std::fopen((folder + "/bad.ini").c_str(), "w");
        // An unclosed section header leaves the file unparsable.
        std::fputs("[Dialup\nbroken", f);
        std::fclose(f);
    }
    CConfig bad(CConfig::CONFIG_TYPE_INI, folder + "/bad.ini");
    ASSERT_FALSE(bad.IsValid());
    CHalvecConfigDlg settings(&bad);
    COperationConfigDlg list(&bad, nullptr);
    MessageBoxes boxes;
    auto result = RunSheet({&settings, &list}, [&](CPropertySheet& sheet) {
        // OK on the list page fails to store, so the sheet stays open and only Cancel closes it,
        // giving IDCANCEL.
        sheet.SetActivePage(1);
        sheet.PressButton(IDOK);
        sheet.PressButton(IDCANCEL);
    });
    EXPECT_EQ(result, IDCANCEL);
    std::vector<std::string> texts;
    for (const auto& b : boxes.shown) texts.push_back(b.text);
    // The failure text may appear in any of the boxes shown; its position is not checked.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Config failed!"), texts.end());
}

// The month alarm's two lists carry their units beside them: "Hours" for the
// time, "MB" for the flow.
TEST_F(HalvecPages, TheMonthFlowListShowsItsUnit)
{
    CHalvecConfigDlg page(config.get());
    RunSheet({&page}, [&](CPropertySheet& sheet) {
        CWnd* unit = page.GetDlgItem(CHalvecConfigDlg::IDC_MONTH_FLOW_UNIT);
        ASSERT_NE(unit, nullptr);
        EXPECT_EQ(unit->GetWindowText(), "MB");
        EXPECT_TRUE(unit->IsWindowVisible());
        CRect list, label;
        page.m_monthFlow.GetWindowRect(&list);
        unit->GetWindowRect(&label);
        // Together these checks place the label to the right of the list and overlapping it
        // vertically, that is, beside it.
        EXPECT_GE(label.left, list.right);
        EXPECT_LT(label.top, list.bottom);
        EXPECT_GT(label.bottom, list.top);
        sheet.PressButton(IDCANCEL);
    });
}

}  // namespace
