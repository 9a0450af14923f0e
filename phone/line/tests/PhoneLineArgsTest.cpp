/*
 * Checks the phoneargs builders and parsers with plain strings against exact texts: numbers with
 * their type, flag and forwarding arguments, current and listed operators, operator names,
 * preferred-operator rows and hex text. Every expectation is a literal string or entry, so any
 * change in quoting, separators or fallbacks shows up as a mismatch.
 */
#include "PhoneLineArgs.h"

#include <gtest/gtest.h>

namespace {

using namespace phoneargs;

TEST(PhoneLineArgs, NumberWithTypeBothWays)
{
    // A leading plus chooses type 145, anything else, even empty, 129; the number is always
    // quoted.
    EXPECT_EQ(formatNumberWithType("+8613800100500"), "\"+8613800100500\",145");
    EXPECT_EQ(formatNumberWithType("13800100500"), "\"13800100500\",129");
    EXPECT_EQ(formatNumberWithType(""), "\"\",129");
    // Parsing needs a quoted number, a comma right after the closing quote, and a type made only
    // of digits that fits. Any deviation, even a space before the comma, gives an empty number.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"\"8613800100500\",145", "+8613800100500"},
        {"\"+8613800100500\",145", "+8613800100500"},
        {"\"13800100500\",129", "13800100500"},
        {"13800100500,129", ""},
        {"\"13800100500\"", ""},
        {"\"13800100500\" ,129", ""},
        {"\"138", ""},
        {"\"138\",", ""},
        {"\"138\",1x", ""},
        {"\"138\",99999999999999", ""},
        {"", ""},
    };
    for (const auto& [text, number] : cases) EXPECT_EQ(parseNumberWithType(text), number) << text;
}

TEST(PhoneLineArgs, SmallBuilders)
{
    EXPECT_EQ(formatTwoQuoted("a", "b"), "\"a\",\"b\"");
    EXPECT_EQ(formatDisableOrCharText(true, "x"), "0");
    EXPECT_EQ(formatDisableOrCharText(false, "1abc"), "1,1,\"abc\"");
    EXPECT_EQ(formatDisableOrCharText(false, ""), "1,,\"\"");
    EXPECT_EQ(formatFlagWithText(true, ""), "1");
    EXPECT_EQ(formatFlagWithText(false, "t"), "0,\"t\"");
    EXPECT_EQ(formatFlagDigit(true), "2");
    EXPECT_EQ(formatFlagDigit(false), "1");
    EXPECT_EQ(formatFlagWithNumber(true, 7), "1,7");
    EXPECT_EQ(joinIntegers({1, 2, 3}), "1,2,3");
    EXPECT_EQ(joinIntegers({}), "");
    EXPECT_EQ(parseInteger("42"), 42);
    // Inner spaces make the whole text invalid, which reads as 0.
    EXPECT_EQ(parseInteger("4 2"), 0);
    EXPECT_EQ(formatForwardingArgs(false, "", 1), "4,,,1");
    // Spaces and dashes are dropped before the type is chosen. In the next case 'p' becomes a
    // comma and 'w' becomes 'W', with type 129 since there is no plus.
    EXPECT_EQ(formatForwardingArgs(true, "+86 138-0010 0500", 1), "3,\"+8613800100500\",145,1");
    EXPECT_EQ(formatForwardingArgs(true, "138p12w", 7), "3,\"138,12W\",129,7");
}

TEST(PhoneLineArgs, FlagDigits)
{
    struct Case {
        std::string text;
        bool first, second;
    };
    for (const Case& c : std::vector<Case>{
             {"", true, true}, {"0", false, true}, {"2", true, true}, {"1,3", false, true}, {"2,2", true, false}}) {
        // The flag starts opposite to the expected value, so a parser that never writes it fails.
        bool second = !c.second;
        EXPECT_EQ(parseFlagDigits(c.text, &second), c.first) << c.text;
        EXPECT_EQ(second, c.second) << c.text;
    }
}

TEST(PhoneLineArgs, Operators)
{
    bool automatic = false;
    // Mode 0 sets automatic and mode 1 clears it. The key is the format digit followed by the
    // name. Unreadable text still gives status 2, an empty name and key "0".
    EXPECT_EQ(parseCurrentOperator("0,2,\"46000\"", &automatic), (OperatorEntry{2, "46000", "246000"}));
    EXPECT_TRUE(automatic);
    EXPECT_EQ(parseCurrentOperator("1,0,\"CMCC\"", &automatic), (OperatorEntry{2, "CMCC", "0CMCC"}));
    EXPECT_FALSE(automatic);
    EXPECT_EQ(parseCurrentOperator("x", &automatic), (OperatorEntry{2, "", "0"}));
    EXPECT_FALSE(automatic);

    // An empty long name falls back to the short name, then to the numeric code. The empty group
    // and the trailing ranges give no entries.
    const auto list = parseOperatorList(
        "+COPS: (2,\"Halcyra\",\"HLCY\",\"46000\",2),(1,\"\",\"UNI\",\"46001\"),(3,\"\",\"\",\"46002\"),,(0-4),(0-2)");
    EXPECT_EQ(list,
              (std::vector<OperatorEntry>{{2, "Halcyra", "0Halcyra"}, {1, "UNI", "1UNI"}, {3, "46002", "246002"}}));
    // One unterminated quote discards the whole list, not only its own group.
    EXPECT_TRUE(parseOperatorList("+COPS: (2,\"unterminated").empty());

    EXPECT_EQ(parseOperatorNames("+COPN: \"46000\",\"CMCC\"\n+COPN: \"46001\",\"UNICOM\"\nOK"),
              (std::vector<OperatorEntry>{{0, "CMCC", "46000"}, {0, "UNICOM", "46001"}}));

    auto preferred = parsePreferredOperators("+CPOL: 1,2,\"46000\",1,0,1\n+CPOL: 2,0,\"Other\"");
    ASSERT_EQ(preferred.size(), 2u);
    // Fields after the numeric code are kept as a raw suffix, leading comma included.
    EXPECT_EQ(preferred[0], (PreferredOperatorEntry{1, 2, "46000", ",1,0,1"}));
    // A numeric entry whose code matches a known key takes that name and format 0.
    preferred = resolvePreferredNames(preferred, {{2, "Halcyra", "46000"}});
    EXPECT_EQ(preferred[0], (PreferredOperatorEntry{1, 0, "Halcyra", ",1,0,1"}));
    EXPECT_EQ(formatPreferredOperator(preferred[0]), "1,0,\"Halcyra\",1,0,1");
    // Without a name only the index is written. A quote inside a name is written as \22.
    EXPECT_EQ(formatPreferredOperator({3, 0, "", ""}), "3");
    EXPECT_EQ(formatPreferredOperator({0, 2, "a\"b", ""}), ",2,\"a\\22b\"");
}

TEST(PhoneLineArgs, HexTexts)
{
    EXPECT_EQ(hexEncodeWide(std::string("\x01\xAB", 2)), L"01AB");
    // Decoding accepts lowercase, skips spaces and non-hex characters, and drops a lone final
    // digit; encoding writes uppercase.
    EXPECT_EQ(hexDecodeWide(L"01ab zz C"), std::string("\x01\xAB", 2));
}

}  // namespace
