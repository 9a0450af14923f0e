// cardemu: answers the card's AT commands over pseudo-terminals and TCP.
// See tools/cardemu/README.md for the command line and the control commands.
#include "Emulator.h"
#include "FakeSysfs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

using cardemu::Emulator;

namespace {

// Set from the SIGTERM and SIGINT handlers; the poll loop checks it each round, and poll returning
// EINTR makes that round come promptly.
volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }

// 1 MiB of unsent output per connection; writeConn drops anything beyond this.
constexpr std::size_t kMaxOutBuffer = 1 << 20;

struct Options {
    int ptys = 1;
    bool mux = false;
    bool tcp = false;
    int tcpPort = 0;
    std::string rules;
    std::string pin;
    std::string puk;
    std::string log;
    std::string sysfs;
    std::string control;
    std::string cfun;
    std::string charsets;
    bool noEcho = false;
    bool ignoreStdin = false;
    bool modem = false;
};

int usage(const char* why)
{
    if (why) std::fprintf(stderr, "cardemu: %s\n", why);
    std::fprintf(stderr,
                 "usage: cardemu [--pty N] [--mux] [--tcp PORT] [--rules FILE] [--pin CODE] [--puk CODE]\n"
                 "               [--log FILE] [--sysfs DIR] [--control SOCKET] [--cfun 0|1|4] [--no-echo]\n"
                 "               [--charsets LIST] [--modem] [--no-stdin]\n");
    return 2;
}

// Rejects any unknown word or a missing value; --pty takes 0 to 16, and --tcp 0 lets the kernel
// choose the port, which openTcp reads back.
bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) return false;
            out = argv[++i];
            return true;
        };
        std::string v;
        if (a == "--pty") {
            // parseNumber is called again for the value, so it must give the same answer for the
            // same text.
            if (!value(v) || !cardemu::parseNumber(v) || *cardemu::parseNumber(v) > 16) return false;
            o.ptys = static_cast<int>(*cardemu::parseNumber(v));
        } else if (a == "--mux") {
            o.mux = true;
        } else if (a == "--tcp") {
            if (!value(v) || !cardemu::parseNumber(v) || *cardemu::parseNumber(v) > 65535) return false;
            o.tcp = true;
            o.tcpPort = static_cast<int>(*cardemu::parseNumber(v));
        } else if (a == "--rules") {
            if (!value(o.rules)) return false;
        } else if (a == "--pin") {
            if (!value(o.pin)) return false;
        } else if (a == "--puk") {
            if (!value(o.puk)) return false;
        } else if (a == "--log") {
            if (!value(o.log)) return false;
        } else if (a == "--sysfs") {
            if (!value(o.sysfs)) return false;
        } else if (a == "--control") {
            if (!value(o.control)) return false;
        } else if (a == "--cfun") {
            if (!value(o.cfun)) return false;
        } else if (a == "--charsets") {
            if (!value(o.charsets)) return false;
        } else if (a == "--no-echo") {
            o.noEcho = true;
        } else if (a == "--no-stdin") {
            o.ignoreStdin = true;
        } else if (a == "--modem") {
            o.modem = true;
        } else {
            return false;
        }
    }
    return true;
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// One descriptor the loop watches, with what it buffers to write.
struct Conn {
    // Listeners only accept; Stdin and Control carry control lines, Pty and Tcp carry AT traffic
    // for one emulator link each.
    enum Kind { Pty, Tcp, TcpListen, ControlListen, Control, Stdin } kind;
    int fd = -1;
    int slave = -1;    // a pty keeps its slave side open, so the master never hangs up
    std::string link;  // the emulator link it carries
    std::string out;   // bytes waiting for the descriptor
    std::string in;    // control: a partial line
    bool closing = false;
};

class Runtime {
public:
    explicit Runtime(Options o) : o_(std::move(o)) {}
    int run();

private:
    bool openPty(const std::string& link, bool muxCapable, std::string* path);
    bool openTcp(int* port);
    bool openControl();
    void writeConn(Conn& c, const std::string& bytes);
    void flush(Conn& c);
    void handleReadable(std::size_t i);
    void controlLines(Conn& c, bool stdoutReply);
    void unplug();
    void reply(Conn& c, const std::vector<std::string>& lines, bool toStdout);

    Options o_;
    Emulator emu_;
    std::vector<std::unique_ptr<Conn>> conns_;
    int tcpCount_ = 0;
    std::ofstream log_;
    std::string stdoutBuf_;
};

