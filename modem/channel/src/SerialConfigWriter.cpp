/*
 * Chooses the tty ports whose description is contained in the communication device name and whose
 * hardware id contains the wanted id. It formats them as a multi serial.cfg and publishes that
 * text in memory before writing the file. The device name comes from an explicit setting, then the
 * held config, then the default. The sysfs and dev roots come from setRoots, or otherwise from the
 * environment defaults.
 */
#include "SerialConfigWriter.h"

#include "AtText.h"
#include "Config.h"
#include "SerialConfig.h"
#include "SerialConfigFile.h"
#include "Trace.h"

#include <algorithm>
#include <fstream>

SerialConfigWriter::SerialConfigWriter() : m_path(defaultSerialConfigPath()) {}

// An explicitly set name wins over the config, and the config wins over the built-in default.
std::string SerialConfigWriter::commDeviceName() const
{
    if (m_nameSet) return m_commDeviceName;
    if (m_config) return m_config->GetCommDeviceName();
    return kDefaultCommDeviceName;
}

void SerialConfigWriter::setRoots(const std::filesystem::path& sysfsRoot, const std::filesystem::path& devRoot)
{
    m_sysfsRoot = sysfsRoot;
    m_devRoot = devRoot;
    m_rootsSet = true;
}

// Ports keep the natural name order that presentPorts returns, so the first match becomes primary.
// The wanted id is cut to kMaxHardwareId characters and compared in lower case; an empty wanted id
// matches every hardware id.
std::vector<std::string> SerialConfigWriter::matchPorts(const std::vector<PortDevice>& ports,
                                                        const std::string& commDeviceName,
                                                        const std::string& hardwareId)
{
    const std::string wanted = attext::toLower(hardwareId.substr(0, kMaxHardwareId));
    std::vector<std::string> found;
    for (const PortDevice& port : ports) {
        // An empty description would be "contained" in every name.
        if (port.description.empty() || commDeviceName.find(port.description) == std::string::npos) continue;
        if (attext::toLower(port.hardwareId).find(wanted) == std::string::npos) continue;
        // serial.cfg separates its words by white space: a name holding any
        // (or a control character) cannot be written without breaking the file.
        if (port.portName.empty() || std::any_of(port.portName.begin(), port.portName.end(),
                                                 [](unsigned char c) { return c <= 0x20 || c == 0x7F; })) {
            Trace("serial.cfg: port name \"%s\" cannot be written; port skipped\n", port.portName.c_str());
            continue;
        }
        found.push_back(port.portName);
    }
    return found;
}

std::vector<std::string> SerialConfigWriter::findPorts() const
{
    const std::vector<PortDevice> present =
        m_rootsSet ? PortDiscovery::presentPorts(m_sysfsRoot, m_devRoot) : PortDiscovery::presentPorts();
    return matchPorts(present, commDeviceName(), m_hardwareId);
}

bool SerialConfigWriter::write()
{
    // The matched ports are kept in m_ports for the messages below.
    m_ports = findPorts();
    const std::string text = formatSerialConfig(m_ports);
    // The channels use what was just found, whether or not the file can be written.
    setCurrentSerialConfigText(m_path.string(), text);

    std::string error;
    // With no matching port the file still gets written with the multi header and count 2 but no
    // records, and parseSerialConfig rejects that for lack of a first record.
    if (!writeSerialConfigFile(m_path.string(), text, error)) {
        Trace("%s\n", error.c_str());
        TraceOutput("Write serial.cfg Error!\n");
        return false;
    }
    TraceOutput("Write serial.cfg: multi com Port2\n");
    if (m_ports.size() >= 2)
        TraceOutput("Write config successful\n");
    else if (m_ports.size() == 1)
        TraceOutput("the second com port can't be found\n");
    return true;
}
