// The engine and the channels against the card emulator: a separate program that
// answers like the card over a pseudo-terminal and over TCP.

#include "AtChat.h"
#include "CardEmuProcess.h"
#include "SerialPort.h"
#include "Socket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Queues commands and waits (bounded) for their results.
class Waiter {
public:
    explicit Waiter(AtChat* chat) : m_chat(chat) {}

    struct Result {
        bool done = false;
        bool ok = false;
        int code = 0;
        std::string response;
    };

    Result run(const std::string& command, int timeoutMs = 10000)
    {
        auto result = std::make_shared<Result>();
        m_chat->queueCommand(
            command,
            [this, result](bool ok, AtResult& r) {
                std::lock_guard lock(m_mutex);
                result->done = true;
                result->ok = ok;
                result->code = r.resultCode();
                result->response = r.responseText();
                m_cv.notify_all();
            },
            nullptr, timeoutMs);
        std::unique_lock lock(m_mutex);
        m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs + 5000), [&] { return result->done; });
        return *result;
    }

    bool waitFor(const std::function<bool()>& pred)
    {
        std::unique_lock lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(10), pred);
    }
    void notify(const std::function<void()>& change)
    {
        std::lock_guard lock(m_mutex);
        change();
        m_cv.notify_all();
    }

private:
    AtChat* m_chat;
    std::mutex m_mutex;
    std::condition_variable m_cv;
};

// Starts the emulator; a build without the emulator program skips the test (a program
// that is there but does not come up fails it).
#define START_EMULATOR(emu)                                                \
    do {                                                                   \
        if (!(emu).start()) {                                              \
            if ((emu).error().find("cannot start") != std::string::npos && \
                (emu).error().find("No such file") != std::string::npos)   \
                GTEST_SKIP() << (emu).error();                             \
            FAIL() << (emu).error();                                       \
        }                                                                  \
    } while (0)

struct TempFolder {
    fs::path path;
    TempFolder()
    {
        char tmpl[] = "/tmp/kovra-emu-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempFolder() { fs::remove_all(path); }
};

TEST(AtChatWithEmulator, SerialPortCommandsErrorsAndUnsolicitedLines)
{
    CardEmuProcess emu({"--pty", "1", "--pin", "1234"});
    START_EMULATOR(emu);
    TempFolder folder;
    std::string logPath;
    {
        auto port = SerialPort::create(emu.pty(0), 115200, false, folder.path.string());
        ASSERT_NE(port, nullptr);
        logPath = port->trafficLogPath();
        AtChat engine(port.get());
        AtChat* chat = &engine;
        Waiter waiter(chat);
        std::vector<std::string> reports;
        chat->registerNotification(
            "+CSQ:", [&](const std::string& l) { waiter.notify([&] { reports.push_back(l); }); }, true);

        Waiter::Result r = waiter.run("AT");
        EXPECT_TRUE(r.done && r.ok);

        r = waiter.run("AT+CPIN?");
        EXPECT_TRUE(r.ok);
        EXPECT_NE(r.response.find("SIM PIN"), std::string::npos) << r.response;
        r = waiter.run("AT+CPIN=\"1234\"");
        EXPECT_TRUE(r.ok);

        // The flagged prefix answers its own query; the same prefix unsolicited goes to
        // the handler.
        r = waiter.run("AT+CSQ");
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.response.rfind("+CSQ:", 0), 0u) << r.response;
        ASSERT_TRUE(emu.urc("0", "+CSQ: 7,99"));
        EXPECT_TRUE(waiter.waitFor([&] { return !reports.empty(); }));
        EXPECT_EQ(reports, std::vector<std::string>{"+CSQ: 7,99"});

        ASSERT_TRUE(emu.send("error AT+CGMI 10"));
        r = waiter.run("AT+CGMI");
        EXPECT_TRUE(r.done);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, 10);

        ASSERT_TRUE(emu.send("silence on"));
        r = waiter.run("AT+CGMM", 300);
        EXPECT_TRUE(r.done);
        EXPECT_EQ(r.code, AtResult::ResultTimeout);
        ASSERT_TRUE(emu.send("silence off"));
        r = waiter.run("AT");
        EXPECT_TRUE(r.ok);
    }
    // The card got the real PIN; the log holds it masked.
    EXPECT_TRUE(emu.waitForCommand("AT+CPIN=\"1234\""));
    std::ifstream in(logPath);
    std::stringstream log;
    log << in.rdbuf();
    EXPECT_NE(log.str().find("AT+CPIN="), std::string::npos);
    EXPECT_EQ(log.str().find("1234"), std::string::npos) << log.str();
}

