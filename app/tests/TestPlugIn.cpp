// A plug-in for the host tests: one map bound to the main window, one to the
// tab host view. Each records the messages it sees, with the phase, and the
// view map adds a panel as a tab when the tab host is ready.
#include "FrameApp.h"
#include "KovraMessages.h"
#include "LumoDB.h"
#include "MainFrm.h"
#include "Nimbrel.h"
#include "TestRecorder.h"
#include "Views.h"

#include <memory>
#include <string>

namespace {

// Pairs a message id with the name written into recorded events.
struct Watched {
    UINT message;
    const char* name;
};

// Messages both maps record, each as "who:phase:NAME:wParam:lParam"; for example, the frame map in
// its pre phase seeing WM_FRAME_CREATED with 0 and 0 records "frame:pre:WM_FRAME_CREATED:0:0".
const Watched kWatched[] = {
    {WM_APP_START, "WM_APP_START"},
    {WM_APP_SHOW, "WM_APP_SHOW"},
    {WM_APP_END, "WM_APP_END"},
    {WM_APP_MINIMIZED, "WM_APP_MINIMIZED"},
    {WM_APP_RESTORED, "WM_APP_RESTORED"},
    {WM_STATUSBAR_DBCLICK, "WM_STATUSBAR_DBCLICK"},
    {WM_DEVICE_STATUS, "WM_DEVICE_STATUS"},
    {WM_MAINVIEW_READY, "WM_MAINVIEW_READY"},
    {WM_TAB_SELCHANGE, "WM_TAB_SELCHANGE"},
    {WM_FRAME_CREATED, "WM_FRAME_CREATED"},
    {WM_POWER_ON_STATE, "WM_POWER_ON_STATE"},
    {WM_SIGNAL_CHANGE, "WM_SIGNAL_CHANGE"},
    {WM_NET_TECH_TYPE_CHANGE, "WM_NET_TECH_TYPE_CHANGE"},
    {WM_SMS_OPEN_NEW, "WM_SMS_OPEN_NEW"},
    {WM_RELAY_65D, "WM_RELAY_65D"},
    {WM_SKIN_CHANGED, "WM_SKIN_CHANGED"},
    {WM_DESTROY, "WM_DESTROY"},
};

void Watch(CPlugInMap* map, const char* who)
{
    for (const auto& w : kWatched) {
        // The lambda captures the map and the entry by value, so it can still read the map's phase
        // when it runs later.
        map->MapMessage(w.message, [map, who, w](WPARAM wParam, LPARAM lParam) -> LRESULT {
            // IsPreCall picks the phase word, so a message handled in both phases leaves two
            // events whose order tests can check.
            testrec::Record(std::string(who) + (map->IsPreCall() ? ":pre:" : ":post:") + w.name + ":" +
                            std::to_string(static_cast<long long>(wParam)) + ":" + std::to_string(lParam));
            return 0;
        });
    }
}

// Bound only to hosts whose class is CMainFrame; it also records the exit command with its phase,
// so exit order can be checked.
class CTestFramePlugInMap : public CPlugInMap {
    DECLARE_RUNTIME_CLASS(CTestFramePlugInMap)
public:
    CTestFramePlugInMap()
    {
        AddObject(this);
        Watch(this, "frame");
        MapCommand(ID_START_EXIT,
                   [this] { testrec::Record(std::string("frame:") + (IsPreCall() ? "pre" : "post") + ":exit"); });
    }
    // Matching on the class name keeps this map off the views.
    bool IsPlugInFor(CCmdTarget* host) override { return HostClassIs(host, "CMainFrame"); }
};
IMPLEMENT_RUNTIME_CLASS(CTestFramePlugInMap, CPlugInMap)

class CTestViewPlugInMap : public CPlugInMap {
    DECLARE_RUNTIME_CLASS(CTestViewPlugInMap)
public:
    CTestViewPlugInMap()
    {
        AddObject(this);
        Watch(this, "view");
        // Whether the statistics store is open as the view is made (the
        // dial-up plug-in reads it there).
        MapMessage(WM_CREATE, [](WPARAM, LPARAM) -> LRESULT {
            CFrameApp* app = CFrameApp::Current();
            testrec::SetValue("storeOpenAtViewCreate", app && app->m_pLumoDB && app->m_pLumoDB->IsOpen() ? 1 : 2);
            return 0;
        });
        // The panel goes in as a tab once the tab host is ready (post phase).
        MapMessage(WM_MAINVIEW_READY, [this](WPARAM w, LPARAM l) -> LRESULT {
            testrec::Record(std::string("view:") + (IsPreCall() ? "pre" : "post") + ":WM_MAINVIEW_READY:" +
                            std::to_string(static_cast<long long>(w)) + ":" + std::to_string(l));
            // The pre phase only records; the tabs are added once, in the post phase.
            if (!IsPostCall()) return 0;
            // A host that is not a CMainView gets no panels.
            auto* view = dynamic_cast<CMainView*>(GetHost());
            if (!view) return 0;
            panel_ = std::make_unique<CWnd>();
            panel_->Create("panel", WS_CHILD | WS_VISIBLE, CRect(0, 0, 100, 100), view, 2013);
            second_ = std::make_unique<CWnd>();
            second_->Create("second", WS_CHILD | WS_VISIBLE, CRect(0, 0, 100, 100), view, 2014);
            // The panel goes in untitled as the first tab and "second" as the next; the first
            // tab's tooltip becomes "Internet". The pointers and the first add's result are stored
            // so tests can compare them with what the tab host holds.
            BOOL added = view->AddControl("", panel_.get(), 0, 0);
            view->AddControl("second", second_.get(), 1, 1);
            view->UpdateTooltip(0, "Internet");
            testrec::SetValue("panel", reinterpret_cast<long long>(panel_.get()));
            testrec::SetValue("second", reinterpret_cast<long long>(second_.get()));
            testrec::SetValue("added", added);
            return 0;
        });
        // A toolbar command that only this plug-in answers.
        MapCommand(ID_TOOL_GROUP, [] { testrec::Record("view:group"); });
        MapMessage(WM_TAB_SELCHANGE, [this](WPARAM w, LPARAM l) -> LRESULT {
            testrec::Record(std::string("view:") + (IsPreCall() ? "pre" : "post") + ":WM_TAB_SELCHANGE");
            testrec::SetValue("selchange", static_cast<long long>(w));
            return 0;
        });
        MapMessage(WM_DESTROY, [this](WPARAM, LPARAM) -> LRESULT {
            testrec::Record(std::string("view:") + (IsPreCall() ? "pre" : "post") + ":WM_DESTROY:0:0");
            // Both panels are destroyed in the pre phase, while the view they are children of
            // still exists.
            if (IsPreCall()) {
                panel_.reset();
                second_.reset();
            }
            return 0;
        });
    }
    bool IsPlugInFor(CCmdTarget* host) override { return HostClassIs(host, "CMainView"); }

private:
    // Owned child windows, alive from the post phase of WM_MAINVIEW_READY until the pre phase of
    // WM_DESTROY.
    std::unique_ptr<CWnd> panel_;
    std::unique_ptr<CWnd> second_;
};
IMPLEMENT_RUNTIME_CLASS(CTestViewPlugInMap, CPlugInMap)

CTestFramePlugInMap g_frameMap;
// Namespace-scope instances, constructed before main runs and so before any host window exists.
CTestViewPlugInMap g_viewMap;

}  // namespace
