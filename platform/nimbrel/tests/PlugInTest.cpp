#include "Nimbrel.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr UINT WM_PROBE = WM_USER + 5;
constexpr UINT WM_NESTED = WM_USER + 6;
constexpr UINT ID_PROBE = 40001;

std::mutex g_mu;
std::vector<std::string> g_log;
void Log(const std::string& s)
{
    std::lock_guard<std::mutex> lk(g_mu);
    g_log.push_back(s);
}
std::vector<std::string> TakeLog()
{
    std::lock_guard<std::mutex> lk(g_mu);
    auto v = std::move(g_log);
    g_log.clear();
    return v;
}

void Gui()
{
    static bool once = [] {
        char tmpl[] = "/tmp/nimrt-XXXXXX";
        if (const char* d = ::mkdtemp(tmpl)) {
            ::setenv("XDG_RUNTIME_DIR", d, 1);
            static std::string dir = d;
            std::atexit([] {
                std::error_code ec;
                std::filesystem::remove_all(dir, ec);
            });
        }
        EnsureGuiApplication();
        CPlugInApp::SetTraceSink([](const std::string& s) { Log(s); });
        return true;
    }();
    (void)once;
}

class CTestView : public CPIFormView {
    DECLARE_RUNTIME_CLASS(CTestView)
public:
    CTestView() : CPIFormView(142)
    {
        InitialisePlugIns();
        MapCommand(ID_PROBE, [] { Log("view:own"); });
    }
};
IMPLEMENT_RUNTIME_CLASS(CTestView, CPIFormView)

class CTestHostFrame : public CPIMainFrame {
    DECLARE_RUNTIME_CLASS(CTestHostFrame)
public:
    CTestHostFrame()
    {
        InitialisePlugIns();
        MapMessage(WM_PROBE, [](WPARAM, LPARAM) -> LRESULT {
            Log("own");
            return 7;
        });
        MapMessage(WM_NESTED, [](WPARAM, LPARAM) -> LRESULT {
            Log("own:nested");
            return 0;
        });
        MapCommand(ID_PROBE, [] { Log("frame:own"); });
    }
};
IMPLEMENT_RUNTIME_CLASS(CTestHostFrame, CPIMainFrame)

// A map defined here, bound by class name like a plug-in's.
class CProbeMap : public CPlugInMap {
    DECLARE_RUNTIME_CLASS(CProbeMap)
public:
    CProbeMap(std::string name, const char* hostClass, bool nullInstance = false)
        : name_(std::move(name)), host_(hostClass), nullInstance_(nullInstance)
    {
        MapMessage(WM_PROBE, [this](WPARAM, LPARAM) -> LRESULT {
            Log(name_ + ":" + Phase());
            if (nestOnce_ && IsPreCall()) {
                nestOnce_ = false;
                ::SendMessage(HostHandle(), WM_NESTED, 0, 0);
                Log(name_ + ":after-nested:" + Phase());
            }
            return 99;  // the host's result wins
        });
        MapMessage(WM_NESTED, [this](WPARAM, LPARAM) -> LRESULT {
            Log(name_ + ":nested:" + Phase());
            return 0;
        });
        MapCommand(ID_PROBE, [this] { Log(name_ + ":cmd:" + Phase()); });
        AddObject(this);
    }
    CPlugInMap* GetInstance() override { return nullInstance_ ? nullptr : this; }
    bool IsPlugInFor(CCmdTarget* host) override { return HostClassIs(host, host_); }
    std::string Phase() const { return IsPreCall() ? "pre" : IsPostCall() ? "post" : "none"; }
    HWND HostHandle() const { return static_cast<CWnd*>(GetHost())->m_hWnd; }
    bool nestOnce_ = false;

private:
    std::string name_;
    const char* host_;
    bool nullInstance_;
};
IMPLEMENT_RUNTIME_CLASS(CProbeMap, CPlugInMap)

int RegisteredGoodMaps()
{
    const auto maps = CPlugInMap::GetRegisteredMaps();
    return static_cast<int>(std::count_if(maps.begin(), maps.end(), [](CPlugInMap* m) {
        return std::string(m->GetRuntimeClass()->m_lpszClassName) == "CGoodPlugInMap";
    }));
}
bool GoodLibraryLoaded()
{
    void* h = ::dlopen(NIMBREL_TEST_PLUGIN_DIR "/GoodPlugIn.so", RTLD_NOW | RTLD_NOLOAD);
    if (h) ::dlclose(h);
    return h != nullptr;
}

