#include "AtText.h"

#include <gtest/gtest.h>

#include <string>

using namespace attext;

TEST(AtText, CharacterClassesAreAsciiOnly)
{
    for (int i = 0; i < 256; ++i) {
        const char c = static_cast<char>(i);
        SCOPED_TRACE(i);
        const bool letterLow = i >= 'a' && i <= 'z';
        const bool letterUp = i >= 'A' && i <= 'Z';
        EXPECT_EQ(upper(c), letterLow ? static_cast<char>(i - 32) : c);
        EXPECT_EQ(lower(c), letterUp ? static_cast<char>(i + 32) : c);
        EXPECT_EQ(isDigit(c), i >= '0' && i <= '9');
        EXPECT_EQ(isAlpha(c), letterLow || letterUp);
        EXPECT_EQ(isAlnum(c), letterLow || letterUp || (i >= '0' && i <= '9'));
        const bool hex = (i >= '0' && i <= '9') || (i >= 'a' && i <= 'f') || (i >= 'A' && i <= 'F');
        EXPECT_EQ(isHexDigit(c), hex);
        EXPECT_EQ(hexValue(c) >= 0, hex);
        EXPECT_EQ(isBlank(c), i == ' ' || i == '\t');
        EXPECT_EQ(isSpace(c), i == ' ' || (i >= '\t' && i <= '\r'));
    }
    EXPECT_EQ(hexValue('0'), 0);
    EXPECT_EQ(hexValue('9'), 9);
    EXPECT_EQ(hexValue('a'), 10);
    EXPECT_EQ(hexValue('F'), 15);
}

TEST(AtText, CaseFoldsLettersOnly)
{
    EXPECT_EQ(toUpper("at+cpin?"), "AT+CPIN?");
    EXPECT_EQ(toLower("AT+CPIN?"), "at+cpin?");
    // UTF-8 and GBK bytes stay as they are.
    EXPECT_EQ(toUpper("a移动z"), "A移动Z");
    EXPECT_EQ(toLower("\xC4\xD6"), "\xC4\xD6");

    struct Case {
        std::string_view text, prefix;
        bool starts;
    } starts[] = {
        {"AT+CPIN?", "at+c", true},
        {"at", "AT", true},
        {"AT", "ATD", false},
        {"", "", true},
        {"x", "", true},
        {"\xC4x", "\xE4X", false},
        {"+cme error: 10", "+CME ERROR:", true},
    };
    for (const Case& c : starts) EXPECT_EQ(startsWithNoCase(c.text, c.prefix), c.starts) << c.text << " / " << c.prefix;

    EXPECT_TRUE(endsWithNoCase("Phone.MDB", ".mdb"));
    EXPECT_FALSE(endsWithNoCase("mdb", ".mdb"));
    EXPECT_TRUE(endsWithNoCase("x", ""));
    EXPECT_TRUE(containsNoCase("usb\\vid_1AB7&pid_0301", "VID_1ab7"));
    EXPECT_TRUE(containsNoCase("any", ""));
    EXPECT_FALSE(containsNoCase("vid_1ab7", "vid_1ab8"));

    EXPECT_TRUE(equalsNoCase("Ready", "READY"));
    EXPECT_FALSE(equalsNoCase("Ready", "READY "));
    EXPECT_FALSE(equalsNoCase("\xC4", "\xE4"));
    EXPECT_EQ(compareNoCase("abc", "ABC"), 0);
    EXPECT_LT(compareNoCase("abc", "ABD"), 0);
    EXPECT_GT(compareNoCase("b", "A"), 0);
    EXPECT_LT(compareNoCase("ab", "ABC"), 0);
    // Compared in lower case: '_' (0x5F) sorts before every letter.
    EXPECT_GT(compareNoCase("Z", "_"), 0);
    EXPECT_LT(compareNoCase("_", "a"), 0);
    EXPECT_EQ(findNoCase("x +CMS ERROR: 1", "+cms error:"), 2u);
    EXPECT_EQ(findNoCase("abc", ""), 0u);
    EXPECT_EQ(findNoCase("ab", "abc"), std::string_view::npos);
    EXPECT_EQ(findNoCase("abab", "BA"), 1u);
}

TEST(AtText, TrimAndDigits)
{
    EXPECT_EQ(trim(" \t\r\n\v\fOK \r\n"), "OK");
    EXPECT_EQ(trim("  "), "");
    EXPECT_EQ(trim(""), "");
    EXPECT_EQ(trim("a b"), "a b");
    EXPECT_TRUE(allDigits("0123456789"));
    EXPECT_FALSE(allDigits(""));
    EXPECT_FALSE(allDigits("12 "));
    EXPECT_FALSE(allDigits("+1"));
}
