// Every place that names an operator (the main window's status bar, the
// launch page, the operator records of the device-control library and the
// network pages' lists) shows the same name for the same code, in both
// languages.
#include "CopsInfo.h"
#include "KovraStrings.h"
#include "LaunchPage.h"
#include "MainFrm.h"
#include "NetworkPages.h"

#include <gtest/gtest.h>

namespace {

std::string LaunchPageName(const std::string& code)
{
    const unsigned id = launch::MapOperatorName(code);
    return id ? kovra::res::LoadString(id) : std::string();
}

}  // namespace

TEST(OperatorNamesEverywhere, EveryCallerShowsTheSameNameForEveryCode)
{
    struct Case {
        const char* code;
        const char* name;  // "" : no name of ours
    } codes[] = {
        {"46000", "Halcyra"}, {"46002", "Halcyra"},  {"46007", "Halcyra"}, {"46001", "Marquon"},
        {"46005", "Vorenta"}, {"46006", "Pellisar"}, {"46003", ""},        {"4600", ""},
    };
    for (kovra::res::Language language : {kovra::res::Language::English, kovra::res::Language::Chinese}) {
        kovra::res::SetLanguage(language);
        for (const Case& c : codes) {
            SCOPED_TRACE(c.code);
            EXPECT_EQ(LaunchPageName(c.code), c.name);
            EXPECT_EQ(ranveil::DisplayName(c.code), c.name);
            EXPECT_EQ(CCopsInfo::GetOperatorLongNameFromNumeric(c.code), c.name);
            // The status bar shows any other text as it stands.
            EXPECT_EQ(CMainFrame::ProviderText(c.code), *c.name ? c.name : c.code);
        }
    }
    kovra::res::FollowLocale();
}

TEST(OperatorNamesEverywhere, NamesTheCardGivesReadTheSameOnTheLaunchPageAndInTheStatusBar)
{
    kovra::res::SetLanguage(kovra::res::Language::English);
    for (const char* name : {"Halcyra", "HLCY", "Tolvex移动"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(LaunchPageName(name), "Halcyra");
        EXPECT_EQ(CMainFrame::ProviderText(name), "Halcyra");
        // An operator record's names come from network codes only.
        EXPECT_EQ(CCopsInfo::GetOperatorLongNameFromNumeric(name), "");
        EXPECT_EQ(ranveil::DisplayName(name), "");
    }
    kovra::res::FollowLocale();
}
