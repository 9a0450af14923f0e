// SIM presence, PIN status, PIN/PUK entry with the counting rules, refusals.
#include "FakePhoneLine.h"

#include "UsimAssistor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

using PL = PhoneLine;

namespace {

// Binds an assistor to a fake line and records each signal as text, in order. Flags become the
// name plus "+" or "-", counted results also get the remaining attempts (for example "pin-2"), and
// texts become "name:text".
struct Bound {
    FakePhoneLine line;
    CUsimAssistor usim;
    std::vector<std::string> events;

    Bound()
    {
        usim.SetPhoneLine(line.line());
        auto flag = [this](std::string name) {
            return [this, name](bool v) { events.push_back(name + (v ? "+" : "-")); };
        };
        auto count = [this](std::string name) {
            return
                [this, name](bool ok, int left) { events.push_back(name + (ok ? "+" : "-") + std::to_string(left)); };
        };
        auto text = [this](std::string name) {
            return [this, name](std::string t) { events.push_back(name + ":" + t); };
        };
        usim.connectQuerySimCardExistResult(flag("absent"));
        usim.connectNeedCheckPinResult(flag("needPin"));
        usim.connectNeedCheckPukResult(flag("needPuk"));
        usim.connectCheckPinResult(count("pin"));
        usim.connectCheckPukResult(count("puk"));
        usim.connectQueryAttemptRemain(text("attempts"));
        usim.connectQueryIsPinStarted(text("lock"));
        usim.connectChangeLockSimCardPassword(flag("changePin"));
        usim.connectChangeSimFixedDialingMemoryPassword(flag("changePin2"));
    }

    // Returns the events so far and empties the list, so each check sees only what followed the
    // previous Take.
    std::vector<std::string> Take() { return std::exchange(events, {}); }
};

using Strings = std::vector<std::string>;

}  // namespace

// Each call sends exactly one request of the listed type and text and emits no signal before the
// line answers. ChangePin sends the PUK and the new PIN as one request, and CheckPuk goes out on
// the same request type as CheckPin.
TEST(BrennikUsimRequests, QueryTypesAndTexts)
{
    const std::vector<std::pair<std::function<void(CUsimAssistor&)>, Request>> cases = {
        {[](CUsimAssistor& u) { u.CheckPin("1234"); }, M(PL::EnterPin, "1234")},
        {[](CUsimAssistor& u) { u.ChangePin("12345678", "4321"); }, M(PL::EnterPuk, "12345678,4321")},
        {[](CUsimAssistor& u) { u.StartupPin("1234"); }, M(PL::LockSC, "1,\"1234\"")},
        {[](CUsimAssistor& u) { u.ClosePin("1234"); }, M(PL::LockSC, "0,\"1234\"")},
        {[](CUsimAssistor& u) { u.ChangeLockSimCardPassword("1234", "5678"); }, M(PL::PasswordSC, "\"1234\",\"5678\"")},
        {[](CUsimAssistor& u) { u.ChangeSimFixedDialingMemoryPassword("1111", "2222"); },
         M(PL::PasswordP2, "\"1111\",\"2222\"")},
        {[](CUsimAssistor& u) { u.QueryPinStatus(); }, Q(PL::PinStatus)},
        {[](CUsimAssistor& u) { u.QuerySimCardMode(); }, Q(PL::SimCardMode)},
        {[](CUsimAssistor& u) { u.QueryAttemptRemainCount(); }, Q(PL::PinAttempts)},
        {[](CUsimAssistor& u) { u.QueryIsPinStarted(); }, Q(PL::LockSC)},
        {[](CUsimAssistor& u) { u.CheckPuk("87654321"); }, M(PL::EnterPin, "87654321")},
    };
    for (const auto& [op, expected] : cases) {
        Bound b;
        op(b.usim);
        EXPECT_EQ(b.line.Requests(), std::vector<Request>{expected}) << expected;
        EXPECT_TRUE(b.events.empty()) << expected;
    }
    // An assistor never bound to a line reports a status of 0.
    CUsimAssistor other;
    EXPECT_EQ(other.QueryUsimStatus(), 0);
}

