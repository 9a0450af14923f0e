// The dial-up plug-in map on the main window's tab host view, driven by its
// messages: the limit question (parent window, texts by flags, answers, the
// snooze and its reset by a settings change), the packet-service attach asked
// once, a technology change with and without a connection, and the dialogs'
// texts in both languages. The card is a scripted AT line; nothing here dials
// pppd.
#include "FakeSysfs.h"
#include "HalvecPlugInMap.h"

#include "MessageBox.h"
#include "PhoneServer.h"
#include "PhoneTestSupport.h"
#include "PortDiscovery.h"
#include "PppPeers.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <map>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using kovra::res::LoadString;
using CM = CConnectionManager;

namespace {

class HalvecMapTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kovra-halvecmap.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        fs::create_directories(folder + "/runtime");
        fs::permissions(folder + "/runtime", fs::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", (folder + "/runtime").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (folder + "/config").c_str(), 1);
        for (const char* d : {"PlugIns", "logs/exception", "ppp/peers", "ppp/run", "ppp/sys/class/net"})
            fs::create_directories(folder + "/" + d);
        // The card whose line the plug-in is handed: its ports are where the port
        // search looks, as the bring-up found them.
        std::string error;
        ASSERT_TRUE(fakesysfs::build(folder + "/card/sys", folder + "/card/dev",
                                     {fakesysfs::cardDevice(folder + "/ttyUSB0", {folder + "/ttyUSB1"})}, &error))
            << error;
        setenv(PortDiscovery::kSysfsRootVariable, (folder + "/card/sys").c_str(), 1);
        setenv(PortDiscovery::kDevRootVariable, (folder + "/card/dev").c_str(), 1);
        fs::create_directory_symlink(std::string(KOVRA_PROGRAM_DIR) + "/res", folder + "/res");
        fs::copy_file(KOVRA_CONFIG_DEFAULT, folder + "/Config.ini");
        {
            CConfig c(CConfig::CONFIG_TYPE_INI, folder + "/Config.ini");
            c.SetDialConnectionName("Kovra");
            c.SetPppdPath(folder + "/no-pppd");
            c.SetPeersFolder(folder + "/ppp/peers");
            c.SetRunFolder(folder + "/ppp/run");
            c.SetSysfsRoot(folder + "/ppp/sys");
            c.SetEnableMonthWarning(1);
            c.SetMonthWarningType(0);
            c.SetMonthWarningNum(20);
            c.SetNeedRedial(1);
            c.SetMaxRedialTimes(2);
            c.SetRedialDelay(5);
        }
        kovra::res::SetLanguage(kovra::res::Language::Chinese);
        CMainView::ResetTabsPendingForTests();
        CTrayIcon::OverrideSystemTrayAvailable(0);
        SetMessageBoxHook([this](const MessageBoxRequest& r) {
            boxes.push_back(r);
            if (whileAsking) whileAsking();
            return boxAnswer;
        });
        CDialog::SetShownHook([this](CDialog* dlg) {
            if (onDialog) onDialog(dlg);
            dlg->PostMessage(WM_COMMAND, dialogAnswer);
        });
        registrar = std::make_unique<CHalvecNewPlugInMap>(true);
    }

