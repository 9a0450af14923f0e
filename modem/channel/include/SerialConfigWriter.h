// Finds the card's AT ports among the present serial ports and writes
// serial.cfg naming them as the channels "primary" and "secondary".
#pragma once

#include "PortDiscovery.h"

#include <filesystem>
#include <string>
#include <vector>

class CConfig;

class SerialConfigWriter {
public:
    static constexpr const char* kDefaultCommDeviceName = "Tolvex Mobile Qel8820 VCOM";
    static constexpr std::size_t kMaxHardwareId = 260;

    SerialConfigWriter();

    // The card's hardware id: a port matches when its own hardware id, in
    // lower case, contains this text in lower case.  Empty accepts every port.
    void setHardwareId(const std::string& hardwareId) { m_hardwareId = hardwareId; }
    const std::string& hardwareId() const { return m_hardwareId; }

    // The configuration whose CommDeviceName names the card's ports (not
    // owned); without one the built-in name applies.
    void setConfig(CConfig* config) { m_config = config; }
    // Overrides the name taken from the configuration.
    void setCommDeviceName(const std::string& name)
    {
        m_commDeviceName = name;
        m_nameSet = true;
    }
    std::string commDeviceName() const;

    // Where the ports are looked for (defaults: KOVRA_SYSFS_ROOT / KOVRA_DEV_ROOT,
    // else /sys and /dev) and where the file goes (default: serial.cfg in the
    // program folder).
    void setRoots(const std::filesystem::path& sysfsRoot, const std::filesystem::path& devRoot);
    void setPath(const std::filesystem::path& path) { m_path = path; }
    const std::filesystem::path& path() const { return m_path; }

    // Step one: the card's ports, in the order found.  A port matches when the
    // comm-device name contains its (non-empty) description and its hardware
    // id contains the writer's.
    std::vector<std::string> findPorts() const;
    static std::vector<std::string> matchPorts(const std::vector<PortDevice>& ports, const std::string& commDeviceName,
                                               const std::string& hardwareId);

    // Finds the ports and writes the file whole (temporary file + rename); false when
    // the file could not be written. Either way the ports found become this run's
    // configuration (currentSerialConfigText), which the channels use.
    bool write();
    // The ports the last write found.
    const std::vector<std::string>& ports() const { return m_ports; }

private:
    std::string m_hardwareId;
    CConfig* m_config = nullptr;
    std::string m_commDeviceName;
    bool m_nameSet = false;
    bool m_rootsSet = false;
    std::filesystem::path m_sysfsRoot;
    std::filesystem::path m_devRoot;
    std::filesystem::path m_path;
    std::vector<std::string> m_ports;
};
