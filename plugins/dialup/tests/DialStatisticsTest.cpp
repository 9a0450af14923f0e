#include "DialStatistics.h"

#include <gtest/gtest.h>

using namespace dialup;

namespace {

TEST(SessionCounter, SurvivesA32BitWrapAndAReset)
{
    SessionCounter c;
    c.Start(1000);
    c.Sample(1500);
    EXPECT_EQ(c.Bytes(), 500u);
    // 32-bit counter wraps: 4294967000 -> 200.
    SessionCounter w;
    w.Start(4294967000ull);
    w.Sample(200);
    EXPECT_EQ(w.Bytes(), 296u + 200u);
    // Counter reset (interface re-created): counts from 0 again, never negative.
    SessionCounter r;
    r.Start(5000);
    r.Sample(6000);
    r.Sample(100);
    EXPECT_EQ(r.Bytes(), 1100u);
    // 64-bit values far above 4 GiB.
    SessionCounter big;
    big.Start(10'000'000'000ull);
    big.Sample(15'000'000'000ull);
    EXPECT_EQ(big.Bytes(), 5'000'000'000ull);
}

// pppd's own count of a session at its end (bytes since IPCP came up; pppd
// 2.4 prints it with %u, so it wraps at 4 GiB) completes the count that the
// interface's counters gave until the last reading.
TEST(SessionCounter, TakesPppdsTotalWhereItIsAhead)
{
    const std::uint64_t k4G = 1ull << 32;
    struct Case {
        const char* what;
        std::uint64_t counted;  // the count from the counters
        std::uint64_t total;    // pppd's figure
        std::uint64_t bytes;    // the count then
    } cases[] = {
        {"the last second's bytes", 600000, 642000, 642000},
        {"the same figure", 600000, 600000, 600000},
        {"behind the count (counted before pppd's start)", 600000, 599000, 600000},
        {"a 32-bit figure past 4 GiB", 5'000'000'000ull, 5'000'100'000ull - k4G, 5'000'100'000ull},
        {"a 32-bit figure that wrapped in the last second", k4G - 1000, 500, k4G + 500},
        {"a 64-bit figure", 6'000'000'000ull, 6'000'004'000ull, 6'000'004'000ull},
        {"no figure can be a gigabyte ahead", 600000, 600000 + (1ull << 30), 600000},
    };
    for (const Case& c : cases) {
        SessionCounter s;
        s.Start(0);
        s.Sample(c.counted);
        s.TakeTotal(c.total);
        EXPECT_EQ(s.Bytes(), c.bytes) << c.what;
    }
    // Without any reading of the counters, pppd's figure is the count.
    SessionCounter none;
    none.TakeTotal(4200);
    EXPECT_EQ(none.Bytes(), 4200u);
}

TEST(StoreWrite, DeltasSinceTheBasesAreAddedToMonthAndTotal)
{
    TConnStatistics s;
    s.connectSeconds = 100;
    s.received = 6'000'000'000ull;  // above 4 GiB
    s.sent = 3000;
    SavedBases b{90, 5'000'000'000ull, 1000};
    MonthFigures m{500, 10.0, 20.0};
    TotalFigures t{9000, 100.0, 200.0};  // seconds, sent, received
    auto w = ComputeStoreWrite(s, b, m, t);
    EXPECT_EQ(w.lastConnSeconds, 100u);
    EXPECT_DOUBLE_EQ(w.lastReceived, 6e9);
    EXPECT_DOUBLE_EQ(w.lastSent, 3000);
    EXPECT_EQ(w.monthConnSeconds, 510u);
    EXPECT_DOUBLE_EQ(w.monthReceived, 1e9 + 20.0);
    EXPECT_DOUBLE_EQ(w.monthSent, 2000 + 10.0);
    EXPECT_EQ(w.totalConnSeconds, 9010u);
    EXPECT_DOUBLE_EQ(w.totalReceived, 1e9 + 200.0);
    EXPECT_DOUBLE_EQ(w.totalSent, 2100);

    // Session figures below their bases add nothing.
    s.received = 10;
    s.sent = 10;
    s.connectSeconds = 5;
    w = ComputeStoreWrite(s, b, m, t);
    EXPECT_EQ(w.monthConnSeconds, 500u);
    EXPECT_DOUBLE_EQ(w.monthReceived, 20.0);
    EXPECT_DOUBLE_EQ(w.totalSent, 100.0);
}

TEST(Limits, SessionTimeCountsHalfHours)
{
    LimitSettings s;
    s.enableLongestTime = 1;
    s.longestTime = 3;  // 1.5 hours
    TConnStatistics st;
    st.connectSeconds = 5399;
    EXPECT_EQ(CheckLimits(s, st, {}, {}, 202612).flags, 0);
    st.connectSeconds = 5400;
    EXPECT_EQ(CheckLimits(s, st, {}, {}, 202612).flags, LIMIT_WARN_SESSION_TIME);
    s.enableLongestTime = 0;
    EXPECT_EQ(CheckLimits(s, st, {}, {}, 202612).flags, 0);
}

TEST(Limits, MonthTrafficAndTime)
{
    LimitSettings s;
    s.enableMonthWarning = 1;
    s.monthWarningType = 0;
    s.monthWarningNum = 20;
    s.lastConnectMonth = 202612;
    TConnStatistics st;
    st.received = 20971520 - 100 - 1;
    st.sent = 100;
    EXPECT_EQ(CheckLimits(s, st, {}, {}, 202612).flags, 0);
    st.received += 1;
    auto r = CheckLimits(s, st, {}, {}, 202612);
    EXPECT_EQ(r.flags, LIMIT_WARN_MONTH_TRAFFIC);
    EXPECT_DOUBLE_EQ(r.trafficLimit, 20971520.0);
    // Month copies count, the bases (already saved) do not.
    st.received = 1000;
    st.sent = 1000;
    r = CheckLimits(s, st, {0, 1000, 1000}, {0, 10485760.0, 10485760.0}, 202612);
    EXPECT_EQ(r.flags, LIMIT_WARN_MONTH_TRAFFIC);
    EXPECT_FALSE(r.trafficAbnormal);
    // Counts below the bases: abnormal, and they add nothing (never negative).
    r = CheckLimits(s, st, {0, 5000, 0}, {}, 202612);
    EXPECT_TRUE(r.trafficAbnormal);
    EXPECT_DOUBLE_EQ(r.trafficUsed, 1000.0);

    s.monthWarningType = 1;
    s.monthWarningTime = 2;
    st.connectSeconds = 3600;
    EXPECT_EQ(CheckLimits(s, st, {}, {3599, 0, 0}, 202612).flags, 0);
    EXPECT_EQ(CheckLimits(s, st, {}, {3600, 0, 0}, 202612).flags, LIMIT_WARN_MONTH_TIME);
    EXPECT_EQ(CheckLimits(s, st, {600, 0, 0}, {4200, 0, 0}, 202612).flags, LIMIT_WARN_MONTH_TIME);
}

TEST(Limits, MonthRolloverOnlyWithMonthWarnings)
{
    LimitSettings s;
    s.enableMonthWarning = 1;
    s.monthWarningType = 1;
    s.monthWarningTime = 1;
    s.lastConnectMonth = 202611;
    TConnStatistics st;
    st.connectSeconds = 10;
    auto r = CheckLimits(s, st, {}, {7200, 0, 0}, 202612);
    EXPECT_TRUE(r.monthRolledOver);
    EXPECT_EQ(r.monthKey, 202612);
    EXPECT_EQ(r.flags, 0);  // the old month's hours no longer count
    s.lastConnectMonth = 202612;
    EXPECT_FALSE(CheckLimits(s, st, {}, {7200, 0, 0}, 202612).monthRolledOver);
    s.enableMonthWarning = 0;
    s.lastConnectMonth = 202611;
    EXPECT_FALSE(CheckLimits(s, st, {}, {7200, 0, 0}, 202612).monthRolledOver);

    std::tm tm{};
    tm.tm_year = 108;
    tm.tm_mon = 11;
    EXPECT_EQ(MonthKey(tm), 200812);
}

TEST(Warnings, RaisedOnceThenAgainAfterTheSnooze)
{
    WarningState w;
    unsigned stop = 0;
    EXPECT_FALSE(ShouldRaiseWarning(w, 0, &stop));
    EXPECT_TRUE(ShouldRaiseWarning(w, 4, &stop));
    EXPECT_FALSE(ShouldRaiseWarning(w, 4, &stop));  // the same flags: once
    EXPECT_TRUE(ShouldRaiseWarning(w, 5, &stop));   // other flags: again

    // The user cancels: snooze timer of 2000 ms ticks.
    LimitSettings s;
    s.enableLongestTime = 1;
    s.enableMonthWarning = 1;
    s.monthWarningType = 0;
    w.timer = true;
    w.timerId = 1;
    w.ticks = 0;
    int flags = 0;
    unsigned timer = 0;
    for (unsigned i = 0; i < kSnoozeTicks; ++i)
        ASSERT_EQ(OnSnoozeTick(w, true, s, &flags, &timer), SnoozeTick::Nothing) << i;
    ASSERT_EQ(OnSnoozeTick(w, true, s, &flags, &timer), SnoozeTick::RaiseAgain);
    EXPECT_EQ(flags, 5);
    EXPECT_EQ(timer, 1u);
    EXPECT_FALSE(w.timer);
    EXPECT_TRUE(ShouldRaiseWarning(w, flags, &stop));
}

TEST(Warnings, SnoozeEndsWhenTheSettingsNoLongerAsk)
{
    struct Case {
        int flags;
        int enableLongest, enableMonth, type;
        SnoozeTick result;
        int left;
    } cases[] = {
        {1, 0, 1, 0, SnoozeTick::StopTimer, 0}, {1, 1, 0, 0, SnoozeTick::Nothing, 1},
        {6, 1, 0, 0, SnoozeTick::StopTimer, 0},  // month warnings off: only flag 1 may stay
        {2, 1, 1, 0, SnoozeTick::StopTimer, 0},  // traffic type drops the month-time flag
        {4, 1, 1, 1, SnoozeTick::StopTimer, 0},  // time type drops the traffic flag
        {5, 1, 1, 1, SnoozeTick::Nothing, 1},
    };
    for (const auto& c : cases) {
        WarningState w;
        w.timer = true;
        w.timerId = 9;
        w.flags = c.flags;
        LimitSettings s;
        s.enableLongestTime = c.enableLongest;
        s.enableMonthWarning = c.enableMonth;
        s.monthWarningType = c.type;
        int flags = 0;
        unsigned timer = 0;
        EXPECT_EQ(OnSnoozeTick(w, true, s, &flags, &timer), c.result) << c.flags;
        EXPECT_EQ(w.flags, c.left) << c.flags;
        if (c.result == SnoozeTick::StopTimer) {
            EXPECT_EQ(timer, 9u);
            EXPECT_FALSE(w.timer);
        }
    }
}

TEST(Warnings, NewFlagsWhileSnoozingStopTheTimer)
{
    WarningState w;
    w.timer = true;
    w.timerId = 3;
    w.flags = 1;
    unsigned stop = 0;
    EXPECT_TRUE(ShouldRaiseWarning(w, 3, &stop));
    EXPECT_EQ(stop, 3u);
    EXPECT_FALSE(w.timer);
    EXPECT_EQ(w.flags, 3);
}

}  // namespace
