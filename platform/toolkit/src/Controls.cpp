/*
 * Maps Windows-style control classes onto Qt widgets. Each control's CreateNativeWidget builds a
 * Qt widget that matches its style bits, and each Create call goes through CreateCommon with
 * WS_CHILD added. The other methods find that widget through GetWidget and a qobject_cast, and
 * return a neutral or error value when it is absent or of another kind. User actions on the
 * widgets come back to the parent window as WM_COMMAND or WM_NOTIFY messages through
 * NotifyParentCommand and NotifyParent. Pictures come from resources, files or memory, and
 * file-backed resources are cached in QPixmapCache.
 */
#include "Controls.h"

#include "Dialog.h"

#include "Resources.h"
#include "WndImpl.h"

#include <QBuffer>
#include <QByteArray>
#include <QCheckBox>
#include <QComboBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMovie>
#include <QPixmapCache>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>

// Registers each control's runtime class with its base. CPictureEx is registered under CStatic,
// and every other control here under CWnd.
IMPLEMENT_RUNTIME_CLASS(CStatic, CWnd)
IMPLEMENT_RUNTIME_CLASS(CButton, CWnd)
IMPLEMENT_RUNTIME_CLASS(CEdit, CWnd)
IMPLEMENT_RUNTIME_CLASS(CComboBox, CWnd)
IMPLEMENT_RUNTIME_CLASS(CListCtrl, CWnd)
IMPLEMENT_RUNTIME_CLASS(CProgressCtrl, CWnd)
IMPLEMENT_RUNTIME_CLASS(CTabCtrl, CWnd)
IMPLEMENT_RUNTIME_CLASS(CSpinButtonCtrl, CWnd)
IMPLEMENT_RUNTIME_CLASS(CPictureEx, CStatic)

QPixmap ResourcePixmap(HRSRC r)
{
    // A missing resource gives a null pixmap, and callers treat that as "no picture".
    if (!r) return {};
    // A resource without a path carries its bytes in memory. Those bytes are decoded again on
    // every call and are never cached. An empty byte block gives a null pixmap without trying to
    // decode.
    if (r->path.empty()) return r->bytes.empty() ? QPixmap() : DecodePicture(r->bytes.data(), r->bytes.size());
    // Read once: a picture shown again (the same signal level every poll, a
    // toolbar strip laid out anew) opens and decodes no file.
    QPixmap p;
    // The cache key is a fixed prefix plus the path, so every resource with the same path shares
    // one cache entry.
    const QString key = QStringLiteral("kovra-res:") + ToQ(r->path);
    if (!QPixmapCache::find(key, &p)) {
        p = LoadPictureFile(r->path);
        // A failed load is not cached, so the next call for the same path tries the file again.
        if (!p.isNull()) QPixmapCache::insert(key, p);
    }
    return p;
}

// Turns an icon id into a pixmap. Id 0 means "no icon" and is never looked up.
QPixmap IconPixmap(int iconId)
{
    if (iconId == 0) return {};
    // Tries the resource types in a fixed order (icon, PNG, bitmap), and the first one that
    // decodes wins. An id that exists as both an icon and a bitmap therefore shows the icon.
    for (const char* t : {RT_ICON, RT_PNG, RT_BITMAP}) {
        const QPixmap p = ResourcePixmap(FindResource(nullptr, iconId, t));
        if (!p.isNull()) return p;
    }
    return {};
}

// A null pixmap becomes an empty QIcon, so setIcon callers end up showing no icon at all.
QIcon IconFor(int iconId)
{
    QPixmap p = IconPixmap(iconId);
    return p.isNull() ? QIcon() : QIcon(p);
}

// Sends WM_COMMAND synchronously to the parent. wParam holds the control id (cut to 16 bits) in
// the low word and the code in the high word. lParam holds the control's handle. Nothing is sent
// when there is no control, no parent, or the parent has no window.
void NotifyParentCommand(CWnd* control, WORD code)
{
    CWnd* parent = control ? control->GetParent() : nullptr;
    if (!parent || !parent->m_hWnd) return;
    ::SendMessage(parent->m_hWnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(control->GetDlgCtrlID()), code),
                  static_cast<LPARAM>(control->m_hWnd));
}

// Fills the caller's NMHDR with the control's handle, id and code, then sends WM_NOTIFY and
// returns the parent's reply. Callers use a nonzero reply to veto a change (TCN_SELCHANGING,
// UDN_DELTAPOS). With no parent the result is 0, so such changes go ahead. hdr is written only
// when a parent window exists.
LRESULT NotifyParent(CWnd* control, NMHDR* hdr, UINT code)
{
    CWnd* parent = control ? control->GetParent() : nullptr;
    if (!parent || !parent->m_hWnd) return 0;
    hdr->hwndFrom = control->m_hWnd;
    hdr->idFrom = static_cast<UINT_PTR>(control->GetDlgCtrlID());
    hdr->code = code;
    return ::SendMessage(parent->m_hWnd, WM_NOTIFY, static_cast<WPARAM>(control->GetDlgCtrlID()),
                         reinterpret_cast<LPARAM>(hdr));
}

// ---- CStatic -----------------------------------------------------------------------------
namespace {
// A label that reports mouse presses to its owner's parent as STN_CLICKED.
class ClickLabel : public QLabel {
public:
    ClickLabel(QWidget* p, CStatic* o) : QLabel(p), owner(o) {}
    CStatic* owner;
    // Set from SS_NOTIFY at creation. When it is false, a press reaches the parent as nothing.
    bool notify = false;

protected:
    // Fires on the press, not on the release, and the label's own handling runs first.
    void mousePressEvent(QMouseEvent* e) override
    {
        QLabel::mousePressEvent(e);
        if (notify) NotifyParentCommand(owner, STN_CLICKED);
    }
};
// Reads the alignment from the low two style bits: SS_CENTER centres, SS_RIGHT right-aligns, and
// anything else aligns left. Text is always centred vertically.
Qt::Alignment AlignFor(DWORD style)
{
    switch (style & 0x3) {
    case SS_CENTER: return Qt::AlignHCenter | Qt::AlignVCenter;
    case SS_RIGHT: return Qt::AlignRight | Qt::AlignVCenter;
    default: return Qt::AlignLeft | Qt::AlignVCenter;
    }
}
}  // namespace

QWidget* CStatic::CreateNativeWidget(QWidget* parentWidget, DWORD style)
{
    auto* l = new ClickLabel(parentWidget, this);
    l->notify = (style & SS_NOTIFY) != 0;
    // SS_CENTERIMAGE overrides the text alignment and centres the content both ways.
    l->setAlignment((style & SS_CENTERIMAGE) ? Qt::AlignCenter : AlignFor(style));
    // Every alignment wraps words except SS_RIGHT.
    l->setWordWrap((style & 0x3) != SS_RIGHT);
    return l;
}

