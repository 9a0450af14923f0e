// Every dialog and option page of the suite, shown off screen in English and
// Chinese under each shipped skin and without one, and the dial-up panel as
// it sits in the main window: no label, button, check box, list title or cell
// shows its text cut (measured with the control's own font) or reaches past
// the window around it.
#include "AboutDlg.h"
#include "AtResult.h"
#include "Config.h"
#include "HalvecDlg.h"
#include "HalvecPages.h"
#include "HalvecPlugInMap.h"
#include "HostProgram.h"
#include "KovraStrings.h"
#include "LaunchDlg.h"
#include "LaunchText.h"
#include "LumoDB.h"
#include "MessageDlg.h"
#include "NetworkPages.h"
#include "PinPages.h"
#include "QuvUpdateDlg.h"
#include "QuvUpdateManager.h"
#include "Skin.h"
#include "SmsConfigPage.h"
#include "TextFit.h"
#include "UpdatePage.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

namespace fs = std::filesystem;
using kovra::res::Language;
using kovra::res::LoadString;

namespace {

// One skin a test runs under: its name goes into the test name and the Styles folder, its INI (or
// none) is loaded from KOVRA_SKIN_DIR, and its styleId is written into the main window's config.
struct Skin {
    const char* name;
    const char* ini;  // null: no skin
    int styleId;      // the main window's SkinStyleID for it
};
// Three skins times two languages give six instances of every TEST_P below.
const Skin kSkins[] = {{"NoSkin", nullptr, 2}, {"Vu5", "NormalBlue.INI", 0}, {"iTunes", "Normalitunes.INI", 1}};

// SetUp applies the language and skin of the parameter and gives each test an empty folder and its
// own config; TearDown drops the skin and goes back to English so the next instance starts from
// neither.
class TextFit : public ::testing::TestWithParam<std::tuple<Language, Skin>> {
protected:
    void SetUp() override
    {
        // Static: the runtime folder is made once per process and shared by every test; if mkdtemp
        // fails, /tmp is used instead.
        static std::string runtime = [] {
            char tmpl[] = "/tmp/textfit-XXXXXX";
            const char* d = ::mkdtemp(tmpl);
            return std::string(d ? d : "/tmp");
        }();
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        // The GUI application has to exist before the language and skin are applied.
        EnsureGuiApplication();
        kovra::res::SetLanguage(std::get<0>(GetParam()));
        const Skin skin = std::get<1>(GetParam());
        // With an INI the skin must load or the test stops here; without one, a skin still loaded
        // is dropped.
        if (skin.ini)
            ASSERT_TRUE(LoadSkin(KOVRA_SKIN_DIR, skin.ini));
        else
            UnloadSkin();
        // Parameterised test names hold a '/', e.g. "DialUpPanelAndDialogs/ChineseVu5"; the loop
        // below turns only the slashes after the runtime's own separator into '_', giving
        // <runtime>/DialUpPanelAndDialogs_ChineseVu5.
        folder = runtime + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        for (char& c : folder)
            if (c == '/' && &c > &folder[runtime.size()]) c = '_';
        // Removing first means a Config.ini left by an earlier run is never read.
        fs::remove_all(folder);
        fs::create_directories(folder);
        // Every test that needs settings reads and writes them in an INI file in that folder.
        config = std::make_unique<CConfig>(CConfig::CONFIG_TYPE_INI, folder + "/Config.ini");
    }
    void TearDown() override
    {
        // Done even when the test failed, so a skin never leaks into the next instance.
        UnloadSkin();
        kovra::res::SetLanguage(Language::English);
    }

