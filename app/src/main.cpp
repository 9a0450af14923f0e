// The main program Kovra.
#include "FrameApp.h"
#include "HostHooks.h"
#include "MainFrm.h"

#include <unistd.h>
#include <cstdio>

int main(int argc, char** argv)
{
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
