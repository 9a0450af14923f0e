// The plug-in library loaded by the main program: its page on the options
// sheet, its menu item, its timer window and the start of the updater.
#include "Config.h"
#include "FrameApp.h"
#include "HostProgram.h"
#include "KovraMessages.h"
#include "KovraStrings.h"
#include "MainFrm.h"
#include "NamedMutex.h"
#include "OptionsPropertySheet.h"
#include "TestServers.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace quvtest;

namespace {

class RenquilHost : public ::testing::Test, protected hosttest::HostProgram {
protected:
    RenquilHost() : HostProgram("kovra-renquil") { boxAnswer = IDYES; }

    void SetUp() override
    {
        AddPlugIn(KOVRA_RENQUIL_PLUGIN, "Renquil.so");
        // A stand-in updater that notes how it was started.
        WriteFile(folder + "/QuvUpdate", "#!/bin/sh\necho \"started $*\" >> '" + folder + "/updater.log'\n");
        ::chmod((folder + "/QuvUpdate").c_str(), 0755);
        kovra::res::SetLanguage(kovra::res::Language::English);
        ASSERT_TRUE(Start());
    }
    void TearDown() override { Stop(); }
    bool WaitForLog(const std::string& line)
    {
        return PumpMessagesUntil([&] { return ReadFile(folder + "/updater.log").find(line) != std::string::npos; },
                                 20000);
    }
};

}  // namespace

TEST_F(RenquilHost, MenuItemWritesTheHandOverAndStartsTheUpdaterWithD)
{
    CMenu* menu = frame->GetFrameMenu();
    ASSERT_NE(menu, nullptr);
    CMenu* help = menu->GetSubMenu(menu->GetMenuItemCount() - 1);
    ASSERT_NE(help, nullptr);
    bool found = false;
    for (int i = 0; i < help->GetMenuItemCount(); ++i)
        if (help->GetMenuItemID(i) == static_cast<int>(ID_SYSTEM_UPDATE)) found = true;
    EXPECT_TRUE(found);
    EXPECT_NE(frame->GetDlgItem(2457), nullptr);  // the timer window
    EXPECT_TRUE(kovra::sys::NamedMutex::Exists("Run_update_from_main_Mutex"));

    app->m_pConfig->SetUpdateURL("http://127.0.0.1:9/up/zunewupdate.ini");
    frame->SendMessage(WM_COMMAND, ID_SYSTEM_UPDATE, 0);
    ASSERT_TRUE(WaitForLog("started -d"));
    const std::string handOver = ReadFile(folder + "/update/zuupdate.ini");
    EXPECT_NE(handOver.find("ProcessId=" + std::to_string(frame->m_hWnd) + "\n"), std::string::npos) << handOver;
    EXPECT_TRUE(boxes.empty());

    app->m_pConfig->SetUpdateURL("gopher://127.0.0.1/up/zunewupdate.ini");
    frame->SendMessage(WM_COMMAND, ID_SYSTEM_UPDATE, 0);
    EXPECT_EQ(boxes, std::vector<std::string>{"URL incorrect"});
}

TEST_F(RenquilHost, TheCheckAfterStartWithoutAnAddressShowsNothing)
{
    // The installed settings: automatic checks on, no address.
    ASSERT_EQ(app->m_pConfig->GetUpdateURL(), "");
    ASSERT_EQ(app->m_pConfig->GetIsCheckUpdate(), 1);
    CWnd* timer = frame->GetDlgItem(2457);
    ASSERT_NE(timer, nullptr);
    timer->SendMessage(WM_TIMER, 291, 0);
    PumpMessagesUntil([] { return false; }, 300);
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(Exists(folder + "/update/zuupdate.ini"));
    // The menu item still tells the user.
    frame->SendMessage(WM_COMMAND, ID_SYSTEM_UPDATE, 0);
    EXPECT_EQ(boxes, std::vector<std::string>{"URL incorrect"});
}

TEST_F(RenquilHost, TimerRunsOneCheckAndStartsTheUpdaterOnYes)
{
    NginxServer server;
    ASSERT_TRUE(server.Start()) << server.error();
    WriteFile(server.root() + "/up/zunewupdate.ini",
              "[VersionInfo]\nPcVer=9.0\nUeVer=1.00.00\nIfVer=1.00.00\nUpVer=1.00.00\nFileSizes=5\n");
    app->m_pConfig->SetUpdateURL(server.url("up/zunewupdate.ini"));
    app->m_pConfig->SetIsCheckUpdate(1);
    CWnd* timer = frame->GetDlgItem(2457);
    ASSERT_NE(timer, nullptr);
    timer->SendMessage(WM_TIMER, 291, 0);
    ASSERT_TRUE(WaitForLog("started \n"));
    EXPECT_EQ(boxes, std::vector<std::string>{"An update is available!\r\nDownload now?"});
    EXPECT_TRUE(Exists(folder + "/update/zunewupdate.ini"));
    // The timer was killed: a second tick does nothing.
    timer->SendMessage(WM_TIMER, 291, 0);
    PumpMessagesUntil([] { return false; }, 200);
    EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(RenquilHost, OptionsSheetGetsTheUpdatePageInItsOwnGroup)
{
    for (int round = 0; round < 2; ++round) {
        COptionsPropertySheet sheet("Options", frame, nullptr);
        ASSERT_TRUE(sheet.Create(0u, frame));
        bool page = false;
        for (int i = 0; i < sheet.GetPageCount(); ++i)
            if (sheet.GetPage(i)->GetCaption() == "Update settings") page = true;
        EXPECT_TRUE(page);
        int groups = 0;
        for (const auto& g : sheet.GetNavigator()->GetGroups())
            if (g.caption == "Update") {
                ++groups;
                EXPECT_EQ(g.pages.size(), 1u);
            }
        EXPECT_EQ(groups, 1);
        if (const char* shot = std::getenv("KOVRA_SCREENSHOT_DIR"); shot && round == 0) {
            for (int i = 0; i < sheet.GetPageCount(); ++i)
                if (sheet.GetPage(i)->GetCaption() == "Update settings") sheet.SetActivePage(i);
            PumpMessages();
            SaveWindowImage(sheet.m_hWnd, std::string(shot) + "/update-page.png");
        }
        sheet.DestroyWindow();
    }
}
