// Internals shared by the window layer's sources (Qt types allowed here).
#pragma once

#include "Resources.h"
#include "Wnd.h"

#include <QEvent>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class QTimer;

namespace kovra::wnd {
class RemoteListener;
}

// Event types of the per-window pump.
enum : int {
    kPostedMessageEvent = QEvent::User + 101,
    kSentMessageEvent = QEvent::User + 102,
    kCallEvent = QEvent::User + 103,
};

struct SendState {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    bool started = false;
    LRESULT result = 0;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    void Finish(LRESULT r)
    {
        {
            std::lock_guard<std::mutex> lk(m);
            if (done) return;
            done = true;
            result = r;
        }
        cv.notify_all();
    }
};

class PostedMessageEvent : public QEvent {
public:
    PostedMessageEvent(UINT m, WPARAM w, LPARAM l)
        : QEvent(static_cast<QEvent::Type>(kPostedMessageEvent)), message(m), wParam(w), lParam(l)
    {}
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
};

class SentMessageEvent : public QEvent {
public:
    explicit SentMessageEvent(std::shared_ptr<SendState> s)
        : QEvent(static_cast<QEvent::Type>(kSentMessageEvent)), state(std::move(s))
    {}
    std::shared_ptr<SendState> state;
};

class CallEvent : public QEvent {
public:
    explicit CallEvent(std::function<void()> f) : QEvent(static_cast<QEvent::Type>(kCallEvent)), fn(std::move(f)) {}
    std::function<void()> fn;
};

// Receives the queued messages of one window on the window's thread and
// watches the window's widget.
class WndPump : public QObject {
public:
    explicit WndPump(CWnd* owner) : owner_(owner) {}
    bool event(QEvent* e) override;
    bool eventFilter(QObject* watched, QEvent* e) override;
    CWnd* owner_;
    HWND hwnd_ = 0;
};

struct WndImpl {
    CWnd* owner = nullptr;
    QPointer<QWidget> widget;
    WndPump* pump = nullptr;
    std::map<UINT_PTR, QTimer*> timers;
    bool destroying = false;
    bool programmaticState = false;
    bool closingByDestroy = false;
    std::unique_ptr<kovra::wnd::RemoteListener> remote;
    QMetaObject::Connection destroyedConn;
    ~WndImpl();
};

// Process-wide registry of live windows.
class WndRegistry {
public:
    static WndRegistry& Get();
    HWND Register(CWnd* wnd, WndPump* pump);
    void Unregister(HWND hwnd);
    CWnd* Find(HWND hwnd);
    bool PostToPump(HWND hwnd, QEvent* ev);  // takes ownership of ev
    // Queues a send; returns null when the window is gone.
    std::shared_ptr<SendState> QueueSend(HWND hwnd, UINT m, WPARAM w, LPARAM l, std::thread::id* windowThread,
                                         CWnd** wnd);
    void SendDone(HWND hwnd, const std::shared_ptr<SendState>& s);
    void SetTitle(HWND hwnd, const std::string& title);
    HWND FindTopLevelByTitle(const std::string& title);
    bool IsLocal(HWND hwnd);
    void CancelAllSends();
    // The window is being destroyed: its pending sends end with 0 and new
    // sends from other threads are refused.
    void MarkDying(HWND hwnd);
    // Runs the sends that other threads are waiting on for windows of the
    // calling thread. Returns how many ran.
    int ServePendingSends();

private:
    struct Entry {
        CWnd* wnd;
        WndPump* pump;
        std::thread::id thread;
        std::vector<std::shared_ptr<SendState>> pending;
        std::string title;
        bool topLevel = false;
        bool dying = false;
    };
    std::mutex m_;
    std::map<HWND, Entry> entries_;
};

// Set when the event loop of the program has ended: sends from other threads
// no longer wait.
void MarkEventLoopEnded(bool ended);
bool EventLoopEnded();

namespace kovra::wnd {
// Listens on <runtime>/wnd/<handle> for frames from other programs.
class RemoteListener {
public:
    static std::unique_ptr<RemoteListener> Start(HWND hwnd, const std::string& title, std::string* error);
    ~RemoteListener();
    void SetTitle(const std::string& title);

private:
    RemoteListener() = default;
    void Run();
    HWND hwnd_ = 0;
    bool onScreen_ = true;  // the program's windows can be seen (not Qt's offscreen platform)
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    std::string socketPath_;
    std::string titlePath_;
    std::thread thread_;
};
}  // namespace kovra::wnd

// Text of the different widget kinds.
void SetWidgetText(QWidget* w, const std::string& text);
std::string GetWidgetText(const QWidget* w);
QString ToQ(const std::string& s);
std::string FromQ(const QString& s);
// At most `bound` octets of the file at the path (the first `bound` of a
// larger one), allocating only what it holds; nullopt when it is not a
// regular file or cannot be read. Opened without blocking: a FIFO in its
// place is refused at once. A path beginning with ':' is one of Qt's own
// resources.
std::optional<QByteArray> ReadUpTo(const std::string& path, qint64 bound);

#include <QIcon>
#include <QPixmap>
// A picture from its octets or a file (read whole, at most
// kMaxPictureFileSize octets); null when it cannot be read. PNG and BMP, the
// program's own formats, are known by their first octets (PictureFormat) and
// read without Qt's format detection; other formats go through it.
constexpr qint64 kMaxPictureFileSize = 32 * 1024 * 1024;
const char* PictureFormat(const unsigned char* data, std::size_t size);
QPixmap DecodePicture(const unsigned char* data, std::size_t size);
QPixmap LoadPictureFile(const std::string& path);
// Installs the application's style with the tool and menu bars' extension
// arrows read as the program's own pictures; once, after the application
// object is made.
void InstallPictureStyle();
// A registered picture (Resources.h), a file's decoded once and kept; null
// when absent or unreadable.
QPixmap ResourcePixmap(HRSRC r);
// Pictures registered by id (Resources.h); null when absent.
QPixmap IconPixmap(int iconId);
QIcon IconFor(int iconId);
// The Enter key inside a dialog (see CEdit::PressEnter). True when a dialog
// took it.
bool PressDefaultButton(CWnd* from);
// Sends WM_COMMAND(MAKEWPARAM(id, code), control) to the control's parent.
void NotifyParentCommand(CWnd* control, WORD code);
// Sends WM_NOTIFY to the control's parent with the header filled in.
LRESULT NotifyParent(CWnd* control, NMHDR* hdr, UINT code);
