// Operator records and lists, selection, and the real "AT+COPS=?" replies.
#include "FakePhoneLine.h"

#include "BrennikText.h"
#include "CopsAssistor.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

using PL = PhoneLine;
using brennik::ReadAvailableOperators;
using brennik::ReadCurrentOperator;

namespace {

// One operator assistor bound to a fresh fake line. It is unbound by its own destructor when the
// test ends.
struct Bound {
    FakePhoneLine line;
    CCopsAssistor cops;
    Bound() { cops.SetPhoneLine(line.line()); }
};

// Builds a record with the given mode and format, storing the name under that same format.
CCopsInfo Record(CCopsInfo::EModeType mode, CCopsInfo::EFormat format, const std::string& name)
{
    CCopsInfo r;
    r.SetModeType(mode);
    r.SetFormat(format);
    r.SetOperatorName(format, name);
    return r;
}

nlohmann::json LoadFixture(const std::string& name)
{
    // The path comes from KOVRA_FIXTURES_DIR. A missing file fails the EXPECT, and the parse on
    // the bad stream then throws, so the test stops instead of comparing against nothing.
    std::ifstream in(std::string(KOVRA_FIXTURES_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    return nlohmann::json::parse(in);
}

// The line hands over the reply lines joined by "\n", without empty lines.
std::string AsLineAnswer(const std::string& reply)
{
    // Each carriage return or newline ends a piece, empty pieces are dropped, and the rest are
    // joined by "\n". For example, "\r\n+COPS: 0\r\n\r\nOK\r\n" becomes "+COPS: 0\nOK".
    std::string out, line;
    auto flush = [&] {
        if (!line.empty()) {
            if (!out.empty()) out += "\n";
            out += line;
        }
        line.clear();
    };
    for (char c : reply) {
        if (c == '\r' || c == '\n')
            flush();
        else
            line += c;
    }
    // Flushes a last line that has no line end after it.
    flush();
    return out;
}

// A flat, comparable view of one operator record, so whole lists can be checked with one EXPECT_EQ
// and printed on failure.
struct Row {
    int state;
    std::string longName, shortName, numeric;
    int tech;
    bool operator==(const Row&) const = default;
};

// Prints a row in the reply's own tuple shape, so a failure message can be read against the answer
// text.
std::ostream& operator<<(std::ostream& os, const Row& r)
{
    return os << "(" << r.state << ",\"" << r.longName << "\",\"" << r.shortName << "\",\"" << r.numeric << "\","
              << r.tech << ")";
}

// Takes state, names and access technology in list order. Mode and format are left out on purpose,
// as search rows do not carry them.
std::vector<Row> Rows(const std::vector<CCopsInfo>& list)
{
    std::vector<Row> rows;
    for (const auto& r : list)
        rows.push_back({r.GetState(), r.GetOperatorLongName(), r.GetOperatorShortName(), r.GetOperatorNumericName(),
                        r.GetAccessTechType()});
    return rows;
}

}  // namespace

TEST(BrennikCopsRequests, QueryTypesAndTexts)
{
    // Each case must send exactly one request, the expected one.
    const std::vector<std::pair<std::function<void(CCopsAssistor&)>, Request>> cases = {
        {[](CCopsAssistor& c) { c.QueryCops(); }, Q(PL::CurrentOperator)},
        {[](CCopsAssistor& c) { c.QueryAvailableCops(); }, Q(PL::AvailableOperators)},
        {[](CCopsAssistor& c) { c.QueryPreferredCopsList(); }, Q(PL::PreferredOperators)},
        {[](CCopsAssistor& c) { c.QueryPreferredSelector(); }, Q(PL::PreferredListSelect)},
        {[](CCopsAssistor& c) {
             CCopsInfo r = Record(CCopsInfo::eModeManual, CCopsInfo::eFormatNumeric, "46000");
             c.SelectCops(&r);
         },
         M(PL::CurrentOperator, "1,2,\"46000\"")},
        {[](CCopsAssistor& c) {
             CCopsInfo r = Record(CCopsInfo::eModeAutomatic, CCopsInfo::eFormatNumeric, "46000");
             // Automatic selection sends only "0", so even a long name with a carriage return is
             // never checked or sent.
             r.SetOperatorLongName("x\ry");  // automatic selection sends no name
             c.SelectCops(&r);
         },
         M(PL::CurrentOperator, "0")},
        {[](CCopsAssistor& c) {
             CCopsInfo r =
                 Record(CCopsInfo::eModeManual, CCopsInfo::eFormatLongAlphanumeric, "An Operator With A Long Name");
             c.SelectCops(&r);
         },
         M(PL::CurrentOperator, "1,0,\"An Operator With A Long Name\"")},
        {[](CCopsAssistor& c) {
             // A record with only the home selector set sends "2".
             CCopsInfo r;
             r.SetSelector(CCopsInfo::eSelectorHome);
             c.SelectSelector(&r);
         },
         M(PL::PreferredListSelect, "2")},
    };
    for (const auto& [op, expected] : cases) {
        Bound b;
        op(b.cops);
        EXPECT_EQ(b.line.Requests(), std::vector<Request>{expected}) << expected;
    }
}

TEST(BrennikCopsRequests, OperatorNamesThatWouldChangeTheCommandAreRefused)
{
    // Names with line ends, an end-of-file character or a quote would break out of the quoted
    // operator field.
    for (const std::string name : {"a\rb", "a\nb", "46000\"\r\nAT+CFUN=0", "a\x1a", "x\"y"}) {
        Bound b;
        std::vector<bool> results;
        b.cops.connectSelectCopsResult([&](bool ok) { results.push_back(ok); });
        CCopsInfo r = Record(CCopsInfo::eModeManual, CCopsInfo::eFormatShortAlphanumeric, name);
        b.cops.SelectCops(&r);
        EXPECT_TRUE(b.line.Requests().empty()) << name;
        // A refused selection sends nothing but still emits exactly one false result.
        EXPECT_EQ(results, std::vector<bool>{false}) << name;
    }
}

TEST(BrennikCopsResults, CurrentOperatorRecordAndCopies)
{
    Bound b;
    std::vector<CCopsInfo> got;
    b.cops.connectQueryCopsResult([&](const CCopsInfo& r) { got.push_back(r); });
    // Before any answer there is no current record, only a null pointer.
    EXPECT_EQ(b.cops.GetCurrentCops(), nullptr);

    // The test expects the long name to be filled in and the access technology 2 to be read as TD,
    // even though the answer gives only the numeric name.
    b.line.Answer(PL::CurrentOperator, "+COPS: 0,2,\"46000\",2");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].GetOperatorLongName(), "Halcyra");
    EXPECT_EQ(got[0].GetAccessTechType(), CCopsInfo::eAccessTechTd);
    CCopsInfo* current = b.cops.GetCurrentCops();
    ASSERT_NE(current, nullptr);
    EXPECT_EQ(current, b.cops.GetCopsHelper()->GetCurrentCops());

