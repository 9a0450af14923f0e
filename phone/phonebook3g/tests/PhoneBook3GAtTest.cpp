// USIM phonebook over scripted ports: limits, reading PDUs, writes queued one
// at a time and released by each final result, roll-back, groups.
#include "PduTranslator.h"
#include "PhoneBook3G.h"
#include "PhoneBook3GAt.h"
#include "PhoneTestSupport.h"

#include <gtest/gtest.h>

namespace {

// Records each PDU before passing the command on, so commands() lists the write and pdus holds
// what it carried.
class PduPort : public FakeAtPort {
public:
    void queuePduCommand(const std::string& command, const std::string& pdu, ReplyHandler handler,
                         AtResult::UserData* userData, int timeoutMs) override
    {
        {
            std::lock_guard<std::mutex> lock(m);
            pdus.push_back(pdu);
        }
        queueCommand(command, std::move(handler), userData, timeoutMs);
    }
    std::mutex m;
    std::vector<std::string> pdus;
};

// Fills every list; the first further number has a label, so writing this entry also sends one
// label command.
PhoneBook3GEntry chineseEntry(int index)
{
    PhoneBook3GEntry e;
    e.index = index;
    e.name = "\xE6\x9D\x8E\xE9\x9B\xB7";  // two Chinese characters
    e.number = "+8613800138000";
    e.secondText = "Lei";
    e.alphaList = {"1", "3"};  // group ids
    e.octetList = {"lei@example.cn"};
    e.numberList = {{0, "01062345678", "\xE5\x8A\x9E\xE5\x85\xAC", ""}, {0, "13900001111", "", ""}};
    return e;
}

// One line over scripted ports, whose facade records every signal it emits.
struct Usim {
    std::shared_ptr<PduPort> primary = std::make_shared<PduPort>();
    std::shared_ptr<FakeAtPort> secondary = std::make_shared<FakeAtPort>();
    PhoneLineAt* at = nullptr;
    std::unique_ptr<PhoneLine> line;
    PhoneBook3G* book = nullptr;
    std::vector<std::vector<PhoneBook3GEntry>> lists;
    std::vector<std::tuple<int, bool, int>> results;
    std::vector<PhoneBook3GParam> params;
    std::vector<PhoneBook3GFeatureParam> features;
    std::vector<std::vector<std::string>> groups;
    int stringLists = 0;

    Usim()
    {
        auto set = std::make_unique<FakeChannelSet>();
        set->ports["primary"] = primary;
        set->ports["secondary"] = secondary;
        at = new PhoneLineAt(nullptr, "", std::move(set), FakeLine::fastTimings());
        line = std::make_unique<PhoneLine>(at);
        primary->answer({"Maker"});
        book = line->phoneBook3G();
        book->connectEntriesReady(
            [this](const PhoneLine&, const std::string& s, const std::vector<PhoneBook3GEntry>& e) {
                EXPECT_EQ(s, "SM");
                lists.push_back(e);
            });
        book->connectOperationResult(
            [this](PhoneLine::QueryType t, bool ok, int c) { results.emplace_back(static_cast<int>(t), ok, c); });
        book->connectParamsReady(
            [this](const PhoneLine&, const std::string&, const PhoneBook3GParam& p) { params.push_back(p); });
        book->connectFeatureParamsReady(
            [this](const PhoneLine&, const std::string&, const PhoneBook3GFeatureParam& f) { features.push_back(f); });
        book->connectGroupsReady(
            [this](const PhoneLine&, const std::string&, const std::vector<std::string>& g) { groups.push_back(g); });
        book->connectStringListReady(
            [this](const PhoneLine&, const std::string&, const std::vector<std::string>&) { ++stringLists; });
        // After the first scripted reply, the constructor's character-set query is the only
        // command left waiting.
        EXPECT_EQ(primary->outstanding(), std::vector<std::string>{"AT+CSCS?"});
        primary->answer({"+CSCS: \"IRA\""});
        // Cleared so that each test sees only the commands it causes.
        primary->clearSent();
    }
    ~Usim() { line.reset(); }

