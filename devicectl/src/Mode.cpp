/*
 * Defines CMode's default copy and destruction, and the variants' starting settings: each starts
 * as an automatic mode-switch request.
 */
#include "Mode.h"

CMode::CMode() = default;
CMode::CMode(const CMode& other) = default;
CMode& CMode::operator=(const CMode& other) = default;
CMode::~CMode() = default;

CGsmMode::CGsmMode()
{
    SetAccessTechType(eAccessTechGsm);
    SetBehaviorType(eBehaviorSwitchMode);
    SetModeType(eModeAuto);
}

CTDMode::CTDMode()
{
    SetAccessTechType(eAccessTechTd);
    SetBehaviorType(eBehaviorSwitchMode);
    SetModeType(eModeAuto);
}

// The access technology is left at CMode's default.
CExtendMode::CExtendMode()
{
    SetBehaviorType(eBehaviorSwitchMode);
    SetModeType(eModeAuto);
}
