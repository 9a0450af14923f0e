// SIM phonebook over scripted ports: storage selection, reading, caching,
// queued operations, roll-back on card errors, and the +CPBR reader on real replies.
#include "Clock.h"
#include "PhoneBook.h"
#include "PhoneBookAt.h"
#include "PhoneTestSupport.h"
#include "Trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <ostream>
#include <thread>

void PrintTo(const PhoneBookEntry& e, std::ostream* os)
{
    *os << "{" << e.index << ", \"" << e.number << "\", \"" << e.text << "\"}";
}

namespace {

struct Emission {
    std::string storage;
    std::vector<PhoneBookEntry> entries;
};

struct BookFixture {
    FakeLine fake;
    PhoneBook* book = nullptr;
    std::vector<Emission> emitted;
    std::vector<std::tuple<int, bool, int>> results;

    explicit BookFixture(bool separateSecondary = true) : fake(separateSecondary)
    {
        book = fake.line->phoneBook();
        book->connectEntriesReady([this](const PhoneLine&, const std::string& s, const std::vector<PhoneBookEntry>& e) {
            emitted.push_back({s, e});
        });
        book->connectOperationResult(
            [this](PhoneLine::QueryType t, bool ok, int code) { results.emplace_back(static_cast<int>(t), ok, code); });
        // The character set query of the construction.
        EXPECT_EQ(fake.secondary->outstanding(), std::vector<std::string>{"AT+CSCS?"});
        fake.secondary->answer({"+CSCS: \"IRA\""});
        fake.secondary->clearSent();
    }
    FakeAtPort& port() { return *fake.secondary; }
    // Loads "SM" with a range and a read reply.
    void load(const std::string& storage, const std::string& range, const std::vector<std::string>& lines)
    {
        book->requestEntries(storage);
        ASSERT_TRUE(port().answer({range}));
        ASSERT_TRUE(port().answer(lines));
    }
};

TEST(PhoneBookAt, LoadsAStorageInOneReadAndEmitsOnce)
{
    BookFixture f;
    f.book->requestEntries("SM");
    f.book->requestEntries("SM");  // asked twice while loading
    EXPECT_EQ(f.port().commands(), (std::vector<std::string>{"AT+CPBS=\"SM\"", "AT+CPBR=?"}));
    f.port().answer({"+CPBR: (1-250),40,14"});
    EXPECT_EQ(f.port().outstanding(), std::vector<std::string>{"AT+CPBR=1,250"});
    f.port().answer({"+CPBR: 1,\"13800138000\",129,\"Li\"", "+CPBR: 2,\"8613900001111\",145,\"Wang\"",
                     "+CPBR: 4,\"\",145,\"Empty\""});
    ASSERT_EQ(f.emitted.size(), 1u);
    EXPECT_EQ(f.emitted[0].storage, "SM");
    EXPECT_EQ(f.emitted[0].entries, (std::vector<PhoneBookEntry>{
                                        {1, "13800138000", "Li"}, {2, "+8613900001111", "Wang"}, {4, "+", "Empty"}}));
    // Loaded: a further request answers at once, without commands.
    f.port().clearSent();
    f.book->requestEntries("SM");
    EXPECT_EQ(f.emitted.size(), 2u);
    EXPECT_TRUE(f.port().commands().empty());
}

TEST(PhoneBookAt, RangesAreClampedAndAMissingRangeLoadsEmpty)
{
    BookFixture f;
    f.book->requestEntries("SM");
    f.port().answer({"+CPBR: (1-99999),40,14"});
    EXPECT_EQ(f.port().outstanding(), std::vector<std::string>{"AT+CPBR=1,65535"});
    f.port().answer({});

    f.book->requestEntries("ON");
    f.port().answer({}, "+CME ERROR: 3");  // no range line at all
    EXPECT_TRUE(f.port().outstanding().empty());
    ASSERT_FALSE(f.emitted.empty());
    EXPECT_EQ(f.emitted.back().storage, "ON");
    EXPECT_TRUE(f.emitted.back().entries.empty());
}

TEST(PhoneBookAt, AddTakesTheLowestFreeIndexAndNormalisesTheNumber)
{
    BookFixture f;
    f.load("SM", "+CPBR: (1-250),40,14",
           {"+CPBR: 1,\"1\",129,\"a\"", "+CPBR: 2,\"2\",129,\"b\"", "+CPBR: 4,\"4\",129,\"d\""});
    f.port().clearSent();
    f.book->addEntry("+86 (139) 0000-1111", "Zhang \"Z\"", "SM", true);
    EXPECT_EQ(f.port().commands(), std::vector<std::string>{"AT+CPBW=3,\"8613900001111\",145,\"Zhang \\22Z\\22\""});
    ASSERT_EQ(f.emitted.size(), 2u);
    EXPECT_EQ(f.emitted.back().entries.back(), (PhoneBookEntry{3, "+8613900001111", "Zhang \"Z\""}));
}

TEST(PhoneBookAt, QueuedOperationsRunInOrderWithOneEmission)
{
    BookFixture f;
    f.load("SM", "+CPBR: (1-10),40,14", {"+CPBR: 1,\"111\",129,\"one\""});
    f.port().clearSent();
    const std::size_t before = f.emitted.size();
    f.book->updateEntry(1, "112", "uno", "SM", false);
    f.book->removeEntry(7, "SM", false);  // not cached: still sent
    EXPECT_TRUE(f.port().commands().empty());
    f.book->addEntry("113", "tres", "SM", true);
    EXPECT_EQ(f.port().commands(), (std::vector<std::string>{"AT+CPBW=1,\"112\",129,\"uno\"", "AT+CPBW=7",
                                                             "AT+CPBW=2,\"113\",129,\"tres\""}));
    EXPECT_EQ(f.emitted.size(), before + 1);
}

TEST(PhoneBookAt, OperationsQueuedWhileLoadingRunWhenLoaded)
{
    BookFixture f;
    f.book->addEntry("100", "x", "SM", false);
    f.port().answer({"+CPBR: (1-5),40,14"});
    f.port().clearSent();
    f.port().answer({"+CPBR: 1,\"1\",129,\"a\""});
    EXPECT_EQ(f.port().commands(), std::vector<std::string>{"AT+CPBW=2,\"100\",129,\"x\""});
}

TEST(PhoneBookAt, FullStorageReportsTheAdd)
{
    BookFixture f;
    f.load("SM", "+CPBR: (1-2),40,14", {"+CPBR: 1,\"1\",129,\"a\"", "+CPBR: 2,\"2\",129,\"b\""});
    f.port().clearSent();
    f.book->addEntry("3", "c", "SM", true);
    EXPECT_TRUE(f.port().commands().empty());
    ASSERT_EQ(f.results.size(), 1u);
    EXPECT_EQ(f.results[0], std::make_tuple(150, false, 0));
}

struct RollBackCase {
    const char* what;
    void (*op)(PhoneBook&);
    std::vector<PhoneBookEntry> afterOp;
};

class PhoneBookRollBack : public ::testing::TestWithParam<RollBackCase> {};

TEST_P(PhoneBookRollBack, CardErrorRestoresTheCacheAndReports)
{
    const RollBackCase& c = GetParam();
    BookFixture f;
    f.load("SM", "+CPBR: (1-10),40,14", {"+CPBR: 1,\"111\",129,\"one\"", "+CPBR: 2,\"222\",129,\"two\""});
    const std::vector<PhoneBookEntry> original = f.emitted.back().entries;
    c.op(*f.book);
    EXPECT_EQ(f.book->backEnd()->cachedEntries("SM"), c.afterOp) << c.what;
    ASSERT_EQ(f.port().outstanding().size(), 1u);
    f.port().answer({}, "+CME ERROR: 20");
    EXPECT_EQ(f.book->backEnd()->cachedEntries("SM").size(), original.size()) << c.what;
    for (const PhoneBookEntry& e : original) {
        auto now = f.book->backEnd()->cachedEntries("SM");
        EXPECT_NE(std::find(now.begin(), now.end(), e), now.end()) << c.what;
    }
    ASSERT_FALSE(f.results.empty());
    EXPECT_EQ(f.results.back(), std::make_tuple(150, false, 20)) << c.what;
    EXPECT_EQ(f.emitted.back().entries.size(), original.size()) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PhoneBookRollBack,
    ::testing::Values(RollBackCase{"update",
                                   [](PhoneBook& b) { b.updateEntry(2, "999", "new", "SM", true); },
                                   {{1, "111", "one"}, {2, "999", "new"}}},
                      RollBackCase{"add",
                                   [](PhoneBook& b) { b.addEntry("333", "three", "SM", true); },
                                   {{1, "111", "one"}, {2, "222", "two"}, {3, "333", "three"}}},
                      RollBackCase{"remove", [](PhoneBook& b) { b.removeEntry(1, "SM", true); }, {{2, "222", "two"}}}));

TEST(PhoneBookAt, PasswordIsSentEscapedOnTheNextSelection)
{
    BookFixture f;
    f.load("FD", "+CPBR: (1-20),40,14", {});
    f.port().clearSent();
    f.book->setStoragePassword("FD", "56\"78");
    f.book->updateEntry(1, "112", "Emergency", "FD", true);
    EXPECT_EQ(f.port().commands(),
              (std::vector<std::string>{"AT+CPBS=\"FD\",\"56\\2278\"", "AT+CPBW=1,\"112\",129,\"Emergency\""}));
    EXPECT_EQ(maskAtSecrets(f.port().commands()[0]), "AT+CPBS=\"FD\",\"****\"");
}

TEST(PhoneBookAt, StorageNamesOtherThanOneToFourLettersOrDigitsAreRefused)
{
    BookFixture f;
    for (const std::string name : {"", "SM\",1", "TOOLONG", "S M"}) {
        f.book->requestEntries(name);
        f.book->addEntry("1", "x", name, true);
    }
    EXPECT_TRUE(f.port().commands().empty());
    EXPECT_EQ(f.results.size(), 4u);
    EXPECT_EQ(f.emitted.size(), 4u);
}

TEST(PhoneBookAt, TextControlCharactersCannotEndTheCommand)
{
    BookFixture f;
    f.load("SM", "+CPBR: (1-10),40,14", {});
    f.port().clearSent();
    f.book->addEntry("1",
                     std::string("a\x1A"
                                 "b\r\x1B"),
                     "SM", true);
    EXPECT_EQ(f.port().commands(), std::vector<std::string>{"AT+CPBW=1,\"1\",129,\"a\\1Ab\\0D\\1B\""});
}

TEST(PhoneBookAt, Ucs2CharacterSetTextsAreConverted)
{
    FakeLine fake;
    PhoneBook* book = fake.line->phoneBook();
    std::vector<PhoneBookEntry> got;
    book->connectEntriesReady(
        [&](const PhoneLine&, const std::string&, const std::vector<PhoneBookEntry>& e) { got = e; });
    fake.secondary->answer({"+CSCS: \"UCS2\""});
    book->requestEntries("SM");
    fake.secondary->answer({"+CPBR: (1-250),40,14"});
    // gammu at-getmemory/ucs2.dump
    fake.secondary->answer({"+CPBR: 6,\"\",,\"005300740061006E006C006500790020005000610075006C\""});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "Stanley Paul");
    fake.secondary->clearSent();
    book->addEntry("10086", "\xE4\xB8\xAD", "SM", true);
    EXPECT_EQ(fake.secondary->commands(), std::vector<std::string>{"AT+CPBW=1,\"10086\",129,\"4E2D\""});
}

