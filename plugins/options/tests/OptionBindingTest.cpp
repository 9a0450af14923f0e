// The four option plug-ins loaded as the program loads them, bound to the
// options sheet: their groups and pages by the configuration's mode type, and
// the same page objects on a second sheet, each listed once.
#include "Config.h"
#include "FrameApp.h"
#include "KovraStrings.h"
#include "OptionTestSupport.h"
#include "OptionsPropertySheet.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// The working instances of the maps are built once per process, with the
// mode type of that moment: one mode type per process.
bool g_built = false;

struct Shown {
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    std::vector<CPropertyPage*> pages;
};

Shown OpenSheet(PhoneLine* line)
{
    Shown shown;
    optest::Dialogs hook([&](CDialog* d) {
        auto* sheet = dynamic_cast<CPropertySheet*>(d);
        if (!sheet) return;
        for (const auto& g : sheet->GetNavigator()->GetGroups()) {
            std::vector<std::string> captions;
            for (CPropertyPage* p : g.pages) captions.push_back(p->GetCaption());
            shown.groups.emplace_back(g.caption, captions);
        }
        for (int i = 0; i < sheet->GetPageCount(); ++i) shown.pages.push_back(sheet->GetPage(i));
        sheet->PressButton(IDCANCEL);
    });
    COptionsPropertySheet sheet("Options", nullptr, line);
    sheet.DoModal();
    return shown;
}

class OptionBinding : public ::testing::Test {
protected:
    bool Load(int modeType)
    {
        if (g_built) return false;
        g_built = true;
        optest::Gui();
        kovra::res::SetLanguage(kovra::res::Language::English);
        folder = optest::TempFolder();
        fs::create_directories(folder + "/PlugIns");
        std::stringstream files(KOVRA_OPTION_PLUGIN_FILES);
        for (std::string f; std::getline(files, f, '|');)
            fs::create_symlink(f, folder + "/PlugIns/" + fs::path(f).filename().string());
        std::ofstream(folder + "/Config.ini") << "[Device]\nModeType=" << modeType << "\n";
        app = std::make_unique<CFrameApp>(folder);
        EXPECT_EQ(app->LoadPlugInDLLsFrom(folder + "/PlugIns"), 4);
        return true;
    }
    std::string folder;
    std::unique_ptr<CFrameApp> app;
    optest::FakeLine fake;
};

using Groups = std::vector<std::pair<std::string, std::vector<std::string>>>;

TEST_F(OptionBinding, SingleModeCardHasOnlyTheOperatorSelectionAndPagesAreReused)
{
    if (!Load(1)) GTEST_SKIP() << "the maps are built once per process: run this test in a process of its own";
    const Groups expected = {
        {"Wireless Network", {"Network Settings", "Connect Settings"}},
        {"Security", {"Check PIN", "Change PIN"}},
        {"Network management", {"Operator selection"}},
        {"SMS configuration", {"SMS parameters"}},
    };
    Shown first = OpenSheet(fake.line());
    EXPECT_EQ(first.groups, expected);
    Shown second = OpenSheet(fake.line());
    EXPECT_EQ(second.groups, expected) << "a second sheet lists each page once";
    EXPECT_EQ(second.pages, first.pages) << "the same page objects serve every sheet";
}

TEST_F(OptionBinding, DualModeCardHasEveryNetworkPage)
{
    if (!Load(2)) GTEST_SKIP() << "the maps are built once per process: run this test in a process of its own";
    Shown shown = OpenSheet(nullptr);
    ASSERT_EQ(shown.groups.size(), 4u);
    EXPECT_EQ(shown.groups[2],
              (std::pair<std::string, std::vector<std::string>>{
                  "Network management", {"Mode switch", "Power-on mode", "Operator list", "Operator selection"}}));
    EXPECT_EQ(shown.pages.size(), 9u);
}

}  // namespace
