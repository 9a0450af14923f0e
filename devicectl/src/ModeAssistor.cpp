/*
 * Connects a phone line to mode clients. CModeHelper sends network-mode, power-on-mode and
 * report-switch requests, and its slots parse answers into two mode records it owns and hand them
 * to CModeAssistor, which passes them on through signals. SetPhoneLine must come first, since the
 * helper connects its slots only once it has a line. The current mode also gets a mutex-guarded
 * copy, because answers arrive on the line's thread while the power assistor's signal query reads
 * the mode from the window's thread.
 */
#include "ModeAssistor.h"

#include "BrennikText.h"
#include "ConnectPair.h"

using namespace brennik;

// ---------------------------------------------------------------- helper

CModeHelper::CModeHelper(CModeAssistor* assistor)
    : m_pAssistor(assistor), m_pCurrentMode(std::make_unique<CMode>()), m_pPowerOnMode(std::make_unique<CMode>())
{}

CModeHelper::~CModeHelper() { Shutdown(); }

// Without a line nothing connects, and a later SetPhoneLine call is needed before any answer is
// received.
void CModeHelper::Initialize()
{
    if (!m_pPhoneLine) return;
    ConnectSlots([this](PhoneLine::QueryType t, const std::string& a) { querySlot(t, a); },
                 [this](PhoneLine::QueryType t, const std::string& a) { modifySlot(t, a); });
}

void CModeHelper::UnInitialize()
{
    if (m_pPhoneLine) DisconnectSlots();
}

void CModeHelper::QueryCurrentMode() { Query(PhoneLine::NetworkMode); }

void CModeHelper::SwitchToMode(const CMode& mode) { Modify(PhoneLine::NetworkMode, SwitchModeText(mode)); }

void CModeHelper::QueryPowerOnMode() { Query(PhoneLine::PowerOnMode); }

void CModeHelper::SetPowerOnMode(const CMode& mode) { Modify(PhoneLine::PowerOnMode, PowerOnModeText(mode)); }

void CModeHelper::EnableHsdpaNotification(bool on) { Modify(PhoneLine::HsdpaReporting, on ? "1" : "0"); }

void CModeHelper::EnableCellCapabilityChangesReport(bool on)
{
    Modify(PhoneLine::CellCapabilityReporting, on ? "1" : "0");
}

// Query answers land here. The assistor is given a pointer to the helper's own record, so that
// pointer is valid only while the helper lives, and the next answer rewrites what it points to.
void CModeHelper::querySlot(PhoneLine::QueryType type, const std::string& answer)
{
    if (!m_pAssistor) return;
    if (type == PhoneLine::NetworkMode) {
        // The empty answer of a question that failed or timed out tells no mode: the
        // record stays as the last answer left it, and the answer still goes out with
        // the mode known so far (none before the first real answer).
        if (answer.empty()) {
            m_pAssistor->SetCurrentMode(m_pAssistor->GetCurrentMode());
            return;
        }
        ReadNetworkMode(answer, *m_pCurrentMode);
        m_pAssistor->SetCurrentMode(m_pCurrentMode.get());
    } else if (type == PhoneLine::PowerOnMode) {
        // The power-on answer goes to ReadPowerOnMode as it is, empty or not, and the updated
        // record is passed on.
        ReadPowerOnMode(answer, *m_pPowerOnMode);
        m_pAssistor->SetCurrentPowerOnMode(m_pPowerOnMode.get());
    }
}

// Modify answers and unsolicited reports land here. The mode-changed report is handled before the
// assistor check, so the new query goes out even when there is no assistor.
void CModeHelper::modifySlot(PhoneLine::QueryType type, const std::string& answer)
{
    switch (type) {
    case PhoneLine::ModeChanged:
        // The report's own text is not used: a fresh mode answer follows.
        QueryCurrentMode();
        return;
    default: break;
    }
    if (!m_pAssistor) return;
    switch (type) {
    case PhoneLine::NetworkMode: m_pAssistor->SetSwitchModeResult(AnswerOk(answer)); break;
    case PhoneLine::PowerOnMode: m_pAssistor->SetPowerOnModeResult(AnswerOk(answer)); break;
    case PhoneLine::HsdpaReporting: m_pAssistor->SetEnableHsdpaNotificationResult(AnswerOk(answer)); break;
    case PhoneLine::CellCapabilityReporting:
        // Both report switches answer on the enable-HSDPA signal; the
        // cell-capability switch also on its own.
        m_pAssistor->SetEnableHsdpaNotificationResult(AnswerOk(answer));
        m_pAssistor->EmitEnableCellCapabilityChangesReport(AnswerOk(answer));
        break;
    // Both indications end on the cell-capability signal, and each is parsed by its own reader.
    case PhoneLine::CellCapabilityIndication:
        m_pAssistor->SetCellCapabilityChangesNotificationValue(ReadCellCapability(answer));
        break;
    case PhoneLine::HsdpaIndication:
        m_pAssistor->SetCellCapabilityChangesNotificationValue(ReadHsdpaIndication(answer));
        break;
    default: break;
    }
}

// ---------------------------------------------------------------- assistor

CModeAssistor::CModeAssistor(bool) : m_pHelper(std::make_unique<CModeHelper>(this)) {}

