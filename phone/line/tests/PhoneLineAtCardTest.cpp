// The AT line built from serial.cfg over the card emulator: real engines on
// pseudo-terminals, the start-up list, queries and settings answered once
// each, also when the card stays silent or answers with an error.

#include "CardEmuProcess.h"
#include "PhoneLineAt.h"
#include "PhoneTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <thread>

namespace {

using L = PhoneLine;
namespace fs = std::filesystem;

class PhoneLineAtCard : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        emu = std::make_unique<CardEmuProcess>(std::vector<std::string>{"--pty", "2", "--tcp", "0"});
        ASSERT_TRUE(emu->start()) << emu->error();
        ASSERT_TRUE(emu->set("regdelay", "0"));
        dir = fs::temp_directory_path() / ("phone-card-" + std::to_string(::getpid()) + "-" + std::to_string(++serial));
        fs::create_directories(dir);
        cfg = (dir / "serial.cfg").string();
        std::ofstream out(cfg);
        if (usePty())
            out << "multi\n2\n" << emu->pty(0) << "\n115200\n1\nprimary\n" << emu->pty(1) << "\n38400\n0\nsecondary\n";
        else
            out << "multi\n2\nsim:127.0.0.1\n"
                << emu->tcpPort() << "\n1\nprimary\nsim:127.0.0.1\n"
                << emu->tcpPort() << "\n0\nsecondary\n";
        out.close();

        PhoneLineTimings t;
        t.commandMs = 800;  // the silent card's commands end quickly
        t.retryDelayMs = 50;
        line = std::make_unique<PhoneLine>(new PhoneLineAt(nullptr, "", openModemChannelSet(cfg), t));
        log = std::make_unique<AnswerLog>(*line);
    }

    void TearDown() override
    {
        // The line first: its destructor waits for answers being delivered.
        line.reset();
        log.reset();
        emu.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    // The channels: the emulator's pseudo-terminals, or its TCP channels ("sim:" records).
    bool usePty() const { return GetParam(); }

    std::string primaryName() const { return usePty() ? "0" : "tcp0"; }

    // Waits until every answer queued so far on both channels has arrived: a
    // query on each channel answers after everything queued before it.
    void sync()
    {
        const std::size_t manufacturers = log->of(L::Manufacturer).size();
        const std::size_t sets = log->of(L::SupportedCharacterSets).size();
        line->query(L::Manufacturer);            // primary
        line->query(L::SupportedCharacterSets);  // secondary
        ASSERT_TRUE(log->waitFor(L::Manufacturer, manufacturers + 1));
        ASSERT_TRUE(log->waitFor(L::SupportedCharacterSets, sets + 1));
    }

    std::vector<std::string> only(const std::vector<Answer>& answers)
    {
        std::vector<std::string> out;
        for (const Answer& a : answers) out.push_back(a.text);
        return out;
    }

    static inline int serial = 0;
    std::unique_ptr<CardEmuProcess> emu;
    fs::path dir;
    std::string cfg;
    std::unique_ptr<PhoneLine> line;
    std::unique_ptr<AnswerLog> log;
};

