/*
 * Builds a Win32-style menu, frame, toolbar, status bar, splitter and tray-icon layer on top of Qt
 * widgets. CMenu keeps its own item tree and calls its root's change callback after each edit.
 * CFrameWnd turns that tree into a QMenuBar, putting the rebuild off while the window is hidden,
 * and sends chosen items as WM_COMMAND to its window handle. Commands and enabled/checked queries
 * both go to the active view, then the frame, then the application; menus ask before they open and
 * toolbars ask each time the event loop is about to block. Deferred callbacks capture the window
 * handle and weak alive tokens, so they do nothing once their object is gone or was recreated.
 */
#include "Frame.h"

#include "App.h"
#include "Controls.h"
#include "Dialog.h"
#include "MessageBox.h"
#include "Resources.h"
#include "WndImpl.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QCursor>
#include <QFontMetrics>
#include <QKeySequence>
#include <QLabel>
#include <QLayout>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QShortcut>
#include <QStatusBar>
#include <QSystemTrayIcon>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

// Each macro pairs the class with the base class named second, so runtime class queries see that
// hierarchy.
IMPLEMENT_RUNTIME_CLASS(CView, CWnd)
IMPLEMENT_RUNTIME_CLASS(CFormView, CView)
IMPLEMENT_RUNTIME_CLASS(CFrameWnd, CWnd)
IMPLEMENT_RUNTIME_CLASS(CToolBar, CWnd)
IMPLEMENT_RUNTIME_CLASS(CStatusBar, CWnd)
IMPLEMENT_RUNTIME_CLASS(CSplitterWnd, CWnd)
IMPLEMENT_RUNTIME_CLASS(CTrayIcon, CCmdTarget)

constexpr UINT kMenuError = 0xFFFFFFFF;

// ---- CMenu ------------------------------------------------------------------------------------
CMenu::CMenu() = default;
CMenu::~CMenu() = default;

// Empties the item list and marks the menu valid, so GetMenuItemCount reports a count instead of
// -1; it does not call the change callback.
BOOL CMenu::CreateMenu()
{
    items_.clear();
    valid_ = true;
    return TRUE;
}
BOOL CMenu::CreatePopupMenu() { return CreateMenu(); }
// Marking the menu invalid makes GetMenuItemCount return -1; Changed lets an attached frame
// rebuild its now empty bar.
BOOL CMenu::DestroyMenu()
{
    items_.clear();
    valid_ = false;
    Changed();
    return TRUE;
}

namespace {
// Guards the template map, which RegisterMenuTemplate and LoadMenu may reach from different
// threads.
std::mutex g_menuMutex;
std::map<std::pair<HINSTANCE, UINT>, MenuBuilder>& MenuTemplates()
{
    // Allocated on first use and never deleted, so lookups keep working whatever order static
    // objects are destroyed in.
    static auto* m = new std::map<std::pair<HINSTANCE, UINT>, MenuBuilder>;
    return *m;
}
}  // namespace

// Keyed by module and menu id; registering the same pair again replaces the earlier builder.
void RegisterMenuTemplate(HINSTANCE module, UINT menuId, MenuBuilder builder)
{
    std::lock_guard<std::mutex> lk(g_menuMutex);
    MenuTemplates()[{module, menuId}] = std::move(builder);
}

// Looks for the exact module first, then for a template registered with a null module. The builder
// is copied under the lock and run after it is released, so a builder may itself register or load
// templates without locking the mutex twice.
BOOL CMenu::LoadMenu(UINT menuId, HINSTANCE module)
{
    MenuBuilder b;
    {
        std::lock_guard<std::mutex> lk(g_menuMutex);
        auto& t = MenuTemplates();
        auto it = t.find({module, menuId});
        if (it == t.end() && module) it = t.find({nullptr, menuId});
        if (it == t.end()) return FALSE;
        b = it->second;
    }
    // Clears any earlier items, so loading into a used menu replaces its contents instead of
    // adding to them.
    CreateMenu();
    b(*this);
    Changed();
    return TRUE;
}

// kMenuError as a by-position index is larger than any item count, so InsertMenu keeps its default
// of the end of this menu.
BOOL CMenu::AppendMenu(UINT flags, UINT_PTR idOrPopup, const std::string& text)
{
    return InsertMenu(kMenuError, flags | MF_BYPOSITION, idOrPopup, text);
}

// Takes ownership of the popup; setting its parent link makes edits inside the popup reach this
// menu tree's root callback.
BOOL CMenu::AppendPopup(const std::string& text, std::unique_ptr<CMenu> popup)
{
    if (!popup) return FALSE;
    valid_ = true;
    Item it;
    it.flags = MF_POPUP;
    it.text = text;
    popup->parentMenu_ = this;
    it.popup = std::move(popup);
    items_.push_back(std::move(it));
    Changed();
    return TRUE;
}

// By position, an index past the end appends. By command, the item with that id is found anywhere
// in the tree and the new item goes before it in the submenu that holds it; with no match it is
// appended to this menu. With MF_POPUP, idOrPopup is a CMenu pointer that the new item takes
// ownership of.
BOOL CMenu::InsertMenu(UINT position, UINT flags, UINT_PTR idOrPopup, const std::string& text)
{
    valid_ = true;
    CMenu* owner = this;
    std::size_t at = items_.size();
    if (flags & MF_BYPOSITION) {
        if (position < items_.size()) at = position;
    } else {
        const int pos = ResolvePos(position, MF_BYCOMMAND, &owner);
        if (pos >= 0)
            at = static_cast<std::size_t>(pos);
        else
            owner = this;
    }
    Item it;
    // MF_BYPOSITION only says how position is read, so it is not stored with the item.
    it.flags = flags & ~MF_BYPOSITION;
    it.text = text;
    if (flags & MF_POPUP) {
        auto* sub = reinterpret_cast<CMenu*>(idOrPopup);
        if (!sub) return FALSE;
        sub->parentMenu_ = owner;
        it.popup.reset(sub);
    } else if (!(flags & MF_SEPARATOR)) {
        // Separators keep the default id; popup items keep theirs too, since ResolvePos never
        // matches either kind by id.
        it.id = static_cast<UINT>(idOrPopup);
    }
    // The clamp keeps the insert in range when at was taken from this menu but the item goes into
    // another one.
    owner->items_.insert(owner->items_.begin() + static_cast<std::ptrdiff_t>(std::min(at, owner->items_.size())),
                         std::move(it));
    Changed();
    return TRUE;
}

// Depth-first search that returns the index within the menu holding the item and writes that menu
// to *owner; -1 means no match and leaves *owner as it was. By position only this menu's own level
// is checked. Example: File popup [Open=100, Save=101], then Help=200: ResolvePos(101) returns 1
// with the File popup as owner, and the first match in tree order wins.
int CMenu::ResolvePos(UINT item, UINT flags, CMenu** owner) const
{
    if (flags & MF_BYPOSITION) {
        *owner = const_cast<CMenu*>(this);
        return item < items_.size() ? static_cast<int>(item) : -1;
    }
    for (std::size_t i = 0; i < items_.size(); ++i) {
        const Item& it = items_[i];
        if (!it.popup && !(it.flags & MF_SEPARATOR) && it.id == item) {
            *owner = const_cast<CMenu*>(this);
            return static_cast<int>(i);
        }
        // Each recursive call shares the same owner pointer, which is written only by the level
        // that matches.
        if (it.popup) {
            const int r = it.popup->ResolvePos(item, flags, owner);
            if (r >= 0) return r;
        }
    }
    return -1;
}

// Replaces the id or popup and the text of an existing item, keeping its checked, grayed and
// disabled bits. A replaced popup is destroyed by the reset; a new popup is owned from here on.
BOOL CMenu::ModifyMenu(UINT position, UINT flags, UINT_PTR newId, const std::string& text)
{
    CMenu* owner = nullptr;
    const int pos = ResolvePos(position, flags & MF_BYPOSITION, &owner);
    if (pos < 0) return FALSE;
    Item& it = owner->items_[pos];
    // These state bits come from the old item and are OR'ed into the new flags, so passing
    // MF_ENABLED here does not re-enable a grayed item.
    const UINT keep = it.flags & (MF_CHECKED | MF_GRAYED | MF_DISABLED);
    if (flags & MF_POPUP) {
        auto* sub = reinterpret_cast<CMenu*>(newId);
        if (!sub) return FALSE;
        sub->parentMenu_ = owner;
        it.popup.reset(sub);
        it.id = 0;
    } else {
        it.popup.reset();
        it.id = static_cast<UINT>(newId);
    }
    it.flags = (flags & ~MF_BYPOSITION) | keep;
    it.text = text;
    Changed();
    return TRUE;
}

// A removed popup goes with its unique_ptr, so the whole submenu is destroyed.
BOOL CMenu::RemoveMenu(UINT position, UINT flags)
{
    CMenu* owner = nullptr;
    const int pos = ResolvePos(position, flags & MF_BYPOSITION, &owner);
    if (pos < 0) return FALSE;
    owner->items_.erase(owner->items_.begin() + pos);
    Changed();
    return TRUE;
}

