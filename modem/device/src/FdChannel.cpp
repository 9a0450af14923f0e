#include "FdChannel.h"
#include <pthread.h>

#include "OSFactory.h"
#include "ReaderTimerService.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>

#include <string>
#include <thread>

FdChannel::FdChannel(Kind kind) : m_kind(kind), m_timers(ReaderTimerService::create()) {}

std::unique_ptr<ReaderTimer> FdChannel::createTimer(std::function<void()> onExpiry)
{
    return m_timers->createTimer(std::move(onExpiry));
}

namespace {
// The channel whose reader pass runs on this thread (none outside passes).
thread_local const FdChannel* t_passOf = nullptr;
}  // namespace

FdChannel::~FdChannel()
{
    shutdown();
    m_passes->alive.store(false);
    // A pass still finishing on a detached reader thread (the channel was closed from
    // its own reader) is waited for; the pass this destructor may run in is not.
    const int own = t_passOf == this ? 1 : 0;
    for (int spins = 0; m_passes->inPass.load() > own; ++spins) {
        if (spins < 1000)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void FdChannel::runPass(const std::shared_ptr<PassState>& passes)
{
    passes->inPass.fetch_add(1);
    // The thread that runs a pass reads this port (named after that job, once).
    static thread_local bool named = false;
    if (!named) {
        pthread_setname_np(pthread_self(), "kovra-portread");
        named = true;
    }
    if (passes->alive.load()) {
        const FdChannel* outer = t_passOf;
        t_passOf = this;
        readerPass(*passes);
        t_passOf = outer;
    }
    passes->inPass.fetch_sub(1);
}

bool FdChannel::attach(int fd)
{
    int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return false;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    std::unique_lock lock(m_lifetime);
    m_fd.store(fd);
    m_wake.store(wake);
    m_closing.store(false);
    m_ended.store(false);
    return true;
}

void FdChannel::startReader(std::function<bool()> onReadable, std::function<void()> onEnded)
{
    m_onReadable = std::move(onReadable);
    m_onEnded = std::move(onEnded);
    std::lock_guard guard(m_readerMutex);
    std::shared_ptr<PassState> passes = m_passes;
    m_reader.reset(OSFactory::defaultFactory()->createTimer([this, passes](void*) { runPass(passes); }, nullptr, true));
    if (m_reader) {
        m_timers->setReaderRunning(true);
        m_reader->start(0);
    }
}

void FdChannel::setQuietWork(std::function<bool()> hasWork, std::function<void()> work, int quietMs)
{
    m_quietHasWork = std::move(hasWork);
    m_quietWork = std::move(work);
    m_quietMs = quietMs < 0 ? 0 : quietMs;
}

void FdChannel::readerPass(const PassState& passes)
{
    bool readable = false;
    bool timerDue = false;
    bool stopReader = false;
    {
        std::shared_lock lock(m_lifetime);
        if (m_closing.load() || m_fd.load() < 0) return;  // shutdown in progress: it stops the reader
        if (m_ended.load()) {
            stopReader = true;
        } else {
            const int timerFd = m_timers->descriptor();
            pollfd fds[3] = {{m_fd.load(), POLLIN, 0}, {m_wake.load(), POLLIN, 0}, {timerFd, POLLIN, 0}};
            const nfds_t count = timerFd >= 0 ? 3 : 2;
            // A timer descriptor armed for nothing is disarmed when the line has gone quiet.
            const bool idleTimer = m_timers->armedIdle();
            const bool quietWait = idleTimer || (m_quietHasWork && m_quietHasWork());
            int rc;
            do {
                rc = ::poll(fds, count, quietWait ? m_quietMs : -1);
            } while (rc < 0 && errno == EINTR);
            if (rc < 0 || (fds[1].revents & POLLIN) || m_closing.load()) return;
            if (rc == 0) {
                // The line went quiet.
                quietWork(std::chrono::steady_clock::now());
                return;
            }
            readable = (fds[0].revents & POLLIN) != 0;
            timerDue = count == 3 && (fds[2].revents & POLLIN) != 0;
            // A hang-up or error with nothing left to read ends the reader; polling on
            // would return at once, again and again.
            if (!readable && (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL))) stopReader = true;
        }
    }
    if (!stopReader && readable && m_onReadable && !m_onReadable()) stopReader = true;
    if (timerDue && passes.alive.load()) m_timers->runDue();
    if (!passes.alive.load()) return;  // the channel went away inside the slot
    if (stopReader || m_ended.load()) {
        // End of stream or a failure: the reader ends instead of spinning on it.
        quietWork(std::chrono::steady_clock::now());
        m_ended.store(true);
        if (m_onEnded) {
            m_onEnded();
            if (!passes.alive.load()) return;  // the channel went away inside the slot
        }
        // The countdowns go on without the reader.
        m_timers->setReaderRunning(false);
        std::lock_guard guard(m_readerMutex);
        if (m_reader) m_reader->stop();
        return;
    }
    quietWorkIfIdle();
}

void FdChannel::quietWork(std::chrono::steady_clock::time_point now)
{
    if (m_quietWork && m_quietHasWork && m_quietHasWork()) m_quietWork();
    m_timers->disarmIfIdle();
    m_lastQuietWork = now;
}

void FdChannel::quietWorkIfIdle()
{
    // A command outstanding: the read that completes its answer comes later.
    if (m_timers->counting()) return;
    // A busy line (a caller that queues each command once the answer before it came,
    // a flood of reports) has the work done once per quiet period, not per read.
    const auto now = std::chrono::steady_clock::now();
    if (now - m_lastQuietWork < std::chrono::milliseconds(m_quietMs)) return;
    if (!m_timers->armedIdle() && !(m_quietHasWork && m_quietHasWork())) return;
    quietWork(now);
}

void FdChannel::shutdown()
{
    {
        std::shared_lock lock(m_lifetime);
        m_closing.store(true);
        int wake = m_wake.load();
        if (wake >= 0) {
            std::uint64_t one = 1;
            ssize_t ignored = ::write(wake, &one, sizeof(one));
            (void)ignored;
        }
    }
    std::unique_ptr<OSTimer> reader;
    {
        std::lock_guard guard(m_readerMutex);
        reader = std::move(m_reader);
    }
    if (reader) {
        reader->stop();
        reader.reset();  // joins the reader unless this is the reader itself
    }
    m_timers->setReaderRunning(false);
    std::unique_lock lock(m_lifetime);
    int fd = m_fd.exchange(-1);
    int wake = m_wake.exchange(-1);
    if (fd >= 0) ::close(fd);
    if (wake >= 0) ::close(wake);
}

int FdChannel::readSome(char* buffer, int max)
{
    if (max <= 0) return 0;
    std::shared_lock lock(m_lifetime);
    int fd = m_fd.load();
    if (fd < 0 || m_closing.load()) return -1;
    for (;;) {
        ssize_t n = m_kind == Kind::Socket ? ::recv(fd, buffer, static_cast<size_t>(max), MSG_DONTWAIT)
                                           : ::read(fd, buffer, static_cast<size_t>(max));
        if (n > 0) return static_cast<int>(n);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (n == 0 && m_kind == Kind::Tty) {
            // A tty reads 0 only after a hang-up; anything else is "nothing now".
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) >= 0 && !(p.revents & (POLLHUP | POLLERR | POLLNVAL))) return 0;
        }
        m_ended.store(true);  // end of stream (peer closed, hang-up) or a failure
        return -1;
    }
}

