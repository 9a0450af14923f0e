#include "RasConnection.h"

#include "AppLog.h"
#include "DialLogic.h"
#include "DialText.h"
#include "KovraStrings.h"
#include "PppLog.h"
#include "RasStates.h"
#include "Trace.h"

#include <unistd.h>
#include <cerrno>

using dialup::TConnStatistics;

// ---------------------------------------------------------------- CRas

CRas::CRas(ras::PppSettings settings, tessaly::Clock& clock) : settings_(std::move(settings)), clock_(clock) {}

CRas::~CRas() = default;

void CRas::BeginDial()
{
    std::lock_guard<std::mutex> lock(mutex_);
    dialOpen_ = true;
    endAsked_ = false;
}

bool CRas::Dial(const std::string& entry, ras::DialNotifier notifier, std::string* error, ras::PppLineSink lines)
{
    // The earlier handle's end is not this dial's hang-up.
    if (HasHandle()) EndHandle(false);
    auto endAsked = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!dialOpen_) {
            dialOpen_ = true;
            endAsked_ = false;
        }
        if (endAsked_) {
            // Hung up after the dial began, before pppd: nothing is started.
            dialOpen_ = false;
            endAsked_ = false;
            if (error) error->clear();
            return false;
        }
        starting_ = true;
        startEndAsked_ = endAsked;
    }
    auto call = ras::PppCall::Start(settings_, entry, std::move(notifier), error, clock_, std::move(lines), endAsked);
    bool endHere = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        starting_ = false;
        dialOpen_ = false;
        startEndAsked_.reset();
        if (call) {
            call_ = call;
            attached_.reset();
            endHandled_ = false;
            // Hung up while pppd was being started: a hang-up still waiting
            // ends the run; when none waits any more, this thread does.
            endHere = endAsked_ && startWaiters_ == 0;
        }
        endAsked_ = false;
    }
    startCv_.notify_all();
    if (endHere) EndHandle(true);
    return call != nullptr;
}

bool CRas::HangUp()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (dialOpen_) {
        endAsked_ = true;
        if (startEndAsked_) *startEndAsked_ = true;
    }
    bool logged = false;
    if (starting_) {
        // pppd is being started: its run becomes the handle when the start
        // comes back, and is ended then.
        CAppLog::AddOperationRecord(AppLog::MODULE_DIALUP, "正在挂断连接");
        logged = true;
        ++startWaiters_;
        clock_.waitFor(lock, startCv_, bounds_.startBound, [this] { return !starting_; });
        --startWaiters_;
        if (starting_) return false;  // the starting thread ends it when it comes back
    }
    lock.unlock();
    return EndHandle(logged);
}

bool CRas::EndHandle(bool logged)
{
    std::shared_ptr<ras::PppCall> call;
    std::optional<ras::PppLink> attached;
    bool again = false;
    {
        // The own run stays known (an ended one too), so that its pid file,
        // still there while pppd ends, is never taken for a link of another.
        std::lock_guard<std::mutex> lock(mutex_);
        if (call_ && !call_->Ended()) call = call_;
        attached = std::move(attached_);
        attached_.reset();
        if (!call && !attached) return true;
        again = endHandled_;
        endHandled_ = true;
    }
    // Its end is being handled already (a hang-up, or the link ended by
    // itself): pppd is ending and is waited for, not signalled again (the
    // call signals only a pppd that no hang-up has signalled and that has
    // not ended its link).
    if (again) return call ? call->HangUp(bounds_) : true;
    if (!logged) CAppLog::AddOperationRecord(AppLog::MODULE_DIALUP, "正在挂断连接");
    bool ok = true;
    if (call) ok = call->HangUp(bounds_);
    if (attached) ok = ras::HangUpLink(*attached, bounds_, clock_, &settings_) && ok;
    CAppLog::AddOperationRecord(AppLog::MODULE_DIALUP, ok ? "连接已挂断" : "连接挂断失败");
    if (ok) CAppLog::AddOperationRecord(AppLog::MODULE_DIALUP, "释放Ras资源");
    return ok;
}

