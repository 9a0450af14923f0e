/*
 * Drives the main frame with a real application started in the host test folder, through its
 * messages, commands and exported getters. It checks the toolbar, status bar, tray icons, menus,
 * skins, tabs and the device bring-up. Plug-in reactions are read from the test recorder: events
 * that carry a message name between colons, and values the test plug-in sets. Bring-up tests
 * replace the card search, the serial config and the server creation through a factory set before
 * StartApp and cleared right after. The icon mappings are static functions, tested without a
 * window.
 */
#include "Config.h"
#include "DeviceInitThread.h"
#include "HostTestSupport.h"
#include "KovraStrings.h"
#include "SerialPort.h"
#include "Skin.h"
#include "TextFit.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <utility>

namespace {

// Matches the name between colons. An event such as view:pre:WM_MAINVIEW_READY:0:0 is found for
// WM_MAINVIEW_READY, but a name that is only a prefix of a longer one is not.
std::vector<std::string> EventsNamed(const std::string& name)
{
    std::vector<std::string> out;
    for (const auto& e : testrec::Events()) {
        if (e.find(":" + name + ":") != std::string::npos) out.push_back(e);
    }
    return out;
}

}  // namespace

using MainFrameTest = HostTest;

// The toolbar is made lazily by the first WM_APP_SHOW with wParam 0, which also swaps the launch
// view for the main view. wParam 1 goes back to the launch view. The next 0 must hand back the
// same toolbar object, not build a new one.
TEST_F(MainFrameTest, FirstSwitchToTheTabsCreatesTheToolbarLaterSwitchesReuseIt)
{
    ASSERT_TRUE(StartApp());
    EXPECT_EQ(frame_->GetToolbar(), nullptr);
    EXPECT_TRUE(frame_->IsLaunchShown());

    frame_->SendMessage(WM_APP_SHOW, 0, 0);
    CToolBar* bar = frame_->GetToolbar();
    ASSERT_NE(bar, nullptr);
    EXPECT_FALSE(frame_->IsLaunchShown());
    EXPECT_EQ(frame_->GetActiveView(), frame_->GetMainView());
    const UINT buttons[] = {ID_TOOL_DIAL, ID_TOOL_WRITE_MESSAGE, ID_TOOL_CONTACT_SYNC, ID_TOOL_GROUP, ID_TOOL_HELP};
    const char* texts[] = {"Dial", "SMS", "Sync", "Group", "Help"};
    ASSERT_EQ(bar->GetButtonCount(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(bar->GetItemID(i), buttons[i]);
        EXPECT_EQ(bar->GetButtonText(buttons[i]), texts[i]);
    }
    EXPECT_EQ(bar->GetButtonSize(), CSize(48, 48));
    // Every caption whole, and the window wide enough for the whole bar.
    CRect client;
    frame_->GetClientRect(&client);
    for (UINT id : buttons) EXPECT_TRUE(bar->IsCaptionWhole(id)) << id;
    // GetWidthHint is the width the whole bar needs, so the client must be at least that wide.
    EXPECT_GE(client.Width(), bar->GetWidthHint());

    frame_->SendMessage(WM_APP_SHOW, 1, 0);
    EXPECT_TRUE(frame_->IsLaunchShown());
    EXPECT_EQ(frame_->GetActiveView(), frame_->GetLaunchView());
    frame_->SendMessage(WM_APP_SHOW, 0, 0);
    EXPECT_EQ(frame_->GetToolbar(), bar);
}

// The framework's update-command-UI rule: a command that no map on the
// route handles is disabled; one that a loaded plug-in's map handles is not.
// At the window's default width every toolbar button shows, whole, in both
// languages and under each skin: none is left to the overflow menu.
TEST_F(MainFrameTest, EveryToolbarButtonFitsTheDefaultWidth)
{
    namespace fs = std::filesystem;
    // Each skin's INI and qss file is copied from the source tree into the test folder's Styles,
    // overwriting any already there. Skins 0 and 1 then have files to load; skin 2 is given none.
    const fs::path skins = fs::path(KOVRA_SOURCE_DIR) / "res" / "skins";
    for (const auto& [sub, name] : {std::pair{"Vu5", "NormalBlue"}, std::pair{"iTunes", "Normalitunes"}}) {
        fs::create_directories(fs::path(folder_) / "Styles" / sub);
        for (const char* ext : {".INI", ".qss"})
            fs::copy_file(skins / (std::string(name) + ext),
                          fs::path(folder_) / "Styles" / sub / (std::string(name) + ext),
                          fs::copy_options::overwrite_existing);
    }
    // Six runs, two languages by three skin ids. Each run starts a fresh application with the skin
    // written to Config.ini, shows the tabs and lets layout settle. It adds one failure for each
    // text FindCutTexts reports as cut. Window, application and skin are torn down by hand after
    // each run, because the fixture does this only once at the end.
    for (auto language : {kovra::res::Language::English, kovra::res::Language::Chinese}) {
        for (int skin : {0, 1, 2}) {
            SCOPED_TRACE(testing::Message()
                         << (language == kovra::res::Language::English ? "English" : "Chinese") << " skin " << skin);
            kovra::res::SetLanguage(language);
            WriteConfig("[Application]\nAppTitle=Kovra\nSkinStyleID=" + std::to_string(skin) + "\n");
            ASSERT_TRUE(StartApp());
            frame_->SendMessage(WM_APP_SHOW, 0, 0);
            // A predicate that never holds turns this into a plain 50 ms pump.
            PumpMessagesUntil([] { return false; }, 50);
            CRect client;
            frame_->GetClientRect(&client);
            // Every language and skin must keep the same default client width of 260.
            EXPECT_EQ(client.Width(), 260);
            for (const std::string& cut : FindCutTexts(frame_)) ADD_FAILURE() << cut;
            frame_->DestroyWindow();
            app_->ExitInstance();
            app_.reset();
            frame_ = nullptr;
            UnloadSkin();
        }
    }
    kovra::res::SetLanguage(kovra::res::Language::English);
}

// UpdateButtons applies the update-command-UI rule: a button is enabled only when some handler on
// the command route takes it. Dial and message have no handler. Group is handled by the test
// plug-in's view map and help by the application object.
TEST_F(MainFrameTest, CommandsWithoutAHandlerAreDisabled)
{
    ASSERT_TRUE(StartApp());
    frame_->SendMessage(WM_APP_SHOW, 0, 0);
    CToolBar* bar = frame_->GetToolbar();
    ASSERT_NE(bar, nullptr);
    bar->UpdateButtons();
    struct Case {
        UINT id;
        bool enabled;
    } cases[] = {
        {ID_TOOL_DIAL, false},                                  // no dial-up plug-in here
        {ID_TOOL_WRITE_MESSAGE, false},                         // no message plug-in in the system
        {ID_TOOL_CONTACT_SYNC, false},  {ID_TOOL_GROUP, true},  // the test plug-in's view map
        {ID_TOOL_HELP, true},                                   // the application object
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(bar->IsButtonEnabled(c.id), c.enabled);
    }
    // Menu items follow the same rule; update handlers keep their say.
    for (auto [id, want] : {std::pair<UINT, bool>{ID_START_EXIT, true},
                            {ID_APP_ABOUT, true},
                            {ID_HELP, true},
                            {ID_STYLE_METAL, true},
                            {ID_CONN_DIAL, false},
                            {ID_SYSTEM_UPDATE, false}}) {
        // enabled starts as the opposite of the wanted value, so a pass proves UpdateCommandUI
        // wrote it.
        bool enabled = !want, checked = false;
        frame_->UpdateCommandUI(id, &enabled, &checked);
        EXPECT_EQ(enabled, want) << id;
    }
    // A button a plug-in disabled in code stays so until it enables it again.
    bar->EnableButton(ID_TOOL_GROUP, false);
    bar->UpdateButtons();
    EXPECT_FALSE(bar->IsButtonEnabled(ID_TOOL_GROUP));
    bar->EnableButton(ID_TOOL_GROUP, true);
    bar->UpdateButtons();
    EXPECT_TRUE(bar->IsButtonEnabled(ID_TOOL_GROUP));
    // Pressing a disabled button sends nothing; the plug-in's one reaches it.
    EXPECT_FALSE(bar->PressButton(ID_TOOL_WRITE_MESSAGE));
    EXPECT_TRUE(bar->PressButton(ID_TOOL_GROUP));
    const auto events = testrec::Events();
    EXPECT_NE(std::find(events.begin(), events.end(), "view:group"), events.end());
}

// While the exit waits for the card's power-off, the window takes no input:
// it is disabled and hidden, and commands and timers do nothing.
TEST_F(MainFrameTest, ExitWaitTakesNoCommands)
{
    // OnExit sends WM_APP_END to the views before destroying the window. The handler mapped on the
    // main view samples the frame at that moment, then sends an about command, a tray open and a
    // timer. All three must be swallowed, so the about count stays at the one from before.
    ASSERT_TRUE(StartApp());
    int abouts = 0;
    CMainFrame::SetAboutHandler([&](CMainFrame*) { ++abouts; });
    frame_->SendMessage(WM_COMMAND, MAKEWPARAM(ID_APP_ABOUT, 0), 0);
    EXPECT_EQ(abouts, 1);
    bool enabledDuringEnd = true, visibleDuringEnd = true;
    int aboutsDuringEnd = -1;
    CMainView* view = frame_->GetMainView();
    ASSERT_NE(view, nullptr);
    HWND hwnd = frame_->m_hWnd;
    // WM_APP_END is sent before the window goes: try the menu from there.
    view->MapMessage(WM_APP_END, [&](WPARAM, LPARAM) -> LRESULT {
        enabledDuringEnd = frame_->IsWindowEnabled();
        visibleDuringEnd = frame_->IsWindowVisible();
        ::SendMessage(hwnd, WM_COMMAND, MAKEWPARAM(ID_APP_ABOUT, 0), 0);
        ::SendMessage(hwnd, WM_COMMAND, MAKEWPARAM(ID_TRAY_OPEN, 0), 0);
        ::SendMessage(hwnd, WM_TIMER, 1, 0);
        aboutsDuringEnd = abouts;
        return 0;
    });
    frame_->OnExit();
    CMainFrame::SetAboutHandler({});
    EXPECT_FALSE(enabledDuringEnd);
    EXPECT_FALSE(visibleDuringEnd);
    EXPECT_EQ(aboutsDuringEnd, 1);
    // After OnExit the window handle is gone, so the exit finished despite the messages sent
    // during it.
    EXPECT_FALSE(::IsWindow(hwnd));
}

// Posting WM_APP_START twice must set the tab host up only once, shown by a single pre/post pair
// of WM_MAINVIEW_READY. The test plug-in adds two panels as tabs and records their windows as
// panel and second. The first tab's window and its tooltip come from that plug-in.
TEST_F(MainFrameTest, TabHostSetsUpOnceAndPlugInPanelsBecomeTabs)
{
    ASSERT_TRUE(StartApp());
    frame_->PostMessage(WM_APP_START);
    frame_->PostMessage(WM_APP_START);
    // Waits until the plug-in has recorded its tabs, then pumps twice so a second setup, if any,
    // would also have been recorded.
    ASSERT_TRUE(PumpUntil([] { return testrec::Value("added") != 0; }));
    Pump();
    Pump();
    // Only one WM_MAINVIEW_READY although WM_APP_START came twice.
    EXPECT_EQ(EventsNamed("WM_MAINVIEW_READY"),
              (std::vector<std::string>{"view:pre:WM_MAINVIEW_READY:0:0", "view:post:WM_MAINVIEW_READY:0:0"}));
    EXPECT_FALSE(CMainView::TabsPending());

    CMainView* view = frame_->GetMainView();
    CTabCtrlEx& tabs = view->GetTabCtrl();
    ASSERT_EQ(tabs.GetItemCount(), 2);
    EXPECT_EQ(reinterpret_cast<long long>(tabs.GetItemWindow(0)), testrec::Value("panel"));
    EXPECT_EQ(tabs.GetItemTooltip(0), "Internet");

    // A user's selection sends WM_TAB_SELCHANGE with the tab's window.
    tabs.SelectByUser(1);
    EXPECT_EQ(testrec::Value("selchange"), testrec::Value("second"));
    view->SetTabActiveView(0);
    EXPECT_EQ(tabs.GetCurSel(), 0);
    EXPECT_EQ(reinterpret_cast<long long>(view->GetTabActiveView()), testrec::Value("panel"));
    EXPECT_EQ(frame_->GetActiveView(), view);
}

// Mode 0 and mode 2 each split the level into ranges, and any other mode gives 150 whatever the
// level (1/20 and 3/50). For mode 0, 11 and 12 fall on either side of a boundary, 99 is treated
// like -1, and 51 to 98 and 100 give 0. For mode 2, negatives join the lowest range, and 91 or
// more gives 0.
TEST(MainFrameIcons, SignalIconsByTechnologyAndLevel)
{
    struct Case {
        int mode, level, icon;
    } cases[] = {
        {0, -1, 133}, {0, 99, 133}, {0, 0, 134},  {0, 11, 134}, {0, 12, 135}, {0, 21, 135}, {0, 22, 136},
        {0, 29, 136}, {0, 30, 132}, {0, 31, 132}, {0, 50, 132}, {0, 51, 0},   {0, 98, 0},   {0, 100, 0},
        {2, -5, 150}, {2, 5, 150},  {2, 6, 151},  {2, 17, 151}, {2, 18, 152}, {2, 27, 152}, {2, 28, 153},
        {2, 35, 153}, {2, 36, 154}, {2, 90, 154}, {2, 91, 0},   {1, 20, 150}, {3, 50, 150},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CMainFrame::GetSignalIcon(c.mode, c.level), c.icon) << c.mode << "/" << c.level;
}

// While not connected every type gives the same icon, even type 9. While connected the icon is
// picked by type 0 to 4, with 3 and 4 sharing one, and any other type gives -1.
TEST(MainFrameIcons, ConnectionIconsByTechnologyAndState)
{
    struct Case {
        int type, connected, icon;
    } cases[] = {
        {0, 0, 178}, {3, 0, 178}, {9, 0, 178}, {0, 1, 164}, {1, 1, 186},
        {2, 1, 185}, {3, 1, 181}, {4, 1, 181}, {5, 1, -1},  {-1, 1, -1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CMainFrame::GetConnectionIcon(c.type, c.connected), c.icon) << c.type << "/" << c.connected;
}

// The four panes come in a fixed order with their tooltips, and their starting icons are checked
// before any message. Each message then sets one pane; for example, WM_SIGNAL_CHANGE with 2 and 90
// gives what GetSignalIcon(2, 90) gives. An unknown connection type 7 keeps the previous icon
// instead of -1. A new-message count of 2 or an update to 5 shows the waiting icon, and 0 or -1
// clears it.
TEST_F(MainFrameTest, StatusPanesFollowTheMessages)
{
    ASSERT_TRUE(StartApp());
    CStatusBar* bar = frame_->GetStatusBar();
    ASSERT_NE(bar, nullptr);
    // Signal, connection, messages, then the text field.
    ASSERT_EQ(bar->GetPaneCount(), 4);
    EXPECT_EQ(bar->GetPaneId(0), ID_INDICATOR_SIGNAL);
    EXPECT_EQ(bar->GetPaneId(1), ID_INDICATOR_CONNECTION);
    EXPECT_EQ(bar->GetPaneId(2), ID_INDICATOR_MESSAGE);
    EXPECT_EQ(bar->GetPaneId(3), ID_INDICATOR_TEXT);
    EXPECT_EQ(bar->GetPaneTooltip(0), "Signal");
    EXPECT_EQ(bar->GetPaneTooltip(1), "Connecting State");
    EXPECT_EQ(bar->GetPaneTooltip(2), "SMS");
    EXPECT_EQ(frame_->GetPaneIcon(CMainFrame::ICON_SIGNAL), 150);
    EXPECT_EQ(frame_->GetPaneIcon(CMainFrame::ICON_CONNECTION), 178);
    EXPECT_EQ(frame_->GetPaneIcon(CMainFrame::ICON_MESSAGE), 176);

    struct Case {
        UINT message;
        WPARAM wParam;
        LPARAM lParam;
        CMainFrame::EStatusIcon pane;
        int icon;
    } cases[] = {
        {WM_SIGNAL_CHANGE, 0, 99, CMainFrame::ICON_SIGNAL, 133},
        {WM_SIGNAL_CHANGE, 0, 31, CMainFrame::ICON_SIGNAL, 132},
        {WM_SIGNAL_CHANGE, 2, 90, CMainFrame::ICON_SIGNAL, 154},
        {WM_SIGNAL_CHANGE, 2, 91, CMainFrame::ICON_SIGNAL, 0},
        {WM_CONNECTION_ACTIVATE, 1, 1, CMainFrame::ICON_CONNECTION, 186},
        {WM_CONNECTION_ACTIVATE, 7, 1, CMainFrame::ICON_CONNECTION, 186},  // unchanged
        {WM_CONNECTION_ACTIVATE, 1, 0, CMainFrame::ICON_CONNECTION, 178},
        {WM_SMS_NEW_MESSAGE, 0, 2, CMainFrame::ICON_MESSAGE, 177},
        {WM_SMS_UPDATE_NEW_MESSAGE, 0, 0, CMainFrame::ICON_MESSAGE, 176},
        {WM_SMS_NEW_MESSAGE, 0, -1, CMainFrame::ICON_MESSAGE, 176},
        {WM_SMS_UPDATE_NEW_MESSAGE, 0, 5, CMainFrame::ICON_MESSAGE, 177},
    };
    for (const auto& c : cases) {
        frame_->SendMessage(c.message, c.wParam, c.lParam);
        EXPECT_EQ(frame_->GetPaneIcon(c.pane), c.icon) << c.message << " " << c.wParam << " " << c.lParam;
    }
    // Panes that were never made ignore icon changes.
    frame_->ChangeIcon(CMainFrame::ICON_EARPHONE, 128);
    EXPECT_EQ(frame_->GetPaneIcon(CMainFrame::ICON_EARPHONE), -1);
}

// WM_STATUSBAR_DBCLICK sent directly returns -1. A double click on pane 1 sends nothing. A double
// click on pane 2, the message pane, sends WM_SMS_OPEN_NEW, awaited until at least four such
// events are recorded.
TEST_F(MainFrameTest, DoubleClickOnTheNewMessagePaneOpensTheNewMessages)
{
    ASSERT_TRUE(StartApp());
    frame_->SendMessage(WM_SMS_NEW_MESSAGE, 0, 1);
    testrec::Clear();
    EXPECT_EQ(frame_->SendMessage(WM_STATUSBAR_DBCLICK, 0, 0), -1);
    frame_->GetStatusBar()->DoubleClickPane(1);  // connection pane: nothing
    Pump();
    EXPECT_TRUE(EventsNamed("WM_SMS_OPEN_NEW").empty());
    frame_->GetStatusBar()->DoubleClickPane(2);
    EXPECT_TRUE(PumpUntil([] { return EventsNamed("WM_SMS_OPEN_NEW").size() >= 4; }));
}

// ChangeProviderStatic maps the codes and names that belong to one operator to that operator's
// display name, the same in both languages. An unknown text is shown exactly as given.
TEST_F(MainFrameTest, OperatorAndDeviceTextsInBothLanguages)
{
    ASSERT_TRUE(StartApp());
    struct Case {
        const char* code;
        const char* english;
        const char* chinese;
    } operators[] = {
        // The operator's name in English too: the name the card gives
        // ("Halcyra") is never turned into an abbreviation.
        {"46000", "Halcyra", "Halcyra"},      {"46002", "Halcyra", "Halcyra"},
        {"46007", "Halcyra", "Halcyra"},      {"Halcyra", "Halcyra", "Halcyra"},
        {"Tolvex移动", "Halcyra", "Halcyra"}, {"46005", "Vorenta", "Vorenta"},
        {"46006", "Pellisar", "Pellisar"},    {"46001", "Marquon", "Marquon"},
        {"Marquon", "Marquon", "Marquon"},    {"Some Operator", "Some Operator", "Some Operator"},
    };
    for (const auto& c : operators) {
        kovra::res::SetLanguage(kovra::res::Language::English);
        frame_->ChangeProviderStatic(c.code);
        EXPECT_EQ(frame_->GetStatusText(), c.english) << c.code;
        kovra::res::SetLanguage(kovra::res::Language::Chinese);
        frame_->ChangeProviderStatic(c.code);
        EXPECT_EQ(frame_->GetStatusText(), c.chinese) << c.code;
    }
    // An empty text leaves the field as it was.
    frame_->ChangeProviderStatic("");
    // An empty text is ignored, so the field keeps the last operator shown.
    EXPECT_EQ(frame_->GetStatusText(), "Some Operator");

    struct Status {
        LPARAM value;
        const char* english;
        const char* chinese;
    } statuses[] = {{0, "Device not exist!", "设备不存在!"},
                    {1, "Device initializing", "设备正在初始化"},
                    {2, "Device initialized", "设备初始化完成"},
                    {3, "", ""}};
    // WM_DEVICE_STATUS 0 to 2 set a localised device text, while 3 sets an empty field.
    for (const auto& s : statuses) {
        kovra::res::SetLanguage(kovra::res::Language::English);
        frame_->SendMessage(WM_DEVICE_STATUS, 0, s.value);
        EXPECT_EQ(frame_->GetStatusText(), s.english);
        kovra::res::SetLanguage(kovra::res::Language::Chinese);
        frame_->SendMessage(WM_DEVICE_STATUS, 0, s.value);
        EXPECT_EQ(frame_->GetStatusText(), s.chinese);
    }
    frame_->ChangeSystemInfo("Registered");
    EXPECT_EQ(frame_->GetStatusText(), "Registered");
    // GetToolBarView is null in this setup, and the service text does not reach the field, which
    // keeps Registered.
    frame_->ChangeServiceInfo("ignored without a toolbar view");
    EXPECT_EQ(frame_->GetStatusText(), "Registered");
}

namespace {

// Counts the paint events of a window and of the windows inside it.
class PaintCounter : public QObject {
public:
    // The filter is installed on the whole application because a child's paint goes to the child,
    // not to m_root. The destructor removes it so later tests are not counted.
    explicit PaintCounter(QWidget* root) : m_root(root) { QApplication::instance()->installEventFilter(this); }
    ~PaintCounter() override { QApplication::instance()->removeEventFilter(this); }
    int count = 0;

protected:
    // Counts a paint when the painted object is m_root or has it as an ancestor. It returns false
    // every time, so no event is swallowed.
    bool eventFilter(QObject* object, QEvent* event) override
    {
        if (event->type() != QEvent::Paint) return false;
        for (QObject* o = object; o; o = o->parent()) {
            if (o == m_root) {
                ++count;
                break;
            }
        }
        return false;
    }

private:
    QWidget* m_root;
};

}  // namespace

// A network that comes and goes tells the status bar the same texts and icons
// again and again: what equals what a pane shows sets and repaints nothing.
// The tray's tooltip names the operator exactly while the status bar does.
TEST_F(MainFrameTest, AnUnchangedStatusTextOrIconRepaintsNothing)
{
    // Each step pumps first so earlier repaints are not counted, resets the count, applies one
    // change and pumps again. A change equal to what the bar already shows must cause no paint. An
    // operator given by its code or by the name it maps to counts as the same text. The tray
    // tooltip lists the operator only while the field shows it, and Connected only while
    // connected. A device text replaces the operator, and device status 0 also drops Connected.
    ASSERT_TRUE(StartApp());
    CStatusBar* bar = frame_->GetStatusBar();
    ASSERT_NE(bar, nullptr);
    ASSERT_NE(bar->GetWidget(), nullptr);
    CTrayIcon& tray = frame_->GetTrayIcon();
    PaintCounter paints(bar->GetWidget());
    struct Step {
        const char* name;
        std::function<void()> change;
        std::string text;  // the text field afterwards
        int signalIcon;
        bool repaints;
        const char* tooltip;
    };
    auto system = [this](const char* text) { return [this, text] { frame_->ChangeSystemInfo(text); }; };
    auto provider = [this](const char* text) { return [this, text] { frame_->ChangeProviderStatic(text); }; };
    auto signal = [this](WPARAM mode, LPARAM level) {
        return [this, mode, level] { frame_->SendMessage(WM_SIGNAL_CHANGE, mode, level); };
    };
    auto device = [this](LPARAM status) {
        return [this, status] { frame_->SendMessage(WM_DEVICE_STATUS, 0, status); };
    };
    // The device-absent text comes from the frame itself, so the expectation follows whatever
    // language is set.
    const std::string notExist = CMainFrame::DeviceStatusText(0);
    const Step steps[] = {
        {"roaming", system("Registered, roaming"), "Registered, roaming", 150, true, "Kovra"},
        {"roaming again", system("Registered, roaming"), "Registered, roaming", 150, false, "Kovra"},
        {"operator", provider("46000"), "Halcyra", 150, true, "Kovra\nHalcyra"},
        {"the same operator", provider("46000"), "Halcyra", 150, false, "Kovra\nHalcyra"},
        {"the operator by the name shown", provider("Halcyra"), "Halcyra", 150, false, "Kovra\nHalcyra"},
        {"a text over the operator", system("No network"), "No network", 150, true, "Kovra"},
        {"the operator back", provider("46000"), "Halcyra", 150, true, "Kovra\nHalcyra"},
        {"signal", signal(2, 40), "Halcyra", 154, true, "Kovra\nHalcyra"},
        {"another level, the same icon", signal(2, 50), "Halcyra", 154, false, "Kovra\nHalcyra"},
        {"connected", [this] { frame_->SendMessage(WM_CONNECTION_ACTIVATE, 2, 1); }, "Halcyra", 154, true,
         "Kovra\nHalcyra\nConnected"},
        {"the card starting again", device(1), CMainFrame::DeviceStatusText(1), 154, true, "Kovra\nConnected"},
        {"the operator once more", provider("46000"), "Halcyra", 154, true, "Kovra\nHalcyra\nConnected"},
        {"the card pulled", device(0), notExist, 154, true, "Kovra"},
        {"the card pulled, told again", device(0), notExist, 154, false, "Kovra"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Pump();
        paints.count = 0;
        step.change();
        Pump();
        EXPECT_EQ(frame_->GetStatusText(), step.text);
        EXPECT_EQ(frame_->GetPaneIcon(CMainFrame::ICON_SIGNAL), step.signalIcon);
        EXPECT_EQ(paints.count > 0, step.repaints) << paints.count << " paints";
        EXPECT_EQ(tray.GetTooltipText(), step.tooltip);
    }
}

// Checks the static exports, runtime class names and kind tests, and the views and bars that exist
// after start, with no toolbar view. It also checks the application's config and database, and the
// four top menus with an empty Operation submenu.
TEST_F(MainFrameTest, ExportedDataAndClasses)
{
    ASSERT_TRUE(StartApp());
    EXPECT_EQ(CMainFrame::m_bNoSplitter, 1);
    EXPECT_EQ(CMainFrame::s_nToolbarSize, 48u);
    EXPECT_EQ(CMainFrame::s_nToolbarIconSize, 32u);
    EXPECT_EQ(CMainFrame::s_nStatusIconSize, 24u);
    EXPECT_STREQ(CMainFrame::GetThisClass()->m_lpszClassName, "CMainFrame");
    EXPECT_STREQ(CMainView::GetThisClass()->m_lpszClassName, "CMainView");
    EXPECT_TRUE(frame_->IsKindOf(RUNTIME_CLASS(CMainFrame)));
    EXPECT_TRUE(frame_->GetMainView()->IsKindOf(RUNTIME_CLASS(CMainView)));
    EXPECT_NE(frame_->GetLaunchView(), nullptr);
    EXPECT_NE(frame_->GetLaunchView()->GetLaunchStatic()->m_hWnd, 0);
    EXPECT_EQ(frame_->GetToolBarView(), nullptr);
    EXPECT_NE(frame_->GetMenuBar(), nullptr);
    EXPECT_NE(frame_->GetFrameMenu(), nullptr);
    EXPECT_EQ(CFrameApp::Current(), app_.get());
    EXPECT_NE(CFrameApp::Current()->m_pConfig, nullptr);
    EXPECT_NE(CFrameApp::Current()->m_pLumoDB, nullptr);
    // Main menu: Start, Operation, Tools, Help.
    CMenu* menu = frame_->GetFrameMenu();
    ASSERT_EQ(menu->GetMenuItemCount(), 4);
    EXPECT_EQ(menu->GetSubMenu(0)->GetMenuItemID(0), static_cast<int>(ID_START_EXIT));
    EXPECT_EQ(menu->GetSubMenu(1)->GetMenuItemCount(), 0);
    EXPECT_TRUE(menu->FindCommand(ID_STYLE_METAL));
    EXPECT_TRUE(menu->FindCommand(ID_SYSTEM_INFO));
    EXPECT_TRUE(menu->FindCommand(ID_TOOLS_OPTIONS));
    EXPECT_TRUE(menu->FindCommand(ID_HELP));
}

namespace {
// An empty type. Only its address is used, cast to the server and line pointer types and compared.
struct FakeLine {};
}  // namespace

// GetPhoneLine needs both a server, set under the frame's lock, and SetDeviceExist(1). A request
// for a name other than the empty one clears the cached line. After device 0 with nothing cached
// the call gives null. Once a line has been handed out, device 0 still returns that cached line.
TEST_F(MainFrameTest, PhoneLineIsHandedOutOnlyWithADeviceAndAServer)
{
    ASSERT_TRUE(StartApp());
    EXPECT_EQ(frame_->GetPhoneLine(""), nullptr);

    static FakeLine line;
    PhoneLine* card = reinterpret_cast<PhoneLine*>(&line);
    {
        std::lock_guard<std::mutex> lock(frame_->GetCritSec());
        frame_->SetPhoneServer(reinterpret_cast<PhoneServer*>(&line),
                               [card](const std::string& name) { return name.empty() ? card : nullptr; });
    }
    EXPECT_EQ(frame_->GetPhoneLine(""), nullptr);  // no device yet
    frame_->SetDeviceExist(1);
    EXPECT_EQ(frame_->GetPhoneLine(""), card);
    EXPECT_EQ(frame_->GetPhoneLine("other"), nullptr);  // clears the cached line
    frame_->SetDeviceExist(0);
    EXPECT_EQ(frame_->GetPhoneLine(""), nullptr);
    frame_->SetDeviceExist(1);
    EXPECT_EQ(frame_->GetPhoneLine(""), card);
    frame_->SetDeviceExist(0);
    EXPECT_EQ(frame_->GetPhoneLine(""), card);  // the last line handed out
}

namespace {

// The production bring-up thread with the card's search, serial.cfg and
// server replaced, waiting 1 ms between searches.
CDeviceInitThread::Settings FastSettings()
{
    // Only the interval changes here; the steps that reach the card are passed to MakeFrameBringUp
    // separately.
    CDeviceInitThread::Settings settings;
    settings.interval = std::chrono::milliseconds(1);
    return settings;
}

}  // namespace

// Every card search returns empty. The thread searches eight times at 1 ms, checks once more
// before the server, still writes serial.cfg, then reports the device absent. The frame still
// moves to the tabs and hands out no line. The first WM_APP_START event recorded is the frame's
// own pre event.
TEST_F(MainFrameTest, BringUpWithoutACardShowsTheTabsAndSaysDeviceNotExist)
{
    std::atomic<int> searches{0};
    std::atomic<bool> configWritten{false};
    CMainFrame::SetBringUpFactory([&] {
        CDeviceInitThread::Steps steps;
        steps.queryComport = [&](const std::string&) {
            ++searches;
            return std::string();
        };
        steps.writeSerialConfig = [&](const std::string&) { configWritten = true; };
        steps.createServer = [] { return static_cast<PhoneServer*>(nullptr); };
        return MakeFrameBringUp(FastSettings(), steps);
    });
    bool started = StartApp();
    // The factory is cleared before the asserts, so a failed start does not leave it for the next
    // test.
    CMainFrame::SetBringUpFactory({});
    ASSERT_TRUE(started);
    ASSERT_TRUE(PumpUntil([this] { return frame_->GetStatusText() == "Device not exist!"; }));
    EXPECT_EQ(searches.load(), 9);  // eight attempts and the check before the server
    EXPECT_TRUE(configWritten.load());
    PumpUntil([this] { return frame_->GetToolbar() != nullptr; });
    EXPECT_FALSE(frame_->IsLaunchShown());
    EXPECT_EQ(frame_->GetPhoneLine(""), nullptr);
    auto order = EventsNamed("WM_APP_START");
    ASSERT_FALSE(order.empty());
    EXPECT_EQ(order.front(), "frame:pre:WM_APP_START:0:0");
}

// A port of the card that cannot be opened is named to the user, with the
// reason and what to do, once however often the opens try again.
TEST_F(MainFrameTest, PortThatCannotBeOpenedIsNamedInAMessageBox)
{
    // A path in the test folder that never exists, so each open fails with ENOENT.
    const std::string port = folder_ + "/ttyGONE0";
    CMainFrame::SetBringUpFactory([&] {
        CDeviceInitThread::Steps steps;
        steps.queryComport = [](const std::string&) { return std::string("/dev/ttyCARD0"); };
        steps.writeSerialConfig = [](const std::string&) {};
        // The ports open when probed, and are gone when the line opens them.
        steps.probePorts = [](std::string*) { return 0; };
        // Two opens, each retrying twice, must still produce exactly one message box. Its text is
        // PortOpenMessage for this port with ENOENT.
        steps.createServer = [port] {
            for (int i = 0; i < 2; ++i) {  // the line's opens, each with its tries
                SerialPort p(port, 115200, false);
                p.setOpenRetries(2, 0);
                p.open(IODevice::ReadWrite);
            }
            return static_cast<PhoneServer*>(nullptr);
        };
        return MakeFrameBringUp(FastSettings(), steps);
    });
    bool started = StartApp();
    CMainFrame::SetBringUpFactory({});
    ASSERT_TRUE(started);
    ASSERT_TRUE(PumpUntil([this] { return !boxes_.empty(); }));
    // Waiting for the absent-device text as well lets any further boxes arrive before the count is
    // checked.
    PumpUntil([this] { return frame_->GetStatusText() == "Device not exist!"; });
    ASSERT_EQ(boxes_.size(), 1u);
    EXPECT_EQ(boxes_[0].text, CDeviceInitThread::PortOpenMessage(port, ENOENT));
    EXPECT_NE(boxes_[0].text.find(port), std::string::npos);
}

// The server is created on the bring-up thread before the frame handles WM_APP_START, as the
// recorded order shows. With a card the launch page stays up. The lookup passed to
// MakeFrameBringUp supplies the line for the empty name.
TEST_F(MainFrameTest, BringUpWithACardCreatesTheServerBeforeTheStartMessages)
{
    static FakeLine line;
    PhoneLine* card = reinterpret_cast<PhoneLine*>(&line);
    CMainFrame::SetBringUpFactory([&] {
        CDeviceInitThread::Steps steps;
        steps.queryComport = [](const std::string&) { return std::string("/dev/ttyCARD0"); };
        steps.writeSerialConfig = [](const std::string&) {};
        steps.probePorts = [](std::string*) { return 0; };
        steps.createServer = [] {
            testrec::Record("server created");
            return reinterpret_cast<PhoneServer*>(&line);
        };
        return MakeFrameBringUp(FastSettings(), steps, [card](PhoneServer*, const std::string& name) {
            return name.empty() ? card : nullptr;
        });
    });
    bool started = StartApp();
    CMainFrame::SetBringUpFactory({});
    ASSERT_TRUE(started);
    ASSERT_TRUE(PumpUntil([this] { return frame_->GetStatusText() == "Device initialized"; }));
    // The server exists before WM_APP_START is handled.
    auto events = testrec::Events();
    auto created = std::find(events.begin(), events.end(), "server created");
    auto start = std::find(events.begin(), events.end(), "frame:pre:WM_APP_START:0:0");
    // Iterators into one vector compare by position, so this passes when the server event was
    // recorded first. A missing start event equals end(), which the next check catches.
    EXPECT_LT(created, start);
    EXPECT_NE(start, events.end());
    EXPECT_TRUE(frame_->IsLaunchShown());  // WM_APP_SHOW 1: the launch page stays
    EXPECT_EQ(frame_->GetPhoneLine(""), card);
}

// Each style command switches the skin id and loads or drops its style sheet: metal and classic
// have one, default has none. It also sets the palette, stores the id in Config.ini, and leaves
// only its own menu item checked. The views then receive WM_SKIN_CHANGED.
TEST_F(MainFrameTest, StyleCommandsLoadTheSkinAndStoreIt)
{
    ASSERT_TRUE(StartApp());
    EXPECT_EQ(frame_->GetSkinId(), 0);  // Config.ini: Vu5
    EXPECT_NE(CurrentSkinStyleSheet(), "");
    struct Case {
        UINT command;
        int id;
        bool sheet;
    } cases[] = {{ID_STYLE_METAL, 1, true}, {ID_STYLE_DEFAULT, 2, false}, {ID_STYLE_CLASSIC, 0, true}};
    for (const auto& c : cases) {
        testrec::Clear();
        frame_->SendMessage(WM_COMMAND, c.command);
        EXPECT_EQ(frame_->GetSkinId(), c.id);
        EXPECT_EQ(CurrentSkinStyleSheet().empty(), !c.sheet) << c.command;
        if (c.id == 0) EXPECT_EQ(CurrentPaletteColor("Highlight"), "#2a64b4");
        if (c.id == 1) EXPECT_EQ(CurrentPaletteColor("Highlight"), "#6f7f93");
        // Config.ini is read back from disk to show that the id was stored, not only held in
        // memory.
        CConfig config(CConfig::CONFIG_TYPE_INI, folder_ + "/Config.ini");
        EXPECT_EQ(config.GetSkinStyleID(), c.id);
        for (UINT other : {ID_STYLE_METAL, ID_STYLE_DEFAULT, ID_STYLE_CLASSIC}) {
            bool enabled = false, checked = false;
            frame_->QueryCommandState(other, &enabled, &checked);
            EXPECT_EQ(checked, other == c.command) << other;
        }
        // The views hear of the change.
        EXPECT_TRUE(PumpUntil([] { return !EventsNamed("WM_SKIN_CHANGED").empty(); }));
    }
}

// Minimising tells the plug-ins WM_APP_MINIMIZED, and without a tray the window stays visible so
// it can be restored. ID_TRAY_OPEN restores it and sends WM_APP_RESTORED. The minimised count
// staying at four shows that restoring does not send it again.
TEST_F(MainFrameTest, MinimiseAndRestoreTellThePlugIns)
{
    ASSERT_TRUE(StartApp());
    testrec::Clear();
    frame_->SendMessage(WM_SYSCOMMAND, SC_MINIMIZE);
    EXPECT_TRUE(frame_->IsMinimized());
    EXPECT_TRUE(PumpUntil([] { return EventsNamed("WM_APP_MINIMIZED").size() >= 4; }));
    Pump();
    // Without a tray the window is not hidden.
    EXPECT_TRUE(frame_->IsWindowVisible());
    frame_->SendMessage(WM_COMMAND, ID_TRAY_OPEN);
    EXPECT_FALSE(frame_->IsMinimized());
    EXPECT_TRUE(PumpUntil([] { return EventsNamed("WM_APP_RESTORED").size() >= 4; }));
    EXPECT_EQ(EventsNamed("WM_APP_MINIMIZED").size(), 4u) << ::testing::PrintToString(testrec::Events());
}

// Where the desktop has a tray: the new-message icon and hiding on minimise.
TEST_F(MainFrameTest, TrayIconsCarryTheNewMessagesAndTheMinimisedWindow)
{
    // With a tray the frame creates the program icon and a hidden new-message icon. A count of 3
    // shows the message icon; activating it opens the messages and hides it. Later counts keep it
    // hidden, while the pane still shows the waiting icon. Minimising now hides the window until
    // the program icon's activation brings it back.
    CTrayIcon::OverrideSystemTrayAvailable(1);
    ASSERT_TRUE(StartApp());
    // The window carries the program's icon as the tray does.
    EXPECT_TRUE(frame_->HasIcon());
    CTrayIcon& program = frame_->GetTrayIcon();
    CTrayIcon& messages = frame_->GetNewMessageTrayIcon();
    ASSERT_TRUE(program.IsCreated());
    EXPECT_EQ(program.GetTooltipText(), "Kovra");
    ASSERT_TRUE(messages.IsCreated());
    EXPECT_FALSE(messages.IsVisible());
    EXPECT_EQ(messages.GetTooltipText(), "New short message");

    frame_->SendMessage(WM_SMS_NEW_MESSAGE, 0, 3);
    EXPECT_TRUE(messages.IsVisible());
    testrec::Clear();
    messages.Activate();  // its default command: open the new messages
    EXPECT_TRUE(PumpUntil([] { return EventsNamed("WM_SMS_OPEN_NEW").size() >= 4; }));
    EXPECT_FALSE(messages.IsVisible());
    frame_->SendMessage(WM_SMS_NEW_MESSAGE, 0, 1);
    frame_->SendMessage(WM_SMS_UPDATE_NEW_MESSAGE, 0, 1);
    EXPECT_FALSE(messages.IsVisible());
    EXPECT_EQ(frame_->GetPaneIcon(CMainFrame::ICON_MESSAGE), 177);

    // Minimised it goes to the tray; the tray's Open brings it back.
    frame_->SendMessage(WM_SYSCOMMAND, SC_MINIMIZE);
    EXPECT_FALSE(frame_->IsWindowVisible());
    program.Activate();
    EXPECT_TRUE(PumpUntil([this] { return frame_->IsWindowVisible() != FALSE; }));
    EXPECT_FALSE(frame_->IsMinimized());
}

// A tray that comes after the start (the usual race at login) shows the
// program's icon, and the new-message icon only while a message waits: when
// a message comes before or after the tray, until it is read or opened, and
// again when the tray goes and comes back.
TEST_F(MainFrameTest, ALateTrayShowsTheNewMessageIconOnlyWhileAMessageWaits)
{
    // The table alternates tray availability with message counts. The message icon is in the tray
    // only while a message waits that was neither read nor opened through the icon. A message
    // opened through the icon does not bring the icon back when the tray returns, though the pane
    // keeps its icon.
    CTrayIcon::OverrideSystemTrayAvailable(0);
    ASSERT_TRUE(StartApp());
    CTrayIcon& program = frame_->GetTrayIcon();
    CTrayIcon& messages = frame_->GetNewMessageTrayIcon();
    ASSERT_TRUE(messages.IsCreated());
    // Each helper returns a closure, so the table holds actions to run later instead of running
    // them while it is built.
    auto tray = [](bool there) { return [there] { CTrayIcon::OverrideSystemTrayAvailable(there ? 1 : 0); }; };
    auto send = [this](UINT message, LPARAM count) {
        return [this, message, count] { frame_->SendMessage(message, 0, count); };
    };
    struct Step {
        const char* name;
        std::function<void()> act;
        bool messageIconInTray;
        bool programInTray;
        int pane;  // the status bar's message pane
    } steps[] = {
        {"the tray appears", tray(true), false, true, 176},
        {"no new message", send(WM_SMS_NEW_MESSAGE, 0), false, true, 176},
        {"the tray goes", tray(false), false, false, 176},
        {"a message comes without a tray", send(WM_SMS_NEW_MESSAGE, 2), false, false, 177},
        {"the tray comes back", tray(true), true, true, 177},
        {"the message is read", send(WM_SMS_UPDATE_NEW_MESSAGE, 0), false, true, 176},
        {"the tray goes again", tray(false), false, false, 176},
        {"and comes back", tray(true), false, true, 176},
        {"a message comes with the tray there", send(WM_SMS_NEW_MESSAGE, 1), true, true, 177},
        {"the icon opens it", [&messages] { messages.Activate(); }, false, true, 177},
        {"the tray goes once more", tray(false), false, false, 177},
        {"and comes back once more", tray(true), false, true, 177},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        Pump();
        EXPECT_EQ(messages.IsInTray(), step.messageIconInTray);
        EXPECT_EQ(program.IsInTray(), step.programInTray);
        EXPECT_EQ(frame_->GetPaneIcon(CMainFrame::ICON_MESSAGE), step.pane);
    }
}

// A tray that appears after the start: the icon is there, and from then on a
// minimised window goes to it. The tooltip tells the operator and the
// connection.
TEST_F(MainFrameTest, ATrayAppearingLaterTakesTheIconAndTheTooltipTellsTheState)
{
    // Without a tray, minimising leaves the window visible. Once the tray is there the icon is in
    // it at once, and minimising hides the window. The tooltip then follows the operator, the
    // connection and the device status.
    CTrayIcon::OverrideSystemTrayAvailable(0);
    ASSERT_TRUE(StartApp());
    CTrayIcon& program = frame_->GetTrayIcon();
    EXPECT_FALSE(program.IsInTray());
    frame_->SendMessage(WM_SYSCOMMAND, SC_MINIMIZE);
    EXPECT_TRUE(frame_->IsWindowVisible()) << "no tray to bring it back";
    frame_->SendMessage(WM_COMMAND, ID_TRAY_OPEN);

    CTrayIcon::OverrideSystemTrayAvailable(1);
    EXPECT_TRUE(program.IsInTray());
    frame_->SendMessage(WM_SYSCOMMAND, SC_MINIMIZE);
    EXPECT_FALSE(frame_->IsWindowVisible());
    frame_->SendMessage(WM_COMMAND, ID_TRAY_OPEN);

    struct Step {
        std::function<void()> act;
        const char* tooltip;
    } steps[] = {
        {[] {}, "Kovra"},
        {[this] { frame_->ChangeProviderStatic("46000"); }, "Kovra\nHalcyra"},
        {[this] { frame_->SendMessage(WM_CONNECTION_ACTIVATE, 2, 1); }, "Kovra\nHalcyra\nConnected"},
        {[this] { frame_->SendMessage(WM_CONNECTION_ACTIVATE, 2, 0); }, "Kovra\nHalcyra"},
        {[this] { frame_->SendMessage(WM_DEVICE_STATUS, 0, 0); }, "Kovra"},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(program.GetTooltipText(), step.tooltip);
    }
}

TEST_F(MainFrameTest, ToolsOptionsOpensTheOptionsSheet)
{
    ASSERT_TRUE(StartApp());
    std::string caption;
    // The shown-dialog hook records the caption and posts a cancel, so the modal sheet ends and
    // SendMessage returns. The caption depends on the language in effect.
    CDialog::SetShownHook([&caption](CDialog* dialog) {
        caption = dialog->GetCaption();
        if (auto* sheet = dynamic_cast<CPropertySheet*>(dialog))
            sheet->PostMessage(WM_COMMAND, IDCANCEL);
        else
            dialog->PostMessage(WM_COMMAND, IDCANCEL);
    });
    frame_->SendMessage(WM_COMMAND, ID_TOOLS_OPTIONS);
    CDialog::SetShownHook({});
    EXPECT_TRUE(caption == "Options" || caption == "选项") << caption;
}

// The device events exist only when another program made them; the frame
// only opens them.
TEST_F(MainFrameTest, InitEventOpensTheThreeDeviceEventsOnlyWhenAllExist)
{
    // InitEvent returns 1 only when all three event files exist under the runtime folder's
    // kovra/event. With none, it traces a failure and leaves the handles at -1; with two of the
    // three, it still returns 0.
    ASSERT_TRUE(StartApp());
    EXPECT_EQ(frame_->InitEvent(), 0);
    auto traces = Traces();
    EXPECT_NE(std::find(traces.begin(), traces.end(), "Open device event failed!\n"), traces.end());
    EXPECT_EQ(frame_->GetDeviceUnInitializedHandle(), -1);

    const std::string events = runtime_ + "/kovra/event";
    std::filesystem::create_directories(events);
    std::ofstream(events + "/No_Device") << "";
    std::ofstream(events + "/Device_Initalizing") << "";
    EXPECT_EQ(frame_->InitEvent(), 0);
    std::ofstream(events + "/Device_OK") << "";
    EXPECT_EQ(frame_->InitEvent(), 1);
    EXPECT_GE(frame_->GetDeviceUnInitializedHandle(), 0);
    EXPECT_GE(frame_->GetDeviceInitializingHandle(), 0);
    EXPECT_GE(frame_->GetDeviceInitializedHandle(), 0);
}

TEST_F(MainFrameTest, AddIconAndThemesOfTheUnusedExports)
{
    // With no icon given, AddIcon adds the earphone pane showing 128, and it leaves an existing
    // pane's icon alone. The theme starts at 4. SetTheme maps 0 and 1 to themes 2 and 3, and 7
    // leaves the theme as it was.
    ASSERT_TRUE(StartApp());
    EXPECT_EQ(frame_->GetPaneIcon(CMainFrame::ICON_EARPHONE), -1);
    frame_->AddIcon(CMainFrame::ICON_EARPHONE);
    EXPECT_EQ(frame_->GetPaneIcon(CMainFrame::ICON_EARPHONE), 128);
    frame_->AddIcon(CMainFrame::ICON_SIGNAL, 128);  // exists: unchanged
    EXPECT_EQ(frame_->GetPaneIcon(CMainFrame::ICON_SIGNAL), 150);
    EXPECT_EQ(frame_->GetCommandBarsTheme(), 4);
    frame_->SetTheme(0);
    EXPECT_EQ(frame_->GetCommandBarsTheme(), 2);
    frame_->SetTheme(1);
    EXPECT_EQ(frame_->GetCommandBarsTheme(), 3);
    frame_->SetTheme(7);
    EXPECT_EQ(frame_->GetCommandBarsTheme(), 3);
}

namespace {

// Declared for dynamic creation, so AddView can build it from its runtime class.
class CExtraTabView : public CFormView {
    DECLARE_DYNCREATE(CExtraTabView)
public:
    CExtraTabView() : CFormView(0) {}
};
IMPLEMENT_DYNCREATE(CExtraTabView, CFormView)

}  // namespace

TEST_F(MainFrameTest, AddViewMakesAViewOfARuntimeClassAsATab)
{
    // AddView appends a tab holding a new object of the given runtime class. CFormView itself and
    // a null class add nothing and return false.
    ASSERT_TRUE(StartApp());
    frame_->PostMessage(WM_APP_START);
    ASSERT_TRUE(PumpUntil([] { return testrec::Value("added") != 0; }));
    CMainView* view = frame_->GetMainView();
    const int before = view->GetTabCtrl().GetItemCount();
    EXPECT_TRUE(view->AddView("Extra", RUNTIME_CLASS(CExtraTabView), -1, 0));
    ASSERT_EQ(view->GetTabCtrl().GetItemCount(), before + 1);
    CWnd* tab = view->GetTabCtrl().GetItemWindow(before);
    ASSERT_NE(tab, nullptr);
    EXPECT_TRUE(tab->IsKindOf(RUNTIME_CLASS(CExtraTabView)));
    EXPECT_EQ(view->GetTabCtrl().GetItemText(before), "Extra");
    // A class that cannot make objects, or makes no view, adds nothing.
    EXPECT_FALSE(view->AddView("None", RUNTIME_CLASS(CFormView), -1, 0));
    EXPECT_FALSE(view->AddView("None", static_cast<CRuntimeClass*>(nullptr), -1, 0));
    EXPECT_EQ(view->GetTabCtrl().GetItemCount(), before + 1);
}

// ShowSampleHelpPopup returns 0 while the window is not minimised. Once minimised, it returns a
// popup window that closes by itself within 20 seconds.
TEST_F(MainFrameTest, SampleHelpPopupOnlyWhileMinimisedAndGoesByItself)
{
    ASSERT_TRUE(StartApp());
    EXPECT_EQ(frame_->ShowSampleHelpPopup("Kovra is still running"), 0);
    frame_->SendMessage(WM_SYSCOMMAND, SC_MINIMIZE);
    ASSERT_TRUE(frame_->IsMinimized());
    HWND popup = frame_->ShowSampleHelpPopup("Kovra is still running");
    ASSERT_NE(popup, 0);
    EXPECT_TRUE(::IsWindow(popup));
    EXPECT_TRUE(PumpUntil([popup] { return !::IsWindow(popup); }, 20000));
}

// OnCreateClientNonSplitter refuses while a main view exists and leaves that view in place.
TEST_F(MainFrameTest, TheOtherLayoutIsNotMadeOverAnExistingClient)
{
    ASSERT_TRUE(StartApp());
    CMainView* view = frame_->GetMainView();
    EXPECT_FALSE(frame_->OnCreateClientNonSplitter());
    EXPECT_EQ(frame_->GetMainView(), view);
}

// Under Chinese each button's caption is its toolbar.* string and is shown whole, and the client
// is wide enough for the bar. The language goes back to English at the end.
TEST_F(MainFrameTest, ToolbarCaptionsAreWholeInChineseToo)
{
    kovra::res::SetLanguage(kovra::res::Language::Chinese);
    ASSERT_TRUE(StartApp());
    frame_->SendMessage(WM_APP_SHOW, 0, 0);
    CToolBar* bar = frame_->GetToolbar();
    ASSERT_NE(bar, nullptr);
    for (UINT id : {ID_TOOL_DIAL, ID_TOOL_WRITE_MESSAGE, ID_TOOL_CONTACT_SYNC, ID_TOOL_GROUP, ID_TOOL_HELP}) {
        EXPECT_TRUE(bar->IsCaptionWhole(id)) << id;
        EXPECT_EQ(bar->GetButtonText(id),
                  kovra::res::LoadString(std::string(id == ID_TOOL_DIAL            ? "toolbar.dial"
                                                     : id == ID_TOOL_WRITE_MESSAGE ? "toolbar.message"
                                                     : id == ID_TOOL_CONTACT_SYNC  ? "toolbar.sync"
                                                     : id == ID_TOOL_GROUP         ? "toolbar.group"
                                                                                   : "toolbar.help")));
    }
    CRect client;
    frame_->GetClientRect(&client);
    EXPECT_GE(client.Width(), bar->GetWidthHint());
    kovra::res::SetLanguage(kovra::res::Language::English);
}