// -1 marks a menu never created or since destroyed; an empty valid menu reports 0.
int CMenu::GetMenuItemCount() const { return valid_ ? static_cast<int>(items_.size()) : -1; }

// Only looks at this menu's own level: -1 for an index out of range or a popup, 0 for a separator,
// otherwise the command id.
int CMenu::GetMenuItemID(int pos) const
{
    if (pos < 0 || pos >= static_cast<int>(items_.size())) return -1;
    const Item& it = items_[pos];
    if (it.popup) return -1;
    if (it.flags & MF_SEPARATOR) return 0;
    return static_cast<int>(it.id);
}

// Returns a non-owning pointer, or null for a command item, a separator or an index out of range.
CMenu* CMenu::GetSubMenu(int pos) const
{
    if (pos < 0 || pos >= static_cast<int>(items_.size())) return nullptr;
    return items_[pos].popup.get();
}

// An empty string when no item matches, the same as for an item without text.
std::string CMenu::GetMenuString(UINT item, UINT flags) const
{
    CMenu* owner = nullptr;
    const int pos = ResolvePos(item, flags & MF_BYPOSITION, &owner);
    return pos < 0 ? std::string() : owner->items_[pos].text;
}

// Only the MF_CHECKED bit of check is used. Returns the previous checked bit (0 or MF_CHECKED) or
// kMenuError, and the change callback runs only when the state really changes.
UINT CMenu::CheckMenuItem(UINT item, UINT check)
{
    CMenu* owner = nullptr;
    const int pos = ResolvePos(item, check & MF_BYPOSITION, &owner);
    if (pos < 0) return kMenuError;
    Item& it = owner->items_[pos];
    const UINT prev = it.flags & MF_CHECKED;
    it.flags = (it.flags & ~MF_CHECKED) | (check & MF_CHECKED);
    if (prev != (check & MF_CHECKED)) Changed();
    return prev;
}

// Sets both the grayed and disabled bits from enable and returns their old value. Unlike
// CheckMenuItem, it calls the change callback every time, even when nothing changes.
UINT CMenu::EnableMenuItem(UINT item, UINT enable)
{
    CMenu* owner = nullptr;
    const int pos = ResolvePos(item, enable & MF_BYPOSITION, &owner);
    if (pos < 0) return kMenuError;
    Item& it = owner->items_[pos];
    const UINT prev = it.flags & (MF_GRAYED | MF_DISABLED);
    it.flags = (it.flags & ~(MF_GRAYED | MF_DISABLED)) | (enable & (MF_GRAYED | MF_DISABLED));
    Changed();
    return prev;
}

// Returns every stored flag of the item, so callers mask out the bits they want.
UINT CMenu::GetMenuState(UINT item, UINT flags) const
{
    CMenu* owner = nullptr;
    const int pos = ResolvePos(item, flags & MF_BYPOSITION, &owner);
    return pos < 0 ? kMenuError : owner->items_[pos].flags;
}

// Deep copy: each popup gets a new CMenu with its parent link set before it is filled, so the copy
// shares nothing with other and its nested change callbacks reach this tree's root.
void CMenu::AppendCopyOf(const CMenu& other)
{
    valid_ = true;
    for (const Item& src : other.items_) {
        Item it;
        it.flags = src.flags;
        it.id = src.id;
        it.text = src.text;
        if (src.popup) {
            it.popup = std::make_unique<CMenu>();
            it.popup->parentMenu_ = this;
            it.popup->AppendCopyOf(*src.popup);
        }
        items_.push_back(std::move(it));
    }
    Changed();
}

void CMenu::SetChangedCallback(std::function<void()> cb) { changed_ = std::move(cb); }

// Only the root's callback is called; a callback set on a submenu is never reached from any edit.
void CMenu::Changed()
{
    CMenu* root = this;
    while (root->parentMenu_) root = root->parentMenu_;
    if (root->changed_) root->changed_();
}

// Searches the whole tree by command id; text may be null when only existence is wanted.
bool CMenu::FindCommand(UINT id, std::string* text) const
{
    CMenu* owner = nullptr;
    const int pos = ResolvePos(id, MF_BYCOMMAND, &owner);
    if (pos < 0) return false;
    if (text) *text = owner->items_[pos].text;
    return true;
}

namespace {
// Fills a Qt menu from our menu; chosen items call `fire` with the id.
void FillQMenu(QMenu* qm, const CMenu& menu, const std::function<void(UINT)>& fire,
               const std::function<void(UINT, bool*, bool*)>& query)
{
    // Separators become Qt separators, popups become nested QMenus, and command items become
    // actions carrying their id in data() for the query step below. An action is made checkable
    // only when the item is checked.
    for (const auto& it : menu.Items()) {
        if (it.flags & MF_SEPARATOR) {
            qm->addSeparator();
        } else if (it.popup) {
            QMenu* sub = qm->addMenu(ToQ(it.text));
            FillQMenu(sub, *it.popup, fire, query);
        } else {
            QAction* a = qm->addAction(ToQ(it.text));
            const UINT id = it.id;
            a->setData(id);
            a->setEnabled(!(it.flags & (MF_GRAYED | MF_DISABLED)));
            if (it.flags & MF_CHECKED) {
                a->setCheckable(true);
                a->setChecked(true);
            }
            // fire is copied into the lambda, so it stays valid after this function returns; using
            // the action as context drops the connection when the action is deleted.
            QObject::connect(a, &QAction::triggered, a, [fire, id](bool) { fire(id); });
        }
    }
    // Before each opening the command route corrects enabled and checked, so the menu shows the
    // state of that moment instead of the flags it was built from. Submenu entries and separators
    // have no command id and are skipped.
    if (query) {
        QObject::connect(qm, &QMenu::aboutToShow, qm, [qm, query] {
            for (QAction* a : qm->actions()) {
                if (a->menu() || a->isSeparator()) continue;
                bool enabled = a->isEnabled(), checked = a->isChecked();
                query(a->data().toUInt(), &enabled, &checked);
                a->setEnabled(enabled);
                // A checked answer makes the action checkable; an action that already is stays
                // checkable when it is unchecked.
                a->setCheckable(checked || a->isCheckable());
                a->setChecked(checked);
            }
        });
    }
}
}  // namespace

// Runs the menu modally and blocks until it closes; with no query, only the stored flags decide
// what is enabled. A negative x opens it at the cursor. Returns the chosen id, or 0 when the menu
// was dismissed.
UINT TrackPopupMenu(const CMenu& popup, CWnd* owner, CPoint at)
{
    EnsureGuiApplication();
    QMenu qm(owner ? owner->GetWidget() : nullptr);
    UINT chosen = 0;
    FillQMenu(
        &qm, popup, [&chosen](UINT id) { chosen = id; }, nullptr);
    qm.exec(at.x < 0 ? QCursor::pos() : QPoint(at.x, at.y));
    // The command is sent synchronously, only after the menu has closed and only when the owner
    // still has a window.
    if (chosen && owner && owner->m_hWnd) ::SendMessage(owner->m_hWnd, WM_COMMAND, MAKEWPARAM(chosen, 0), 0);
    return chosen;
}

// ---- views ---------------------------------------------------------------------------------------
CFormView::CFormView(UINT templateId) : templateId_(templateId) {}

// WS_CHILD is forced because a form view always lives inside a frame. WM_INITDIALOG is sent after
// BuildControls, and DefWindowProc turns it into OnInitDialog; m_hWnd is checked after each step
// in case building or initialising destroyed the window.
BOOL CFormView::Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id)
{
    if (!CreateCommon(text, style | WS_CHILD, rect, parent, id)) return FALSE;
    BuildControls();
    if (!m_hWnd) return FALSE;
    SendMessage(WM_INITDIALOG, 0, 0);
    return m_hWnd ? TRUE : FALSE;
}

// Save = FALSE copies member values into the controls.
void CFormView::OnInitialUpdate() { UpdateData(FALSE); }

// save TRUE reads the controls into members, FALSE writes members into the controls; FALSE is
// returned when an exchange step sets m_failed.
BOOL CFormView::UpdateData(BOOL save)
{
    CDataExchange dx(this, save);
    DoDataExchange(&dx);
    return dx.m_failed ? FALSE : TRUE;
}

// Turns WM_INITDIALOG into a direct OnInitDialog call, so a form view gets the same start-up hook
// as a dialog.
LRESULT CFormView::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG) return OnInitDialog();
    return CView::DefWindowProc(message, wParam, lParam);
}

// ---- CFrameWnd -------------------------------------------------------------------------------------
CFrameWnd::CFrameWnd() = default;
// The frame does not own its menu. The callback is cleared only while the menu's alive token says
// the menu still exists, so an existing menu never calls into a destroyed frame.
CFrameWnd::~CFrameWnd()
{
    if (menu_ && !menuAlive_.expired()) menu_->SetChangedCallback(nullptr);
    if (m_hWnd) DestroyWindow();
}

