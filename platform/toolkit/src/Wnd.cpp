/*
 * Maps a handle-and-message window API onto Qt widgets. Each CWnd created through CreateCommon
 * gets a QWidget, a WndPump QObject, and a process-unique handle recorded in the WndRegistry
 * singleton. The pump turns posted messages, cross-thread sends, queued calls and Qt widget events
 * into WindowProc calls. WindowProc looks in the CCmdTarget message maps first and falls back to
 * DefWindowProc. The free functions (PostMessage, SendMessage, timers, FindWindow) find the target
 * through the registry: a send on the window's own thread runs directly, a send from another
 * thread is queued and blocks on a SendState, and handles of other processes go to the remote
 * module. DestroyWindow tears down in a fixed order: release waiting senders, WM_DESTROY,
 * children, timers, registry entry, then pump and widget.
 */
#include "WndImpl.h"

#include "App.h"
#include "Frame.h"
#include "Remote.h"
#include "SmallFile.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMoveEvent>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QWindowStateChangeEvent>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

// ---- run-time classes --------------------------------------------------------------
bool CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const
{
    // A null base is never matched.
    if (!base) return false;
    // The walk starts at this class itself, so a class counts as derived from itself, and it stops
    // at the first descriptor whose base pointer is null.
    for (const CRuntimeClass* c = this; c; c = c->m_pBaseClass) {
        // Names decide, so that a class seen through two shared objects still matches.
        if (c == base || std::strcmp(c->m_lpszClassName, base->m_lpszClassName) == 0) return true;
    }
    return false;
}

CRuntimeClass* CObject::GetThisClass()
{
    // Function-local static, so the root descriptor is built once on first use; its null base ends
    // every IsDerivedFrom walk.
    static CRuntimeClass rc{"CObject", nullptr};
    return &rc;
}
const CRuntimeClass* CObject::GetRuntimeClass() const { return GetThisClass(); }

IMPLEMENT_RUNTIME_CLASS(CCmdTarget, CObject)
IMPLEMENT_RUNTIME_CLASS(CWnd, CCmdTarget)

// ---- message maps ------------------------------------------------------------------------
struct CCmdTarget::Maps {
    std::map<UINT, MessageHandler> messages;
    std::map<UINT, CommandHandler> commands;
    struct Range {
        UINT first, last;
        CommandRangeHandler h;
    };
    std::vector<Range> ranges;
    // Keyed by (notification code, control id), so one control can have separate handlers per
    // notification.
    std::map<std::pair<WORD, UINT>, CommandHandler> controls;
    // Keyed by (NMHDR code, idFrom).
    std::map<std::pair<UINT, UINT>, NotifyHandler> notifies;
    // Read only by QueryCommandState, never by DispatchMessageMap.
    std::map<UINT, UpdateHandler> updates;
};

CCmdTarget::CCmdTarget() : maps_(std::make_unique<Maps>()) {}
CCmdTarget::~CCmdTarget() = default;

void CCmdTarget::MapMessage(UINT message, MessageHandler handler) { maps_->messages[message] = std::move(handler); }
void CCmdTarget::UnmapMessage(UINT message) { maps_->messages.erase(message); }
void CCmdTarget::MapCommand(UINT id, CommandHandler handler) { maps_->commands[id] = std::move(handler); }
void CCmdTarget::MapCommandRange(UINT first, UINT last, CommandRangeHandler handler)
{
    // Ranges are appended, never replaced, and the bounds are inclusive. Overlaps are allowed:
    // dispatch uses the earliest registered range that contains the id.
    maps_->ranges.push_back({first, last, std::move(handler)});
}
void CCmdTarget::MapControl(WORD code, UINT id, CommandHandler handler)
{
    maps_->controls[{code, id}] = std::move(handler);
}
void CCmdTarget::MapNotify(UINT code, UINT id, NotifyHandler handler)
{
    maps_->notifies[{code, id}] = std::move(handler);
}
void CCmdTarget::MapUpdate(UINT id, UpdateHandler handler) { maps_->updates[id] = std::move(handler); }

bool CCmdTarget::HandlesCommand(UINT id) const
{
    // Only plain commands and ranges count here; control, notify and update handlers do not.
    if (maps_->commands.count(id)) return true;
    for (auto& r : maps_->ranges)
        if (id >= r.first && id <= r.last) return true;
    return false;
}

bool CCmdTarget::QueryCommandState(UINT id, bool* enabled, bool* checked)
{
    auto it = maps_->updates.find(id);
    // With no update handler, enabled and checked are left exactly as the caller set them.
    if (it == maps_->updates.end()) return false;
    // The handler is copied before the call so it stays valid even if it remaps this id.
    auto h = it->second;
    h(id, enabled, checked);
    return true;
}

// Order: for WM_COMMAND, an exact (code, id) control handler, then, for codes 0 and 1 only, a
// plain command handler and then the first matching range; for WM_NOTIFY, the (code, idFrom)
// handler; finally the generic message table. For example, wParam with low word 1001 and high word
// 0 checks controls[{0,1001}], then commands[1001], then the ranges.
bool CCmdTarget::DispatchMessageMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    LRESULT dummy = 0;
    // Callers may pass a null result; the local absorbs the write.
    if (!result) result = &dummy;
    if (message == WM_COMMAND) {
        const UINT id = LOWORD(wParam);
        const WORD code = HIWORD(wParam);
        auto ct = maps_->controls.find({code, id});
        if (ct != maps_->controls.end()) {
            auto h = ct->second;  // copy: the handler may change the map
            h();
            *result = 0;
            return true;
        }
        // A nonzero code other than 1 with no control entry skips the command tables and falls to
        // the generic message table below.
        if (code == 0 || code == 1) {
            auto it = maps_->commands.find(id);
            if (it != maps_->commands.end()) {
                auto h = it->second;
                h();
                *result = 0;
                return true;
            }
            for (auto& r : maps_->ranges) {
                if (id >= r.first && id <= r.last) {
                    auto h = r.h;
                    h(id);
                    *result = 0;
                    return true;
                }
            }
        }
    } else if (message == WM_NOTIFY && lParam) {
        // lParam is taken as a pointer to an NMHDR; a zero lParam skips the notify lookup
        // entirely.
        auto* hdr = reinterpret_cast<NMHDR*>(lParam);
        auto it = maps_->notifies.find({hdr->code, static_cast<UINT>(hdr->idFrom)});
        if (it != maps_->notifies.end()) {
            auto h = it->second;
            *result = h(hdr);
            return true;
        }
    }
    // Reached by every message not handled above, including unmatched WM_COMMAND and WM_NOTIFY, so
    // a MapMessage handler for those sees the leftovers.
    auto it = maps_->messages.find(message);
    if (it != maps_->messages.end()) {
        auto h = it->second;
        *result = h(wParam, lParam);
        return true;
    }
    return false;
}

