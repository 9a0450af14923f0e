// The user-valued commands, written as 27.007 gives them (string parameters
// between double quotes, a quote, backslash, CR or LF inside one as a backslash
// and two hex digits, as V.250 allows), and the checks behind them.
#include "AtCommands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Command = std::optional<std::string>;

TEST(AtCommandBuilders, EnterPin)
{
    // AT+CPIN=<pin>
    const struct {
        std::string pin;
        Command command;
    } cases[] = {
        {"1234", "AT+CPIN=\"1234\""},
        {"12345678", "AT+CPIN=\"12345678\""},
        {"", "AT+CPIN=\"\""},
        {"12\"4", "AT+CPIN=\"12\\224\""},
        {"1;AT+CFUN=0", "AT+CPIN=\"1;AT+CFUN=0\""},
        {"12\r\n", "AT+CPIN=\"12\\0D\\0A\""},
        {"1\\2", "AT+CPIN=\"1\\5C2\""},
        {"12\x1a", std::nullopt},
        {"\x1b", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(attext::enterPinCommand(c.pin), c.command) << c.pin;
}

TEST(AtCommandBuilders, EnterPukWithNewPin)
{
    // AT+CPIN=<pin>,<newpin>: the PUK first, then the PIN that replaces the old one.
    const struct {
        std::string puk, pin;
        Command command;
    } cases[] = {
        {"12345678", "1234", "AT+CPIN=\"12345678\",\"1234\""},
        {"87654321", "0000", "AT+CPIN=\"87654321\",\"0000\""},
        {"1\"2", "3\"4", "AT+CPIN=\"1\\222\",\"3\\224\""},
        {"12345678", "12\x1a", std::nullopt},
        {"\x1b", "1234", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(attext::enterPukCommand(c.puk, c.pin), c.command) << c.puk << "," << c.pin;
}

TEST(AtCommandBuilders, VoiceMailNumber)
{
    // AT+CSVM=<mode>[,<number>[,<type>]]: mode 0 turns the number off, 1 on;
    // type 145 for an international number, 129 otherwise.
    const struct {
        std::string number;
        Command command;
    } cases[] = {
        {"", "AT+CSVM=0"},
        {"1234567", "AT+CSVM=1,\"1234567\",129"},
        {"+8613800100500", "AT+CSVM=1,\"8613800100500\",145"},
        {"*86#", "AT+CSVM=1,\"*86#\",129"},
        // Would close the quotes, end or chain the command.
        {"12\"34", std::nullopt},
        {"+12\"", std::nullopt},
        {"123;+CFUN=0", std::nullopt},
        {"123\r", std::nullopt},
        {"123\x1a", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(attext::voiceMailNumberCommand(c.number), c.command) << c.number;
}

TEST(AtCommandBuilders, RawValueCheck)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},      {"1", true},       {"1,\"1234\"", true}, {"\"a;b\",1", true},
        {"1;2", false},  {"1\r", false},    {"1\n", false},       {"1\x1a", false},
        {"\x1b", false}, {"\"open", false}, {"\"a\"\"", false},   {"\"a\";", false},
    };
    for (const auto& [value, safe] : cases) EXPECT_EQ(attext::isSafeRawAtValue(value), safe) << value;
}

TEST(AtCommandBuilders, QuotedValueCheckLeavesEscapingToTheQuoting)
{
    EXPECT_TRUE(attext::isSafeQuotedAtValue("a\"b;c\r\n"));
    EXPECT_FALSE(attext::isSafeQuotedAtValue("a\x1a"));
    EXPECT_FALSE(attext::isSafeQuotedAtValue("\x1b"));
}

}  // namespace
