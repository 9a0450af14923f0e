// The facade over a back end of the test's own, with nothing but the header.

#include "PhoneLine.h"
#include "PhoneLineBase.h"

#include <gtest/gtest.h>

namespace {

// Outlives the line, so the test can still read what the slots got and whether the back end was
// destroyed.
struct Recorder {
    std::vector<std::pair<int, std::string>> queries, modifies;
    bool destroyed = false;
};

// Answers each query at once with "q" and the type number, and echoes each modify value, through
// the facade that the base class holds.
class FakeBackEnd : public PhoneLinePrivate {
public:
    explicit FakeBackEnd(Recorder& r) : PhoneLinePrivate(nullptr, "fake"), r_(r) {}
    // Setting the flag here shows when the facade deletes its back end.
    ~FakeBackEnd() override { r_.destroyed = true; }
    void query(PhoneLine::QueryType type) override { line->emitQueryResult(type, "q" + std::to_string(type)); }
    void modify(PhoneLine::QueryType type, const std::string& v) override { line->emitModifyResult(type, v); }

private:
    Recorder& r_;
};

TEST(PhoneLineApi, FacadeForwardsAndCarriesTheResultSignals)
{
    Recorder r;
    {
        // The facade takes the raw back end and owns it: it is destroyed only when the line leaves
        // this scope.
        PhoneLine line(new FakeBackEnd(r));
        EXPECT_EQ(line.name(), "fake");
        auto q = line.connectQueryResult(
            [&](PhoneLine::QueryType t, const std::string& s) { r.queries.emplace_back(t, s); });
        auto m = line.connectModifyResult(
            [&](PhoneLine::QueryType t, const std::string& s) { r.modifies.emplace_back(t, s); });
        line.query(PhoneLine::PowerState);
        line.modify(PhoneLine::SmsCenter, "x");
        // After the disconnect the Model query is still emitted but not recorded, so only one
        // query pair remains.
        q.disconnect();
        line.query(PhoneLine::Model);
        // The pairs hold the enum values as ints, so these numbers follow the QueryType numbering
        // of PowerState and SmsCenter.
        EXPECT_EQ(r.queries, (std::vector<std::pair<int, std::string>>{{165, "q165"}}));
        EXPECT_EQ(r.modifies, (std::vector<std::pair<int, std::string>>{{17, "x"}}));
        // These calls only have to forward without destroying the back end.
        line.extensionHook1(1);
        line.extensionHook2();
        line.powerOff();
        line.redetectVendor();
        EXPECT_FALSE(r.destroyed);
    }
    EXPECT_TRUE(r.destroyed);
}

TEST(PhoneLineApi, ServiceAccessorsMakeTheirFacadeOnce)
{
    struct Counting : PhoneLineBase {
        Counting() : PhoneLineBase(nullptr, "") {}
        int sms = 0, book = 0, book3g = 0;
        // Each factory counts its calls and returns nullptr. The checks below show that the facade
        // from the accessor is still non-null, made once and reused.
        SMSRequestPrivate* createSMSRequest() override
        {
            ++sms;
            return nullptr;
        }
        PhoneBookPrivate* createPhoneBook() override
        {
            ++book;
            return nullptr;
        }
        PhoneBook3GPrivate* createPhoneBook3G() override
        {
            ++book3g;
            return nullptr;
        }
    };
    auto* backEnd = new Counting;
    PhoneLine line(backEnd);
    EXPECT_EQ(line.smsRequest(), line.smsRequest());
    EXPECT_EQ(line.phoneBook(), line.phoneBook());
    EXPECT_EQ(line.phoneBook3G(), line.phoneBook3G());
    EXPECT_NE(line.smsRequest(), nullptr);
    EXPECT_EQ(backEnd->sms, 1);
    EXPECT_EQ(backEnd->book, 1);
    EXPECT_EQ(backEnd->book3g, 1);
}

TEST(PhoneLineApi, LowestFreeCallId)
{
    // Ids outside 1..32 never fill a slot, and the first gap wins: {1, 2, 4} gives 3, {2} gives 1,
    // and all of 1..32 gives 33.
    std::vector<int> all;
    for (int i = 1; i <= 32; ++i) all.push_back(i);
    const std::vector<std::pair<std::vector<int>, int>> cases = {
        {{}, 1}, {{1, 2, 4}, 3}, {all, 33}, {{0, 33, 99, -1}, 1}, {{2}, 1},
    };
    for (const auto& [ids, expected] : cases) EXPECT_EQ(lowestFreeCallId(ids), expected);
}

TEST(PhoneLineApi, CallListFollowsTheStatesAndSilentChangesEmitNothing)
{
    PhoneLine line(new PhoneLineBase(nullptr, ""));
    auto* d = static_cast<PhoneLineBase*>(line.backEnd());
    PhoneCall a(new PhoneCallPrivate(d, 0), true);
    PhoneCall b(new PhoneCallPrivate(d, 0), true);
    int signals = 0;
    auto ca = a.connectStateChanged([&](const PhoneCall&) { ++signals; });
    auto cb = b.connectStateChanged([&](const PhoneCall&) { ++signals; });
    // setState followed by applyState both adds the call to the back end's list and emits
    // stateChanged once.
    a.data()->setState(PhoneCall::Active);
    a.data()->applyState();
    b.data()->setState(PhoneCall::Held);
    b.data()->applyState();
    EXPECT_EQ(d->calls().size(), 2u);
    EXPECT_EQ(signals, 2);
    EXPECT_TRUE(d->hasOtherConnectedCall(a.data()));
    EXPECT_TRUE(d->hasCallInState(PhoneCall::Held));

    // A change to -1 alters the state without a signal and keeps the call listed.
    d->changeCallStates(PhoneCall::Active, -1);
    EXPECT_EQ(a.state(), -1);
    EXPECT_EQ(signals, 2);
    EXPECT_EQ(d->calls().size(), 2u) << "a silent change keeps the list";

    // Ending the held call emits once and removes it from the list. Because held counts as
    // connected, the end time is set.
    d->changeCallStates(PhoneCall::Held, PhoneCall::EndedLocally);
    EXPECT_EQ(signals, 3);
    EXPECT_EQ(d->calls().size(), 1u);
    EXPECT_FALSE(b.startTime().is_not_a_date_time());
    EXPECT_FALSE(b.endTime().is_not_a_date_time()) << "a call that was held had been connected";
    ca.disconnect();
    cb.disconnect();
}

TEST(PhoneLineApi, CallThatNeverConnectedHasNoEndTime)
{
    PhoneLine line(new PhoneLineBase(nullptr, ""));
    auto* d = static_cast<PhoneLineBase*>(line.backEnd());
    PhoneCall c(new PhoneCallPrivate(d, 0), true);
    // A missed call has a start time but no end time, yet counts as ended.
    c.data()->setState(PhoneCall::Missed);
    c.data()->applyState();
    EXPECT_FALSE(c.startTime().is_not_a_date_time());
    EXPECT_TRUE(c.endTime().is_not_a_date_time());
    EXPECT_TRUE(c.hasEnded());
}

TEST(PhoneLineApi, HandlesCountReferences)
{
    struct Probe : PhoneCallPrivate {
        Probe(bool& gone) : PhoneCallPrivate(nullptr, 0), gone_(gone) {}
        ~Probe() override { gone_ = true; }
        bool& gone_;
    };
    bool gone = false;
    {
        // Copies share one data object with a count of 2. Emptying one handle leaves the object
        // alive, and the last handle going out of scope deletes it.
        PhoneCall a(new Probe(gone), true);
        PhoneCall b = a;
        EXPECT_EQ(a, b);
        EXPECT_EQ(a.data()->refCount(), 2);
        a = PhoneCall();
        EXPECT_FALSE(gone);
    }
    EXPECT_TRUE(gone);
}

}  // namespace
