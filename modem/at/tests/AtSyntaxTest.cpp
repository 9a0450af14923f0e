// The syntax step alone: lines and the "> " prompt out of bytes, however the
// bytes are cut; and the traits a command gets when it is queued.
#include "AtCommandTraits.h"
#include "AtSyntax.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace {

struct Out {
    std::vector<std::string> lines;
    std::vector<std::string> prompts;
};

Out run(const std::string& bytes, std::size_t chunk, bool wantPrompt)
{
    AtSyntax syntax;
    Out out;
    for (std::size_t pos = 0; pos < bytes.size(); pos += chunk) {
        const std::string piece = bytes.substr(pos, chunk);
        syntax.feed(piece.data(), piece.size(), [&](AtSyntax::Event e, std::string& text) {
            if (e == AtSyntax::Event::Prompt) {
                if (!wantPrompt) return false;
                out.prompts.push_back(text);
                return true;
            }
            if (!text.empty()) out.lines.push_back(text);
            return true;
        });
    }
    return out;
}

// V.250: a line ends with LF after CR; CR and NUL carry nothing.
std::vector<std::string> v250Lines(const std::string& bytes)
{
    std::vector<std::string> lines;
    std::string cur;
    for (char c : bytes) {
        if (c == '\n') {
            if (!cur.empty()) lines.push_back(cur);
            cur.clear();
        } else if (c != '\r' && c != '\0') {
            cur += c;
        }
    }
    return lines;
}

TEST(AtSyntax, FixtureRepliesGiveTheSameLinesHoweverTheyAreCut)
{
    std::ifstream in(std::string(KOVRA_FIXTURES_DIR) + "/at_final_result_and_echo_cases.json");
    ASSERT_TRUE(in.good());
    const auto doc = nlohmann::json::parse(in);
    std::vector<std::string> buffers;
    for (const char* table : {"parse_ok", "parse_error"})
        for (const auto& row : doc[table]) buffers.push_back(row["response"].get<std::string>());
    for (const auto& row : doc["echo_removal"]) buffers.push_back(row["in"].get<std::string>());
    ASSERT_GT(buffers.size(), 30u);
    for (const std::string& b : buffers) {
        const auto expected = v250Lines(b);
        for (std::size_t chunk : {std::size_t(1), std::size_t(2), std::size_t(7), b.size() ? b.size() : 1}) {
            const Out got = run(b, chunk, false);
            EXPECT_EQ(got.lines, expected) << b << " chunk " << chunk;
        }
    }
}

TEST(AtSyntax, PromptOnlyWhenTaken)
{
    const Out taken = run("\r\n> ", 1, true);
    EXPECT_EQ(taken.prompts, std::vector<std::string>{"> "});
    EXPECT_TRUE(taken.lines.empty());
    for (std::size_t chunk : {std::size_t(2), std::size_t(64)})
        EXPECT_EQ(run("\r\n> ", chunk, true).prompts, std::vector<std::string>{"> "}) << chunk;
    // Not wanted: "> " is ordinary text of the line it is in.
    const Out kept = run("a> b\r\n", 1, false);
    EXPECT_EQ(kept.lines, std::vector<std::string>{"a> b"});
    // A line longer than the bound keeps its start and comes out marked; the rest of
    // it up to its LF (a prompt, a line end without LF, a PDU header in it) is no
    // line of its own, and the next line is whole. A line of exactly the bound is an
    // ordinary line.
    for (std::size_t chunk : {std::size_t(1000), std::size_t(1) << 20}) {
        SCOPED_TRACE(chunk);
        AtSyntax syntax;
        syntax.addPduPrefix("+CMT:");
        std::vector<std::pair<AtSyntax::Event, std::string>> events;
        const std::string bytes = std::string(AtSyntax::kMaxLineLength + 10, 'x') + "> \rOK\r+CMT: ,23\r\nOK\r\n" +
                                  "+CMT: ," + std::string(AtSyntax::kMaxLineLength, '2') + "\r\n" +
                                  std::string(AtSyntax::kMaxLineLength, 'y') + "\r\n";
        for (std::size_t at = 0; at < bytes.size(); at += chunk) {
            const std::string piece = bytes.substr(at, chunk);
            syntax.feed(piece.data(), piece.size(), [&](AtSyntax::Event e, std::string& t) {
                events.emplace_back(e, t);
                return true;
            });
        }
        ASSERT_EQ(events.size(), 4u);
        EXPECT_EQ(events[0].first, AtSyntax::Event::LongLine);
        EXPECT_EQ(events[0].second, std::string(AtSyntax::kMaxLineLength, 'x'));
        EXPECT_EQ(events[1].first, AtSyntax::Event::Line);
        EXPECT_EQ(events[1].second, "OK");
        EXPECT_EQ(events[2].first, AtSyntax::Event::LongLine);
        EXPECT_EQ(events[2].second.size(), AtSyntax::kMaxLineLength);
        EXPECT_EQ(events[3].first, AtSyntax::Event::Line);
        EXPECT_EQ(events[3].second.size(), AtSyntax::kMaxLineLength);
        EXPECT_FALSE(syntax.awaitingPdu());
    }
}

