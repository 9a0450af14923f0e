// Unsolicited reports of the AT line, ringing and call ends.

#include "PhoneTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

#include "Clock.h"

namespace {

using L = PhoneLine;

// Each case feeds one unsolicited line into a fresh line and compares the whole answer log, so an
// empty report list means the line is taken in with no answer at all. Registration and mode
// reports with no value give "0". Signal quality is the only report here whose first field is
// false, and it appends ",*" to whatever follows the prefix: "20,99" becomes "20,99,*", and an
// empty value becomes ",*".
TEST(PhoneLineAtReports, UnsolicitedLinesBecomeReports)
{
    struct Case {
        std::string line;
        std::vector<Answer> reports;
    };
    const std::vector<Case> cases = {
        {"+CREG: 1", {{true, L::NetworkRegistration, "1"}}},
        {"+CREG: 1,\"1A2B\",\"0C3D\"", {{true, L::NetworkRegistration, "1"}}},
        {"+CREG:", {{true, L::NetworkRegistration, "0"}}},
        {"+CGREG: 5", {{true, L::PacketRegistration, "5"}}},
        {"+CGREG:", {{true, L::PacketRegistration, "0"}}},
        {"+CSQ: 20,99", {{false, L::SignalQuality, "20,99,*"}}},
        {"+CSQ:", {{false, L::SignalQuality, ",*"}}},
        {"+CSSI: 1", {{true, L::SupplementaryServiceNotification, " 1"}}},  // from position 6
        {"+CSSU: 2,,\"123\"", {{true, L::SupplementaryServiceNotification, " 2,,\"123\""}}},
        {"+CUSD: 0,\"Balance 10\",15", {{true, L::UssdResponse, "0Balance 10"}}},
        {"+CUSD: 2", {{true, L::UssdResponse, "2"}}},
        {"+CCCM: \"000020\"", {{true, L::AdviceOfCharge, "000020"}}},
        {"+CCWV: 1", {{true, L::CallMeterWarning, " 1"}}},
        {"^MODE: 3", {{true, L::ModeChanged, "3"}}},
        {"^MODE:", {{true, L::ModeChanged, "0"}}},
        {"^DPBNI: 1", {{true, L::PhonebookReady, "^DPBNI: 1"}}},
        {"^DSMNI: 1", {{true, L::SmsReady, "^DSMNI: 1"}}},
        {"^DCINFO: 2,1", {{true, L::CellCapabilityIndication, "^DCINFO: 2,1"}}},
        {"+HSIND: 1", {{true, L::HsdpaIndication, "+HSIND: 1"}}},
        {"^RKPBIND: 3", {{true, L::PhonebookIndication, "^RKPBIND: 3"}}},
        {"^DEEI: 1,2,3", {}},
        {"^DACTI: 2", {}},
        {"^DUSIMU: 1", {}},
        {"+CGEV: NW DETACH", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A new FakeLine per case keeps state, such as a ringing call or earlier log entries, from
        // carrying over into the next case.
        FakeLine f;
        f.primary->unsolicited(c.line);
        EXPECT_EQ(f.log->all(), c.reports);
    }
}

// The +CIEV index is looked up in the names from the AT+CIND=? answer, counting from 1, so 1 is
// "signal", 2 "battchg" and 3 "smsfull". Index 0, an index past the list and a bare "+CIEV:" give
// no answer.
TEST(PhoneLineAtReports, IndicatorEventsUseTheNamesOfTheIndicatorList)
{
    FakeLine f;
    f.primary->script("AT+CIND=?", {{"+CIND: (\"signal\",(0-5)),(\"battchg\",(0-5)),(\"smsfull\",(0-1))"}});
    // Running the start-up list sends the scripted AT+CIND=?, which is where the indicator names
    // come from; the log is then cleared so that only the +CIEV answers are compared.
    f.at->runStartupList();
    f.log->clear();
    struct Case {
        std::string line;
        std::vector<Answer> reports;
    };
    // Worked values the line must give: signal level 3 gives "18,99,*" and level 5 gives
    // "31,99,*". Battery level 4 gives "0,80,*", level 0 gives "0,1,*", and level 7, above the
    // declared range of 0-5, gives "0,100,*".
    const std::vector<Case> cases = {
        {"+CIEV: 1,3", {{false, L::SignalQuality, "18,99,*"}}},
        {"+CIEV: 1,5", {{false, L::SignalQuality, "31,99,*"}}},
        {"+CIEV: 1,0", {{false, L::SignalQuality, "0,99,*"}}},
        {"+CIEV: 2,0", {{false, L::BatteryCharge, "0,1,*"}}},
        {"+CIEV: 2,4", {{false, L::BatteryCharge, "0,80,*"}}},
        {"+CIEV: 2,7", {{false, L::BatteryCharge, "0,100,*"}}},
        {"+CIEV: 3,1", {{true, L::SmsMemoryFull, "1"}}},
        {"+CIEV: 0,3", {}},
        {"+CIEV: 4,1", {}},
        {"+CIEV: 200,1", {}},
        {"+CIEV:", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // This FakeLine is shared by all cases, so the log is cleared before each one.
        f.log->clear();
        f.primary->unsolicited(c.line);
        EXPECT_EQ(f.log->all(), c.reports);
    }
}

// Polls pred every 2 ms on the real steady clock until it holds, returning false once ms
// milliseconds have passed. It is used where the effect of advancing the virtual clock may finish
// on another thread.
bool waitUntil(const std::function<bool()>& pred, int ms = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The VirtualClock drives the missed-ring deadline, so time moves only when the test calls
// advance. RINGs 5000 ms apart keep renewing one ringing call instead of making new ones, and the
// +CLIP between them sets that call's number.
TEST(PhoneLineAtReports, RepeatedRingsMakeOneIncomingCallThatEndsMissed)
{
    tessaly::VirtualClock clock;
    PhoneLineTimings t = FakeLine::fastTimings();
    t.clock = &clock;
    FakeLine f(true, t);
    std::vector<int> states;
    std::mutex m;
    std::condition_variable cv;
    f.primary->unsolicited("RING");
    PhoneCall call = f.at->ringingCall();
    ASSERT_FALSE(call.isNull());
    // The callback may run on another thread, so states is guarded by m, and cv wakes the test
    // while it waits.
    auto conn = call.connectStateChanged([&](const PhoneCall& c) {
        std::lock_guard<std::mutex> lock(m);
        states.push_back(c.state());
        cv.notify_all();
    });
    clock.advance(std::chrono::milliseconds(5000));
    f.primary->unsolicited("RING");
    f.primary->unsolicited("+CLIP: \"13800138000\",129");
    clock.advance(std::chrono::milliseconds(5000));
    f.primary->unsolicited("RING");
    // After three RINGs there is still the same single call, with id 1 and the number from +CLIP.
    EXPECT_EQ(f.at->ringingCall(), call);
    EXPECT_EQ(call.state(), PhoneCall::Incoming);
    EXPECT_EQ(call.number(), "13800138000");
    EXPECT_EQ(call.callId(), 1);
    EXPECT_EQ(f.at->calls().size(), 1u);

    // The deadline is 5500 ms after the last RING.
    clock.advance(std::chrono::milliseconds(5499));
    EXPECT_EQ(call.state(), PhoneCall::Incoming);
    // This final millisecond reaches the deadline. The change to Missed is awaited through cv for
    // up to 10 s rather than checked at once.
    clock.advance(std::chrono::milliseconds(1));
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !states.empty(); }));
        EXPECT_EQ(states, std::vector<int>{PhoneCall::Missed});
    }
    EXPECT_EQ(call.state(), PhoneCall::Missed);
    EXPECT_TRUE(f.at->ringingCall().isNull());
    // A missed call leaves both the ringing slot and the call list.
    EXPECT_TRUE(f.at->calls().empty());
    conn.disconnect();
}

