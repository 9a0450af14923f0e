// The about box and the system-information box of the main window's Help menu.
#pragma once

#include "Controls.h"
#include "Dialog.h"
#include "PhoneLine.h"

#include <boost/signals2/connection.hpp>

#include <memory>
#include <mutex>
#include <string>

class CConfig;

namespace about {

// Control ids of the two boxes.
enum : int {
    IDD_ABOUTBOX = 100,
    IDD_SYSINFO = 175,
    IDC_IMEI = 1106,
    IDC_HARDWARE = 1107,
    IDC_SOFTWARE = 1108,
    IDC_EDITION = 1109,
    IDC_ABOUT_LOGO = 1007,
    IDC_SYSINFO_LOGO = 1006,
};
constexpr UINT WM_SYSINFO_UPDATE = WM_USER + 1;
constexpr const char* kDefaultTitle = "Qel8820mgr";

// Which field of the system-information box an answer fills: the control id
// and the text to keep (everything after the first ":"; for the IMEI without
// the blanks that follow the ":"). False for other types and texts without ":".
bool SysInfoText(int type, const std::string& answer, int* controlId, std::string* text);

// Texts of the two boxes' own (per-language) resources, by name.
std::string DialogText(const std::string& name);

}  // namespace about

class CAboutDlg : public CDialog {
public:
    CAboutDlg(PhoneLine* line, CConfig* config, CWnd* parent, std::string programFolder = "");
    ~CAboutDlg() override;

    BOOL OnInitDialog() override;
    bool HasLogo() const;
    std::string GetEdition() const { return m_strEdition; }

protected:
    void BuildControls() override;

private:
    PhoneLine* m_pLine;
    CConfig* m_pConfig;
    std::string m_strFolder;
    std::string m_strImei, m_strSoftware, m_strHardware, m_strEdition;
    bool m_bImei = false, m_bSoftware = false, m_bHardware = false, m_bEdition = false;
    int m_nFilled = 0;
    CStatic m_logo;
    CStatic m_line1, m_line2, m_editionLabel;
    CStatic m_imeiLabel, m_softwareLabel, m_hardwareLabel;
    CStatic m_imei, m_software, m_hardware, m_edition;
    CButton m_ok;
};

class CSysInfoDlg : public CDialog {
public:
    CSysInfoDlg(PhoneLine* line, CConfig* config, CWnd* parent, std::string programFolder = "");
    ~CSysInfoDlg() override;

    BOOL OnInitDialog() override;
    BOOL DestroyWindow() override;
    bool HasLogo() const;
    bool IsConnected() const { return m_connection.connected(); }

protected:
    void BuildControls() override;

private:
    // What the slot and the box share; the slot keeps it alive.
    struct Shared {
        std::mutex lock;
        std::string imei, software, hardware;
        HWND hwnd = 0;  // 0 once the box has closed
    };
    void ShowTexts();

    PhoneLine* m_pLine;
    CConfig* m_pConfig;
    std::string m_strFolder;
    std::shared_ptr<Shared> m_shared;
    boost::signals2::connection m_connection;
    CStatic m_logo;
    CStatic m_imeiLabel, m_softwareLabel, m_hardwareLabel;
    CStatic m_imei, m_software, m_hardware;
    CButton m_ok;
};

// Installs both boxes into the main window (the program's main() calls it).
void RegisterAboutBoxes();