BOOL CStatic::Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id)
{
    return CreateCommon(text, style | WS_CHILD, rect, parent, id);
}

// Returns null when the widget is missing or is not a QLabel. Every CStatic method below treats
// that case as a no-op or a failure.
static QLabel* AsLabel(const CWnd* w) { return qobject_cast<QLabel*>(w->GetWidget()); }

BOOL CStatic::SetIconId(int iconId)
{
    QLabel* l = AsLabel(this);
    if (!l) return FALSE;
    // Id 0 clears the label, which removes text as well as any picture.
    if (iconId == 0) {
        l->clear();
        return TRUE;
    }
    QPixmap p = IconPixmap(iconId);
    // An unknown id leaves the current content unchanged and reports FALSE.
    if (p.isNull()) return FALSE;
    l->setPixmap(p);
    return TRUE;
}

BOOL CStatic::SetImageFile(const std::string& path)
{
    QLabel* l = AsLabel(this);
    if (!l) return FALSE;
    const QPixmap p = LoadPictureFile(path);
    if (p.isNull()) return FALSE;
    l->setPixmap(p);
    return TRUE;
}

BOOL CStatic::SetImageData(const unsigned char* data, std::size_t size)
{
    QLabel* l = AsLabel(this);
    if (!l) return FALSE;
    const QPixmap p = DecodePicture(data, size);
    if (p.isNull()) return FALSE;
    l->setPixmap(p);
    return TRUE;
}

void CStatic::ClearImage()
{
    if (QLabel* l = AsLabel(this)) l->setPixmap(QPixmap());
}

bool CStatic::HasImage() const
{
    QLabel* l = AsLabel(this);
    return l && !l->pixmap().isNull();
}

CSize CStatic::GetImageSize() const
{
    QLabel* l = AsLabel(this);
    if (!l || l->pixmap().isNull()) return {};
    return {l->pixmap().width(), l->pixmap().height()};
}

// Resizes the Qt widget to the pixmap's pixel size. Nothing happens when no picture is set.
void CStatic::SizeToImage()
{
    QLabel* l = AsLabel(this);
    if (!l || l->pixmap().isNull()) return;
    l->resize(l->pixmap().size());
}

void CStatic::SetAlignment(DWORD ss)
{
    if (QLabel* l = AsLabel(this)) l->setAlignment(AlignFor(ss));
}

void CStatic::SetWordWrap(bool wrap)
{
    if (QLabel* l = AsLabel(this)) l->setWordWrap(wrap);
}

// Measures the label's text plus its contents margins and its margin on both sides. For example,
// with a width of 200, margins of 2 on each side and margin() of 3, the text wraps in 200-4-6=190
// pixels, and 4+6 is added back to the measured width.
CSize CStatic::GetTextSize(int width) const
{
    const QLabel* l = AsLabel(this);
    if (!l) return CSize(0, 0);
    const QMargins m = l->contentsMargins();
    const int frame = 2 * l->margin();
    const QFontMetrics fm(l->font());
    // The huge box lets unwrapped text break only at its own newlines.
    QRect room(0, 0, 100000, 100000);
    int flags = 0;
    // Wrapping is measured only when a positive width is given and the label wraps. Otherwise the
    // width argument is ignored.
    if (width > 0 && l->wordWrap()) {
        // The max keeps the room at least 1 pixel wide when the width is smaller than the margins.
        room.setWidth(std::max(1, width - m.left() - m.right() - frame));
        flags = Qt::TextWordWrap;
    }
    const QRect need = fm.boundingRect(room, flags | int(Qt::AlignLeft | Qt::AlignTop), l->text());
    return CSize(need.width() + m.left() + m.right() + frame, need.height() + m.top() + m.bottom() + frame);
}

