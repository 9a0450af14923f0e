/*
 * Manages the dial-up entry. It loads the settings and the statistics store, builds one
 * CRasConnection over one CRas, and wires the card assistor's answers to this class. It also runs
 * the "WE_Worker" thread for hang-ups and warning timers. A configured dial first asks the card
 * for a PDP context and QoS (PdpActive); the card's QoS result then starts pppd through
 * Dial(index, false), unless a hang-up was asked meanwhile. Connection events from the class-wide
 * signals reach OnConnStatus, which keeps the session bases, writes the statistics store, checks
 * the usage limits and raises warnings. A watch on the entry's modem port hangs up a dial or link
 * when the card is pulled out.
 */
#include "ConnectionManager.h"

#include "AppLog.h"
#include "Config.h"
#include "ConnectionAssistor.h"
#include "DialText.h"
#include "KovraStrings.h"
#include "LumoDB.h"
#include "PortDiscovery.h"
#include "PppPeers.h"
#include "SystemPaths.h"
#include "Trace.h"

#include <sys/stat.h>
#include <cerrno>
#include <ctime>

using dialup::TConnStatistics;

namespace {

// The entry dialled when no configuration is loaded; BuildConnectionList replaces it with the
// configured connection name.
constexpr const char* kDefaultEntry = "Qel8820 TD-SCDMA";

// Uses localtime_r, which fills the caller's own struct. CheckLimits uses this for the month key
// unless the options supply a localTime hook.
std::tm LocalNow()
{
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

void Record(const std::string& text) { CAppLog::AddOperationRecord(AppLog::MODULE_DIALUP, text); }

}  // namespace

// Delegates to the options constructor with default-constructed Options.
CConnectionManager::CConnectionManager() : CConnectionManager(Options{}) {}

// m_clock is bound in the initializer list. The body passes an injected clock on to the worker
// thread's timer and to the monitor, so all three share it; without one, each keeps the process
// clock.
CConnectionManager::CConnectionManager(Options options)
    : m_options(std::move(options)), m_clock(m_options.clock ? *m_options.clock : tessaly::Clock::instance())
{
    if (m_options.clock) {
        SetClock(*m_options.clock);
        m_monitor.UseClock(*m_options.clock);
    }
}

CConnectionManager::~CConnectionManager()
{
    // 0. No more news of the modem port.
    m_portWatch.Stop();
    // 1. No more answers from the card: slots in progress finish first.
    if (m_pAssistor) m_pAssistor->ResetPhoneLine();
    {
        // Taking m_slotMutex waits for any guarded card slot that is running, because each slot
        // holds this mutex for its whole call. Once m_bClosing is set, no later slot calls into
        // the manager.
        std::lock_guard<std::mutex> lock(m_slotMutex);
        m_bClosing = true;
    }
    // 2. From here on the connection's events reach nobody.
    if (m_statusConnection.connected()) {
        m_statusConnection.disconnect();
        Record("UpdateStatusString 信号已断开");
    }
    if (m_connStatusConnection.connected()) {
        m_connStatusConnection.disconnect();
        Record("UpdateConnStatus 信号已断开");
    }
    // 3. The monitor (its final pass hangs up a connected link).
    m_monitor.Stop();
    // 4. "WE_Worker".
    if (IsRunning()) {
        Record("正在停止连接管理器线程");
        PostMessageA(tessaly::kWmQuit);
        Join();
        Record("连接管理器线程已停止");
    }
    // 5. A dial in progress.
    if (m_bDialling && !m_arrConnections.empty() && m_pRas) {
        TraceOutput("退出时挂断正在拨号的连接");
        m_pRas->HangUp();
        m_bDialling = false;
    }
    // 6. Connected links.
    for (CRasConnection* c : m_arrConnections) {
        if (c->Ras() && c->Ras()->IsConnected()) {
            TraceOutput("退出时挂断处于连接状态的拨号连接");
            c->Ras()->HangUp();
        }
    }
    // A link that ended with the program (its end reached nobody, step 2):
    // the store gets the session up to its end, not to the last tick.
    {
        // Taken under the same lock as OnConnStatus, so this final write cannot interleave with an
        // event's save. m_bSessionOpen is cleared so that no second write happens.
        std::lock_guard<std::mutex> statsLock(m_statsMutex);
        if (m_bSessionOpen && !m_arrConnections.empty()) SaveStatistics(m_arrConnections.front()->EntryName());
        m_bSessionOpen = false;
    }
    // The connections are deleted only after the monitor has stopped, because the monitor borrows
    // this list (SetConnections).
    for (CRasConnection* c : m_arrConnections) delete c;
    m_arrConnections.clear();
    // 7.
    delete m_pHelper;
    m_pHelper = nullptr;
    delete m_pAssistor;
    m_pAssistor = nullptr;
}

int CConnectionManager::Start(PhoneLine* line)
{
    // Order matters here. Configuration comes before the store and the connection list, which read
    // it. The assistor needs the phone line. The threads start last. Always returns 1.
    m_pPhoneLine = line;
    LoadConfig();
    LoadStatisticsStore();
    BuildConnectionList();
    CreateAssistor();
    // The threads that report come last, once everything their reports
    // reach is in place: the monitor's first pass may find a link already up.
    SetName("WE_Worker");
    CBaseThread::Start(1);
    Record("启动连接管理器工作线程");
    WatchModemPort();
    // The watch tells changes only: a card found at the start (it has a line)
    // and pulled out before the watch began is told now. A modem port that is
    // missing while the card is there is an entry that names another port.
    if (m_pPhoneLine && !CardFound()) OnModemPortChanged();
    // The monitor gets the borrowed connection list, plus CRas's run folder and pppd path.
    // m_bRunning is set before its thread starts.
    m_monitor.SetConnections(&m_arrConnections, m_pRas->Settings().runDir, m_pRas->Settings().pppdPath);
    m_monitor.m_bRunning = true;
    Record("启动连接监视器线程");
    m_monitor.Start(1);
    return 1;
}

// An injected config comes first. Otherwise, with ownFiles, an INI file in the program folder is
// owned here. With neither, m_pConfig stays null: there are then no profiles, the default entry is
// used, and CardFound reports the card as present.
void CConnectionManager::LoadConfig()
{
    m_pConfig = m_options.config;
    if (!m_pConfig && m_options.ownFiles) {
        m_ownConfig = std::make_unique<CConfig>(CConfig::CONFIG_TYPE_INI, kovra::sys::ProgramFolder() + "/Config.ini");
        m_pConfig = m_ownConfig.get();
    }
    if (m_pConfig) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The operation profiles are cached under m_mutex, because FindOperationConfig and Dial
        // read them from other threads.
        m_vOperationConfigs = m_pConfig->GetOperationConfig();
    }
}