    // Loads "SM" from these entries (range 1 to last).
    void load(const std::vector<PhoneBook3GEntry>& entries, int last = 500)
    {
        book->requestEntries("SM");
        ASSERT_TRUE(primary->answer({"^DPBR: (1-" + std::to_string(last) + "),40,14,20,40,8,15,3,15,1,40"}));
        ASSERT_TRUE(primary->answer({"^DPBGA: (0-0),(1-3),(1-8),15,(1-3),15"}));
        std::vector<std::string> lines;
        for (const PhoneBook3GEntry& e : entries) {
            PhoneBook3GEntry inPdu = e;
            lines.push_back("^DPBR: " + std::to_string(e.index) + ",1");
            lines.push_back(pbtext::buildEntryPdu(inPdu));
        }
        ASSERT_TRUE(primary->answer(lines));
        primary->clearSent();
    }
};

TEST(PhoneBook3GAt, ReadsLimitsAndTheWholeRangeInOneCommand)
{
    Usim u;
    u.book->requestEntries("SM");
    EXPECT_EQ(u.primary->commands(), (std::vector<std::string>{"AT+CPBS=\"SM\"", "AT^DPBR=?", "AT^DPBGA=?"}));
    u.primary->answer({"^DPBR: (1-500),10,11,12,13,14,15,16,17,18,19"});
    ASSERT_EQ(u.params.size(), 1u);
    // p0 to p9 take the ten numbers after the range, and p10 takes the range's last index.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(u.params[0].get(static_cast<std::size_t>(i)), 10 + i);
    EXPECT_EQ(u.params[0].get(10), 500);
    u.primary->answer({"^DPBGA: (0-0),(1-3),(1-8),15,(1-3),15"});
    ASSERT_EQ(u.features.size(), 1u);
    EXPECT_EQ(u.features[0].f, (std::array<int, 10>{0, 3, 1, 3, 1, 8, 15, 1, 3, 15}));
    // The whole range is asked for in one command, sent only after both tests are answered.
    EXPECT_EQ(u.primary->outstanding(), std::vector<std::string>{"AT^DPBR=1,500"});
    const PhoneBook3GEntry e = chineseEntry(7);
    // The second entry's PDU is short but still yields an entry at index 9.
    u.primary->answer({"^DPBR: 7,1", pbtext::buildEntryPdu(e), "^DPBR: 9,1", "03414243"});  // a short PDU
    ASSERT_EQ(u.lists.size(), 1u);
    ASSERT_EQ(u.lists[0].size(), 2u);
    PhoneBook3GEntry expected = e;
    expected.numberList[1].name.clear();
    EXPECT_EQ(u.lists[0][0], expected);
    EXPECT_EQ(u.lists[0][1].index, 9);
    EXPECT_EQ(u.lists[0][1].name, "ABC");
    // Nothing in this flow emits the string-list signal.
    EXPECT_EQ(u.stringLists, 0);
}

// Entries a card lists that its range cannot hold are left out, and the
// first of a repeated index is kept.
TEST(PhoneBook3GAt, EntriesOutsideTheRangeOrRepeatedAreLeftOut)
{
    Usim u;
    u.book->requestEntries("SM");
    u.primary->answer({"^DPBR: (1-250),40,14,20,40,8,15,3,15,1,40"});
    u.primary->answer({"^DPBGA: (0-0),(1-3),(1-8),15,(1-3),15"});
    u.primary->answer({"^DPBR: 0,1", "03414243", "^DPBR: 1,1", "03414141", "^DPBR: 1,1", "03424242", "^DPBR: 251,1",
                       "03434343", "^DPBR: -5,1", "03444444", "^DPBR: 70000,1", "03454545", "^DPBR: 250,1",
                       "03464646"});
    ASSERT_EQ(u.lists.size(), 1u);
    ASSERT_EQ(u.lists[0].size(), 2u);
    EXPECT_EQ(u.lists[0][0].index, 1);
    EXPECT_EQ(u.lists[0][0].name, "AAA");
    EXPECT_EQ(u.lists[0][1].index, 250);
    EXPECT_EQ(u.lists[0][1].name, "FFF");
}

// A range that starts at 0: the USIM phonebook has no index 0, so an entry
// listed there is left out and an addition takes the lowest free index from 1.
TEST(PhoneBook3GAt, ARangeFromZeroLeavesIndexZeroOut)
{
    Usim u;
    u.book->requestEntries("SM");
    u.primary->answer({"^DPBR: (0-3),40,14,20,40,8,15,3,15,1,40"});
    u.primary->answer({"^DPBGA: (0-0),(1-3),(1-8),15,(1-3),15"});
    u.primary->answer({"^DPBR: 0,1", "03414243", "^DPBR: 3,1", "03444444"});
    ASSERT_EQ(u.lists.size(), 1u);
    ASSERT_EQ(u.lists[0].size(), 1u);
    EXPECT_EQ(u.lists[0][0].index, 3);
    EXPECT_EQ(u.lists[0][0].name, "DDD");
    u.primary->clearSent();
    PhoneBook3GEntry e;
    e.name = "E";
    u.book->addEntry(e, "SM", true);
    // The expected length comes from the same entry at index 1, the index the addition is given.
    e.index = 1;
    const std::string pdu = pbtext::buildEntryPdu(e);
    EXPECT_EQ(u.primary->commands(), (std::vector<std::string>{"AT^DPBW=1," + std::to_string(pdu.size() / 2 + 10)}));
}

TEST(PhoneBook3GAt, WriteSendsLabelsThenThePduWithItsLength)
{
    Usim u;
    u.load({});
    // The addition is given index 1 in an empty storage, and the cache holds it before the card
    // answers.
    u.book->addEntry(chineseEntry(0), "SM", true);
    const std::string pdu = pbtext::buildEntryPdu(chineseEntry(1));
    EXPECT_EQ(u.primary->commands(), (std::vector<std::string>{"AT^DPBGA=0,1,1,\"80529E516C\"",
                                                               "AT^DPBW=1," + std::to_string(pdu.size() / 2 + 10)}));
    ASSERT_EQ(u.primary->pdus.size(), 1u);
    EXPECT_EQ(u.primary->pdus[0], pdu);
    EXPECT_EQ(u.book->backEnd()->cachedEntries("SM").size(), 1u);
}

TEST(PhoneBook3GAt, WritesWaitInAQueueReleasedByEachFinalResult)
{
    Usim u;
    PhoneBook3GEntry a, b;
    a.index = 1;
    a.name = "A";
    b.index = 2;
    b.name = "B";
    u.load({a, b});
    a.name = "A2";
    b.name = "B2";
    // Each call returns after queuing; only the first write reaches the card until it is answered.
    u.book->updateEntry(a, "SM", true);  // returns at once
    u.book->updateEntry(b, "SM", true);
    u.book->removeEntry(2, "SM", true);
    EXPECT_EQ(u.primary->outstanding(), (std::vector<std::string>{"AT^DPBW=1,20"}));
    const std::size_t listsBefore = u.lists.size();
    u.primary->answer();
    EXPECT_EQ(u.primary->outstanding(), (std::vector<std::string>{"AT^DPBW=2,20"}));
    u.primary->answer();
    // The removal carries no PDU, so it has no length argument.
    EXPECT_EQ(u.primary->outstanding(), (std::vector<std::string>{"AT^DPBW=2"}));
    EXPECT_EQ(u.lists.size(), listsBefore);  // the list comes after the last reply
    u.primary->answer();
    EXPECT_TRUE(u.primary->outstanding().empty());
    ASSERT_EQ(u.lists.size(), listsBefore + 1);
    ASSERT_EQ(u.lists.back().size(), 1u);
    EXPECT_EQ(u.lists.back()[0].name, "A2");
    // Each final result is reported once, in order; the list holds only A2, because entry 2 was
    // removed.
    EXPECT_EQ(u.results, (std::vector<std::tuple<int, bool, int>>{{150, true, -1}, {150, true, -1}, {150, true, -1}}));
}

// A case name for the failure message, and the operation that changes the cache.
struct RollCase {
    const char* what;
    void (*op)(PhoneBook3G&);
};

class UsimRollBack : public ::testing::TestWithParam<RollCase> {};

TEST_P(UsimRollBack, CardErrorRestoresTheCache)
{
    Usim u;
    PhoneBook3GEntry a, b;
    a.index = 1;
    a.name = "A";
    a.numberList = {{0, "1", "x", ""}};
    b.index = 2;
    b.name = "\xE5\xBC\xA0";
    u.load({a, b});
    const auto before = u.book->backEnd()->cachedEntries("SM");
    GetParam().op(*u.book);
    EXPECT_NE(u.book->backEnd()->cachedEntries("SM"), before);
    // Only the addition has a labelled number; its label command is answered first, so the write
    // itself is what fails.
    while (u.primary->outstanding().size() > 1)  // label commands
        u.primary->answer();
    ASSERT_EQ(u.primary->outstanding().size(), 1u);
    u.primary->answer({}, "+CME ERROR: 20");
    auto after = u.book->backEnd()->cachedEntries("SM");
    // Compared by index, because restoring an entry may change where the cache lists it.
    auto sorted = [](std::vector<PhoneBook3GEntry> v) {
        std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.index < y.index; });
        return v;
    };
    EXPECT_EQ(sorted(after), sorted(before)) << GetParam().what;
    ASSERT_EQ(u.results.size(), 1u);
    EXPECT_EQ(u.results[0], std::make_tuple(150, false, 20));
    ASSERT_FALSE(u.lists.empty());
    // The re-read after the last write shows the cache as it was before the failed operation.
    EXPECT_EQ(sorted(u.lists.back()), sorted(before));  // the corrected list follows
}

