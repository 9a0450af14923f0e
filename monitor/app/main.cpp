// KovraMonitor: watches the card, installs its CD's client, keeps its modems
// and dial-up entries right. Runs without a visible window.
#include "MonitorApp.h"

int main(int argc, char** argv)
{
    monitor::CKovraMonitorApp app;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    app.SetArguments(std::move(args));
    return AfxWinMain(argc, argv);
}