// The +CRING text is trimmed and lower-cased before the call type is chosen. "  fax " gives 2 just
// as "FAX" does, while "VOICE" and an empty type both give 0.
TEST(PhoneLineAtReports, RingTypeChoosesTheCallType)
{
    for (const auto& [line, type] : std::vector<std::pair<std::string, int>>{
             {"+CRING: FAX", 2}, {"+CRING: VOICE", 0}, {"+CRING:  fax ", 2}, {"+CRING:", 0}}) {
        FakeLine f;
        f.primary->unsolicited(line);
        ASSERT_FALSE(f.at->ringingCall().isNull());
        EXPECT_EQ(f.at->ringingCall().callType(), type) << line;
    }
}

// +CCWA starts a ringing call that carries the quoted number, and a later +CLIP overwrites that
// number.
TEST(PhoneLineAtReports, WaitingCallRingsWithItsNumber)
{
    FakeLine f;
    f.primary->unsolicited("+CCWA: \"13900000000\",129,1");
    ASSERT_FALSE(f.at->ringingCall().isNull());
    EXPECT_EQ(f.at->ringingCall().number(), "13900000000");
    f.primary->unsolicited("+CLIP: \"1\",129");  // no effect on a number already there except replacing it
    EXPECT_EQ(f.at->ringingCall().number(), "1");
}