// The card reads and writes names in its character set as it stands when it
// executes each command (3GPP TS 27.007 +CSCS): a setting counts from the card's
// "OK" on, or from what the card answers to "AT+CSCS?" afterwards. Each case:
// while the setting is on its way, the card answers a read queued before it,
// in IRA, and a name is added; then the card answers the setting. The name read
// before is IRA text; the name added goes out in the set the card ended in (IRA
// cannot hold it: it is not sent, and the caller hears why), the setting is
// answered "OK" when the card took the set, even when only its answer to
// "AT+CSCS?" tells, and the next storage's names come back in that set.
TEST(PhoneBookAt, CharacterSetCountsFromTheCardsAnswer)
{
    const std::string zhang = "\xE5\xBC\xA0\xE4\xB8\x89";  // two Han characters
    const std::string zhangHex = "5F204E09";
    struct Case {
        const char* what;
        bool onePort;                             // the card offers one AT port
        std::function<void(PhoneLine&)> change;   // queues the setting
        std::function<void(FakeAtPort&)> answer;  // the card's answer to it
        bool ucs2;                                // the card ends in UCS2
    };
    auto setUcs2 = [](PhoneLine& l) { l.modify(PhoneLine::CharacterSet, "UCS2"); };
    auto teUcs2 = [](PhoneLine& l) { l.modify(PhoneLine::TeCharacterSet, "\"UCS2\""); };
    const std::vector<Case> cases = {
        {"accepted", false, setUcs2, [](FakeAtPort& p) { p.answer(); }, true},
        {"refused", false, setUcs2, [](FakeAtPort& p) { p.answer({}, "+CME ERROR: 4"); }, false},
        {"unanswered, then reported taken", false, setUcs2,
         [](FakeAtPort& p) {
             p.answerTimeout();
             EXPECT_EQ(p.outstanding(), std::vector<std::string>{"AT+CSCS?"});
             p.answer({"+CSCS: \"UCS2\""});
         },
         true},
        {"unanswered, then reported not taken", false, setUcs2,
         [](FakeAtPort& p) {
             p.answerTimeout();
             p.answer({"+CSCS: \"IRA\""});
         },
         false},
        {"terminal set of a card with one AT port, accepted", true, teUcs2, [](FakeAtPort& p) { p.answer(); }, true},
        {"terminal set of a card with one AT port, refused", true, teUcs2, [](FakeAtPort& p) { p.answer({}, "ERROR"); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BookFixture f(!c.onePort);
        f.book->requestEntries("SM");
        f.port().answer({"+CPBR: (1-10),40,14"});
        c.change(*f.fake.line);
        f.book->addEntry("10010", zhang, "SM", true);  // runs once "SM" is read
        f.port().answer({"+CPBR: 1,\"10086\",129,\"CAFE\""});
        ASSERT_FALSE(f.emitted.empty());
        EXPECT_EQ(f.emitted.front().entries, (std::vector<PhoneBookEntry>{{1, "10086", "CAFE"}}));
        EXPECT_EQ(f.port().outstanding(), std::vector<std::string>{"AT+CSCS=\"UCS2\""});
        c.answer(f.port());
        const PhoneLine::QueryType type = c.onePort ? PhoneLine::TeCharacterSet : PhoneLine::CharacterSet;
        EXPECT_EQ(f.fake.log->of(type), (std::vector<Answer>{{true, type, c.ucs2 ? "OK" : "ERROR"}}));
        if (c.ucs2) {
            ASSERT_FALSE(f.port().outstanding().empty());
            EXPECT_EQ(f.port().outstanding().back(), "AT+CPBW=2,\"10010\",129,\"" + zhangHex + "\"");
            f.port().answerAll();
            EXPECT_EQ(f.book->backEnd()->cachedEntries("SM"),
                      (std::vector<PhoneBookEntry>{{1, "10086", "CAFE"}, {2, "10010", zhang}}));
        } else {
            f.port().answerAll();
            for (const std::string& command : f.port().commands())
                EXPECT_EQ(command.find("AT+CPBW"), std::string::npos) << command;
            EXPECT_EQ(f.book->backEnd()->cachedEntries("SM"), (std::vector<PhoneBookEntry>{{1, "10086", "CAFE"}}));
            EXPECT_EQ(f.results, (std::vector<std::tuple<int, bool, int>>{{PhoneLine::PhonebookWritten, false, 25}}));
            EXPECT_EQ(f.emitted.back().entries, (std::vector<PhoneBookEntry>{{1, "10086", "CAFE"}}));
        }

        f.book->requestEntries("ON");
        f.port().answer({"+CPBR: (1-5),40,14"});
        f.port().answer({"+CPBR: 1,\"112\",129,\"004100420043\""});
        EXPECT_EQ(f.emitted.back().storage, "ON");
        EXPECT_EQ(f.emitted.back().entries, (std::vector<PhoneBookEntry>{{1, "112", c.ucs2 ? "ABC" : "004100420043"}}));
    }
}

// A name goes to the card in the character set in force (3GPP TS 27.007
// +CSCS), or not at all where that set cannot hold it: then the cache stays as
// it was and the caller hears "invalid characters in text string" (+CME ERROR
// 25). Names read come back from that set.
TEST(PhoneBookAt, NamesAreCodedInTheSetInForceOrRefused)
{
    struct Case {
        const char* set;  // as the card reports it
        std::string name;
        const char* sent;  // the name in the command; nullptr: refused
    };
    const std::string zhang = "\xE5\xBC\xA0\xE4\xB8\x89";  // U+5F20 U+4E09
    const Case cases[] = {
        {"IRA", "Li Si", "Li Si"},
        {"IRA", zhang, nullptr},
        {"IRA", "Jos\xC3\xA9", nullptr},  // U+00E9
        {"UCS2", zhang, "5F204E09"},
        {"ucs2", "Li", "004C0069"},
        {"UCS2", "\xF0\x9F\x98\x80", nullptr},  // U+1F600: no UCS-2 code
        {"GSM", "Li Si", "Li Si"},
        {"GSM", "\xC3\x84@", "\x5B\\00"},  // U+00C4 is 0x5B, "@" 0x00 (escaped)
        {"GSM", "\xE2\x82\xAC", "\\1Be"},  // U+20AC: escape, 0x65
        {"GSM", zhang, nullptr},
        {"HEX", "Li", "4C69"},
        {"HEX", "\xC3\x84\xE2\x82\xAC", "5B1B65"},
        {"HEX", zhang, nullptr},
        {"8859-1", "Jos\xC3\xA9", "Jos\xE9"},
        {"8859-1", zhang, nullptr},
        {"UTF-8", zhang, zhang.c_str()},
        {"PCCP437", "Li", "Li"},
        {"PCCP437", "Jos\xC3\xA9", nullptr},
        {"IRA", "Li\xFF", nullptr},  // not UTF-8
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.set) + " " + c.name);
        FakeLine fake;
        PhoneBook* book = fake.line->phoneBook();
        std::vector<std::tuple<int, bool, int>> results;
        book->connectOperationResult(
            [&](PhoneLine::QueryType t, bool ok, int code) { results.emplace_back(static_cast<int>(t), ok, code); });
        fake.secondary->answer({std::string("+CSCS: \"") + c.set + "\""});
        book->requestEntries("SM");
        fake.secondary->answer({"+CPBR: (1-10),40,14"});
        fake.secondary->answer({});
        fake.secondary->clearSent();
        book->addEntry("10010", c.name, "SM", true);
        if (c.sent) {
            EXPECT_EQ(fake.secondary->commands(),
                      std::vector<std::string>{"AT+CPBW=1,\"10010\",129,\"" + std::string(c.sent) + "\""});
            fake.secondary->answerAll();
            EXPECT_TRUE(results.empty());
            EXPECT_EQ(book->backEnd()->cachedEntries("SM"), (std::vector<PhoneBookEntry>{{1, "10010", c.name}}));
        } else {
            EXPECT_TRUE(fake.secondary->commands().empty());
            EXPECT_TRUE(book->backEnd()->cachedEntries("SM").empty());
            EXPECT_EQ(results, (std::vector<std::tuple<int, bool, int>>{{PhoneLine::PhonebookWritten, false, 25}}));
        }
    }
}