INSTANTIATE_TEST_SUITE_P(Cases, UsimRollBack,
                         ::testing::Values(RollCase{"update",
                                                    [](PhoneBook3G& b) {
                                                        PhoneBook3GEntry e;
                                                        e.index = 2;
                                                        e.name = "changed";
                                                        b.updateEntry(e, "SM", true);
                                                    }},
                                           RollCase{"add",
                                                    [](PhoneBook3G& b) { b.addEntry(chineseEntry(0), "SM", true); }},
                                           RollCase{"remove", [](PhoneBook3G& b) { b.removeEntry(1, "SM", true); }}));

TEST(PhoneBook3GAt, RemovingAnUncachedIndexOrAddingToAFullRangeIsReported)
{
    Usim u;
    PhoneBook3GEntry a;
    a.index = 1;
    a.name = "A";
    u.load({a}, 1);
    // Index 5 is not cached, and range 1-1 is full; both are reported as failed with code 0, and
    // nothing is sent.
    u.book->removeEntry(5, "SM", true);
    u.book->addEntry(chineseEntry(0), "SM", true);
    EXPECT_TRUE(u.primary->outstanding().empty());
    EXPECT_EQ(u.results, (std::vector<std::tuple<int, bool, int>>{{150, false, 0}, {150, false, 0}}));
}