// ---- registry ------------------------------------------------------------------------------
namespace {
// Pre-incremented in Register, so the low half of the first handle is 1 and a handle is never 0.
std::atomic<std::uint32_t> g_handleCounter{0};
// Read by SendImpl so that a sender does not wait on a pump whose event loop has stopped.
std::atomic<bool> g_loopEnded{false};
}  // namespace

void MarkEventLoopEnded(bool ended)
{
    // Ending the loop releases every queued send with result 0, so threads blocked in SendMessage
    // return.
    g_loopEnded = ended;
    if (ended) WndRegistry::Get().CancelAllSends();
}
bool EventLoopEnded() { return g_loopEnded; }

WndRegistry& WndRegistry::Get()
{
    static WndRegistry* r = new WndRegistry;  // never destroyed: threads may post at exit
    return *r;
}

HWND WndRegistry::Register(CWnd* wnd, WndPump* pump)
{
    // High 32 bits hold the process id, low 32 bits the counter. For pid 4321 and the seventh
    // registration the handle is (4321 << 32) | 7; IsOwnProcessHandle recovers 4321 with a right
    // shift of 32.
    const HWND h = (static_cast<HWND>(::getpid()) << 32) | static_cast<HWND>(++g_handleCounter);
    std::lock_guard<std::mutex> lk(m_);
    // The creating thread is recorded: sends from any other thread are queued to this window's
    // pump. Title is empty and topLevel false until SetTitle.
    entries_[h] = Entry{wnd, pump, std::this_thread::get_id(), {}, {}, false};
    return h;
}

void WndRegistry::Unregister(HWND hwnd)
{
    // Pending sends are swapped out under the registry lock and finished after it is released, so
    // waking waiters never happens while m_ is held.
    std::vector<std::shared_ptr<SendState>> pending;
    {
        std::lock_guard<std::mutex> lk(m_);
        auto it = entries_.find(hwnd);
        if (it == entries_.end()) return;
        pending.swap(it->second.pending);
        entries_.erase(it);
    }
    for (auto& s : pending) s->Finish(0);
}

CWnd* WndRegistry::Find(HWND hwnd)
{
    std::lock_guard<std::mutex> lk(m_);
    auto it = entries_.find(hwnd);
    return it == entries_.end() ? nullptr : it->second.wnd;
}

bool WndRegistry::IsLocal(HWND hwnd)
{
    std::lock_guard<std::mutex> lk(m_);
    return entries_.count(hwnd) != 0;
}

// Takes ownership of ev in both outcomes. A false result means the handle is not local, which
// callers use to try remote delivery.
bool WndRegistry::PostToPump(HWND hwnd, QEvent* ev)
{
    std::lock_guard<std::mutex> lk(m_);
    auto it = entries_.find(hwnd);
    if (it == entries_.end()) {
        delete ev;
        return false;
    }
    // The pump is deleted only after Unregister, which takes this lock.
    QCoreApplication::postEvent(it->second.pump, ev);
    return true;
}

// Returns null in three cases: unknown handle (outputs untouched), same thread (wnd filled so the
// caller runs WindowProc itself), or dying window (wnd cleared so the caller returns 0). Otherwise
// the state goes both into pending, where ServePendingSends and teardown can reach it, and onto
// the pump's event queue.
std::shared_ptr<SendState> WndRegistry::QueueSend(HWND hwnd, UINT m, WPARAM w, LPARAM l, std::thread::id* windowThread,
                                                  CWnd** wnd)
{
    std::lock_guard<std::mutex> lk(m_);
    auto it = entries_.find(hwnd);
    if (it == entries_.end()) return nullptr;
    *windowThread = it->second.thread;
    *wnd = it->second.wnd;
    // Queuing a send to the caller's own thread would block that thread waiting for its own pump,
    // so the direct call is chosen instead.
    if (it->second.thread == std::this_thread::get_id()) return nullptr;
    if (it->second.dying) {
        *wnd = nullptr;
        return nullptr;
    }
    auto s = std::make_shared<SendState>();
    s->message = m;
    s->wParam = w;
    s->lParam = l;
    it->second.pending.push_back(s);
    QCoreApplication::postEvent(it->second.pump, new SentMessageEvent(s));
    return s;
}

// Removes the state from pending once the pump or the sender has dealt with it, so teardown or
// ServePendingSends does not pick it up again.
void WndRegistry::SendDone(HWND hwnd, const std::shared_ptr<SendState>& s)
{
    std::lock_guard<std::mutex> lk(m_);
    auto it = entries_.find(hwnd);
    if (it == entries_.end()) return;
    auto& v = it->second.pending;
    v.erase(std::remove(v.begin(), v.end(), s), v.end());
}

void WndRegistry::SetTitle(HWND hwnd, const std::string& title)
{
    std::lock_guard<std::mutex> lk(m_);
    auto it = entries_.find(hwnd);
    if (it != entries_.end()) {
        it->second.title = title;
        // Only windows named through SetTitle are candidates for FindTopLevelByTitle.
        it->second.topLevel = true;
    }
}

HWND WndRegistry::FindTopLevelByTitle(const std::string& title)
{
    std::lock_guard<std::mutex> lk(m_);
    // The first matching entry in iteration order wins; 0 means no match, which callers treat as
    // not found.
    for (auto& [h, e] : entries_) {
        if (e.topLevel && e.title == title) return h;
    }
    return 0;
}

// A dying entry refuses new queued sends in QueueSend and is skipped by ServePendingSends; waiters
// already queued are released with 0.
void WndRegistry::MarkDying(HWND hwnd)
{
    std::vector<std::shared_ptr<SendState>> pending;
    {
        std::lock_guard<std::mutex> lk(m_);
        auto it = entries_.find(hwnd);
        if (it == entries_.end()) return;
        it->second.dying = true;
        pending.swap(it->second.pending);
    }
    for (auto& s : pending) s->Finish(0);
}

// Lets a thread that must block (see WaitServingSends) still answer sends aimed at its own
// windows. Jobs are collected under the registry lock and run after it is released, because
// WindowProc may itself call back into the registry.
int WndRegistry::ServePendingSends()
{
    struct Job {
        HWND h;
        CWnd* wnd;
        std::shared_ptr<SendState> s;
    };
    std::vector<Job> jobs;
    {
        std::lock_guard<std::mutex> lk(m_);
        const auto me = std::this_thread::get_id();
        for (auto& [h, e] : entries_) {
            if (e.thread != me || e.dying) continue;
            for (auto& s : e.pending) jobs.push_back({h, e.wnd, s});
            e.pending.clear();
        }
    }
    int ran = 0;
    for (auto& j : jobs) {
        bool run = false;
        {
            std::lock_guard<std::mutex> lk(j.s->m);
            // started and done are claimed under the state's own mutex, so only one of the pump,
            // this loop, or a timed-out sender decides the outcome.
            if (!j.s->done && !j.s->started) {
                j.s->started = true;
                run = true;
            }
        }
        if (!run) continue;
        LRESULT r = 0;
        // An earlier job in this loop may have destroyed or replaced the window, so it runs only
        // if the handle still maps to the same CWnd; otherwise the sender gets 0.
        if (Find(j.h) == j.wnd && j.wnd->m_hWnd == j.h) r = j.wnd->WindowProc(j.s->message, j.s->wParam, j.s->lParam);
        j.s->Finish(r);
        // Counts only the sends actually claimed here.
        ++ran;
    }
    return ran;
}

