// The dial-up plug-in Halvec: the map bound to the tab host view. It owns the status panel and the connection manager,
// keeps the dial state, lays out the toolbar, merges its menu, answers the dial and hang-up commands and asks the
// redial and limit questions.
//
// The manager's signals arrive on its threads; the map queues them and posts
// one message to the host view, so that panel texts, the dial state and the
// modal questions all live on the user-interface thread.
#pragma once

#include "ConnectionManager.h"
#include "HalvecDlg.h"

#include "AppLog.h"
#include "Config.h"
#include "ConnectionAssistor.h"
#include "FrameApp.h"
#include "KovraMessages.h"
#include "KovraStrings.h"
#include "LogRetention.h"
#include "MainFrm.h"
#include "Trace.h"
#include "Views.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>

namespace halvec {

constexpr UINT WM_DIALUP_EVENT = WM_USER + 0x3A0;  // the manager's queued events

enum EDialState { DIAL_STATE_IDLE = 0, DIAL_STATE_DIALLING = 1, DIAL_STATE_HANGING_UP = 2, DIAL_STATE_CONNECTED = 3 };

// Set when the library loads; the packet-service attach is asked for once.
inline std::atomic<bool> g_psAttachPending{true};

inline void Record(const std::string& text) { CAppLog::AddOperationRecord(AppLog::MODULE_DIALUP, text); }

// Dial logs kept from earlier starts (the newest ones, within a total size).
constexpr std::size_t kKeptDialLogs = 8;
constexpr std::uintmax_t kKeptDialLogBytes = std::uintmax_t{64} << 20;

}  // namespace halvec

class CHalvecNewPlugInMap : public CPlugInMap {
    DECLARE_RUNTIME_CLASS(CHalvecNewPlugInMap)
public:
    explicit CHalvecNewPlugInMap(bool registered = true)
    {
        if (registered) {
            AddObject(this);
            return;
        }
        Post(WM_MAINVIEW_READY, [this](WPARAM, LPARAM) { OnMainViewReady(); });
        MapMessage(WM_APP_END, [this](WPARAM, LPARAM) -> LRESULT {
            if (IsPreCall()) OnAppEnd();
            return 0;
        });
        Post(WM_APP_SHOW, [this](WPARAM w, LPARAM) {
            if (w == 0 && HostWnd()) HostWnd()->PostMessage(WM_CONN_TOOLBAR_REFRESH);
        });
        Post(WM_TAB_SELCHANGE, [this](WPARAM w, LPARAM) {
            if (reinterpret_cast<CWnd*>(w) == m_pPanel.get() && CMainFrame::m_bNoSplitter == 0) RefreshToolbar(false);
        });
        Post(WM_FRAME_CREATED, [this](WPARAM, LPARAM) { MergeMenu(); });
        Post(WM_CONN_TOOLBAR_REFRESH,
             [this](WPARAM, LPARAM) { RefreshToolbar(m_nDialState != halvec::DIAL_STATE_IDLE); });
        Post(WM_CONN_LIMIT_WARNING, [this](WPARAM, LPARAM flags) { OnLimitWarning(static_cast<int>(flags)); });
        Post(WM_NET_TECH_TYPE_CHANGE, [this](WPARAM, LPARAM tech) { OnNetTechTypeChange(static_cast<int>(tech)); });
        Post(WM_CONN_SETTINGS_CHANGED, [this](WPARAM, LPARAM edited) {
            if (edited && m_pManager) m_pManager->ResetWarningSnooze();
        });
        Post(WM_PS_ATTACH, [this](WPARAM, LPARAM on) {
            if (on && m_pManager && halvec::g_psAttachPending.exchange(false) && m_pManager->GetAssistor())
                m_pManager->GetAssistor()->AttachGprs();
        });
        Post(WM_APP_MINIMIZED, [this](WPARAM, LPARAM) {
            TraceOutput("App Minimized!");
            m_bMinimized = true;
        });
        Post(WM_APP_RESTORED, [this](WPARAM, LPARAM) {
            TraceOutput("App Restored!");
            m_bMinimized = false;
        });
        Post(halvec::WM_DIALUP_EVENT, [this](WPARAM, LPARAM) { DrainEvents(); });

        Command(ID_TOOL_DIAL, [this] { OnDialButton(); });
        Command(ID_CONN_DIAL, [this] { OnDialMenu(); });
        Command(ID_TOOL_HANGUP, [this] { OnHangUp(); });
        Command(ID_CONN_HANGUP, [this] { OnHangUp(); });
        Command(ID_CONN_INFO, [this] { OnConnInfo(); });
        Command(ID_CONN_SETTINGS, [this] { OnConnSettings(); });
        for (UINT id : {ID_TOOL_DIAL, ID_TOOL_HANGUP, ID_CONN_INFO, ID_CONN_SETTINGS, ID_CONN_DIAL, ID_CONN_HANGUP})
            MapUpdate(id, [](UINT, bool* enabled, bool*) { *enabled = true; });
    }
    ~CHalvecNewPlugInMap() override
    {
        if (m_pManager) OnAppEnd();
        m_pInfoDlg = nullptr;
        if (m_pPanel && m_pPanel->m_hWnd) m_pPanel->DestroyWindow();
        CAppLog::CloseLogFile(AppLog::MODULE_DIALUP);
    }