// Picks the store the same way LoadConfig picks the config. The month figures are cached in
// m_month as the starting point for limit checks.
void CConnectionManager::LoadStatisticsStore()
{
    m_pDB = m_options.db;
    if (!m_pDB && m_options.ownFiles) {
        m_ownDB = std::make_unique<CLumoDB>(kovra::sys::ProgramFolder() + "/LumoDb.mdb");
        m_pDB = m_ownDB.get();
    }
    if (m_pDB) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_month.connSeconds = m_pDB->GetMonthConnTime();
        m_month.sent = m_pDB->GetMonthSendData();
        m_month.received = m_pDB->GetMonthReceiveData();
    }
}

// With no config, CRas gets default-constructed PppSettings. There is exactly one connection, and
// it wraps m_pRas. The signal connections are kept so that the destructor can disconnect them
// before anything is freed.
void CConnectionManager::BuildConnectionList()
{
    ras::PppSettings settings;
    std::string entry = kDefaultEntry;
    if (m_pConfig) {
        entry = m_pConfig->GetDialConnectionName();
        settings.pppdPath = m_pConfig->GetPppdPath();
        settings.peersDir = m_pConfig->GetPeersFolder();
        settings.runDir = m_pConfig->GetRunFolder();
        settings.sysfsRoot = m_pConfig->GetSysfsRoot();
    }
    m_pRas = std::make_unique<CRas>(settings, m_clock);
    m_arrConnections.push_back(new CRasConnection(entry, m_pRas.get(), m_clock));
    // The signals are class-wide, so events for other entries arrive here too; OnConnStatus
    // filters them by name.
    m_statusConnection = CRasConnection::UpdateStatusString().connect(
        [this](const std::string& n, const std::string& t) { OnStatusString(n, t); });
    m_connStatusConnection = CRasConnection::UpdateConnStatus().connect(
        [this](const std::string& n, EConnStatusType t) { OnConnStatus(n, t); });
}