// A command the card answers only after its time-out: the late answer is dropped
// with it and the next command goes out only then, so every later command still gets
// its own answer. A card that stays silent lets the next command through after the
// bounded wait.
TEST(AtChatWithEmulator, LateAnswerAfterTimeOutIsNotTakenForTheNextCommands)
{
    CardEmuProcess emu({"--pty", "1"});
    START_EMULATOR(emu);
    TempFolder folder;  // the traffic log
    auto port = SerialPort::create(emu.pty(0), 115200, false, folder.path.string());
    ASSERT_NE(port, nullptr);
    AtChat engine(port.get());
    AtChat* chat = &engine;
    Waiter waiter(chat);
    ASSERT_TRUE(waiter.run("AT").ok);

    std::map<std::string, Waiter::Result> results;
    auto queue = [&](const std::string& command, int timeoutMs) {
        chat->queueCommand(
            command,
            [&, command](bool ok, AtResult& r) {
                waiter.notify([&] { results[command] = {true, ok, r.resultCode(), r.responseText()}; });
            },
            nullptr, timeoutMs);
    };
    auto done = [&](const std::string& command) { return waiter.waitFor([&] { return results.count(command) > 0; }); };
    auto sentToCard = [&](const std::string& command) {
        const auto got = emu.commands("0");
        return std::find(got.begin(), got.end(), command) != got.end();
    };

    // The card keeps quiet on AT+CGMM; its answer is written by hand after the time-out.
    ASSERT_TRUE(emu.send("rule AT+CGMM => @silent"));
    queue("AT+CGMM", 3000);
    queue("AT+CGMI", 10000);
    ASSERT_TRUE(done("AT+CGMM"));
    EXPECT_EQ(results["AT+CGMM"].code, AtResult::ResultTimeout);
    EXPECT_FALSE(sentToCard("AT+CGMI"));  // held until the late answer comes
    ASSERT_TRUE(emu.send("raw 0 \\r\\nQel8810\\r\\n\\r\\nOK\\r\\n"));
    ASSERT_TRUE(done("AT+CGMI"));
    EXPECT_TRUE(results["AT+CGMI"].ok);
    EXPECT_NE(results["AT+CGMI"].response.find("TOLVEX"), std::string::npos) << results["AT+CGMI"].response;
    Waiter::Result r = waiter.run("AT+CGSN");
    EXPECT_TRUE(r.ok);
    EXPECT_NE(r.response.find("351234567890125"), std::string::npos) << r.response;

    // Silent for good: the next command still goes out, after the bounded wait.
    results.clear();
    queue("AT+CGMM", 300);
    queue("AT+CGMI", 10000);
    ASSERT_TRUE(done("AT+CGMM"));
    EXPECT_EQ(results["AT+CGMM"].code, AtResult::ResultTimeout);
    ASSERT_TRUE(done("AT+CGMI"));
    EXPECT_TRUE(results["AT+CGMI"].ok);
    EXPECT_NE(results["AT+CGMI"].response.find("TOLVEX"), std::string::npos) << results["AT+CGMI"].response;
    EXPECT_EQ(chat->lateAnswersAwaited(), 0u);

    // The late answer comes only after the wait, once the probe went out (the card
    // keeps the probe's answer back until then): it is dropped, and the next command
    // gets its own answer.
    results.clear();
    ASSERT_TRUE(emu.send("rules clear"));
    ASSERT_TRUE(emu.send("history clear"));
    ASSERT_TRUE(emu.send("rule AT+CGMM => @silent"));
    ASSERT_TRUE(emu.send("rule AT+CMEE? => @silent"));
    ASSERT_TRUE(emu.send("rule AT+CSCS? => @silent"));  // the second probe, should the first time out
    queue("AT+CGMM", 2000);
    queue("AT+CGMI", 10000);
    ASSERT_TRUE(done("AT+CGMM"));
    ASSERT_TRUE(emu.waitForCommand("AT+CMEE?"));
    EXPECT_FALSE(sentToCard("AT+CGMI"));
    ASSERT_TRUE(emu.send("raw 0 \\r\\nQel8810\\r\\n\\r\\nOK\\r\\n\\r\\n+CMEE: 1\\r\\n\\r\\nOK\\r\\n"));
    ASSERT_TRUE(done("AT+CGMI"));
    EXPECT_TRUE(results["AT+CGMI"].ok);
    EXPECT_EQ(results["AT+CGMI"].response.find("Qel8810"), std::string::npos) << results["AT+CGMI"].response;
    EXPECT_NE(results["AT+CGMI"].response.find("TOLVEX"), std::string::npos) << results["AT+CGMI"].response;
}

