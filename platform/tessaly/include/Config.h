#pragma once
// Program settings in Config.ini.
//
// Every getter reads the current file (reloaded when it changed on disk, so
// several CConfig objects on one file agree); every setter writes the file at
// once (temporary file + rename) and returns 1 on success, 0 on failure.
// Comments and keys this class does not know are kept. A file that cannot be
// parsed is reported (IsValid() false, trace) and never overwritten: getters
// then give the defaults and setters fail. Thread-safe.
//
// Layout (sections and keys):
//   [Application] AppTitle, AppMutexName, SoftwareEdition, UeEdition,
//                 InterfaceEdition, AboutBoxLogoFile, SysInfoLogoFile,
//                 SkinStyleID, StartupPin
//   [Frame]       Left, Top, Right, Bottom
//   [Device]      PhysicDeviceName, CommDeviceName, HardwareID, DSTMCount,
//                 LaunchIsSupportHSDPA, ModeType, AllowRemoteSimPorts,
//                 LateAnswerWaitMs
//   [Update]      UpdateURL, IsCheckUpdate
//   [Dialup]      DialConnectionName, NeedRedial, RedialDelay, MaxRedialTimes,
//                 EnableLongestTime, LongestTime, EnableMonthWarning,
//                 MonthWarningType, MonthWarningNum, MonthWarningTime,
//                 LastConnectMonth, PppdPath, PeersFolder, RunFolder, SysfsRoot
//   [SMSConfig]   ServiceType, NeedReport, ReplyPath, StorePos, ValidPeriod
//   [OperationConfig] Count; [OperationConfig1] .. [OperationConfigN]:
//                 Priority, ServiceType, UpRate, DownRate, APN, PDPType,
//                 PDPAddress, Mode

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "LumoConfig.h"

class CConfig {
public:
    enum EConfigType { CONFIG_TYPE_INI = 0 };

    CConfig(EConfigType type, const std::string& path);
    ~CConfig();
    CConfig(const CConfig&) = delete;
    CConfig& operator=(const CConfig&) = delete;

    const std::string& GetPath() const { return path_; }
    // False when the file exists but could not be read or parsed.
    bool IsValid() const;
    // Why the file is not valid ("" when it is).
    std::string GetLoadError() const;

    // [Application]
    std::string GetAppTitle();  // "Kovra"
    int SetAppTitle(const std::string& v);
    std::string GetAppMutexName();  // "Global\\TOLVEX.Qel8810.KOVRA"
    int SetAppMutexName(const std::string& v);
    std::string GetSoftwareEdition();  // "1.00.00"
    int SetSoftwareEdition(const std::string& v);
    std::string GetUeEdition();  // "1.00.00"
    int SetUeEdition(const std::string& v);
    std::string GetInterfaceEdition();  // "1.00.00"
    int SetInterfaceEdition(const std::string& v);
    std::string GetAboutBoxLogoFile();  // "res/about.bmp"
    int SetAboutBoxLogoFile(const std::string& v);
    std::string GetSysInfoLogoFile();  // "res/sysinfo.bmp"
    int SetSysInfoLogoFile(const std::string& v);
    int GetSkinStyleID();  // 0 (0 Vu5, 1 iTunes, other: no skin)
    int SetSkinStyleID(int v);
    int GetStartupPin();  // 0 (1: the PIN lock was switched on in the options)
    int SetStartupPin(bool v);

    // [Frame] main window rectangle; 0 until stored
    int GetFrameClientRectLeft();
    int SetFrameClientRectLeft(int v);
    int GetFrameClientRectTop();
    int SetFrameClientRectTop(int v);
    int GetFrameClientRectRight();
    int SetFrameClientRectRight(int v);
    int GetFrameClientRectBottom();
    int SetFrameClientRectBottom(int v);

