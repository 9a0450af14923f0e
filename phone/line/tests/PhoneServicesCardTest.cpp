// Calls and both phonebooks of the AT line against the card emulator: real AT
// engines on pseudo-terminals, the card's own command set and storage.
#include "CardEmuProcess.h"
#include "PhoneBook.h"
#include "PhoneBook3G.h"
#include "PhoneCall.h"
#include "PhoneCallAt.h"
#include "PhoneLineAt.h"
#include "PhoneTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// Polls until pred holds (bounded); the card answers in milliseconds.
template <class P>
bool waitUntil(P pred, int ms = 10000)
{
    for (int i = 0; i < ms / 5; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
}

class ServicesCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        emu = std::make_unique<CardEmuProcess>(std::vector<std::string>{"--pty", "2"});
        ASSERT_TRUE(emu->start()) << emu->error();
        ASSERT_TRUE(emu->set("regdelay", "0"));
        static int serial = 0;
        dir = fs::temp_directory_path() /
              ("phone-services-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        fs::create_directories(dir);
        cfg = (dir / "serial.cfg").string();
        std::ofstream out(cfg);
        out << "multi\n2\n" << emu->pty(0) << "\n115200\n1\nprimary\n" << emu->pty(1) << "\n115200\n0\nsecondary\n";
        out.close();
        open();
    }
    void open()
    {
        log.reset();
        line.reset();
        PhoneCallAt::resetToneFormat();  // the tone form found is kept per process: each test starts afresh
        PhoneLineTimings t;
        t.commandMs = 5000;
        t.missedRingMs = 300;
        t.announceMs = 20;
        t.answerPollMs = 50;
        line = std::make_unique<PhoneLine>(new PhoneLineAt(nullptr, "", openModemChannelSet(cfg), t));
        log = std::make_unique<AnswerLog>(*line);
    }
    void TearDown() override
    {
        log.reset();
        line.reset();
        emu.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    bool sawCommand(const std::string& text) { return emu->waitForCommand(text, {}, std::chrono::seconds(5)); }

    std::unique_ptr<CardEmuProcess> emu;
    fs::path dir;
    std::string cfg;
    std::unique_ptr<PhoneLine> line;
    std::unique_ptr<AnswerLog> log;
};

TEST_F(ServicesCard, DialTonesHoldJoinHangUp)
{
    PhoneCall first = line->createCall(0);
    first.dial("138-0013-8000,12");
    ASSERT_TRUE(waitUntil([&] { return first.state() == PhoneCall::Active; }));
    EXPECT_TRUE(sawCommand("AT+VTS=1,2"));  // the tones after the pause
    first.tone("#");
    EXPECT_TRUE(sawCommand("AT+VTS=#"));

    PhoneCall second = line->createCall(0);
    second.dial("10086");
    EXPECT_EQ(first.state(), PhoneCall::Held);
    ASSERT_TRUE(waitUntil([&] { return second.state() == PhoneCall::Active; }));
    EXPECT_TRUE(sawCommand("ATD10086;"));

    second.hold();  // swap
    ASSERT_TRUE(waitUntil([&] { return second.state() == PhoneCall::Held; }));
    EXPECT_EQ(first.state(), PhoneCall::Active);

    first.join(false);
    ASSERT_TRUE(waitUntil([&] { return second.state() == PhoneCall::Active; }));
    EXPECT_EQ(first.state(), PhoneCall::Active);

    first.hangup(true);
    EXPECT_TRUE(sawCommand("AT+CHLD=1"));
    EXPECT_EQ(first.state(), PhoneCall::EndedLocally);
    EXPECT_EQ(second.state(), PhoneCall::EndedLocally);
    EXPECT_FALSE(line->activeCall());
}

// The card takes the dial while the call alerts: the tones of the dial string
// go once the far end has answered, in the first form, without the pauses.
TEST_F(ServicesCard, DialStringTonesGoWhenTheFarEndAnswers)
{
    ASSERT_TRUE(emu->set("callanswer", "manual"));
    PhoneCall c = line->createCall(0);
    c.dial("10086,1,2");
    ASSERT_TRUE(sawCommand("ATD10086;"));
    ASSERT_TRUE(sawCommand("AT+CLCC"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto tones = [&] {
        std::vector<std::string> out;
        for (const std::string& command : emu->commands("0"))
            if (command.rfind("AT+VTS", 0) == 0) out.push_back(command);
        return out;
    };
    EXPECT_TRUE(tones().empty());
    EXPECT_EQ(c.pendingTones(), "1,2");
    ASSERT_TRUE(emu->send("answer"));
    EXPECT_TRUE(sawCommand("AT+VTS=1,2"));
    ASSERT_TRUE(waitUntil([&] { return c.pendingTones().empty(); }));
    EXPECT_EQ(tones(), std::vector<std::string>{"AT+VTS=1,2"});
    EXPECT_EQ(PhoneCallAt::toneFormat(), 0);
}

TEST_F(ServicesCard, ToneFormsFallBackWhereTheCardRefusesThem)
{
    PhoneCall c = line->createCall(0);
    c.dial("10086");
    ASSERT_TRUE(waitUntil([&] { return c.state() == PhoneCall::Active; }));
    ASSERT_TRUE(emu->send("error AT+VTS=1 plain"));  // the list form is refused
    c.tone("12");
    EXPECT_TRUE(sawCommand("AT+VTS=\"1,2\""));
    EXPECT_TRUE(sawCommand("AT+VTS=1;+VTS=2"));
}

TEST_F(ServicesCard, IncomingCallAcceptedAndOneMissed)
{
    auto* at = static_cast<PhoneLineAt*>(line->backEnd());
    ASSERT_TRUE(emu->send("ring 13900001111"));
    ASSERT_TRUE(waitUntil([&] { return !at->ringingCall().isNull(); }));
    PhoneCall in = at->ringingCall();
    EXPECT_EQ(in.state(), PhoneCall::Incoming);
    in.accept();
    EXPECT_TRUE(sawCommand("ATA"));
    EXPECT_EQ(in.state(), PhoneCall::Active);
    ASSERT_TRUE(emu->send("hangup"));  // the far end ends it
    ASSERT_TRUE(waitUntil([&] { return in.state() == PhoneCall::EndedRemotely; }));

    ASSERT_TRUE(emu->send("ring 10010"));
    ASSERT_TRUE(waitUntil([&] { return !at->ringingCall().isNull(); }));
    PhoneCall missed = at->ringingCall();
    ASSERT_TRUE(waitUntil([&] { return missed.state() == PhoneCall::Missed; }));
}

struct SimBook {
    explicit SimBook(PhoneLine& line) : book(line.phoneBook())
    {
        book->connectEntriesReady([this](const PhoneLine&, const std::string&, const std::vector<PhoneBookEntry>& e) {
            std::lock_guard<std::mutex> lock(m);
            lists.push_back(e);
        });
        book->connectOperationResult([this](PhoneLine::QueryType, bool ok, int code) {
            std::lock_guard<std::mutex> lock(m);
            results.emplace_back(ok, code);
        });
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(m);
        return lists.size();
    }
    std::size_t resultCount()
    {
        std::lock_guard<std::mutex> lock(m);
        return results.size();
    }
    std::vector<PhoneBookEntry> last()
    {
        std::lock_guard<std::mutex> lock(m);
        return lists.back();
    }
    PhoneBook* book;
    std::mutex m;
    std::vector<std::vector<PhoneBookEntry>> lists;
    std::vector<std::pair<bool, int>> results;
};

TEST_F(ServicesCard, SimEntriesReadAddUpdateRemoveAndRollBack)
{
    const std::string zhang = "\xE5\xBC\xA0\xE4\xB8\x89";
    {
        // Han characters need a set that holds them.
        line->modify(PhoneLine::CharacterSet, "UCS2");
        ASSERT_TRUE(log->waitFor(PhoneLine::CharacterSet));
        SimBook sim(*line);
        sim.book->requestEntries("SM");
        ASSERT_TRUE(waitUntil([&] { return sim.count() == 1; }));
        EXPECT_TRUE(sim.last().empty());
        sim.book->addEntry("+86 139-0000-1111", zhang, "SM", false);
        sim.book->addEntry("10086", "Service", "SM", false);
        sim.book->addEntry("10010", "Gone", "SM", true);
        ASSERT_TRUE(waitUntil([&] { return sim.count() == 2; }));
        sim.book->updateEntry(2, "10086", "Svc \"24h\"", "SM", false);
        sim.book->removeEntry(3, "SM", true);
        ASSERT_TRUE(waitUntil([&] { return sim.count() == 3; }));
        ASSERT_TRUE(sawCommand("AT+CPBW=3"));

        // The card refuses a write: the cache goes back and the failure is reported.
        // The rule names the write at index 3 only, as the removal of index 3
        // may still be on its way.
        ASSERT_TRUE(emu->send("error AT+CPBW=3, 20"));
        sim.book->addEntry("112", "SOS", "SM", true);
        ASSERT_TRUE(waitUntil([&] { return sim.resultCount() == 1; }));
        // The corrected list follows the failure as a signal of its own, after
        // the list that showed the add while it was on its way.
        ASSERT_TRUE(waitUntil([&] { return sim.count() >= 4 && sim.last().size() == 2u; }));
        EXPECT_EQ(sim.book->backEnd()->cachedEntries("SM").size(), 2u);
        EXPECT_EQ(sim.last().size(), 2u);
        std::lock_guard<std::mutex> lock(sim.m);
        ASSERT_EQ(sim.results.size(), 1u);
        EXPECT_EQ(sim.results[0], std::make_pair(false, 20));
        ASSERT_TRUE(emu->send("error clear"));
    }
    // A new line reads what the card holds.
    open();
    SimBook again(*line);
    again.book->requestEntries("SM");
    ASSERT_TRUE(waitUntil([&] { return again.count() == 1; }));
    EXPECT_EQ(again.last(), (std::vector<PhoneBookEntry>{{1, "+8613900001111", zhang}, {2, "10086", "Svc \"24h\""}}));
}

// After the card's character set changes through the line, names go to the
// card as UCS-2 hex and come back as text; a new line reads them in that set.
TEST_F(ServicesCard, SimEntriesFollowTheCharacterSet)
{
    const std::string name = "\xE4\xB8\xAD\xE5\x9B\xBD\xE7\xA7\xBB\xE5\x8A\xA8";
    {
        SimBook sim(*line);
        line->modify(PhoneLine::CharacterSet, "UCS2");
        ASSERT_TRUE(log->waitFor(PhoneLine::CharacterSet));
        EXPECT_EQ(log->of(PhoneLine::CharacterSet), (std::vector<Answer>{{true, PhoneLine::CharacterSet, "OK"}}));
        sim.book->addEntry("10086", name, "SM", true);
        EXPECT_TRUE(sawCommand("AT+CPBW=1,\"10086\",129,\"4E2D56FD79FB52A8\""));
        ASSERT_TRUE(waitUntil([&] { return sim.count() >= 1 && !sim.last().empty(); }));
        EXPECT_EQ(sim.last(), (std::vector<PhoneBookEntry>{{1, "10086", name}}));
    }
    open();
    SimBook again(*line);
    again.book->requestEntries("SM");
    ASSERT_TRUE(waitUntil([&] { return again.count() == 1; }));
    EXPECT_EQ(again.last(), (std::vector<PhoneBookEntry>{{1, "10086", name}}));
}

// A card without UCS2 refuses that set and keeps IRA: a name IRA cannot hold
// is not sent (the card would store other characters) and the caller hears
// "invalid characters in text string"; a name it holds goes as it stands. In
// HEX a name goes as the hex of its GSM alphabet octets.
TEST_F(ServicesCard, SimNamesTheCardsCharacterSetCannotHoldAreNotSent)
{
    const std::string zhang = "\xE5\xBC\xA0\xE4\xB8\x89";
    ASSERT_TRUE(emu->set("charsets", "IRA,GSM,HEX"));
    SimBook sim(*line);
    sim.book->requestEntries("SM");
    ASSERT_TRUE(waitUntil([&] { return sim.count() == 1; }));
    line->modify(PhoneLine::CharacterSet, "UCS2");
    ASSERT_TRUE(log->waitFor(PhoneLine::CharacterSet));
    EXPECT_EQ(log->of(PhoneLine::CharacterSet), (std::vector<Answer>{{true, PhoneLine::CharacterSet, "ERROR"}}));

    sim.book->addEntry("10010", zhang, "SM", true);
    ASSERT_TRUE(waitUntil([&] { return sim.resultCount() == 1; }));
    sim.book->addEntry("10086", "Li Si", "SM", true);
    EXPECT_TRUE(sawCommand("AT+CPBW=1,\"10086\",129,\"Li Si\""));

    line->modify(PhoneLine::CharacterSet, "HEX");
    ASSERT_TRUE(log->waitFor(PhoneLine::CharacterSet, 2));
    EXPECT_EQ(log->of(PhoneLine::CharacterSet).back(), (Answer{true, PhoneLine::CharacterSet, "OK"}));
    sim.book->addEntry("112", "\xC3\x96l", "SM", true);  // U+00D6 is 0x5C in the GSM alphabet
    EXPECT_TRUE(sawCommand("AT+CPBW=2,\"112\",129,\"5C6C\""));
    ASSERT_TRUE(waitUntil([&] { return sim.last().size() == 2u; }));
    EXPECT_EQ(sim.last(), (std::vector<PhoneBookEntry>{{1, "10086", "Li Si"}, {2, "112", "\xC3\x96l"}}));
    {
        std::lock_guard<std::mutex> lock(sim.m);
        EXPECT_EQ(sim.results, (std::vector<std::pair<bool, int>>{{false, 25}}));
    }
    for (const std::string& command : emu->commands()) EXPECT_EQ(command.find(zhang), std::string::npos) << command;
}

// A card that lists entries its storage cannot hold (index 0, past the range,
// signed, above 65535) and an index twice: the list keeps what the storage
// holds, the first of the repeated index, and an add takes the first free index.
TEST_F(ServicesCard, SimEntriesThatTheStorageCannotHoldAreLeftOut)
{
    ASSERT_TRUE(
        emu->send("rule AT+CPBR=1,250 => +CPBR: 0,\"100\",129,\"Zero\" | +CPBR: 1,\"101\",129,\"One\" | "
                  "+CPBR: 1,\"999\",129,\"Again\" | +CPBR: 251,\"102\",129,\"Past\" | "
                  "+CPBR: -5,\"103\",129,\"Minus\" | +CPBR: 70000,\"104\",129,\"Huge\" | "
                  "+CPBR: 3,\"105\",129,\"Three\" | OK"));
    SimBook sim(*line);
    sim.book->requestEntries("SM");
    ASSERT_TRUE(waitUntil([&] { return sim.count() == 1; }));
    EXPECT_EQ(sim.last(), (std::vector<PhoneBookEntry>{{1, "101", "One"}, {3, "105", "Three"}}));
    sim.book->addEntry("112", "SOS", "SM", true);
    EXPECT_TRUE(sawCommand("AT+CPBW=2,\"112\",129,\"SOS\""));
}

struct UsimBook {
    explicit UsimBook(PhoneLine& line) : book(line.phoneBook3G())
    {
        book->connectEntriesReady([this](const PhoneLine&, const std::string&, const std::vector<PhoneBook3GEntry>& e) {
            std::lock_guard<std::mutex> lock(m);
            lists.push_back(e);
        });
        book->connectGroupsReady([this](const PhoneLine&, const std::string&, const std::vector<std::string>& g) {
            std::lock_guard<std::mutex> lock(m);
            groups = g;
            ++groupReads;
        });
        book->connectOperationResult([this](PhoneLine::QueryType t, bool ok, int code) {
            std::lock_guard<std::mutex> lock(m);
            if (t == PhoneLine::PhonebookWritten) results.emplace_back(ok, code);
        });
    }
    std::size_t count()
    {
        std::lock_guard<std::mutex> lock(m);
        return lists.size();
    }
    std::size_t resultCount()
    {
        std::lock_guard<std::mutex> lock(m);
        return results.size();
    }
    std::vector<PhoneBook3GEntry> last()
    {
        std::lock_guard<std::mutex> lock(m);
        return lists.back();
    }
    PhoneBook3G* book;
    std::mutex m;
    std::vector<std::vector<PhoneBook3GEntry>> lists;
    std::vector<std::string> groups;
    std::atomic<int> groupReads{0};  // also read by the waiting test, without the lock
    std::vector<std::pair<bool, int>> results;
};

TEST_F(ServicesCard, UsimEntriesWithGroupsAndSeveralNumbers)
{
    PhoneBook3GEntry li;
    li.name = "\xE6\x9D\x8E\xE9\x9B\xB7";
    li.number = "+8613800138000";
    li.secondText = "Lei";
    li.alphaList = {"1"};
    li.octetList = {"lei@example.cn"};
    li.numberList = {{0, "01062345678", "\xE5\x8A\x9E\xE5\x85\xAC", ""}, {0, "13900001111", "", ""}};
    li.flag = 1;
    PhoneBook3GEntry wang;
    wang.name = "Wang";
    wang.number = "10086";
    {
        UsimBook usim(*line);
        usim.book->addGroup("\xE6\x9C\x8B\xE5\x8F\x8B", "SM");  // friends
        ASSERT_TRUE(waitUntil([&] { return usim.groupReads == 1; }));
        {
            std::lock_guard<std::mutex> lock(usim.m);
            ASSERT_EQ(usim.groups.size(), 8u);
            EXPECT_EQ(usim.groups[0], "\xE6\x9C\x8B\xE5\x8F\x8B");
        }
        usim.book->requestEntries("SM");
        ASSERT_TRUE(waitUntil([&] { return usim.count() == 1; }));
        usim.book->addEntry(li, "SM", true);
        usim.book->addEntry(wang, "SM", true);  // waits for the first write's result
        ASSERT_TRUE(waitUntil([&] { return usim.resultCount() == 2; }));
        ASSERT_TRUE(waitUntil([&] { return usim.count() == 2; }));
        EXPECT_TRUE(sawCommand("AT^DPBGA=0,1,1,\"80529E516C\""));

        // The card refuses an update: the cache goes back.
        ASSERT_TRUE(emu->send("error AT^DPBW 20"));
        PhoneBook3GEntry changed = wang;
        changed.index = 2;
        changed.name = "Changed";
        usim.book->updateEntry(changed, "SM", true);
        ASSERT_TRUE(waitUntil([&] { return usim.resultCount() == 3; }));
        ASSERT_TRUE(waitUntil([&] { return usim.count() == 3; }));
        EXPECT_EQ(usim.last()[1].name, "Wang");
        {
            std::lock_guard<std::mutex> lock(usim.m);
            EXPECT_EQ(usim.results[2], std::make_pair(false, 20));
        }
        ASSERT_TRUE(emu->send("error clear"));
    }
    open();
    UsimBook again(*line);
    again.book->requestEntries("SM");
    ASSERT_TRUE(waitUntil([&] { return again.count() == 1; }));
    const auto entries = again.last();
    ASSERT_EQ(entries.size(), 2u);
    PhoneBook3GEntry expected = li;
    expected.index = 1;
    expected.numberList[1].name.clear();
    EXPECT_EQ(entries[0], expected);
    EXPECT_EQ(entries[1].name, "Wang");
    EXPECT_EQ(entries[1].index, 2);
}

}  // namespace
