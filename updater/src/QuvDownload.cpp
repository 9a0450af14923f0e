#include "QuvDownload.h"

#include "AtText.h"
#include "Clock.h"
#include "DynamicLibrary.h"
#include "Trace.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

std::atomic<int> g_renameRetryMs{1000};

// libcurl is loaded on the first download, not with the program: the main
// program's update page would otherwise load it and its two dozen libraries
// at every start for a download that may never come.
struct CurlLib {
    decltype(&curl_global_init) global_init = nullptr;
    decltype(&curl_easy_init) easy_init = nullptr;
    decltype(&curl_easy_setopt) easy_setopt = nullptr;
    decltype(&curl_easy_getinfo) easy_getinfo = nullptr;
    decltype(&curl_easy_perform) easy_perform = nullptr;
    decltype(&curl_easy_cleanup) easy_cleanup = nullptr;
    decltype(&curl_easy_strerror) easy_strerror = nullptr;
    decltype(&curl_slist_append) slist_append = nullptr;
    decltype(&curl_slist_free_all) slist_free_all = nullptr;
};

// The library, loaded and initialised once; nullptr when it is missing.
const CurlLib* Curl()
{
    static const CurlLib* lib = []() -> const CurlLib* {
        static const DynamicLibrary so("libcurl.so.4");
        static CurlLib l;
        const bool all = so.find(l.global_init, "curl_global_init") && so.find(l.easy_init, "curl_easy_init") &&
                         so.find(l.easy_setopt, "curl_easy_setopt") && so.find(l.easy_getinfo, "curl_easy_getinfo") &&
                         so.find(l.easy_perform, "curl_easy_perform") && so.find(l.easy_cleanup, "curl_easy_cleanup") &&
                         so.find(l.easy_strerror, "curl_easy_strerror") &&
                         so.find(l.slist_append, "curl_slist_append") &&
                         so.find(l.slist_free_all, "curl_slist_free_all");
        if (!all || l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return nullptr;
        return &l;
    }();
    return lib;
}

bool WriteAll(int fd, const char* data, std::size_t n)
{
    while (n > 0) {
        const ssize_t k = ::write(fd, data, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        data += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// First byte position of a "Content-Range: bytes S-E/T" value, -1 when unreadable.
long long ContentRangeStart(const std::string& v)
{
    const char* p = v.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    if (!attext::startsWithNoCase(p, "bytes")) return -1;
    p += 5;
    while (*p == ' ' || *p == '=') ++p;
    if (*p < '0' || *p > '9') return -1;
    long long start = 0;
    while (*p >= '0' && *p <= '9') {
        if (start > (1LL << 60)) return -1;
        start = start * 10 + (*p++ - '0');
    }
    return *p == '-' ? start : -1;
}

}  // namespace

// ---- cancel event ------------------------------------------------------------------
void CQuvCancelEvent::Set()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        set_ = true;
    }
    cv_.notify_all();
}

void CQuvCancelEvent::Reset()
{
    std::lock_guard<std::mutex> lock(mutex_);
    set_ = false;
}

bool CQuvCancelEvent::WaitFor(int ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return tessaly::Clock::instance().waitFor(lock, cv_, std::chrono::milliseconds(ms), [this] { return set_.load(); });
}

// ---- download ------------------------------------------------------------------------
CQuvDownload::CQuvDownload(Notifier notify) : notify_(std::move(notify)) {}

void CQuvDownload::SetRenameRetryMs(int ms) { g_renameRetryMs = ms; }

void CQuvDownload::Notify(EDownloadEvent code, std::int64_t lParam)
{
    if (notify_) notify_(code, lParam);
}

bool CQuvDownload::IsResumable(const struct stat& st)
{
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid();
}

int CQuvDownload::OpenTemporary(std::int64_t* offset)
{
    const auto slash = temp_.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : temp_.substr(0, slash + 1);
    const std::string leaf = slash == std::string::npos ? temp_ : temp_.substr(slash + 1);
    auto fail = [this](const std::string& why, int error) {
        stats_.systemError = error;
        stats_.error = why;
        return -1;
    };
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return fail(std::string("can't open ") + temp_ + ": " + std::strerror(errno), errno);
    // Opened without following a link and without waiting for a FIFO's
    // writer; what was found is judged on the open file itself.
    int flags = O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int fd = ::openat(dir, leaf.c_str(), flags, 0644);
        const int error = errno;
        std::string kind;
        bool folderThere = false;
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) != 0) {
                const int e = errno;
                ::close(fd);
                ::close(dir);
                return fail(std::string("can't read ") + temp_ + ": " + std::strerror(e), e);
            }
            if (IsResumable(st)) {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                ::close(dir);
                *offset = static_cast<std::int64_t>(st.st_size);
                return fd;
            }
            ::close(fd);
            kind = !S_ISREG(st.st_mode) ? "not a regular file"
                   : st.st_nlink != 1   ? "a file with " + std::to_string(st.st_nlink) + " links"
                                        : "a file of user " + std::to_string(st.st_uid);
        } else if (error == ELOOP) {
            kind = "a symbolic link";
        } else if (error == EISDIR) {
            kind = "a folder";
            folderThere = true;
        } else if (error == ENXIO || error == ENODEV) {
            kind = "not a regular file";  // a socket, a device without its driver
        } else if (error == EEXIST && (flags & O_EXCL)) {
            flags &= ~O_EXCL;  // made again in between: judged once more
            continue;
        } else {
            ::close(dir);
            return fail(std::string("can't open ") + temp_ + ": " + std::strerror(error), error);
        }
        // Never written through: its name goes (a link itself, never what
        // it leads to; a folder only when empty) and the download starts
        // afresh in a new file of its own.
        if (::unlinkat(dir, leaf.c_str(), folderThere ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
            const int e = errno;
            ::close(dir);
            return fail(temp_ + " is " + kind + " and can't be removed: " + std::strerror(e), e);
        }
        Trace("download: the partial file %s was %s: removed, the download starts afresh\n", temp_.c_str(),
              kind.c_str());
        stats_.startedAfresh = kind;
        flags |= O_EXCL;
    }
    ::close(dir);
    return fail(temp_ + " keeps coming back: not written", EEXIST);
}

