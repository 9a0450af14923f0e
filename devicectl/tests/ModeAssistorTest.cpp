// Network mode, power-on mode, mode-change reports and cell capability.
#include "FakePhoneLine.h"

#include "ModeAssistor.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

using PL = PhoneLine;

namespace {

// Each Bound is a fresh line with an assistor bound to it. A case sees only the requests that its
// own operation sent.
struct Bound {
    FakePhoneLine line;
    CModeAssistor mode{false};
    Bound() { mode.SetPhoneLine(line.line()); }
};

// Only the mode type and access technology are set. Every other field keeps CMode's default.
CMode Mode(CMode::EModeType type, CMode::EAccessTechType tech)
{
    CMode m;
    m.SetModeType(type);
    m.SetAccessTechType(tech);
    return m;
}

}  // namespace

TEST(BrennikModeRequests, QueryTypesAndTexts)
{
    // Each entry pairs an operation with the single request it must send. Manual modes carry three
    // fields, as with TD giving "1,1,2" and GSM giving "1,1,0", while automatic mode drops the
    // technology and gives "1,0". A default CGsmMode as the power-on mode gives "1,0".
    const std::vector<std::pair<std::function<void(CModeAssistor&)>, Request>> cases = {
        {[](CModeAssistor& a) { a.QueryCurrentMode(); }, Q(PL::NetworkMode)},
        {[](CModeAssistor& a) {
             CMode m = Mode(CMode::eModeManual, CMode::eAccessTechTd);
             a.SwitchToMode(&m);
         },
         M(PL::NetworkMode, "1,1,2")},
        {[](CModeAssistor& a) {
             CMode m = Mode(CMode::eModeManual, CMode::eAccessTechGsm);
             a.SwitchToMode(&m);
         },
         M(PL::NetworkMode, "1,1,0")},
        {[](CModeAssistor& a) {
             CMode m = Mode(CMode::eModeAuto, CMode::eAccessTechGsm);
             a.SwitchToMode(&m);
         },
         M(PL::NetworkMode, "1,0")},
        {[](CModeAssistor& a) { a.QueryPowerOnMode(); }, Q(PL::PowerOnMode)},
        {[](CModeAssistor& a) {
             CMode m = Mode(CMode::eModeManual, CMode::eAccessTechTd);
             a.SetPowerOnMode(&m);
         },
         M(PL::PowerOnMode, "1,2")},
        {[](CModeAssistor& a) {
             CGsmMode m;
             a.SetPowerOnMode(&m);
         },
         M(PL::PowerOnMode, "1,0")},
        {[](CModeAssistor& a) { a.EnableHsdpaNotification(true); }, M(PL::HsdpaReporting, "1")},
        {[](CModeAssistor& a) { a.EnableHsdpaNotification(false); }, M(PL::HsdpaReporting, "0")},
        {[](CModeAssistor& a) { a.EnableCellCapabilityChangesReport(true); }, M(PL::CellCapabilityReporting, "1")},
        {[](CModeAssistor& a) { a.EnableCellCapabilityChangesReport(false); }, M(PL::CellCapabilityReporting, "0")},
    };
    // A new Bound per case keeps earlier cases' requests out of the comparison. The expected
    // request is streamed into the failure message through operator<<.
    for (const auto& [op, expected] : cases) {
        Bound b;
        op(b.mode);
        EXPECT_EQ(b.line.Requests(), std::vector<Request>{expected}) << expected;
    }
}

TEST(BrennikModeResults, NetworkModeAnswerUpdatesTheCurrentRecord)
{
    Bound b;
    std::vector<CMode*> got;
    b.mode.connectQueryModeResult([&](CMode* m) { got.push_back(m); });
    // No mode record exists until the first network-mode answer arrives.
    EXPECT_EQ(b.mode.GetCurrentMode(), nullptr);

    struct Case {
        std::string answer;
        int behavior, type, tech;
    } cases[] = {
        {"^DSTM: 1,1,0", 1, 1, 0}, {"ERROR", 1, 0, 2}, {"+CME error: 100", 1, 1, 2}, {"^DSTM: 1,0,2", 1, 0, 2}};
    // Each answer rewrites the same record. The signal's pointer, GetCurrentMode() and the
    // helper's record must be one object. For example, "ERROR" yields behavior 1, type 0 and tech
    // 2, while "+CME error: 100" yields 1, 1 and 2.
    for (const auto& c : cases) {
        got.clear();
        b.line.Answer(PL::NetworkMode, c.answer);
        ASSERT_EQ(got.size(), 1u) << c.answer;
        ASSERT_EQ(got[0], b.mode.GetCurrentMode());
        EXPECT_EQ(got[0], b.mode.GetModeHelper()->GetCurrentModeRecord());
        EXPECT_EQ(got[0]->GetBehaviorType(), c.behavior) << c.answer;
        EXPECT_EQ(got[0]->GetModeType(), c.type) << c.answer;
        EXPECT_EQ(got[0]->GetAccessTechType(), c.tech) << c.answer;
    }

    // A failed switch leaves the record as it is.
    b.line.Report(PL::NetworkMode, "ERROR");
    // The record still holds the mode type that the last case's answer set.
    EXPECT_EQ(b.mode.GetCurrentMode()->GetModeType(), CMode::eModeAuto);
}