void CConnectionManager::CreateAssistor()
{
    // The helper and the assistor point at each other; both are owned raw pointers that the
    // destructor deletes.
    m_pHelper = new CConnectionHelper();
    m_pAssistor = new CConnectionAssistor(m_pHelper);
    m_pHelper->SetConnectionAssistor(m_pAssistor);
    m_pHelper->SetPhoneLine(m_pPhoneLine);
    m_pHelper->Initialize();
    // Every slot holds m_slotMutex while it runs, so that the destruction can
    // wait for one in progress; none runs once m_bClosing is set.
    auto guarded = [this](auto fn) {
        return [this, fn](auto v) {
            std::lock_guard<std::mutex> lock(m_slotMutex);
            if (!m_bClosing) fn(v);
        };
    };
    m_pAssistor->connectSetQosAnswer(guarded([this](std::string t) { OnSetQosAnswer(t); }));
    m_pAssistor->connectSetPdpcontAnswer(guarded([this](std::string t) { OnSetPdpContextAnswer(t); }));
    m_pAssistor->connectSetQosResult(guarded([this](bool ok) { OnSetQosResult(ok); }));
    m_pAssistor->connectSetPdpcontResult(guarded([this](bool ok) { OnSetPdpContextResult(ok); }));
    // The PS register and attach results get handlers that do nothing.
    m_pAssistor->connectPsRegisterResult([](int) {});
    m_pAssistor->connectPsAttachResult([](bool) {});
    m_pAssistor->connectQueryDsmlResult(guarded([this](std::string t) { OnServiceMappingList(t); }));
    m_pAssistor->connectModifyUsimQosResult(guarded([this](std::string t) { OnUsimQos(t); }));
    m_pAssistor->connectQuery3GServiceQualityResult(guarded([this](std::string t) { On3GServiceQuality(t); }));
    m_pAssistor->Initialize();
    // Starts the USIM chain. The service mapping answer (OnServiceMappingList) asks for a USIM QoS
    // record, and OnUsimQos stores that record for later dials.
    m_pAssistor->GetServiceMappingList();
}

// Reads the profiles from the config outside m_mutex, then swaps them into the cache under the
// lock. Without a config, it searches the list cached at start.
LumoConfig::TOperationConfig CConnectionManager::FindOperationConfig(int mode)
{
    std::vector<LumoConfig::TOperationConfig> list;
    if (m_pConfig) list = m_pConfig->GetOperationConfig();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_pConfig) m_vOperationConfigs = list;
    return dialup::FindOperationConfig(m_vOperationConfigs, mode);
}

// Picks the profile for the current network technology and copies only its APN, traffic class and
// rates into the request.
dialup::ConfigureRequest CConnectionManager::GetLocalQos()
{
    const auto p = FindOperationConfig(dialup::ProfileModeForTech(m_nTechType));
    dialup::ConfigureRequest r;
    r.apn = p.apn;
    r.trafficClass = p.serviceType;
    r.upRate = p.upRate;
    r.downRate = p.downRate;
    return r;
}

// Two steps. With configure false, the card has already accepted the settings and pppd is started.
// With configure true, the dial begins and the card is asked to configure; true then means only
// that the request was sent, and the outcome arrives in OnSetQosResult.
bool CConnectionManager::Dial(int index, bool configure)
{
    if (!configure) {
        // A negative index becomes a huge unsigned value and is rejected. For example, -1 becomes
        // 4294967295, which is greater than size()-1 = 0. The empty test rejects everything when
        // the list is empty.
        if (static_cast<unsigned>(index) > m_arrConnections.size() - 1 || m_arrConnections.empty()) return false;
        TraceOutput("\n****** LUMO_WE ****** 调用 RAS_Dial 进行拨号\n");
        const bool started = m_arrConnections[static_cast<std::size_t>(index)]->Dial("", "", "", "", "");
        m_monitor.Kick();  // the monitor follows the link while it is dialled
        return started;
    }
    // The flags are reset first: a hang-up from this point on sets m_bHangUpAsked again, and
    // OnSetQosResult checks it before starting pppd.
    m_bDialling = true;
    m_bHangUpAsked = false;
    // From here a hang-up ends this dial, also while its pppd is being started.
    if (m_pRas) m_pRas->BeginDial();
    m_nDialIndex = index;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Clears the previous dial's card answers, so that a refusal text comes only from this
        // dial's answers.
        m_cardAnswers = {};
    }
    const std::string status = kovra::res::LoadString(2703);
    if (CRasConnection* c = GetConnection(index)) c->SetFailureReason({});
    WatchModemPort();  // the peers file may name another port now
    // A card that was pulled out would leave every command below to its
    // time-out: the dial ends at once and says why.
    if (CheckCardRemoved()) {
        CAppLog::AddErrorRecord(AppLog::MODULE_DIALUP, kovra::res::LoadString("dialup.card.removed"));
        DialFailed(index);
        return false;
    }

    FindOperationConfig(0);  // re-read the profiles (edits on the options page apply)
    std::optional<dialup::TQosRecord> usim = GetUsimQos();
    dialup::ConfigureRequest req;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Built under m_mutex from the cached profiles. When the USIM QoS has been read, the
        // request can come from it (req.fromUsim).
        req = dialup::BuildConfigureRequest(m_vOperationConfigs, m_nTechType, usim ? &*usim : nullptr);
    }
    UpdateProfileString(dialup::ProfileText(req.apn, req.profileMode, req.profileFound));
    CRasConnection* conn = GetConnection(index);
    if (!LumoConfig::IsValidApn(req.apn)) {
        // Nothing reaches the card.
        const std::string why = kovra::res::LoadString(2741);
        CAppLog::AddErrorRecord(AppLog::MODULE_DIALUP, why);
        DialFailed(index);
        UpdateStatusString("", why);
        return false;
    }
    Record(req.fromUsim ? "配置拨号参数(USIM)" : "配置拨号参数(本地配置)");
    // The requested rates are shown until the link is connected; OnConnStatus then replaces them.
    if (conn) conn->SetRates(req.upRate, req.downRate);
    UpdateStatusString("", status);
    if (m_pAssistor) m_pAssistor->PdpActive(1, req.apn, req.trafficClass, req.upRate, req.downRate);
    return true;
}

