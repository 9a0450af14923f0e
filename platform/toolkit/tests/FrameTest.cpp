/*
 * Drives the toolkit's frame, view, menu, toolbar, status bar, splitter, tray icon and skin
 * classes through their Qt widgets under the test GUI. Before each test, TkFrames builds one frame
 * with a form view as its client and active view. TestApp, View and Frame each map a few command
 * ids to handlers that record which of them ran, so the tests can see where a WM_COMMAND is
 * routed. Many checks read the underlying Qt objects, such as the main window's menu bar and the
 * toolbar's actions. They call PumpMessages so that queued rebuilds happen before they look.
 * Resource pictures are saved as PNG files in the private runtime directory and registered under a
 * module tag, with nullptr for the program itself.
 */
#include "Frame.h"
#include "Resources.h"
#include "Skin.h"
#include "TestSupport.h"

#include <QApplication>
#include <QFont>
#include <QImage>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QShortcut>
#include <QToolBar>
#include <QToolButton>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace {

// The application maps 3 and 4, both also mapped by the frame, so a call recorded here would mean
// the frame was passed over.
class TestApp : public CWinApp {
public:
    std::vector<UINT> cmds;
    TestApp() : CWinApp("test")
    {
        for (UINT id : {3u, 4u}) MapCommand(id, [this, id] { cmds.push_back(id); });
    }
};

class View : public CFormView {
public:
    View() : CFormView(142)
    {
        // The view maps 1 and 4; 4 is also mapped by the frame and the application, so case 4
        // shows that the view is asked first.
        for (UINT id : {1u, 4u}) MapCommand(id, [this, id] { cmds.push_back(id); });
    }
    std::vector<UINT> cmds;
};

class Frame : public CFrameWnd {
public:
    Frame()
    {
        for (UINT id : {2u, 3u, 4u}) MapCommand(id, [this, id] { cmds.push_back(id); });
        // Records wParam, which the status-bar test expects to be the double-clicked pane's index;
        // the message number must be the one given to SetDoubleClickMessage.
        MapMessage(WM_USER + 252, [this](WPARAM w, LPARAM) -> LRESULT {
            panes.push_back(static_cast<int>(w));
            return 0;
        });
    }
    std::vector<UINT> cmds;
    std::vector<int> panes;
};

// Members are built in the order app, frame, view and destroyed in reverse, so the view goes
// before its frame and the application goes last.
class TkFrames : public ::testing::Test {
protected:
    void SetUp() override
    {
        TestGui();
        // The frame must exist before the view, which is created as its child under the first-pane
        // id; SetClientWindow and SetActiveView then make it the view that commands reach first.
        ASSERT_TRUE(frame.CreateFrame("Kovra", WS_OVERLAPPEDWINDOW, CRect(10, 10, 270, 510)));
        ASSERT_TRUE(view.Create(nullptr, WS_CHILD | WS_VISIBLE, CRect(), &frame, AFX_IDW_PANE_FIRST));
        frame.SetClientWindow(&view);
        frame.SetActiveView(&view);
    }
    TestApp app;
    Frame frame;
    View view;
};

TEST_F(TkFrames, CommandsGoToTheActiveViewThenTheFrameThenTheApplication)
{
    struct Case {
        UINT id;
        std::vector<UINT> view, frame, app;
    } cases[] = {
        {1, {1}, {}, {}}, {2, {}, {2}, {}}, {3, {}, {3}, {}},  // the frame's own handler comes before the application's
        {4, {4}, {}, {}},                                      // the view comes first
        {9, {}, {}, {}},
    };
    // The handler lists are cleared for each case so every expectation covers one WM_COMMAND; id 9
    // is mapped nowhere, so all three lists stay empty.
    for (const auto& c : cases) {
        view.cmds.clear();
        frame.cmds.clear();
        app.cmds.clear();
        // The command id goes in the low word of wParam, with zero in the high word.
        frame.SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(c.id), 0), 0);
        EXPECT_EQ(view.cmds, c.view) << c.id;
        EXPECT_EQ(frame.cmds, c.frame) << c.id;
        EXPECT_EQ(app.cmds, c.app) << c.id;
    }
    // Without a view the application gets what the frame leaves.
    frame.SetActiveView(nullptr);
    app.cmds.clear();
    // With no active view, id 1 (mapped only by the view) reaches no handler, and id 4 is taken by
    // the frame before the application would see it.
    frame.SendMessage(WM_COMMAND, MAKEWPARAM(1, 0), 0);
    frame.SendMessage(WM_COMMAND, MAKEWPARAM(4, 0), 0);
    EXPECT_EQ(app.cmds, std::vector<UINT>{});
    EXPECT_EQ(frame.cmds, std::vector<UINT>{4});
}

// Builds a bar of three popups: Start with one item, Operation with none, and Help with two items
// around a separator at position 1. The submenus are handed to the top menu as unique_ptr, and the
// test holds only the top one.
std::unique_ptr<CMenu> MainMenu()
{
    auto menu = std::make_unique<CMenu>();
    menu->CreateMenu();
    auto start = std::make_unique<CMenu>();
    start->CreatePopupMenu();
    start->AppendMenu(MF_STRING, 33788, "Exit");
    menu->AppendPopup("Start", std::move(start));
    auto op = std::make_unique<CMenu>();
    op->CreatePopupMenu();
    menu->AppendPopup("Operation", std::move(op));
    auto help = std::make_unique<CMenu>();
    help->CreatePopupMenu();
    help->AppendMenu(MF_STRING, 57670, "Help...(F1)");
    help->AppendMenu(MF_SEPARATOR);
    help->AppendMenu(MF_STRING, 57664, "About");
    menu->AppendPopup("Help", std::move(help));
    return menu;
}

