// The dial-up entry's connection over pppd: dialling, the dial states, the
// connection time and traffic from the interface counters, and the monitor
// thread that finds the entry's live link once a second.
#pragma once

#include "BaseThread.h"
#include "Clock.h"
#include "DialStatistics.h"
#include "PppCall.h"
#include "PppLinks.h"
#include "RunFolderWatch.h"

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The plug-in's one handle on pppd: the run it started, or a live link found
// by the monitor (also one started outside the program).
class CRas {
public:
    CRas(ras::PppSettings settings, tessaly::Clock& clock = tessaly::Clock::instance());
    virtual ~CRas();

    // A dial begins (the card is being set up for it): a hang-up asked from
    // now until its pppd has been started ends that dial (see Dial). Dial
    // begins one itself when none was begun.
    void BeginDial();
    // Starts pppd for the entry (a running handle is hung up first). False
    // when pppd could not be started (reason in *error), and false with no
    // reason when a hang-up asked since the dial began came before the
    // start: nothing is started then. A hang-up asked while pppd is being
    // started ends that run as soon as the start has come back, and its link
    // is never reported up. `lines` gets every line pppd prints.
    bool Dial(const std::string& entry, ras::DialNotifier notifier, std::string* error = nullptr,
              ras::PppLineSink lines = {});
    // Ends the handle's pppd within the bounds and forgets the handle. True
    // when it has ended or there was no handle. pppd is signalled once for a
    // link, and not at all when it is already ending (its link ended, its
    // pid file gone): it finishes its scripts. The hang-up is logged once;
    // a later call (the handle's end already handled) only waits, bounded,
    // for pppd to end. While pppd is being started, it waits for the start
    // (startBound) and ends that run; a start that takes longer ends its run
    // itself when it comes back (false here). Never called on the thread
    // that starts pppd, nor on one that start may wait for.
    bool HangUp();
    // The handle's link has ended by itself (pppd exited, or removed its pid
    // file and runs its ip-down scripts): the handle is released without a
    // signal, unless a hang-up has released it already.
    void LinkEnded();
    // pppd's own figures of the own run's link, once printed at its end.
    std::optional<ras::PppLinkFigures> LinkFigures() const;
    // Takes a live link found by the monitor as the handle (unless the own
    // run is that link).
    void Attach(const ras::PppLink& link);
    // The handle's link is up (the own run reported IPCP up, or the attached
    // link's pppd still runs).
    bool IsConnected() const;
    bool HasHandle() const;
    // The own pppd run is being started, or has been and has not ended.
    bool CallRunning() const;
    // The own run (the last one, ended or not) is the process of this link;
    // while pppd is being started (its pid not known yet) every link is
    // taken for that run.
    bool IsOwnCall(const ras::PppLink& link) const;
    // pppd's explanation of the last run's failure (PppCall::Explanation).
    std::string Explanation() const;

    const ras::PppSettings& Settings() const { return settings_; }
    void SetHangUpBounds(const ras::HangUpBounds& b) { bounds_ = b; }

private:
    // The hang-up of the handle; `logged`: its first record is written.
    bool EndHandle(bool logged);

    ras::PppSettings settings_;
    tessaly::Clock& clock_;
    ras::HangUpBounds bounds_;
    mutable std::mutex mutex_;
    std::shared_ptr<ras::PppCall> call_;
    std::optional<ras::PppLink> attached_;
    // The end of the handle's link is being or has been handled (a hang-up,
    // or the link ended by itself); reset with a new handle.
    bool endHandled_ = false;
    // A dial has begun and its pppd start has not come back (or the next
    // dial has begun since).
    bool dialOpen_ = false;
    // pppd is being started (its run is not the handle yet).
    bool starting_ = false;
    // A hang-up was asked while the dial was open.
    bool endAsked_ = false;
    // Hang-ups waiting for the start to come back; with none left, the
    // starting thread ends the run itself.
    int startWaiters_ = 0;
    // The run being started is told of a hang-up asked meanwhile.
    std::shared_ptr<std::atomic<bool>> startEndAsked_;
    std::condition_variable startCv_;
};

class CRasConnection {
public:
    enum EConnStatusType {
        CONN_STATUS_CONNECTED = 0,
        CONN_STATUS_DISCONNECTED = 1,
        CONN_STATUS_DIAL_FAILED = 2,
        CONN_STATUS_UPDATE = 3
    };

    // Class-wide signals (one pair for all connections).
    static boost::signals2::signal<void(const std::string&, const std::string&)>& UpdateStatusString();
    static boost::signals2::signal<void(const std::string&, EConnStatusType)>& UpdateConnStatus();

    CRasConnection(const std::string& entryName, CRas* ras, tessaly::Clock& clock = tessaly::Clock::instance());
    ~CRasConnection();
    CRasConnection(const CRasConnection&) = delete;
    CRasConnection& operator=(const CRasConnection&) = delete;

