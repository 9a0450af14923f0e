/*
 * Lets programs of the same user send a small set of window messages to each other's windows
 * through Unix sockets in a runtime folder. Each listening window binds a socket named after its
 * handle number and writes a ".title" file beside it. A sender finds windows by reading those
 * titles, connects, writes a 20-byte little-endian frame, and reads back a one-byte answer.
 * RemoteListener::Start binds the socket and starts a thread running Run, which polls the
 * listening socket, a wake pipe and all clients. Run checks the peer's user and the message, then
 * posts accepted messages to the window. The destructor writes to the wake pipe, joins the thread
 * and removes both files. g_frameWaitMs bounds every wait on both sides.
 */
#include "Remote.h"
#include <pthread.h>

#include "App.h"
#include "FileModes.h"
#include "SmallFile.h"
#include "SystemPaths.h"
#include "WndImpl.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace kovra::wnd {

namespace {

// Shared bound for connecting, sending, awaiting the answer and each client's lifetime in Run. It
// is atomic because the listener thread reads it too.
std::atomic<int> g_frameWaitMs{1000};
// Once a connection has had this many frames answered, the listener drops it.
constexpr int kMaxFramesPerConnection = 16;
// Title files larger than this are not read.
constexpr std::size_t kMaxTitleBytes = 4096;

// For example, v = 0x0102 with bytes = 4 appends 02 01 00 00.
void PutLE(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xFF));
}
std::uint64_t GetLE(const std::uint8_t* p, int bytes)
{
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

// Fails when the path plus its terminating NUL does not fit sun_path. The memset leaves the rest
// of the address zeroed.
bool FillAddress(const std::string& path, sockaddr_un* addr)
{
    std::memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    if (path.size() + 1 > sizeof(addr->sun_path)) return false;
    std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The handle is written in decimal, for example "<folder>/53021371269121".
std::string SocketPath(const std::string& folder, HWND hwnd) { return folder + "/" + std::to_string(hwnd); }

// Reads exactly n bytes, waiting at most timeoutMs for each chunk; gives up
// at once when `wakeFd` (if any) becomes readable.
bool ReadExact(int fd, std::uint8_t* buf, std::size_t n, int timeoutMs, int wakeFd = -1)
{
    // The timeout applies to each poll, so a slow trickle of chunks can take longer than timeoutMs
    // in total.
    std::size_t got = 0;
    while (got < n) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int r = ::poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        // When both descriptors are ready, the wake descriptor wins, so shutdown is not delayed by
        // pending data.
        if (wakeFd >= 0 && p[1].revents) return false;
        const ssize_t k = ::read(fd, buf + got, n - got);
        if (k < 0 && errno == EINTR) continue;
        // A read of 0 means the peer closed before all n bytes arrived.
        if (k <= 0) return false;
        got += static_cast<std::size_t>(k);
    }
    return true;
}

// Writes all n bytes, waiting at most timeoutMs for room each time.
bool WriteAll(int fd, const std::uint8_t* buf, std::size_t n, int timeoutMs = -1)
{
    // A negative timeout means the current frame wait.
    if (timeoutMs < 0) timeoutMs = g_frameWaitMs.load();
    std::size_t put = 0;
    while (put < n) {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. MSG_DONTWAIT makes a
        // full buffer report EAGAIN, so the wait goes through the bounded poll below.
        const ssize_t k = ::send(fd, buf + put, n - put, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (k < 0 && errno == EINTR) continue;
        if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd, POLLOUT, 0};
            const int r = ::poll(&p, 1, timeoutMs);
            if (r < 0 && errno == EINTR) continue;
            // A timeout or a poll error fails the whole write.
            if (r <= 0) return false;
            continue;
        }
        if (k <= 0) return false;
        put += static_cast<std::size_t>(k);
    }
    return true;
}

