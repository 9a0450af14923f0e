// Packet-data context, QoS, attach and packet registration.
#include "FakePhoneLine.h"

#include "ConnectionAssistor.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using PL = PhoneLine;

namespace {

// The dial-up connection manager's order of set-up.
struct Bound {
    // Members are built in this order and destroyed in reverse, so the line outlives the helper
    // and the assistor, and the helper outlives the assistor that points at it.
    FakePhoneLine line;
    CConnectionHelper helper;
    CConnectionAssistor assistor{&helper};
    std::vector<std::string> events;

    // Follows the set-up order: the helper learns its assistor, is bound to the line, then
    // initialized. Only after that is every result signal connected so that each emission appends
    // a tagged string to events.
    Bound()
    {
        helper.SetConnectionAssistor(&assistor);
        helper.SetPhoneLine(line.line());
        helper.Initialize();
        // flag makes a slot for a boolean result that records the name with "+" or "-". For
        // example, flag("qos") called with false appends "qos-".
        auto flag = [this](std::string n) { return [this, n](bool v) { events.push_back(n + (v ? "+" : "-")); }; };
        // text makes a slot for a text result that records the name, a colon and the text as it
        // arrived. For example, text("dsml") with "^DSML: 1" appends "dsml:^DSML: 1".
        auto text = [this](std::string n) { return [this, n](std::string t) { events.push_back(n + ":" + t); }; };
        assistor.connectSetQosResult(flag("qos"));
        assistor.connectSetPdpcontResult(flag("pdp"));
        assistor.connectPsRegisterResult([this](int s) { events.push_back("reg:" + std::to_string(s)); });
        assistor.connectPsAttachResult(flag("attach"));
        assistor.connectQueryDsmlResult(text("dsml"));
        assistor.connectModifyUsimQosResult(text("usimQos"));
        assistor.connectQuery3GServiceQualityResult(text("3gQos"));
    }
    // Unbinds before the members are destroyed, so no answer can reach a half-destroyed assistor.
    ~Bound() { assistor.ResetPhoneLine(); }
};

// The fixed remainder expected in each QoS profile request, after the cid and the three numbers
// passed to PdpActive.
const char* const kQosTail = ",0,0,0,1500,\"0E0\",\"0E0\",,0,0";

}  // namespace

TEST(BrennikConnectionRequests, QueryTypesAndTexts)
{
    // Each case pairs one operation with the exact requests it must send, in order. An empty list
    // means the operation sends nothing.
    const std::vector<std::pair<std::function<void(CConnectionAssistor&)>, std::vector<Request>>> cases = {
        {[](CConnectionAssistor& a) { a.Initialize(); }, {M(PL::PacketRegistrationReporting, "1")}},
        {[](CConnectionAssistor& a) { a.UnInitialize(); }, {}},
        {[](CConnectionAssistor& a) { a.AttachGprs(); }, {M(PL::PacketAttach, "1")}},
        {[](CConnectionAssistor& a) { a.PdpActive(1, "cmnet", 3, 64, 384); },
         {M(PL::PdpContext, "1,\"IP\",\"cmnet\",,0,0"), M(PL::QosProfile, std::string("1,3,64,384") + kQosTail)}},
        // The context is always context 1; the QoS profile is that of cid.
        {[](CConnectionAssistor& a) { a.PdpActive(2, "cmwap", 2, 128, 2048); },
         {M(PL::PdpContext, "1,\"IP\",\"cmwap\",,0,0"), M(PL::QosProfile, std::string("2,2,128,2048") + kQosTail)}},
        {[](CConnectionAssistor& a) { a.PdpActive(1, "", 3, 64, 64); },
         {M(PL::PdpContext, "1,\"IP\",\"\",,0,0"), M(PL::QosProfile, std::string("1,3,64,64") + kQosTail)}},
        {[](CConnectionAssistor& a) { a.GsmPdpActive(3, "cmnet", 3, 64, 384); },
         {M(PL::PdpContext, "1,\"IP\",\"cmnet\",,0,0")}},
        {[](CConnectionAssistor& a) { a.GetServiceMappingList(); }, {Q(PL::ServiceMapping)}},
        {[](CConnectionAssistor& a) { a.ReadUsimQos(0); }, {M(PL::UsimQos, "0")}},
        {[](CConnectionAssistor& a) { a.ReadUsimQos(12); }, {M(PL::UsimQos, "12")}},
        {[](CConnectionAssistor& a) { a.Get3GServiceQuality(); }, {Q(PL::QosProfile)}},
    };
    for (const auto& [op, expected] : cases) {
        // A fresh Bound per case keeps one case's requests out of the next. The events check shows
        // that sending a request fires no result signal by itself.
        Bound b;
        op(b.assistor);
        EXPECT_EQ(b.line.Requests(), expected);
        EXPECT_TRUE(b.events.empty());
    }

    Bound b;
    // Each helper call sends one modify request, and the expected list keeps the call order.
    b.helper.EnablePacketDomainEventReporting();
    b.helper.EnableNetworkRegistrationStatus();
    b.helper.EnablePsAttach();
    EXPECT_EQ(b.line.Requests(),
              (std::vector<Request>{M(PL::PacketEventReporting, "2,1"), M(PL::PacketRegistrationReporting, "1"),
                                    M(PL::PacketAttach, "1")}));
}

