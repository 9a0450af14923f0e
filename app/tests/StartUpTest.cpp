#include "Config.h"
#include "HostTestSupport.h"
#include "KovraStrings.h"
#include "LumoDB.h"
#include "NamedMutex.h"
#include "Registry.h"

#include <sqlite3.h>

#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

namespace {

// True when `wanted` appears in `seen` in this order (other items may come between).
bool InOrder(const std::vector<std::string>& seen, const std::vector<std::string>& wanted)
{
    size_t at = 0;
    for (const auto& s : seen) {
        if (at < wanted.size() && s == wanted[at]) ++at;
    }
    return at == wanted.size();
}

std::vector<std::string> EventsNamed(const std::string& name)
{
    std::vector<std::string> out;
    for (const auto& e : testrec::Events()) {
        if (e.find(":" + name + ":") != std::string::npos) out.push_back(e);
    }
    return out;
}

size_t IndexOf(const std::vector<std::string>& events, const std::string& event)
{
    return static_cast<size_t>(std::find(events.begin(), events.end(), event) - events.begin());
}

}  // namespace

namespace fs = std::filesystem;

using StartUpTest = HostTest;

TEST_F(StartUpTest, StartUpRunsInOrderAndBindsThePlugIns)
{
    ASSERT_TRUE(StartApp());
    EXPECT_TRUE(InOrder(Traces(),
                        {
                            "&&&& LUMO FrameApp construct\n",
                            "Mutex name is \n",
                            "Global\\TOLVEX.Qel8810.KOVRA\n",
                            "Get last error is 0\n",
                            "app instance not exists\n",
                            "run kovra monitor return -2\n",
                            "&&&& show main window \n",
                        }))
        << ::testing::PrintToString(Traces());
    EXPECT_TRUE(app_->HoldsInstanceMutex());
    EXPECT_TRUE(kovra::sys::NamedMutex::Exists("Global\\TOLVEX.Qel8810.KOVRA"));
    EXPECT_EQ(AfxGetMainWnd(), frame_);
    EXPECT_EQ(frame_->GetWindowText(), "Kovra");
    EXPECT_TRUE(frame_->IsWindowVisible());

    // The test plug-in's maps are bound to the frame and to the tab host view.
    auto names = [](CPlugInHost& host) {
        std::vector<std::string> out;
        for (CPlugInMap* m : host.GetBoundMaps()) out.push_back(m->GetRuntimeClass()->m_lpszClassName);
        return out;
    };
    EXPECT_EQ(names(frame_->PlugIns()), std::vector<std::string>{"CTestFramePlugInMap"});
    EXPECT_EQ(names(frame_->GetMainView()->PlugIns()), std::vector<std::string>{"CTestViewPlugInMap"});
    EXPECT_TRUE(frame_->GetLaunchView()->PlugIns().GetBoundMaps().empty());

    // WM_FRAME_CREATED is posted at the end of the creation and relayed to the views.
    EXPECT_TRUE(PumpUntil([] { return !EventsNamed("WM_FRAME_CREATED").empty(); }));
    PumpUntil([] { return EventsNamed("WM_FRAME_CREATED").size() >= 4; }, 2000);
    EXPECT_EQ(EventsNamed("WM_FRAME_CREATED"),
              (std::vector<std::string>{"frame:pre:WM_FRAME_CREATED:0:0", "frame:post:WM_FRAME_CREATED:0:0",
                                        "view:pre:WM_FRAME_CREATED:0:0", "view:post:WM_FRAME_CREATED:0:0"}));
    // The launch page shows first.
    EXPECT_TRUE(frame_->IsLaunchShown());
    EXPECT_EQ(frame_->GetActiveView(), frame_->GetLaunchView());
}