// Names read in each set come back as text; what is not of the set's form
// stays as the card gave it.
TEST(PhoneBookAt, NamesReadComeBackFromTheSetInForce)
{
    struct Case {
        const char* set;
        const char* read;  // the name in the +CPBR: line
        std::string text;
    };
    const Case cases[] = {
        {"UCS2", "5F204E09", "\xE5\xBC\xA0\xE4\xB8\x89"},
        {"UCS2", "CAFE1", "CAFE1"},
        {"HEX", "4C69", "Li"},
        {"HEX", "5B1B65", "\xC3\x84\xE2\x82\xAC"},
        {"HEX", "4C6", "4C6"},
        {"HEX", "C0", "C0"},  // 0xC0 is no octet of the GSM alphabet
        {"GSM", "\x5B", "\xC3\x84"},
        {"8859-1", "Jos\xE9", "Jos\xC3\xA9"},
        {"IRA", "Li Si", "Li Si"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.set) + " " + c.read);
        BookFixture f;
        f.fake.line->query(PhoneLine::CharacterSet);
        f.port().answer({std::string("+CSCS: \"") + c.set + "\""});
        f.load("SM", "+CPBR: (1-10),40,14", {std::string("+CPBR: 1,\"10086\",129,\"") + c.read + "\""});
        ASSERT_FALSE(f.emitted.empty());
        EXPECT_EQ(f.emitted.back().entries, (std::vector<PhoneBookEntry>{{1, "10086", c.text}}));
    }
}

