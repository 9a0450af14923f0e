#include "PppCall.h"

#include "PppLinks.h"
#include "PppLog.h"
#include "PppPeers.h"
#include "RasStates.h"
#include "SpawnPipe.h"

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace ras {
namespace {

constexpr std::size_t kMaxLine = 4096;

}  // namespace

std::vector<std::string> PppdArguments(const PppSettings& settings, const std::string& entry)
{
    std::string dir = settings.peersDir;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::vector<std::string> args;
    if (dir == kPppdPeersDir)
        args = {"call", entry};
    else
        args = {"file", dir + "/" + entry};
    for (const char* a : {"nodetach", "logfd", "2"}) args.emplace_back(a);
    return args;
}

std::shared_ptr<PppCall> PppCall::Start(const PppSettings& settings, const std::string& entry, DialNotifier notifier,
                                        std::string* error, tessaly::Clock& clock, PppLineSink lines, EndAsked endAsked)
{
    if (!IsValidEntryName(entry)) {
        if (error) *error = "invalid dial-up entry name";
        return nullptr;
    }
    int fd = -1;
    auto spawned = kovra::sys::SpawnWithOutputPipe(settings.pppdPath, PppdArguments(settings, entry), &fd);
    if (!spawned.ok()) {
        if (error) *error = "cannot start " + settings.pppdPath + ": " + std::strerror(spawned.error);
        return nullptr;
    }
    std::shared_ptr<PppCall> call(new PppCall(entry, spawned.pid, fd, clock, std::move(endAsked)));
    // The names pppd authenticates with never reach the lines' reader.
    std::vector<std::string> names = AuthNames(settings.peersDir, entry);
    // The thread keeps the call alive until pppd has ended and been reaped.
    call->reader_ = std::thread(
        [self = call, notifier = std::move(notifier), lines = std::move(lines), names = std::move(names)]() mutable {
            pthread_setname_np(pthread_self(), "WE_PppRead");
            self->ReaderMain(notifier, lines, std::move(names));
        });
    return call;
}

PppCall::PppCall(std::string entry, pid_t pid, int fd, tessaly::Clock& clock, EndAsked endAsked)
    : entry_(std::move(entry)), pid_(pid), fd_(fd), clock_(clock), endAsked_(std::move(endAsked))
{}

bool PppCall::EndedBeforeUpLocked() const
{
    return !connected_ && (hangUpStarted_ || (endAsked_ && endAsked_->load()));
}

PppCall::~PppCall()
{
    // Only the reader thread's own reference is left here, so pppd has ended.
    if (reader_.joinable()) {
        if (reader_.get_id() == std::this_thread::get_id())
            reader_.detach();
        else
            reader_.join();
    }
}

void PppCall::ReaderMain(DialNotifier notifier, PppLineSink lines, std::vector<std::string> names)
{
    auto notify = [&](unsigned state, unsigned error) {
        if (notifier) notifier(state, error);
    };
    // A dial hung up before its link was up tells no progress: the one
    // who hung up is told of its end only.
    auto progress = [&](unsigned state) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (EndedBeforeUpLocked()) return;
        }
        notify(state, 0);
    };
    progress(kStateOpenPort);
    progress(kStatePortOpened);
    progress(kStateConnectDevice);
    unsigned lastState = kStateConnectDevice;

    std::string line;
    char buf[1024];
    bool overlong = false;
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            char c = buf[i];
            if (c != '\n') {
                if (line.size() < kMaxLine)
                    line += c;
                else
                    overlong = true;
                continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!overlong && !line.empty()) {
                // A name pppd sent (with "debug") is masked wherever it comes
                // again, a server's message that echoes it among them.
                for (std::string& n : SentAuthNames(line))
                    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(std::move(n));
                const std::string shown = MaskPppdLine(line, names);
                // What the line tells is known before anyone is handed the line.
                if (auto figures = ParseLinkFigures(line)) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    figures_ = figures;
                } else if (IsLinkEndLine(line)) {
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        linkEnded_ = true;
                    }
                    cv_.notify_all();
                }
                if (lines) lines(shown);
                if (IsExplanationLine(shown)) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    if (explanation_.empty()) explanation_ = WithoutPppdPrefix(shown);
                }
                if (auto ev = MapPppdLine(line)) {
                    bool report;
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        if (!ev->interface.empty()) interface_ = ev->interface;
                        linkEnded_ = false;  // a new link ("persist")
                        // A link that comes up after its hang-up was asked
                        // is ended, never connected.
                        report = !EndedBeforeUpLocked();
                        if (report && ev->state == kStateConnected) connected_ = true;
                    }
                    if (report) {
                        lastState = ev->state;
                        notify(ev->state, 0);
                    }
                }
            }
            line.clear();
            overlong = false;
        }
    }
    ::close(fd_);
    fd_ = -1;

    // The child is waited for without being reaped first: until ended_ is
    // set its pid cannot go to another process, so HangUp may signal it.
    siginfo_t info{};
    int r;
    do {
        r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    int code = 1;
    if (r == 0) {
        if (info.si_code == CLD_EXITED)
            code = info.si_status;
        else if (info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED)
            code = 128 + info.si_status;
    }
    bool wasConnected;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        ended_ = true;
        exitStatus_ = code;
        wasConnected = connected_;
        connected_ = false;
    }
    cv_.notify_all();
    if (wasConnected)
        notify(kStateDisconnected, 0);
    else
        notify(lastState, code == 0 ? 1u : static_cast<unsigned>(code));
}

