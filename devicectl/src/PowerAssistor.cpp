/*
 * Drives power-up, power-down, soft reset, and the signal and registration queries over a phone
 * line. CPowerAssistor issues its request sequences through its own CPowerHelper, and handles the
 * SIM and mode steps through the USIM and mode assistors' helpers when those have a line. The
 * helper's slots turn answers into calls back on the assistor, which parses them and emits
 * signals. CPowerAssistorHsdpa adds cell-capability and HSDPA reporting to the setup steps.
 * SetPhoneLine must be called before any request, since slots connect only once a line is set.
 */
#include "PowerAssistor.h"

#include "BrennikText.h"
#include "ConnectPair.h"
#include "CopsAssistor.h"
#include "ModeAssistor.h"
#include "UsimAssistor.h"

using namespace brennik;

// Where the TD-SCDMA signal answer's number begins: behind "^DSQ: ".
static const std::size_t kTdSignalStart = 6;

// ---------------------------------------------------------------- helper

CPowerHelper::CPowerHelper(CPowerAssistor* assistor) : m_pAssistor(assistor) {}

CPowerHelper::~CPowerHelper() { Shutdown(); }

// Connects only when a line is already set; SetPhoneLine calls this right after setting it.
void CPowerHelper::Initialize()
{
    if (!m_pPhoneLine) return;
    ConnectSlots([this](PhoneLine::QueryType t, const std::string& a) { querySlot(t, a); },
                 [this](PhoneLine::QueryType t, const std::string& a) { modifySlot(t, a); });
}

void CPowerHelper::UnInitialize()
{
    if (m_pPhoneLine) DisconnectSlots();
}

// Each request below pairs a line request type with a fixed argument text that is passed as is; an
// empty text, as in the soft reset, sends the request with no argument.
void CPowerHelper::EnableTestControlModeIndication() { Modify(PhoneLine::TestControlIndication, "1"); }
void CPowerHelper::SetQueryCurrentSignalMode() { Modify(PhoneLine::TdSignalQuality, "0"); }
void CPowerHelper::QuerySimCardMode() {}

void CPowerHelper::EnableReportMobileTerminationError() { Modify(PhoneLine::ErrorReporting, "1"); }
void CPowerHelper::EnablePhonebookReadyNotification() { Modify(PhoneLine::PhonebookReadyReporting, "1"); }
void CPowerHelper::EnableSmsReadyNotification() { Modify(PhoneLine::SmsReadyReporting, "1"); }
void CPowerHelper::DisableReadPbByPf() { Modify(PhoneLine::ReadPbByPfOff, "0"); }
void CPowerHelper::SetPhoneFunctionality() { Modify(PhoneLine::FunctionalityOn, "1,0"); }
void CPowerHelper::EnableNetworkRegistrationReporting() { Modify(PhoneLine::RegistrationReporting, "1"); }
void CPowerHelper::SetPLMNFormat() { Modify(PhoneLine::OperatorFormat, "3,2"); }
void CPowerHelper::ResetPhoneFunctionality() { Modify(PhoneLine::FunctionalityOff, "0,0"); }
void CPowerHelper::SoftReset() { Modify(PhoneLine::SoftReset, ""); }

