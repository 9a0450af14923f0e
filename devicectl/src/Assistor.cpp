/*
 * Wraps a PhoneLine for the helpers: Query and Modify forward a request to the line and return
 * false when no line is set. ConnectSlots subscribes a pair of result callbacks to the line's
 * query and modify results. Each callback runs only when a SlotPass taken on the shared gate tests
 * true. Shutdown, which the destructor also runs, disconnects both callbacks and then closes that
 * gate, and Exclusive runs a function through the same gate.
 */
#include "Assistor.h"

#include "SlotGate.h"

#include <utility>

CAssistor::~CAssistor() = default;

CAtHelper::CAtHelper() : m_gate(std::make_shared<brennik::SlotGate>()) {}

CAtHelper::~CAtHelper() { Shutdown(); }

void CAtHelper::Initialize() {}

void CAtHelper::UnInitialize() {}

void CAtHelper::SetPhoneLine(PhoneLine* line) { m_pPhoneLine = line; }

bool CAtHelper::Query(PhoneLine::QueryType type)
{
    if (!m_pPhoneLine) return false;
    m_pPhoneLine->query(type);
    return true;
}

bool CAtHelper::Modify(PhoneLine::QueryType type, const std::string& text)
{
    if (!m_pPhoneLine) return false;
    m_pPhoneLine->modify(type, text);
    return true;
}

namespace {

CAtHelper::ResultSlot Gated(const std::shared_ptr<brennik::SlotGate>& gate, CAtHelper::ResultSlot slot)
{
    // The gate is captured as a shared_ptr copy, so the callback keeps the gate alive even after
    // the helper that made it is destroyed.
    return [gate, slot = std::move(slot)](PhoneLine::QueryType type, const std::string& answer) {
        brennik::SlotPass pass(*gate);
        if (pass) slot(type, answer);
    };
}

}  // namespace

void CAtHelper::ConnectSlots(ResultSlot querySlot, ResultSlot modifySlot)
{
    if (!m_pPhoneLine) return;
    m_queryConnection = m_pPhoneLine->connectQueryResult(Gated(m_gate, std::move(querySlot)));
    m_modifyConnection = m_pPhoneLine->connectModifyResult(Gated(m_gate, std::move(modifySlot)));
}

void CAtHelper::DisconnectSlots()
{
    m_queryConnection.disconnect();
    m_modifyConnection.disconnect();
}

void CAtHelper::Shutdown()
{
    DisconnectSlots();
    m_gate->Close();
}

void CAtHelper::Exclusive(const std::function<void()>& fn) { m_gate->Exclusive(fn); }