TEST(NimbrelPlugInLoading, APreloadNeverLoadedIsUndone)
{
    Gui();
    if (GoodLibraryLoaded()) GTEST_SKIP() << "an earlier test of this process keeps the library loaded";
    {
        CPlugInApp app("test");
        app.PreloadPlugInDLLsFrom(NIMBREL_TEST_PLUGIN_DIR);
        // The preload opens the library by itself, before any load.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!GoodLibraryLoaded() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_TRUE(GoodLibraryLoaded());
    }
    EXPECT_FALSE(GoodLibraryLoaded());
    EXPECT_EQ(RegisteredGoodMaps(), 0);

    // A preload of another folder is given back once the load is done.
    CPlugInApp app("test");
    app.PreloadPlugInDLLsFrom(NIMBREL_TEST_PLUGIN_DIR);
    EXPECT_EQ(app.LoadPlugInDLLsFrom(NIMBREL_TEST_PLUGIN_DIR "/none"), 0);
    EXPECT_FALSE(GoodLibraryLoaded());
    EXPECT_EQ(RegisteredGoodMaps(), 0);
}

TEST(NimbrelPlugInLoading, APreloadedFolderLoadsAndReportsAsWithoutIt)
{
    Gui();
    CPlugInApp app("test");
    app.PreloadPlugInDLLsFrom(NIMBREL_TEST_PLUGIN_DIR);
    TakeLog();
    EXPECT_EQ(app.LoadPlugInDLLsFrom(NIMBREL_TEST_PLUGIN_DIR), 1);
    const auto& r = app.GetLoadResults();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_FALSE(r[0].loaded);
    EXPECT_NE(r[0].error.find("kovra_test_symbol_that_is_missing"), std::string::npos) << r[0].error;
    EXPECT_TRUE(r[1].loaded);
    const auto log = TakeLog();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& s) {
        return s.find("plug-in skipped") != std::string::npos && s.find("ABrokenPlugIn.so") != std::string::npos;
    })) << "the load still reports what the preload met first";
    EXPECT_EQ(RegisteredGoodMaps(), 1) << "the map registers once, however many times the library was opened";
    EXPECT_EQ(AfxGetApp(), &app);
    app.ExitInstance();
    EXPECT_TRUE(GoodLibraryLoaded()) << "the load's own reference keeps the library";
}

TEST(NimbrelPlugInLoading, LoadsTheGoodLibraryAndSkipsTheBrokenOne)
{
    Gui();
    CPlugInApp app("test");
    TakeLog();
    EXPECT_EQ(app.LoadPlugInDLLsFrom(NIMBREL_TEST_PLUGIN_DIR), 1);
    EXPECT_EQ(AfxGetApp(), &app) << "a plug-in's application object does not replace the program's";
    const auto& r = app.GetLoadResults();
    ASSERT_EQ(r.size(), 2u) << "only *.so files are tried";
    EXPECT_NE(r[0].path.find("ABrokenPlugIn.so"), std::string::npos);
    EXPECT_FALSE(r[0].loaded);
    EXPECT_NE(r[0].error.find("kovra_test_symbol_that_is_missing"), std::string::npos) << r[0].error;
    EXPECT_NE(r[1].path.find("GoodPlugIn.so"), std::string::npos);
    EXPECT_TRUE(r[1].loaded);
    const auto log = TakeLog();
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& s) {
        return s.find("plug-in skipped") != std::string::npos && s.find("ABrokenPlugIn.so") != std::string::npos;
    }));

    // The good plug-in's map registered while loading and binds to its host.
    const auto maps = CPlugInMap::GetRegisteredMaps();
    EXPECT_TRUE(std::any_of(maps.begin(), maps.end(), [](CPlugInMap* m) {
        return std::string(m->GetRuntimeClass()->m_lpszClassName) == "CGoodPlugInMap";
    }));
    CTestHostFrame frame;
    ASSERT_TRUE(frame.CreateFrame("host"));
    TakeLog();
    EXPECT_EQ(frame.SendMessage(WM_PROBE), 7);
    EXPECT_EQ(TakeLog(), (std::vector<std::string>{"good:pre", "own", "good:post"}));
    app.ExitInstance();
}

