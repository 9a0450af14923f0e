// Helpers of the install tests: scratch folders, programs run with their
// output caught, the install itself, the readiness socket the program tells.
#pragma once

#include "NotifySocket.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace disttest {

namespace fs = std::filesystem;

struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    fs::path path;
};

struct Result {
    int status = -1;     // the exit status; -1 when it did not end by itself in time
    std::string output;  // stdout and stderr together
};

// Runs argv[0] (searched in PATH) without a shell. `env` adds "NAME=value"
// entries, or removes a variable given as "NAME" alone. Ended with SIGKILL
// after `bound`.
Result RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                  std::chrono::seconds bound = std::chrono::seconds(120));

bool HaveProgram(const std::string& name);
std::string ReadText(const fs::path& path);
void WriteText(const fs::path& path, const std::string& text);

// cmake --install of this build into `prefix`.
Result Install(const fs::path& prefix, const std::vector<std::string>& env = {});
// The program folder an install into `prefix` makes.
fs::path InstalledFolder(const fs::path& prefix);

// The service managers' readiness socket (NOTIFY_SOCKET).
using childtest::NotifySocket;

// Processes whose executable is `exe`.
std::vector<int> ProcessesOf(const fs::path& exe);

}  // namespace disttest