// ---- CButton ---------------------------------------------------------------------------------
QWidget* CButton::CreateNativeWidget(QWidget* parentWidget, DWORD style)
{
    QAbstractButton* b = nullptr;
    // The type bits of the style pick the widget. Push-button types and unknown types both become
    // a QPushButton.
    switch (style & BS_TYPEMASK) {
    case BS_CHECKBOX:
    case BS_AUTOCHECKBOX: b = new QCheckBox(parentWidget); break;
    case BS_RADIOBUTTON:
    case BS_AUTORADIOBUTTON: {
        auto* r = new QRadioButton(parentWidget);
        // Only automatic radio buttons uncheck their siblings. Plain radio buttons are made
        // non-exclusive further down.
        r->setAutoExclusive((style & BS_TYPEMASK) == BS_AUTORADIOBUTTON);
        b = r;
        break;
    }
    // A group box returns early. It gets no clicked connection because it is not a
    // QAbstractButton.
    case BS_GROUPBOX: return new QGroupBox(parentWidget);
    default: {
        auto* p = new QPushButton(parentWidget);
        p->setDefault((style & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
        // Auto-default is off, so focusing another push button never moves the dialog's default to
        // it. Only BS_DEFPUSHBUTTON marks a default.
        p->setAutoDefault(false);
        b = p;
        break;
    }
    }
    if ((style & BS_TYPEMASK) == BS_CHECKBOX || (style & BS_TYPEMASK) == BS_RADIOBUTTON) {
        // Non-automatic: the state changes only in code.
        b->setCheckable(true);
        b->setAutoExclusive(false);
    }
    // clicked fires on user clicks and on click(), not on setChecked. That is why SetCheck sends
    // no BN_CLICKED.
    QObject::connect(b, &QAbstractButton::clicked, b, [this](bool) { NotifyParentCommand(this, BN_CLICKED); });
    return b;
}

BOOL CButton::Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id)
{
    return CreateCommon(text, style | WS_CHILD, rect, parent, id);
}

// Any nonzero value checks the button. Qt ignores unchecking the checked member of an
// auto-exclusive group, so exclusivity is switched off for the uncheck and then restored.
void CButton::SetCheck(int check)
{
    if (auto* b = qobject_cast<QAbstractButton*>(GetWidget())) {
        const bool ae = b->autoExclusive();
        if (!check) b->setAutoExclusive(false);
        b->setChecked(check != 0);
        b->setAutoExclusive(ae);
    }
}

int CButton::GetCheck() const
{
    auto* b = qobject_cast<QAbstractButton*>(GetWidget());
    // Reports only checked or unchecked. A missing widget reads as unchecked.
    return b && b->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

void CButton::Click()
{
    auto* b = qobject_cast<QAbstractButton*>(GetWidget());
    // A disabled or missing button ignores the call, just as it would ignore a user click.
    if (!b || !b->isEnabled()) return;
    b->click();  // toggles an automatic check box, emits clicked
}

void CButton::SetIconId(int iconId)
{
    // Id 0 or an id with no picture gives an empty icon, which removes any icon shown.
    if (auto* b = qobject_cast<QAbstractButton*>(GetWidget())) b->setIcon(IconFor(iconId));
}

// ---- CEdit -----------------------------------------------------------------------------------
static CButton* FindDefaultButton(CWnd* w)
{
    // Looks first at the direct children for a created button whose style type is
    // BS_DEFPUSHBUTTON, and only then descends. A nearer default button therefore beats a deeper
    // one, and ties go to child order.
    for (CWnd* c : w->GetChildren()) {
        if (auto* b = dynamic_cast<CButton*>(c)) {
            if (b->m_hWnd && (b->GetStyle() & BS_TYPEMASK) == BS_DEFPUSHBUTTON) return b;
        }
    }
    for (CWnd* c : w->GetChildren()) {
        if (dynamic_cast<CDialog*>(c)) continue;  // another dialog's buttons are its own
        if (CButton* b = FindDefaultButton(c)) return b;
    }
    return nullptr;
}

// Handles Enter for a control. It finds the enclosing dialog and sends it WM_COMMAND with
// BN_CLICKED for the default button. It returns true whenever a dialog window was found, meaning
// Enter was consumed.
bool PressDefaultButton(CWnd* from)
{
    CDialog* dlg = nullptr;
    // Walks up the parents. Property pages are skipped before the CDialog test, so the first
    // dialog that is not a page receives Enter.
    for (CWnd* w = from; w; w = w->GetParent()) {
        if (dynamic_cast<CPropertyPage*>(w)) continue;  // pages pass Enter on to their sheet
        if ((dlg = dynamic_cast<CDialog*>(w))) break;
    }
    // Without a dialog, Enter is left to the edit control's own handling.
    if (!dlg || !dlg->m_hWnd) return false;
    CButton* def = FindDefaultButton(dlg);
    // A disabled default button swallows Enter without sending any message.
    if (def && !def->IsWindowEnabled()) return true;
    // With no default button, the dialog gets IDOK with a null lParam.
    const WORD id = def ? static_cast<WORD>(def->GetDlgCtrlID()) : static_cast<WORD>(IDOK);
    dlg->SendMessage(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), def ? static_cast<LPARAM>(def->m_hWnd) : 0);
    return true;
}

namespace {
// A single-line edit that routes a plain Enter to the dialog's default button.
class KLineEdit : public QLineEdit {
public:
    KLineEdit(QWidget* p, CEdit* o) : QLineEdit(p), owner_(o) {}

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        // Only Enter or Return with no modifier is routed. Shift+Enter and similar keys reach
        // QLineEdit unchanged.
        if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && e->modifiers() == Qt::NoModifier) {
            if (PressDefaultButton(owner_)) {
                // When the dialog took the key, the base handler is skipped, so QLineEdit's own
                // Enter handling does not run.
                e->accept();
                return;
            }
        }
        QLineEdit::keyPressEvent(e);
    }

private:
    CEdit* owner_;
};
}  // namespace

void CEdit::PressEnter()
{
    // Only an enabled single-line edit does anything. A multi-line edit has no Enter path here.
    if (qobject_cast<QLineEdit*>(GetWidget()) && IsWindowEnabled()) PressDefaultButton(this);
}

QWidget* CEdit::CreateNativeWidget(QWidget* parentWidget, DWORD style)
{
    // ES_MULTILINE gives a QPlainTextEdit that honours only ES_READONLY. The password, alignment
    // and number styles apply to single-line edits only.
    if (style & ES_MULTILINE) {
        auto* p = new QPlainTextEdit(parentWidget);
        p->setReadOnly(style & ES_READONLY);
        // textChanged fires for text set in code as well as for typing, so EN_CHANGE follows both.
        QObject::connect(p, &QPlainTextEdit::textChanged, p, [this] { NotifyParentCommand(this, EN_CHANGE); });
        return p;
    }
    auto* e = new KLineEdit(parentWidget, this);
    if (style & ES_PASSWORD) e->setEchoMode(QLineEdit::Password);
    e->setReadOnly(style & ES_READONLY);
    if (style & ES_CENTER) e->setAlignment(Qt::AlignHCenter);
    // When ES_CENTER and ES_RIGHT are both set, right alignment wins because it is applied last.
    if (style & ES_RIGHT) e->setAlignment(Qt::AlignRight);
    if (style & ES_NUMBER) {
        // ASCII digits only, as typed or pasted (full-width and other scripts'
        // digits included in what is refused); text set in code is taken as it is.
        QObject::connect(e, &QLineEdit::textEdited, e, [e](const QString& t) {
            QString d;
            for (QChar c : t)
                if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) d.append(c);
            // The text is reset only when something was dropped, for example a paste of "12a3"
            // becomes "123". setText does not emit textEdited, so the filter does not run again.
            if (d != t) e->setText(d);
        });
    }
    // With ES_NUMBER, a refused character can give the parent two EN_CHANGE messages: one for the
    // raw text and one for the corrected text.
    QObject::connect(e, &QLineEdit::textChanged, e, [this](const QString&) { NotifyParentCommand(this, EN_CHANGE); });
    return e;
}

BOOL CEdit::Create(DWORD style, const CRect& rect, CWnd* parent, UINT id)
{
    return CreateCommon(nullptr, style | WS_CHILD, rect, parent, id);
}
BOOL CEdit::Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id)
{
    return CreateCommon(text, style | WS_CHILD, rect, parent, id);
}

void CEdit::SetLimitText(UINT maxChars)
{
    // A zero limit sets a length of 32767. Multi-line edits ignore the limit.
    if (auto* e = qobject_cast<QLineEdit*>(GetWidget())) e->setMaxLength(maxChars ? static_cast<int>(maxChars) : 32767);
}
UINT CEdit::GetLimitText() const
{
    // Returns 0 for a multi-line or missing edit.
    if (auto* e = qobject_cast<QLineEdit*>(GetWidget())) return static_cast<UINT>(e->maxLength());
    return 0;
}
void CEdit::SetReadOnly(BOOL ro)
{
    if (auto* e = qobject_cast<QLineEdit*>(GetWidget())) e->setReadOnly(ro);
    if (auto* p = qobject_cast<QPlainTextEdit*>(GetWidget())) p->setReadOnly(ro);
}
// Works on single-line edits only. A negative start removes the selection, and a negative or
// past-the-end end means "to the end". For example, on "hello", SetSel(1,-1) selects the four
// characters "ello".
void CEdit::SetSel(int start, int end)
{
    if (auto* e = qobject_cast<QLineEdit*>(GetWidget())) {
        if (start < 0) {
            e->deselect();
            return;
        }
        const int len = e->text().size();
        if (end < 0 || end > len) end = len;
        e->setSelection(start, end - start);
    }
}
void CEdit::ReplaceSel(const std::string& text)
{
    // insert replaces the current selection, or inserts at the cursor when nothing is selected.
    if (auto* e = qobject_cast<QLineEdit*>(GetWidget())) e->insert(ToQ(text));
    if (auto* p = qobject_cast<QPlainTextEdit*>(GetWidget())) p->insertPlainText(ToQ(text));
}
// Simulates typing. A disabled or read-only single-line edit is left alone. The clear and the
// insert can each trigger an EN_CHANGE. The multi-line branch replaces the whole text.
void CEdit::TypeText(const std::string& text)
{
    if (auto* e = qobject_cast<QLineEdit*>(GetWidget())) {
        if (!e->isEnabled() || e->isReadOnly()) return;
        e->clear();
        e->insert(ToQ(text));  // respects the length limit
    } else if (auto* p = qobject_cast<QPlainTextEdit*>(GetWidget())) {
        p->setPlainText(ToQ(text));
    }
}

