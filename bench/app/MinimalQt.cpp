// The smallest Qt Widgets program with one window, for comparison with the
// main program's start-up time and memory. Prints "shown" once the window is
// shown and then idles until it is terminated.
//
// With "--poll-ms N" it also runs a timer every N ms whose handler does
// nothing: the baseline of the main program's idle cost, whose main thread
// wakes for its own periodic signal poll and nothing else.
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle("Minimal");
    window.resize(260, 500);
    window.show();
    QTimer poll;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--poll-ms") == 0) {
            QObject::connect(&poll, &QTimer::timeout, [] {});
            poll.start(std::atoi(argv[i + 1]));
        }
    }
    QTimer::singleShot(0, [] {
        std::printf("shown\n");
        std::fflush(stdout);
    });
    return app.exec();
}
