// The simulated line ("dummyat"): canned answers, simulated calls, the
// in-memory "SM" phonebook with checked indexes.
#include "PhoneBook.h"
#include "PhoneBook3G.h"
#include "PhoneCall.h"
#include "PhoneLine.h"
#include "PhoneTestSupport.h"
#include "SMSMessage.h"
#include "SMSRequest.h"
#include "SMSRequestPrivate.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using PL = PhoneLine;

// The "dummyat" line answers each query at once with fixed text, for example BatteryCharge
// "0,100", LineReady "yes", and empty text for Manufacturer and SmsCenter. A modify is answered
// with true and "OK".
TEST(PhoneLineDummy, AnswersQueriesAtOnce)
{
    PhoneLine line("dummyat");
    AnswerLog log(line);
    const std::pair<PL::QueryType, std::string> table[] = {
        {PL::SerialNumber, "1234567890"},
        {PL::BatteryCharge, "0,100"},
        {PL::SignalQuality, "31,99"},
        {PL::NetworkRegistration, "0"},
        {PL::CurrentOperator, "0,2,\"SQEL\""},
        {PL::SubscriberId, "9876543210"},
        {PL::SimPhonebookFieldLengths, "32,32"},
        {PL::PhoneFunctionality, "1"},
        {PL::LineReady, "yes"},
        {PL::Manufacturer, ""},
        {PL::SmsCenter, ""},
    };
    for (const auto& [type, text] : table) {
        log.clear();
        line.query(type);
        EXPECT_EQ(log.all(), (std::vector<Answer>{{false, type, text}})) << type;
    }
    log.clear();
    line.modify(PL::EnterPin, "1234");
    EXPECT_EQ(log.all(), (std::vector<Answer>{{true, PL::EnterPin, "OK"}}));
}

// On the simulated line PinStatus is answered every time, but LineReady is logged only once, with
// a true first field.
TEST(PhoneLineDummy, LineReadyIsReportedOnce)
{
    PhoneLine line("dummyat");
    AnswerLog log(line);
    line.query(PL::PinStatus);
    line.query(PL::PinStatus);
    EXPECT_EQ(log.of(PL::PinStatus).size(), 2u);
    EXPECT_EQ(log.of(PL::LineReady), (std::vector<Answer>{{true, PL::LineReady, "yes"}}));
}

// "*100#" puts its call in ServiceCode and gives a UssdResponse that echoes the code. Dialing a
// second call holds the active one, and activate(true) swaps the two. Hanging up the active call
// brings back the held one, and join(true) ends the last.
TEST(PhoneLineDummy, CallsDialHoldSwapHangUp)
{
    PhoneLine line("dummyat");
    AnswerLog log(line);
    PhoneCall ussd = line.createCall(0);
    ussd.dial("*100#");
    EXPECT_EQ(ussd.state(), PhoneCall::ServiceCode);
    EXPECT_EQ(log.of(PL::UssdResponse), (std::vector<Answer>{{true, PL::UssdResponse, "0USSD message for *100#"}}));

    PhoneCall a = line.createCall(0);
    a.dial("111");
    EXPECT_EQ(a.state(), PhoneCall::Dialing);  // never connects by itself
    // Simulated calls never connect on their own, so the test forces Active through data().
    a.data()->setState(PhoneCall::Active);
    a.data()->applyState();
    PhoneCall b = line.createCall(0);
    b.dial("222");
    EXPECT_EQ(a.state(), PhoneCall::Held);
    b.data()->setState(PhoneCall::Active);
    b.data()->applyState();
    b.activate(true);  // swap
    EXPECT_EQ(a.state(), PhoneCall::Active);
    EXPECT_EQ(b.state(), PhoneCall::Held);
    a.hangup(false);
    EXPECT_EQ(a.state(), PhoneCall::EndedLocally);
    EXPECT_EQ(b.state(), PhoneCall::Active);  // no active call left: the held one comes back
    b.join(true);
    EXPECT_EQ(b.state(), PhoneCall::EndedLocally);
    EXPECT_FALSE(line.activeCall());
}