TEST(BrennikConnectionRequests, ApnsThatWouldChangeTheCommandAreRefused)
{
    // Each APN carries a line end, an escape character or a quote that could end the quoted field
    // early.
    for (const std::string apn : {"cm\rnet", "cmnet\r\nAT+CGATT=0", "a\nb", "x\x1b", "a\"b", "cmnet\",,1,1"}) {
        Bound b;
        b.assistor.PdpActive(1, apn, 3, 64, 384);
        b.assistor.GsmPdpActive(1, apn, 3, 64, 384);
        b.helper.SetPdpContext(apn);
        EXPECT_TRUE(b.line.Requests().empty()) << apn;
        // A refusal is reported, not silent. PdpActive fails both its context and its QoS result
        // ("pdp-", "qos-"). GsmPdpActive and SetPdpContext each fail only the context ("pdp-").
        EXPECT_EQ(b.events, (std::vector<std::string>{"pdp-", "qos-", "pdp-", "pdp-"})) << apn;
    }
}

TEST(BrennikConnectionResults, AnswersToTheirSignals)
{
    Bound b;
    // A modify result is "+" only for "OK", and anything else counts as "-". A registration report
    // of "5" gives 5, while the unreadable "x" gives 0. Query answers reach their text signals
    // unchanged.
    b.line.Report(PL::QosProfile, "OK");
    b.line.Report(PL::QosProfile, "ERROR");
    b.line.Report(PL::PdpContext, "OK");
    b.line.Report(PL::PdpContext, "+CME ERROR: 4");
    b.line.Report(PL::PacketRegistration, "5");
    b.line.Report(PL::PacketRegistration, "x");
    b.line.Report(PL::PacketAttach, "OK");
    b.line.Report(PL::UsimQos, "^DTQOS: 1,3,64,384");
    b.line.Answer(PL::ServiceMapping, "^DSML: 1,\"cmnet\"\n^DSML: 2,\"cmwap\"");
    b.line.Answer(PL::QosProfile, "+CGEQREQ: 1,3,64,384");
    // Types of other helpers are ignored.
    b.line.Report(PL::PacketRegistrationReporting, "OK");
    // An empty PdpContext query answer records nothing: the expected list ends with the 3gQos
    // entry.
    b.line.Answer(PL::PdpContext, "");
    EXPECT_EQ(b.events, (std::vector<std::string>{
                            "qos+", "qos-", "pdp+", "pdp-", "reg:5", "reg:0", "attach+", "usimQos:^DTQOS: 1,3,64,384",
                            "dsml:^DSML: 1,\"cmnet\"\n^DSML: 2,\"cmwap\"", "3gQos:+CGEQREQ: 1,3,64,384"}));
}

// The context's and the QoS profile's answers also come as the line gave
// them, each just before its result: why the card refused is kept.
TEST(BrennikConnectionResults, ContextAndQosAnswersAsTheyCame)
{
    Bound b;
    // The answer signals fire before the boolean result of the same report, so each raw text sits
    // just ahead of its "+" or "-".
    b.assistor.connectSetQosAnswer([&](std::string t) { b.events.push_back("qos:" + t); });
    b.assistor.connectSetPdpcontAnswer([&](std::string t) { b.events.push_back("pdp:" + t); });
    b.line.Report(PL::PdpContext, "+CME ERROR: 148");
    b.line.Report(PL::QosProfile, "+CME ERROR: 100");
    b.line.Report(PL::PdpContext, "OK");
    b.line.Report(PL::QosProfile, "ERROR");
    b.line.Report(PL::QosProfile, "OK");
    EXPECT_EQ(b.events, (std::vector<std::string>{"pdp:+CME ERROR: 148", "pdp-", "qos:+CME ERROR: 100", "qos-",
                                                  "pdp:OK", "pdp+", "qos:ERROR", "qos-", "qos:OK", "qos+"}));
}

TEST(BrennikConnectionResults, HelperWithoutAssistorIgnoresAnswers)
{
    FakePhoneLine line;
    CConnectionHelper helper;
    // The helper is bound and initialized but has no assistor, so its answers have nowhere to go.
    helper.SetPhoneLine(line.line());
    helper.Initialize();
    line.Report(PL::QosProfile, "OK");
    line.Answer(PL::ServiceMapping, "^DSML: 1");
    // An APN with a carriage return is refused here too, and no request is sent.
    helper.SetPdpContext("bad\r");
    EXPECT_TRUE(line.Requests().empty());

    // No helper at all: nothing happens.
    CConnectionAssistor orphan(nullptr);
    // With a null helper, every call must return quietly and send nothing.
    orphan.PdpActive(1, "cmnet", 3, 64, 384);
    orphan.Initialize();
    orphan.ResetPhoneLine();
}

TEST(BrennikConnectionResults, EitherMayBeDeletedFirst)
{
    FakePhoneLine line;
    auto helper = std::make_unique<CConnectionHelper>();
    auto assistor = std::make_unique<CConnectionAssistor>(helper.get());
    helper->SetConnectionAssistor(assistor.get());
    helper->SetPhoneLine(line.line());
    helper->Initialize();
    // Deleting the helper first clears the assistor's pointer to it. The later PdpActive then
    // sends nothing, and the QoS report reaches no one.
    helper.reset();
    EXPECT_EQ(assistor->GetHelper(), nullptr);
    assistor->PdpActive(1, "cmnet", 3, 64, 384);
    line.Report(PL::QosProfile, "OK");
    assistor.reset();
    EXPECT_TRUE(line.Requests().empty());
}