// ---- CComboBox ---------------------------------------------------------------------------------
static QComboBox* AsCombo(const CWnd* w) { return qobject_cast<QComboBox*>(w->GetWidget()); }

QWidget* CComboBox::CreateNativeWidget(QWidget* parentWidget, DWORD style)
{
    auto* c = new QComboBox(parentWidget);
    // Only CBS_DROPDOWN in the low two style bits makes the box editable. Other kinds are
    // pick-only lists.
    c->setEditable((style & 0x3) == CBS_DROPDOWN);
    // activated fires only on the user's choice, not on setCurrentIndex. So SetCurSel is silent,
    // and SelectByUser sends CBN_SELCHANGE itself.
    QObject::connect(c, QOverload<int>::of(&QComboBox::activated), c,
                     [this](int) { NotifyParentCommand(this, CBN_SELCHANGE); });
    if (c->isEditable()) {
        // CBN_EDITCHANGE is sent for every change of the edit text, and only editable boxes have
        // one.
        QObject::connect(c, &QComboBox::editTextChanged, c,
                         [this](const QString&) { NotifyParentCommand(this, CBN_EDITCHANGE); });
    }
    return c;
}
BOOL CComboBox::Create(DWORD style, const CRect& rect, CWnd* parent, UINT id)
{
    return CreateCommon(nullptr, style | WS_CHILD, rect, parent, id);
}
BOOL CComboBox::Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id)
{
    return CreateCommon(text, style | WS_CHILD, rect, parent, id);
}
int CComboBox::AddString(const std::string& text)
{
    QComboBox* c = AsCombo(this);
    if (!c) return CB_ERR;
    // QComboBox selects the first item added to an empty box. The previous "nothing selected"
    // state is therefore restored after adding. The returned index is that of the new last item.
    const int cur = c->currentIndex();
    c->addItem(ToQ(text));
    if (cur < 0) c->setCurrentIndex(-1);  // adding selects nothing
    return c->count() - 1;
}
int CComboBox::InsertString(int index, const std::string& text)
{
    QComboBox* c = AsCombo(this);
    if (!c) return CB_ERR;
    // An out-of-range index, including a negative one, appends at the end.
    if (index < 0 || index > c->count()) index = c->count();
    const int cur = c->currentIndex();
    c->insertItem(index, ToQ(text));
    if (cur < 0) c->setCurrentIndex(-1);
    return index;
}
int CComboBox::DeleteString(int index)
{
    QComboBox* c = AsCombo(this);
    if (!c || index < 0 || index >= c->count()) return CB_ERR;
    c->removeItem(index);
    // On success, returns the number of items left.
    return c->count();
}
void CComboBox::ResetContent()
{
    if (QComboBox* c = AsCombo(this)) c->clear();
}
int CComboBox::GetCount() const
{
    QComboBox* c = AsCombo(this);
    return c ? c->count() : CB_ERR;
}
int CComboBox::GetCurSel() const
{
    QComboBox* c = AsCombo(this);
    return c ? c->currentIndex() : CB_ERR;
}
int CComboBox::SetCurSel(int index)
{
    QComboBox* c = AsCombo(this);
    if (!c) return CB_ERR;
    // An out-of-range index, including -1, clears the selection and reports CB_ERR.
    if (index < 0 || index >= c->count()) {
        c->setCurrentIndex(-1);
        return CB_ERR;
    }
    c->setCurrentIndex(index);
    return index;
}
void CComboBox::SelectByUser(int index)
{
    // Notifies only when the index was valid. The parent sees the same message a user's choice
    // would produce.
    if (SetCurSel(index) != CB_ERR) NotifyParentCommand(this, CBN_SELCHANGE);
}
std::string CComboBox::GetLBText(int index) const
{
    QComboBox* c = AsCombo(this);
    if (!c || index < 0 || index >= c->count()) return {};
    return FromQ(c->itemText(index));
}
// Searches for an item equal to the text, ignoring case, starting just after startAfter and
// wrapping round. Each item is checked once. An empty box returns CB_ERR.
int CComboBox::FindStringExact(int startAfter, const std::string& text) const
{
    QComboBox* c = AsCombo(this);
    if (!c) return CB_ERR;
    const QString q = ToQ(text);
    const int n = c->count();
    for (int k = 1; k <= n; ++k) {
        // Example: with n=5 and startAfter=2, the indexes checked are 3, 4, 0, 1, 2. With
        // startAfter=-1 they are 0 to 4.
        const int i = (startAfter + k + n) % n;
        if (c->itemText(i).compare(q, Qt::CaseInsensitive) == 0) return i;
    }
    return CB_ERR;
}
void CComboBox::SetItemData(int index, std::uintptr_t data)
{
    // The value is stored as an unsigned 64-bit number in the item's default data role.
    // Out-of-range indexes are ignored.
    if (QComboBox* c = AsCombo(this))
        if (index >= 0 && index < c->count()) c->setItemData(index, QVariant::fromValue<qulonglong>(data));
}
std::uintptr_t CComboBox::GetItemData(int index) const
{
    QComboBox* c = AsCombo(this);
    if (!c || index < 0 || index >= c->count()) return 0;
    // Missing items and items with no data read as 0.
    return static_cast<std::uintptr_t>(c->itemData(index).toULongLong());
}

// ---- CListCtrl ------------------------------------------------------------------------------------
static QTreeWidget* AsTree(const CWnd* w) { return qobject_cast<QTreeWidget*>(w->GetWidget()); }
// A role of its own on column 0, so item data never mixes with the text or check-state roles.
constexpr int kDataRole = Qt::UserRole + 1;