    // Shows the window, lets it lay out, and reports every text it cuts.
    static void Expect(CWnd& window, const std::string& what, bool pump = true)
    {
        // ASSERT in this helper returns only from Expect; the calling test goes on.
        ASSERT_TRUE(window.m_hWnd) << what << ": the window is gone";
        window.ShowWindow(SW_SHOW);
        // A predicate that is never true makes the pump run for its whole limit, giving the window
        // time to lay out and paint.
        if (pump) PumpMessagesUntil([] { return false; }, 30);
        // Checked after pumping, since the window can close or hide while its messages run.
        ASSERT_TRUE(window.m_hWnd && window.IsWindowVisible()) << what << ": the window is not shown";
        // Each cut text is its own failure, so one run lists all of them.
        for (const std::string& cut : FindCutTexts(&window)) ADD_FAILURE() << what << ": " << cut;
    }
    // A dialog made modeless, shown with each of the texts in its control.
    template <typename D>
    static void ExpectEach(D& dlg, UINT id, const std::vector<std::string>& texts, const std::string& what,
                           bool pump = true)
    {
        for (const std::string& t : texts) {
            // Looked up again for each text; a missing control ends only this helper, with a
            // failure.
            CWnd* c = dlg.GetDlgItem(static_cast<int>(id));
            ASSERT_NE(c, nullptr) << what << ": no control " << id;
            c->SetWindowText(t);
            // pump is passed on: false for a dialog whose own step would run if messages were
            // pumped.
            Expect(dlg, what + " with \"" + t + "\"", pump);
        }
    }
    static std::vector<std::string> Strings(std::initializer_list<unsigned> ids)
    {
        std::vector<std::string> out;
        // Loaded in the language SetUp chose, so each string is measured in both languages across
        // instances.
        for (unsigned id : ids) out.push_back(LoadString(id));
        return out;
    }

    // With KOVRA_DOC_ROOT set (scripts/screenshots.sh), a picture of the
    // window in the shipped style goes to <root>/<doc>/<name>-<en|zh>.png.
    void Picture(CWnd& window, const std::string& doc, const std::string& name) const
    {
        const char* root = std::getenv("KOVRA_DOC_ROOT");
        // Pictures come only from the Vu5 instances, one per language, and only when
        // KOVRA_DOC_ROOT is set and not empty.
        if (!root || !*root || std::string(std::get<1>(GetParam()).name) != "Vu5") return;
        const std::string tag = std::get<0>(GetParam()) == Language::English ? "en" : "zh";
        // A longer pump than Expect's, so the picture shows the finished paint.
        PumpMessagesUntil([] { return false; }, 100);
        // For example <root>/plugins/dialup/doc/dialup-connecting-zh.png under the Chinese Vu5
        // instance.
        EXPECT_TRUE(SaveWindowImage(window.m_hWnd, std::string(root) + "/" + doc + "/" + name + "-" + tag + ".png"));
    }