// The caller prints path so the program under test can open the slave side; the master is what
// this process reads and writes.
bool Runtime::openPty(const std::string& link, bool muxCapable, std::string* path)
{
    int m = posix_openpt(O_RDWR | O_NOCTTY);
    if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
        std::perror("cardemu: posix_openpt");
        return false;
    }
    const char* name = ptsname(m);
    if (!name) {
        std::perror("cardemu: ptsname");
        return false;
    }
    *path = name;
    // Holding the slave open keeps the master from seeing a hang-up whenever the program under
    // test closes its side.
    int s = ::open(name, O_RDWR | O_NOCTTY);
    if (s < 0) {
        std::perror("cardemu: open pty slave");
        return false;
    }
    termios t{};
    tcgetattr(s, &t);
    // Raw mode passes bytes unchanged, with no echo or line editing, so the emulator alone decides
    // what is echoed.
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
    setNonBlocking(m);
    auto c = std::make_unique<Conn>();
    c->kind = Conn::Pty;
    c->fd = m;
    c->slave = s;
    c->link = link;
    // The callbacks keep a plain pointer; the Conn lives in its own heap block, so it stays put
    // while conns_ grows, and the link is removed before the Conn is erased.
    Conn* raw = c.get();
    conns_.push_back(std::move(c));
    emu_.addLink(
        link, [this, raw](const std::string& bytes) { writeConn(*raw, bytes); }, muxCapable,
        [raw] { return raw->out.size(); });
    return true;
}

bool Runtime::openTcp(int* port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // Loopback only: the port is reachable from this machine alone.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(o_.tcpPort));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 8) != 0) {
        std::perror("cardemu: tcp");
        ::close(fd);
        return false;
    }
    socklen_t len = sizeof a;
    // Reads back the bound port, which differs from the option when the option was 0.
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    setNonBlocking(fd);
    auto c = std::make_unique<Conn>();
    c->kind = Conn::TcpListen;
    c->fd = fd;
    conns_.push_back(std::move(c));
    return true;
}

bool Runtime::openControl()
{
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The path must fit with its terminating NUL in sun_path.
    if (fd < 0 || o_.control.size() >= sizeof a.sun_path) {
        std::fprintf(stderr, "cardemu: bad control socket path\n");
        return false;
    }
    std::strcpy(a.sun_path, o_.control.c_str());
    ::unlink(o_.control.c_str());
    mode_t old = umask(0077);  // only this user may drive the card
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0;
    // Restored at once so later files this process creates get the usual mode.
    umask(old);
    if (!ok) {
        std::perror("cardemu: control socket");
        ::close(fd);
        return false;
    }
    setNonBlocking(fd);
    auto c = std::make_unique<Conn>();
    c->kind = Conn::ControlListen;
    c->fd = fd;
    conns_.push_back(std::move(c));
    return true;
}

void Runtime::writeConn(Conn& c, const std::string& bytes)
{
    if (c.closing) return;
    // The check is on the whole buffer: a chunk that would pass 1 MiB is dropped entirely, not
    // cut.
    if (c.out.size() + bytes.size() > kMaxOutBuffer) {
        // Nobody reads this side: drop rather than grow without bound.
        std::fprintf(stderr, "cardemu: %s: output dropped, nobody reads\n", c.link.c_str());
        return;
    }
    // Appended first, then tried at once; whatever the descriptor refuses waits for POLLOUT in the
    // main loop.
    c.out += bytes;
    flush(c);
}

