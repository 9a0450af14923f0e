// Current operator, operator search and selection, preferred operator list.
#pragma once

#include "Assistor.h"
#include "CopsInfo.h"

#include <boost/function.hpp>
#include <boost/signals2/signal.hpp>

#include <memory>
#include <string>
#include <vector>

// Declared ahead so the helper can hold a pointer back to the assistor that receives its results.
class CCopsAssistor;

// Sends the operator requests on the phone line and turns the answers, in querySlot and
// modifySlot, into calls on the assistor it points to.
class BRENNIK_API CCopsHelper : public CAtHelper {
public:
    // The assistor may be null here and set later with SetAssistor; the helper's pointer to it is
    // a plain one, not an owning one.
    explicit CCopsHelper(CCopsAssistor* assistor = nullptr);
    ~CCopsHelper() override;

    void Initialize() override;
    void UnInitialize() override;

    void SetAssistor(CCopsAssistor* assistor) { m_pAssistor = assistor; }
    CCopsAssistor* GetAssistor() const { return m_pAssistor; }
    // The current operator record, rewritten by every current-operator answer.
    CCopsInfo* GetCurrentCops() const { return m_pCurrentCops.get(); }

    void QueryCops();
    void QueryAvailableCops();
    // Refused (select-operator signal false, nothing sent) when the name holds
    // a control character or a double quote.
    void SelectCops(const CCopsInfo& record);
    void QueryPreferredCopsList();
    void QueryPreferredSelector();
    // Takes the record by const reference, so the caller's record is left as it was.
    void SelectSelector(const CCopsInfo& record);

    void querySlot(PhoneLine::QueryType type, const std::string& answer);
    void modifySlot(PhoneLine::QueryType type, const std::string& answer);

private:
    // When this helper is the one an assistor holds in its m_pHelper, that assistor owns the
    // helper and so outlives it.
    CCopsAssistor* m_pAssistor;
    // Owned here; GetCurrentCops hands out the raw pointer, which stays valid only while this
    // helper exists.
    std::unique_ptr<CCopsInfo> m_pCurrentCops;
};

// Client front end: requests go through the owned helper, answers come back through the Set…
// operations, and clients read them through the getters or the connect… signals.
class BRENNIK_API CCopsAssistor : public CAssistor {
public:
    using CopsSlot = boost::function<void(const CCopsInfo&)>;
    using CopsListSlot = boost::function<void(const std::vector<CCopsInfo>&)>;
    using BoolSlot = boost::function<void(bool)>;

    CCopsAssistor();
    ~CCopsAssistor() override;

    void SetPhoneLine(PhoneLine* line);
    void ResetPhoneLine();
    CCopsHelper* GetCopsHelper() const { return m_pHelper.get(); }

    void QueryCops();
    void QueryAvailableCops();
    void SelectCops(CCopsInfo* record);
    void QueryPreferredCopsList();
    void QueryPreferredSelector();
    void SelectSelector(CCopsInfo* record);

    // Null until the first current-operator answer.
    CCopsInfo* GetCurrentCops() const { return m_pCurrentCops; }
    // Returns a copy of the stored list, so the caller may keep it while later answers replace the
    // stored one.
    std::vector<CCopsInfo> GetAvailableCops() const { return m_vecAvailable; }
    std::vector<CCopsInfo> GetPreferredCopsList() const { return m_vecPreferred; }
    // Also a copy; before any preferred-selector answer it is a default-built record.
    CCopsInfo GetCurrentPreferredSelector() const { return m_currentSelector; }

    // Result operations (the helper's slots use them).
    void SetCurrentCops(CCopsInfo* record);
    void SetAvailableCops(const std::vector<CCopsInfo>& list);
    void SetPreferredCopsList(const std::vector<CCopsInfo>& list);
    void SetCurrentPreferredSelector(const CCopsInfo& record);
    void SetSelectCopsResult(bool ok);
    void SetSelectSelectorResult(bool ok);
    void SetQueryPreferredSelectorResult(bool ok);

    // Each connect has a disconnect that takes no argument and a connection member beside its
    // signal, so a disconnect can only drop what that member holds.
    void connectQueryCopsResult(const CopsSlot& slot);
    void disconnectQueryCopsResult();
    void connectQueryAvailableCops(const CopsListSlot& slot);
    void disconnectQueryAvailableCops();
    void connectSelectCopsResult(const BoolSlot& slot);
    void disconnectSelectCopsResult();
    void connectQueryPreferredSelector(const CopsSlot& slot);
    void disconnectQueryPreferredSelector();
    void connectQueryPreferredCopsList(const CopsListSlot& slot);
    void disconnectQueryPreferredCopsList();
    void connectSelectSelectorResult(const BoolSlot& slot);
    void disconnectSelectSelectorResult();

private:
    // The assistor owns its helper; destroying the assistor destroys the helper too.
    std::unique_ptr<CCopsHelper> m_pHelper;
    // Plain pointer, set by SetCurrentCops and returned as stored by GetCurrentCops.
    CCopsInfo* m_pCurrentCops = nullptr;
    CCopsInfo m_currentSelector;
    std::vector<CCopsInfo> m_vecAvailable;
    std::vector<CCopsInfo> m_vecPreferred;

    // signals2 signals cannot be copied, and neither can the unique_ptr, so the assistor is not
    // copyable; emitting a signal with no slot connected does nothing.
    boost::signals2::signal<void(const CCopsInfo&)> m_sigQueryCops;
    boost::signals2::signal<void(const std::vector<CCopsInfo>&)> m_sigAvailable;
    boost::signals2::signal<void(bool)> m_sigSelectCops;
    boost::signals2::signal<void(const CCopsInfo&)> m_sigSelector;
    boost::signals2::signal<void(const std::vector<CCopsInfo>&)> m_sigPreferred;
    boost::signals2::signal<void(bool)> m_sigSelectSelector;

    // Kept so the argument-free disconnect calls have a connection to act on.
    boost::signals2::connection m_connQueryCops;
    boost::signals2::connection m_connAvailable;
    boost::signals2::connection m_connSelectCops;
    boost::signals2::connection m_connSelector;
    boost::signals2::connection m_connPreferred;
    boost::signals2::connection m_connSelectSelector;
};