// Called when the event loop ends: every pending send of every window is released with 0.
void WndRegistry::CancelAllSends()
{
    std::vector<std::shared_ptr<SendState>> all;
    {
        std::lock_guard<std::mutex> lk(m_);
        for (auto& [h, e] : entries_) {
            for (auto& s : e.pending) all.push_back(s);
            e.pending.clear();
        }
    }
    for (auto& s : all) s->Finish(0);
}

// ---- text conversion ----------------------------------------------------------------------------
QString ToQ(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }
// Both directions use UTF-8.
std::string FromQ(const QString& s) { return s.toUtf8().toStdString(); }

// Returns at most bound bytes, or nullopt for a negative bound or a failed read. Resource paths
// starting with ':' go through QFile; any other path goes through ReadSmallFile, where any result
// other than Ok yields nullopt.
std::optional<QByteArray> ReadUpTo(const std::string& path, qint64 bound)
{
    // Qt's own resources (":/...") are in memory: nothing there waits.
    if (!path.empty() && path[0] == ':') {
        QFile file(ToQ(path));
        if (bound < 0 || !file.open(QIODevice::ReadOnly)) return std::nullopt;
        // For a 10-byte resource and bound 4, this reads 4 bytes.
        return file.read(std::min(file.size(), bound));
    }
    std::string bytes;
    kovra::sys::ReadOptions options;
    options.firstBytes = true;
    if (bound < 0 ||
        kovra::sys::ReadSmallFile(path, static_cast<std::size_t>(bound), &bytes, options) != kovra::sys::FileRead::Ok)
        return std::nullopt;
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

// The casts are tried in a fixed order; a widget of none of these types gets the text as its
// window title. A non-editable combo box ignores the text.
void SetWidgetText(QWidget* w, const std::string& text)
{
    if (!w) return;
    const QString q = ToQ(text);
    if (auto* l = qobject_cast<QLabel*>(w)) {
        l->setText(q);
    } else if (auto* b = qobject_cast<QAbstractButton*>(w)) {
        b->setText(q);
    } else if (auto* e = qobject_cast<QLineEdit*>(w)) {
        e->setText(q);
    } else if (auto* p = qobject_cast<QPlainTextEdit*>(w)) {
        p->setPlainText(q);
    } else if (auto* c = qobject_cast<QComboBox*>(w)) {
        if (c->isEditable()) c->setEditText(q);
    } else if (auto* g = qobject_cast<QGroupBox*>(w)) {
        g->setTitle(q);
    } else {
        w->setWindowTitle(q);
    }
}

// Mirrors SetWidgetText, except that a combo box reports its current text whether or not it is
// editable.
std::string GetWidgetText(const QWidget* w)
{
    if (!w) return {};
    if (auto* l = qobject_cast<const QLabel*>(w)) return FromQ(l->text());
    if (auto* b = qobject_cast<const QAbstractButton*>(w)) return FromQ(b->text());
    if (auto* e = qobject_cast<const QLineEdit*>(w)) return FromQ(e->text());
    if (auto* p = qobject_cast<const QPlainTextEdit*>(w)) return FromQ(p->toPlainText());
    if (auto* c = qobject_cast<const QComboBox*>(w)) return FromQ(c->currentText());
    if (auto* g = qobject_cast<const QGroupBox*>(w)) return FromQ(g->title());
    return FromQ(w->windowTitle());
}

// ---- pump ----------------------------------------------------------------------------------------
bool WndPump::event(QEvent* e)
{
    // Each of the three custom events checks that owner_ is set and still carries this handle:
    // DestroyWindow clears owner_ and deletes the pump later, so events can still arrive
    // afterwards.
    const int t = static_cast<int>(e->type());
    if (t == kPostedMessageEvent) {
        auto* pe = static_cast<PostedMessageEvent*>(e);
        // A posted message for a destroyed window is dropped, and the WindowProc result of a
        // posted message is discarded.
        if (owner_ && owner_->m_hWnd == hwnd_) owner_->WindowProc(pe->message, pe->wParam, pe->lParam);
        return true;
    }
    if (t == kSentMessageEvent) {
        auto state = static_cast<SentMessageEvent*>(e)->state;
        if (!owner_ || owner_->m_hWnd != hwnd_) {
            state->Finish(0);  // the window is gone
            return true;
        }
        // Taken out of pending first so ServePendingSends will not also try to claim it.
        WndRegistry::Get().SendDone(hwnd_, state);
        bool run = false;
        {
            std::lock_guard<std::mutex> lk(state->m);
            if (!state->done && !state->started) {
                state->started = true;
                run = true;
            }
        }
        // Not run here: it ended (timed out, cancelled) or runs elsewhere already.
        if (run) state->Finish(owner_->WindowProc(state->message, state->wParam, state->lParam));
        return true;
    }
    if (t == kCallEvent) {
        auto* ce = static_cast<CallEvent*>(e);
        // Carries the function passed to PostCall; it runs on the window's thread only while the
        // window still exists.
        if (owner_ && owner_->m_hWnd == hwnd_ && ce->fn) ce->fn();
        return true;
    }
    return QObject::event(e);
}

// Turns Qt events of the window's own widget into messages, sent on this thread and so handled
// directly by WindowProc. Only Close is consumed; every other event still reaches the widget.
bool WndPump::eventFilter(QObject* watched, QEvent* e)
{
    if (!owner_ || owner_->m_hWnd != hwnd_) return false;
    WndImpl* impl = owner_->Impl();
    if (!impl || watched != impl->widget.data()) return false;
    QWidget* w = impl->widget.data();
    switch (e->type()) {
    case QEvent::Close: {
        // While DestroyWindow is tearing the widget down, a close passes straight through instead
        // of raising WM_CLOSE again.
        if (impl->closingByDestroy) return false;
        // Qt is told not to close; the WM_CLOSE handler decides, and the default in DefWindowProc
        // destroys the window.
        e->ignore();
        owner_->SendMessage(WM_CLOSE);
        return true;
    }
    case QEvent::Resize: {
        auto* re = static_cast<QResizeEvent*>(e);
        // Width and height are cast to 16 bits each and packed low and high: 1280 x 720 gives low
        // word 1280 and high word 720.
        WPARAM kind = w->isMinimized() ? SIZE_MINIMIZED : (w->isMaximized() ? SIZE_MAXIMIZED : SIZE_RESTORED);
        owner_->SendMessage(WM_SIZE, kind,
                            MAKELPARAM(static_cast<WORD>(re->size().width()), static_cast<WORD>(re->size().height())));
        return false;
    }
    case QEvent::Move: {
        auto* me = static_cast<QMoveEvent*>(e);
        // Negative coordinates wrap in the WORD cast: x = -10 is packed as 65526.
        owner_->SendMessage(WM_MOVE, 0, MAKELPARAM(static_cast<WORD>(me->pos().x()), static_cast<WORD>(me->pos().y())));
        return false;
    }
    case QEvent::Show:
    case QEvent::Hide:
        // Only top-level windows report show and hide.
        if (w->isWindow()) owner_->SendMessage(WM_SHOWWINDOW, e->type() == QEvent::Show ? TRUE : FALSE, 0);
        return false;
    case QEvent::WindowStateChange: {
        // ShowWindow sets this flag so its own minimize or restore does not come back as
        // WM_SYSCOMMAND, which DefWindowProc would turn into another ShowWindow.
        if (impl->programmaticState) return false;
        auto* se = static_cast<QWindowStateChangeEvent*>(e);
        const bool wasMin = se->oldState() & Qt::WindowMinimized;
        const bool isMin = w->windowState() & Qt::WindowMinimized;
        // Only changes into or out of the minimized state are reported; maximizing alone sends
        // nothing.
        if (isMin && !wasMin)
            owner_->SendMessage(WM_SYSCOMMAND, SC_MINIMIZE, 0);
        else if (!isMin && wasMin)
            owner_->SendMessage(WM_SYSCOMMAND, SC_RESTORE, 0);
        return false;
    }
    default: return false;
    }
}

WndImpl::~WndImpl() = default;

// ---- CWnd ------------------------------------------------------------------------------------------
CWnd::CWnd() = default;

CWnd::~CWnd()
{
    if (m_hWnd) {
        // Derived parts are gone already; only the base handling runs here.
        DestroyWindow();
    }
    DetachFromParent();
    // Children outlive this object, so their parent_ is cleared to keep their later
    // DetachFromParent from touching it.
    for (CWnd* c : children_) c->parent_ = nullptr;
    children_.clear();
}

void CWnd::DetachFromParent()
{
    if (parent_) {
        auto& v = parent_->children_;
        v.erase(std::remove(v.begin(), v.end(), this), v.end());
        parent_ = nullptr;
    }
}

// Returns null for 0 and for any handle not registered in this process, including remote ones.
CWnd* CWnd::FromHandle(HWND hwnd) { return hwnd ? WndRegistry::Get().Find(hwnd) : nullptr; }

QWidget* CWnd::GetWidget() const { return impl_ ? impl_->widget.data() : nullptr; }

QWidget* CWnd::CreateNativeWidget(QWidget* parentWidget, DWORD style)
{
    // A parented widget without WS_CHILD gets Qt::Window: a separate top-level window that still
    // belongs to the parent widget. With no parent, a plain QWidget is top-level anyway.
    const bool child = (style & WS_CHILD) || !parentWidget;
    return new QWidget(parentWidget, child ? Qt::WindowFlags() : Qt::WindowFlags(Qt::Window));
}

BOOL CWnd::Create(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id)
{
    return CreateCommon(text, style, rect, parent, id, true);
}

// Steps run in this order: widget, parent links, geometry, pump and handle, title,
// OnNativeCreated, WM_CREATE, visibility. The handle exists before WM_CREATE so handlers can send
// and post. FALSE means already created, no widget, WM_CREATE returned -1, or the window was
// destroyed during WM_CREATE.
BOOL CWnd::CreateCommon(LPCTSTR text, DWORD style, const CRect& rect, CWnd* parent, UINT id, bool sendCreate)
{
    if (m_hWnd) return FALSE;
    EnsureGuiApplication();
    impl_ = std::make_unique<WndImpl>();
    impl_->owner = this;
    QWidget* pw = parent ? parent->GetWidget() : nullptr;
    QWidget* w = CreateNativeWidget(pw, style);
    if (!w) {
        impl_.reset();
        return FALSE;
    }
    // A widget returned by CreateNativeWidget under some other parent is moved under the parent
    // window's widget when WS_CHILD is set.
    if (pw && w->parentWidget() != pw && (style & WS_CHILD)) w->setParent(pw);
    impl_->widget = w;
    style_ = style;
    ctrlId_ = static_cast<int>(id);
    if (parent) {
        // Removes this from any earlier parent's child list before joining the new one, so it is
        // never listed twice.
        DetachFromParent();
        parent_ = parent;
        parent->children_.push_back(this);
    }
    // An empty rect keeps Qt's default geometry. A top-level widget is moved and resized
    // separately, a child is placed with setGeometry.
    if (!rect.IsRectEmpty()) {
        if (w->isWindow()) {
            w->move(rect.left, rect.top);
            w->resize(rect.Width(), rect.Height());
        } else {
            w->setGeometry(rect.left, rect.top, rect.Width(), rect.Height());
        }
    }
    auto* pump = new WndPump(this);
    impl_->pump = pump;
    m_hWnd = WndRegistry::Get().Register(this, pump);
    // The pump learns its handle only after Register, because Register needs the pump first.
    pump->hwnd_ = m_hWnd;
    w->installEventFilter(pump);
    const HWND myHandle = m_hWnd;
    // The captured handle keeps a late destroyed signal from tearing down a newer window created
    // on the same object.
    impl_->destroyedConn = QObject::connect(w, &QObject::destroyed, pump, [this, myHandle] {
        // The widget went with its Qt parent: the window is gone too.
        if (m_hWnd == myHandle && impl_ && !impl_->destroying) DestroyWindow();
    });
    if (text && *text) SetWindowText(text);
    if (style & WS_DISABLED) w->setEnabled(false);
    const bool topLevel = w->isWindow();
    if (topLevel) {
        // A null text registers an empty title.
        WndRegistry::Get().SetTitle(m_hWnd, text ? text : "");
    }
    OnNativeCreated();
    if (sendCreate) {
        const LRESULT r = WindowProc(WM_CREATE, 0, 0);
        // A WM_CREATE result of -1 aborts creation and destroys what was built.
        if (r == -1) {
            DestroyWindow();
            return FALSE;
        }
    }
    // A WM_CREATE handler may have destroyed the window itself.
    if (!m_hWnd) return FALSE;
    if (QWidget* ww = GetWidget()) {
        // A child's visibility always follows WS_VISIBLE; a top-level window is only ever shown
        // here, never explicitly hidden.
        if (!ww->isWindow())
            ww->setVisible((style & WS_VISIBLE) != 0);
        else if (style & WS_VISIBLE) {
            OnBeforeShow();
            ww->show();
        }
    }
    return TRUE;
}

static void MarkDyingTree(CWnd* w)
{
    // Marks this window and then every descendant depth-first, before any WM_DESTROY is sent.
    if (w->m_hWnd) WndRegistry::Get().MarkDying(w->m_hWnd);
    for (CWnd* c : w->GetChildren()) MarkDyingTree(c);
}

BOOL CWnd::DestroyWindow()
{
    if (!m_hWnd || !impl_) return FALSE;
    // A reentrant call during teardown reports success without repeating any step.
    if (impl_->destroying) return TRUE;
    impl_->destroying = true;
    const HWND h = m_hWnd;
    // Threads waiting on a send to this window are let go before WM_DESTROY
    // handlers may wait for those threads.
    MarkDyingTree(this);
    // The window itself first, then its children (as the desktop does).
    WindowProc(WM_DESTROY, 0, 0);
    // Copied because each child's DestroyWindow calls DetachFromParent, which erases it from
    // children_.
    std::vector<CWnd*> kids = children_;
    for (CWnd* c : kids) {
        if (c->m_hWnd) c->DestroyWindow();
    }
    impl_->remote.reset();
    // Timers are stopped at once and deleted later, since a timeout may be in progress up the
    // stack.
    for (auto& [id, t] : impl_->timers) {
        t->stop();
        t->deleteLater();
    }
    impl_->timers.clear();
    // After this the handle no longer resolves, and any send still pending is released with 0.
    WndRegistry::Get().Unregister(h);
    if (impl_->pump) {
        // Events already queued to the pump are then dropped by its owner_ check; disconnecting
        // keeps the widget's own deletion from calling DestroyWindow again.
        impl_->pump->owner_ = nullptr;
        QObject::disconnect(impl_->destroyedConn);
    }
    if (QWidget* w = impl_->widget.data()) {
        w->removeEventFilter(impl_->pump);
        impl_->closingByDestroy = true;
        w->hide();
        // With an application, deletion waits for the event loop; without one, the widget is
        // deleted at once.
        if (QCoreApplication::instance())
            w->deleteLater();
        else
            delete w;
    }
    if (impl_->pump) {
        if (QCoreApplication::instance())
            impl_->pump->deleteLater();
        else
            delete impl_->pump;
        impl_->pump = nullptr;
    }
    // Zeroed only after unregistering; pump, timer and destroyed-signal callbacks compare against
    // this value.
    m_hWnd = 0;
    DetachFromParent();
    // Cleared so the same object can be created again.
    impl_->destroying = false;
    CWinApp* app = AfxGetApp();
    // Destroying the application's main window clears that pointer and posts a quit message.
    if (app && app->m_pMainWnd == this) {
        app->m_pMainWnd = nullptr;
        PostQuitMessage(0);
    }
    // The final step; nothing in this method touches members after it.
    PostNcDestroy();
    return TRUE;
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    // Goes through the handle-based SendMessage, so a call from another thread is queued to the
    // window's thread; with no handle it returns 0.
    return ::SendMessage(m_hWnd, message, wParam, lParam);
}
BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam)
{
    return ::PostMessage(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    // WM_COMMAND goes through OnCmdMsg, which repacks the id and code and consults the message
    // maps; if nothing handles it, DefWindowProc does.
    if (message == WM_COMMAND) {
        if (OnCmdMsg(LOWORD(wParam), HIWORD(wParam), lParam)) return 0;
        return DefWindowProc(message, wParam, lParam);
    }
    LRESULT r = 0;
    if (DispatchMessageMap(message, wParam, lParam, &r)) return r;
    return DefWindowProc(message, wParam, lParam);
}

bool CWnd::OnCmdMsg(UINT id, WORD code, LPARAM lParam)
{
    LRESULT r = 0;
    return DispatchMessageMap(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), code), lParam, &r);
}