    void TearDown() override
    {
        unsetenv(PortDiscovery::kSysfsRootVariable);
        unsetenv(PortDiscovery::kDevRootVariable);
        if (app) {
            if (frame && frame->m_hWnd) frame->DestroyWindow();
            app->ExitInstance();
            app.reset();
        }
        PumpMessages();
        // The main window's end asked the event loop to quit; with no main loop
        // running, that request would end every later modal loop at once.
        if (QCoreApplication::instance()) {
            QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
            QCoreApplication::exec();
        }
        CHalvecNewPlugInMap::ResetForTests();
        registrar.reset();
        line.reset();
        SetMessageBoxHook({});
        CDialog::SetShownHook({});
        CTrayIcon::OverrideSystemTrayAvailable(-1);
        kovra::res::FollowLocale();
        unsetenv("XDG_CONFIG_HOME");
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    // The program's main window with the card's line handed out (none when
    // the card was absent at start), then the tab host view ready: the map
    // sets up its panel and manager.
    void Start(bool card = true)
    {
        app = std::make_unique<CFrameApp>(folder);
        app->SetMonitorStarter([] { return -ENOENT; });
        ASSERT_TRUE(app->InitInstance());
        frame = app->GetMainFrame();
        ASSERT_NE(frame, nullptr);
        line = std::make_unique<FakeLine>();
        line->primary->setAutoAnswer(true);
        line->secondary->setAutoAnswer(true);
        if (card) {
            std::lock_guard<std::mutex> lock(frame->GetCritSec());
            frame->SetDeviceExist(1);
            frame->SetPhoneServer(&server, [this](const std::string&) { return line->line.get(); });
        }
        frame->PostMessage(WM_APP_START);
        ASSERT_TRUE(PumpMessagesUntil([&] { return Map() && Map()->GetManager(); }, 10000));
        ASSERT_EQ(Manager()->m_pPhoneLine, card ? line->line.get() : nullptr);
        PumpMessages();
    }

    CHalvecNewPlugInMap* Map() { return CHalvecNewPlugInMap::LiveForTests(); }
    CM* Manager() { return Map()->GetManager(); }
    CMainView* View() { return frame->GetMainView(); }
    // A host message as the main window relays it to the tab host view.
    void Send(UINT message, WPARAM w, LPARAM l)
    {
        View()->SendMessage(message, w, l);
        PumpMessages();
    }
    // The manager raises a limit warning from its monitor thread's check.
    void Raise(int flags)
    {
        Manager()->RaiseLimitWarning(flags, "Kovra");
        PumpMessages();
    }
    // The manager reports a connection event; the map takes it on the
    // user-interface thread.
    void Report(CM::EConnStatusType type)
    {
        Manager()->UpdateConnStatus("Kovra", type);
        PumpMessages();
    }
    std::vector<std::string> Texts() const
    {
        std::vector<std::string> out;
        for (const auto& b : boxes) out.push_back(b.text);
        return out;
    }
    std::vector<std::string> Sent() const
    {
        std::vector<std::string> out = line->primary->commands();
        if (line->secondary != line->primary)
            for (const auto& c : line->secondary->commands()) out.push_back(c);
        return out;
    }
    void ClearSent()
    {
        line->primary->clearSent();
        line->secondary->clearSent();
    }
    std::string PanelState()
    {
        CWnd* w = View()->GetTabCtrl().GetItemWindow(0);
        return w ? w->GetDlgItemText(2001) : std::string();
    }

    std::string folder;
    std::unique_ptr<CHalvecNewPlugInMap> registrar;
    std::unique_ptr<CFrameApp> app;
    CMainFrame* frame = nullptr;
    PhoneServer server{"dummyat"};
    std::unique_ptr<FakeLine> line;
    std::vector<MessageBoxRequest> boxes;
    int boxAnswer = IDCANCEL;
    std::function<void()> whileAsking;  // runs while a message box is open
    std::function<void(CDialog*)> onDialog;
    int dialogAnswer = IDCANCEL;

    // The texts the user sees in the four windows, keyed "<window>.<what>":
    // the panel's labels, and the caption and the labels and buttons of the
    // redial question, the information box and the wireless settings (whose
    // unnamed labels are listed in order).
    // The texts of the items the map merged into the main window's menu, in
    // menu order, joined with '|'.
    std::string MergedMenuTexts()
    {
        std::string out;
        CMenu* menu = frame->GetFrameMenu();
        for (int i = 0; menu && i < menu->GetMenuItemCount(); ++i) {
            CMenu* sub = menu->GetSubMenu(i);
            for (int j = 0; sub && j < sub->GetMenuItemCount(); ++j) {
                const int id = sub->GetMenuItemID(j);
                if (id == ID_CONN_DIAL || id == ID_CONN_HANGUP || id == ID_CONN_INFO)
                    out += (out.empty() ? "" : "|") + sub->GetMenuString(j, MF_BYPOSITION);
            }
        }
        return out;
    }

    std::map<std::string, std::string> DialogTexts()
    {
        std::map<std::string, std::string> out;
        CWnd* panel = View()->GetTabCtrl().GetItemWindow(0);
        for (int id : {2020, 2021, 2022, 2023})
            out["panel." + std::to_string(id)] = panel ? panel->GetDlgItemText(id) : "";
        onDialog = [&](CDialog* dlg) {
            const std::string name = dlg->GetTemplateId() == 2003   ? "confirm"
                                     : dlg->GetTemplateId() == 1032 ? "info"
                                     : dlg->GetTemplateId() == 1002 ? "settings"
                                                                    : "other";
            out[name + ".caption"] = dlg->GetCaption();
            std::string statics;
            for (CWnd* w : dlg->GetChildren()) {
                if (!dynamic_cast<CStatic*>(w) && !dynamic_cast<CButton*>(w)) continue;
                const int id = w->GetDlgCtrlID();
                if (name == "settings" && (id == 0 || id == -1 || id == 0xFFFF))
                    statics += (statics.empty() ? "" : "|") + w->GetWindowText();
                else if (name != "confirm" || id == IDOK || id == IDCANCEL)
                    out[name + "." + std::to_string(id)] = w->GetWindowText();
            }
            if (!statics.empty()) out[name + ".labels"] = statics;
            if (auto* type = dynamic_cast<CComboBox*>(dlg->GetDlgItem(1012)))
                out[name + ".1012"] = type->GetLBText(0) + "|" + type->GetLBText(1);
            if (const char* dir = std::getenv("KOVRA_SCREENSHOT_DIR");
                dir && *dir && name == "settings" && kovra::res::CurrentLanguage() == kovra::res::Language::English) {
                PumpMessages();
                SaveWindowImage(dlg->m_hWnd, std::string(dir) + "/wireless-settings-en.png");
            }
        };
        frame->SendMessage(WM_COMMAND, ID_CONN_INFO);
        frame->SendMessage(WM_COMMAND, ID_CONN_SETTINGS);
        Report(CM::CONN_STATUS_DIAL_FAILED);  // asks whether to redial
        onDialog = nullptr;
        return out;
    }
};

// The question's text follows the lowest flag raised: session time before
// month time before month traffic.
TEST_F(HalvecMapTest, LimitQuestionTextByFlags)
{
    Start();
    struct Case {
        int flags;
        unsigned text;
    } cases[] = {
        {1, 2714}, {2, 2739}, {4, 2715}, {3, 2714}, {5, 2714}, {6, 2739}, {7, 2714},
    };
    for (const Case& c : cases) {
        boxes.clear();
        Send(WM_CONN_LIMIT_WARNING, 0, c.flags);
        ASSERT_EQ(boxes.size(), 1u) << c.flags;
        EXPECT_EQ(boxes[0].text, LoadString(c.text)) << c.flags;
        EXPECT_EQ(boxes[0].caption, LoadString(2722));
        EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OKCANCEL | MB_ICONQUESTION));
    }
    EXPECT_EQ(LoadString(2714), "本次上网时间已经超出设定值，是否挂断？\n");
}

