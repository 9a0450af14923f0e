// Installs the device bring-up into the main window.
#include "DeviceInitThread.h"

#include "FrameApp.h"
#include "HostHooks.h"
#include "KovraStrings.h"
#include "MainFrm.h"
#include "Nimbrel.h"
#include "SerialPort.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

namespace {

// The bring-up of one main window.
class CFrameBringUp : public CDeviceBringUp, public IBringUpTarget {
public:
    using LineOf = std::function<PhoneLine*(PhoneServer*, const std::string&)>;
    // Given settings are used as they are. Without them, Start reads the settings from the
    // application's configuration and applies the environment overrides.
    CFrameBringUp(std::optional<CDeviceInitThread::Settings> settings, CDeviceInitThread::Steps steps, LineOf lineOf)
        : m_settings(std::move(settings)), m_steps(std::move(steps)), m_lineOf(std::move(lineOf))
    {}

    void Start(CMainFrame* frame) override
    {
        // Starts at most once; a null frame or a second call does nothing.
        if (!frame || m_pThread) return;
        m_pFrame = frame;
        m_hWnd = frame->m_hWnd;
        // A port of the card that cannot be opened is named to the user with
        // the reason, once for each port and reason; the opens go on trying.
        auto told = std::make_shared<Told>();
        // The handler is installed process-wide and may run on any thread that opens a port. It
        // removes duplicates under Told's mutex and leaves the message box to the window's thread.
        // Because each text includes the port and the reason, each pair is shown once; errors
        // without a message are never shown.
        SerialPort::setOpenFailureHandler([told, hwnd = m_hWnd](const std::string& port, int error) {
            const std::string text = CDeviceInitThread::PortOpenMessage(port, error);
            {
                std::lock_guard<std::mutex> lock(told->mutex);
                if (text.empty() || !told->texts.insert(text).second) return;
            }
            ::PostCall(hwnd, [hwnd, text] {
                // If the window has gone by then, the box is shown without an owner.
                G_MessageBox(::IsWindow(hwnd) ? hwnd : 0, text, kovra::res::LoadString("app.port.caption"),
                             MB_OK | MB_ICONWARNING);
            });
        });
        // Explicit settings skip the environment overrides and the default trace.
        if (m_settings) {
            m_pThread = std::make_unique<CDeviceInitThread>(*m_settings, m_steps);
            m_pThread->Start(this);
            return;
        }
        CFrameApp* app = CFrameApp::Current();
        CDeviceInitThread::Settings settings = CDeviceInitThread::SettingsFromConfig(app ? app->m_pConfig : nullptr);
        // Scripted runs and tests shorten the wait for an absent card.
        if (const char* ms = std::getenv("KOVRA_BRINGUP_INTERVAL_MS"); ms && *ms)
            settings.interval = std::chrono::milliseconds(std::atoi(ms));
        if (const char* n = std::getenv("KOVRA_BRINGUP_ATTEMPTS"); n && *n) settings.attempts = std::atoi(n);
        CDeviceInitThread::Steps steps = m_steps;
        if (!steps.trace) steps.trace = [](const std::string& text) { KovraTrace(text); };
        m_pThread = std::make_unique<CDeviceInitThread>(settings, steps);
        m_pThread->Start(this);
    }
    void Stop() override
    {
        // The thread is joined before the handler is removed. Without a thread, the handler is
        // left as it is.
        if (m_pThread) {
            m_pThread->Stop();
            SerialPort::setOpenFailureHandler({});
        }
    }
    ~CFrameBringUp() override { Stop(); }

    // These target methods are called from the bring-up thread.
    void SetDeviceExist(int exist) override { m_pFrame->SetDeviceExist(exist); }
    std::mutex& GetCritSec() override { return m_pFrame->GetCritSec(); }
    void SetPhoneServer(PhoneServer* server) override
    {
        if (!m_lineOf) {
            m_pFrame->SetPhoneServer(server);
            return;
        }
        LineOf lineOf = m_lineOf;
        // Binds the server into the lookup, so that the frame only has to give a line's name.
        m_pFrame->SetPhoneServer(server, [server, lineOf](const std::string& name) { return lineOf(server, name); });
    }
    bool WindowExists() const override { return ::IsWindow(m_hWnd); }
    void Post(UINT message, WPARAM wParam, LPARAM lParam) override { ::PostMessage(m_hWnd, message, wParam, lParam); }
    void PostInOrder(const std::vector<Message>& messages) override
    {
        // One task on the window's thread hands them over in turn.
        const HWND hwnd = m_hWnd;
        ::PostCall(hwnd, [hwnd, messages] {
            for (const Message& m : messages) ::SendMessage(hwnd, m.message, m.wParam, m.lParam);
        });
    }

private:
    std::optional<CDeviceInitThread::Settings> m_settings;
    CDeviceInitThread::Steps m_steps;
    LineOf m_lineOf;
    CMainFrame* m_pFrame = nullptr;
    HWND m_hWnd = 0;
    std::unique_ptr<CDeviceInitThread> m_pThread;
    // The port messages already shown.
    struct Told {
        std::mutex mutex;
        std::set<std::string> texts;
    };
};

}  // namespace

std::unique_ptr<CDeviceBringUp> MakeFrameBringUp(std::optional<CDeviceInitThread::Settings> settings,
                                                 CDeviceInitThread::Steps steps,
                                                 std::function<PhoneLine*(PhoneServer*, const std::string&)> lineOf)
{
    return std::make_unique<CFrameBringUp>(std::move(settings), std::move(steps), std::move(lineOf));
}

void RegisterDeviceBringUp()
{
    // Each main window gets a fresh bring-up with the default settings and steps.
    CMainFrame::SetBringUpFactory([] { return MakeFrameBringUp(); });
}
