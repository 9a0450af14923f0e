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
#include <memory>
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

// The child's exit status as WaitExit gives it; once it has ended, pid becomes -1.
inline std::optional<int> Reap(pid_t& pid, std::chrono::milliseconds bound)
{
    const auto status = WaitExit(pid, bound);
    if (status) pid = -1;
    return status;
}

// XDG_RUNTIME_DIR pointed at a folder of the test's own (made, mode 0700)
// while the object lives: the program's sockets and locks stay apart from a
// running one's.
class PrivateRuntime {
public:
    explicit PrivateRuntime(const std::filesystem::path& dir)
    {
        std::filesystem::create_directories(dir);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
        if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = std::make_unique<std::string>(old);
        setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    }
    ~PrivateRuntime()
    {
        if (old_)
            setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    PrivateRuntime(const PrivateRuntime&) = delete;
    PrivateRuntime& operator=(const PrivateRuntime&) = delete;

private:
    std::unique_ptr<std::string> old_;
};

// Kovra's program folder `prog` beside the build's, whose program is
// `program`: the program a hard link (a program's folder is where it was
// started from), Config.ini a copy of `config`, "logs" (with "exception") a
// folder of its own, the rest links to the build's. "drivers" is left out: a
// device monitor would outlive the test.
inline void LayOutProgramFolder(const std::filesystem::path& program, const std::filesystem::path& prog,
                                const std::filesystem::path& config)
{
    namespace fs = std::filesystem;
    fs::create_directories(prog);
    for (const auto& entry : fs::directory_iterator(program.parent_path())) {
        const fs::path name = entry.path().filename();
        if (name == program.filename())
            fs::create_hard_link(entry.path(), prog / name);
        else if (name != "logs" && name != "drivers" && name != "Config.ini")
            fs::create_symlink(entry.path(), prog / name);
    }
    fs::copy_file(config, prog / "Config.ini");
    fs::create_directories(prog / "logs" / "exception");
}

}  // namespace childtest