// Connects without waiting on a listener whose queue is full: the socket is
// non-blocking and a refused-for-now connect is tried again until the bound.
int ConnectTo(HWND hwnd)
{
    const std::string folder = WindowFolder();
    if (folder.empty()) return -1;
    sockaddr_un addr;
    if (!FillAddress(SocketPath(folder, hwnd), &addr)) return -1;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    // The deadline bounds only the EAGAIN retries below.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_frameWaitMs.load());
    for (;;) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) break;
        if (errno == EINTR) continue;
        // A connect in progress gets one wait of up to the frame wait, then SO_ERROR reports
        // whether it succeeded.
        if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int err = 0;
            socklen_t len = sizeof(err);
            if (::poll(&p, 1, g_frameWaitMs.load()) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 &&
                err == 0)
                break;
            ::close(fd);
            return -1;
        }
        // EAGAIN on a Unix stream socket means the listener's backlog is full, so the connect is
        // retried every 5 ms until the deadline. Any other error fails at once.
        if (errno != EAGAIN || std::chrono::steady_clock::now() >= deadline) {
            ::close(fd);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return fd;
}

// Writes "<path>.tmp" and renames it over path, so readers see either the old or the new content.
// On any failure the temporary file is removed.
bool WriteFileAtomically(const std::string& path, const std::string& data)
{
    const std::string tmp = path + ".tmp";
    const int fd = kovra::sys::OpenFileWithMode(tmp.c_str(), O_WRONLY | O_TRUNC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    std::size_t put = 0;
    while (put < data.size()) {
        const ssize_t k = ::write(fd, data.data() + put, data.size() - put);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) {
            ok = false;
            break;
        }
        put += static_cast<std::size_t>(k);
    }
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// A window's title file: our own regular file, never a link (a FIFO planted
// there is refused without waiting).
bool ReadTitleFile(const std::string& path, std::string* out)
{
    // ReadSmallFile fills st through options.info. The uid check then rejects a file owned by
    // another user.
    struct stat st {};
    kovra::sys::ReadOptions options;
    options.followLinks = false;
    options.info = &st;
    std::string s;
    if (kovra::sys::ReadSmallFile(path, kMaxTitleBytes, &s, options) != kovra::sys::FileRead::Ok ||
        st.st_uid != ::getuid())
        return false;
    *out = std::move(s);
    return true;
}

// Removes entries of processes that have ended (their handle carries the
// process id in its high half).
void SweepStaleEntries(const std::string& folder)
{
    DIR* d = ::opendir(folder.c_str());
    if (!d) return;
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        const std::string suffix = ".title";
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            n = n.substr(0, n.size() - suffix.size());
        // The names allowed through are up to 19 digits long. stoll can still overflow on such a
        // name, for example nineteen 9s, hence the catch.
        if (n.empty() || n.size() > 19 || n.find_first_not_of("0123456789") != std::string::npos) continue;
        long long h = 0;
        try {
            h = std::stoll(n);
        } catch (...) {
            continue;
        }
        // For example, handle 53021371269121 is 12345 << 32 | 1, which gives pid 12345.
        const pid_t pid = static_cast<pid_t>(h >> 32);
        // kill with signal 0 only probes the process. Only ESRCH counts as ended; a live process
        // of another user, which gives EPERM, is kept.
        if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) stale.push_back(n);
    }
    ::closedir(d);
    // Both the socket and its title file are removed, and only after the directory has been
    // closed.
    for (const auto& n : stale) {
        ::unlink((folder + "/" + n).c_str());
        ::unlink((folder + "/" + n + ".title").c_str());
    }
}

}  // namespace

// Layout: message in bytes 0–3, wParam in bytes 4–11, lParam in bytes 12–19, each little-endian.
std::vector<std::uint8_t> EncodeFrame(const RemoteFrame& f)
{
    std::vector<std::uint8_t> out;
    out.reserve(kRemoteFrameSize);
    PutLE(out, f.message, 4);
    PutLE(out, static_cast<std::uint64_t>(f.wParam), 8);
    PutLE(out, static_cast<std::uint64_t>(f.lParam), 8);
    return out;
}

// Any other size gives nullopt. Casting back to a signed type lets negative parameters such as -1
// round-trip.
std::optional<RemoteFrame> DecodeFrame(const std::uint8_t* data, std::size_t size)
{
    if (!data || size != kRemoteFrameSize) return std::nullopt;
    RemoteFrame f;
    f.message = static_cast<UINT>(GetLE(data, 4));
    f.wParam = static_cast<std::int64_t>(GetLE(data + 4, 8));
    f.lParam = static_cast<std::int64_t>(GetLE(data + 12, 8));
    return f;
}