// Clears the dialling flag and reports DIAL_FAILED for the entry, with an empty name when the
// index has no connection.
void CConnectionManager::DialFailed(int index)
{
    m_bDialling = false;
    CRasConnection* conn = GetConnection(index);
    UpdateConnStatus(conn ? conn->EntryName() : std::string(), CONN_STATUS_DIAL_FAILED);
}

void CConnectionManager::HangUp()
{
    // The flag is set before the message is posted. That way, a card answer handled before the
    // worker runs the hang-up still starts no pppd. CRas::HangUp itself runs on the worker thread;
    // lParam 0 selects connection 0.
    m_bHangUpAsked = true;
    PostMessageA(WE_MSG_HANGUP, 0, 0);
    TraceOutput("WE_CConnectionManager::HangUp()");
}

// Only the first connection's statistics are reported; false when there is none.
bool CConnectionManager::GetStatistics(TConnStatistics& out) const
{
    if (m_arrConnections.empty()) return false;
    out = m_arrConnections.front()->Statistics();
    return true;
}

void CConnectionManager::SetTechType(int tech)
{
    // A change of technology while connected asks the card for the negotiated rates again;
    // On3GServiceQuality handles the answer.
    if (!m_arrConnections.empty() && tech != m_nTechType && m_arrConnections.front()->IsConnected() && m_pAssistor)
        m_pAssistor->Get3GServiceQuality();
    m_nTechType = tech;
}

void CConnectionManager::ApplyLocalRates()
{
    auto q = GetLocalQos();
    // The card's answer on the negotiated rates may have come first: it stays.
    std::lock_guard<std::mutex> lock(m_ratesMutex);
    if (!m_arrConnections.empty() && !m_bCardRates) m_arrConnections.front()->SetRates(q.upRate, q.downRate);
}

std::string CConnectionManager::GetFailureReason() const
{
    return m_arrConnections.empty() ? std::string() : m_arrConnections.front()->FailureReason();
}

CRasConnection* CConnectionManager::GetConnection(int index) const
{
    // Bounds-checked lookup: returns null for negative or too-large indexes.
    if (index < 0 || static_cast<std::size_t>(index) >= m_arrConnections.size()) return nullptr;
    return m_arrConnections[static_cast<std::size_t>(index)];
}

CRasConnection* CConnectionManager::FindConnection(const std::string& name) const
{
    // Searches from the back, so the last of several connections with the same name is the one
    // found.
    for (auto it = m_arrConnections.rbegin(); it != m_arrConnections.rend(); ++it)
        if ((*it)->EntryName() == name) return *it;
    return nullptr;
}