void CPowerHelper::SetTECharacterSet() { Modify(PhoneLine::TeCharacterSet, "\"HEX\""); }
void CPowerHelper::EnableReadPbByPf() { Modify(PhoneLine::ReadPbByPfOn, "1"); }
void CPowerHelper::EnalbeSupplementaryServiceNotifications() { Modify(PhoneLine::SupplementaryNotifications, "1,1"); }
void CPowerHelper::EnablePhoneCallProgressIndication() { Modify(PhoneLine::CallProgressReporting, "1"); }
void CPowerHelper::EnableCellularResultCodes() { Modify(PhoneLine::CellularResultCodes, "1"); }
void CPowerHelper::EnableCallStatusIndication() { Modify(PhoneLine::CallStatusReporting, "1"); }
void CPowerHelper::EnableCallingLineIdentificationPresentation() { Modify(PhoneLine::CallerIdPresentation, "1"); }
void CPowerHelper::EnableSMSReadyNotification() { Modify(PhoneLine::SmsReadyReporting, "1"); }
void CPowerHelper::SelectSmsService() { Modify(PhoneLine::SmsBearer, "1"); }
void CPowerHelper::SelectSmsMessageFormat() { Modify(PhoneLine::SmsFormat, "0"); }
void CPowerHelper::EnableNewMessageIndicationsToTE() { Modify(PhoneLine::NewMessageIndication, "2,1,0,2,0"); }
void CPowerHelper::SetPreferredSMSStorageMemory() { Modify(PhoneLine::SmsStorageMe, "ME,ME,ME"); }
void CPowerHelper::SetPreferredSMSStorageSim() { Modify(PhoneLine::SmsStorageSim, "SM,SM,SM"); }
void CPowerHelper::ReadEmergencyNumber() { Query(PhoneLine::EmergencyNumbers); }
void CPowerHelper::RequestRevisionIdentification() { Query(PhoneLine::RevisionId); }
void CPowerHelper::QueryPhoneFunctionality() { Query(PhoneLine::PowerState); }
void CPowerHelper::GetAccessTechnologyMode() { Query(PhoneLine::NetworkMode); }
void CPowerHelper::QueryCregStatus() { Query(PhoneLine::NetworkRegistration); }
void CPowerHelper::QuerySignalGsm() { Query(PhoneLine::SignalQuality); }
void CPowerHelper::QuerySignalTd() { Query(PhoneLine::TdSignalQuality); }
void CPowerHelper::EnableNetworkRegistrationStatus() { Modify(PhoneLine::PacketRegistrationReporting, "1"); }
void CPowerHelper::EnablePacketDomainEventReporting() { Modify(PhoneLine::PacketEventReporting, "2,1"); }
void CPowerHelper::QueryPinStatus() {}

void CPowerHelper::ParseCopsResult(const std::string& answer)
{
    if (m_pAssistor) m_pAssistor->ParseCopsResult(answer);
}

// Handles query answers; any type other than the four below is dropped.
void CPowerHelper::querySlot(PhoneLine::QueryType type, const std::string& answer)
{
    if (!m_pAssistor) return;
    // The line answers a question of a state that failed or timed out with the empty
    // text: it tells no registration, signal or power state, so none is signalled
    // (the card's state is what its last answer or report said).
    if (answer.empty()) return;
    switch (type) {
    case PhoneLine::SignalQuality: m_pAssistor->ParseQuerySignalGsmResult(answer); break;
    case PhoneLine::TdSignalQuality: m_pAssistor->ParseQuerySignalTdResult(answer); break;
    case PhoneLine::NetworkRegistration: m_pAssistor->ParseCregResult(answer); break;
    // The power state is passed on as the yes/no reading PowerStateOn makes of the answer.
    case PhoneLine::PowerState: m_pAssistor->ParseQueryPowerOnStatusResult(PowerStateOn(answer)); break;
    default: break;
    }
}

// Handles modify answers and unsolicited reports. Registration can arrive here as well as on the
// query path, and both feed ParseCregResult. For every type except registration, an empty answer
// is still passed on and read by AnswerOk.
void CPowerHelper::modifySlot(PhoneLine::QueryType type, const std::string& answer)
{
    if (!m_pAssistor) return;
    switch (type) {
    case PhoneLine::NetworkRegistration:
        if (!answer.empty()) m_pAssistor->ParseCregResult(answer);
        break;
    case PhoneLine::ReadPbByPfOff: m_pAssistor->ParseDisableReadPbByPfResult(answer); break;
    case PhoneLine::FunctionalityOn: m_pAssistor->ParsePowerOnResult(answer); break;
    case PhoneLine::FunctionalityOff: m_pAssistor->ParsePowerOffResult(answer); break;
    case PhoneLine::SoftReset: m_pAssistor->ParseSoftResetResult(answer); break;
    default: break;
    }
}

// ---------------------------------------------------------------- assistor

CPowerAssistor::CPowerAssistor(CUsimAssistor* usim, CCopsAssistor* cops, CModeAssistor* mode)
    : m_pUsimAssistor(usim),
      m_pCopsAssistor(cops),
      m_pModeAssistor(mode),
      m_pHelper(nullptr),
      m_pOwnedHelper(std::make_unique<CPowerHelper>(this))
{
    // m_pHelper is a plain alias of the owned helper. The helper is created with this object as
    // its assistor, so its slots call back into this object.
    m_pHelper = m_pOwnedHelper.get();
}

