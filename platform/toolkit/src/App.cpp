#include "App.h"

#include "MessageBox.h"
#include "SystemPaths.h"
#include "WndImpl.h"

#include <QApplication>
#include <QScreen>
#include <QThread>

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

IMPLEMENT_RUNTIME_CLASS(CWinApp, CCmdTarget)

namespace {
std::atomic<CWinApp*> g_app{nullptr};
// A quit handled while the program's loop did not run: a loop of its own (a
// message box's shown during start-up) ended on it, and the program's loop,
// started afterwards, would wait for another. It ends at once instead.
std::atomic<bool> g_inRun{false};
std::atomic<bool> g_quitPending{false};
std::atomic<int> g_quitCode{0};
// The program runs on the offscreen platform because it found no display.
std::atomic<bool> g_hiddenWithoutDisplay{false};

bool Named(const char* variable)
{
    const char* v = std::getenv(variable);
    return v && *v;
}

const char* ProgramName() { return *program_invocation_short_name ? program_invocation_short_name : "the program"; }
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
    if (g_hiddenWithoutDisplay) {
        // Nobody can see the box, let alone answer it: its text goes to
        // stderr and it counts as closed.
        std::fprintf(stderr, "%s: %s\n", ProgramName(), text.c_str());
        return (type & MB_TYPEMASK) == MB_OK ? IDOK : IDCANCEL;
    }
    const HWND parent = m_pMainWnd ? m_pMainWnd->m_hWnd : 0;
    return ShowMessageBox(parent, text, m_pszAppName, type);
}

bool HasDisplay(int argc, char** argv)
{
    if (Named("DISPLAY") || Named("WAYLAND_DISPLAY") || Named("QT_QPA_PLATFORM")) return true;
    // Qt's own options, with one dash or two.
    for (int i = 1; i + 1 < argc && argv[i]; ++i) {
        const char* option = argv[i];
        if (option[0] == '-' && option[1] == '-') ++option;
        if ((std::strcmp(option, "-platform") == 0 || std::strcmp(option, "-display") == 0) && argv[i + 1] &&
            *argv[i + 1])
            return true;
    }
    return false;
}

namespace {

void SayHowToGiveADisplay()
{
    std::fprintf(stderr,
                 "Start %s from the desktop session, or set DISPLAY (X11) or WAYLAND_DISPLAY (Wayland) to the "
                 "display to use; QT_QPA_PLATFORM=offscreen runs it without a visible window.\n",
                 ProgramName());
}

// Qt ends a program whose display cannot be opened (a DISPLAY left behind by
// an ssh session that has ended, a compositor that has gone) with a fatal
// message and an abort, which the crash handler would take for a crash.
// While the application object is made, that message ends the program the
// way a missing display does instead.
QtMessageHandler g_qtHandler = nullptr;

void EndOnFatalAtStart(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (type != QtFatalMsg) {
        if (g_qtHandler)
            g_qtHandler(type, context, message);
        else
            std::fprintf(stderr, "%s\n", message.toLocal8Bit().constData());
        return;
    }
    std::string named;
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (!Named(variable)) continue;
        named += (named.empty() ? "" : ", ") + std::string(variable) + "=" + std::getenv(variable);
    }
    std::fprintf(stderr, "%s: cannot open the display (%s): nothing answers there, or Qt cannot use it.\n",
                 ProgramName(), named.empty() ? "named on the command line" : named.c_str());
    SayHowToGiveADisplay();
    std::fflush(stderr);
    _exit(kExitNoDisplay);
}

// The Qt application object, on the offscreen platform when asked (through
// its own option: the environment, which the programs started later inherit,
// stays as it was). Qt keeps the arguments for its life.
void MakeGuiApplication(int argc, char** argv, bool offscreen)
{
    static std::vector<char*> args;
    static int count = 0;
    static char platformOption[] = "-platform";
    static char offscreenName[] = "offscreen";
    args.assign(argv, argv + argc);
    if (offscreen) {
        args.push_back(platformOption);
        args.push_back(offscreenName);
    }
    count = static_cast<int>(args.size());
    args.push_back(nullptr);
    g_qtHandler = qInstallMessageHandler(EndOnFatalAtStart);
    auto* app = new QApplication(count, args.data());  // lives until the process ends
    qInstallMessageHandler(g_qtHandler);
    app->setQuitOnLastWindowClosed(false);
    InstallPictureStyle();
}

}  // namespace

bool AfxCheckDisplay(int argc, char** argv)
{
    if (HasDisplay(argc, argv)) return true;
    std::fprintf(stderr,
                 "%s: no display to show its window on: DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are all "
                 "unset or empty.\n",
                 ProgramName());
    SayHowToGiveADisplay();
    std::fflush(stderr);
    return false;
}

void EnsureGuiApplication()
{
    if (QCoreApplication::instance()) return;
    // Tests and tools: without a display, their windows are made off screen.
    static char arg0[] = "kovra";
    char* argv[] = {arg0, nullptr};
    MakeGuiApplication(1, argv, !HasDisplay());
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

int AfxWinMain(int argc, char** argv, WithoutDisplay withoutDisplay)
{
    if (!QCoreApplication::instance()) {
        const bool display =
            withoutDisplay == WithoutDisplay::Refuse ? AfxCheckDisplay(argc, argv) : HasDisplay(argc, argv);
        if (!display && withoutDisplay == WithoutDisplay::Refuse) return kExitNoDisplay;
        g_hiddenWithoutDisplay = !display;
        MakeGuiApplication(argc, argv, !display);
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
