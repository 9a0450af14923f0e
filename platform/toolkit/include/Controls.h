// Child controls created in code with their control ids.
//
// Notifications go to the parent window as the classic messages:
// WM_COMMAND (MAKEWPARAM(id, code), control handle) for buttons (BN_CLICKED),
// edits (EN_CHANGE), combo boxes (CBN_SELCHANGE) and statics with SS_NOTIFY
// (STN_CLICKED); WM_NOTIFY (id, NMHDR*) for list controls and tab controls.
#pragma once

#include "Wnd.h"

#include <string>
#include <vector>

class CStatic : public CWnd {
    DECLARE_RUNTIME_CLASS(CStatic)
public:
    BOOL Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id = 0xFFFF) override;
    // Pictures: a registered icon/picture id, a file, or PNG/ICO/BMP bytes.
    BOOL SetIconId(int iconId);
    BOOL SetImageFile(const std::string& path);
    BOOL SetImageData(const unsigned char* data, std::size_t size);
    void ClearImage();
    bool HasImage() const;
    CSize GetImageSize() const;
    // Resizes the control to its picture, keeping its top-left corner.
    void SizeToImage();
    // Text alignment: SS_LEFT, SS_CENTER, SS_RIGHT.
    void SetAlignment(DWORD ss);
    // Whether the text is broken into lines at blanks to fit the width
    // (made so for SS_LEFT and SS_CENTER, not for SS_RIGHT).
    void SetWordWrap(bool wrap);
    // The room the whole text takes in the static's own font: unbroken
    // (width 0), or broken into lines at the given width when the static
    // wraps its text.
    CSize GetTextSize(int width = 0) const;

protected:
    QWidget* CreateNativeWidget(QWidget* parentWidget, DWORD style) override;
};

class CButton : public CWnd {
    DECLARE_RUNTIME_CLASS(CButton)
public:
    // BS_PUSHBUTTON/BS_DEFPUSHBUTTON, BS_AUTOCHECKBOX/BS_CHECKBOX,
    // BS_AUTORADIOBUTTON/BS_RADIOBUTTON, BS_GROUPBOX.
    BOOL Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id) override;
    void SetCheck(int check);
    int GetCheck() const;
    // Acts as a user's click: toggles a check box, then notifies BN_CLICKED.
    void Click();
    void SetIconId(int iconId);

protected:
    QWidget* CreateNativeWidget(QWidget* parentWidget, DWORD style) override;
};

class CEdit : public CWnd {
    DECLARE_RUNTIME_CLASS(CEdit)
public:
    BOOL Create(DWORD style, const CRect& rect, CWnd* parent, UINT id);
    BOOL Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id) override;
    void SetLimitText(UINT maxChars);
    UINT GetLimitText() const;
    void SetReadOnly(BOOL readOnly = TRUE);
    void SetSel(int start, int end);
    void ReplaceSel(const std::string& text);
    // Sets the text as a user's typing would (EN_CHANGE is sent).
    void TypeText(const std::string& text);
    // Acts as the Enter key in a single-line edit: the dialog holding the edit
    // (a property page passes it on to its sheet) gets WM_COMMAND with its
    // BS_DEFPUSHBUTTON's id, or IDOK when it has none, and BN_CLICKED; nothing
    // when that button is disabled.
    void PressEnter();

protected:
    QWidget* CreateNativeWidget(QWidget* parentWidget, DWORD style) override;
};

class CComboBox : public CWnd {
    DECLARE_RUNTIME_CLASS(CComboBox)
public:
    BOOL Create(DWORD style, const CRect& rect, CWnd* parent, UINT id);
    BOOL Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id) override;
    int AddString(const std::string& text);
    int InsertString(int index, const std::string& text);
    int DeleteString(int index);
    void ResetContent();
    int GetCount() const;
    int GetCurSel() const;
    // Selects the item (CB_ERR for -1 or out of range; no notification).
    int SetCurSel(int index);
    // Selects as a user would (CBN_SELCHANGE is sent).
    void SelectByUser(int index);
    std::string GetLBText(int index) const;
    void GetLBText(int index, CString& text) const { text = GetLBText(index); }
    int FindStringExact(int startAfter, const std::string& text) const;
    void SetItemData(int index, std::uintptr_t data);
    std::uintptr_t GetItemData(int index) const;

protected:
    QWidget* CreateNativeWidget(QWidget* parentWidget, DWORD style) override;
};

struct NMLISTVIEW {
    NMHDR hdr;
    int iItem = -1;
    int iSubItem = 0;
    UINT uNewState = 0;
    UINT uOldState = 0;
};

