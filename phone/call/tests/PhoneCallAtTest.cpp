// Calls of the AT line over scripted ports: dialling and its normalisation,
// hold/join/transfer replies, tone fallback, data calls, ringing, hang-up.
#include "PhoneCallAt.h"
#include "PhoneCallText.h"
#include "PhoneTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

class CallPort : public FakeAtPort {
public:
    // Counts cancelled dials, so the hang-up test can check that hanging up a dialling call
    // cancels the dial.
    void cancelDial() override { ++cancels; }
    int cancels = 0;
};

struct Calls {
    std::shared_ptr<CallPort> primary = std::make_shared<CallPort>();
    std::shared_ptr<FakeAtPort> aux;
    PhoneLineAt* at = nullptr;
    std::unique_ptr<PhoneLine> line;

    explicit Calls(bool withAux = false)
    {
        auto set = std::make_unique<FakeChannelSet>();
        set->ports["primary"] = primary;
        if (withAux) {
            aux = std::make_shared<FakeAtPort>();
            set->ports["aux"] = aux;
        }
        PhoneLineTimings timings = FakeLine::fastTimings();
        // One-millisecond answer polls keep the tests that wait for a far-end answer fast.
        timings.answerPollMs = 1;
        at = new PhoneLineAt(nullptr, "", std::move(set), timings);
        line = std::make_unique<PhoneLine>(at);
        // The command the line sent on start is answered with one line, and the record is cleared,
        // so each test sees only its own commands.
        primary->answer({"Maker"});
        primary->clearSent();
        // The tone form is process-wide, and the fallback test raises it.
        PhoneCallAt::resetToneFormat();
    }
    ~Calls() { line.reset(); }
    // A call brought to Active by a dial that the card accepts.
    PhoneCall activeCall(const std::string& number)
    {
        // Any call that was Active before this dial ends up Held.
        PhoneCall c = line->createCall(0);
        c.dial(number);
        primary->answer();
        primary->clearSent();
        return c;
    }
};

TEST(DialString, Normalisation)
{
    // Worked cases: in "12\r\n;ATH0...", 'A' and '0' stay while T, H, controls, quotes and ";" go,
    // leaving "12A0"; "p" and "x" become ",".
    const std::pair<std::string, std::string> cases[] = {
        {"+86 (10) 1234-5678", "+861012345678"},
        {"12p34P5x6X7", "12,34,5,6,7"},
        {"1w2W3", "1W2W3"},
        {"*#06#", "*#06#"},
        {"abcdABCDef", "ABCDABCD"},
        {"!@,", "!@,"},
        {"12\r\n;ATH0\"\x1A\x1B'", "12A0"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(phone::normaliseDialString(in), out) << in;
    // The literal is split before "5", so the hex escape ends at "\x1A" instead of taking in the
    // 5.
    EXPECT_EQ(phone::stripDialString("12 34;\r\"'\x1A"
                                     "5"),
              "12 345");
    EXPECT_EQ(phone::normaliseTones("1a,2#;\"\r*"), "1A2#*");
}

void PrintTo(const phone::NumberParts& p, std::ostream* os)
{
    *os << "{" << p.country << "|" << p.area << "|" << p.local << "}";
}

TEST(NumberHelpers, KeypadSplitAndCompare)
{
    // Letters by the keypad table; p, w and x (pause and wait) stay in lower case.
    const std::pair<std::string, std::string> keypad[] = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "22233344455566677778889999"},
        {"1-800-FLOWERS", "1-800-3569377"},
        {"10086p1w2x3", "10086p1w2x3"},
        {"10086P1W2X3", "10086719293"},
        {"abc+*#", "222+*#"},
    };
    for (const auto& [in, out] : keypad) EXPECT_EQ(phone::keypadDigits(in), out) << in;

    // "+7" is a one-digit country with no known plan, so it has no area; "+852" and "+886" take
    // three digits; "+" alone splits into nothing.
    const std::pair<std::string, phone::NumberParts> split[] = {
        {"+86 10 1234 5678", {"86", "10", "12345678"}},
        {"+86-21-87654321", {"86", "21", "87654321"}},
        {"+86 755 1234567", {"86", "755", "1234567"}},
        {"008613800138000", {"86", "", "13800138000"}},
        {"+1 (212) 555-0100", {"1", "212", "5550100"}},
        {"+7 495 1234567", {"7", "", "4951234567"}},
        {"+44 20 7946 0018", {"44", "", "2079460018"}},
        {"+852 2123 4567", {"852", "", "21234567"}},
        {"+886 2 2345 6789", {"886", "", "223456789"}},
        {"13800138000", {"", "", "13800138000"}},
        {"+", {"", "", ""}},
    };
    for (const auto& [in, parts] : split) EXPECT_EQ(phone::splitNumber(in), parts) << in;

    struct Same {
        std::string a, b;
        bool same;
    };
    // National "13800138000" equals "+86 138-0013-8000" once "86" is cut off. "10086" against
    // "+10086" fails because "1" is taken as the country code.
    const Same same[] = {
        {"+8613800138000", "008613800138000", true},
        {"+86 138-0013-8000", "13800138000", true},
        {"010 1234 5678", "+86 10 12345678", true},
        {"+8613800138000", "+8513800138000", false},
        {"13800138000", "13800138001", false},
        {"10086", "10086", true},
        {"10086", "+10086", false},
        {"", "", true},
        {"", "1", false},
    };
    for (const Same& c : same) EXPECT_EQ(phone::sameNumber(c.a, c.b), c.same) << c.a << " / " << c.b;
}