// SM positions count from 1 and keep their index when another entry is removed. After 111, 222 and
// 333 are added and position 2 is removed, adding 444 fills position 2 while 333 stays at 3. Index
// 0, negative indexes and indexes past the list change nothing. Updating past the list appends at
// the next index, 4.
TEST(PhoneLineDummy, PhonebookPositionsAndCheckedIndexes)
{
    PhoneLine line("dummyat");
    PhoneBook* book = line.phoneBook();
    std::vector<PhoneBookEntry> last;
    std::string lastStorage;
    book->connectEntriesReady([&](const PhoneLine&, const std::string& s, const std::vector<PhoneBookEntry>& e) {
        lastStorage = s;
        last = e;
    });
    book->addEntry("111", "a", "SM", false);
    book->addEntry("222", "b", "SM", false);
    book->addEntry("333", "c", "SM", false);
    book->removeEntry(2, "SM", false);
    book->addEntry("444", "d", "SM", true);
    EXPECT_EQ(last, (std::vector<PhoneBookEntry>{{1, "111", "a"}, {2, "444", "d"}, {3, "333", "c"}}));
    // Indexes outside the list change nothing.
    book->removeEntry(0, "SM", false);
    book->removeEntry(-5, "SM", false);
    book->removeEntry(99, "SM", false);
    book->updateEntry(-1, "9", "x", "SM", true);
    EXPECT_EQ(last.size(), 3u);
    book->updateEntry(10, "555", "e", "SM", true);  // beyond the list: added
    EXPECT_EQ(last.back(), (PhoneBookEntry{4, "555", "e"}));
    // Adding to ME reports ME with an empty list, so only SM keeps entries here.
    book->addEntry("1", "x", "ME", true);
    EXPECT_EQ(lastStorage, "ME");
    EXPECT_TRUE(last.empty());
    // The USIM phonebook is the plain cache: it answers nothing and keeps nothing.
    ASSERT_NE(line.phoneBook3G(), nullptr);
    // Only the request itself is exercised; nothing is asserted about an answer.
    line.phoneBook3G()->requestEntries("SM");
}

// Short messages: the plain service answers every request at once, keeps no
// message and sends nothing.
TEST(PhoneLineDummy, ShortMessagesAnswerEveryRequest)
{
    // smsRequest returns the same object on each call, and its back end's facade points back to
    // it.
    PhoneLine line("dummyat");
    SMSRequest* sms = line.smsRequest();
    ASSERT_NE(sms, nullptr);
    ASSERT_NE(sms->backEnd(), nullptr);
    EXPECT_EQ(line.smsRequest(), sms);
    EXPECT_EQ(sms->backEnd()->facade, sms);

    std::vector<std::string> events;
    sms->connectMessageSent([&](const PhoneLine& l, const std::string& id, bool ok) {
        EXPECT_EQ(&l, &line);
        events.push_back("sent " + id + (ok ? " ok" : " failed"));
    });
    sms->connectMessageCount([&](const PhoneLine& l, int count) {
        EXPECT_EQ(&l, &line);
        events.push_back("count " + std::to_string(count));
    });
    sms->connectMessageFetched([&](const PhoneLine& l, const SMSMessage& m, const SMSMessageInfo& info) {
        EXPECT_EQ(&l, &line);
        // A message with no parts and an empty identifier marks the end of the list.
        events.push_back(m.parts().empty() && info.identifier.empty() ? "end of list" : "a message");
    });
    sms->connectCellBroadcastReceived([&](const PhoneLine&, const CBSMessage&) { events.push_back("page"); });

    auto text = [](const std::string& t) {
        SMSMessage m;
        m.setText(t);
        m.setForceSevenBit(true);
        return m;
    };
    struct Case {
        const char* what;
        std::function<void()> request;
        std::vector<std::string> answers;
    };
    // Each send reports failure once per part: 161 seven-bit characters make two parts. Store
    // modes report the identifier "SAVE_", SendAndStore reports both, and mode 2 is answered like
    // a plain send.
    const std::vector<Case> cases = {
        {"count", [&] { sms->countMessages(); }, {"count 0"}},
        {"first of the list", [&] { sms->beginFetch(); }, {"end of list"}},
        {"next of the list", [&] { sms->fetchNext(); }, {"end of list"}},
        {"delete", [&] { sms->deleteMessage("SM:6,5;ME:2"); }, {}},
        {"delete, bad identifiers",
         [&] {
             sms->deleteMessage("S:1;;SM:");
             sms->deleteMessage("");
         },
         {}},
        {"mark read", [&] { sms->setMessageRead("SM:1", true); }, {}},
        {"send", [&] { sms->send("a", text("hello"), SMSRequest::Send); }, {"sent a failed"}},
        // 161 septets go in two parts, each answered.
        {"send two parts",
         [&] { sms->send("b", text(std::string(161, 'x')), SMSRequest::Send); },
         {"sent b failed", "sent b failed"}},
        {"send and store",
         [&] { sms->send("c", text("hi"), SMSRequest::SendAndStore); },
         {"sent c failed", "sent SAVE_ failed"}},
        {"store unsent", [&] { sms->send("d", text("hi"), SMSRequest::StoreUnsent); }, {"sent SAVE_ failed"}},
        {"store sent", [&] { sms->send("e", text("hi"), SMSRequest::StoreSent); }, {"sent SAVE_ failed"}},
        {"unknown mode", [&] { sms->send("f", text("hi"), 2); }, {"sent f failed"}},
    };
    for (const Case& c : cases) {
        // events is cleared per case so that each case compares only its own answers.
        events.clear();
        c.request();
        EXPECT_EQ(events, c.answers) << c.what;
    }
}

}  // namespace