    // Dials the entry (its own name when entryName is empty). User name,
    // password, number and domain are the entry's own (its peers file): they
    // are never passed to pppd. False when pppd could not be started, or was
    // not because the dial had been hung up (CRas::Dial).
    bool Dial(const std::string& entryName, const std::string& user, const std::string& password,
              const std::string& number, const std::string& domain);
    // The dial notifier's event (the pppd reader thread).
    void OnRasDialEvent(unsigned state, unsigned error);
    // Statistics: first = the link was just found connected.
    void Update(bool first);
    // The link was found connected (the monitor).
    void ReportConnected();
    // The monitor no longer finds the link's pid file (linkGone: pppd has
    // ended the link and is ending, so it is not signalled), or it stops
    // (the link is hung up). The end is reported unless the call's reader
    // reported it first.
    void OnDisconnected(bool linkGone);

    const std::string& EntryName() const { return m_strEntryName; }
    CRas* Ras() const { return m_pRas; }
    bool IsConnected() const { return m_bConnected.load(); }
    bool IsListed() const { return m_bListed.load(); }
    void SetListed(const ras::PppLink& link);
    dialup::TConnStatistics Statistics() const;
    void SetRates(int up, int down);
    // Clears the session time, byte counts and rates.
    void ClearSession();
    // The link's end was reported (by the dial notifier).
    void MarkDisconnected() { m_bConnected = false; }
    // The monitor no longer finds the link's pid file.
    void ClearListed() { m_bListed = false; }
    std::string DeviceName() const;
    // Why the last dial failed, in the user's language: the text of pppd's
    // exit status where it has one, else pppd's own explanation; empty when
    // nothing is known. Cleared by each dial.
    std::string FailureReason() const;
    void SetFailureReason(const std::string& reason);

    // The pause between a failed dial's state text and its failure report.
    static constexpr int kFailurePauseMs = 2000;

private:
    struct Relay;
    bool ReadCounters(ras::TrafficCounters& out);
    // True for the first of the reader and the monitor to see the end of a
    // link that was reported connected; the session's time is taken then,
    // and its byte counts once more (TakeLastCounts).
    bool TakeEnd();
    // The link's last byte counts: its interface's counters while they are
    // still there (pppd keeps the interface during ip-down), then pppd's own
    // figures of the session where it printed them.
    void TakeLastCounts(bool readCounters);

    const std::string m_strEntryName;
    CRas* m_pRas;
    tessaly::Clock& m_clock;
    std::shared_ptr<Relay> m_relay;
    std::atomic<bool> m_bListed{false};
    std::atomic<bool> m_bConnected{false};
    // A link was reported connected and its end is not yet reported.
    std::atomic<bool> m_bEndDue{false};
    // The session's end was taken: later statistics updates change nothing.
    bool m_bEnded = false;
    mutable std::mutex m_mutex;
    std::string m_strDeviceName;  // the link's interface
    tessaly::Clock::time_point m_connectStart{};
    std::int64_t m_nConnectSeconds = 0;
    dialup::SessionCounter m_received;
    dialup::SessionCounter m_sent;
    int m_nUpRate = 0;
    int m_nDownRate = 0;
    std::string m_strFailureReason;
};

// Finds the live links on its own thread: at once when a pid file in the run
// folder changes (inotify), and once a second while a link of the entry is
// dialling, listed or up (the counters); nothing runs while there is none.
// Without inotify on the run folder it polls once a second throughout.
class CConnectionMonitor : public CBaseThread {
public:
    static constexpr unsigned WM_MONITOR_KICK = tessaly::kWmUser + 1;

    CConnectionMonitor();
    ~CConnectionMonitor() override;

    // The manager's connections (borrowed), where the pid files are and the
    // pppd program they may name.
    void SetConnections(std::vector<CRasConnection*>* list, std::string runDir,
                        std::string pppdPath = ras::kDefaultPppd);
    // Stops the thread (WM_QUIT, join) and makes the final pass.
    void Stop();
    // A pass now (any thread): a dial started, a state came, the card went.
    void Kick();
    // One pass: final = at the end (connected links are updated and ended).
    void Poll(bool final);
    void Process(const std::vector<ras::PppLink>& links, bool final);
    // The clock of the thread's timer and of the pause before a vanished
    // link is reported (tests).
    void UseClock(tessaly::Clock& clock) { SetClock(clock); }
    // The once-a-second timer runs (tests, benchmarks).
    bool Ticking() const { return m_nTimerId.load() != 0; }

    std::atomic<bool> m_bRunning{false};

protected:
    void Run() override;

private:
    // Starts or ends the timer as a link of the entry needs it.
    void FollowActivity();

    std::vector<CRasConnection*>* m_pConnections = nullptr;
    std::string m_runDir;
    std::string m_pppdPath = ras::kDefaultPppd;
    std::atomic<unsigned> m_nTimerId{0};
    bool m_bAlwaysTick = false;  // the run folder cannot be watched
    ras::RunFolderWatch m_watch;
    // Ends the pause before a vanished link is reported when the monitor stops.
    std::mutex m_stopMutex;
    std::condition_variable m_stopCv;
    bool m_bStopping = false;
};