// Default handling exists only for WM_CLOSE, WM_SYSCOMMAND and WM_REMOTE_RAISE; every other
// message yields 0.
LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CLOSE: DestroyWindow(); return 0;
    case WM_SYSCOMMAND: {
        QWidget* w = GetWidget();
        if (!w) return 0;
        // The low four bits are masked off before comparing: a wParam of 0x1234 compares as
        // 0x1230.
        const WPARAM sc = wParam & 0xFFF0;
        if (sc == SC_MINIMIZE)
            ShowWindow(SW_MINIMIZE);
        else if (sc == SC_RESTORE)
            ShowWindow(SW_RESTORE);
        else if (sc == SC_MAXIMIZE)
            ShowWindow(SW_SHOWMAXIMIZED);
        else if (sc == SC_CLOSE)
            SendMessage(WM_CLOSE);
        return 0;
    }
    case WM_REMOTE_RAISE:
        if (QWidget* w = GetWidget()) {
            if (w->isWindow()) {
                ShowWindow(SW_RESTORE);
                SetForegroundWindow();
            }
        }
        return 0;
    default: return 0;
    }
}

// ---- timers ------------------------------------------------------------------------------------
UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapseMs) { return ::SetTimer(m_hWnd, id, elapseMs); }
BOOL CWnd::KillTimer(UINT_PTR id) { return ::KillTimer(m_hWnd, id); }

