// The routing of report lines alone: which receiver a line with a registered prefix
// reaches, given the outstanding command. Lines from 27.007 (+CREG 7.2, +CGREG 10.1.19,
// +CSQ 8.5, +CIEV 8.10) and 27.005 (+CMTI 3.4.1), and registration replies from real
// modems in the fixtures.
#include "AtCommandTraits.h"
#include "AtReportRouter.h"
#include "AtSyntax.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Route = AtReportRouter::Route;

// The line prefixes the phone line registers, with their flags; "+CMTI:" and "+CCED:"
// without a receiver yet.
void registerPhoneLine(AtReportRouter& router)
{
    const AtPrefixTable::Handler receiver = [](const std::string&) {};
    for (const char* p : {"+CREG:", "+CGREG:", "+CEREG:", "+C5GREG:", "+CSQ:"})
        router.addReport(p, true, {receiver, {}});
    for (const char* p : {"RING", "+CRING:", "+CLIP:", "+CIEV:", "+CUSD:", "^MODE:"})
        router.addReport(p, false, {receiver, {}});
    for (const char* p : {"+CMTI:", "+CCED:"}) router.addReport(p, false, {});
    router.add("OK", 1, false);
}

struct Outstanding {
    Outstanding() = default;
    explicit Outstanding(std::string c, bool l = false, std::string h = {})
        : command(std::move(c)), late(l), held(std::move(h))
    {}
    std::string command;  // "" when idle
    bool late = false;
    std::string held;  // "" when nothing is held
};

Route routeOf(const AtReportRouter& router, const Outstanding& o, const std::string& line)
{
    const AtPrefixTable::Match match = router.match(line);
    EXPECT_TRUE(match.found) << line;
    EXPECT_EQ(match.lineType, AtReportRouter::kReportClass) << line;
    if (o.command.empty()) return AtReportRouter::route(line, match, nullptr);
    const AtCommandTraits traits = AtCommandTraits::of(o.command);
    AtReportRouter::Query q;
    q.item = traits.queriedItem;
    q.answerFields = traits.answerFields;
    q.late = o.late;
    q.held = o.held.empty() ? nullptr : &o.held;
    return AtReportRouter::route(line, match, &q);
}

TEST(AtReportRouter, RoutesFromTheStandardsExamples)
{
    AtReportRouter router;
    registerPhoneLine(router);
    const struct {
        Outstanding outstanding;
        const char* line;
        Route route;
    } cases[] = {
        // Idle: every report reaches its receivers.
        {Outstanding(), "+CREG: 1", Route::Report},
        {Outstanding(), "+CREG: 1,\"00C3\",\"0010\"", Route::Report},
        {Outstanding(), "RING", Route::Report},
        {Outstanding(), "+CIEV: 1,3", Route::Report},
        // The read form answers "+CREG: <n>,<stat>[,<lac>,<ci>]": held as the answer;
        // "+CREG: <stat>" has a field less and is a report.
        {Outstanding("AT+CREG?"), "+CREG: 0,1", Route::Hold},
        {Outstanding("AT+CREG?"), "+creg: 0,1", Route::Hold},
        {Outstanding("at+creg?"), "+CREG: 0,1", Route::Hold},
        {Outstanding("AT+CREG?"), "+CREG: 5", Route::Report},
        {Outstanding("AT+CGREG?"), "+CGREG: 1", Route::Report},
        {Outstanding("AT+CGREG?"), "+CGREG: 0,1", Route::Hold},
        // Two candidates: the one with more fields answers.
        {Outstanding("AT+CREG?", false, "+CREG: 1,\"00C3\",\"0011\""), "+CREG: 2,1,\"00C3\",\"0010\"",
         Route::HoldInstead},
        {Outstanding("AT+CREG?", false, "+CREG: 2,1,\"00C3\",\"0010\""), "+CREG: 1,\"00C3\",\"0011\"", Route::Report},
        {Outstanding("AT+CSQ", false, "+CSQ: 20,99"), "+CSQ: 21,99", Route::Report},
        // The execute and test forms of +CSQ answer with +CSQ lines too.
        {Outstanding("AT+CSQ"), "+CSQ: 20,99", Route::Hold},
        {Outstanding("AT+CSQ=?"), "+CSQ: (0-31,99),(0-7,99)", Route::Hold},
        // Another item's query, or a command that is no query: a report.
        {Outstanding("AT+CGREG?"), "+CREG: 0,1", Route::Report},
        {Outstanding("AT+CREG=1"), "+CREG: 0,1", Route::Report},
        {Outstanding("AT+CGMI"), "+CSQ: 7,99", Route::Report},
        {Outstanding("AT+CIND?"), "+CIEV: 1,3", Route::Report},
        // An unflagged prefix never answers, even its own query.
        {Outstanding("AT+CUSD?"), "+CUSD: 1", Route::Report},
        // A report prefix without receiver: dropped, never part of another answer; its
        // own query still gets it.
        {Outstanding(), "+CMTI: \"SM\",3", Route::Drop},
        {Outstanding("AT+CGMR"), "+CMTI: \"SM\",3", Route::Drop},
        {Outstanding("AT+CCED?"), "+CCED: 1,8", Route::Reply},
        // A timed-out query: its late answer goes to it (and is dropped with it); a report
        // that comes meanwhile is still a report.
        {Outstanding("AT+CREG?", true), "+CREG: 0,1", Route::Reply},
        {Outstanding("AT+CREG?", true), "+CREG: 5", Route::Report},
    };
    for (const auto& c : cases)
        EXPECT_EQ(routeOf(router, c.outstanding, c.line), c.route)
            << c.outstanding.command << " | " << c.line << " | held " << c.outstanding.held;
}

