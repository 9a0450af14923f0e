// Dialogs built in code, data exchange, property sheets and pages.
//
// A dialog creates its controls in BuildControls() with the control ids its
// code uses; then WM_INITDIALOG runs OnInitDialog(). Buttons with ids IDOK and
// IDCANCEL end the dialog through OnOK()/OnCancel() unless the message map
// handles them.
#pragma once

#include "Controls.h"
#include "Wnd.h"

#include <string>
#include <vector>

class CDataExchange {
public:
    CDataExchange(CWnd* dlg, BOOL save) : m_pDlgWnd(dlg), m_bSaveAndValidate(save) {}
    CWnd* m_pDlgWnd;
    BOOL m_bSaveAndValidate;
    bool m_failed = false;
};

void DDX_Text(CDataExchange* pDX, int id, CString& value);
void DDX_Text(CDataExchange* pDX, int id, int& value);
void DDX_Text(CDataExchange* pDX, int id, unsigned& value);
void DDX_Text(CDataExchange* pDX, int id, float& value);
void DDX_Check(CDataExchange* pDX, int id, int& value);
void DDX_Radio(CDataExchange* pDX, int firstId, int& value);
void DDX_CBIndex(CDataExchange* pDX, int id, int& value);
void DDX_CBString(CDataExchange* pDX, int id, CString& value);

class CDialog : public CWnd {
    DECLARE_RUNTIME_CLASS(CDialog)
public:
    explicit CDialog(UINT templateId = 0, CWnd* parent = nullptr);
    ~CDialog() override;

    // Modal: builds the window, runs its own event loop and returns the value
    // given to EndDialog (-1 when the window could not be made).
    virtual std::intptr_t DoModal();
    // Modeless.
    virtual BOOL Create(UINT templateId, CWnd* parent = nullptr);
    BOOL Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id) override;
    void EndDialog(std::intptr_t result);
    bool IsModalRunning() const { return modalRunning_; }
    std::intptr_t GetModalResult() const { return modalResult_; }

    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    virtual void DoDataExchange(CDataExchange* pDX) {}
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

    UINT GetTemplateId() const { return templateId_; }
    // A child dialog (a page or panel placed inside another window, as a
    // template with the child style) instead of a window of its own. Set
    // before the window is made.
    void SetChildDialog(bool child) { childStyle_ = child; }
    // Size and caption the dialog gets when it is made.
    void SetInitialSize(int cx, int cy) { initialSize_ = {cx, cy}; }
    void SetCaption(const std::string& caption) { caption_ = caption; }
    const std::string& GetCaption() const { return caption_; }

    // Called on every dialog made while a hook is set (tests use it to press
    // buttons in modal dialogs).
    using DialogHook = std::function<void(CDialog*)>;
    static void SetShownHook(DialogHook hook);

protected:
    // Creates the dialog's controls (ids as its code uses them).
    virtual void BuildControls() {}
    LRESULT DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    QWidget* CreateNativeWidget(QWidget* parentWidget, DWORD style) override;
public:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

protected:
    // True for a page-like dialog that lives inside another window.
    virtual bool IsChildDialog() const { return childStyle_; }
    BOOL CreateDialogWindow(CWnd* parent, bool modal);

    CWnd* m_pParentWnd = nullptr;

private:
    UINT templateId_ = 0;
    bool childStyle_ = false;
    CSize initialSize_{320, 200};
    std::string caption_;
    bool modalRunning_ = false;
    bool ended_ = false;
    std::intptr_t modalResult_ = -1;
    void* loop_ = nullptr;
};

class CPropertySheet;

class CPropertyPage : public CDialog {
    DECLARE_RUNTIME_CLASS(CPropertyPage)
public:
    explicit CPropertyPage(UINT templateId = 0, UINT captionId = 0);
    ~CPropertyPage() override;

    void SetCaption(const std::string& caption) { CDialog::SetCaption(caption); }
    CPropertySheet* GetSheet() const { return sheet_; }
    void SetModified(BOOL changed = TRUE);
    bool IsModified() const { return modified_; }

    virtual BOOL OnSetActive();
    virtual BOOL OnKillActive();  // FALSE keeps the page current
    // Apply: FALSE keeps the sheet open. The default runs OnOK and returns TRUE.
    virtual BOOL OnApply();
    // A page's OK and Cancel do nothing unless overridden (the sheet closes).
    void OnOK() override {}
    void OnCancel() override {}
    virtual void OnReset() {}

    // Lets the page object be added to another sheet after its window is gone.
    void ResetForNewSheet();

protected:
    bool IsChildDialog() const override { return true; }

private:
    friend class CPropertySheet;
    CPropertySheet* sheet_ = nullptr;
    bool modified_ = false;
};

// The navigator of a sheet: named groups of pages shown beside the pages.
class CPropertySheetNavigator {
public:
    struct Group {
        std::string caption;
        std::vector<CPropertyPage*> pages;
    };
    // Adds a group; pages that are not in the sheet, and repeats, are left out.
    // Returns the group's index, -1 when no page is left.
    int AddGroup(const std::string& caption, const std::vector<CPropertyPage*>& pages);
    const std::vector<Group>& GetGroups() const { return groups_; }
    void Clear() { groups_.clear(); }

private:
    friend class CPropertySheet;
    CPropertySheet* sheet_ = nullptr;
    std::vector<Group> groups_;
};

constexpr UINT ID_APPLY_NOW = 0x3021;

class CPropertySheet : public CDialog {
    DECLARE_RUNTIME_CLASS(CPropertySheet)
public:
    explicit CPropertySheet(const std::string& caption = "", CWnd* parent = nullptr, UINT selectPage = 0);
    ~CPropertySheet() override;

    // Pages may be added before or after the window exists. A page object can
    // belong to one live sheet at a time.
    void AddPage(CPropertyPage* page);
    void RemovePage(int index);
    int GetPageCount() const { return static_cast<int>(pages_.size()); }
    CPropertyPage* GetPage(int index) const;
    int GetPageIndex(const CPropertyPage* page) const;
    CPropertyPage* GetActivePage() const;
    int GetActiveIndex() const { return active_; }
    BOOL SetActivePage(int index);
    BOOL SetActivePage(CPropertyPage* page);

    // A sheet with a navigator lists the groups beside the pages.
    void EnableNavigator(bool on = true) { navigatorOn_ = on; }
    CPropertySheetNavigator* GetNavigator() { return navigatorOn_ ? &navigator_ : nullptr; }

    // Apply to every page that was made; FALSE when a page refused.
    BOOL ApplyAll();
    // OK = apply and close with IDOK; Cancel = reset and close with IDCANCEL.
    void PressButton(int id);
    BOOL DestroyWindow() override;

protected:
    void BuildControls() override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    void ShowPage(int index);
    void RefreshNavigator();

private:
    friend class CPropertySheetNavigator;
    std::vector<CPropertyPage*> pages_;
    CPropertySheetNavigator navigator_;
    bool navigatorOn_ = false;
    int active_ = -1;
    UINT startPage_ = 0;
    struct SheetUi;
    std::unique_ptr<SheetUi> ui_;
};
