/*
 * Runs the card emulator as a child process and talks to it over two pipes, one carrying control
 * lines into its standard input and one bringing its standard output back. start spawns it and
 * reads the announcement lines (PTY, MODEM, TCP, SYSFS) into fields until READY; command then
 * writes one line and gathers the reply lines up to OK, END or an ERR line. buffer_ keeps output
 * read past a line end, so every reader goes through readLine and replies are matched to requests
 * only by order, one command at a time. The wait helpers poll the history with growing pauses, and
 * stop sends quit, closes the input, waits and kills the child if it stays.
 */
#include "CardEmuProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

#ifndef CARDEMU_DEFAULT_BINARY
#define CARDEMU_DEFAULT_BINARY "cardemu"
#endif

CardEmuProcess::CardEmuProcess(std::vector<std::string> args, std::string binary)
    : args_(std::move(args)), binary_(std::move(binary))
{
    // A write to an emulator that has gone must fail, not end the test.
    static const bool sigpipeIgnored = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)sigpipeIgnored;
    if (binary_.empty()) {
        const char* env = std::getenv("CARDEMU_BINARY");
        // CARDEMU_BINARY, when set and non-empty, wins over the built-in default.
        binary_ = env && *env ? env : CARDEMU_DEFAULT_BINARY;
    }
}

CardEmuProcess::~CardEmuProcess() { stop(std::chrono::seconds(2)); }

bool CardEmuProcess::start(std::chrono::milliseconds timeout)
{
    if (pid_ > 0) return true;
    int in[2], out[2];
    // Close-on-exec keeps the parent's pipe ends out of the child; dup2 clears the flag on the
    // copies made as its stdin and stdout.
    if (pipe2(in, O_CLOEXEC) != 0) return error_ = "pipe failed", false;
    if (pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return error_ = "pipe failed", false;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(binary_.c_str()));
    for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn uses the path as given and does not search PATH. Standard error is not
    // redirected, so the child's diagnostics reach the test's stderr.
    int rc = posix_spawn(&pid, binary_.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        error_ = "cannot start " + binary_ + ": " + std::strerror(rc);
        return false;
    }
    pid_ = pid;
    toChild_ = in[1];
    fromChild_ = out[0];
    fcntl(fromChild_, F_SETFL, fcntl(fromChild_, F_GETFL) | O_NONBLOCK);

    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string line;
    while (readLine(line, deadline)) {
        std::istringstream ls(line);
        std::string word;
        ls >> word;
        if (word == "READY") return true;
        if (word == "PTY") {
            std::size_t index;
            std::string path;
            ls >> index >> path;
            // Grows the list so a PTY line for any index can be stored, whatever order the lines
            // come in.
            if (ptys_.size() <= index) ptys_.resize(index + 1);
            ptys_[index] = path;
        } else if (word == "MODEM") {
            ls >> modem_;
        } else if (word == "TCP") {
            ls >> tcpPort_;
        } else if (word == "SYSFS") {
            ls >> sysRoot_ >> devRoot_;
        }
    }
    error_ = "the emulator did not report READY";
    // A child that never reported READY is still stopped and reaped before returning.
    stop(std::chrono::milliseconds(500));
    return false;
}

// Returns a line already buffered before touching the pipe; otherwise polls until data, end of
// file or the deadline, with the time left truncated to whole milliseconds.
bool CardEmuProcess::readLine(std::string& line, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        auto nl = buffer_.find('\n');
        if (nl != std::string::npos) {
            line = buffer_.substr(0, nl);
            buffer_.erase(0, nl + 1);
            return true;
        }
        if (fromChild_ < 0) return false;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fromChild_, POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char buf[4096];
        ssize_t n = ::read(fromChild_, buf, sizeof buf);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return false;  // the emulator went away
        buffer_.append(buf, static_cast<std::size_t>(n));
    }
}

