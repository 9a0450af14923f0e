#include "AtChat.h"
#include "FakeChannel.h"
#include "NullSerialIODevice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(AtChat, WritesAtOnceAndCompletesWithReplyLines)
{
    EngineRig rig;
    Replies replies;
    rig.chat->queueCommand("AT+CSQ", replies.handler("AT+CSQ"), nullptr, 30000);
    EXPECT_EQ(rig.channel.written(), "AT+CSQ\r\n");
    EXPECT_EQ(rig.timer->m_starts, std::vector<int>{30000});
    rig.channel.feed("AT+CSQ\r\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_TRUE(replies.list[0].ok);
    EXPECT_EQ(replies.list[0].code, AtResult::ResultOk);
    EXPECT_EQ(replies.list[0].response, "+CSQ: 20,99");
    EXPECT_FALSE(rig.timer->isActive());
    EXPECT_EQ(rig.chat->queueLength(), 0u);
}

// A flagged notification prefix answers its own query as a reply line; unflagged, the
// line goes to its handler only.
TEST(AtChat, FlaggedNotificationAnsweringItsQueryGoesToTheCommand)
{
    const struct {
        bool flag;
        const char* command;
        const char* line;
        bool toCommand;
    } cases[] = {
        {true, "AT+CSQ", "+CSQ: 20,99", true},
        {true, "AT+CREG?", "+CREG: 0,1", true},
        {true, "AT+CREG=?", "+CREG: (0-2)", true},
        {true, "AT+CREG=1", "+CREG: 1", false},  // a setting is not answered by the report
        {true, "AT+CGREG?", "+CREG: 1", false},  // another item
        {false, "AT+CSQ", "+CSQ: 20,99", false},
    };
    for (const auto& c : cases) {
        EngineRig rig;
        const std::string prefix = std::string(c.line).substr(0, std::string(c.line).find(':') + 1);
        std::vector<std::string> notified;
        rig.chat->registerNotification(
            prefix, [&](const std::string& l) { notified.push_back(l); }, c.flag);
        Replies replies;
        rig.chat->queueCommand(c.command, replies.handler(c.command), nullptr, 30000);
        rig.channel.feed(std::string(c.line) + "\r\nOK\r\n");
        ASSERT_EQ(replies.list.size(), 1u) << c.command;
        EXPECT_EQ(replies.list[0].response, c.toCommand ? c.line : "") << c.command;
        EXPECT_EQ(notified.size(), c.toCommand ? 0u : 1u) << c.command;
    }
}

TEST(AtChat, SecondCommandWaitsForTheFirstsFinalLineOrTimeOut)
{
    EngineRig rig;
    Replies replies;
    rig.chat->queueCommand("AT+CGMI", replies.handler("AT+CGMI"), nullptr, 30000);
    rig.chat->queueCommand("AT+CGMM", replies.handler("AT+CGMM"), nullptr, 5000);
    EXPECT_EQ(rig.channel.written(), "AT+CGMI\r\n");
    rig.channel.feed("Maker\r\n");
    EXPECT_EQ(rig.channel.written(), "AT+CGMI\r\n");
    rig.channel.feed("OK\r\n");
    EXPECT_EQ(rig.channel.written(), "AT+CGMI\r\nAT+CGMM\r\n");
    EXPECT_EQ(rig.timer->remainingMs(), 5000);

    rig.chat->queueCommand("AT+CGSN", replies.handler("AT+CGSN"), nullptr, 30000);
    rig.timer->advance(4999);
    EXPECT_EQ(replies.list.size(), 1u);
    rig.timer->advance(1);
    ASSERT_EQ(replies.list.size(), 2u);
    EXPECT_FALSE(replies.list[1].ok);
    EXPECT_EQ(replies.list[1].code, AtResult::ResultTimeout);
    EXPECT_EQ(replies.list[1].result, "+CME ERROR: -8");
    // After a time-out the next one waits for the late answer (here it never comes),
    // then for the answer of a probe that gets the card back in step.
    EXPECT_EQ(rig.channel.written(), "AT+CGMI\r\nAT+CGMM\r\n");
    rig.timer->advance(AtChat::kLateAnswerWaitMs);
    EXPECT_EQ(rig.channel.written(), "AT+CGMI\r\nAT+CGMM\r\nAT+CMEE?\r\n");
    rig.channel.feed("+CMEE: 1\r\nOK\r\n");
    EXPECT_EQ(rig.channel.written(), "AT+CGMI\r\nAT+CGMM\r\nAT+CMEE?\r\nAT+CGSN\r\n");
}

TEST(AtChat, FinalLinesAndTheirOutcome)
{
    const struct {
        const char* line;
        bool ok;
        int code;
    } cases[] = {
        {"OK", true, AtResult::ResultOk},        {"ok", true, AtResult::ResultOk}, {"OKAY", false, 500},
        {"ERROR", false, AtResult::ResultError}, {"+CME ERROR: 10", false, 10},    {"+CME ERROR: SIM busy", false, 14},
        {"+CMS ERROR: 322", false, 322},         {"+EXT ERROR: 3", false, 3},      {"+CME ERROR: 515", false, 515},
        {"+cme error: 11", false, 11},
    };
    for (const auto& c : cases) {
        EngineRig rig;
        Replies replies;
        rig.chat->queueCommand("AT+CPIN?", replies.handler("AT+CPIN?"), nullptr, 30000);
        rig.channel.feed(std::string(c.line) + "\r\n");
        ASSERT_EQ(replies.list.size(), 1u) << c.line;
        EXPECT_EQ(replies.list[0].ok, c.ok) << c.line;
        EXPECT_EQ(replies.list[0].code, c.code) << c.line;
        EXPECT_EQ(replies.list[0].result, c.line);
    }
}

TEST(AtChat, EchoAndLinesBeginningWithAtAreIgnored)
{
    EngineRig rig;
    Replies replies;
    rig.chat->queueCommand("AT+CGMR", replies.handler("AT+CGMR"), nullptr, 30000);
    rig.channel.feed("AT+CGMR\r\nATTENTION\r\nat+cgmr\r\nV1.0\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_EQ(replies.list[0].response, "V1.0");
}

TEST(AtChat, LinesWithoutCommandAreDropped)
{
    EngineRig rig;
    rig.channel.feed("OK\r\nstray\r\nERROR\r\n");
    Replies replies;
    rig.chat->queueCommand("AT", replies.handler("AT"), nullptr, 30000);
    rig.channel.feed("OK\r\n");
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_EQ(replies.list[0].response, "");
}

TEST(AtChat, TwoLineReportHeaderAndPdu)
{
    EngineRig rig;
    std::vector<std::pair<std::string, std::string>> pdus;
    rig.chat->connectPduNotification([&](const std::string& h, const std::string& p) { pdus.emplace_back(h, p); });

    rig.channel.feed("+CMT: ,23\r\n0891683108200505F0040D91\r\n");
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0].first, "+CMT: ,23");
    EXPECT_EQ(pdus[0].second, "0891683108200505F0040D91");

    // A header that ends in its PDU length waits for its PDU line, whatever its length.
    rig.channel.feed("+CMT: \"+8613800\",156\r\n0891AB\r\n");
    ASSERT_EQ(pdus.size(), 2u);
    EXPECT_EQ(pdus[1].first, "+CMT: \"+8613800\",156");
    EXPECT_EQ(pdus[1].second, "0891AB");

    // A longer line without a length carries its PDU itself: first 8 characters, the rest.
    rig.channel.feed("+CMT: 0123456789AB\r\n");
    ASSERT_EQ(pdus.size(), 3u);
    EXPECT_EQ(pdus[2].first, "+CMT: 01");
    EXPECT_EQ(pdus[2].second, "23456789AB");

    rig.channel.feed("+CDS: 25\r\n07911326\r\n+CBM: 88\r\n0011\r\n");
    ASSERT_EQ(pdus.size(), 5u);
    EXPECT_EQ(pdus[3].first, "+CDS: 25");
    EXPECT_EQ(pdus[4].second, "0011");
}

