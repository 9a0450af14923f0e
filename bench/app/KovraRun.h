// Running the main program Kovra for a benchmark: a program folder of its own,
// started as a child with its output in a file, told apart by the states it sends
// to the readiness socket, and measured through /proc.
#pragma once

#include "NotifySocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kovrarun {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline int EnvInt(const char* name, int fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? std::max(1, std::atoi(v)) : fallback;
}

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Child {
    pid_t pid = -1;
    std::string log;
};

// Output goes to a file, so that a program that traces is never held by a full pipe.
inline Child Start(const std::string& program, const std::vector<std::string>& args, const std::string& runtime,
                   const std::string& log, const std::vector<std::pair<std::string, std::string>>& env)
{
    fs::remove(log);
    pid_t pid = fork();
    if (pid == 0) {
        FILE* f = std::freopen(log.c_str(), "w", stdout);
        (void)f;
        dup2(1, 2);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("LANG", "C", 1);
        for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
        const std::string folder = fs::path(program).parent_path();
        if (chdir(folder.c_str()) != 0) _exit(126);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    return {pid, log};
}

// Kovra tells its start-up states by the service managers' readiness
// protocol (NOTIFY_SOCKET): no trace needs to be on, so the idle figures are
// those of a user's program.
using childtest::NotifySocket;

inline long StatusKiB(pid_t pid, const char* file, const char* field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    long total = 0;
    while (std::getline(in, line)) {
        if (line.rfind(field, 0) == 0) total += std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
    }
    return total;
}

// Time the main thread has run, in nanoseconds (schedstat: finer than the
// clock ticks of stat).
inline long long MainThreadNs(pid_t pid)
{
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/schedstat");
    return std::atoll(stat.c_str());
}

inline void Stop(Child& child)
{
    kill(child.pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 1000 && waitpid(child.pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(10ms);
    if (waitpid(child.pid, &status, WNOHANG) == 0) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
    }
}

// SIGTERM to every process whose command line starts with `program`.
inline void EndProgramsStartedAs(const std::string& program)
{
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(entry.path() / "cmdline");
        std::string argv0;
        if (std::getline(in, argv0, '\0') && argv0 == program) kill(std::stoi(pid), SIGTERM);
    }
}

inline std::string PrivateFolder(const std::string& name)
{
    std::string folder = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    return folder;
}

// A program folder of its own: the program is a hard link (its folder is
// where it was started from), the rest is the build's.
inline std::string KovraFolder()
{
    std::string folder = PrivateFolder("kovra-bench-program");
    const fs::path program = fs::path(KOVRA_PROGRAM_DIR) / "Kovra";
    for (const auto& entry : fs::directory_iterator(KOVRA_PROGRAM_DIR)) {
        const fs::path name = entry.path().filename();
        if (name == "Kovra")
            fs::copy_file(entry.path(), folder / name);
        else if (name == "Config.ini")
            fs::copy_file(entry.path(), folder / name);
        else if (name != "logs")
            fs::create_symlink(entry.path(), folder / name);
    }
    fs::create_directories(folder + "/logs/exception");
    return folder;
}

inline double Median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}
}  // namespace kovrarun
