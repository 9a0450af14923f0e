// Construction, the start-up gate, the start-up list and its phases.

#include "PhoneTestSupport.h"
#include "PhoneVendorAt.h"

#include <gtest/gtest.h>

namespace {

using L = PhoneLine;

// The start-up list in the order it goes out on the primary port after the second READY, with
// AT+CIND=? last.
const std::vector<std::string> kStartupList = {
    "AT+CREG=1", "AT+CLIP=1", "AT+CCWA=1", "AT+CCED=1,8", "AT+COPS=3,0", "AT+CMGF=0",
    "AT+CSSN=1", "AT+CUSD=1", "AT+CAOC=2", "AT+CCWE=1",   "AT+CIND=?",
};

// The first +CPIN: READY only opens the gate and the second runs the start-up list, so two
// query-and-answer pairs are needed before any phase is pending.
void openGateAndStart(FakeLine& f)
{
    f.line->query(L::PinStatus);
    f.primary->answer({"+CPIN: READY"});
    f.line->query(L::PinStatus);
    f.primary->answer({"+CPIN: READY"});
}

// The line is built by hand so construction itself can be checked: the order in which unsolicited
// prefixes are registered together with their flag, the single AT+CGMI sent and its 30000 ms
// time-out. The flag is true only for +CREG:, +CGREG: and +CSQ:. "+CCWA: \"" includes the opening
// quote, "^RKPBIND" has no colon, and the three message prefixes are registered twice.
TEST(PhoneLineAtStartup, ConstructionRegistersTheReportsInOrderAndAsksTheManufacturer)
{
    auto primary = std::make_shared<FakeAtPort>();
    auto set = std::make_unique<FakeChannelSet>();
    set->ports["primary"] = primary;
    PhoneLine line(new PhoneLineAt(nullptr, "/dev/ttyX", std::move(set)));
    EXPECT_EQ(line.name(), "") << "a name beginning with '/' is dropped";
    const std::vector<std::pair<std::string, bool>> expected = {
        {"RING", false},
        {"+CRING:", false},
        {"+CLIP:", false},
        {"+CCWA: \"", false},
        {"+CREG:", true},
        {"+CGREG:", true},
        {"+CSQ:", true},
        {"+CSSI:", false},
        {"+CSSU:", false},
        {"+CUSD:", false},
        {"+CIEV:", false},
        {"+CCCM:", false},
        {"+CCWV:", false},
        {"^DEEI:", false},
        {"^MODE:", false},
        {"^DACTI:", false},
        {"^DPBNI:", false},
        {"^DSMNI:", false},
        {"^DCINFO:", false},
        {"+HSIND:", false},
        {"^DUSIMU:", false},
        {"+CGEV:", false},
        {"^RKPBIND", false},
        // Reports switched on by the start-up list whose receivers come later.
        {"+CMTI:", false},
        {"+CDSI:", false},
        {"+CBMI:", false},
        {"+CCED:", false},
        // The SMS back end, made at construction, gives the message reports their receiver.
        {"+CMTI:", false},
        {"+CBMI:", false},
        {"+CDSI:", false},
    };
    EXPECT_EQ(primary->registrations(), expected);
    EXPECT_EQ(primary->commands(), std::vector<std::string>{"AT+CGMI"});
    EXPECT_EQ(primary->sent()[0].timeoutMs, 30000);
}

// After the first READY the only command sent is AT+CPIN?. After the second, AT+CPIN? is followed
// by the whole list, nothing goes to the secondary port, and both PinStatus answers are logged.
TEST(PhoneLineAtStartup, FirstReadyOnlyOpensTheGateTheSecondRunsTheListInOrder)
{
    FakeLine f;
    f.line->query(L::PinStatus);
    f.primary->answer({"+CPIN: READY"});
    EXPECT_EQ(f.primary->commands(), std::vector<std::string>{"AT+CPIN?"});
    f.primary->clearSent();

    f.line->query(L::PinStatus);
    f.primary->answer({"+CPIN: READY"});
    std::vector<std::string> expected = {"AT+CPIN?"};
    expected.insert(expected.end(), kStartupList.begin(), kStartupList.end());
    EXPECT_EQ(f.primary->commands(), expected);
    EXPECT_TRUE(f.secondary->commands().empty());
    EXPECT_EQ(f.log->of(L::PinStatus).size(), 2u);
}

// None of these replies counts as READY: a trailing space, an empty value, SIM PIN, SIM PUK.
// Neither a failed PIN entry nor a successful PUK entry counts, so the READY that follows is still
// only the first trigger.
TEST(PhoneLineAtStartup, OtherPinAnswersAndFailedPinsAreNoTrigger)
{
    FakeLine f;
    for (const char* reply : {"+CPIN: SIM PIN", "+CPIN: READY ", "+CPIN:", "+CPIN: SIM PUK"}) {
        f.line->query(L::PinStatus);
        f.primary->answer({reply});
    }
    f.line->modify(L::EnterPin, "0000");
    f.primary->answer({}, "+CME ERROR: 16");
    f.line->modify(L::EnterPuk, "12345678,0000");
    f.primary->answer({}, "OK");  // a PUK is no trigger either
    f.primary->clearSent();
    f.line->query(L::PinStatus);
    f.primary->answer({"+CPIN: READY"});
    EXPECT_EQ(f.primary->commands(), std::vector<std::string>{"AT+CPIN?"}) << "this READY only opens the gate";
}

// A successful PIN entry counts as the first trigger, so a single READY afterwards runs the list.
// clearSent runs before that answer, leaving only the list's own commands to compare.
TEST(PhoneLineAtStartup, SuccessfulPinEntryIsATrigger)
{
    FakeLine f;
    f.line->modify(L::EnterPin, "1234");
    f.primary->answer();
    f.line->query(L::PinStatus);
    f.primary->clearSent();
    f.primary->answer({"+CPIN: READY"});
    EXPECT_EQ(f.primary->commands(), kStartupList);
}

// After start-up, phases 2, 4, 8 and 16 are pending, and a LineReady query answers "no". Once
// answerAll has finished every phase, LineReady is logged once with true and "yes", and a later
// query answers false and "yes". The scripted AT+CNMI=? ranges produce AT+CNMI=2,1,2,0,0.
TEST(PhoneLineAtStartup, LineReadyIsNoUntilEveryPhaseIsDoneThenReportedOnce)
{
    FakeLine f;
    openGateAndStart(f);
    EXPECT_EQ(f.at->pendingPhases(), 2u | 4u | 8u | 16u);
    f.line->query(L::LineReady);
    EXPECT_EQ(f.log->of(L::LineReady), (std::vector<Answer>{{false, L::LineReady, "no"}}));
    f.log->clear();

    f.primary->script("AT+CNMI=?", {{"+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)"}});
    f.primary->answerAll();
    // AT+CLIP=1, AT+CCWA=1, AT+COPS=3,0, AT+CMGF=0 -> AT+CNMI=? -> AT+CNMI=..., AT+CSCB=0,"50"
    const auto commands = f.primary->commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "AT+CNMI=2,1,2,0,0"), commands.end());
    EXPECT_NE(std::find(commands.begin(), commands.end(), "AT+CSCB=0,\"50\""), commands.end());
    EXPECT_EQ(f.at->pendingPhases(), 0u);
    EXPECT_EQ(f.log->of(L::LineReady), (std::vector<Answer>{{true, L::LineReady, "yes"}}));
    f.line->query(L::LineReady);
    EXPECT_EQ(f.log->of(L::LineReady).back(), (Answer{false, L::LineReady, "yes"}));
}

