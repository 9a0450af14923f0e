/*
 * Builds two modal boxes over a phone line and the configuration. The about box reads its edition,
 * logo and caption from the configuration once in OnInitDialog and asks the card nothing. The
 * system-information box connects to the line's query results in its constructor and sends three
 * queries in OnInitDialog. The slot, which runs on whichever thread emits, stores each kept answer
 * in the Shared block under its mutex and posts WM_SYSINFO_UPDATE; ShowTexts then copies the texts
 * into the fields on the window's thread. Setting Shared::hwnd to 0 on close makes later answers
 * stop before they touch the box.
 */
#include "AboutDlg.h"

#include "App.h"
#include "Config.h"
#include "KovraStrings.h"

#include <map>

namespace about {

// Picks the field from the query type, then keeps the text after the first colon. The outputs are
// written only on success. Example: "+CGSN:   8612" has its colon at 5, which leaves "   8612";
// the IMEI branch then skips 3 blanks, giving "8612". A RevisionId answer "+CGMR: V1.2.3" keeps
// its leading blank: " V1.2.3".
bool SysInfoText(int type, const std::string& answer, int* controlId, std::string* text)
{
    int id = 0;
    switch (type) {
    case PhoneLine::RevisionId: id = IDC_SOFTWARE; break;
    case PhoneLine::SerialNumber: id = IDC_IMEI; break;
    case PhoneLine::HardwareVersion: id = IDC_HARDWARE; break;
    default: return false;
    }
    // Only the first colon splits, so "^HVER: HW:2" keeps " HW:2".
    std::size_t colon = answer.find(':');
    if (colon == std::string::npos) return false;
    std::string kept = answer.substr(colon + 1);
    if (id == IDC_IMEI) {
        // The digits start after the blanks; an IMEI without a blank keeps its first digit.
        std::size_t first = kept.find_first_not_of(" \t");
        // An IMEI answer made only of blanks becomes empty.
        kept = first == std::string::npos ? std::string() : kept.substr(first);
    }
    *controlId = id;
    *text = kept;
    return true;
}

// The table is built once on first use, but the language is checked on every call, so a box built
// after a language switch gets the new texts. A name that is not in the table gives an empty
// string.
std::string DialogText(const std::string& name)
{
    static const std::map<std::string, std::pair<const char*, const char*>> table = {
        {"sysinfo.caption", {"System Info", "系统信息"}},
        {"imei.label", {"IMEI: ", "IMEI: "}},
        {"software.label", {"software version: ", "软件版本: "}},
        {"hardware.label", {"hardware version: ", "硬件版本: "}},
        {"edition.label", {"Kovra Version: ", "Kovra 版本: "}},
        {"maker.line1", {"Kovra data card manager", "Kovra 数据卡管理程序"}},
        {"maker.line2", {"Copyright (C) Tolvex Mobile", "版权所有 (C) Tolvex Mobile"}},
        {"ok", {"OK", "确定"}},
    };
    auto it = table.find(name);
    if (it == table.end()) return {};
    // The second text of each pair is used for Chinese and the first for any other language.
    return kovra::res::CurrentLanguage() == kovra::res::Language::Chinese ? it->second.second : it->second.first;
}

}  // namespace about

namespace {

constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;

// Joins with exactly one '/'. Example: "/opt/k" or "/opt/k/" with "logo.bmp" both give
// "/opt/k/logo.bmp". An empty folder, an empty file or a file starting with '/' returns the file
// unchanged.
std::string JoinPath(const std::string& folder, const std::string& file)
{
    if (folder.empty() || file.empty() || file.front() == '/') return file;
    return folder.back() == '/' ? folder + file : folder + "/" + file;
}

// An empty folder argument falls back to the program's own folder, so logo files resolve there.
std::string FolderOrProgram(const std::string& folder) { return folder.empty() ? GetProgramFolder() : folder; }

}  // namespace

// ---- about box -------------------------------------------------------------------------------

CAboutDlg::CAboutDlg(PhoneLine* line, CConfig* config, CWnd* parent, std::string programFolder)
    : CDialog(about::IDD_ABOUTBOX, parent),
      m_pLine(line),
      m_pConfig(config),
      m_strFolder(FolderOrProgram(programFolder))
{
    SetInitialSize(360, 220);
}

CAboutDlg::~CAboutDlg() = default;

