#include "App.h"

#include "MessageBox.h"
#include "SystemPaths.h"
#include "WndImpl.h"

#include <QApplication>
#include <QScreen>
#include <QThread>

#include <dlfcn.h>
#include <pthread.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

IMPLEMENT_RUNTIME_CLASS(CWinApp, CCmdTarget)

namespace {
std::atomic<CWinApp*> g_app{nullptr};
// A quit handled while the program's loop did not run: a loop of its own (a
// message box's shown during start-up) ended on it, and the program's loop,
// started afterwards, would wait for another. It ends at once instead.
std::atomic<bool> g_inRun{false};
std::atomic<bool> g_quitPending{false};
std::atomic<int> g_quitCode{0};
}  // namespace

CWinApp::CWinApp(LPCTSTR appName) : m_pszAppName(appName ? appName : "")
{
    // The program's object comes first; application objects of plug-in
    // libraries, constructed when they load, do not replace it.
    CWinApp* none = nullptr;
    g_app.compare_exchange_strong(none, this);
}

CWinApp::~CWinApp()
{
    CWinApp* self = this;
    g_app.compare_exchange_strong(self, nullptr);
}

CWinApp* AfxGetApp() { return g_app.load(); }
CWnd* AfxGetMainWnd()
{
    CWinApp* a = AfxGetApp();
    return a ? a->m_pMainWnd : nullptr;
}

int CWinApp::Run()
{
    EnsureGuiApplication();
    MarkEventLoopEnded(false);
    g_inRun = true;
    const int rc = g_quitPending.exchange(false) ? g_quitCode.load() : QApplication::exec();
    g_inRun = false;
    MarkEventLoopEnded(true);
    return rc;
}

int CWinApp::DoMessageBox(const std::string& text, UINT type, UINT)
{
    const HWND parent = m_pMainWnd ? m_pMainWnd->m_hWnd : 0;
    return ShowMessageBox(parent, text, m_pszAppName, type);
}

namespace {
// Without any display the program still runs (windowless) instead of aborting.
void ChooseHeadlessPlatformIfNeeded()
{
    const char* qpa = std::getenv("QT_QPA_PLATFORM");
    const char* x = std::getenv("DISPLAY");
    const char* wl = std::getenv("WAYLAND_DISPLAY");
    if ((!qpa || !*qpa) && (!x || !*x) && (!wl || !*wl)) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
}
}  // namespace

void EnsureGuiApplication()
{
    if (QCoreApplication::instance()) return;
    ChooseHeadlessPlatformIfNeeded();
    static int argc = 1;
    static char arg0[] = "kovra";
    static char* argv[] = {arg0, nullptr};
    auto* app = new QApplication(argc, argv);  // lives until the process ends
    app->setQuitOnLastWindowClosed(false);
    InstallPictureStyle();
}

namespace {
struct WarmUp {
    std::mutex m;
    std::thread thread;
    ~WarmUp()
    {
        if (thread.joinable()) thread.join();
    }
};
WarmUp& TheWarmUp()
{
    static WarmUp w;
    return w;
}
}  // namespace

void StartGuiWarmUp()
{
    // The font library Qt's own font database reads through; it is loaded
    // with Qt, and its reading of the configuration is thread-safe. Qt then
    // finds it read. Nothing to do where Qt uses no fontconfig.
    using FcInitFn = int (*)();
    const auto fcInit = reinterpret_cast<FcInitFn>(dlsym(RTLD_DEFAULT, "FcInit"));
    if (!fcInit) return;
    WarmUp& w = TheWarmUp();
    std::lock_guard<std::mutex> lk(w.m);
    if (w.thread.joinable()) return;
    w.thread = std::thread([fcInit] {
        pthread_setname_np(pthread_self(), "kovra-warmup");
        fcInit();
    });
}

void FinishGuiWarmUp()
{
    WarmUp& w = TheWarmUp();
    std::lock_guard<std::mutex> lk(w.m);
    if (w.thread.joinable()) w.thread.join();
}