namespace {
void StartTimerOnThread(CWnd* wnd, UINT_PTR id, UINT ms)
{
    WndImpl* impl = wnd->Impl();
    if (!impl || !impl->pump) return;
    // One QTimer per id. Calling SetTimer again with the same id restarts the existing timer with
    // the new interval.
    QTimer*& t = impl->timers[id];
    if (!t) {
        // Parented to the pump, so a timer still alive when the pump is deleted is deleted with
        // it.
        t = new QTimer(impl->pump);
        const HWND h = wnd->m_hWnd;
        QObject::connect(t, &QTimer::timeout, impl->pump, [wnd, h, id] {
            // A timer that fires after the window is destroyed or re-created does nothing.
            if (wnd->m_hWnd == h) wnd->WindowProc(WM_TIMER, id, 0);
        });
    }
    // An interval of 0 ms runs as 1 ms.
    t->start(static_cast<int>(std::max<UINT>(ms, 1)));
}
void StopTimerOnThread(CWnd* wnd, UINT_PTR id)
{
    WndImpl* impl = wnd->Impl();
    if (!impl) return;
    auto it = impl->timers.find(id);
    if (it == impl->timers.end()) return;
    it->second->stop();
    it->second->deleteLater();
    impl->timers.erase(it);
}
}  // namespace

