// Download of one file over HTTP, HTTPS or FTP with resume.
//
// The data goes into a temporary file beside the target (target + ".ucd"); a
// temporary file left by an earlier attempt is continued with a
// "Range: bytes=N-" request (FTP: "REST N" before the transfer, passive
// mode; a user and password may be part of the address and never appear in
// a log). When the transfer is complete the temporary file is renamed to the
// target. What happens is reported as EDownloadEvent codes through the
// notifier (the updater posts them to its window). Every transfer is bounded
// in size and time (CQuvInternetSession).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct stat;

enum EDownloadEvent {
    DOWNLOAD_FILE_ERROR = 0,     // the temporary file can't be opened, written or renamed
    DOWNLOAD_CONNECT_ERROR = 1,  // no connection, no answer, an answer of 400 and more; FTP: no
                                 // login, no such file
    DOWNLOAD_REQUEST_ERROR = 2,  // the transfer broke off after the answer began
    DOWNLOAD_PROGRESS = 3,       // lParam: the bytes of this read
    DOWNLOAD_CANCELLED = 4,      // the cancel event was found set
    DOWNLOAD_DONE = 5,           // the whole body is at the target path
    // 6 is the updater's digest error (CQuvUpdateManager).
    DOWNLOAD_LIMIT_ERROR = 7,  // too large, or too slow: a bound of the session was passed
};

// The cancel event shared by the updater's downloads: set by the
// user-interface thread, reset at the start of each download and tested by
// the transfer while it runs.
class CQuvCancelEvent {
public:
    void Set();
    void Reset();
    bool IsSet() const { return set_.load(); }
    // Waits up to ms for the event (or a Set()); true when it is set.
    bool WaitFor(int ms);

private:
    std::atomic<bool> set_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
};

// What the caller's internet session fixes for its transfers.
struct CQuvInternetSession {
    std::string agent = "Zu Update";
    long connectTimeoutMs = 5000;
    // A transfer during which nothing arrives for this long breaks off.
    long receiveTimeoutMs = 5000;
    CQuvCancelEvent* cancel = nullptr;
    // Download() resets the cancel event at its start unless the caller did
    // so already (a worker thread resets it before it starts).
    bool resetCancelAtStart = true;
    // Certificate authorities for https ("" = the system's); tests only.
    std::string caFile;
    // The file may not be larger than this (0: no bound). A larger declared
    // size refuses the answer before its body; a transfer that passes the
    // bound ends there, and the temporary file goes.
    std::int64_t maxBytes = 0;
    // The pace: at least minBytesPerSecond over every speedWindowMs (waiting
    // for the server included), and the whole transfer within speedWindowMs
    // + its declared size / minBytesPerSecond. Time comes from the
    // replaceable clock (tessaly::Clock). A transfer below the pace ends
    // with DOWNLOAD_LIMIT_ERROR; its temporary file stays for a resume.
    long minBytesPerSecond = 1024;
    long speedWindowMs = 30000;
};

class CQuvDownload {
public:
    using Notifier = std::function<void(EDownloadEvent code, std::int64_t lParam)>;

    explicit CQuvDownload(Notifier notify = {});

    // TRUE when the file is complete at the target path. An address that is
    // not http://, https:// or ftp:// gives false without notification. A
    // failed download leaves no empty temporary file.
    bool Download(const std::string& address, const CQuvInternetSession& session, const std::string& target);

    // How the last download went, for traces and tests.
    struct Stats {
        std::int64_t resumedFrom = 0;    // offset asked for in the first request
        std::int64_t bytesReceived = 0;  // body bytes received in all requests
        int requests = 0;
        long lastStatus = 0;
        std::string error;    // why it failed ("" on success)
        int systemError = 0;  // errno of a file error (ENOSPC: the disk is full)
        // What ended a failed transfer, where it is one of these.
        enum class Cause {
            Other,
            HttpStatus,   // an answer other than 200 or 206 (lastStatus)
            TooLarge,     // the file passed the session's maxBytes
            LoginDenied,  // FTP: user or password refused
            NoSuchFile,   // FTP: the server has no such file
            BadAddress,   // the address can't be read (a raw "@" or "/" in a password)
        } cause = Cause::Other;
        // What the partial file was when it could not be continued (a link,
        // a file with more links, not a regular file, another user's): it
        // was removed and the download started afresh. "" otherwise.
        std::string startedAfresh;
    };
    const Stats& stats() const { return stats_; }

    static std::string TemporaryPath(const std::string& target) { return target + ".ucd"; }
    // Whether a partial file (as lstat or fstat describe it) is continued:
    // a regular file of this program's user with one link. Anything else is
    // never written through: it is removed and the download starts afresh.
    static bool IsResumable(const struct stat& st);

    // The wait before a second rename attempt (tests shorten it).
    static void SetRenameRetryMs(int ms);

private:
    enum class Outcome { Done, FileError, ConnectError, RequestError, Cancelled, Restart, TooLarge, TooSlow };
    // One request: HTTP(S) with a range, or FTP with REST, from `offset`
    // when resuming.
    Outcome Get(int fd, std::int64_t offset, bool resume, const CQuvInternetSession& session);
    // The temporary file, opened for reading and writing (*offset: its
    // length); -1 (reason in stats_) when it can't be had.
    int OpenTemporary(std::int64_t* offset);
    void Notify(EDownloadEvent code, std::int64_t lParam = 0);

    Notifier notify_;
    std::string address_, target_, temp_;
    Stats stats_;
};

// One download on a worker thread of its own; Cancel() sets the event and
// joins the worker.
class CQuvDownloadThread {
public:
    CQuvDownloadThread() = default;
    ~CQuvDownloadThread();
    CQuvDownloadThread(const CQuvDownloadThread&) = delete;
    CQuvDownloadThread& operator=(const CQuvDownloadThread&) = delete;

    // `done` runs on the worker after the download with its result.
    bool Start(const std::string& address, const CQuvInternetSession& session, const std::string& target,
               CQuvDownload::Notifier notify, std::function<void(bool)> done = {});
    void Cancel();
    void Join();
    bool Running() const { return running_.load(); }
    // How the last download went; read after Join().
    const CQuvDownload::Stats& LastStats() const { return stats_; }

private:
    std::thread worker_;
    CQuvDownload::Stats stats_;
    std::atomic<bool> running_{false};
    CQuvCancelEvent* cancel_ = nullptr;
};
