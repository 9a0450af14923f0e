/*
 * Queries and selects the network operator and the preferred operator list. CCopsAssistor creates
 * and owns its CCopsHelper, which holds a pointer back to it. SetPhoneLine gives the helper its
 * line and connects the result slots. Requests go out through the helper's Query and Modify. The
 * helper parses answers with the BrennikText readers and passes them to the assistor's setters,
 * which store each value and emit the matching signal. The connect and disconnect pairs at the end
 * keep only the latest connection per signal.
 */
#include "CopsAssistor.h"

#include "BrennikText.h"
#include "ConnectPair.h"

using namespace brennik;

// ---------------------------------------------------------------- helper

CCopsHelper::CCopsHelper(CCopsAssistor* assistor) : m_pAssistor(assistor), m_pCurrentCops(std::make_unique<CCopsInfo>())
{}

CCopsHelper::~CCopsHelper() { Shutdown(); }

void CCopsHelper::Initialize()
{
    if (!m_pPhoneLine) return;
    ConnectSlots([this](PhoneLine::QueryType t, const std::string& a) { querySlot(t, a); },
                 [this](PhoneLine::QueryType t, const std::string& a) { modifySlot(t, a); });
}

void CCopsHelper::UnInitialize()
{
    if (m_pPhoneLine) DisconnectSlots();
}

void CCopsHelper::QueryCops() { Query(PhoneLine::CurrentOperator); }

void CCopsHelper::QueryAvailableCops() { Query(PhoneLine::AvailableOperators); }

void CCopsHelper::SelectCops(const CCopsInfo& record)
{
    if (!m_pPhoneLine) return;
    const std::string text = SelectOperatorText(record);
    // The name is checked only for a nonzero mode, since mode 0 sends "0" with no name. A rejected
    // name reports failure, and no command is sent.
    if (record.GetModeType() != 0 && !IsSafeArgumentText(record.GetOperatorName(record.GetFormat()))) {
        if (m_pAssistor) m_pAssistor->SetSelectCopsResult(false);
        return;
    }
    Modify(PhoneLine::CurrentOperator, text);
}

void CCopsHelper::QueryPreferredCopsList() { Query(PhoneLine::PreferredOperators); }

void CCopsHelper::QueryPreferredSelector() { Query(PhoneLine::PreferredListSelect); }

void CCopsHelper::SelectSelector(const CCopsInfo& record)
{
    // The selector's number is sent as the modify text.
    Modify(PhoneLine::PreferredListSelect, std::to_string(static_cast<int>(record.GetSelector())));
}

void CCopsHelper::querySlot(PhoneLine::QueryType type, const std::string& answer)
{
    if (!m_pAssistor) return;
    switch (type) {
    case PhoneLine::CurrentOperator:
        // The helper parses into its own record and hands the assistor a pointer to it. That
        // pointer stays valid while the helper lives, and each later answer overwrites the record.
        ReadCurrentOperator(answer, *m_pCurrentCops);
        m_pAssistor->SetCurrentCops(m_pCurrentCops.get());
        break;
    case PhoneLine::AvailableOperators: m_pAssistor->SetAvailableCops(ReadAvailableOperators(answer)); break;
    case PhoneLine::PreferredOperators: m_pAssistor->SetPreferredCopsList(ReadPreferredOperators(answer)); break;
    case PhoneLine::PreferredListSelect: {
        CCopsInfo record;
        record.SetSelector(static_cast<CCopsInfo::ESelector>(ReadPreferredSelector(answer)));
        m_pAssistor->SetCurrentPreferredSelector(record);
        break;
    }
    default: break;
    }
}

void CCopsHelper::modifySlot(PhoneLine::QueryType type, const std::string& answer)
{
    if (!m_pAssistor) return;
    // Only these two modify results are reported, each as whether the answer contained OK.
    if (type == PhoneLine::CurrentOperator)
        m_pAssistor->SetSelectCopsResult(AnswerOk(answer));
    else if (type == PhoneLine::PreferredListSelect)
        m_pAssistor->SetSelectSelectorResult(AnswerOk(answer));
}