TEST(PhoneBook3GAt, OperationsQueuedWhileLoadingAreSentAfterTheRead)
{
    Usim u;
    // No load was requested, yet the addition is sent at index 1 once the read it waits for has
    // been answered.
    u.book->addEntry(chineseEntry(0), "SM", false);
    u.primary->answer({"^DPBR: (1-500),40,14,20,40,8,15,3,15,1,40"});
    u.primary->answer({"^DPBGA: (0-0),(1-3),(1-8),15,(1-3),15"});
    u.primary->clearSent();
    u.primary->answer({});  // the read: no entries
    ASSERT_EQ(u.primary->pdus.size(), 1u);
    EXPECT_EQ(u.primary->commands().back().rfind("AT^DPBW=1,", 0), 0u);
}

TEST(PhoneBook3GAt, GroupsReadAddRenameRemove)
{
    Usim u;
    u.load({});
    u.book->readGroups("SM");
    // ids 1 and 3; eight ids listed (f5 = 8)
    u.primary->answer({"^DPBGA: 1,\"576F726B\",3,\"805BB65EAD\",0"});
    ASSERT_EQ(u.groups.size(), 1u);
    EXPECT_EQ(u.groups[0], (std::vector<std::string>{"Work", "", "\xE5\xAE\xB6\xE5\xBA\xAD", "", "", "", "", ""}));
    u.primary->clearSent();
    u.book->addGroup("\xE6\x9C\x8B\xE5\x8F\x8B", "SM");  // the lowest free id is 2
    EXPECT_EQ(u.primary->commands(), std::vector<std::string>{"AT^DPBGA=0,0,2,\"80670B53CB\""});
    u.primary->answer();
    // A successful add triggers a re-read of the group table.
    EXPECT_EQ(u.primary->outstanding(), std::vector<std::string>{"AT^DPBGA=3,0"});  // re-read on success
    u.primary->answer({"^DPBGA: 1,\"576F726B\",2,\"80670B53CB\",3,\"805BB65EAD\",0"});
    u.primary->clearSent();
    u.book->renameGroup("Work", "Office", "SM");
    u.book->removeGroup("\xE5\xAE\xB6\xE5\xBA\xAD", "SM");
    u.book->addGroup("", "SM");  // an empty name sends nothing
    // The rename keeps id 1, the removal uses id 3, and the add with an empty name sends nothing.
    EXPECT_EQ(u.primary->commands(),
              (std::vector<std::string>{"AT^DPBGA=1,0,1,\"4F6666696365\"", "AT^DPBGA=2,0,3,\"805BB65EAD\""}));
}