// The SMS back end's two AT^DMGL=4 listings are queued ahead of AT+CNMI and AT+CSCB. Phase 16
// stays pending until AT+CSCB answers and ends even when that answer is ERROR.
TEST(PhoneLineAtStartup, MessageSetupWaitsForTheCellBroadcastAnswer)
{
    FakeLine f;
    openGateAndStart(f);
    f.primary->clearSent();
    // Everything up to AT+CNMI=? answered.
    while (!f.primary->outstanding().empty() && f.primary->outstanding().front() != "AT+CNMI=?") f.primary->answer();
    ASSERT_EQ(f.primary->outstanding().front(), "AT+CNMI=?");
    f.primary->answer({}, "ERROR");  // no +CNMI: line: every parameter 0
    EXPECT_TRUE(f.at->isPhasePending(16));
    auto out = f.primary->outstanding();
    // The SMS back end's first listing went out after AT+CNMI=?.
    EXPECT_EQ(out, (std::vector<std::string>{"AT^DMGL=4", "AT^DMGL=4", "AT+CNMI=0,0,0,0,0", "AT+CSCB=0,\"50\""}));
    f.primary->answer();             // AT^DMGL=4 (SIM)
    f.primary->answer();             // AT^DMGL=4 (card)
    f.primary->answer();             // AT+CNMI
    f.primary->answer({}, "ERROR");  // AT+CSCB fails: the phase ends anyway
    EXPECT_FALSE(f.at->isPhasePending(16));
    EXPECT_EQ(f.log->of(L::LineReady), (std::vector<Answer>{{true, L::LineReady, "yes"}}));
}