    // The same record is rewritten; the earlier copy is not.
    b.line.Answer(PL::CurrentOperator, "+COPS: 0,0,\"Another\",0");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].GetOperatorLongName(), "Halcyra");
    EXPECT_EQ(b.cops.GetCurrentCops(), current);
    EXPECT_EQ(current->GetOperatorLongName(), "Another");
    EXPECT_EQ(current->GetOperatorNumericName(), "46000");

    // An error answer still emits a record.
    b.line.Answer(PL::CurrentOperator, "");
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].GetModeType(), 0);
    EXPECT_EQ(got[2].GetFormat(), 0);
    EXPECT_EQ(got[2].GetOperatorLongName(), "");
}

TEST(BrennikCopsResults, ListsSelectorAndSelections)
{
    Bound b;
    std::vector<std::vector<CCopsInfo>> available, preferred;
    std::vector<CCopsInfo> selectors;
    std::vector<std::string> selections;
    b.cops.connectQueryAvailableCops([&](const std::vector<CCopsInfo>& l) { available.push_back(l); });
    b.cops.connectQueryPreferredCopsList([&](const std::vector<CCopsInfo>& l) { preferred.push_back(l); });
    b.cops.connectQueryPreferredSelector([&](const CCopsInfo& r) { selectors.push_back(r); });
    b.cops.connectSelectCopsResult([&](bool ok) { selections.push_back(ok ? "cops+" : "cops-"); });
    b.cops.connectSelectSelectorResult([&](bool ok) { selections.push_back(ok ? "sel+" : "sel-"); });

    b.line.Answer(
        PL::AvailableOperators,
        "+COPS: (2,\"Halcyra\",\"HLCY\",\"46000\",2),(1,\"Marquon\",\"MRQN\",\"46001\",0),,(0,1,2,3,4),(0,1,2)");
    // An error answer emits an empty list and replaces the stored list, so GetAvailableCops ends
    // up empty.
    b.line.Answer(PL::AvailableOperators, "+CME ERROR: 30");
    ASSERT_EQ(available.size(), 2u);
    EXPECT_EQ(available[0].size(), 2u);
    EXPECT_TRUE(available[1].empty());
    EXPECT_TRUE(b.cops.GetAvailableCops().empty());

    // The second "+CPOL:" line has fewer fields and is still read as a row.
    b.line.Answer(PL::PreferredOperators, "+CPOL: 1,2,\"46000\",1,0,1\n+CPOL: 2,2,\"46001\"");
    b.line.Answer(PL::PreferredOperators, "");
    ASSERT_EQ(preferred.size(), 2u);
    ASSERT_EQ(preferred[0].size(), 2u);
    EXPECT_EQ(preferred[0][1].GetOperatorNumericName(), "46001");
    EXPECT_TRUE(preferred[1].empty());

    // Selector "1" is stored as operator-controlled and also kept as the current preferred
    // selector.
    b.line.Answer(PL::PreferredListSelect, "1");
    ASSERT_EQ(selectors.size(), 1u);
    EXPECT_EQ(selectors[0].GetSelector(), CCopsInfo::eSelectorOperatorControlled);
    EXPECT_EQ(b.cops.GetCurrentPreferredSelector().GetSelector(), CCopsInfo::eSelectorOperatorControlled);

    b.line.Report(PL::CurrentOperator, "OK");
    b.line.Report(PL::CurrentOperator, "+CME ERROR: 30");
    b.line.Report(PL::PreferredListSelect, "OK");
    // A query answer of the selection type is not a selection result.
    b.line.Answer(PL::CurrentOperator, "OK");
    EXPECT_EQ(selections, (std::vector<std::string>{"cops+", "cops-", "sel+"}));
}