// Two-line reports of PDU mode (27.005 3.4.1 +CMT, +CDS; 3.4.1 +CBM): the header and
// its PDU line come out as one unit; whatever stands in place of the PDU line ends the
// wait and is handled as it would be without the header.
struct PairOut {
    std::vector<std::string> events;  // "L:line", "P:header|pdu", "X:lost header", "G:line past the bound"
};

PairOut runPairs(const std::string& bytes, std::size_t chunk)
{
    AtSyntax syntax;
    for (const char* p : {"+CMT:", "+CDS:", "+CBM:"}) syntax.addPduPrefix(p);
    PairOut out;
    for (std::size_t pos = 0; pos < bytes.size(); pos += chunk) {
        const std::string piece = bytes.substr(pos, chunk);
        syntax.feed(piece.data(), piece.size(), [&](AtSyntax::Event e, std::string& text) {
            switch (e) {
            case AtSyntax::Event::Line:
                if (!text.empty()) out.events.push_back("L:" + text);
                break;
            case AtSyntax::Event::PduReport: out.events.push_back("P:" + syntax.pairHeader() + "|" + text); break;
            case AtSyntax::Event::LostHeader: out.events.push_back("X:" + text); break;
            case AtSyntax::Event::LongLine: out.events.push_back("G:" + text); break;
            case AtSyntax::Event::Prompt: return false;
            }
            return true;
        });
    }
    return out;
}

TEST(AtSyntax, PduReportsArePairedWithTheirPduLine)
{
    // A deliver PDU from the fixtures (its SMSC address takes 8 octets, which the
    // length of +CMT leaves out), a status report and cell-broadcast lines.
    std::ifstream in(std::string(KOVRA_FIXTURES_DIR) + "/sms_pdu_vectors.json");
    ASSERT_TRUE(in.good());
    const auto doc = nlohmann::json::parse(in);
    std::string deliver;
    for (const auto& row : doc["modemmanager"]["cases"]) {
        if (row.contains("pdu") && row["pdu"].is_string()) {
            deliver = row["pdu"].get<std::string>();
            break;
        }
    }
    ASSERT_FALSE(deliver.empty());
    const std::string deliverLen = std::to_string(deliver.size() / 2 - 8);  // TPDU: without the 8 SMSC octets
    const struct {
        const char* name;
        std::string bytes;
        std::vector<std::string> events;
    } cases[] = {
        {"deliver", "\r\n+CMT: ," + deliverLen + "\r\n" + deliver + "\r\n", {"P:+CMT: ," + deliverLen + "|" + deliver}},
        {"alpha", "+CMT: \"Halcyra\",156\r\n0891AB\r\n", {"P:+CMT: \"Halcyra\",156|0891AB"}},
        {"status report",
         "+CDS: 25\r\n06040D91945152991136F00160124130340A0160124130940A00\r\n",
         {"P:+CDS: 25|06040D91945152991136F00160124130340A0160124130940A00"}},
        {"lower case", "+cbm: 88\r\n0011abcd\r\n", {"P:+cbm: 88|0011abcd"}},
        // Empty lines between the header and its PDU change nothing.
        {"empty lines", "+CMT: ,23\r\n\r\n\r\n0891\r\nOK\r\n", {"P:+CMT: ,23|0891", "L:OK"}},
        // A line of more than 9 characters that does not end in a length is its own PDU.
        {"one line", "+CMT: 0123456789AB\r\n", {"P:+CMT: 01|23456789AB"}},
        // In place of the PDU: a final result, a report, another header, a reply line
        // that is not hexadecimal in pairs; each ends the wait and is handled as usual.
        {"final result", "+CMT: ,23\r\nOK\r\nAABB\r\n", {"X:+CMT: ,23", "L:OK", "L:AABB"}},
        {"error", "+CDS: 25\r\n+CMS ERROR: 500\r\n", {"X:+CDS: 25", "L:+CMS ERROR: 500"}},
        {"report", "+CMT: ,23\r\n+CREG: 1\r\n", {"X:+CMT: ,23", "L:+CREG: 1"}},
        {"header", "+CMT: ,23\r\n+CDS: 25\r\nAABB\r\n", {"X:+CMT: ,23", "P:+CDS: 25|AABB"}},
        {"odd digits", "+CMT: ,23\r\n351234567890125\r\nOK\r\n", {"X:+CMT: ,23", "L:351234567890125", "L:OK"}},
        {"not hex", "+CMT: ,23\r\nQel8810\r\n", {"X:+CMT: ,23", "L:Qel8810"}},
        // A header at the end of the input waits; nothing after it is lost.
        {"end of input", "OK\r\n+CMT: ,23\r\n", {"L:OK"}},
        {"not a PDU prefix", "+CMTI: \"SM\",3\r\n0011\r\n", {"L:+CMTI: \"SM\",3", "L:0011"}},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t(1), std::size_t(3), c.bytes.size()}) {
            const PairOut got = runPairs(c.bytes, chunk);
            EXPECT_EQ(got.events, c.events) << c.name << " chunk " << chunk;
        }
    }
}

