// The engine of the dial-up plug-in: the two-phase dial (PDP context and QoS
// on the card, then pppd), statistics into the store, usage limits and their
// snooze, reported on three signals. Its thread "WE_Worker" runs hang-ups and
// the snooze timer; the connection monitor polls the links once a second.
#pragma once

#include "BaseThread.h"
#include "DialLogic.h"
#include "DialStatistics.h"
#include "LumoConfig.h"
#include "RasConnection.h"

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class CConfig;
class CLumoDB;
class PhoneLine;
class CConnectionAssistor;
class CConnectionHelper;

class CConnectionManager : public CBaseThread {
public:
    using EConnStatusType = CRasConnection::EConnStatusType;
    static constexpr EConnStatusType CONN_STATUS_CONNECTED = CRasConnection::CONN_STATUS_CONNECTED;
    static constexpr EConnStatusType CONN_STATUS_DISCONNECTED = CRasConnection::CONN_STATUS_DISCONNECTED;
    static constexpr EConnStatusType CONN_STATUS_DIAL_FAILED = CRasConnection::CONN_STATUS_DIAL_FAILED;
    static constexpr EConnStatusType CONN_STATUS_UPDATE = CRasConnection::CONN_STATUS_UPDATE;

    static constexpr unsigned WE_MSG_HANGUP = 2024;
    static constexpr unsigned WE_MSG_START_WARNING_TIMER = 2025;
    static constexpr unsigned WE_MSG_STOP_WARNING_TIMER = 2026;

    // What the manager works with. Null config or store: the application
    // object's, else its own on the program folder's Config.ini / LumoDb.mdb.
    struct Options {
        CConfig* config = nullptr;
        CLumoDB* db = nullptr;
        bool ownFiles = true;  // create config and store when none is given
        tessaly::Clock* clock = nullptr;
        std::function<std::tm()> localTime;  // for the month key
        // Whether the card itself is found now (its ports by their device
        // description); empty: the present serial ports are searched for the
        // configured description.
        std::function<bool()> cardFound;
    };

    CConnectionManager();
    explicit CConnectionManager(Options options);
    ~CConnectionManager() override;

    // Bring-up on the user-interface thread; returns 1. Connect to the
    // signals first: the threads it starts report at once (the monitor's
    // first pass finds a link that is already up).
    int Start(PhoneLine* line);
    // Configure phase (true) or pppd phase (false).
    bool Dial(int index, bool configure);
    // Posts the hang-up of connection 0 to "WE_Worker".
    void HangUp();
    bool GetStatistics(dialup::TConnStatistics& out) const;
    void SetTechType(int tech);
    // The local profile's rates as the connection's, unless the card has
    // already answered with the negotiated ones for this connection.
    void ApplyLocalRates();
    // Why the last dial failed (CRasConnection::FailureReason of the first
    // connection), in the user's language; empty when not known.
    std::string GetFailureReason() const;
    CConnectionMonitor& Monitor() { return m_monitor; }
    // The modem port of the entry's peers file has gone (the card was pulled
    // out), as found at the last dial or end of a link; the failure reason
    // then says so.
    bool CardRemoved() const { return m_bCardRemoved.load(); }
    dialup::ConfigureRequest GetLocalQos();
    LumoConfig::TOperationConfig FindOperationConfig(int mode);

    // Signals to the plug-in map, emitted on the thread that caused them.
    boost::signals2::signal<void(const std::string&, const std::string&)> UpdateStatusString;
    // The dial profile a dial uses, as the panel shows it (DialText's ProfileText).
    boost::signals2::signal<void(const std::string&)> UpdateProfileString;
    boost::signals2::signal<void(const std::string&, EConnStatusType)> UpdateConnStatus;
    boost::signals2::signal<int(const std::string&, int)> UpdateLimitWarning;
    // The entry's modem port has just gone (the card was pulled out), told
    // once until it is back; emitted on the port watch's thread. A link or a
    // dial under way is hung up. A card with a line that went before the watch
    // began (its modem port and the card itself gone) is told by Start.
    boost::signals2::signal<void()> UpdateCardRemoved;

