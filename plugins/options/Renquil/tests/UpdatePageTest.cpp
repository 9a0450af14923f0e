// The page "Update settings" on the options sheet.
#include "UpdatePage.h"

#include "App.h"
#include "Config.h"
#include "OptionsPropertySheet.h"
#include "TestServers.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace quvtest;

TEST(UpdatePage, ShowsAndStoresTheAutomaticCheck)
{
    EnsureGuiApplication();
    TempFolder t;
    CConfig config(CConfig::CONFIG_TYPE_INI, t / "Config.ini");
    config.SetIsCheckUpdate(0);
    CUpdatePage page(&config);
    for (int round = 0; round < 2; ++round) {
        // The same page object serves a second sheet as a fresh page.
        CPropertySheet sheet("Options");
        sheet.EnableNavigator();
        page.ResetForNewSheet();
        sheet.AddPage(&page);
        ASSERT_TRUE(sheet.Create(0u, nullptr));
        sheet.SetActivePage(0);
        auto* box = dynamic_cast<CButton*>(page.GetDlgItem(CUpdatePage::IDC_AUTO_UPDATE));
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->GetCheck(), round == 0 ? 0 : 1);
        EXPECT_FALSE(page.IsModified());
        if (round == 0) {
            box->Click();
            EXPECT_TRUE(page.IsModified());
            EXPECT_TRUE(sheet.ApplyAll());
            EXPECT_EQ(config.GetIsCheckUpdate(), 1);
        } else {
            box->Click();
            sheet.PressButton(IDCANCEL);  // Cancel stores nothing
            EXPECT_EQ(config.GetIsCheckUpdate(), 1);
        }
        sheet.DestroyWindow();
    }
}