TEST(BrennikCopsFixtures, CurrentOperatorReplies)
{
    const auto fixture = LoadFixture("at_replies_modemmanager.json");
    // Each cops_read case gives a raw reply and the mode, format, operator and access technology
    // expected from it.
    for (const auto& c : fixture.at("cops_read")) {
        const std::string reply = c.at("reply");
        const auto& expect = c.at("expect");
        CCopsInfo record;
        ReadCurrentOperator(AsLineAnswer(reply), record);
        EXPECT_EQ(record.GetModeType(), expect.at("mode").get<int>()) << reply;
        EXPECT_EQ(record.GetFormat(), expect.at("format").get<int>()) << reply;
        EXPECT_EQ(record.GetOperatorName(record.GetFormat()), expect.at("oper").get<std::string>()) << reply;
        // A null access technology in the fixture is expected to read as 0.
        EXPECT_EQ(record.GetAccessTechType(), expect.at("act").is_null() ? 0 : expect.at("act").get<int>()) << reply;
    }
}

// Operator search answers in the forms 27.007 allows: names left out (empty,
// unquoted), one "+COPS:" line per operator, a list continued on the next
// line, and the plain form with the trailing ranges.
TEST(BrennikCopsText, OperatorSearchForms)
{
    struct Case {
        const char* what;
        std::string answer;  // as the line hands it over: lines joined by "\n"
        std::vector<Row> rows;
    };
    const std::vector<Case> cases = {
        {"two operators and the ranges",
         "+COPS: (2,\"Halcyra\",\"HLCY\",\"46000\",2),(1,\"Marquon\",\"MRQN\",\"46001\",0),,(0,1,2,3,4),(0,1,2)",
         {{2, "Halcyra", "HLCY", "46000", 2}, {1, "Marquon", "MRQN", "46001", 0}}},
        {"short names left out",
         "+COPS: (2,\"T - Mobile\",,\"31026\",0),(1,\"AT&T\",,\"310410\",0),,(0-4),(0-2)",
         {{2, "T - Mobile", "", "31026", 0}, {1, "AT&T", "", "310410", 0}}},
        {"long and short names left out, no access technology",
         "+COPS: (3,,,\"26201\"),(1,\"blau\",,\"26203\")",
         {{3, "", "", "26201", 0}, {1, "blau", "", "26203", 0}}},
        {"one line per operator",
         "+COPS: (0,\"AT&T MicroCell\",\"AT&T MicroCell\",\"310410\",2)\n"
         "+COPS: (1,\"AT&T MicroCell\",\"AT&T MicroCell\",\"310410\",0)\n+COPS: (1,\"T-Mobile\",\"TMO\",\"31026\",0)",
         {{0, "AT&T MicroCell", "AT&T MicroCell", "310410", 2},
          {1, "AT&T MicroCell", "AT&T MicroCell", "310410", 0},
          {1, "T-Mobile", "TMO", "31026", 0}}},
        {"list continued on the next line",
         "+COPS: (2,\"T - Mobile\",,\"31026\",0),\n(1,\"AT&T\",,\"310410\",0),,(0,1,3),(0,2)",
         {{2, "T - Mobile", "", "31026", 0}, {1, "AT&T", "", "310410", 0}}},
        {"names with commas and parentheses",
         "+COPS: (1,\"T-Mobile USA, In\",\"T (M)\",\"310260\",0),,(0-4),(0-2)",
         {{1, "T-Mobile USA, In", "T (M)", "310260", 0}}},
        {"ranges only", "+COPS: (0,1,2,3),(1,2,3,4)", {}},
        {"no operator found", "+COPS: ,,(0-4),(0-2)", {}},
        {"error", "+CME ERROR: 30", {}},
    };
    // Rows keeps only the compared fields, so each case checks order, count and every name,
    // including names that were left out and read as "".
    for (const Case& c : cases) EXPECT_EQ(Rows(ReadAvailableOperators(c.answer)), c.rows) << c.what;
}