bool PppCall::WaitEnded(std::chrono::milliseconds bound)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return clock_.waitFor(lock, cv_, bound, [this] { return ended_; });
}

bool PppCall::HangUp(const HangUpBounds& bounds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (ended_) return true;
    if (hangUpStarted_) {
        // Another hang-up has signalled it (or waits for it): pppd is ending.
        lock.unlock();
        return WaitEnded(bounds.termBound + bounds.scriptBound + bounds.killBound);
    }
    hangUpStarted_ = true;
    // Signalled under the lock only while not reaped: the pid is still ours.
    const bool termSent = !linkEnded_;
    if (termSent) {
        ::kill(pid_, SIGTERM);
        // Until pppd has ended, or has ended its link and runs its scripts.
        clock_.waitFor(lock, cv_, bounds.termBound, [this] { return ended_ || linkEnded_; });
    }
    if (!ended_ && linkEnded_) clock_.waitFor(lock, cv_, bounds.scriptBound, [this] { return ended_; });
    if (!ended_ && !termSent) {
        // Past its scripts' time it still runs (it dials again, "persist").
        ::kill(pid_, SIGTERM);
        clock_.waitFor(lock, cv_, bounds.termBound, [this] { return ended_; });
    }
    if (ended_) return true;
    ::kill(pid_, SIGKILL);
    return clock_.waitFor(lock, cv_, bounds.killBound, [this] { return ended_; });
}

bool PppCall::Ended() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return ended_;
}

bool PppCall::Connected() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return connected_;
}

std::string PppCall::Interface() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return interface_;
}

int PppCall::ExitStatus() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return exitStatus_;
}

std::string PppCall::Explanation() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return explanation_;
}

bool PppCall::LinkEnded() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return linkEnded_;
}

std::optional<PppLinkFigures> PppCall::LinkFigures() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return figures_;
}

bool HangUpLink(const PppLink& link, const HangUpBounds& bounds, tessaly::Clock& clock, const PppSettings* settings)
{
    // Its pid file gone, the process still there: pppd has ended the link and
    // waits for its scripts.
    auto ending = [&] {
        if (!settings) return false;
        auto listed = FindPppLink(settings->runDir, link.linkname, settings->pppdPath);
        return !listed || listed->pid != link.pid;
    };
    auto waitGone = [&](std::chrono::milliseconds bound, bool untilEnding) {
        auto deadline = clock.now() + bound;
        while (LinkProcessAlive(link)) {
            if (clock.now() >= deadline || (untilEnding && ending())) return false;
            clock.sleepFor(std::chrono::milliseconds(100));
        }
        return true;
    };
    const bool termSent = !ending();
    if (termSent) {
        if (!SignalLink(link, SIGTERM)) return !LinkProcessAlive(link);
        if (waitGone(bounds.termBound, true)) return true;
    }
    if (ending() && waitGone(bounds.scriptBound, false)) return true;
    if (!termSent) {
        // Past its scripts' time it still runs (it dials again, "persist").
        if (!SignalLink(link, SIGTERM)) return !LinkProcessAlive(link);
        if (waitGone(bounds.termBound, false)) return true;
    }
    if (!SignalLink(link, SIGKILL)) return !LinkProcessAlive(link);
    return waitGone(bounds.killBound, false);
}

}  // namespace ras
