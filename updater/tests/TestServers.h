// HTTP servers on the loopback interface for the updater's tests and benchmark:
// nginx (the real peer) in a private prefix folder on a free port, and a small
// server of our own for faults nginx can't make.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quvtest {

// A private temporary folder, removed with its contents.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
// Bytes that differ at every position of a 251-byte cycle.
std::string Pattern(std::size_t size, unsigned seed = 0);
bool Exists(const std::string& path);

// While it lives, the calling thread blocks SIGTERM, SIGINT and SIGUSR1 and
// the process ignores SIGUSR2 and SIGHUP, as a caller of the updater may have
// left them (a helper started with nothing reset inherits both).
class SignalsBlockedAndIgnored {
public:
    SignalsBlockedAndIgnored();
    ~SignalsBlockedAndIgnored();
    SignalsBlockedAndIgnored(const SignalsBlockedAndIgnored&) = delete;
    SignalsBlockedAndIgnored& operator=(const SignalsBlockedAndIgnored&) = delete;

private:
    sigset_t oldMask_;
    struct sigaction oldUsr2_ {};
    struct sigaction oldHup_ {};
};

// The lines of a report of tests/SignalReport.cpp that show anything but
// default handling and an empty mask; *count: how many helpers reported.
std::vector<std::string> SignalReportFaults(const std::string& report, int* count);

// nginx serving `root()` on 127.0.0.1:port(). Folder "norange/" below the
// root is served without byte ranges (max_ranges 0), "slow/" at 64 KB/s and
// "trickle/" at 3 bytes a second. Started by Start(),
// stopped by Stop() or the destructor; never left running.
class NginxServer {
public:
    NginxServer();
    ~NginxServer();
    // False (reason in error()) when nginx is missing or would not start.
    bool Start();
    void Stop();
    int port() const { return port_; }
    const std::string& root() const { return root_; }
    std::string url(const std::string& path) const;
    const std::string& error() const { return error_; }
    // The access log lines (method, path, status, Range header, bytes sent),
    // waiting (bounded) until there are at least `atLeast` of them.
    std::vector<std::string> AccessLog(std::size_t atLeast = 0) const;

private:
    TempFolder prefix_;
    std::string root_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string error_;
};

// A real FTP server (Debian's python3-pyftpdlib) serving `root()` on
// 127.0.0.1:port(), passive mode only: anonymous logins, and one user with a
// password when given. Every command it receives is noted (the password of
// PASS as "****"). Started by Start(), stopped by Stop() or the destructor.
class FtpServer {
public:
    struct Options {
        std::string user, password;  // "" = anonymous only
        int bytesPerSecond = 0;      // the pace of its transfers (0 = as fast as it can)
        bool noRest = false;         // answers REST with an error, as servers without resume do
    };
    FtpServer();
    ~FtpServer();
    bool Start(const Options& options);
    bool Start() { return Start(Options{}); }
    void Stop();
    int port() const { return port_; }
    const std::string& root() const { return root_; }
    // ftp://[userinfo@]127.0.0.1:port/path (userinfo as given: already escaped).
    std::string url(const std::string& path, const std::string& userinfo = "") const;
    const std::string& error() const { return error_; }
    // The commands received so far, one a line ("RETR pc.bin").
    std::vector<std::string> Commands() const;

private:
    TempFolder prefix_;
    std::string root_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string error_;
};

// A one-connection-at-a-time HTTP server run by a test. The handler gets the
// request head and the connected socket, and writes what it likes.
class ScriptedServer {
public:
    using Handler = std::function<void(const std::string& requestHead, int fd)>;
    explicit ScriptedServer(Handler handler);
    ~ScriptedServer();
    int port() const { return port_; }
    std::string url(const std::string& path) const;
    std::vector<std::string> Requests();
    // Ends the handler's waits (SlowWrite) and the accept loop.
    void Stop();
    bool stopping() const { return stop_.load(); }

    // Helpers for handlers.
    static bool SendAll(int fd, const std::string& data);
    // Closes with a reset (RST) instead of an orderly end.
    static void Reset(int fd);
    // The value of "Range: bytes=N-", -1 when absent.
    static long long RangeStart(const std::string& head);

private:
    void Loop();
    Handler handler_;
    int listenFd_ = -1;
    int wakeFd_[2] = {-1, -1};
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace quvtest