bool CQuvDownload::Download(const std::string& address, const CQuvInternetSession& session, const std::string& target)
{
    stats_ = {};
    if (!(attext::startsWithNoCase(address, "http://") || attext::startsWithNoCase(address, "https://") ||
          attext::startsWithNoCase(address, "ftp://")) ||
        target.empty()) {
        stats_.error = "not an http, https or ftp address";
        return false;
    }
    address_ = address;
    target_ = target;
    temp_ = TemporaryPath(target);
    if (session.cancel && session.resetCancelAtStart) session.cancel->Reset();

    std::int64_t offset = 0;
    const int fd = OpenTemporary(&offset);
    if (fd < 0) {
        Notify(DOWNLOAD_FILE_ERROR);
        return false;
    }
    stats_.resumedFrom = offset;

    Outcome out = Get(fd, offset, offset > 0, session);
    if (out == Outcome::Restart) {
        // The server could not continue the file: fetch it whole, written over
        // the old content from the start.
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
            out = Outcome::FileError;
        else
            out = Get(fd, 0, false, session);
        if (out == Outcome::Restart) out = Outcome::ConnectError;
    }
    // A failed download that stored nothing leaves no temporary file behind;
    // nor does one whose file passed its bound.
    struct stat st {};
    const bool empty = ::fstat(fd, &st) == 0 && st.st_size == 0;
    const bool closed = ::close(fd) == 0;
    if (out == Outcome::Done && !closed) {
        // A file system may report a full disk only here.
        stats_.systemError = errno;
        stats_.error = std::string("can't write ") + temp_ + ": " + std::strerror(errno);
        out = Outcome::FileError;
    }
    if (out != Outcome::Done && (empty || out == Outcome::TooLarge)) ::unlink(temp_.c_str());

    switch (out) {
    case Outcome::Done: break;
    case Outcome::FileError: Notify(DOWNLOAD_FILE_ERROR); return false;
    case Outcome::ConnectError:
    case Outcome::Restart: Notify(DOWNLOAD_CONNECT_ERROR); return false;
    case Outcome::RequestError: Notify(DOWNLOAD_REQUEST_ERROR); return false;
    case Outcome::Cancelled: Notify(DOWNLOAD_CANCELLED); return false;
    case Outcome::TooLarge:
    case Outcome::TooSlow: Notify(DOWNLOAD_LIMIT_ERROR); return false;
    }
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
        tessaly::Clock::instance().sleepFor(std::chrono::milliseconds(g_renameRetryMs.load()));
        if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
            stats_.systemError = errno;
            stats_.error = std::string("can't rename to ") + target_ + ": " + std::strerror(errno);
            Notify(DOWNLOAD_FILE_ERROR);
            return false;
        }
    }
    Notify(DOWNLOAD_DONE);
    return true;
}