void Runtime::flush(Conn& c)
{
    while (!c.out.empty()) {
        // Sockets use send with MSG_NOSIGNAL so a vanished peer yields an error instead of
        // SIGPIPE; pty masters use plain write.
        ssize_t n = c.kind == Conn::Tcp || c.kind == Conn::Control
                        ? ::send(c.fd, c.out.data(), c.out.size(), MSG_NOSIGNAL)
                        : ::write(c.fd, c.out.data(), c.out.size());
        if (n > 0) {
            c.out.erase(0, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Nonblocking descriptor full: the remainder stays in out and poll asks for POLLOUT.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        // A hard error or zero write ends a socket; a pty only loses its pending bytes and stays
        // open, since the link must survive.
        if (c.kind == Conn::Tcp || c.kind == Conn::Control) c.closing = true;
        c.out.clear();
        return;
    }
}

void Runtime::reply(Conn& c, const std::vector<std::string>& lines, bool toStdout)
{
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    // Stdin commands are answered on standard output, the same stream that carried READY.
    if (toStdout) {
        std::fwrite(text.data(), 1, text.size(), stdout);
        std::fflush(stdout);
    } else {
        writeConn(c, text);
    }
}

// Handles only complete lines; a trailing partial line stays in c.in for the next read.
void Runtime::controlLines(Conn& c, bool toStdout)
{
    std::size_t nl;
    while ((nl = c.in.find('\n')) != std::string::npos) {
        std::string line = c.in.substr(0, nl);
        c.in.erase(0, nl + 1);
        // The clock is set before each command so timed effects it schedules start from now.
        emu_.setNow(Emulator::Clock::now());
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Handled here, not by the emulator, because it closes this process's descriptors.
        if (line == "unplug") {
            unplug();
            reply(c, {"OK"}, toStdout);
            continue;
        }
        reply(c, emu_.control(line), toStdout);
        // Lets actions the command made due at once run before the next line.
        emu_.runDue();
    }
    // A line still without a newline after 64 KiB is thrown away.
    if (c.in.size() > 65536) c.in.clear();
}

// The card pulled out: the kernel hangs its serial ports up. Closing a pty's master
// (and the emulator's own hold on its slave) hangs the slave up in the same way: the
// program's reads end and its writes fail with EIO. TCP links and the listener close.
void Runtime::unplug()
{
    // Only marks the connections; the sweep at the end of the loop round closes them, removes
    // their links and closes each pty's slave. Control and Stdin stay.
    for (auto& c : conns_) {
        if (c->kind == Conn::Pty || c->kind == Conn::Tcp || c->kind == Conn::TcpListen) {
            c->closing = true;
            c->out.clear();
        }
    }
}

void Runtime::handleReadable(std::size_t i)
{
    Conn& c = *conns_[i];
    char buf[4096];
    if (c.kind == Conn::TcpListen || c.kind == Conn::ControlListen) {
        // Accepted sockets are nonblocking and close-on-exec from the start.
        int fd = ::accept4(c.fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        auto n = std::make_unique<Conn>();
        n->fd = fd;
        if (c.kind == Conn::TcpListen) {
            int one = 1;  // answers are small: send each at once
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            n->kind = Conn::Tcp;
            // Links are named tcp0, tcp1, ... from a counter that never goes back, so a name is
            // not reused after its connection closes.
            n->link = "tcp" + std::to_string(tcpCount_++);
            Conn* raw = n.get();
            std::string link = n->link;
            // The new Conn is appended while run() walks conns_; that walk stops at the count of
            // the poll set, so the new one is first polled next round.
            conns_.push_back(std::move(n));
            emu_.setNow(Emulator::Clock::now());
            emu_.addLink(
                link, [this, raw](const std::string& bytes) { writeConn(*raw, bytes); }, false,
                [raw] { return raw->out.size(); });
        } else {
            n->kind = Conn::Control;
            conns_.push_back(std::move(n));
        }
        return;
    }
    ssize_t n = ::read(c.fd, buf, sizeof buf);
    // A spurious wake-up leaves the connection as it is.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
        // End of standard input quits the emulator, so a parent closing the pipe stops it.
        if (c.kind == Conn::Stdin) {
            emu_.control("quit");
            c.closing = true;
        } else if (c.kind == Conn::Pty) {
            return;  // cannot happen while the slave stays open; keep the link
        } else {
            c.closing = true;
        }
        return;
    }
    std::string bytes(buf, static_cast<std::size_t>(n));
    emu_.setNow(Emulator::Clock::now());
    switch (c.kind) {
    case Conn::Pty:
    case Conn::Tcp: emu_.linkInput(c.link, bytes); break;
    case Conn::Stdin:
        c.in += bytes;
        controlLines(c, true);
        break;
    case Conn::Control:
        c.in += bytes;
        controlLines(c, false);
        break;
    default: break;
    }
    // Runs actions the input made due, e.g. an answer delayed by zero.
    emu_.runDue();
}

int Runtime::run()
{
    // Ignored so a write to a closed pipe or socket fails with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    if (!o_.rules.empty()) {
        std::string error;
        if (!emu_.rules().loadFile(o_.rules, &error)) {
            std::fprintf(stderr, "cardemu: %s\n", error.c_str());
            return 1;
        }
    }
    std::string why;
    // Card settings are applied in this order; the PIN is set and then required, so the card
    // starts locked until it is entered.
    if (!o_.puk.empty() && !emu_.model().set("puk", o_.puk, &why)) return usage(why.c_str());
    if (!o_.cfun.empty() && !emu_.model().set("cfun", o_.cfun, &why)) return usage(why.c_str());
    if (!o_.charsets.empty() && !emu_.model().set("charsets", o_.charsets, &why)) return usage(why.c_str());
    if (!o_.pin.empty()) {
        if (!emu_.model().set("pin", o_.pin, &why)) return usage(why.c_str());
        emu_.model().requirePin(o_.pin);
    }
    if (!o_.log.empty()) {
        log_.open(o_.log, std::ios::app);
        if (!log_) {
            std::fprintf(stderr, "cardemu: cannot open log %s\n", o_.log.c_str());
            return 1;
        }
        emu_.setCommandLog([this](const std::string& port, const std::string& cmd) {
            // Each command is one line, "<port> <command>", with control characters escaped so a
            // command cannot break the line format; flushed at once so the file is current while
            // the run goes on.
            log_ << port << ' ' << cardemu::encodeEscapes(cmd) << '\n';
            log_.flush();
        });
    }

    emu_.setDefaultEcho(!o_.noEcho);
    std::vector<std::string> paths;
    for (int i = 0; i < o_.ptys; ++i) {
        std::string path;
        // Only pty 0 may carry the multiplexer, and only with --mux.
        if (!openPty(std::to_string(i), o_.mux && i == 0, &path)) return 1;
        paths.push_back(path);
    }
    std::string modemPath;
    // The fake sysfs describes a modem port, so --sysfs opens one even without --modem.
    if (o_.modem || !o_.sysfs.empty()) {
        if (!openPty("modem", false, &modemPath)) return 1;
    }
    int tcpPort = 0;
    if (o_.tcp && !openTcp(&tcpPort)) return 1;
    if (!o_.control.empty() && !openControl()) return 1;
    if (!o_.sysfs.empty()) {
        std::string error;
        std::string sys = o_.sysfs + "/sys", dev = o_.sysfs + "/dev";
        if (!fakesysfs::build(sys, dev, {fakesysfs::cardDevice(modemPath, paths)}, &error)) {
            std::fprintf(stderr, "cardemu: %s\n", error.c_str());
            return 1;
        }
    }

    // These lines come before READY, since a reader may stop reading at READY.
    for (std::size_t i = 0; i < paths.size(); ++i) std::printf("PTY %zu %s\n", i, paths[i].c_str());
    if (!modemPath.empty()) std::printf("MODEM %s\n", modemPath.c_str());
    if (o_.tcp) std::printf("TCP %d\n", tcpPort);
    if (!o_.sysfs.empty()) std::printf("SYSFS %s/sys %s/dev\n", o_.sysfs.c_str(), o_.sysfs.c_str());
    if (!o_.control.empty()) std::printf("CONTROL %s\n", o_.control.c_str());
    std::printf("READY\n");
    std::fflush(stdout);

    // Stdin is watched only after READY, so control commands never arrive during start-up.
    if (!o_.ignoreStdin) {
        auto c = std::make_unique<Conn>();
        c->kind = Conn::Stdin;
        c->fd = STDIN_FILENO;
        conns_.push_back(std::move(c));
    }

    while (!gStop && !emu_.quitRequested()) {
        // Rebuilt each round so fds[i] matches conns_[i]; POLLOUT is asked only while output
        // waits.
        std::vector<pollfd> fds;
        for (auto& c : conns_) {
            short ev = POLLIN;
            if (!c->out.empty()) ev |= POLLOUT;
            fds.push_back({c->fd, ev, 0});
        }
        int timeout = -1;
        if (auto d = emu_.nextDeadline()) {
            auto ms = std::chrono::ceil<std::chrono::milliseconds>(*d - Emulator::Clock::now()).count();
            // Rounded up and clamped to 0..60000 ms: a deadline 2.3 ms away gives 3 ms, a past one
            // 0, none -1 (wait for input only).
            timeout = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60000));
        }
        int r = ::poll(fds.data(), fds.size(), timeout);
        if (r < 0 && errno != EINTR) {
            std::perror("cardemu: poll");
            break;
        }
        emu_.setNow(Emulator::Clock::now());
        // Runs timed work after every wake-up, whether poll timed out, was interrupted or saw
        // input.
        emu_.runDue();
        if (r > 0) {
            std::size_t count = fds.size();
            // Walks only the entries polled this round, so connections added meanwhile are skipped
            // until the next round.
            for (std::size_t i = 0; i < count && i < conns_.size(); ++i) {
                if (fds[i].revents & POLLOUT) flush(*conns_[i]);
                if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) handleReadable(i);
            }
        }
        // Drop closed connections.
        for (std::size_t i = 0; i < conns_.size();) {
            Conn& c = *conns_[i];
            // The link is removed from the emulator before its descriptor closes, and a pty's
            // slave is closed with its master, which hangs the slave side up.
            if (c.closing && c.kind != Conn::Stdin) {
                if (c.kind == Conn::Tcp || c.kind == Conn::Pty) emu_.removeLink(c.link);
                ::close(c.fd);
                if (c.slave >= 0) ::close(c.slave);
                conns_.erase(conns_.begin() + static_cast<long>(i));
            } else if (c.closing && c.kind == Conn::Stdin) {
                conns_.erase(conns_.begin() + static_cast<long>(i));
            } else {
                ++i;
            }
        }
    }
    // Let answers already due reach the ports before going.
    for (auto& c : conns_)
        if (!c->out.empty() && c->kind != Conn::Stdin) flush(*c);
    // Removes the socket file this run created.
    if (!o_.control.empty()) ::unlink(o_.control.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    // A bad command line exits with status 2 after printing usage.
    if (!parse(argc, argv, o)) return usage("bad arguments");
    Runtime rt(std::move(o));
    return rt.run();
}
