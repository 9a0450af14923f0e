// The engine over replies collected from real modems and other projects' test tables.

#include "AtChat.h"
#include "FakeChannel.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

nlohmann::json loadFixture(const std::string& name)
{
    std::ifstream in(std::string(KOVRA_FIXTURES_DIR) + "/" + name);
    EXPECT_TRUE(in) << name;
    return nlohmann::json::parse(in);
}

// Where the source project's rules differ from this engine's (these words are not final
// results here, or a bare error prefix already is), the engine's own rules hold.
const std::map<std::string, std::pair<bool, bool>> kOwnRules = {
    // response -> (final found, is error)
    {"\r\n+CME ERROR:\r\n", {true, true}},  // the prefix alone is an error line here
    {"\r\n+CMS ERROR:\r\n", {true, true}},
    {"\r\nMODEM ERROR: 5\r\n", {false, false}},  // not a result word of this card
    {"\r\nCOMMAND NOT SUPPORT\r\n", {false, false}},
    {"\r\nCOMMAND NOT SUPPORT\r\n\r\nSomething extra\r\n", {false, false}},
};

TEST(AtChatFixtures, FinalResultDetection)
{
    nlohmann::json doc = loadFixture("at_final_result_and_echo_cases.json");
    for (const char* table : {"parse_ok", "parse_error"}) {
        for (const auto& c : doc[table]) {
            const std::string response = c["response"].get<std::string>();
            bool finalFound = c["final_found"].get<bool>();
            bool isError = c["is_error"].get<bool>();
            auto own = kOwnRules.find(response);
            if (own != kOwnRules.end()) {
                finalFound = own->second.first;
                isError = own->second.second;
            }
            // Call-progress words end a dial; use one so that they count as final.
            const bool progress =
                response.find("NO CARRIER") != std::string::npos || response.find("BUSY") != std::string::npos ||
                response.find("NO ANSWER") != std::string::npos || response.find("NO DIALTONE") != std::string::npos;
            const std::string command = progress ? "ATD123;" : "AT+TEST";
            EngineRig rig;
            std::vector<std::string> unsolicited;
            for (const char* p : {"+CMTI:", "+CIEV:", "+CRING:", "+CLIP:"})
                rig.chat->registerNotification(
                    p, [&](const std::string& l) { unsolicited.push_back(l); }, false);
            Replies replies;
            rig.chat->queueCommand(command, replies.handler(command), nullptr, 30000);
            rig.channel.feed(response);
            ASSERT_EQ(replies.list.size(), finalFound ? 1u : 0u) << table << ": " << response;
            if (finalFound) {
                EXPECT_EQ(replies.list[0].ok, !isError) << response;
            }
            // Unsolicited lines after the final line still reach their handlers.
            std::size_t expectedUnsolicited = 0;
            for (const char* p : {"+CMTI:", "+CIEV:", "+CRING:", "+CLIP:"})
                if (response.find(p) != std::string::npos) ++expectedUnsolicited;
            EXPECT_EQ(unsolicited.size(), expectedUnsolicited) << response;
        }
    }
}

// Whatever an echo looks like, the command completes once, on its final line, and the
// echo (a line beginning "AT") is never part of its reply.
TEST(AtChatFixtures, EchoCasesNeverBreakTheCommand)
{
    nlohmann::json doc = loadFixture("at_final_result_and_echo_cases.json");
    for (const auto& c : doc["echo_removal"]) {
        const std::string in = c["in"].get<std::string>();
        EngineRig rig;
        Replies replies;
        rig.chat->queueCommand("AT+TEST", replies.handler("AT+TEST"), nullptr, 30000);
        rig.channel.feed("AT+TEST" + in + "\r\nOK\r\n");
        ASSERT_EQ(replies.list.size(), 1u) << in;
        EXPECT_TRUE(replies.list[0].ok) << in;
        EXPECT_EQ(replies.list[0].response.find("AT+TEST"), std::string::npos) << in;
        const std::string out = c["out"].get<std::string>();
        // Every line after the echo's line end reaches the command (call-progress words
        // go to their signal).
        const std::size_t firstEnd = out.find('\n');
        std::stringstream lines(firstEnd == std::string::npos ? std::string() : out.substr(firstEnd + 1));
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.empty() || line == "NO CARRIER" || line == "CONNECT") continue;
            EXPECT_NE(replies.list[0].response.find(line), std::string::npos) << line;
        }
    }
}

struct TranscriptBlock {
    std::string name;
    std::vector<std::string> lines;
};

std::vector<TranscriptBlock> loadTranscripts()
{
    std::ifstream in(std::string(KOVRA_FIXTURES_DIR) + "/at_transcripts_gammu.txt");
    EXPECT_TRUE(in);
    std::vector<TranscriptBlock> blocks;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("=== ", 0) == 0)
            blocks.push_back({line.substr(4), {}});
        else if (line.rfind("  |", 0) == 0 && !blocks.empty())
            blocks.back().lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
    }
    return blocks;
}