TEST_F(TkFrames, MenusChangeByCommandOrPositionAndTheBarFollows)
{
    auto menu = MainMenu();
    frame.SetMenu(menu.get());
    // A frame's widget is expected to be a QMainWindow; the bar checks read its menuBar.
    auto* qm = qobject_cast<QMainWindow*>(frame.GetWidget());
    ASSERT_NE(qm, nullptr);
    PumpMessages();  // the hidden frame's bar is built when the loop runs
    EXPECT_EQ(qm->menuBar()->actions().size(), 3);

    CMenu* help = menu->GetSubMenu(2);
    ASSERT_NE(help, nullptr);
    // GetMenuItemID gives 0 for a separator, and -1 both for a popup and for a position past the
    // end (7 in a three-item menu).
    EXPECT_EQ(help->GetMenuItemID(1), 0);   // separator
    EXPECT_EQ(menu->GetMenuItemID(0), -1);  // popup
    EXPECT_EQ(help->GetMenuItemID(7), -1);
    // ModifyMenu by command, called on the top menu, finds 57664 inside the Help popup, so lookups
    // by command search submenus; the new text is then read back by position 2.
    EXPECT_TRUE(menu->ModifyMenu(57664, MF_BYCOMMAND | MF_STRING, 57664, "About Kovra"));
    EXPECT_EQ(help->GetMenuString(2, MF_BYPOSITION), "About Kovra");
    // CheckMenuItem returns the item's previous state, and 0xFFFFFFFF for an id found in no menu.
    EXPECT_EQ(menu->CheckMenuItem(33788, MF_CHECKED), MF_UNCHECKED);
    EXPECT_EQ(menu->CheckMenuItem(33788, MF_UNCHECKED), MF_CHECKED);
    EXPECT_EQ(menu->CheckMenuItem(4242, MF_CHECKED), 0xFFFFFFFFu);

    // An item added to a popup later shows up and sends its command.
    CMenu* op = menu->GetSubMenu(1);
    // An item appended after SetMenu is found by InvokeMenuCommand. Once grayed, or for an unknown
    // id, the call returns false and runs no handler, so frame.cmds holds 32179 just once.
    op->AppendMenu(MF_STRING, 32179, "Dial");
    frame.MapCommand(32179, [this] { frame.cmds.push_back(32179); });
    EXPECT_TRUE(frame.InvokeMenuCommand(32179));
    menu->EnableMenuItem(32179, MF_GRAYED);
    EXPECT_FALSE(frame.InvokeMenuCommand(32179));
    EXPECT_FALSE(frame.InvokeMenuCommand(5555));
    EXPECT_EQ(frame.cmds, std::vector<UINT>{32179});
    PumpMessages();
    bool found = false;
    // Operation started empty, so one action in its Qt menu after pumping means the rebuilt bar
    // picked up the appended item.
    for (QAction* a : qm->menuBar()->actions())
        if (a->menu() && a->text() == "Operation") found = a->menu()->actions().size() == 1;
    EXPECT_TRUE(found);
    // Takes the menu off the frame before the unique_ptr destroys it at the end of the test.
    frame.SetMenu(nullptr);
}

// Counts the menus and commands put on a menu bar (each rebuild puts all).
class BarAdds : public QObject {
public:
    int adds = 0;
    // Only counts, and returns false so the menu bar still handles every event itself.
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::ActionAdded) ++adds;
        return false;
    }
};

TEST_F(TkFrames, AHiddenFramesBarIsBuiltOnceForAllItsChangesAndBeforeItShows)
{
    auto menu = MainMenu();
    auto* qm = qobject_cast<QMainWindow*>(frame.GetWidget());
    ASSERT_NE(qm, nullptr);
    BarAdds counter;
    // Installed before SetMenu so that every entry added by any build of the bar is counted.
    qm->menuBar()->installEventFilter(&counter);
    frame.SetMenu(menu.get());
    // A plug-in merging its menu while the frame is being built: several
    // changes and an explicit redraw.
    menu->GetSubMenu(1)->AppendMenu(MF_STRING, 32179, "Dial");
    menu->GetSubMenu(1)->AppendMenu(MF_STRING, 32180, "Hang up");
    EXPECT_TRUE(menu->ModifyMenu(57664, MF_BYCOMMAND | MF_STRING, 57664, "About Kovra"));
    frame.DrawMenuBar();
    // No adds after DrawMenuBar: on a hidden frame the redraw is put off rather than done at once.
    EXPECT_EQ(counter.adds, 0);
    frame.ShowWindow(SW_SHOW);
    // Three adds are the three top-level popups put on once, so the two appends, the rename and
    // the redraw were all folded into one build done when the frame showed.
    EXPECT_EQ(counter.adds, 3) << "built once, before the frame shows";
    ASSERT_EQ(qm->menuBar()->actions().size(), 3);
    QMenu* op = qm->menuBar()->actions()[1]->menu();
    ASSERT_NE(op, nullptr);
    EXPECT_EQ(op->actions().size(), 2);
    PumpMessages();
    EXPECT_EQ(counter.adds, 3) << "no second build once the loop runs";

    // Shown, the bar follows each change at once.
    menu->GetSubMenu(1)->AppendMenu(MF_STRING, 32181, "Details");
    // From three to six adds: one more full build of the three top-level entries, done at once and
    // without pumping.
    EXPECT_EQ(counter.adds, 6);
    EXPECT_EQ(qm->menuBar()->actions()[1]->menu()->actions().size(), 3);
    frame.ShowWindow(SW_HIDE);
    frame.SetMenu(nullptr);
}

