/*
 * Watches one folder with inotify on a thread of its own and calls a callback when a file whose
 * name passes a filter is created, written, moved or deleted there, or when the folder itself
 * goes. Start opens the inotify descriptor and an eventfd, then starts the thread. Stop writes to
 * the eventfd to wake that thread, joins it and closes both descriptors. The callback runs on the
 * watch thread, at most once for each batch of events read.
 */
#include "RunFolderWatch.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>
#include <cerrno>
#include <climits>

namespace ras {

bool IsLinkPidFileName(const std::string& name)
{
    // At least one character must lie between "ppp-" and ".pid": "ppp-.pid" (8 characters) is
    // refused, and "ppp-0.pid" is accepted.
    return name.size() > 8 && name.compare(0, 4, "ppp-") == 0 && name.compare(name.size() - 4, 4, ".pid") == 0;
}

RunFolderWatch::~RunFolderWatch() { Stop(); }

bool RunFolderWatch::Start(const std::string& runDir, std::function<void()> onChange)
{
    return Start(runDir, std::move(onChange), IsLinkPidFileName);
}

bool RunFolderWatch::Start(const std::string& runDir, std::function<void()> onChange,
                           std::function<bool(const std::string&)> names)
{
    // A second Start while the thread runs is refused, and the first watch keeps going.
    if (thread_.joinable()) return false;
    inotify_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (inotify_ < 0) return false;
    const uint32_t mask = IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF |
                          IN_MOVE_SELF | IN_ONLYDIR;
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // On either failure both descriptors are closed and set to -1, so a later Stop closes nothing
    // twice.
    if (wake_ < 0 || ::inotify_add_watch(inotify_, runDir.c_str(), mask) < 0) {
        ::close(inotify_);
        inotify_ = -1;
        if (wake_ >= 0) ::close(wake_);
        wake_ = -1;
        return false;
    }
    thread_ = std::thread([this, onChange = std::move(onChange), names = std::move(names)] { Main(onChange, names); });
    return true;
}

void RunFolderWatch::Stop()
{
    if (thread_.joinable()) {
        const uint64_t one = 1;
        ssize_t r = ::write(wake_, &one, sizeof one);
        (void)r;
        thread_.join();
    }
    if (inotify_ >= 0) ::close(inotify_);
    if (wake_ >= 0) ::close(wake_);
    inotify_ = wake_ = -1;
}

void RunFolderWatch::Main(std::function<void()> onChange, std::function<bool(const std::string&)> names)
{
    pthread_setname_np(pthread_self(), "WE_RunWatch");
    alignas(inotify_event) char buf[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        pollfd fds[2] = {{wake_, POLLIN, 0}, {inotify_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The wake descriptor is checked first, so a pending Stop ends the thread before any
        // queued events are read.
        if (fds[0].revents) return;
        bool changed = false;
        bool gone = false;
        // Reading goes on until the non-blocking descriptor is empty, so a burst of events gives a
        // single callback.
        for (;;) {
            ssize_t n = ::read(inotify_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (char* p = buf; p < buf + n;) {
                auto* ev = reinterpret_cast<inotify_event*>(p);
                if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))
                    gone = true;
                else if (ev->mask & IN_Q_OVERFLOW)
                    changed = true;
                else if (ev->len > 0 && names && names(ev->name))
                    changed = true;
                p += sizeof(inotify_event) + ev->len;
            }
        }
        if ((changed || gone) && onChange) onChange();
        if (gone) return;  // the folder itself went away: nothing more will come
    }
}

}  // namespace ras
