// Answers that come after their command timed out: the card still answers every
// command it received, in order, so a late answer belongs to the timed-out command
// and must never complete the next one.

#include "AtChat.h"
#include "FakeChannel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string lastWrite(const FakeChannel& channel)
{
    const auto w = channel.writes();
    return w.empty() ? std::string() : w.back();
}

// The late lines and final result of a timed-out command are dropped with it; the
// next command goes out only once that final result has come, and gets its own answer.
TEST(AtChatLateAnswer, LateAnswerDoesNotCompleteTheNextCommand)
{
    const struct {
        const char* name;
        const char* command;
        const char* prefix;  // a flagged report prefix registered, or none
        const char* late;    // what the card sends after the time-out
        std::vector<std::string> reports;
    } cases[] = {
        {"final only", "AT+CGMI", nullptr, "OK\r\n", {}},
        {"lines and final", "AT+CGMI", nullptr, "\r\nTOLVEX\r\n\r\nOK\r\n", {}},
        {"error", "AT+CPIN?", nullptr, "+CME ERROR: 10\r\n", {}},
        {"echo first", "AT+CGMR", nullptr, "AT+CGMR\r\r\nV2.1\r\nOK\r\n", {}},
        {"flagged answer", "AT+CSQ", "+CSQ:", "+CSQ: 20,99\r\nOK\r\n", {}},
        // The answer of AT+CREG? has the mode first; the report that comes in between
        // is still a report, the late answer is not.
        {"report in between", "AT+CREG?", "+CREG:", "+CREG: 5\r\n+CREG: 1,5\r\nOK\r\n", {"+CREG: 5"}},
        {"unflagged report", "AT+CGMI", "+CSQ:", "+CSQ: 7,99\r\nTOLVEX\r\nOK\r\n", {"+CSQ: 7,99"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig rig;
        std::vector<std::string> reports;
        if (c.prefix)
            rig.chat->registerNotification(
                c.prefix, [&](const std::string& l) { reports.push_back(l); },
                std::string(c.name) != "unflagged report");
        Replies replies;
        rig.chat->queueCommand(c.command, replies.handler(c.command), nullptr, 1000);
        rig.chat->queueCommand("AT+CGMM", replies.handler("AT+CGMM"), nullptr, 30000);
        rig.timer->advance(1000);
        ASSERT_EQ(replies.list.size(), 1u);
        EXPECT_EQ(replies.list[0].code, AtResult::ResultTimeout);
        EXPECT_EQ(rig.channel.writes().size(), 1u);  // the next one waits for the late answer
        EXPECT_EQ(rig.chat->lateAnswersAwaited(), 1u);

        rig.channel.feed(c.late);
        EXPECT_EQ(rig.chat->lateAnswersAwaited(), 0u);
        EXPECT_EQ(lastWrite(rig.channel), "AT+CGMM\r\n");
        EXPECT_EQ(replies.list.size(), 1u);
        EXPECT_EQ(rig.timer->remainingMs(), 30000);

        rig.channel.feed("Qel8810\r\nOK\r\n");
        ASSERT_EQ(replies.list.size(), 2u);
        EXPECT_EQ(replies.list[1].command, "AT+CGMM");
        EXPECT_TRUE(replies.list[1].ok);
        EXPECT_EQ(replies.list[1].response, "Qel8810");
        EXPECT_EQ(reports, c.reports);
    }
}

// A card that never answers the timed-out command holds the queue for a bounded time
// only: the smaller of the late-answer wait and the command's own time-out. Then a
// probe goes first, and the next command follows its answer.
TEST(AtChatLateAnswer, SilentCardLetsLaterCommandsThroughAfterTheBound)
{
    const struct {
        int timeoutMs;
        int waitMs;
    } cases[] = {
        {300, 300},
        {AtChat::kLateAnswerWaitMs, AtChat::kLateAnswerWaitMs},
        {30000, AtChat::kLateAnswerWaitMs},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeoutMs);
        EngineRig rig;
        Replies replies;
        rig.chat->queueCommand("AT+CGMI", replies.handler("AT+CGMI"), nullptr, c.timeoutMs);
        rig.chat->queueCommand("AT+CGMM", replies.handler("AT+CGMM"), nullptr, 30000);
        rig.timer->advance(c.timeoutMs);
        ASSERT_EQ(replies.list.size(), 1u);
        // A handler of the timed-out command that queues more is held too.
        rig.chat->queueCommand("AT+CGSN", replies.handler("AT+CGSN"), nullptr, 30000);
        rig.timer->advance(c.waitMs - 1);
        EXPECT_EQ(rig.channel.writes().size(), 1u);
        rig.timer->advance(1);
        EXPECT_EQ(rig.chat->lateAnswersAwaited(), 0u);
        EXPECT_EQ(rig.channel.written(), "AT+CGMI\r\nAT+CMEE?\r\n");
        rig.channel.feed("+CMEE: 1\r\nOK\r\n");
        EXPECT_EQ(rig.channel.written(), "AT+CGMI\r\nAT+CMEE?\r\nAT+CGMM\r\n");
        rig.channel.feed("Qel8810\r\nOK\r\n");
        EXPECT_EQ(lastWrite(rig.channel), "AT+CGSN\r\n");
        rig.channel.feed("351234567890125\r\nOK\r\n");
        ASSERT_EQ(replies.list.size(), 3u);
        EXPECT_EQ(replies.list[1].response, "Qel8810");
        EXPECT_EQ(replies.list[2].response, "351234567890125");
    }
}

// Late lines restart the wait like reply lines restart a command's countdown, but a
// card that keeps sending lines without a final result holds the queue no longer
// than the command's own time-out after it timed out.
TEST(AtChatLateAnswer, LateLinesExtendTheWaitUpToABound)
{
    EngineRig rig;
    Replies replies;
    rig.chat->queueCommand("AT+CPBR=1,250", replies.handler("AT+CPBR=1,250"), nullptr, 30000);
    rig.chat->queueCommand("AT+CGMM", replies.handler("AT+CGMM"), nullptr, 30000);
    rig.timer->advance(30000);
    ASSERT_EQ(replies.list.size(), 1u);
    for (int i = 1; i <= 7; ++i) {
        rig.timer->advance(4000);
        rig.channel.feed("+CPBR: " + std::to_string(i) + ",\"10086\",129,\"A\"\r\n");
        EXPECT_EQ(rig.channel.writes().size(), 1u) << i;
    }
    // 28 s after the time-out; the last line would keep it to 33 s, the bound ends it at 30.
    EXPECT_EQ(rig.timer->remainingMs(), 2000);
    rig.timer->advance(2000);
    EXPECT_EQ(lastWrite(rig.channel), "AT+CMEE?\r\n");
    // The rest of the listing still comes before the probe's answer: dropped with it.
    rig.channel.feed("+CPBR: 8,\"10086\",129,\"A\"\r\n\r\nOK\r\n\r\n+CMEE: 1\r\n\r\nOK\r\n");
    EXPECT_EQ(lastWrite(rig.channel), "AT+CGMM\r\n");
    rig.channel.feed("Qel8810\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 2u);
    EXPECT_EQ(replies.list[1].response, "Qel8810");
}

// The power-off still goes out at once during the wait, and answers are matched in
// write order: the late answer first, then the power-off's, then the queued command's.
TEST(AtChatLateAnswer, OutOfTurnCommandDuringTheWaitKeepsWriteOrder)
{
    EngineRig rig;
    Replies replies;
    rig.chat->queueCommand("AT+COPS?", replies.handler("AT+COPS?"), nullptr, 1000);
    rig.chat->queueCommand("AT+CGMI", replies.handler("AT+CGMI"), nullptr, 30000);
    rig.timer->advance(1000);
    rig.chat->queueCommand("AT+CFUN=0,0", replies.handler("AT+CFUN=0,0"), nullptr, 3000);
    EXPECT_EQ(rig.channel.written(), "AT+COPS?\r\nAT+CFUN=0,0\r\n");
    rig.channel.feed("+COPS: 0,0,\"Halcyra\",2\r\nOK\r\n");
    EXPECT_EQ(rig.channel.written(), "AT+COPS?\r\nAT+CFUN=0,0\r\nAT+CGMI\r\n");
    ASSERT_EQ(replies.list.size(), 1u);
    rig.channel.feed("OK\r\nTOLVEX\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 3u);
    EXPECT_EQ(replies.list[1].command, "AT+CFUN=0,0");
    EXPECT_TRUE(replies.list[1].ok);
    EXPECT_EQ(replies.list[2].command, "AT+CGMI");
    EXPECT_EQ(replies.list[2].response, "TOLVEX");
}

// A timed-out dial's late call-progress word ends the wait; it is neither the next
// command's result nor a call-progress report.
TEST(AtChatLateAnswer, LateCallProgressWordOfATimedOutDial)
{
    EngineRig rig;
    Replies replies;
    std::vector<std::string> progress;
    rig.chat->connectCallProgress([&](const std::string& l) { progress.push_back(l); });
    rig.chat->queueCommand("ATD*99#", replies.handler("ATD*99#"), nullptr, 1000);
    rig.chat->queueCommand("AT+CGMI", replies.handler("AT+CGMI"), nullptr, 30000);
    rig.timer->advance(1000);
    rig.channel.feed("NO CARRIER\r\n");
    EXPECT_TRUE(progress.empty());
    EXPECT_EQ(lastWrite(rig.channel), "AT+CGMI\r\n");
    rig.channel.feed("TOLVEX\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 2u);
    EXPECT_TRUE(replies.list[1].ok);
}

// The "> " prompt of a PDU command that already timed out is cancelled with ESC: its
// caller was told it failed, so the message must not be sent.
TEST(AtChatLateAnswer, LatePromptIsCancelledNotAnsweredWithThePdu)
{
    EngineRig rig;
    Replies replies;
    rig.chat->queuePduCommand("AT+CMGS=23", "0011000B916831", replies.handler("AT+CMGS=23"), nullptr, 1000);
    rig.chat->queueCommand("AT+CGMI", replies.handler("AT+CGMI"), nullptr, 30000);
    rig.timer->advance(1000);
    rig.channel.feed("\r\n> ");
    EXPECT_EQ(lastWrite(rig.channel), "\x1b");
    EXPECT_EQ(rig.channel.written().find("0011000B916831"), std::string::npos);
    rig.channel.feed("\r\nOK\r\n");
    EXPECT_EQ(lastWrite(rig.channel), "AT+CGMI\r\n");
    rig.channel.feed("TOLVEX\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 2u);
    EXPECT_EQ(replies.list[1].response, "TOLVEX");
}

// Nothing is waited for when the card never got the command: a failed write, or a
// time-out of 0 ms.
TEST(AtChatLateAnswer, NoWaitForCommandsTheCardNeverGot)
{
    for (int variant = 0; variant < 2; ++variant) {
        SCOPED_TRACE(variant);
        EngineRig rig;
        Replies replies;
        if (variant == 0) rig.channel.m_failWrites = 1;
        rig.chat->queueCommand("AT+CGMI", replies.handler("AT+CGMI"), nullptr, variant == 0 ? 30000 : 0);
        rig.chat->queueCommand("AT+CGMM", replies.handler("AT+CGMM"), nullptr, 30000);
        rig.timer->advance(0);
        ASSERT_EQ(replies.list.size(), 1u);
        EXPECT_EQ(rig.chat->lateAnswersAwaited(), 0u);
        EXPECT_EQ(lastWrite(rig.channel), "AT+CGMM\r\n");
    }
}

// The late answer comes after the wait, once the probe went out: it is dropped with
// every line before the probe's information line, and the next command gets only its
// own answer, however the card's bytes are cut.
TEST(AtChatLateAnswer, AnswerAfterTheWaitNeverCompletesTheNextCommand)
{
    const struct {
        const char* name;
        const char* command;  // times out after 1000 ms
        const char* probe;    // written after the wait
        std::string card;     // what the card sends then, the probe's answer last
        std::vector<std::string> reports;
    } cases[] = {
        {"lines and final", "AT+CGMI", "AT+CMEE?", "\r\nTOLVEX\r\n\r\nOK\r\n\r\n+CMEE: 1\r\n\r\nOK\r\n", {}},
        {"error", "AT+CPIN?", "AT+CMEE?", "\r\n+CME ERROR: 10\r\n\r\n+CMEE: 1\r\n\r\nOK\r\n", {}},
        {"echo on", "AT+CGMI", "AT+CMEE?", "AT+CGMI\r\r\nTOLVEX\r\nOK\r\nAT+CMEE?\r\r\n+CMEE: 2\r\nOK\r\n", {}},
        {"never answered", "AT+CGMI", "AT+CMEE?", "\r\n+CMEE: 1\r\n\r\nOK\r\n", {}},
        // Reports still reach their receiver on the way.
        {"report in between", "AT+CGMI", "AT+CMEE?", "+CREG: 1\r\nTOLVEX\r\nOK\r\n+CMEE: 1\r\nOK\r\n", {"+CREG: 1"}},
        // The timed-out command's answer would look like the probe's: another probe.
        {"own item", "AT+CMEE?", "AT+CSCS?", "+CMEE: 1\r\nOK\r\n+CSCS: \"IRA\"\r\nOK\r\n", {}},
        {"compound", "AT+CMEE=1;+CSCS?", "AT+CFUN?", "+CSCS: \"UCS2\"\r\nOK\r\n+CFUN: 1\r\nOK\r\n", {}},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t(1), std::size_t(5), c.card.size()}) {
            SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
            EngineRig rig;
            std::vector<std::string> reports;
            rig.chat->registerNotification(
                "+CREG:", [&](const std::string& l) { reports.push_back(l); }, true);
            Replies replies;
            rig.chat->queueCommand(c.command, replies.handler(c.command), nullptr, 1000);
            rig.chat->queueCommand("AT+CGMM", replies.handler("AT+CGMM"), nullptr, 30000);
            rig.timer->advance(1000);
            rig.timer->advance(1000);
            EXPECT_EQ(lastWrite(rig.channel), std::string(c.probe) + "\r\n");
            for (std::size_t pos = 0; pos < c.card.size(); pos += chunk) {
                EXPECT_NE(lastWrite(rig.channel), "AT+CGMM\r\n") << pos;
                rig.channel.feed(c.card.substr(pos, chunk));
            }
            EXPECT_EQ(lastWrite(rig.channel), "AT+CGMM\r\n");
            rig.channel.feed("\r\nQel8810\r\n\r\nOK\r\n");
            ASSERT_EQ(replies.list.size(), 2u);
            EXPECT_EQ(replies.list[1].command, "AT+CGMM");
            EXPECT_TRUE(replies.list[1].ok);
            EXPECT_EQ(replies.list[1].response, "Qel8810");
            EXPECT_EQ(reports, c.reports);
            EXPECT_EQ(rig.chat->queueLength(), 0u);
        }
    }
}

// A probe that gets no information line in time (unanswered, or answered "ERROR" by
// a card without the command) is followed by one other probe; then the queue goes on.
// Nothing is written again and again to a card that answers nothing.
TEST(AtChatLateAnswer, UnansweredProbeIsFollowedByOneOtherThenTheQueueGoesOn)
{
    {
        SCOPED_TRACE("second probe answered");
        EngineRig rig;
        Replies replies;
        rig.chat->queueCommand("AT+CGMI", replies.handler("AT+CGMI"), nullptr, 1000);
        rig.chat->queueCommand("AT+CGMM", replies.handler("AT+CGMM"), nullptr, 30000);
        rig.timer->advance(2000);
        EXPECT_EQ(lastWrite(rig.channel), "AT+CMEE?\r\n");
        rig.channel.feed("ERROR\r\n");  // no +CMEE on this card: dropped like a late answer
        rig.timer->advance(1000);
        EXPECT_EQ(lastWrite(rig.channel), "AT+CSCS?\r\n");
        // The first probe's late answer, if it comes, is older than the second's.
        rig.channel.feed("+CMEE: 1\r\nOK\r\n+CSCS: \"IRA\"\r\nOK\r\n");
        EXPECT_EQ(lastWrite(rig.channel), "AT+CGMM\r\n");
        rig.channel.feed("Qel8810\r\nOK\r\n");
        ASSERT_EQ(replies.list.size(), 2u);
        EXPECT_EQ(replies.list[1].response, "Qel8810");
    }
    {
        SCOPED_TRACE("silent card");
        EngineRig rig;
        Replies replies;
        rig.chat->queueCommand("AT+CGMI", replies.handler("AT+CGMI"), nullptr, 1000);
        rig.chat->queueCommand("AT+CGMM", replies.handler("AT+CGMM"), nullptr, 1000);
        rig.timer->advance(4000);
        EXPECT_EQ(rig.channel.written(), "AT+CGMI\r\nAT+CMEE?\r\nAT+CSCS?\r\nAT+CGMM\r\n");
        ASSERT_EQ(replies.list.size(), 1u);
        rig.timer->advance(1000);
        ASSERT_EQ(replies.list.size(), 2u);
        EXPECT_EQ(replies.list[1].code, AtResult::ResultTimeout);
        // The next episode probes again, as boundedly; then the line is idle.
        rig.timer->advance(3000);
        EXPECT_EQ(rig.channel.writes().size(), 6u);
        EXPECT_FALSE(rig.timer->isActive());
        EXPECT_EQ(rig.chat->queueLength(), 0u);
        // Commands queued meanwhile go out at once and get their answers.
        rig.chat->queueCommand("AT+CGSN", replies.handler("AT+CGSN"), nullptr, 30000);
        EXPECT_EQ(lastWrite(rig.channel), "AT+CGSN\r\n");
    }
}

// A PDU command's prompt that the probe meets is cancelled, never answered with a PDU
// or left waiting (the card would take the probe for the message text).
TEST(AtChatLateAnswer, PromptMetByTheProbeIsCancelled)
{
    EngineRig rig;
    Replies replies;
    rig.chat->queuePduCommand("AT+CMGS=23", "0011000B916831", replies.handler("AT+CMGS=23"), nullptr, 1000);
    rig.chat->queueCommand("AT+CGMI", replies.handler("AT+CGMI"), nullptr, 30000);
    rig.timer->advance(2000);
    EXPECT_EQ(lastWrite(rig.channel), "AT+CMEE?\r\n");
    rig.channel.feed("\r\n> ");
    EXPECT_EQ(lastWrite(rig.channel), "\x1b");
    EXPECT_EQ(rig.channel.written().find("0011000B916831"), std::string::npos);
    rig.channel.feed("\r\n+CMS ERROR: 304\r\n");
    rig.timer->advance(1000);  // the probe went into the message text: the second one answers
    EXPECT_EQ(lastWrite(rig.channel), "AT+CSCS?\r\n");
    rig.channel.feed("+CSCS: \"IRA\"\r\nOK\r\n");
    EXPECT_EQ(lastWrite(rig.channel), "AT+CGMI\r\n");
    rig.channel.feed("TOLVEX\r\nOK\r\n");
    ASSERT_EQ(replies.list.size(), 2u);
    EXPECT_EQ(replies.list[1].response, "TOLVEX");
}

// The wait is a setting ([Device] LateAnswerWaitMs), kept within a sane range.
TEST(AtChatLateAnswer, WaitIsASettingWithinARange)
{
    const struct {
        int set, got;
    } cases[] = {
        {2000, 2000},
        {0, AtChat::kMinLateAnswerWaitMs},
        {-5, AtChat::kMinLateAnswerWaitMs},
        {AtChat::kMaxLateAnswerWaitMs + 1, AtChat::kMaxLateAnswerWaitMs},
        {60000, 60000},
    };
    for (const auto& c : cases) EXPECT_EQ(AtChat::clampLateAnswerWaitMs(c.set), c.got) << c.set;

    AtChat::setDefaultLateAnswerWaitMs(2000);
    EngineRig rig;  // made after the default changed
    AtChat::setDefaultLateAnswerWaitMs(AtChat::kLateAnswerWaitMs);
    EXPECT_EQ(rig.chat->lateAnswerWaitMs(), 2000);
    Replies replies;
    rig.chat->queueCommand("AT+COPS=?", replies.handler("AT+COPS=?"), nullptr, 120000);
    rig.chat->queueCommand("AT+CGMM", replies.handler("AT+CGMM"), nullptr, 30000);
    rig.timer->advance(120000);
    EXPECT_EQ(rig.timer->remainingMs(), 2000);
    rig.timer->advance(2000);
    EXPECT_EQ(lastWrite(rig.channel), "AT+CMEE?\r\n");
    EXPECT_EQ(rig.timer->remainingMs(), 2000);  // the probe waits as long

    EngineRig other;
    EXPECT_EQ(other.chat->lateAnswerWaitMs(), AtChat::kLateAnswerWaitMs);
    other.chat->setLateAnswerWaitMs(999999);
    EXPECT_EQ(other.chat->lateAnswerWaitMs(), AtChat::kMaxLateAnswerWaitMs);
}

}  // namespace