namespace {

using Clock = tessaly::Clock;

struct Transfer {
    CURL* curl = nullptr;
    bool ftp = false;
    int fd = -1;
    std::int64_t offset = 0;  // where the answer's first byte goes
    bool askedRange = false;
    bool decided = false;
    bool gotHeaders = false;  // an answer began (HTTP status line, FTP transfer start)
    long status = 0;
    std::string contentRange;
    const CQuvInternetSession* session = nullptr;
    std::function<void(EDownloadEvent, std::int64_t)> notify;
    std::int64_t received = 0;
    // The pace: bytes at the start of the current window, its start, and the
    // end of the whole transfer (from the declared size, once known).
    Clock::time_point windowStart;
    std::int64_t windowBytes = 0;
    bool haveDeadline = false;
    Clock::time_point deadline;
    enum class Stop { None, File, Connect, Cancel, Restart, TooLarge, TooSlow } stop = Stop::None;
    std::string why;
    int systemError = 0;  // errno of a failed write
};

size_t OnHeader(char* data, size_t size, size_t n, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const std::string line(data, size * n);
    if (t->ftp) {
        // "150 Opening BINARY mode data connection" (or 125): the file comes.
        if (line.rfind("150", 0) == 0 || line.rfind("125", 0) == 0) t->gotHeaders = true;
        return size * n;
    }
    if (line.rfind("HTTP/", 0) == 0) {
        t->contentRange.clear();  // a new answer (after 100 Continue, say)
        t->gotHeaders = true;
    } else if (attext::startsWithNoCase(line, "Content-Range:")) {
        t->contentRange = line.substr(14);
    }
    return size * n;
}

// Decides, once the answer's head is known, whether its body is taken.
bool Decide(Transfer* t)
{
    const CurlLib* lib = Curl();
    if (t->decided) return t->stop == Transfer::Stop::None;
    t->decided = true;
    if (t->ftp) {
        // REST was sent when resuming: the data continues the file.
        if (::lseek(t->fd, t->offset, SEEK_SET) != t->offset) {
            t->stop = Transfer::Stop::File;
            return false;
        }
        return true;
    }
    lib->easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
    if (t->status == 416 && t->askedRange) {
        t->stop = Transfer::Stop::Restart;
        t->why = "416: the range was refused";
        return false;
    }
    if (t->status == 206) {
        const long long start = ContentRangeStart(t->contentRange);
        if (start != t->offset) {
            t->stop = Transfer::Stop::Restart;
            t->why = "206 that does not start at the offset asked";
            return false;
        }
        if (t->offset > 0 && ::lseek(t->fd, t->offset, SEEK_SET) != t->offset) {
            t->stop = Transfer::Stop::File;
            return false;
        }
        return true;
    }
    if (t->status == 200) {
        if (t->askedRange || t->offset > 0) {
            // A server without ranges sends the whole file: it replaces the partial one.
            if (::ftruncate(t->fd, 0) != 0 || ::lseek(t->fd, 0, SEEK_SET) != 0) {
                t->stop = Transfer::Stop::File;
                return false;
            }
            t->offset = 0;
        }
        return true;
    }
    t->stop = Transfer::Stop::Connect;
    t->why = "HTTP status " + std::to_string(t->status);
    return false;
}

// The pace of the transfer against the session's bounds; false (stop set)
// when it is too slow. `declared`: the bytes the answer announced (0: none).
bool KeepsPace(Transfer* t, std::int64_t declared)
{
    const CQuvInternetSession& s = *t->session;
    if (s.minBytesPerSecond <= 0 || s.speedWindowMs <= 0) return true;
    const auto now = Clock::instance().now();
    const auto window = std::chrono::milliseconds(s.speedWindowMs);
    if (!t->haveDeadline && declared > 0) {
        // The whole transfer within the window plus the declared size at the
        // lowest pace (in 64 bits, capped at about 30 years).
        const std::int64_t seconds = std::min<std::int64_t>(declared / s.minBytesPerSecond + 1, 1'000'000'000LL);
        t->deadline = t->windowStart + window + std::chrono::seconds(seconds);
        t->haveDeadline = true;
    }
    if (t->haveDeadline && now > t->deadline) {
        t->stop = Transfer::Stop::TooSlow;
        t->why = "the transfer took longer than its size allows";
        return false;
    }
    if (now - t->windowStart >= window) {
        const std::int64_t need = static_cast<std::int64_t>(s.minBytesPerSecond) * s.speedWindowMs / 1000;
        if (t->received - t->windowBytes < need) {
            t->stop = Transfer::Stop::TooSlow;
            t->why = "less than " + std::to_string(s.minBytesPerSecond) + " bytes/s over " +
                     std::to_string(s.speedWindowMs) + " ms";
            return false;
        }
        t->windowStart = now;
        t->windowBytes = t->received;
    }
    return true;
}

size_t OnBody(char* data, size_t size, size_t n, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t count = size * n;
    if (!Decide(t)) return 0;
    if (t->session->cancel && t->session->cancel->IsSet()) {
        t->stop = Transfer::Stop::Cancel;
        return 0;
    }
    if (t->session->maxBytes > 0 && t->offset + t->received + static_cast<std::int64_t>(count) > t->session->maxBytes) {
        t->stop = Transfer::Stop::TooLarge;
        t->why = "larger than " + std::to_string(t->session->maxBytes) + " bytes";
        return 0;
    }
    if (!WriteAll(t->fd, data, count)) {
        t->stop = Transfer::Stop::File;
        t->systemError = errno;
        t->why = std::string("write: ") + std::strerror(errno);
        return 0;
    }
    t->received += static_cast<std::int64_t>(count);
    if (t->notify) t->notify(DOWNLOAD_PROGRESS, static_cast<std::int64_t>(count));
    if (!KeepsPace(t, 0)) return 0;
    return count;
}

int OnProgress(void* user, curl_off_t dltotal, curl_off_t, curl_off_t, curl_off_t)
{
    auto* t = static_cast<Transfer*>(user);
    if (t->session->cancel && t->session->cancel->IsSet()) {
        t->stop = Transfer::Stop::Cancel;
        return 1;
    }
    return KeepsPace(t, static_cast<std::int64_t>(dltotal)) ? 0 : 1;
}

}  // namespace

CQuvDownload::Outcome CQuvDownload::Get(int fd, std::int64_t offset, bool resume, const CQuvInternetSession& session)
{
    const CurlLib* lib = Curl();
    if (!lib) {
        stats_.error = "libcurl.so.4 cannot be loaded";
        return Outcome::ConnectError;
    }
    CURL* curl = lib->easy_init();
    if (!curl) return Outcome::ConnectError;
    Transfer t;
    t.curl = curl;
    t.ftp = attext::startsWithNoCase(address_, "ftp://");
    t.fd = fd;
    t.offset = resume ? offset : 0;
    t.askedRange = resume && offset > 0;
    t.session = &session;
    t.notify = notify_;
    t.windowStart = Clock::instance().now();
    if (!t.askedRange && ::lseek(fd, 0, SEEK_SET) != 0) {
        lib->easy_cleanup(curl);
        return Outcome::FileError;
    }

    curl_slist* headers = nullptr;
    lib->easy_setopt(curl, CURLOPT_URL, address_.c_str());
    lib->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (t.ftp) {
        // Passive mode (EPSV, then PASV), binary; "REST N" before RETR when resuming.
        lib->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
        lib->easy_setopt(curl, CURLOPT_FTP_USE_EPSV, 1L);
        if (t.askedRange) lib->easy_setopt(curl, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(offset));
        lib->easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, std::max(1L, (session.receiveTimeoutMs + 999) / 1000));
    } else {
        headers = lib->slist_append(headers, "Accept: */*");
        headers = lib->slist_append(headers, "Cache-Control: no-cache");
        headers = lib->slist_append(headers, "Pragma: no-cache");
        if (t.askedRange) {
            char range[64];
            std::snprintf(range, sizeof range, "Range: bytes=%lld-", static_cast<long long>(offset));
            headers = lib->slist_append(headers, range);
        }
        lib->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        lib->easy_setopt(curl, CURLOPT_HTTPGET, 1L);
        lib->easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
        lib->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    }
    if (session.maxBytes > 0) {
        // A declared size beyond the bound is refused before the body (what
        // is declared is the rest of the file over HTTP, the whole file over
        // FTP, so the whole bound here; the body is held to the exact bound).
        lib->easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(session.maxBytes));
    }
    lib->easy_setopt(curl, CURLOPT_USERAGENT, session.agent.c_str());
    lib->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, session.connectTimeoutMs);
    // Nothing arriving for the receive time-out breaks the transfer off.
    lib->easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    lib->easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, (session.receiveTimeoutMs + 999) / 1000));
    if (!session.caFile.empty()) lib->easy_setopt(curl, CURLOPT_CAINFO, session.caFile.c_str());
    lib->easy_setopt(curl, CURLOPT_HEADERFUNCTION, OnHeader);
    lib->easy_setopt(curl, CURLOPT_HEADERDATA, &t);
    lib->easy_setopt(curl, CURLOPT_WRITEFUNCTION, OnBody);
    lib->easy_setopt(curl, CURLOPT_WRITEDATA, &t);
    lib->easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, OnProgress);
    lib->easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
    lib->easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    lib->easy_setopt(curl, CURLOPT_BUFFERSIZE, 256L * 1024L);

    const CURLcode rc = lib->easy_perform(curl);
    ++stats_.requests;
    if (rc == CURLE_OK && !t.decided) Decide(&t);  // an empty body
    if (!t.status && !t.ftp) lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &t.status);
    stats_.lastStatus = t.status;
    stats_.bytesReceived += t.received;
    if (headers) lib->slist_free_all(headers);
    lib->easy_cleanup(curl);

    switch (t.stop) {
    case Transfer::Stop::File:
        stats_.error = t.why.empty() ? "file error" : t.why;
        stats_.systemError = t.systemError;
        return Outcome::FileError;
    case Transfer::Stop::Connect:
        stats_.error = t.why;
        stats_.cause = Stats::Cause::HttpStatus;
        return Outcome::ConnectError;
    case Transfer::Stop::Cancel: stats_.error = "cancelled"; return Outcome::Cancelled;
    case Transfer::Stop::Restart: stats_.error = t.why; return Outcome::Restart;
    case Transfer::Stop::TooLarge:
        stats_.error = t.why;
        stats_.cause = Stats::Cause::TooLarge;
        return Outcome::TooLarge;
    case Transfer::Stop::TooSlow: stats_.error = t.why; return Outcome::TooSlow;
    case Transfer::Stop::None: break;
    }
    if (rc == CURLE_OK) return Outcome::Done;
    stats_.error = lib->easy_strerror(rc);
    if (rc == CURLE_LOGIN_DENIED) stats_.cause = Stats::Cause::LoginDenied;
    if (rc == CURLE_REMOTE_FILE_NOT_FOUND) stats_.cause = Stats::Cause::NoSuchFile;
    if (rc == CURLE_URL_MALFORMAT) stats_.cause = Stats::Cause::BadAddress;
    if (session.cancel && session.cancel->IsSet()) return Outcome::Cancelled;
    if (rc == CURLE_FILESIZE_EXCEEDED) {
        stats_.error = "declared larger than " + std::to_string(session.maxBytes) + " bytes";
        stats_.cause = Stats::Cause::TooLarge;
        return Outcome::TooLarge;
    }
    if (t.ftp && t.askedRange && (rc == CURLE_BAD_DOWNLOAD_RESUME || rc == CURLE_FTP_COULDNT_USE_REST))
        return Outcome::Restart;  // the server can't continue there: the whole file again
    // Nothing of an answer yet: the connection or the request failed.
    return t.gotHeaders ? Outcome::RequestError : Outcome::ConnectError;
}

// ---- worker thread ----------------------------------------------------------------------
CQuvDownloadThread::~CQuvDownloadThread() { Cancel(); }

bool CQuvDownloadThread::Start(const std::string& address, const CQuvInternetSession& session,
                               const std::string& target, CQuvDownload::Notifier notify, std::function<void(bool)> done)
{
    Join();
    cancel_ = session.cancel;
    if (cancel_) cancel_->Reset();
    CQuvInternetSession s = session;
    s.resetCancelAtStart = false;
    running_ = true;
    worker_ = std::thread([this, address, session = s, target, notify = std::move(notify), done = std::move(done)] {
        pthread_setname_np(pthread_self(), "quv-download");
        CQuvDownload d(notify);
        const bool ok = d.Download(address, session, target);
        stats_ = d.stats();
        running_ = false;
        if (done) done(ok);
    });
    return true;
}

void CQuvDownloadThread::Cancel()
{
    if (cancel_ && worker_.joinable()) cancel_->Set();
    Join();
}

void CQuvDownloadThread::Join()
{
    if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}