TEST_F(TkFrames, AHiddenFrameThatGoesBeforeItsBarIsBuiltIsNotTouchedAfterwards)
{
    // As at exit: a hidden frame whose menu changed goes before the loop runs
    // again; its window is deleted later, with the bar's rebuild still queued.
    auto menu = MainMenu();
    // A second frame, apart from the fixture's, so it can be destroyed while its bar's rebuild is
    // still queued.
    auto other = std::make_unique<Frame>();
    ASSERT_TRUE(other->CreateFrame("Other", WS_OVERLAPPEDWINDOW, CRect(10, 10, 270, 510)));
    other->SetMenu(menu.get());
    menu->GetSubMenu(1)->AppendMenu(MF_STRING, 32179, "Dial");
    other.reset();
    // Two pumps give any queued rebuild for the destroyed frame its chance to run.
    PumpMessages();
    PumpMessages();
    // Still usable afterwards; the freed frame was not read (the address
    // sanitizer build reports it otherwise).
    frame.SetMenu(menu.get());
    frame.ShowWindow(SW_SHOW);
    EXPECT_EQ(qobject_cast<QMainWindow*>(frame.GetWidget())->menuBar()->actions().size(), 3);
    frame.ShowWindow(SW_HIDE);
    frame.SetMenu(nullptr);
}

TEST_F(TkFrames, AMenuOrViewThatGoesFirstIsNotUsedByTheFrame)
{
    auto menu = MainMenu();
    frame.SetMenu(menu.get());
    // After the menu is destroyed while still set on the frame, GetMenu gives null and
    // InvokeMenuCommand finds nothing, so the frame must learn of the menu's end.
    menu.reset();  // destroyed before the frame, as a frame's own member would be
    EXPECT_EQ(frame.GetMenu(), nullptr);
    EXPECT_FALSE(frame.InvokeMenuCommand(33788));
    auto temp = std::make_unique<View>();
    ASSERT_TRUE(temp->Create(nullptr, WS_CHILD, CRect(), &frame, 0));
    frame.SetActiveView(temp.get());
    // The same holds for a view: once destroyed, it is no longer the active view, and commands
    // start at the frame.
    temp.reset();
    EXPECT_EQ(frame.GetActiveView(), nullptr);
    frame.SendMessage(WM_COMMAND, MAKEWPARAM(2, 0), 0);  // the frame's own handler still runs
    EXPECT_EQ(frame.cmds, std::vector<UINT>{2});
}

TEST_F(TkFrames, MenuTemplatesLoadPerModuleWithTheProgramAsFallback)
{
    int tag = 0;
    // 157 is registered for the program (nullptr) and 2020 only under the address of tag. Loading
    // 157 with &tag falls back to the program, while 2020 with nullptr fails because the program
    // has no such template.
    RegisterMenuTemplate(nullptr, 157, [](CMenu& m) {
        auto p = std::make_unique<CMenu>();
        p->CreatePopupMenu();
        p->AppendMenu(MF_STRING, 33786, "Open");
        p->AppendMenu(MF_STRING, 33787, "Exit");
        m.AppendPopup("tray", std::move(p));
    });
    RegisterMenuTemplate(&tag, 2020, [](CMenu& m) { m.AppendMenu(MF_STRING, 32179, "Dial"); });
    CMenu a, b, c;
    EXPECT_TRUE(a.LoadMenu(157, &tag));  // falls back to the program's
    EXPECT_EQ(a.GetSubMenu(0)->GetMenuItemID(1), 33787);
    EXPECT_TRUE(b.LoadMenu(2020, &tag));
    EXPECT_FALSE(c.LoadMenu(2020, nullptr));
}

TEST_F(TkFrames, ToolbarButtonsSendTheirCommandsToTheFrame)
{
    CToolBar bar;
    ASSERT_TRUE(bar.CreateToolBar(&frame, "Standard"));
    // A 0 id is a separator and takes a position, so CommandToIndex(33526) counts it and gives 3.
    const UINT ids[] = {33520, 33522, 0, 33526};
    ASSERT_TRUE(bar.SetButtons(ids, 4));
    frame.AddToolBar(&bar);
    bar.SetButtonText(33520, "Dial");
    bar.SetButtonSize(48, 48);
    EXPECT_EQ(bar.GetButtonText(33520), "Dial");
    EXPECT_EQ(bar.GetButtonSize(), CSize(48, 48));
    EXPECT_EQ(bar.CommandToIndex(33526), 3);
    frame.MapCommand(33520, [this] { frame.cmds.push_back(33520); });
    EXPECT_TRUE(bar.PressButton(33520));
    // Pressing a disabled button, or id 1, which is not on the bar, returns false and runs no
    // handler.
    bar.EnableButton(33520, false);
    EXPECT_FALSE(bar.PressButton(33520));
    EXPECT_FALSE(bar.PressButton(1));
    EXPECT_EQ(frame.cmds, std::vector<UINT>{33520});

    // Icons from a strip of the plug-in's own pictures.
    QImage strip(3 * 8, 8, QImage::Format_ARGB32);
    // The strip is 24 by 8: three ids take 8-pixel squares across it, while four would need 32
    // pixels, hence the failure below.
    strip.fill(Qt::blue);
    const std::string path = PrivateRuntimeDir() + "/strip2012.png";
    ASSERT_TRUE(strip.save(QString::fromStdString(path)));
    int moduleTag = 0;
    RegisterResourceFile(&moduleTag, RT_PNG, 2012, path);
    EXPECT_TRUE(bar.SetIconsFromStrip(&moduleTag, 2012, ids, 3));
    EXPECT_FALSE(bar.SetIconsFromStrip(&moduleTag, 2012, ids, 4)) << "strip too narrow";
    // The picture is registered only under moduleTag, so a lookup with nullptr finds none.
    EXPECT_FALSE(bar.SetIconsFromStrip(nullptr, 2012, ids, 3)) << "another module's picture";
}