// Any argument that is not plain ASCII digits, including one carrying a second command after ";",
// is refused before anything is sent. The refusal is reported on the matching result signal: PIN
// entries (CheckPuk too) give pin-3, the ChangePin calls give puk-10, and the password changes
// give a "-" flag.
TEST(BrennikUsimRequests, BadPinsAreRefusedWithoutSending)
{
    const Strings bad = {"", "12a4", " 1234", "1234\r", "12\n34", "1234\"", "１２３４", "1234;AT+CFUN=0"};
    for (const auto& pin : bad) {
        Bound b;
        b.usim.CheckPin(pin);
        b.usim.StartupPin(pin);
        b.usim.ClosePin(pin);
        b.usim.CheckPuk(pin);
        b.usim.ChangePin(pin, "1234");
        b.usim.ChangePin("12345678", pin);
        b.usim.ChangeLockSimCardPassword(pin, "1234");
        b.usim.ChangeLockSimCardPassword("1234", pin);
        b.usim.ChangeSimFixedDialingMemoryPassword(pin, "1234");
        b.usim.ChangeSimFixedDialingMemoryPassword("1234", pin);
        EXPECT_TRUE(b.line.Requests().empty()) << pin;
        EXPECT_EQ(b.Take(), (Strings{"pin-3", "pin-3", "pin-3", "pin-3", "puk-10", "puk-10", "changePin-", "changePin-",
                                     "changePin2-", "changePin2-"}))
            << pin;
        // A refusal uses no attempt.
        EXPECT_EQ(b.usim.GetPinCheckCounterRemain(), 3);
        EXPECT_EQ(b.usim.GetPukCheckCounterRemain(), 10);
    }

    // The helper's own requests refuse the same way.
    Bound b;
    // The helper's refusals report the same way: a bad PIN gives pin-3 and a bad PUK in ChangePin
    // gives puk-10.
    CUsimHelper* helper = b.usim.GetUsimHelper();
    helper->CheckPin("abcd");
    helper->ChangePin("", "1234");
    helper->StartupPin("12 4");
    EXPECT_TRUE(b.line.Requests().empty());
    EXPECT_EQ(b.Take(), (Strings{"pin-3", "puk-10", "pin-3"}));
}

// Only an exact "SIM PIN" raises needPin+ and only an exact "SIM PUK" raises needPuk+. "READY",
// empty text, a trailing blank and other codes give needPin-, while mixed-case "Ready" answers and
// "PUK PIN" emit nothing.
TEST(BrennikUsimResults, PinStatusRule)
{
    struct Case {
        std::string answer;
        Strings events;
    } cases[] = {
        {"SIM PIN", {"needPin+"}},  {"READY", {"needPin-"}},      {"Ready", {}},
        {"Ready to go", {}},        {"SIM PUK", {"needPuk+"}},    {"PUK PIN", {}},
        {"SIM PUK2", {"needPin-"}}, {"PH-NET PIN", {"needPin-"}}, {"", {"needPin-"}},
        {"SIM PIN ", {"needPin-"}},
    };
    for (const auto& c : cases) {
        Bound b;
        b.line.Answer(PL::PinStatus, c.answer);
        EXPECT_EQ(b.Take(), c.events) << c.answer;
    }
}

// Only CME errors 10 and 107 mark the SIM absent and emit absent+; every other answer emits
// nothing and leaves the flag clear.
TEST(BrennikUsimResults, SimCardModeReportsOnlyAMissingSim)
{
    struct Case {
        std::string answer;
        bool absent;
    } cases[] = {
        {"+CME ERROR: 10", true},  {"+CME ERROR: 107", true}, {"OK", false},
        {"+CME ERROR: 13", false}, {"ERROR", false},          {"", false},
    };
    for (const auto& c : cases) {
        Bound b;
        b.line.Answer(PL::SimCardMode, c.answer);
        EXPECT_EQ(b.Take(), c.absent ? Strings{"absent+"} : Strings{}) << c.answer;
        EXPECT_EQ(b.usim.GetSimCardAbsent(), c.absent);
    }
}

// Empty answers to the attempt and lock queries emit nothing, while non-empty ones pass through
// unchanged and the attempt text is kept. Each password-change report emits its result, and the
// getter holds the latest one.
TEST(BrennikUsimResults, TextsPassedOnUnchangedWhenNotEmpty)
{
    Bound b;
    b.line.Answer(PL::PinAttempts, "3,3,10,10");
    b.line.Answer(PL::PinAttempts, "");
    b.line.Answer(PL::LockSC, "1");
    b.line.Answer(PL::LockSC, "");
    EXPECT_EQ(b.Take(), (Strings{"attempts:3,3,10,10", "lock:1"}));
    EXPECT_EQ(b.usim.GetAttemptRemainCount(), "3,3,10,10");

    b.line.Report(PL::PasswordSC, "OK");
    b.line.Report(PL::PasswordSC, "ERROR");
    b.line.Report(PL::PasswordP2, "OK");
    EXPECT_EQ(b.Take(), (Strings{"changePin+", "changePin-", "changePin2+"}));
    EXPECT_FALSE(b.usim.GetChangeLockSimCardPasswordResult());
    EXPECT_TRUE(b.usim.GetChangeSimFixedDialingMemoryPasswordResult());
}

