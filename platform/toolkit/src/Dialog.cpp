/*
 * Builds dialog windows on Qt and moves values between their controls and member variables. The
 * DDX_ helpers run in one direction, chosen by m_bSaveAndValidate: controls to variables when
 * saving, variables to controls otherwise. A CDialog creates its window, builds its controls,
 * sends WM_INITDIALOG, and either stays modeless or runs a nested QEventLoop until EndDialog or
 * WM_DESTROY quits it. A process-wide shown hook, guarded by a mutex, is called once a dialog has
 * been shown. A property sheet keeps its pages in a QStackedWidget, and each page holds a sheet_
 * back pointer that both sides clear so that neither keeps a dangling pointer.
 */
#include "Dialog.h"

#include "App.h"
#include "MessageBox.h"
#include "WndImpl.h"

#include <QAbstractButton>
#include <QDialog>
#include <QEventLoop>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

#include <cstdlib>
#include <mutex>

IMPLEMENT_RUNTIME_CLASS(CDialog, CWnd)
IMPLEMENT_RUNTIME_CLASS(CPropertyPage, CDialog)
IMPLEMENT_RUNTIME_CLASS(CPropertySheet, CDialog)

// ---- data exchange ----------------------------------------------------------------------------
void DDX_Text(CDataExchange* pDX, int id, CString& value)
{
    if (!pDX || !pDX->m_pDlgWnd) return;
    // Saving reads the control's text into value; loading writes value into the control.
    if (pDX->m_bSaveAndValidate)
        value = pDX->m_pDlgWnd->GetDlgItemText(id);
    else
        pDX->m_pDlgWnd->SetDlgItemText(id, value);
}

// Shared by the numeric overloads. parse gets the text and an end pointer, as strtol does. A
// rejected text sets m_failed, which makes UpdateData return FALSE, and leaves value unchanged.
template <typename T, typename Parse>
static void DdxNumber(CDataExchange* pDX, int id, T& value, Parse parse)
{
    if (!pDX || !pDX->m_pDlgWnd) return;
    if (!pDX->m_bSaveAndValidate) {
        std::string s = std::to_string(value);
        if constexpr (std::is_floating_point_v<T>) {
            // Short form without trailing zeros.
            char buf[64];
            // Replaces the to_string form for floating types, so 2.5f is shown as "2.5" rather
            // than "2.500000".
            std::snprintf(buf, sizeof(buf), "%g", static_cast<double>(value));
            s = buf;
        }
        pDX->m_pDlgWnd->SetDlgItemText(id, s);
        return;
    }
    const std::string s = pDX->m_pDlgWnd->GetDlgItemText(id);
    const char* b = s.c_str();
    char* end = nullptr;
    // Reset so that ERANGE can only come from this parse.
    errno = 0;
    auto v = parse(b, &end);
    while (end && *end == ' ') ++end;
    // Rejects empty text, text where nothing was parsed, leftover characters (in "12a" end stops
    // at 'a'), and values out of range.
    if (s.empty() || end == b || (end && *end) || errno == ERANGE) {
        pDX->m_failed = true;  // keeps the old value
        return;
    }
    value = static_cast<T>(v);
}

