// The real pppd's own check of a peers file: `pppd file <peers file> dryrun`
// reads /etc/ppp/options and the file, checks every option (the
// authentication rules included) and ends: 0 when pppd would dial with it.
// It runs where pppd is installed and the test runs as root (pppd is
// set-uid root and only root or the dip group may run it). The kernel here
// may have no PPP: pppd would then stop before the check, so the device
// stub stands in for /dev/ppp.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace ras::testing {

constexpr const char* kRealPppd = "/usr/sbin/pppd";

struct PppdCheck {
    bool ran = false;  // false: why in `skipped`
    std::string skipped;
    int exitCode = -1;
    std::string output;
};

inline PppdCheck RunPppdOptionCheck(const std::string& peersFile)
{
    PppdCheck r;
    if (::access(kRealPppd, X_OK) != 0) {
        r.skipped = "pppd is not installed (scripts/install-deps.sh installs ppp)";
        return r;
    }
    if (::geteuid() != 0) {
        r.skipped = "pppd's option check needs root";
        return r;
    }
    const std::string stub = std::string(KOVRA_TOOLS_DIR) + "/ppp-device-stub.so";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        r.skipped = "no pipe";
        return r;
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::string(*e).rfind("LD_PRELOAD=", 0) != 0) env.emplace_back(*e);
    env.push_back("LD_PRELOAD=" + stub);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string a0 = kRealPppd, a1 = "file", a2 = peersFile, a3 = "dryrun";
    char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, kRealPppd, &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        r.skipped = "pppd could not be started";
        return r;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.ran = true;
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// A pseudo-terminal whose other end stands for the card's modem port (pppd
// accepts only a character device that exists as the tty).
class PtyPort {
public:
    PtyPort()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ >= 0 && ::grantpt(master_) == 0 && ::unlockpt(master_) == 0)
            if (const char* name = ::ptsname(master_)) path_ = name;
    }
    ~PtyPort()
    {
        if (master_ >= 0) ::close(master_);
    }
    PtyPort(const PtyPort&) = delete;
    PtyPort& operator=(const PtyPort&) = delete;
    const std::string& Path() const { return path_; }

private:
    int master_ = -1;
    std::string path_;
};

}  // namespace ras::testing
