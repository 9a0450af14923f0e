// The device bring-up of a build without the phone services: the card is
// never found, so the window goes to the tabs and reports "Device not exist!".
#include "DeviceBringUp.h"

std::unique_ptr<CDeviceBringUp> MakeDeviceBringUp()
{
    DeviceBringUp::Hooks hooks;
    hooks.presence = [] { return false; };
    return std::make_unique<DeviceBringUp>(std::move(hooks));
}