// While the main window is minimized the question has no parent window (it
// must show although the window is hidden); restored, the main window again.
TEST_F(HalvecMapTest, LimitQuestionWithoutParentWhileMinimized)
{
    Start();
    Send(WM_CONN_LIMIT_WARNING, 0, 2);
    Send(WM_APP_MINIMIZED, 0, 0);
    Send(WM_CONN_LIMIT_WARNING, 0, 2);
    Send(WM_APP_RESTORED, 0, 0);
    Send(WM_CONN_LIMIT_WARNING, 0, 2);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].parent, frame->m_hWnd);
    EXPECT_NE(boxes[0].parent, static_cast<HWND>(0));
    EXPECT_EQ(boxes[1].parent, static_cast<HWND>(0));
    EXPECT_EQ(boxes[2].parent, frame->m_hWnd);
}

// OK hangs up and clears the raised flags; after that (the user asked for the
// hang-up) no further limit question is asked.
TEST_F(HalvecMapTest, LimitQuestionOkHangsUpAndAsksNoMore)
{
    Start();
    Report(CM::CONN_STATUS_CONNECTED);
    ASSERT_EQ(Map()->GetDialState(), halvec::DIAL_STATE_CONNECTED);
    boxAnswer = IDOK;
    Raise(4);
    ASSERT_EQ(Texts(), (std::vector<std::string>{LoadString(2715)}));
    EXPECT_EQ(Map()->GetDialState(), halvec::DIAL_STATE_HANGING_UP);
    EXPECT_EQ(PanelState(), LoadString(2716));
    const dialup::WarningState w = Manager()->GetWarningState();
    EXPECT_EQ(w.flags, 0);
    EXPECT_EQ(w.ticks, 0u);
    EXPECT_FALSE(w.timer);
    Send(WM_CONN_LIMIT_WARNING, 0, 1);
    EXPECT_EQ(boxes.size(), 1u);
}

