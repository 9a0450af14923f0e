// String tables of the suite, English and Chinese (zh_CN), keyed by the
// numeric string ids the code uses (and by a few names for menu texts).
//
// The language follows the locale: the first of LC_ALL, LC_MESSAGES and LANG
// that is set and not empty decides; a value beginning with "zh" picks
// Chinese, anything else English.
#pragma once

#include <string>
#include <vector>

namespace kovra::res {

enum class Language { English, Chinese };

// The language the locale asks for (read from the environment each call).
Language LanguageFromLocale();
// The language in force: the locale's, unless SetLanguage chose one.
Language CurrentLanguage();
// Fixes the language (tests, a program's own choice); LanguageFromLocale() again
// when `followLocale` is set.
void SetLanguage(Language language);
void FollowLocale();

// The text of a string id or name in the current language, "" when the table
// has none.
std::string LoadString(unsigned id);
std::string LoadString(const std::string& name);
std::string LoadString(unsigned id, Language language);
std::string LoadString(const std::string& name, Language language);
bool HasString(unsigned id, Language language);

// printf-style formatting of a loaded text with integers (%d, %u, %s are
// the conversions the tables use); unknown conversions are copied as they stand.
std::string FormatString(const std::string& format, const std::vector<long long>& numbers);

// Puts `text` in place of the first %s of a loaded text.
std::string FormatStringText(const std::string& format, const std::string& text);

// All keys of one table (ids in decimal, names as they stand), in file order.
std::vector<std::string> TableKeys(Language language);

}  // namespace kovra::res