class CListCtrl : public CWnd {
    DECLARE_RUNTIME_CLASS(CListCtrl)
public:
    BOOL Create(DWORD style, const CRect& rect, CWnd* parent, UINT id);
    BOOL Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id) override;
    void SetExtendedStyle(DWORD exStyle);
    int InsertColumn(int col, const std::string& heading, int format = LVCFMT_LEFT, int width = -1);
    int GetColumnCount() const;
    int InsertItem(int index, const std::string& text);
    BOOL SetItemText(int index, int subItem, const std::string& text);
    std::string GetItemText(int index, int subItem) const;
    BOOL DeleteItem(int index);
    BOOL DeleteAllItems();
    int GetItemCount() const;
    int GetSelectedCount() const;
    // Next selected item after `start` (-1 from the beginning); -1 when none.
    int GetNextItem(int start, UINT flags) const;
    int GetSelectionMark() const;
    // Selects or clears one row (state LVIS_SELECTED semantics).
    BOOL SetItemSelected(int index, bool selected);
    BOOL SetItemData(int index, std::uintptr_t data);
    std::uintptr_t GetItemData(int index) const;
    BOOL SetCheck(int index, BOOL check = TRUE);
    BOOL GetCheck(int index) const;
    void EnsureVisible(int index);

protected:
    QWidget* CreateNativeWidget(QWidget* parentWidget, DWORD style) override;
};

class CProgressCtrl : public CWnd {
    DECLARE_RUNTIME_CLASS(CProgressCtrl)
public:
    BOOL Create(DWORD style, const CRect& rect, CWnd* parent, UINT id);
    BOOL Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id) override;
    void SetRange32(int lower, int upper);
    void SetRange(int lower, int upper) { SetRange32(lower, upper); }
    void GetRange(int& lower, int& upper) const;
    int SetPos(int pos);  // returns the previous position; clamped to the range
    int GetPos() const;
    int SetStep(int step);
    int StepIt();  // wraps to the lower bound past the upper one

protected:
    QWidget* CreateNativeWidget(QWidget* parentWidget, DWORD style) override;
};

struct NMTABCTRL {
    NMHDR hdr;
    int oldIndex = -1;
    int newIndex = -1;
};

// A tab control whose tabs each show one window.
class CTabCtrl : public CWnd {
    DECLARE_RUNTIME_CLASS(CTabCtrl)
public:
    BOOL Create(DWORD style, const CRect& rect, CWnd* parent, UINT id);
    BOOL Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id) override;
    // Icon ids of the tab images, by image index.
    void SetImageList(const std::vector<int>& iconIds);
    // Adds a tab (index clamped to the end); the window is re-parented into the
    // tab. Returns the index, -1 on failure (null window).
    int InsertItem(int index, const std::string& label, CWnd* window, int image = -1);
    BOOL DeleteItem(int index);
    int GetItemCount() const;
    int GetCurSel() const;
    // Selects a tab without notifications; returns the previous one.
    int SetCurSel(int index);
    // Selects a tab as a user's click: TCN_SELCHANGING, then TCN_SELCHANGE.
    void SelectByUser(int index);
    CWnd* GetItemWindow(int index) const;
    std::string GetItemText(int index) const;
    BOOL SetItemTooltip(int index, const std::string& text);
    std::string GetItemTooltip(int index) const;
    // Tabs down the side instead of on top.
    void SetVertical(bool vertical);

protected:
    QWidget* CreateNativeWidget(QWidget* parentWidget, DWORD style) override;
};

struct NMUPDOWN {
    NMHDR hdr;
    int iPos = 0;
    int iDelta = 0;
};

// An up-down (spin) control. Each arrow press sends WM_NOTIFY UDN_DELTAPOS
// (NMUPDOWN: position and +1/-1) to the parent; a nonzero answer keeps the
// position, else it moves within the range.
class CSpinButtonCtrl : public CWnd {
    DECLARE_RUNTIME_CLASS(CSpinButtonCtrl)
public:
    BOOL Create(DWORD style, const CRect& rect, CWnd* parent, UINT id);
    BOOL Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id) override;
    void SetRange32(int lower, int upper);
    void SetRange(int lower, int upper) { SetRange32(lower, upper); }
    void GetRange32(int& lower, int& upper) const;
    int SetPos(int pos);
    int GetPos() const { return pos_; }
    // Acts as a press of the up (+1) or down (-1) arrow.
    void Press(int delta);

protected:
    QWidget* CreateNativeWidget(QWidget* parentWidget, DWORD style) override;

private:
    int lower_ = 0, upper_ = 100, pos_ = 0;
};

// An animated picture (GIF) control.
class CPictureEx : public CStatic {
    DECLARE_RUNTIME_CLASS(CPictureEx)
public:
    CPictureEx();
    ~CPictureEx() override;
    BOOL Load(const std::string& path);
    BOOL Load(const unsigned char* data, std::size_t size);
    // Starts (or restarts) the animation; FALSE when nothing is loaded.
    BOOL Draw();
    void Stop();
    bool IsPlaying() const;
    int GetFrameCount() const;

private:
    struct Anim;
    std::unique_ptr<Anim> anim_;
};