TEST(NimbrelPlugInLoading, TheProgramFolderIsTheOnlyDefaultSource)
{
    Gui();
    CPlugInApp app("test");
    TakeLog();
    // The test program's folder has no PlugIns folder: nothing is loaded from
    // the current folder or elsewhere.
    EXPECT_EQ(app.LoadPlugInDLLs(), 0);
    const auto log = TakeLog();
    ASSERT_FALSE(log.empty());
    EXPECT_NE(log[0].find(GetProgramFolder() + "/PlugIns"), std::string::npos) << log[0];
}

class NimbrelRouting : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Gui(); }
    void SetUp() override
    {
        a = std::make_unique<CProbeMap>("A", "CTestHostFrame");
        b = std::make_unique<CProbeMap>("B", "CTestHostFrame");
        v = std::make_unique<CProbeMap>("V", "CTestView");
        none = std::make_unique<CProbeMap>("N", "CTestHostFrame", /*nullInstance=*/true);
        frame = std::make_unique<CTestHostFrame>();
        ASSERT_TRUE(frame->CreateFrame("host"));
        view = std::make_unique<CTestView>();
        ASSERT_TRUE(view->Create(nullptr, WS_CHILD | WS_VISIBLE, CRect(), frame.get(), AFX_IDW_PANE_FIRST));
        frame->SetClientWindow(view.get());
        frame->SetActiveView(view.get());
        TakeLog();
    }
    void TearDown() override
    {
        view.reset();
        frame.reset();
    }
    std::vector<std::string> Without(const std::string& prefix)
    {
        auto log = TakeLog();
        log.erase(std::remove_if(log.begin(), log.end(), [&](const std::string& s) { return s.rfind(prefix, 0) == 0; }),
                  log.end());
        return log;
    }
    std::unique_ptr<CProbeMap> a, b, v, none;
    std::unique_ptr<CTestHostFrame> frame;
    std::unique_ptr<CTestView> view;
};

TEST_F(NimbrelRouting, MapsBindByHostClassAndWrapTheHostPreAndPost)
{
    const auto& bound = frame->PlugIns().GetBoundMaps();
    EXPECT_NE(std::find(bound.begin(), bound.end(), a.get()), bound.end());
    EXPECT_NE(std::find(bound.begin(), bound.end(), b.get()), bound.end());
    EXPECT_EQ(std::find(bound.begin(), bound.end(), v.get()), bound.end());
    EXPECT_EQ(std::find(bound.begin(), bound.end(), none.get()), bound.end()) << "no instance, no binding";
    EXPECT_EQ(a->GetHost(), frame.get());

    EXPECT_EQ(frame->SendMessage(WM_PROBE), 7);
    const std::vector<std::string> want{"A:pre", "B:pre", "own", "A:post", "B:post"};
    EXPECT_EQ(Without("good:"), want);

    // A post goes the same way once the loop handles it.
    frame->PostMessage(WM_PROBE);
    ASSERT_TRUE(PumpMessagesUntil([&] { return g_log.size() >= 5; }, 5000));
    EXPECT_EQ(Without("good:"), want);
    EXPECT_FALSE(a->IsPreCall());
    EXPECT_FALSE(a->IsPostCall());
}

TEST_F(NimbrelRouting, CommandsPassFrameMapsAroundTheViewAndItsMaps)
{
    frame->SendMessage(WM_COMMAND, MAKEWPARAM(ID_PROBE, 0), 0);
    const std::vector<std::string> want{"A:cmd:pre",  "B:cmd:pre",  "V:cmd:pre", "view:own",
                                        "V:cmd:post", "A:cmd:post", "B:cmd:post"};
    EXPECT_EQ(Without("good:"), want);
}

TEST_F(NimbrelRouting, ANestedSendKeepsEachMapsPhase)
{
    a->nestOnce_ = true;
    frame->SendMessage(WM_PROBE);
    const std::vector<std::string> want{
        "A:pre", "A:nested:pre", "B:nested:pre", "own:nested", "A:nested:post", "B:nested:post", "A:after-nested:pre",
        "B:pre", "own",          "A:post",       "B:post"};
    EXPECT_EQ(Without("good:"), want);
}

