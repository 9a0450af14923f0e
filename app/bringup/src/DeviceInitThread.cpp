#include "DeviceInitThread.h"

#include "Config.h"
#include "KovraMessages.h"
#include "KovraStrings.h"
#include "PhoneServer.h"
#include "PortDiscovery.h"
#include "SerialConfigWriter.h"
#include "SerialIODeviceMultiplexer.h"
#include "SerialPort.h"
#include "Trace.h"

#include <pthread.h>
#include <cerrno>
#include <cstring>

CDeviceInitThread::Settings CDeviceInitThread::SettingsFromConfig(CConfig* config)
{
    Settings settings;
    settings.config = config;
    if (config) {
        settings.description = config->GetPhysicDeviceName();
        settings.hardwareId = config->GetHardwareID();
    }
    return settings;
}

std::string CDeviceInitThread::PortOpenMessage(const std::string& port, int error)
{
    const char* kind = nullptr;
    switch (error) {
    case EACCES:
    case EPERM: kind = "app.port.permission"; break;
    case EBUSY:
    case EWOULDBLOCK: kind = "app.port.busy"; break;
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case EIO: kind = "app.port.gone"; break;
    default: return {};
    }
    return kovra::res::FormatStringText(kovra::res::LoadString(kind), port);
}

CDeviceInitThread::CDeviceInitThread(Settings settings, Steps steps)
    : m_settings(std::move(settings)), m_steps(std::move(steps))
{
    if (!m_steps.queryComport)
        m_steps.queryComport = [](const std::string& description) {
            return PortDiscovery::findPortByDescription(description);
        };
    if (!m_steps.writeSerialConfig)
        m_steps.writeSerialConfig = [config = m_settings.config](const std::string& hardwareId) {
            SerialConfigWriter writer;
            writer.setConfig(config);
            writer.setHardwareId(hardwareId);
            writer.write();
        };
    if (!m_steps.createServer) m_steps.createServer = [] { return PhoneServer::instance(); };
    if (!m_steps.probePorts) m_steps.probePorts = [](std::string* port) { return probeModemChannels(port); };
}

CDeviceInitThread::~CDeviceInitThread() { Stop(); }

void CDeviceInitThread::Start(IBringUpTarget* target)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!target || m_thread.joinable() || m_bStop) return;
    m_pTarget = target;
    m_thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "kovra-bringup");
        Run();
    });
}

void CDeviceInitThread::Stop()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_bStop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) {
        // A port of serial.cfg that does not come is not waited for: its open
        // retries end at once while the thread is joined.
        const bool running = !m_bFinished.load();
        if (running) SerialPort::setOpensCancelled(true);
        m_thread.join();
        if (running) SerialPort::setOpensCancelled(false);
    }
}

bool CDeviceInitThread::Stopped() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bStop;
}

bool CDeviceInitThread::Sleep()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return !m_wake.wait_for(lock, m_settings.interval, [this] { return m_bStop; });
}

void CDeviceInitThread::Trace(const std::string& text)
{
    if (m_steps.trace)
        m_steps.trace(text);
    else
        TraceOutput(text);
}

int CDeviceInitThread::IsPhoneAvailable()
{
    Trace("&&&& is phone available : ");
    int found = m_steps.queryComport(m_settings.description).empty() ? 0 : 1;
    if (m_pTarget) m_pTarget->SetDeviceExist(found);
    Trace(std::to_string(found) + "\n");
    return found;
}

int CDeviceInitThread::EnumDeviceExist()
{
    for (int attempt = 0; attempt < m_settings.attempts; ++attempt) {
        if (!Sleep()) return -1;
        if (IsPhoneAvailable()) return 1;
    }
    return Stopped() ? -1 : 0;
}

int CDeviceInitThread::InitServer(int found)
{
    // The search that decides: the server exists exactly when the flag says so.
    int present = IsPhoneAvailable();
    if (found != present)
        Trace(present ? "&&&& card found at the second search\n" : "&&&& card gone at the second search\n");
    std::string closing = "frame post app start msg!";
    if (present) {
        Trace("&&& Qt Initialize!\n");
        PhoneServer* server = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_pTarget->GetCritSec());
            server = m_steps.createServer();
            if (server) m_pTarget->SetPhoneServer(server);
        }
        if (server) {
            Trace("&&& Qt Initialize Succeed!\n");
            closing = "app started!";
        } else {
            present = 0;
        }
    }
    m_pTarget->SetDeviceExist(present);
    // The status goes with the start: on WM_APP_START the launch plug-in starts
    // the card, and what the card then says (a PIN it asks for, its network) goes
    // to the status bar after the bring-up's last word, never before it.
    std::vector<IBringUpTarget::Message> messages;
    if (m_pTarget->WindowExists()) {
        messages.push_back({WM_APP_START, 0, 0});
        messages.push_back({WM_APP_SHOW, static_cast<WPARAM>(present), 0});
    }
    messages.push_back({WM_DEVICE_STATUS, 0, present ? 2 : 0});
    m_pTarget->PostInOrder(messages);
    Trace(closing + "\n");
    return present;
}

int CDeviceInitThread::WaitForPorts()
{
    std::string port;
    int error = m_steps.probePorts(&port);
    if (error == 0) return 1;
    LPARAM status = -1;
    int told = 0;
    int goneRounds = 0;
    for (;;) {
        const bool gone = error == ENOENT || error == ENODEV || error == ENXIO;
        if (error != told) {
            Trace("&&&& " + port + " does not open (" + std::strerror(error) + "); the card is started once it does\n");
            told = error;
        }
        if (const LPARAM now = gone ? 0 : 1; now != status) {
            m_pTarget->Post(WM_DEVICE_STATUS, 0, now);
            status = now;
        }
        if (!Sleep()) return -1;
        if (gone) {
            // Ports that went are given one interval to come back with the
            // card (a reset of the card, its nodes made anew), perhaps under
            // other names. A card that is away then, or whose ports stay away
            // as long as the wait for a card lasts, is not waited for: the
            // start goes on without it.
            if (!IsPhoneAvailable() || ++goneRounds >= m_settings.attempts) {
                Trace("&&&& the card's ports are gone; the start goes on without them\n");
                return 0;
            }
            m_steps.writeSerialConfig(m_settings.hardwareId);
        } else {
            goneRounds = 0;
        }
        error = m_steps.probePorts(&port);
        if (error == 0) {
            Trace("&&&& the card's ports open\n");
            return 1;
        }
    }
}

void CDeviceInitThread::Run()
{
    int found = EnumDeviceExist();
    if (found >= 0) {
        m_steps.writeSerialConfig(m_settings.hardwareId);
        // Ports that refuse access are waited for; ports that are gone leave
        // the decision to the search that creates the server.
        if (found && WaitForPorts() < 0) found = -1;
        if (found >= 0 && !Stopped()) InitServer(found);
    }
    m_bFinished = true;
}