int FdChannel::writeAll(const char* data, int length, int writeBoundMs)
{
    if (length <= 0) return length == 0 ? 0 : -1;
    std::shared_lock lock(m_lifetime);
    int fd = m_fd.load();
    if (fd < 0 || m_closing.load() || m_ended.load()) return -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(writeBoundMs);
    int sent = 0;
    while (sent < length) {
        ssize_t n = m_kind == Kind::Socket
                        ? ::send(fd, data + sent, static_cast<size_t>(length - sent), MSG_NOSIGNAL | MSG_DONTWAIT)
                        : ::write(fd, data + sent, static_cast<size_t>(length - sent));
        if (n > 0) {
            sent += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd fds[2] = {{fd, POLLOUT, 0}, {m_wake.load(), POLLIN, 0}};
            int rc = ::poll(fds, 2, static_cast<int>(left.count()));
            if (rc < 0 && errno == EINTR) continue;
            if (rc <= 0 || (fds[1].revents & POLLIN) || m_closing.load()) break;
            if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                m_ended.store(true);
                break;
            }
            continue;
        }
        if (n < 0 && (errno == EPIPE || errno == ECONNRESET || errno == EIO || errno == ENXIO)) m_ended.store(true);
        break;
    }
    return sent > 0 ? sent : -1;
}

bool FdChannel::waitReadable(int ms)
{
    std::shared_lock lock(m_lifetime);
    int fd = m_fd.load();
    if (fd < 0 || m_closing.load() || m_ended.load()) return false;
    pollfd fds[2] = {{fd, POLLIN, 0}, {m_wake.load(), POLLIN, 0}};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
    for (;;) {
        int timeout = -1;
        if (ms >= 0) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            timeout = left.count() < 0 ? 0 : static_cast<int>(left.count());
        }
        int rc = ::poll(fds, 2, timeout);
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0 || (fds[1].revents & POLLIN)) return false;
        return (fds[0].revents & POLLIN) != 0;
    }
}

long long FdChannel::pending() const
{
    std::shared_lock lock(m_lifetime);
    int fd = m_fd.load();
    if (fd < 0 || m_closing.load()) return 0;
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) < 0) return 0;
    return count;
}

unsigned long tickCountMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long>(ts.tv_sec) * 1000UL + static_cast<unsigned long>(ts.tv_nsec / 1000000);
}

std::string runningProgramFolder()
{
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) return ".";
    std::string exe(path, static_cast<std::size_t>(n));
    std::size_t slash = exe.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return exe.substr(0, slash);
}
