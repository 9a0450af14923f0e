/*
 * Helpers for the updater tests: temporary folders removed on destruction, whole-file reads and
 * writes, deterministic byte patterns, a scope that blocks and ignores signals, and a check of the
 * signal masks that helpers report. It also provides three servers on the loopback address.
 * NginxServer and FtpServer start a child process on a free port, retry up to five times, and
 * count as started only when the child's own pid file names it. ScriptedServer runs a thread that
 * accepts one connection at a time, records the request head and passes the socket to the test's
 * handler. url() is meaningful only after a successful Start (or construction, for
 * ScriptedServer), and every destructor calls Stop.
 */
#include "TestServers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace quvtest {

namespace fs = std::filesystem;

TempFolder::TempFolder()
{
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the folder with mode 0700.
    std::string pattern = (fs::temp_directory_path() / "quvtest-XXXXXX").string();
    char* made = ::mkdtemp(pattern.data());
    // When creation fails, path_ is empty and the destructor removes nothing.
    path_ = made ? made : "";
}

TempFolder::~TempFolder()
{
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    if (!path_.empty()) fs::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void WriteFile(const std::string& path, const std::string& data)
{
    // Parent folders are created first, so a path such as t / "src/drivers/KovraMonitor" can be
    // written into a new folder.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << data;
}

std::string Pattern(std::size_t size, unsigned seed)
{
    std::string s(size, '\0');
    // Values stay between 0 and 250. With seed 0, byte 0 is 0 and byte 1 is 7; byte 251 is (1757 +
    // 0 + 1) % 251 = 1, so the pattern does not repeat every 251 bytes.
    for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed + i / 251) % 251);
    return s;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

SignalsBlockedAndIgnored::SignalsBlockedAndIgnored()
{
    sigset_t block;
    sigemptyset(&block);
    for (int s : {SIGTERM, SIGINT, SIGUSR1}) sigaddset(&block, s);
    // pthread_sigmask changes only the calling thread's mask; the previous mask is kept for the
    // destructor.
    pthread_sigmask(SIG_BLOCK, &block, &oldMask_);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGUSR2, &ignore, &oldUsr2_);
    ::sigaction(SIGHUP, &ignore, &oldHup_);
}

SignalsBlockedAndIgnored::~SignalsBlockedAndIgnored()
{
    ::sigaction(SIGHUP, &oldHup_, nullptr);
    ::sigaction(SIGUSR2, &oldUsr2_, nullptr);
    // The restores run in the reverse order of the constructor's changes.
    pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
}

std::vector<std::string> SignalReportFaults(const std::string& report, int* count)
{
    // The C library keeps the signals from 32 to below SIGRTMIN for itself
    // (glibc's posix_spawn leaves them ignored in every child); no program
    // handles them.
    std::uint64_t reserved = 0;
    // Bit s - 1 stands for signal s, as in the hexadecimal masks of /proc/self/status.
    for (int s = 32; s < SIGRTMIN; ++s) reserved |= std::uint64_t(1) << (s - 1);
    std::vector<std::string> faults;
    *count = 0;
    std::istringstream in(ReadFile(report));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigBlk:", 0) == 0) ++*count;
        const auto tab = line.find('\t');
        const std::uint64_t set =
            tab == std::string::npos ? ~std::uint64_t(0) : std::strtoull(line.c_str() + tab + 1, nullptr, 16);
        if ((set & ~reserved) != 0) faults.push_back(line);
    }
    return faults;
}