// The device monitor is started and the statistics store opened beside the
// plug-ins' loading: a slow monitor start and a store held by another
// connection still leave the store open when the views are made and the
// monitor started before the window shows.
TEST_F(StartUpTest, MonitorAndStoreAreReadyBeforeTheViewsThatUseThem)
{
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open((folder_ + "/LumoDb.db").c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE; CREATE TABLE held (x);", nullptr, nullptr, nullptr), SQLITE_OK);
    std::thread release([other] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        sqlite3_exec(other, "COMMIT;", nullptr, nullptr, nullptr);
        sqlite3_close(other);
    });
    std::atomic<int> starts{0};
    std::thread::id starter;
    app_ = std::make_unique<CFrameApp>(folder_);
    app_->SetMonitorStarter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        starter = std::this_thread::get_id();
        ++starts;
        return 4242;
    });
    const BOOL started = app_->InitInstance();
    frame_ = app_->GetMainFrame();
    release.join();
    ASSERT_TRUE(started);
    EXPECT_EQ(testrec::Value("storeOpenAtViewCreate"), 1);
    ASSERT_NE(app_->m_pLumoDB, nullptr);
    EXPECT_TRUE(app_->m_pLumoDB->IsOpen());
    EXPECT_EQ(starts.load(), 1);
    EXPECT_NE(starter, std::this_thread::get_id());
    EXPECT_TRUE(
        InOrder(Traces(), {"app instance not exists\n", "run kovra monitor return 4242\n", "&&&& show main window \n"}))
        << ::testing::PrintToString(Traces());
}

TEST_F(StartUpTest, TitleAndMutexNameComeFromTheConfiguration)
{
    WriteConfig("[Application]\nAppTitle=My Card\nAppMutexName=Other.Mutex\n");
    ASSERT_TRUE(StartApp());
    EXPECT_EQ(frame_->GetWindowText(), "My Card");
    EXPECT_TRUE(kovra::sys::NamedMutex::Exists("Other.Mutex"));
    EXPECT_FALSE(kovra::sys::NamedMutex::Exists("Global\\TOLVEX.Qel8810.KOVRA"));
    // The about item carries string 2906 and the title.
    CMenu* menu = frame_->GetFrameMenu();
    CMenu* help = menu->GetSubMenu(menu->GetMenuItemCount() - 1);
    EXPECT_EQ(help->GetMenuItemID(3), static_cast<int>(ID_APP_ABOUT));
    EXPECT_EQ(help->GetMenuString(3, MF_BYPOSITION), "About My Card");
}

