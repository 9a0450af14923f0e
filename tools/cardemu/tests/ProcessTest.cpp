// End to end: the real emulator program, driven over pseudo-terminals with
// plain termios code, over TCP, and through its control channel.
#include "CardEmuProcess.h"
#include "Mux27010.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <signal.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A raw serial line as a host program opens it.
class Line {
public:
    // Opens the device as a host program would: raw mode at 115200, with VMIN and VTIME zero so
    // read never blocks, and any bytes already queued flushed away.
    explicit Line(const std::string& path)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (fd_ < 0) return;
        termios t{};
        tcgetattr(fd_, &t);
        cfmakeraw(&t);
        cfsetispeed(&t, B115200);
        cfsetospeed(&t, B115200);
        t.c_cc[VMIN] = 0;
        t.c_cc[VTIME] = 0;
        tcsetattr(fd_, TCSANOW, &t);
        tcflush(fd_, TCIOFLUSH);
    }
    // Adopts an already open descriptor, such as a connected socket, and closes it on destruction.
    explicit Line(int fd) : fd_(fd) {}
    ~Line()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // A short write fails the test instead of being retried.
    void write(const std::string& s) { ASSERT_EQ(::write(fd_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
    // Reads until the buffer holds `until` (bounded); returns what was read.
    std::string readUntil(const std::string& until, std::chrono::milliseconds timeout = 5s)
    {
        // Bytes past the match stay in buf_ for the next call; e.g. with "\r\nOK\r\nRING" buffered
        // and until "\r\nOK\r\n", the first six bytes are returned and "RING" is kept.
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (buf_.find(until) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLIN, 0};
            // Waits at most the time left; a timeout or error ends the loop with whatever was
            // gathered.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
            char b[512];
            ssize_t n = ::read(fd_, b, sizeof b);
            if (n <= 0) break;
            buf_.append(b, static_cast<std::size_t>(n));
        }
        auto pos = buf_.find(until);
        std::string out;
        if (pos == std::string::npos) {
            // Without a match, everything buffered is handed back and the buffer is emptied, so an
            // empty result means nothing arrived.
            out.swap(buf_);
        } else {
            out = buf_.substr(0, pos + until.size());
            buf_.erase(0, pos + until.size());
        }
        return out;
    }
    // Sends the command with the carriage return a terminal would add and reads up to the final
    // result; callers expecting an error pass its text as `until`.
    std::string command(const std::string& cmd, const std::string& until = "\r\nOK\r\n")
    {
        write(cmd + "\r");
        return readUntil(until);
    }

private:
    int fd_ = -1;
    std::string buf_;
};

TEST(CardemuProcess, AnswersOverTwoPtysSharingOneCard)
{
    CardEmuProcess emu({"--pty", "2", "--pin", "1234"});
    ASSERT_TRUE(emu.start()) << emu.error();
    ASSERT_EQ(emu.ptys().size(), 2u);
    Line primary(emu.pty(0)), secondary(emu.pty(1));
    ASSERT_TRUE(primary.ok() && secondary.ok());

    // The emulator echoes commands by default, which is why the echo appears until ATE0 turns it
    // off on this port.
    EXPECT_EQ(primary.command("AT"), "AT\r\r\nOK\r\n");
    EXPECT_EQ(primary.command("ATE0"), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(primary.command("AT+CPIN?"), "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
    EXPECT_EQ(primary.command("AT+CREG=1"), "\r\nOK\r\n");
    // The secondary port still echoes: ATE0 was sent only on the primary port.
    EXPECT_EQ(secondary.command("AT+CPIN=\"0000\"", "\r\n+CME ERROR: 16\r\n"),
              "AT+CPIN=\"0000\"\r\r\n+CME ERROR: 16\r\n");
    EXPECT_EQ(primary.command("AT^DRAP"), "\r\n^DRAP: 2,3,10,10\r\n\r\nOK\r\n") << "one card behind both ports";
    // Dropping the registration delay lets the +CREG: 1 report, enabled on the primary port,
    // follow the correct PIN at once.
    ASSERT_TRUE(emu.set("regdelay", "0"));
    EXPECT_EQ(secondary.command("AT+CPIN=\"1234\""), "AT+CPIN=\"1234\"\r\r\nOK\r\n");
    EXPECT_EQ(primary.readUntil("+CREG: 1\r\n"), "\r\n+CREG: 1\r\n");

    ASSERT_TRUE(emu.urc("0", "+CSQ: 20,99"));
    EXPECT_EQ(primary.readUntil("99\r\n"), "\r\n+CSQ: 20,99\r\n");
    ASSERT_TRUE(emu.set("creg", "5"));
    EXPECT_EQ(primary.readUntil("+CREG: 5\r\n"), "\r\n+CREG: 5\r\n");
    EXPECT_EQ(emu.get("simstate"), "ready");

    auto history = emu.history();
    // Seven commands went in: four on port 0, the wrong PIN on port 1 at index 4, AT^DRAP on port
    // 0 and the right PIN on port 1.
    ASSERT_EQ(history.size(), 7u);
    EXPECT_EQ(history[0].port, "0");
    EXPECT_EQ(history[0].command, "AT");
    EXPECT_EQ(history[4].port, "1");
    EXPECT_EQ(history[4].command, "AT+CPIN=\"0000\"");
    EXPECT_TRUE(emu.waitForCommand("AT+CPIN=\"1234\"", "1", 1s));
    EXPECT_TRUE(emu.waitForCommandPrefix("AT+CPIN=", "1", 1s));
    // The filters match port as well as text, so the same commands looked for on port 0 are not
    // found.
    EXPECT_FALSE(emu.waitForCommandPrefix("AT+CPIN=", "0", 50ms));
    EXPECT_FALSE(emu.waitForCommand("AT+CPIN=\"1234\"", "0", 50ms));
}

// Over a real pseudo-terminal a flood far larger than the emulator's output buffer
// (1 MB) arrives whole and in order: the emulator writes only as the line takes it.
TEST(CardemuProcess, FloodArrivesWholeOverAPty)
{
    CardEmuProcess emu({"--pty", "1", "--no-echo"});
    ASSERT_TRUE(emu.start()) << emu.error();
    Line line(emu.pty(0));
    ASSERT_TRUE(line.ok());
    // Each line "\r\n+CREG: 1\r\n" is 12 octets, so 300000 lines make 3.6 MB.
    const std::size_t count = 300000;  // 3.6 MB
    ASSERT_TRUE(emu.send("flood 0 " + std::to_string(count) + " +CREG: 1"));
    std::size_t floods = 0;
    std::string tail;
    while (floods < count) {
        const std::string got = line.readUntil("+CREG: 1\r\n", 10s);
        // An empty read means nothing came within ten seconds, and the count check below reports
        // the shortfall.
        if (got.empty()) break;
        ASSERT_EQ(got, "\r\n+CREG: 1\r\n") << "after " << floods << " lines";
        ++floods;
    }
    EXPECT_EQ(floods, count);
    // The flood query answers "0" once the flood is done, and the port still answers an ordinary
    // command.
    EXPECT_EQ(emu.command("flood"), std::vector<std::string>{"0"});
    EXPECT_EQ(line.command("AT"), "\r\nOK\r\n");
}

TEST(CardemuProcess, DelaySilenceAndForcedErrors)
{
    CardEmuProcess emu({"--no-echo"});
    ASSERT_TRUE(emu.start()) << emu.error();
    Line line(emu.pty(0));
    ASSERT_TRUE(line.ok());
    ASSERT_TRUE(emu.send("error AT+CGSN 100"));
    // The read stops at the first CRLF, so the forced error's text is read separately on the next
    // line.
    EXPECT_EQ(line.command("AT+CGSN", "\r\n"), "\r\n");
    EXPECT_EQ(line.readUntil("\r\n"), "+CME ERROR: 100\r\n");
    ASSERT_TRUE(emu.send("silence on"));
    line.write("AT\r");
    EXPECT_TRUE(emu.waitForCommand("AT"));
    // The command was logged, yet within 100 ms no reply came.
    EXPECT_EQ(line.readUntil("OK", 100ms), "");
    ASSERT_TRUE(emu.send("silence off"));
    ASSERT_TRUE(emu.send("delay 150"));
    auto t = std::chrono::steady_clock::now();
    EXPECT_EQ(line.command("AT"), "\r\nOK\r\n");
    // A 150 ms delay is checked against 140 ms, leaving room for clock granularity.
    EXPECT_GE(std::chrono::steady_clock::now() - t, 140ms);
    bool ok = true;
    // An unknown setting makes the control command fail and leaves error() holding the emulator's
    // ERR reply.
    emu.command("set nosuch 1", &ok);
    EXPECT_FALSE(ok);
    EXPECT_NE(emu.error().find("ERR"), std::string::npos);
}

// A card pulled out: its ports hang up as the kernel hangs up a USB serial port.
// The host's side reads no more and its writes fail with EIO; the emulator itself
// goes on taking control commands, with no port left.
TEST(CardemuProcess, UnplugHangsEveryPortUp)
{
    CardEmuProcess emu({"--pty", "2", "--modem", "--no-echo"});
    ASSERT_TRUE(emu.start()) << emu.error();
    Line first(emu.pty(0));
    Line modem(emu.modemPty());
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(modem.ok());
    EXPECT_EQ(first.command("AT"), "\r\nOK\r\n");
    EXPECT_EQ(modem.command("AT"), "\r\nOK\r\n");

    ASSERT_TRUE(emu.send("unplug"));
    for (Line* line : {&first, &modem}) {
        pollfd p{line->fd(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 5000), 1);
        EXPECT_TRUE(p.revents & POLLHUP) << p.revents;
        char byte;
        EXPECT_LE(::read(line->fd(), &byte, 1), 0);
        // errno is reset so an EIO left over from an earlier call cannot make the check pass.
        errno = 0;
        EXPECT_EQ(::write(line->fd(), "AT\r", 3), -1);
        EXPECT_EQ(errno, EIO);
    }
    bool ok = false;
    // After the unplug the port list is empty, yet the query itself succeeds.
    EXPECT_TRUE(emu.command("ports", &ok).empty());
    EXPECT_TRUE(ok);
}

TEST(CardemuProcess, TcpConnectionsAreAtPorts)
{
    // TCP port 0 lets the emulator choose a free port, which tcpPort then reports.
    CardEmuProcess emu({"--pty", "0", "--tcp", "0", "--no-echo"});
    ASSERT_TRUE(emu.start()) << emu.error();
    ASSERT_GT(emu.tcpPort(), 0);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(emu.tcpPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Line sock(fd);
    EXPECT_EQ(sock.command("AT+CGMI"), "\r\nTOLVEX\r\n\r\nOK\r\n");
    // The TCP connection is addressed as port "tcp0" by the control commands.
    ASSERT_TRUE(emu.urc("tcp0", "RING"));
    EXPECT_EQ(sock.readUntil("RING\r\n"), "\r\nRING\r\n");
    EXPECT_EQ(emu.commands("tcp0"), std::vector<std::string>{"AT+CGMI"});
}

TEST(CardemuProcess, MultiplexerOverOnePty)
{
    CardEmuProcess emu({"--mux"});
    ASSERT_TRUE(emu.start()) << emu.error();
    Line line(emu.pty(0));
    ASSERT_TRUE(line.ok());
    using namespace cardemu::mux;
    line.write(encodeBasic(0, true, kSABM | kPF, ""));
    // The acknowledgement is built with the same encoder, so the comparison is on exact bytes.
    std::string ua0 = encodeBasic(0, true, kUA | kPF, "");
    EXPECT_EQ(line.readUntil(ua0), ua0);
    line.write(encodeBasic(1, true, kSABM | kPF, "") + encodeBasic(2, true, kSABM | kPF, ""));
    std::string ua2 = encodeBasic(2, true, kUA | kPF, "");
    // Opens DLCIs 1 and 2 in one write and waits for the acknowledgement on 2, which also discards
    // the one for 1 ahead of it.
    line.readUntil(ua2);
    line.write(encodeBasic(2, true, kUIH, "AT+CGMM\r"));
    std::string answer = "AT+CGMM\r\r\nQel8810\r\n\r\nOK\r\n";
    BasicDecoder d;
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (got.find("OK\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        std::vector<Frame> frames;
        // Reads up to each flag byte and feeds the pieces to one decoder, which keeps partial
        // frames between calls; only UIH payload on DLCI 2 is collected until the final OK
        // appears.
        d.feed(line.readUntil(std::string(1, static_cast<char>(kBasicFlag)), 1s), frames);
        for (const auto& f : frames)
            if (f.dlci == 2 && f.control == kUIH) got += f.info;
    }
    EXPECT_EQ(got, answer);
    // A command received on DLCI 2 of pty 0 is logged under port "0.2".
    EXPECT_TRUE(emu.waitForCommand("AT+CGMM", "0.2"));
    auto muxlog = emu.command("muxlog");
    ASSERT_FALSE(muxlog.empty());
    EXPECT_EQ(muxlog.front(), "0 start basic 31");
}

TEST(CardemuProcess, FakeSysfsNamesThePtysAndLogFileRecordsCommands)
{
    std::string dir = ::testing::TempDir() + "/cardemu_sysfs_" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::string log = dir + ".log";
    std::filesystem::remove(log);
    {
        CardEmuProcess emu({"--pty", "2", "--sysfs", dir, "--log", log});
        ASSERT_TRUE(emu.start()) << emu.error();
        EXPECT_EQ(emu.sysfsRoot(), dir + "/sys");
        EXPECT_EQ(emu.devRoot(), dir + "/dev");
        namespace fs = std::filesystem;
        // In the fake device tree ttyUSB1 and ttyUSB2 point at the two ptys and ttyUSB0 at the
        // modem pty.
        EXPECT_EQ(fs::read_symlink(dir + "/dev/ttyUSB1"), emu.pty(0));
        EXPECT_EQ(fs::read_symlink(dir + "/dev/ttyUSB2"), emu.pty(1));
        EXPECT_EQ(fs::read_symlink(dir + "/dev/ttyUSB0"), emu.modemPty());
        fs::path tty = fs::canonical(dir + "/sys/class/tty/ttyUSB1");
        auto readFile = [](const fs::path& p) {
            std::ifstream f(p);
            std::string s;
            std::getline(f, s);
            return s;
        };
        // Three levels above the tty's resolved directory is the interface directory, and the
        // device directory is one more level up.
        fs::path iface = tty.parent_path().parent_path().parent_path();
        EXPECT_EQ(readFile(iface / "interface"), "Tolvex Mobile Qel8820 VCOM");
        EXPECT_EQ(readFile(iface / "bInterfaceNumber"), "01");
        EXPECT_EQ(readFile(iface.parent_path() / "idVendor"), "2f12");
        Line l(dir + "/dev/ttyUSB2");
        ASSERT_TRUE(l.ok());
        EXPECT_EQ(l.command("AT+CIMI"), "AT+CIMI\r\r\n460001234567890\r\n\r\nOK\r\n");
    }
    // The log is read only after the emulator object has gone at the end of the block above.
    std::ifstream f(log);
    std::string first;
    std::getline(f, first);
    // The command came in on ttyUSB2, which is pty 1, so it is logged under port 1.
    EXPECT_EQ(first, "1 AT+CIMI");
    std::filesystem::remove_all(dir);
    std::filesystem::remove(log);
}

TEST(CardemuProcess, ControlSocketTakesCommands)
{
    std::string sock = ::testing::TempDir() + "/cardemu_ctl_" + std::to_string(::getpid());
    CardEmuProcess emu({"--control", sock, "--no-echo"});
    ASSERT_TRUE(emu.start()) << emu.error();
    struct stat st {};
    ASSERT_EQ(::stat(sock.c_str(), &st), 0);
    // No group or other permission bits may be set on the socket.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "only the owner may drive the card";
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, sock.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Line ctl(fd);
    // Two commands in one write: set answers a bare OK, get answers the value and then OK, each
    // read up to its own OK.
    ctl.write("set csq 7,1\nget csq\n");
    EXPECT_EQ(ctl.readUntil("OK\n"), "OK\n");
    EXPECT_EQ(ctl.readUntil("OK\n"), "7,1\nOK\n");
    Line line(emu.pty(0));
    EXPECT_EQ(line.command("AT+CSQ"), "\r\n+CSQ: 7,1\r\n\r\nOK\r\n");
}

TEST(CardemuProcess, CommandLineOptionsShapeTheCard)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> exchanges;  // command, expected answer
    };
    // The second case fails the PIN three times, after which the card asks for the PUK; a wrong
    // PUK is refused, and the right PUK with a new PIN makes the card ready.
    const std::vector<Case> cases = {
        {{"--cfun", "0"}, {{"AT+CFUN?", "\r\n+CFUN: 0\r\n\r\nOK\r\n"}, {"AT+CREG?", "\r\n+CREG: 0,0\r\n\r\nOK\r\n"}}},
        {{"--pin", "4321", "--puk", "87878787"},
         {{"AT+CPIN=\"1111\"", "\r\n+CME ERROR: 16\r\n"},
          {"AT+CPIN=\"1111\"", "\r\n+CME ERROR: 16\r\n"},
          {"AT+CPIN=\"1111\"", "\r\n+CME ERROR: 16\r\n"},
          {"AT+CPIN?", "\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n"},
          {"AT+CPIN=\"12345678\",\"1234\"", "\r\n+CME ERROR: 16\r\n"},
          {"AT+CPIN=\"87878787\",\"1234\"", "\r\nOK\r\n"},
          {"AT+CPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n"}}},
    };
    for (const auto& c : cases) {
        auto args = c.args;
        args.push_back("--no-echo");
        CardEmuProcess emu(args);
        ASSERT_TRUE(emu.start()) << emu.error();
        Line line(emu.pty(0));
        ASSERT_TRUE(line.ok());
        for (const auto& [cmd, answer] : c.exchanges) {
            EXPECT_EQ(line.command(cmd, answer), answer) << cmd;
        }
    }
    // Each of these argument sets must make start fail within five seconds.
    for (auto bad : std::vector<std::vector<std::string>>{
             {"--pin", "12"}, {"--cfun", "7"}, {"--pty", "99"}, {"--rules", "/nonexistent"}, {"--bogus"}}) {
        CardEmuProcess emu(bad);
        EXPECT_FALSE(emu.start(5s)) << bad[0];
    }
}

TEST(CardemuProcess, TerminationSignalEndsItCleanly)
{
    std::string sock = ::testing::TempDir() + "/cardemu_term_" + std::to_string(::getpid());
    CardEmuProcess emu({"--control", sock});
    ASSERT_TRUE(emu.start()) << emu.error();
    ASSERT_TRUE(std::filesystem::exists(sock));
    ASSERT_EQ(::kill(emu.pid(), SIGTERM), 0);
    auto deadline = std::chrono::steady_clock::now() + 5s;
    // Polls every 5 ms, for at most five seconds, until the socket file disappears.
    while (std::filesystem::exists(sock) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(std::filesystem::exists(sock)) << "a clean exit removes the control socket";
}

TEST(CardemuProcess, StartFailsCleanlyAndStopIsBounded)
{
    // The program path does not exist, so start must fail within a second and leave an error
    // message.
    CardEmuProcess missing({}, "/nonexistent/cardemu");
    EXPECT_FALSE(missing.start(1s));
    EXPECT_FALSE(missing.error().empty());
    CardEmuProcess bad({"--pty", "nonsense"});
    EXPECT_FALSE(bad.start(5s));
    CardEmuProcess emu;
    ASSERT_TRUE(emu.start()) << emu.error();
    pid_t pid = emu.pid();
    emu.stop();
    EXPECT_FALSE(emu.running());
    // kill with signal 0 only probes the pid; it fails once the child has exited and been reaped,
    // as an unreaped child would still be found.
    EXPECT_NE(::kill(pid, 0), 0) << "the child is gone and reaped";
}

}  // namespace
