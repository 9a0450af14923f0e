// The launch page against a fake line, a recording main window and a
// recording view: assistors by configuration, the messages posted to the main
// window, PIN and PUK entry, SIM absence, registration, operator name, signal
// poll, the card pulled out, and power-off on exit.
#include "LaunchFakes.h"

#include "CopsInfo.h"
#include "KovraMessages.h"
#include "KovraStrings.h"
#include "LaunchPage.h"
#include "LaunchText.h"
#include "ModeAssistor.h"
#include "PowerAssistor.h"
#include "UeDevice.h"
#include "UsimAssistor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

using PL = PhoneLine;
using launch::CLaunchPage;

namespace {

class LaunchPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kovra::res::SetLanguage(kovra::res::Language::English);
        CLaunchPage::ResetFirstRegistrationForTests();
        host.line = card.line();
        MakePage();
    }
    void TearDown() override
    {
        page.reset();
        kovra::res::FollowLocale();
    }

    void MakePage()
    {
        page = std::make_unique<CLaunchPage>(&host, &view, queue.Poster());
        page->SetPortSearch([this](const std::string& d) {
            searched.push_back(d);
            return present ? std::string("/dev/ttyUSB0") : std::string();
        });
        page->SetTracer([this](const std::string& t) { traces.push_back(t); });
        // A second passes at each look: no state waits for its gap unless a test
        // sets the clock itself.
        page->SetClock([this] { return clockNow += std::chrono::seconds(1); });
        page->SetWaiter([this](const std::function<bool()>& done, int ms) {
            waitBound = ms;
            waitDoneAtStart = done();
            if (answerPowerOffDuringWait) card.Report(PL::FunctionalityOff, "OK");
            waitDoneAtEnd = done();
        });
        page->OnInitPage();
    }

    // A started page with the card present and the default configuration.
    void Start(launch::LaunchSettings s = Defaults())
    {
        page->Start(s);
        queue.Drain();
        card.backEnd().Clear();
    }

    static launch::LaunchSettings Defaults()
    {
        launch::LaunchSettings s;
        s.hasConfig = true;
        s.modeFlag = true;
        s.hsdpa = false;
        s.dualMode = false;
        return s;
    }

    // PIN asked by the card; the user typed `pin`.
    void AskPin(const std::string& pin)
    {
        card.Answer(PL::PinStatus, "SIM PIN");
        queue.Drain();
        view.pin = pin;
    }

    // The user presses the button; the card answers the attempts query.
    void EnterWithAttempts(const std::string& attempts)
    {
        page->OnEnter();
        ASSERT_TRUE(card.backEnd().Sent(Query(PL::PinAttempts)));
        card.Answer(PL::PinAttempts, attempts);
        queue.Drain();
    }

    bool HasTrace(const std::string& text) const
    {
        for (const auto& t : traces)
            if (t == text) return true;
        return false;
    }

    FakeLine card;
    RecordingHost host;
    FakeView view;
    ManualQueue queue;
    std::unique_ptr<CLaunchPage> page;
    std::vector<std::string> searched;
    std::vector<std::string> traces;
    bool present = true;
    int waitBound = -1;
    bool waitDoneAtStart = false;
    bool waitDoneAtEnd = false;
    bool answerPowerOffDuringWait = true;
    std::chrono::steady_clock::time_point clockNow{};
};

// ---- start -----------------------------------------------------------------------------

