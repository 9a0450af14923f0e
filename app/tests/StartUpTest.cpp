#include "Config.h"
#include "HostTestSupport.h"
#include "NamedMutex.h"

#include <algorithm>
#include <fstream>

namespace {

// True when `wanted` appears in `seen` in this order (other items may come between).
bool InOrder(const std::vector<std::string>& seen, const std::vector<std::string>& wanted)
{
    size_t at = 0;
    for (const auto& s : seen) {
        if (at < wanted.size() && s == wanted[at])
            ++at;
    }
    return at == wanted.size();
}

std::vector<std::string> EventsNamed(const std::string& name)
{
    std::vector<std::string> out;
    for (const auto& e : testrec::Events()) {
        if (e.find(":" + name + ":") != std::string::npos)
            out.push_back(e);
    }
    return out;
}

size_t IndexOf(const std::vector<std::string>& events, const std::string& event)
{
    return static_cast<size_t>(std::find(events.begin(), events.end(), event) - events.begin());
}

}  // namespace

using StartUpTest = HostTest;

TEST_F(StartUpTest, StartUpRunsInOrderAndBindsThePlugIns)
{
    ASSERT_TRUE(StartApp());
    EXPECT_TRUE(InOrder(Traces(), {
                                      "&&&& LUMO FrameApp construct\n",
                                      "Mutex name is \n",
                                      "Global\\TOLVEX.Qel8810.KOVRA\n",
                                      "Get last error is 0\n",
                                      "run kovra monitor return -2\n",
                                      "app instance not exists\n",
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
        for (CPlugInMap* m : host.GetBoundMaps())
            out.push_back(m->GetRuntimeClass()->m_lpszClassName);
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
        CRect stored(config.GetFrameClientRectLeft(), config.GetFrameClientRectTop(),
                     config.GetFrameClientRectRight(), config.GetFrameClientRectBottom());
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
        EXPECT_EQ(boxes_[0].text, "There is no help file: " + folder_ + "/Help.chm");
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
}
