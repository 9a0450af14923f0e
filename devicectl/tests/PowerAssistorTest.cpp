// Power-on sequence, set-up, signal, registration and power state.
#include "FakePhoneLine.h"

#include "CopsAssistor.h"
#include "ModeAssistor.h"
#include "PowerAssistor.h"
#include "UsimAssistor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using PL = PhoneLine;

namespace {

// The launch plug-in's set: USIM, operator and mode assistors, then the power
// assistor (plain or HSDPA) over them, all bound to one line.
template <class Power>
struct Launch {
    // Members are built in declaration order, so the three sibling assistors exist before power
    // takes their addresses.
    FakePhoneLine line;
    CUsimAssistor usim;
    CCopsAssistor cops;
    CModeAssistor mode{false};
    Power power{&usim, &cops, &mode};

    explicit Launch(bool dualMode = false, bool bindPower = true)
    {
        usim.SetPhoneLine(line.line());
        cops.SetPhoneLine(line.line());
        mode.SetPhoneLine(line.line());
        // With bindPower false, the power assistor has no line of its own. Any request that still
        // appears must come from a sibling bound to the line.
        if (bindPower) power.SetPhoneLine(line.line());
        power.SetSupportDualMode(dualMode);
    }
};

// Builds the expected power-on log: the head, then the variant's set-up requests, then a tail
// shared by every variant. The tail's SIM-card-mode and PIN-status queries come from the USIM
// assistor, as the unbound test below shows.
std::vector<Request> Sequence(std::vector<Request> head, const std::vector<Request>& setup)
{
    head.insert(head.end(), setup.begin(), setup.end());
    const std::vector<Request> tail = {
        M(PL::PhonebookReadyReporting, "1"),
        M(PL::SmsReadyReporting, "1"),
        M(PL::ReadPbByPfOff, "0"),
        M(PL::FunctionalityOn, "1,0"),
        Q(PL::SimCardMode),
        Q(PL::PinStatus),
        M(PL::RegistrationReporting, "1"),
        M(PL::OperatorFormat, "3,2"),
    };
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

}  // namespace

TEST(BrennikPowerOn, PlainSequenceInOrder)
{
    Launch<CPowerAssistor> single;
    single.power.PowerOn();
    // In single mode the set-up is error reporting followed by the TD signal-mode setting.
    EXPECT_EQ(single.line.Requests(),
              Sequence({Q(PL::PowerState)}, {M(PL::ErrorReporting, "1"), M(PL::TdSignalQuality, "0")}));

    Launch<CPowerAssistor> dual(true);
    dual.power.PowerOn();
    // Dual mode inserts a network-mode query between error reporting and the signal-mode setting.
    EXPECT_EQ(dual.line.Requests(), Sequence({Q(PL::PowerState)}, {M(PL::ErrorReporting, "1"), Q(PL::NetworkMode),
                                                                   M(PL::TdSignalQuality, "0")}));
}

TEST(BrennikPowerOn, HsdpaSequenceInOrder)
{
    Launch<CPowerAssistorHsdpa> single;
    single.power.PowerOn();
    // The HSDPA variant appends cell-capability reporting and then HSDPA reporting after the plain
    // set-up.
    EXPECT_EQ(single.line.Requests(),
              Sequence({Q(PL::PowerState)}, {M(PL::ErrorReporting, "1"), M(PL::TdSignalQuality, "0"),
                                             M(PL::CellCapabilityReporting, "1"), M(PL::HsdpaReporting, "1")}));

    Launch<CPowerAssistorHsdpa> dual(true);
    dual.power.PowerOn();
    EXPECT_EQ(
        dual.line.Requests(),
        Sequence({Q(PL::PowerState)}, {M(PL::ErrorReporting, "1"), Q(PL::NetworkMode), M(PL::TdSignalQuality, "0"),
                                       M(PL::CellCapabilityReporting, "1"), M(PL::HsdpaReporting, "1")}));

    // Called through the base class, the variant's set-up still runs.
    Launch<CPowerAssistorHsdpa> viaBase;
    CPowerAssistor& base = viaBase.power;
    // SetupFeature alone sends only the set-up part. There is no power-state query and no tail.
    base.SetupFeature();
    EXPECT_EQ(viaBase.line.Requests(),
              (std::vector<Request>{M(PL::ErrorReporting, "1"), M(PL::TdSignalQuality, "0"),
                                    M(PL::CellCapabilityReporting, "1"), M(PL::HsdpaReporting, "1")}));
}

TEST(BrennikPowerOn, UnboundPowerAssistorStillAsksTheBoundSimHelper)
{
    Launch<CPowerAssistor> plain(false, false);
    plain.power.PowerOn();
    // Nothing of the power assistor's own goes out. Only the bound USIM assistor's two queries
    // appear, in that order.
    EXPECT_EQ(plain.line.Requests(), (std::vector<Request>{Q(PL::SimCardMode), Q(PL::PinStatus)}));

    // The sibling helpers' requests of the set-up go out as well.
    Launch<CPowerAssistorHsdpa> hsdpa(true, false);
    hsdpa.power.PowerOn();
    // The network-mode query and both reporting enables still appear, coming from the bound mode
    // assistor. The USIM queries follow them.
    EXPECT_EQ(hsdpa.line.Requests(),
              (std::vector<Request>{Q(PL::NetworkMode), M(PL::CellCapabilityReporting, "1"), M(PL::HsdpaReporting, "1"),
                                    Q(PL::SimCardMode), Q(PL::PinStatus)}));

    // Without sibling assistors only its own requests go out.
    FakePhoneLine line;
    // With null siblings, dual mode adds no network-mode query and no SIM queries appear. The
    // power assistor's own requests keep their order.
    CPowerAssistor alone(nullptr, nullptr, nullptr);
    alone.SetPhoneLine(line.line());
    alone.SetSupportDualMode(true);
    alone.PowerOn();
    EXPECT_EQ(line.Requests(),
              (std::vector<Request>{Q(PL::PowerState), M(PL::ErrorReporting, "1"), M(PL::TdSignalQuality, "0"),
                                    M(PL::PhonebookReadyReporting, "1"), M(PL::SmsReadyReporting, "1"),
                                    M(PL::ReadPbByPfOff, "0"), M(PL::FunctionalityOn, "1,0"),
                                    M(PL::RegistrationReporting, "1"), M(PL::OperatorFormat, "3,2")}));
}

TEST(BrennikPowerRequests, AssistorAndHelperRequestTexts)
{
    using Op = void (*)(CPowerAssistor&);
    // Captureless lambdas convert to the plain function pointer Op. Each case runs on a fresh
    // Launch, so its log holds a single request.
    const std::vector<std::pair<Op, Request>> assistorCases = {
        {[](CPowerAssistor& p) { p.PowerOff(); }, M(PL::FunctionalityOff, "0,0")},
        {[](CPowerAssistor& p) { p.SoftReset(); }, M(PL::SoftReset, "")},
        {[](CPowerAssistor& p) { p.QueryCregStatus(); }, Q(PL::NetworkRegistration)},
        {[](CPowerAssistor& p) { p.QueryCops(); }, Q(PL::CurrentOperator)},
    };
    for (const auto& [op, expected] : assistorCases) {
        Launch<CPowerAssistor> launch;
        op(launch.power);
        EXPECT_EQ(launch.line.Requests(), std::vector<Request>{expected}) << expected;
    }

    using HelperOp = void (CPowerHelper::*)();
    // Each helper method is called through a member pointer on a freshly bound helper.
    // EnableSmsReadyNotification and EnableSMSReadyNotification both send the same SMS-ready
    // request.
    const std::vector<std::pair<HelperOp, Request>> helperCases = {
        {&CPowerHelper::EnableReportMobileTerminationError, M(PL::ErrorReporting, "1")},
        {&CPowerHelper::SetQueryCurrentSignalMode, M(PL::TdSignalQuality, "0")},
        {&CPowerHelper::EnablePhonebookReadyNotification, M(PL::PhonebookReadyReporting, "1")},
        {&CPowerHelper::EnableSmsReadyNotification, M(PL::SmsReadyReporting, "1")},
        {&CPowerHelper::DisableReadPbByPf, M(PL::ReadPbByPfOff, "0")},
        {&CPowerHelper::SetPhoneFunctionality, M(PL::FunctionalityOn, "1,0")},
        {&CPowerHelper::EnableNetworkRegistrationReporting, M(PL::RegistrationReporting, "1")},
        {&CPowerHelper::SetPLMNFormat, M(PL::OperatorFormat, "3,2")},
        {&CPowerHelper::ResetPhoneFunctionality, M(PL::FunctionalityOff, "0,0")},
        {&CPowerHelper::SoftReset, M(PL::SoftReset, "")},
        {&CPowerHelper::EnableTestControlModeIndication, M(PL::TestControlIndication, "1")},
        {&CPowerHelper::SetTECharacterSet, M(PL::TeCharacterSet, "\"HEX\"")},
        {&CPowerHelper::EnableReadPbByPf, M(PL::ReadPbByPfOn, "1")},
        {&CPowerHelper::EnalbeSupplementaryServiceNotifications, M(PL::SupplementaryNotifications, "1,1")},
        {&CPowerHelper::EnablePhoneCallProgressIndication, M(PL::CallProgressReporting, "1")},
        {&CPowerHelper::EnableCellularResultCodes, M(PL::CellularResultCodes, "1")},
        {&CPowerHelper::EnableCallStatusIndication, M(PL::CallStatusReporting, "1")},
        {&CPowerHelper::EnableCallingLineIdentificationPresentation, M(PL::CallerIdPresentation, "1")},
        {&CPowerHelper::EnableSMSReadyNotification, M(PL::SmsReadyReporting, "1")},
        {&CPowerHelper::SelectSmsService, M(PL::SmsBearer, "1")},
        {&CPowerHelper::SelectSmsMessageFormat, M(PL::SmsFormat, "0")},
        {&CPowerHelper::EnableNewMessageIndicationsToTE, M(PL::NewMessageIndication, "2,1,0,2,0")},
        {&CPowerHelper::SetPreferredSMSStorageMemory, M(PL::SmsStorageMe, "ME,ME,ME")},
        {&CPowerHelper::SetPreferredSMSStorageSim, M(PL::SmsStorageSim, "SM,SM,SM")},
        {&CPowerHelper::ReadEmergencyNumber, Q(PL::EmergencyNumbers)},
        {&CPowerHelper::RequestRevisionIdentification, Q(PL::RevisionId)},
        {&CPowerHelper::QueryPhoneFunctionality, Q(PL::PowerState)},
        {&CPowerHelper::GetAccessTechnologyMode, Q(PL::NetworkMode)},
        {&CPowerHelper::QueryCregStatus, Q(PL::NetworkRegistration)},
        {&CPowerHelper::QuerySignalGsm, Q(PL::SignalQuality)},
        {&CPowerHelper::QuerySignalTd, Q(PL::TdSignalQuality)},
        {&CPowerHelper::EnableNetworkRegistrationStatus, M(PL::PacketRegistrationReporting, "1")},
        {&CPowerHelper::EnablePacketDomainEventReporting, M(PL::PacketEventReporting, "2,1")},
    };
    for (const auto& [op, expected] : helperCases) {
        FakePhoneLine line;
        CPowerHelper helper;
        helper.SetPhoneLine(line.line());
        (helper.*op)();
        EXPECT_EQ(line.Requests(), std::vector<Request>{expected}) << expected;
    }

    // These send nothing.
    FakePhoneLine line;
    CPowerHelper helper;
    helper.SetPhoneLine(line.line());
    // Because these two helper queries are empty, the power-on sequence's SIM queries have to come
    // from the USIM assistor.
    helper.QueryPinStatus();
    helper.QuerySimCardMode();
    EXPECT_TRUE(line.Requests().empty());
}

TEST(BrennikPowerRequests, OperatorQueryIsAnsweredOnTheOperatorAssistor)
{
    Launch<CPowerAssistor> launch;
    std::vector<std::string> powerCops, copsNames;
    launch.power.connectQueryCopsResult([&](std::string s) { powerCops.push_back(s); });
    launch.cops.connectQueryCopsResult([&](const CCopsInfo& c) { copsNames.push_back(c.GetOperatorLongName()); });
    // The operator query goes out through the power assistor, but its answer comes out only on the
    // operator assistor's signal, carrying the long name.
    launch.power.QueryCops();
    launch.line.Answer(PL::CurrentOperator, "+COPS: 0,2,\"46000\",2");
    EXPECT_TRUE(powerCops.empty());
    EXPECT_EQ(copsNames, std::vector<std::string>{"Halcyra"});

    // ParseCopsResult alone feeds the power assistor's operator signal.
    launch.power.ParseCopsResult("+COPS: 0,0,\"Marquon\",2");
    launch.power.ParseCopsResult("no name");
    EXPECT_EQ(powerCops, (std::vector<std::string>{"Marquon", ""}));
}

TEST(BrennikSignal, QueryFollowsTheCurrentModeTechnology)
{
    Launch<CPowerAssistor> launch;
    launch.power.QuerySignal();
    // With no mode answer yet, the signal query defaults to TD.
    EXPECT_EQ(launch.line.Requests(), std::vector<Request>{Q(PL::TdSignalQuality)});

    // Only technology 0 selects the GSM signal query. Technology 2, technology 7 and an "ERROR"
    // answer, which leaves tech 2, all select TD.
    const std::vector<std::pair<std::string, PL::QueryType>> cases = {
        {"^DSTM: 1,1,0", PL::SignalQuality},
        {"^DSTM: 1,0,2", PL::TdSignalQuality},
        {"^DSTM: 1,1,7", PL::TdSignalQuality},
        {"ERROR", PL::TdSignalQuality},
    };
    for (const auto& [modeAnswer, expected] : cases) {
        // Clearing before each case leaves exactly the one query that the preceding mode answer
        // chose.
        launch.line.Clear();
        launch.line.Answer(PL::NetworkMode, modeAnswer);
        launch.power.QuerySignal();
        EXPECT_EQ(launch.line.Requests(), std::vector<Request>{Q(expected)}) << modeAnswer;
    }

    // No mode assistor: TD-SCDMA.
    FakePhoneLine line;
    CPowerAssistor alone(nullptr, nullptr, nullptr);
    alone.SetPhoneLine(line.line());
    alone.QuerySignal();
    EXPECT_EQ(line.Requests(), std::vector<Request>{Q(PL::TdSignalQuality)});
}

// The mode answers come on the line's reader thread while the window's
// signal poll asks on its own thread; once the answers stop, the poll asks by
// the last one.
TEST(BrennikSignal, QueryWhileTheModeIsAnsweredOnAnotherThread)
{
    Launch<CPowerAssistor> launch;
    // The reader alternates technology 0 and 2 while the main thread polls. Each recorded query
    // must still be one of the two signal types.
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) launch.line.Answer(PL::NetworkMode, i % 2 ? "^DSTM: 1,1,2" : "^DSTM: 1,1,0");
    });
    for (int i = 0; i < 200; ++i) launch.power.QuerySignal();
    reader.join();
    for (const Request& r : launch.line.Requests())
        EXPECT_TRUE(r == Q(PL::SignalQuality) || r == Q(PL::TdSignalQuality)) << r;

    launch.line.Clear();
    // After the reader stops, the last answer decides. Technology 0 gives the GSM query.
    launch.line.Answer(PL::NetworkMode, "^DSTM: 1,1,0");
    launch.power.QuerySignal();
    EXPECT_EQ(launch.line.Requests(), std::vector<Request>{Q(PL::SignalQuality)});
}

