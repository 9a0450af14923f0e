// The main program Kovra.
#include "App.h"
#include "FrameApp.h"
#include "HostHooks.h"
#include "MainFrm.h"

#include <unistd.h>
#include <cstdio>

int main(int argc, char** argv)
{
    // Without a display there is no window to show: the program says so and
    // ends before its application object reads the settings and begins the
    // start (and long before the card, the single-instance lock, the device
    // monitor or the service manager's ready notice). A display given on
    // its command line is passed on to the programs it starts.
    CFrameApp::LoadNoDisplayTexts();
    if (!AfxCheckDisplay(argc, argv)) return kExitNoDisplay;
    // The application object comes first: it installs the crash handler.
    CFrameApp app;
    RegisterDeviceBringUp();
    RegisterAboutBoxes();
    int rc = AfxWinMain(argc, argv);
    if (app.m_crashHandler.WorkerFaulted()) {
        // A thread faulted and stays parked: the application's exit has run;
        // end here rather than in destructors that might wait for that thread.
        std::fflush(nullptr);
        _exit(CLUMOCrashHandler::kWorkerFaultExitCode);
    }
    return rc;
}