    bool IsPlugInFor(CCmdTarget* host) override { return HostClassIs(host, "CMainView"); }
    CPlugInMap* GetInstance() override
    {
        if (!s_pLive) s_pLive = new CHalvecNewPlugInMap(false);
        return s_pLive;
    }
    // Tests: the working instance is deleted (the next host gets a new one)
    // and the packet-service attach may be asked for again.
    static void ResetForTests()
    {
        delete s_pLive;
        s_pLive = nullptr;
        halvec::g_psAttachPending = true;
    }
    static CHalvecNewPlugInMap* LiveForTests() { return s_pLive; }
    CConnectionManager* GetManager() const { return m_pManager.get(); }
    int GetDialState() const { return m_nDialState; }
    void SetPlugInFor(CCmdTarget* host) override
    {
        if (HostClassIs(host, "CMainView")) m_pHost = host;
    }

private:
    struct Event {
        enum Kind { Text, Status, CardGone, Profile } kind;
        std::string text;
        int type = 0;
    };

    void Post(UINT message, std::function<void(WPARAM, LPARAM)> fn)
    {
        MapMessage(message, [this, fn](WPARAM w, LPARAM l) -> LRESULT {
            if (IsPostCall()) fn(w, l);
            return 0;
        });
    }
    // Commands act once, after the host's own handling.
    void Command(UINT id, std::function<void()> fn)
    {
        MapCommand(id, [this, fn] {
            if (IsPostCall()) fn();
        });
    }

    CWnd* HostWnd() const { return dynamic_cast<CWnd*>(m_pHost); }
    HWND FrameHwnd() const { return m_pMainFrame && m_pMainFrame->m_hWnd ? m_pMainFrame->m_hWnd : 0; }

    // ---- set-up and tear-down