// Null when the window has no widget or its widget is not a QMainWindow.
static QMainWindow* AsMain(const CWnd* w) { return qobject_cast<QMainWindow*>(w->GetWidget()); }

// Qt::Window makes the main window a top-level window even when it is given a parent widget.
QWidget* CFrameWnd::CreateNativeWidget(QWidget* parentWidget, DWORD)
{
    auto* m = new QMainWindow(parentWidget);
    m->setWindowFlag(Qt::Window, true);
    return m;
}

// WS_CHILD is removed, so a frame is always created as a top-level window.
BOOL CFrameWnd::Create(LPCTSTR title, DWORD style, const CRect& rect, CWnd* parent, UINT id)
{
    return CreateCommon(title, style & ~WS_CHILD, rect, parent, id);
}

// The menu is stored before Create and attached after it, because SetMenu's callback captures
// m_hWnd, which exists only once Create succeeds. A null menu keeps any menu assigned earlier.
BOOL CFrameWnd::CreateFrame(const std::string& title, DWORD style, const CRect& rect, CMenu* menu)
{
    if (menu) menu_ = menu;
    if (!Create(title.c_str(), style, rect, nullptr, 0)) return FALSE;
    if (menu_) SetMenu(menu_);
    return TRUE;
}

// The client is recorded even when it cannot be placed yet. takeCentralWidget detaches any
// previous central widget without deleting it, so the new client can take the central place.
void CFrameWnd::SetClientWindow(CWnd* client)
{
    client_ = client;
    QMainWindow* m = AsMain(this);
    if (!m || !client || !client->GetWidget()) return;
    if (client->GetParent() != this) client->SetParent(this);
    m->takeCentralWidget();
    m->setCentralWidget(client->GetWidget());
    client->GetWidget()->show();
}

// Stored as a handle, and GetActiveView looks it up through FromHandle on every call; dynamic_cast
// gives null when the handle belongs to something other than a view.
void CFrameWnd::SetActiveView(CView* view) { activeView_ = view ? view->m_hWnd : 0; }
CView* CFrameWnd::GetActiveView() const { return dynamic_cast<CView*>(CWnd::FromHandle(activeView_)); }
CStatusBar* CFrameWnd::GetStatusBar() const { return dynamic_cast<CStatusBar*>(CWnd::FromHandle(statusBar_)); }

// The old menu's callback is cleared only if that menu still exists. The new callback captures the
// current handle and only redraws while the frame still has that same window.
void CFrameWnd::SetMenu(CMenu* menu)
{
    if (menu_ && menu_ != menu && !menuAlive_.expired()) menu_->SetChangedCallback(nullptr);
    menu_ = menu;
    menuAlive_ = menu ? menu->AliveToken() : std::weak_ptr<int>();
    if (menu_) {
        const HWND h = m_hWnd;
        menu_->SetChangedCallback([this, h] {
            if (m_hWnd == h && h) DrawMenuBar();
        });
    }
    DrawMenuBar();
}

// When the window is shown the bar is rebuilt at once. When it is hidden, one queued rebuild
// covers all changes until it runs or OnBeforeShow runs it first.
void CFrameWnd::DrawMenuBar()
{
    QMainWindow* m = AsMain(this);
    if (!m) return;
    if (m->isVisible()) {
        RebuildMenuBar();
        return;
    }
    // Hidden (being built, plug-ins merging their menus): nothing shows the
    // bar yet, so one rebuild serves every change until it is shown.
    if (menuBarPending_) return;
    menuBarPending_ = true;
    const HWND h = m_hWnd;
    // The queued call runs later on the event loop and checks that the frame still exists (weak
    // token), still has the same window, and still has a rebuild pending.
    QMetaObject::invokeMethod(
        m,
        [this, h, alive = std::weak_ptr<int>(frameAlive_)] {
            if (!alive.expired() && m_hWnd == h && menuBarPending_) RebuildMenuBar();
        },
        Qt::QueuedConnection);
}

// Runs a pending rebuild before the window appears, so the first shown frame already has its full
// menu bar.
void CFrameWnd::OnBeforeShow()
{
    if (menuBarPending_) RebuildMenuBar();
}

// Clears the pending flag first, drops a menu whose alive token has expired, and rebuilds the bar
// from scratch. Top-level separators are skipped, top-level command items become bar actions, and
// popups are filled with fire and query.
void CFrameWnd::RebuildMenuBar()
{
    menuBarPending_ = false;
    QMainWindow* m = AsMain(this);
    if (!m) return;
    if (menuAlive_.expired()) menu_ = nullptr;
    if (!menu_) {
        // menuWidget() is checked first because QMainWindow::menuBar() creates an empty bar when
        // there is none.
        if (m->menuWidget()) m->menuBar()->clear();
        return;
    }
    QMenuBar* bar = m->menuBar();
    bar->clear();
    const HWND h = m_hWnd;
    // The handle is captured when the bar is built; the id is cut to a WORD for the low half of
    // wParam, with notification code 0.
    auto fire = [h](UINT id) { ::SendMessage(h, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 0), 0); };
    // Answers nothing once the frame has another window, so the action keeps the state it already
    // shows.
    auto query = [this, h](UINT id, bool* enabled, bool* checked) {
        if (m_hWnd != h) return;
        UpdateCommandUI(id, enabled, checked);
    };
    for (const auto& it : menu_->Items()) {
        if (it.flags & MF_SEPARATOR) continue;
        if (it.popup) {
            QMenu* qm = bar->addMenu(ToQ(it.text));
            FillQMenu(qm, *it.popup, fire, query);
        } else {
            QAction* a = bar->addAction(ToQ(it.text));
            const UINT id = it.id;
            QObject::connect(a, &QAction::triggered, a, [fire, id](bool) { fire(id); });
        }
    }
}

void CFrameWnd::ShowMenuBar(bool show)
{
    if (QMainWindow* m = AsMain(this)) m->menuBar()->setVisible(show);
}

// 0 when there is no menu, no bar widget, or the bar is hidden; otherwise the bar's preferred
// height.
int CFrameWnd::GetMenuBarHeight() const
{
    QMainWindow* m = AsMain(this);
    if (!m || !GetMenu() || !m->menuWidget() || !m->menuWidget()->isVisible()) return 0;
    return m->menuWidget()->sizeHint().height();
}

// Runs only commands that the menu tree contains and whose stored flags are not grayed or
// disabled; the command route's UpdateCommandUI is not consulted.
BOOL CFrameWnd::InvokeMenuCommand(UINT id)
{
    if (menuAlive_.expired()) menu_ = nullptr;
    if (!menu_ || !menu_->FindCommand(id)) return FALSE;
    const UINT st = menu_->GetMenuState(id, MF_BYCOMMAND);
    if (st & (MF_GRAYED | MF_DISABLED)) return FALSE;
    SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 0), 0);
    return TRUE;
}

// Rejects text that parses to an empty sequence or an unknown first key. WindowShortcut makes the
// key work anywhere in this window; notification code 1 in wParam tells an accelerator apart from
// a menu choice (0). The shortcut is a child of the frame's widget and lives as long as it.
BOOL CFrameWnd::AddAccelerator(const std::string& keys, UINT id)
{
    QWidget* w = GetWidget();
    const QKeySequence seq(ToQ(keys));
    if (!w || seq.isEmpty() || seq[0].key() == Qt::Key_unknown) return FALSE;
    auto* sc = new QShortcut(seq, w);
    sc->setContext(Qt::WindowShortcut);
    const HWND h = m_hWnd;
    QObject::connect(sc, &QShortcut::activated, sc,
                     [h, id] { ::SendMessage(h, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 1), 0); });
    return TRUE;
}

// The bar is recorded only once even when added again, and it always goes to the top area.
void CFrameWnd::AddToolBar(CToolBar* bar)
{
    QMainWindow* m = AsMain(this);
    if (!m || !bar) return;
    auto* tb = qobject_cast<QToolBar*>(bar->GetWidget());
    if (!tb) return;
    if (std::find(toolBars_.begin(), toolBars_.end(), bar) == toolBars_.end()) toolBars_.push_back(bar);
    m->addToolBar(Qt::TopToolBarArea, tb);
    tb->show();
}

// The handle is recorded even when the bar has no QStatusBar widget; setStatusBar then replaces
// the main window's current status bar.
void CFrameWnd::SetStatusBar(CStatusBar* bar)
{
    statusBar_ = bar ? bar->m_hWnd : 0;
    QMainWindow* m = AsMain(this);
    if (!m || !bar) return;
    if (auto* sb = qobject_cast<QStatusBar*>(bar->GetWidget())) {
        m->setStatusBar(sb);
        sb->show();
    }
}