void CAboutDlg::BuildControls()
{
    using namespace about;
    // Only controls given an id can be reached by SetDlgItemText; the labels and maker lines keep
    // their fixed texts.
    m_logo.Create("", kChild, CRect(10, 10, 90, 90), this, IDC_ABOUT_LOGO);
    m_line1.Create(DialogText("maker.line1").c_str(), kChild, CRect(100, 14, 350, 34), this);
    m_line2.Create(DialogText("maker.line2").c_str(), kChild, CRect(100, 40, 350, 60), this);
    m_editionLabel.Create(DialogText("edition.label").c_str(), kChild, CRect(100, 70, 210, 90), this);
    m_edition.Create("", kChild, CRect(210, 70, 350, 90), this, IDC_EDITION);
    // Present in the box but not shown: the about box asks the card nothing.
    m_imeiLabel.Create(DialogText("imei.label").c_str(), WS_CHILD, CRect(100, 100, 210, 120), this);
    m_imei.Create("", WS_CHILD, CRect(210, 100, 350, 120), this, IDC_IMEI);
    m_softwareLabel.Create(DialogText("software.label").c_str(), WS_CHILD, CRect(100, 120, 210, 140), this);
    m_software.Create("", WS_CHILD, CRect(210, 120, 350, 140), this, IDC_SOFTWARE);
    m_hardwareLabel.Create(DialogText("hardware.label").c_str(), WS_CHILD, CRect(100, 140, 210, 160), this);
    m_hardware.Create("", WS_CHILD, CRect(210, 140, 350, 160), this, IDC_HARDWARE);
    m_ok.Create(DialogText("ok").c_str(), kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, CRect(260, 180, 350, 208), this,
                IDOK);
}

BOOL CAboutDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // Without a configuration the edition stays empty, the logo unset, and the title falls back to
    // kDefaultTitle.
    if (m_pConfig) {
        m_strEdition = m_pConfig->GetSoftwareEdition();
        if (!m_strEdition.empty()) {
            m_bEdition = true;
            ++m_nFilled;
        }
        std::string logo = m_pConfig->GetAboutBoxLogoFile();
        // A relative logo name is resolved against the folder. A file that cannot be loaded leaves
        // HasLogo false, as the test with "missing.bmp" checks.
        if (!logo.empty()) m_logo.SetImageFile(JoinPath(m_strFolder, logo));
    }
    SetDlgItemText(about::IDC_IMEI, m_strImei);
    SetDlgItemText(about::IDC_SOFTWARE, m_strSoftware);
    SetDlgItemText(about::IDC_HARDWARE, m_strHardware);
    SetDlgItemText(about::IDC_EDITION, m_strEdition);
    std::string title = m_pConfig ? m_pConfig->GetAppTitle() : std::string(about::kDefaultTitle);
    // With English resources and AppTitle "Card Manager", the caption reads "About Card Manager",
    // which the test compares.
    std::string caption = kovra::res::LoadString(2906) + title;
    // Both calls are made so that the stored caption and the live window title agree.
    SetCaption(caption);
    SetWindowText(caption);
    return TRUE;
}

bool CAboutDlg::HasLogo() const { return m_logo.HasImage(); }

// ---- system-information box ------------------------------------------------------------------

CSysInfoDlg::CSysInfoDlg(PhoneLine* line, CConfig* config, CWnd* parent, std::string programFolder)
    : CDialog(about::IDD_SYSINFO, parent),
      m_pLine(line),
      m_pConfig(config),
      m_strFolder(FolderOrProgram(programFolder)),
      m_shared(std::make_shared<Shared>())
{
    SetInitialSize(340, 180);
    // The caption is fixed in the language current at construction.
    SetCaption(about::DialogText("sysinfo.caption"));
    // Runs on the window's thread each time a slot posts WM_SYSINFO_UPDATE, however many answers
    // have come in meanwhile.
    MapMessage(about::WM_SYSINFO_UPDATE, [this](WPARAM, LPARAM) {
        ShowTexts();
        return LRESULT(0);
    });
    // Without a line there is no connection, so IsConnected stays false and the fields stay empty.
    if (m_pLine) {
        // The slot holds only a weak pointer, so an answer that comes after the box and its Shared
        // block are gone finds nothing and returns.
        std::weak_ptr<Shared> weak = m_shared;
        m_connection = m_pLine->connectQueryResult([weak](PhoneLine::QueryType type, const std::string& text) {
            auto shared = weak.lock();
            if (!shared) return;
            int id = 0;
            std::string kept;
            // Answers to other queries on the same line, and answers without a colon, are dropped
            // before the lock is taken.
            if (!about::SysInfoText(type, text, &id, &kept)) return;
            HWND hwnd;
            {
                // The lock guards hwnd and the three strings against ShowTexts and the close on
                // the window's thread. Only a message is posted, and that happens after the lock
                // is released.
                std::lock_guard<std::mutex> lock(shared->lock);
                // hwnd is also 0 before OnInitDialog publishes it, so answers that arrive earlier
                // are dropped too.
                hwnd = shared->hwnd;
                if (!hwnd) return;  // the box has closed
                (id == about::IDC_IMEI       ? shared->imei
                 : id == about::IDC_SOFTWARE ? shared->software
                                             : shared->hardware) = kept;
            }
            ::PostMessage(hwnd, about::WM_SYSINFO_UPDATE, 0, 0);
        });
    }
}

