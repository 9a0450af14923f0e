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
// With "--window-of <program folder>" it shows instead the main program's
// window as it first appears, built with plain Qt and nothing of the
// program's: a menu bar with its four menus, the toolbar with its five
// buttons (the program's toolbar pictures, captions under them), the launch
// page's banner, first animation step and status line, the status bar with
// three icons and a text, the skin's palette, font families and style sheet.
// No plug-in, card, store or monitor: the floor of any program showing that
// window with Qt's widgets.
//
// With "--poll-ms N" it also runs a timer every N ms whose handler does
// nothing: the baseline of the main program's idle cost, whose main thread
// wakes for its own periodic signal poll and nothing else.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QLabel>
#include <QMainWindow>
#include <QMenuBar>
#include <QPalette>
#include <QPixmap>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWidget>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The readiness message written here rather than through the program's system
// library (ServiceNotify): the baseline loads nothing of the program's.
bool NotifyReady()
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path);
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool sent = ::sendto(fd, "READY=1", 7, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 7;
    ::close(fd);
    return sent;
}

// The main program's first window, in plain Qt (see the head of the file).
std::unique_ptr<QWidget> ProgramWindow(QApplication& app, const QString& folder)
{
    const QString skin = folder + "/Styles/Vu5/";
    QSettings ini(skin + "NormalBlue.INI", QSettings::IniFormat);
    QPalette pal = app.style()->standardPalette();
    const std::pair<const char*, QPalette::ColorRole> roles[] = {
        {"Window", QPalette::Window},       {"WindowText", QPalette::WindowText},
        {"Base", QPalette::Base},           {"Text", QPalette::Text},
        {"Button", QPalette::Button},       {"ButtonText", QPalette::ButtonText},
        {"Highlight", QPalette::Highlight}, {"HighlightedText", QPalette::HighlightedText}};
    for (const auto& [name, role] : roles) {
        const QColor c(ini.value(QString("Palette/") + name).toString());
        if (c.isValid()) pal.setColor(role, c);
    }
    app.setPalette(pal);
    QFont font = app.font();
    font.setFamilies(ini.value("Font/Families").toStringList());
    app.setFont(font);
    QFile sheet(skin + ini.value("Skin/StyleSheet").toString());
    if (sheet.open(QIODevice::ReadOnly)) app.setStyleSheet(QString::fromUtf8(sheet.readAll()));

    auto window = std::make_unique<QMainWindow>();
    const char* const menus[][6] = {{"Start", "Connect", "Disconnect", "Minimise", "Exit", nullptr},
                                    {"Operation", "Dial", "Write Message", "Contact Synchronization", "Group", nullptr},
                                    {"Tools", "Options", "System Info", "Help", nullptr, nullptr},
                                    {"Help", "Help", "Check for Update", "About", nullptr, nullptr}};
    for (const auto& menu : menus) {
        QMenu* m = window->menuBar()->addMenu(menu[0]);
        for (int i = 1; i < 6 && menu[i]; ++i) m->addAction(menu[i]);
    }
    QToolBar* bar = window->addToolBar("Main");
    bar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    bar->setMovable(false);
    bar->setIconSize(QSize(32, 32));
    const char* const captions[] = {"Dial", "Write\nMessage", "Contact\nSynchronization", "Group", "Help"};
    const QStringList pictures = QDir(folder + "/res/toolbar").entryList({"*.png"}, QDir::Files, QDir::Name);
    for (int i = 0; i < 5; ++i) {
        QAction* a = bar->addAction(QIcon(QPixmap(folder + "/res/toolbar/" + pictures.value(i))), captions[i]);
        a->setEnabled(i == 4);
    }
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    auto picture = [&](const char* name) {
        auto* label = new QLabel;
        label->setPixmap(QPixmap(folder + "/res/icons/" + name));
        label->setAlignment(Qt::AlignCenter);
        return label;
    };
    auto* text = new QLabel("Searching for the device");
    text->setAlignment(Qt::AlignCenter);
    layout->addStretch();
    layout->addWidget(picture("4002.png"));
    layout->addWidget(picture("4008.png"));
    layout->addSpacing(40);
    layout->addWidget(text);
    layout->addStretch(2);
    window->setCentralWidget(page);
    for (const char* icon : {"150.png", "151.png", "152.png"}) window->statusBar()->addWidget(picture(icon));
    window->statusBar()->addPermanentWidget(new QLabel("Device not exist!"));
    return window;
}

}  // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    bool text = false;
    const char* programFolder = nullptr;
    int pollMs = 0;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--text") == 0)
            text = true;
        else if (std::strcmp(argv[i], "--window-of") == 0 && i + 1 < argc)
            programFolder = argv[++i];
        else if (std::strcmp(argv[i], "--poll-ms") == 0 && i + 1 < argc)
            pollMs = std::atoi(argv[++i]);
    }
    std::unique_ptr<QWidget> window;
    if (programFolder) {
        window = ProgramWindow(app, QString::fromLocal8Bit(programFolder));
        window->resize(342, 500);
    } else {
        if (text)
            window = std::make_unique<QLabel>("Hello world!");
        else
            window = std::make_unique<QWidget>();
        window->resize(260, 500);
    }
    window->setWindowTitle("Minimal");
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
