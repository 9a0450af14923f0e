/*
 * Checks that option maps add their pages and group on each options sheet made, that maps bound to
 * other hosts get no messages, that ShowOptionsSheet uses the given parent and caption, and that
 * AddOptionGroup refuses groups of foreign pages. Each shown sheet is inspected from the CDialog
 * shown hook, which then presses a button to end DoModal.
 */
#include "OptionsPropertySheet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace {

// Runs its setup once per process: a private temporary XDG_RUNTIME_DIR, removed at exit, then the
// GUI application.
void Gui()
{
    static bool once = [] {
        char tmpl[] = "/tmp/optrt-XXXXXX";
        if (const char* d = ::mkdtemp(tmpl)) {
            ::setenv("XDG_RUNTIME_DIR", d, 1);
            // Static so the atexit lambda, which cannot capture, can still reach the path.
            static std::string dir = d;
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            });
        }
        EnsureGuiApplication();
        return true;
    }();
    (void)once;
}

class Page : public CPropertyPage {
public:
    explicit Page(UINT id) : CPropertyPage(id) {}
    PhoneLine* line = nullptr;
    int applied = 0;
    BOOL OnApply() override
    {
        ++applied;
        return TRUE;
    }
};

// An option map as the option plug-ins write them: pages built once, added to
// every sheet on its WM_CREATE in the pre phase, with one group.
class CSecurityMap : public CPlugInMap {
    DECLARE_RUNTIME_CLASS(CSecurityMap)
public:
    CSecurityMap() : check(1014), change(1015)
    {
        MapMessage(WM_CREATE, [this](WPARAM, LPARAM) -> LRESULT {
            ++creates;
            // WM_CREATE reaches the map in both the pre and post phases; pages are added only in
            // the pre phase, so each sheet gets them once.
            if (!IsPreCall()) return 0;
            auto* sheet = dynamic_cast<CPIPropertySheet*>(GetHost());
            if (!sheet || !sheet->GetNavigator()) return 0;
            for (Page* p : {&check, &change}) {
                // The same pages serve every sheet, so each is reset first; the applied count per
                // round depends on this.
                p->ResetForNewSheet();
                p->line = sheet->GetPhoneLine();
                sheet->AddPage(p);
                group.AddPage(p);  // appended on every sheet, never cleared
            }
            check.SetCaption("Check PIN");
            change.SetCaption("Change PIN");
            group.SetCaption("Security");
            sheet->AddOptionGroup(&group);
            return 0;
        });
        AddObject(this);
    }
    bool IsPlugInFor(CCmdTarget* host) override { return HostClassIs(host, "COptionsPropertySheet"); }
    Page check, change;
    CPropertyPageTaskPanelGroupInfo group;
    int creates = 0;
};
IMPLEMENT_RUNTIME_CLASS(CSecurityMap, CPlugInMap)

class OtherHostMap : public CPlugInMap {
public:
    OtherHostMap()
    {
        MapMessage(WM_CREATE, [this](WPARAM, LPARAM) -> LRESULT {
            ++creates;
            return 0;
        });
        AddObject(this);
    }
    bool IsPlugInFor(CCmdTarget* host) override { return HostClassIs(host, "CMainFrame"); }
    int creates = 0;
};

// Installs the shown hook and clears it at scope exit, so later dialogs do not run one test's
// checks.
struct HookGuard {
    explicit HookGuard(CDialog::DialogHook h) { CDialog::SetShownHook(std::move(h)); }
    ~HookGuard() { CDialog::SetShownHook(nullptr); }
};

TEST(OptionsSheet, OptionMapsAddTheirPagesAndGroupOnEverySheet)
{
    Gui();
    CSecurityMap security;
    OtherHostMap other;
    // A made-up address that the test only compares.
    auto* line = reinterpret_cast<PhoneLine*>(0x1234);
    for (int round = 1; round <= 2; ++round) {
        COptionsPropertySheet sheet("Options", nullptr, line);
        EXPECT_STREQ(sheet.GetRuntimeClass()->m_lpszClassName, "COptionsPropertySheet");
        EXPECT_TRUE(sheet.IsKindOf(RUNTIME_CLASS(CPIPropertySheet)));
        EXPECT_EQ(sheet.GetPhoneLine(), line);
        // Runs while DoModal shows the sheet; pressing IDOK ends it, so DoModal returns IDOK.
        HookGuard g([&](CDialog*) {
            EXPECT_EQ(sheet.GetPageCount(), 2);
            ASSERT_NE(sheet.GetNavigator(), nullptr);
            const auto& groups = sheet.GetNavigator()->GetGroups();
            ASSERT_EQ(groups.size(), 1u);
            EXPECT_EQ(groups[0].caption, "Security");
            // The map's list names each page twice on the second sheet; the
            // navigator lists them once.
            EXPECT_EQ(groups[0].pages, (std::vector<CPropertyPage*>{&security.check, &security.change}));
            // Round 1 expects 2 and round 2 expects 4, because the map's group keeps each sheet's
            // pages.
            EXPECT_EQ(security.group.m_pages.size(), static_cast<size_t>(2 * round));
            EXPECT_EQ(security.check.GetSheet(), &sheet);
            sheet.PressButton(IDOK);
        });
        EXPECT_EQ(sheet.DoModal(), IDOK);
        EXPECT_EQ(security.check.line, line);
        EXPECT_EQ(security.check.applied, round) << "a reused page serves the new sheet as a fresh page";
    }
    // Two rounds, each with a pre and a post call: 2 × 2 = 4.
    EXPECT_EQ(security.creates, 4) << "WM_CREATE reaches the map pre and post";
    // This map binds only to hosts of class CMainFrame, so the options sheet never sends it
    // WM_CREATE.
    EXPECT_EQ(other.creates, 0);
}

TEST(OptionsSheet, ShownOverTheMainWindowWhichThePagesSeeAsTheSheetsParent)
{
    Gui();
    CSecurityMap security;
    CWnd main;
    ASSERT_TRUE(main.Create("Kovra", WS_OVERLAPPEDWINDOW, CRect(0, 0, 200, 200), nullptr));
    CWnd* parentSeen = nullptr;
    std::string caption;
    HookGuard g([&](CDialog* d) {
        parentSeen = d->GetParent();
        caption = d->GetWindowText();
        // Cancelling ends DoModal with IDCANCEL, which ShowOptionsSheet returns.
        static_cast<CPropertySheet*>(d)->PressButton(IDCANCEL);
    });
    EXPECT_EQ(ShowOptionsSheet(&main, nullptr, "Settings"), IDCANCEL);
    EXPECT_EQ(parentSeen, &main);
    EXPECT_EQ(caption, "Settings");
    EXPECT_EQ(security.check.applied, 0) << "cancel applies nothing";
}

TEST(OptionsSheet, AGroupOfPagesNotInTheSheetIsRefused)
{
    Gui();
    // No option map exists in this test and the sheet is never shown, so it holds no page that
    // stray could match.
    COptionsPropertySheet sheet("Options", nullptr, nullptr);
    Page stray(1);
    CPropertyPageTaskPanelGroupInfo g;
    g.SetCaption("Stray");
    g.AddPage(&stray);
    // Refused because stray is not one of the sheet's pages.
    EXPECT_FALSE(sheet.AddOptionGroup(&g));
    EXPECT_FALSE(sheet.AddOptionGroup(nullptr));
    EXPECT_EQ(sheet.GetPhoneLine(), nullptr);
}

}  // namespace