// +CLIP only updates a call that is already ringing. On its own it creates no call and logs no
// answer.
TEST(PhoneLineAtReports, CallerIdWithoutRingingCallChangesNothing)
{
    FakeLine f;
    f.primary->unsolicited("+CLIP: \"13800138000\",129");
    EXPECT_TRUE(f.at->ringingCall().isNull());
    EXPECT_TRUE(f.log->all().empty());
}

// answerCompleted(false) ends the ringing call as Missed and drops it from the call list, so the
// next RING makes a new call. answerCompleted(true) empties the ringing slot.
TEST(PhoneLineAtReports, FailedAnswerEndsTheRingingCallAsMissed)
{
    FakeLine f;
    f.primary->unsolicited("RING");
    PhoneCall call = f.at->ringingCall();
    f.at->answerCompleted(false);
    EXPECT_EQ(call.state(), PhoneCall::Missed);
    EXPECT_TRUE(f.at->calls().empty());
    f.primary->unsolicited("RING");
    PhoneCall second = f.at->ringingCall();
    EXPECT_NE(second, call);
    f.at->answerCompleted(true);
    EXPECT_TRUE(f.at->ringingCall().isNull());
}

// Call ids count up from 1 with each createCall, including a call that is never used (id 3). Of
// the words tried, only BUSY, NO CARRIER, NO ANSWER and NO DIALTONE end the active call, while
// CONNECT leaves it Active. The Dialing call is untouched and afterwards becomes activeCall.
TEST(PhoneLineAtReports, CallEndWordsEndOnlyActiveCalls)
{
    FakeLine f;
    PhoneCall active = f.line->createCall(0);
    EXPECT_EQ(active.callId(), 1);
    active.data()->setState(PhoneCall::Active);
    active.data()->applyState();
    PhoneCall dialing = f.line->createCall(0);
    EXPECT_EQ(dialing.callId(), 2);
    dialing.data()->setState(PhoneCall::Dialing);
    dialing.data()->applyState();
    EXPECT_EQ(f.line->createCall(0).callId(), 3);
    EXPECT_EQ(f.line->activeCall(), active);

    f.primary->callProgressLine("CONNECT 115200");
    EXPECT_EQ(active.state(), PhoneCall::Active);
    f.primary->callProgressLine("BUSY");
    EXPECT_EQ(active.state(), PhoneCall::EndedRemotely);
    EXPECT_EQ(dialing.state(), PhoneCall::Dialing);
    EXPECT_EQ(f.line->activeCall(), dialing);
    for (const char* word : {"NO CARRIER", "NO ANSWER", "NO DIALTONE"}) {
        // Each word gets a newly created Active call, so every word is checked against a call that
        // is still live.
        PhoneCall c = f.line->createCall(0);
        c.data()->setState(PhoneCall::Active);
        c.data()->applyState();
        f.primary->callProgressLine(word);
        EXPECT_EQ(c.state(), PhoneCall::EndedRemotely) << word;
    }
}

// Four threads each send 50 RINGs at once, and the line must still hold exactly one call.
// Advancing the virtual clock by 5500 ms then ends that call, and waitUntil allows for the removal
// finishing off the test thread.
TEST(PhoneLineAtReports, RingsFromSeveralThreadsKeepOneRingingCall)
{
    tessaly::VirtualClock clock;
    PhoneLineTimings t = FakeLine::fastTimings();
    t.clock = &clock;
    FakeLine f(true, t);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i) f.primary->unsolicited("RING");
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(f.at->calls().size(), 1u);
    clock.advance(std::chrono::milliseconds(5500));
    ASSERT_TRUE(waitUntil([&] { return f.at->calls().empty(); }));
}

}  // namespace
