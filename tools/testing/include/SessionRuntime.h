// The folder a login manager makes for the user's sessions, /run/user/<uid>
// (the user's, mode 0700: what XDG_RUNTIME_DIR names in a desktop session),
// in a mount name space of the test's own: the programs the test starts
// there (EnterInChild) find it as on a desktop machine, while the rest of the
// machine keeps its own /run/user. Run by a small holder process, the name
// space lives as long as the object or the last program in it. As root, a
// mount name space; otherwise a user name space too, in which the user keeps
// its own id.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>

namespace childtest {

class SessionRuntime {
public:
    SessionRuntime()
    {
        const uid_t uid = ::geteuid();
        const gid_t gid = ::getegid();
        inside_ = "/run/user/" + std::to_string(uid);
        // What the holder needs, made before it is forked (it allocates nothing).
        char uidMap[64], gidMap[64];
        std::snprintf(uidMap, sizeof uidMap, "%u %u 1\n", unsigned(uid), unsigned(uid));
        std::snprintf(gidMap, sizeof gidMap, "%u %u 1\n", unsigned(gid), unsigned(gid));
        const bool ownUsers = uid != 0;
        const std::string folder = inside_;
        int ready[2], hold[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) {
            error_ = std::string("pipe: ") + std::strerror(errno);
            return;
        }
        holder_ = ::fork();
        if (holder_ < 0) {
            error_ = std::string("fork: ") + std::strerror(errno);
            return;
        }
        if (holder_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            // One letter for the step that failed, then its errno.
            const auto fail = [&](char step) {
                const int e = errno;
                (void)!::write(ready[1], &step, 1);
                (void)!::write(ready[1], &e, sizeof e);
                ::_exit(1);
            };
            const auto put = [&](const char* file, const char* text, char step) {
                const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
                if (fd < 0 || ::write(fd, text, std::strlen(text)) < 0) fail(step);
                ::close(fd);
            };
            // Root without the right to mount (a container) tries a user name
            // space as well.
            bool users = ownUsers;
            if (::unshare(CLONE_NEWNS | (users ? CLONE_NEWUSER : 0)) != 0) {
                if (users || errno != EPERM || ::unshare(CLONE_NEWNS | CLONE_NEWUSER) != 0) fail('u');
                users = true;
            }
            if (users) {
                put("/proc/self/setgroups", "deny", 's');
                put("/proc/self/uid_map", uidMap, 'm');
                put("/proc/self/gid_map", gidMap, 'g');
            }
            // Nothing mounted here reaches the machine's own name space.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail('p');
            struct stat st {};
            if (::stat("/run/user", &st) == 0) {
                if (::mount("tmpfs", "/run/user", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) fail('t');
            } else {
                if (::mount("tmpfs", "/run", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) fail('t');
                if (::mkdir("/run/user", 0755) != 0) fail('d');
            }
            if (::mkdir(folder.c_str(), 0700) != 0 || ::chmod(folder.c_str(), 0700) != 0) fail('f');
            (void)!::write(ready[1], users ? "U" : "K", 1);
            ::close(ready[1]);
            // Until the test's end of the pipe closes.
            char c;
            while (::read(hold[0], &c, 1) != 0 && errno == EINTR) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        holdFd_ = hold[1];
        char step = 0;
        int e = 0;
        ssize_t n;
        while ((n = ::read(ready[0], &step, 1)) < 0 && errno == EINTR) {
        }
        const bool done = n == 1 && (step == 'K' || step == 'U');
        if (n == 1 && !done) (void)!::read(ready[0], &e, sizeof e);
        ::close(ready[0]);
        if (!done) {
            error_ = std::string("no name space of the test's own (step ") + (n == 1 ? step : '?') +
                     "): " + std::strerror(e);
            return;
        }
        const std::string proc = "/proc/" + std::to_string(holder_) + "/ns/";
        if (step == 'U') userNs_ = ::open((proc + "user").c_str(), O_RDONLY | O_CLOEXEC);
        mountNs_ = ::open((proc + "mnt").c_str(), O_RDONLY | O_CLOEXEC);
        if (mountNs_ < 0 || (step == 'U' && userNs_ < 0)) {
            error_ = "cannot open the name space: " + std::string(std::strerror(errno));
            return;
        }
        outside_ = "/proc/" + std::to_string(holder_) + "/root" + inside_;
    }

    ~SessionRuntime()
    {
        for (int fd : {userNs_, mountNs_, holdFd_})
            if (fd >= 0) ::close(fd);
        if (holder_ > 0) ::waitpid(holder_, nullptr, 0);
    }
    SessionRuntime(const SessionRuntime&) = delete;
    SessionRuntime& operator=(const SessionRuntime&) = delete;

    bool ok() const { return !outside_.empty(); }
    const std::string& error() const { return error_; }
    // The folder as the programs in the name space see it: /run/user/<uid>.
    const std::string& Inside() const { return inside_; }
    // The same folder as the test reaches it from outside.
    const std::string& Outside() const { return outside_; }

    // In a child process after fork, before exec: joins the name space. Its
    // current folder is then the root: change it afterwards.
    bool EnterInChild() const
    {
        if (userNs_ >= 0 && ::setns(userNs_, CLONE_NEWUSER) != 0) return false;
        return mountNs_ >= 0 && ::setns(mountNs_, CLONE_NEWNS) == 0;
    }

    // Runs `fn` in a child process in the name space; what it returns, or
    // nothing when the child could not run it.
    std::optional<std::string> RunInside(const std::function<std::string()>& fn) const
    {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(out[0]);
            if (!EnterInChild()) ::_exit(1);
            const std::string text = fn();
            (void)!::write(out[1], text.data(), text.size());
            ::_exit(0);
        }
        ::close(out[1]);
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = ::read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0) text.append(buf, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return std::nullopt;
        return text;
    }

private:
    pid_t holder_ = -1;
    int holdFd_ = -1, userNs_ = -1, mountNs_ = -1;
    std::string inside_, outside_, error_;
};

}  // namespace childtest