// A set the card reports counts from its answer on.
TEST(PhoneBookAt, FollowsTheSetTheCardReports)
{
    BookFixture f;
    f.fake.line->query(PhoneLine::CharacterSet);
    f.port().answer({"+CSCS: \"UCS2\""});
    f.load("SM", "+CPBR: (1-10),40,14", {"+CPBR: 1,\"10086\",129,\"004100420043\""});
    ASSERT_FALSE(f.emitted.empty());
    EXPECT_EQ(f.emitted.back().entries, (std::vector<PhoneBookEntry>{{1, "10086", "ABC"}}));
    f.port().clearSent();
    f.book->addEntry("10010", "\xE4\xB8\xAD", "SM", true);
    EXPECT_EQ(f.port().commands(), std::vector<std::string>{"AT+CPBW=2,\"10010\",129,\"4E2D\""});
}

// A card that lists what its range does not hold: entries outside the range,
// an index twice, a signed or oversized index. Only the entries the storage
// can hold are kept, the first of a repeated index.
TEST(PhoneBookAt, EntriesOutsideTheRangeOrRepeatedAreLeftOut)
{
    BookFixture f;
    f.load("SM", "+CPBR: (1-250),40,14",
           {"+CPBR: 0,\"100\",129,\"Zero\"", "+CPBR: 1,\"101\",129,\"One\"", "+CPBR: 1,\"999\",129,\"Again\"",
            "+CPBR: 251,\"102\",129,\"Past\"", "+CPBR: -5,\"103\",129,\"Minus\"", "+CPBR: 70000,\"104\",129,\"Huge\"",
            "+CPBR: 4294967301,\"106\",129,\"Wraps\"", "+CPBR: 250,\"105\",129,\"Last\""});
    ASSERT_EQ(f.emitted.size(), 1u);
    EXPECT_EQ(f.emitted[0].entries, (std::vector<PhoneBookEntry>{{1, "101", "One"}, {250, "105", "Last"}}));
    f.port().clearSent();
    f.book->addEntry("112", "SOS", "SM", true);
    EXPECT_EQ(f.port().commands(), std::vector<std::string>{"AT+CPBW=2,\"112\",129,\"SOS\""});
}

