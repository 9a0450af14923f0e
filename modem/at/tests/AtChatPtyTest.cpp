// The engine over a real port: a pseudo-terminal with a small card on its master side.

#include "AtChat.h"
#include "SerialPort.h"

#include "../../device/tests/PtyPair.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Answers "AT..." lines with an echo-less reply; "AT+SILENT" gets no answer.
// (AT+CMEE? is the engine's probe after a late answer that never came.)
class TinyCard {
public:
    explicit TinyCard(PtyPair& pty) : m_pty(pty), m_thread([this] { run(); }) {}
    ~TinyCard()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    void run()
    {
        std::string pending;
        while (!m_stop) {
            pollfd p{m_pty.master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            char buf[256];
            ssize_t n = ::read(m_pty.master, buf, sizeof(buf));
            if (n <= 0) return;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t end;
            while ((end = pending.find("\r\n")) != std::string::npos) {
                const std::string cmd = pending.substr(0, end);
                pending.erase(0, end + 2);
                if (cmd == "AT+SILENT") continue;
                if (cmd == "AT+CSQ")
                    m_pty.send("\r\n+CSQ: 21,99\r\n\r\nOK\r\n");
                else if (cmd == "AT+CGMI")
                    m_pty.send("\r\nTOLVEX\r\n\r\nOK\r\n");
                else if (cmd == "AT+CMEE?")
                    m_pty.send("\r\n+CMEE: 1\r\n\r\nOK\r\n");
                else if (cmd == "AT+BAD")
                    m_pty.send("\r\n+CME ERROR: 3\r\n");
                else
                    m_pty.send("\r\nOK\r\n");
            }
        }
    }

    PtyPair& m_pty;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

std::string readFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A thread of this process as the kernel shows it: how often it went to sleep
// (its voluntary context switches, the wake-ups an idle program is measured by) ...
long long sleepsOf(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    const std::string field = "voluntary_ctxt_switches:";
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + field.size());
    return -1;
}

// ... and whether it sleeps in poll now (its system call; "running" while it runs).
bool sleepsInPoll(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(in >> number)) return false;
#ifdef SYS_poll
    if (number == SYS_poll) return true;
#endif
    return number == SYS_ppoll;
}

// The reader thread that completed a command, and how often it had slept by then.
struct AnswerRead {
    std::atomic<pid_t> reader{0};
    std::atomic<long long> sleepsBefore{-1};
    std::atomic<bool> ok{false};

    AtChat::ReplyHandler handler()
    {
        return [this](bool succeeded, AtResult&) {
            ok = succeeded;
            const pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
            reader = self;
            sleepsBefore = sleepsOf(self);
        };
    }
    // The reader has gone back to its wait since (the pass that read the answer ended).
    bool readerAsleepSince() const
    {
        return sleepsBefore.load() >= 0 && sleepsOf(reader.load()) > sleepsBefore.load() && sleepsInPoll(reader.load());
    }
};

struct Results {
    std::mutex mutex;
    std::vector<std::pair<bool, std::string>> list;
    AtChat::ReplyHandler handler()
    {
        return [this](bool ok, AtResult& r) {
            std::lock_guard lock(mutex);
            list.emplace_back(ok, r.responseText() + "|" + r.resultText());
        };
    }
    std::size_t size()
    {
        std::lock_guard lock(mutex);
        return list.size();
    }
};

TEST(AtChatOverPty, CommandsRepliesTimeOutsAndUnsolicitedLines)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    char tmpl[] = "/tmp/kovra-atpty-XXXXXX";
    const fs::path folder = ::mkdtemp(tmpl);
    std::string logPath;
    {
        auto port = SerialPort::create(pty.slavePath, 115200, false, folder.string());
        ASSERT_NE(port, nullptr);
        logPath = port->trafficLogPath();
        TinyCard card(pty);
        AtChat engine(port.get());
        AtChat* chat = &engine;
        std::mutex m;
        std::vector<std::string> reports;
        chat->registerNotification(
            "+CREG:",
            [&](const std::string& l) {
                std::lock_guard lock(m);
                reports.push_back(l);
            },
            true);

        Results results;
        chat->queueCommand("AT+CSQ", results.handler(), nullptr, 30000);
        chat->queueCommand("AT+SILENT", results.handler(), nullptr, 200);
        chat->queueCommand("AT+BAD", results.handler(), nullptr, 30000);
        chat->queueCommand("AT", results.handler(), nullptr, 30000);
        ASSERT_TRUE(waitUntil([&] { return results.size() == 4; })) << results.size();
        EXPECT_EQ(results.list[0], std::make_pair(true, std::string("+CSQ: 21,99|OK")));
        EXPECT_EQ(results.list[1], std::make_pair(false, std::string("|+CME ERROR: -8")));
        EXPECT_EQ(results.list[2], std::make_pair(false, std::string("|+CME ERROR: 3")));
        EXPECT_EQ(results.list[3], std::make_pair(true, std::string("|OK")));

        pty.send("\r\n+CREG: 1\r\n");
        ASSERT_TRUE(waitUntil([&] {
            std::lock_guard lock(m);
            return reports.size() == 1;
        }));
        EXPECT_EQ(reports[0], "+CREG: 1");
    }
    std::ifstream in(logPath);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("AT+CSQ"), std::string::npos);
    EXPECT_NE(log.str().find("+CSQ: 21,99"), std::string::npos);
    fs::remove_all(folder);
}