// ---------------------------------------------------------------- assistor

CCopsAssistor::CCopsAssistor() : m_pHelper(std::make_unique<CCopsHelper>(this)) {}

// Resetting here destroys the helper, with its Shutdown, before any of this object's members, such
// as the signals its callbacks reach.
CCopsAssistor::~CCopsAssistor() { m_pHelper.reset(); }

void CCopsAssistor::SetPhoneLine(PhoneLine* line)
{
    if (!m_pHelper) return;
    m_pHelper->SetPhoneLine(line);
    // Initialize connects the slots only once a line is set, so it must come after SetPhoneLine.
    m_pHelper->Initialize();
}

void CCopsAssistor::ResetPhoneLine()
{
    if (m_pHelper) m_pHelper->UnInitialize();
}

void CCopsAssistor::QueryCops()
{
    if (m_pHelper) m_pHelper->QueryCops();
}

void CCopsAssistor::QueryAvailableCops()
{
    if (m_pHelper) m_pHelper->QueryAvailableCops();
}

void CCopsAssistor::SelectCops(CCopsInfo* record)
{
    if (m_pHelper && record) m_pHelper->SelectCops(*record);
}

void CCopsAssistor::QueryPreferredCopsList()
{
    if (m_pHelper) m_pHelper->QueryPreferredCopsList();
}

void CCopsAssistor::QueryPreferredSelector()
{
    if (m_pHelper) m_pHelper->QueryPreferredSelector();
}

void CCopsAssistor::SelectSelector(CCopsInfo* record)
{
    if (m_pHelper && record) m_pHelper->SelectSelector(*record);
}

void CCopsAssistor::SetCurrentCops(CCopsInfo* record)
{
    m_pCurrentCops = record;
    // Stores the helper-owned pointer but emits a copy of the record.
    if (record) m_sigQueryCops(CCopsInfo(*record));
}

void CCopsAssistor::SetAvailableCops(const std::vector<CCopsInfo>& list)
{
    m_vecAvailable = list;
    m_sigAvailable(m_vecAvailable);
}

void CCopsAssistor::SetPreferredCopsList(const std::vector<CCopsInfo>& list)
{
    m_vecPreferred = list;
    m_sigPreferred(m_vecPreferred);
}

void CCopsAssistor::SetCurrentPreferredSelector(const CCopsInfo& record)
{
    m_currentSelector = record;
    m_sigSelector(m_currentSelector);
}

void CCopsAssistor::SetSelectCopsResult(bool ok) { m_sigSelectCops(ok); }

void CCopsAssistor::SetSelectSelectorResult(bool ok) { m_sigSelectSelector(ok); }

// The argument is ignored.
void CCopsAssistor::SetQueryPreferredSelectorResult(bool) {}

// Each line defines a connect and a disconnect member for one signal, using the kept connection
// named last.
BRENNIK_CONNECT_PAIR(CCopsAssistor, QueryCopsResult, CopsSlot, m_sigQueryCops, m_connQueryCops)
BRENNIK_CONNECT_PAIR(CCopsAssistor, QueryAvailableCops, CopsListSlot, m_sigAvailable, m_connAvailable)
BRENNIK_CONNECT_PAIR(CCopsAssistor, SelectCopsResult, BoolSlot, m_sigSelectCops, m_connSelectCops)
BRENNIK_CONNECT_PAIR(CCopsAssistor, QueryPreferredSelector, CopsSlot, m_sigSelector, m_connSelector)
BRENNIK_CONNECT_PAIR(CCopsAssistor, QueryPreferredCopsList, CopsListSlot, m_sigPreferred, m_connPreferred)
BRENNIK_CONNECT_PAIR(CCopsAssistor, SelectSelectorResult, BoolSlot, m_sigSelectSelector, m_connSelectSelector)