// A range that starts at 0: the SIM phonebook keeps an entry at 0, while an
// addition still takes the lowest free index from 1.
TEST(PhoneBookAt, ARangeFromZeroKeepsIndexZeroAndAddsFromOne)
{
    BookFixture f;
    f.load("SM", "+CPBR: (0-3),40,14", {"+CPBR: 0,\"100\",129,\"Zero\"", "+CPBR: 2,\"102\",129,\"Two\""});
    ASSERT_EQ(f.emitted.size(), 1u);
    EXPECT_EQ(f.emitted[0].entries, (std::vector<PhoneBookEntry>{{0, "100", "Zero"}, {2, "102", "Two"}}));
    f.port().clearSent();
    f.book->addEntry("112", "SOS", "SM", true);
    EXPECT_EQ(f.port().commands(), std::vector<std::string>{"AT+CPBW=1,\"112\",129,\"SOS\""});
}

// The lowest free index of a range, whatever the order of the cache.
TEST(PhoneBookPrivateCache, FirstFreeIndex)
{
    struct Case {
        unsigned first, last;
        std::vector<int> held;
        int expected;  // 0: full
    };
    std::vector<int> all;
    for (int i = 1; i <= 65535; ++i) all.push_back(65536 - i);
    std::vector<int> allButOne = all;
    allButOne.erase(std::find(allButOne.begin(), allButOne.end(), 40000));
    const std::vector<Case> cases = {
        {1, 250, {}, 1},      {1, 250, {1, 2, 4}, 3},       {1, 250, {250, 2, 1}, 3},
        {0, 5, {1, 2, 3}, 4}, {10, 12, {10, 11, 12}, 0},    {10, 12, {5, 11, 10}, 12},
        {1, 65535, all, 0},   {1, 65535, allButOne, 40000}, {0, 0, {}, 0},
    };
    for (const Case& c : cases) {
        PhoneBookPrivate book(nullptr);
        PhoneBookStorage* s = book.findStorage("SM", true);
        s->firstIndex = c.first;
        s->lastIndex = c.last;
        s->loaded = true;
        for (int i : c.held) s->entries.push_back({i, "1", "x"});
        int full = 0;
        book.operationResult.connect([&](PhoneLine::QueryType, bool ok, int) { full += ok ? 0 : 1; });
        book.addEntry("9", "new", "SM", true);
        const std::vector<PhoneBookEntry> entries = book.cachedEntries("SM");
        if (c.expected == 0) {
            EXPECT_EQ(entries.size(), c.held.size()) << c.first << "-" << c.last;
            EXPECT_EQ(full, 1);
        } else {
            ASSERT_EQ(entries.size(), c.held.size() + 1) << c.first << "-" << c.last;
            EXPECT_EQ(entries.back(), (PhoneBookEntry{c.expected, "9", "new"}));
        }
    }
}