int AfxWinMain(int argc, char** argv)
{
    if (!QCoreApplication::instance()) {
        ChooseHeadlessPlatformIfNeeded();
        static int s_argc = argc;
        auto* app = new QApplication(s_argc, argv);
        app->setQuitOnLastWindowClosed(false);
        InstallPictureStyle();
    }
    CWinApp* app = AfxGetApp();
    if (!app) return 1;
    int rc = 0;
    if (app->InitInstance()) {
        rc = app->Run();
    }
    const int exitRc = app->ExitInstance();
    return rc != 0 ? rc : exitRc;
}

void PostQuitMessage(int exitCode)
{
    if (QCoreApplication* a = QCoreApplication::instance()) {
        QMetaObject::invokeMethod(
            a,
            [exitCode] {
                if (!g_inRun) {
                    g_quitCode = exitCode;
                    g_quitPending = true;
                }
                QCoreApplication::exit(exitCode);
            },
            Qt::QueuedConnection);
    }
}

void PumpMessages()
{
    if (!QCoreApplication::instance()) return;
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

bool PumpMessagesUntil(const std::function<bool()>& pred, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        PumpMessages();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

std::string GetProgramFolder() { return kovra::sys::ProgramFolder(); }
std::string GetProgramPath() { return kovra::sys::ExecutablePath(); }

CRect GetDesktopWorkArea()
{
    EnsureGuiApplication();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return CRect(0, 0, 1024, 768);
    const QRect r = screen->availableGeometry();
    if (r.width() <= 0 || r.height() <= 0) return CRect(0, 0, 1024, 768);
    return CRect(r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
}

CRect GetDesktopWorkArea(const CRect& near)
{
    EnsureGuiApplication();
    const QPoint centre((near.left + near.right) / 2, (near.top + near.bottom) / 2);
    QScreen* screen = QGuiApplication::screenAt(centre);
    if (!screen) {
        // The screen nearest to the rectangle's centre.
        long long best = -1;
        for (QScreen* s : QGuiApplication::screens()) {
            const QRect g = s->geometry();
            const long long dx = std::max({0, g.left() - centre.x(), centre.x() - g.right()});
            const long long dy = std::max({0, g.top() - centre.y(), centre.y() - g.bottom()});
            if (best < 0 || dx * dx + dy * dy < best) {
                best = dx * dx + dy * dy;
                screen = s;
            }
        }
    }
    if (!screen) return GetDesktopWorkArea();
    const QRect r = screen->availableGeometry();
    if (r.width() <= 0 || r.height() <= 0) return GetDesktopWorkArea();
    return CRect(r.left(), r.top(), r.left() + r.width(), r.top() + r.height());
}

CRect FitRectInside(const CRect& rect, const CRect& area, const CSize& decorations)
{
    const int aw = std::max(0, area.Width() - decorations.cx), ah = std::max(0, area.Height() - decorations.cy);
    const int w = std::min(std::max(rect.Width(), 0), aw), h = std::min(std::max(rect.Height(), 0), ah);
    const int x = std::clamp(rect.left, area.left, area.left + aw - w);
    const int y = std::clamp(rect.top, area.top, area.top + ah - h);
    return CRect(x, y, x + w, y + h);
}

BOOL SaveWindowImage(HWND hwnd, const std::string& pngPath)
{
    CWnd* w = CWnd::FromHandle(hwnd);
    QWidget* widget = w ? w->GetWidget() : nullptr;
    if (!widget) return FALSE;
    const QPixmap pic = widget->grab();
    if (pic.isNull()) return FALSE;
    return pic.save(ToQ(pngPath), "PNG") ? TRUE : FALSE;
}

BOOL SaveScreenImage(const std::string& pngPath)
{
    EnsureGuiApplication();
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return FALSE;
    const QPixmap pic = screen->grabWindow(0);
    if (pic.isNull()) return FALSE;
    return pic.save(ToQ(pngPath), "PNG") ? TRUE : FALSE;
}