    std::string folder;
    std::unique_ptr<CConfig> config;
};

// The widest figures the dial-up panel shows: 99:59:59 connected, the fastest
// rates and the largest counters.
dialup::TConnStatistics LargestFigures()
{
    dialup::TConnStatistics busy;
    // 359999 seconds, which reads as 99:59:59.
    busy.connectSeconds = 99 * 3600 + 59 * 60 + 59;
    busy.upRate = 2200;
    busy.downRate = 2800;
    // The ull makes the whole product 64-bit: 999999 * 1024 * 1024 = 1048574951424 would overflow
    // a 32-bit int.
    busy.sent = 999999ull * 1024 * 1024;
    busy.received = 999999ull * 1024 * 1024;
    return busy;
}

TEST_P(TextFit, LaunchPageAndUnlockDialog)
{
    CWnd host;
    // The host is the same 260x400 as the page, so the page's texts are checked against that
    // width.
    ASSERT_TRUE(host.Create("", WS_OVERLAPPEDWINDOW, CRect(0, 0, 260, 400), nullptr));
    CLaunchDlg page;
    ASSERT_TRUE(page.Create(launch::IDD_LAUNCH, &host));
    page.MoveWindow(0, 0, 260, 400);
    host.ShowWindow(SW_SHOW);
    // Status, PIN field and button are all shown, so the status line is measured with the page's
    // whole content around it.
    page.ShowStatus(true);
    page.ShowPinField(true);
    page.ShowButton(true);
    page.SetButtonText(LoadString(launch::IDS_CHECK_PIN));
    std::vector<std::string> texts = {launch::PageText("initializing"), launch::PageText("attempts.failed")};
    // Each of these strings is formatted with the figure 10, so any number it takes shows two
    // digits.
    for (unsigned id : {5003u, 5004u, 5005u, 5008u, 5010u, 5011u, 5012u, 5013u, 5014u, 5015u, 5016u, 5017u, 5019u,
                        5020u, 5021u, 5023u})
        texts.push_back(kovra::res::FormatString(LoadString(id), {10}));
    for (const std::string& text : texts) {
        page.SetStatusText(text);
        Expect(host, "launch page with \"" + text + "\"");
    }
    // The picture is taken with string 5012 formatted with 2.
    page.SetStatusText(kovra::res::FormatString(LoadString(5012), {2}));
    Picture(host, "plugins/launcher/doc", "launch-pin-again");
    // The page goes before the unlock dialog is made; the host lives on until the test ends.
    page.DestroyWindow();
    CModifyPinDlg unlock;
    ASSERT_TRUE(unlock.Create(launch::IDD_MODIFY_PIN, nullptr));
    Expect(unlock, "unlock dialog");
}

TEST_P(TextFit, DialUpPanelAndDialogs)
{
    CHalvecDlg panel;
    ASSERT_TRUE(panel.Create(dialup::IDD_HALVEC, nullptr));
    // Control 2001 of the panel gets each of the strings 2704 to 2711 in turn.
    ExpectEach(panel, 2001, Strings({2704, 2705, 2706, 2707, 2708, 2709, 2710, 2711}), "dial-up panel");
    panel.Update(LargestFigures());
    Expect(panel, "dial-up panel with large figures");
    // The profile line is checked both with a profile found ("cmnet") and with none.
    for (bool found : {true, false}) {
        panel.SetProfileText(dialup::ProfileText(found ? "cmnet" : "", 0, found));
        Expect(panel, "dial-up panel with its profile");
    }
    panel.SetStateText(LoadString(2707));
    panel.SetProfileText(dialup::ProfileText("cmnet", 0, true));
    // Default statistics for the picture, after the largest ones were measured.
    panel.Update({});
    Picture(panel, "plugins/dialup/doc", "dialup-connecting");

    const dialup::RedialSettings redial{true, 1, 5, 30};
    // The confirm dialog's text is the question DecideRedial returns for these settings; its
    // control 2001 is then tried with the countdown texts for 30 and 1.
    CConfirmDlg confirm(dialup::DecideRedial(redial, false, 1).question, 30, nullptr);
    ASSERT_TRUE(confirm.Create(dialup::IDD_CONFIRM, nullptr));
    ExpectEach(confirm, 2001, {dialup::Countdown(30).Text(), dialup::Countdown(1).Text()}, "redial question");
    Picture(confirm, "plugins/dialup/doc", "redial-question");

    CWEInfoDlg info;
    ASSERT_TRUE(info.Create(dialup::IDD_WEINFO, nullptr));
    Expect(info, "connection information");

    CLumoWirelessConfigDlg wireless(config.get());
    ASSERT_TRUE(wireless.Create(dialup::IDD_WIRELESS, nullptr));
    Expect(wireless, "wireless settings");
    Picture(wireless, "plugins/dialup/doc", "wireless-settings");
}

// The dial-up panel where the plug-in puts it: a tab of the main window, at
// the window's default size and at its smallest. Every text the panel's state
// line shows (the states, and "Dialling failed" and "Connection closed" with
// every reason a dial or a link can end with) is read in full there.
TEST_P(TextFit, DialUpPanelInTheMainWindow)
{
    const Skin skin = std::get<1>(GetParam());
    // The plug-in map is made before the program and reset only after the event loop below has
    // run.
    auto registrar = std::make_unique<CHalvecNewPlugInMap>(true);
    CMainView::ResetTabsPendingForTests();
    {
        // The program lives in this inner scope, so it is stopped and destroyed before the event
        // loop below runs.
        auto program = std::make_unique<hosttest::HostProgram>("kovra-textfit");
        if (skin.ini) {
            // The skin's INI and the .qss of the same stem (NormalBlue.INI and NormalBlue.qss for
            // Vu5) are copied into Styles/<skin name> of the program folder.
            const std::string styles = program->folder + "/Styles/" + skin.name;
            fs::create_directories(styles);
            const std::string sheet = fs::path(skin.ini).replace_extension(".qss").string();
            for (const std::string& f : {std::string(skin.ini), sheet})
                fs::copy_file(std::string(KOVRA_SKIN_DIR) + "/" + f, styles + "/" + f);
        }
        {
            // This config goes out of scope in its own block, before AddProgramFiles and Start.
            CConfig c(CConfig::CONFIG_TYPE_INI, program->folder + "/Config.ini");
            c.SetSkinStyleID(skin.styleId);
            // pppd's files in the program folder: nothing outside is read.
            for (const char* d : {"ppp/peers", "ppp/run"}) fs::create_directories(program->folder + "/" + d);
            c.SetPeersFolder(program->folder + "/ppp/peers");
            c.SetRunFolder(program->folder + "/ppp/run");
            c.SetPppdPath(program->folder + "/no-pppd");
        }
        program->AddProgramFiles();
        ASSERT_TRUE(program->Start());
        CMainFrame* frame = program->frame;
        frame->ShowWindow(SW_SHOW);
        frame->PostMessage(WM_APP_START);
        CHalvecDlg* panel = nullptr;
        // Waits up to 10000 for the main view's first tab to be the dial-up panel; the test stops
        // if it never is.
        ASSERT_TRUE(PumpMessagesUntil(
            [&] {
                CMainView* view = frame->GetMainView();
                if (!view || view->GetTabCtrl().GetItemCount() == 0) return false;
                panel = dynamic_cast<CHalvecDlg*>(view->GetTabCtrl().GetItemWindow(0));
                return panel != nullptr;
            },
            10000));
        // The launch page gives way to the tabs and the toolbar.
        frame->SendMessage(WM_APP_SHOW, 0, 0);
        // A never-true predicate: a plain wait for the tabs and toolbar to settle.
        PumpMessagesUntil([] { return false; }, 100);

        std::vector<std::string> texts =
            Strings({2703, 2704, 2705, 2706, 2707, 2708, 2709, 2710, 2711, 2716, 2725, 2741});
        texts.push_back(LoadString("dialup.card.gone"));
        std::vector<std::string> reasons = {LoadString("dialup.pppd.denied"), LoadString("dialup.pppd.missing"),
                                            LoadString("dialup.card.removed")};
        // Each pppd exit status from 1 to 20 yields a reason, here with an empty second argument.
        for (int status = 1; status <= 20; ++status) reasons.push_back(dialup::PppdFailureReason(status, ""));
        // Each error row below 300 yields two reasons, one for the Context step and one for the
        // Qos step.
        for (const AtResult::ErrorRow& row : AtResult::errorTable()) {
            if (row.number >= 300) continue;  // +CMS errors: not an answer to a context or a QoS profile
            const std::string error = "+CME ERROR: " + std::to_string(row.number);
            reasons.push_back(dialup::CardRefusalReason(dialup::CardStep::Context, error));
            reasons.push_back(dialup::CardRefusalReason(dialup::CardStep::Qos, error));
        }
        // Each reason is measured as the panel shows it, inside the dial-failed text.
        for (const std::string& reason : reasons) texts.push_back(dialup::DialFailedText(reason));
        // The closed text is checked with the card-removed reason filled in.
        texts.push_back(
            kovra::res::FormatStringText(LoadString("dialup.closed.reason"), LoadString("dialup.card.removed")));

        // The widest figures and a profile stay on the panel while the state line changes, so its
        // texts are measured beside the largest other contents.
        panel->Update(LargestFigures());
        panel->SetProfileText(dialup::ProfileText("cmnet", 1, true));

        CRect place;
        // The default rectangle is kept so the smallest size is asked for at the same left and
        // top.
        frame->GetWindowRect(&place);
        for (const char* size : {"default", "smallest"}) {
            // 1x1 is asked for; the size the window really takes is read back and goes into the
            // failure text.
            if (std::string(size) == "smallest") frame->MoveWindow(place.left, place.top, 1, 1);
            PumpMessagesUntil([] { return false; }, 50);
            CRect now;
            frame->GetWindowRect(&now);
            const std::string where = std::string("dial-up panel in the main window at its ") + size + " size (" +
                                      std::to_string(now.Width()) + "x" + std::to_string(now.Height()) + ")";
            for (const std::string& text : texts) {
                panel->SetStateText(text);
                // Messages run after each text, so the panel lays the new text out before it is
                // measured.
                PumpMessages();
                ASSERT_TRUE(panel->IsWindowVisible()) << where;
                for (const std::string& cut : FindCutTexts(panel))
                    ADD_FAILURE() << where << " with \"" << text << "\": " << cut;
            }
            // The picture is taken only at the default size; the largest figures are then put back
            // for the smallest-size pass.
            if (std::string(size) == "default") {
                panel->SetStateText(
                    dialup::DialFailedText(dialup::CardRefusalReason(dialup::CardStep::Qos, "+CME ERROR: 100")));
                panel->Update({});
                Picture(*frame, "plugins/dialup/doc", "dialup-failed");
                panel->Update(LargestFigures());
            }
        }
        // Stopped inside the scope, before the program is destroyed.
        program->Stop();
    }
    // The main window's end asked the event loop to quit; with no main loop
    // running, that request would end every later modal loop at once.
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    // exec returns once the posted exit runs, which uses up the pending quit request.
    QCoreApplication::exec();
    // The plug-in map is reset before the registrar that was made first is destroyed.
    CHalvecNewPlugInMap::ResetForTests();
    registrar.reset();
}

TEST_P(TextFit, OptionPagesAndTheirDialogs)
{
    // The database file is made in the test's own folder.
    CLumoDB db(folder + "/LumoDb.mdb");
    LumoConfig::TOperationConfig profile;
    profile.serviceType = 2;  // interactive
    profile.upRate = 2048;
    profile.downRate = 2800;
    profile.apn = "cmnet";
    profile.pdpType = "IP";
    profile.priority = true;
    // The profile is stored before the pages are built; the test stops if the config refuses it.
    ASSERT_TRUE(config->SetOperationConfig({profile}));
    CHalvecConfigDlg network(config.get());
    COperationConfigDlg connect(config.get(), &db);
    CCheckPinDlg check(config.get());
    CChangePinDlg change(config.get());
    CModeSwitchPage mode;
    CPreferModePage powerOn;
    CCopsListPage list;
    CCopsSelectionPage selection;
    CSmsConfigDlg sms(config.get(), nullptr);
    CUpdatePage update(config.get());
    std::vector<CPropertyPage*> pages = {&network, &connect, &check,     &change, &mode,
                                         &powerOn, &list,    &selection, &sms,    &update};
    // The sheet's title is string 2305.
    CPropertySheet sheet(LoadString(2305));
    for (CPropertyPage* p : pages) sheet.AddPage(p);
    // DoModal runs its own loop, so the pages are checked from this hook, which runs when a dialog
    // is shown; it ignores every dialog but the sheet and ends DoModal by pressing Cancel.
    CDialog::SetShownHook([&](CDialog* d) {
        if (d != &sheet) return;
        for (CPropertyPage* p : pages) {
            sheet.SetActivePage(p);
            Expect(sheet, "options page " + std::to_string(sheet.GetPageIndex(p)));
        }
        sheet.PressButton(IDCANCEL);
    });
    sheet.DoModal();
    // Cleared so dialogs shown later do not run the hook.
    CDialog::SetShownHook(nullptr);

    COperationDlg edit(0);
    // The profile is set before Create, so the dialog is built with it.
    edit.m_config = profile;
    ASSERT_TRUE(edit.Create(COperationDlg::IDD, nullptr));
    Expect(edit, "profile dialog");
    CInputCheckPinDlg pin;
    ASSERT_TRUE(pin.Create(CInputCheckPinDlg::IDD, nullptr));
    Expect(pin, "PIN dialog");
    CUnlockPinDlg puk;
    ASSERT_TRUE(puk.Create(CUnlockPinDlg::IDD, nullptr));
    Expect(puk, "PUK dialog");
}

TEST_P(TextFit, AboutAndSystemInformation)
{
    // About box and system information both get the test's config and folder.
    CAboutDlg about(nullptr, config.get(), nullptr, folder);
    ASSERT_TRUE(about.Create(about::IDD_ABOUTBOX, nullptr));
    Expect(about, "about box");
    CSysInfoDlg info(nullptr, config.get(), nullptr, folder);
    ASSERT_TRUE(info.Create(about::IDD_SYSINFO, nullptr));
    Expect(info, "system information");
}

TEST_P(TextFit, UpdaterDialogs)
{
    CQuvUpdateManager manager(folder);
    CQuvUpdateDlg dlg(&manager, false, 3);
    ASSERT_TRUE(dlg.Create(CQuvUpdateDlg::IDD));
    std::vector<std::string> texts;
    // The updater's status control is tried with each of the texts 1200, 1201, 1202, 1209 and
    // 1210.
    for (unsigned id : {1200u, 1201u, 1202u, 1209u, 1210u}) texts.push_back(QuvText(id));
    // Looked at before its first step runs (which, without a server, ends it).
    ExpectEach(dlg, CQuvUpdateDlg::IDC_STATUS, texts, "updater", false);
    // The same condition as Picture, but the image is saved without pumping, which would let the
    // dialog's first step run.
    if (const char* root = std::getenv("KOVRA_DOC_ROOT");
        root && *root && std::string(std::get<1>(GetParam()).name) == "Vu5") {
        const std::string tag = std::get<0>(GetParam()) == Language::English ? "en" : "zh";
        // The picture always shows the text of 1202, whatever ExpectEach left last.
        dlg.GetDlgItem(CQuvUpdateDlg::IDC_STATUS)->SetWindowText(QuvText(1202));
        EXPECT_TRUE(SaveWindowImage(dlg.m_hWnd, std::string(root) + "/updater/doc/updater-downloaded-" + tag + ".png"));
    }
    // The updater dialog goes before the close question is made on the same manager.
    dlg.DestroyWindow();
    CQuvCloseKovra close(&manager);
    ASSERT_TRUE(close.Create(CQuvCloseKovra::IDD));
    Expect(close, "close Kovra question");
}

INSTANTIATE_TEST_SUITE_P(LanguagesAndSkins, TextFit,
                         ::testing::Combine(::testing::Values(Language::English, Language::Chinese),
                                            ::testing::ValuesIn(kSkins)),
                         [](const auto& info) {
                             // Instance names join language and skin, e.g. EnglishNoSkin or
                             // ChineseiTunes, and appear after the '/' in each test name.
                             return std::string(std::get<0>(info.param) == Language::English ? "English" : "Chinese") +
                                    std::get<1>(info.param).name;
                         });

}  // namespace