std::string WindowFolder(std::string* error)
{
    auto f = kovra::sys::RuntimeSubfolder("wnd", error);
    return f ? *f : std::string();
}

// A value of zero or less restores the 1000 ms default.
void SetFrameWaitMs(int ms) { g_frameWaitMs = ms > 0 ? ms : 1000; }

bool IsPeerAllowed(uid_t peerUid, uid_t ownUid) { return peerUid == ownUid; }

bool IsRemoteMessageAllowed(const RemoteFrame& f)
{
    // Parameters of these messages are plain numbers; anything else (a pointer
    // or a handle) never crosses.
    switch (f.message) {
    case kRemoteAppEnd:
    case WM_CLOSE:
    // These messages cross only with both parameters zero.
    case WM_REMOTE_RAISE: return f.wParam == 0 && f.lParam == 0;
    // WM_COMMAND crosses only with one of the two tray command IDs and a zero lParam.
    case WM_COMMAND: return (f.wParam == kRemoteTrayExit || f.wParam == kRemoteTrayOpen) && f.lParam == 0;
    default: return false;
    }
}

namespace {

// The listener's answer to a frame: refused (0), accepted (1), or a raise
// accepted by a program whose windows nobody can see (2).
constexpr std::uint8_t kRefused = 0, kAccepted = 1, kAcceptedUnseen = 2;

// A handle of zero or less is refused without connecting. Any failure to write the frame or read
// the byte counts as refused.
std::uint8_t SendFrame(HWND hwnd, const RemoteFrame& f)
{
    if (hwnd <= 0) return kRefused;
    const int fd = ConnectTo(hwnd);
    if (fd < 0) return kRefused;
    const auto frame = EncodeFrame(f);
    std::uint8_t answer = kRefused;
    if (!WriteAll(fd, frame.data(), frame.size()) || !ReadExact(fd, &answer, 1, g_frameWaitMs)) answer = kRefused;
    ::close(fd);
    return answer;
}

}  // namespace

bool PostRemoteMessage(HWND hwnd, UINT message, std::int64_t wParam, std::int64_t lParam)
{
    const std::uint8_t answer = SendFrame(hwnd, {message, wParam, lParam});
    // Both accepted answers count as delivered.
    return answer == kAccepted || answer == kAcceptedUnseen;
}

RemoteRaise RaiseRemoteWindow(HWND hwnd)
{
    switch (SendFrame(hwnd, {WM_REMOTE_RAISE, 0, 0})) {
    case kAccepted: return RemoteRaise::Raised;
    case kAcceptedUnseen: return RemoteRaise::NotOnScreen;
    default: return RemoteRaise::NotReached;
    }
}

// A successful connect proves a listener exists. Nothing is sent, and the listener drops the
// connection when it reads end-of-file.
bool IsRemoteWindow(HWND hwnd)
{
    if (hwnd <= 0) return false;
    const int fd = ConnectTo(hwnd);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

// Returns the first live window with this exact title, in directory order, or 0. Title files
// without a listener are removed as they are met.
HWND FindRemoteWindowByTitle(const std::string& title)
{
    const std::string folder = WindowFolder();
    if (folder.empty()) return 0;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return 0;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        const std::string suffix = ".title";
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(n.substr(0, n.size() - suffix.size()));
    }
    ::closedir(d);
    for (const auto& n : names) {
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || n.size() > 19) continue;
        HWND h = 0;
        try {
            h = static_cast<HWND>(std::stoll(n));
        } catch (...) {
            continue;
        }
        std::string t;
        if (!ReadTitleFile(folder + "/" + n + ".title", &t)) continue;
        if (t != title) continue;
        if (IsRemoteWindow(h)) return h;
        // Nobody listens: a left-over of a program that ended.
        ::unlink((folder + "/" + n + ".title").c_str());
        ::unlink((folder + "/" + n).c_str());
    }
    return 0;
}