// Cancel snoozes: the same flags are not asked again. An edit of the settings
// (edited flag set) ends the snooze, so the limit is asked afresh; a settings
// message without an edit leaves the snooze alone.
TEST_F(HalvecMapTest, SettingsChangeEndsTheSnooze)
{
    Start();
    Report(CM::CONN_STATUS_CONNECTED);
    Raise(4);
    ASSERT_EQ(Texts(), (std::vector<std::string>{LoadString(2715)}));
    dialup::WarningState w = Manager()->GetWarningState();
    EXPECT_TRUE(w.timer);
    EXPECT_EQ(w.flags, 4);
    EXPECT_EQ(w.ticks, 0u);
    // The snooze's thread timer is started on "WE_Worker".
    ASSERT_TRUE(PumpMessagesUntil([&] { return Manager()->GetWarningState().timerId != 0; }, 5000));

    Raise(4);
    EXPECT_EQ(boxes.size(), 1u);

    Send(WM_CONN_SETTINGS_CHANGED, 0, 0);
    EXPECT_TRUE(Manager()->GetWarningState().timer);
    Raise(4);
    EXPECT_EQ(boxes.size(), 1u);

    Send(WM_CONN_SETTINGS_CHANGED, 0, 1);
    w = Manager()->GetWarningState();
    EXPECT_FALSE(w.timer);
    EXPECT_EQ(w.timerId, 0u);
    EXPECT_EQ(w.flags, 0);
    EXPECT_EQ(w.ticks, 0u);
    Raise(4);
    EXPECT_EQ(Texts(), (std::vector<std::string>{LoadString(2715), LoadString(2715)}));
}

// The link ends while the limit question is open (its events are handled in
// the box's own message loop); OK then has nothing to hang up: the map stays
// idle, shows the link closed, and the next Dial dials.
TEST_F(HalvecMapTest, LimitQuestionAnsweredAfterTheLinkEnded)
{
    Start();
    Report(CM::CONN_STATUS_CONNECTED);
    boxAnswer = IDOK;
    whileAsking = [&] { Report(CM::CONN_STATUS_DISCONNECTED); };
    Raise(4);
    whileAsking = nullptr;
    ASSERT_EQ(Texts(), (std::vector<std::string>{LoadString(2715)}));
    EXPECT_EQ(Map()->GetDialState(), halvec::DIAL_STATE_IDLE);
    EXPECT_EQ(PanelState(), LoadString(2704));
    EXPECT_EQ(Manager()->GetWarningState().flags, 0);
    frame->SendMessage(WM_COMMAND, ID_TOOL_DIAL);
    EXPECT_EQ(Map()->GetDialState(), halvec::DIAL_STATE_DIALLING);
}