// Only ENOENT or ENOTDIR from stat count as a missing port; other stat errors leave the card taken
// as present. The result also sets the connection's failure text and m_bCardRemoved.
bool CConnectionManager::CheckCardRemoved()
{
    // The modem port that the entry's peers file names, when it can be read;
    // else (no entry yet, or /etc/ppp/peers is closed to this user) the card's
    // own ports, for a card that was there at the start.
    bool gone = false;
    if (CRasConnection* c = GetConnection(0); c && m_pRas) {
        if (auto e = ras::ReadPeersEntry(m_pRas->Settings().peersDir, c->EntryName()); e && !e->device.empty()) {
            struct stat st {};
            gone = ::stat(e->device.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
        } else {
            gone = m_pPhoneLine && !CardFound();
        }
        if (gone) c->SetFailureReason(kovra::res::LoadString("dialup.card.removed"));
    }
    m_bCardRemoved = gone;
    return gone;
}

// Restarts the watch only when the port named in the peers file changed, or the watch is not
// running. For example, "/dev/ttyUSB0" watches the folder "/dev" for the name "ttyUSB0", and
// "/ttyX" watches "/". A port with no slash gets no watch.
void CConnectionManager::WatchModemPort()
{
    CRasConnection* c = GetConnection(0);
    if (!c || !m_pRas) return;
    auto e = ras::ReadPeersEntry(m_pRas->Settings().peersDir, c->EntryName());
    const std::string port = e ? e->device : std::string();
    if (port == m_watchedPort && (port.empty() || m_portWatch.Running())) return;
    m_portWatch.Stop();
    m_watchedPort = port;
    const auto slash = port.find_last_of('/');
    if (port.empty() || slash == std::string::npos) return;
    const std::string folder = slash == 0 ? "/" : port.substr(0, slash);
    const std::string name = port.substr(slash + 1);
    m_portWatch.Start(
        folder, [this] { OnModemPortChanged(); }, [name](const std::string& n) { return n == name; });
}

void CConnectionManager::OnModemPortChanged()
{
    // While the card is present, the told flag is cleared, so the next removal is reported again.
    if (!CheckCardRemoved()) {
        m_bCardGoneTold = false;
        return;
    }
    // exchange makes only the first of several port events for one removal record it and hang up.
    if (m_bCardGoneTold.exchange(true)) return;
    Record(kovra::res::LoadString("dialup.card.removed"));
    // A link on the card cannot outlive it: it ends now, not when pppd
    // notices the hang-up.
    CRasConnection* c = GetConnection(0);
    // Hangs up only when there is something to end: a dial in progress, a connected link, or a
    // running pppd call.
    if (m_bDialling || (c && (c->IsConnected() || (c->Ras() && c->Ras()->CallRunning())))) {
        m_bHangUpAsked = true;  // a dial still at the card's settings starts no pppd
        PostMessageA(WE_MSG_HANGUP, 0, 0);
    }
    UpdateCardRemoved();
}

bool CConnectionManager::CardFound() const
{
    // An options hook answers first. Otherwise the card counts as found when a port matches the
    // configured physical device name.
    if (m_options.cardFound) return m_options.cardFound();
    // Without settings nothing names the card: it is not taken for gone.
    if (!m_pConfig) return true;
    return !PortDiscovery::findPortByDescription(m_pConfig->GetPhysicDeviceName()).empty();
}

// Returns a copy made under m_mutex; empty until OnUsimQos has parsed a record.
std::optional<dialup::TQosRecord> CConnectionManager::GetUsimQos() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pUsimQos;
}

// ---------------------------------------------------------------- card answers

void CConnectionManager::OnSetQosResult(bool ok)
{
    // The QoS result is the card's last answer before pppd. If it was accepted and no hang-up is
    // pending, pppd is started and a successful start returns here. A refusal, a pending hang-up,
    // or a failed pppd start all end in DialFailed below.
    const int index = m_nDialIndex;
    if (ok && !m_bHangUpAsked) {
        TraceOutput("\n****** LUMO_WE ****** CGEQREQ指令返回OK\n");
        if (Dial(index, false)) return;
    }
    if (!ok && !m_bHangUpAsked) {
        // Why the card refused: a refused context first, which the QoS
        // profile then names.
        CardAnswers answers;
        {
            // The answers are copied under the lock, because the assistor's answer slots write
            // them.
            std::lock_guard<std::mutex> lock(m_mutex);
            answers = m_cardAnswers;
        }
        const std::string why = answers.contextRefused
                                    ? dialup::CardRefusalReason(dialup::CardStep::Context, answers.context)
                                    : dialup::CardRefusalReason(dialup::CardStep::Qos, answers.qos);
        if (CRasConnection* c = GetConnection(index)) c->SetFailureReason(why);
    }
    // Refused, or hung up while the card was being configured.
    DialFailed(index);
}