// ---- listener -----------------------------------------------------------------------------------------
std::unique_ptr<RemoteListener> RemoteListener::Start(HWND hwnd, const std::string& title, std::string* error)
{
    // Ended programs' entries are swept before this window's own entry is created.
    const std::string folder = WindowFolder(error);
    if (folder.empty()) return nullptr;
    SweepStaleEntries(folder);
    std::unique_ptr<RemoteListener> l(new RemoteListener);
    l->hwnd_ = hwnd;
    // Read once at start; Run uses it for every raise answer.
    l->onScreen_ = ShowsWindowsOnScreen();
    l->socketPath_ = SocketPath(folder, hwnd);
    l->titlePath_ = l->socketPath_ + ".title";
    sockaddr_un addr;
    if (!FillAddress(l->socketPath_, &addr)) {
        if (error) *error = "socket path too long";
        return nullptr;
    }
    l->listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l->listenFd_ < 0) {
        if (error) *error = std::strerror(errno);
        return nullptr;
    }
    ::unlink(l->socketPath_.c_str());  // our handle is unique; a file there is stale
    // The 0077 umask makes the socket owner-only from the moment of bind. The chmod below sets
    // 0600 again.
    const mode_t old = ::umask(0077);
    const int br = ::bind(l->listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::umask(old);
    // The backlog is 8; when it is full, ConnectTo retries on EAGAIN until its deadline.
    if (br != 0 || ::listen(l->listenFd_, 8) != 0 || ::pipe2(l->wakeFd_, O_CLOEXEC) != 0) {
        if (error) *error = std::strerror(errno);
        return nullptr;  // destructor closes what was opened
    }
    ::chmod(l->socketPath_.c_str(), 0600);
    WriteFileAtomically(l->titlePath_, title);
    // The thread holds a raw pointer, which stays valid because the destructor joins the thread
    // before any member goes.
    l->thread_ = std::thread([p = l.get()] {
        pthread_setname_np(pthread_self(), "kovra-wndsock");
        p->Run();
    });
    return l;
}

// The byte on the wake pipe makes Run's poll return and leave its loop. The join comes before any
// descriptor is closed, so the thread never polls a closed one.
RemoteListener::~RemoteListener()
{
    if (thread_.joinable()) {
        const char c = 1;
        (void)!::write(wakeFd_[1], &c, 1);
        thread_.join();
    }
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        ::unlink(socketPath_.c_str());
        ::unlink(titlePath_.c_str());
    }
    for (int fd : wakeFd_)
        if (fd >= 0) ::close(fd);
}

// The title is replaced atomically, so finders never read half a title.
void RemoteListener::SetTitle(const std::string& title) { WriteFileAtomically(titlePath_, title); }

