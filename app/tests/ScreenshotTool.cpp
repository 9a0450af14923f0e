// Starts the main window from a program folder and saves pictures of it:
//   kovra_screenshot <program folder> <output prefix>
//   kovra_screenshot help <page.html> <out.png>
// writes <prefix>-launch.png (launch page), <prefix>-tabs.png (after the
// bring-up found no card: tabs, toolbar and "Device not exist!") and
// <prefix>-screen.png (the whole screen then: where the window was placed).
#include "DeviceInitThread.h"
#include "FrameApp.h"
#include "MainFrm.h"

#include <QTextBrowser>
#include <QUrl>

#include <cstdio>
#include <string>

// kovra_screenshot help <page.html> <out.png>: a picture of a help page.
static int HelpPicture(const std::string& page, const std::string& out)
{
    EnsureGuiApplication();
    QTextBrowser browser;
    browser.setSearchPaths({QString::fromStdString(page.substr(0, page.find_last_of('/')))});
    browser.setSource(QUrl::fromLocalFile(QString::fromStdString(page)));
    browser.resize(640, 720);
    browser.show();
    PumpMessagesUntil([] { return false; }, 300);
    return browser.grab().save(QString::fromStdString(out), "PNG") ? 0 : 1;
}

int main(int argc, char** argv)
{
    if (argc == 4 && std::string(argv[1]) == "help") return HelpPicture(argv[2], argv[3]);
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <program folder> <output prefix>\n", argv[0]);
        return 2;
    }
    CFrameApp app(argv[1]);
    app.SetMonitorStarter([] { return -2; });
    CMainFrame::SetBringUpFactory([] {
        CDeviceInitThread::Settings settings;
        settings.interval = std::chrono::milliseconds(300);
        CDeviceInitThread::Steps steps;
        steps.queryComport = [](const std::string&) { return std::string(); };
        steps.writeSerialConfig = [](const std::string&) {};
        return MakeFrameBringUp(settings, steps);
    });
    EnsureGuiApplication();
    if (!app.InitInstance()) return 1;
    CMainFrame* frame = app.GetMainFrame();
    PumpMessagesUntil([] { return false; }, 500);
    std::string prefix = argv[2];
    bool ok = SaveWindowImage(frame->m_hWnd, prefix + "-launch.png");
    PumpMessagesUntil([frame] { return frame->GetToolbar() != nullptr && !frame->GetStatusText().empty(); }, 10000);
    frame->SendMessage(WM_SIGNAL_CHANGE, 2, 40);
    frame->SendMessage(WM_SMS_NEW_MESSAGE, 0, 1);
    PumpMessagesUntil([] { return false; }, 500);
    // What the program's loop does each time it waits: the buttons follow
    // their commands (this tool's pumping never waits).
    frame->GetToolbar()->UpdateButtons();
    PumpMessages();
    ok = SaveWindowImage(frame->m_hWnd, prefix + "-tabs.png") && ok;
    ok = SaveScreenImage(prefix + "-screen.png") && ok;
    frame->SendMessage(WM_COMMAND, ID_START_EXIT);
    PumpMessages();
    app.ExitInstance();
    return ok ? 0 : 1;
}