// Every way out stores the position and sends WM_APP_END, relayed to the
// views first, before the window goes.
TEST_F(StartUpTest, ExitPathsStoreThePositionAndEndThePlugInsFirst)
{
    struct Case {
        const char* name;
        std::function<void(CMainFrame*)> trigger;
    } cases[] = {
        {"menu Start > Exit", [](CMainFrame* f) { f->InvokeMenuCommand(ID_START_EXIT); }},
        {"tray Exit", [](CMainFrame* f) { f->SendMessage(WM_COMMAND, ID_TRAY_EXIT); }},
        {"close box", [](CMainFrame* f) { f->SendMessage(WM_CLOSE); }},
        {"update exit", [](CMainFrame* f) { f->PostMessage(WM_APP_UPDATE_EXIT); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(StartApp());
        Pump();
        testrec::Clear();
        frame_->MoveWindow(CRect(101, 121, 361, 621));
        HWND hwnd = frame_->m_hWnd;
        c.trigger(frame_);
        EXPECT_TRUE(PumpUntil([hwnd] { return !::IsWindow(hwnd); }));
        EXPECT_EQ(AfxGetMainWnd(), nullptr);

        auto events = testrec::Events();
        size_t viewEnd = IndexOf(events, "view:pre:WM_APP_END:0:0");
        size_t frameEnd = IndexOf(events, "frame:pre:WM_APP_END:0:0");
        size_t frameDestroy = IndexOf(events, "frame:pre:WM_DESTROY:0:0");
        ASSERT_LT(viewEnd, events.size()) << ::testing::PrintToString(events);
        EXPECT_LT(viewEnd, IndexOf(events, "view:post:WM_APP_END:0:0"));
        EXPECT_LT(IndexOf(events, "view:post:WM_APP_END:0:0"), frameEnd);
        EXPECT_LT(frameEnd, frameDestroy);
        EXPECT_LT(frameDestroy, events.size());

        CConfig config(CConfig::CONFIG_TYPE_INI, folder_ + "/Config.ini");
        CRect stored(config.GetFrameClientRectLeft(), config.GetFrameClientRectTop(), config.GetFrameClientRectRight(),
                     config.GetFrameClientRectBottom());
        CRect placed;
        EXPECT_GT(stored.left, 0);
        EXPECT_EQ(stored.Width(), 260);
        EXPECT_EQ(stored.Height(), 500);
        app_->ExitInstance();
        app_.reset();
        frame_ = nullptr;
        WriteConfig("[Application]\nAppTitle=Kovra\n");
    }
}

TEST_F(StartUpTest, APositionOffTheScreenEdgeIsNotStored)
{
    WriteConfig("[Frame]\nLeft=200\nTop=100\nRight=460\nBottom=600\n");
    ASSERT_TRUE(StartApp());
    CRect rect;
    frame_->GetWindowRect(&rect);
    EXPECT_EQ(rect.Width(), 260);
    frame_->MoveWindow(CRect(-20, 50, 240, 550));
    frame_->SendMessage(WM_COMMAND, ID_START_EXIT);
    CConfig config(CConfig::CONFIG_TYPE_INI, folder_ + "/Config.ini");
    EXPECT_EQ(config.GetFrameClientRectLeft(), 200);
    EXPECT_EQ(config.GetFrameClientRectTop(), 100);
}

TEST_F(StartUpTest, ExitInstanceReleasesTheMutex)
{
    ASSERT_TRUE(StartApp());
    EXPECT_TRUE(kovra::sys::NamedMutex::Exists("Global\\TOLVEX.Qel8810.KOVRA"));
    frame_->SendMessage(WM_COMMAND, ID_START_EXIT);
    app_->ExitInstance();
    EXPECT_FALSE(kovra::sys::NamedMutex::Exists("Global\\TOLVEX.Qel8810.KOVRA"));
}

TEST_F(StartUpTest, HelpOpensTheProgramFoldersHelpFileOrSaysThereIsNone)
{
    ASSERT_TRUE(StartApp());
    std::vector<std::string> opened;
    app_->SetFileOpener([&opened](const std::string& path, std::string*) {
        opened.push_back(path);
        return true;
    });
    for (UINT command : {ID_HELP, ID_TOOL_HELP}) {
        boxes_.clear();
        frame_->SendMessage(WM_COMMAND, command);
        ASSERT_EQ(boxes_.size(), 1u) << command;
        EXPECT_EQ(boxes_[0].text, "There is no help file: " + folder_ + "/help/en/index.html");
        EXPECT_EQ(boxes_[0].caption, "Information");
    }
    EXPECT_TRUE(opened.empty());

    std::ofstream(folder_ + "/Help.chm") << "help";
    boxes_.clear();
    frame_->SendMessage(WM_COMMAND, ID_HELP);
    frame_->SendMessage(WM_COMMAND, ID_TOOL_HELP);
    EXPECT_EQ(opened, (std::vector<std::string>{folder_ + "/Help.chm", folder_ + "/Help.chm"}));
    EXPECT_TRUE(boxes_.empty());

    // A desktop without a handler: the user is told.
    app_->SetFileOpener([](const std::string&, std::string* error) {
        *error = "no handler";
        return false;
    });
    frame_->SendMessage(WM_COMMAND, ID_HELP);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "The help file cannot be opened: " + folder_ + "/Help.chm");

    // Without Help.chm: the page of the user's language.
    fs::remove(folder_ + "/Help.chm");
    app_->SetFileOpener([&opened](const std::string& path, std::string*) {
        opened.push_back(path);
        return true;
    });
    for (auto [lang, page] : {std::pair{kovra::res::Language::English, "/help/en/index.html"},
                              std::pair{kovra::res::Language::Chinese, "/help/zh_CN/index.html"}}) {
        fs::create_directories(fs::path(folder_ + page).parent_path());
        std::ofstream(folder_ + page) << "<html></html>";
        kovra::res::SetLanguage(lang);
        opened.clear();
        frame_->SendMessage(WM_COMMAND, ID_TOOL_HELP);
        EXPECT_EQ(opened, (std::vector<std::string>{folder_ + page}));
    }
    kovra::res::SetLanguage(kovra::res::Language::English);
}

// With the desktop's real opener: a handler that finds no browser (xdg-open
// ends with 3) makes the main window say so, after the command returned.
TEST_F(StartUpTest, HelpWithoutABrowserSaysSo)
{
    const std::string bin = folder_ + "/bin";
    fs::create_directories(bin);
    std::ofstream(bin + "/xdg-open") << "#!/bin/sh\necho 'xdg-open: no method available for opening' >&2\nexit 3\n";
    fs::permissions(bin + "/xdg-open", fs::perms::owner_all);
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    fs::create_directories(folder_ + "/help/en");
    std::ofstream(folder_ + "/help/en/index.html") << "<html></html>";
    ASSERT_TRUE(StartApp());
    boxes_.clear();
    frame_->SendMessage(WM_COMMAND, ID_TOOL_HELP);
    EXPECT_TRUE(PumpUntil([this] { return !boxes_.empty(); }, 10000));
    setenv("PATH", oldPath.c_str(), 1);
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_NE(boxes_[0].text.find("no web browser"), std::string::npos) << boxes_[0].text;
}

// Config.ini that is not a regular file is not read: no wait on a FIFO, no
// endless read of /dev/zero; the program starts on its defaults and says why.
TEST_F(StartUpTest, ConfigThatIsNotARegularFileIsRefusedWithAMessage)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* why;
    } cases[] = {
        {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
        {"link to /dev/zero", [](const std::string& p) { fs::create_symlink("/dev/zero", p); }, "not a regular file"},
        {"too large",
         [](const std::string& p) {
             std::ofstream out(p);
             out << "[Application]\n";
             out << std::string(2 * 1024 * 1024, ';') << "\n";
         },
         "larger than"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder_ + "/Config.ini";
        fs::remove(path);
        c.make(path);
        boxes_.clear();
        ASSERT_TRUE(StartApp());
        EXPECT_FALSE(app_->m_pConfig->IsValid());
        ASSERT_EQ(boxes_.size(), 1u);
        EXPECT_NE(boxes_[0].text.find("Config.ini was not read"), std::string::npos) << boxes_[0].text;
        EXPECT_NE(boxes_[0].text.find(c.why), std::string::npos) << boxes_[0].text;
        EXPECT_EQ(frame_->GetWindowText(), "Kovra");
        frame_->SendMessage(WM_COMMAND, ID_START_EXIT);
        app_->ExitInstance();
        app_.reset();
        frame_ = nullptr;
        // Nothing was written over what is there.
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_FALSE(S_ISREG(st.st_mode) && st.st_size < 1024);
        fs::remove(path);
    }
}

TEST_F(StartUpTest, ExtremeFrameValuesAreClamped)
{
    const CRect work(0, 0, 1024, 768);
    const CRect halved(0, 0, 640, 450);  // 1280 x 900 at scale factor 2
    struct Case {
        long long left, top, right, bottom;
        CRect work;
        CSize decorations;
        CRect want;
    } cases[] = {
        {0, 0, 0, 0, work, {}, CRect(700, 64, 960, 564)},           // nothing stored: default place
        {200, 100, 460, 600, work, {}, CRect(200, 100, 460, 600)},  // kept
        {2147483647, 2147483647, -2147483648LL, -2147483648LL, work, {}, CRect(700, 64, 960, 564)},
        {-2147483648LL, 0, 2147483647, 500, work, {}, CRect(700, 64, 960, 564)},  // width beyond any screen
        {100, 100, 150, 150, work, {}, CRect(100, 100, 360, 600)},                // below the minimum size
        // Off the screen, or partly: brought back whole.
        {5000, 3000, 5260, 3500, work, {}, CRect(764, 268, 1024, 768)},
        {-900, 100, -640, 600, work, {}, CRect(0, 100, 260, 600)},
        {1000, 300, 1260, 800, work, {}, CRect(764, 268, 1024, 768)},      // stored on a 1280 x 900 screen
        {10, 10, 10 + 5000, 10 + 5000, work, {}, CRect(0, 0, 1024, 768)},  // larger than the work area
        // A work area lower than the window: as high as the area.
        {0, 0, 0, 0, halved, {}, CRect(340, 0, 600, 450)},
        {200, 100, 460, 600, halved, {}, CRect(200, 0, 460, 450)},
        // Room kept for the title bar.
        {200, 300, 460, 800, work, {0, 30}, CRect(200, 238, 460, 738)},
        {0, 0, 0, 0, halved, {0, 30}, CRect(340, 0, 600, 420)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << "," << c.top << "," << c.right << "," << c.bottom << " on "
                                        << c.work.Width() << "x" << c.work.Height());
        CRect got = CMainFrame::PlaceWindow(c.left, c.top, c.right, c.bottom, c.work, c.decorations);
        EXPECT_EQ(got.left, c.want.left);
        EXPECT_EQ(got.top, c.want.top);
        EXPECT_EQ(got.right, c.want.right);
        EXPECT_EQ(got.bottom, c.want.bottom);
    }
    // From the file, whatever it holds.
    WriteConfig("[Frame]\nLeft=2147483647\nTop=-2147483648\nRight=-2147483648\nBottom=2147483647\n");
    ASSERT_TRUE(StartApp());
    CRect rect;
    frame_->GetWindowRect(&rect);
    EXPECT_EQ(rect.Width(), 260);
    EXPECT_EQ(rect.Height(), 500);
}

TEST_F(StartUpTest, LeftoversOfAnInterruptedSaveAreRemovedAtStart)
{
    const std::string leftover = folder_ + "/Config.ini.tmpAb12Cd";
    std::ofstream(leftover) << "[Frame]\nLeft=1\n";
    const std::string other = folder_ + "/Config.ini.keep";
    std::ofstream(other) << "x";
    ASSERT_TRUE(StartApp());
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(other));
    EXPECT_TRUE(app_->m_pConfig->IsValid());
}