// Activating the layout makes Qt place menu bar, toolbars, central widget and status bar now
// instead of on the next event.
void CFrameWnd::RecalcLayout()
{
    if (QMainWindow* m = AsMain(this)) {
        if (m->layout()) m->layout()->activate();
    }
}

// The active view is asked first, then the frame's own handlers, then the application's message
// map; the first one that handles the command ends the search.
bool CFrameWnd::OnCmdMsg(UINT id, WORD code, LPARAM lParam)
{
    CView* view = GetActiveView();
    if (view && view->OnCmdMsg(id, code, lParam)) return true;
    if (CWnd::OnCmdMsg(id, code, lParam)) return true;
    if (CWinApp* app = AfxGetApp()) {
        LRESULT r = 0;
        if (app->DispatchMessageMap(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), code), lParam, &r)) return true;
    }
    return false;
}

// Asks the same owners in the same order for an explicit state. When none answers, enabled becomes
// whether any of them handles the command at all, and checked stays as the caller passed it.
void CFrameWnd::UpdateCommandUI(UINT id, bool* enabled, bool* checked)
{
    CView* view = GetActiveView();
    if (view && view->QueryCommandUI(id, enabled, checked)) return;
    if (QueryCommandUI(id, enabled, checked)) return;
    CWinApp* app = AfxGetApp();
    if (app && app->QueryCommandState(id, enabled, checked)) return;
    const bool handled =
        (view && view->CanHandleCommand(id)) || CanHandleCommand(id) || (app && app->HandlesCommand(id));
    if (enabled) *enabled = handled;
}

LRESULT CFrameWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    return CWnd::DefWindowProc(message, wParam, lParam);
}

// ---- CToolBar ---------------------------------------------------------------------------------------
static QToolBar* AsToolBar(const CWnd* w) { return qobject_cast<QToolBar*>(w->GetWidget()); }

// Bars are fixed in the frame: they cannot be dragged or torn off.
QWidget* CToolBar::CreateNativeWidget(QWidget* parentWidget, DWORD)
{
    auto* tb = new QToolBar(parentWidget);
    tb->setMovable(false);
    tb->setFloatable(false);
    // Escape closes the overflow ("»") that the bar opened over the window.
    if (auto* more = tb->findChild<QToolButton*>(QStringLiteral("qt_toolbar_ext_button"))) {
        auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), tb, nullptr, nullptr, Qt::WindowShortcut);
        escape->setObjectName(QStringLiteral("kovra_toolbar_escape"));
        escape->setEnabled(false);
        QObject::connect(more, &QToolButton::toggled, escape, &QShortcut::setEnabled);
        // Clicking a checked overflow button closes the extension again.
        QObject::connect(escape, &QShortcut::activated, more, [more] {
            if (more->isChecked()) more->click();
        });
    }
    return tb;
}

// Needs a frame that already has a window. The name becomes both the bar's title and its object
// name.
BOOL CToolBar::CreateToolBar(CFrameWnd* frame, const std::string& name, UINT id)
{
    if (!frame || !frame->m_hWnd) return FALSE;
    frame_ = frame;
    if (!CreateCommon(name.c_str(), WS_CHILD | WS_VISIBLE, CRect(), frame, id)) return FALSE;
    if (QToolBar* tb = AsToolBar(this)) {
        tb->setWindowTitle(ToQ(name));
        tb->setObjectName(ToQ(name));
        // As the framework does on idle: the buttons follow the command route
        // whenever the loop has handled what was queued (no wake-up of its own).
        if (QAbstractEventDispatcher* d = QAbstractEventDispatcher::instance(tb->thread())) {
            const HWND frameHandle = frame->m_hWnd;
            // Using tb as context removes the connection when the bar's widget is deleted; the
            // handle check skips updates once the frame has been destroyed or recreated.
            QObject::connect(d, &QAbstractEventDispatcher::aboutToBlock, tb, [this, frameHandle] {
                if (frame_ && frame_->m_hWnd == frameHandle) UpdateButtons();
            });
        }
    }
    return TRUE;
}

// Linear search for the first non-separator action whose data holds the id; null when no button
// has it.
static QAction* ActionFor(const CToolBar* bar, UINT id)
{
    QToolBar* tb = AsToolBar(bar);
    if (!tb) return nullptr;
    for (QAction* a : tb->actions())
        if (!a->isSeparator() && a->data().toUInt() == id) return a;
    return nullptr;
}

// The button ids of a bar layout, separators (0) left out.
static std::vector<UINT> ButtonsOf(const std::vector<UINT>& layout)
{
    std::vector<UINT> order;
    for (UINT id : layout)
        if (id) order.push_back(id);
    return order;
}

// Each id becomes a button; 0 becomes a separator. Buttons carry no text until SetButtonText sets
// it.
BOOL CToolBar::SetButtons(const UINT* ids, int count)
{
    QToolBar* tb = AsToolBar(this);
    if (!tb || (count > 0 && !ids)) return FALSE;
    const std::vector<UINT> wanted(ids, ids + count);
    // The same buttons again (a plug-in refreshing captions and pictures): the
    // bar keeps its buttons, so the user's order and hidden buttons stay and
    // nothing is rebuilt.
    if (!defaultIds_.empty() && wanted == defaultIds_ && static_cast<int>(tb->actions().size()) == count) {
        for (QAction* a : tb->actions()) {
            if (!a->isSeparator() && a->isCheckable()) {
                a->setChecked(false);
                a->setCheckable(false);
            }
        }
        return TRUE;
    }
    // Other buttons: those the user had hidden or moved keep that.
    std::vector<UINT> hidden;
    for (UINT id : ids_)
        if (id && !IsButtonVisible(id)) hidden.push_back(id);
    const std::vector<UINT> order = GetButtonOrder();
    // A user order exists only when the current order differs from the one the last layout set up.
    const bool moved = order != ButtonsOf(defaultIds_);
    tb->clear();
    // The new layout becomes both the current order and the default that later saves and loads
    // compare against.
    ids_ = wanted;
    defaultIds_ = ids_;
    const HWND frameHandle = frame_ ? frame_->m_hWnd : 0;
    for (int i = 0; i < count; ++i) {
        if (ids[i] == 0) {
            tb->addSeparator();
            continue;
        }
        QAction* a = tb->addAction(QString());
        const UINT id = ids[i];
        a->setData(id);
        // Sends to the frame handle captured when the bar was built; a bar without a frame sends
        // to handle 0.
        QObject::connect(a, &QAction::triggered, a, [frameHandle, id](bool) {
            ::SendMessage(frameHandle, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 0), 0);
        });
    }
    // Hidden ids or order entries that the new layout lacks have no effect, because ActionFor and
    // SetButtonOrder skip ids that are not on the bar.
    for (UINT id : hidden) SetButtonVisible(id, false);
    if (moved) SetButtonOrder(order);
    return TRUE;
}

// Counts separators too; GetItemID gives 0 for a separator and for an index out of range.
int CToolBar::GetButtonCount() const { return static_cast<int>(ids_.size()); }
UINT CToolBar::GetItemID(int index) const { return index >= 0 && index < GetButtonCount() ? ids_[index] : 0; }
int CToolBar::CommandToIndex(UINT id) const
{
    for (int i = 0; i < GetButtonCount(); ++i)
        if (ids_[i] == id) return i;
    return -1;
}
// Sizes the current button widgets and stores the size on the bar, so buttons fitted later
// (FitButton) and GetButtonSize use the same value.
void CToolBar::SetButtonSize(int cx, int cy)
{
    QToolBar* tb = AsToolBar(this);
    if (!tb) return;
    for (QAction* a : tb->actions()) {
        if (QWidget* w = tb->widgetForAction(a)) w->setMinimumSize(cx, cy);
    }
    tb->setProperty("kovraButtonW", cx);
    tb->setProperty("kovraButtonH", cy);
}
CSize CToolBar::GetButtonSize() const
{
    QToolBar* tb = AsToolBar(this);
    if (!tb) return {};
    // Gives 0 by 0 when no size was ever set, since an unset property converts to 0.
    return {tb->property("kovraButtonW").toInt(), tb->property("kovraButtonH").toInt()};
}
void CToolBar::SetIconSize(int cx, int cy)
{
    if (QToolBar* tb = AsToolBar(this)) tb->setIconSize(QSize(cx, cy));
}
void CToolBar::SetButtonIcon(UINT id, int iconId)
{
    if (QAction* a = ActionFor(this, id)) a->setIcon(IconFor(iconId));
}
void CToolBar::SetButtonIconFile(UINT id, const std::string& path)
{
    if (QAction* a = ActionFor(this, id)) a->setIcon(QIcon(LoadPictureFile(path)));
}
// Looks for a PNG picture first and a bitmap second. The strip is a row of square pictures as high
// as the strip: with height 16 and count 3, the width must be at least 48, and ids[1] gets the
// square from x 16 to 31. Ids without a button are skipped.
BOOL CToolBar::SetIconsFromStrip(HINSTANCE module, int pictureId, const UINT* ids, int count)
{
    HRSRC res = FindResource(module, pictureId, RT_PNG);
    if (!res) res = FindResource(module, pictureId, RT_BITMAP);
    // Checked after the lookup; either failure returns FALSE without touching any icon.
    if (!ids || count <= 0) return FALSE;
    const QPixmap strip = ResourcePixmap(res);
    if (strip.isNull()) return FALSE;
    const int side = strip.height();
    if (side <= 0 || strip.width() < side * count) return FALSE;
    for (int i = 0; i < count; ++i) {
        if (QAction* a = ActionFor(this, ids[i])) a->setIcon(QIcon(strip.copy(i * side, 0, side, side)));
    }
    return TRUE;
}

