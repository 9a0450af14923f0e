// Pinvara: the group "Security" of the options sheet with the Check PIN and
// Change PIN pages, which share one USIM assistor bound to the sheet's line.
#include "PinPages.h"

#include "FrameApp.h"
#include "OptionBinding.h"
#include "OptionText.h"
#include "UsimAssistor.h"

class CPinvaraApp : public CPlugInApp {
public:
    CPinvaraApp() : CPlugInApp("Pinvara") {}
};

class CSecurityConfigPlugInMap : public options::SheetPlugInMap<CSecurityConfigPlugInMap> {
    DECLARE_RUNTIME_CLASS(CSecurityConfigPlugInMap)
public:
    explicit CSecurityConfigPlugInMap(bool working = false) : SheetPlugInMap(working)
    {
        if (!working) return;
        CFrameApp* app = CFrameApp::Current();
        CConfig* config = app ? app->m_pConfig : nullptr;
        m_pAssistor = std::make_unique<CUsimAssistor>();
        m_pCheck = std::make_unique<CCheckPinDlg>(config);
        m_pChange = std::make_unique<CChangePinDlg>(config);
        m_pChange2 = std::make_unique<CChangePin2Dlg>();
        m_pCheck->SetAssistor(m_pAssistor.get());
        m_pChange->SetAssistor(m_pAssistor.get());
        m_pChange2->SetAssistor(m_pAssistor.get());
        m_pChange2->SetCaption(options::Text(pinvara::IDS_CHANGE_PIN2));
        MapMessage(WM_DESTROY, [this](WPARAM, LPARAM) -> LRESULT {
            if (IsPreCall()) m_pAssistor->ResetPhoneLine();
            return 0;
        });
        MapMessage(WM_CLOSE, [](WPARAM, LPARAM) -> LRESULT { return 0; });
    }

private:
    void OnSheetCreate() override
    {
        CPIPropertySheet* sheet = options::SheetWithNavigator(GetHost());
        if (!sheet) return;
        PhoneLine* line = sheet->GetPhoneLine();
        m_pAssistor->SetPhoneLine(line);
        m_pCheck->SetPhoneLine(line);
        m_pChange->SetPhoneLine(line);
        options::AddPagesToSheet(sheet,
                                 {{m_pCheck.get(), options::Text(pinvara::IDS_CHECK_PIN)},
                                  {m_pChange.get(), options::Text(pinvara::IDS_CHANGE_PIN)}},
                                 m_group, options::Text(pinvara::IDS_SECURITY));
    }

    std::unique_ptr<CUsimAssistor> m_pAssistor;
    std::unique_ptr<CCheckPinDlg> m_pCheck;
    std::unique_ptr<CChangePinDlg> m_pChange;
    std::unique_ptr<CChangePin2Dlg> m_pChange2;
    CPropertyPageTaskPanelGroupInfo m_group;
};
IMPLEMENT_RUNTIME_CLASS(CSecurityConfigPlugInMap, CPlugInMap)

namespace {
CPinvaraApp theApp;
CSecurityConfigPlugInMap theMap;
}  // namespace

extern "C" void InitialiseDLL() {}