TEST_P(PhoneLineAtCard, QueriesAndSettingsAreAnsweredOnceEach)
{
    struct Q {
        L::QueryType type;
        std::string answer;  // exact answer, or "*" + a text the answer contains
    };
    const std::vector<Q> queries = {
        {L::Manufacturer, "TOLVEX"},
        {L::SerialNumber, "*351234567890125"},
        {L::HardwareVersion, "*QEL8810-HW-V1.0"},
        {L::SignalQuality, "20,99"},
        {L::NetworkRegistration, "1"},
        {L::SubscriberId, "460001234567890"},
        {L::LockSC, "0"},
        {L::PinStatus, "READY"},
        {L::PinAttempts, "*,"},
        {L::LineReady, "yes"},
    };
    for (const Q& q : queries) line->query(q.type);
    struct M {
        L::QueryType type;
        std::string value;
        std::string answer;
    };
    const std::vector<M> settings = {
        {L::SmsCenter, "\"+8613800100500\",145", "OK"},
        {L::RegistrationReporting, "1", "OK"},
        {L::ErrorReporting, "1", "ERROR"},
        {L::SmsCenter, "\"+86\"\r\nAT+CFUN=0", "ERROR"},
    };
    for (const M& m : settings) line->modify(m.type, m.value);
    for (const Q& q : queries) ASSERT_TRUE(log->waitFor(q.type)) << q.type;
    for (const M& m : settings)
        ASSERT_TRUE(log->waitFor(
            m.type, std::count_if(settings.begin(), settings.end(), [&](const M& o) { return o.type == m.type; })));
    sync();
    for (const Q& q : queries) {
        if (q.type == L::Manufacturer) continue;
        // Unsolicited reports of the same type (the registration report that
        // the reporting setting turns on) come on modifyResult.
        std::vector<Answer> got;
        for (const Answer& a : log->of(q.type))
            if (!a.onModify) got.push_back(a);
        ASSERT_EQ(got.size(), 1u) << q.type;
        if (q.answer.rfind("*", 0) == 0)
            EXPECT_NE(got[0].text.find(q.answer.substr(1)), std::string::npos) << q.type << ": " << got[0].text;
        else
            EXPECT_EQ(got[0].text, q.answer) << q.type;
    }
    // The refused value is answered at once; the card's answer may come before or after it.
    auto centre = only(log->of(L::SmsCenter));
    std::sort(centre.begin(), centre.end());
    EXPECT_EQ(centre, (std::vector<std::string>{"ERROR", "OK"}));
    EXPECT_EQ(only(log->of(L::RegistrationReporting)), std::vector<std::string>{"OK"});
    EXPECT_EQ(only(log->of(L::ErrorReporting)), std::vector<std::string>{"ERROR"});
    // The refused value never reached the card.
    for (const std::string& c : emu->commands()) EXPECT_EQ(c.find("CFUN=0"), std::string::npos) << c;

    // Reading back the centre through the secondary channel.
    line->query(L::SmsCenter);
    ASSERT_TRUE(log->waitFor(L::SmsCenter, 3));
    EXPECT_EQ(log->of(L::SmsCenter).back(), (Answer{false, L::SmsCenter, "\"+8613800100500\",145"}));
}

TEST_P(PhoneLineAtCard, StartupListRunsOnTheSecondReadyAndReportsTheLineReady)
{
    line->query(L::PinStatus);
    ASSERT_TRUE(log->waitFor(L::PinStatus, 1));
    line->query(L::PinStatus);
    ASSERT_TRUE(log->waitFor(L::PinStatus, 2));
    ASSERT_TRUE(log->waitFor(L::LineReady, 1));
    EXPECT_EQ(log->of(L::LineReady), (std::vector<Answer>{{true, L::LineReady, "yes"}}));
    ASSERT_TRUE(emu->waitForCommand("AT+CMER=1,0,0,1,0", primaryName()));

    std::vector<std::string> startup;
    for (const std::string& c : emu->commands(primaryName())) {
        static const std::vector<std::string> listed = {"AT+CREG=1",   "AT+CLIP=1", "AT+CCWA=1", "AT+CCED=1,8",
                                                        "AT+COPS=3,0", "AT+CMGF=0", "AT+CSSN=1", "AT+CUSD=1",
                                                        "AT+CAOC=2",   "AT+CCWE=1", "AT+CIND=?", "AT+CMER=1,0,0,1,0"};
        // First sendings only: the SMS back end's listing sends AT+CMGF=0 again.
        if (std::find(listed.begin(), listed.end(), c) != listed.end() &&
            std::find(startup.begin(), startup.end(), c) == startup.end())
            startup.push_back(c);
    }
    EXPECT_EQ(startup, (std::vector<std::string>{"AT+CREG=1", "AT+CLIP=1", "AT+CCWA=1", "AT+CCED=1,8", "AT+COPS=3,0",
                                                 "AT+CMGF=0", "AT+CSSN=1", "AT+CUSD=1", "AT+CAOC=2", "AT+CCWE=1",
                                                 "AT+CIND=?", "AT+CMER=1,0,0,1,0"}));
    ASSERT_TRUE(emu->waitForCommand("AT+CSCB=0,\"50\"", primaryName()));
    auto* at = static_cast<PhoneLineAt*>(line->backEnd());
    EXPECT_EQ(at->indicatorNamesKnown().at(1), "signal");

    // The indicators now reach the line: signal bars from +CIEV.
    log->clear();
    ASSERT_TRUE(emu->urc(primaryName(), "+CIEV: 2,3"));
    ASSERT_TRUE(log->waitFor(L::SignalQuality));
    EXPECT_EQ(log->of(L::SignalQuality).front(), (Answer{false, L::SignalQuality, "18,99,*"}));
}

