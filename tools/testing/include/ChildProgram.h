// What the tests that run one of the suite's programs in a child process of
// their own share: the child's environment changes, its exit and its end.
#pragma once

#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace childtest {

// In the child, before it execs: "NAME=value" sets a variable, "NAME" alone unsets it.
inline void ApplyEnvironment(const std::vector<std::string>& changes)
{
    for (const std::string& e : changes) {
        const auto eq = e.find('=');
        if (eq == std::string::npos)
            unsetenv(e.c_str());
        else
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
}

// The child's exit status (128 + the signal that ended it), or nothing while
// it still runs after `bound`.
inline std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds bound)
{
    for (const auto end = std::chrono::steady_clock::now() + bound;;
         std::this_thread::sleep_for(std::chrono::milliseconds(20))) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    }
}

// Kills the child and reaps it; pid becomes -1.
inline void Kill(pid_t& pid)
{
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
}

// An X display number that nothing serves: no socket of that number, in the
// file system or in the abstract name space, and no server's lock file.
// Empty when every number tried is taken.
inline std::string UnservedDisplay()
{
    std::ifstream in("/proc/net/unix");
    const std::string sockets((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (int n = 90; n < 200; ++n) {
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
        if (std::filesystem::exists(socket) || std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock"))
            continue;
        if (sockets.find(socket + "\n") != std::string::npos) continue;
        return ":" + std::to_string(n);
    }
    return {};
}

}  // namespace childtest