std::vector<std::string> CardEmuProcess::command(const std::string& line, bool* ok, std::chrono::milliseconds timeout)
{
    if (ok) *ok = false;
    std::vector<std::string> out;
    // A newline would split the text into two control commands.
    if (pid_ <= 0 || toChild_ < 0 || line.find('\n') != std::string::npos) return out;
    std::string text = line + "\n";
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t n = ::write(toChild_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string reply;
    while (readLine(reply, deadline)) {
        if (reply == "OK" || reply == "END") {
            if (ok) *ok = true;
            return out;
        }
        // An "ERR ..." line ends the answer as refused; its text is kept in error_.
        if (reply.rfind("ERR", 0) == 0) {
            error_ = reply;
            return out;
        }
        out.push_back(reply);
    }
    return out;
}

std::string CardEmuProcess::get(const std::string& key)
{
    bool ok = false;
    auto lines = command("get " + key, &ok);
    // Empty both when the key is refused and when the answer has no lines.
    return ok && !lines.empty() ? lines.front() : std::string();
}

std::vector<CardEmuProcess::HistoryEntry> CardEmuProcess::history()
{
    std::vector<HistoryEntry> out;
    for (const auto& l : command("history")) {
        auto sp = l.find(' ');
        // A history line with no space is taken as a port with an empty command.
        if (sp == std::string::npos)
            out.push_back({l, {}});
        else
            out.push_back({l.substr(0, sp), l.substr(sp + 1)});
    }
    return out;
}

std::vector<std::string> CardEmuProcess::commands(const std::string& port)
{
    std::vector<std::string> out;
    for (const auto& h : history())
        if (port.empty() || h.port == port) out.push_back(h.command);
    return out;
}

bool CardEmuProcess::waitForHistory(const std::function<bool(const std::vector<HistoryEntry>&)>& done,
                                    std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
        if (done(history())) return true;
        // Also ends once the child has been stopped, since no history can come.
        if (std::chrono::steady_clock::now() >= deadline || pid_ <= 0) return false;
        std::this_thread::sleep_for(pause);
        // Pauses go 2, 4, 8, 16, 32, 64 ms, then stay at 64.
        if (pause < std::chrono::milliseconds(50)) pause *= 2;
    }
}

bool CardEmuProcess::waitForCommand(const std::string& text, const std::string& port, std::chrono::milliseconds timeout)
{
    return waitForHistory(
        [&](const std::vector<HistoryEntry>& h) {
            for (const auto& e : h)
                if ((port.empty() || e.port == port) && e.command == text) return true;
            return false;
        },
        timeout);
}

bool CardEmuProcess::waitForCommandPrefix(const std::string& prefix, const std::string& port,
                                          std::chrono::milliseconds timeout)
{
    return waitForHistory(
        [&](const std::vector<HistoryEntry>& h) {
            for (const auto& e : h)
                if ((port.empty() || e.port == port) && e.command.rfind(prefix, 0) == 0) return true;
            return false;
        },
        timeout);
}

void CardEmuProcess::stop(std::chrono::milliseconds grace)
{
    if (pid_ <= 0) return;
    if (toChild_ >= 0) {
        // Quit comes first and the pipe is then closed; either one ends the emulator.
        const char quit[] = "quit\n";
        (void)!::write(toChild_, quit, sizeof quit - 1);
        ::close(toChild_);  // end of input also ends the emulator
        toChild_ = -1;
    }
    auto deadline = std::chrono::steady_clock::now() + grace;
    int status = 0;
    bool gone = false;
    auto pause = std::chrono::milliseconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        // ECHILD means the child is already reaped, so it counts as gone.
        if (r == pid_ || (r < 0 && errno == ECHILD)) {
            gone = true;
            break;
        }
        std::this_thread::sleep_for(pause);
        // Pauses go 1, 2, 4, 8, 16, 32 ms, then stay at 32.
        if (pause < std::chrono::milliseconds(20)) pause *= 2;
    }
    // After the grace period the child is killed and then waited for without a time limit, so it
    // is always reaped.
    if (!gone) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
    if (fromChild_ >= 0) {
        ::close(fromChild_);
        fromChild_ = -1;
    }
}