TEST_P(PhoneLineAtCard, SilentCardAnswersEveryRequestOnceAfterTheTimeOut)
{
    sync();
    log->clear();
    ASSERT_TRUE(emu->send("silence on"));
    line->query(L::SerialNumber);
    line->query(L::LockSC);
    line->modify(L::SmsCenter, "\"+8613800100500\",145");
    line->modify(L::PacketAttach, "1");
    ASSERT_TRUE(log->waitFor(L::SerialNumber));
    ASSERT_TRUE(log->waitFor(L::LockSC));
    ASSERT_TRUE(log->waitFor(L::SmsCenter));
    ASSERT_TRUE(log->waitFor(L::PacketAttach));
    ASSERT_TRUE(emu->send("silence off"));
    sync();
    EXPECT_EQ(log->of(L::SerialNumber), (std::vector<Answer>{{false, L::SerialNumber, ""}}));
    EXPECT_EQ(log->of(L::LockSC), (std::vector<Answer>{{false, L::LockSC, ""}}));
    EXPECT_EQ(log->of(L::SmsCenter), (std::vector<Answer>{{true, L::SmsCenter, "ERROR"}}));
    EXPECT_EQ(log->of(L::PacketAttach), (std::vector<Answer>{{true, L::PacketAttach, "ERROR"}}));
}

TEST_P(PhoneLineAtCard, CardErrorsGiveEmptyAnswersAndErrorSettings)
{
    ASSERT_TRUE(emu->send("error AT+CGSN 10"));
    ASSERT_TRUE(emu->send("error AT+CSCA 3"));
    ASSERT_TRUE(emu->send("error AT^DRAP 13"));
    line->query(L::SerialNumber);
    line->query(L::PinAttempts);
    line->modify(L::SmsCenter, "\"+8613800100500\",145");
    line->modify(L::EnterPin, "9999");
    ASSERT_TRUE(log->waitFor(L::SerialNumber));
    ASSERT_TRUE(log->waitFor(L::PinAttempts));
    ASSERT_TRUE(log->waitFor(L::SmsCenter));
    ASSERT_TRUE(log->waitFor(L::EnterPin));
    sync();
    EXPECT_EQ(log->of(L::SerialNumber), (std::vector<Answer>{{false, L::SerialNumber, ""}}));
    EXPECT_EQ(log->of(L::PinAttempts), (std::vector<Answer>{{false, L::PinAttempts, ""}}));
    EXPECT_EQ(log->of(L::SmsCenter), (std::vector<Answer>{{true, L::SmsCenter, "ERROR"}}));
    ASSERT_EQ(log->of(L::EnterPin).size(), 1u);
    EXPECT_EQ(log->of(L::EnterPin)[0].text.rfind("ERROR,", 0), 0u) << log->of(L::EnterPin)[0].text;
}

