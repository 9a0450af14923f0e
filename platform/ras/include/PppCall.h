// One pppd run for a dial-up entry: `pppd call <entry> nodetach logfd 2`,
// started without a shell (`file <peers>/<entry>` in place of `call <entry>`
// when the peers folder is not pppd's own /etc/ppp/peers: pppd then reads the
// file with its caller's rights, and its privileged options count only when
// root runs it, as pppd's manual says of "file"). Its log lines are read on a thread of its own and
// reported as dial states; its end is reported as a failure (before the link
// was up) or as the disconnection.
#pragma once

#include <sys/types.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "PppLog.h"

namespace ras {

// Where pppd and the files around it are (Config.ini [Dialup]).
struct PppSettings {
    std::string pppdPath = "/usr/sbin/pppd";
    std::string peersDir = "/etc/ppp/peers";
    std::string runDir = "/var/run";
    std::string sysfsRoot = "/sys";
};

// Bounds of a hang-up: SIGTERM, after termBound SIGKILL, then up to killBound
// more. A pppd whose link has ended (its pid file gone) is waiting for its
// scripts (ip-down), which it gives 5 s (its child-timeout): it gets
// scriptBound from then on before SIGKILL.
struct HangUpBounds {
    std::chrono::milliseconds termBound{5000};
    std::chrono::milliseconds killBound{2000};
    std::chrono::milliseconds scriptBound{6000};
    // How long a hang-up that finds pppd being started waits for the start
    // to come back before it leaves the end to the starting thread.
    std::chrono::milliseconds startBound{5000};
};

// The notifier: (state, error). error 0: progress (states 0, 1, 2 at the
// start, then 3, 5, 14, 0x2000 as pppd reports them, 0x2001 when a link that
// was up ends). error not 0: the dial failed in the last state reached; error
// is pppd's exit status (128 + signal when it was killed).
using DialNotifier = std::function<void(unsigned state, unsigned error)>;

// Every line pppd printed, on the call's reader thread before the state it
// reports (secrets and the user names of the entry's options and of pppd's
// own requests masked, see MaskPppdLine).
using PppLineSink = std::function<void(const std::string& line)>;

// Set by whoever asks a call's hang-up before its start has returned, that
// is before there is a call to hang up. Once it is set the call's link is
// never reported up: no progress is reported, and its end is a failed dial's.
using EndAsked = std::shared_ptr<const std::atomic<bool>>;

// pppd's own folder of peers files, the one `pppd call` reads.
constexpr const char* kPppdPeersDir = "/etc/ppp/peers";

// The arguments for pppd: `call <entry>` for pppd's own peers folder, else
// `file <peersDir>/<entry>`; then `nodetach logfd 2`.
std::vector<std::string> PppdArguments(const PppSettings& settings, const std::string& entry);

class PppCall : public std::enable_shared_from_this<PppCall> {
public:
    // Starts pppd for the entry. nullptr, with a reason in *error, when the
    // entry name is not valid or pppd could not be started. The notifier runs
    // on the call's reader thread. A call whose hang-up has been asked (its
    // endAsked set, or HangUp called) before its link came up reports no
    // progress and never connects, whatever pppd writes from then on (its
    // lines still go to `lines`).
    static std::shared_ptr<PppCall> Start(const PppSettings& settings, const std::string& entry, DialNotifier notifier,
                                          std::string* error, tessaly::Clock& clock = tessaly::Clock::instance(),
                                          PppLineSink lines = {}, EndAsked endAsked = {});
    ~PppCall();
    PppCall(const PppCall&) = delete;
    PppCall& operator=(const PppCall&) = delete;

    // Ends pppd within the bounds. True when it has ended (also when it had
    // ended before). pppd is sent SIGTERM once: not by a second hang-up,
    // which only waits, nor when its link has ended already (pppd then
    // finishes its scripts, which a signal would cut short). Safe from any
    // thread but the notifier's own.
    bool HangUp(const HangUpBounds& bounds = {});
    // Waits (bounded) until pppd has ended; no signal.
    bool WaitEnded(std::chrono::milliseconds bound);

    pid_t Pid() const { return pid_; }
    const std::string& Entry() const { return entry_; }
    bool Ended() const;
    bool Connected() const;
    // The pppN interface once pppd named it.
    std::string Interface() const;
    // Exit status as reported to the notifier (valid once ended).
    int ExitStatus() const;
    // pppd's first line that explains what went wrong (not a progress or
    // statistics line), without its "pppd: " prefix; empty when none.
    std::string Explanation() const;
    // pppd said its link has ended ("Connection terminated."): it is ending.
    bool LinkEnded() const;
    // pppd's own figures of the link ("Sent N bytes, received M bytes."),
    // once it has printed them at the link's end.
    std::optional<PppLinkFigures> LinkFigures() const;

private:
    PppCall(std::string entry, pid_t pid, int fd, tessaly::Clock& clock, EndAsked endAsked);
    void ReaderMain(DialNotifier notifier, PppLineSink lines, std::vector<std::string> names);
    // Under mutex_: the link is to be ended before it was up.
    bool EndedBeforeUpLocked() const;

    const std::string entry_;
    const pid_t pid_;
    int fd_;
    tessaly::Clock& clock_;
    const EndAsked endAsked_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool ended_ = false;
    bool connected_ = false;
    bool hangUpStarted_ = false;  // SIGTERM was sent (or a hang-up waits for an ending pppd)
    bool linkEnded_ = false;
    std::optional<PppLinkFigures> figures_;
    int exitStatus_ = 0;
    std::string interface_;
    std::string explanation_;
    std::thread reader_;
};

struct PppLink;

// Ends a pppd that this process did not start (found by its pid file):
// SIGTERM, then SIGKILL after the bound; the process is polled every 100 ms
// on the clock. Only the link's own process is ever signalled (the same pid
// and start): one that has gone counts as ended. With the settings, a pppd
// whose pid file has gone (its link ended, its scripts run) gets no SIGTERM
// and scriptBound before SIGKILL. True when it is gone.
bool HangUpLink(const PppLink& link, const HangUpBounds& bounds = {},
                tessaly::Clock& clock = tessaly::Clock::instance(), const PppSettings* settings = nullptr);

}  // namespace ras