    void OnMainViewReady()
    {
        auto* view = dynamic_cast<CMainView*>(m_pHost);
        if (!view || m_pPanel) return;
        // One dial log per start; the older ones beyond the last few go.
        tessaly::pruneLogs(CAppLog::GetLogFolder(), "WirelessDial_", halvec::kKeptDialLogs, halvec::kKeptDialLogBytes);
        CAppLog::CreateLogFile(AppLog::MODULE_DIALUP,
                               "WirelessDial_" + std::to_string(tessaly::Clock::instance().tickCountMs()) + ".log");
        m_hHost = view->m_hWnd;
        m_pPanel = std::make_unique<CHalvecDlg>();
        m_pPanel->Create(dialup::IDD_HALVEC, view);
        const std::string tooltip = kovra::res::LoadString(2737);
        view->AddControl("", m_pPanel.get(), 0, 0);
        view->UpdateTooltip(0, tooltip.c_str());
        for (CWnd* w = view->GetParent(); w && !m_pMainFrame; w = w->GetParent())
            m_pMainFrame = dynamic_cast<CMainFrame*>(w);
        if (m_pMainFrame) {
            PhoneLine* line = m_pMainFrame->GetPhoneLine("");
            CConnectionManager::Options options;
            if (CFrameApp* app = CFrameApp::Current()) {
                options.config = app->m_pConfig;
                options.db = app->m_pLumoDB;
            }
            m_pManager = std::make_unique<CConnectionManager>(options);
            // Connected before the manager starts its threads: the monitor's
            // first pass reports a link already up at once.
            m_connections[0] =
                m_pManager->UpdateStatusString.connect([this](const std::string& n, const std::string& t) {
                    Queue({Event::Text, t, 0});
                });
            m_connections[1] = m_pManager->UpdateConnStatus.connect(
                [this](const std::string& n, CConnectionManager::EConnStatusType t) {
                    Queue({Event::Status, n, static_cast<int>(t)});
                });
            m_connections[3] = m_pManager->UpdateCardRemoved.connect([this] { Queue({Event::CardGone, {}, 0}); });
            m_connections[4] = m_pManager->UpdateProfileString.connect([this](const std::string& t) {
                Queue({Event::Profile, t, 0});
            });
            m_connections[2] = m_pManager->UpdateLimitWarning.connect([this](const std::string&, int flags) {
                if (m_hHost && ::IsWindow(m_hHost)) ::PostMessage(m_hHost, WM_CONN_LIMIT_WARNING, 0, flags);
                return 0;
            });
            m_pManager->Start(line);
            RefreshToolbar(m_nDialState != halvec::DIAL_STATE_IDLE);
        }
        view->SetTabActiveView(0);
    }

    void OnAppEnd()
    {
        for (auto& c : m_connections) c.disconnect();
        halvec::Record("收到退出消息，上网模块准备退出");
        m_pManager.reset();
    }

    // ---- the manager's events, on the user-interface thread

    void Queue(Event e)
    {
        {
            std::lock_guard<std::mutex> lock(m_eventsMutex);
            m_events.push_back(std::move(e));
        }
        if (m_hHost && ::IsWindow(m_hHost)) ::PostMessage(m_hHost, halvec::WM_DIALUP_EVENT, 0, 0);
    }

    void DrainEvents()
    {
        for (;;) {
            Event e;
            {
                std::lock_guard<std::mutex> lock(m_eventsMutex);
                if (m_events.empty()) return;
                e = std::move(m_events.front());
                m_events.pop_front();
            }
            if (e.kind == Event::Text)
                SetPanelText(e.text);
            else if (e.kind == Event::CardGone)
                OnCardGone();
            else if (e.kind == Event::Profile) {
                if (m_pPanel) m_pPanel->SetProfileText(e.text);
            } else
                OnConnStatus(e.type);
        }
    }

    void SetPanelText(const std::string& text)
    {
        m_bEndSaidCardGone = false;
        if (m_pPanel) m_pPanel->SetStateText(text);
    }

    void OnConnStatus(int type)
    {
        switch (type) {
        case CConnectionManager::CONN_STATUS_CONNECTED: OnConnected(); break;
        case CConnectionManager::CONN_STATUS_DISCONNECTED: OnDisconnected(); break;
        case CConnectionManager::CONN_STATUS_DIAL_FAILED: OnDialFailed(); break;
        case CConnectionManager::CONN_STATUS_UPDATE:
            if (m_nDialState != halvec::DIAL_STATE_HANGING_UP) RefreshStatistics();
            break;
        }
    }

    void PostRefresh()
    {
        if (CWnd* host = HostWnd()) host->PostMessage(WM_CONN_TOOLBAR_REFRESH);
    }

    void OnConnected()
    {
        m_nDialState = halvec::DIAL_STATE_CONNECTED;
        TraceOutput("\n****** LUMO_WE ****** 连接已建立\n");
        if (FrameHwnd() && m_pManager) ::PostMessage(FrameHwnd(), WM_CONNECTION_ACTIVATE, m_pManager->m_nTechType, 1);
        SetPanelText(kovra::res::LoadString(2711));
        PostRefresh();
        if (m_pManager) m_pManager->ApplyLocalRates();
    }

