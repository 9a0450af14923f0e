// Value checks and reply readers of the AT line.

#include "AtResult.h"
#include "PhoneAtText.h"

#include <gtest/gtest.h>

namespace {

// Wraps each given line as a response line of an AtResult, in order; no final result is added, so
// the readers see only the body of a card's reply.
AtResult reply(const std::vector<std::string>& lines)
{
    AtResult r;
    for (const auto& l : lines) r.appendResponseLine(l);
    return r;
}

TEST(PhoneAtText, IntegerReadingNeverThrows)
{
    // Leading spaces and a sign are accepted, and digits stop at the first other character ("5x"
    // gives 5). Empty text, text without digits and values outside int give the fallback. The
    // lowest value is written as -2147483647 - 1 because the literal 2147483648 does not fit an
    // int before it is negated.
    const std::vector<std::pair<std::string, int>> cases = {
        {"12", 12},
        {" 7", 7},
        {"-3", -3},
        {"+4", 4},
        {"5x", 5},
        {"", -1},
        {"x", -1},
        {"99999999999999999999", -1},
        {"2147483647", 2147483647},
        {"-2147483648", -2147483647 - 1},
        {"2147483648", -1},
    };
    // The input text is streamed so that a failing row names itself.
    for (const auto& [text, value] : cases) EXPECT_EQ(phone::parseIntOr(text, -1), value) << text;
}

TEST(PhoneAtText, PhonebookFieldsAndRange)
{
    struct Case {
        std::string text, lengths, range;
    };
    // The range is read only when both parentheses are there. The lengths are whatever follows
    // "),", with or without an opening parenthesis. "(1-250)x40" shows that any other character
    // after the closing parenthesis leaves no lengths.
    const std::vector<Case> cases = {
        {"(1-250),40,14", "40,14", "1-250"},
        {"(1-250)", "", "1-250"},
        {"(1-250)x40", "", "1-250"},
        {"1-250),40", "40", ""},
        {"(1-250", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(phone::phonebookFieldLengths(c.text), c.lengths) << c.text;
        EXPECT_EQ(phone::phonebookRange(c.text), c.range) << c.text;
    }
}

TEST(PhoneAtText, VoiceMailNumberAnswer)
{
    // Type 145 puts one plus before the number, and never a second one. Type 129 keeps it as sent.
    // A first field of 0, a reply without the number, or any other prefix gives an empty answer.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"+CSVM: 1,\"13800138000\",145", "+13800138000"},
        {"+CSVM: 1,\"+13800138000\",145", "+13800138000"},
        {"+CSVM: 1,\"13800138000\",129", "13800138000"},
        {"+CSVM: 0,\"13800138000\",129", ""},
        {"+CSVM: 1", ""},
        {"OTHER", ""},
    };
    for (const auto& [line, answer] : cases) EXPECT_EQ(phone::voiceMailNumberAnswer(reply({line})), answer) << line;
}

TEST(PhoneAtText, NewMessageIndicationChoosesThePreferredSupportedValues)
{
    // The first and third rows show that 2,1,2,0,0 is chosen when each group allows it. Single
    // values are taken as offered. Broken groups ("(3-1)", "(1-)", "(0-") and missing groups fall
    // back to the first number or 0. Groups past the fifth are ignored. No reply, or garbage,
    // gives all zeros.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)"}, "AT+CNMI=2,1,2,0,0"},
        {{}, "AT+CNMI=0,0,0,0,0"},
        {{"+CNMI: (0-3),(0-3),(0-3),(0-2),(0-1)"}, "AT+CNMI=2,1,2,0,0"},
        {{"+CNMI: (1),(0),(3),(1),(1)"}, "AT+CNMI=1,0,3,1,1"},
        {{"+CNMI: (3-1),(1-),(0-"}, "AT+CNMI=0,1,0,0,0"},
        {{"+CNMI: (3)"}, "AT+CNMI=3,0,0,0,0"},
        {{"+CNMI: (0,1,2),(0),(0),(0),(0),(1),(1)"}, "AT+CNMI=2,0,0,0,0"},
        {{"+CNMI: garbage((("}, "AT+CNMI=0,0,0,0,0"},
    };
    for (const auto& [lines, command] : cases)
        EXPECT_EQ(phone::newMessageIndicationCommand(reply(lines)), command) << (lines.empty() ? "" : lines[0]);
}

// Names come in the order of the reply. A reply with values but no quoted names, or no reply at
// all, gives an empty list.
TEST(PhoneAtText, IndicatorNamesStopAtTheFirstEmptyName)
{
    EXPECT_EQ(phone::indicatorNames(reply({"+CIND: (\"battchg\",(0-5)),(\"signal\",(0-5))"})),
              (std::vector<std::string>{"battchg", "signal"}));
    EXPECT_EQ(phone::indicatorNames(reply({"+CIND: (\"a\",(0-1)),(\"\",(0-1)),(\"b\",(0-1))"})),
              (std::vector<std::string>{"a"}));
    EXPECT_TRUE(phone::indicatorNames(reply({"+CIND: 1,2,3"})).empty());
    EXPECT_TRUE(phone::indicatorNames(reply({})).empty());
}

TEST(PhoneAtText, ShortAndOddUnsolicitedLinesNeverReadPastTheirEnd)
{
    // Every short line goes through every reader with every prefix; the results are thrown away.
    // Only a read past the end, caught by a crash or a sanitizer, can fail this loop.
    for (const std::string line : {"", "+", "+CREG", "+CUSD:", "+CCCM:", "+CSSI:", "+CCWV:", "+CUSD: 1,\"abc"}) {
        for (const char* prefix : {"+CREG:", "+CGREG:", "+CSQ:", "+CSSI:", "+CUSD:", "+CCCM:", "+CCWV:", "^MODE:"})
            (void)phone::simpleReport(prefix, line);
        (void)phone::indicatorReport({"signal"}, line, false, false);
        (void)phone::ringTypeText(line);
        (void)phone::callerNumber(line);
    }
    // An unterminated quote still yields the fields read so far, joined with no separator.
    EXPECT_EQ(phone::simpleReport("+CUSD:", "+CUSD: 1,\"abc")->text, "1abc");
    // A ring line without a colon gives no type text.
    EXPECT_EQ(phone::ringTypeText("+CRING"), "");
}

TEST(PhoneAtText, VendorIndicatorsAreLeftToTheVendor)
{
    // With the third argument set, "signal" gives no report; with the fourth set, "battchg" gives
    // none. The third case shows that the third argument alone does not stop "battchg".
    EXPECT_FALSE(phone::indicatorReport({"signal"}, "+CIEV: 1,3", true, false));
    EXPECT_FALSE(phone::indicatorReport({"battchg"}, "+CIEV: 1,3", false, true));
    EXPECT_TRUE(phone::indicatorReport({"battchg"}, "+CIEV: 1,3", true, false));
}

}  // namespace