void DDX_Text(CDataExchange* pDX, int id, int& value)
{
    DdxNumber(pDX, id, value, [](const char* s, char** e) { return std::strtol(s, e, 10); });
}
void DDX_Text(CDataExchange* pDX, int id, unsigned& value)
{
    DdxNumber(pDX, id, value, [](const char* s, char** e) {
        while (*s == ' ') ++s;
        // strtoul would accept "-5" and negate it. Pointing end at the minus sign makes DdxNumber
        // reject it, as "nothing parsed" or as leftover text when spaces came before it.
        if (*s == '-') {
            *e = const_cast<char*>(s);
            return 0ul;
        }
        return std::strtoul(s, e, 10);
    });
}
void DDX_Text(CDataExchange* pDX, int id, float& value)
{
    // Overflow sets ERANGE, so too large a float is rejected rather than stored as infinity.
    DdxNumber(pDX, id, value, [](const char* s, char** e) { return std::strtof(s, e); });
}
void DDX_Check(CDataExchange* pDX, int id, int& value)
{
    if (!pDX || !pDX->m_pDlgWnd) return;
    // Stores the checked state as returned by IsDlgButtonChecked.
    if (pDX->m_bSaveAndValidate)
        value = pDX->m_pDlgWnd->IsDlgButtonChecked(id);
    else
        pDX->m_pDlgWnd->CheckDlgButton(id, value);
}
// The radio buttons must have consecutive ids starting at firstId, and the scan stops at the first
// id with no control.
void DDX_Radio(CDataExchange* pDX, int firstId, int& value)
{
    if (!pDX || !pDX->m_pDlgWnd) return;
    CWnd* dlg = pDX->m_pDlgWnd;
    if (pDX->m_bSaveAndValidate) {
        // Stays -1 when no button in the run is checked. With ids 100, 101 and 102 and 101
        // checked, value becomes 1.
        value = -1;
        for (int i = 0; dlg->GetDlgItem(firstId + i); ++i) {
            if (dlg->IsDlgButtonChecked(firstId + i)) {
                value = i;
                break;
            }
        }
    } else {
        for (int i = 0; CWnd* c = dlg->GetDlgItem(firstId + i); ++i) {
            // Controls in the run that are not buttons are skipped but still counted. A value
            // outside the run unchecks every button.
            if (auto* b = dynamic_cast<CButton*>(c)) b->SetCheck(i == value ? 1 : 0);
        }
    }
}
void DDX_CBIndex(CDataExchange* pDX, int id, int& value)
{
    if (!pDX || !pDX->m_pDlgWnd) return;
    // When the id is not a combo box, nothing is exchanged in either direction.
    auto* c = dynamic_cast<CComboBox*>(pDX->m_pDlgWnd->GetDlgItem(id));
    if (!c) return;
    if (pDX->m_bSaveAndValidate)
        value = c->GetCurSel();
    else
        c->SetCurSel(value);
}
void DDX_CBString(CDataExchange* pDX, int id, CString& value)
{
    if (!pDX || !pDX->m_pDlgWnd) return;
    auto* c = dynamic_cast<CComboBox*>(pDX->m_pDlgWnd->GetDlgItem(id));
    if (!c) return;
    if (pDX->m_bSaveAndValidate) {
        value = c->GetWindowText();
    } else {
        // An exact list entry is selected. Text with no matching entry is put into the edit part
        // instead.
        const int i = c->FindStringExact(-1, value);
        if (i >= 0)
            c->SetCurSel(i);
        else
            c->SetWindowText(value);
    }
}

// ---- CDialog ----------------------------------------------------------------------------------
namespace {
std::mutex g_hookMutex;
// One hook for the whole process, read and written only under g_hookMutex.
CDialog::DialogHook g_shownHook;
}  // namespace

// Replaces any earlier hook. An empty hook turns the callback off.
void CDialog::SetShownHook(DialogHook hook)
{
    std::lock_guard<std::mutex> lk(g_hookMutex);
    g_shownHook = std::move(hook);
}

CDialog::CDialog(UINT templateId, CWnd* parent) : m_pParentWnd(parent), templateId_(templateId) {}
CDialog::~CDialog()
{
    // Destroys a window left open, so the Qt widget does not outlive its owner.
    if (m_hWnd) DestroyWindow();
}

namespace {
// Escape and the window's own reject path end the dialog as Cancel does.
class KDialog : public QDialog {
public:
    KDialog(QWidget* parent, CDialog* owner) : QDialog(parent), owner_(owner) {}
    // Routed as an IDCANCEL click through the owner's message handling, so OnCancel overrides run.
    // Once the owner has no window, the request is ignored.
    void reject() override
    {
        if (owner_->m_hWnd) owner_->SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }
    void accept() override
    {
        if (owner_->m_hWnd) owner_->SendMessage(WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    }

protected:
    // Enter anywhere in the dialog acts as in its edits (default button or IDOK).
    void keyPressEvent(QKeyEvent* e) override
    {
        // Only a plain Enter is taken. Enter with modifiers goes to QDialog's own handling.
        if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && e->modifiers() == Qt::NoModifier) {
            PressDefaultButton(owner_);
            e->accept();
            return;
        }
        QDialog::keyPressEvent(e);
    }

private:
    CDialog* owner_;
};
}  // namespace

QWidget* CDialog::CreateNativeWidget(QWidget* parentWidget, DWORD style)
{
    // Child dialogs, such as property pages, get a plain widget so they can be embedded. Top-level
    // dialogs start modeless, and DoModal sets their modality.
    if (IsChildDialog()) return new QWidget(parentWidget);
    auto* d = new KDialog(parentWidget, this);
    d->setModal(false);
    d->setSizeGripEnabled(false);
    return d;
}

