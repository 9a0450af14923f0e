/*
 * Starts programs with posix_spawn and gives each child an empty signal mask, with every signal
 * whose action can change set back to default. Options cover a working folder, a new process group
 * and redirected output. SpawnWith does the work. Spawn, SpawnDetached and SpawnHelper build on
 * it, and the last two leave the child to a detached thread that reaps it and may call an exit
 * callback. A test hook, guarded by a mutex, sees each program and pid started. WaitForExit polls
 * a child, and OpenWithDesktop passes a path to xdg-open.
 */
#include "Spawn.h"

#include "SystemPaths.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace kovra::sys {
namespace {

// Guards g_spawnedHook, which tests may replace while other threads are spawning.
std::mutex g_hookMutex;
SpawnedHook g_spawnedHook;

}  // namespace

void SetSpawnedHookForTests(SpawnedHook hook)
{
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_spawnedHook = std::move(hook);
}

// On failure result.error holds an errno value and pid is left unset. posix_spawn reports its
// error through its return value, not through errno.
SpawnResult SpawnWith(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options)
{
    SpawnResult result;
    if (program.empty()) {
        result.error = ENOENT;
        return result;
    }
    // argv points into program and args, so both must outlive the spawn call; argv[0] is the
    // program exactly as given.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());
    // Stdin becomes /dev/null only when output is redirected. Stderr then follows output with
    // kWithOutput, goes to errorFd when that is set, and is otherwise inherited.
    if (options.outputFd >= 0) {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, options.outputFd, 1);
        if (options.errorFd == SpawnOptions::kWithOutput)
            posix_spawn_file_actions_adddup2(&actions, options.outputFd, 2);
        else if (options.errorFd >= 0)
            posix_spawn_file_actions_adddup2(&actions, options.errorFd, 2);
    }

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    // SIGKILL and SIGSTOP cannot have their action changed, so they are taken out of the set.
    // Every other signal the parent ignores goes back to its default in the child.
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.ownGroup) {
        // Process group 0 makes the child lead a new group whose id is its own pid.
        posix_spawnattr_setpgroup(&attr, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    }
    posix_spawnattr_setflags(&attr, flags);

    pid_t pid = -1;
    int rc = options.searchPath ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ)
                                : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        result.error = rc;
        return result;
    }
    result.pid = pid;
    // The hook is copied under the lock and called outside it, so a hook that spawns or resets the
    // hook cannot deadlock.
    SpawnedHook hook;
    {
        std::lock_guard<std::mutex> lock(g_hookMutex);
        hook = g_spawnedHook;
    }
    if (hook) hook(program, pid);
    return result;
}

SpawnResult Spawn(const std::string& program, const std::vector<std::string>& args, bool searchPath)
{
    SpawnOptions options;
    options.searchPath = searchPath;
    return SpawnWith(program, args, options);
}

SpawnResult SpawnDetached(const std::string& program, const std::vector<std::string>& args, bool searchPath,
                          std::function<void(int status)> onExit)
{
    SpawnResult result = Spawn(program, args, searchPath);
    if (result.ok()) {
        pid_t pid = result.pid;
        // Waits for the child so that it leaves no zombie, for as long as it
        // runs (the device monitor outlives the program).
        std::thread([pid, onExit = std::move(onExit)] {
            pthread_setname_np(pthread_self(), "kovra-reaper");
            int status = 0;
            pid_t rc;
            // Only EINTR is retried; any other waitpid failure ends the thread without calling
            // onExit.
            while ((rc = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
            }
            if (rc == pid && onExit) onExit(status);
        }).detach();
    }
    return result;
}

// Accepts only a relative path made of plain names and joins it to the executable's folder.
// "tools/helper" passes, as does a trailing slash, while "/x", "./x", "a/../b" and "a//b" are
// refused.
std::optional<std::string> ProgramFolderPath(const std::string& relative)
{
    if (relative.empty() || relative.front() == '/') return std::nullopt;
    size_t start = 0;
    while (start <= relative.size()) {
        size_t end = relative.find('/', start);
        if (end == std::string::npos) end = relative.size();
        std::string part = relative.substr(start, end - start);
        // An empty part counts as an error only between two slashes; at the very end it comes from
        // a trailing slash.
        if (part == "." || part == ".." || (part.empty() && end != relative.size())) return std::nullopt;
        if (end == relative.size()) break;
        start = end + 1;
    }
    std::string folder = ProgramFolder();
    if (folder.empty()) return std::nullopt;
    return JoinPath(folder, relative);
}

SpawnResult SpawnHelper(const std::string& relative, const std::vector<std::string>& args)
{
    SpawnResult result;
    auto path = ProgramFolderPath(relative);
    if (!path) {
        result.error = EINVAL;
        return result;
    }
    struct stat st {};
    // stat follows links, so a link in the program folder that leads to an executable file is
    // accepted.
    if (stat(path->c_str(), &st) != 0) {
        result.error = errno;
        return result;
    }
    // A target that exists but is not a regular executable file gives EACCES rather than a system
    // error.
    if (!S_ISREG(st.st_mode) || access(path->c_str(), X_OK) != 0) {
        result.error = EACCES;
        return result;
    }
    return SpawnDetached(*path, args, false);
}

// Returns the raw wait status, or nothing on timeout or on a waitpid error other than EINTR. The
// sleep between polls runs 1, 2, 4 … 32 and then stays at 64 ms. A zero timeout still polls once.
std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int status = 0;
        pid_t rc = waitpid(pid, &status, WNOHANG);
        // waitpid returns 0 while the child is still running.
        if (rc == pid) return status;
        if (rc < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(pause);
        if (pause < std::chrono::milliseconds(50)) pause *= 2;
    }
}

// Only the path's existence is checked here. A true result means xdg-open started; its later
// failures arrive only through onFailure, called on the reaper thread.
bool OpenWithDesktop(const std::string& path, std::string* error, std::function<void(const std::string&)> onFailure)
{
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        if (error) *error = "no such file: " + path;
        return false;
    }
    // An argument that starts with "-" would read as an option.
    std::string argument = path.front() == '-' ? "./" + path : path;
    std::function<void(int)> onExit;
    if (onFailure) {
        // xdg-open's exit codes: 1 bad arguments, 2 no such file, 3 no tool
        // to open it with, 4 the tool failed.
        onExit = [onFailure = std::move(onFailure)](int status) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
            // -1 stands for a child ended by a signal, which falls through to the last message.
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            onFailure(code == 3   ? "no program to open it with (xdg-open: 3)"
                      : code == 4 ? "the program to open it with failed (xdg-open: 4)"
                      : code >= 0 ? "xdg-open ended with " + std::to_string(code)
                                  : std::string("xdg-open was ended by a signal"));
        };
    }
    SpawnResult r = SpawnDetached("xdg-open", {argument}, true, std::move(onExit));
    if (!r.ok()) {
        if (error) *error = std::string("cannot start the desktop's handler (xdg-open): ") + std::strerror(r.error);
        return false;
    }
    return true;
}

}  // namespace kovra::sys