void CConnectionManager::OnSetQosAnswer(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Kept only to build the refusal text in OnSetQosResult.
    m_cardAnswers.qos = text;
}

void CConnectionManager::OnSetPdpContextAnswer(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_cardAnswers.context = text;
}

void CConnectionManager::OnSetPdpContextResult(bool ok)
{
    if (ok) TraceOutput("\n****** LUMO_WE ****** CGDCONT指令返回OK\n");
    std::lock_guard<std::mutex> lock(m_mutex);
    // Read by OnSetQosResult to decide which step the refusal names.
    m_cardAnswers.contextRefused = !ok;
}

void CConnectionManager::OnServiceMappingList(const std::string& text)
{
    // Only a mapping that yields a USIM QoS index leads to a record read; the answer arrives in
    // OnUsimQos.
    if (auto index = dialup::UsimQosIndexFromServiceMapping(text); index && m_pAssistor)
        m_pAssistor->ReadUsimQos(*index);
}

void CConnectionManager::OnUsimQos(const std::string& text)
{
    // An answer that does not parse leaves the previously stored record in place.
    if (auto r = dialup::ParseUsimQos(text)) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_pUsimQos = *r;
    }
}

void CConnectionManager::On3GServiceQuality(const std::string& text)
{
    auto r = dialup::Parse3GServiceQuality(text);
    if (!r) return;
    {
        std::lock_guard<std::mutex> lock(m_ratesMutex);
        // The card's negotiated rates replace the profile rates. m_bCardRates keeps
        // ApplyLocalRates from overwriting them until the next connect resets it.
        if (!m_arrConnections.empty()) {
            m_arrConnections.front()->SetRates(r->UpRate(), r->DownRate());
            m_bCardRates = true;
        }
    }
    // Reported with an empty name through the manager's own notification, so it does not pass
    // through OnConnStatus or its limit check.
    UpdateConnStatus("", CONN_STATUS_UPDATE);
}

// ---------------------------------------------------------------- connection events

void CConnectionManager::OnStatusString(const std::string& name, const std::string& text)
{
    // Passes the connection's status text on unchanged.
    UpdateStatusString(name, text);
}

void CConnectionManager::OnConnStatus(const std::string& name, EConnStatusType type)
{
    CRasConnection* conn = FindConnection(name);
    if (!conn) return;  // another entry's event
    // The notifier and the monitor both report: one event's statistics at a time.
    std::unique_lock<std::mutex> statsLock(m_statsMutex);
    switch (type) {
    case CONN_STATUS_CONNECTED: {
        // A connect ends the dial and resets the redial count.
        m_bDialling = false;
        m_nRedialCount = 0;
        // The profile's rates first, then the card's answer replaces them,
        // whenever the window thread gets to its own handling of the event.
        {
            const auto q = GetLocalQos();
            std::lock_guard<std::mutex> lock(m_ratesMutex);
            m_bCardRates = false;
            conn->SetRates(q.upRate, q.downRate);
        }
        if (m_pAssistor && !m_bClosing) m_pAssistor->Get3GServiceQuality();
        const TConnStatistics s = conn->Statistics();
        m_bSessionOpen = true;
        std::lock_guard<std::mutex> lock(m_mutex);
        // The session's current seconds (negative taken as 0) and byte counts become the bases
        // that the next store write counts from.
        m_bases = {static_cast<std::uint64_t>(s.connectSeconds > 0 ? s.connectSeconds : 0), s.received, s.sent};
        break;
    }
    case CONN_STATUS_DISCONNECTED: {
        m_bDialling = false;
        m_nRedialCount = 0;
        // A failure text survives the close only when the card is gone. Example: a pulled card
        // makes ClosedText add the removal text; otherwise it is cleared.
        if (!CheckCardRemoved()) conn->SetFailureReason({});
        // "Connection closed", with why where it is known (the card was pulled out).
        const std::string closed = dialup::ClosedText(conn->FailureReason());
        // Saved before ClearSession, because the save reads the session's statistics.
        SaveStatistics(name);
        m_bSessionOpen = false;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_bases = {};
        }
        conn->ClearSession();
        conn->MarkDisconnected();  // reported once: the monitor does not report it again
        // The lock is released before the warning messages and the status text, which reach other
        // code.
        statsLock.unlock();
        EndWarnings();  // a limit snoozed in this connection is not asked about later
        UpdateStatusString("", closed);
        break;
    }
    case CONN_STATUS_DIAL_FAILED:
        m_bDialling = false;
        // Updates the failure text when the card was removed, before the session is cleared.
        CheckCardRemoved();
        conn->ClearSession();
        break;
    case CONN_STATUS_UPDATE: {
        // The limits are checked against the bases and month figures from before this save, so
        // this tick's traffic counts once.
        const int flags = CheckLimits(name);
        if (m_pDB) {
            SaveStatistics(name);
            const TConnStatistics s = conn->Statistics();
            std::lock_guard<std::mutex> lock(m_mutex);
            // After the save, the bases move to the current figures, so the next save writes only
            // what came later.
            m_bases = {static_cast<std::uint64_t>(s.connectSeconds > 0 ? s.connectSeconds : 0), s.received, s.sent};
        }
        statsLock.unlock();
        RaiseLimitWarning(flags, name);
        break;
    }
    }
    // DISCONNECTED and UPDATE have already released the lock. Any other case releases it here, so
    // the listeners run without it.
    if (statsLock.owns_lock()) statsLock.unlock();
    UpdateConnStatus(name, type);
}