namespace {
// A list whose selected rows keep the full selection colour while the list
// is not focused (styles draw them faintly then, and a chosen operator or
// profile looked unchosen).
class KListTree : public QTreeWidget {
public:
    // The colours are copied once at construction and again after every palette change.
    explicit KListTree(QWidget* parent) : QTreeWidget(parent) { KeepSelectionColour(); }

protected:
    void changeEvent(QEvent* e) override
    {
        QTreeWidget::changeEvent(e);
        // A new palette from the parent or the style would bring back the faint inactive colours,
        // so they are copied again. updating_ stops the PaletteChange caused by this method's own
        // setPalette from recursing.
        if (e->type() == QEvent::PaletteChange && !updating_) KeepSelectionColour();
    }

private:
    // Copies the active highlight colours into the inactive group. setPalette is called only when
    // a colour actually differs.
    void KeepSelectionColour()
    {
        QPalette pal = palette();
        bool changed = false;
        for (QPalette::ColorRole role : {QPalette::Highlight, QPalette::HighlightedText}) {
            const QColor active = pal.color(QPalette::Active, role);
            if (pal.color(QPalette::Inactive, role) != active) {
                pal.setColor(QPalette::Inactive, role, active);
                changed = true;
            }
        }
        if (!changed) return;
        updating_ = true;
        setPalette(pal);
        updating_ = false;
    }
    bool updating_ = false;
};
}  // namespace

QWidget* CListCtrl::CreateNativeWidget(QWidget* parentWidget, DWORD style)
{
    auto* t = new KListTree(parentWidget);
    // A flat list with no columns until InsertColumn or InsertItem adds one.
    t->setRootIsDecorated(false);
    t->setColumnCount(0);
    t->setHeaderHidden(false);
    // LVS_SINGLESEL allows one row at a time. Otherwise Ctrl and Shift extend the selection.
    t->setSelectionMode((style & LVS_SINGLESEL) ? QAbstractItemView::SingleSelection
                                                : QAbstractItemView::ExtendedSelection);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    // itemSelectionChanged also fires for changes made in code (SetItemSelected, DeleteItem,
    // clear). LVN_ITEMCHANGED carries the selection mark, which is -1 when nothing is selected.
    QObject::connect(t, &QTreeWidget::itemSelectionChanged, t, [this] {
        NMLISTVIEW nm;
        nm.iItem = GetSelectionMark();
        NotifyParent(this, &nm.hdr, LVN_ITEMCHANGED);
    });
    // A double click reports the row and the column it hit. A single click below does the same as
    // NM_CLICK.
    QObject::connect(t, &QTreeWidget::itemDoubleClicked, t, [this, t](QTreeWidgetItem* item, int col) {
        NMLISTVIEW nm;
        nm.iItem = t->indexOfTopLevelItem(item);
        nm.iSubItem = col;
        NotifyParent(this, &nm.hdr, NM_DBLCLK);
    });
    QObject::connect(t, &QTreeWidget::itemClicked, t, [this, t](QTreeWidgetItem* item, int col) {
        NMLISTVIEW nm;
        nm.iItem = t->indexOfTopLevelItem(item);
        nm.iSubItem = col;
        NotifyParent(this, &nm.hdr, NM_CLICK);
    });
    return t;
}
BOOL CListCtrl::Create(DWORD style, const CRect& rect, CWnd* parent, UINT id)
{
    return CreateCommon(nullptr, style | WS_CHILD, rect, parent, id);
}
BOOL CListCtrl::Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id)
{
    return CreateCommon(text, style | WS_CHILD, rect, parent, id);
}
void CListCtrl::SetExtendedStyle(DWORD ex)
{
    if (QTreeWidget* t = AsTree(this)) {
        // Only LVS_EX_FULLROWSELECT is read. Rows are already selected whole from creation, so
        // leaving the flag out changes nothing.
        if (ex & LVS_EX_FULLROWSELECT) t->setSelectionBehavior(QAbstractItemView::SelectRows);
    }
}
// QTreeWidget has no column insert, so the headings are rebuilt with the new one at col. For
// example, headings A,B with InsertColumn(1,"X") become A,X,B. An out-of-range col appends, and a
// negative width keeps the default width.
int CListCtrl::InsertColumn(int col, const std::string& heading, int format, int width)
{
    QTreeWidget* t = AsTree(this);
    if (!t) return -1;
    const int n = t->columnCount();
    if (col < 0 || col > n) col = n;
    QStringList labels;
    for (int i = 0; i < n; ++i) labels << t->headerItem()->text(i);
    labels.insert(col, ToQ(heading));
    t->setColumnCount(n + 1);
    t->setHeaderLabels(labels);
    if (width >= 0) t->setColumnWidth(col, width);
    (void)format;
    return col;
}
int CListCtrl::GetColumnCount() const
{
    QTreeWidget* t = AsTree(this);
    return t ? t->columnCount() : 0;
}
int CListCtrl::InsertItem(int index, const std::string& text)
{
    QTreeWidget* t = AsTree(this);
    if (!t) return -1;
    // A list without columns gets one, so that column 0 text shows.
    if (t->columnCount() == 0) t->setColumnCount(1);
    const int n = t->topLevelItemCount();
    // An out-of-range index, including -1, appends the row. The returned index is where the row
    // was placed.
    if (index < 0 || index > n) index = n;
    auto* item = new QTreeWidgetItem;
    item->setText(0, ToQ(text));
    t->insertTopLevelItem(index, item);
    return index;
}
BOOL CListCtrl::SetItemText(int index, int sub, const std::string& text)
{
    QTreeWidget* t = AsTree(this);
    // The sub-item must be below the column count, or 0 when the list has no columns.
    if (!t || index < 0 || index >= t->topLevelItemCount() || sub < 0 || sub >= std::max(1, t->columnCount()))
        return FALSE;
    t->topLevelItem(index)->setText(sub, ToQ(text));
    return TRUE;
}
std::string CListCtrl::GetItemText(int index, int sub) const
{
    QTreeWidget* t = AsTree(this);
    // A column past the end reads as empty text.
    if (!t || index < 0 || index >= t->topLevelItemCount() || sub < 0) return {};
    return FromQ(t->topLevelItem(index)->text(sub));
}
BOOL CListCtrl::DeleteItem(int index)
{
    QTreeWidget* t = AsTree(this);
    if (!t || index < 0 || index >= t->topLevelItemCount()) return FALSE;
    // takeTopLevelItem detaches the row and the delete frees it.
    delete t->takeTopLevelItem(index);
    return TRUE;
}
BOOL CListCtrl::DeleteAllItems()
{
    QTreeWidget* t = AsTree(this);
    if (!t) return FALSE;
    // Removes all rows but keeps the columns and headings.
    t->clear();
    return TRUE;
}
int CListCtrl::GetItemCount() const
{
    QTreeWidget* t = AsTree(this);
    return t ? t->topLevelItemCount() : 0;
}
int CListCtrl::GetSelectedCount() const
{
    QTreeWidget* t = AsTree(this);
    return t ? static_cast<int>(t->selectedItems().size()) : 0;
}
int CListCtrl::GetNextItem(int start, UINT flags) const
{
    QTreeWidget* t = AsTree(this);
    if (!t) return -1;
    // Searches from the row after start, so start -1 begins at row 0. Without LVNI_SELECTED the
    // next row is returned, and other flag bits are ignored. Example: with rows 1 and 3 selected,
    // start -1 gives 1, 1 gives 3, and 3 gives -1.
    for (int i = std::max(start + 1, 0); i < t->topLevelItemCount(); ++i) {
        if (!(flags & LVNI_SELECTED) || t->topLevelItem(i)->isSelected()) return i;
    }
    return -1;
}
int CListCtrl::GetSelectionMark() const
{
    QTreeWidget* t = AsTree(this);
    if (!t) return -1;
    // Prefers the current row when it is selected, then falls back to the first selected row, and
    // gives -1 when none is selected.
    QTreeWidgetItem* cur = t->currentItem();
    if (cur && cur->isSelected()) return t->indexOfTopLevelItem(cur);
    return GetNextItem(-1, LVNI_SELECTED);
}
BOOL CListCtrl::SetItemSelected(int index, bool selected)
{
    QTreeWidget* t = AsTree(this);
    if (!t || index < 0 || index >= t->topLevelItemCount()) return FALSE;
    QTreeWidgetItem* it = t->topLevelItem(index);
    // Selecting an item directly does not enforce single selection, so the other rows are cleared
    // first.
    if (selected && t->selectionMode() == QAbstractItemView::SingleSelection) t->clearSelection();
    it->setSelected(selected);
    // Makes the row current without touching the selection, so GetSelectionMark returns it.
    if (selected) t->setCurrentItem(it, 0, QItemSelectionModel::NoUpdate);
    return TRUE;
}
BOOL CListCtrl::SetItemData(int index, std::uintptr_t data)
{
    QTreeWidget* t = AsTree(this);
    if (!t || index < 0 || index >= t->topLevelItemCount()) return FALSE;
    t->topLevelItem(index)->setData(0, kDataRole, QVariant::fromValue<qulonglong>(data));
    return TRUE;
}
std::uintptr_t CListCtrl::GetItemData(int index) const
{
    QTreeWidget* t = AsTree(this);
    if (!t || index < 0 || index >= t->topLevelItemCount()) return 0;
    return static_cast<std::uintptr_t>(t->topLevelItem(index)->data(0, kDataRole).toULongLong());
}
BOOL CListCtrl::SetCheck(int index, BOOL check)
{
    QTreeWidget* t = AsTree(this);
    if (!t || index < 0 || index >= t->topLevelItemCount()) return FALSE;
    // Setting a check state makes column 0 show a check box for that row.
    t->topLevelItem(index)->setCheckState(0, check ? Qt::Checked : Qt::Unchecked);
    return TRUE;
}
BOOL CListCtrl::GetCheck(int index) const
{
    QTreeWidget* t = AsTree(this);
    if (!t || index < 0 || index >= t->topLevelItemCount()) return FALSE;
    // A row whose check box was never set reads as FALSE.
    return t->topLevelItem(index)->checkState(0) == Qt::Checked;
}
void CListCtrl::EnsureVisible(int index)
{
    QTreeWidget* t = AsTree(this);
    if (t && index >= 0 && index < t->topLevelItemCount()) t->scrollToItem(t->topLevelItem(index));
}

