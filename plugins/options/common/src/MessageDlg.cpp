#include "MessageDlg.h"

CMessageDlg::CMessageDlg(CWnd* parent, UINT templateId) : CDialog(templateId, parent)
{
    SetInitialSize(300, 110);
    MapMessage(WM_TIMER, [this](WPARAM id, LPARAM) -> LRESULT {
        if (id == TIMER_CLOSE) Finish();
        return 0;
    });
    MapMessage(WM_MESSAGEDLG_CLOSE, [this](WPARAM, LPARAM) -> LRESULT {
        Finish();
        return 0;
    });
}

std::intptr_t CMessageDlg::ShowText(const std::string& text, const std::string& caption, UINT timeoutMs)
{
    m_strText = text;
    m_strCaption = caption;
    m_nTimeout = timeoutMs;
    return DoModal();
}

void CMessageDlg::BuildControls()
{
    m_icon.Create("", WS_CHILD | WS_VISIBLE, CRect(16, 30, 48, 62), this);
    m_icon.SetIconId(32516);  // the information icon
    m_label.Create(m_strText.c_str(), WS_CHILD | WS_VISIBLE | SS_CENTER, CRect(56, 20, 290, 80), this, IDC_TEXT);
}

BOOL CMessageDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    if (!m_strFixedCaption.empty()) m_strCaption = m_strFixedCaption;
    SetWindowText(m_strCaption);
    m_label.SetWindowText(m_strText);
    if (m_nTimeout) SetTimer(TIMER_CLOSE, m_nTimeout);
    SetForegroundWindow();
    BringWindowToTop();
    return TRUE;
}

void CMessageDlg::Finish()
{
    KillTimer(TIMER_CLOSE);
    m_nTimeout = 0;
    if (IsModalRunning())
        EndDialog(1);
    else if (m_hWnd)
        DestroyWindow();
}