// Every real reply is read as the source expects, except that names stay as
// the card sent them (no GSM alphabet or UCS-2 decoding).
TEST(BrennikCopsFixtures, OperatorSearchReplies)
{
    // Maps the fixture's words to the numbers the records are expected to hold.
    const std::map<std::string, int> states = {{"unknown", 0}, {"available", 1}, {"current", 2}, {"forbidden", 3}};
    const std::map<std::string, int> techs = {{"gsm", 0}, {"umts", 2}, {"edge", 3}, {"lte", 7}, {"5gnr", 12}};
    const auto fixture = LoadFixture("at_replies_modemmanager.json");
    ASSERT_FALSE(fixture.at("cops_test").empty());
    for (const auto& c : fixture.at("cops_test")) {
        const std::string test = c.at("test");
        const std::string reply = c.at("reply");
        const auto list = ReadAvailableOperators(AsLineAnswer(reply));
        // Every reply is read to its end without running away.
        EXPECT_LE(list.size(), reply.size() / 4) << test;

        const auto& expect = c.at("expect");
        ASSERT_EQ(list.size(), expect.size()) << test;
        // Names in UCS2 replies arrive hex-coded and stay that way, so for those only state and
        // access technology are compared.
        const bool hexNames = c.value("charset", "GSM") == "UCS2";
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto& e = expect[i];
            EXPECT_EQ(list[i].GetState(), states.at(e.at("status"))) << test << " row " << i;
            EXPECT_EQ(list[i].GetAccessTechType(), techs.at(e.at("act"))) << test << " row " << i;
            if (hexNames) continue;
            EXPECT_EQ(list[i].GetOperatorNumericName(), e.at("numeric").get<std::string>()) << test << " row " << i;
            const std::vector<std::pair<std::string, std::string>> names = {{"long", list[i].GetOperatorLongName()},
                                                                            {"short", list[i].GetOperatorShortName()}};
            for (const auto& [key, value] : names) {
                const std::string expected = e.at(key).is_null() ? "" : e.at(key).get<std::string>();
                // Expected names with non-ASCII characters are skipped, because the card's bytes
                // are not decoded into them.
                const bool ascii = std::all_of(expected.begin(), expected.end(),
                                               [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
                if (ascii) {
                    EXPECT_EQ(value, expected) << test << " row " << i << " " << key;
                }
            }
        }
    }
}