// Laying the bar out again with what it shows costs little: a strip picture is
// read and decoded once, and a caption equal to the shown one is not set again
// (setting it shapes the text and lays the bar out anew).
TEST_F(TkFrames, ToolbarKeepsTheDecodedStripAndAnUnchangedCaption)
{
    // Removing the file before the second SetIconsFromStrip shows that the decoded strip is kept
    // for the module and id and is not read again.
    CToolBar bar;
    ASSERT_TRUE(bar.CreateToolBar(&frame, "Standard"));
    const UINT ids[] = {33520, 33522};
    ASSERT_TRUE(bar.SetButtons(ids, 2));
    frame.AddToolBar(&bar);
    QImage strip(2 * 8, 8, QImage::Format_ARGB32);
    strip.fill(Qt::red);
    const std::string path = PrivateRuntimeDir() + "/strip2019.png";
    ASSERT_TRUE(strip.save(QString::fromStdString(path)));
    int moduleTag = 0;
    RegisterResourceFile(&moduleTag, RT_PNG, 2019, path);
    EXPECT_TRUE(bar.SetIconsFromStrip(&moduleTag, 2019, ids, 2));
    std::filesystem::remove(path);
    EXPECT_TRUE(bar.SetIconsFromStrip(&moduleTag, 2019, ids, 2)) << "the file is not read again";

    auto* tb = qobject_cast<QToolBar*>(bar.GetWidget());
    ASSERT_NE(tb, nullptr);
    QAction* dial = tb->actions().value(0);
    ASSERT_NE(dial, nullptr);
    bar.SetButtonText(33520, "Dial");
    int changes = 0;
    // Connected after the first SetButtonText so only later calls count; setting "Dial" again
    // emits no changed signal, while a new text does.
    QObject::connect(dial, &QAction::changed, [&changes] { ++changes; });
    bar.SetButtonText(33520, "Dial");
    EXPECT_EQ(changes, 0);
    bar.SetButtonText(33520, "Hang up");
    EXPECT_GT(changes, 0);
    EXPECT_EQ(bar.GetButtonText(33520), "Hang up");
}