// The background preload of "SM": ten indexes a command, each further block
// 500 ms after the reply before; a background request; the reset.
TEST(PhoneBookAt, PreloadReadsInBlocksAndResetForgetsEverything)
{
    tessaly::VirtualClock clock;
    PhoneLineTimings t = FakeLine::fastTimings();
    t.clock = &clock;
    FakeLine fake(true, t);
    PhoneBook* book = fake.line->phoneBook();
    std::mutex m;
    std::vector<Emission> emitted;
    book->connectEntriesReady([&](const PhoneLine&, const std::string& s, const std::vector<PhoneBookEntry>& e) {
        std::lock_guard<std::mutex> lock(m);
        emitted.push_back({s, e});
    });
    auto emissions = [&] {
        std::lock_guard<std::mutex> lock(m);
        return emitted;
    };
    FakeAtPort& port = *fake.secondary;
    port.answer({"+CSCS: \"IRA\""});
    port.clearSent();
    auto* at = dynamic_cast<PhoneBookAt*>(book->backEnd());
    ASSERT_NE(at, nullptr);
    auto becomes = [&](const std::vector<std::string>& commands) {
        for (int i = 0; i < 2000; ++i) {
            if (port.outstanding() == commands) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    };

    at->preload();
    EXPECT_EQ(port.commands(), (std::vector<std::string>{"AT+CPBS=\"SM\"", "AT+CPBR=?"}));
    port.answer({"+CPBR: (1-25),40,14"});
    EXPECT_EQ(port.outstanding(), std::vector<std::string>{"AT+CPBR=1,10"});
    port.answer({"+CPBR: 3,\"10086\",129,\"A\""});
    clock.advance(std::chrono::milliseconds(499));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(port.outstanding().empty());
    clock.advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(becomes({"AT+CPBR=11,20"}));
    at->requestSimStorage();  // while loading: answered when the reading ends
    port.answer({});
    clock.advance(std::chrono::milliseconds(500));
    ASSERT_TRUE(becomes({"AT+CPBR=21,25"}));
    EXPECT_TRUE(emissions().empty());
    port.answer({"+CPBR: 25,\"112\",129,\"B\""});
    const std::vector<PhoneBookEntry> both = {{3, "10086", "A"}, {25, "112", "B"}};
    ASSERT_EQ(emissions().size(), 1u);
    EXPECT_EQ(emissions()[0].entries, both);
    at->requestSimStorage();  // loaded: at once
    ASSERT_EQ(emissions().size(), 2u);
    EXPECT_EQ(emissions()[1].entries, both);

    // A client's request makes it a foreground storage: read at once, whole.
    book->requestEntries("FD");
    port.answer({"+CPBR: (1-20),40,14"});
    EXPECT_EQ(port.outstanding(), std::vector<std::string>{"AT+CPBR=1,20"});
    port.answer({});

    // The reset reports each storage empty and forgets the selection.
    at->reset();
    const auto all = emissions();
    ASSERT_GE(all.size(), 5u);
    for (std::size_t i = all.size() - 2; i < all.size(); ++i) EXPECT_TRUE(all[i].entries.empty()) << all[i].storage;
    port.clearSent();
    at->preload();
    EXPECT_EQ(port.commands(), (std::vector<std::string>{"AT+CPBS=\"SM\"", "AT+CPBR=?"}));
    port.answer({"+CPBR: (1-25),40,14"});
    port.answer({});
    // A reset drops the block that waits.
    at->reset();
    clock.advance(std::chrono::milliseconds(1000));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(port.outstanding().empty());
}

}  // namespace
