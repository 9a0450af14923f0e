/*
 * Checks the pure rules in HalvecRules that turn profile-dialog list positions into stored values
 * and back. The rules cover the up and down rate tables, the per-mode rate lists and their
 * defaults, and the hour choices. They also cover the month time and traffic lists with their
 * typed extra entry, the one-priority-profile-per-mode rule, and the APN edit pattern measured
 * against LumoConfig::IsValidApn. Each test calls the functions directly with literal inputs and
 * expected results, so no window or shared state is involved.
 */
#include "HalvecRules.h"

#include <gtest/gtest.h>

#include <regex>

using namespace halvec;

namespace {

TEST(HalvecRules, RateTables)
{
    // index -> rate, as the profile dialog stores a selection
    const std::pair<int, int> up[] = {{0, 8}, {1, 16}, {2, 32}, {3, 64}, {4, 128}, {5, 8}, {-1, 8}};
    // The up table has five entries, and the two out-of-range indices tried here (5 and -1) both
    // give 8.
    for (auto [index, rate] : up) EXPECT_EQ(UpRateFromIndex(index), rate) << index;
    const std::pair<int, int> down[] = {{0, 64},   {1, 128},  {2, 384},  {3, 512}, {4, 1100}, {5, 1400},
                                        {6, 2000}, {7, 2200}, {8, 2800}, {9, 8},   {-1, 8}};
    // The down table has nine entries (0 to 8), and the out-of-range indices 9 and -1 also give 8,
    // not index 0's rate of 64, so the fallback is a fixed value.
    for (auto [index, rate] : down) EXPECT_EQ(DownRateFromIndex(index), rate) << index;
    // rate -> index; anything else 0
    const std::pair<int, int> upBack[] = {{16, 1}, {32, 2}, {64, 3}, {128, 4}, {8, 0}, {100, 0}};
    // The reverse lookup gives 0 both for 8, which sits at index 0, and for the unknown 100, so a
    // 0 result cannot tell a match from a miss.
    for (auto [rate, index] : upBack) EXPECT_EQ(IndexFromUpRate(rate), index) << rate;
    const std::pair<int, int> downBack[] = {{128, 1},  {384, 2},  {512, 3},  {1100, 4}, {1400, 5},
                                            {2000, 6}, {2200, 7}, {2800, 8}, {64, 0},   {100, 0}};
    // As with the up rates, 64 (index 0) and the unknown 100 both come back as 0.
    for (auto [rate, index] : downBack) EXPECT_EQ(IndexFromDownRate(rate), index) << rate;
}

TEST(HalvecRules, ListsOfEachModeAndTheirDefaults)
{
    EXPECT_EQ(UpRates(), (std::vector<int>{8, 16, 32, 64, 128}));
    // The TD list is the first three entries of the HSDPA list. Neither list holds 2800, although
    // the index table does at index 8.
    EXPECT_EQ(DownRates(kModeTd), (std::vector<int>{64, 128, 384}));
    EXPECT_EQ(DownRates(kModeHsdpa), (std::vector<int>{64, 128, 384, 512, 1100, 1400, 2000, 2200}));
    EXPECT_TRUE(DownRates(kModeGsm).empty());
    // Each default index is checked by reading the list at it: 64 for up, 384 for TD (its last
    // entry) and 2200 for HSDPA (its last entry).
    EXPECT_EQ(UpRates()[DefaultUpIndex()], 64);
    EXPECT_EQ(DownRates(kModeTd)[DefaultDownIndex(kModeTd)], 384);
    EXPECT_EQ(DownRates(kModeHsdpa)[DefaultDownIndex(kModeHsdpa)], 2200);
    // A rate the list lacks has no entry (kept as stored).
    EXPECT_EQ(ListIndexOfDownRate(kModeTd, 2800), -1);
    // 2800 has an index in the rate table but is in no mode's list, so the list lookup gives -1
    // even for HSDPA.
    EXPECT_EQ(ListIndexOfDownRate(kModeHsdpa, 2800), -1);
    EXPECT_EQ(ListIndexOfDownRate(kModeTd, 512), -1);
    // The same rate can be listed in one mode and not in another: 512 is position 3 for HSDPA and
    // absent for TD.
    EXPECT_EQ(ListIndexOfDownRate(kModeHsdpa, 512), 3);
    EXPECT_EQ(ListIndexOfUpRate(100), -1);
    EXPECT_EQ(ListIndexOfUpRate(8), 0);
}

TEST(HalvecRules, HoursList)
{
    const std::pair<int, float> hours[] = {{0, 0.5f}, {1, 1},  {2, 2},  {3, 4},    {4, 8},
                                           {5, 12},   {6, 16}, {7, 24}, {8, 0.5f}, {-1, 0.5f}};
    // Out-of-range indices 8 and -1 fall back to 0.5 hours, the first entry.
    for (auto [index, h] : hours) EXPECT_FLOAT_EQ(HoursFromIndex(index), h) << index;
    const std::pair<float, int> back[] = {{1, 1},  {2, 2},    {4, 3},    {8, 4}, {12, 5},    {16, 6},
                                          {24, 7}, {0.5f, 0}, {1.5f, 1}, {3, 0}, {0.96f, 1}, {5, 0}};
    // Listed hours map to their positions. 0.5, 3 and 5 give 0, while 1.5 and 0.96 both give 1, so
    // unlisted values do not all land on 0.
    for (auto [h, index] : back) EXPECT_EQ(IndexFromHours(h), index) << h;
}

TEST(HalvecRules, MonthListRules)
{
    EXPECT_EQ(MonthTimeChoice(30).index, 0);
    // 30 and 720 are the first and last of the nine time entries.
    EXPECT_EQ(MonthTimeChoice(720).index, 8);
    EXPECT_EQ(MonthTimeChoice(100).extra, "");
    // Other values are appended as an extra entry (index 9, or 5 for traffic).
    EXPECT_EQ(MonthTimeChoice(45).index, 9);
    EXPECT_EQ(MonthTimeChoice(45).extra, "45");
    EXPECT_EQ(MonthTimeChoice(999).extra, "999");
    // Unlisted values up to 999 are kept as typed, while 1000 becomes "720", the largest listed
    // time.
    EXPECT_EQ(MonthTimeChoice(1000).extra, "720");
    EXPECT_EQ(MonthTrafficChoice(2048).index, 3);
    // The traffic list has five entries, so an unlisted value such as 1234 takes index 5.
    EXPECT_EQ(MonthTrafficChoice(1234).index, 5);
    EXPECT_EQ(MonthTrafficChoice(1234).extra, "1234");
    EXPECT_EQ(MonthTrafficChoice(99999).extra, "99999");
    // Traffic keeps 99999 but turns 100000 into "5120", the largest listed amount.
    EXPECT_EQ(MonthTrafficChoice(100000).extra, "5120");

    std::string fixed;
    const int times[] = {30, 50, 80, 100, 150, 200, 300, 500, 720};
    // For a listed index, the typed text is ignored and the fixed-text output is left untouched.
    for (int i = 0; i < 9; ++i) EXPECT_EQ(MonthTimeToStore(i, "ignored", &fixed), times[i]);
    const int traffic[] = {30, 150, 500, 2048, 5120};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(MonthTrafficToStore(i, "ignored", &fixed), traffic[i]);
    EXPECT_TRUE(fixed.empty());
    // Index 9 (the extra entry) and -1 (nothing chosen) both take the number from the typed text.
    EXPECT_EQ(MonthTimeToStore(9, "45", &fixed), 45);
    EXPECT_EQ(MonthTrafficToStore(-1, "777", &fixed), 777);
    EXPECT_TRUE(fixed.empty());
    // A typed 0 (or nothing) is stored as 1 and shown as "1".
    EXPECT_EQ(MonthTimeToStore(9, "0", &fixed), 1);
    EXPECT_EQ(fixed, "1");
    fixed.clear();
    EXPECT_EQ(MonthTrafficToStore(-1, "", &fixed), 1);
    EXPECT_EQ(fixed, "1");

    // MonthText drops leading zeros and non-digits, then cuts to the given length. A lone "0"
    // becomes empty.
    EXPECT_EQ(MonthText("045", 3), "45");
    EXPECT_EQ(MonthText("1a2", 3), "12");
    EXPECT_EQ(MonthText("12345", 3), "123");
    EXPECT_EQ(MonthText("0", 5), "");
}

TEST(HalvecRules, PriorityStaysWithOneProfilePerMode)
{
    using P = LumoConfig::TOperationConfig;
    // Builds a profile where only mode and priority matter to ClearPriority.
    auto make = [](int mode, bool priority) {
        P p;
        p.mode = mode;
        p.priority = priority;
        return p;
    };
    std::vector<P> list = {make(kModeTd, true), make(kModeHsdpa, true), make(kModeTd, false)};
    // A new TD priority profile takes the flag from the first TD one only.
    ClearPriority(list, kModeTd);
    EXPECT_FALSE(list[0].priority);
    // The HSDPA profile keeps its flag, because clearing is limited to the named mode.
    EXPECT_TRUE(list[1].priority);
    // Modifying row 2 into a priority profile skips that row.
    list[2].priority = true;
    // The third argument is the row being edited, which keeps its flag while other TD rows are
    // cleared.
    ClearPriority(list, kModeTd, 2);
    EXPECT_TRUE(list[2].priority);
    ClearPriority(list, kModeHsdpa);
    EXPECT_FALSE(list[1].priority);
}

// The edit lets through what the stored profile's check accepts, no more.
TEST(HalvecRules, ApnEditRuleAgreesWithTheProfileCheck)
{
    // std::regex uses the ECMAScript grammar by default, and regex_match must cover the whole
    // string, matching how the edit accepts a complete entry.
    const std::regex rule(ApnRule());
    for (const std::string& apn :
         {std::string(), std::string("cmnet"), std::string("internet.operator-x.com"), std::string(100, 'a'),
          std::string(101, 'a'), std::string("a b"), std::string("a\"b"), std::string("a,b"), std::string("a;b"),
          std::string("a\nb"), std::string("ap\xC3\xA9"), std::string("a_b")}) {
        // The samples cover empty text, a length boundary, blanks, quotes, separators, a newline,
        // non-ASCII bytes and an underscore. Only agreement between the two checks is asserted,
        // not which samples are valid.
        EXPECT_TRUE(LumoConfig::IsValidApn(apn) == std::regex_match(apn, rule)) << apn;
    }
    // kApnMaxChars is the exact inclusive limit: that many characters pass and one more fails.
    EXPECT_TRUE(LumoConfig::IsValidApn(std::string(kApnMaxChars, 'a')));
    EXPECT_FALSE(LumoConfig::IsValidApn(std::string(kApnMaxChars + 1, 'a')));
}

}  // namespace
