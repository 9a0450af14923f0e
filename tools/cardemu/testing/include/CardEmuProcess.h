// Runs the card emulator (tools/cardemu) as a child process for a test:
// starts it with arguments, waits for READY, gives the pty paths and the TCP
// port, sends control commands and reads the command history. The child is
// stopped (and killed if it does not go) when the object goes. The first
// object makes the test process ignore SIGPIPE, so that writing to an emulator
// that has gone fails instead of ending the test.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

class CardEmuProcess {
public:
    struct HistoryEntry {
        std::string port;     // "0", "1", "0.1" (DLCI 1 of pty 0), "tcp0", "modem"
        std::string command;  // the command line as received (C escapes for control characters)
    };

    // args: the emulator's arguments (e.g. {"--pty", "2", "--pin", "1234"}).
    // binary: empty for the built emulator.
    explicit CardEmuProcess(std::vector<std::string> args = {}, std::string binary = {});
    ~CardEmuProcess();
    CardEmuProcess(const CardEmuProcess&) = delete;
    CardEmuProcess& operator=(const CardEmuProcess&) = delete;

    // Spawns the emulator and waits (at most timeout) for READY. False with
    // error() set when it does not come up.
    bool start(std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    const std::string& error() const { return error_; }

    const std::vector<std::string>& ptys() const { return ptys_; }
    std::string pty(std::size_t index) const { return index < ptys_.size() ? ptys_[index] : std::string(); }
    std::string modemPty() const { return modem_; }
    int tcpPort() const { return tcpPort_; }
    std::string sysfsRoot() const { return sysRoot_; }
    std::string devRoot() const { return devRoot_; }

    // Sends one control command and waits for its answer; returns the answer
    // lines before the closing "OK"/"END". ok (optional) tells whether it was
    // accepted ("ERR ..." is not); an empty result with ok false also on time-out.
    std::vector<std::string> command(const std::string& line, bool* ok = nullptr,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Shorthand: true when the command was accepted.
    bool send(const std::string& line)
    {
        bool ok = false;
        command(line, &ok);
        return ok;
    }
    bool urc(const std::string& port, const std::string& text) { return send("urc " + port + " " + text); }
    bool set(const std::string& key, const std::string& value) { return send("set " + key + " " + value); }
    std::string get(const std::string& key);

    std::vector<HistoryEntry> history();
    // Just the command texts (of one port when port is not empty).
    std::vector<std::string> commands(const std::string& port = {});
    bool clearHistory() { return send("history clear"); }
    // Waits until a received command equals text (of any port when port is
    // empty); polls the history, bounded by timeout.
    bool waitForCommand(const std::string& text, const std::string& port = {},
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Waits until a received command begins with prefix.
    bool waitForCommandPrefix(const std::string& prefix, const std::string& port = {},
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Waits until done(history) holds; polls the history, bounded by timeout.
    bool waitForHistory(const std::function<bool(const std::vector<HistoryEntry>&)>& done,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    // Asks the emulator to quit, waits (bounded), kills it if it stays.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(3));

private:
    bool readLine(std::string& line, std::chrono::steady_clock::time_point deadline);

    std::vector<std::string> args_;
    std::string binary_;
    pid_t pid_ = -1;
    int toChild_ = -1;
    int fromChild_ = -1;
    std::string buffer_;
    std::string error_;
    std::vector<std::string> ptys_;
    std::string modem_;
    int tcpPort_ = -1;
    std::string sysRoot_, devRoot_;
};
