// Installs the device bring-up into the main window.
#include "DeviceInitThread.h"

#include "FrameApp.h"
#include "HostHooks.h"
#include "MainFrm.h"

#include <cstdlib>
#include <memory>

namespace {

// The bring-up of one main window.
class CFrameBringUp : public CDeviceBringUp, public IBringUpTarget {
public:
    void Start(CMainFrame* frame) override
    {
        if (!frame || m_pThread)
            return;
        m_pFrame = frame;
        m_hWnd = frame->m_hWnd;
        CFrameApp* app = CFrameApp::Current();
        CDeviceInitThread::Settings settings =
            CDeviceInitThread::SettingsFromConfig(app ? app->m_pConfig : nullptr);
        // Scripted runs and tests shorten the wait for an absent card.
        if (const char* ms = std::getenv("KOVRA_BRINGUP_INTERVAL_MS"); ms && *ms)
            settings.interval = std::chrono::milliseconds(std::atoi(ms));
        if (const char* n = std::getenv("KOVRA_BRINGUP_ATTEMPTS"); n && *n)
            settings.attempts = std::atoi(n);
        CDeviceInitThread::Steps steps;
        steps.trace = [](const std::string& text) { KovraTrace(text); };
        m_pThread = std::make_unique<CDeviceInitThread>(settings, steps);
        m_pThread->Start(this);
    }
    void Stop() override
    {
        if (m_pThread)
            m_pThread->Stop();
    }
    ~CFrameBringUp() override { Stop(); }

    void SetDeviceExist(int exist) override { m_pFrame->SetDeviceExist(exist); }
    std::mutex& GetCritSec() override { return m_pFrame->GetCritSec(); }
    void SetPhoneServer(PhoneServer* server) override { m_pFrame->SetPhoneServer(server); }
    bool WindowExists() const override { return ::IsWindow(m_hWnd); }
    void Post(UINT message, WPARAM wParam, LPARAM lParam) override { ::PostMessage(m_hWnd, message, wParam, lParam); }

private:
    CMainFrame* m_pFrame = nullptr;
    HWND m_hWnd = 0;
    std::unique_ptr<CDeviceInitThread> m_pThread;
};

}  // namespace

void RegisterDeviceBringUp()
{
    CMainFrame::SetBringUpFactory([] { return std::make_unique<CFrameBringUp>(); });
}