BOOL CDialog::CreateDialogWindow(CWnd* parent, bool modal)
{
    // A dialog with a window cannot be created again.
    if (m_hWnd) return FALSE;
    m_pParentWnd = parent;
    // Cleared so that a result from an earlier run does not leak into this one.
    ended_ = false;
    modalResult_ = -1;
    const bool child = IsChildDialog();
    const DWORD style = child ? (WS_CHILD | WS_CLIPCHILDREN) : (WS_POPUP | WS_CAPTION | WS_SYSMENU);
    // Sized from initialSize_ at the origin. Top-level dialogs are centred afterwards.
    if (!CreateCommon(caption_.c_str(), style, CRect(0, 0, initialSize_.cx, initialSize_.cy), parent, templateId_))
        return FALSE;
    BuildControls();
    // Checked again after building controls and after WM_INITDIALOG, so a window destroyed during
    // either reports failure.
    if (!m_hWnd) return FALSE;
    // Over the owner, not at the screen's corner.
    if (!child) CenterWindow();
    // Reaches OnInitDialog through DefWindowProc, which loads member values into the controls.
    SendMessage(WM_INITDIALOG, 0, 0);
    return m_hWnd ? TRUE : FALSE;
}

BOOL CDialog::Create(UINT templateId, CWnd* parent)
{
    // Zero keeps the template id given to the constructor.
    if (templateId) templateId_ = templateId;
    if (!CreateDialogWindow(parent, false)) return FALSE;
    if (!IsChildDialog()) ShowWindow(SW_SHOW);
    // The hook is copied under the lock and called outside it, so a hook may call SetShownHook
    // without deadlocking on the non-recursive mutex.
    DialogHook hook;
    {
        std::lock_guard<std::mutex> lk(g_hookMutex);
        hook = g_shownHook;
    }
    if (hook) hook(this);
    return TRUE;
}

BOOL CDialog::Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id)
{
    if (text) caption_ = text;
    // An empty rectangle keeps the size set earlier.
    if (!rect.IsRectEmpty()) initialSize_ = rect.Size();
    return Create(id ? id : templateId_, parent);
}

// Returns -1 when creation fails. Otherwise it returns modalResult_, which stays -1 if the window
// is destroyed without EndDialog.
std::intptr_t CDialog::DoModal()
{
    CWnd* parent = m_pParentWnd;
    if (!CreateDialogWindow(parent, true)) return -1;
    modalRunning_ = true;
    QEventLoop loop;
    // Published so that EndDialog and WindowProc can quit the loop. It is cleared before the local
    // loop goes out of scope.
    loop_ = &loop;
    if (QWidget* w = GetWidget()) {
        w->setWindowModality(Qt::ApplicationModal);
        // ended_ is already true if OnInitDialog ended the dialog, and then it is neither shown
        // nor run.
        if (!ended_) w->show();
    }
    DialogHook hook;
    {
        std::lock_guard<std::mutex> lk(g_hookMutex);
        hook = g_shownHook;
    }
    if (hook && !ended_) hook(this);
    if (!ended_ && m_hWnd) loop.exec();
    loop_ = nullptr;
    modalRunning_ = false;
    // The modal window is destroyed here rather than in EndDialog.
    if (m_hWnd) DestroyWindow();
    return modalResult_;
}

void CDialog::EndDialog(std::intptr_t result)
{
    modalResult_ = result;
    ended_ = true;
    // In a modal run, quitting the loop returns control to DoModal, which destroys the window. A
    // modeless dialog is only hidden and keeps its window.
    if (modalRunning_) {
        if (loop_) static_cast<QEventLoop*>(loop_)->quit();
    } else if (m_hWnd && !IsChildDialog()) {
        ShowWindow(SW_HIDE);
    }
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    if (!UpdateData(TRUE)) return;
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

BOOL CDialog::UpdateData(BOOL save)
{
    CDataExchange dx(this, save);
    DoDataExchange(&dx);
    return dx.m_failed ? FALSE : TRUE;
}

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    const LRESULT r = CWnd::WindowProc(message, wParam, lParam);
    // Destroying the window during a modal run also ends the loop, so DoModal does not wait
    // forever.
    if (message == WM_DESTROY && modalRunning_) {
        ended_ = true;
        if (loop_) static_cast<QEventLoop*>(loop_)->quit();
    }
    return r;
}

