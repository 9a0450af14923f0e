// The launch page's window (dialog 1000) and the unlock dialog (1006).
#pragma once

#include "LaunchPage.h"
#include "Nimbrel.h"

#include <atomic>
#include <memory>

// Modal dialog for the PUK, the new PIN and its confirmation; GetPuk and GetNewPin give the
// entered values after IDOK.
class CModifyPinDlg : public CDialog {
public:
    explicit CModifyPinDlg(CWnd* parent = nullptr);
    std::string GetPuk() const { return m_strPuk; }
    std::string GetNewPin() const { return m_strNewPin; }
    void OnOK() override;
    bool IsOkEnabled() const;

protected:
    void BuildControls() override;
    BOOL OnInitDialog() override;

private:
    void UpdateOk();
    CStatic m_pukLabel, m_pinLabel, m_confirmLabel;
    CEdit m_puk, m_pin, m_confirm;
    CButton m_ok, m_cancel;
    // Set only by OnOK, once the entry has passed validation.
    std::string m_strPuk, m_strNewPin;
};

// The page window, which the CLaunchPage it owns drives through ILaunchView.
class CLaunchDlg : public CDialog, public launch::ILaunchView {
public:
    CLaunchDlg();
    ~CLaunchDlg() override;

    // Creates the page in the launch pane.
    BOOL CreatePage(CWnd* parent, launch::ILaunchHost* host);
    // Null until CreatePage has run.
    launch::CLaunchPage* Page() { return m_pPage.get(); }

    // ILaunchView
    void SetStatusText(const std::string& text) override;
    void ShowStatus(bool show) override;
    void ShowPinField(bool show) override;
    void ShowButton(bool show) override;
    void SetButtonText(const std::string& text) override;
    std::string GetPinText() const override;
    void SetPinText(const std::string& text) override;
    void FocusPin() override;
    void ShowPage(bool show) override;
    void SetTimer(int id, int ms) override;
    void KillTimer(int id) override;
    void SetAnimationPicture(int pictureId) override;
    void MessageBox(const std::string& text, const std::string& caption) override;
    bool RunPukDialog(std::string* puk, std::string* newPin) override;
    void EndPukDialog() override;

    void OnOK() override;
    // Escape does nothing, so the child pane never closes itself.
    void OnCancel() override {}
    BOOL DestroyWindow() override;

protected:
    void BuildControls() override;
    BOOL OnInitDialog() override;
    bool IsChildDialog() const override { return true; }

private:
    void CentreControls();

    // Not owned.
    launch::ILaunchHost* m_pHost = nullptr;
    std::unique_ptr<launch::CLaunchPage> m_pPage;
    // Read on reader threads; 0 whenever tasks must not be posted.
    std::atomic<HWND> m_hWndForTasks{0};
    CStatic m_status;
    CEdit m_pin;
    CButton m_unlock;
    CPngStatic m_animation;
    CPngStatic m_logo;
    // The PUK dialog while it runs.
    CModifyPinDlg* m_pPukDlg = nullptr;
};