// A held header never swallows a command's reply: a final line or another header
// drops it.
TEST(AtChat, HeldHeaderIsDroppedByFinalLineOrAnotherHeader)
{
    EngineRig rig;
    std::vector<std::pair<std::string, std::string>> pdus;
    rig.chat->connectPduNotification([&](const std::string& h, const std::string& p) { pdus.emplace_back(h, p); });
    Replies replies;
    rig.chat->queueCommand("AT+CGMI", replies.handler("AT+CGMI"), nullptr, 30000);
    rig.channel.feed("+CMT: ,23\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_TRUE(replies.list[0].ok);

    rig.chat->queueCommand("AT+CGMM", replies.handler("AT+CGMM"), nullptr, 30000);
    rig.channel.feed("Model X\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 2u);
    EXPECT_EQ(replies.list[1].response, "Model X");
    EXPECT_TRUE(pdus.empty());

    rig.channel.feed("+CMT: ,23\r\n+CDS: 25\r\nAABB\r\n");
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0].first, "+CDS: 25");
    EXPECT_EQ(pdus[0].second, "AABB");
}

// A header whose PDU line never comes loses nothing that follows: the outstanding
// command's reply line in its place still reaches the command.
TEST(AtChat, HeaderWithoutItsPduLeavesTheReplyToTheCommand)
{
    EngineRig rig;
    std::vector<std::pair<std::string, std::string>> pdus;
    rig.chat->connectPduNotification([&](const std::string& h, const std::string& p) { pdus.emplace_back(h, p); });
    Replies replies;
    rig.chat->queueCommand("AT+CGMM", replies.handler("AT+CGMM"), nullptr, 30000);
    rig.channel.feed("\r\n+CMT: ,23\r\n\r\nQel8810\r\n\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_EQ(replies.list[0].response, "Qel8810");
    EXPECT_TRUE(pdus.empty());
    // Cut between the header and its PDU line, across two reads.
    rig.channel.feed("+CDS: 25\r\n");
    rig.channel.feed("\r\n0791AB\r\n");
    ASSERT_EQ(pdus.size(), 1u);
    EXPECT_EQ(pdus[0], std::make_pair(std::string("+CDS: 25"), std::string("0791AB")));
}

TEST(AtChat, CallProgressWords)
{
    const struct {
        const char* command;
        const char* line;
        bool completes;
        bool ok;
    } cases[] = {
        {"ATD*99#", "CONNECT", true, true},     {"ATD*99#", "CONNECT 3600000", true, true},
        {"ATD123;", "NO CARRIER", true, false}, {"ATD123;", "BUSY", true, false},
        {"ATA", "NO ANSWER", true, false},      {"ATD123;", "NO DIALTONE", true, false},
        {"AT+CSQ", "NO CARRIER", false, false}, {"AT+CSQ", "CONNECT", false, false},
    };
    for (const auto& c : cases) {
        EngineRig rig;
        std::vector<std::string> progress;
        rig.chat->connectCallProgress([&](const std::string& l) { progress.push_back(l); });
        Replies replies;
        rig.chat->queueCommand(c.command, replies.handler(c.command), nullptr, 30000);
        rig.channel.feed(std::string(c.line) + "\r\n");
        EXPECT_EQ(replies.list.size(), c.completes ? 1u : 0u) << c.command << " " << c.line;
        if (c.completes) {
            EXPECT_EQ(replies.list[0].ok, c.ok) << c.line;
            EXPECT_TRUE(progress.empty());
        } else {
            ASSERT_EQ(progress.size(), 1u);
            EXPECT_EQ(progress[0], c.line);
            EXPECT_EQ(rig.chat->currentCommand(), c.command);  // still waiting
        }
    }
    EngineRig idle;
    std::vector<std::string> progress;
    idle.chat->connectCallProgress([&](const std::string& l) { progress.push_back(l); });
    idle.channel.feed("NO CARRIER\r\n");
    EXPECT_EQ(progress, std::vector<std::string>{"NO CARRIER"});
}

TEST(AtChat, PowerOffSkipsTheQueueOnlyAsWholeCommand)
{
    EngineRig rig;
    Replies replies;
    rig.chat->queueCommand("AT+COPS=?", replies.handler("AT+COPS=?"), nullptr, 240000);
    rig.chat->queueCommand("AT+CGMI", replies.handler("AT+CGMI"), nullptr, 30000);
    rig.chat->queueCommand("AT+CFUN=0,0", replies.handler("AT+CFUN=0,0"), nullptr, 3000);
    EXPECT_EQ(rig.channel.written(), "AT+COPS=?\r\nAT+CFUN=0,0\r\n");
    EXPECT_EQ(rig.chat->queueLength(), 2u);
    EXPECT_EQ(rig.chat->inFlight(), 2u);
    // Completion in write order: the first final line is the search's, the second
    // the power-off's, and only then the queued command goes out.
    rig.channel.feed("+COPS: (2,\"X\",\"X\",\"46000\",0)\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_EQ(replies.list[0].command, "AT+COPS=?");
    EXPECT_EQ(replies.list[0].response, "+COPS: (2,\"X\",\"X\",\"46000\",0)");
    EXPECT_EQ(rig.channel.written(), "AT+COPS=?\r\nAT+CFUN=0,0\r\nAT+CGMI\r\n");
    rig.channel.feed("OK\r\n");
    ASSERT_EQ(replies.list.size(), 2u);
    EXPECT_EQ(replies.list[1].command, "AT+CFUN=0,0");
    EXPECT_TRUE(replies.list[1].ok);
    rig.channel.feed("Maker\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 3u);
    EXPECT_EQ(replies.list[2].command, "AT+CGMI");
    EXPECT_EQ(replies.list[2].response, "Maker");

    // Inside a longer command text the words are an ordinary queued command.
    rig.chat->queueCommand("AT+CGMI", replies.handler("AT+CGMI"), nullptr, 30000);
    rig.chat->queueCommand("AT+CFUN=0,0;+CGATT=0", replies.handler("AT+CFUN=0,0;+CGATT=0"), nullptr, 30000);
    EXPECT_EQ(rig.chat->queueLength(), 2u);
    rig.channel.clearWritten();
    rig.channel.feed("OK\r\n");
    EXPECT_EQ(rig.channel.written(), "AT+CFUN=0,0;+CGATT=0\r\n");
}

// A caller that knows more of its command than its text tells sets the traits:
// its own power-off goes past the queue like "AT+CFUN=0,0", and the text that
// would be written out of turn waits its turn when the caller says so.
TEST(AtChat, TraitsTheCallerSetsTakeThePlaceOfTheTextsOwn)
{
    EngineRig rig;
    Replies replies;
    rig.chat->queueCommand("AT+COPS=?", replies.handler("AT+COPS=?"), nullptr, 240000);
    rig.chat->queueCommand("AT+CGMI", replies.handler("AT+CGMI"), nullptr, 30000);
    AtChat::CommandOptions outOfTurn;
    outOfTurn.traits = AtCommandTraits::of("AT+CPWROFF");
    outOfTurn.traits->outOfTurn = true;
    EXPECT_TRUE(rig.chat->queueCommand("AT+CPWROFF", replies.handler("AT+CPWROFF"), nullptr, 3000, outOfTurn));
    EXPECT_EQ(rig.channel.written(), "AT+COPS=?\r\nAT+CPWROFF\r\n");
    EXPECT_EQ(rig.chat->queueLength(), 2u);

    AtChat::CommandOptions inTurn;
    inTurn.traits = AtCommandTraits::of("AT+CFUN=0,0");
    inTurn.traits->outOfTurn = false;
    EXPECT_TRUE(rig.chat->queueCommand("AT+CFUN=0,0", replies.handler("AT+CFUN=0,0"), nullptr, 3000, inTurn));
    EXPECT_EQ(rig.channel.written(), "AT+COPS=?\r\nAT+CPWROFF\r\n");
    EXPECT_EQ(rig.chat->queueLength(), 3u);

    rig.channel.feed("OK\r\n");
    rig.channel.feed("OK\r\n");
    ASSERT_EQ(replies.list.size(), 2u);
    EXPECT_EQ(replies.list[0].command, "AT+COPS=?");
    EXPECT_EQ(replies.list[1].command, "AT+CPWROFF");
    rig.channel.feed("Maker\r\nOK\r\n");
    EXPECT_EQ(rig.channel.written(), "AT+COPS=?\r\nAT+CPWROFF\r\nAT+CGMI\r\nAT+CFUN=0,0\r\n");
}

// A power-off written while idle is answered first; a card that never answers it
// leaves it to its own time-out, and the queued commands still get their answers.
TEST(AtChat, OutOfTurnCommandIsCompletedOnlyByItsOwnAnswer)
{
    EngineRig rig;
    Replies replies;
    rig.chat->queueCommand("AT+CFUN=0,0", replies.handler("AT+CFUN=0,0"), nullptr, 3000);
    rig.chat->queueCommand("AT+CSQ", replies.handler("AT+CSQ"), nullptr, 30000);
    EXPECT_EQ(rig.channel.written(), "AT+CFUN=0,0\r\nAT+CSQ\r\n");
    rig.channel.feed("OK\r\n+CSQ: 20,99\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 2u);
    EXPECT_EQ(replies.list[0].command, "AT+CFUN=0,0");
    EXPECT_EQ(replies.list[0].response, "");
    EXPECT_EQ(replies.list[1].command, "AT+CSQ");
    EXPECT_EQ(replies.list[1].response, "+CSQ: 20,99");

    // Unanswered: its time-out ends it; the outstanding command keeps its own.
    rig.chat->queueCommand("AT+CGMR", replies.handler("AT+CGMR"), nullptr, 30000);
    rig.chat->queueCommand("AT+CFUN=0,0", replies.handler("AT+CFUN=0,0 second"), nullptr, 3000);
    rig.channel.feed("V1.2\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 3u);
    EXPECT_EQ(replies.list[2].response, "V1.2");
    rig.timer->advance(3000);
    ASSERT_EQ(replies.list.size(), 4u);
    EXPECT_EQ(replies.list[3].command, "AT+CFUN=0,0 second");
    EXPECT_EQ(replies.list[3].code, AtResult::ResultTimeout);
    // Its late answer is still waited for, within its own time-out; then a probe goes.
    EXPECT_EQ(rig.timer->remainingMs(), 3000);
    rig.timer->advance(3000);
    EXPECT_EQ(rig.channel.writes().back(), "AT+CMEE?\r\n");
    rig.channel.feed("+CMEE: 1\r\nOK\r\n");
    EXPECT_FALSE(rig.timer->isActive());
    EXPECT_EQ(replies.list.size(), 4u);
}

// "+CREG: 5" (a report) and "+CREG: 1,5" (the answer) both arrive during AT+CREG?,
// in either order: the answer is the line with the query's field count.
TEST(AtChat, RegistrationReportDuringItsQueryIsStillAReport)
{
    const struct {
        const char* command;
        std::vector<std::string> lines;
        const char* answer;
        std::vector<std::string> reports;
    } cases[] = {
        {"AT+CREG?", {"+CREG: 5", "+CREG: 1,5"}, "+CREG: 1,5", {"+CREG: 5"}},
        {"AT+CREG?", {"+CREG: 1,5", "+CREG: 5"}, "+CREG: 1,5", {"+CREG: 5"}},
        {"AT+CREG?",
         {"+CREG: 2,1,\"00C3\",\"0010\"", "+CREG: 1,\"00C3\",\"0011\""},
         "+CREG: 2,1,\"00C3\",\"0010\"",
         {"+CREG: 1,\"00C3\",\"0011\""}},
        {"AT+CREG?",
         {"+CREG: 1,\"00C3\",\"0011\"", "+CREG: 2,1,\"00C3\",\"0010\""},
         "+CREG: 2,1,\"00C3\",\"0010\"",
         {"+CREG: 1,\"00C3\",\"0011\""}},
        {"AT+CGREG?", {"+CGREG: 1", "+CGREG: 0,1"}, "+CGREG: 0,1", {"+CGREG: 1"}},
        {"AT+CREG?", {"+CREG: 0,1"}, "+CREG: 0,1", {}},
        {"AT+CREG?", {"+CREG: 5"}, "", {"+CREG: 5"}},
        {"AT+CSQ", {"+CSQ: 20,99", "+CSQ: 21,99"}, "+CSQ: 20,99", {"+CSQ: 21,99"}},
    };
    for (const auto& c : cases) {
        EngineRig rig;
        std::vector<std::string> reports;
        for (const char* prefix : {"+CREG:", "+CGREG:", "+CSQ:"})
            rig.chat->registerNotification(
                prefix, [&](const std::string& l) { reports.push_back(l); }, true);
        Replies replies;
        rig.chat->queueCommand(c.command, replies.handler(c.command), nullptr, 30000);
        for (const auto& l : c.lines) rig.channel.feed(l + "\r\n");
        rig.channel.feed("\r\nOK\r\n");
        ASSERT_EQ(replies.list.size(), 1u) << c.command;
        EXPECT_EQ(replies.list[0].response, c.answer) << c.command << " " << c.lines[0];
        EXPECT_EQ(reports, c.reports) << c.command << " " << c.lines[0];
    }
    // A failed query hands a held line on as the report it then was.
    EngineRig rig;
    std::vector<std::string> reports;
    rig.chat->registerNotification(
        "+CREG:", [&](const std::string& l) { reports.push_back(l); }, true);
    Replies replies;
    rig.chat->queueCommand("AT+CREG?", replies.handler("AT+CREG?"), nullptr, 30000);
    rig.channel.feed("+CREG: 0,1\r\nERROR\r\n");
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_EQ(replies.list[0].response, "");
    EXPECT_EQ(reports, std::vector<std::string>{"+CREG: 0,1"});
}

// A report prefix registered before its receiver exists is never taken into an
// answer: the line is dropped with a trace line, then reaches the receiver once
// there is one; its own query still gets it as the answer.
// A flagged prefix reports a state (27.007 sends "+CREG: <stat>" when it changes): a
// report equal to the one before it is dropped before any receiver; a changed one
// passes, and once the query read the state the next report passes again. Reports of
// other prefixes (a ring repeats by design) all pass.
TEST(AtChat, RepeatedStateReportIsDroppedUntilTheStateChangesOrIsRead)
{
    EngineRig rig;
    Replies replies;
    std::vector<std::string> got;
    rig.chat->registerNotification(
        "+CREG:", [&got](const std::string& l) { got.push_back(l); }, true);
    rig.chat->registerNotification(
        "RING", [&got](const std::string& l) { got.push_back(l); }, false);
    const struct {
        const char* received;
        std::vector<std::string> delivered;
    } steps[] = {
        {"+CREG: 1\r\n+CREG: 1\r\n+CREG: 1\r\n", {"+CREG: 1"}},
        {"+CREG: 2\r\n+CREG: 2\r\n", {"+CREG: 2"}},
        {"+CREG: 1\r\n", {"+CREG: 1"}},
        {"+CREG: 1,\"00C3\",\"0010\"\r\n+CREG: 1,\"00C3\",\"0010\"\r\n", {"+CREG: 1,\"00C3\",\"0010\""}},
        {"+CREG: 1,\"00C3\",\"0011\"\r\n", {"+CREG: 1,\"00C3\",\"0011\""}},
        {"RING\r\nRING\r\n", {"RING", "RING"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.received);
        got.clear();
        rig.channel.feed(step.received);
        EXPECT_EQ(got, step.delivered);
    }
    // The state read by its query (registered, no location in this report mode): the
    // report with the location differs from it and counts again.
    rig.chat->queueCommand("AT+CREG?", replies.handler("AT+CREG?"), nullptr, 30000);
    got.clear();
    rig.channel.feed("+CREG: 1,1\r\nOK\r\n+CREG: 1,\"00C3\",\"0011\"\r\n");
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_EQ(replies.list[0].response, "+CREG: 1,1");
    EXPECT_EQ(got, std::vector<std::string>{"+CREG: 1,\"00C3\",\"0011\""});
}

// A card whose state flaps faster than it is read: of the state reports one read
// brings, a newer one of the same prefix takes the place of one not yet handed on,
// so the receivers get the latest state once per read. Every other line keeps its
// place, and a run that ends where the receivers already are still hands them the
// change it went through (see StateRunThatComesBackIsStillAChange).
TEST(AtChat, StateReportsOfOneReadHandOnTheLatestInTheirPlace)
{
    EngineRig rig;
    Replies replies;
    std::vector<std::string> got;
    auto keep = [&](const std::string& l) { got.push_back(l + (replies.list.empty() ? "" : " (after the answer)")); };
    rig.chat->registerNotification("+CREG:", keep, true);
    rig.chat->registerNotification("+CSQ:", keep, true);
    rig.chat->registerNotification("RING", keep, false);
    const struct {
        const char* received;
        std::vector<std::string> delivered;
    } steps[] = {
        {"+CREG: 1\r\n+CREG: 5\r\n+CREG: 1\r\n+CREG: 5\r\n", {"+CREG: 5"}},
        {"+CREG: 1\r\n+CREG: 5\r\n", {"+CREG: 1", "+CREG: 5"}},
        {"+CREG: 1\r\nRING\r\n+CREG: 5\r\n", {"+CREG: 1", "RING", "+CREG: 5"}},
        {"+CSQ: 20,99\r\n+CREG: 1\r\n+CSQ: 21,99\r\n", {"+CSQ: 20,99", "+CREG: 1", "+CSQ: 21,99"}},
        {"+CREG: 2\r\n+CSQ: 21,99\r\n+CREG: 0\r\n", {"+CREG: 0"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.received);
        got.clear();
        rig.channel.feed(step.received);
        EXPECT_EQ(got, step.delivered);
    }
    // A report read before a command's answer reaches its receivers before the
    // command's caller hears of the answer.
    rig.chat->queueCommand("AT+CGMR", replies.handler("AT+CGMR"), nullptr, 30000);
    got.clear();
    rig.channel.feed("+CREG: 2\r\n+CREG: 1\r\nV1.2\r\nOK\r\n+CREG: 5\r\n");
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_EQ(replies.list[0].response, "V1.2");
    EXPECT_EQ(got, (std::vector<std::string>{"+CREG: 1", "+CREG: 5 (after the answer)"}));
}

// A run of one prefix's state reports in one read that leaves the state the
// receivers have and comes back to it is a change all the same (27.007 sends
// "+CREG: <stat>" on every change): the receivers get the last state of the run
// that differed and then the one it ended with. A card that dropped off its network
// and registered again (perhaps with another operator) is asked for it again; the
// dial-up plug-in sees the packet attachment go and come; the signal display ends
// where the card is.
TEST(AtChat, StateRunThatComesBackIsStillAChange)
{
    const struct {
        const char* name;
        const char* prefix;
        const char* before;  // what the receivers have, handed on in a read of its own
        std::vector<const char*> run;
        std::vector<const char*> delivered;
    } cases[] = {
        {"off the network and back", "+CREG:", "1", {"0", "1"}, {"0", "1"}},
        {"a real change inside a flood", "+CREG:", "1", {"1", "1", "1", "5", "1", "1"}, {"5", "1"}},
        {"several states, back again", "+CREG:", "1", {"0", "2", "1"}, {"2", "1"}},
        {"repeats inside the run", "+CREG:", "1", {"0", "0", "1", "1"}, {"0", "1"}},
        {"ends elsewhere", "+CREG:", "1", {"0", "2"}, {"2"}},
        {"never left", "+CREG:", "1", {"1", "1"}, {}},
        {"one change", "+CREG:", "1", {"5"}, {"5"}},
        {"with location fields",
         "+CREG:",
         "1,\"00C3\",\"0010\"",
         {"2", "1,\"00C3\",\"0010\""},
         {"2", "1,\"00C3\",\"0010\""}},
        {"packet attachment", "+CGREG:", "1", {"0", "1"}, {"0", "1"}},
        {"signal", "+CSQ:", "20,99", {"7,99", "20,99"}, {"7,99", "20,99"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig rig;
        std::vector<std::string> got;
        rig.chat->registerNotification(
            c.prefix, [&got](const std::string& l) { got.push_back(l); }, true);
        const std::string prefix = std::string(c.prefix) + " ";
        rig.channel.feed(prefix + c.before + "\r\n");
        ASSERT_EQ(got, std::vector<std::string>{prefix + c.before});
        got.clear();
        std::string read;
        for (const char* state : c.run) read += prefix + state + "\r\n\r\n";
        rig.channel.feed(read);
        std::vector<std::string> expected;
        for (const char* state : c.delivered) expected.push_back(prefix + state);
        EXPECT_EQ(got, expected);
        // The receivers and the engine agree on where the card is: its next report
        // of the same state is a repeat.
        got.clear();
        rig.channel.feed(prefix + c.run.back() + "\r\n");
        EXPECT_EQ(got, std::vector<std::string>{});
    }
}

// What the engine holds of the state its receivers have stays true when a state
// report and the answer of the prefix's own query come in one read: the report that
// waited is handed on before the answer, and the answer's state is then what the
// receivers have (the query's caller, and through it every receiver of the line,
// was told it).
TEST(AtChat, StateReportBesideItsQuerysAnswerKeepsTheReceiversInStep)
{
    EngineRig rig;
    Replies replies;
    std::vector<std::string> got;
    rig.chat->registerNotification(
        "+CREG:", [&](const std::string& l) { got.push_back(l + (replies.list.empty() ? "" : " (after the answer)")); },
        true);
    rig.channel.feed("+CREG: 1\r\n");
    ASSERT_EQ(got, std::vector<std::string>{"+CREG: 1"});

    rig.chat->queueCommand("AT+CREG?", replies.handler("AT+CREG?"), nullptr, 30000);
    ASSERT_EQ(rig.channel.written(), "AT+CREG?\r\n");
    const struct {
        const char* received;
        std::vector<std::string> delivered;
    } steps[] = {
        // Searching, and the answer (read just after) says registered.
        {"\r\n+CREG: 2\r\n\r\n+CREG: 1,1\r\n\r\nOK\r\n", {"+CREG: 2"}},
        // Searching again: the receivers, told "registered" by the answer, hear of it.
        {"\r\n+CREG: 2\r\n", {"+CREG: 2 (after the answer)"}},
        {"\r\n+CREG: 2\r\n", {}},
        {"\r\n+CREG: 1\r\n\r\n+CREG: 2\r\n", {"+CREG: 1 (after the answer)", "+CREG: 2 (after the answer)"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.received);
        got.clear();
        rig.channel.feed(step.received);
        EXPECT_EQ(got, step.delivered);
    }
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_TRUE(replies.list[0].ok);
    EXPECT_EQ(replies.list[0].response, "+CREG: 1,1");

    // The same with the card flapping back within the read that brings the answer.
    EngineRig flap;
    Replies flapReplies;
    std::vector<std::string> flapGot;
    flap.chat->registerNotification(
        "+CREG:", [&](const std::string& l) { flapGot.push_back(l); }, true);
    flap.channel.feed("+CREG: 1\r\n");
    flap.chat->queueCommand("AT+CREG?", flapReplies.handler("AT+CREG?"), nullptr, 30000);
    flap.channel.feed("+CREG: 2\r\n+CREG: 1,1\r\nOK\r\n+CREG: 1\r\n+CREG: 2\r\n");
    ASSERT_EQ(flapReplies.list.size(), 1u);
    EXPECT_EQ(flapReplies.list[0].response, "+CREG: 1,1");
    EXPECT_EQ(flapGot, (std::vector<std::string>{"+CREG: 1", "+CREG: 2", "+CREG: 2"}));
    flapGot.clear();
    flap.channel.feed("+CREG: 2\r\n");
    EXPECT_TRUE(flapGot.empty());
}

// The answer of a state's own query tells the receivers that state (its caller
// hands it on), as a report would: the engine counts it as what they have, in the
// report's terms (the read form's answer "+CREG: <n>,<stat>[,<lac>,<ci>]" carries
// the report mode <n> first, 27.007 7.2). So a run of reports in one read that
// leaves the answered state and comes back to it still reaches them, whatever they
// were told before the question; a report of the answered state is a repeat. A
// question that failed told them nothing, nor does the test form "=?".
TEST(AtChat, AnsweredStateIsWhatTheReceiversHave)
{
    const struct {
        const char* name;
        const char* before;  // a read before the question ("" for none)
        const char* query;
        const char* reply;  // the card's answer to it, with its final line
        const char* run;    // one read after it
        std::vector<std::string> delivered;
    } cases[] = {
        {"registered, asked, off the network and back",
         "+CREG: 1\r\n",
         "AT+CREG?",
         "+CREG: 1,1\r\nOK\r\n",
         "+CREG: 0\r\n+CREG: 1\r\n",
         {"+CREG: 0", "+CREG: 1"}},
        {"no report before the question",
         "",
         "AT+CREG?",
         "+CREG: 1,1\r\nOK\r\n",
         "+CREG: 0\r\n+CREG: 1\r\n",
         {"+CREG: 0", "+CREG: 1"}},
        {"answered with the location",
         "",
         "AT+CREG?",
         "+CREG: 2,1,\"00C3\",\"0010\"\r\nOK\r\n",
         "+CREG: 2\r\n+CREG: 1,\"00C3\",\"0010\"\r\n",
         {"+CREG: 2", "+CREG: 1,\"00C3\",\"0010\""}},
        {"the answered state reported again", "+CREG: 2\r\n", "AT+CREG?", "+CREG: 1,1\r\nOK\r\n", "+CREG: 1\r\n", {}},
        {"reported in other blanks", "", "AT+CREG?", "+CREG: 1, 5\r\nOK\r\n", "+CREG:5\r\n", {}},
        {"a changed state after the answer",
         "+CREG: 1\r\n",
         "AT+CREG?",
         "+CREG: 1,1\r\nOK\r\n",
         "+CREG: 5\r\n",
         {"+CREG: 5"}},
        {"packet-domain registration",
         "+CGREG: 1\r\n",
         "AT+CGREG?",
         "+CGREG: 1,1\r\nOK\r\n",
         "+CGREG: 0\r\n+CGREG: 1\r\n",
         {"+CGREG: 0", "+CGREG: 1"}},
        {"signal",
         "",
         "AT+CSQ",
         "+CSQ: 20,99\r\nOK\r\n",
         "+CSQ: 7,99\r\n+CSQ: 20,99\r\n",
         {"+CSQ: 7,99", "+CSQ: 20,99"}},
        {"a failed question", "+CREG: 1\r\n", "AT+CREG?", "+CME ERROR: 14\r\n", "+CREG: 1\r\n", {}},
        {"a failed question, off and back",
         "+CREG: 1\r\n",
         "AT+CREG?",
         "ERROR\r\n",
         "+CREG: 0\r\n+CREG: 1\r\n",
         {"+CREG: 0", "+CREG: 1"}},
        {"the test form", "+CREG: 1\r\n", "AT+CREG=?", "+CREG: (0-2)\r\nOK\r\n", "+CREG: 1\r\n", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig rig;
        Replies replies;
        std::vector<std::string> got;
        for (const char* prefix : {"+CREG:", "+CGREG:", "+CSQ:"})
            rig.chat->registerNotification(
                prefix, [&got](const std::string& l) { got.push_back(l); }, true);
        rig.channel.feed(c.before);
        rig.chat->queueCommand(c.query, replies.handler(c.query), nullptr, 30000);
        rig.channel.feed(c.reply);
        ASSERT_EQ(replies.list.size(), 1u);
        got.clear();
        rig.channel.feed(c.run);
        EXPECT_EQ(got, c.delivered);
    }
}

TEST(AtChat, ReportPrefixWithoutReceiverStaysOutOfAnswers)
{
    EngineRig rig;
    rig.chat->registerNotification("+CMTI:", AtChat::NotificationHandler(), false);
    Replies replies;
    rig.chat->queueCommand("AT+CGMR", replies.handler("AT+CGMR"), nullptr, 30000);
    rig.channel.feed("+CMTI: \"SM\",3\r\nV1.2\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_EQ(replies.list[0].response, "V1.2");

    std::vector<std::string> got;
    rig.chat->registerNotification(
        "+CMTI:", [&](const std::string& l) { got.push_back(l); }, false);
    rig.chat->queueCommand("AT+CGMR", replies.handler("AT+CGMR"), nullptr, 30000);
    rig.channel.feed("+CMTI: \"SM\",4\r\nV1.2\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 2u);
    EXPECT_EQ(replies.list[1].response, "V1.2");
    EXPECT_EQ(got, std::vector<std::string>{"+CMTI: \"SM\",4"});

    EngineRig own;
    own.chat->registerNotification("+CCED:", AtChat::NotificationHandler(), false);
    own.chat->queueCommand("AT+CCED?", replies.handler("AT+CCED?"), nullptr, 30000);
    own.channel.feed("+CCED: 1,8\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 3u);
    EXPECT_EQ(replies.list[2].response, "+CCED: 1,8");
}

// A query already waiting is not queued again for the same requester; past the
// bound a command fails at once (on the timer's thread) and the queue stays bounded.
TEST(AtChat, ReportFloodKeepsTheQueueBounded)
{
    EngineRig rig;
    Replies replies;
    const AtChat::CommandOptions mine{"line:CurrentOperator"};
    rig.chat->queueCommand("AT+CGMI", replies.handler("AT+CGMI"), nullptr, 30000);
    int queued = 0;
    for (int i = 0; i < 10000; ++i)
        queued += rig.chat->queueCommand("AT+COPS?", replies.handler("AT+COPS?"), nullptr, 30000, mine) ? 1 : 0;
    EXPECT_EQ(queued, 1);
    EXPECT_EQ(rig.chat->queueLength(), 2u);
    // Another requester's same query is its own command.
    EXPECT_TRUE(rig.chat->queueCommand("AT+COPS?", replies.handler("other"), nullptr, 30000, {"other"}));
    rig.channel.feed("OK\r\n");  // AT+CGMI
    EXPECT_EQ(rig.chat->currentCommand(), "AT+COPS?");
    // Sent: the next one of the same requester is queued again.
    EXPECT_TRUE(rig.chat->queueCommand("AT+COPS?", replies.handler("AT+COPS? again"), nullptr, 30000, mine));
    rig.channel.feed("+COPS: 0,0,\"X\"\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 2u);
    EXPECT_EQ(replies.list[1].response, "+COPS: 0,0,\"X\"");

    // Plain queueing up to the bound, then refusals.
    EngineRig full;
    Replies fullReplies;
    for (std::size_t i = 0; i < AtChat::kMaxQueued + 5; ++i)
        full.chat->queueCommand("AT+CSQ", fullReplies.handler("AT+CSQ"), nullptr, 30000);
    EXPECT_EQ(full.chat->queueLength(), AtChat::kMaxQueued);
    EXPECT_TRUE(fullReplies.list.empty());  // never on the queueing thread
    full.timer->advance(0);
    ASSERT_EQ(fullReplies.list.size(), 5u);
    for (const auto& r : fullReplies.list) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.code, AtResult::ResultError);
    }
    EXPECT_EQ(full.chat->currentCommand(), "AT+CSQ");  // the outstanding one still waits
    EXPECT_EQ(full.timer->remainingMs(), 30000);
}

TEST(AtChat, PduCommandAnswersThePrompt)
{
    EngineRig rig;
    Replies replies;
    rig.chat->queuePduCommand("AT+CMGS=18", "0011000B9168", replies.handler("AT+CMGS"), nullptr, 60000);
    EXPECT_EQ(rig.channel.written(), "AT+CMGS=18\r\n");
    rig.channel.feed("\r\n> ");
    EXPECT_EQ(rig.channel.written(), std::string("AT+CMGS=18\r\n0011000B9168\x1A"));
    rig.channel.feed("\r\n+CMGS: 12\r\n\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_TRUE(replies.list[0].ok);
    EXPECT_NE(replies.list[0].response.find("+CMGS: 12"), std::string::npos);
    EXPECT_EQ(rig.channel.writes().size(), 2u);
}

// "> " inside a plain command's reply is text, not a prompt.
TEST(AtChat, PromptCharactersInPlainReplyStayInTheLine)
{
    EngineRig rig;
    Replies replies;
    rig.chat->queueCommand("AT+COPS=?", replies.handler("AT+COPS=?"), nullptr, 240000);
    rig.channel.feed("+COPS: (2,\"A> B\",\"AB\",\"46000\")\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_EQ(replies.list[0].response, "+COPS: (2,\"A> B\",\"AB\",\"46000\")");
    EXPECT_EQ(rig.channel.writes().size(), 1u);
}

TEST(AtChat, NullChannelSwallowsCommandsThatThenTimeOut)
{
    NullSerialIODevice null;
    null.open(IODevice::ReadWrite);
    ManualTimer* timer = nullptr;
    AtChat chat(&null, [&](std::function<void()> onExpiry) {
        auto t = std::make_unique<ManualTimer>(std::move(onExpiry));
        timer = t.get();
        return t;
    });
    Replies replies;
    chat.queueCommand("AT+CGMI", replies.handler("AT+CGMI"), nullptr, 1000);
    chat.queueCommand("AT+CGMM", replies.handler("AT+CGMM"), nullptr, 2000);
    timer->advance(1000);
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_FALSE(replies.list[0].ok);
    EXPECT_EQ(replies.list[0].code, AtResult::ResultTimeout);
    timer->advance(1999);
    EXPECT_EQ(replies.list.size(), 1u);
    timer->advance(1);
    ASSERT_EQ(replies.list.size(), 2u);
    EXPECT_EQ(replies.list[1].code, AtResult::ResultTimeout);
}

TEST(AtChat, HandlerMayQueueTheNextCommand)
{
    EngineRig rig;
    std::vector<std::string> order;
    rig.chat->queueCommand(
        "AT+CPIN?",
        [&](bool ok, AtResult&) {
            order.push_back("first");
            rig.chat->queueCommand(
                "AT+CREG?", [&](bool, AtResult&) { order.push_back("second"); }, nullptr, 30000);
            // Not sent while the first one's completion is still running.
            EXPECT_EQ(rig.channel.written(), "AT+CPIN?\r\n");
        },
        nullptr, 30000);
    rig.channel.feed("+CPIN: READY\r\nOK\r\n");
    EXPECT_EQ(rig.channel.written(), "AT+CPIN?\r\nAT+CREG?\r\n");
    rig.channel.feed("+CREG: 0,1\r\nOK\r\n");
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}

// Completion is exactly once: a final line after the time-out, a stale timer wake-up
// after the final line, and an early wake-up all leave the right command alone.
TEST(AtChat, CompletionIsExactlyOnce)
{
    EngineRig rig;
    Replies replies;
    rig.chat->queueCommand("AT+A", replies.handler("AT+A"), nullptr, 1000);
    rig.timer->advance(1000);
    ASSERT_EQ(replies.list.size(), 1u);
    rig.channel.feed("OK\r\n");  // late: nobody to complete
    EXPECT_EQ(replies.list.size(), 1u);

    rig.chat->queueCommand("AT+B", replies.handler("AT+B"), nullptr, 1000);
    rig.channel.feed("OK\r\n");
    ASSERT_EQ(replies.list.size(), 2u);
    rig.chat->queueCommand("AT+C", replies.handler("AT+C"), nullptr, 1000);
    rig.timer->fireNow();  // a wake-up meant for AT+B, arriving after AT+C went out
    EXPECT_EQ(replies.list.size(), 2u);
    EXPECT_EQ(rig.chat->currentCommand(), "AT+C");
    EXPECT_TRUE(rig.timer->isActive());  // still counting down for AT+C
    rig.timer->advance(1000);
    ASSERT_EQ(replies.list.size(), 3u);
    EXPECT_EQ(replies.list[2].command, "AT+C");
    EXPECT_EQ(replies.list[2].code, AtResult::ResultTimeout);
}

// The countdown restarts with the outstanding command's own time-out after a read
// step that gave it a line.
TEST(AtChat, ReplyLinesRestartTheCountdownWithTheCommandsOwnTimeOut)
{
    EngineRig rig;
    Replies replies;
    rig.chat->queueCommand("AT+COPS=?", replies.handler("AT+COPS=?"), nullptr, 5000);
    rig.timer->advance(4000);
    rig.channel.feed("+COPS: (2,\"X\",\"X\",\"46000\",0)\r\n");
    EXPECT_EQ(rig.timer->remainingMs(), 5000);
    rig.timer->advance(4999);
    EXPECT_TRUE(replies.list.empty());
    // Lines that are not the command's (unsolicited, echo) do not restart it.
    rig.chat->registerNotification(
        "+CSQ:", [](const std::string&) {}, false);
    rig.channel.feed("+CSQ: 1,99\r\n");
    EXPECT_EQ(rig.timer->remainingMs(), 1);
    rig.timer->advance(1);
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_EQ(replies.list[0].code, AtResult::ResultTimeout);
    EXPECT_EQ(replies.list[0].response, "+COPS: (2,\"X\",\"X\",\"46000\",0)");
}

// An answer is bounded in lines and octets: up to the bound it is the command's, one
// line past it fails the command at once (no waiting for its time-out, which each line
// would restart), and the rest up to the card's final line is dropped as a late answer.
// The next command then goes out in step.
TEST(AtChat, AnswerPastItsBoundFailsTheCommandAndTheQueueGoesOnInStep)
{
    const std::string longLine(64 * 1024 - 1, 'x');
    const struct {
        const char* name;
        std::string line;
        std::size_t fits;  // lines that fit within the bound
    } cases[] = {
        {"many short lines", "+XJUNK: 1", AtChat::kMaxAnswerLines},
        {"few long lines", longLine, AtChat::kMaxAnswerOctets / (longLine.size() + 1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string lines;
        for (std::size_t i = 0; i < c.fits; ++i) lines += c.line + "\r\n";

        // Exactly the bound: the answer is whole.
        EngineRig whole;
        Replies wholeReplies;
        whole.chat->queueCommand("AT^DMGL=4", wholeReplies.handler("AT^DMGL=4"), nullptr, 240000);
        whole.channel.feed(lines + "OK\r\n");
        ASSERT_EQ(wholeReplies.list.size(), 1u);
        EXPECT_TRUE(wholeReplies.list[0].ok);
        EXPECT_EQ(wholeReplies.list[0].response.size(), c.fits * (c.line.size() + 1) - 1);

        // One line more: failed at that line.
        EngineRig rig;
        Replies replies;
        rig.chat->setLateAnswerWaitMs(1000);
        rig.chat->queueCommand("AT^DMGL=4", replies.handler("AT^DMGL=4"), nullptr, 240000);
        rig.chat->queueCommand("AT+CGMI", replies.handler("AT+CGMI"), nullptr, 30000);
        rig.channel.feed(lines);
        EXPECT_TRUE(replies.list.empty());
        rig.channel.feed(c.line + "\r\n");
        ASSERT_EQ(replies.list.size(), 1u);
        EXPECT_FALSE(replies.list[0].ok);
        EXPECT_EQ(replies.list[0].code, AtResult::ResultAnswerTooLong);
        EXPECT_EQ(replies.list[0].response, "");
        EXPECT_EQ(rig.chat->lateAnswersAwaited(), 1u);
        // More of the same, then the card's final line of that answer: dropped, and
        // only then does the next command go out.
        rig.channel.clearWritten();
        rig.channel.feed(lines + lines);
        EXPECT_EQ(rig.channel.written(), "");
        rig.channel.feed("OK\r\n");
        EXPECT_EQ(rig.channel.written(), "AT+CGMI\r\n");
        rig.channel.feed("TOLVEX\r\nOK\r\n");
        ASSERT_EQ(replies.list.size(), 2u);
        EXPECT_TRUE(replies.list[1].ok);
        EXPECT_EQ(replies.list[1].response, "TOLVEX");
    }
}

// A line past the line bound is no line of any real answer or report: the engine
// keeps only its start, so taken as it came it would hand a cut text on as whole
// (an operator name of 64 KiB, a field cut in the middle). It fails the command it
// belongs to as an answer past its bound does; a reply line leaves the card owing
// its final line, which is awaited as a late answer, and a final line past the bound
// ends the command then. The rest of the line up to its LF, in whatever read it
// comes, is never taken for a line of its own. A report line past the bound is
// dropped whole, and the command waiting for its answer goes on.
TEST(AtChat, LinePastTheLineBoundFailsItsCommandOrIsDropped)
{
    const std::string fill(AtSyntax::kMaxLineLength, 'A');
    const struct {
        const char* name;
        const char* command;  // none: no command waits
        std::string line;     // without its line end
        bool split;           // fed in pieces across reads
        bool fails;           // the command fails with ResultAnswerTooLong
        bool owesFinal;       // ... and its final line is then awaited
    } cases[] = {
        {"operator name", "AT+COPS?", "+COPS: 0,0,\"" + fill + "\",2", false, true, true},
        {"operator name across reads", "AT+COPS?", "+COPS: 0,0,\"" + fill + "\",2", true, true, true},
        {"a final word in the rest", "AT+CGMR", "V1" + fill + "\rOK\r\r", false, true, true},
        {"answer of a state query", "AT+CREG?", "+CREG: 1,1" + fill, false, true, true},
        {"final line", "AT+CGMR", "ERROR: " + fill, false, true, false},
        {"report while a command waits", "AT+CGMR", "+CREG: 1," + fill, false, false, false},
        {"report of another kind", "AT+CGMR", "RING" + fill, true, false, false},
        {"report, no command", nullptr, "+CREG: 1," + fill, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig rig;
        rig.chat->setLateAnswerWaitMs(1000);
        std::vector<std::string> reports;
        for (const char* prefix : {"+CREG:", "RING"})
            rig.chat->registerNotification(
                prefix, [&reports](const std::string& l) { reports.push_back(l); }, prefix[0] == '+');
        Replies replies;
        if (c.command) {
            rig.chat->queueCommand(c.command, replies.handler(c.command), nullptr, 30000);
            rig.chat->queueCommand("AT+CGMI", replies.handler("AT+CGMI"), nullptr, 30000);
            rig.channel.clearWritten();
        }
        const std::string bytes = c.line + "\r\n";
        if (c.split) {
            for (std::size_t at = 0; at < bytes.size(); at += 4000) rig.channel.feed(bytes.substr(at, 4000));
        } else {
            rig.channel.feed(bytes);
        }
        EXPECT_TRUE(reports.empty());
        if (!c.command) continue;
        if (c.fails) {
            ASSERT_EQ(replies.list.size(), 1u);
            EXPECT_FALSE(replies.list[0].ok);
            EXPECT_EQ(replies.list[0].code, AtResult::ResultAnswerTooLong);
            EXPECT_EQ(replies.list[0].response, "");
            EXPECT_EQ(rig.chat->lateAnswersAwaited(), c.owesFinal ? 1u : 0u);
        } else {
            EXPECT_TRUE(replies.list.empty());
        }
        // The card's final line of that answer: the next command goes out in step
        // (at once after a final line past the bound).
        if (c.owesFinal || !c.fails) {
            EXPECT_EQ(rig.channel.written(), "");
            rig.channel.feed("\r\nOK\r\n");
        }
        EXPECT_EQ(rig.channel.written(), "AT+CGMI\r\n");
        rig.channel.feed("TOLVEX\r\nOK\r\n");
        ASSERT_EQ(replies.list.size(), 2u);
        EXPECT_EQ(replies.list[0].ok, !c.fails);
        EXPECT_TRUE(replies.list[1].ok);
        EXPECT_EQ(replies.list[1].response, "TOLVEX");
        EXPECT_TRUE(reports.empty());
    }
}

TEST(AtChat, FailedOrPartialWriteFailsTheCommandPromptly)
{
    for (bool partial : {false, true}) {
        EngineRig rig;
        (partial ? rig.channel.m_partialWrites : rig.channel.m_failWrites) = 1;
        Replies replies;
        rig.chat->queueCommand("AT+CGMI", replies.handler("AT+CGMI"), nullptr, 30000);
        rig.chat->queueCommand("AT+CGMM", replies.handler("AT+CGMM"), nullptr, 30000);
        EXPECT_TRUE(replies.list.empty());  // never completed on the queueing thread
        rig.timer->advance(0);
        ASSERT_EQ(replies.list.size(), 1u);
        EXPECT_FALSE(replies.list[0].ok);
        EXPECT_EQ(replies.list[0].code, AtResult::ResultError);
        EXPECT_EQ(rig.chat->currentCommand(), "AT+CGMM");
        rig.channel.feed("OK\r\n");
        ASSERT_EQ(replies.list.size(), 2u);
        EXPECT_TRUE(replies.list[1].ok);
    }
}

TEST(AtChat, NotificationsByLongestPrefix)
{
    EngineRig rig;
    std::vector<std::string> creg, cregx, mode;
    rig.chat->registerNotification(
        "+CREG:", [&](const std::string& l) { creg.push_back(l); }, true);
    rig.chat->registerNotification(
        "+CREGX:", [&](const std::string& l) { cregx.push_back(l); }, false);
    rig.chat->registerNotification(
        "^MODE:", [&](const std::string& l) { mode.push_back(l); }, false);
    rig.chat->registerNotification(
        "^MODE:", [&](const std::string& l) { mode.push_back("again " + l); }, false);
    rig.chat->registerNotification(
        "", [&](const std::string& l) { mode.push_back("empty " + l); }, false);
    rig.channel.feed("+CREG: 1\r\n+CREGX: 2\r\n^mode: 3\r\n+CREG 4\r\n");
    EXPECT_EQ(creg, std::vector<std::string>{"+CREG: 1"});
    EXPECT_EQ(cregx, std::vector<std::string>{"+CREGX: 2"});
    EXPECT_EQ(mode, (std::vector<std::string>{"^mode: 3", "again ^mode: 3"}));
}

struct Listener {
    std::vector<std::string> lines;
    void onLine(const std::string& l) { lines.push_back(l); }
};

TEST(AtChat, SameMemberHandlerIsRegisteredOnce)
{
    EngineRig rig;
    Listener a, b;
    rig.chat->registerNotification("+CSQ:", &a, &Listener::onLine, false);
    rig.chat->registerNotification("+CSQ:", &a, &Listener::onLine, false);
    rig.chat->registerNotification("+CSQ:", &b, &Listener::onLine, false);
    rig.channel.feed("+CSQ: 5,99\r\n");
    EXPECT_EQ(a.lines.size(), 1u);
    EXPECT_EQ(b.lines.size(), 1u);
}

TEST(AtChat, CancelDialWritesCrAndFailsTheDial)
{
    EngineRig rig;
    Replies replies;
    rig.chat->cancelDial();  // nothing outstanding: nothing written
    EXPECT_EQ(rig.channel.written(), "");
    rig.chat->queueCommand("ATD*99#", replies.handler("ATD"), nullptr, 30000);
    rig.chat->cancelDial();
    EXPECT_EQ(rig.channel.written(), "ATD*99#\r\n\r");
    rig.channel.feed("CONNECT\r\n");
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_FALSE(replies.list[0].ok);
    EXPECT_EQ(replies.list[0].code, AtResult::ResultConnect);
}

TEST(AtChat, CpinAsFinalCompletesAsOk)
{
    EngineRig rig;
    rig.chat->registerCpinAsFinal();
    Replies replies;
    rig.chat->queueCommand("AT+CPIN?", replies.handler("AT+CPIN?"), nullptr, 30000);
    rig.channel.feed("+CPIN: SIM PIN\r\n");
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_TRUE(replies.list[0].ok);
    EXPECT_EQ(replies.list[0].response, "+CPIN: SIM PIN");
    EXPECT_EQ(replies.list[0].result, "OK");
}

TEST(AtChat, DestroyingTheEngineCallsNoHandler)
{
    auto rig = std::make_unique<EngineRig>();
    int calls = 0;
    struct Data : AtResult::UserData {
        int* deaths;
        explicit Data(int* d) : deaths(d) {}
        ~Data() override { ++*deaths; }
    };
    int deaths = 0;
    rig->chat->queueCommand(
        "AT+A", [&](bool, AtResult&) { ++calls; }, new Data(&deaths), 30000);
    rig->chat->queueCommand(
        "AT+B", [&](bool, AtResult&) { ++calls; }, new Data(&deaths), 30000);
    rig.reset();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(deaths, 2);
}

TEST(AtChat, LinesSplitAcrossReadsAndVeryLongLines)
{
    EngineRig rig;
    Replies replies;
    rig.chat->queueCommand("AT+CPBR=1,250", replies.handler("AT+CPBR"), nullptr, 30000);
    const std::string longLine = "+CPBR: 1,\"" + std::string(5000, '7') + "\",129,\"x\"";
    for (char c : longLine + "\r\n") rig.channel.feed(std::string(1, c));
    rig.channel.feed(std::string("\0O", 2));
    rig.channel.feed("K\r\n");
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_EQ(replies.list[0].response, longLine);
    EXPECT_TRUE(replies.list[0].ok);
}

TEST(AtChat, HandlerExceptionDoesNotStallTheQueue)
{
    EngineRig rig;
    Replies replies;
    rig.chat->queueCommand(
        "AT+A", [](bool, AtResult&) { throw std::runtime_error("boom"); }, nullptr, 30000);
    rig.chat->queueCommand("AT+B", replies.handler("AT+B"), nullptr, 30000);
    rig.channel.feed("OK\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_EQ(replies.list[0].command, "AT+B");
}

TEST(AtChat, EngineTalksOverItsChannel)
{
    FakeChannel channel;
    auto engine = std::make_unique<AtChat>(&channel);
    EXPECT_EQ(engine->device(), &channel);
    EXPECT_EQ(engine->markerChars(), "TFN?");
    engine->setMarkerChars('t', 'f', 'n', '?');
    EXPECT_EQ(engine->markerChars(), "tfn?");
}

TEST(AtChat, DetachedEngineReattachesOnNextQueue)
{
    EngineRig rig;
    Replies replies;
    rig.chat->detach();
    EXPECT_FALSE(rig.chat->isAttached());
    rig.channel.feed("+CSQ: 1,1\r\n");  // stays in the channel
    rig.chat->queueCommand("AT+CSQ", replies.handler("AT+CSQ"), nullptr, 30000);
    EXPECT_TRUE(rig.chat->isAttached());
    rig.channel.feed("+CSQ: 2,2\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 1u);
    EXPECT_EQ(replies.list[0].response, "+CSQ: 2,2");
}

}  // namespace