LRESULT CDialog::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG: return OnInitDialog();
    case WM_COMMAND:
        // Command notifications other than these clicks return 0 without further handling.
        if (HIWORD(wParam) == BN_CLICKED) {
            if (LOWORD(wParam) == IDOK) {
                OnOK();
                return 0;
            }
            if (LOWORD(wParam) == IDCANCEL) {
                OnCancel();
                return 0;
            }
        }
        return 0;
    case WM_CLOSE:
        // Child dialogs close the default way, without ending a dialog.
        if (IsChildDialog()) return CWnd::DefWindowProc(message, wParam, lParam);
        OnCancel();
        // Modeless dialogs are destroyed here. In a modal run DoModal destroys the window once the
        // loop has quit.
        if (!modalRunning_ && m_hWnd) DestroyWindow();
        return 0;
    default: return CWnd::DefWindowProc(message, wParam, lParam);
    }
}

// ---- CPropertyPage -----------------------------------------------------------------------------
CPropertyPage::CPropertyPage(UINT templateId, UINT) : CDialog(templateId, nullptr) {}
CPropertyPage::~CPropertyPage()
{
    // Removes the page from its sheet, so the sheet's page list and navigator groups drop the
    // pointer before the page is gone.
    if (sheet_) {
        // The sheet forgets the page.
        CPropertySheet* s = sheet_;
        const int i = s->GetPageIndex(this);
        if (i >= 0) s->RemovePage(i);
    }
}

void CPropertyPage::SetModified(BOOL changed) { modified_ = changed != FALSE; }
BOOL CPropertyPage::OnSetActive() { return TRUE; }
// Saves the controls into the members. FALSE keeps the page active in SetActivePage and stops
// ApplyAll.
BOOL CPropertyPage::OnKillActive() { return UpdateData(TRUE); }
BOOL CPropertyPage::OnApply()
{
    OnOK();
    modified_ = false;
    return TRUE;
}
// Drops the window and sheet link so the page can be added to another sheet.
void CPropertyPage::ResetForNewSheet()
{
    if (m_hWnd) DestroyWindow();
    sheet_ = nullptr;
    modified_ = false;
}

// ---- navigator ---------------------------------------------------------------------------------
int CPropertySheetNavigator::AddGroup(const std::string& caption, const std::vector<CPropertyPage*>& pages)
{
    Group g;
    g.caption = caption;
    for (CPropertyPage* p : pages) {
        if (!p) continue;
        if (sheet_ && sheet_->GetPageIndex(p) < 0) continue;
        if (std::find(g.pages.begin(), g.pages.end(), p) != g.pages.end()) continue;
        g.pages.push_back(p);
    }
    if (g.pages.empty()) return -1;
    groups_.push_back(std::move(g));
    if (sheet_) sheet_->RefreshNavigator();
    return static_cast<int>(groups_.size()) - 1;
}

// ---- CPropertySheet -----------------------------------------------------------------------------
struct CPropertySheet::SheetUi {
    QTreeWidget* tree = nullptr;
    QStackedWidget* stack = nullptr;
    CWnd pageHost;
    CButton ok, cancel, apply;
    bool filling = false;
};

CPropertySheet::CPropertySheet(const std::string& caption, CWnd* parent, UINT selectPage)
    : CDialog(0, parent), startPage_(selectPage)
{
    SetCaption(caption);
    SetInitialSize(640, 460);
    // Lets AddGroup check pages against this sheet and refresh its tree.
    navigator_.sheet_ = this;
}

CPropertySheet::~CPropertySheet()
{
    if (m_hWnd) DestroyWindow();
    // Clears only pages still linked here, so their destructors do not call back into this sheet.
    for (CPropertyPage* p : pages_)
        if (p->sheet_ == this) p->sheet_ = nullptr;
}

void CPropertySheet::AddPage(CPropertyPage* page)
{
    // Null pages and pages already in this sheet are ignored.
    if (!page || GetPageIndex(page) >= 0) return;
    if (page->sheet_ && page->sheet_ != this) {
        CPropertySheet* old = page->sheet_;
        const int i = old->GetPageIndex(page);
        if (i >= 0) old->RemovePage(i);
    }
    // A page object reused from an earlier sheet starts afresh.
    if (page->m_hWnd) page->DestroyWindow();
    page->sheet_ = this;
    page->modified_ = false;
    pages_.push_back(page);
    // Without a window the tree is built later, by OnInitDialog.
    if (ui_ && m_hWnd) RefreshNavigator();
}