// The button's least size: the size SetButtonSize gave, and wide enough for
// its caption (one or two lines) so that no caption is cut.
static void FitButton(QToolBar* tb, QAction* a)
{
    QWidget* w = tb->widgetForAction(a);
    if (!w) return;
    const int cx = tb->property("kovraButtonW").toInt(), cy = tb->property("kovraButtonH").toInt();
    if (cx > 0 || cy > 0) w->setMinimumSize(cx, cy);
    auto* button = qobject_cast<QToolButton*>(w);
    if (!button || a->text().isEmpty()) return;
    // The caption may need more width than this; only the larger of the two counts as the button's
    // own side.
    const int side = std::max(cx, tb->iconSize().width());
    button->setMinimumWidth(std::max(side, button->sizeHint().width()));
}

// a->text() keeps the caption unbroken for GetButtonText and for the early return; the possibly
// broken form goes to iconText, which is what the button shows under its icon.
void CToolBar::SetButtonText(UINT id, const std::string& text)
{
    QAction* a = ActionFor(this, id);
    if (!a) return;
    const QString caption = ToQ(text);
    if (a->text() == caption) return;  // shown already: not shaped and laid out again
    a->setText(caption);
    QToolBar* tb = AsToolBar(this);
    auto* button = tb ? qobject_cast<QToolButton*>(tb->widgetForAction(a)) : nullptr;
    if (!button) return;
    // A caption wider than the button breaks at the blank nearest its middle
    // into two lines; the button is then made wide enough for the longer line,
    // so that no caption is cut in either language.
    const QFontMetrics fm(button->font());
    const int side = std::max(tb->property("kovraButtonW").toInt(), tb->iconSize().width());
    QString shown = caption;
    // Example: "Open Recent File" has 16 characters, so the middle is 8; the blanks are at 4 and
    // 11, with distances 4 and 3, so it breaks at 11 into "Open Recent" and "File". On a tie the
    // earlier blank stays, and a blank at index 0 never breaks.
    if (fm.horizontalAdvance(caption) > side) {
        int best = -1;
        for (int i = 0; i < caption.size(); ++i) {
            if (caption[i] == QLatin1Char(' ') &&
                (best < 0 || std::abs(i - caption.size() / 2) < std::abs(best - caption.size() / 2)))
                best = i;
        }
        if (best > 0) shown = caption.left(best) + QLatin1Char('\n') + caption.mid(best + 1);
    }
    // FitButton then widens the button to its new size hint, which includes the longer line.
    a->setIconText(shown);
    FitButton(tb, a);
}

// True when the button's least width covers both its widest shown line and its preferred width;
// false when the id has no button widget.
bool CToolBar::IsCaptionWhole(UINT id) const
{
    QAction* a = ActionFor(this, id);
    QToolBar* tb = AsToolBar(this);
    QWidget* button = a && tb ? tb->widgetForAction(a) : nullptr;
    if (!button) return false;
    const QFontMetrics fm(button->font());
    int widest = 0;
    for (const QString& line : a->iconText().split(QLatin1Char('\n')))
        widest = std::max(widest, fm.horizontalAdvance(line));
    return button->minimumWidth() >= widest && button->minimumWidth() >= button->sizeHint().width();
}

int CToolBar::GetWidthHint() const
{
    QToolBar* tb = AsToolBar(this);
    return tb ? tb->sizeHint().width() : 0;
}
std::string CToolBar::GetButtonText(UINT id) const
{
    QAction* a = ActionFor(this, id);
    return a ? FromQ(a->text()) : std::string();
}
void CToolBar::SetButtonTooltip(UINT id, const std::string& text)
{
    if (QAction* a = ActionFor(this, id)) a->setToolTip(ToQ(text));
}
void CToolBar::SetShowCaptions(bool captions)
{
    if (QToolBar* tb = AsToolBar(this))
        tb->setToolButtonStyle(captions ? Qt::ToolButtonTextUnderIcon : Qt::ToolButtonIconOnly);
}
// The id is remembered, so UpdateButtons keeps the button disabled even when the command route
// would enable it; enabling removes the id from that list again.
void CToolBar::EnableButton(UINT id, bool enable)
{
    auto it = std::find(disabledByCode_.begin(), disabledByCode_.end(), id);
    if (enable && it != disabledByCode_.end()) disabledByCode_.erase(it);
    if (!enable && it == disabledByCode_.end()) disabledByCode_.push_back(id);
    if (QAction* a = ActionFor(this, id)) a->setEnabled(enable);
}
bool CToolBar::IsButtonEnabled(UINT id) const
{
    QAction* a = ActionFor(this, id);
    return a && a->isEnabled();
}
// Makes the action checkable first, because Qt ignores setChecked on an action that is not
// checkable.
void CToolBar::CheckButton(UINT id, bool check)
{
    if (QAction* a = ActionFor(this, id)) {
        a->setCheckable(true);
        a->setChecked(check);
    }
}
// Does nothing for a disabled or missing button; trigger() reaches the same WM_COMMAND that a
// click sends.
BOOL CToolBar::PressButton(UINT id)
{
    QAction* a = ActionFor(this, id);
    if (!a || !a->isEnabled()) return FALSE;
    a->trigger();
    return TRUE;
}
// Starts from each action's current state, so an owner that stays silent leaves it unchanged, and
// only differences are written, which keeps idle updates from sending change signals and repaints.
void CToolBar::UpdateButtons()
{
    if (!frame_ || !frame_->m_hWnd) return;
    for (UINT id : ids_) {
        if (id == 0) continue;
        QAction* a = ActionFor(this, id);
        if (!a) continue;
        bool enabled = a->isEnabled(), checked = a->isChecked();
        frame_->UpdateCommandUI(id, &enabled, &checked);
        if (std::find(disabledByCode_.begin(), disabledByCode_.end(), id) != disabledByCode_.end()) enabled = false;
        if (a->isEnabled() != enabled) a->setEnabled(enabled);
        if (checked != a->isChecked()) {
            a->setCheckable(true);
            a->setChecked(checked);
        }
    }
}

void CToolBar::SetButtonVisible(UINT id, bool visible)
{
    if (QAction* a = ActionFor(this, id)) a->setVisible(visible);
}
bool CToolBar::IsButtonVisible(UINT id) const
{
    QAction* a = ActionFor(this, id);
    return a && a->isVisible();
}

// The order of command buttons only, with separators left out.
std::vector<UINT> CToolBar::GetButtonOrder() const { return ButtonsOf(ids_); }

// The ids named in order that exist on the bar, each counted once, come first; any remaining
// buttons follow in their current order. They then fill the non-zero slots, so separators keep
// their places. Example: ids_ {10, 0, 11, 12} and order {12, 10} give wanted {12, 10, 11} and next
// {12, 0, 10, 11}.
void CToolBar::SetButtonOrder(const std::vector<UINT>& order)
{
    std::vector<UINT> wanted;
    auto named = [&wanted](UINT id) { return std::find(wanted.begin(), wanted.end(), id) != wanted.end(); };
    for (UINT id : order)
        if (id && CommandToIndex(id) >= 0 && !named(id)) wanted.push_back(id);
    for (UINT id : ids_)
        if (id && !named(id)) wanted.push_back(id);
    std::vector<UINT> next = ids_;
    std::size_t k = 0;
    for (UINT& slot : next)
        if (slot) slot = wanted[k++];
    // An unchanged order leaves the bar alone, with no removal or re-adding of actions.
    if (next == ids_) return;
    ids_ = next;
    QToolBar* tb = AsToolBar(this);
    if (!tb) return;
    // The bar's actions in the new order: each button's own action (which keeps
    // its caption, icon, state and tooltip), the separators where they were.
    const QList<QAction*> old = tb->actions();
    // Actions that are not in the layout (no id, or an id the bar does not list) are kept and go
    // after the buttons and separators.
    QList<QAction*> separators, others, placed;
    for (QAction* a : old) {
        if (a->isSeparator())
            separators.push_back(a);
        else if (a->data().toUInt() == 0 || CommandToIndex(a->data().toUInt()) < 0)
            others.push_back(a);
    }
    for (UINT id : ids_) {
        if (id == 0) {
            if (!separators.isEmpty()) placed.push_back(separators.takeFirst());
        } else if (QAction* a = ActionFor(this, id)) {
            placed.push_back(a);
        }
    }
    placed += separators;
    placed += others;
    // removeAction only takes actions off the bar, so the same actions come back in the new order,
    // and every button is fitted again afterwards.
    for (QAction* a : old) tb->removeAction(a);
    tb->addActions(placed);
    for (QAction* a : placed)
        if (!a->isSeparator()) FitButton(tb, a);
}

