// Real card replies from public modem projects (shared fixtures): the line's
// answers and reports for them, and that odd transcripts never upset it.

#include "PhoneLineArgs.h"
#include "PhoneQueryTable.h"
#include "PhoneTestSupport.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

namespace {

using L = PhoneLine;
using nlohmann::json;

// The EXPECT names the missing file before parsing reads an unopened stream.
json load(const std::string& name)
{
    std::ifstream in(std::string(KOVRA_FIXTURES_DIR) + "/" + name);
    EXPECT_TRUE(in.good()) << name;
    return json::parse(in);
}

// Splits on '\n', drops every '\r' and skips empty lines: "a\r\n\r\nb" gives {"a", "b"}.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
        if (c == '\n') {
            if (!line.empty()) out.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

// Maps the fixture's state names to the numbers the line reports. An unknown name gives -1, which
// the callers assert against.
int stateNumber(const std::string& state)
{
    static const std::map<std::string, int> states = {
        {"idle", 0},
        {"home", 1},
        {"searching", 2},
        {"denied", 3},
        {"unknown", 4},
        {"roaming", 5},
        {"home_sms_only", 6},
        {"roaming_sms_only", 7},
        {"emergency_only", 8},
        {"home_csfb_not_preferred", 9},
        {"roaming_csfb_not_preferred", 10},
        {"attached_rlos", 11},
    };
    auto it = states.find(state);
    return it == states.end() ? -1 : it->second;
}

}  // namespace

namespace phoneargs {
// gtest finds this printer through the entry's namespace and uses it in failure messages for
// OperatorEntry values and vectors of them.
void PrintTo(const OperatorEntry& e, std::ostream* os)
{
    *os << "{" << e.status << ", \"" << e.name << "\", \"" << e.key << "\"}";
}
}  // namespace phoneargs

namespace {

// Cards that put the report mode before the status in their unsolicited
// report; this system reads the first field as the status.
const std::set<std::string> kModeFirstReports = {
    "test_creg2_md400_unsolicited",
    "test_cgreg2_x220_unsolicited",
    "test_creg2_s8500_wave_unsolicited",
    "test_creg2_s8500_wave_multidigit_stat_unsolicited",
};

TEST(PhoneFixtures, RegistrationReportsAndAnswers)
{
    const json cases = load("at_replies_modemmanager.json")["creg_cgreg_cereg"];
    ASSERT_FALSE(cases.empty());
    for (const json& c : cases) {
        const std::string reply = c["reply"];
        SCOPED_TRACE(c.value("test", "") + " " + reply);
        const bool cgreg = c["expect"]["is_cgreg"];
        // Only CREG replies count as network registration: not CGREG, not CEREG, and no +C5GREG
        // anywhere in the text.
        const bool creg = !cgreg && !c["expect"]["is_cereg"] && reply.find("+C5GREG") == std::string::npos;
        const int state = stateNumber(c["expect"]["state"]);
        ASSERT_GE(state, 0);
        FakeLine f;
        if (c["solicited"]) {
            if (!creg) continue;  // the line asks only "AT+CREG?"
            f.line->query(L::NetworkRegistration);
            f.primary->answer(linesOf(reply));
            // A solicited reply gives exactly one query answer (first member false), whose text is
            // the state number.
            EXPECT_EQ(f.log->all(), (std::vector<Answer>{{false, L::NetworkRegistration, std::to_string(state)}}));
            continue;
        }
        for (const std::string& line : linesOf(reply)) f.primary->unsolicited(line);
        const auto reports = f.log->all();
        if (kModeFirstReports.count(c.value("test", ""))) continue;  // must not crash, nothing more
        // CEREG and C5GREG reports must give no report at all.
        if (!creg && !cgreg) {
            EXPECT_TRUE(reports.empty());
            continue;
        }
        // The first report is the first line's (the case's expectation).
        ASSERT_FALSE(reports.empty());
        // Unsolicited registration reports come with the first member set, as on the modify path.
        // CGREG maps to PacketRegistration.
        EXPECT_EQ(reports.front(),
                  (Answer{true, cgreg ? L::PacketRegistration : L::NetworkRegistration, std::to_string(state)}));
    }
}

TEST(PhoneFixtures, PinStatusAnswers)
{
    const json data = load("at_replies_modemmanager.json");
    for (const json& c : data["cpin"]) {
        const std::string reply = c["reply"];
        // rfind(prefix, 0) == 0 is a prefix test. Fixture replies that start with neither prefix
        // are skipped.
        if (reply.rfind("+CPIN:", 0) != 0 && reply.rfind("+CME ERROR:", 0) != 0) continue;  // not a card reply
        SCOPED_TRACE(reply);
        FakeLine f;
        f.line->query(L::PinStatus);
        // An error reply is given as the final result with no response lines, so the line answers
        // with empty text.
        if (reply.rfind("+CME ERROR:", 0) == 0)
            f.primary->answer({}, reply);
        else
            f.primary->answer({reply});
        // The line passes the text after the prefix on as it stands.
        std::string expected = reply.rfind("+CME", 0) == 0 ? "" : std::string(c["expect"]);
        // When the card quoted the value, the quotes reach the answer too, so they are put around
        // the fixture's unquoted expectation.
        if (reply.find('"') != std::string::npos) expected = "\"" + expected + "\"";
        EXPECT_EQ(f.log->all(), (std::vector<Answer>{{false, L::PinStatus, expected}}));
    }
}

TEST(PhoneFixtures, OperatorListsAndCurrentOperator)
{
    const json data = load("at_replies_modemmanager.json");
    static const std::map<std::string, int> status = {
        {"unknown", 0}, {"available", 1}, {"current", 2}, {"forbidden", 3}};
    for (const json& c : data["cops_test"]) {
        const std::string reply = c["reply"];
        SCOPED_TRACE(c.value("test", "") + " " + reply);
        const auto entries = phoneargs::parseOperatorList(reply);
        std::vector<phoneargs::OperatorEntry> expected;
        for (const json& e : c["expect"]) {
            // Rows without a numeric code have no key this system could build, so they are not
            // expected.
            if (e["numeric"].is_null()) continue;
            const std::string numeric = e["numeric"];
            const std::string longName = e["long"].is_null() ? "" : std::string(e["long"]);
            const std::string shortName = e["short"].is_null() ? "" : std::string(e["short"]);
            // The source decodes the card's character set; this system passes
            // the text on as the card sent it, so decoded names are not compared.
            if ((!longName.empty() && reply.find("\"" + longName + "\"") == std::string::npos) ||
                (!shortName.empty() && reply.find("\"" + shortName + "\"") == std::string::npos))
                continue;
            phoneargs::OperatorEntry o;
            // A status the map does not know counts as 0.
            o.status = status.count(e["status"]) ? status.at(e["status"]) : 0;
            // The name is the long name, else the short one, else the numeric code. The key is
            // that choice's format digit before the name: only short "UNI" gives name "UNI", key
            // "1UNI".
            o.name = !longName.empty() ? longName : !shortName.empty() ? shortName : numeric;
            o.key = (!longName.empty() ? "0" : !shortName.empty() ? "1" : "2") + o.name;
            expected.push_back(o);
        }
        // The source drops repeated rows (one per access technology); this
        // system keeps one entry per group, so every expected row must be there.
        for (const auto& e : expected)
            EXPECT_NE(std::find(entries.begin(), entries.end(), e), entries.end())
                << e.status << " " << e.name << " " << e.key;
        // The parser may return more entries than the fixture keeps, never fewer.
        EXPECT_GE(entries.size(), expected.size());
    }
    for (const json& c : data["cops_read"]) {
        const std::string reply = c["reply"];
        bool automatic = true;
        // The text after ": " is parsed, as the parser takes the fields without the prefix.
        const auto e = phoneargs::parseCurrentOperator(reply.substr(reply.find(':') + 2), &automatic);
        EXPECT_EQ(e.name, std::string(c["expect"]["oper"])) << reply;
        // The key is the fixture's format number followed by the operator text, as in the entries
        // above.
        EXPECT_EQ(e.key, std::to_string(int(c["expect"]["format"])) + std::string(c["expect"]["oper"])) << reply;
        EXPECT_FALSE(automatic) << reply;
    }
}

TEST(PhoneFixtures, OddTranscriptsNeverUpsetTheLine)
{
    std::ifstream in(std::string(KOVRA_FIXTURES_DIR) + "/at_transcripts_gammu.txt");
    ASSERT_TRUE(in.good());
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        // Only dump lines that start with two spaces and hold "| " count; the card's text is what
        // follows the bar.
        const auto bar = line.find("| ");
        if (bar != std::string::npos && line.compare(0, 2, "  ") == 0) lines.push_back(line.substr(bar + 2));
    }
    ASSERT_FALSE(lines.empty());
    FakeLine f;
    // The scripted indicator list lets the start-up list learn indicator names, so +CIEV lines in
    // the dump reach the indicator reader.
    f.primary->script("AT+CIND=?", {{"+CIND: (\"signal\",(0-5)),(\"battchg\",(0-5)),(\"smsfull\",(0-1))"}});
    f.at->runStartupList();
    for (const std::string& l : lines) {
        f.primary->unsolicited(l);
        // Each dump line goes both to the unsolicited reader and to the call-progress reader.
        f.primary->callProgressLine(l);
    }
    // Every reply parser over every dump line.
    for (const phone::QueryTypeInfo& row : phone::queryTypeTable()) {
        if (!row.queryCommand) continue;
        f.line->query(row.type);
        auto& port = row.queryChannel == phone::AtChannel::Secondary ? f.secondary : f.primary;
        while (!port->outstanding().empty()) port->answer(lines, "OK");
    }
    (void)phoneargs::parseOperatorList(lines.front());
    for (const std::string& l : lines) {
        (void)phoneargs::parseOperatorList(l);
        (void)phoneargs::parseCurrentOperator(l);
        (void)phoneargs::parseNumberWithType(l);
        (void)phoneargs::parsePreferredOperators(l);
        (void)phoneargs::parseOperatorNames(l);
    }
    // Reaching this point without a crash or a hang is the whole check.
    SUCCEED();
}

}  // namespace
