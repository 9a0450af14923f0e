/*
 * A data card located by searching ports for its description; Start powers it on through the
 * shared power assistor only when the card is found.
 */
#include "UeDevice.h"

#include "PortDiscovery.h"
#include "PowerAssistor.h"

CDataCardDevice::CDataCardDevice(CPowerAssistor* power, std::string description, PortSearch search)
    : CUeDevice(power), m_strDescription(std::move(description)), m_search(std::move(search))
{
    // With no search given, PortDiscovery's lookup by description is used.
    if (!m_search) m_search = [](const std::string& text) { return PortDiscovery::findPortByDescription(text); };
}

bool CDataCardDevice::IsPresent() const { return !m_search(m_strDescription).empty(); }

int CDataCardDevice::Start()
{
    // Returns 0 without powering on when the card is absent or there is no assistor.
    if (!IsPresent() || !m_pPowerAssistor) return 0;
    m_pPowerAssistor->PowerOn();
    return 1;
}

void CDataCardDevice::Stop()
{
    if (m_pPowerAssistor) m_pPowerAssistor->PowerOff();
}