// The runtime folder belongs to someone else (here: it is a link): the lock
// moves to the configuration folder, so a second start still finds the first.
TEST_F(StartUpTest, RefusedRuntimeFolderStillKeepsOneInstance)
{
    const std::string elsewhere = folder_ + "/elsewhere";
    fs::create_directories(elsewhere);
    const std::string refused = folder_ + "/refused";
    fs::create_directories(refused);
    fs::create_directory_symlink(elsewhere, refused + "/kovra");
    const std::string configHome = folder_ + "/config";
    const char* oldConfig = std::getenv("XDG_CONFIG_HOME");
    const std::string keepConfig = oldConfig ? oldConfig : "";
    setenv("XDG_CONFIG_HOME", configHome.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", refused.c_str(), 1);

    ASSERT_TRUE(StartApp());
    EXPECT_TRUE(app_->HoldsInstanceMutex());
    bool said = false;
    for (const auto& t : Traces())
        said = said || t.find("single-instance lock cannot be made in the runtime folder") != std::string::npos;
    EXPECT_TRUE(said);

    // A second copy: the lock is there; with no window of that title to raise
    // it says that the program runs.
    frame_->DestroyWindow();
    CFrameApp second(folder_);
    second.SetMonitorStarter([] { return -ENOENT; });
    boxes_.clear();
    EXPECT_FALSE(second.InitInstance());
    EXPECT_TRUE(second.IsSecondInstance());
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, "Program is running!");
    second.ExitInstance();

    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    if (oldConfig)
        setenv("XDG_CONFIG_HOME", keepConfig.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");
}

// The toolbar's layout ("CommandBars") goes to the registry file on exit and
// comes back with the toolbar at the next start; customising changes it.
TEST_F(StartUpTest, ToolbarLayoutIsSavedAndRestored)
{
    ASSERT_TRUE(StartApp());
    frame_->SendMessage(WM_APP_SHOW, 0, 0);
    CToolBar* bar = frame_->GetToolbar();
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->IsButtonVisible(ID_TOOL_GROUP));
    // The customise dialog: untick "Group", OK.
    CDialog::SetShownHook([](CDialog* d) {
        for (int id = 1000; id < 1010; ++id) {
            auto* box = dynamic_cast<CButton*>(d->GetDlgItem(id));
            if (box && box->GetWindowText() == "Group") box->SetCheck(0);
        }
        d->SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    });
    frame_->OnCustomize();
    CDialog::SetShownHook({});
    EXPECT_FALSE(bar->IsButtonVisible(ID_TOOL_GROUP));
    EXPECT_TRUE(bar->IsButtonVisible(ID_TOOL_DIAL));
    frame_->SendMessage(WM_COMMAND, ID_START_EXIT);
    app_->ExitInstance();
    app_.reset();
    frame_ = nullptr;

    kovra::sys::Registry registry;
    auto saved = registry.GetString(CMainFrame::CommandBarsKey(), "Standard");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, "shown=1;hidden=33524");

    ASSERT_TRUE(StartApp());
    frame_->SendMessage(WM_APP_SHOW, 0, 0);
    ASSERT_NE(frame_->GetToolbar(), nullptr);
    EXPECT_FALSE(frame_->GetToolbar()->IsButtonVisible(ID_TOOL_GROUP));
    EXPECT_TRUE(frame_->GetToolbar()->IsButtonVisible(ID_TOOL_HELP));

    // A layout that is not one is ignored.
    for (const char* bad : {"", "shown=2;hidden=", "shown=1;hidden=abc", "shown=1;hidden=33520,,1"}) {
        EXPECT_FALSE(frame_->GetToolbar()->LoadState(bad)) << bad;
    }
    EXPECT_FALSE(frame_->GetToolbar()->IsButtonVisible(ID_TOOL_GROUP));
}