    void OnDisconnected()
    {
        TraceOutput("\n****** LUMO_WE ****** 连接已挂断\n");
        m_nDialState = halvec::DIAL_STATE_IDLE;
        if (m_pManager && m_pManager->CardRemoved()) {
            SetPanelText(dialup::ClosedText(m_pManager->GetFailureReason()));
            m_bEndSaidCardGone = true;
            ShowCardGone();
        } else {
            SetPanelText(dialup::ClosedText({}));
        }
        if (FrameHwnd()) ::PostMessage(FrameHwnd(), WM_CONNECTION_ACTIVATE, 0, 0);
        PostRefresh();
        RefreshStatistics();
    }

    void OnDialFailed()
    {
        if (!m_pManager) return;
        if (m_bUserHangUp) {
            OnDisconnected();
        } else {
            // "Dialling failed", with why where it is known.
            const std::string text = dialup::DialFailedText(m_pManager->GetFailureReason());
            SetPanelText(text);
            CAppLog::AddErrorRecord(AppLog::MODULE_DIALUP, text);
            if (m_pManager->CardRemoved()) {
                m_bEndSaidCardGone = true;
                ShowCardGone();
            }
        }
        m_nDialState = halvec::DIAL_STATE_IDLE;
        dialup::RedialSettings rs;
        if (CConfig* c = m_pManager->m_pConfig) {
            rs.hasConfig = true;
            rs.needRedial = c->GetNeedRedial();
            rs.maxRedialTimes = c->GetMaxRedialTimes();
            rs.redialDelay = c->GetRedialDelay();
        }
        // No redial on a card that is gone.
        const dialup::RedialDecision d =
            dialup::DecideRedial(rs, m_bUserHangUp || m_pManager->CardRemoved(), m_pManager->m_nRedialCount);
        if (d.resetCount) m_pManager->m_nRedialCount = 0;
        if (d.ask) {
            CConfirmDlg box(d.question, d.countdown, m_pMainFrame);
            if (box.DoModal() == IDOK && m_pManager && m_nDialState == halvec::DIAL_STATE_IDLE) {
                ++m_pManager->m_nRedialCount;
                m_nDialState = halvec::DIAL_STATE_DIALLING;  // a hang-up may end the redial
                m_pManager->Dial(0, true);
            }
        }
        TraceOutput("\n****** LUMO_WE ****** 拨号失败，连接未建立\n");
        PostRefresh();
    }

    // The modem port went while no link was up: said at once. A link or a
    // dial under way ends (the manager hangs it up) and its end says so;
    // when that end came first, its text, which already says why, stays.
    void OnCardGone()
    {
        if (m_nDialState == halvec::DIAL_STATE_IDLE && !m_bEndSaidCardGone)
            SetPanelText(kovra::res::LoadString("dialup.card.gone"));
        ShowCardGone();
    }

    // The card was pulled out: the main window shows no signal and no
    // operator any more (the card's own reports stopped with it).
    void ShowCardGone()
    {
        if (!FrameHwnd()) return;
        ::PostMessage(FrameHwnd(), WM_SIGNAL_CHANGE, 1, 0);  // neither GSM nor TD: no bars
        ::PostMessage(FrameHwnd(), WM_DEVICE_STATUS, 0, 0);  // "Device not exist!" in place of the operator
    }

    void RefreshStatistics()
    {
        if (!m_pManager) return;
        dialup::TConnStatistics s;
        m_pManager->GetStatistics(s);
        if (m_pPanel) m_pPanel->Update(s);
        if (m_pInfoDlg && m_pInfoDlg->m_hWnd) {
            m_pInfoDlg->m_texts = dialup::MakeInfoTexts(s);
            m_pInfoDlg->PostMessage(dialup::WM_INFO_REFRESH);
        }
    }

    // ---- toolbar and menu

