// Network-mode record and cell-capability flags handed out by the mode assistor.
#pragma once

#include "BrennikExport.h"

// Value record of a network mode; the mode assistor hands out pointers to such records through its
// signals and getters.
class BRENNIK_API CMode {
public:
    // Only 0 and 2 are named; there is no value 1.
    enum EAccessTechType : int { eAccessTechGsm = 0, eAccessTechTd = 2 };
    enum EBehaviorType : int { eBehaviorPowerOnMode = 0, eBehaviorSwitchMode = 1 };
    enum EModeType : int { eModeAuto = 0, eModeManual = 1 };
    // eCellCapabilityNone is the only named value, and the default.
    enum ECellCapability : int { eCellCapabilityNone = 0 };

    CMode();
    CMode(const CMode& other);
    CMode& operator=(const CMode& other);
    virtual ~CMode();

    EAccessTechType GetAccessTechType() const { return m_eAccessTech; }
    void SetAccessTechType(EAccessTechType tech) { m_eAccessTech = tech; }
    EBehaviorType GetBehaviorType() const { return m_eBehavior; }
    void SetBehaviorType(EBehaviorType behavior) { m_eBehavior = behavior; }
    EModeType GetModeType() const { return m_eModeType; }
    void SetModeType(EModeType mode) { m_eModeType = mode; }
    ECellCapability GetCellCapability() const { return m_eCellCapability; }
    void SetCellCapability(ECellCapability capability) { m_eCellCapability = capability; }

private:
    // A new record is TD, switch-mode behaviour, automatic, with no cell capability.
    EAccessTechType m_eAccessTech = eAccessTechTd;
    EBehaviorType m_eBehavior = eBehaviorSwitchMode;
    EModeType m_eModeType = eModeAuto;
    ECellCapability m_eCellCapability = eCellCapabilityNone;
};

// The three subclasses add no members, only constructors, so copying one into a plain CMode keeps
// every field.
class BRENNIK_API CGsmMode : public CMode {
public:
    CGsmMode();
};

class BRENNIK_API CTDMode : public CMode {
public:
    CTDMode();
};

class BRENNIK_API CExtendMode : public CMode {
public:
    CExtendMode();
};

// The four flags of a "^DCINFO: " report, in its order; the third is HSDPA.
class BRENNIK_API CCellCapabilityInfo {
public:
    // All four flags are false by default.
    CCellCapabilityInfo() = default;
    CCellCapabilityInfo(bool first, bool second, bool third, bool fourth)
        : m_bFirst(first), m_bSecond(second), m_bThird(third), m_bFourth(fourth)
    {}

    bool GetFirst() const { return m_bFirst; }
    void SetFirst(bool on) { m_bFirst = on; }
    bool GetSecond() const { return m_bSecond; }
    void SetSecond(bool on) { m_bSecond = on; }
    bool GetThird() const { return m_bThird; }
    void SetThird(bool on) { m_bThird = on; }
    bool GetFourth() const { return m_bFourth; }
    void SetFourth(bool on) { m_bFourth = on; }
    // Reads the same flag as GetThird.
    bool IsHsdpa() const { return m_bThird; }

    // Defaulted (C++20), so two reports are equal only when all four flags match one by one.
    bool operator==(const CCellCapabilityInfo& other) const = default;

private:
    bool m_bFirst = false;
    bool m_bSecond = false;
    bool m_bThird = false;
    bool m_bFourth = false;
};
