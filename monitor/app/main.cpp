// KovraMonitor: watches the card, installs its CD's client, keeps its modems
// and dial-up entries right. Runs without a visible window.
#include "MonitorApp.h"

int main(int argc, char** argv)
{
    monitor::CKovraMonitorApp app;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    app.SetArguments(std::move(args));
    // Its windows are never shown, and watching the card needs no display:
    // without one it runs all the same (a start before the desktop's, from
    // ssh, or "-u" and "-s" from a script).
    return AfxWinMain(argc, argv, WithoutDisplay::RunHidden);
}
