// The remaining-attempts reply.
#include "AttemptCounters.h"

#include <gtest/gtest.h>

using attext::readAttemptCounters;

namespace {

TEST(AttemptCounters, ReadsFourCountersFromTheCardsReply)
{
    struct Case {
        const char* text;
        bool ok;
        std::array<int, 4> counters;
    };
    const Case cases[] = {
        {"3,3,10,10", true, {3, 3, 10, 10}},
        {" 3,3,10,10", true, {3, 3, 10, 10}},
        {"^DRAP: 3,3,10,10", true, {3, 3, 10, 10}},
        {"3, 3, 10, 10", true, {3, 3, 10, 10}},
        {"1,2,3,4,5,6", true, {1, 2, 3, 4}},
        {"2,3", true, {2, 3, 0, 0}},
        {"0,0,0,0", true, {0, 0, 0, 0}},
        {"3,3,99999999999999999999,10", true, {3, 3, 99, 10}},
        {"", false, {0, 0, 0, 0}},
        {"no digits", false, {0, 0, 0, 0}},
        {"ERROR", false, {0, 0, 0, 0}},
        {"+CME ERROR: 10", false, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::array<int, 4> counters{7, 7, 7, 7};
        EXPECT_EQ(readAttemptCounters(c.text, counters), c.ok);
        EXPECT_EQ(counters, c.counters);
    }
}

}  // namespace