// Buttons move among the buttons (separators stay in place) with their
// captions, sizes, states and commands; the order is part of the saved layout,
// written only when changed, and a stored order with unknown, repeated or
// missing ids loses no button.
TEST_F(TkFrames, ToolbarButtonsMoveAndTheOrderIsKeptInTheLayout)
{
    // Five entries with a separator at index 2; GetButtonOrder lists only the four buttons, while
    // GetItemID and CommandToIndex count the separator.
    const UINT ids[] = {33520, 33522, 0, 33526, 33524};
    auto makeBar = [this, &ids](CToolBar& bar) {
        ASSERT_TRUE(bar.CreateToolBar(&frame, "Standard"));
        ASSERT_TRUE(bar.SetButtons(ids, 5));
        bar.SetShowCaptions(true);
        bar.SetButtonSize(48, 48);
        for (UINT id : {33520u, 33522u, 33526u, 33524u})
            bar.SetButtonText(id, "Button " + std::to_string(id) + " caption");
    };
    CToolBar bar;
    makeBar(bar);
    frame.AddToolBar(&bar);
    // Until a button moves, SaveState has no order part.
    EXPECT_EQ(bar.SaveState(), "shown=1;hidden=") << "an unchanged order keeps the older form";

    bar.EnableButton(33522, false);
    // Moving 33526 by -1 swaps it with the button before it across the separator: 33522 goes to
    // index 3, and the separator stays at 2. Moving the first button back, the last one forward,
    // or an unknown id returns false.
    EXPECT_TRUE(bar.MoveButton(33526, -1));
    EXPECT_EQ(bar.GetButtonOrder(), (std::vector<UINT>{33520, 33526, 33522, 33524}));
    EXPECT_EQ(bar.GetItemID(2), 0u) << "the separator keeps its place";
    EXPECT_EQ(bar.CommandToIndex(33522), 3);
    EXPECT_FALSE(bar.MoveButton(33520, -1));
    EXPECT_FALSE(bar.MoveButton(33524, 1));
    EXPECT_FALSE(bar.MoveButton(1, 1));
    // What the user sees follows: the bar's buttons in the new order.
    auto* tb = qobject_cast<QToolBar*>(bar.GetWidget());
    ASSERT_NE(tb, nullptr);
    std::vector<UINT> shown;
    // Separators read as 0 and other actions as the id held in their data, so the widget's order
    // can be compared with the bar's.
    for (QAction* a : tb->actions()) shown.push_back(a->isSeparator() ? 0 : a->data().toUInt());
    EXPECT_EQ(shown, (std::vector<UINT>{33520, 33526, 0, 33522, 33524}));
    for (UINT id : {33520u, 33522u, 33526u, 33524u}) {
        EXPECT_TRUE(bar.IsCaptionWhole(id)) << id;
        // After the move, each button still shows its whole caption and keeps at least the
        // 48-pixel height set by makeBar.
        EXPECT_GE(tb->widgetForAction(tb->actions()[bar.CommandToIndex(id)])->minimumHeight(), 48) << id;
    }
    EXPECT_FALSE(bar.IsButtonEnabled(33522));
    frame.MapCommand(33526, [this] { frame.cmds.push_back(33526); });
    EXPECT_TRUE(bar.PressButton(33526));
    EXPECT_EQ(frame.cmds, std::vector<UINT>{33526});

    bar.SetButtonVisible(33524, false);
    const std::string saved = bar.SaveState();
    // SaveState now lists the hidden id and, because the order changed, the order. LoadState into
    // a bar made the same way restores both, and saving again gives the same string.
    EXPECT_EQ(saved, "shown=1;hidden=33524;order=33520,33526,33522,33524");
    CToolBar again;
    makeBar(again);
    ASSERT_TRUE(again.LoadState(saved));
    EXPECT_EQ(again.GetButtonOrder(), bar.GetButtonOrder());
    EXPECT_FALSE(again.IsButtonVisible(33524));
    EXPECT_EQ(again.SaveState(), saved);

    // A plug-in setting the same buttons again (to refresh captions and
    // pictures) keeps the user's layout; other buttons keep what applies to them.
    ASSERT_TRUE(bar.SetButtons(ids, 5));
    EXPECT_EQ(bar.GetButtonOrder(), (std::vector<UINT>{33520, 33526, 33522, 33524}));
    EXPECT_FALSE(bar.IsButtonVisible(33524));
    EXPECT_EQ(bar.SaveState(), saved);
    const UINT fewer[] = {33520, 33522, 0, 33524};
    ASSERT_TRUE(bar.SetButtons(fewer, 4));
    EXPECT_EQ(bar.GetButtonOrder(), (std::vector<UINT>{33520, 33522, 33524}));
    EXPECT_FALSE(bar.IsButtonVisible(33524));
    EXPECT_TRUE(bar.IsButtonVisible(33520));

    struct Case {
        const char* state;
        std::vector<UINT> order;
    };
    // A missing or empty order keeps the set order. Unknown ids are skipped, a repeated id counts
    // once, and ids left out follow in their set order. For example, "33524,99999,33520" gives
    // 33524, 33520, then 33522, 33526. The separator stays at index 2 in each case.
    const Case cases[] = {
        {"shown=1;hidden=", {33520, 33522, 33526, 33524}},
        {"shown=1;hidden=33522", {33520, 33522, 33526, 33524}},
        {"shown=1;hidden=;order=33524,33526,33522,33520", {33524, 33526, 33522, 33520}},
        {"shown=1;hidden=;order=33524,99999,33520", {33524, 33520, 33522, 33526}},
        {"shown=1;hidden=;order=33526,33526,33520", {33526, 33520, 33522, 33524}},
        {"shown=1;hidden=;order=", {33520, 33522, 33526, 33524}},
    };
    for (const Case& c : cases) {
        CToolBar fresh;
        makeBar(fresh);
        EXPECT_TRUE(fresh.LoadState(c.state)) << c.state;
        EXPECT_EQ(fresh.GetButtonOrder(), c.order) << c.state;
        EXPECT_EQ(fresh.GetItemID(2), 0u) << c.state;
    }
    // Each of these states is refused, including one with no hidden part, and the bar keeps both
    // its order and its hidden 33520, so a failed load changes nothing.
    for (const char* bad : {"shown=1;hidden=;order=abc", "shown=1;hidden=;order=33524,,33520",
                            "shown=1;hidden=;order=335240", "shown=1;order=33524"}) {
        CToolBar fresh;
        makeBar(fresh);
        fresh.SetButtonVisible(33520, false);
        EXPECT_FALSE(fresh.LoadState(bad)) << bad;
        EXPECT_EQ(fresh.GetButtonOrder(), (std::vector<UINT>{33520, 33522, 33526, 33524})) << bad;
        EXPECT_FALSE(fresh.IsButtonVisible(33520)) << bad;
    }
}

TEST_F(TkFrames, ChildCoordinatesAndShowNotifications)
{
    std::vector<WPARAM> shows;
    // WM_SHOWWINDOW's wParam is recorded: TRUE for the show, FALSE for the hide.
    frame.MapMessage(WM_SHOWWINDOW, [&](WPARAM w, LPARAM) -> LRESULT {
        shows.push_back(w);
        return 0;
    });
    frame.ShowWindow(SW_SHOW);
    frame.ShowWindow(SW_HIDE);
    EXPECT_EQ(shows, (std::vector<WPARAM>{TRUE, FALSE}));
    CWnd child;
    ASSERT_TRUE(child.Create(nullptr, WS_CHILD | WS_VISIBLE, CRect(5, 7, 25, 27), &view, 0));
    CRect r(0, 0, 20, 20);
    // Going to the screen from the child and back through the view gives the child's rectangle in
    // view coordinates, where it was placed at 5,7.
    child.ClientToScreen(&r);
    view.ScreenToClient(&r);
    EXPECT_EQ(r, CRect(5, 7, 25, 27));
}

TEST_F(TkFrames, AcceleratorsSendTheirCommand)
{
    EXPECT_TRUE(frame.AddAccelerator("F1", 2));
    // An empty key is refused, so only the F1 shortcut exists on the frame's widget.
    EXPECT_FALSE(frame.AddAccelerator("", 2));
    auto shortcuts = frame.GetWidget()->findChildren<QShortcut*>();
    ASSERT_EQ(shortcuts.size(), 1);
    // Emitting activated runs the shortcut as a key press would, sending command 2 to the frame.
    emit shortcuts[0]->activated();
    EXPECT_EQ(frame.cmds, std::vector<UINT>{2});
}

TEST_F(TkFrames, AWindowPictureIsSavedAsPng)
{
    frame.ShowWindow(SW_SHOW);
    const std::string path = PrivateRuntimeDir() + "/frame.png";
    ASSERT_TRUE(SaveWindowImage(frame.m_hWnd, path));
    QImage img(QString::fromStdString(path));
    EXPECT_FALSE(img.isNull());
    // A handle that names no window gives false.
    EXPECT_FALSE(SaveWindowImage(HWND{12345}, path));
}