TEST(BrennikSignal, LevelsFromBothTechnologies)
{
    // Technology is 2 for TD answers and 0 for GSM answers. For example, "^DSQ: 200" gives level
    // -56 and "^DSQ: 75" gives 75, while a TD answer with no number gives 0. A GSM answer gives
    // its first field, so "20,99,*" still yields 20.
    struct Case {
        PL::QueryType type;
        std::string answer;
        int technology, level;
    } cases[] = {
        {PL::TdSignalQuality, "^DSQ: 200", 2, -56}, {PL::TdSignalQuality, "^DSQ: 75", 2, 75},
        {PL::TdSignalQuality, "^DSQ:", 2, 0},       {PL::SignalQuality, "99,99", 0, 99},
        {PL::SignalQuality, "20,99", 0, 20},        {PL::SignalQuality, "20,99,*", 0, 20},
    };
    Launch<CPowerAssistor> launch;
    std::vector<std::pair<int, int>> got;
    launch.power.connectQuerySignalResult([&](int t, int l) { got.emplace_back(t, l); });
    for (const auto& c : cases) {
        got.clear();
        launch.line.Answer(c.type, c.answer);
        EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{c.technology, c.level}})) << c.answer;
    }
    // The answer to the signal-mode setting is not a level.
    got.clear();
    // The signal-mode setting's result arrives as a modify result, and no level comes out for it.
    launch.line.Report(PL::TdSignalQuality, "OK");
    EXPECT_TRUE(got.empty());
    // Nor is the empty answer of a question that failed or timed out: no level 0.
    launch.line.Answer(PL::TdSignalQuality, "");
    launch.line.Answer(PL::SignalQuality, "");
    EXPECT_TRUE(got.empty());
}