void CConnectionManager::SaveStatistics(const std::string& name)
{
    CRasConnection* conn = FindConnection(name);
    // Does nothing without a store, a name or a matching connection; the empty name from
    // On3GServiceQuality never saves.
    if (!m_pDB || name.empty() || !conn) return;
    const TConnStatistics s = conn->Statistics();
    std::lock_guard<std::mutex> lock(m_mutex);
    // The store's current month and total figures are read under m_mutex, then combined with the
    // session and bases to make every stored value.
    dialup::MonthFigures month{m_pDB->GetMonthConnTime(), m_pDB->GetMonthSendData(), m_pDB->GetMonthReceiveData()};
    dialup::TotalFigures total{m_pDB->GetTotalConnectTime(), m_pDB->GetTotalSendData(), m_pDB->GetTotalReceiveData()};
    const dialup::StoreWrite w = dialup::ComputeStoreWrite(s, m_bases, month, total);
    const int ok = m_pDB->SetValues({
        {"LastConnectTime", static_cast<double>(w.lastConnSeconds)},
        {"LastReceiveData", w.lastReceived},
        {"LastSendData", w.lastSent},
        {"MonthConnTime", static_cast<double>(w.monthConnSeconds)},
        {"MonthReceiveData", w.monthReceived},
        {"MonthSendData", w.monthSent},
        {"TotalConnectTime", static_cast<double>(w.totalConnSeconds)},
        {"TotalReceiveData", w.totalReceived},
        {"TotalSendData", w.totalSent},
    });
    // The month copies follow the store, this tick's share included, so the
    // next limit check counts every byte once.
    m_month = ok ? dialup::MonthFigures{w.monthConnSeconds, w.monthSent, w.monthReceived} : month;
}

// Without a config, the default LimitSettings are returned.
dialup::LimitSettings CConnectionManager::ReadLimitSettings()
{
    dialup::LimitSettings s;
    if (!m_pConfig) return s;
    s.enableLongestTime = m_pConfig->GetEnableLongestTime();
    s.longestTime = m_pConfig->GetLongestTime();
    s.enableMonthWarning = m_pConfig->GetEnableMonthWarning();
    s.monthWarningType = m_pConfig->GetMonthWarningType();
    s.monthWarningNum = m_pConfig->GetMonthWarningNum();
    s.monthWarningTime = m_pConfig->GetMonthWarningTime();
    s.lastConnectMonth = m_pConfig->GetLastConnectMonth();
    return s;
}

int CConnectionManager::CheckLimits(const std::string& name)
{
    CRasConnection* conn = FindConnection(name);
    if (!m_pConfig || !conn) return 0;
    const dialup::LimitSettings settings = ReadLimitSettings();
    const TConnStatistics s = conn->Statistics();
    const std::tm now = m_options.localTime ? m_options.localTime() : LocalNow();
    std::lock_guard<std::mutex> lock(m_mutex);
    const dialup::LimitCheck r = dialup::CheckLimits(settings, s, m_bases, m_month, dialup::MonthKey(now));
    // A new month resets the stored month key, the cached month figures, and the store's three
    // month values to 0.
    if (r.monthRolledOver) {
        m_pConfig->SetLastConnectMonth(r.monthKey);
        m_month = {};
        if (m_pDB) m_pDB->SetValues({{"MonthReceiveData", 0}, {"MonthSendData", 0}, {"MonthConnTime", 0}});
    }
    if (r.trafficAbnormal) Record("上网流量统计异常！");
    // The traffic limit and use are traced only for a traffic-type month warning.
    if (settings.enableMonthWarning && settings.monthWarningType == 0) {
        Trace("流量门限：%f\n", r.trafficLimit);
        Trace("当前流量：%f\n", r.trafficUsed);
    }
    return r.flags;
}