TEST_F(LaunchPageTest, AssistorsFollowTheConfiguration)
{
    struct Case {
        const char* name;
        bool hasConfig, hsdpa, dualMode;
        bool expectHsdpaVariant;
        bool expectModeQuery;  // dual mode asks for the network mode at set-up
        const char* expectTrace;
    };
    const Case cases[] = {
        {"plain", true, false, false, false, false, "Output CPowerAssistor"},
        {"hsdpa", true, true, false, true, false, "Output CPowerAssistorHsdpa"},
        {"hsdpa+dual", true, true, true, true, true, "Output CPowerAssistorHsdpa"},
        {"dual", true, false, true, false, true, "Output CPowerAssistor"},
        {"no config", false, true, true, false, false, "Launch Get Config failed!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        page.reset();
        card.backEnd().Clear();
        traces.clear();
        MakePage();
        launch::LaunchSettings s;
        s.hasConfig = c.hasConfig;
        s.hsdpa = c.hsdpa;
        s.dualMode = c.dualMode;
        s.deviceName = "Configured Card";
        page->Start(s);

        EXPECT_EQ(dynamic_cast<CPowerAssistorHsdpa*>(page->GetPowerAssistor()) != nullptr, c.expectHsdpaVariant);
        EXPECT_EQ(page->GetPowerAssistor()->GetSupportDualMode(), c.hasConfig && c.dualMode);
        EXPECT_TRUE(HasTrace(c.expectTrace));
        EXPECT_EQ(searched.back(), c.hasConfig ? "Configured Card" : launch::kDefaultDeviceName);
        auto& line = card.backEnd();
        EXPECT_EQ(line.Sent(Modify(PL::CellCapabilityReporting, "1")), c.expectHsdpaVariant);
        EXPECT_EQ(line.Sent(Modify(PL::HsdpaReporting, "1")), c.expectHsdpaVariant);
        EXPECT_EQ(line.Sent(Query(PL::NetworkMode)), c.expectModeQuery);
        // The power-on sequence itself.
        EXPECT_TRUE(line.Sent(Query(PL::PowerState)));
        EXPECT_TRUE(line.Sent(Modify(PL::FunctionalityOn, "1,0")));
        EXPECT_TRUE(line.Sent(Query(PL::SimCardMode)));
        EXPECT_TRUE(line.Sent(Query(PL::PinStatus)));
        EXPECT_TRUE(line.Sent(Modify(PL::RegistrationReporting, "1")));
        EXPECT_TRUE(line.Sent(Modify(PL::OperatorFormat, "3,2")));
        // Then the registration the card has already: its reports tell changes only.
        const auto requests = line.Requests();
        const auto reporting = std::find(requests.begin(), requests.end(), Modify(PL::RegistrationReporting, "1"));
        EXPECT_NE(std::find(reporting, requests.end(), Query(PL::NetworkRegistration)), requests.end());
    }
}

TEST_F(LaunchPageTest, NoPortNoPowerOnButAssistorsExist)
{
    present = false;
    page->Start(Defaults());
    EXPECT_TRUE(card.backEnd().Requests().empty());
    EXPECT_NE(page->GetUsimAssistor(), nullptr);
    EXPECT_NE(page->GetPowerAssistor(), nullptr);
}

TEST_F(LaunchPageTest, NoLineAtStartIsTriedAgainOnPowerOnState)
{
    host.line = nullptr;
    page->Start(Defaults());
    EXPECT_FALSE(page->HasLine());
    EXPECT_TRUE(HasTrace("launch get phoneline failed!"));
    EXPECT_NE(page->GetPowerAssistor(), nullptr);

    host.line = card.line();
    page->OnPowerOnState(1);
    EXPECT_TRUE(page->HasLine());
    EXPECT_TRUE(page->IsAlreadyPoweredOn());
    EXPECT_TRUE(HasTrace("&&&& Launcher: already power on\n"));
}

// ---- messages to the main window ---------------------------------------------------------

TEST_F(LaunchPageTest, ResultsBecomeMainWindowMessages)
{
    Start();
    struct Case {
        const char* name;
        bool report;  // on the modify signal (unsolicited reports) or the query signal
        PL::QueryType type;
        std::string text;
        PostedMessage expected;
    };
    const Case cases[] = {
        {"gsm signal", false, PL::SignalQuality, "20,99", {WM_SIGNAL_CHANGE, 0, 20}},
        {"gsm no signal", false, PL::SignalQuality, "99,99", {WM_SIGNAL_CHANGE, 0, 99}},
        {"td signal", false, PL::TdSignalQuality, "^DCSQ: 40", {WM_SIGNAL_CHANGE, 2, 40}},
        {"powered on", false, PL::PowerState, "+CFUN: 1", {WM_POWER_ON_STATE, 0, 1}},
        {"powered off", false, PL::PowerState, "+CFUN: 0", {WM_POWER_ON_STATE, 0, 0}},
        {"mode td", false, PL::NetworkMode, "^DSTM: 1,0,2", {WM_MODE_QUERY_RESULT, 0, 2}},
        {"mode gsm", false, PL::NetworkMode, "^DSTM: 1,1,0", {WM_MODE_QUERY_RESULT, 0, 0}},
        {"hsdpa on", true, PL::HsdpaIndication, "+HSIND: 1", {WM_NET_TECH_TYPE_CHANGE, 0, 3}},
        {"hsdpa off", true, PL::HsdpaIndication, "+HSIND: 0", {WM_NET_TECH_TYPE_CHANGE, 0, 0}},
        {"cell first", true, PL::CellCapabilityIndication, "^DCINFO: 1,0,0,0", {WM_NET_TECH_TYPE_CHANGE, 0, 1}},
        {"cell second", true, PL::CellCapabilityIndication, "^DCINFO: 0,1,0,0", {WM_NET_TECH_TYPE_CHANGE, 0, 2}},
        {"cell third", true, PL::CellCapabilityIndication, "^DCINFO: 0,0,1,0", {WM_NET_TECH_TYPE_CHANGE, 0, 3}},
        {"cell second wins", true, PL::CellCapabilityIndication, "^DCINFO: 1,1,1,1", {WM_NET_TECH_TYPE_CHANGE, 0, 2}},
        {"cell fourth", true, PL::CellCapabilityIndication, "^DCINFO: 0,0,0,1", {WM_NET_TECH_TYPE_CHANGE, 0, 4}},
        {"cell none", true, PL::CellCapabilityIndication, "^DCINFO: 0,0,0,0", {WM_NET_TECH_TYPE_CHANGE, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host.posted.clear();
        if (c.report)
            card.Report(c.type, c.text);
        else
            card.Answer(c.type, c.text);
        // Slots only hand over: nothing reaches the window before the UI thread runs.
        EXPECT_TRUE(host.posted.empty());
        queue.Drain();
        EXPECT_EQ(host.posted, (std::vector<PostedMessage>{c.expected}));
    }
}

TEST_F(LaunchPageTest, NothingIsPostedWithoutMainWindow)
{
    Start();
    host.exists = false;
    card.Answer(PL::SignalQuality, "20,99");
    card.Answer(PL::PowerState, "+CFUN: 1");
    card.Report(PL::HsdpaIndication, "+HSIND: 1");
    queue.Drain();
    EXPECT_TRUE(host.posted.empty());
}

// The poll's answer reaches the window thread only when it changed: an equal
// answer queues nothing there (the window thread is not woken for it).
TEST_F(LaunchPageTest, AnUnchangedSignalAnswerIsNotHandedOverAgain)
{
    Start();
    struct Step {
        const char* name;
        bool mainWindow;
        PL::QueryType type;
        const char* text;
        int handedOver;  // tasks queued for the window thread
        std::vector<PostedMessage> posted;
    };
    const Step steps[] = {
        {"first answer", true, PL::SignalQuality, "20,99", 1, {{WM_SIGNAL_CHANGE, 0, 20}}},
        {"same answer", true, PL::SignalQuality, "20,99", 0, {}},
        {"other level", true, PL::SignalQuality, "21,99", 1, {{WM_SIGNAL_CHANGE, 0, 21}}},
        {"same level, other mode", true, PL::TdSignalQuality, "^DCSQ: 21", 1, {{WM_SIGNAL_CHANGE, 2, 21}}},
        {"back to the first", true, PL::SignalQuality, "20,99", 1, {{WM_SIGNAL_CHANGE, 0, 20}}},
        {"no main window", false, PL::SignalQuality, "30,99", 1, {}},
        {"the same once it is there", true, PL::SignalQuality, "30,99", 1, {{WM_SIGNAL_CHANGE, 0, 30}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        host.posted.clear();
        host.exists = step.mainWindow;
        card.Answer(step.type, step.text);
        EXPECT_EQ(queue.Drain(), step.handedOver);
        EXPECT_EQ(host.Of(WM_SIGNAL_CHANGE), step.posted);
    }
}

TEST_F(LaunchPageTest, ResultsFromTheReaderThreadArriveInOrder)
{
    Start();
    std::thread reader([this] {
        card.Answer(PL::PowerState, "+CFUN: 1");
        card.Answer(PL::SignalQuality, "20,99");
        card.Answer(PL::NetworkMode, "^DSTM: 1,1,0");
        card.Report(PL::HsdpaIndication, "+HSIND: 1");
    });
    reader.join();
    EXPECT_TRUE(host.posted.empty());
    queue.Drain();
    EXPECT_EQ(host.posted, (std::vector<PostedMessage>{{WM_POWER_ON_STATE, 0, 1},
                                                       {WM_SIGNAL_CHANGE, 0, 20},
                                                       {WM_MODE_QUERY_RESULT, 0, 0},
                                                       {WM_NET_TECH_TYPE_CHANGE, 0, 3}}));
}

// Whatever state the card reports reaches the window thread merged: while one task
// takes a kind of state there, newer states of that kind only replace what it
// will show (the latest wins), so a card reporting faster than the window thread
// works queues nothing that grows. A state equal to the one before it is not
// handed over at all, except where every answer has an effect of its own (the
// operator's name, which shares its status-bar field with other texts, and the
// power state, on which the launch map obtains the line).
TEST_F(LaunchPageTest, EveryReportedStateIsMergedOnItsWayToTheWindowThread)
{
    Start();
    using Shown = std::vector<std::string>;
    auto posted = [this](UINT message) {
        return [this, message] {
            Shown shown;
            for (const PostedMessage& m : host.Of(message))
                shown.push_back(std::to_string(m.wParam) + "," + std::to_string(m.lParam));
            return shown;
        };
    };
    struct Kind {
        const char* name;
        std::function<void(const std::string&)> deliver;
        std::string first, second;
        std::function<Shown()> shown;  // what reached the main window
        std::string secondShown;
        bool repeatsShown;
    };
    const Kind kinds[] = {
        {"registration (+CREG)", [this](const std::string& t) { card.Report(PL::NetworkRegistration, t); }, "0", "2",
         [this] {
             Shown shown;
             for (const std::string& t : traces)
                 if (t.find("Get CREG result") != std::string::npos) shown.push_back(t);
             return shown;
         },
         "&&&& Get CREG result: 2\n", false},
        {"signal report (+CSQ)", [this](const std::string& t) { card.Answer(PL::SignalQuality, t); }, "20,99,*",
         "9,99,*", posted(WM_SIGNAL_CHANGE), "0,9", false},
        {"TD-SCDMA signal answer", [this](const std::string& t) { card.Answer(PL::TdSignalQuality, t); }, "^DCSQ: 40",
         "^DCSQ: 12", posted(WM_SIGNAL_CHANGE), "2,12", false},
        {"network mode (after ^MODE)", [this](const std::string& t) { card.Answer(PL::NetworkMode, t); },
         "^DSTM: 1,0,2", "^DSTM: 1,1,0", posted(WM_MODE_QUERY_RESULT), "0,0", true},
        {"HSDPA (+HSIND)", [this](const std::string& t) { card.Report(PL::HsdpaIndication, t); }, "+HSIND: 1",
         "+HSIND: 0", posted(WM_NET_TECH_TYPE_CHANGE), "0,0", false},
        {"cell capability (^DCINFO)", [this](const std::string& t) { card.Report(PL::CellCapabilityIndication, t); },
         "^DCINFO: 0,1,0,0", "^DCINFO: 0,0,0,1", posted(WM_NET_TECH_TYPE_CHANGE), "0,4", false},
        {"power state", [this](const std::string& t) { card.Answer(PL::PowerState, t); }, "+CFUN: 0", "+CFUN: 1",
         posted(WM_POWER_ON_STATE), "0,1", true},
        {"operator", [this](const std::string& t) { card.Answer(PL::CurrentOperator, t); }, "+COPS: 0,2,\"46005\",2",
         "+COPS: 0,2,\"46001\",2", [this] { return host.provider; }, "Marquon", true},
    };
    for (const Kind& kind : kinds) {
        SCOPED_TRACE(kind.name);
        auto clear = [this] {
            host.posted.clear();
            host.provider.clear();
            traces.clear();
        };
        clear();
        // Two states by turns, many times over, from the reader thread; the
        // second comes last.
        std::thread flapping([&kind] {
            for (int i = 0; i < 20000; ++i) kind.deliver(i % 2 ? kind.second : kind.first);
        });
        flapping.join();
        EXPECT_EQ(queue.Pending(), 1u);
        EXPECT_EQ(queue.Drain(), 1);
        Shown shown = kind.shown();
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0], kind.secondShown);

        // The same state again, many times over.
        clear();
        std::thread repeating([&kind] {
            for (int i = 0; i < 20000; ++i) kind.deliver(kind.second);
        });
        repeating.join();
        EXPECT_EQ(queue.Pending(), kind.repeatsShown ? 1u : 0u);
        queue.Drain();
        shown = kind.shown();
        ASSERT_EQ(shown.size(), kind.repeatsShown ? 1u : 0u);
        if (kind.repeatsShown) {
            EXPECT_EQ(shown[0], kind.secondShown);
        }
    }
}

TEST_F(LaunchPageTest, ShowingAndHidingThePageTellsTheMainWindow)
{
    Start();
    page->SetPageShown(true);
    EXPECT_EQ(host.Of(WM_APP_SHOW).back(), (PostedMessage{WM_APP_SHOW, 1, 0}));
    card.Report(PL::NetworkRegistration, "2");
    queue.Drain();
    // Once registration was seen and nothing is asked, the tabs are shown.
    page->SetPageShown(true);
    EXPECT_EQ(host.Of(WM_APP_SHOW).back(), (PostedMessage{WM_APP_SHOW, 0, 0}));
}

// ---- power-on, signal poll, animation ---------------------------------------------------------

TEST_F(LaunchPageTest, PowerOnStartsSignalPollAndRegisteringText)
{
    Start();
    card.Report(PL::FunctionalityOn, "ERROR");
    queue.Drain();
    EXPECT_FALSE(page->IsRegistering());
    EXPECT_EQ(view.timers.count(launch::TIMER_SIGNAL), 0u);

    card.Report(PL::FunctionalityOn, "OK");
    queue.Drain();
    EXPECT_TRUE(page->IsRegistering());
    EXPECT_EQ(view.status, "Registering...");
    EXPECT_EQ(view.timers[launch::TIMER_SIGNAL], 10000);

    page->OnTimer(launch::TIMER_SIGNAL);  // no mode answer yet: TD-SCDMA
    EXPECT_TRUE(card.backEnd().Sent(Query(PL::TdSignalQuality)));
    card.Answer(PL::NetworkMode, "^DSTM: 1,1,0");
    queue.Drain();
    card.backEnd().Clear();
    page->OnTimer(launch::TIMER_SIGNAL);
    EXPECT_EQ(card.backEnd().Requests(), (std::vector<LineRequest>{Query(PL::SignalQuality)}));
}

TEST_F(LaunchPageTest, ModeAnswerWhileRegisteringAsksForTheOperator)
{
    Start();
    card.Answer(PL::NetworkMode, "^DSTM: 1,0,2");
    queue.Drain();
    EXPECT_FALSE(card.backEnd().Sent(Query(PL::CurrentOperator)));
    card.Report(PL::FunctionalityOn, "OK");
    queue.Drain();
    card.Answer(PL::NetworkMode, "^DSTM: 1,0,2");
    queue.Drain();
    EXPECT_TRUE(card.backEnd().Sent(Query(PL::CurrentOperator)));
}

TEST_F(LaunchPageTest, AnimationCyclesThroughFourPictures)
{
    EXPECT_EQ(view.picture, 4008);
    EXPECT_EQ(view.timers[launch::TIMER_ANIMATION], 500);
    std::vector<int> seen;
    for (int i = 0; i < 5; ++i) {
        page->OnTimer(launch::TIMER_ANIMATION);
        seen.push_back(view.picture);
    }
    EXPECT_EQ(seen, (std::vector<int>{4009, 4010, 4011, 4008, 4009}));
}

// ---- PIN -------------------------------------------------------------------------------------

TEST_F(LaunchPageTest, RightPinUnlocksAndStartsClosing)
{
    Start();
    AskPin("1234");
    EXPECT_TRUE(page->IsPinAsked());
    EXPECT_EQ(view.status, "Please input PIN");
    EXPECT_EQ(view.buttonText, "Check PIN");
    EXPECT_TRUE(view.pinVisible);
    EXPECT_TRUE(view.buttonVisible);
    EXPECT_EQ(view.timers.count(launch::TIMER_ANIMATION), 0u);

    EnterWithAttempts("3,3,10,10");
    EXPECT_TRUE(card.backEnd().Sent(Modify(PL::EnterPin, "1234")));
    EXPECT_EQ(view.pin, "");  // cleared once used

    card.Report(PL::EnterPin, "OK");
    queue.Drain();
    EXPECT_FALSE(page->IsPinAsked());
    EXPECT_EQ(view.status, "Registering...");
    EXPECT_FALSE(view.pinVisible);
    EXPECT_FALSE(view.buttonVisible);
    EXPECT_EQ(view.timers[launch::TIMER_CLOSE], 10000);

    page->OnTimer(launch::TIMER_CLOSE);
    EXPECT_FALSE(view.pageVisible);
    EXPECT_EQ(host.Of(WM_APP_SHOW).back(), (PostedMessage{WM_APP_SHOW, 0, 0}));
}

TEST_F(LaunchPageTest, WrongPinTellsTheAttemptsLeftThenLocks)
{
    struct Case {
        const char* attempts;
        std::string status;
        bool puk;
    };
    const Case cases[] = {
        {"3,3,10,10", "Please input PIN again, remained: 2.", false},
        {"3, 3, 10, 10", "Please input PIN again, remained: 2.", false},
        {"2,3,10,10", "Please input PIN again, remained: 1.", false},
        {"1,3,10,10", "PIN is locked, please unlock to use.", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempts);
        page.reset();
        MakePage();
        Start();
        AskPin("1111");
        EnterWithAttempts(c.attempts);
        card.backEnd().Clear();
        card.Report(PL::EnterPin, "+CME ERROR: 16");
        queue.Drain();
        EXPECT_EQ(view.status, c.status);
        EXPECT_EQ(view.pin, "");
        EXPECT_EQ(page->IsPukAsked(), c.puk);
        if (c.puk) {
            EXPECT_EQ(view.buttonText, "Unlock");
            EXPECT_FALSE(view.pinVisible);
            EXPECT_TRUE(card.backEnd().Sent(Query(PL::PinAttempts)));
        } else {
            EXPECT_TRUE(card.backEnd().Requests().empty());
        }
    }
}

// While the card waits for its PIN or PUK the status bar says so (not the
// bring-up's "Device initialized"), and "Registering..." once it is taken.
TEST_F(LaunchPageTest, TheStatusBarSaysWhatTheCardWaitsFor)
{
    Start();
    AskPin("1234");
    ASSERT_FALSE(host.systemInfo.empty());
    EXPECT_EQ(host.systemInfo.back(), "Please input PIN");
    EnterWithAttempts("3,3,10,10");
    card.Report(PL::EnterPin, "OK");
    queue.Drain();
    EXPECT_EQ(host.systemInfo.back(), "Registering...");

    page.reset();
    MakePage();
    Start();
    card.Answer(PL::PinStatus, "SIM PUK");
    queue.Drain();
    ASSERT_FALSE(host.systemInfo.empty());
    EXPECT_EQ(host.systemInfo.back(), "PIN is locked, please unlock to use.");
}

TEST_F(LaunchPageTest, PinOfWrongLengthSendsNothing)
{
    Start();
    // Lengths count characters; digits are ASCII 0-9 only, so full-width
    // digits from an input method and Arabic-Indic digits are refused
    // before the card is asked anything.
    for (const char* pin :
         {"", "123", "123456789", "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94", "\xEF\xBC\x91\xEF\xBC\x92",
          "\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4", "12 34", "12a4", "1234\xEF\xBC\x95"}) {
        SCOPED_TRACE(pin);
        view.boxes.clear();
        AskPin(pin);
        page->OnEnter();
        ASSERT_EQ(view.boxes.size(), 1u);
        EXPECT_EQ(view.boxes[0].first, "Please make sure the PIN contained 4-8 numbers");
        EXPECT_EQ(view.boxes[0].second, "Information");
        EXPECT_EQ(view.pin, "");
        EXPECT_TRUE(card.backEnd().Requests().empty());
    }
}

TEST(LaunchPinText, DigitsAndLengthsInCharacters)
{
    struct Case {
        const char* text;
        std::size_t characters;
        bool pin;  // 4 to 8 ASCII digits
    } cases[] = {
        {"1234", 4, true},
        {"12345678", 8, true},
        {"123", 3, false},
        {"123456789", 9, false},
        {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94", 4, false},  // full-width 1234
        {"\xD9\xA1\xD9\xA2\xD9\xA3\xD9\xA4", 4, false},                  // Arabic-Indic 1234
        {"\xEF\xBC\x91\xEF\xBC\x92", 2, false},                          // 6 bytes, 2 characters
        {"12-4", 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(launch::CharacterCount(c.text), c.characters);
        EXPECT_EQ(launch::IsPinOfLength(c.text, 4, 8), c.pin);
    }
    // The unlock dialog counts characters too.
    EXPECT_FALSE(launch::PukEntryComplete("\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93", "1234", "1234"));
    EXPECT_EQ(launch::CheckPukEntry("1234567\xEF\xBC\x98", "1234", "1234"), launch::IDS_PUK_LENGTH);
    EXPECT_EQ(launch::CheckPukEntry("12345678", "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94",
                                    "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94"),
              launch::IDS_NEW_PIN_LENGTH);
    EXPECT_EQ(launch::CheckPukEntry("12345678", "1234", "1234"), 0u);
}

// The switch to PUK entry follows the card's own count read just before the
// entry, not a counter kept by the program.
TEST_F(LaunchPageTest, CardCountOfZeroSwitchesToPukWithoutSendingThePin)
{
    Start();
    AskPin("1111");
    EnterWithAttempts("0,3,10,10");
    EXPECT_FALSE(card.backEnd().Sent(Modify(PL::EnterPin, "1111")));
    EXPECT_TRUE(page->IsPukAsked());
    EXPECT_EQ(view.status, "PIN is locked, please unlock to use.");
    EXPECT_EQ(view.buttonText, "Unlock");
}

TEST_F(LaunchPageTest, CheckPinAnswersOfOtherClientsAreIgnored)
{
    Start();
    AskPin("1234");
    // The PIN security pages' requests are answered on the same line.
    card.Report(PL::EnterPin, "ERROR");
    card.Report(PL::LockSC, "ERROR");
    card.Report(PL::EnterPuk, "ERROR");
    card.Answer(PL::PinAttempts, "1,3,10,10");
    queue.Drain();
    EXPECT_TRUE(page->IsPinAsked());
    EXPECT_FALSE(page->IsPukAsked());
    EXPECT_EQ(view.status, "Please input PIN");
    EXPECT_EQ(view.pukDialogs, 0);
    EXPECT_TRUE(view.boxes.empty());
    EXPECT_FALSE(card.backEnd().Sent(Modify(PL::EnterPin, "1234")));
}

TEST_F(LaunchPageTest, FailedAttemptsAnswerOffersTheEntryAgain)
{
    for (const char* answer : {"", "ERROR", "+CME ERROR: 10 ERROR"}) {
        SCOPED_TRACE(answer);
        page.reset();
        MakePage();
        Start();
        AskPin("1234");
        view.pinVisible = false;
        page->OnEnter();
        card.Answer(PL::PinAttempts, answer);
        queue.Drain();
        ASSERT_EQ(view.boxes.size(), 1u);
        EXPECT_EQ(view.boxes[0].first, launch::PageText("attempts.failed"));
        EXPECT_TRUE(view.pinVisible);
        EXPECT_TRUE(view.buttonVisible);
        EXPECT_FALSE(card.backEnd().Sent(Modify(PL::EnterPin, "1234")));
        view.boxes.clear();
        // The user can try again.
        card.backEnd().Clear();
        EnterWithAttempts("3,3,10,10");
        EXPECT_TRUE(card.backEnd().Sent(Modify(PL::EnterPin, "1234")));
    }
}

TEST_F(LaunchPageTest, ButtonWaitsForTheCardsAnswer)
{
    Start();
    AskPin("1234");
    page->OnEnter();
    page->OnEnter();
    auto requests = card.backEnd().Requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), Query(PL::PinAttempts)), 1);
}

// ---- PUK -------------------------------------------------------------------------------------

TEST_F(LaunchPageTest, PukAskedRunsTheUnlockDialogAndSendsPukWithNewPin)
{
    Start();
    card.Answer(PL::PinStatus, "SIM PUK");
    queue.Drain();
    EXPECT_TRUE(page->IsPukAsked());
    EXPECT_EQ(view.status, "PIN is locked, please unlock to use.");
    EXPECT_FALSE(view.pinVisible);
    EXPECT_TRUE(card.backEnd().Sent(Query(PL::PinAttempts)));

    card.Answer(PL::PinAttempts, "0,3,10,10");
    queue.Drain();
    EXPECT_EQ(view.pukDialogs, 1);
    EXPECT_TRUE(card.backEnd().Sent(Modify(PL::EnterPuk, "12345678,4321")));

    card.Report(PL::EnterPuk, "OK");
    queue.Drain();
    EXPECT_FALSE(page->IsPukAsked());
    EXPECT_FALSE(page->IsPinAsked());
    EXPECT_EQ(view.status, "Registering...");
    EXPECT_EQ(view.timers.count(launch::TIMER_CLOSE), 1u);
}

TEST_F(LaunchPageTest, WrongPukTellsWhatIsLeft)
{
    struct Case {
        const char* attempts;
        std::string box;
        bool askedAgain;
    };
    const Case cases[] = {
        {"0,3,10,10", "PUK incorrect, remained: 9, please input it again!", true},
        {"0,3,2,10", "PUK incorrect, remained: 1, please input it again!", true},
        {"0,3,1,10", "USIM is invalid", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.attempts);
        page.reset();
        view = FakeView();
        MakePage();
        Start();
        card.Answer(PL::PinStatus, "SIM PUK");
        queue.Drain();
        card.Answer(PL::PinAttempts, c.attempts);
        queue.Drain();
        card.backEnd().Clear();
        card.Report(PL::EnterPuk, "+CME ERROR: 12");
        queue.Drain();
        ASSERT_EQ(view.boxes.size(), 1u);
        EXPECT_EQ(view.boxes[0].first, c.box);
        EXPECT_EQ(view.boxes[0].second, "Information");
        EXPECT_TRUE(page->IsPukAsked());
        EXPECT_EQ(card.backEnd().Sent(Query(PL::PinAttempts)), c.askedAgain);
    }
}

TEST_F(LaunchPageTest, CancelledUnlockDialogLeavesThePukStateAndIgnoresForeignAnswers)
{
    Start();
    view.pukAnswerOk = false;
    card.Answer(PL::PinStatus, "SIM PUK");
    queue.Drain();
    card.Answer(PL::PinAttempts, "0,3,10,10");
    queue.Drain();
    EXPECT_EQ(view.status, "PIN is locked, please unlock to use.");
    EXPECT_EQ(view.buttonText, "Unlock");
    EXPECT_TRUE(view.buttonVisible);
    EXPECT_FALSE(card.backEnd().Sent(Modify(PL::EnterPuk, "12345678,4321")));
    // An unblock by another client does not count as ours.
    card.Report(PL::EnterPuk, "OK");
    queue.Drain();
    EXPECT_TRUE(page->IsPukAsked());
    // The button asks again.
    view.pukAnswerOk = true;
    page->OnEnter();
    card.Answer(PL::PinAttempts, "0,3,10,10");
    queue.Drain();
    EXPECT_EQ(view.pukDialogs, 2);
    EXPECT_TRUE(card.backEnd().Sent(Modify(PL::EnterPuk, "12345678,4321")));
}

TEST_F(LaunchPageTest, MainWindowClosedWhileTheUnlockDialogIsOpen)
{
    Start();
    card.Answer(PL::PinStatus, "SIM PUK");
    queue.Drain();
    view.duringPukDialog = [this] { page->End(); };
    card.Answer(PL::PinAttempts, "0,3,10,10");
    queue.Drain();
    EXPECT_EQ(view.pukDialogs, 1);
    EXPECT_FALSE(card.backEnd().Sent(Modify(PL::EnterPuk, "12345678,4321")));
    EXPECT_TRUE(card.backEnd().Sent(Modify(PL::FunctionalityOff, "0,0")));
    EXPECT_EQ(page->GetUsimAssistor(), nullptr);
}

// ---- SIM absent ----------------------------------------------------------------------------------

TEST_F(LaunchPageTest, SimAbsentShowsInsertUsimAndCloses)
{
    Start();
    page->SetPageShown(true);
    card.Answer(PL::SimCardMode, "+CME ERROR: 10");
    queue.Drain();
    EXPECT_TRUE(page->IsSimAbsent());
    EXPECT_EQ(view.status, "Insert USIM Card");
    EXPECT_EQ(host.systemInfo, (std::vector<std::string>{"Insert USIM Card"}));
    EXPECT_FALSE(view.pageVisible);
    EXPECT_EQ(host.Of(WM_APP_SHOW).back(), (PostedMessage{WM_APP_SHOW, 0, 0}));
    // Later texts keep saying so.
    page->OnSystemInfoMsg("Registered");
    EXPECT_EQ(host.systemInfo.back(), "Insert USIM Card");
}

// ---- registration --------------------------------------------------------------------------------

TEST_F(LaunchPageTest, RegistrationStates)
{
    struct Case {
        int stat;
        std::string text;  // "" nothing shown
        bool closes;
        bool asksOperator;
    };
    const Case cases[] = {
        {0, "No network", false, false},
        {1, "Registered", true, true},
        {2, "Registering...", false, false},
        {3, "Registration denied", true, false},
        {4, "Unknown network", true, false},
        {5, "Registered, roaming", true, true},
        {7, "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stat);
        CLaunchPage::ResetFirstRegistrationForTests();
        page.reset();
        host.systemInfo.clear();
        view = FakeView();
        MakePage();
        Start();
        page->SetPageShown(true);
        view.status = "before";
        card.Report(PL::NetworkRegistration, std::to_string(c.stat));
        queue.Drain();
        EXPECT_EQ(view.status, c.text.empty() ? "before" : c.text);
        EXPECT_EQ(host.systemInfo, c.text.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.text});
        EXPECT_EQ(!view.pageVisible, c.closes);
        EXPECT_EQ(card.backEnd().Sent(Query(PL::CurrentOperator)), c.asksOperator);
        // The signal is asked for at once, not at the next 10 s poll.
        EXPECT_EQ(card.backEnd().Sent(Query(PL::TdSignalQuality)), !c.text.empty());
        EXPECT_TRUE(page->IsRegistrationSeen());
        EXPECT_TRUE(HasTrace("&&&& Get CREG result: " + std::to_string(c.stat) + "\n"));
    }
}

// A card that repeats its registration state costs the window thread nothing: a
// state equal to the last one is not handed over, and while one is on its way the
// newer ones only replace it (the latest wins). Telling the main window again what
// it shows already is left out too.
TEST_F(LaunchPageTest, RegistrationReportsAreMergedAndRepeatsCostNothing)
{
    Start();
    page->SetPageShown(true);
    card.Report(PL::NetworkRegistration, "1");
    EXPECT_EQ(queue.Drain(), 1);
    EXPECT_EQ(host.Of(WM_APP_SHOW).back(), (PostedMessage{WM_APP_SHOW, 0, 0}));
    EXPECT_FALSE(view.pageVisible);
    host.posted.clear();
    card.backEnd().Clear();
    traces.clear();

    // The same state, many times over, from the reader thread.
    std::thread reader([this] {
        for (int i = 0; i < 20000; ++i) card.Report(PL::NetworkRegistration, "1");
    });
    reader.join();
    EXPECT_EQ(queue.Pending(), 0u);
    EXPECT_TRUE(host.posted.empty());
    EXPECT_TRUE(card.backEnd().Requests().empty()) << "the operator is not asked again";
    EXPECT_TRUE(traces.empty());

    // Changing states faster than the window thread runs: one task at a time, and
    // what it shows is the last state reported.
    std::thread changing([this] {
        for (int i = 0; i < 20000; ++i) card.Report(PL::NetworkRegistration, i % 2 ? "0" : "2");
    });
    changing.join();
    EXPECT_EQ(queue.Pending(), 1u);
    EXPECT_EQ(queue.Drain(), 1);
    EXPECT_EQ(view.status, "No network");
    EXPECT_TRUE(HasTrace("&&&& Get CREG result: 0\n"));

    // Back to registered: handled once; the page is hidden already and the main
    // window told so: nothing is posted again. (The operator was asked for at the
    // first registration; the answer lets the page ask again.)
    card.Answer(PL::CurrentOperator, "+COPS: 0,2,\"46000\",2");
    queue.Drain();
    host.posted.clear();
    card.backEnd().Clear();
    card.Report(PL::NetworkRegistration, "1");
    card.Report(PL::NetworkRegistration, "1");
    EXPECT_EQ(queue.Drain(), 1);
    EXPECT_TRUE(card.backEnd().Sent(Query(PL::CurrentOperator)));
    EXPECT_TRUE(host.Of(WM_APP_SHOW).empty());
    page->OnTimer(launch::TIMER_CLOSE);  // the close step hides the hidden page again
    EXPECT_TRUE(host.Of(WM_APP_SHOW).empty());
    page->SetPageShown(true);  // shown again: the main window still shows the tabs
    EXPECT_TRUE(host.Of(WM_APP_SHOW).empty());
}

// A card that flaps faster than anyone reads: each kind of state is shown at most
// once per kStateGapMs. A state that comes within the gap waits, and the latest
// state of that kind is shown when the gap has passed; other kinds do not wait.
TEST_F(LaunchPageTest, EachKindOfStateIsShownAtMostOncePerGap)
{
    Start();
    auto t = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    page->SetClock([&t] { return t; });
    host.posted.clear();
    card.Report(PL::HsdpaIndication, "+HSIND: 1");
    EXPECT_EQ(queue.Drain(), 1);
    EXPECT_EQ(host.Of(WM_NET_TECH_TYPE_CHANGE), (std::vector<PostedMessage>{{WM_NET_TECH_TYPE_CHANGE, 0, 3}}));

    t += std::chrono::milliseconds(30);
    card.Report(PL::HsdpaIndication, "+HSIND: 0");
    EXPECT_EQ(queue.Drain(), 1);
    EXPECT_EQ(host.Of(WM_NET_TECH_TYPE_CHANGE).size(), 1u) << "shown 30 ms after the last";
    EXPECT_EQ(view.timers[launch::TIMER_STATES], 70);
    card.Report(PL::CellCapabilityIndication, "^DCINFO: 0,1,0,0");
    EXPECT_EQ(queue.Pending(), 0u) << "the waiting task takes it";
    card.Answer(PL::SignalQuality, "20,99");
    EXPECT_EQ(queue.Drain(), 1);
    EXPECT_EQ(host.Of(WM_SIGNAL_CHANGE), (std::vector<PostedMessage>{{WM_SIGNAL_CHANGE, 0, 20}}));

    t += std::chrono::milliseconds(70);
    page->OnTimer(launch::TIMER_STATES);
    EXPECT_EQ(host.Of(WM_NET_TECH_TYPE_CHANGE),
              (std::vector<PostedMessage>{{WM_NET_TECH_TYPE_CHANGE, 0, 3}, {WM_NET_TECH_TYPE_CHANGE, 0, 2}}));
    EXPECT_EQ(view.timers.count(launch::TIMER_STATES), 0u);

    // After a quiet while a change is shown at once.
    t += std::chrono::seconds(1);
    card.Report(PL::HsdpaIndication, "+HSIND: 1");
    EXPECT_EQ(queue.Drain(), 1);
    EXPECT_EQ(host.Of(WM_NET_TECH_TYPE_CHANGE).back(), (PostedMessage{WM_NET_TECH_TYPE_CHANGE, 0, 3}));
    EXPECT_EQ(host.Of(WM_NET_TECH_TYPE_CHANGE).size(), 3u);
}

// A network that comes and goes: each registration state the window thread takes
// asks for the operator (registered) and the signal, but not again while the
// question asked before waits for its answer.
TEST_F(LaunchPageTest, RegistrationStatesAskNoQuestionThatStillWaits)
{
    Start();
    auto count = [this](PL::QueryType type) {
        int n = 0;
        for (const LineRequest& r : card.backEnd().Requests()) n += r == Query(type) ? 1 : 0;
        return n;
    };
    struct Step {
        const char* name;
        std::function<void()> card;
        int operatorQueries;  // asked since the step before
        int signalQueries;
    };
    const Step steps[] = {
        {"registered", [this] { card.Report(PL::NetworkRegistration, "1"); }, 1, 1},
        {"roaming", [this] { card.Report(PL::NetworkRegistration, "5"); }, 0, 0},
        {"registered again", [this] { card.Report(PL::NetworkRegistration, "1"); }, 0, 0},
        {"searching", [this] { card.Report(PL::NetworkRegistration, "2"); }, 0, 0},
        {"the operator answers", [this] { card.Answer(PL::CurrentOperator, "+COPS: 0,2,\"46000\",2"); }, 0, 0},
        {"roaming again", [this] { card.Report(PL::NetworkRegistration, "5"); }, 1, 0},
        {"the signal answers", [this] { card.Answer(PL::TdSignalQuality, "^DCSQ: 40"); }, 0, 0},
        {"no network", [this] { card.Report(PL::NetworkRegistration, "0"); }, 0, 1},
        {"both answer",
         [this] {
             card.Answer(PL::CurrentOperator, "+COPS: 0,2,\"46000\",2");
             card.Answer(PL::TdSignalQuality, "^DCSQ: 41");
         },
         0, 0},
        {"registered once more", [this] { card.Report(PL::NetworkRegistration, "1"); }, 1, 1},
        // A signal question that failed or timed out is answered all the same (with
        // no level): it waits no more.
        {"the signal question fails", [this] { card.Answer(PL::TdSignalQuality, ""); }, 0, 0},
        {"searching", [this] { card.Report(PL::NetworkRegistration, "2"); }, 0, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        card.backEnd().Clear();
        step.card();
        queue.Drain();
        EXPECT_EQ(count(PL::CurrentOperator), step.operatorQueries);
        EXPECT_EQ(count(PL::TdSignalQuality), step.signalQueries);
    }
    // The 10 s poll asks whatever waits.
    card.backEnd().Clear();
    page->OnTimer(launch::TIMER_SIGNAL);
    EXPECT_EQ(count(PL::TdSignalQuality), 1);
}

TEST_F(LaunchPageTest, RegisteredIsShownOncePerProcess)
{
    Start();
    card.Report(PL::NetworkRegistration, "1");
    queue.Drain();
    EXPECT_EQ(host.systemInfo, (std::vector<std::string>{"Registered"}));

    page.reset();
    host.systemInfo.clear();
    MakePage();
    Start();
    view.status = "before";
    card.Report(PL::NetworkRegistration, "1");
    queue.Drain();
    EXPECT_TRUE(host.systemInfo.empty());
    EXPECT_EQ(view.status, "before");
    EXPECT_TRUE(card.backEnd().Sent(Query(PL::CurrentOperator)));
}

TEST_F(LaunchPageTest, RegistrationWhilePinAskedChangesNothingOnScreen)
{
    Start();
    AskPin("");
    EXPECT_EQ(host.systemInfo, std::vector<std::string>{"Please input PIN"});
    host.systemInfo.clear();
    for (const char* stat : {"0", "2", "3", "4", "5"}) {
        SCOPED_TRACE(stat);
        card.Report(PL::NetworkRegistration, stat);
        queue.Drain();
        EXPECT_EQ(view.status, "Please input PIN");
        EXPECT_TRUE(view.pageVisible);
    }
    EXPECT_TRUE(host.systemInfo.empty());
}

// ---- operator ---------------------------------------------------------------------------------

TEST_F(LaunchPageTest, OperatorNameGoesToTheStatusBar)
{
    Start();
    card.Answer(PL::CurrentOperator, "+COPS: 0,2,\"46000\",2");
    queue.Drain();
    ASSERT_EQ(host.provider.size(), 1u);
    EXPECT_EQ(host.provider[0], CCopsInfo::GetOperatorLongNameFromNumeric("46000"));
    EXPECT_FALSE(host.provider[0].empty());

    // A record without a long name is named from its numeric code.
    struct Case {
        const char* numeric;
        std::string english;
    };
    const Case cases[] = {
        {"46001", "Marquon"},      {"46005", "Vorenta"}, {"46006", "Pellisar"},  {"46007", "Halcyra"},
        {"46000", "Halcyra"},      {"46002", "Halcyra"}, {"Halcyra", "Halcyra"}, {"HLCY", "Halcyra"},
        {"Tolvex移动", "Halcyra"}, {"12345", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.numeric);
        host.provider.clear();
        CCopsInfo info;
        info.SetOperatorNumericName(c.numeric);
        page->OnQueryCopsResult(info);
        queue.Drain();
        EXPECT_EQ(host.provider, (std::vector<std::string>{c.english}));
    }
}

TEST_F(LaunchPageTest, OperatorNameInChinese)
{
    kovra::res::SetLanguage(kovra::res::Language::Chinese);
    CCopsInfo info;
    info.SetOperatorNumericName("46001");
    page->OnQueryCopsResult(info);
    queue.Drain();
    EXPECT_EQ(host.provider, (std::vector<std::string>{kovra::res::LoadString(2912, kovra::res::Language::Chinese)}));
}

// ---- the card pulled out -------------------------------------------------------------------------

// The main window says the card is gone (WM_DEVICE_STATUS 0, which the map hands
// on) in each state of its start: the page says so, waits for nothing more and
// gives way to the tabs. What the card's line still reports afterwards (commands
// that time out) changes nothing, nothing more is asked of the card, and the exit
// neither powers it off nor waits for it.
TEST_F(LaunchPageTest, CardPulledOutWhileStartingEndsEveryWait)
{
    struct Case {
        const char* name;
        std::function<void()> reach;
    };
    const Case cases[] = {
        {"initializing", [] {}},
        {"registering",
         [this] {
             card.Report(PL::FunctionalityOn, "OK");
             queue.Drain();
         }},
        {"PIN asked", [this] { AskPin("12"); }},
        {"PIN sent",
         [this] {
             AskPin("1234");
             EnterWithAttempts("3,3,10,10");
         }},
        {"attempts asked",
         [this] {
             AskPin("1234");
             page->OnEnter();
         }},
        {"PUK asked",
         [this] {
             card.Answer(PL::PinStatus, "SIM PUK");
             queue.Drain();
         }},
        {"closing",
         [this] {
             card.Answer(PL::PinStatus, "READY");  // the close step waits
             queue.Drain();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        page.reset();
        view = FakeView();
        host.posted.clear();
        host.systemInfo.clear();
        waitBound = -1;
        MakePage();
        page->SetPageShown(true);
        Start();
        c.reach();
        card.backEnd().Clear();

        page->OnDeviceStatus(0);
        EXPECT_TRUE(page->IsCardGone());
        EXPECT_EQ(view.status, "Device not exist!");
        EXPECT_TRUE(view.statusVisible);
        EXPECT_FALSE(view.pinVisible);
        EXPECT_FALSE(view.buttonVisible);
        EXPECT_FALSE(page->IsPinAsked());
        EXPECT_FALSE(page->IsPukAsked());
        EXPECT_FALSE(page->IsRegistering());
        EXPECT_TRUE(view.timers.empty()) << "no animation, poll, close step or waiting state";
        EXPECT_FALSE(view.pageVisible);
        EXPECT_EQ(host.Of(WM_APP_SHOW).back(), (PostedMessage{WM_APP_SHOW, 0, 0}));

        // Late answers and reports, the poll, the button: nothing on the page, the
        // status bar or the card.
        const std::size_t shown = host.posted.size();
        const std::size_t said = host.systemInfo.size();
        view.pin = "1234";
        card.Answer(PL::PinStatus, "SIM PIN");
        card.Answer(PL::PinAttempts, "3,3,10,10");
        card.Report(PL::EnterPin, "OK");
        card.Report(PL::FunctionalityOn, "OK");
        card.Report(PL::NetworkRegistration, "1");
        card.Answer(PL::SignalQuality, "20,99");
        card.Answer(PL::SimCardMode, "+CME ERROR: 10");
        queue.Drain();
        page->OnTimer(launch::TIMER_SIGNAL);
        page->OnTimer(launch::TIMER_CLOSE);
        page->OnEnter();
        queue.Drain();
        EXPECT_EQ(view.status, "Device not exist!");
        EXPECT_FALSE(view.pinVisible);
        EXPECT_FALSE(view.pageVisible);
        EXPECT_EQ(host.posted.size(), shown);
        EXPECT_EQ(host.systemInfo.size(), said);
        EXPECT_TRUE(card.backEnd().Requests().empty()) << ::testing::PrintToString(card.backEnd().Requests());

        page->End();
        EXPECT_TRUE(card.backEnd().Requests().empty()) << "a card that is gone is not powered off";
        EXPECT_EQ(waitBound, -1);
    }
}

// "No card" before the start is the bring-up's, still looking (it may find the
// card again); "initialising" and "found" are never a removal.
TEST_F(LaunchPageTest, OnlyNoCardAfterTheStartIsARemoval)
{
    page->SetPageShown(true);
    page->OnDeviceStatus(0);
    EXPECT_FALSE(page->IsCardGone());
    Start();
    page->OnDeviceStatus(1);
    page->OnDeviceStatus(2);
    EXPECT_FALSE(page->IsCardGone());
    EXPECT_TRUE(view.pageVisible);
    card.Report(PL::FunctionalityOn, "OK");
    queue.Drain();
    EXPECT_EQ(view.status, "Registering...");
    page->OnDeviceStatus(0);
    EXPECT_TRUE(page->IsCardGone());
    page->OnDeviceStatus(0);  // told again: once is enough
    EXPECT_EQ(host.Of(WM_APP_SHOW), (std::vector<PostedMessage>{{WM_APP_SHOW, 1, 0}, {WM_APP_SHOW, 0, 0}}));
}

// The card's port gone when the page starts the card: with a line (the bring-up
// found the card a moment ago) the card was pulled out, and the page tells the main
// window so; without one the card was absent, which the bring-up says itself.
TEST_F(LaunchPageTest, PortGoneAtTheStartOfACardWithALineIsARemoval)
{
    struct Case {
        const char* name;
        bool line;
        bool gone;
    };
    for (const Case& c : {Case{"line", true, true}, Case{"no line", false, false}}) {
        SCOPED_TRACE(c.name);
        page.reset();
        view = FakeView();
        host.posted.clear();
        host.line = c.line ? card.line() : nullptr;
        present = false;
        MakePage();
        page->SetPageShown(true);
        page->Start(Defaults());
        EXPECT_EQ(page->IsCardGone(), c.gone);
        const std::vector<PostedMessage> told =
            c.gone ? std::vector<PostedMessage>{{WM_DEVICE_STATUS, 0, 0}} : std::vector<PostedMessage>{};
        EXPECT_EQ(host.Of(WM_DEVICE_STATUS), told);
        if (c.gone) {
            EXPECT_EQ(view.status, "Device not exist!");
            EXPECT_FALSE(view.pageVisible);
        }
        EXPECT_TRUE(card.backEnd().Requests().empty());
        // Without a line the bring-up's own "no card" follows: the page goes then.
        page->OnDeviceStatus(0);
        EXPECT_TRUE(page->IsCardGone());
        EXPECT_EQ(view.status, "Device not exist!");
        EXPECT_FALSE(view.pageVisible);
        EXPECT_EQ(host.Of(WM_APP_SHOW).back(), (PostedMessage{WM_APP_SHOW, 0, 0}));
    }
}

// The card pulled out while the unlock dialog or a message box of the page shows:
// the dialog ends as cancelled, nothing goes to the card, and what followed the box
// (the PUK state, the entry offered again) stays away.
TEST_F(LaunchPageTest, CardPulledOutWhileADialogOfThePageShows)
{
    struct Case {
        const char* name;
        bool unlockDialog;      // else a message box
        const char* pinStatus;  // what the card asked for
        const char* attempts;   // its answer to the attempts query
        const char* pukAnswer;  // its answer to the PUK, "" none
    };
    const Case cases[] = {
        {"unlock dialog", true, "SIM PUK", "0,3,10,10", ""},
        {"PUK incorrect", false, "SIM PUK", "0,3,10,10", "+CME ERROR: 12"},
        {"attempts not told", false, "SIM PIN", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        page.reset();
        view = FakeView();
        MakePage();
        page->SetPageShown(true);
        Start();
        card.Answer(PL::PinStatus, c.pinStatus);
        queue.Drain();
        if (!page->IsPukAsked()) {
            view.pin = "1234";
            page->OnEnter();
        }
        auto pull = [this] { page->OnDeviceStatus(0); };
        if (c.unlockDialog) {
            view.duringPukDialog = pull;
        } else {
            view.duringBox = pull;
        }
        if (*c.pukAnswer) view.pukAnswerOk = true;
        card.Answer(PL::PinAttempts, c.attempts);
        queue.Drain();
        card.backEnd().Clear();
        if (*c.pukAnswer) {
            card.Report(PL::EnterPuk, c.pukAnswer);
            queue.Drain();
        }
        EXPECT_TRUE(page->IsCardGone());
        EXPECT_EQ(view.pukDialogsEnded, c.unlockDialog ? 1 : 0);
        EXPECT_EQ(view.status, "Device not exist!");
        EXPECT_FALSE(view.pinVisible);
        EXPECT_FALSE(view.buttonVisible);
        EXPECT_FALSE(view.pageVisible);
        EXPECT_TRUE(card.backEnd().Requests().empty()) << ::testing::PrintToString(card.backEnd().Requests());
    }
}

// ---- a failed command: is the card still there? ----------------------------------------------------

// A command to the card fails while the page waits for it (an empty answer to a
// question, an error answer to a setting or to the PIN): the page looks for the
// card's port. Gone (the card was pulled out and nothing else told the main
// window), the main window hears it (no signal, WM_DEVICE_STATUS 0) and the page
// goes as when the main window tells it; there (a card that answered ERROR), nothing
// changes.
TEST_F(LaunchPageTest, FailedCommandLooksWhetherTheCardIsThere)
{
    struct Failure {
        const char* name;
        bool setting;  // else a question
        PL::QueryType type;
        const char* text;
    };
    const Failure failures[] = {
        {"PIN question", false, PL::PinStatus, ""},
        {"registration question", false, PL::NetworkRegistration, ""},
        {"signal question", false, PL::TdSignalQuality, ""},
        {"radio setting ERROR", true, PL::FunctionalityOn, "ERROR"},
        {"report setting +CME ERROR", true, PL::RegistrationReporting, "+CME ERROR: 14"},
        {"operator format +CMS ERROR", true, PL::OperatorFormat, "+CMS ERROR: 500"},
        {"setting +EXT ERROR", true, PL::ErrorReporting, "+EXT ERROR: 3"},
        {"PIN entry", true, PL::EnterPin, "ERROR,"},
    };
    for (const Failure& f : failures) {
        for (const bool there : {true, false}) {
            SCOPED_TRACE(std::string(f.name) + (there ? ", card there" : ", card gone"));
            page.reset();
            view = FakeView();
            host.posted.clear();
            present = true;
            MakePage();
            page->SetPageShown(true);
            Start();
            card.Report(PL::FunctionalityOn, "OK");
            queue.Drain();
            ASSERT_EQ(view.status, "Registering...");
            host.posted.clear();
            searched.clear();

            present = there;
            if (f.setting)
                card.Report(f.type, f.text);
            else
                card.Answer(f.type, f.text);
            queue.Drain();
            EXPECT_EQ(searched, std::vector<std::string>{launch::kDefaultDeviceName}) << "one look";
            EXPECT_EQ(page->IsCardGone(), !there);
            if (there) {
                EXPECT_EQ(view.status, "Registering...");
                EXPECT_TRUE(view.pageVisible);
                EXPECT_TRUE(host.Of(WM_DEVICE_STATUS).empty());
                EXPECT_TRUE(host.Of(WM_SIGNAL_CHANGE).empty());
            } else {
                EXPECT_EQ(view.status, "Device not exist!");
                EXPECT_FALSE(view.pageVisible);
                EXPECT_EQ(host.Of(WM_SIGNAL_CHANGE), (std::vector<PostedMessage>{{WM_SIGNAL_CHANGE, 1, 0}}));
                EXPECT_EQ(host.Of(WM_DEVICE_STATUS), (std::vector<PostedMessage>{{WM_DEVICE_STATUS, 0, 0}}));
                EXPECT_EQ(host.Of(WM_APP_SHOW), (std::vector<PostedMessage>{{WM_APP_SHOW, 0, 0}}));
                // Told once: the main window's word that follows changes nothing more.
                const std::size_t told = host.posted.size();
                page->OnDeviceStatus(0);
                card.Answer(PL::PinStatus, "");
                queue.Drain();
                EXPECT_EQ(host.posted.size(), told);
            }
        }
    }
}

// Answers that tell something are no failures: the card is not looked for.
TEST_F(LaunchPageTest, AnswersThatSucceedLookForNothing)
{
    page->SetPageShown(true);
    Start();
    searched.clear();
    present = false;
    card.Report(PL::FunctionalityOn, "OK");
    card.Report(PL::EnterPin, "OK,READY");
    card.Report(PL::RegistrationReporting, "OK");
    card.Answer(PL::PinStatus, "SIM PIN");
    card.Answer(PL::NetworkRegistration, "2");
    card.Answer(PL::TdSignalQuality, "^DSQ: 60");
    queue.Drain();
    EXPECT_TRUE(searched.empty()) << ::testing::PrintToString(searched);
    EXPECT_FALSE(page->IsCardGone());
}

// A card that is gone fails every command queued to it: one look at a time, however
// many fail before the window thread gets to it; a failure after the look is looked
// at again.
TEST_F(LaunchPageTest, FailuresBeforeTheLookLookOnce)
{
    page->SetPageShown(true);
    Start();
    searched.clear();
    for (int i = 0; i < 50; ++i) {
        card.Report(PL::RegistrationReporting, "ERROR");
        card.Answer(PL::NetworkRegistration, "");
    }
    EXPECT_EQ(queue.Pending(), 1u);
    queue.Drain();
    EXPECT_EQ(searched.size(), 1u);
    card.Answer(PL::PinStatus, "");
    queue.Drain();
    EXPECT_EQ(searched.size(), 2u);
    EXPECT_FALSE(page->IsCardGone());
}

// Once the page has given way to the tabs (registered), or the main window has
// ended, a failed command is no longer the page's: it looks for nothing and tells
// nothing, even with the card's port gone.
TEST_F(LaunchPageTest, FailedCommandAfterThePageWaitsNoMoreLooksForNothing)
{
    struct Case {
        const char* name;
        std::function<void()> reach;
    };
    const Case cases[] = {
        {"registered",
         [this] {
             card.Report(PL::FunctionalityOn, "OK");
             card.Report(PL::NetworkRegistration, "1");
             queue.Drain();
             ASSERT_FALSE(view.pageVisible);
         }},
        {"SIM absent",
         [this] {
             card.Answer(PL::SimCardMode, "+CME ERROR: 10");
             queue.Drain();
             ASSERT_FALSE(view.pageVisible);
         }},
        {"ended", [this] { page->End(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        page.reset();
        view = FakeView();
        host.posted.clear();
        present = true;
        MakePage();
        page->SetPageShown(true);
        Start();
        c.reach();
        searched.clear();
        host.posted.clear();
        present = false;
        card.Report(PL::OperatorFormat, "ERROR");
        card.Answer(PL::TdSignalQuality, "");
        queue.Drain();
        EXPECT_TRUE(searched.empty());
        EXPECT_FALSE(page->IsCardGone());
        EXPECT_TRUE(host.Of(WM_DEVICE_STATUS).empty());
    }
}

// The card pulled out while the PIN is entered: the attempts question fails. The
// page looks before it offers the entry again, so a card that is gone shows no box
// and no entry.
TEST_F(LaunchPageTest, FailedAttemptsQuestionOfAPulledCardOffersNoEntry)
{
    page->SetPageShown(true);
    Start();
    AskPin("1234");
    page->OnEnter();
    present = false;
    card.Answer(PL::PinAttempts, "");
    queue.Drain();
    EXPECT_TRUE(page->IsCardGone());
    EXPECT_TRUE(view.boxes.empty());
    EXPECT_FALSE(view.pinVisible);
    EXPECT_EQ(view.status, "Device not exist!");
}

// ---- exit ----------------------------------------------------------------------------------------

TEST_F(LaunchPageTest, ExitPowersOffWaitsAndReleases)
{
    Start();
    card.Report(PL::FunctionalityOn, "OK");
    queue.Drain();
    page->End();
    EXPECT_EQ(card.backEnd().Requests().front(), Modify(PL::FunctionalityOff, "0,0"));
    EXPECT_EQ(waitBound, 3000);
    EXPECT_FALSE(waitDoneAtStart);
    EXPECT_TRUE(waitDoneAtEnd);  // the card's answer ends the wait
    EXPECT_TRUE(HasTrace("\n\nPower off!"));
    EXPECT_EQ(view.timers.count(launch::TIMER_SIGNAL), 0u);
    EXPECT_EQ(page->GetPowerAssistor(), nullptr);
    EXPECT_EQ(page->GetUsimAssistor(), nullptr);
    EXPECT_EQ(page->GetDevice(), nullptr);
    // Later answers reach nothing.
    card.Answer(PL::PinStatus, "SIM PIN");
    card.Report(PL::NetworkRegistration, "1");
    EXPECT_EQ(queue.Drain(), 0);
}

TEST_F(LaunchPageTest, ExitWaitCanBeShortened)
{
    Start();
    answerPowerOffDuringWait = false;
    page->SetPowerOffWait(5);
    page->End();
    EXPECT_EQ(waitBound, 5);
    EXPECT_FALSE(waitDoneAtEnd);
    EXPECT_TRUE(card.backEnd().Sent(Modify(PL::FunctionalityOff, "0,0")));
}

TEST_F(LaunchPageTest, TasksQueuedBeforeThePageWentDoNothing)
{
    Start();
    card.Answer(PL::PinStatus, "SIM PIN");
    page.reset();
    EXPECT_EQ(queue.Drain(), 1);  // ran, but found the page gone
}

}  // namespace