// Destroying the helper in the body ends it before any of the assistor's members, whatever order
// they are declared in.
CModeAssistor::~CModeAssistor() { m_pHelper.reset(); }

// Must come before any query, since Initialize connects slots only when a line is set.
void CModeAssistor::SetPhoneLine(PhoneLine* line)
{
    if (!m_pHelper) return;
    m_pHelper->SetPhoneLine(line);
    m_pHelper->Initialize();
}

void CModeAssistor::ResetPhoneLine()
{
    if (m_pHelper) m_pHelper->UnInitialize();
}

void CModeAssistor::QueryCurrentMode()
{
    if (m_pHelper) m_pHelper->QueryCurrentMode();
}

// A null mode is ignored and nothing is signalled.
void CModeAssistor::SwitchToMode(CMode* mode)
{
    if (m_pHelper && mode) m_pHelper->SwitchToMode(*mode);
}

void CModeAssistor::QueryPowerOnMode()
{
    if (m_pHelper) m_pHelper->QueryPowerOnMode();
}

void CModeAssistor::SetPowerOnMode(CMode* mode)
{
    if (m_pHelper && mode) m_pHelper->SetPowerOnMode(*mode);
}

void CModeAssistor::EnableHsdpaNotification(bool on)
{
    if (m_pHelper) m_pHelper->EnableHsdpaNotification(on);
}

void CModeAssistor::EnableCellCapabilityChangesReport(bool on)
{
    if (m_pHelper) m_pHelper->EnableCellCapabilityChangesReport(on);
}

// Called on the line's thread. The copy is taken under the lock so GetCurrentModeCopy never sees a
// half-written mode; a null mode clears it, so readers then get no value. The signal fires after
// the copy is updated, so a slot that reads the copy sees this answer.
void CModeAssistor::SetCurrentMode(CMode* mode)
{
    {
        std::lock_guard<std::mutex> lock(m_modeMutex);
        if (mode)
            m_currentModeCopy = *mode;
        else
            m_currentModeCopy.reset();
    }
    m_pCurrentMode = mode;
    m_sigQueryMode(mode);
}

// Returns a snapshot by value, so the caller never touches the helper's record, which the line's
// thread may be rewriting.
std::optional<CMode> CModeAssistor::GetCurrentModeCopy() const
{
    std::lock_guard<std::mutex> lock(m_modeMutex);
    return m_currentModeCopy;
}

// Unlike the current mode, only the raw pointer is kept here; it points into the helper's record.
void CModeAssistor::SetCurrentPowerOnMode(CMode* mode)
{
    m_pPowerOnMode = mode;
    m_sigQueryPowerOnMode(mode);
}

void CModeAssistor::SetSwitchModeResult(bool ok) { m_sigSwitchMode(ok); }

void CModeAssistor::SetPowerOnModeResult(bool ok) { m_sigPowerOnMode(ok); }

void CModeAssistor::SetEnableHsdpaNotificationResult(bool ok) { m_sigEnableHsdpa(ok); }

void CModeAssistor::SetEnableCellCapabilityChangesReport(bool ok) { m_sigEnableHsdpa(ok); }

void CModeAssistor::EmitEnableCellCapabilityChangesReport(bool ok) { m_sigEnableCellCapability(ok); }

void CModeAssistor::SetHsdpaNotificationValue(bool on) { m_sigHsdpaNotification(on); }

void CModeAssistor::SetCellCapability(const CCellCapabilityInfo& info) { m_sigCellCapability(info); }

void CModeAssistor::SetCellCapabilityChangesNotificationValue(const CCellCapabilityInfo& info)
{
    m_sigCellCapability(info);
}

void CModeAssistor::ParseQueryModeResult(const std::string&) {}

void CModeAssistor::ParseQueryPowerOnModeResult(const std::string&) {}

BRENNIK_CONNECT_PAIR(CModeAssistor, QueryModeResult, ModeSlot, m_sigQueryMode, m_connQueryMode)
BRENNIK_CONNECT_PAIR(CModeAssistor, QueryPowerOnModeResult, ModeSlot, m_sigQueryPowerOnMode, m_connQueryPowerOnMode)
BRENNIK_CONNECT_PAIR(CModeAssistor, ParseSwitchModeResult, BoolSlot, m_sigSwitchMode, m_connSwitchMode)
BRENNIK_CONNECT_PAIR(CModeAssistor, ParsePowerOnModeResult, BoolSlot, m_sigPowerOnMode, m_connPowerOnMode)
BRENNIK_CONNECT_PAIR(CModeAssistor, EnableHsdpaNotificationResult, BoolSlot, m_sigEnableHsdpa, m_connEnableHsdpa)
BRENNIK_CONNECT_PAIR(CModeAssistor, EnableCellCapabilityChangesReport, BoolSlot, m_sigEnableCellCapability,
                     m_connEnableCellCapability)
BRENNIK_CONNECT_PAIR(CModeAssistor, HsdpaNotificationResult, BoolSlot, m_sigHsdpaNotification, m_connHsdpaNotification)
BRENNIK_CONNECT_PAIR(CModeAssistor, CellCapabilityChangesInfo, CellSlot, m_sigCellCapability, m_connCellCapability)