namespace {

// Binding port 0 lets the kernel pick a free port. The socket is closed at once, so the port can
// be taken again before the server binds it, which is why Start retries. Returns 0 when bind
// fails.
int FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return 0;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Strips trailing newlines and spaces, as found at the end of a pid file.
std::string Trim(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

bool CanConnect(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Returns the first executable nginx among the fixed candidates, or an empty string when there is
// none.
std::string FindNginx()
{
    for (const char* p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

}  // namespace

// The folders under root_ match the location blocks in the configuration: norange serves no
// ranges, slow is limited to 64 KiB a second, and trickle follows the rate described there.
NginxServer::NginxServer() : root_(prefix_ / "www")
{
    fs::create_directories(root_ + "/norange");
    fs::create_directories(root_ + "/slow");
    fs::create_directories(root_ + "/trickle");
}

NginxServer::~NginxServer() { Stop(); }

std::string NginxServer::url(const std::string& path) const
{
    // port_ is set by Start, so the URL is valid only after Start succeeds.
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

bool NginxServer::Start()
{
    const std::string nginx = FindNginx();
    if (nginx.empty()) {
        error_ = "nginx is not installed (scripts/install-deps.sh installs it)";
        return false;
    }
    const std::string p = prefix_.path();
    for (const char* d : {"conf", "logs", "tmp"}) fs::create_directories(p + "/" + d);
    // Each attempt uses a fresh port and rewrites the configuration for it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeLoopbackPort();
        // Removing the previous attempt's pid file keeps the readiness check from matching a stale
        // pid.
        fs::remove(p + "/logs/nginx.pid");
        std::ostringstream conf;
        // With daemon and master_process off, nginx stays in the foreground as one process, so
        // pid_ is the process that serves and waitpid sees it end. Each access log line holds the
        // method, URI, status, Range header and body bytes sent.
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << p << "/logs/nginx.pid;\n"
             << "error_log " << p << "/logs/error.log warn;\n"
             << "events { worker_connections 64; }\n"
             << "http {\n"
             << "  types { application/octet-stream bin rar zip; text/plain ini; }\n"
             << "  default_type application/octet-stream;\n"
             << "  log_format k '$request_method $uri $status \"$http_range\" $body_bytes_sent';\n"
             << "  access_log " << p << "/logs/access.log k;\n"
             << "  client_body_temp_path " << p << "/tmp/body;\n"
             << "  proxy_temp_path " << p << "/tmp/proxy;\n"
             << "  fastcgi_temp_path " << p << "/tmp/fastcgi;\n"
             << "  uwsgi_temp_path " << p << "/tmp/uwsgi;\n"
             << "  scgi_temp_path " << p << "/tmp/scgi;\n"
             << "  sendfile on;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << port_ << ";\n"
             << "    root " << root_ << ";\n"
             << "    location /norange/ { max_ranges 0; }\n"
             << "    location /slow/ { limit_rate 64k; }\n"
             // 3 bytes a second once the head has gone (nginx counts it in the rate).
             << "    location /trickle/ { limit_rate 3; limit_rate_after 300; sendfile off;"
             << " output_buffers 1 64; postpone_output 0; }\n"
             << "  }\n}\n";
        WriteFile(p + "/conf/nginx.conf", conf.str());
        std::vector<std::string> args = {
            nginx, "-p", p + "/", "-e", p + "/logs/error.log", "-c", p + "/conf/nginx.conf"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (posix_spawn(&pid, nginx.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            error_ = "nginx could not be started";
            return false;
        }
        pid_ = pid;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;  // ended (the port was taken, say): try another
            }
            // nginx writes its pid file once it holds the port: another test's
            // server that happens to answer on the same port is not ours.
            if (CanConnect(port_) && Trim(ReadFile(p + "/logs/nginx.pid")) == std::to_string(pid_)) return true;
            ::usleep(20 * 1000);
        }
        // Still running but not ready in 20 seconds: it is stopped before the next attempt.
        if (pid_ > 0) Stop();
    }
    error_ = "nginx did not start: " + ReadFile(p + "/logs/error.log");
    return false;
}

void NginxServer::Stop()
{
    // Without a running child, Stop does nothing, so calling it twice, or after a failed Start, is
    // harmless.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // Waits up to 500 × 10 ms = 5 s after SIGTERM, then kills the process and reaps it.
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        ::usleep(10 * 1000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::vector<std::string> NginxServer::AccessLog(std::size_t atLeast) const
{
    std::vector<std::string> lines;
    // nginx writes a line when it has finished a request, which may be just
    // after the client got the last byte.
    for (int i = 0; i < 500; ++i) {
        lines.clear();
        std::istringstream in(ReadFile(prefix_.path() + "/logs/access.log"));
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        if (lines.size() >= atLeast) break;
        ::usleep(10 * 1000);
    }
    return lines;
}

// ---- FTP server ---------------------------------------------------------------------------
namespace {

// The server: pyftpdlib, as Debian ships it, with a command log.
const char* kFtpServerScript = R"PY(
import os
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer

root, port, user, password, rate, no_rest, log, ready = sys.argv[1:9]
authorizer = DummyAuthorizer()
authorizer.add_anonymous(root)
if user:
    authorizer.add_user(user, password, root, perm="elr")

class Handler(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        with open(log, "a") as f:
            f.write((cmd + " ****" if cmd == "PASS" else line) + "\n")
        if cmd == "REST" and no_rest == "1":
            self.respond("502 Command not implemented.")
            return
        return super().pre_process_command(line, cmd, arg)

Handler.authorizer = authorizer
Handler.permit_foreign_addresses = False
if int(rate) > 0:
    class Slow(ThrottledDTPHandler):
        write_limit = int(rate)
    Handler.dtp_handler = Slow
server = FTPServer(("127.0.0.1", int(port)), Handler)
with open(ready, "w") as f:
    f.write(str(os.getpid()))
server.serve_forever()
)PY";

}  // namespace

// The root folder is shared by anonymous users and the optional named user.
FtpServer::FtpServer() : root_(prefix_ / "root") { fs::create_directories(root_); }

FtpServer::~FtpServer() { Stop(); }

std::string FtpServer::url(const std::string& path, const std::string& userinfo) const
{
    // userinfo such as "user:pass" goes before the host with an "@"; when it is empty, the URL has
    // no user part.
    return "ftp://" + (userinfo.empty() ? "" : userinfo + "@") + "127.0.0.1:" + std::to_string(port_) + "/" + path;
}

bool FtpServer::Start(const Options& o)
{
    const std::string python = "/usr/bin/python3";
    if (::access(python.c_str(), X_OK) != 0) {
        error_ = "python3 is not installed (scripts/install-deps.sh installs python3-pyftpdlib)";
        return false;
    }
    const std::string p = prefix_.path();
    WriteFile(p + "/ftpserver.py", kFtpServerScript);
    for (int attempt = 0; attempt < 5; ++attempt) {
        port_ = FreeLoopbackPort();
        // The server writes its pid into "ready" once it holds the port, so a leftover file must
        // not be seen.
        fs::remove(p + "/ready");
        // The order must match the script's sys.argv[1:9]: root, port, user, password, rate,
        // no_rest, log, ready. A rate of 0 means no throttling.
        std::vector<std::string> args = {python,
                                         p + "/ftpserver.py",
                                         root_,
                                         std::to_string(port_),
                                         o.user,
                                         o.password,
                                         std::to_string(o.bytesPerSecond),
                                         o.noRest ? "1" : "0",
                                         p + "/commands.log",
                                         p + "/ready"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The server's standard error is appended to server.err, whose text goes into error_ when
        // every attempt fails.
        posix_spawn_file_actions_addopen(&fa, 2, (p + "/server.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, python.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            error_ = "the FTP server could not be started";
            return false;
        }
        pid_ = pid;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                break;  // ended (the port was taken, or pyftpdlib is missing)
            }
            // The server names itself once it holds the port: another test's
            // server that happens to answer on the same port is not ours.
            if (CanConnect(port_) && Trim(ReadFile(p + "/ready")) == std::to_string(pid_)) return true;
            ::usleep(20 * 1000);
        }
        if (pid_ > 0) Stop();
    }
    error_ = "the FTP server did not start (scripts/install-deps.sh installs python3-pyftpdlib): " +
             ReadFile(p + "/server.err");
    return false;
}

void FtpServer::Stop()
{
    // The same stopping rule as for nginx: SIGTERM, up to 5 s of polling, then SIGKILL.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        ::usleep(10 * 1000);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::vector<std::string> FtpServer::Commands() const
{
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(prefix_.path() + "/commands.log"));
    for (std::string l; std::getline(in, l);) {
        // The trailing carriage return of a logged command line is dropped, so lines compare as
        // plain text.
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(l);
    }
    return lines;
}

// ---- scripted server ------------------------------------------------------------------
ScriptedServer::ScriptedServer(Handler handler) : handler_(std::move(handler))
{
    // Binding port 0 on loopback lets the kernel pick the port, which is then read back with
    // getsockname; 8 connections may queue.
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listenFd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The wake pipe lets Stop interrupt the thread's blocking poll.
    if (::pipe2(wakeFd_, O_CLOEXEC) != 0) wakeFd_[0] = wakeFd_[1] = -1;
    // The thread starts last, after the socket, port and pipe are ready.
    thread_ = std::thread([this] { Loop(); });
}

ScriptedServer::~ScriptedServer()
{
    // Stop joins the thread before the descriptors are closed, so the thread never uses a closed
    // one.
    Stop();
    for (int fd : {listenFd_, wakeFd_[0], wakeFd_[1]})
        if (fd >= 0) ::close(fd);
}

void ScriptedServer::Stop()
{
    // exchange lets only the first Stop write the wake byte; later calls just join and find the
    // thread already finished.
    if (!stop_.exchange(true) && wakeFd_[1] >= 0) {
        const char c = 1;
        (void)!::write(wakeFd_[1], &c, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (listenFd_ >= 0) {
        ::close(listenFd_);
        listenFd_ = -1;
    }
}

std::string ScriptedServer::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

std::vector<std::string> ScriptedServer::Requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A copy is returned under the lock, because the server thread appends to the list.
    return requests_;
}

void ScriptedServer::Loop()
{
    while (!stop_) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        // The poll waits with no timeout; a byte on the wake pipe ends the loop even while no
        // client connects.
        if (::poll(p, 2, -1) <= 0) continue;
        if (p[1].revents) break;
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::string head;
        char buf[2048];
        // Reads until the blank line that ends the head, or until 64 KiB have arrived. Each wait
        // lasts at most 5 s, and bytes after the blank line stay in head.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
            pollfd q[2] = {{fd, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
            if (::poll(q, 2, 5000) <= 0 || q[1].revents) break;
            const ssize_t k = ::read(fd, buf, sizeof buf);
            if (k <= 0) break;
            head.append(buf, static_cast<std::size_t>(k));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The head is recorded before the handler runs, even when it is incomplete.
            requests_.push_back(head);
        }
        // The handler writes its reply on fd; the loop closes fd after the handler returns, and
        // only then accepts the next connection.
        if (!stop_) handler_(head, fd);
        ::close(fd);
    }
}

bool ScriptedServer::SendAll(int fd, const std::string& data)
{
    std::size_t put = 0;
    while (put < data.size()) {
        // MSG_NOSIGNAL turns a peer that has gone away into an error instead of SIGPIPE.
        const ssize_t k = ::send(fd, data.data() + put, data.size() - put, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR) continue;
        // A send error, or a send of zero bytes, gives false; part of the data may already be
        // sent.
        if (k <= 0) return false;
        put += static_cast<std::size_t>(k);
    }
    return true;
}

void ScriptedServer::Reset(int fd)
{
    // What was sent reaches the peer first (no unacknowledged bytes left),
    // so the reset loses none of it.
    for (int i = 0; i < 400; ++i) {
        int unacked = 0;
        if (::ioctl(fd, SIOCOUTQ, &unacked) != 0 || unacked == 0) break;
        ::usleep(5 * 1000);
    }
    // A linger of zero makes the later close send a reset instead of a normal close.
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

long long ScriptedServer::RangeStart(const std::string& head)
{
    std::string lower = head;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The match is on a lowercase copy, so the header name may come in any case; it must follow a
    // line break, so a header on the request line is not taken.
    const auto pos = lower.find("\r\nrange: bytes=");
    if (pos == std::string::npos) return -1;
    // 15 is the length of "\r\nrange: bytes=": "Range: bytes=1000-" gives 1000, and a head without
    // the header gives -1.
    return std::atoll(lower.c_str() + pos + 15);
}

}  // namespace quvtest
