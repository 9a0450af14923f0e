/*
 * Holds the two string tables, each parsed from generated text on first use, and the language
 * choice. Each table line is a key, a tab, then the text with backslash escapes. LoadString and
 * HasString turn numeric ids into their decimal key and look them up in the table GetTable picks.
 * g_chosen decides whether CurrentLanguage follows the locale or a fixed language.
 */
#include "KovraStrings.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace kovra::res {

// The texts of the two tables, generated from res/strings/*.strings.
extern const char* const kEnglishTable;
extern const char* const kChineseTable;

namespace {

struct Table {
    std::unordered_map<std::string, std::string> texts;
    std::vector<std::string> keys;
};

std::string Unescape(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A backslash at the very end has no following character and is copied as it stands. Any
        // other escaped character, such as a second backslash, stands for itself.
        if (c == '\\' && i + 1 < text.size()) {
            char n = text[++i];
            switch (n) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            default: out += n; break;
            }
        } else {
            out += c;
        }
    }
    return out;
}

Table ParseTable(const char* source)
{
    Table table;
    std::string_view text(source);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Empty lines and lines starting with # are skipped, and so are lines without a tab or
        // with an empty key (checked below).
        if (line.empty() || line.front() == '#') continue;
        size_t tab = line.find('\t');
        if (tab == std::string_view::npos || tab == 0) continue;
        std::string key(line.substr(0, tab));
        // When a key appears twice the first text wins and the key is listed once, so keys keep
        // their first-seen order.
        if (table.texts.emplace(key, Unescape(line.substr(tab + 1))).second) table.keys.push_back(key);
    }
    return table;
}

const Table& GetTable(Language language)
{
    // Function-local statics make each table parse once, on its first use, with initialisation
    // that C++ makes thread-safe.
    static const Table english = ParseTable(kEnglishTable);
    static const Table chinese = ParseTable(kChineseTable);
    return language == Language::Chinese ? chinese : english;
}

// -1 follow the locale, else the chosen Language.
std::atomic<int> g_chosen{-1};

}  // namespace

Language LanguageFromLocale()
{
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return std::strncmp(value, "zh", 2) == 0 ? Language::Chinese : Language::English;
    }
    return Language::English;
}

Language CurrentLanguage()
{
    int chosen = g_chosen.load();
    // Any non-negative value is one that SetLanguage stored, cast back to Language.
    return chosen < 0 ? LanguageFromLocale() : static_cast<Language>(chosen);
}

void SetLanguage(Language language) { g_chosen.store(static_cast<int>(language)); }

void FollowLocale() { g_chosen.store(-1); }

std::string LoadString(const std::string& name, Language language)
{
    const Table& table = GetTable(language);
    auto it = table.texts.find(name);
    return it == table.texts.end() ? std::string() : it->second;
}

// Id 2711 is looked up as the key "2711".
std::string LoadString(unsigned id, Language language) { return LoadString(std::to_string(id), language); }

std::string LoadString(unsigned id) { return LoadString(id, CurrentLanguage()); }

std::string LoadString(const std::string& name) { return LoadString(name, CurrentLanguage()); }

bool HasString(unsigned id, Language language) { return GetTable(language).texts.count(std::to_string(id)) != 0; }

std::vector<std::string> TableKeys(Language language) { return GetTable(language).keys; }

std::string FormatString(const std::string& format, const std::vector<long long>& numbers)
{
    std::string out;
    size_t next = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        char c = format[i];
        // A % as the last character is copied as it stands.
        if (c != '%' || i + 1 >= format.size()) {
            out += c;
            continue;
        }
        char conv = format[i + 1];
        if (conv == '%') {
            out += '%';
            ++i;
        } else if ((conv == 'd' || conv == 'u' || conv == 'i') && next < numbers.size()) {
            out += std::to_string(numbers[next++]);
            ++i;
        } else {
            out += c;
        }
    }
    return out;
}

std::string FormatStringText(const std::string& format, const std::string& text)
{
    size_t at = format.find("%s");
    // A format without %s comes back unchanged. The text is inserted as it is, so a %s inside it
    // is not expanded again.
    if (at == std::string::npos) return format;
    return format.substr(0, at) + text + format.substr(at + 2);
}

}  // namespace kovra::res