    // [Device]
    std::string GetPhysicDeviceName();  // "TolvexMobile Wireless Device"
    int SetPhysicDeviceName(const std::string& v);
    std::string GetCommDeviceName();  // "Tolvex Mobile Qel8820 VCOM"
    int SetCommDeviceName(const std::string& v);
    std::string GetHardwareID();  // ""
    int SetHardwareID(const std::string& v);
    int GetDSTMCount();  // 3
    int SetDSTMCount(int v);
    int GetLaunchIsSupportHSDPA();  // 1
    int SetLaunchIsSupportHSDPA(int v);
    int GetModeType();  // 2 (dual mode)
    int SetModeType(int v);
    // 1 lets serial.cfg's "sim:" channels reach hosts other than loopback addresses.
    int GetAllowRemoteSimPorts();  // 0
    int SetAllowRemoteSimPorts(int v);
    // How long the AT engines wait for the late answer of a timed-out command before
    // they get back in step with the card (milliseconds; the engine keeps it within
    // 100 to 60000).
    int GetLateAnswerWaitMs();  // 5000
    int SetLateAnswerWaitMs(int v);

    // [Update]
    std::string GetUpdateURL();  // ""
    int SetUpdateURL(const std::string& v);
    int GetIsCheckUpdate();  // 1
    int SetIsCheckUpdate(int v);

    // [Dialup]
    std::string GetDialConnectionName();  // "Qel8820 TD-SCDMA"
    int SetDialConnectionName(const std::string& v);
    int GetNeedRedial();  // 0
    int SetNeedRedial(int v);
    int GetRedialDelay();  // 5 (seconds)
    int SetRedialDelay(int v);
    int GetMaxRedialTimes();  // 2
    int SetMaxRedialTimes(int v);
    int GetEnableLongestTime();  // 0
    int SetEnableLongestTime(int v);
    int GetLongestTime();  // 16 (half hours)
    int SetLongestTime(int v);
    int GetEnableMonthWarning();  // 0
    int SetEnableMonthWarning(int v);
    int GetMonthWarningType();  // 0 (0 traffic, else time)
    int SetMonthWarningType(int v);
    int GetMonthWarningNum();  // 5120 (MB)
    int SetMonthWarningNum(int v);
    int GetMonthWarningTime();  // 100 (hours)
    int SetMonthWarningTime(int v);
    int GetLastConnectMonth();  // 0 (year * 100 + month)
    int SetLastConnectMonth(int v);
    // pppd and the files around it (Linux dial-up).
    std::string GetPppdPath();  // "/usr/sbin/pppd"
    int SetPppdPath(const std::string& v);
    std::string GetPeersFolder();  // "/etc/ppp/peers"
    int SetPeersFolder(const std::string& v);
    std::string GetRunFolder();  // "/var/run" (pppd's ppp-<linkname>.pid files)
    int SetRunFolder(const std::string& v);
    std::string GetSysfsRoot();  // "/sys"
    int SetSysfsRoot(const std::string& v);

    // [SMSConfig]
    int GetServiceType();  // 1 (1 CS, else PS)
    int SetServiceType(int v);
    int GetNeedReport();  // 0
    int SetNeedReport(int v);
    int GetReplyPath();  // 0
    int SetReplyPath(int v);
    int GetStorePos();  // 0
    int SetStorePos(int v);
    int GetValidPeriod();  // 255
    int SetValidPeriod(int v);

    // Dial profiles, in stored order.
    std::vector<LumoConfig::TOperationConfig> GetOperationConfig();
    // Replaces the whole list; 1 on success, 0 on failure (texts with CR or LF are refused).
    int SetOperationConfig(const std::vector<LumoConfig::TOperationConfig>& list);

    // Generic access for settings without a named pair.
    std::string GetString(const std::string& section, const std::string& key, const std::string& def);
    int SetString(const std::string& section, const std::string& key, const std::string& value);
    int GetInt(const std::string& section, const std::string& key, int def);
    int SetInt(const std::string& section, const std::string& key, int value);

private:
    struct Impl;
    std::string path_;
    std::unique_ptr<Impl> impl_;
};