// The alias is cleared before the helper is destroyed, so any method reached during the helper's
// teardown hits its null check and returns.
CPowerAssistor::~CPowerAssistor()
{
    m_pHelper = nullptr;
    m_pOwnedHelper.reset();
}

namespace {

// Returns the assistor's helper only when that helper is bound to a line; otherwise callers skip
// the SIM steps rather than send through an unbound helper.
CUsimHelper* UsimHelperOf(CUsimAssistor* usim)
{
    CUsimHelper* helper = usim ? usim->GetUsimHelper() : nullptr;
    return helper && helper->HasPhoneLine() ? helper : nullptr;
}

CModeHelper* ModeHelperOf(CModeAssistor* mode)
{
    CModeHelper* helper = mode ? mode->GetModeHelper() : nullptr;
    return helper && helper->HasPhoneLine() ? helper : nullptr;
}

}  // namespace

// Setup step used by PowerOn. The current-mode query goes through the mode assistor's helper, and
// only when dual mode is supported and that helper has a line; its answer reaches the mode
// assistor, whose copy QuerySignal reads later.
void CPowerAssistor::SetupFeature()
{
    if (!m_pHelper) return;
    m_pHelper->EnableReportMobileTerminationError();
    if (m_bSupportDualMode) {
        if (CModeHelper* mode = ModeHelperOf(m_pModeAssistor)) mode->QueryCurrentMode();
    }
    m_pHelper->SetQueryCurrentSignalMode();
}

// Issues, in this order: the power-state query, the setup step, the phonebook and SMS ready
// reports, read-by-PF off, functionality "1,0", the SIM card mode and PIN status queries when the
// USIM helper has a line, then registration reporting and the operator format "3,2". Without a
// helper only the USIM queries can go out.
void CPowerAssistor::PowerOn()
{
    if (m_pHelper) m_pHelper->QueryPhoneFunctionality();
    SetupFeature();
    if (m_pHelper) {
        m_pHelper->EnablePhonebookReadyNotification();
        m_pHelper->EnableSmsReadyNotification();
        m_pHelper->DisableReadPbByPf();
        m_pHelper->SetPhoneFunctionality();
    }
    if (CUsimHelper* usim = UsimHelperOf(m_pUsimAssistor)) {
        usim->QuerySimCardMode();
        usim->QueryPinStatus();
    }
    if (m_pHelper) {
        m_pHelper->EnableNetworkRegistrationReporting();
        m_pHelper->SetPLMNFormat();
    }
}

void CPowerAssistor::PowerOff()
{
    if (m_pHelper) m_pHelper->ResetPhoneFunctionality();
}

void CPowerAssistor::SoftReset()
{
    if (m_pHelper) m_pHelper->SoftReset();
}

// Picks the query from the mode copy. GSM access gives the GSM signal query; any other technology,
// a null mode assistor, or no mode answered yet gives the TD query.
void CPowerAssistor::QuerySignal()
{
    if (!m_pHelper) return;
    // The mode is answered on the line's thread; this runs on the window's.
    const std::optional<CMode> mode = m_pModeAssistor ? m_pModeAssistor->GetCurrentModeCopy() : std::nullopt;
    if (mode && mode->GetAccessTechType() == CMode::eAccessTechGsm)
        m_pHelper->QuerySignalGsm();
    else
        m_pHelper->QuerySignalTd();
}

void CPowerAssistor::QueryCregStatus()
{
    if (m_pHelper) m_pHelper->QueryCregStatus();
}

void CPowerAssistor::QueryCops()
{
    if (m_pCopsAssistor) m_pCopsAssistor->QueryCops();
}

void CPowerAssistor::SetPhoneLine(PhoneLine* line)
{
    if (!m_pHelper) return;
    m_pHelper->SetPhoneLine(line);
    m_pHelper->Initialize();
}

void CPowerAssistor::ResetPhoneLine()
{
    if (m_pHelper) m_pHelper->UnInitialize();
}

