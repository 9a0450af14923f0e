/*
 * Tests the string tables: which language the locale variables pick, the texts loaded per language
 * and under SetLanguage, and that both tables have the same keys with the same %d, %u and %s
 * conversions. It also tests how FormatString fills numbers. LocaleEnv saves and restores the
 * three variables around each locale case, and each test that fixes a language ends with
 * FollowLocale.
 */
#include "KovraStrings.h"

#include <gtest/gtest.h>
#include <cstdlib>
#include <regex>
#include <set>

using namespace kovra::res;

namespace {

// Sets the three locale variables for one case and puts them back afterwards.
class LocaleEnv {
public:
    // Set runs in a fixed order, so saved_ lists the variables in that order for the destructor.
    LocaleEnv(const char* all, const char* messages, const char* lang)
    {
        Set("LC_ALL", all);
        Set("LC_MESSAGES", messages);
        Set("LANG", lang);
    }
    ~LocaleEnv()
    {
        // A variable that was unset before is unset again rather than set to an empty value.
        for (auto& [name, value] : saved_) {
            if (value.first)
                setenv(name.c_str(), value.second.c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    void Set(const char* name, const char* value)
    {
        const char* old = std::getenv(name);
        // The old value is copied into a string before setenv, since the pointer getenv returned
        // need not survive a change to the environment.
        saved_.push_back({name, {old != nullptr, old ? old : ""}});
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

// A multiset keeps counts but not order, so "%d %d" differs from "%d" while "%s %d" equals "%d
// %s".
std::multiset<std::string> Conversions(const std::string& text)
{
    std::multiset<std::string> out;
    // %i is not matched here, though FormatString fills it.
    static const std::regex conv("%[dus]");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), conv); it != std::sregex_iterator(); ++it)
        out.insert(it->str());
    return out;
}

}  // namespace

TEST(StringTables, LocalePicksTheLanguage)
{
    struct Case {
        const char* all;
        const char* messages;
        const char* lang;
        Language expected;
    } cases[] = {
        {nullptr, nullptr, nullptr, Language::English},
        {nullptr, nullptr, "zh_CN.UTF-8", Language::Chinese},
        {nullptr, nullptr, "zh_TW.UTF-8", Language::Chinese},
        {nullptr, nullptr, "en_US.UTF-8", Language::English},
        {nullptr, nullptr, "C", Language::English},
        {nullptr, "zh_CN.UTF-8", "en_US.UTF-8", Language::Chinese},
        {"en_GB.UTF-8", "zh_CN.UTF-8", "zh_CN.UTF-8", Language::English},
        {"zh_CN.GBK", nullptr, "en_US.UTF-8", Language::Chinese},
        {"", "", "zh_CN", Language::Chinese},  // empty values do not count
        {nullptr, nullptr, "fr_FR.UTF-8", Language::English},
    };
    for (const auto& c : cases) {
        LocaleEnv env(c.all, c.messages, c.lang);
        // FollowLocale clears any language fixed earlier, so CurrentLanguage reads the variables
        // just set.
        FollowLocale();
        EXPECT_EQ(LanguageFromLocale(), c.expected)
            << (c.all ? c.all : "-") << " " << (c.messages ? c.messages : "-") << " " << (c.lang ? c.lang : "-");
        EXPECT_EQ(CurrentLanguage(), c.expected);
    }
}

TEST(StringTables, TextsFollowTheLanguage)
{
    struct Case {
        unsigned id;
        const char* english;
        const char* chinese;
    } cases[] = {
        {2907, "Program is running!", "程序已经在运行!"},
        {2908, "Information", "提示"},
        {2906, "About ", "关于 "},
        {2909, "Halcyra", "Halcyra"},  // the name, not "HLCY", in English too
        {2920, "Device not exist!", "设备不存在!"},
        {2922, "New short message", "新短消息"},
        {59158, "Connecting State", "连接状态"},
        {2711, "Connected", "已连接"},
        {2714, "This session exceeded the set time, hang up?\n", "本次上网时间已经超出设定值，是否挂断？\n"},
        {3011, "An update is available!\r\nDownload now?", "有新的升级版本!\r\n现在下载吗?"},
        {8026, "Halcyra", "Halcyra"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoadString(c.id, Language::English), c.english) << c.id;
        EXPECT_EQ(LoadString(c.id, Language::Chinese), c.chinese) << c.id;
        // Fixing the language makes the one-argument LoadString ignore the locale variables.
        SetLanguage(Language::Chinese);
        EXPECT_EQ(LoadString(c.id), c.chinese) << c.id;
        SetLanguage(Language::English);
        EXPECT_EQ(LoadString(c.id), c.english) << c.id;
    }
    // Restores locale following so that later tests are not left on English.
    FollowLocale();
    // Id 1 is in neither table; a missing key loads as an empty string and HasString is false.
    EXPECT_EQ(LoadString(1u, Language::English), "");
    EXPECT_FALSE(HasString(1, Language::Chinese));
    // Names work as keys alongside numeric ids.
    EXPECT_EQ(LoadString("menu.start.exit", Language::Chinese), "退出");
}

TEST(StringTables, BothTablesHoldTheSameKeysWithTheSameConversions)
{
    auto en = TableKeys(Language::English);
    auto zh = TableKeys(Language::Chinese);
    // Compared as sets, so the two tables may list their keys in different orders.
    EXPECT_EQ(std::set<std::string>(en.begin(), en.end()), std::set<std::string>(zh.begin(), zh.end()));
    for (const auto& key : en) {
        std::string e = LoadString(key, Language::English);
        std::string z = LoadString(key, Language::Chinese);
        EXPECT_FALSE(e.empty()) << key;
        EXPECT_FALSE(z.empty()) << key;
        EXPECT_EQ(Conversions(e), Conversions(z)) << key;
    }
    // Every text the main window loads by number is there.
    for (unsigned id : {2906u, 2907u, 2908u, 2909u, 2910u, 2911u,  2912u,  2913u,  2915u,  2916u,  2917u,
                        2918u, 2919u, 2920u, 2921u, 2922u, 59152u, 59153u, 59154u, 59155u, 59156u, 59158u})
        EXPECT_TRUE(HasString(id, Language::English) && HasString(id, Language::Chinese)) << id;
}

TEST(StringTables, FormatFillsNumbersInOrder)
{
    EXPECT_EQ(FormatString(LoadString(2717u, Language::English), {12}), "12 KB");
    EXPECT_EQ(FormatString(LoadString(2726u, Language::Chinese), {3, 2}), "拨号失败，是否重拨？（共 3 次，剩余 2 次）");
    // The second %d has no number left and stays literal.
    EXPECT_EQ(FormatString("100%% %d %d", {1}), "100% 1 %d");
    // %x is not a handled conversion, and the trailing % has nothing after it; both are copied.
    EXPECT_EQ(FormatString("%x%", {}), "%x%");
}