// Serves every client at once: one that sends slowly or not at all holds
// only its own connection, which ends at its deadline.
void RemoteListener::Run()
{
    // The deadline is set at accept and never extended. pending holds the bytes of an incomplete
    // frame between receives.
    struct Client {
        int fd;
        std::chrono::steady_clock::time_point deadline;
        std::vector<std::uint8_t> pending;
        int frames = 0;
    };
    constexpr std::size_t kMaxClients = 16;
    std::vector<Client> clients;
    // Erasing shifts later indexes, so every loop that may drop a client walks from the back.
    auto drop = [&clients](std::size_t i) {
        ::close(clients[i].fd);
        clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
    };
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        // Clients past their deadline are dropped before the poll.
        for (std::size_t i = clients.size(); i-- > 0;) {
            if (now >= clients[i].deadline) drop(i);
        }
        int timeout = -1;
        for (const Client& c : clients) {
            // The +1 keeps poll from waking just before a deadline and spinning: 0.4 ms left
            // truncates to 0 and becomes 1. With no clients the timeout stays -1, so poll waits
            // only for a connection or the wake pipe.
            const int left =
                static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count()) + 1;
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        std::vector<pollfd> p;
        p.push_back({listenFd_, POLLIN, 0});
        p.push_back({wakeFd_[0], POLLIN, 0});
        // Poll slots: 0 is the listener, 1 is the wake pipe, and client i sits at i + 2.
        for (const Client& c : clients) p.push_back({c.fd, POLLIN, 0});
        const int r = ::poll(p.data(), p.size(), timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) break;
        if (p[1].revents) break;
        // Clients first (their indexes are those of the poll), newest last.
        for (std::size_t i = clients.size(); i-- > 0;) {
            if (!p[i + 2].revents) continue;
            Client& c = clients[i];
            // A single receive takes up to four frames.
            std::uint8_t buf[kRemoteFrameSize * 4];
            const ssize_t k = ::recv(c.fd, buf, sizeof(buf), MSG_DONTWAIT);
            if (k < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            // A read of 0 means the client closed; any other error also ends it.
            if (k <= 0) {
                drop(i);
                continue;
            }
            c.pending.insert(c.pending.end(), buf, buf + k);
            bool keep = true;
            // Each complete 20-byte frame is decoded and answered in order. Leftover bytes wait in
            // pending for the next receive.
            while (keep && c.pending.size() >= kRemoteFrameSize) {
                const auto frame = DecodeFrame(c.pending.data(), kRemoteFrameSize);
                c.pending.erase(c.pending.begin(), c.pending.begin() + kRemoteFrameSize);
                bool accepted = false;
                if (frame && IsRemoteMessageAllowed(*frame)) {
                    accepted = ::PostMessage(hwnd_, frame->message, static_cast<WPARAM>(frame->wParam),
                                             static_cast<LPARAM>(frame->lParam)) != FALSE;
                }
                // Refused when decoding, the message check or PostMessage fails. A raise on a
                // program without on-screen windows is answered as unseen.
                const std::uint8_t answer = !accepted                                         ? kRefused
                                            : frame->message == WM_REMOTE_RAISE && !onScreen_ ? kAcceptedUnseen
                                                                                              : kAccepted;
                // The answer is one byte to a socket of ours: it never waits.
                keep =
                    ::send(c.fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1 && ++c.frames < kMaxFramesPerConnection;
            }
            // A client is dropped when its answer could not be sent or once its 16th frame has
            // been answered.
            if (!keep) drop(i);
        }
        // New clients are added only after the client loop, so this round's poll indexes stay
        // valid.
        if (p[0].revents & POLLIN) {
            const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0) continue;
            ucred cred{};
            socklen_t len = sizeof(cred);
            // Only peers whose socket credentials show this process's user are served.
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !IsPeerAllowed(cred.uid, ::getuid())) {
                ::close(fd);
                continue;
            }
            // Clients are appended in accept order, so index 0 is the oldest.
            if (clients.size() >= kMaxClients) drop(0);  // the oldest gives way
            clients.push_back(
                {fd, std::chrono::steady_clock::now() + std::chrono::milliseconds(g_frameWaitMs.load()), {}, 0});
        }
    }
    // Clients still connected at shutdown are closed here.
    for (const Client& c : clients) ::close(c.fd);
}

// ---- finding every window of a title ---------------------------------------------------------------
std::vector<HWND> FindRemoteWindowsByTitle(const std::string& title)
{
    // Same scan as FindRemoteWindowByTitle, but collects every live match instead of stopping at
    // the first.
    std::vector<HWND> found;
    const std::string folder = WindowFolder();
    if (folder.empty()) return found;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return found;
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        const std::string suffix = ".title";
        if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(n.substr(0, n.size() - suffix.size()));
    }
    ::closedir(d);
    for (const auto& n : names) {
        if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos || n.size() > 19) continue;
        HWND h = 0;
        try {
            h = static_cast<HWND>(std::stoll(n));
        } catch (...) {
            continue;
        }
        std::string t;
        if (!ReadTitleFile(folder + "/" + n + ".title", &t) || t != title) continue;
        if (IsRemoteWindow(h)) {
            found.push_back(h);
        } else {
            ::unlink((folder + "/" + n + ".title").c_str());
            ::unlink((folder + "/" + n).c_str());
        }
    }
    return found;
}

// Returns the listener's process ID, taken from the connection's peer credentials, or -1 when it
// cannot connect or the peer belongs to another user.
pid_t RemoteWindowProcess(HWND hwnd)
{
    if (hwnd <= 0) return -1;
    const int fd = ConnectTo(hwnd);
    if (fd < 0) return -1;
    ucred cred{};
    socklen_t len = sizeof(cred);
    const bool ok = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && IsPeerAllowed(cred.uid, ::getuid());
    ::close(fd);
    return ok ? cred.pid : -1;
}

}  // namespace kovra::wnd