// A limit snoozed in one connection does not outlive it: the snooze ends with
// the link (no "hang up?" question comes later with nothing connected), and the
// next connection is asked afresh when it passes the limit.
TEST_F(HalvecMapTest, DisconnectionEndsTheSnooze)
{
    Start();
    Report(CM::CONN_STATUS_CONNECTED);
    Raise(4);
    ASSERT_EQ(boxes.size(), 1u);
    ASSERT_TRUE(Manager()->GetWarningState().timer);
    Manager()->OnConnStatus("Kovra", CM::CONN_STATUS_DISCONNECTED);
    PumpMessages();
    const dialup::WarningState w = Manager()->GetWarningState();
    EXPECT_FALSE(w.timer);
    EXPECT_EQ(w.flags, 0);
    EXPECT_EQ(w.ticks, 0u);
    Report(CM::CONN_STATUS_CONNECTED);
    Raise(4);
    EXPECT_EQ(Texts(), (std::vector<std::string>{LoadString(2715), LoadString(2715)}));
}

// Redials with MaxRedialTimes 2 and RedialDelay 5: the first failure asks with
// 2 of 2 left, the second with 1 left, the third asks nothing and the count
// starts again, so the next failure asks with 2 left. Each accepted redial
// starts the configure phase again. A failure after the user hung up shows the
// link closed and asks nothing.
TEST_F(HalvecMapTest, RedialQuestionsAndTheirCount)
{
    Start();
    line->secondary->setAutoAnswer(false);  // the dial stays in its configure phase
    std::vector<std::string> questions, countdowns;
    onDialog = [&](CDialog* dlg) {
        if (dlg->GetTemplateId() != 2003) return;
        questions.push_back(dlg->GetDlgItemText(2000));
        countdowns.push_back(dlg->GetDlgItemText(2001));
    };
    dialogAnswer = IDOK;
    auto contexts = [&] {
        const auto s = line->secondary->commands();
        return std::count_if(s.begin(), s.end(), [](const std::string& c) { return c.rfind("AT+CGDCONT=", 0) == 0; });
    };
    line->secondary->clearSent();
    frame->SendMessage(WM_COMMAND, ID_TOOL_DIAL);
    ASSERT_EQ(contexts(), 1);

    Report(CM::CONN_STATUS_DIAL_FAILED);
    EXPECT_EQ(Manager()->m_nRedialCount, 1u);
    EXPECT_EQ(Map()->GetDialState(), halvec::DIAL_STATE_DIALLING);
    Report(CM::CONN_STATUS_DIAL_FAILED);
    EXPECT_EQ(Manager()->m_nRedialCount, 2u);
    EXPECT_EQ(contexts(), 3);
    Report(CM::CONN_STATUS_DIAL_FAILED);
    EXPECT_EQ(Manager()->m_nRedialCount, 0u);
    EXPECT_EQ(Map()->GetDialState(), halvec::DIAL_STATE_IDLE);
    EXPECT_EQ(PanelState(), LoadString(2725));
    EXPECT_EQ(contexts(), 3);
    dialogAnswer = IDCANCEL;
    Report(CM::CONN_STATUS_DIAL_FAILED);
    EXPECT_EQ(questions, (std::vector<std::string>{"拨号失败，是否重拨？（共 2 次，剩余 2 次）",
                                                   "拨号失败，是否重拨？（共 2 次，剩余 1 次）",
                                                   "拨号失败，是否重拨？（共 2 次，剩余 2 次）"}));
    EXPECT_EQ(countdowns, (std::vector<std::string>{"剩余 5 秒", "剩余 5 秒", "剩余 5 秒"}));
    EXPECT_EQ(contexts(), 3);  // cancelled: no redial

    // Dial, then hang up before the outcome: the failure is a disconnection.
    frame->SendMessage(WM_COMMAND, ID_TOOL_DIAL);
    frame->SendMessage(WM_COMMAND, ID_TOOL_DIAL);
    EXPECT_EQ(Map()->GetDialState(), halvec::DIAL_STATE_HANGING_UP);
    Report(CM::CONN_STATUS_DIAL_FAILED);
    EXPECT_EQ(PanelState(), LoadString(2704));
    EXPECT_EQ(Map()->GetDialState(), halvec::DIAL_STATE_IDLE);
    EXPECT_EQ(questions.size(), 3u);
}