// ---- CProgressCtrl ------------------------------------------------------------------------------------
static QProgressBar* AsBar(const CWnd* w) { return qobject_cast<QProgressBar*>(w->GetWidget()); }

QWidget* CProgressCtrl::CreateNativeWidget(QWidget* parentWidget, DWORD)
{
    auto* b = new QProgressBar(parentWidget);
    // A new bar runs from 0 to 100 at position 0, shows no text, and has a step of 10. The step is
    // kept as a dynamic property on the widget.
    b->setRange(0, 100);
    b->setValue(0);
    b->setTextVisible(false);
    b->setProperty("kovraStep", 10);
    return b;
}
BOOL CProgressCtrl::Create(DWORD style, const CRect& rect, CWnd* parent, UINT id)
{
    return CreateCommon(nullptr, style | WS_CHILD, rect, parent, id);
}
BOOL CProgressCtrl::Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id)
{
    return CreateCommon(text, style | WS_CHILD, rect, parent, id);
}
void CProgressCtrl::SetRange32(int lower, int upper)
{
    // An upper bound below the lower one collapses the range to the single value lower.
    if (QProgressBar* b = AsBar(this)) b->setRange(lower, std::max(lower, upper));
}
void CProgressCtrl::GetRange(int& lower, int& upper) const
{
    QProgressBar* b = AsBar(this);
    lower = b ? b->minimum() : 0;
    upper = b ? b->maximum() : 0;
}
int CProgressCtrl::SetPos(int pos)
{
    QProgressBar* b = AsBar(this);
    if (!b) return 0;
    const int old = b->value();
    // Out-of-range positions are clamped. The previous position is returned.
    b->setValue(std::clamp(pos, b->minimum(), b->maximum()));
    return old;
}
int CProgressCtrl::GetPos() const
{
    QProgressBar* b = AsBar(this);
    // A bar that was reset reports minimum()-1 in Qt. This method reads that as the minimum.
    return b ? std::max(b->value(), b->minimum()) : 0;
}
int CProgressCtrl::SetStep(int step)
{
    QProgressBar* b = AsBar(this);
    if (!b) return 0;
    const int old = b->property("kovraStep").toInt();
    b->setProperty("kovraStep", step);
    return old;
}
int CProgressCtrl::StepIt()
{
    QProgressBar* b = AsBar(this);
    if (!b) return 0;
    const int old = GetPos();
    int next = old + b->property("kovraStep").toInt();
    // Stepping past the top wraps by the overshoot. For example, with range 0 to 100, position 95
    // and step 10, the next position is 105, which becomes 0+(105-100)=5.
    if (next > b->maximum()) next = b->minimum() + (next - b->maximum());
    // A step that still lands outside the range goes to the minimum. For example, position 0 with
    // step 250 gives 150, which becomes 0.
    if (next > b->maximum() || next < b->minimum()) next = b->minimum();
    b->setValue(next);
    return old;
}

