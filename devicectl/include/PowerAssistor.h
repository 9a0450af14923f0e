// Power-on and set-up, power-off, soft reset, signal, registration and power state.
#pragma once

#include "Assistor.h"

#include <boost/function.hpp>
#include <boost/signals2/signal.hpp>
#include <boost/signals2/trackable.hpp>

#include <memory>
#include <string>

// Only pointers to these four are held, so declarations are enough here.
class CPowerAssistor;
class CUsimAssistor;
class CCopsAssistor;
class CModeAssistor;

// Sends the power-on, set-up and status requests and turns the answers into calls on its assistor;
// as a trackable, slots made from its member functions bound to a pointer to it are disconnected
// when it is destroyed.
class BRENNIK_API CPowerHelper : public CAtHelper, public boost::signals2::trackable {
public:
    // The assistor may be null here and set later with SetPowerAssistor; the pointer to it is a
    // plain one.
    explicit CPowerHelper(CPowerAssistor* assistor = nullptr);
    ~CPowerHelper() override;

    void Initialize() override;
    void UnInitialize() override;
    // Virtual, so a subclass may change these three requests.
    virtual void EnableTestControlModeIndication();
    virtual void SetQueryCurrentSignalMode();
    virtual void QuerySimCardMode();

    void SetPowerAssistor(CPowerAssistor* assistor) { m_pAssistor = assistor; }
    CPowerAssistor* GetPowerAssistor() const { return m_pAssistor; }

    // Requests of the power-on sequence and the set-up.
    void EnableReportMobileTerminationError();
    void EnablePhonebookReadyNotification();
    void EnableSmsReadyNotification();
    void DisableReadPbByPf();
    void SetPhoneFunctionality();
    void EnableNetworkRegistrationReporting();
    void SetPLMNFormat();
    void ResetPhoneFunctionality();
    void SoftReset();

    // Further requests.
    void SetTECharacterSet();
    void EnableReadPbByPf();
    void EnalbeSupplementaryServiceNotifications();
    void EnablePhoneCallProgressIndication();
    void EnableCellularResultCodes();
    void EnableCallStatusIndication();
    void EnableCallingLineIdentificationPresentation();
    void EnableSMSReadyNotification();
    void SelectSmsService();
    void SelectSmsMessageFormat();
    void EnableNewMessageIndicationsToTE();
    void SetPreferredSMSStorageMemory();
    void SetPreferredSMSStorageSim();
    void ReadEmergencyNumber();
    void RequestRevisionIdentification();
    void QueryPhoneFunctionality();
    void GetAccessTechnologyMode();
    void QueryCregStatus();
    void QuerySignalGsm();
    void QuerySignalTd();
    void EnableNetworkRegistrationStatus();
    void EnablePacketDomainEventReporting();
    void QueryPinStatus();
    void ParseCopsResult(const std::string& answer);

    void querySlot(PhoneLine::QueryType type, const std::string& answer);
    void modifySlot(PhoneLine::QueryType type, const std::string& answer);

private:
    CPowerAssistor* m_pAssistor;
};

// Runs power-on, power-off, reset and status queries through its helper and reports on the signals
// below; it holds plain pointers to the SIM, operator and mode assistors.
class BRENNIK_API CPowerAssistor : public CAssistor {
public:
    using BoolSlot = boost::function<void(bool)>;
    using IntSlot = boost::function<void(int)>;
    using SignalSlot = boost::function<void(int, int)>;
    using TextSlot = boost::function<void(std::string)>;

    // The three assistors must stay alive while this one uses them: QuerySignal reads the mode
    // assistor and QueryCops goes through the operator assistor.
    CPowerAssistor(CUsimAssistor* usim, CCopsAssistor* cops, CModeAssistor* mode);
    ~CPowerAssistor() override;

    // Virtual so the HSDPA variant can add its reports to the set-up and change power-on.
    virtual void SetupFeature();
    virtual void PowerOn();
    virtual void PowerOff();

    void SoftReset();
    // GSM signal query when the mode assistor's current mode is GSM; otherwise TD-SCDMA.
    void QuerySignal();
    void QueryCregStatus();
    // Through the operator assistor's helper; answered on its signal.
    void QueryCops();
    void SetPhoneLine(PhoneLine* line);
    void ResetPhoneLine();
    // Inline setter and getter of m_bSupportDualMode, which is false by default.
    void SetSupportDualMode(bool on) { m_bSupportDualMode = on; }
    bool GetSupportDualMode() const { return m_bSupportDualMode; }
    // Uses another helper (not owned) instead of the assistor's own.
    void SetPowerHelp(CPowerHelper* helper) { m_pHelper = helper; }
    // Returns whatever m_pHelper points to, whether the owned helper or one set with SetPowerHelp.
    CPowerHelper* GetPowerHelper() const { return m_pHelper; }

