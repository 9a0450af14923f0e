// The real device bring-up: the presence search over the present serial
// ports, the serial.cfg writer and the phone server.
#include "Config.h"
#include "DeviceBringUp.h"
#include "FrameApp.h"
#include "PhoneServer.h"
#include "PortDiscovery.h"
#include "SerialConfigWriter.h"

namespace {

// The device name searched for when there is no application or configuration.
constexpr const char* kDefaultDeviceName = "TolvexMobile Wireless Device";

}  // namespace

std::unique_ptr<CDeviceBringUp> MakeDeviceBringUp()
{
    DeviceBringUp::Hooks hooks;
    // Present means some port's description matches the configured physical device name; an empty
    // result from findPortByDescription counts as absent.
    hooks.presence = [] {
        CFrameApp* app = CFrameApp::Current();
        std::string name = app && app->m_pConfig ? app->m_pConfig->GetPhysicDeviceName() : std::string(kDefaultDeviceName);
        return !PortDiscovery::findPortByDescription(name).empty();
    };
    // Without a configuration the writer still writes, with no config or hardware id set.
    hooks.writeSerialConfig = [] {
        CFrameApp* app = CFrameApp::Current();
        SerialConfigWriter writer;
        if (app && app->m_pConfig) {
            writer.setConfig(app->m_pConfig);
            writer.setHardwareId(app->m_pConfig->GetHardwareID());
        }
        writer.write();
    };
    // The server comes from PhoneServer::instance.
    hooks.createServer = [] { return PhoneServer::instance(); };
    // A null server yields a null line instead of a call through it.
    hooks.lineOf = [](PhoneServer* server, const std::string& name) { return server ? server->line(name) : nullptr; };
    return std::make_unique<DeviceBringUp>(std::move(hooks));
}