// ---- CTabCtrl --------------------------------------------------------------------------------------------
static QTabWidget* AsTabs(const CWnd* w) { return qobject_cast<QTabWidget*>(w->GetWidget()); }

namespace {
// Tab widget carrying the control's own state beside Qt's tabs.
class KTabWidget : public QTabWidget {
public:
    using QTabWidget::QTabWidget;
    // Handles of the tab windows by their widget: a window that went away
    // (and the tab Qt removed with its widget) is never handed out.
    std::vector<std::pair<QPointer<QWidget>, HWND>> windows;
    // Icon ids listed by SetImageList. InsertItem's image argument indexes into this list.
    std::vector<int> images;
    // Set during SelectByUser's switch and cleared again by the currentChanged handler.
    bool userChange = false;
    // Tabs as last seen: a change of the current tab that comes with a tab that
    // went away (its window was destroyed) is not the user's.
    int knownCount = 0;
};
}  // namespace

QWidget* CTabCtrl::CreateNativeWidget(QWidget* parentWidget, DWORD)
{
    auto* t = new KTabWidget(parentWidget);
    // Document mode draws the tabs without a frame around the pages.
    t->setDocumentMode(true);
    // Changes made in code block the signals; every other change of the current
    // tab is the user's: a click, the keyboard (Ctrl+Tab, arrows on the tab
    // bar) or the wheel, and each is told as TCN_SELCHANGE.
    QObject::connect(t, &QTabWidget::currentChanged, t, [this, t](int index) {
        t->userChange = false;
        // When the count differs from the last known one, a tab went away with its window and Qt
        // moved the current tab. The new count is recorded and nothing is sent. For example, if 3
        // tabs were known and one window is destroyed, the count is 2, so no TCN_SELCHANGE is
        // sent.
        if (t->count() != t->knownCount) {
            t->knownCount = t->count();
            return;
        }
        NMTABCTRL nm;
        nm.newIndex = index;
        // Changes made by the user this way send no TCN_SELCHANGING first. Only SelectByUser asks
        // the parent beforehand.
        NotifyParent(this, &nm.hdr, TCN_SELCHANGE);
    });
    return t;
}
BOOL CTabCtrl::Create(DWORD style, const CRect& rect, CWnd* parent, UINT id)
{
    return CreateCommon(nullptr, style | WS_CHILD, rect, parent, id);
}
BOOL CTabCtrl::Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id)
{
    return CreateCommon(text, style | WS_CHILD, rect, parent, id);
}
void CTabCtrl::SetImageList(const std::vector<int>& iconIds)
{
    auto* t = static_cast<KTabWidget*>(AsTabs(this));
    if (!t) return;
    // Only tabs inserted after this call use the new list. Existing tab icons stay as they were.
    t->images = iconIds;
}
int CTabCtrl::InsertItem(int index, const std::string& label, CWnd* window, int image)
{
    auto* t = static_cast<KTabWidget*>(AsTabs(this));
    // The window must exist and have a widget. Otherwise nothing is inserted and -1 is returned.
    if (!t || !window || !window->GetWidget()) return -1;
    const int n = t->count();
    if (index < 0 || index > n) index = n;
    // The window becomes a child of the tab control before its widget goes into the tab.
    window->SetParent(this);
    QIcon icon;
    if (image >= 0 && image < static_cast<int>(t->images.size())) icon = IconFor(t->images[image]);
    // Blocked, so that the first tab becoming current on insertion sends no TCN_SELCHANGE.
    const QSignalBlocker block(t);
    const int at = t->insertTab(index, window->GetWidget(), icon, ToQ(label));
    window->GetWidget()->show();
    // Records the window's handle keyed by its widget, for GetItemWindow.
    t->windows.emplace_back(QPointer<QWidget>(window->GetWidget()), window->m_hWnd);
    // Updated after every insert, so the currentChanged handler can tell removals by count.
    t->knownCount = t->count();
    return at;
}
BOOL CTabCtrl::DeleteItem(int index)
{
    auto* t = static_cast<KTabWidget*>(AsTabs(this));
    if (!t || index < 0 || index >= t->count()) return FALSE;
    // The widget is kept so its handle entry can be dropped afterwards. Entries whose widgets are
    // already gone are pruned at the same time.
    QWidget* w = t->widget(index);
    const QSignalBlocker block(t);
    // removeTab takes the page out of the tab widget without destroying the window's widget.
    t->removeTab(index);
    t->knownCount = t->count();
    t->windows.erase(std::remove_if(t->windows.begin(), t->windows.end(),
                                    [w](const auto& p) { return p.first.isNull() || p.first.data() == w; }),
                     t->windows.end());
    return TRUE;
}
int CTabCtrl::GetItemCount() const
{
    QTabWidget* t = AsTabs(this);
    return t ? t->count() : 0;
}
int CTabCtrl::GetCurSel() const
{
    QTabWidget* t = AsTabs(this);
    return t ? t->currentIndex() : -1;
}
int CTabCtrl::SetCurSel(int index)
{
    QTabWidget* t = AsTabs(this);
    if (!t || index < 0 || index >= t->count()) return -1;
    const int old = t->currentIndex();
    const QSignalBlocker block(t);
    // Blocked, so changes made in code are never reported to the parent. The previous index is
    // returned.
    t->setCurrentIndex(index);
    return old;
}
void CTabCtrl::SelectByUser(int index)
{
    auto* t = static_cast<KTabWidget*>(AsTabs(this));
    // An out-of-range index, or the tab already shown, does nothing and sends nothing.
    if (!t || index < 0 || index >= t->count() || index == t->currentIndex()) return;
    NMTABCTRL nm;
    nm.oldIndex = t->currentIndex();
    nm.newIndex = index;
    if (NotifyParent(this, &nm.hdr, TCN_SELCHANGING) != 0) return;  // nonzero keeps the tab
    t->userChange = true;
    // With the signal unblocked and the count unchanged, the currentChanged handler sends
    // TCN_SELCHANGE. The parent therefore sees TCN_SELCHANGING and then TCN_SELCHANGE.
    t->setCurrentIndex(index);
    t->userChange = false;
}
CWnd* CTabCtrl::GetItemWindow(int index) const
{
    auto* t = static_cast<KTabWidget*>(AsTabs(this));
    if (!t || index < 0 || index >= t->count()) return nullptr;
    QWidget* w = t->widget(index);
    // Matches the page's widget against the recorded windows. A page not inserted through
    // InsertItem, or whose widget is gone, gives null.
    for (const auto& p : t->windows)
        if (!p.first.isNull() && p.first.data() == w) return CWnd::FromHandle(p.second);
    return nullptr;
}
std::string CTabCtrl::GetItemText(int index) const
{
    QTabWidget* t = AsTabs(this);
    if (!t || index < 0 || index >= t->count()) return {};
    return FromQ(t->tabText(index));
}
BOOL CTabCtrl::SetItemTooltip(int index, const std::string& text)
{
    QTabWidget* t = AsTabs(this);
    if (!t || index < 0 || index >= t->count()) return FALSE;
    t->setTabToolTip(index, ToQ(text));
    return TRUE;
}
std::string CTabCtrl::GetItemTooltip(int index) const
{
    QTabWidget* t = AsTabs(this);
    if (!t || index < 0 || index >= t->count()) return {};
    return FromQ(t->tabToolTip(index));
}
void CTabCtrl::SetVertical(bool vertical)
{
    // Vertical tabs sit on the left side, and otherwise on top.
    if (QTabWidget* t = AsTabs(this)) t->setTabPosition(vertical ? QTabWidget::West : QTabWidget::North);
}