    // One answer text to one signal.
    void ParsePowerOnResult(const std::string& answer);
    void ParsePowerOffResult(const std::string& answer);
    void ParseDisableReadPbByPfResult(const std::string& answer);
    void ParseSoftResetResult(const std::string& answer);
    void ParseCregResult(const std::string& answer);
    void ParseQuerySignalGsmResult(const std::string& answer);
    void ParseQuerySignalTdResult(const std::string& answer);
    // Takes the power state as a bool rather than as answer text.
    void ParseQueryPowerOnStatusResult(bool on);
    void ParseCopsResult(const std::string& answer);

    void connectPowerOnResult(const BoolSlot& slot);
    void disconnectPowerOnResult();
    void connectPowerOffResult(const BoolSlot& slot);
    void disconnectPowerOffResult();
    // SignalSlot gets two ints per signal report.
    void connectQuerySignalResult(const SignalSlot& slot);
    void disconnectQuerySignalResult();
    void connectRegistrationResult(const IntSlot& slot);
    void disconnectRegistrationResult();
    void connectQueryPowerOnResult(const BoolSlot& slot);
    void disconnectQueryPowerOnResult();
    void connectDisableReadPbByPfResult(const BoolSlot& slot);
    void disconnectDisableReadPbByPfResult();
    void connectSoftResetResult(const BoolSlot& slot);
    void disconnectSoftRestResult();
    void connectQueryCopsResult(const TextSlot& slot);
    void disconnectQueryCopsResult();
    void connectQueryCregStatusResult(const IntSlot& slot);
    void disconnectQueryCregStatusResult();

protected:
    // Protected so the HSDPA variant can reach the other assistors and the helper.
    CUsimAssistor* m_pUsimAssistor;
    CCopsAssistor* m_pCopsAssistor;
    CModeAssistor* m_pModeAssistor;
    // SetPowerHelp replaces only this pointer, so an owned helper stays alive in m_pOwnedHelper
    // until the assistor goes.
    CPowerHelper* m_pHelper;

private:
    // Freed with the assistor, whatever m_pHelper points to at that time.
    std::unique_ptr<CPowerHelper> m_pOwnedHelper;
    bool m_bSupportDualMode = false;

    // Nine signals, each with its connection member below for the argument-free disconnect calls;
    // emitting one with nothing connected does nothing.
    boost::signals2::signal<void(bool)> m_sigPowerOn;
    boost::signals2::signal<void(bool)> m_sigPowerOff;
    boost::signals2::signal<void(int, int)> m_sigSignal;
    boost::signals2::signal<void(int)> m_sigRegistration;
    boost::signals2::signal<void(bool)> m_sigPowerState;
    boost::signals2::signal<void(bool)> m_sigDisableReadPbByPf;
    boost::signals2::signal<void(bool)> m_sigSoftReset;
    boost::signals2::signal<void(std::string)> m_sigQueryCops;
    boost::signals2::signal<void(int)> m_sigCregStatus;

    boost::signals2::connection m_connPowerOn;
    boost::signals2::connection m_connPowerOff;
    boost::signals2::connection m_connSignal;
    boost::signals2::connection m_connRegistration;
    boost::signals2::connection m_connPowerState;
    boost::signals2::connection m_connDisableReadPbByPf;
    boost::signals2::connection m_connSoftReset;
    boost::signals2::connection m_connQueryCops;
    boost::signals2::connection m_connCregStatus;
};

// The variant for cards with HSDPA: its set-up also switches on the
// cell-capability and HSDPA reports.
class BRENNIK_API CPowerAssistorHsdpa : public CPowerAssistor {
public:
    // Takes the same three assistors as the base, which keeps them in its protected members.
    CPowerAssistorHsdpa(CUsimAssistor* usim, CCopsAssistor* cops, CModeAssistor* mode);
    ~CPowerAssistorHsdpa() override;

    // The two overrides are the only differences from the base; the variant adds no members.
    void SetupFeature() override;
    void PowerOn() override;
};