// Only the sign of delta counts: the button swaps with its neighbour in the separator-free order.
// Example: {10, 11, 12} with MoveButton(12, -1) gives {10, 12, 11}; moving past either end returns
// FALSE.
BOOL CToolBar::MoveButton(UINT id, int delta)
{
    std::vector<UINT> order = GetButtonOrder();
    auto it = std::find(order.begin(), order.end(), id);
    if (id == 0 || it == order.end() || delta == 0) return FALSE;
    const std::ptrdiff_t at = it - order.begin();
    const std::ptrdiff_t to = delta < 0 ? at - 1 : at + 1;
    if (to < 0 || to >= static_cast<std::ptrdiff_t>(order.size())) return FALSE;
    std::swap(order[at], order[to]);
    SetButtonOrder(order);
    return TRUE;
}

// {3, 7} gives "3,7"; an empty list gives "".
static std::string JoinIds(const std::vector<UINT>& ids)
{
    std::string text;
    for (UINT id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
    return text;
}

// isHidden tells whether the bar itself was hidden, so a bar in a window not yet shown still saves
// as shown=1.
std::string CToolBar::SaveState() const
{
    QToolBar* tb = AsToolBar(this);
    std::vector<UINT> hidden;
    for (UINT id : ids_) {
        if (id && !IsButtonVisible(id)) hidden.push_back(id);
    }
    std::string state = std::string("shown=") + (tb && !tb->isHidden() ? "1" : "0") + ";hidden=" + JoinIds(hidden);
    // The order is written only when the user changed it, so that an unchanged
    // layout keeps the older form.
    const std::vector<UINT> order = GetButtonOrder();
    if (order != ButtonsOf(defaultIds_)) state += ";order=" + JoinIds(order);
    return state;
}

// A comma-separated list of ids ("" is an empty list); false when an item is
// not a number of at most five digits.
static bool ParseIds(const std::string& list, std::vector<UINT>* ids)
{
    std::size_t at = 0;
    while (at < list.size()) {
        std::size_t comma = list.find(',', at);
        const std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (item.empty() || item.size() > 5 || item.find_first_not_of("0123456789") != std::string::npos) return false;
        ids->push_back(static_cast<UINT>(std::stoul(item)));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    return true;
}

// Every part is checked before anything changes, so a malformed state returns false and leaves the
// bar as it was. The order is applied before visibility, and every button not listed as hidden
// becomes visible.
bool CToolBar::LoadState(const std::string& state)
{
    // shown=<0|1>;hidden=<id>,<id>...[;order=<id>,<id>...]
    const std::string shownKey = "shown=", hiddenKey = ";hidden=", orderKey = ";order=";
    if (state.compare(0, shownKey.size(), shownKey) != 0 || state.size() < shownKey.size() + 1) return false;
    const char shown = state[shownKey.size()];
    if ((shown != '0' && shown != '1') || state.compare(shownKey.size() + 1, hiddenKey.size(), hiddenKey) != 0)
        return false;
    // Everything after ";hidden=" is the hidden list, up to ";order=" when that follows.
    std::string rest = state.substr(shownKey.size() + 1 + hiddenKey.size());
    std::string orderList;
    bool hasOrder = false;
    if (std::size_t o = rest.find(orderKey); o != std::string::npos) {
        orderList = rest.substr(o + orderKey.size());
        rest.resize(o);
        hasOrder = true;
    }
    std::vector<UINT> hidden, order;
    if (!ParseIds(rest, &hidden) || (hasOrder && !ParseIds(orderList, &order))) return false;
    if (hasOrder) SetButtonOrder(order);
    for (UINT id : ids_) {
        if (id) SetButtonVisible(id, std::find(hidden.begin(), hidden.end(), id) == hidden.end());
    }
    // Shows or hides the bar itself as the saved flag says.
    ShowWindow(shown == '1' ? SW_SHOW : SW_HIDE);
    return true;
}

namespace {
// One row per button (separators left out), in the bar's order: a check box
// shows or hides the button; "Move Up" and "Move Down" move the current row
// (the one that last got the focus or a click; they take no focus themselves,
// so that the row keeps it). OK applies visibility and order together.
class CustomizeDlg : public CDialog {
public:
    // Row r's check box has id kFirstRow + r; the move buttons have their own ids, kept apart from
    // the rows.
    static constexpr UINT kFirstRow = 1000, kMoveUp = 1100, kMoveDown = 1101;
    CustomizeDlg(CToolBar* bar, CWnd* owner) : CDialog(0, owner), bar_(bar), order_(bar->GetButtonOrder())
    {
        SetCaption(UserLanguageIsChinese() ? "自定义" : "Customize");
        // 26 pixels per row plus 60 for margins and buttons, counted for at least two rows so both
        // move buttons fit.
        SetInitialSize(340, 60 + 26 * static_cast<int>(std::max<std::size_t>(order_.size(), 2)));
    }
    std::vector<std::unique_ptr<CButton>> boxes;

protected:
    // Rows are 26 pixels apart in the left column and the move buttons sit on the right; OK and
    // Cancel go below the rows, but no higher than 72 so they clear the move buttons.
    void BuildControls() override
    {
        int y = 10;
        for (std::size_t r = 0; r < order_.size(); ++r) {
            auto box = std::make_unique<CButton>();
            box->Create(bar_->GetButtonText(order_[r]).c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_AUTOCHECKBOX,
                        CRect(12, y, 216, y + 22), this, static_cast<UINT>(kFirstRow + r));
            box->SetCheck(bar_->IsButtonVisible(order_[r]) ? 1 : 0);
            boxes.push_back(std::move(box));
            y += 26;
        }
        const bool zh = UserLanguageIsChinese();
        up_.Create(zh ? "上移(&U)" : "Move &Up", WS_CHILD | WS_VISIBLE | WS_TABSTOP, CRect(228, 10, 328, 36), this,
                   kMoveUp);
        down_.Create(zh ? "下移(&D)" : "Move &Down", WS_CHILD | WS_VISIBLE | WS_TABSTOP, CRect(228, 42, 328, 68), this,
                     kMoveDown);
        y = std::max(y, 72);
        ok_.Create(StandardButtonText(IDOK).c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON,
                   CRect(160, y + 6, 240, y + 34), this, IDOK);
        cancel_.Create(StandardButtonText(IDCANCEL).c_str(), WS_CHILD | WS_VISIBLE | WS_TABSTOP,
                       CRect(248, y + 6, 328, y + 34), this, IDCANCEL);
        // With no focus of their own, clicking Move Up or Move Down leaves the focus on the row
        // being moved.
        for (CButton* b : {&up_, &down_})
            if (QWidget* w = b->GetWidget()) w->setFocusPolicy(Qt::NoFocus);
        if (QWidget* self = GetWidget()) {
            // The dialog's widget is the context, so the connection ends when the dialog's window
            // goes; any row that gets the focus becomes the current row.
            QObject::connect(qApp, &QApplication::focusChanged, self, [this](QWidget*, QWidget* now) {
                for (std::size_t r = 0; r < boxes.size(); ++r)
                    if (now && boxes[r]->GetWidget() == now) current_ = r;
            });
        }
    }
    bool OnCmdMsg(UINT id, WORD code, LPARAM lParam) override
    {
        // A click on a row only records it as current; returning false lets the usual handling
        // toggle the box.
        if (code == BN_CLICKED && id >= kFirstRow && id < kFirstRow + boxes.size()) {
            current_ = id - kFirstRow;
            return false;  // the check box toggles as usual
        }
        if (code == BN_CLICKED && (id == kMoveUp || id == kMoveDown)) {
            Move(id == kMoveUp ? -1 : 1);
            return true;
        }
        return CDialog::OnCmdMsg(id, code, lParam);
    }
    // Visibility is applied row by row through order_, then the whole order is applied in one
    // call.
    void OnOK() override
    {
        for (std::size_t r = 0; r < order_.size() && r < boxes.size(); ++r)
            bar_->SetButtonVisible(order_[r], boxes[r]->GetCheck() != 0);
        bar_->SetButtonOrder(order_);
        CDialog::OnOK();
    }

private:
    // Swaps the current row with its neighbour: captions and ticks move with it.
    void Move(int delta)
    {
        // The index is unsigned, so moving up from row 0 would wrap around; that case is turned
        // away before any swap.
        const std::size_t to = current_ + delta;
        if (current_ >= boxes.size() || (delta < 0 && current_ == 0) || to >= boxes.size()) return;
        std::swap(order_[current_], order_[to]);
        // Ticks are swapped with the captions, so each tick stays with its button.
        const int a = boxes[current_]->GetCheck(), b = boxes[to]->GetCheck();
        boxes[current_]->SetWindowText(bar_->GetButtonText(order_[current_]).c_str());
        boxes[to]->SetWindowText(bar_->GetButtonText(order_[to]).c_str());
        boxes[current_]->SetCheck(b);
        boxes[to]->SetCheck(a);
        current_ = to;
        boxes[current_]->SetFocus();
    }

    CToolBar* bar_;
    std::vector<UINT> order_;
    std::size_t current_ = 0;
    CButton up_, down_, ok_, cancel_;
};
}  // namespace

// Returns the DoModal result; changes reach the bar only when the dialog is closed with OK.
std::intptr_t CToolBar::Customize(CWnd* owner)
{
    CustomizeDlg dlg(this, owner);
    return dlg.DoModal();
}

// 0 while the bar is not visible, so layout code can add toolbar heights without checking each
// bar.
int CToolBar::GetHeight() const
{
    QToolBar* tb = AsToolBar(this);
    return tb && tb->isVisible() ? tb->sizeHint().height() : 0;
}

// ---- CStatusBar ---------------------------------------------------------------------------------------
namespace {
// The pane's index is looked up from its id on each double-click, so it stays right after panes
// are added.
class PaneLabel : public QLabel {
public:
    PaneLabel(QWidget* p, CStatusBar* bar, UINT id) : QLabel(p), bar_(bar), id_(id) {}

protected:
    void mouseDoubleClickEvent(QMouseEvent* e) override
    {
        QLabel::mouseDoubleClickEvent(e);
        const int i = bar_->CommandToIndex(id_);
        if (i >= 0) bar_->DoubleClickPane(i);
    }

private:
    CStatusBar* bar_;
    UINT id_;
};
}  // namespace

static QStatusBar* AsStatus(const CWnd* w) { return qobject_cast<QStatusBar*>(w->GetWidget()); }

QWidget* CStatusBar::CreateNativeWidget(QWidget* parentWidget, DWORD)
{
    auto* sb = new QStatusBar(parentWidget);
    // No size grip is drawn on the status bar.
    sb->setSizeGripEnabled(false);
    return sb;
}

// Needs a frame that already has a window, and registers itself as that frame's status bar.
BOOL CStatusBar::CreateStatusBar(CFrameWnd* frame, UINT id)
{
    if (!frame || !frame->m_hWnd) return FALSE;
    frame_ = frame;
    if (!CreateCommon(nullptr, WS_CHILD | WS_VISIBLE, CRect(), frame, id)) return FALSE;
    frame->SetStatusBar(this);
    return TRUE;
}

void CStatusBar::SetMinHeight(int cy)
{
    if (QStatusBar* sb = AsStatus(this)) sb->setMinimumHeight(cy);
}

// Returns -1 when the bar has no widget or the id is already used; otherwise the new pane's index.
// The id property is what PaneWidget matches on later.
int CStatusBar::AddIconPane(UINT paneId, int width)
{
    QStatusBar* sb = AsStatus(this);
    if (!sb || CommandToIndex(paneId) >= 0) return -1;
    auto* l = new PaneLabel(sb, this, paneId);
    l->setFixedWidth(width);
    l->setAlignment(Qt::AlignCenter);
    l->setObjectName(QString("pane%1").arg(paneId));
    sb->addWidget(l, 0);
    panes_.push_back({paneId, 0, nullptr});
    l->setProperty("kovraPane", paneId);
    return static_cast<int>(panes_.size()) - 1;
}

namespace {
constexpr int kPaneMargin = 6;
}

// The control is moved into the bar; stretch 1 gives it the spare width of the bar, 0 keeps it at
// its minimum or hinted width.
int CStatusBar::AddControlPane(UINT paneId, CWnd* control, int width, bool stretch)
{
    QStatusBar* sb = AsStatus(this);
    if (!sb || !control || !control->GetWidget() || CommandToIndex(paneId) >= 0) return -1;
    control->SetParent(this);
    QWidget* w = control->GetWidget();
    w->setMinimumWidth(width);
    w->setProperty("kovraPane", paneId);
    // Text keeps clear of the window's edge and of the icons beside it.
    w->setContentsMargins(kPaneMargin, 0, kPaneMargin, 0);
    sb->addWidget(w, stretch ? 1 : 0);
    w->show();
    panes_.push_back({paneId, 0, control});
    return static_cast<int>(panes_.size()) - 1;
}

int CStatusBar::GetPaneCount() const { return static_cast<int>(panes_.size()); }
int CStatusBar::CommandToIndex(UINT paneId) const
{
    for (int i = 0; i < GetPaneCount(); ++i)
        if (panes_[i].id == paneId) return i;
    return -1;
}
UINT CStatusBar::GetPaneId(int index) const { return index >= 0 && index < GetPaneCount() ? panes_[index].id : 0; }

// Searches every descendant widget for the pane id property and returns the first match; null when
// none carries it.
static QWidget* PaneWidget(const CStatusBar* bar, UINT id)
{
    QStatusBar* sb = AsStatus(bar);
    if (!sb) return nullptr;
    for (QObject* o : sb->findChildren<QWidget*>()) {
        auto* w = static_cast<QWidget*>(o);
        if (w->property("kovraPane").isValid() && w->property("kovraPane").toUInt() == id) return w;
    }
    return nullptr;
}

// Control panes never take icons. A repeat of the icon already shown is skipped; an icon id with
// no picture clears the label.
void CStatusBar::SetPaneIcon(int index, int iconId)
{
    if (index < 0 || index >= GetPaneCount() || panes_[index].control) return;
    if (panes_[index].icon == iconId && panes_[index].iconShown) return;  // nothing to repaint
    panes_[index].icon = iconId;
    panes_[index].iconShown = true;
    if (auto* l = qobject_cast<QLabel*>(PaneWidget(this, panes_[index].id))) {
        QPixmap p = IconPixmap(iconId);
        if (p.isNull())
            l->clear();
        else
            l->setPixmap(p);
    }
}
int CStatusBar::GetPaneIcon(int index) const { return index >= 0 && index < GetPaneCount() ? panes_[index].icon : 0; }
void CStatusBar::SetPaneTooltip(int index, const std::string& text)
{
    if (index < 0 || index >= GetPaneCount()) return;
    if (QWidget* w = PaneWidget(this, panes_[index].id)) w->setToolTip(ToQ(text));
}
std::string CStatusBar::GetPaneTooltip(int index) const
{
    if (index < 0 || index >= GetPaneCount()) return {};
    QWidget* w = PaneWidget(this, panes_[index].id);
    return w ? FromQ(w->toolTip()) : std::string();
}
void CStatusBar::ShowPane(int index, bool show)
{
    if (index < 0 || index >= GetPaneCount()) return;
    if (QWidget* w = PaneWidget(this, panes_[index].id)) w->setVisible(show);
}
// Sends the configured message to the frame with the pane index in wParam; nothing happens when no
// message was set.
void CStatusBar::DoubleClickPane(int index)
{
    if (index < 0 || index >= GetPaneCount() || !dblClickMessage_ || !frame_) return;
    ::SendMessage(frame_->m_hWnd, dblClickMessage_, static_cast<WPARAM>(index), 0);
}
// The larger of the actual and least height, so a bar not yet laid out still reports its minimum;
// 0 when hidden.
int CStatusBar::GetHeight() const
{
    QStatusBar* sb = AsStatus(this);
    return sb && sb->isVisible() ? std::max(sb->height(), sb->minimumHeight()) : 0;
}

// ---- CSplitterWnd ---------------------------------------------------------------------------------------
namespace {
// Each resize places the panes again to fit the new size.
class GridWidget : public QWidget {
public:
    GridWidget(QWidget* p, CSplitterWnd* o) : QWidget(p), owner(o) {}
    CSplitterWnd* owner;

protected:
    void resizeEvent(QResizeEvent* e) override
    {
        QWidget::resizeEvent(e);
        owner->RecalcLayout();
    }
};
// Hidden entries get 0, and the last shown entry takes whatever is left. Example: want {100, 50,
// 0} with all shown and total 300 gives {100, 50, 150}; with total 120 it gives {100, 20, 0}.
std::vector<int> Distribute(const std::vector<int>& want, const std::vector<bool>& shown, int total)
{
    std::vector<int> out(want.size(), 0);
    int last = -1;
    for (int i = 0; i < static_cast<int>(want.size()); ++i)
        if (shown[i]) last = i;
    int left = std::max(total, 0);
    for (int i = 0; i < static_cast<int>(want.size()); ++i) {
        if (!shown[i]) continue;
        out[i] = (i == last) ? left : std::min(std::max(want[i], 0), left);
        left -= out[i];
    }
    return out;
}
}  // namespace

QWidget* CSplitterWnd::CreateNativeWidget(QWidget* parentWidget, DWORD) { return new GridWidget(parentWidget, this); }

// At most 16 rows and 16 columns, the stride IdFromRowCol uses. All panes start empty and all rows
// and columns start shown, with size 0.
BOOL CSplitterWnd::CreateStatic(CWnd* parent, int rows, int cols, DWORD style, UINT id)
{
    if (rows < 1 || cols < 1 || rows > 16 || cols > 16) return FALSE;
    rows_ = rows;
    cols_ = cols;
    panes_.assign(static_cast<std::size_t>(rows * cols), 0);
    rowSize_.assign(rows, 0);
    rowMin_.assign(rows, 0);
    colSize_.assign(cols, 0);
    colMin_.assign(cols, 0);
    colShown_.assign(cols, true);
    rowShown_.assign(rows, true);
    return CreateCommon(nullptr, style | WS_CHILD, CRect(), parent, id);
}

// Stores the pane's handle, moves it into the splitter and gives it the id of its cell before
// laying out again.
BOOL CSplitterWnd::SetPane(int row, int col, CWnd* window)
{
    if (row < 0 || row >= rows_ || col < 0 || col >= cols_ || !window || !window->m_hWnd) return FALSE;
    panes_[row * cols_ + col] = window->m_hWnd;
    window->SetParent(this);
    window->SetDlgCtrlID(IdFromRowCol(row, col));
    if (QWidget* w = window->GetWidget()) w->show();
    RecalcLayout();
    return TRUE;
}

CWnd* CSplitterWnd::GetPane(int row, int col) const
{
    if (row < 0 || row >= rows_ || col < 0 || col >= cols_) return nullptr;
    return CWnd::FromHandle(panes_[row * cols_ + col]);
}
// Example: row 1, column 2 gets AFX_IDW_PANE_FIRST + 18.
int CSplitterWnd::IdFromRowCol(int row, int col) const { return static_cast<int>(AFX_IDW_PANE_FIRST) + row * 16 + col; }
void CSplitterWnd::SetRowInfo(int row, int cy, int cyMin)
{
    if (row < 0 || row >= rows_) return;
    rowSize_[row] = cy;
    rowMin_[row] = cyMin;
}
void CSplitterWnd::SetColumnInfo(int col, int cx, int cxMin)
{
    if (col < 0 || col >= cols_) return;
    colSize_[col] = cx;
    colMin_[col] = cxMin;
}
// Reports the last laid-out size once RecalcLayout has run, and the requested size before that.
void CSplitterWnd::GetRowInfo(int row, int& cy, int& cyMin) const
{
    cy = cyMin = 0;
    if (row < 0 || row >= rows_) return;
    cy = rowActual_.empty() ? rowSize_[row] : rowActual_[row];
    cyMin = rowMin_[row];
}
void CSplitterWnd::GetColumnInfo(int col, int& cx, int& cxMin) const
{
    cx = cxMin = 0;
    if (col < 0 || col >= cols_) return;
    cx = colActual_.empty() ? colSize_[col] : colActual_[col];
    cxMin = colMin_[col];
}
void CSplitterWnd::ShowColumn(int col, bool show)
{
    if (col < 0 || col >= cols_) return;
    colShown_[col] = show;
    RecalcLayout();
}
void CSplitterWnd::ShowRow(int row, bool show)
{
    if (row < 0 || row >= rows_) return;
    rowShown_[row] = show;
    RecalcLayout();
}
void CSplitterWnd::SetBarsLocked(bool locked) { locked_ = locked; }

// Widths and heights come from Distribute, so the last shown column and row fill the rest of the
// widget. Panes are placed by adding up the sizes of the columns and rows before them.
void CSplitterWnd::RecalcLayout()
{
    QWidget* w = GetWidget();
    if (!w || rows_ == 0) return;
    colActual_ = Distribute(colSize_, colShown_, w->width());
    rowActual_ = Distribute(rowSize_, rowShown_, w->height());
    int y = 0;
    for (int r = 0; r < rows_; ++r) {
        int x = 0;
        for (int c = 0; c < cols_; ++c) {
            CWnd* p = CWnd::FromHandle(panes_[r * cols_ + c]);
            if (p && p->GetWidget()) {
                QWidget* pw = p->GetWidget();
                // A pane in a hidden row or column, or one that got no space, is hidden as well as
                // given its geometry.
                const bool visible = colShown_[c] && rowShown_[r] && colActual_[c] > 0 && rowActual_[r] > 0;
                pw->setGeometry(x, y, colActual_[c], rowActual_[r]);
                pw->setVisible(visible);
            }
            x += colActual_[c];
        }
        y += rowActual_[r];
    }
}

// ---- CTrayIcon ----------------------------------------------------------------------------------------------
namespace {
// -1 asks Qt; 0 or 1 forces the answer. Atomic, because it may be set and read from different
// threads.
std::atomic<int> g_trayOverride{-1};
}

struct CTrayIcon::Impl {
    bool created = false;
    bool visible = false;
    std::string tooltip;
    int icon = 0;
    HWND notify = 0;
    UINT defaultCommand = 0;
    // The tray keeps its own copy of the menu, so the caller's menu may change or go away after
    // Create.
    CMenu menu;
    std::unique_ptr<QSystemTrayIcon> tray;
    std::unique_ptr<QMenu> qmenu;
};

CTrayIcon::CTrayIcon() : impl_(std::make_unique<Impl>()) {}
CTrayIcon::~CTrayIcon() = default;

bool CTrayIcon::IsSystemTrayAvailable()
{
    const int o = g_trayOverride;
    if (o >= 0) return o != 0;
    EnsureGuiApplication();
    return QSystemTrayIcon::isSystemTrayAvailable();
}
void CTrayIcon::OverrideSystemTrayAvailable(int available) { g_trayOverride = available; }

// A second call changes nothing and only reports whether a tray exists. The state is recorded even
// when no Qt icon is made, so IsCreated and IsVisible still answer.
BOOL CTrayIcon::Create(CWnd* notify, const std::string& tooltip, int iconId, const CMenu* menu, UINT defaultCommand)
{
    if (impl_->created) return IsSystemTrayAvailable();
    impl_->created = true;
    impl_->visible = true;
    impl_->tooltip = tooltip;
    impl_->icon = iconId;
    impl_->notify = notify ? notify->m_hWnd : 0;
    impl_->defaultCommand = defaultCommand;
    if (menu) impl_->menu.AppendCopyOf(*menu);
    // A real icon wherever windows are shown: where the desktop has no tray
    // yet, Qt puts the icon there when one appears (it watches the tray's
    // selection). Off screen, tests only pretend.
    EnsureGuiApplication();
    if (QGuiApplication::platformName() != QLatin1String("offscreen")) {
        impl_->tray = std::make_unique<QSystemTrayIcon>();
        impl_->tray->setIcon(IconFor(iconId));
        impl_->tray->setToolTip(ToQ(tooltip));
        const HWND h = impl_->notify;
        if (menu) {
            impl_->qmenu = std::make_unique<QMenu>();
            FillQMenu(
                impl_->qmenu.get(), impl_->menu,
                [h](UINT id) { ::PostMessage(h, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), 0), 0); }, nullptr);
            impl_->tray->setContextMenu(impl_->qmenu.get());
        }
        QObject::connect(impl_->tray.get(), &QSystemTrayIcon::activated, impl_->tray.get(),
                         [this](QSystemTrayIcon::ActivationReason r) {
                             // A single click or a double click runs the default command.
                             if (r == QSystemTrayIcon::Trigger || r == QSystemTrayIcon::DoubleClick) Activate();
                         });
        impl_->tray->show();
    }
    return IsSystemTrayAvailable();
}

