// Starts the main window from a program folder and saves pictures of it:
//   kovra_screenshot <program folder> <output prefix>
// writes <prefix>-launch.png (launch page) and <prefix>-tabs.png (after the
// bring-up found no card: tabs, toolbar and "Device not exist!").
#include "DeviceBringUp.h"
#include "FrameApp.h"
#include "MainFrm.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <program folder> <output prefix>\n", argv[0]);
        return 2;
    }
    CFrameApp app(argv[1]);
    app.SetMonitorStarter([] { return -2; });
    CMainFrame::SetBringUpFactory([] {
        DeviceBringUp::Hooks hooks;
        hooks.presence = [] { return false; };
        hooks.interval = std::chrono::milliseconds(300);
        return std::make_unique<DeviceBringUp>(hooks);
    });
    EnsureGuiApplication();
    if (!app.InitInstance())
        return 1;
    CMainFrame* frame = app.GetMainFrame();
    PumpMessagesUntil([] { return false; }, 500);
    std::string prefix = argv[2];
    bool ok = SaveWindowImage(frame->m_hWnd, prefix + "-launch.png");
    PumpMessagesUntil([frame] { return frame->GetToolbar() != nullptr && !frame->GetStatusText().empty(); }, 10000);
    frame->SendMessage(WM_SIGNAL_CHANGE, 2, 40);
    frame->SendMessage(WM_SMS_NEW_MESSAGE, 0, 1);
    PumpMessagesUntil([] { return false; }, 500);
    ok = SaveWindowImage(frame->m_hWnd, prefix + "-tabs.png") && ok;
    frame->SendMessage(WM_COMMAND, ID_START_EXIT);
    PumpMessages();
    app.ExitInstance();
    return ok ? 0 : 1;
}