    void RefreshToolbar(bool busy)
    {
        if (!m_pHost || !m_pMainFrame) return;
        CToolBar* bar = m_pMainFrame->GetToolbar();
        if (!bar || !bar->m_hWnd) return;
        static const UINT ids[] = {ID_TOOL_DIAL, ID_TOOL_WRITE_MESSAGE, ID_TOOL_CONTACT_SYNC, ID_TOOL_GROUP,
                                   ID_TOOL_HELP};
        static const UINT tips[] = {2732, 2733, 2734, 2735, 2736};
        // Short captions, so that the five buttons fit the window's least
        // width in both languages; the tooltips keep the whole names.
        static const char* const captions[] = {"toolbar.dial", "toolbar.message", "toolbar.sync", "toolbar.group",
                                               "toolbar.help"};
        bar->SetButtons(ids, 5);
        // Set again, the size would undo the widths that fit the captions, which are
        // fitted only when they change.
        const int side = static_cast<int>(CMainFrame::s_nToolbarSize);
        if (bar->GetButtonSize() != CSize(side, side)) bar->SetButtonSize(side, side);
        bar->SetIconSize(static_cast<int>(CMainFrame::s_nToolbarIconSize),
                         static_cast<int>(CMainFrame::s_nToolbarIconSize));
        for (int i = 0; i < 5; ++i) {
            const std::string tip = kovra::res::LoadString(i == 0 && busy ? 2731 : tips[i]);
            bar->SetButtonTooltip(ids[i], tip);
            bar->SetButtonText(ids[i],
                               kovra::res::LoadString(std::string(i == 0 && busy ? "toolbar.hangup" : captions[i])));
        }
        bar->SetIconsFromStrip(nullptr, busy ? 2019 : 2012, ids, 5);
        bar->Invalidate();
    }

    void MergeMenu()
    {
        if (m_bMenuMerged) return;
        // The frame is created before the view is ready, so the frame may not
        // be known yet: it is the view's owner.
        CMainFrame* mainFrame = m_pMainFrame;
        for (CWnd* w = HostWnd() ? HostWnd()->GetParent() : nullptr; w && !mainFrame; w = w->GetParent())
            mainFrame = dynamic_cast<CMainFrame*>(w);
        if (!mainFrame) return;
        CMenu* frameMenu = mainFrame->GetFrameMenu();
        if (!frameMenu || frameMenu->GetMenuItemCount() < 3) return;
        CMenu* sub = frameMenu->GetSubMenu(frameMenu->GetMenuItemCount() - 3);
        if (!sub) return;
        CMenu popup;
        popup.CreatePopupMenu();
        popup.AppendMenu(MF_STRING, ID_CONN_DIAL, kovra::res::LoadString(2732));
        popup.AppendMenu(MF_STRING, ID_CONN_HANGUP, kovra::res::LoadString(2731));
        popup.AppendMenu(MF_STRING, ID_CONN_INFO, kovra::res::LoadString("dialup.menu.info"));
        if (PIMergeMenu(sub, &popup, true)) {
            m_bMenuMerged = true;
            mainFrame->DrawMenuBar();
        }
    }

    // ---- commands

    void StartDial()
    {
        halvec::Record("点击拨号按钮");
        m_bUserHangUp = false;
        m_nDialState = halvec::DIAL_STATE_DIALLING;
        m_pManager->Dial(0, true);
        PostRefresh();
    }

    void StartHangUp()
    {
        m_bUserHangUp = true;
        m_nDialState = halvec::DIAL_STATE_HANGING_UP;
        SetPanelText(kovra::res::LoadString(2716));
        m_pManager->HangUp();
    }

    bool CanDial() const { return m_pManager && m_pManager->m_pPhoneLine; }

    // Without a card at start there is no line to dial on: say so.
    bool AnswerWithoutCard()
    {
        if (CanDial()) return false;
        if (m_pManager)
            G_MessageBox(FrameHwnd(), kovra::res::LoadString("dialup.nocard"), kovra::res::LoadString(2722),
                         MB_OK | MB_ICONINFORMATION);
        return true;
    }

    void OnDialButton()
    {
        if (AnswerWithoutCard()) return;
        switch (m_nDialState.load()) {
        case halvec::DIAL_STATE_IDLE: StartDial(); break;
        case halvec::DIAL_STATE_DIALLING:
        case halvec::DIAL_STATE_CONNECTED:
            halvec::Record("点击挂断按钮");
            StartHangUp();
            PostRefresh();
            break;
        default: break;
        }
    }