void CRas::LinkEnded()
{
    bool release;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        release = !endHandled_ && (call_ || attached_);
        endHandled_ = true;
        attached_.reset();
    }
    if (release) CAppLog::AddOperationRecord(AppLog::MODULE_DIALUP, "释放Ras资源");
}

std::optional<ras::PppLinkFigures> CRas::LinkFigures() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return call_ ? call_->LinkFigures() : std::nullopt;
}

void CRas::Attach(const ras::PppLink& link)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (starting_ || (call_ && call_->Pid() == link.pid)) return;
    if (call_ && call_->Ended()) call_.reset();
    attached_ = link;
    endHandled_ = false;
}

bool CRas::IsConnected() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (attached_) return ras::LinkProcessAlive(*attached_);
    return call_ && call_->Connected();
}

bool CRas::CallRunning() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return starting_ || (call_ && !call_->Ended());
}

bool CRas::IsOwnCall(const ras::PppLink& link) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return starting_ || (call_ && call_->Pid() == link.pid);
}

std::string CRas::Explanation() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return call_ ? call_->Explanation() : std::string();
}

bool CRas::HasHandle() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return (call_ && !call_->Ended()) || attached_;
}

// ---------------------------------------------------------------- CRasConnection

// Carries pppd's notifications to the connection while it lives; the
// connection's destruction closes it and waits for a notification in progress.
struct CRasConnection::Relay {
    std::mutex mutex;
    std::condition_variable cv;
    CRasConnection* target = nullptr;
    bool busy = false;  // a notification is in progress (it may be in the failure's pause)
};

boost::signals2::signal<void(const std::string&, const std::string&)>& CRasConnection::UpdateStatusString()
{
    static boost::signals2::signal<void(const std::string&, const std::string&)> s;
    return s;
}

boost::signals2::signal<void(const std::string&, CRasConnection::EConnStatusType)>& CRasConnection::UpdateConnStatus()
{
    static boost::signals2::signal<void(const std::string&, EConnStatusType)> s;
    return s;
}

CRasConnection::CRasConnection(const std::string& entryName, CRas* ras, tessaly::Clock& clock)
    : m_strEntryName(entryName), m_pRas(ras), m_clock(clock), m_relay(std::make_shared<Relay>())
{
    m_relay->target = this;
}

CRasConnection::~CRasConnection()
{
    // The failure's pause waits on the connection's clock: the notification
    // is over before the clock (and whatever else it reached) may go.
    std::unique_lock<std::mutex> lock(m_relay->mutex);
    m_relay->target = nullptr;
    m_relay->cv.notify_all();
    m_relay->cv.wait(lock, [this] { return !m_relay->busy; });
}