// The failing AT+CLIP=1 is resent on the retry timer. After 15 sends in all, phase 2 counts as
// done. The loop waits at most 2000 polls of 2 ms of real time.
TEST(PhoneLineAtStartup, PhaseCommandsAreRetriedFifteenTimesThenCountAsDone)
{
    FakeLine f;
    f.primary->script("AT+CLIP=1", {{}, "ERROR"});
    openGateAndStart(f);
    // The retries run on the retry timer (1 ms apart in the test timings).
    for (int i = 0; i < 2000 && f.at->isPhasePending(2); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(f.at->isPhasePending(2));
    const auto commands = f.primary->commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "AT+CLIP=1"), 15);
}

// A failing AT+CMGF=0 ends phase 16 without ever sending AT+CNMI=?. answerAll flushes the rest of
// the queue before the check, so a late AT+CNMI=? would show up.
TEST(PhoneLineAtStartup, FailedMessageFormatEndsItsPhaseWithoutMessageSetup)
{
    FakeLine f;
    f.primary->script("AT+CMGF=0", {{}, "+CME ERROR: 4"});
    openGateAndStart(f);
    for (int i = 0; i < 2000 && f.at->isPhasePending(16); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(f.at->isPhasePending(16));
    f.primary->answerAll();
    const auto commands = f.primary->commands();
    EXPECT_EQ(std::find(commands.begin(), commands.end(), "AT+CNMI=?"), commands.end());
}

// The names are kept in the order of the AT+CIND=? answer, and AT+CMER=1,0,0,1,0 is the very next
// command after it.
TEST(PhoneLineAtStartup, IndicatorListSetsUpReportingAndNames)
{
    FakeLine f;
    f.primary->script("AT+CIND=?",
                      {{"+CIND: (\"battchg\",(0-5)),(\"signal\",(0-5)),(\"smsfull\",(0-1)),(\"service\",(0-1))"}});
    openGateAndStart(f);
    EXPECT_EQ(f.at->indicatorNamesKnown(), (std::vector<std::string>{"battchg", "signal", "smsfull", "service"}));
    const auto commands = f.primary->commands();
    auto cind = std::find(commands.begin(), commands.end(), "AT+CIND=?");
    ASSERT_NE(cind, commands.end());
    ASSERT_NE(cind + 1, commands.end());
    EXPECT_EQ(*(cind + 1), "AT+CMER=1,0,0,1,0");
}

// A +CIND line followed by the final result ERROR is discarded. No names are kept, no AT+CMER is
// sent, and a later +CIEV gives no SignalQuality answer.
TEST(PhoneLineAtStartup, FailedIndicatorListChangesNothing)
{
    FakeLine f;
    f.primary->script("AT+CIND=?", {{"+CIND: (\"signal\",(0-5))"}, "ERROR"});
    openGateAndStart(f);
    EXPECT_TRUE(f.at->indicatorNamesKnown().empty());
    const auto commands = f.primary->commands();
    EXPECT_EQ(std::find(commands.begin(), commands.end(), "AT+CMER=1,0,0,1,0"), commands.end());
    f.primary->unsolicited("+CIEV: 1,3");
    EXPECT_TRUE(f.log->of(L::SignalQuality).empty());
}

// redetectVendor at once logs LineReady "yes" with a false first field and sends AT+CGMI again.
TEST(PhoneLineAtStartup, RedetectVendorReportsReadyAndAsksTheManufacturerAgain)
{
    FakeLine f;
    f.line->redetectVendor();
    EXPECT_EQ(f.log->all(), (std::vector<Answer>{{false, L::LineReady, "yes"}}));
    EXPECT_EQ(f.primary->commands(), std::vector<std::string>{"AT+CGMI"});
}

// Without a channel set, each request is answered exactly once: queries with empty text and
// modifies with "ERROR". redetectVendor logs nothing.
TEST(PhoneLineAtStartup, LineWithoutChannelSetAnswersEveryRequestOnce)
{
    PhoneLine line(new PhoneLineAt(nullptr, "", nullptr));
    AnswerLog log(line);
    line.query(L::SerialNumber);
    line.query(L::LockSC);
    line.modify(L::SmsCenter, "\"123\",129");
    line.modify(L::NetworkMode, "1");
    line.redetectVendor();  // no channel set: nothing
    EXPECT_EQ(log.all(), (std::vector<Answer>{{false, L::SerialNumber, ""},
                                              {false, L::LockSC, ""},
                                              {true, L::SmsCenter, "ERROR"},
                                              {true, L::NetworkMode, "ERROR"}}));
}

// primary is kept past the end of f. Once the line is destroyed, the count of AT+CLIP=1 must not
// grow during 20 ms, which shows no retry keeps firing after destruction.
TEST(PhoneLineAtStartup, DestroyingTheLineStopsPendingRetries)
{
    auto primary = std::make_shared<FakeAtPort>();
    {
        FakeLine f;
        primary = f.primary;
        f.primary->script("AT+CLIP=1", {{}, "ERROR"});
        openGateAndStart(f);
    }
    const auto before = primary->commands();
    const auto count = std::count(before.begin(), before.end(), "AT+CLIP=1");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto commands = primary->commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "AT+CLIP=1"), count);
}

}  // namespace