TEST_F(NimbrelRouting, AMapThatGoesAwayOrIsUnboundByNameIsNoLongerCalled)
{
    b.reset();
    frame->SendMessage(WM_PROBE);
    EXPECT_EQ(Without("good:"), (std::vector<std::string>{"A:pre", "own", "A:post"}));
    frame->PlugIns().UnbindByClassName({"CProbeMap"});
    frame->SendMessage(WM_PROBE);
    EXPECT_EQ(Without("good:"), (std::vector<std::string>{"own"}));
}

TEST(NimbrelFunctions, GMessageBoxGoesThroughTheHookWithTheMainWindowAsDefaultParent)
{
    Gui();
    CPlugInApp app("t");
    CFrameWnd main;
    ASSERT_TRUE(main.CreateFrame("main"));
    app.m_pMainWnd = &main;
    std::vector<MessageBoxRequest> seen;
    SetMessageBoxHook([&](const MessageBoxRequest& r) {
        seen.push_back(r);
        return IDOK;
    });
    EXPECT_EQ(G_MessageBox("Delete?", "Information", MB_OKCANCEL | MB_ICONQUESTION), IDOK);
    EXPECT_EQ(G_MessageBox(HWND{0}, "Program is running!", "Information", MB_ICONINFORMATION), IDOK);
    SetMessageBoxHook(nullptr);
    app.m_pMainWnd = nullptr;
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].parent, main.m_hWnd);
    EXPECT_EQ(seen[1].parent, 0);
    EXPECT_EQ(seen[1].text, "Program is running!");
}

TEST(NimbrelFunctions, PIMergeMenuAppendsACopyOfThePlugInItems)
{
    CMenu host, plugIn;
    host.CreatePopupMenu();
    plugIn.CreatePopupMenu();
    plugIn.AppendMenu(MF_STRING, 32179, "Dial");
    plugIn.AppendMenu(MF_STRING, 32180, "Hang up");
    EXPECT_FALSE(PIMergeMenu(nullptr, &plugIn, false));
    EXPECT_FALSE(PIMergeMenu(&host, nullptr, false));
    EXPECT_TRUE(PIMergeMenu(&host, &plugIn, true));  // empty host: no separator first
    EXPECT_EQ(host.GetMenuItemCount(), 2);
    EXPECT_TRUE(PIMergeMenu(&host, &plugIn, true));
    ASSERT_EQ(host.GetMenuItemCount(), 5);
    EXPECT_EQ(host.GetMenuItemID(2), 0);
    EXPECT_EQ(host.GetMenuItemID(4), 32180);
    plugIn.ModifyMenu(32179, MF_BYCOMMAND | MF_STRING, 32179, "Changed");
    EXPECT_EQ(host.GetMenuString(0, MF_BYPOSITION), "Dial");
}

}  // namespace

namespace {

// A 2 x 3 PNG (RGBA, all transparent).
const std::vector<unsigned char> kPng2x3 = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x03, 0x08, 0x06, 0x00, 0x00, 0x00, 0xB9, 0xEA, 0xDE, 0x81, 0x00,
    0x00, 0x00, 0x0B, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x60, 0xC0, 0x09, 0x00, 0x00, 0x1B, 0x00,
    0x01, 0xCA, 0x3C, 0x4A, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

TEST(NimbrelControls, PngStaticLoadsAPictureOfItsModuleAndTakesItsSize)
{
    Gui();
    CWnd host;
    ASSERT_TRUE(host.Create("h", WS_OVERLAPPEDWINDOW, CRect(0, 0, 100, 100), nullptr));
    CPngStatic pic;
    ASSERT_TRUE(pic.Create("", WS_CHILD | WS_VISIBLE, CRect(10, 20, 60, 70), &host, 4000));
    static int moduleTag;
    RegisterResourceData(&moduleTag, RT_PNG, 4008, kPng2x3);
    EXPECT_FALSE(pic.LoadPngFromResource(&moduleTag, FindResource(&moduleTag, 4009, RT_PNG)));
    ASSERT_TRUE(pic.LoadPngFromResource(&moduleTag, FindResource(&moduleTag, 4008, RT_PNG)));
    EXPECT_EQ(pic.GetImageSize(), CSize(2, 3));
    pic.SizeToContent();
    CRect r;
    pic.GetClientRect(&r);
    EXPECT_EQ(r, CRect(0, 0, 2, 3));
}

}  // namespace