// ---- CSpinButtonCtrl ------------------------------------------------------------------------------------------
QWidget* CSpinButtonCtrl::CreateNativeWidget(QWidget* parentWidget, DWORD)
{
    // Two stacked arrow buttons with no margins and no spacing. The position lives only in pos_
    // and is never shown.
    auto* box = new QWidget(parentWidget);
    auto* lay = new QVBoxLayout(box);
    lay->setContentsMargins(0, 0, 0, 0);
    lay->setSpacing(0);
    auto* up = new QToolButton(box);
    up->setArrowType(Qt::UpArrow);
    auto* down = new QToolButton(box);
    down->setArrowType(Qt::DownArrow);
    lay->addWidget(up);
    lay->addWidget(down);
    // The up arrow adds one and the down arrow subtracts one. Press handles the veto and the
    // clamping.
    QObject::connect(up, &QToolButton::clicked, box, [this] { Press(+1); });
    QObject::connect(down, &QToolButton::clicked, box, [this] { Press(-1); });
    return box;
}
BOOL CSpinButtonCtrl::Create(DWORD style, const CRect& rect, CWnd* parent, UINT id)
{
    return CreateCommon(nullptr, style | WS_CHILD, rect, parent, id);
}
BOOL CSpinButtonCtrl::Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id)
{
    return CreateCommon(text, style | WS_CHILD, rect, parent, id);
}
void CSpinButtonCtrl::SetRange32(int lower, int upper)
{
    lower_ = lower;
    upper_ = upper;
    // Re-clamps the current position into the new range without notifying.
    SetPos(pos_);
}
void CSpinButtonCtrl::GetRange32(int& lower, int& upper) const
{
    lower = lower_;
    upper = upper_;
}
int CSpinButtonCtrl::SetPos(int pos)
{
    const int old = pos_;
    // The range may be reversed. Clamping always runs between the smaller and the larger bound.
    // For example, with range 10 to 0, position 15 becomes 10.
    const int lo = std::min(lower_, upper_), hi = std::max(lower_, upper_);
    pos_ = std::clamp(pos, lo, hi);
    return old;
}
void CSpinButtonCtrl::Press(int delta)
{
    // A control with no window, or one that is disabled, ignores arrow clicks.
    if (!m_hWnd || !IsWindowEnabled()) return;
    // With a reversed range the up arrow goes toward the lower number.
    const int d = (upper_ >= lower_) ? delta : -delta;
    NMUPDOWN nm;
    nm.iPos = pos_;
    nm.iDelta = d;
    // UDN_DELTAPOS reports the position before the change and the step. A nonzero reply leaves the
    // position unchanged.
    if (NotifyParent(this, &nm.hdr, UDN_DELTAPOS) != 0) return;
    // Clamped, so pressing at either end keeps the position. For example, with range 0 to 10 at
    // 10, pressing up asks SetPos(11) and stays at 10.
    SetPos(pos_ + d);
}

// ---- CPictureEx ------------------------------------------------------------------------------------------------
struct CPictureEx::Anim {
    // Owns a copy of the bytes. The buffer reads from it and the movie reads from the buffer.
    // Members are destroyed in reverse order, so the movie goes first and never outlives its
    // device.
    QByteArray data;
    QBuffer buffer;
    std::unique_ptr<QMovie> movie;
};

CPictureEx::CPictureEx() = default;

CPictureEx::~CPictureEx()
{
    // Detaches the movie from the label before the animation state is destroyed.
    Stop();
    if (m_hWnd) DestroyWindow();
}

BOOL CPictureEx::Load(const std::string& path)
{
    // The file is read through ReadUpTo with a 32 MiB cap. No result fails the load.
    const std::optional<QByteArray> d = ReadUpTo(path, 32 * 1024 * 1024);
    if (!d) return FALSE;
    return Load(reinterpret_cast<const unsigned char*>(d->constData()), static_cast<std::size_t>(d->size()));
}

BOOL CPictureEx::Load(const unsigned char* data, std::size_t size)
{
    // Any running animation is stopped first. A failed load after this point keeps the previous,
    // now stopped, animation in anim_.
    Stop();
    if (!data || !size) return FALSE;
    auto a = std::make_unique<Anim>();
    a->data = QByteArray(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    a->buffer.setData(a->data);
    a->buffer.open(QIODevice::ReadOnly);
    a->movie = std::make_unique<QMovie>(&a->buffer);
    // Bytes that QMovie cannot read fail the load.
    if (!a->movie->isValid()) return FALSE;
    anim_ = std::move(a);
    if (auto* l = qobject_cast<QLabel*>(GetWidget())) {
        // Shows the first frame as a still picture until Draw starts playback.
        anim_->movie->jumpToFrame(0);
        l->setPixmap(anim_->movie->currentPixmap());
    }
    return TRUE;
}

BOOL CPictureEx::Draw()
{
    if (!anim_ || !anim_->movie) return FALSE;
    // The movie is handed to the label each time, because Stop takes it away again.
    if (auto* l = qobject_cast<QLabel*>(GetWidget())) l->setMovie(anim_->movie.get());
    anim_->movie->start();
    return TRUE;
}

void CPictureEx::Stop()
{
    if (!anim_ || !anim_->movie) return;
    anim_->movie->stop();
    if (auto* l = qobject_cast<QLabel*>(GetWidget())) {
        // The movie is detached only if the label still shows it. Another picture set on the label
        // meanwhile is left in place.
        if (l->movie() == anim_->movie.get()) l->setMovie(nullptr);
    }
}

// A paused movie counts as not playing.
bool CPictureEx::IsPlaying() const { return anim_ && anim_->movie && anim_->movie->state() == QMovie::Running; }
// Some formats report 0 frames even when they play. Without a loaded animation the count is 0.
int CPictureEx::GetFrameCount() const { return anim_ && anim_->movie ? anim_->movie->frameCount() : 0; }