// "Move Up" in the customise dialog changes the buttons' order; the order is
// saved with the layout and is the toolbar's at the next start. A stored order
// naming an id the toolbar does not have, and leaving others out, keeps every
// button.
TEST_F(StartUpTest, ToolbarOrderFromTheCustomiseDialogIsSavedAndRestored)
{
    ASSERT_TRUE(StartApp());
    frame_->SendMessage(WM_APP_SHOW, 0, 0);
    CToolBar* bar = frame_->GetToolbar();
    ASSERT_NE(bar, nullptr);
    const std::vector<UINT> defaults = bar->GetButtonOrder();
    auto at = std::find(defaults.begin(), defaults.end(), ID_TOOL_GROUP);
    ASSERT_NE(at, defaults.end());
    ASSERT_GE(at - defaults.begin(), 2);
    std::vector<UINT> expected = defaults;
    std::rotate(expected.begin() + (at - defaults.begin()) - 2, expected.begin() + (at - defaults.begin()),
                expected.begin() + (at - defaults.begin()) + 1);

    // The user clicks "Group" twice (the row is current, its tick unchanged),
    // then "Move Up" twice, then OK.
    CDialog::SetShownHook([](CDialog* d) {
        for (UINT id = 1000; id < 1020; ++id) {
            auto* box = dynamic_cast<CButton*>(d->GetDlgItem(id));
            if (box && box->GetWindowText() == "Group") {
                box->Click();
                box->Click();
            }
        }
        for (int i = 0; i < 2; ++i) d->SendMessage(WM_COMMAND, MAKEWPARAM(1100, BN_CLICKED), 0);
        d->SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    });
    frame_->OnCustomize();
    CDialog::SetShownHook({});
    EXPECT_EQ(bar->GetButtonOrder(), expected);
    EXPECT_TRUE(bar->IsButtonVisible(ID_TOOL_GROUP));
    frame_->SendMessage(WM_COMMAND, ID_START_EXIT);
    app_->ExitInstance();
    app_.reset();
    frame_ = nullptr;

    kovra::sys::Registry registry;
    auto saved = registry.GetString(CMainFrame::CommandBarsKey(), "Standard");
    ASSERT_TRUE(saved.has_value());
    EXPECT_NE(saved->find(";order="), std::string::npos) << *saved;

    ASSERT_TRUE(StartApp());
    frame_->SendMessage(WM_APP_SHOW, 0, 0);
    ASSERT_NE(frame_->GetToolbar(), nullptr);
    EXPECT_EQ(frame_->GetToolbar()->GetButtonOrder(), expected);
    frame_->SendMessage(WM_COMMAND, ID_START_EXIT);
    app_->ExitInstance();
    app_.reset();
    frame_ = nullptr;

    // An unknown id first, then only the last button: that one leads, the
    // others follow in their usual order.
    ASSERT_TRUE(registry.SetString(CMainFrame::CommandBarsKey(), "Standard",
                                   "shown=1;hidden=;order=99999," + std::to_string(defaults.back())));
    ASSERT_TRUE(StartApp());
    frame_->SendMessage(WM_APP_SHOW, 0, 0);
    ASSERT_NE(frame_->GetToolbar(), nullptr);
    std::vector<UINT> lastFirst = {defaults.back()};
    lastFirst.insert(lastFirst.end(), defaults.begin(), defaults.end() - 1);
    EXPECT_EQ(frame_->GetToolbar()->GetButtonOrder(), lastFirst);
    for (UINT id : defaults) EXPECT_TRUE(frame_->GetToolbar()->IsButtonVisible(id)) << id;
}