// Each failed entry lowers the PIN count from 3 by one and reports it. At 0, CheckPin sends and
// emits nothing, even for a malformed PIN, which earlier still reported pin-3. A successful LockSC
// report restores 3, and entries go out again.
TEST(BrennikPinCounting, ThreeFailuresBlockFurtherEntries)
{
    Bound b;
    for (int i = 0; i < 3; ++i) {
        b.usim.CheckPin("0000");
        b.line.Report(PL::EnterPin, "ERROR,SIM PIN");
    }
    EXPECT_EQ(b.Take(), (Strings{"pin-2", "pin-1", "pin-0"}));
    EXPECT_EQ(b.usim.GetPinCheckCounterRemain(), 0);
    EXPECT_EQ(b.line.Requests().size(), 3u);

    // Exhausted: nothing sent, nothing emitted, not even for a bad PIN.
    b.line.Clear();
    b.usim.CheckPin("1234");
    b.usim.CheckPin("bad");
    EXPECT_TRUE(b.line.Requests().empty());
    EXPECT_TRUE(b.Take().empty());

    // A further failure stays at 0; a successful lock change resets the count.
    b.line.Report(PL::EnterPin, "ERROR");
    b.line.Report(PL::LockSC, "OK");
    EXPECT_EQ(b.Take(), (Strings{"pin-0", "pin+3"}));
    b.usim.CheckPin("1234");
    EXPECT_EQ(b.line.Requests(), std::vector<Request>{M(PL::EnterPin, "1234")});
}

// A success, here "OK,", restores the count to 3, so the next failure starts again at 2.
TEST(BrennikPinCounting, SuccessClearsTheFailures)
{
    Bound b;
    for (const char* answer : {"ERROR", "ERROR", "OK,", "ERROR"}) b.line.Report(PL::EnterPin, answer);
    EXPECT_EQ(b.Take(), (Strings{"pin-2", "pin-1", "pin+3", "pin-2"}));

    // A failed lock switch-off counts like a failed entry.
    b.usim.ClosePin("9999");
    b.line.Report(PL::LockSC, "ERROR");
    EXPECT_EQ(b.Take(), (Strings{"pin-1"}));
}

// The PUK count falls from 10 and stops at 0, so the eleventh failure also gives puk-0. ChangePin
// still sends at 0, and a success restores 10. CheckPuk, in contrast, sends nothing once the PUK
// count is 0.
TEST(BrennikPukCounting, UnblockIsSentEvenWhenExhausted)
{
    Bound b;
    for (int i = 0; i < 11; ++i) b.line.Report(PL::EnterPuk, "ERROR");
    const Strings events = b.Take();
    ASSERT_EQ(events.size(), 11u);
    EXPECT_EQ(events.front(), "puk-9");
    EXPECT_EQ(events[9], "puk-0");
    EXPECT_EQ(events[10], "puk-0");

    b.usim.ChangePin("12345678", "1234");
    EXPECT_EQ(b.line.Requests(), std::vector<Request>{M(PL::EnterPuk, "12345678,1234")});
    b.line.Report(PL::EnterPuk, "ERROR");
    b.line.Report(PL::EnterPuk, "OK");
    EXPECT_EQ(b.Take(), (Strings{"puk-0", "puk+10"}));

    // CheckPuk is gated by the PUK record and answered on the check-PIN signal.
    for (int i = 0; i < 10; ++i) b.line.Report(PL::EnterPuk, "ERROR");
    b.line.Clear();
    b.usim.CheckPuk("12345678");
    EXPECT_TRUE(b.line.Requests().empty());
}

// Fresh records allow 3 PIN and 10 PUK attempts, with empty texts and the SIM not marked absent.
TEST(BrennikPinCounting, RecordsDefaults)
{
    CPinPassword pin;
    CPukPassword puk;
    EXPECT_EQ(pin.GetRemain(), 3);
    EXPECT_EQ(puk.GetRemain(), 10);
    EXPECT_EQ(pin.GetText(), "");
    CUsimAssistor usim;
    EXPECT_EQ(usim.GetPinCheckCounterRemain(), 3);
    EXPECT_EQ(usim.GetPukCheckCounterRemain(), 10);
    EXPECT_FALSE(usim.GetSimCardAbsent());
    EXPECT_EQ(usim.GetAttemptRemainCount(), "");
}