// Raw dumps, malformed and vendor-odd ones included: each is answered exactly once and
// the engine goes on with the next command.
TEST(AtChatFixtures, TranscriptsCompleteExactlyOnce)
{
    auto blocks = loadTranscripts();
    ASSERT_FALSE(blocks.empty());
    for (const auto& block : blocks) {
        if (block.lines.empty()) continue;
        for (const char* ending : {"\r\n", "\n"}) {
            EngineRig rig;
            Replies replies;
            const std::string command = block.lines.front();
            rig.chat->queueCommand(command, replies.handler(command), nullptr, 30000);
            rig.chat->queueCommand("AT", replies.handler("AT"), nullptr, 30000);
            std::string stream;
            for (const auto& l : block.lines) stream += l + ending;
            rig.channel.feed(stream);
            rig.timer->advance(30000);  // a dump without final line ends by time-out
            ASSERT_GE(replies.list.size(), 1u) << block.name;
            EXPECT_EQ(replies.list[0].command, command) << block.name;
            const std::string last = block.lines.back();
            if (last == "OK") {
                EXPECT_TRUE(replies.list[0].ok) << block.name;
            }
            rig.channel.feed("OK\r\n");
            rig.timer->advance(30000);
            ASSERT_EQ(replies.list.size(), 2u) << block.name;
            EXPECT_EQ(replies.list[1].command, "AT") << block.name;
        }
    }
}

std::string trimmed(std::string s)
{
    while (!s.empty() && (s.front() == '\r' || s.front() == '\n' || s.front() == ' ')) s.erase(0, 1);
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Registration reports from real modems: the answer to the engine's own query goes to
// that query, the same reports unsolicited go to the notification handler.
TEST(AtChatFixtures, RegistrationRepliesSolicitedAndUnsolicited)
{
    const std::vector<std::string> prefixes = {"+CREG:", "+CGREG:", "+CEREG:", "+C5GREG:"};
    nlohmann::json doc = loadFixture("at_replies_modemmanager.json");
    for (const auto& c : doc["creg_cgreg_cereg"]) {
        const std::string reply = c["reply"].get<std::string>();
        const bool solicited = c["solicited"].get<bool>();
        std::vector<std::string> lines;
        std::stringstream in(reply);
        for (std::string l; std::getline(in, l);) {
            l = trimmed(l);
            if (!l.empty()) lines.push_back(l);
        }
        ASSERT_FALSE(lines.empty());
        const std::string first = lines.front().substr(0, lines.front().find(':') + 1);
        const std::string command = solicited ? "AT" + first.substr(0, first.size() - 1) + "?" : "AT+CGMI";
        std::string expectedResponse;
        std::vector<std::string> expectedReports;
        for (const auto& l : lines) {
            const std::string prefix = l.substr(0, l.find(':') + 1);
            if (solicited && prefix == first)
                expectedResponse += (expectedResponse.empty() ? "" : "\n") + l;
            else
                expectedReports.push_back(l);
        }

        EngineRig rig;
        std::vector<std::string> reports;
        for (const auto& p : prefixes)
            rig.chat->registerNotification(
                p, [&](const std::string& l) { reports.push_back(l); }, true);
        Replies replies;
        rig.chat->queueCommand(command, replies.handler(command), nullptr, 30000);
        rig.channel.feed(reply + "\r\nOK\r\n");
        ASSERT_EQ(replies.list.size(), 1u) << reply;
        EXPECT_TRUE(replies.list[0].ok);
        EXPECT_EQ(replies.list[0].response, expectedResponse) << reply;
        EXPECT_EQ(reports, expectedReports) << reply;
    }
}

// Listings whose PDU lines follow their header lines reach the command whole.
TEST(AtChatFixtures, MessageListingsReachTheCommandWhole)
{
    nlohmann::json doc = loadFixture("at_replies_modemmanager.json");
    for (const char* table : {"cmgl_pdu_listing", "cmgr_pdu", "cops_test", "cpms_test"}) {
        for (const auto& c : doc[table]) {
            const std::string reply = c["reply"].get<std::string>();
            EngineRig rig;
            Replies replies;
            rig.chat->queueCommand("AT+LIST", replies.handler("AT+LIST"), nullptr, 30000);
            rig.channel.feed("\r\n" + reply + "\r\n\r\nOK\r\n");
            ASSERT_EQ(replies.list.size(), 1u) << reply;
            std::string expected;
            std::stringstream lines(reply);
            std::string l;
            while (std::getline(lines, l)) {
                if (!l.empty() && l.back() == '\r') l.pop_back();
                if (l.empty()) continue;
                expected += (expected.empty() ? "" : "\n") + l;
            }
            EXPECT_EQ(replies.list[0].response, expected) << table;
        }
    }
}

}  // namespace