// A card that answers a command with lines no report prefix claims, without end: the
// command fails as soon as its answer passes its bound, not after its time-out (which
// every line restarts) and not after gigabytes; what keeps coming is dropped, and once
// the card is quiet the queue goes on in step with it.
TEST(AtChatWithEmulator, EndlessAnswerFailsTheCommandAndTheQueueGoesOnInStep)
{
    CardEmuProcess emu({"--pty", "1", "--no-echo"});
    START_EMULATOR(emu);
    TempFolder folder;  // the traffic log
    auto port = SerialPort::create(emu.pty(0), 115200, false, folder.path.string());
    ASSERT_NE(port, nullptr);
    AtChat engine(port.get());
    AtChat* chat = &engine;
    chat->setLateAnswerWaitMs(2000);  // the flood pauses far less; then the card is quiet
    Waiter waiter(chat);
    ASSERT_TRUE(waiter.run("AT").ok);

    const std::string wide(60000, 'x');
    const struct {
        const char* name;
        std::string line;
        std::size_t count;
    } cases[] = {
        {"many lines", "+XLIST: 1,\"junk\"", AtChat::kMaxAnswerLines * 3},
        {"long lines", wide, AtChat::kMaxAnswerOctets / wide.size() * 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, Waiter::Result> results;
        auto queue = [&](const std::string& command, int timeoutMs) {
            chat->queueCommand(
                command,
                [&, command](bool ok, AtResult& r) {
                    waiter.notify([&] { results[command] = {true, ok, r.resultCode(), r.responseText()}; });
                },
                nullptr, timeoutMs);
        };
        auto done = [&](const std::string& command) {
            return waiter.waitFor([&] { return results.count(command) > 0; });
        };
        ASSERT_TRUE(emu.send("rule AT^DMGL=4 => @none"));  // the card's answer is the flood
        ASSERT_TRUE(emu.send("history clear"));
        queue("AT^DMGL=4", 240000);
        queue("AT+CGMI", 30000);
        ASSERT_TRUE(emu.waitForCommand("AT^DMGL=4"));
        ASSERT_TRUE(emu.send("flood 0 " + std::to_string(c.count) + " " + c.line));
        ASSERT_TRUE(done("AT^DMGL=4"));
        EXPECT_FALSE(results["AT^DMGL=4"].ok);
        EXPECT_EQ(results["AT^DMGL=4"].code, AtResult::ResultAnswerTooLong);
        EXPECT_EQ(results["AT^DMGL=4"].response.size(), 0u);
        ASSERT_TRUE(done("AT+CGMI"));
        EXPECT_TRUE(results["AT+CGMI"].ok);
        EXPECT_EQ(results["AT+CGMI"].response, "TOLVEX");
        EXPECT_EQ(emu.command("flood"), std::vector<std::string>{"0"}) << "the queue waited for the quiet";
        EXPECT_EQ(chat->lateAnswersAwaited(), 0u);
        ASSERT_TRUE(emu.send("rules clear"));
    }
}

TEST(AtChatWithEmulator, SocketChannel)
{
    CardEmuProcess emu({"--pty", "1", "--tcp", "0"});
    START_EMULATOR(emu);
    ASSERT_GT(emu.tcpPort(), 0);
    auto socket = Socket::create("sim:127.0.0.1", emu.tcpPort(), false);
    ASSERT_NE(socket, nullptr);
    AtChat engine(socket.get());
    AtChat* chat = &engine;
    Waiter waiter(chat);
    Waiter::Result r = waiter.run("AT");
    EXPECT_TRUE(r.ok);
    r = waiter.run("AT+CGMI");
    EXPECT_TRUE(r.ok);
    EXPECT_FALSE(r.response.empty());

    // The emulator going away ends the channel; a later command fails as a failed
    // write (nothing can answer it), not by its time-out.
    emu.stop();
    ASSERT_TRUE(waiter.waitFor([&] { return socket->peerClosed(); }));
    EXPECT_TRUE(socket->hungUp());
    r = waiter.run("AT", 200);
    EXPECT_TRUE(r.done);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.code, AtResult::ResultError);
}

}  // namespace