namespace {

// A card hook that sets up registration itself, has no cell broadcast and
// treats an empty PIN answer as ready.
class OtherCard : public PhoneVendorAt {
public:
    using PhoneVendorAt::PhoneVendorAt;
    bool ownsRegistrationSetup() override { return true; }
    bool supportsCellBroadcast() override { return false; }
    bool emptyPinAnswerIsReady() override { return true; }
    // With this false, a RING stays ringing until it is answered, with no missed-call deadline.
    bool usesMissedRingTimer() override { return false; }
};

// The hook changes the line's behaviour in several ways. Without cell broadcast,
// CellBroadcastChannels answers "\"\",\"\"" and "OK" without using the secondary port, and AT+CSCB
// is never sent. An empty +CPIN counts as READY. Owning registration setup removes AT+CREG=1 and
// AT+COPS=3,0 from the list and bit 8 from the pending phases.
TEST(PhoneLineAtVendor, CapabilitiesOfTheHookShapeTheLine)
{
    FakeLine f;
    OtherCard hook(f.at);
    f.at->setVendor(&hook);

    f.line->query(L::CellBroadcastChannels);
    f.line->modify(L::CellBroadcastChannels, "50");
    EXPECT_TRUE(f.secondary->sent().empty());
    EXPECT_EQ(f.log->all(), (std::vector<Answer>{{false, L::CellBroadcastChannels, "\"\",\"\""},
                                                 {true, L::CellBroadcastChannels, "OK"}}));
    f.log->clear();

    // Two empty PIN answers open the gate and run the list.
    f.line->query(L::PinStatus);
    f.primary->answer({"+CPIN:"});
    f.line->query(L::PinStatus);
    f.primary->clearSent();
    f.primary->answer({"+CPIN:"});
    EXPECT_EQ(f.primary->commands(),
              (std::vector<std::string>{"AT+CLIP=1", "AT+CCWA=1", "AT+CCED=1,8", "AT+CMGF=0", "AT+CSSN=1", "AT+CUSD=1",
                                        "AT+CAOC=2", "AT+CCWE=1", "AT+CIND=?"}));
    EXPECT_EQ(f.at->pendingPhases(), 2u | 4u | 16u);
    f.primary->answerAll();
    const auto commands = f.primary->commands();
    EXPECT_EQ(std::find(commands.begin(), commands.end(), "AT+CSCB=0,\"50\""), commands.end());
    EXPECT_EQ(f.at->pendingPhases(), 0u);
    EXPECT_EQ(f.log->of(L::LineReady), (std::vector<Answer>{{true, L::LineReady, "yes"}}));
    // Clears the hook from the line because hook, declared after f, is destroyed before f is.
    f.at->setVendor(nullptr);
}

TEST(PhoneLineAtVendor, RingWithoutMissedRingTimerStaysUntilAnswered)
{
    FakeLine f;
    OtherCard hook(f.at);
    f.at->setVendor(&hook);
    f.primary->unsolicited("RING");
    PhoneCall call = f.at->ringingCall();
    ASSERT_FALSE(call.isNull());
    f.at->answerCompleted(true);
    EXPECT_TRUE(f.at->ringingCall().isNull());
    f.at->setVendor(nullptr);
}

// For the default hook, callTypeFor gives 2 only for lower-case "fax", and the listing command is
// AT^DMGL=4. It uses the missed-ring timer and cell broadcast and does not own registration setup.
TEST(PhoneLineAtVendor, CallTypeOfTheRingText)
{
    FakeLine f;
    PhoneVendorAt* hook = f.at->vendor();
    EXPECT_EQ(hook->callTypeFor("fax"), 2);
    EXPECT_EQ(hook->callTypeFor("voice"), 0);
    EXPECT_EQ(hook->callTypeFor(""), 0);
    EXPECT_EQ(hook->callTypeFor("FAX"), 0) << "the line lower-cases the text before asking";
    EXPECT_EQ(hook->smsListCommand(), "AT^DMGL=4");
    EXPECT_TRUE(hook->usesMissedRingTimer());
    EXPECT_TRUE(hook->supportsCellBroadcast());
    EXPECT_FALSE(hook->ownsRegistrationSetup());
}

}  // namespace