TEST(AtSyntax, PduLinesAndLengthHeaders)
{
    EXPECT_TRUE(AtSyntax::isPduLine("0891683108200505F0"));
    EXPECT_TRUE(AtSyntax::isPduLine("00ff"));
    EXPECT_FALSE(AtSyntax::isPduLine(""));
    EXPECT_FALSE(AtSyntax::isPduLine("089"));
    EXPECT_FALSE(AtSyntax::isPduLine("OK"));
    EXPECT_FALSE(AtSyntax::isPduLine("08 91"));
    EXPECT_TRUE(AtSyntax::endsInLength("+CMT: ,23"));
    EXPECT_TRUE(AtSyntax::endsInLength("+CMT: \"a,b\", 156 "));
    EXPECT_TRUE(AtSyntax::endsInLength("+CDS: 25"));
    EXPECT_FALSE(AtSyntax::endsInLength("+CMT: 0123456789AB"));
    EXPECT_FALSE(AtSyntax::endsInLength("+CMT: \"x\""));
}

TEST(AtCommandTraits, SetOnceFromTheCommandText)
{
    const struct {
        const char* command;
        bool outOfTurn, dial, dialD;
        const char* item;
        int answerFields;
        bool readsState;
    } cases[] = {
        {"AT+CFUN=0,0", true, false, false, "", 1, false},
        {"AT+CFUN=0,0;+CGATT=0", false, false, false, "", 1, false},
        {"ATD*99#", false, true, true, "", 1, false},
        {"ATA", false, true, false, "", 1, false},
        {"AT+CREG?", false, false, false, "+CREG", 2, true},
        {"AT+CGREG?", false, false, false, "+CGREG", 2, true},
        {"AT+CEREG?", false, false, false, "+CEREG", 2, true},
        {"AT+C5GREG?", false, false, false, "+C5GREG", 2, true},
        {"AT+CREG=?", false, false, false, "+CREG", 1, false},
        {"AT+CREG=1", false, false, false, "", 1, false},
        {"AT+CSQ", false, false, false, "+CSQ", 1, true},
        {"at+csq", false, false, false, "+CSQ", 1, true},
        {"AT^DSQ?", false, false, false, "^DSQ", 1, true},
        {"ATI", false, false, false, "", 1, false},
    };
    for (const auto& c : cases) {
        const AtCommandTraits t = AtCommandTraits::of(c.command);
        EXPECT_EQ(t.outOfTurn, c.outOfTurn) << c.command;
        EXPECT_EQ(t.dial, c.dial) << c.command;
        EXPECT_EQ(t.dialD, c.dialD) << c.command;
        EXPECT_EQ(t.queriedItem, c.item) << c.command;
        EXPECT_EQ(t.answerFields, c.answerFields) << c.command;
        EXPECT_EQ(t.readsState, c.readsState) << c.command;
    }
    EXPECT_EQ(atFieldCount(" 1"), 1);
    EXPECT_EQ(atFieldCount(" 2,1,\"00C3\",\"0010\""), 4);
    EXPECT_EQ(atFieldCount(" \"a,b\",1"), 2);
    EXPECT_EQ(atFieldCount(""), 0);
}

}  // namespace