TEST(TkDesktop, WorkAreaIsAUsableRectangle)
{
    TestGui();
    const CRect r = GetDesktopWorkArea();
    EXPECT_GT(r.Width(), 0);
    EXPECT_GT(r.Height(), 0);
}

TEST_F(TkFrames, StatusBarIconPanesAndDoubleClicks)
{
    std::filesystem::path png = PrivateRuntimeDir() + "/icon177.png";
    QImage img(16, 16, QImage::Format_ARGB32);
    img.fill(Qt::red);
    ASSERT_TRUE(img.save(QString::fromStdString(png.string())));
    // Registered for the program under id 177, so HasIcon is true for 177 and false for 178, which
    // is not registered.
    RegisterResourceFile(nullptr, RT_PNG, 177, png.string());
    EXPECT_TRUE(HasIcon(177));
    EXPECT_FALSE(HasIcon(178));

    CStatusBar sb;
    ASSERT_TRUE(sb.CreateStatusBar(&frame, 59393));
    sb.SetMinHeight(32);
    // AddIconPane returns the new pane's index, and -1 for an id already on the bar.
    EXPECT_EQ(sb.AddIconPane(59152, 24), 0);
    EXPECT_EQ(sb.AddIconPane(59158, 24), 1);
    EXPECT_EQ(sb.AddIconPane(59154, 24), 2);
    EXPECT_EQ(sb.AddIconPane(59154, 24), -1);
    CStatic text;
    ASSERT_TRUE(text.Create("", WS_CHILD | WS_VISIBLE | SS_RIGHT, CRect(), &frame, 59157));
    // The control pane comes after the three icon panes at index 3; CommandToIndex finds panes by
    // id and gives -1 for an id with no pane.
    EXPECT_EQ(sb.AddControlPane(59157, &text, 60, true), 3);
    EXPECT_EQ(sb.CommandToIndex(59154), 2);
    EXPECT_EQ(sb.CommandToIndex(59156), -1);
    sb.SetPaneIcon(2, 177);
    EXPECT_EQ(sb.GetPaneIcon(2), 177);
    sb.SetPaneTooltip(2, "SMS");
    EXPECT_EQ(sb.GetPaneTooltip(2), "SMS");

    // Before SetDoubleClickMessage a double-click sends nothing. Afterwards the frame gets the
    // pane's index in wParam, and index 7, beyond the four panes, sends nothing.
    sb.DoubleClickPane(2);  // no message configured yet
    EXPECT_TRUE(frame.panes.empty());
    sb.SetDoubleClickMessage(WM_USER + 252);
    sb.DoubleClickPane(2);
    sb.DoubleClickPane(0);
    sb.DoubleClickPane(7);  // outside any pane
    EXPECT_EQ(frame.panes, (std::vector<int>{2, 0}));
}

TEST_F(TkFrames, SplitterGivesTheLastShownColumnTheRest)
{
    CSplitterWnd split;
    ASSERT_TRUE(split.CreateStatic(&frame, 1, 2));
    CWnd left, right;
    ASSERT_TRUE(left.Create(nullptr, WS_CHILD | WS_VISIBLE, CRect(), &split, 0));
    ASSERT_TRUE(right.Create(nullptr, WS_CHILD | WS_VISIBLE, CRect(), &split, 0));
    split.SetPane(0, 0, &left);
    split.SetPane(0, 1, &right);
    split.MoveWindow(0, 0, 300, 200);
    frame.ShowWindow(SW_SHOW);
    // The split is 300 wide, and column 1 gets what column 0 leaves: 100 leaves 200, 400 is cut to
    // 300 and leaves 0. A hidden column gets 0 and the shown one all 300, and the left pane is
    // visible only when its width is above zero.
    struct Case {
        int col0;
        bool show0, show1;
        int want0, want1;
    } cases[] = {
        {100, true, true, 100, 200},
        {400, true, true, 300, 0},
        {300, true, false, 300, 0},
        {0, false, true, 0, 300},
    };
    for (const auto& c : cases) {
        split.SetColumnInfo(0, c.col0, 0);
        // Column 1's width is reset to 0 in each case, so its result comes only from the rest left
        // by column 0.
        split.SetColumnInfo(1, 0, 0);
        split.ShowColumn(0, c.show0);
        split.ShowColumn(1, c.show1);
        split.RecalcLayout();
        int cx = -1, mn = -1;
        split.GetColumnInfo(0, cx, mn);
        EXPECT_EQ(cx, c.want0);
        split.GetColumnInfo(1, cx, mn);
        EXPECT_EQ(cx, c.want1);
        EXPECT_EQ(left.IsWindowVisible() != FALSE, c.want0 > 0);
    }
    EXPECT_EQ(split.GetPane(0, 1), &right);
    // The splitter has one row, so row 1 has no pane.
    EXPECT_EQ(split.GetPane(1, 0), nullptr);
}