void CPropertySheet::RemovePage(int index)
{
    if (index < 0 || index >= GetPageCount()) return;
    CPropertyPage* p = pages_[index];
    if (p->m_hWnd) p->DestroyWindow();
    p->sheet_ = nullptr;
    pages_.erase(pages_.begin() + index);
    // The page is dropped from every group. A group left empty stays in the list.
    for (auto& g : const_cast<std::vector<CPropertySheetNavigator::Group>&>(navigator_.GetGroups())) {
        g.pages.erase(std::remove(g.pages.begin(), g.pages.end(), p), g.pages.end());
    }
    // Keeps active_ on the same page. With page 3 active, removing page 1 makes active_ 2;
    // removing the active page sets -1 and, with a UI, page 0 is shown.
    if (active_ == index)
        active_ = -1;
    else if (active_ > index)
        --active_;
    if (ui_ && m_hWnd) {
        RefreshNavigator();
        if (active_ < 0 && !pages_.empty()) ShowPage(0);
    }
}

CPropertyPage* CPropertySheet::GetPage(int index) const
{
    return index >= 0 && index < GetPageCount() ? pages_[index] : nullptr;
}
int CPropertySheet::GetPageIndex(const CPropertyPage* page) const
{
    for (int i = 0; i < GetPageCount(); ++i)
        if (pages_[i] == page) return i;
    return -1;
}
CPropertyPage* CPropertySheet::GetActivePage() const { return GetPage(active_); }

BOOL CPropertySheet::SetActivePage(int index)
{
    if (index < 0 || index >= GetPageCount()) return FALSE;
    // Before the window exists, the index is only stored as the page to show first.
    if (!m_hWnd) {
        startPage_ = static_cast<UINT>(index);
        return TRUE;
    }
    if (CPropertyPage* cur = GetActivePage()) {
        // The current page must validate before another page is shown. Reselecting the same page
        // skips the check.
        if (cur != pages_[index] && cur->m_hWnd && !cur->OnKillActive()) return FALSE;
    }
    ShowPage(index);
    return TRUE;
}
BOOL CPropertySheet::SetActivePage(CPropertyPage* page) { return SetActivePage(GetPageIndex(page)); }

void CPropertySheet::ShowPage(int index)
{
    if (!ui_ || index < 0 || index >= GetPageCount()) return;
    CPropertyPage* p = pages_[index];
    // A page's window is created on first display as a child of pageHost and added to the stack
    // once.
    if (!p->m_hWnd) {
        p->CreateDialogWindow(&ui_->pageHost, false);
        if (QWidget* w = p->GetWidget()) ui_->stack->addWidget(w);
    }
    if (QWidget* w = p->GetWidget()) {
        w->show();
        ui_->stack->setCurrentWidget(w);
    }
    active_ = index;
    p->OnSetActive();
    // Mark the page in the navigator.
    if (ui_->tree) {
        ui_->filling = true;
        QTreeWidgetItemIterator it(ui_->tree);
        while (*it) {
            // Tree items store the page index plus one, so group headers, which store 0, never
            // match.
            if ((*it)->data(0, Qt::UserRole).toInt() == index + 1) {
                ui_->tree->setCurrentItem(*it);
                break;
            }
            ++it;
        }
        ui_->filling = false;
    }
}

// Rebuilds the tree from scratch. When navigatorOn_ is set, pages appear under their group headers
// first. Every page not listed yet then follows at top level. With three pages and one group
// holding page 2, the tree gets a header with a child storing 3, then top-level items storing 1
// and 2.
void CPropertySheet::RefreshNavigator()
{
    if (!ui_ || !ui_->tree) return;
    ui_->filling = true;
    ui_->tree->clear();
    std::vector<bool> listed(pages_.size(), false);
    auto pageItem = [&](CPropertyPage* p) {
        const int i = GetPageIndex(p);
        auto* item = new QTreeWidgetItem;
        item->setText(0, ToQ(p->GetCaption()));
        item->setData(0, Qt::UserRole, i + 1);
        if (i >= 0) listed[i] = true;
        return item;
    };
    if (navigatorOn_) {
        for (const auto& g : navigator_.GetGroups()) {
            auto* gi = new QTreeWidgetItem;
            gi->setText(0, ToQ(g.caption));
            gi->setData(0, Qt::UserRole, 0);
            for (CPropertyPage* p : g.pages)
                if (GetPageIndex(p) >= 0) gi->addChild(pageItem(p));
            ui_->tree->addTopLevelItem(gi);
            gi->setExpanded(true);
        }
    }
    for (std::size_t i = 0; i < pages_.size(); ++i)
        if (!listed[i]) ui_->tree->addTopLevelItem(pageItem(pages_[i]));
    ui_->filling = false;
}

