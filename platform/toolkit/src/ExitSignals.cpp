/*
 * Turns SIGTERM, SIGINT and SIGHUP into calls on the Qt thread by using a pipe. The signal handler
 * writes the signal number as one byte, and a QSocketNotifier reads it and calls the installed
 * handler. The first signal also arms a real-time timer, and when it fires the process exits with
 * code 128 plus that signal. A second signal exits at once. The first install needs a
 * QCoreApplication.
 */
#include "ExitSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <csignal>

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

int g_pipe[2] = {-1, -1};
// The first signal received, or 0 while none has arrived.
std::atomic<int> g_first{0};
std::atomic<int> g_boundMs{0};
QSocketNotifier* g_notifier = nullptr;
ExitSignalHandler g_handler;

void OnBound(int)
{
    const int sig = g_first.load();
    // With SIGTERM first (15), the exit code is 143.
    _exit(128 + (sig > 0 ? sig : SIGTERM));
}

void OnSignal(int sig)
{
    int expected = 0;
    // Only the first signal is recorded. Any later one finds a nonzero value and exits.
    if (!g_first.compare_exchange_strong(expected, sig)) {
        // A second request: the user does not want to wait.
        _exit(128 + sig);
    }
    // errno is saved here and restored at the end, so the interrupted code sees it unchanged.
    const int saved = errno;
    // The bound, armed from the handler itself so that it holds even when
    // the user-interface thread is busy.
    const int ms = g_boundMs.load();
    if (ms > 0) {
        struct itimerval t {};
        // 2500 ms becomes 2 s and 500000 µs.
        t.it_value.tv_sec = ms / 1000;
        t.it_value.tv_usec = (ms % 1000) * 1000;
        setitimer(ITIMER_REAL, &t, nullptr);
    }
    const unsigned char byte = static_cast<unsigned char>(sig);
    ssize_t rc;
    // Retries on EINTR. The write end is non-blocking, so a full pipe cannot block inside the
    // handler.
    do {
        rc = write(g_pipe[1], &byte, 1);
    } while (rc < 0 && errno == EINTR);
    errno = saved;
}

}  // namespace

bool InstallExitSignalHandler(ExitSignalHandler handler, int boundMs)
{
    g_handler = std::move(handler);
    g_boundMs.store(boundMs);
    // The pipe and notifier are made once. Later calls only replace the handler and the time
    // bound.
    if (g_pipe[0] < 0) {
        if (pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
        QCoreApplication* app = QCoreApplication::instance();
        if (!app) return false;
        g_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, app);
        QObject::connect(g_notifier, &QSocketNotifier::activated, g_notifier, [] {
            unsigned char byte = 0;
            // Drains every pending byte. The non-blocking read fails once the pipe is empty.
            while (read(g_pipe[0], &byte, 1) == 1) {
                if (g_handler) g_handler(byte);
            }
        });
    }
    // The SIGALRM action is installed on every call, before the signals that arm the timer.
    struct sigaction alarmAction {};
    alarmAction.sa_handler = &OnBound;
    sigemptyset(&alarmAction.sa_mask);
    sigaction(SIGALRM, &alarmAction, nullptr);
    struct sigaction sa {};
    sa.sa_handler = &OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    bool ok = true;
    // Every signal is tried even after a failure. The result is false if any one failed.
    for (int sig : kSignals) ok = sigaction(sig, &sa, nullptr) == 0 && ok;
    return ok;
}

void RemoveExitSignalHandler()
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // Restores the default action for the three signals. The pipe, notifier and SIGALRM action
    // stay in place.
    for (int sig : kSignals) sigaction(sig, &dfl, nullptr);
    g_handler = nullptr;
}
