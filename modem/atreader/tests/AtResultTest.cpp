/*
 * Pins down how AtResult turns a reply's final line into a result code, a code back into text, the
 * order of its +CME/+CMS error table, the joining of reply lines and the ownership of attached
 * user data. Each test builds a fresh AtResult, drives it through its setters and reads it back
 * through its getters. The last test also runs over numbers and texts collected from real phones
 * in a JSON fixture.
 */
#include "AtResult.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

namespace {

// One final line and the code resultCode must give for it; 500 is the code the table names
// "unknown error".
struct CodeCase {
    const char* text;
    int code;
};

TEST(AtResult, StartsAsOkWithoutReplyOrData)
{
    AtResult r;
    EXPECT_EQ(r.resultText(), "OK");
    EXPECT_EQ(r.responseText(), "");
    EXPECT_EQ(r.resultCode(), AtResult::ResultOk);
    EXPECT_TRUE(r.succeeded());
    EXPECT_EQ(r.userData(), nullptr);
}

TEST(AtResult, ResultCodeFromFinalLine)
{
    // Numbers are taken as they stand, even outside the table (123, 456), and texts match without
    // case and with blanks trimmed. An unknown text, an empty line, a longer word such as OKAY, or
    // a number past 2147483647 all give 500.
    const CodeCase cases[] = {
        {"+CME ERROR: 10", 10},
        {"+CME ERROR: SIM not inserted", 10},
        {"+CME ERROR: sim busy", 14},
        {"+CME ERROR: no such thing", 500},
        {"+CME ERROR: raspberry", 500},
        {"+CME ERROR:", 500},
        {"+CME ERROR: ", 500},
        {"+cme error: 3", 3},
        {"+CME ERROR:   16  ", 16},
        {"+CME ERROR: 123", 123},
        {"+CMS ERROR: 322", 322},
        {"+CMS ERROR: memory full", 322},
        {"+CMS ERROR: no network service", 331},
        {"+CMS ERROR: SIM busy", 14},  // not in the +CMS part: whole table
        {"+CMS ERROR: bananas", 500},
        {"+CMS ERROR: 456", 456},
        {"+EXT ERROR: 3", 3},
        {"+CME ERROR: 515", 515},
        {"ERROR", AtResult::ResultError},
        {"0", AtResult::ResultOk},
        {"4", AtResult::ResultError},
        {"BUSY", AtResult::ResultBusy},
        {"OK", AtResult::ResultOk},
        {"ok", AtResult::ResultOk},
        {"OKAY", 500},
        {"CONNECT", AtResult::ResultConnect},
        {"CONNECT 115200", AtResult::ResultConnect},
        {"CONNECT\t2400", AtResult::ResultConnect},
        {"NO CARRIER", AtResult::ResultNoCarrier},
        {"NO CARRIERS", 500},
        {"NO DIALTONE", AtResult::ResultNoDialtone},
        {"NO ANSWER", AtResult::ResultNoAnswer},
        {"1", AtResult::ResultConnect},
        {"3", AtResult::ResultNoCarrier},
        {"6", AtResult::ResultNoDialtone},
        {"7", AtResult::ResultBusy},
        {"8", AtResult::ResultNoAnswer},
        {"", 500},
        {"COMMAND NOT SUPPORT", 500},
        // A digit run far too long for an int is an unknown error, not an overflow.
        {"+CME ERROR: 99999999999999999999999999999", 500},
        {"+CMS ERROR: 2147483648", 500},
        {"+CMS ERROR: 2147483647", 2147483647},
    };
    for (const CodeCase& c : cases) {
        AtResult r;
        r.setResultText(c.text);
        EXPECT_EQ(r.resultCode(), c.code) << '"' << c.text << '"';
        EXPECT_EQ(r.resultText(), c.text);
        // Only OK and CONNECT count as success; BUSY, NO CARRIER and every error do not.
        EXPECT_EQ(r.succeeded(), c.code == AtResult::ResultOk || c.code == AtResult::ResultConnect) << c.text;
    }
}

TEST(AtResult, TextOfCode)
{
    // Named codes print as their final words, a number with a text as a +CME or +CMS line in the
    // list that holds it, and a number with no text as a bare +CME number, even 777.
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {AtResult::ResultOk, "OK"},
        {AtResult::ResultConnect, "CONNECT"},
        {AtResult::ResultNoCarrier, "NO CARRIER"},
        {AtResult::ResultError, "ERROR"},
        {AtResult::ResultNoDialtone, "NO DIALTONE"},
        {AtResult::ResultBusy, "BUSY"},
        {AtResult::ResultNoAnswer, "NO ANSWER"},
        {AtResult::ResultTimeout, "+CME ERROR: -8"},
        {10, "+CME ERROR: SIM not inserted"},
        {3, "+CME ERROR: operation not allowed"},
        {302, "+CMS ERROR: operation not allowed"},
        {500, "+CMS ERROR: unknown error"},
        {9, "+CME ERROR: 9"},
        {777, "+CME ERROR: 777"},
    };
    for (const auto& c : cases) {
        AtResult r;
        r.setResultCode(c.code);
        EXPECT_EQ(r.resultCode(), c.code);
        EXPECT_EQ(r.resultText(), c.text) << c.code;
    }
}

