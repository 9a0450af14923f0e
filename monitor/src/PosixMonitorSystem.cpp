/*
 * Implements the monitor's process and drive operations on Linux: it lists processes from /proc,
 * signals them, starts helpers in their own process group, polls or reaps them, and ejects a CD
 * drive. Start, Poll and Kill work on one child together: Start returns its pid, Poll reaps it
 * without blocking, and Kill signals its whole group and then reaps it. StartDetached hands the
 * pid to a detached thread that waits for it, so the caller never reaps it. Eject unmounts before
 * ejecting and falls back to the mount helpers when the direct unmount fails.
 */
#include "MonitorSystem.h"

#include "KmLog.h"
#include "Spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace monitor {

namespace {

// Returns the child's pid, or -1 after logging the errno text when the spawn fails; searchPath is
// passed through to the spawn options unchanged.
pid_t SpawnIn(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
              bool searchPath)
{
    kovra::sys::SpawnOptions options;
    options.searchPath = searchPath;
    options.folder = folder;
    // Its own process group, so that a helper's children end with it.
    options.ownGroup = true;
    const kovra::sys::SpawnResult started = kovra::sys::SpawnWith(program, args, options);
    if (!started.ok()) {
        MonitorTrace("cannot start %s: %s", program.c_str(), std::strerror(started.error));
        return -1;
    }
    return started.pid;
}

// Polls every 50 ms while waited is at most ms, and returns true only for a normal exit with
// status 0. With ms 5000 that is 101 polls and about 5 s of sleep. Past the limit the child is
// killed and reaped, so it never stays a zombie.
bool WaitBounded(pid_t pid, int ms)
{
    for (int waited = 0; waited <= ms; waited += 50) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        // EINTR only moves on to the next round; any other error, such as ECHILD, counts as
        // failure.
        if (r < 0 && errno != EINTR) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return false;
}

}  // namespace

std::vector<ProcessInfo> PosixMonitorSystem::Processes()
{
    std::vector<ProcessInfo> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        const char* n = e->d_name;
        // A process folder's name is a pid, which never starts with 0, so entries such as self are
        // skipped.
        if (*n < '1' || *n > '9') continue;
        char link[64];
        std::snprintf(link, sizeof link, "/proc/%s/exe", n);
        char target[4096];
        // One byte is kept for the terminator because readlink writes none. Processes whose exe
        // link cannot be read, such as kernel threads or those of other users, are skipped.
        ssize_t len = readlink(link, target, sizeof target - 1);
        if (len <= 0) continue;
        target[len] = '\0';
        out.push_back({static_cast<pid_t>(std::atoi(n)), target});
    }
    closedir(d);
    return out;
}

bool PosixMonitorSystem::Terminate(pid_t pid) { return pid > 0 && kill(pid, SIGTERM) == 0; }

bool PosixMonitorSystem::Eject(const std::string& devNode, const std::string& mountPoint)
{
    int fd = open(devNode.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // Only a drive that reports a disc as ready is touched. An empty or open tray returns false
    // without any unmount.
    int status = ioctl(fd, CDROM_DRIVE_STATUS, CDSL_CURRENT);
    if (status != CDS_DISC_OK) {
        close(fd);
        return false;
    }
    // EINVAL means the path is not a mount point, so there is nothing to release.
    if (umount2(mountPoint.c_str(), 0) != 0 && errno != EINVAL) {
        // A user's mount is released by the mount helpers.
        pid_t pid = SpawnIn("umount", {"--", mountPoint}, "/", true);
        if (pid <= 0 || !WaitBounded(pid, 5000)) {
            pid = SpawnIn("udisksctl", {"unmount", "--no-user-interaction", "--block-device", devNode}, "/", true);
            if (pid > 0) WaitBounded(pid, 5000);
        }
    }
    // The eject is tried even when both helpers failed, and the ioctl result alone decides the
    // return value.
    bool ok = ioctl(fd, CDROMEJECT, 0) == 0;
    close(fd);
    return ok;
}

pid_t PosixMonitorSystem::Start(const std::string& program, const std::vector<std::string>& args,
                                const std::string& folder)
{
    return SpawnIn(program, args, folder, false);
}

std::optional<int> PosixMonitorSystem::Poll(pid_t pid)
{
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    // A signalled child maps to 128 plus the signal number, as shells report it; SIGKILL (9) gives
    // 137.
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (r < 0) return -1;  // not ours any more: counts as ended, its status unknown
    return std::nullopt;
}

void PosixMonitorSystem::Kill(pid_t pid)
{
    if (pid <= 0) return;
    // The negative pid reaches the process group that SpawnIn created, so the helper's own
    // children die too. The plain kill covers a child whose group is gone. The child is then
    // reaped, retrying on EINTR.
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool PosixMonitorSystem::StartDetached(const std::string& program, const std::vector<std::string>& args,
                                       const std::string& folder)
{
    pid_t pid = SpawnIn(program, args, folder, false);
    if (pid <= 0) return false;
    // The thread blocks in waitpid until the child ends, so it is reaped without the caller. The
    // pid is captured by value because the thread outlives this call.
    std::thread([pid] {
        pthread_setname_np(pthread_self(), "kmon-reaper");
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace monitor
