#include "LumoConfig.h"

#include "AtText.h"

namespace LumoConfig {

bool IsValidApn(std::string_view apn)
{
    if (apn.size() > kApnMaxChars) return false;
    for (char c : apn) {
        const bool ok = attext::isAlnum(c) || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

}  // namespace LumoConfig