void CPropertySheet::BuildControls()
{
    // Tree on the left, at most 200 pixels wide; page stack on the right, taking the extra width;
    // buttons aligned right below.
    ui_ = std::make_unique<SheetUi>();
    QWidget* w = GetWidget();
    auto* outer = new QVBoxLayout(w);
    auto* top = new QHBoxLayout;
    ui_->tree = new QTreeWidget(w);
    ui_->tree->setHeaderHidden(true);
    ui_->tree->setMaximumWidth(200);
    QObject::connect(ui_->tree, &QTreeWidget::currentItemChanged, ui_->tree,
                     [this](QTreeWidgetItem* cur, QTreeWidgetItem*) {
                         // Ignores changes made while filling and header items, whose stored 0
                         // gives -1.
                         if (!ui_ || ui_->filling || !cur) return;
                         const int i = cur->data(0, Qt::UserRole).toInt() - 1;
                         if (i >= 0) SetActivePage(i);
                     });
    top->addWidget(ui_->tree);
    ui_->pageHost.Create(nullptr, WS_CHILD | WS_VISIBLE, CRect(), this, 0x3020);
    QWidget* host = ui_->pageHost.GetWidget();
    auto* hostLayout = new QVBoxLayout(host);
    hostLayout->setContentsMargins(0, 0, 0, 0);
    ui_->stack = new QStackedWidget(host);
    hostLayout->addWidget(ui_->stack);
    top->addWidget(host, 1);
    outer->addLayout(top, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    ui_->ok.Create(StandardButtonText(IDOK).c_str(), WS_CHILD | WS_VISIBLE | BS_DEFPUSHBUTTON, CRect(), this, IDOK);
    ui_->cancel.Create(StandardButtonText(IDCANCEL).c_str(), WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, CRect(), this,
                       IDCANCEL);
    ui_->apply.Create(StandardButtonText(ID_APPLY_NOW).c_str(), WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, CRect(), this,
                      ID_APPLY_NOW);
    buttons->addWidget(ui_->ok.GetWidget());
    buttons->addWidget(ui_->cancel.GetWidget());
    buttons->addWidget(ui_->apply.GetWidget());
    outer->addLayout(buttons);
    // The Apply button runs ApplyAll.
    MapCommand(ID_APPLY_NOW, [this] { ApplyAll(); });
}

BOOL CPropertySheet::OnInitDialog()
{
    RefreshNavigator();
    if (!pages_.empty()) {
        // A start page out of range falls back to page 0.
        const int start = startPage_ < pages_.size() ? static_cast<int>(startPage_) : 0;
        ShowPage(start);
    }
    return TRUE;
}

// The active page is validated first. Then every page that has a window is applied in order, over
// a copy of the list in case pages are removed meanwhile. The first page to fail is activated and
// stops the run.
BOOL CPropertySheet::ApplyAll()
{
    if (CPropertyPage* cur = GetActivePage()) {
        if (cur->m_hWnd && !cur->OnKillActive()) return FALSE;
    }
    for (CPropertyPage* p : std::vector<CPropertyPage*>(pages_)) {
        if (!p->m_hWnd) continue;  // never shown: nothing to apply
        if (!p->OnApply()) {
            SetActivePage(p);
            return FALSE;
        }
    }
    return TRUE;
}

void CPropertySheet::OnOK()
{
    if (!ApplyAll()) return;
    EndDialog(IDOK);
}

void CPropertySheet::OnCancel()
{
    // Pages that were never shown are skipped. The others are reset and cancelled before the sheet
    // ends.
    for (CPropertyPage* p : std::vector<CPropertyPage*>(pages_)) {
        if (!p->m_hWnd) continue;
        p->OnReset();
        p->OnCancel();
    }
    EndDialog(IDCANCEL);
}

void CPropertySheet::PressButton(int id)
{
    if (id == IDOK)
        OnOK();
    else if (id == IDCANCEL)
        OnCancel();
    else if (id == ID_APPLY_NOW)
        ApplyAll();
}

BOOL CPropertySheet::DestroyWindow()
{
    const BOOL r = CDialog::DestroyWindow();
    // Dropping the UI frees the tree, stack and buttons, so a later creation builds them again.
    ui_.reset();
    active_ = -1;
    return r;
}