UINT_PTR SetThreadTimer(UINT_PTR id, UINT elapseMs);  // ThreadQueue.cpp
BOOL KillThreadTimer(UINT_PTR id);

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs)
{
    // A zero handle selects the calling thread's queue timers; id 0 is rejected only for window
    // timers.
    if (!hwnd) return SetThreadTimer(id, elapseMs);  // window-less: the calling thread's queue
    if (id == 0) return 0;
    // A QTimer can only be started from the thread its object lives in, so other threads hand the
    // start to the window's pump.
    if (IsUserInterfaceThread() || !QCoreApplication::instance()) {
        CWnd* w = WndRegistry::Get().Find(hwnd);
        if (!w) return 0;
        StartTimerOnThread(w, id, elapseMs);
        return id;
    }
    // Returns id as soon as the call is posted; the timer starts later, and not at all if the
    // window is gone by then.
    return PostCall(hwnd,
                    [hwnd, id, elapseMs] {
                        if (CWnd* w = WndRegistry::Get().Find(hwnd)) StartTimerOnThread(w, id, elapseMs);
                    })
               ? id
               : 0;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id)
{
    if (!hwnd) return KillThreadTimer(id);
    if (IsUserInterfaceThread() || !QCoreApplication::instance()) {
        CWnd* w = WndRegistry::Get().Find(hwnd);
        if (!w || !w->Impl() || !w->Impl()->timers.count(id)) return FALSE;
        StopTimerOnThread(w, id);
        return TRUE;
    }
    // Across threads, TRUE only means the stop was posted, whether or not a timer with that id
    // exists.
    return PostCall(hwnd, [hwnd, id] {
        if (CWnd* w = WndRegistry::Get().Find(hwnd)) StopTimerOnThread(w, id);
    });
}

// ---- geometry and state ----------------------------------------------------------------------------
void CWnd::ShowWindow(int cmd)
{
    QWidget* w = GetWidget();
    if (!w) return;
    if (cmd != SW_HIDE) OnBeforeShow();
    // Held around the Qt calls so the resulting state change events are not reported back as
    // WM_SYSCOMMAND.
    impl_->programmaticState = true;
    switch (cmd) {
    case SW_HIDE: w->hide(); break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
        // A child widget cannot be minimized; the request does nothing but still marks the style
        // visible.
        if (w->isWindow()) w->showMinimized();
        break;
    case SW_SHOWMAXIMIZED:
        if (w->isWindow())
            w->showMaximized();
        else
            w->show();
        break;
    case SW_RESTORE:
    case SW_SHOWNORMAL:
        if (w->isWindow())
            w->showNormal();
        else
            w->show();
        break;
    default: w->show(); break;
    }
    impl_->programmaticState = false;
    // style_ records the last command given, not the widget's actual visibility.
    if (cmd == SW_HIDE)
        style_ &= ~WS_VISIBLE;
    else
        style_ |= WS_VISIBLE;
}

BOOL CWnd::IsWindowVisible() const
{
    QWidget* w = GetWidget();
    return w && w->isVisible();
}
BOOL CWnd::IsIconic() const
{
    QWidget* w = GetWidget();
    return w && w->isMinimized();
}
BOOL CWnd::IsZoomed() const
{
    QWidget* w = GetWidget();
    return w && w->isMaximized();
}

void CWnd::MoveWindow(int x, int y, int width, int height, BOOL repaint)
{
    QWidget* w = GetWidget();
    if (!w) return;
    if (w->isWindow()) {
        w->move(x, y);
        // Negative sizes are clamped to 0.
        w->resize(std::max(width, 0), std::max(height, 0));
    } else {
        w->setGeometry(x, y, std::max(width, 0), std::max(height, 0));
    }
    if (repaint) w->update();
}
void CWnd::MoveWindow(const CRect& r, BOOL repaint) { MoveWindow(r.left, r.top, r.Width(), r.Height(), repaint); }

void CWnd::CenterWindow(CWnd* alternateOwner)
{
    QWidget* w = GetWidget();
    if (!w || !w->isWindow()) return;
    CWnd* owner = alternateOwner ? alternateOwner : parent_;
    QWidget* ow = owner ? owner->GetWidget() : nullptr;
    if (ow) ow = ow->window();
    const CRect work = GetDesktopWorkArea();
    QRect area(work.left, work.top, work.Width(), work.Height());
    // The owner's top-level window is the reference when it is visible and is not this window;
    // otherwise the desktop work area is. Owner at (100,100) sized 800 x 600 with this window 400
    // x 300: x = 100 + 200 = 300, y = 100 + 150 = 250.
    if (ow && ow != w && ow->isVisible()) area = QRect(ow->pos(), ow->size());
    const QSize size = w->size();
    int x = area.left() + (area.width() - size.width()) / 2;
    int y = area.top() + (area.height() - size.height()) / 2;
    w->move(x, y);
    // Whole on the screen it opens on.
    KeepOnScreen();
}

// When shown and framed, the size difference between frame and client. Otherwise an estimate: a
// title bar of the style's height, or zero on the offscreen platform and for frameless windows.
CSize CWnd::GetDecorations() const
{
    QWidget* w = GetWidget();
    if (!w || !w->isWindow()) return {};
    const QRect frame = w->frameGeometry();
    if (w->isVisible() && frame.size() != w->size())
        return CSize(std::max(0, frame.width() - w->width()), std::max(0, frame.height() - w->height()));
    // Not shown yet (or the manager has not framed it yet): a title bar of
    // the style's height where windows get one.
    if (QGuiApplication::platformName() == QLatin1String("offscreen") || (w->windowFlags() & Qt::FramelessWindowHint))
        return {};
    return CSize(0, w->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, w));
}

void CWnd::KeepOnScreen()
{
    QWidget* w = GetWidget();
    if (!w || !w->isWindow()) return;
    CRect rect;
    GetWindowRect(&rect);
    const CRect fit = FitRectInside(rect, GetDesktopWorkArea(rect), GetDecorations());
    // Moves only if FitRectInside changed the rect, and resizes only if it changed the size,
    // keeping at least 1 x 1.
    if (fit == rect) return;
    w->move(fit.left, fit.top);
    if (fit.Size() != rect.Size()) w->resize(std::max(fit.Width(), 1), std::max(fit.Height(), 1));
}

void CWnd::GetWindowRect(CRect* rect) const
{
    if (!rect) return;
    QWidget* w = GetWidget();
    if (!w) {
        *rect = {};
        return;
    }
    if (w->isWindow()) {
        // The position the window was placed at, with its client size.
        const QPoint p = w->pos();
        *rect = CRect(p.x(), p.y(), p.x() + w->width(), p.y() + w->height());
    } else {
        // A child reports the global position of its client origin.
        const QPoint g = w->mapToGlobal(QPoint(0, 0));
        *rect = CRect(g.x(), g.y(), g.x() + w->width(), g.y() + w->height());
    }
}