// A card that answers with lines past the engine's bound and no final result: the
// query fails and is answered once, without the junk, as any failed query is; the
// line goes on answering afterwards.
TEST_P(PhoneLineAtCard, AnswerPastTheBoundIsAFailureWithoutText)
{
    sync();
    log->clear();
    ASSERT_TRUE(emu->send("rule AT+CGMR => @none"));
    ASSERT_TRUE(emu->send("history clear"));
    line->query(L::RevisionId);
    ASSERT_TRUE(emu->waitForCommand("AT+CGMR"));
    // One line past the 16,384 lines an answer may hold.
    ASSERT_TRUE(emu->send("flood " + primaryName() + " 16385 QEL-JUNK-0123456789ABCDEF0123456789ABCDEF"));
    ASSERT_TRUE(log->waitFor(L::RevisionId));
    ASSERT_TRUE(emu->send("rules clear"));
    sync();
    const std::vector<Answer> answers = log->of(L::RevisionId);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_FALSE(answers[0].onModify);
    EXPECT_TRUE(answers[0].text.empty()) << answers[0].text.size() << " octets of the card's lines handed out";
}

TEST_P(PhoneLineAtCard, UnsolicitedReportsArriveFromTheCard)
{
    sync();
    log->clear();
    ASSERT_TRUE(emu->urc(primaryName(), "+CREG: 5"));
    ASSERT_TRUE(emu->urc(primaryName(), "^MODE: 2"));
    ASSERT_TRUE(emu->urc(primaryName(), "+CSQ: 25,99"));
    ASSERT_TRUE(log->waitFor(L::NetworkRegistration));
    ASSERT_TRUE(log->waitFor(L::ModeChanged));
    ASSERT_TRUE(log->waitFor(L::SignalQuality));
    EXPECT_EQ(log->of(L::NetworkRegistration), (std::vector<Answer>{{true, L::NetworkRegistration, "5"}}));
    EXPECT_EQ(log->of(L::ModeChanged), (std::vector<Answer>{{true, L::ModeChanged, "2"}}));
    EXPECT_EQ(log->of(L::SignalQuality), (std::vector<Answer>{{false, L::SignalQuality, "25,99,*"}}));
}

TEST_P(PhoneLineAtCard, QueriesFromSeveralThreadsAreEachAnsweredOnce)
{
    const std::vector<L::QueryType> types = {L::SerialNumber, L::SignalQuality,   L::LockSC,
                                             L::CharacterSet, L::HardwareVersion, L::SmsCenter};
    constexpr int kRounds = 10;
    std::vector<std::thread> threads;
    for (L::QueryType type : types)
        threads.emplace_back([this, type] {
            for (int i = 0; i < kRounds; ++i) line->query(type);
        });
    for (auto& t : threads) t.join();
    for (L::QueryType type : types) ASSERT_TRUE(log->waitFor(type, 1)) << type;
    sync();
    // A query of a type that is already waiting to be sent is not sent again: its
    // one answer reaches every slot. So each type is answered at least once and
    // at most once per query, and never with an empty (timed-out) answer.
    for (L::QueryType type : types) {
        const auto got = log->of(type);
        EXPECT_GE(got.size(), 1u) << type;
        EXPECT_LE(got.size(), static_cast<std::size_t>(kRounds)) << type;
        for (const Answer& a : got) EXPECT_FALSE(a.text.empty()) << type;
    }
}

TEST_P(PhoneLineAtCard, LineGoesCleanlyWhileAnswersAreUnderway)
{
    ASSERT_TRUE(emu->send("delay 20"));
    for (int i = 0; i < 5; ++i) {
        line->query(L::SerialNumber);
        line->query(L::CharacterSet);
        line->modify(L::SmsCenter, "\"+8613800100500\",145");
    }
    line->query(L::PinStatus);
    line.reset();  // pending commands are dropped, no callback reaches the line
    log.reset();
    SUCCEED();
}

INSTANTIATE_TEST_SUITE_P(Channels, PhoneLineAtCard, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Pty" : "Tcp"; });

}  // namespace
