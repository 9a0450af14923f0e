// Ranveil: the group "网络管理" (network management) of the options sheet.
#include "NetworkPages.h"

#include "Config.h"
#include "FrameApp.h"
#include "OptionBinding.h"
#include "OptionText.h"

class CRanveilApp : public CPlugInApp {
public:
    CRanveilApp() : CPlugInApp("Ranveil") {}
};

class CRanveilPlugInMap : public options::SheetPlugInMap<CRanveilPlugInMap> {
    DECLARE_RUNTIME_CLASS(CRanveilPlugInMap)
public:
    explicit CRanveilPlugInMap(bool working = false) : SheetPlugInMap(working)
    {
        if (!working) return;
        CFrameApp* app = CFrameApp::Current();
        m_bDualMode = app && app->m_pConfig && app->m_pConfig->GetModeType() == 2;
    }

private:
    void OnSheetCreate() override
    {
        CPIPropertySheet* sheet = options::SheetWithNavigator(GetHost());
        if (!sheet) return;
        PhoneLine* line = sheet->GetPhoneLine();
        std::vector<options::PageToAdd> pages;
        if (m_bDualMode) {
            pages.push_back({&m_switch, options::Text(ranveil::IDS_MODE_SWITCH)});
            pages.push_back({&m_prefer, options::Text(ranveil::IDS_POWER_ON_MODE)});
            pages.push_back({&m_list, options::Text(ranveil::IDS_OPERATOR_LIST)});
        }
        pages.push_back({&m_selection, options::Text(ranveil::IDS_OPERATOR_SELECTION)});
        for (auto& p : pages) static_cast<CNetworkPageBase*>(p.page)->SetPhoneLine(line);
        options::AddPagesToSheet(sheet, pages, m_group, options::Text(ranveil::IDS_GROUP));
    }

    bool m_bDualMode = false;
    CModeSwitchPage m_switch;
    CPreferModePage m_prefer;
    CCopsListPage m_list;
    CCopsSelectionPage m_selection;
    CPropertyPageTaskPanelGroupInfo m_group;
};
IMPLEMENT_RUNTIME_CLASS(CRanveilPlugInMap, CPlugInMap)

namespace {
CRanveilApp theApp;
CRanveilPlugInMap theMap;
}  // namespace

extern "C" void InitialiseDLL() {}