TEST(PhoneBook3GAt, AFailedGroupAddFreesItsId)
{
    Usim u;
    u.load({});
    u.book->addGroup("A", "SM");
    u.primary->answer({}, "ERROR");
    u.primary->clearSent();
    u.book->addGroup("B", "SM");
    // The failed add freed id 1, so the next add takes it again.
    EXPECT_EQ(u.primary->commands(), std::vector<std::string>{"AT^DPBGA=0,0,1,\"42\""});
}

TEST(PhoneBook3GAt, NoGroupIdBeyondTheCardsLimit)
{
    Usim u;
    u.load({});
    u.book->readGroups("SM");
    std::string line = "^DPBGA: ";
    for (int id = 1; id <= 8; ++id) line += std::to_string(id) + ",\"41\",";
    u.primary->answer({line + "0"});
    u.primary->clearSent();
    // With p4 = 8, ids 1 to 8 are all taken, so no command is sent.
    u.book->addGroup("Ninth", "SM");  // p4 = 8 ids are all taken
    EXPECT_TRUE(u.primary->commands().empty());
}

TEST(PhoneBook3GAt, ReadyNotificationAndSupportQuery)
{
    Usim u;
    u.book->enableReadyNotification();
    u.book->enableReadyNotification();
    // The command is sent on each call, although the facade watches the line only once.
    EXPECT_EQ(u.primary->commands(), (std::vector<std::string>{"AT^DPBN=1", "AT^DPBN=1"}));
    EXPECT_FALSE(u.book->phonebookReady());
    u.line->emitModifyResult(PhoneLine::PhonebookReady, "");
    EXPECT_TRUE(u.book->phonebookReady());
    u.book->querySupport();
    // The first two replies answer the earlier AT^DPBN=1 commands; the third, an error, answers
    // the support query.
    u.primary->answer();
    u.primary->answer();
    u.primary->answer({}, "+CME ERROR: 4");
    EXPECT_EQ(u.results.back(), std::make_tuple(154, false, 4));
    // The failed query does not set the flag; only the line's PhonebookIndication report sets it.
    EXPECT_FALSE(u.book->indicationSeen());
    u.line->emitModifyResult(PhoneLine::PhonebookIndication, "");
    EXPECT_TRUE(u.book->indicationSeen());
}

}  // namespace
