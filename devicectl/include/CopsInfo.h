// Operator record handed out by the operator assistor.
#pragma once

#include "BrennikExport.h"

#include <string>

// Plain value type: copied into the assistor's lists, returned by value from its getters and
// passed to slots by const reference.
class BRENNIK_API CCopsInfo {
public:
    // Numbers as in 3GPP TS 27.007 +COPS, +CPOL and +CPLS.
    enum EModeType : int { eModeAutomatic = 0, eModeManual = 1 };
    enum ESelector : int {
        eSelectorUserControlled = 0,
        eSelectorOperatorControlled = 1,
        eSelectorHome = 2,
        eSelectorEquivalentHome = 3,
    };
    enum EFormat : int { eFormatLongAlphanumeric = 0, eFormatShortAlphanumeric = 1, eFormatNumeric = 2 };
    enum EAccessTechType : int { eAccessTechGsm = 0, eAccessTechGsmCompact = 1, eAccessTechTd = 2 };
    enum EState : int { eStateUnknown = 0, eStateAvailable = 1, eStateCurrent = 2, eStateForbidden = 3 };

    CCopsInfo();
    // The copy operations are declared rather than defaulted; together with the virtual destructor
    // the record can still be held by value in vectors.
    CCopsInfo(const CCopsInfo& other);
    CCopsInfo& operator=(const CCopsInfo& other);
    virtual ~CCopsInfo();

    EModeType GetModeType() const { return m_eMode; }
    void SetModeType(EModeType mode) { m_eMode = mode; }
    ESelector GetSelector() const { return m_eSelector; }
    void SetSelector(ESelector selector) { m_eSelector = selector; }
    EFormat GetFormat() const { return m_eFormat; }
    void SetFormat(EFormat format) { m_eFormat = format; }
    EAccessTechType GetAccessTechType() const { return m_eAccessTech; }
    void SetAccessTechType(EAccessTechType tech) { m_eAccessTech = tech; }
    EState GetState() const { return m_eState; }
    void SetState(EState state) { m_eState = state; }

    // Each name getter returns a copy of the string, not a reference to the member.
    std::string GetOperatorLongName() const { return m_strLongName; }
    void SetOperatorLongName(const std::string& name) { m_strLongName = name; }
    std::string GetOperatorShortName() const { return m_strShortName; }
    void SetOperatorShortName(const std::string& name) { m_strShortName = name; }
    std::string GetOperatorNumericName() const { return m_strNumericName; }
    void SetOperatorNumericName(const std::string& name) { m_strNumericName = name; }

    // Position of the entry in the preferred operator list; 0 until something sets it.
    int GetPreferredPLMNListIndex() const { return m_nListIndex; }
    void SetPreferredPLMNListIndex(int index) { m_nListIndex = index; }
    bool GetPreferredPLMNListGsmSelected() const { return m_bGsm; }
    void SetPreferredPLMNListGsmSelected(bool on) { m_bGsm = on; }
    // These two read and write m_bUtran.
    bool GetPreferredPLMNListTDSelected() const { return m_bUtran; }
    void SetPreferredPLMNListTDSelected(bool on) { m_bUtran = on; }
    bool GetPreferredPLMNListGsmCompactSelected() const { return m_bGsmCompact; }
    void SetPreferredPLMNListGsmCompactSelected(bool on) { m_bGsmCompact = on; }

    // 0 long, 1 short, 2 numeric; any other format: empty.
    std::string GetOperatorName(EFormat format) const;
    // 0 and 1 set that name; 2 sets the numeric name and takes the long and
    // short names from the built-in table (empty for an unknown code).
    void SetOperatorName(EFormat format, const std::string& name);

    // Static, so a numeric code can be looked up without a record; the two member lookups below
    // take the same argument.
    static std::string GetOperatorLongNameFromNumeric(const std::string& numeric);
    static std::string GetOperatorShortNameFromNumeric(const std::string& numeric);
    std::string GetLongNameFromNumeric(const std::string& numeric) const;
    std::string GetShortNameFromNumeric(const std::string& numeric) const;

    // Display name of a search state; empty for any other value.
    static std::string GetStateName(EState state);

private:
    // Defaults of a new record: automatic mode, user-controlled selector, long alphanumeric
    // format, GSM, unknown state, empty names, index 0 and no access technology flag set.
    EModeType m_eMode = eModeAutomatic;
    ESelector m_eSelector = eSelectorUserControlled;
    EFormat m_eFormat = eFormatLongAlphanumeric;
    EAccessTechType m_eAccessTech = eAccessTechGsm;
    EState m_eState = eStateUnknown;
    std::string m_strLongName;
    std::string m_strShortName;
    std::string m_strNumericName;
    int m_nListIndex = 0;
    bool m_bGsm = false;
    bool m_bUtran = false;
    bool m_bGsmCompact = false;
};
