// The slot binder of the option pages against the real phone line and the
// device-control assistors: once a page stops (or goes), its slots see no
// further results, while other clients of the same line or assistor still do.
#include "ModeAssistor.h"
#include "OptionTestSupport.h"
#include "SlotBinder.h"
#include "UsimAssistor.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using optest::FakeLine;
using PL = PhoneLine;

TEST(SlotBinder, LineConnectionsEndAtReleaseAndDestruction)
{
    FakeLine line;
    int page = 0, other = 0;
    auto keepOther = line.line()->connectQueryResult([&](PL::QueryType, const std::string&) { ++other; });
    {
        options::CSlotBinder slots;
        slots.Keep(line.line()->connectQueryResult([&](PL::QueryType, const std::string&) { ++page; }));
        line.Answer(PL::SmsCenter, "\"+8613800100500\",145");
        EXPECT_EQ(page, 1);

        slots.Release();
        line.Answer(PL::SmsCenter, "\"+8613800100500\",145");
        EXPECT_EQ(page, 1);
        EXPECT_EQ(other, 2);

        // Bound again after a release (the page started again), then destroyed.
        slots.Keep(line.line()->connectQueryResult([&](PL::QueryType, const std::string&) { ++page; }));
        line.Answer(PL::SmsCenter, "\"+8613800100500\",145");
        EXPECT_EQ(page, 2);
    }
    line.Answer(PL::SmsCenter, "\"+8613800100500\",145");
    EXPECT_EQ(page, 2);
    EXPECT_EQ(other, 4);
    keepOther.disconnect();
}

TEST(SlotBinder, AssistorPairsAreReleasedAtStopAndDestruction)
{
    FakeLine line;
    CModeAssistor mode(false);
    mode.SetPhoneLine(line.line());
    std::vector<int> techs;
    int switched = 0;
    {
        options::CSlotBinder slots;
        slots.Bind(mode, &CModeAssistor::connectQueryModeResult, &CModeAssistor::disconnectQueryModeResult,
                   [&](CMode* m) { techs.push_back(m->GetAccessTechType()); });
        slots.Bind(mode, &CModeAssistor::connectParseSwitchModeResult, &CModeAssistor::disconnectParseSwitchModeResult,
                   [&](bool) { ++switched; });
        line.Answer(PL::NetworkMode, "^DSTM: 1,1,0");
        line.Report(PL::NetworkMode, "OK");
        EXPECT_EQ(techs, std::vector<int>{CMode::eAccessTechGsm});
        EXPECT_EQ(switched, 1);

        // Stopped: the assistor still reads the answers, the page hears none.
        slots.Release();
        line.Answer(PL::NetworkMode, "^DSTM: 1,1,2");
        line.Report(PL::NetworkMode, "OK");
        EXPECT_EQ(techs.size(), 1u);
        EXPECT_EQ(switched, 1);
        ASSERT_NE(mode.GetCurrentMode(), nullptr);
        EXPECT_EQ(mode.GetCurrentMode()->GetAccessTechType(), CMode::eAccessTechTd);

        // Started again, then the page goes while the assistor stays.
        slots.Bind(mode, &CModeAssistor::connectQueryModeResult, &CModeAssistor::disconnectQueryModeResult,
                   [&](CMode* m) { techs.push_back(m->GetAccessTechType()); });
        line.Answer(PL::NetworkMode, "^DSTM: 1,1,0");
        EXPECT_EQ(techs.size(), 2u);
    }
    line.Answer(PL::NetworkMode, "^DSTM: 1,1,2");
    EXPECT_EQ(techs.size(), 2u);
}

// Two pages on one shared assistor: the assistor keeps one connection per
// result, so a page going must silence its own slot without touching the
// other page's.
TEST(SlotBinder, GatedSlotsOnASharedAssistorFallSilentOneByOne)
{
    FakeLine line;
    CUsimAssistor usim;
    usim.SetPhoneLine(line.line());
    int first = 0, second = 0;
    std::optional<options::CSlotBinder> firstPage(std::in_place), secondPage(std::in_place);
    usim.connectCheckPinResult(firstPage->Gate([&](bool, int) { ++first; }));
    usim.connectCheckPinResult(secondPage->Gate([&](bool, int) { ++second; }));
    line.Report(PL::EnterPin, "OK");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 1);

    firstPage.reset();
    line.Report(PL::EnterPin, "OK");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 2);

    // A slot gated after a release runs; the released one stays silent.
    secondPage->Release();
    usim.connectCheckPinResult(secondPage->Gate([&](bool, int) { second += 10; }));
    line.Report(PL::EnterPin, "OK");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 12);
    secondPage.reset();
    line.Report(PL::EnterPin, "OK");
    EXPECT_EQ(second, 12);
}

}  // namespace