// A device's registration answer and report, from the fixtures, in either order during
// the query: the answer is the reply the fixture marks solicited, the other line is a
// report.
TEST(AtReportRouter, RealRegistrationAnswerAndReportInEitherOrder)
{
    std::ifstream in(std::string(KOVRA_FIXTURES_DIR) + "/at_replies_modemmanager.json");
    ASSERT_TRUE(in.good());
    const auto doc = nlohmann::json::parse(in);
    auto lineOf = [](std::string reply) {
        std::stringstream s(reply);
        for (std::string l; std::getline(s, l);) {
            while (!l.empty() && (l.back() == '\r' || l.back() == ' ')) l.pop_back();
            if (!l.empty()) return l;
        }
        return std::string();
    };
    std::map<std::string, std::pair<std::string, std::string>> pairs;  // stem -> (solicited, unsolicited)
    for (const auto& row : doc["creg_cgreg_cereg"]) {
        const std::string name = row["test"].get<std::string>();
        const bool solicited = row["solicited"].get<bool>();
        const std::string suffix = solicited ? "_solicited" : "_unsolicited";
        if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string reply = row["reply"].get<std::string>();
        if (reply.find("\n+C", reply.find("+C") + 1) != std::string::npos) continue;  // several reports in one row
        auto& pair = pairs[name.substr(0, name.size() - suffix.size())];
        (solicited ? pair.first : pair.second) = lineOf(reply);
    }
    AtReportRouter router;
    registerPhoneLine(router);
    int checked = 0;
    for (const auto& [stem, pair] : pairs) {
        const auto& [answer, report] = pair;
        if (answer.empty() || report.empty()) continue;
        SCOPED_TRACE(stem);
        // Rows from different devices with as many fields in the report as in the answer
        // ("+CREG:2,1,0001,0010" against "+CREG: 1,0001,0010,0") cannot be told apart by
        // their fields: the first that comes is taken.
        const auto fields = [](const std::string& l) {
            return atFieldCount(std::string_view(l).substr(l.find(':') + 1));
        };
        if (fields(answer) == fields(report)) continue;
        const std::string command = "AT" + answer.substr(0, answer.find(':')) + "?";
        // In either order, the engine holds, swaps and reports as the routes say.
        for (bool answerFirst : {true, false}) {
            Outstanding o(command);
            std::vector<std::string> reports;
            for (const std::string& line :
                 answerFirst ? std::vector<std::string>{answer, report} : std::vector<std::string>{report, answer}) {
                switch (routeOf(router, o, line)) {
                case Route::Hold: o.held = line; break;
                case Route::HoldInstead:
                    reports.push_back(o.held);
                    o.held = line;
                    break;
                case Route::Report: reports.push_back(line); break;
                default: ADD_FAILURE() << line;
                }
            }
            EXPECT_EQ(o.held, answer) << answerFirst;
            EXPECT_EQ(reports, std::vector<std::string>{report}) << answerFirst;
        }
        ++checked;
    }
    EXPECT_GE(checked, 10);
}

// The state a line tells, the same for a report and the read form's answer of its
// item (27.007 7.2: "+CREG: <stat>[,<lac>,<ci>[,<AcT>]]" unsolicited, "+CREG:
// <n>,<stat>[,<lac>,<ci>[,<AcT>]]" read; 10.1.19 the same for +CGREG; 8.5 "+CSQ:
// <rssi>,<ber>" for both).
TEST(AtReportRouter, StateOfAReportAndOfTheAnswerCompare)
{
    const struct {
        const char* line;
        const char* prefix;
        int leadingFields;
        const char* state;
    } cases[] = {
        {"+CREG: 1", "+CREG:", 0, "1"},
        {"+CREG: 0,1", "+CREG:", 1, "1"},
        {"+CREG: 2,1,\"00C3\",\"0010\"", "+CREG:", 1, "1,\"00C3\",\"0010\""},
        {"+CREG: 1,\"00C3\",\"0010\"", "+CREG:", 0, "1,\"00C3\",\"0010\""},
        {"+CREG: 2,5,\"00C3\",\"0010\",2", "+CREG:", 1, "5,\"00C3\",\"0010\",2"},
        {"+CREG:1", "+CREG:", 0, "1"},
        {"+CREG: 1 , 5 ", "+CREG:", 1, "5"},
        {"+CGREG: 1,5", "+CGREG:", 1, "5"},
        {"+CSQ: 20,99", "+CSQ:", 0, "20,99"},
        {"+CREG: 1,\"A,B\"", "+CREG:", 0, "1,\"A,B\""},
        {"+CREG:", "+CREG:", 0, ""},
        {"+CREG: 2", "+CREG:", 1, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AtReportRouter::stateOf(c.line, c.prefix, c.leadingFields), c.state)
            << c.line << " less " << c.leadingFields;
}

}  // namespace