TEST_F(TkFrames, TrayIconsWaitForATrayAndSendTheirDefaultCommand)
{
    // With the override at 0, Create fails and the icon stays out of the tray; once it is 1, the
    // kept icon shows up without being created again.
    CTrayIcon::OverrideSystemTrayAvailable(0);
    CTrayIcon later;
    EXPECT_FALSE(later.Create(&frame, "Kovra", 128, nullptr, 33786)) << "no tray now";
    EXPECT_TRUE(later.IsCreated()) << "kept for a tray that appears later";
    EXPECT_FALSE(later.IsInTray());
    // With no tray, Activate sends no command; frame.cmds stays empty until the second icon.
    later.Activate();  // harmless
    CTrayIcon::OverrideSystemTrayAvailable(1);
    EXPECT_TRUE(later.IsInTray()) << "a tray appeared";
    later.HideIcon();
    EXPECT_FALSE(later.IsInTray());

    CTrayIcon::OverrideSystemTrayAvailable(1);
    CTrayIcon tray;
    ASSERT_TRUE(tray.Create(&frame, "New short message", 139, nullptr, 33789));
    EXPECT_TRUE(tray.IsVisible());
    tray.HideIcon();
    EXPECT_FALSE(tray.IsVisible());
    frame.MapCommand(33789, [this] { frame.cmds.push_back(33789); });
    tray.Activate();
    // The default command arrives later through the loop, so the test waits for it rather than
    // checking at once.
    ASSERT_TRUE(WaitFor([&] { return !frame.cmds.empty(); }));
    EXPECT_EQ(frame.cmds, std::vector<UINT>{33789});
    CTrayIcon::OverrideSystemTrayAvailable(-1);
}

TEST_F(TkFrames, MinimiseRequestsReachTheWindowAsSystemCommands)
{
    std::vector<WPARAM> sys;
    // Records each system command, then passes it to the frame's default handling, which does the
    // minimising and restoring that IsIconic reports.
    frame.MapMessage(WM_SYSCOMMAND, [&](WPARAM w, LPARAM l) -> LRESULT {
        sys.push_back(w);
        return frame.CFrameWnd::DefWindowProc(WM_SYSCOMMAND, w, l);
    });
    frame.ShowWindow(SW_SHOW);
    frame.SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
    EXPECT_TRUE(frame.IsIconic());
    frame.SendMessage(WM_SYSCOMMAND, SC_RESTORE, 0);
    EXPECT_FALSE(frame.IsIconic());
    EXPECT_EQ(sys, (std::vector<WPARAM>{SC_MINIMIZE, SC_RESTORE}));
}

// Buttons that do not fit go to the bar's overflow ("»"); the overflow opened
// over the window closes with Escape.
TEST_F(TkFrames, EscapeClosesTheToolbarOverflow)
{
    // Each pass builds a new bar, so the captions and the 120-pixel width below decide whether the
    // overflow is offered.
    CToolBar bar;
    ASSERT_TRUE(bar.CreateToolBar(&frame, "Standard"));
    const UINT ids[] = {33520, 33522, 33523, 33524, 33526};
    ASSERT_TRUE(bar.SetButtons(ids, 5));
    bar.SetShowCaptions(true);
    for (UINT id : ids) bar.SetButtonText(id, "A rather long caption");
    frame.AddToolBar(&bar);
    frame.ShowWindow(SW_SHOW);
    // Five buttons with long captions cannot fit 120 pixels, so the toolbar shows its extension
    // button after the layout runs.
    frame.MoveWindow(10, 10, 120, 300);
    PumpMessages();
    auto* tb = qobject_cast<QToolBar*>(bar.GetWidget());
    ASSERT_NE(tb, nullptr);
    auto* more = tb->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"));
    auto* escape = tb->findChild<QShortcut*>(QStringLiteral("kovra_toolbar_escape"));
    ASSERT_TRUE(more && escape);
    ASSERT_TRUE(more->isVisible()) << "the buttons do not fit: the overflow is offered";
    EXPECT_FALSE(escape->isEnabled()) << "Escape is left to others while the overflow is closed";
    more->click();
    PumpMessages();
    ASSERT_TRUE(more->isChecked());
    // Opening the overflow enables the shortcut and binds it to Escape; activating it closes the
    // overflow and disables the shortcut again.
    EXPECT_TRUE(escape->isEnabled());
    EXPECT_EQ(escape->key(), QKeySequence(Qt::Key_Escape));
    emit escape->activated();
    PumpMessages();
    EXPECT_FALSE(more->isChecked());
    EXPECT_FALSE(escape->isEnabled());
}

// The contrast of a control's text against its background: the largest
// difference in lightness from the colour at the top left of its inside (its
// border, a few pixels wide at most, left out).
int InkContrast(const QImage& whole)
{
    // Trims 4 pixels from each edge, takes the remaining top-left pixel as the background, and
    // returns the largest grey-level difference from it; a background of 240 with text at 40 gives
    // 200.
    const QImage image = whole.copy(whole.rect().adjusted(4, 4, -4, -4));
    const int back = qGray(image.pixel(0, 0));
    int most = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) most = std::max(most, std::abs(qGray(image.pixel(x, y)) - back));
    return most;
}

