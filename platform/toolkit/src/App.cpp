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

namespace {

// The value of one of Qt's own options among the arguments ("-display NAME",
// "-platform NAME", with one dash or two); the last one given counts, as for
// Qt. nullptr when not given, or given empty.
const char* QtOption(int argc, char** argv, const char* name)
{
    const char* value = nullptr;
    for (int i = 1; i + 1 < argc && argv[i]; ++i) {
        const char* option = argv[i];
        if (option[0] == '-' && option[1] == '-') ++option;
        if (std::strcmp(option, name) == 0 && argv[i + 1]) value = *argv[i + 1] ? argv[i + 1] : nullptr;
    }
    return value;
}

}  // namespace

bool HasDisplay(int argc, char** argv)
{
    if (Named("DISPLAY") || Named("WAYLAND_DISPLAY") || Named("QT_QPA_PLATFORM")) return true;
    return QtOption(argc, argv, "-platform") || QtOption(argc, argv, "-display");
}

void PassDisplayOnToChildren(int argc, char** argv)
{
    // Only what differs is written: the environment is changed before any
    // thread of the program runs, and never again.
    const auto put = [](const char* variable, const char* value) {
        const char* now = std::getenv(variable);
        if (value && (!now || std::strcmp(now, value) != 0)) setenv(variable, value, 1);
    };
    put("DISPLAY", QtOption(argc, argv, "-display"));
    put("QT_QPA_PLATFORM", QtOption(argc, argv, "-platform"));
}

bool ShowsWindowsOnScreen()
{
    if (!QCoreApplication::instance()) return false;
    const QString platform = QGuiApplication::platformName();
    return platform != QLatin1String("offscreen") && platform != QLatin1String("minimal");
}

namespace {

NoDisplayTexts g_noDisplayTexts{
    "%s: no display to show its window on: DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM are all unset or empty.",
    "%s: cannot open the display (%s): nothing answers there, or Qt cannot use it.",
    "Start %s from the desktop session, or set DISPLAY to the X display to show it on (over ssh, ssh -X sets "
    "it; on a Wayland desktop, its Xwayland display).",
};

// A text with each %s filled in turn.
std::string Fill(const std::string& text, std::initializer_list<std::string> values)
{
    std::string out = text;
    std::size_t from = 0;
    for (const std::string& v : values) {
        const std::size_t at = out.find("%s", from);
        if (at == std::string::npos) break;
        out.replace(at, 2, v);
        from = at + v.size();
    }
    return out;
}

void Say(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// The ways to a visible window only: the offscreen platform, which shows
// nothing, is for tests.
void SayHowToGiveADisplay() { Say(Fill(g_noDisplayTexts.howTo, {ProgramName()})); }

// What names the display now: the variables that are set (the command line's
// "-display" has become DISPLAY by then).
std::string NamedDisplay()
{
    std::string named;
    for (const char* variable : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
        if (!Named(variable)) continue;
        named += (named.empty() ? "" : ", ") + std::string(variable) + "=" + std::getenv(variable);
    }
    return named;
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
    Say(Fill(g_noDisplayTexts.cannotOpen, {ProgramName(), NamedDisplay()}));
    SayHowToGiveADisplay();
    std::fflush(stderr);
    _exit(kExitNoDisplay);
}

// The Qt application object, on the platforms `platforms` names (Qt's
// "name;name" list, tried in turn; empty: Qt's own choice), given through
// Qt's own option: the environment, which the programs started later
// inherit, stays as it was. Qt keeps the arguments for its life.
void MakeGuiApplication(int argc, char** argv, const std::string& platforms)
{
    static std::vector<char*> args;
    static int count = 0;
    static char platformOption[] = "-platform";
    static std::string platformNames;
    args.assign(argv, argv + argc);
    if (!platforms.empty()) {
        platformNames = platforms;
        args.push_back(platformOption);
        args.push_back(platformNames.data());
    }
    count = static_cast<int>(args.size());
    args.push_back(nullptr);
    g_qtHandler = qInstallMessageHandler(EndOnFatalAtStart);
    auto* app = new QApplication(count, args.data());  // lives until the process ends
    qInstallMessageHandler(g_qtHandler);
    app->setQuitOnLastWindowClosed(false);
    InstallPictureStyle();
}

// The platforms Qt would try for a display named as the program was started,
// then the offscreen one: a program that runs hidden without a display does
// so too where the named one cannot be opened.
std::string PlatformsOrHidden(int argc, char** argv)
{
    std::string first;
    if (const char* option = QtOption(argc, argv, "-platform"))
        first = option;
    else if (Named("QT_QPA_PLATFORM"))
        first = std::getenv("QT_QPA_PLATFORM");
    else {
        // Qt's own order: X11, with Wayland first where a Wayland session or
        // display is named.
        const char* session = std::getenv("XDG_SESSION_TYPE");
        const bool wayland = Named("WAYLAND_DISPLAY") || (session && std::strcmp(session, "wayland") == 0);
        first = wayland ? "wayland;xcb" : "xcb";
    }
    return first + ";offscreen";
}

}  // namespace

void SetNoDisplayTexts(const NoDisplayTexts& texts)
{
    if (!texts.none.empty()) g_noDisplayTexts.none = texts.none;
    if (!texts.cannotOpen.empty()) g_noDisplayTexts.cannotOpen = texts.cannotOpen;
    if (!texts.howTo.empty()) g_noDisplayTexts.howTo = texts.howTo;
}

bool AfxCheckDisplay(int argc, char** argv)
{
    if (HasDisplay(argc, argv)) {
        PassDisplayOnToChildren(argc, argv);
        return true;
    }
    Say(Fill(g_noDisplayTexts.none, {ProgramName()}));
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
    MakeGuiApplication(1, argv, HasDisplay() ? std::string() : std::string("offscreen"));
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
        if (withoutDisplay != WithoutDisplay::Refuse) PassDisplayOnToChildren(argc, argv);  // AfxCheckDisplay did
        if (withoutDisplay == WithoutDisplay::Refuse) {
            MakeGuiApplication(argc, argv, {});
        } else if (!display) {
            g_hiddenWithoutDisplay = true;
            MakeGuiApplication(argc, argv, "offscreen");
        } else {
            const std::string platforms = PlatformsOrHidden(argc, argv);
            MakeGuiApplication(argc, argv, platforms);
            if (platforms.rfind("offscreen;", 0) != 0 &&
                QGuiApplication::platformName() == QLatin1String("offscreen")) {
                g_hiddenWithoutDisplay = true;
                Say(std::string(ProgramName()) + ": cannot open the display (" + NamedDisplay() +
                    "); runs without one.");
            }
        }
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