bool CRasConnection::Dial(const std::string& entryName, const std::string&, const std::string&, const std::string&,
                          const std::string&)
{
    TraceOutput("\n****** LUMO_WE ****** RasConnection_Dial\n");
    const std::string entry = entryName.empty() ? m_strEntryName : entryName;
    if (!m_pRas) return false;
    SetFailureReason({});
    std::weak_ptr<Relay> weak = m_relay;
    std::string error;
    // pppd's lines go to the dial log (secrets and names are already masked).
    auto lines = [](const std::string& line) {
        CAppLog::AddOperationRecord(AppLog::MODULE_DIALUP, ras::PppdLogText(line));
    };
    bool ok = m_pRas->Dial(
        entry,
        [weak](unsigned state, unsigned err) {
            auto relay = weak.lock();
            if (!relay) return;
            std::unique_lock<std::mutex> lock(relay->mutex);
            if (!relay->target) return;
            relay->busy = true;
            struct Done {
                Relay& r;
                ~Done()
                {
                    r.busy = false;
                    r.cv.notify_all();
                }
            } done{*relay};
            relay->target->OnRasDialEvent(state, err);
            if (err != 0 && relay->target) {
                // The state text stays a moment before the failure is reported.
                relay->target->m_clock.waitFor(lock, relay->cv, std::chrono::milliseconds(kFailurePauseMs),
                                               [&] { return relay->target == nullptr; });
                if (relay->target) UpdateConnStatus()(relay->target->m_strEntryName, CONN_STATUS_DIAL_FAILED);
            }
        },
        &error, lines);
    // With no reason, a hang-up came before pppd was started: nothing failed.
    if (!ok && !error.empty()) {
        CAppLog::AddErrorRecord(AppLog::MODULE_DIALUP, error);
        // Debian's pppd may be run by root and the group dip only.
        const std::string& pppd = m_pRas->Settings().pppdPath;
        if (::access(pppd.c_str(), F_OK) != 0)
            SetFailureReason(kovra::res::LoadString("dialup.pppd.missing"));
        else if (::access(pppd.c_str(), X_OK) != 0 && errno == EACCES)
            SetFailureReason(kovra::res::LoadString("dialup.pppd.denied"));
        else
            SetFailureReason(error);
        m_pRas->HangUp();
    }
    return ok;
}

void CRasConnection::OnRasDialEvent(unsigned state, unsigned error)
{
    TraceOutput("\n****** LUMO_WE ****** CallBack");
    auto stateText = [&] {
        unsigned id = dialup::StateTextId(state);
        // Whole: the panel has room for the longest state text in either language.
        return id ? kovra::res::LoadString(id) : std::string();
    };
    if (error != 0) {
        const std::string explanation = m_pRas ? m_pRas->Explanation() : std::string();
        CAppLog::AddErrorRecord(AppLog::MODULE_DIALUP, ras::PppdExitText(static_cast<int>(error)) +
                                                           (explanation.empty() ? "" : ": " + explanation));
        SetFailureReason(dialup::PppdFailureReason(static_cast<int>(error), explanation));
        std::string text = stateText();
        if (!text.empty()) UpdateStatusString()(m_strEntryName, text);
        return;  // the failure follows after the pause (see Dial)
    }
    if (state == ras::kStateConnected) {
        m_bEndDue = true;
        UpdateConnStatus()(m_strEntryName, CONN_STATUS_CONNECTED);
    } else if (state == ras::kStateDisconnected) {
        // pppd has exited: the interface went with it, pppd's figures stay.
        if (!TakeEnd()) return;  // the monitor has reported this end
        if (m_pRas) m_pRas->LinkEnded();
        // The end's own handling says that the connection is closed, and
        // why: the state text would only come after it and replace that.
        UpdateConnStatus()(m_strEntryName, CONN_STATUS_DISCONNECTED);
        return;
    }
    std::string text = stateText();
    if (!text.empty()) UpdateStatusString()(m_strEntryName, text);
}

bool CRasConnection::ReadCounters(ras::TrafficCounters& out)
{
    std::string ifname = DeviceName();
    if (ifname.empty() || !m_pRas) return false;
    std::string error;
    auto c = ras::ReadTrafficCounters(m_pRas->Settings().sysfsRoot, ifname, &error);
    if (!c) {
        Trace("dial-up counters: %s\n", error.c_str());
        return false;
    }
    out = *c;
    return true;
}

void CRasConnection::Update(bool first)
{
    ras::TrafficCounters c;
    const bool haveCounters = ReadCounters(c);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto now = m_clock.now();
        if (first) {
            m_connectStart = now;
            m_nConnectSeconds = 0;
            m_bConnected = true;
            m_bEnded = false;
            m_received.Reset();
            m_sent.Reset();
            if (haveCounters) {
                m_received.Start(c.received);
                m_sent.Start(c.sent);
            }
        } else if (!m_bEnded) {
            if (m_bConnected)
                m_nConnectSeconds = std::chrono::duration_cast<std::chrono::seconds>(now - m_connectStart).count();
            if (haveCounters) {
                m_received.Sample(c.received);
                m_sent.Sample(c.sent);
            }
        }
    }
    UpdateConnStatus()(m_strEntryName, CONN_STATUS_UPDATE);
}