// Under each shipped skin a disabled toolbar button, push button and label
// shows its text clearly fainter than an enabled one.
TEST_F(TkFrames, DisabledControlsLookDisabledInEverySkin)
{
    // The empty name unloads any skin, so the look without a skin is checked as well.
    for (const char* ini : {"NormalBlue.INI", "Normalitunes.INI", ""}) {
        SCOPED_TRACE(ini);
        if (*ini) {
            ASSERT_TRUE(LoadSkin(std::string(KOVRA_SOURCE_DIR) + "/res/skins", ini));
        } else {
            UnloadSkin();
        }
        CToolBar bar;
        ASSERT_TRUE(bar.CreateToolBar(&frame, "Standard"));
        const UINT ids[] = {33520, 33522};
        ASSERT_TRUE(bar.SetButtons(ids, 2));
        bar.SetShowCaptions(true);
        for (UINT id : ids) bar.SetButtonText(id, "WWWW");
        frame.AddToolBar(&bar);
        bar.EnableButton(33522, false);
        CButton on, off;
        CStatic onLabel, offLabel;
        ASSERT_TRUE(on.Create("WWWW", WS_CHILD | WS_VISIBLE, CRect(0, 100, 90, 130), &frame, 1));
        ASSERT_TRUE(off.Create("WWWW", WS_CHILD | WS_VISIBLE | WS_DISABLED, CRect(100, 100, 190, 130), &frame, 2));
        ASSERT_TRUE(onLabel.Create("WWWW", WS_CHILD | WS_VISIBLE, CRect(0, 140, 90, 160), &frame, 3));
        ASSERT_TRUE(offLabel.Create("WWWW", WS_CHILD | WS_VISIBLE | WS_DISABLED, CRect(100, 140, 190, 160), &frame, 4));
        frame.ShowWindow(SW_SHOW);
        PumpMessages();
        auto* tb = qobject_cast<QToolBar*>(bar.GetWidget());
        ASSERT_NE(tb, nullptr);
        QWidget* onTool = tb->widgetForAction(tb->actions().at(0));
        QWidget* offTool = tb->widgetForAction(tb->actions().at(1));
        ASSERT_TRUE(onTool && offTool);
        // Each pair is the same kind of control, one enabled and one disabled, measured by
        // InkContrast on a grab of its widget.
        const std::pair<QWidget*, QWidget*> pairs[] = {
            {onTool, offTool}, {on.GetWidget(), off.GetWidget()}, {onLabel.GetWidget(), offLabel.GetWidget()}};
        for (const auto& [enabled, disabled] : pairs) {
            const int a = InkContrast(enabled->grab().toImage()), b = InkContrast(disabled->grab().toImage());
            // The disabled contrast must be below 70 percent of the enabled one: with enabled at
            // 200, disabled may be at most 139, since 140 times 10 equals 200 times 7.
            EXPECT_LT(b * 10, a * 7) << enabled->metaObject()->className() << ": enabled " << a << ", disabled " << b;
        }
    }
    UnloadSkin();
}

TEST(TkSkins, AnIniNamesAStyleSheetAndBadSkinsFailQuietly)
{
    TestGui();
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(PrivateRuntimeDir()) / "Styles" / "Vu5";
    fs::create_directories(dir);
    auto write = [](const fs::path& p, const std::string& s) {
        FILE* f = std::fopen(p.c_str(), "w");
        ASSERT_TRUE(f);
        std::fputs(s.c_str(), f);
        std::fclose(f);
    };
    // Base holds no colour. Families has quoted names, stray spaces and an empty entry, which must
    // come out as the four plain names below.
    write(dir / "NormalBlue.INI",
          "[Skin]\nName=Vu5\nStyleSheet=NormalBlue.qss\n[Palette]\nWindow=#dce6f4\nText=#102040\nBase=nonsense\n"
          "ToolTipText=#102041\n[Font]\nFamilies=DejaVu Sans, \"Noto Sans\" ,, 'WenQuanYi Micro Hei', sans-serif\n");
    write(dir / "Plain.INI", "[Skin]\nName=plain\nStyleSheet=NormalBlue.qss\n");
    write(dir / "NormalBlue.qss", "QWidget { background: #2050a0; }\n");
    // This style sheet path leaves the skin directory, Empty.INI names no sheet, and Missing.INI
    // does not exist; each load fails, and the NormalBlue sheet stays.
    write(dir / "Escape.INI", "[Skin]\nStyleSheet=../../secret.qss\n");
    write(dir / "Empty.INI", "[Skin]\nName=none\n");
    EXPECT_TRUE(LoadSkin(dir.string(), "NormalBlue.INI"));
    EXPECT_NE(CurrentSkinStyleSheet().find("#2050a0"), std::string::npos);
    EXPECT_NE(qApp->styleSheet().indexOf("#2050a0"), -1);
    EXPECT_EQ(CurrentPaletteColor("Window"), "#dce6f4");
    EXPECT_EQ(CurrentPaletteColor("Text"), "#102040");
    EXPECT_EQ(CurrentPaletteColor("ToolTipText"), "#102041");
    // An unknown palette key gives an empty string.
    EXPECT_EQ(CurrentPaletteColor("Bogus"), "");
    // The families, unquoted and in order, are the application font's, which
    // a widget without a font of its own inherits.
    const std::vector<std::string> skinned{"DejaVu Sans", "Noto Sans", "WenQuanYi Micro Hei", "sans-serif"};
    // The families are also set as the application font, so a new widget with no font of its own
    // shows them.
    EXPECT_EQ(CurrentFontFamilies(), skinned);
    QWidget plainWidget;
    EXPECT_EQ(plainWidget.font().families(),
              QStringList({"DejaVu Sans", "Noto Sans", "WenQuanYi Micro Hei", "sans-serif"}));
    for (const char* bad : {"Missing.INI", "Escape.INI", "Empty.INI"}) {
        EXPECT_FALSE(LoadSkin(dir.string(), bad)) << bad;
        EXPECT_NE(CurrentSkinStyleSheet().find("#2050a0"), std::string::npos) << "a failed load keeps the skin";
    }
    // A skin without families leaves the application's own font.
    EXPECT_TRUE(LoadSkin(dir.string(), "Plain.INI"));
    // Plain.INI names no families, so loading it gives up the families of the skin before it.
    EXPECT_NE(CurrentFontFamilies(), skinned);
    EXPECT_TRUE(LoadSkin(dir.string(), "NormalBlue.INI"));
    // Unloading clears the style sheet and drops the skin's palette colours and font families.
    UnloadSkin();
    EXPECT_EQ(CurrentSkinStyleSheet(), "");
    EXPECT_NE(CurrentPaletteColor("Window"), "#dce6f4");
    EXPECT_NE(CurrentFontFamilies(), skinned);
}

}  // namespace