struct DialCase {
    const char* what;
    int type;
    std::string number;
    bool hide;
    std::string command;  // on primary
    bool simple;
    std::string tones;
    // The state expected right after dial, before any reply.
    int state;  // right after dial
};

class Dialling : public ::testing::TestWithParam<DialCase> {};

TEST_P(Dialling, QueuesTheCommandAndSetsTheState)
{
    const DialCase& c = GetParam();
    Calls f;
    PhoneCall call = f.line->createCall(c.type);
    std::vector<int> states;
    call.connectStateChanged([&](const PhoneCall& x) { states.push_back(x.state()); });
    call.dial(c.number, c.hide);
    ASSERT_EQ(f.primary->sent().size(), 1u) << c.what;
    EXPECT_EQ(f.primary->sent()[0].command, c.command) << c.what;
    EXPECT_EQ(f.primary->sent()[0].simple, c.simple) << c.what;
    EXPECT_EQ(call.pendingTones(), c.tones) << c.what;
    EXPECT_EQ(call.state(), c.state) << c.what;
    EXPECT_EQ(call.dialledText(), c.number) << c.what;
    EXPECT_TRUE(call.dialledHere());
    // Each case expects two emissions: one from the back end's setStateAndApply and one from the
    // handle's own applyState. For the service code both report ServiceCode.
    EXPECT_EQ(states, std::vector<int>(2, c.state)) << c.what;  // the back end's and the handle's
}

// In the injection case, "112;+CFUN=0\r" keeps only '1', '1', '2', '+', 'C' and '0', giving
// "ATD112+C0;". Type 4 keeps the space but drops ";", "\r" and the quote.
INSTANTIATE_TEST_SUITE_P(
    Cases, Dialling,
    ::testing::Values(
        DialCase{"pause splits off tones", 0, "12345,67", false, "ATD12345;", false, "67", PhoneCall::Dialing},
        DialCase{"caller id hidden", 0, "12345,67", true, "ATD12345i;", false, "67", PhoneCall::Dialing},
        DialCase{"service code", 0, "*#06#", false, "ATD*#06#", true, "", PhoneCall::ServiceCode},
        DialCase{"separators dropped", 0, "138 0013-8000", false, "ATD13800138000;", false, "", PhoneCall::Dialing},
        DialCase{"p and w", 0, "12p34w5", false, "ATD12;", false, "34W5", PhoneCall::Dialing},
        DialCase{"command injection stripped", 0, "112;+CFUN=0\r", false, "ATD112+C0;", false, "", PhoneCall::Dialing},
        DialCase{"type 4 unnormalised but safe", 4, "12 34;\r\"", false, "ATD12 34;", false, "", PhoneCall::Dialing}));

