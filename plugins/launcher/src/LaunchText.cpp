/*
 * Supplies the launch page's user-visible text: strings by resource id through kovra::res, one
 * with a number formatted into it, and a few page strings looked up by key in a fixed table of
 * English and Chinese pairs.
 */
#include "LaunchText.h"

#include "KovraStrings.h"

#include <map>

namespace launch {

std::string Text(unsigned id) { return kovra::res::LoadString(id); }

std::string TextWithNumber(unsigned id, long long number) { return kovra::res::FormatString(Text(id), {number}); }

std::string PageText(const std::string& name)
{
    static const std::map<std::string, std::pair<const char*, const char*>> table = {
        {"initializing", {"Initializing...", "正在初始化..."}},
        {"puk.caption", {"Unlock", "解锁"}},
        {"puk.label", {"Input PUK:", "输入PUK码:"}},
        {"newpin.label", {"New PIN:", "新PIN码:"}},
        {"confirm.label", {"Confirm PIN:", "确认PIN码:"}},
        {"attempts.failed",
         {"The card did not tell the remaining attempts, please try again.", "无法读取剩余次数，请重试。"}},
    };
    auto it = table.find(name);
    // An unknown key gives an empty string, not an error.
    if (it == table.end()) return {};
    // Chinese is chosen only when that is the current language; every other language gets the
    // English text.
    return kovra::res::CurrentLanguage() == kovra::res::Language::Chinese ? it->second.second : it->second.first;
}

}  // namespace launch