void CRasConnection::ReportConnected()
{
    m_bEndDue = true;
    UpdateConnStatus()(m_strEntryName, CONN_STATUS_CONNECTED);
}

bool CRasConnection::TakeEnd()
{
    if (!m_bEndDue.exchange(false)) return false;
    if (m_bConnected) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_nConnectSeconds =
                std::chrono::duration_cast<std::chrono::seconds>(m_clock.now() - m_connectStart).count();
        }
        TakeLastCounts(true);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bEnded = true;
    return true;
}

void CRasConnection::TakeLastCounts(bool readCounters)
{
    ras::TrafficCounters c;
    const bool haveCounters = readCounters && ReadCounters(c);
    const auto figures = m_pRas ? m_pRas->LinkFigures() : std::nullopt;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (haveCounters) {
        m_received.Sample(c.received);
        m_sent.Sample(c.sent);
    }
    if (figures) {
        m_received.TakeTotal(figures->received);
        m_sent.TakeTotal(figures->sent);
    }
}

void CRasConnection::OnDisconnected(bool linkGone)
{
    // Taken before the hang-up, which may take a while: the reader, which
    // sees pppd end during it, then leaves the report to this call.
    const bool report = TakeEnd();
    if (linkGone) {
        // pppd ends by itself (or a hang-up under way ends it): it finishes
        // its ip-down scripts unsignalled.
        if (m_pRas) m_pRas->LinkEnded();
    } else if (m_bConnected && m_pRas) {
        m_pRas->HangUp();
        if (report) TakeLastCounts(false);  // pppd's figures, printed as it ended
    }
    m_bConnected = false;
    if (report) UpdateConnStatus()(m_strEntryName, CONN_STATUS_DISCONNECTED);
}

void CRasConnection::SetListed(const ras::PppLink& link)
{
    m_bListed = true;
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strDeviceName = link.interface;
}

TConnStatistics CRasConnection::Statistics() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    TConnStatistics s;
    s.connectSeconds = m_nConnectSeconds;
    s.upRate = m_nUpRate;
    s.downRate = m_nDownRate;
    s.received = m_received.Bytes();
    s.sent = m_sent.Bytes();
    return s;
}

void CRasConnection::SetRates(int up, int down)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nUpRate = up;
    m_nDownRate = down;
}

void CRasConnection::ClearSession()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_nConnectSeconds = 0;
    m_received.Reset();
    m_sent.Reset();
    m_nUpRate = 0;
    m_nDownRate = 0;
}

std::string CRasConnection::DeviceName() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strDeviceName;
}

std::string CRasConnection::FailureReason() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_strFailureReason;
}

void CRasConnection::SetFailureReason(const std::string& reason)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_strFailureReason = reason;
}

// ---------------------------------------------------------------- CConnectionMonitor

CConnectionMonitor::CConnectionMonitor() { SetName("WE_Monitor"); }

CConnectionMonitor::~CConnectionMonitor() { Stop(); }

void CConnectionMonitor::SetConnections(std::vector<CRasConnection*>* list, std::string runDir, std::string pppdPath)
{
    m_pConnections = list;
    m_runDir = std::move(runDir);
    m_pppdPath = std::move(pppdPath);
}

void CConnectionMonitor::Stop()
{
    if (!m_bRunning.exchange(false)) return;
    CAppLog::AddOperationRecord(AppLog::MODULE_DIALUP, "正在停止连接监视器线程");
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_bStopping = true;
    }
    m_stopCv.notify_all();
    PostMessageA(tessaly::kWmQuit);  // the thread ends its run-folder watch itself
    Join();
    Poll(true);
    CAppLog::AddOperationRecord(AppLog::MODULE_DIALUP, "连接监视器线程已停止");
}

