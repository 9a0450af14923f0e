#include "UpdatePage.h"

#include "Config.h"
#include "KovraStrings.h"

IMPLEMENT_RUNTIME_CLASS(CUpdatePage, CPropertyPage)

CUpdatePage::CUpdatePage(CConfig* config) : CPropertyPage(IDD, 3004), m_pConfig(config)
{
    SetCaption(kovra::res::LoadString(3004));
    MapControl(BN_CLICKED, IDC_AUTO_UPDATE, [this] { SetModified(TRUE); });
}

CUpdatePage::~CUpdatePage() = default;

void CUpdatePage::BuildControls()
{
    m_check.Create(kovra::res::LoadString(3000).c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX,
                   CRect(20, 20, 300, 44), this, IDC_AUTO_UPDATE);
}

BOOL CUpdatePage::OnInitDialog()
{
    CPropertyPage::OnInitDialog();
    m_nCheck = m_pConfig ? (m_pConfig->GetIsCheckUpdate() ? 1 : 0) : 0;
    m_check.SetCheck(m_nCheck);
    SetModified(FALSE);
    return TRUE;
}

void CUpdatePage::Store()
{
    if (!m_check.m_hWnd) return;
    m_nCheck = m_check.GetCheck() ? 1 : 0;
    if (m_pConfig) m_pConfig->SetIsCheckUpdate(m_nCheck);
}

void CUpdatePage::OnOK() { Store(); }

BOOL CUpdatePage::OnApply()
{
    Store();
    SetModified(FALSE);
    return TRUE;
}
