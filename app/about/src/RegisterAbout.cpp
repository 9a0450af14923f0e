// Installs the about box and the system-information box into the main window.
#include "AboutDlg.h"

#include "FrameApp.h"
#include "HostHooks.h"
#include "MainFrm.h"

void RegisterAboutBoxes()
{
    // Each handler builds its box on the stack and runs it modally, so the box and its line
    // connection end when DoModal returns. Without a current application, no configuration is
    // passed and the program folder is used.
    CMainFrame::SetAboutHandler([](CMainFrame* frame) {
        CFrameApp* app = CFrameApp::Current();
        CAboutDlg dlg(frame->GetPhoneLine(""), app ? app->m_pConfig : nullptr, frame,
                      app ? app->GetProgramFolder() : std::string());
        dlg.DoModal();
    });
    CMainFrame::SetSystemInfoHandler([](CMainFrame* frame) {
        CFrameApp* app = CFrameApp::Current();
        CSysInfoDlg dlg(frame->GetPhoneLine(""), app ? app->m_pConfig : nullptr, frame,
                        app ? app->GetProgramFolder() : std::string());
        dlg.DoModal();
    });
}