void CConnectionMonitor::Kick()
{
    if (m_bRunning) PostMessageA(WM_MONITOR_KICK);
}

void CConnectionMonitor::Run()
{
    // pppd starting or ending anywhere shows in the run folder at once.
    m_bAlwaysTick = !m_watch.Start(m_runDir, [this] { PostMessageA(WM_MONITOR_KICK); });
    if (m_bAlwaysTick) Trace("dial-up: %s cannot be watched; looking for links once a second\n", m_runDir.c_str());
    Poll(false);  // a link already up when the program starts
    FollowActivity();
    tessaly::TThreadMessage msg;
    while (GetMessage(msg)) {
        if (msg.message == tessaly::kWmTimer || msg.message == WM_MONITOR_KICK) {
            Poll(false);
            FollowActivity();
        }
    }
    m_watch.Stop();
    if (unsigned id = m_nTimerId.exchange(0)) KillTimer(id);
}

void CConnectionMonitor::FollowActivity()
{
    bool active = m_bAlwaysTick;
    if (m_pConnections)
        for (CRasConnection* c : *m_pConnections)
            active = active || c->IsListed() || c->IsConnected() || (c->Ras() && c->Ras()->CallRunning());
    if (active && m_nTimerId == 0)
        m_nTimerId = SetTimer(1, 1000);
    else if (!active && m_nTimerId != 0)
        KillTimer(m_nTimerId.exchange(0));
}

void CConnectionMonitor::Poll(bool final)
{
    if (!m_pConnections) return;
    Process(ras::EnumPppLinks(m_runDir, m_pppdPath), final);
}

void CConnectionMonitor::Process(const std::vector<ras::PppLink>& links, bool final)
{
    auto& conns = *m_pConnections;
    auto linkOf = [&](const std::string& name) -> const ras::PppLink* {
        for (const auto& l : links)
            if (l.linkname == name) return &l;
        return nullptr;
    };
    // A link is up once IPCP is: the own pppd run said so ("local  IP
    // address"), or, for a link started elsewhere, its interface is up. The
    // pid file and the interface's name come earlier, before LCP and the
    // authentication, and say nothing of that.
    auto linkUp = [](const ras::PppLink& l, CRasConnection* c) {
        if (!ras::LinkProcessAlive(l)) return false;
        CRas* ras = c->Ras();
        if (ras && ras->IsOwnCall(l)) return ras->IsConnected();
        return ras && !l.interface.empty() && ras::InterfaceUp(ras->Settings().sysfsRoot, l.interface);
    };

    for (auto it = conns.rbegin(); it != conns.rend(); ++it) {
        CRasConnection* c = *it;
        const ras::PppLink* l = linkOf(c->EntryName());
        if (l) {
            if (c->IsListed() && c->IsConnected()) continue;
            c->SetListed(*l);
            if (linkUp(*l, c)) {
                if (c->Ras()) c->Ras()->Attach(*l);
                c->Update(true);
                c->ReportConnected();
            }
        } else {
            c->ClearListed();
            if (c->IsConnected()) {
                {
                    std::unique_lock<std::mutex> lock(m_stopMutex);
                    GetClock().waitFor(lock, m_stopCv, std::chrono::milliseconds(500), [this] { return m_bStopping; });
                }
                c->OnDisconnected(true);
            }
        }
    }
    for (const auto& l : links) {
        CRasConnection* c = nullptr;
        for (CRasConnection* k : conns)
            if (k->EntryName() == l.linkname) {
                c = k;
                break;
            }
        if (!c) continue;
        if (c->IsConnected() && linkUp(l, c)) c->Update(false);
        if (final) {
            c->Update(false);
            c->OnDisconnected(false);
        }
    }
}