// The empty answer of a mode question that failed or timed out tells no mode: the
// signal still goes out, with the mode known so far (none before the first answer),
// and the record is left as it was.
TEST(BrennikModeResults, FailedModeQuestionLeavesTheModeKnown)
{
    Bound b;
    std::vector<CMode*> got;
    b.mode.connectQueryModeResult([&](CMode* m) { got.push_back(m); });
    b.line.Answer(PL::NetworkMode, "");
    // Before any mode answer, the signal carries nullptr.
    EXPECT_EQ(got, std::vector<CMode*>{nullptr});
    EXPECT_EQ(b.mode.GetCurrentMode(), nullptr);

    // A real answer first creates the record, as manual mode with GSM technology. The empty answer
    // that follows must then report that same record.
    b.line.Answer(PL::NetworkMode, "^DSTM: 1,1,0");
    got.clear();
    b.line.Answer(PL::NetworkMode, "");
    ASSERT_EQ(got.size(), 1u);
    ASSERT_EQ(got[0], b.mode.GetCurrentMode());
    EXPECT_EQ(got[0]->GetModeType(), CMode::eModeManual);
    EXPECT_EQ(got[0]->GetAccessTechType(), CMode::eAccessTechGsm);
}

TEST(BrennikModeResults, PowerOnModeAnswer)
{
    Bound b;
    std::vector<CMode*> got;
    b.mode.connectQueryPowerOnModeResult([&](CMode* m) { got.push_back(m); });
    // The power-on answer fills its own record with the power-on behavior type, manual mode and TD
    // technology.
    b.line.Answer(PL::PowerOnMode, "^DDTM: 1,2");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], b.mode.GetCurrentPowerOnMode());
    EXPECT_EQ(got[0]->GetBehaviorType(), CMode::eBehaviorPowerOnMode);
    EXPECT_EQ(got[0]->GetModeType(), CMode::eModeManual);
    EXPECT_EQ(got[0]->GetAccessTechType(), CMode::eAccessTechTd);
    // The two records are distinct.
    EXPECT_EQ(b.mode.GetCurrentMode(), nullptr);
}

TEST(BrennikModeResults, ModeChangeReportAsksForTheModeAgain)
{
    Bound b;
    std::vector<int> techs;
    b.mode.connectQueryModeResult([&](CMode* m) { techs.push_back(m->GetAccessTechType()); });
    // With the answer preloaded, the re-query is answered on this thread before Report returns.
    // The tech 0 pushed to techs comes from that canned answer, not from the report's text "2".
    b.line.backEnd().AnswerQuery(PL::NetworkMode, "^DSTM: 1,1,0");
    b.line.Report(PL::ModeChanged, "2");
    EXPECT_EQ(b.line.Requests(), std::vector<Request>{Q(PL::NetworkMode)});
    EXPECT_EQ(techs, std::vector<int>{0});
}

TEST(BrennikModeResults, SwitchAnswersAndReports)
{
    Bound b;
    std::vector<std::string> got;
    // Builds a handler that logs the name with "+" or "-". It captures the string literal's
    // pointer and the log by reference.
    auto flag = [&](const char* name) {
        return [&got, name](bool v) { got.push_back(std::string(name) + (v ? "+" : "-")); };
    };
    b.mode.connectParseSwitchModeResult(flag("switch"));
    b.mode.connectParsePowerOnModeResult(flag("powerOn"));
    b.mode.connectEnableHsdpaNotificationResult(flag("enableHsdpa"));
    b.mode.connectEnableCellCapabilityChangesReport(flag("enableCell"));
    b.mode.connectHsdpaNotificationResult(flag("hsdpa"));
    std::vector<CCellCapabilityInfo> cells;
    b.mode.connectCellCapabilityChangesInfo([&](const CCellCapabilityInfo& i) { cells.push_back(i); });

    b.line.Report(PL::NetworkMode, "OK");
    b.line.Report(PL::PowerOnMode, "ERROR");
    b.line.Report(PL::HsdpaReporting, "OK");
    b.line.Report(PL::CellCapabilityReporting, "ERROR");
    // The cell-capability reporting failure comes out as two entries, "enableHsdpa-" followed by
    // "enableCell-". So four reports yield five entries.
    EXPECT_EQ(got, (std::vector<std::string>{"switch+", "powerOn-", "enableHsdpa+", "enableHsdpa-", "enableCell-"}));

    b.line.Report(PL::CellCapabilityIndication, "^DCINFO: 0,1,0,0");
    b.line.Report(PL::HsdpaIndication, "+HSIND: 1");
    b.line.Report(PL::HsdpaIndication, "+HSIND: 0");
    // "^DCINFO: 0,1,0,0" maps field by field to the four flags. "+HSIND: 1" sets only the third
    // flag, and "+HSIND: 0" clears all four.
    EXPECT_EQ(cells, (std::vector<CCellCapabilityInfo>{
                         {false, true, false, false}, {false, false, true, false}, {false, false, false, false}}));
    // HSDPA reports come out as cell-capability records only.
    EXPECT_EQ(got.size(), 5u);

    // The exported result operations.
    got.clear();
    // Each of these setters fires exactly one signal directly, without a line round trip. The
    // expected log keeps the call order.
    b.mode.SetHsdpaNotificationValue(true);
    b.mode.SetEnableCellCapabilityChangesReport(true);
    b.mode.SetSwitchModeResult(false);
    EXPECT_EQ(got, (std::vector<std::string>{"hsdpa+", "enableHsdpa+", "switch-"}));
}