void CConnectionManager::RaiseLimitWarning(int flags, const std::string& name)
{
    unsigned stop = 0;
    bool raise;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // ShouldRaiseWarning decides under m_mutex and may hand back a timer to stop. That stop is
        // posted, because the timers are set and killed on the worker thread.
        raise = dialup::ShouldRaiseWarning(m_warning, flags, &stop);
    }
    if (stop) PostMessageA(WE_MSG_STOP_WARNING_TIMER, stop, 0);
    if (raise) UpdateLimitWarning(name, flags);
}

// The timer id is unknown until the worker creates the timer with the snooze period. A snooze
// cleared before then leaves timerId 0, and no timer is created.
void CConnectionManager::StartWarningSnooze()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_warning.ticks = 0;
        m_warning.timer = true;
    }
    PostMessageA(WE_MSG_START_WARNING_TIMER, 1, dialup::kSnoozePeriodMs);
}

// Clears the ticks and flags but leaves the snooze timer running.
void CConnectionManager::ClearWarningAfterHangUp()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_warning.ticks = 0;
    m_warning.flags = 0;
}

// Acts only while a snooze is on. A timerId still 0 posts a stop that the worker ignores.
void CConnectionManager::ResetWarningSnooze()
{
    unsigned stop = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_warning.timer) return;
        stop = m_warning.timerId;
        m_warning.Clear();
    }
    PostMessageA(WE_MSG_STOP_WARNING_TIMER, stop, 0);
}

// Always clears the warning state; posts a stop only when a snooze timer has an id.
void CConnectionManager::EndWarnings()
{
    unsigned stop = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_warning.timer) stop = m_warning.timerId;
        m_warning.Clear();
    }
    if (stop) PostMessageA(WE_MSG_STOP_WARNING_TIMER, stop, 0);
}

dialup::WarningState CConnectionManager::GetWarningState() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_warning;
}

// ---------------------------------------------------------------- "WE_Worker"

void CConnectionManager::OnThreadMessage(const tessaly::TThreadMessage& msg)
{
    switch (msg.message) {
    case WE_MSG_HANGUP:
        // lParam is the connection index; an out-of-range index is ignored.
        if (msg.lParam >= 0 && static_cast<std::size_t>(msg.lParam) < m_arrConnections.size()) {
            if (CRas* r = m_arrConnections[static_cast<std::size_t>(msg.lParam)]->Ras()) r->HangUp();
        }
        break;
    case WE_MSG_START_WARNING_TIMER: {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A snooze ended before this message came wants no timer.
        if (m_warning.timer && m_warning.timerId == 0)
            m_warning.timerId = SetTimer(static_cast<unsigned>(msg.wParam), static_cast<unsigned>(msg.lParam));
        break;
    }
    case WE_MSG_STOP_WARNING_TIMER:
        if (msg.wParam != 0) KillTimer(static_cast<unsigned>(msg.wParam));
        break;
    case tessaly::kWmTimer: {
        const dialup::LimitSettings settings = ReadLimitSettings();
        int flags = 0;
        unsigned timer = 0;
        dialup::SnoozeTick tick;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_warning.timer) {
                // A timer left from a cleared snooze.
                KillTimer(static_cast<unsigned>(msg.wParam));
                if (m_warning.timerId == static_cast<unsigned>(msg.wParam)) m_warning.timerId = 0;
                break;
            }
            // OnSnoozeTick advances the snooze and says whether to keep waiting, stop, or raise
            // the warning again.
            tick = dialup::OnSnoozeTick(m_warning, m_pConfig != nullptr, settings, &flags, &timer);
        }
        // While the snooze is still running, the timer is kept. Otherwise it is killed, and
        // RaiseAgain raises the warning with no entry name.
        if (tick == dialup::SnoozeTick::Nothing) break;
        KillTimer(timer);
        Record("关闭警告定时器");
        if (tick == dialup::SnoozeTick::RaiseAgain) RaiseLimitWarning(flags, "");
        break;
    }
    default: break;
    }
}
