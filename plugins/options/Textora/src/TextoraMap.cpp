// Textora: the group "短信息配置" (SMS configuration) with the SMS settings page.
#include "SmsConfigPage.h"

#include "FrameApp.h"
#include "OptionBinding.h"
#include "OptionText.h"

class CTextoraApp : public CPlugInApp {
public:
    CTextoraApp() : CPlugInApp("Textora") {}
};

class CSmsConfigPlugInMap : public options::SheetPlugInMap<CSmsConfigPlugInMap> {
    DECLARE_RUNTIME_CLASS(CSmsConfigPlugInMap)
public:
    explicit CSmsConfigPlugInMap(bool working = false) : SheetPlugInMap(working)
    {
        if (!working) return;
        CFrameApp* app = CFrameApp::Current();
        m_pPage = std::make_unique<CSmsConfigDlg>(app ? app->m_pConfig : nullptr, nullptr);
    }

private:
    void OnSheetCreate() override
    {
        CPIPropertySheet* sheet = options::SheetWithNavigator(GetHost());
        if (!sheet) return;
        m_pPage->SetPhoneLine(sheet->GetPhoneLine());
        options::AddPagesToSheet(sheet, {{m_pPage.get(), options::Text(textora::IDS_PAGE)}}, m_group,
                                 options::Text(textora::IDS_GROUP));
    }

    std::unique_ptr<CSmsConfigDlg> m_pPage;
    CPropertyPageTaskPanelGroupInfo m_group;
};
IMPLEMENT_RUNTIME_CLASS(CSmsConfigPlugInMap, CPlugInMap)

namespace {
CTextoraApp theApp;
CSmsConfigPlugInMap theMap;
}  // namespace

extern "C" void InitialiseDLL() {}