// Each parser reduces the answer and emits it: OK-style results as booleans through AnswerOk,
// registration as a number and signal as a level.
void CPowerAssistor::ParsePowerOnResult(const std::string& answer) { m_sigPowerOn(AnswerOk(answer)); }
void CPowerAssistor::ParsePowerOffResult(const std::string& answer) { m_sigPowerOff(AnswerOk(answer)); }
void CPowerAssistor::ParseDisableReadPbByPfResult(const std::string& answer)
{
    m_sigDisableReadPbByPf(AnswerOk(answer));
}
void CPowerAssistor::ParseSoftResetResult(const std::string& answer) { m_sigSoftReset(AnswerOk(answer)); }
void CPowerAssistor::ParseCregResult(const std::string& answer) { m_sigRegistration(AnswerNumber(answer)); }
// GSM levels are tagged 0 and read from the start of the answer; TD levels are tagged 2 and read
// from index 6, so the answer "^DSQ: 20" is read from the "20".
void CPowerAssistor::ParseQuerySignalGsmResult(const std::string& answer) { m_sigSignal(0, SignalLevel(answer, 0)); }
void CPowerAssistor::ParseQuerySignalTdResult(const std::string& answer)
{
    m_sigSignal(2, SignalLevel(answer, kTdSignalStart));
}
void CPowerAssistor::ParseQueryPowerOnStatusResult(bool on) { m_sigPowerState(on); }
// Only the first quoted text of the operator answer goes out.
void CPowerAssistor::ParseCopsResult(const std::string& answer) { m_sigQueryCops(FirstQuotedText(answer)); }

BRENNIK_CONNECT_PAIR(CPowerAssistor, PowerOnResult, BoolSlot, m_sigPowerOn, m_connPowerOn)
BRENNIK_CONNECT_PAIR(CPowerAssistor, PowerOffResult, BoolSlot, m_sigPowerOff, m_connPowerOff)
BRENNIK_CONNECT_PAIR(CPowerAssistor, QuerySignalResult, SignalSlot, m_sigSignal, m_connSignal)
BRENNIK_CONNECT_PAIR(CPowerAssistor, RegistrationResult, IntSlot, m_sigRegistration, m_connRegistration)
BRENNIK_CONNECT_PAIR(CPowerAssistor, QueryPowerOnResult, BoolSlot, m_sigPowerState, m_connPowerState)
BRENNIK_CONNECT_PAIR(CPowerAssistor, DisableReadPbByPfResult, BoolSlot, m_sigDisableReadPbByPf, m_connDisableReadPbByPf)
BRENNIK_CONNECT_PAIR(CPowerAssistor, QueryCopsResult, TextSlot, m_sigQueryCops, m_connQueryCops)
BRENNIK_CONNECT_PAIR(CPowerAssistor, QueryCregStatusResult, IntSlot, m_sigCregStatus, m_connCregStatus)

void CPowerAssistor::connectSoftResetResult(const BoolSlot& slot) { m_connSoftReset = m_sigSoftReset.connect(slot); }

// Disconnects only a live connection, so calling it twice, or before connecting, does nothing.
void CPowerAssistor::disconnectSoftRestResult()
{
    if (m_connSoftReset.connected()) m_connSoftReset.disconnect();
}

// ---------------------------------------------------------------- HSDPA variant

CPowerAssistorHsdpa::CPowerAssistorHsdpa(CUsimAssistor* usim, CCopsAssistor* cops, CModeAssistor* mode)
    : CPowerAssistor(usim, cops, mode)
{}

CPowerAssistorHsdpa::~CPowerAssistorHsdpa() = default;

// Runs the base steps, then turns on cell-capability and HSDPA reports through the mode helper.
// Unlike the base mode query, these do not depend on dual-mode support, only on that helper having
// a line.
void CPowerAssistorHsdpa::SetupFeature()
{
    if (!m_pHelper) return;
    CPowerAssistor::SetupFeature();
    if (CModeHelper* mode = ModeHelperOf(m_pModeAssistor)) {
        mode->EnableCellCapabilityChangesReport(true);
        mode->EnableHsdpaNotification(true);
    }
}

// Runs the base sequence only when the helper exists, so the base's SIM queries are skipped as
// well when it does not.
void CPowerAssistorHsdpa::PowerOn()
{
    if (m_pHelper) CPowerAssistor::PowerOn();
}