void CWnd::GetClientRect(CRect* rect) const
{
    if (!rect) return;
    QWidget* w = GetWidget();
    *rect = w ? CRect(0, 0, w->width(), w->height()) : CRect();
}

void CWnd::ScreenToClient(CPoint* pt) const
{
    QWidget* w = GetWidget();
    if (!pt || !w) return;
    const QPoint p = w->mapFromGlobal(QPoint(pt->x, pt->y));
    *pt = CPoint(p.x(), p.y());
}
void CWnd::ScreenToClient(CRect* r) const
{
    if (!r) return;
    CPoint tl(r->left, r->top), br(r->right, r->bottom);
    ScreenToClient(&tl);
    ScreenToClient(&br);
    *r = CRect(tl.x, tl.y, br.x, br.y);
}
void CWnd::ClientToScreen(CPoint* pt) const
{
    QWidget* w = GetWidget();
    if (!pt || !w) return;
    const QPoint p = w->mapToGlobal(QPoint(pt->x, pt->y));
    *pt = CPoint(p.x(), p.y());
}
void CWnd::ClientToScreen(CRect* r) const
{
    if (!r) return;
    CPoint tl(r->left, r->top), br(r->right, r->bottom);
    ClientToScreen(&tl);
    ClientToScreen(&br);
    *r = CRect(tl.x, tl.y, br.x, br.y);
}

// For a top-level window the title is also stored in the registry, so FindWindow matches it, and
// passed to the remote listener if one runs.
void CWnd::SetWindowText(const std::string& text)
{
    QWidget* w = GetWidget();
    if (!w) return;
    if (w->isWindow()) {
        w->setWindowTitle(ToQ(text));
        WndRegistry::Get().SetTitle(m_hWnd, text);
        if (impl_->remote) impl_->remote->SetTitle(text);
    } else {
        SetWidgetText(w, text);
    }
}

std::string CWnd::GetWindowText() const
{
    QWidget* w = GetWidget();
    if (!w) return {};
    if (w->isWindow()) return FromQ(w->windowTitle());
    return GetWidgetText(w);
}

BOOL CWnd::EnableWindow(BOOL enable)
{
    QWidget* w = GetWidget();
    if (!w) return FALSE;
    // The return value is the previous state: TRUE if the window was disabled before this call.
    const bool wasDisabled = !w->isEnabled();
    w->setEnabled(enable != FALSE);
    if (enable)
        style_ &= ~WS_DISABLED;
    else
        style_ |= WS_DISABLED;
    return wasDisabled ? TRUE : FALSE;
}

BOOL CWnd::IsWindowEnabled() const
{
    QWidget* w = GetWidget();
    return w && w->isEnabled();
}

void CWnd::SetFocus()
{
    if (QWidget* w = GetWidget()) w->setFocus();
}
void CWnd::Invalidate(BOOL)
{
    if (QWidget* w = GetWidget()) w->update();
}
void CWnd::UpdateWindow()
{
    if (QWidget* w = GetWidget()) w->repaint();
}
void CWnd::RedrawWindow()
{
    if (QWidget* w = GetWidget()) w->update();
}
void CWnd::SetForegroundWindow()
{
    if (QWidget* w = GetWidget()) {
        QWidget* top = w->window();
        top->raise();
        top->activateWindow();
    }
}
void CWnd::BringWindowToTop()
{
    if (QWidget* w = GetWidget()) w->window()->raise();
}
void CWnd::SetMinTrackSize(int cx, int cy)
{
    if (QWidget* w = GetWidget()) w->setMinimumSize(cx, cy);
}
void CWnd::SetIcon(int iconId)
{
    QWidget* w = GetWidget();
    if (w && w->isWindow()) w->setWindowIcon(IconFor(iconId));
}
bool CWnd::HasIcon() const
{
    QWidget* w = GetWidget();
    return w && w->isWindow() && !w->windowIcon().isNull();
}
void CWnd::ModifyStyle(DWORD remove, DWORD add)
{
    style_ = (style_ & ~remove) | add;
    QWidget* w = GetWidget();
    if (!w) return;
    if (remove & WS_VISIBLE) w->hide();
    if (add & WS_VISIBLE) {
        OnBeforeShow();
        w->show();
    }
    if (remove & WS_DISABLED) w->setEnabled(true);
    if (add & WS_DISABLED) w->setEnabled(false);
}
void CWnd::SetToolTipText(const std::string& text)
{
    if (QWidget* w = GetWidget()) w->setToolTip(ToQ(text));
}

void CWnd::SetParent(CWnd* parent)
{
    // Same parent: nothing changes, not even the widget.
    if (parent == parent_) return;
    DetachFromParent();
    if (parent) {
        parent_ = parent;
        parent->children_.push_back(this);
    }
    QWidget* w = GetWidget();
    if (w) {
        const bool vis = !w->isHidden();
        // Qt hides a widget when it is reparented, so a widget that was not hidden is shown again.
        // A null parent makes it a top-level widget.
        w->setParent(parent ? parent->GetWidget() : nullptr);
        if (vis) w->show();
    }
}

CWnd* CWnd::GetTopLevelParent() const
{
    // Walks the parent_ chain; a window without a parent returns itself.
    const CWnd* c = this;
    while (c->parent_) c = c->parent_;
    return const_cast<CWnd*>(c);
}

CFrameWnd* CWnd::GetParentFrame() const
{
    for (CWnd* p = parent_; p; p = p->parent_) {
        if (auto* f = dynamic_cast<CFrameWnd*>(p)) return f;
    }
    return nullptr;
}

// Direct children are searched first, skipping destroyed ones, then each child's subtree
// depth-first, so a match under the first child wins over one under the second.
CWnd* CWnd::GetDlgItem(int id) const
{
    for (CWnd* c : children_) {
        if (c->ctrlId_ == id && c->m_hWnd) return c;
    }
    for (CWnd* c : children_) {
        if (CWnd* r = c->GetDlgItem(id)) return r;
    }
    return nullptr;
}

void CWnd::SetDlgItemText(int id, const std::string& text)
{
    if (CWnd* c = GetDlgItem(id)) c->SetWindowText(text);
}
std::string CWnd::GetDlgItemText(int id) const
{
    CWnd* c = GetDlgItem(id);
    return c ? c->GetWindowText() : std::string();
}
void CWnd::SetDlgItemInt(int id, int value) { SetDlgItemText(id, std::to_string(value)); }
int CWnd::GetDlgItemInt(int id, BOOL* ok) const
{
    CWnd* c = GetDlgItem(id);
    if (!c) {
        if (ok) *ok = FALSE;
        return 0;
    }
    const std::string s = c->GetWindowText();
    try {
        std::size_t pos = 0;
        // stol skips leading whitespace and reads the leading digits: "42abc" gives 42 with ok
        // TRUE, while "abc" or an out-of-range number throws and gives 0 with ok FALSE.
        const long v = std::stol(s, &pos, 10);
        if (ok) *ok = TRUE;
        return static_cast<int>(v);
    } catch (...) {
        if (ok) *ok = FALSE;
        return 0;
    }
}
void CWnd::CheckDlgButton(int id, int check)
{
    if (CWnd* c = GetDlgItem(id)) {
        // Any nonzero check value means checked; an item that is not a button is ignored.
        if (auto* b = qobject_cast<QAbstractButton*>(c->GetWidget())) b->setChecked(check != 0);
    }
}
int CWnd::IsDlgButtonChecked(int id) const
{
    CWnd* c = GetDlgItem(id);
    if (!c) return 0;
    auto* b = qobject_cast<QAbstractButton*>(c->GetWidget());
    return b && b->isChecked() ? BST_CHECKED : BST_UNCHECKED;
}

