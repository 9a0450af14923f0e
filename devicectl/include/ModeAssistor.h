// Network mode, power-on mode, HSDPA and cell-capability reports.
#pragma once

#include "Assistor.h"
#include "Mode.h"

#include <boost/function.hpp>
#include <boost/signals2/signal.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

class CModeAssistor;

// Sends the mode requests and turns the answers into calls on its assistor; it owns the two mode
// records it hands out.
class BRENNIK_API CModeHelper : public CAtHelper {
public:
    // The assistor may be null here and set later with SetAssistor; the pointer to it is a plain
    // one.
    explicit CModeHelper(CModeAssistor* assistor = nullptr);
    ~CModeHelper() override;

    void Initialize() override;
    void UnInitialize() override;

    void SetAssistor(CModeAssistor* assistor) { m_pAssistor = assistor; }
    CModeAssistor* GetAssistor() const { return m_pAssistor; }
    // Raw pointers to records this helper owns; they stay valid only while the helper exists.
    CMode* GetCurrentModeRecord() const { return m_pCurrentMode.get(); }
    CMode* GetPowerOnModeRecord() const { return m_pPowerOnMode.get(); }

    void QueryCurrentMode();
    void SwitchToMode(const CMode& mode);
    void QueryPowerOnMode();
    void SetPowerOnMode(const CMode& mode);
    void EnableHsdpaNotification(bool on);
    void EnableCellCapabilityChangesReport(bool on);

    void querySlot(PhoneLine::QueryType type, const std::string& answer);
    void modifySlot(PhoneLine::QueryType type, const std::string& answer);

private:
    CModeAssistor* m_pAssistor;
    std::unique_ptr<CMode> m_pCurrentMode;
    std::unique_ptr<CMode> m_pPowerOnMode;
};

// Client front end: requests go through the owned helper, answers arrive through the result
// operations, and slots are called on the thread the answers come on.
class BRENNIK_API CModeAssistor : public CAssistor {
public:
    using ModeSlot = boost::function<void(CMode*)>;
    using BoolSlot = boost::function<void(bool)>;
    using CellSlot = boost::function<void(const CCellCapabilityInfo&)>;

    // The bool has a default, so the assistor can be built with no argument.
    explicit CModeAssistor(bool unused = false);
    ~CModeAssistor() override;

    void SetPhoneLine(PhoneLine* line);
    void ResetPhoneLine();
    CModeHelper* GetModeHelper() const { return m_pHelper.get(); }

    void QueryCurrentMode();
    void SwitchToMode(CMode* mode);
    void QueryPowerOnMode();
    void SetPowerOnMode(CMode* mode);
    void EnableHsdpaNotification(bool on);
    void EnableCellCapabilityChangesReport(bool on);

    // Null until the first answer of each kind. The records they point to
    // are rewritten by each answer, on the thread the answers come on: read
    // them there (in the slots).
    CMode* GetCurrentMode() const { return m_pCurrentMode; }
    // Power-on counterpart of GetCurrentMode, under the same rules.
    CMode* GetCurrentPowerOnMode() const { return m_pPowerOnMode; }
    // The current mode as the last answer gave it, for any thread; none until
    // the first answer.
    std::optional<CMode> GetCurrentModeCopy() const;

    // Result operations.
    void SetCurrentMode(CMode* mode);
    // Power-on counterpart of SetCurrentMode; no by-value copy of the power-on mode is kept under
    // the mutex, only of the current mode.
    void SetCurrentPowerOnMode(CMode* mode);
    void SetSwitchModeResult(bool ok);
    void SetPowerOnModeResult(bool ok);
    void SetEnableHsdpaNotificationResult(bool ok);
    void SetEnableCellCapabilityChangesReport(bool ok);
    // Apart from SetEnableHsdpaNotificationResult, which reports whether enabling worked; this one
    // carries the HSDPA value itself.
    void SetHsdpaNotificationValue(bool on);
    // Both cell-capability operations take the same record type, and there is only the one
    // cell-capability signal, m_sigCellCapability.
    void SetCellCapability(const CCellCapabilityInfo& info);
    void SetCellCapabilityChangesNotificationValue(const CCellCapabilityInfo& info);
    // Take the raw answer text, unlike the Set… operations above, which take records or flags.
    void ParseQueryModeResult(const std::string& answer);
    void ParseQueryPowerOnModeResult(const std::string& answer);

    // ModeSlot gets a pointer rather than a copy; a slot that must keep the mode past its call
    // should copy the record.
    void connectQueryModeResult(const ModeSlot& slot);
    void disconnectQueryModeResult();
    void connectQueryPowerOnModeResult(const ModeSlot& slot);
    void disconnectQueryPowerOnModeResult();
    void connectParseSwitchModeResult(const BoolSlot& slot);
    void disconnectParseSwitchModeResult();
    void connectParsePowerOnModeResult(const BoolSlot& slot);
    void disconnectParsePowerOnModeResult();
    void connectEnableHsdpaNotificationResult(const BoolSlot& slot);
    void disconnectEnableHsdpaNotificationResult();
    void connectEnableCellCapabilityChangesReport(const BoolSlot& slot);
    void disconnectEnableCellCapabilityChangesReport();
    void connectHsdpaNotificationResult(const BoolSlot& slot);
    void disconnectHsdpaNotificationResult();
    // CellSlot gets the record by const reference, so it too should copy what it keeps.
    void connectCellCapabilityChangesInfo(const CellSlot& slot);
    void disconnectCellCapabilityChangesInfo();

    // Emits the enable-cell-capability signal alone.
    void EmitEnableCellCapabilityChangesReport(bool ok);

private:
    // Owned; destroyed with the assistor.
    std::unique_ptr<CModeHelper> m_pHelper;
    // Plain pointers; the getters return them as stored, with no lock.
    CMode* m_pCurrentMode = nullptr;
    CMode* m_pPowerOnMode = nullptr;
    // Mutable so the const GetCurrentModeCopy can lock it; the only member marked as under it is
    // m_currentModeCopy, not the two pointers above.
    mutable std::mutex m_modeMutex;
    // Holds a CMode by value, so a reader on another thread gets its own copy rather than the
    // record the pointers reach.
    std::optional<CMode> m_currentModeCopy;  // under m_modeMutex

    // signals2 signals and the mutex cannot be copied, so neither can the assistor.
    boost::signals2::signal<void(CMode*)> m_sigQueryMode;
    boost::signals2::signal<void(CMode*)> m_sigQueryPowerOnMode;
    boost::signals2::signal<void(bool)> m_sigSwitchMode;
    boost::signals2::signal<void(bool)> m_sigPowerOnMode;
    boost::signals2::signal<void(bool)> m_sigEnableHsdpa;
    boost::signals2::signal<void(bool)> m_sigEnableCellCapability;
    boost::signals2::signal<void(bool)> m_sigHsdpaNotification;
    boost::signals2::signal<void(const CCellCapabilityInfo&)> m_sigCellCapability;

    // One stored connection per signal, eight in all, for the argument-free disconnect calls.
    boost::signals2::connection m_connQueryMode;
    boost::signals2::connection m_connQueryPowerOnMode;
    boost::signals2::connection m_connSwitchMode;
    boost::signals2::connection m_connPowerOnMode;
    boost::signals2::connection m_connEnableHsdpa;
    boost::signals2::connection m_connEnableCellCapability;
    boost::signals2::connection m_connHsdpaNotification;
    boost::signals2::connection m_connCellCapability;
};
