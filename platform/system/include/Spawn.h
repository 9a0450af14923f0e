// Starting helper programs without a shell, and opening files with the desktop.
#pragma once

#include <sys/types.h>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra::sys {

struct SpawnResult {
    pid_t pid = -1;
    int error = 0;  // errno when the start failed
    bool ok() const { return pid > 0; }
};

// How a child is started beyond its program and arguments.
struct SpawnOptions {
    bool searchPath = false;  // a program name is looked up in PATH
    std::string folder;       // working folder of the child; empty: the caller's
    bool ownGroup = false;    // a process group of its own (its children end with it)
    // Set: the child's standard output and error go to this descriptor and its
    // standard input comes from /dev/null; -1: all three are the caller's.
    int outputFd = -1;
    // With outputFd set, where standard error goes instead: a descriptor of
    // its own, or kCallersError to keep the caller's.
    static constexpr int kWithOutput = -1;
    static constexpr int kCallersError = -2;
    int errorFd = kWithOutput;
};

// The one way the suite starts a program: posix_spawn with the arguments as
// given (no shell ever interprets them), default signal handling and an
// empty signal mask, and what the options ask for. error holds the reason
// when the start failed (a missing program, folder or permission).
SpawnResult SpawnWith(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options);

// Tests: called on the starting thread after every start that succeeded,
// with the program and the child's pid, before the start returns to its
// caller (the child already runs): a thread slow to come back from
// posix_spawn, as on a loaded machine, made to order. Empty: none.
using SpawnedHook = std::function<void(const std::string& program, pid_t pid)>;
void SetSpawnedHookForTests(SpawnedHook hook);

// Starts `program` (an absolute path, or a name looked up in PATH when
// searchPath is set) with the arguments that follow argv[0], through
// posix_spawn: no shell ever interprets them. The child gets default signal
// handling and an empty signal mask. The caller must reap the child with
// WaitForExit, or use SpawnDetached.
SpawnResult Spawn(const std::string& program, const std::vector<std::string>& args, bool searchPath = false);

// As Spawn; a small thread reaps the child when it ends, so no zombie stays,
// and then calls onExit (when given) with its wait status, on that thread.
SpawnResult SpawnDetached(const std::string& program, const std::vector<std::string>& args, bool searchPath = false,
                          std::function<void(int status)> onExit = {});

// Resolves a relative path inside the program folder. Refused (nullopt): empty,
// absolute, or a path with a "." or ".." component.
std::optional<std::string> ProgramFolderPath(const std::string& relative);

// Starts a helper from the program folder (e.g. "drivers/KovraMonitor"), detached.
// A helper that is missing or not executable gives ENOENT / EACCES.
SpawnResult SpawnHelper(const std::string& relative, const std::vector<std::string>& args = {});

// Waits for a child started with Spawn: its exit status (as from waitpid), or
// nullopt when the time ran out (the child is left running).
std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds timeout);

// Opens a file with the desktop's handler (xdg-open). Returns false, with a
// reason in *error, when the file does not exist or no handler could be
// started. The handler runs detached; the call does not wait for it. When it
// later ends without success (no browser or other program for the file, or
// that program failed), onFailure gets the reason on the reaping thread.
bool OpenWithDesktop(const std::string& path, std::string* error = nullptr,
                     std::function<void(const std::string& reason)> onFailure = {});

}  // namespace kovra::sys
