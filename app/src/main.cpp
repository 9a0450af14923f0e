// The main program Kovra.
#include "DeviceBringUp.h"
#include "FrameApp.h"
#include "MainFrm.h"

int main(int argc, char** argv)
{
    // The application object comes first: it installs the crash handler.
    CFrameApp app;
    CMainFrame::SetBringUpFactory([] { return MakeDeviceBringUp(); });
    int rc = AfxWinMain(argc, argv);
    if (app.m_crashHandler.WorkerFaulted())
        return CLUMOCrashHandler::kWorkerFaultExitCode;
    return rc;
}