TEST(PhoneCallAt, DialReplyEndsOrConnects)
{
    Calls f;
    PhoneCall ok = f.line->createCall(0);
    ok.dial("10086");
    f.primary->answer();
    EXPECT_EQ(ok.state(), PhoneCall::Active);
    EXPECT_TRUE(ok.connected());

    PhoneCall bad = f.line->createCall(0);
    bad.dial("10010");
    // Dialling the second call put the connected first call on hold before any reply.
    EXPECT_EQ(ok.state(), PhoneCall::Held);  // dialling holds the active call
    f.primary->answer({}, "NO CARRIER");
    EXPECT_EQ(bad.state(), PhoneCall::EndedLocally);
    // The refused call has a start stamp from Dialing, but no end stamp because it never
    // connected.
    EXPECT_FALSE(bad.startTime().is_not_a_date_time());
    EXPECT_TRUE(bad.endTime().is_not_a_date_time());
}

// Waits (bounded) until the port has exactly these commands outstanding.
bool outstandingBecomes(FakeAtPort& port, const std::vector<std::string>& commands)
{
    // Answer polling runs on another thread, so the check is repeated for up to about four seconds
    // (2000 tries, 2 ms apart).
    for (int i = 0; i < 2000; ++i) {
        if (port.outstanding() == commands) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

std::vector<std::string> toneCommands(FakeAtPort& port)
{
    std::vector<std::string> out;
    for (const std::string& c : port.commands())
        if (c.rfind("AT+VTS", 0) == 0) out.push_back(c);
    return out;
}

// The tones of a dial string go once the far end has answered: the card
// accepts "ATD...;" while the call is still being set up, and lists it as
// dialling (2) or alerting (3) in "+CLCC:" until it is answered (0).
TEST(PhoneCallAt, DialStringTonesWaitForTheAnswer)
{
    struct Case {
        const char* what;
        std::string dialled;
        std::vector<std::vector<std::string>> clcc;  // answers to the polls, the last one final
        std::string lastFinal;
        std::vector<std::string> tones;
    };
    const std::vector<Case> cases = {
        {"answered after alerting",
         "10086,1,2",
         {{"+CLCC: 1,0,2,0,0,\"10086\",129"}, {"+CLCC: 1,0,3,0,0,\"10086\",129"}, {"+CLCC: 1,0,0,0,0,\"10086\",129"}},
         "OK",
         {"AT+VTS=1,2"}},
        {"pauses and waits in the tones", "10086,,1p2w3", {{"+CLCC: 1,0,0,0,0,\"10086\",129"}}, "OK", {"AT+VTS=1,2,3"}},
        {"another call held, this one answered",
         "10010,9",
         {{"+CLCC: 1,0,1,0,0,\"111\",129", "+CLCC: 2,0,3,0,0,\"10010\",129"},
          {"+CLCC: 1,0,1,0,0,\"111\",129", "+CLCC: 2,0,0,0,0,\"10010\",129"}},
         "OK",
         {"AT+VTS=9"}},
        {"card without +CLCC", "10086,5", {{}}, "ERROR", {"AT+VTS=5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Calls f;
        PhoneCall call = f.line->createCall(0);
        call.dial(c.dialled);
        f.primary->answer();  // ATD...; accepted
        EXPECT_EQ(call.state(), PhoneCall::Active);
        for (std::size_t i = 0; i < c.clcc.size(); ++i) {
            ASSERT_TRUE(outstandingBecomes(*f.primary, {"AT+CLCC"})) << i;
            // No tone may go out while the answer to a poll is still outstanding.
            EXPECT_TRUE(toneCommands(*f.primary).empty()) << i;
            f.primary->answer(c.clcc[i], i + 1 == c.clcc.size() ? c.lastFinal : "OK");
        }
        EXPECT_EQ(toneCommands(*f.primary), c.tones);
        EXPECT_EQ(call.pendingTones(), "");
    }
}

TEST(PhoneCallAt, TonesWhileWaitingGoWithTheDialString)
{
    Calls f;
    PhoneCall call = f.line->createCall(0);
    call.dial("10086,1");
    f.primary->answer();
    ASSERT_TRUE(outstandingBecomes(*f.primary, {"AT+CLCC"}));
    // "#" joins the pending "1" while the answer is awaited, and both go together in one command.
    call.tone("#");
    EXPECT_TRUE(toneCommands(*f.primary).empty());
    f.primary->answer({"+CLCC: 1,0,0,0,0,\"10086\",129"});
    EXPECT_EQ(toneCommands(*f.primary), std::vector<std::string>{"AT+VTS=1,#"});
    // Later tones go at once.
    call.tone("7");
    EXPECT_EQ(toneCommands(*f.primary), (std::vector<std::string>{"AT+VTS=1,#", "AT+VTS=7"}));
}

TEST(PhoneCallAt, TonesOfACallThatEndsBeforeTheAnswerAreDropped)
{
    Calls f;
    PhoneCall call = f.line->createCall(0);
    call.dial("10086,1,2");
    f.primary->answer();
    ASSERT_TRUE(outstandingBecomes(*f.primary, {"AT+CLCC"}));
    // The call ends remotely while a poll is outstanding, and its pending tones are cleared then.
    // The late poll reply below must send nothing and start no new poll.
    f.primary->callProgressLine("NO ANSWER");
    EXPECT_EQ(call.state(), PhoneCall::EndedRemotely);
    f.primary->answer({"+CLCC: 1,0,3,0,0,\"10086\",129"});
    // Gives the polling thread time to queue anything it still would.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(f.primary->outstanding().empty());
    EXPECT_TRUE(toneCommands(*f.primary).empty());
    EXPECT_EQ(call.pendingTones(), "");
}

TEST(PhoneCallAt, ToneFormatFallsBackAndStays)
{
    Calls f;
    PhoneCall c = f.activeCall("10086");
    // "1,2" is reduced to "12", and each refusal resends these tones in the next form.
    c.tone("1,2");
    EXPECT_EQ(f.primary->outstanding(), std::vector<std::string>{"AT+VTS=1,2"});
    f.primary->answer({}, "ERROR");
    EXPECT_EQ(f.primary->outstanding(), std::vector<std::string>{"AT+VTS=\"1,2\""});
    f.primary->answer({}, "ERROR");
    EXPECT_EQ(f.primary->outstanding(), std::vector<std::string>{"AT+VTS=1;+VTS=2"});
    f.primary->answer({}, "ERROR");
    EXPECT_TRUE(f.primary->outstanding().empty());  // no fourth try
    // Later tones start in the last form reached, not in form 0.
    c.tone("9#");
    EXPECT_EQ(f.primary->outstanding(), std::vector<std::string>{"AT+VTS=9;+VTS=#"});
}

struct HoldCase {
    const char* what;
    void (*op)(PhoneCall&);
    std::string command;
    bool ok;
    int activeAfter, heldAfter;  // states of the active call and the held one
    int failed;                  // requestFailed value or -1
};

class HoldReplies : public ::testing::TestWithParam<HoldCase> {};

TEST_P(HoldReplies, ChangeTheStates)
{
    const HoldCase& c = GetParam();
    Calls f;
    PhoneCall held = f.activeCall("111");
    // The names give the roles before the operation: "held" is the first call, "active" the
    // second.
    PhoneCall active = f.activeCall("222");  // dialling put the first on hold
    ASSERT_EQ(held.state(), PhoneCall::Held);
    int failed = -1;
    active.connectRequestFailed([&](const PhoneCall&, PhoneCall::Request r) { failed = r; });
    c.op(active);
    EXPECT_EQ(f.primary->outstanding(), std::vector<std::string>{c.command}) << c.what;
    // A refusal must leave both states as they were and report HoldRequest or JoinRequest on the
    // call that asked.
    f.primary->answer({}, c.ok ? "OK" : "+CME ERROR: 3");
    EXPECT_EQ(active.state(), c.activeAfter) << c.what;
    EXPECT_EQ(held.state(), c.heldAfter) << c.what;
    EXPECT_EQ(failed, c.failed) << c.what;
}

// Transfer ends both calls. Join makes the held one Active. A successful hold swaps the two,
// because holdReply takes up the held call.
INSTANTIATE_TEST_SUITE_P(Cases, HoldReplies,
                         ::testing::Values(HoldCase{"hold swaps", [](PhoneCall& c) { c.hold(); }, "AT+CHLD=2", true,
                                                    PhoneCall::Held, PhoneCall::Active, -1},
                                           HoldCase{"hold refused", [](PhoneCall& c) { c.hold(); }, "AT+CHLD=2", false,
                                                    PhoneCall::Active, PhoneCall::Held, PhoneCall::HoldRequest},
                                           HoldCase{"join", [](PhoneCall& c) { c.join(false); }, "AT+CHLD=3", true,
                                                    PhoneCall::Active, PhoneCall::Active, -1},
                                           HoldCase{"join refused", [](PhoneCall& c) { c.join(false); }, "AT+CHLD=3",
                                                    false, PhoneCall::Active, PhoneCall::Held, PhoneCall::JoinRequest},
                                           HoldCase{"transfer", [](PhoneCall& c) { c.join(true); }, "AT+CHLD=4", true,
                                                    PhoneCall::EndedLocally, PhoneCall::EndedLocally, -1},
                                           HoldCase{"transfer refused", [](PhoneCall& c) { c.join(true); }, "AT+CHLD=4",
                                                    false, PhoneCall::Active, PhoneCall::Held,
                                                    PhoneCall::JoinRequest}));

TEST(PhoneCallAt, SwapAndActivate)
{
    Calls f;
    PhoneCall held = f.activeCall("111");
    PhoneCall active = f.activeCall("222");
    // A swap sends a plain "AT+CHLD=2" at once, without waiting for a reply.
    active.activate(true);
    EXPECT_EQ(f.primary->commands(), std::vector<std::string>{"AT+CHLD=2"});
    EXPECT_EQ(held.state(), PhoneCall::Active);
    EXPECT_EQ(active.state(), PhoneCall::Held);
    f.primary->clearSent();
    // With another call connected, activating picks this call by its id.
    active.activate(false);
    EXPECT_EQ(f.primary->commands(), std::vector<std::string>{"AT+CHLD=2" + std::to_string(active.callId())});
    EXPECT_EQ(active.state(), PhoneCall::Active);
    EXPECT_EQ(held.state(), PhoneCall::Held);
}

TEST(PhoneCallAt, HangUpByState)
{
    Calls f;
    PhoneCall dialling = f.line->createCall(0);
    dialling.dial("123");
    f.primary->clearSent();
    // Hanging up a dialling call cancels the dial and releases it by id.
    dialling.hangup(false);
    EXPECT_EQ(f.primary->cancels, 1);
    EXPECT_EQ(f.primary->commands(), std::vector<std::string>{"AT+CHLD=1" + std::to_string(dialling.callId())});
    EXPECT_EQ(dialling.state(), PhoneCall::EndedLocally);
    // The reply to the cancelled dial changes nothing, because dialReply only acts on a Dialing
    // call.
    f.primary->answer({}, "NO CARRIER");  // the cancelled dial
    EXPECT_EQ(dialling.state(), PhoneCall::EndedLocally);

    PhoneCall held = f.activeCall("111");
    PhoneCall active = f.activeCall("222");
    active.hangup(true);
    EXPECT_EQ(f.primary->commands(), std::vector<std::string>{"AT+CHLD=1"});
    EXPECT_EQ(active.state(), PhoneCall::EndedLocally);
    // hangup(true) ends the Active call and takes up the held one through resumeCall.
    EXPECT_EQ(held.state(), PhoneCall::Active);  // taken up again
    f.primary->clearSent();
    held.hangup(false);
    EXPECT_EQ(f.primary->commands(), std::vector<std::string>{"AT+CHLD=1" + std::to_string(held.callId())});
    // Every call here has ended, and each ended call was unlisted.
    EXPECT_TRUE(f.at->calls().empty());
}

TEST(PhoneCallAt, IncomingAcceptedRejectedOrFailing)
{
    Calls f;
    f.at->incomingRing("13900001111", 0);
    PhoneCall ringing = f.at->ringingCall();
    ASSERT_EQ(ringing.state(), PhoneCall::Incoming);
    ringing.accept();
    EXPECT_EQ(f.primary->outstanding(), std::vector<std::string>{"ATA"});
    // The accepted call is Active before the reply arrives.
    EXPECT_EQ(ringing.state(), PhoneCall::Active);
    EXPECT_TRUE(f.at->ringingCall().isNull());
    f.primary->answer();
    EXPECT_EQ(ringing.state(), PhoneCall::Active);

    // A waiting call while one is up: AT+CHLD=2, the first goes on hold.
    f.at->incomingRing("10010", 0);
    PhoneCall waiting = f.at->ringingCall();
    waiting.accept();
    EXPECT_EQ(f.primary->outstanding(), std::vector<std::string>{"AT+CHLD=2"});
    EXPECT_EQ(ringing.state(), PhoneCall::Held);
    f.primary->answer({}, "ERROR");
    // A refused "AT+CHLD=2" turns the waiting call, already set Active, into Missed.
    EXPECT_EQ(waiting.state(), PhoneCall::Missed);

    f.primary->clearSent();
    f.at->incomingRing("10000", 0);
    PhoneCall rejected = f.at->ringingCall();
    rejected.hangup();
    EXPECT_EQ(f.primary->commands(), std::vector<std::string>{"AT+CHLD=0"});
    EXPECT_EQ(rejected.state(), PhoneCall::EndedLocally);
}

TEST(PhoneCallAt, CallEndWordsEndOnlyActiveCalls)
{
    Calls f;
    PhoneCall active = f.activeCall("111");
    PhoneCall dialling = f.line->createCall(0);
    dialling.dial("222");
    ASSERT_EQ(active.state(), PhoneCall::Held);
    // Here "active" is Active and "dialling" is still Dialing, since activate only moves Active
    // calls to Held.
    active.activate(false);  // both: one Active, one Dialing
    f.primary->callProgressLine("BUSY");
    EXPECT_EQ(dialling.state(), PhoneCall::Dialing);
    EXPECT_EQ(active.state(), PhoneCall::EndedRemotely);
}

TEST(PhoneCallAt, DataCallsUseTheAuxChannel)
{
    {
        Calls f;  // no aux channel
        PhoneCall c = f.line->createCall(3);
        // Without an aux port the data call ends before any command is sent.
        c.dial("*99#");
        EXPECT_EQ(c.state(), PhoneCall::EndedLocally);
    }
    Calls f(true);
    PhoneCall refused = f.line->createCall(3);
    refused.dial("*99#");
    EXPECT_EQ(f.aux->outstanding(), std::vector<std::string>{"AT+CBST=134,1,0"});
    f.aux->answer({}, "ERROR");
    EXPECT_EQ(refused.state(), PhoneCall::EndedLocally);
    // After a refused bearer command no "ATD" follows.
    EXPECT_TRUE(f.aux->outstanding().empty());

    PhoneCall data = f.line->createCall(3);
    data.dial("*99***1#");
    f.aux->answer();
    EXPECT_EQ(f.aux->outstanding(), std::vector<std::string>{"ATD*99***1#"});
    f.aux->answer({}, "CONNECT");
    EXPECT_EQ(data.state(), PhoneCall::Active);
    // A data call uses the aux port only, and its "ATD" carries no ";".
    EXPECT_TRUE(f.primary->commands().empty());
}

struct StateCase {
    const char* what;
    std::vector<int> path;  // states assigned in turn, each with its state-change handling
    bool connected, hasEnd, listed;
};

class StateChanges : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateChanges, StampsListAndTones)
{
    const StateCase& c = GetParam();
    Calls f;
    PhoneCall call = f.line->createCall(0);
    // The tones are added before the counter is connected, so only their drop when the call ends
    // is counted.
    call.data()->appendTones("12");
    int tonesChanged = 0;
    call.connectPendingTonesChanged([&](const PhoneCall&) { ++tonesChanged; });
    int emitted = 0;
    call.connectStateChanged([&](const PhoneCall&) { ++emitted; });
    for (int st : c.path) {
        call.data()->setState(st);
        call.data()->applyState();
    }
    EXPECT_EQ(emitted, static_cast<int>(c.path.size())) << c.what;
    EXPECT_EQ(call.connected(), c.connected) << c.what;
    EXPECT_FALSE(call.startTime().is_not_a_date_time()) << c.what;
    EXPECT_EQ(!call.endTime().is_not_a_date_time(), c.hasEnd) << c.what;
    const bool listed = !f.at->calls().empty();
    EXPECT_EQ(listed, c.listed) << c.what;
    const bool ended = call.hasEnded();
    // Ended states clear the tones and fire pendingTonesChanged exactly once; the other states
    // keep them.
    EXPECT_EQ(call.pendingTones().empty(), ended) << c.what;  // an ended call drops its tones
    EXPECT_EQ(tonesChanged, ended ? 1 : 0) << c.what;
}

// In "never connected" the Dialing start stamp is replaced when the call ends, and no end stamp is
// set.
INSTANTIATE_TEST_SUITE_P(
    Cases, StateChanges,
    ::testing::Values(
        StateCase{"dialling", {PhoneCall::Dialing}, false, false, true},
        StateCase{"connected", {PhoneCall::Dialing, PhoneCall::Active}, true, false, true},
        StateCase{"held counts as connected", {PhoneCall::Dialing, PhoneCall::Held}, true, false, true},
        StateCase{"hung up after talking",
                  {PhoneCall::Dialing, PhoneCall::Active, PhoneCall::EndedLocally},
                  true,
                  true,
                  false},
        StateCase{
            "ended remotely", {PhoneCall::Dialing, PhoneCall::Active, PhoneCall::EndedRemotely}, true, true, false},
        StateCase{"never connected: no end time", {PhoneCall::Dialing, PhoneCall::EndedLocally}, false, false, false},
        StateCase{"missed", {PhoneCall::Incoming, PhoneCall::Missed}, false, false, false},
        StateCase{"service code", {PhoneCall::ServiceCode}, false, false, false}));

TEST(PhoneCallHandle, ReferenceCountHoldsAcrossThreads)
{
    // Static so the local struct's destructor can reach it without a capture.
    static std::atomic<int> deleted{0};
    struct Counted : PhoneCallPrivate {
        // A null line means applyState lists and unlists nothing.
        Counted() : PhoneCallPrivate(nullptr, 0) {}
        ~Counted() override { ++deleted; }
    };
    deleted = 0;
    {
        PhoneCall h(new Counted, true);
        std::vector<std::thread> threads;
        // Four threads each copy and assign the handle 20000 times. Afterwards only the outer
        // reference may remain, and nothing may have been deleted until the scope ends.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([h] {
                for (int i = 0; i < 20000; ++i) {
                    PhoneCall a(h);
                    PhoneCall b;
                    b = a;
                }
            });
        for (auto& t : threads) t.join();
        EXPECT_EQ(h.data()->refCount(), 1);
        EXPECT_EQ(deleted.load(), 0);
    }
    EXPECT_EQ(deleted.load(), 1);
}

}  // namespace