// The attach is asked for on the first WM_PS_ATTACH with a non-zero lParam,
// and never again in the process; lParam 0 asks nothing and keeps the chance.
TEST_F(HalvecMapTest, PacketAttachAskedOnce)
{
    Start();
    auto attaches = [&] {
        const auto s = Sent();
        return std::count_if(s.begin(), s.end(), [](const std::string& c) { return c.rfind("AT+CGATT=", 0) == 0; });
    };
    ClearSent();
    Send(WM_PS_ATTACH, 0, 0);
    EXPECT_EQ(attaches(), 0);
    Send(WM_PS_ATTACH, 0, 1);
    ASSERT_TRUE(PumpMessagesUntil([&] { return attaches() == 1; }, 5000));
    EXPECT_EQ(Sent().back(), "AT+CGATT=1");
    Send(WM_PS_ATTACH, 0, 1);
    Send(WM_PS_ATTACH, 0, 1);
    PumpMessages();
    EXPECT_EQ(attaches(), 1);
}

// A technology change while idle records the value and touches neither the
// connection icon nor the card; connected, the icon follows the new value.
TEST_F(HalvecMapTest, TechnologyChangeIdleAndConnected)
{
    Start();
    frame->ChangeIcon(CMainFrame::ICON_CONNECTION, CMainFrame::GetConnectionIcon(0, 0));
    const int idleIcon = frame->GetPaneIcon(CMainFrame::ICON_CONNECTION);
    ClearSent();
    Send(WM_NET_TECH_TYPE_CHANGE, 0, 3);
    PumpMessages();
    EXPECT_EQ(Manager()->m_nTechType, 3);
    EXPECT_EQ(frame->GetPaneIcon(CMainFrame::ICON_CONNECTION), idleIcon);
    EXPECT_TRUE(Sent().empty()) << Sent().front();

    Report(CM::CONN_STATUS_CONNECTED);
    ASSERT_TRUE(PumpMessagesUntil(
        [&] { return frame->GetPaneIcon(CMainFrame::ICON_CONNECTION) == CMainFrame::GetConnectionIcon(3, 1); }, 5000));
    Send(WM_NET_TECH_TYPE_CHANGE, 0, 0);
    ASSERT_TRUE(PumpMessagesUntil(
        [&] { return frame->GetPaneIcon(CMainFrame::ICON_CONNECTION) == CMainFrame::GetConnectionIcon(0, 1); }, 5000));
    EXPECT_EQ(Manager()->m_nTechType, 0);
    // The same value again changes nothing.
    const int marker = CMainFrame::GetConnectionIcon(0, 0);
    frame->ChangeIcon(CMainFrame::ICON_CONNECTION, marker);
    Send(WM_NET_TECH_TYPE_CHANGE, 0, 0);
    PumpMessages();
    EXPECT_EQ(frame->GetPaneIcon(CMainFrame::ICON_CONNECTION), marker);
}

}  // namespace