    void OnDialMenu()
    {
        if (AnswerWithoutCard()) return;
        halvec::Record("点击拨号菜单项");
        const int state = m_nDialState;
        if (state == halvec::DIAL_STATE_IDLE)
            StartDial();
        else if (state == halvec::DIAL_STATE_DIALLING || state == halvec::DIAL_STATE_CONNECTED)
            G_MessageBox(FrameHwnd(), kovra::res::LoadString(2740), kovra::res::LoadString(2722), MB_OK);
    }

    void OnHangUp()
    {
        if (!CanDial()) return;
        const int state = m_nDialState;
        if (state == halvec::DIAL_STATE_DIALLING || state == halvec::DIAL_STATE_CONNECTED)
            StartHangUp();
        else
            G_MessageBox(FrameHwnd(), kovra::res::LoadString(2721), kovra::res::LoadString(2722), MB_OK);
        PostRefresh();
    }

    void OnLimitWarning(int flags)
    {
        if (m_bUserHangUp || !m_pManager) return;
        TraceOutput("MessageBox-Warning");
        unsigned id = (flags & 1) ? 2714 : (flags & 2) ? 2739 : 2715;
        const int answer = G_MessageBox(m_bMinimized ? 0 : FrameHwnd(), kovra::res::LoadString(id),
                                        kovra::res::LoadString(2722), MB_OKCANCEL | MB_ICONQUESTION);
        if (!m_pManager) return;
        if (answer == IDOK) {
            // The link may have ended while the question was open: then there
            // is nothing to hang up, and no disconnection would come to end
            // the hanging-up state.
            const int state = m_nDialState;
            if (state == halvec::DIAL_STATE_DIALLING || state == halvec::DIAL_STATE_CONNECTED) StartHangUp();
            m_pManager->ClearWarningAfterHangUp();
        } else {
            m_pManager->StartWarningSnooze();
        }
    }

    void OnNetTechTypeChange(int tech)
    {
        if (!m_pManager) return;
        if (tech != m_pManager->m_nTechType) {
            m_pManager->SetTechType(tech);
            if (m_nDialState == halvec::DIAL_STATE_CONNECTED && FrameHwnd())
                ::PostMessage(FrameHwnd(), WM_CONNECTION_ACTIVATE, tech, 1);
        }
        halvec::Record(kovra::res::LoadString(2719) + std::to_string(tech));
    }

    void OnConnInfo()
    {
        halvec::Record(kovra::res::LoadString(2723));
        if (m_pInfoDlg) return;
        dialup::TConnStatistics s;
        if (m_pManager) m_pManager->GetStatistics(s);
        CWEInfoDlg box(m_pMainFrame);
        box.m_texts = dialup::MakeInfoTexts(s);
        m_pInfoDlg = &box;
        box.DoModal();
        m_pInfoDlg = nullptr;
    }

    void OnConnSettings()
    {
        halvec::Record(kovra::res::LoadString(2724));
        CLumoWirelessConfigDlg box(m_pManager ? m_pManager->m_pConfig : nullptr, m_pMainFrame);
        box.DoModal();
    }

    static inline CHalvecNewPlugInMap* s_pLive = nullptr;
    CMainFrame* m_pMainFrame = nullptr;
    HWND m_hHost = 0;
    std::unique_ptr<CConnectionManager> m_pManager;
    std::unique_ptr<CHalvecDlg> m_pPanel;
    CWEInfoDlg* m_pInfoDlg = nullptr;
    std::atomic<int> m_nDialState{halvec::DIAL_STATE_IDLE};
    bool m_bUserHangUp = false;
    bool m_bMinimized = false;
    bool m_bMenuMerged = false;
    // The panel shows the end of a link or dial that the card's removal
    // caused (until another text replaces it).
    bool m_bEndSaidCardGone = false;
    boost::signals2::connection m_connections[5];
    std::mutex m_eventsMutex;
    std::deque<Event> m_events;
};