    // Read or written by the plug-in map.
    PhoneLine* m_pPhoneLine = nullptr;
    std::atomic<int> m_nTechType{0};
    CConfig* m_pConfig = nullptr;
    std::atomic<unsigned> m_nRedialCount{0};

    // The limit-warning members, as the map changes them.
    void StartWarningSnooze();       // the user cancelled a limit question
    void ClearWarningAfterHangUp();  // the user chose to hang up
    void ResetWarningSnooze();       // the warning settings were edited
    void EndWarnings();              // the connection ended: snooze and raised flags cleared
    dialup::WarningState GetWarningState() const;

    bool IsDialling() const { return m_bDialling.load(); }
    CConnectionAssistor* GetAssistor() const { return m_pAssistor; }
    CRasConnection* GetConnection(int index) const;
    CLumoDB* GetStore() const { return m_pDB; }
    CRas* GetRas() const { return m_pRas.get(); }

    // Slots (public for the tests that drive them directly).
    void OnSetQosResult(bool ok);
    void OnSetPdpContextResult(bool ok);
    // The card's answers themselves, each just before its result.
    void OnSetQosAnswer(const std::string& text);
    void OnSetPdpContextAnswer(const std::string& text);
    void OnServiceMappingList(const std::string& text);
    void OnUsimQos(const std::string& text);
    void On3GServiceQuality(const std::string& text);
    void OnStatusString(const std::string& name, const std::string& text);
    void OnConnStatus(const std::string& name, EConnStatusType type);

    int CheckLimits(const std::string& name);
    void SaveStatistics(const std::string& name);
    void RaiseLimitWarning(int flags, const std::string& name);
    std::optional<dialup::TQosRecord> GetUsimQos() const;

protected:
    void OnThreadMessage(const tessaly::TThreadMessage& msg) override;

private:
    void LoadConfig();
    void LoadStatisticsStore();
    void BuildConnectionList();
    void CreateAssistor();
    CRasConnection* FindConnection(const std::string& name) const;
    dialup::LimitSettings ReadLimitSettings();
    void DialFailed(int index);
    bool CheckCardRemoved();
    // Watches the folder of the modem port that the entry's peers file names.
    void WatchModemPort();
    void OnModemPortChanged();
    bool CardFound() const;

    Options m_options;
    tessaly::Clock& m_clock;
    std::unique_ptr<CConfig> m_ownConfig;
    std::unique_ptr<CLumoDB> m_ownDB;
    CLumoDB* m_pDB = nullptr;
    std::unique_ptr<CRas> m_pRas;
    std::vector<CRasConnection*> m_arrConnections;
    CConnectionMonitor m_monitor;
    CConnectionAssistor* m_pAssistor = nullptr;
    CConnectionHelper* m_pHelper = nullptr;
    boost::signals2::connection m_statusConnection;
    boost::signals2::connection m_connStatusConnection;

    std::atomic<bool> m_bDialling{false};
    std::atomic<bool> m_bHangUpAsked{false};
    std::atomic<int> m_nDialIndex{0};
    std::atomic<bool> m_bClosing{false};
    std::atomic<bool> m_bCardRemoved{false};
    std::atomic<bool> m_bCardGoneTold{false};
    ras::RunFolderWatch m_portWatch;
    std::string m_watchedPort;  // the user-interface thread's
    std::mutex m_slotMutex;     // held by the card's reply slots while they run

    std::mutex m_statsMutex;    // one connection event's statistics at a time
    std::mutex m_ratesMutex;    // the displayed rates and where they came from
    bool m_bCardRates = false;  // the card answered the rates of this connection
    // A connection was reported and its end not yet (under m_statsMutex).
    bool m_bSessionOpen = false;
    mutable std::mutex m_mutex;
    std::vector<LumoConfig::TOperationConfig> m_vOperationConfigs;
    std::optional<dialup::TQosRecord> m_pUsimQos;
    dialup::MonthFigures m_month;
    dialup::SavedBases m_bases;
    dialup::WarningState m_warning;
    // The card's answers to this dial's context and QoS profile.
    struct CardAnswers {
        std::string context, qos;
        bool contextRefused = false;
    } m_cardAnswers;
};