// An answer on an idle line reaches the traffic log with the read that completed it:
// the reader then sleeps without a time-out until the card sends again, so an idle
// line costs no wake-up after each answer, and the log holds the whole exchange at
// any moment of the idle time and after the port is closed (the program's exit).
TEST(AtChatOverPty, IdleLineLogsEachAnswerWithItsReadAndSleepsOn)
{
    using namespace std::chrono_literals;
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    char tmpl[] = "/tmp/kovra-atpty-XXXXXX";
    const fs::path folder = ::mkdtemp(tmpl);
    std::string logPath;
    {
        auto port = SerialPort::create(pty.slavePath, 115200, false, folder.string());
        ASSERT_NE(port, nullptr);
        logPath = port->trafficLogPath();
        TinyCard card(pty);
        AtChat engine(port.get());

        AnswerRead poll;
        engine.queueCommand("AT+CSQ", poll.handler(), nullptr, 30000);
        ASSERT_TRUE(waitUntil([&] { return poll.readerAsleepSince(); }));
        EXPECT_TRUE(poll.ok.load());
        std::string log = readFile(logPath);
        EXPECT_NE(log.find("SEND AT+CSQ\\r\\n"), std::string::npos) << log;
        EXPECT_NE(log.find("RECV +CSQ: 21,99"), std::string::npos) << log;
        EXPECT_NE(log.find("RECV OK"), std::string::npos) << log;

        // Idle for three quiet periods: nothing wakes the reader.
        const long long asleep = sleepsOf(poll.reader.load());
        std::this_thread::sleep_for(600ms);
        EXPECT_EQ(sleepsOf(poll.reader.load()), asleep) << "the reader of an idle line woke";

        AnswerRead next;
        engine.queueCommand("AT+CGMI", next.handler(), nullptr, 30000);
        ASSERT_TRUE(waitUntil([&] { return next.sleepsBefore.load() >= 0; }));
        port->close();
    }
    const std::string log = readFile(logPath);
    EXPECT_EQ(count(log, " SEND AT+C"), 2u) << log;
    EXPECT_NE(log.find("SEND AT+CGMI\\r\\n"), std::string::npos) << log;
    EXPECT_NE(log.find("RECV TOLVEX"), std::string::npos) << log;
    EXPECT_EQ(count(log, "RECV OK"), 2u) << log;
    EXPECT_NE(log.find(" CLOSE"), std::string::npos) << log;
    fs::remove_all(folder);
}

// A program killed (SIGKILL) while its line is idle after an answer loses none of the
// exchange: the read that completed the answer wrote the records out.
TEST(AtChatOverPty, KillWhileTheLineIsIdleLosesNoRecord)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    char tmpl[] = "/tmp/kovra-atpty-XXXXXX";
    const fs::path folder = ::mkdtemp(tmpl);
    const pid_t child = ::fork();
    if (child == 0) {
        // The program: its port and engine, killed once the answer's read is over.
        auto port = SerialPort::create(pty.slavePath, 115200, false, folder.string());
        if (!port) ::_exit(2);
        AtChat engine(port.get());
        AnswerRead poll;
        engine.queueCommand("AT+CSQ", poll.handler(), nullptr, 30000);
        if (waitUntil([&] { return poll.readerAsleepSince(); })) ::raise(SIGKILL);
        ::_exit(3);
    }
    ASSERT_GT(child, 0);
    {
        TinyCard card(pty);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    }
    std::vector<fs::path> logs;
    for (const auto& entry : fs::directory_iterator(folder / "logs"))
        if (entry.path().filename().string().rfind("SerialRecord", 0) == 0) logs.push_back(entry.path());
    ASSERT_EQ(logs.size(), 1u);
    const std::string log = readFile(logs[0]);
    EXPECT_NE(log.find("SEND AT+CSQ\\r\\n"), std::string::npos) << log;
    EXPECT_NE(log.find("RECV +CSQ: 21,99"), std::string::npos) << log;
    EXPECT_NE(log.find("RECV OK"), std::string::npos) << log;
    EXPECT_EQ(log.find(" CLOSE"), std::string::npos) << log;
    fs::remove_all(folder);
}

// Deleting the port with commands outstanding neither hangs nor calls their handlers.
TEST(AtChatOverPty, PortDeletedWithCommandsOutstanding)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    char tmpl[] = "/tmp/kovra-atpty-XXXXXX";
    const fs::path folder = ::mkdtemp(tmpl);
    std::atomic<int> calls{0};
    {
        auto port = SerialPort::create(pty.slavePath, 115200, false, folder.string());
        ASSERT_NE(port, nullptr);
        AtChat engine(port.get());
        for (int i = 0; i < 3; ++i)
            engine.queueCommand(
                "AT+SILENT", [&](bool, AtResult&) { ++calls; }, nullptr, 30000);
        pty.receiveUntil("AT+SILENT\r\n");
    }
    EXPECT_EQ(calls.load(), 0);
    fs::remove_all(folder);
}

}  // namespace