TEST(AtResult, EveryTableTextMapsBackToItsNumber)
{
    // Texts that occur twice in the table map to the row the search order finds first.
    for (const AtResult::ErrorRow& row : AtResult::errorTable()) {
        // Rows from 300 up are written as +CMS lines, and their expected row is searched among the
        // +CMS rows only; +CME lines search the whole table.
        const bool cms = row.number >= 300;
        int expected = row.number;
        // "operation not allowed" stands at 3 and at 302: row 3 expects 3, and row 302, searching
        // only from 300, expects 302 rather than 3.
        for (const AtResult::ErrorRow& other : AtResult::errorTable()) {
            if (std::string(other.text) == row.text && (!cms || other.number >= 300)) {
                expected = other.number;
                break;
            }
        }
        AtResult r;
        r.setResultText(std::string(cms ? "+CMS ERROR: " : "+CME ERROR: ") + row.text);
        EXPECT_EQ(r.resultCode(), expected) << row.text;
        r.setResultCode(row.number);
        EXPECT_EQ(AtResult::codeFromText(r.resultText()), expected) << r.resultText();
    }
}

// The texts of 27.007 subclause 9.2 (+CME) and 27.005 subclause 3.2.5
// (+CMS) by number; a number of one list is not looked up in the other.
TEST(AtResult, ErrorTextByNumberAndList)
{
    // A number with no text in the asked list gives null even when the other list has it, as 310
    // and 500 for +CME or 3 and 100 for +CMS.
    const struct {
        int number;
        bool cms;
        const char* text;  // null: none
    } cases[] = {
        {0, false, "phone failure"},
        {3, false, "operation not allowed"},
        {100, false, "unknown"},
        {113, false, "Roaming not allowed in this location area"},
        {133, false, "requested service option not subscribed"},
        {148, false, "unspecified GPRS error"},
        {149, false, "PDP authentication failure"},
        {8, false, nullptr},
        {777, false, nullptr},
        {-4, false, nullptr},
        {310, false, nullptr},
        {3, true, nullptr},
        {100, true, nullptr},
        {310, true, "(U)SIM not inserted"},
        {500, true, "unknown error"},
        {500, false, nullptr},
    };
    for (const auto& c : cases) {
        const char* text = AtResult::errorText(c.number, c.cms);
        if (c.text)
            EXPECT_STREQ(text, c.text) << c.number << (c.cms ? " +CMS" : " +CME");
        else
            EXPECT_EQ(text, nullptr) << c.number << (c.cms ? " +CMS" : " +CME") << ": " << text;
    }
}

TEST(AtResult, TablesKeepTheirOrder)
{
    // Error numbers must rise strictly, so no number stands twice in the table.
    auto words = AtResult::finalWordTable();
    ASSERT_FALSE(words.empty());
    EXPECT_STREQ(words.front().word, "OK");
    EXPECT_STREQ(words.back().word, "8");
    auto errors = AtResult::errorTable();
    EXPECT_EQ(errors.front().number, 0);
    EXPECT_EQ(errors.back().number, 500);
    for (std::size_t i = 1; i < errors.size(); ++i) EXPECT_LT(errors[i - 1].number, errors[i].number);
}

TEST(AtResult, AppendsReplyLinesJoinedByLineFeed)
{
    // The first line is taken without a leading line feed, and each later one is joined by a
    // single LF.
    AtResult r;
    r.appendResponseLine("+CSQ: 20,99");
    EXPECT_EQ(r.responseText(), "+CSQ: 20,99");
    r.appendResponseLine("second");
    EXPECT_EQ(r.responseText(), "+CSQ: 20,99\nsecond");
    r.setResponseText("x");
    EXPECT_EQ(r.responseText(), "x");
}

// Counts its destructions through the shared counter, so the test sees when AtResult deletes what
// it holds.
struct CountingData : AtResult::UserData {
    explicit CountingData(int* deaths) : deaths(deaths) {}
    ~CountingData() override { ++*deaths; }
    int* deaths;
};

TEST(AtResult, OwnsItsUserData)
{
    int deaths = 0;
    {
        AtResult r;
        auto* a = new CountingData(&deaths);
        r.setUserData(a);
        r.setUserData(a);  // the same object again: kept
        EXPECT_EQ(deaths, 0);
        // Replacing the data deletes the old object at once.
        r.setUserData(new CountingData(&deaths));
        EXPECT_EQ(deaths, 1);
        // The move hands the data to moved; a second deletion through the moved-from r would bring
        // the count to 3.
        AtResult moved(std::move(r));
        EXPECT_EQ(deaths, 1);
    }
    EXPECT_EQ(deaths, 2);
}

// The +CME/+CMS numbers collected from real phones: a number always gives itself, a text
// found in our table gives its number, any other text still ends the command as an error.
TEST(AtResult, RealWorldErrorCodes)
{
    // Each kind, cme or cms, maps decimal-string keys to the texts phones sent for those numbers.
    std::ifstream in(std::string(KOVRA_FIXTURES_DIR) + "/cme_cms_error_codes.json");
    ASSERT_TRUE(in) << "fixture missing";
    nlohmann::json doc = nlohmann::json::parse(in);
    for (const char* kind : {"cme", "cms"}) {
        const std::string prefix = std::string(kind) == "cme" ? "+CME ERROR: " : "+CMS ERROR: ";
        for (auto it = doc[kind].begin(); it != doc[kind].end(); ++it) {
            const int number = std::stoi(it.key());
            const std::string text = it.value().get<std::string>();
            AtResult r;
            if (number >= 0) {
                r.setResultText(prefix + it.key());
                EXPECT_EQ(r.resultCode(), number) << prefix << it.key();
            }
            // Any text, known or not, must end the command as a failure with a code in 0..500.
            r.setResultText(prefix + text);
            EXPECT_FALSE(r.succeeded()) << prefix << text;
            EXPECT_GE(r.resultCode(), 0) << prefix << text;
            EXPECT_LE(r.resultCode(), 500) << prefix << text;
        }
    }
}

}  // namespace
