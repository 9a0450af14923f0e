/*
 * Provides the install tests' support routines: a scratch folder that deletes itself, program runs
 * with caught output and a time bound, a PATH lookup, whole-file reads and writes, the cmake
 * install of the build, and a lookup of processes by executable. RunProgram is the core that
 * Install and the tests go through. Its Result keeps status -1 when the pipe or fork fails or the
 * child does not exit by itself within the bound.
 */
#include "DistTestSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace disttest {

TempDir::TempDir()
{
    std::string pattern = (fs::temp_directory_path() / "kovra-dist.XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place; on failure `path` stays empty, which the tests check
    // before use.
    if (::mkdtemp(pattern.data())) path = pattern;
}

TempDir::~TempDir()
{
    std::error_code ec;
    // The error_code overload reports a failed removal instead of throwing it out of the
    // destructor.
    if (!path.empty()) fs::remove_all(path, ec);
}

Result RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::chrono::seconds bound)
{
    Result r;
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the executed program, while the dup2 copies on 1 and 2
    // lose that flag and survive exec.
    if (argv.empty() || ::pipe2(out, O_CLOEXEC) != 0) return r;
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out[0]);
        ::close(out[1]);
        return r;
    }
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        // Standard input reads /dev/null, so a program waiting for input sees end of file at once.
        int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        // An entry without "=" names a variable to remove, such as "LD_LIBRARY_PATH" for ldd.
        for (const auto& e : env) {
            auto eq = e.find('=');
            if (eq == std::string::npos)
                ::unsetenv(e.c_str());
            else
                ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        // Reached only when exec fails; 127 is the shell's code for a command that cannot run, and
        // _exit skips the exit handlers copied from the parent.
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(out[1]);
    // With the parent's write end closed, read returns 0 once every holder of the pipe has closed
    // it, and the deadline bounds reading and waiting together.
    const auto end = std::chrono::steady_clock::now() + bound;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd p{out[0], POLLIN, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        // An interrupted poll and a timeout both loop back, so the deadline is checked again
        // before the next wait.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) continue;
        ssize_t got = ::read(out[0], buf, sizeof buf);
        // End of file or a read error ends reading.
        if (got <= 0) break;
        r.output.append(buf, static_cast<size_t>(got));
    }
    ::close(out[0]);
    int status = 0;
    // A program that closed its output but goes on is still bound.
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return r;
        }
        ::usleep(10000);
    }
    // A child ended by a signal, including the SIGKILL above, leaves status at -1.
    if (WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

bool HaveProgram(const std::string& name)
{
    const char* path = std::getenv("PATH");
    // When PATH is unset, the search falls back to "/usr/bin:/bin"; empty entries are skipped
    // below.
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

std::string ReadText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    // Missing parent folders are made first, and any earlier content is truncated.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

Result Install(const fs::path& prefix, const std::vector<std::string>& env)
{
    return RunProgram({KOVRA_CMAKE_COMMAND, "--install", KOVRA_BINARY_DIR, "--prefix", prefix.string()}, env);
}

fs::path InstalledFolder(const fs::path& prefix) { return prefix / KOVRA_INSTALL_DIR; }

std::vector<int> ProcessesOf(const fs::path& exe)
{
    std::vector<int> pids;
    std::error_code ec;
    // The target is compared with each /proc/<pid>/exe link, so a link that cannot be read is
    // skipped, as are non-numeric /proc entries.
    const fs::path want = fs::weakly_canonical(exe, ec);
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code readEc;
        fs::path target = fs::read_symlink(e.path() / "exe", readEc);
        if (!readEc && target == want) pids.push_back(std::stoi(name));
    }
    return pids;
}

}  // namespace disttest
