// KovraMonitor.ini and the registry values the monitor reads at start.
//
// The file lies in the monitor's own folder. It is read as UTF-16LE with a
// byte-order mark (as the installation writes it) or as UTF-8 (with or without
// its mark); text is kept as UTF-8 from then on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kovra::sys {
class Registry;
}

namespace monitor {

// Longest text value (characters), and the longest ZandorCDDriver value.
constexpr std::size_t kMaxField = 259;
constexpr std::size_t kMaxZandorField = 31;
constexpr const char* kIniFileName = "KovraMonitor.ini";
constexpr const char* kClientKey = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Halcyra\\eTrova";

struct ModemConfig {
    std::string PsPortDesc;  // lower-cased
    int PsPortIndex = 0;
    std::string ModemName;
    std::string HardwareID;  // lower-cased
    std::string InstallCMD;
    int AdaptPort = 0;
    int DLsetup = 0;
    std::string DLname;
    std::string DLphone;
};

struct MonitorConfig {
    // [Service]
    std::string Name;
    int Log = 0;
    std::string LogFile;
    std::string MonitorMutex;
    std::string KovraMutex;
    std::string KovraTitle;
    std::string KovraDir;
    // [HardWare]
    std::string USB_VID_PID;     // lower-cased
    std::string SERIAL_VID_PID;  // lower-cased
    std::string USB_CLASS_GUID;
    std::string SERIAL_CLASS_GUID;
    std::string InfFile;
    int MAX_COM_PORTS = 0;
    std::string CDVolume;
    std::string DRV_PRODUCT;
    // [AUTORUN]
    std::string CDFile;
    int CDFileDelay = 0;
    int AutoRun = 0;
    std::string ZandorCDDriver;  // cut at its first ";"
    // [Modem]
    std::string MODEM_CLASS_GUID;
    std::string ModemReg;
    int COUNT = 0;
    int Elapse = 0;
    std::vector<ModemConfig> modems;

    // Drive letters whose autorun is re-enabled at start.
    std::vector<char> autorunLetters;

    // From the registry (ReadClientPaths).
    bool clientInstalled = false;
    bool mainInstalled = false;
    std::string ExePath;
    std::string ExeName;
    std::string AppDir;
    std::string AppName;
};

// File bytes to UTF-8 text: UTF-16LE with BOM FF FE, UTF-8 with or without
// BOM. False (with a reason) for UTF-16 without pairs, an odd length, a
// big-endian mark, or bytes that are not UTF-8.
bool DecodeIniBytes(std::string_view bytes, std::string* text, std::string* error);

// Fills the configuration from the ini text, in the order the keys are
// required; false at the first missing or unusable key (*error names it).
// Registry values are not touched.
bool ParseMonitorConfig(std::string_view text, MonitorConfig* config, std::string* error);

// The whole read: folder + "/KovraMonitor.ini", then ReadClientPaths.
bool ReadMonitorConfig(const std::string& folder, kovra::sys::Registry& registry, MonitorConfig* config,
                       std::string* error);

// The client's and the main program's registry values.
void ReadClientPaths(kovra::sys::Registry& registry, MonitorConfig* config);

// True for a GUID text without braces: 8-4-4-4-12 hexadecimal digits.
bool IsGuidText(std::string_view text);

// Number of UTF-16 code units of a UTF-8 text.
std::size_t Utf16Length(std::string_view text);

}  // namespace monitor
