// The engine over a real port: a pseudo-terminal with a small card on its master side.

#include "AtChat.h"
#include "SerialPort.h"

#include "../../device/tests/PtyPair.h"

#include <gtest/gtest.h>

#include <atomic>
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