bool CTrayIcon::IsCreated() const { return impl_->created; }
// True only when the icon was created, is not hidden, and a tray exists.
bool CTrayIcon::IsInTray() const { return impl_->created && impl_->visible && IsSystemTrayAvailable(); }
void CTrayIcon::ShowIcon()
{
    if (!impl_->created) return;
    impl_->visible = true;
    if (impl_->tray) impl_->tray->show();
}
void CTrayIcon::HideIcon()
{
    if (!impl_->created) return;
    impl_->visible = false;
    if (impl_->tray) impl_->tray->hide();
}
bool CTrayIcon::IsVisible() const { return impl_->created && impl_->visible; }
void CTrayIcon::SetTooltipText(const std::string& text)
{
    impl_->tooltip = text;
    if (impl_->tray) impl_->tray->setToolTip(ToQ(text));
}
std::string CTrayIcon::GetTooltipText() const { return impl_->tooltip; }
void CTrayIcon::SetIcon(int iconId)
{
    impl_->icon = iconId;
    if (impl_->tray) impl_->tray->setIcon(IconFor(iconId));
}
// Posts the default command to the notify window; nothing happens before Create or when no default
// command was given.
void CTrayIcon::Activate()
{
    if (!impl_->created || !impl_->defaultCommand) return;
    ::PostMessage(impl_->notify, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(impl_->defaultCommand), 0), 0);
}
