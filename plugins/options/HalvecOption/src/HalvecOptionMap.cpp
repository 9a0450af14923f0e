// HalvecOption: the group "Wireless Network" of the options sheet with the
// redial and alarm settings and the dial profile list.
#include "HalvecPages.h"

#include "FrameApp.h"
#include "OptionBinding.h"
#include "OptionText.h"

class CHalvecOptionApp : public CPlugInApp {
public:
    CHalvecOptionApp() : CPlugInApp("HalvecOption") {}
};

class CHalvecConfigPlugInMap : public options::SheetPlugInMap<CHalvecConfigPlugInMap> {
    DECLARE_RUNTIME_CLASS(CHalvecConfigPlugInMap)
public:
    // Only a working map builds the two pages; the default-constructed theMap builds none. Without
    // a current app both pages get null pointers, and the settings page then falls back to its own
    // Config.ini.
    explicit CHalvecConfigPlugInMap(bool working = false) : SheetPlugInMap(working)
    {
        if (!working) return;
        CFrameApp* app = CFrameApp::Current();
        m_pSettings = std::make_unique<CHalvecConfigDlg>(app ? app->m_pConfig : nullptr);
        m_pList = std::make_unique<COperationConfigDlg>(app ? app->m_pConfig : nullptr, app ? app->m_pLumoDB : nullptr);
    }

private:
    // Adds both pages to the sheet under one task-panel group. The sheet's parent becomes the
    // window the settings page notifies after a successful apply.
    void OnSheetCreate() override
    {
        CPIPropertySheet* sheet = options::SheetWithNavigator(GetHost());
        if (!sheet) return;
        m_pSettings->SetNotifyWnd(sheet->GetParent());
        options::AddPagesToSheet(sheet,
                                 {{m_pSettings.get(), options::Text(halvec::IDS_NETWORK_SETTINGS)},
                                  {m_pList.get(), options::Text(halvec::IDS_CONNECT_SETTINGS)}},
                                 m_group, options::Text(halvec::IDS_GROUP));
    }

    std::unique_ptr<CHalvecConfigDlg> m_pSettings;
    std::unique_ptr<COperationConfigDlg> m_pList;
    CPropertyPageTaskPanelGroupInfo m_group;
};
IMPLEMENT_RUNTIME_CLASS(CHalvecConfigPlugInMap, CPlugInMap)

namespace {
CHalvecOptionApp theApp;
CHalvecConfigPlugInMap theMap;
}  // namespace

// Exported entry point; there is nothing to set up.
extern "C" void InitialiseDLL() {}