namespace {

// The Chinese texts are the dialogs' own; hours and megabytes are the unit
// static of the time and traffic types.
TEST_F(HalvecMapTest, DialogTextsInChinese)
{
    Start();
    const std::map<std::string, std::string> expected = {
        {"panel.2020", "连接时间:"},
        {"panel.2021", "连接网速:"},
        {"panel.2022", "发送数据量:"},
        {"panel.2023", "接收数据量:"},
        {"confirm.caption", "确认"},
        {"confirm.1", "确定"},
        {"confirm.2", "取消"},
        {"info.caption", "信息查询"},
        {"info.1024", "连接时间"},
        {"info.1025", "连接速率"},
        {"info.1026", "发送数据量"},
        {"info.1027", "接收数据量"},
        {"info.1028", "00:00:00"},
        {"info.1029", "上行 0 kbps  下行 0 kbps"},
        {"info.1030", "0 KB"},
        {"info.1031", "0 KB"},
        {"info.1", "关闭"},
        {"settings.caption", "无线上网配置"},
        {"settings.labels", "自动重拨|失败重拨延时|最多重拨次数|每次上网最大时长提醒|月提醒|秒|次|小时"},
        {"settings.1004", "是"},
        {"settings.1005", "否"},
        {"settings.1000", "开启"},
        {"settings.1001", "开启"},
        {"settings.1012", "按流量|按时长"},
        {"settings.1014", "兆字节"},
        {"settings.1015", "恢复默认"},
        {"settings.1", "确定"},
        {"settings.2", "取消"},
    };
    EXPECT_EQ(DialogTexts(), expected);
    EXPECT_EQ(MergedMenuTexts(), "拨号上网|挂断连接|查看连接信息");
}

// The English build shows English texts, none of them Chinese.
TEST_F(HalvecMapTest, DialogTextsInEnglish)
{
    kovra::res::SetLanguage(kovra::res::Language::English);
    Start();
    const std::map<std::string, std::string> expected = {
        {"panel.2020", "Connect time:"},
        {"panel.2021", "Speed:"},
        {"panel.2022", "Sent:"},
        {"panel.2023", "Received:"},
        {"confirm.caption", "Confirm"},
        {"confirm.1", "OK"},
        {"confirm.2", "Cancel"},
        {"info.caption", "Connection information"},
        {"info.1024", "Connect time"},
        {"info.1025", "Speed"},
        {"info.1026", "Sent"},
        {"info.1027", "Received"},
        {"info.1028", "00:00:00"},
        {"info.1029", "Up 0 kbps  Down 0 kbps"},
        {"info.1030", "0 KB"},
        {"info.1031", "0 KB"},
        {"info.1", "Close"},
        {"settings.caption", "Wireless Internet settings"},
        {"settings.labels",
         "Automatic redial|Redial delay|Maximum redials|Longest time reminder|Monthly reminder|s|times|Hours"},
        {"settings.1004", "Yes"},
        {"settings.1005", "No"},
        {"settings.1000", "On"},
        {"settings.1001", "On"},
        {"settings.1012", "By traffic|By duration"},
        {"settings.1014", "MB"},
        {"settings.1015", "Restore defaults"},
        {"settings.1", "OK"},
        {"settings.2", "Cancel"},
    };
    const auto texts = DialogTexts();
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(MergedMenuTexts(), "Dial up|Hang up|View connection information");
    for (const auto& [key, text] : texts)
        for (unsigned char ch : text) EXPECT_LT(ch, 0x80) << key << ": " << text;
    // The panel while connected, for the screenshots.
    if (const char* dir = std::getenv("KOVRA_SCREENSHOT_DIR"); dir && *dir) {
        frame->SendMessage(WM_APP_SHOW, 0, 0);
        Report(CM::CONN_STATUS_CONNECTED);
        PumpMessagesUntil([] { return false; }, 500);  // the toolbar's layout settles
        EXPECT_TRUE(SaveWindowImage(frame->m_hWnd, std::string(dir) + "/dialup-connected-en.png"));
    }
}

// No card when the program started: Dial answers why nothing happens.
TEST_F(HalvecMapTest, DialWithoutACardSaysSo)
{
    Start(false);
    frame->SendMessage(WM_COMMAND, ID_TOOL_DIAL);
    frame->SendMessage(WM_COMMAND, ID_CONN_DIAL);
    EXPECT_EQ(Texts(), (std::vector<std::string>{kovra::res::LoadString("dialup.nocard"),
                                                 kovra::res::LoadString("dialup.nocard")}));
    EXPECT_EQ(Map()->GetDialState(), halvec::DIAL_STATE_IDLE);
}

// The card's modem port has gone: Dial fails at once and says the card was
// removed; the main window shows no signal and no operator any more.
TEST_F(HalvecMapTest, DialAfterTheCardWasPulledOutSaysSoAtOnce)
{
    ASSERT_TRUE(ras::WritePeersEntry(folder + "/ppp/peers", {"Kovra", folder + "/ttyUSB0", 460800, "*98*1#"}, nullptr));
    Start();
    frame->PostMessage(WM_SIGNAL_CHANGE, 2, 30);
    PumpMessages();
    const int bars = frame->GetPaneIcon(CMainFrame::ICON_SIGNAL);
    ClearSent();
    frame->SendMessage(WM_COMMAND, ID_TOOL_DIAL);
    ASSERT_TRUE(PumpMessagesUntil([&] { return Map()->GetDialState() == halvec::DIAL_STATE_IDLE; }, 5000));
    PumpMessages();
    EXPECT_EQ(PanelState(), kovra::res::FormatStringText(kovra::res::LoadString("dialup.failed.reason"),
                                                         kovra::res::LoadString("dialup.card.removed")));
    EXPECT_TRUE(Sent().empty());  // nothing went to the card
    EXPECT_NE(frame->GetPaneIcon(CMainFrame::ICON_SIGNAL), bars);
    EXPECT_EQ(frame->GetPaneIcon(CMainFrame::ICON_SIGNAL), CMainFrame::GetSignalIcon(1, 0));
    EXPECT_EQ(frame->GetStatusText(), kovra::res::LoadString(2920));
}

// The card pulled out while idle: the panel says so at once and the main
// window shows no signal and no operator.
TEST_F(HalvecMapTest, CardPulledOutWhileIdleIsShownAtOnce)
{
    std::ofstream(folder + "/ttyUSB0").flush();
    ASSERT_TRUE(ras::WritePeersEntry(folder + "/ppp/peers", {"Kovra", folder + "/ttyUSB0", 460800, "*98*1#"}, nullptr));
    Start();
    frame->PostMessage(WM_SIGNAL_CHANGE, 2, 30);
    PumpMessages();
    fs::remove(folder + "/ttyUSB0");
    ASSERT_TRUE(PumpMessagesUntil([&] { return PanelState() == kovra::res::LoadString("dialup.card.gone"); }, 5000))
        << PanelState();
    PumpMessages();
    EXPECT_EQ(frame->GetPaneIcon(CMainFrame::ICON_SIGNAL), CMainFrame::GetSignalIcon(1, 0));
    EXPECT_EQ(frame->GetStatusText(), kovra::res::LoadString(2920));
}

// The card pulled out while connected: the end says why, whether the port's
// removal is noticed before it (the manager hangs pppd up) or only after it
// (pppd saw the modem hang up first); the late notice takes the signal and
// the operator off and leaves the end's text.
TEST_F(HalvecMapTest, CardPulledOutDuringALinkTheEndSaysWhyWhateverComesFirst)
{
    std::ofstream(folder + "/ttyUSB0").flush();
    ASSERT_TRUE(ras::WritePeersEntry(folder + "/ppp/peers", {"Kovra", folder + "/ttyUSB0", 460800, "*98*1#"}, nullptr));
    Start();
    Report(CM::CONN_STATUS_CONNECTED);
    ASSERT_EQ(PanelState(), kovra::res::LoadString(2711));
    fs::remove(folder + "/ttyUSB0");
    ASSERT_TRUE(PumpMessagesUntil([&] { return Manager()->CardRemoved(); }, 5000));
    PumpMessages();
    EXPECT_EQ(PanelState(), kovra::res::LoadString(2711));  // the link's end tells
    Manager()->OnConnStatus("Kovra", CM::CONN_STATUS_DISCONNECTED);
    PumpMessages();
    const std::string closed = kovra::res::FormatStringText(kovra::res::LoadString("dialup.closed.reason"),
                                                            kovra::res::LoadString("dialup.card.removed"));
    EXPECT_EQ(PanelState(), closed);
    frame->PostMessage(WM_SIGNAL_CHANGE, 2, 30);
    PumpMessages();
    Manager()->UpdateCardRemoved();  // noticed after the end
    PumpMessages();
    EXPECT_EQ(PanelState(), closed);
    EXPECT_TRUE(PumpMessagesUntil(
        [&] { return frame->GetPaneIcon(CMainFrame::ICON_SIGNAL) == CMainFrame::GetSignalIcon(1, 0); }, 5000));
}

}  // namespace