TEST(BrennikRegistration, AnswersAndReportsGiveTheNumber)
{
    Launch<CPowerAssistor> launch;
    std::vector<int> got;
    launch.power.connectRegistrationResult([&](int s) { got.push_back(s); });
    // Modify reports and query answers feed the same signal. Non-numeric text such as "abc" yields
    // status 0.
    launch.line.Report(PL::NetworkRegistration, "5");
    launch.line.Report(PL::NetworkRegistration, "abc");
    launch.line.Answer(PL::NetworkRegistration, "1");
    // The empty answer of a question that failed or timed out tells no status: it is
    // not status 0 ("not registered"), and the card stays where its last word put it.
    launch.line.Answer(PL::NetworkRegistration, "");
    launch.line.Answer(PL::NetworkRegistration, "2");
    EXPECT_EQ(got, (std::vector<int>{5, 0, 1, 2}));
}

TEST(BrennikPowerResults, OkAnswersAndPowerState)
{
    Launch<CPowerAssistor> launch;
    std::vector<std::string> got;
    // Builds a handler that logs the signal name with "+" or "-".
    auto record = [&](const char* name) {
        return [&got, name](bool ok) { got.push_back(std::string(name) + (ok ? "+" : "-")); };
    };
    launch.power.connectPowerOnResult(record("on"));
    launch.power.connectPowerOffResult(record("off"));
    launch.power.connectDisableReadPbByPfResult(record("pb"));
    launch.power.connectSoftResetResult(record("reset"));
    launch.power.connectQueryPowerOnResult(record("state"));

    launch.line.Report(PL::FunctionalityOn, "OK");
    launch.line.Report(PL::FunctionalityOn, "ERROR");
    launch.line.Report(PL::FunctionalityOff, "OK");
    launch.line.Report(PL::ReadPbByPfOff, "ERROR");
    launch.line.Report(PL::SoftReset, "OK");
    // The power state is on only for "+CFUN: 1". "+CFUN: 0" and "ERROR" both give "state-", and
    // the empty answer gives nothing.
    launch.line.Answer(PL::PowerState, "+CFUN: 1");
    launch.line.Answer(PL::PowerState, "+CFUN: 0");
    launch.line.Answer(PL::PowerState, "ERROR");
    launch.line.Answer(PL::PowerState, "");  // a question that failed: no state
    // Set-up answers reach no signal; answers on the other result signal neither.
    launch.line.Report(PL::ErrorReporting, "ERROR");
    launch.line.Report(PL::RegistrationReporting, "OK");
    // FunctionalityOn is handled only as a modify result. The same text delivered as a query
    // answer reaches no signal.
    launch.line.Answer(PL::FunctionalityOn, "OK");
    EXPECT_EQ(got, (std::vector<std::string>{"on+", "on-", "off+", "pb-", "reset+", "state+", "state-", "state-"}));
}
