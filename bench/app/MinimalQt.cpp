// The smallest Qt Widgets program with one window, for comparison with the
// main program's start-up time and memory. It shows its window as the main
// program does (show, then a synchronous repaint), says so as the main program
// does, "READY=1" to $NOTIFY_SOCKET (the readiness protocol), or prints
// "shown" without one, and then idles until it is terminated.
//
// The window is blank; with "--text" it is Qt's hello world instead, a label
// showing "Hello world!", which like any window with text loads and uses the
// font and text-shaping libraries that a blank window never touches.
//
// With "--poll-ms N" it also runs a timer every N ms whose handler does
// nothing: the baseline of the main program's idle cost, whose main thread
// wakes for its own periodic signal poll and nothing else.
#include <QApplication>
#include <QLabel>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The readiness message written here rather than through the program's system
// library (ServiceNotify): the baseline loads nothing of the program's.
bool NotifyReady()
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path)
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool sent = ::sendto(fd, "READY=1", 7, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 7;
    ::close(fd);
    return sent;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    bool text = false;
    int pollMs = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--text") == 0)
            text = true;
        else if (std::strcmp(argv[i], "--poll-ms") == 0 && i + 1 < argc)
            pollMs = std::atoi(argv[++i]);
    }
    std::unique_ptr<QWidget> window;
    if (text)
        window = std::make_unique<QLabel>("Hello world!");
    else
        window = std::make_unique<QWidget>();
    window->setWindowTitle("Minimal");
    window->resize(260, 500);
    window->show();
    window->repaint();
    if (!NotifyReady()) {
        std::printf("shown\n");
        std::fflush(stdout);
    }
    QTimer poll;
    if (pollMs > 0) {
        QObject::connect(&poll, &QTimer::timeout, [] {});
        poll.start(pollMs);
    }
    return app.exec();
}