// Disconnecting stops new slot calls. Clearing hwnd under the lock makes a slot already running
// return before it posts.
CSysInfoDlg::~CSysInfoDlg()
{
    if (m_connection.connected()) m_connection.disconnect();
    {
        std::lock_guard<std::mutex> lock(m_shared->lock);
        m_shared->hwnd = 0;
    }
}

void CSysInfoDlg::BuildControls()
{
    using namespace about;
    m_logo.Create("", kChild, CRect(10, 10, 80, 80), this, IDC_SYSINFO_LOGO);
    m_imeiLabel.Create(DialogText("imei.label").c_str(), kChild, CRect(90, 14, 200, 34), this);
    m_imei.Create("", kChild, CRect(200, 14, 330, 34), this, IDC_IMEI);
    m_softwareLabel.Create(DialogText("software.label").c_str(), kChild, CRect(90, 40, 200, 60), this);
    m_software.Create("", kChild, CRect(200, 40, 330, 60), this, IDC_SOFTWARE);
    m_hardwareLabel.Create(DialogText("hardware.label").c_str(), kChild, CRect(90, 66, 200, 86), this);
    m_hardware.Create("", kChild, CRect(200, 66, 330, 86), this, IDC_HARDWARE);
    m_ok.Create(DialogText("ok").c_str(), kChild | WS_TABSTOP | BS_DEFPUSHBUTTON, CRect(240, 140, 330, 168), this,
                IDOK);
}

BOOL CSysInfoDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    // The fields stay empty until the answers come; a card that never answers leaves them empty.
    SetDlgItemText(about::IDC_IMEI, "");
    SetDlgItemText(about::IDC_SOFTWARE, "");
    SetDlgItemText(about::IDC_HARDWARE, "");
    if (m_pConfig) {
        std::string logo = m_pConfig->GetSysInfoLogoFile();
        if (!logo.empty()) m_logo.SetImageFile(JoinPath(m_strFolder, logo));
    }
    {
        // The handle is published before the queries go out, so answers to them are not dropped as
        // if the box were closed.
        std::lock_guard<std::mutex> lock(m_shared->lock);
        m_shared->hwnd = m_hWnd;
    }
    if (m_pLine) {
        // The queries go out in this order: serial number, revision, hardware; the test expects
        // exactly this order.
        m_pLine->query(PhoneLine::SerialNumber);
        m_pLine->query(PhoneLine::RevisionId);
        m_pLine->query(PhoneLine::HardwareVersion);
    }
    return TRUE;
}

// Clearing hwnd before the window goes means no slot posts to a destroyed handle.
BOOL CSysInfoDlg::DestroyWindow()
{
    {
        std::lock_guard<std::mutex> lock(m_shared->lock);
        m_shared->hwnd = 0;
    }
    return CDialog::DestroyWindow();
}

void CSysInfoDlg::ShowTexts()
{
    // The texts are copied under the lock and the controls are set outside it, so a slot thread is
    // never held up by control updates.
    std::string imei, software, hardware;
    {
        std::lock_guard<std::mutex> lock(m_shared->lock);
        imei = m_shared->imei;
        software = m_shared->software;
        hardware = m_shared->hardware;
    }
    SetDlgItemText(about::IDC_IMEI, imei);
    SetDlgItemText(about::IDC_SOFTWARE, software);
    SetDlgItemText(about::IDC_HARDWARE, hardware);
}

bool CSysInfoDlg::HasLogo() const { return m_logo.HasImage(); }