BOOL CWnd::EnableRemoteAccess()
{
    if (!m_hWnd || !impl_) return FALSE;
    // A second call keeps the running listener and reports success.
    if (impl_->remote) return TRUE;
    std::string err;
    // The listener starts with the current title; SetWindowText keeps it updated afterwards.
    impl_->remote = kovra::wnd::RemoteListener::Start(m_hWnd, GetWindowText(), &err);
    return impl_->remote ? TRUE : FALSE;
}

// ---- handle-based calls -------------------------------------------------------------------------------
bool IsUserInterfaceThread()
{
    QCoreApplication* app = QCoreApplication::instance();
    // Without an application instance no thread counts as the user interface thread.
    return app && QThread::currentThread() == app->thread();
}

static bool IsOwnProcessHandle(HWND hwnd) { return (hwnd >> 32) == static_cast<HWND>(::getpid()); }

BOOL PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (!hwnd) return FALSE;
    // Local windows first; a handle carrying this process's id but no longer registered fails
    // without trying remote delivery.
    if (WndRegistry::Get().PostToPump(hwnd, new PostedMessageEvent(message, wParam, lParam))) return TRUE;
    if (IsOwnProcessHandle(hwnd)) return FALSE;
    return kovra::wnd::PostRemoteMessage(hwnd, message, static_cast<std::int64_t>(wParam),
                                         static_cast<std::int64_t>(lParam))
               ? TRUE
               : FALSE;
}

// ok is set only when the message really ran: directly on the window's thread or claimed by its
// pump or ServePendingSends. A negative timeout waits without limit.
static LRESULT SendImpl(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, long timeoutMs, bool* ok)
{
    if (ok) *ok = false;
    if (!hwnd) return 0;
    std::thread::id windowThread;
    CWnd* wnd = nullptr;
    auto state = WndRegistry::Get().QueueSend(hwnd, message, wParam, lParam, &windowThread, &wnd);
    if (!state) {
        if (wnd && windowThread == std::this_thread::get_id()) {
            if (ok) *ok = true;
            return wnd->WindowProc(message, wParam, lParam);
        }
        return 0;  // gone, or another process
    }
    // No pump will serve the send once the loop has ended, so it is withdrawn and 0 returned at
    // once.
    if (EventLoopEnded()) {
        WndRegistry::Get().SendDone(hwnd, state);
        state->Finish(0);
        return 0;
    }
    std::unique_lock<std::mutex> lk(state->m);
    if (timeoutMs < 0) {
        state->cv.wait(lk, [&] { return state->done; });
    } else {
        if (!state->cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return state->done; })) {
            // Not started yet: it never will be. Started: its result is dropped.
            state->done = true;
            state->result = 0;
            // Released before SendDone, which takes the registry lock.
            lk.unlock();
            WndRegistry::Get().SendDone(hwnd, state);
            return 0;
        }
    }
    // Reflects whether the send was claimed for running, not merely that the wait ended.
    if (ok) *ok = state->started;
    return state->result;
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam)
{
    return SendImpl(hwnd, message, wParam, lParam, -1, nullptr);
}

BOOL SendMessageTimeout(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, UINT timeoutMs, LRESULT* result)
{
    bool ok = false;
    LRESULT r = SendImpl(hwnd, message, wParam, lParam, static_cast<long>(timeoutMs), &ok);
    // The result is written even on failure, as 0.
    if (result) *result = r;
    return ok ? TRUE : FALSE;
}

BOOL IsLocalWindow(HWND hwnd) { return hwnd && WndRegistry::Get().IsLocal(hwnd) ? TRUE : FALSE; }

BOOL IsWindow(HWND hwnd)
{
    if (!hwnd) return FALSE;
    if (WndRegistry::Get().IsLocal(hwnd)) return TRUE;
    // A handle with this process's id that is not registered is a dead window, so no remote lookup
    // is made.
    if (IsOwnProcessHandle(hwnd)) return FALSE;
    return kovra::wnd::IsRemoteWindow(hwnd) ? TRUE : FALSE;
}

HWND FindWindow(LPCTSTR, LPCTSTR title)
{
    // The class name is ignored; local top-level windows are searched before remote ones.
    if (!title) return 0;
    if (HWND h = WndRegistry::Get().FindTopLevelByTitle(title)) return h;
    return kovra::wnd::FindRemoteWindowByTitle(title);
}

BOOL RaiseWindow(HWND hwnd) { return RaiseWindow(hwnd, nullptr); }

BOOL RaiseWindow(HWND hwnd, bool* onScreen)
{
    if (onScreen) *onScreen = false;
    if (!hwnd) return FALSE;
    // For a local window, success means WM_REMOTE_RAISE was posted; onScreen then depends only on
    // whether windows are shown on screen at all.
    if (WndRegistry::Get().PostToPump(hwnd, new PostedMessageEvent(WM_REMOTE_RAISE, 0, 0))) {
        if (onScreen) *onScreen = ShowsWindowsOnScreen();
        return TRUE;
    }
    if (IsOwnProcessHandle(hwnd)) return FALSE;
    const kovra::wnd::RemoteRaise r = kovra::wnd::RaiseRemoteWindow(hwnd);
    // Remotely, onScreen is set only for Raised, while any outcome except NotReached counts as
    // success.
    if (onScreen) *onScreen = r == kovra::wnd::RemoteRaise::Raised;
    return r != kovra::wnd::RemoteRaise::NotReached ? TRUE : FALSE;
}

BOOL PostCall(HWND hwnd, std::function<void()> fn)
{
    return WndRegistry::Get().PostToPump(hwnd, new CallEvent(std::move(fn))) ? TRUE : FALSE;
}

int ServePendingSends() { return WndRegistry::Get().ServePendingSends(); }

// Serves sends for this thread's windows between checks of pred, sleeping 1 ms per round. After
// the deadline pred is checked once more; with timeoutMs 0 it serves once and returns pred().
bool WaitServingSends(const std::function<bool()>& pred, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        ServePendingSends();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() >= end) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}
