// The SIM status record.
#include "SimStatus.h"

#include <gtest/gtest.h>

namespace {

TEST(SimStatus, FlagsFollowTheCountsAndCopiesKeepThem)
{
    CSimStatus status;
    // A fresh record has a usable, unblocked PIN.
    EXPECT_TRUE(status.IsPinUsable());
    EXPECT_FALSE(status.IsPinBlocked());

    // A first count of 0 makes the PIN blocked and unusable, while a second count of 2 leaves PIN2
    // usable. The copy must keep both these flags and the counts.
    status.SetAttempts(0, 2, 10, 10);
    CSimStatus copy(status);
    bool pinUsable, pinBlocked, pin2Usable, pin2Blocked;
    copy.GetFlags(&pinUsable, &pinBlocked, &pin2Usable, &pin2Blocked);
    EXPECT_FALSE(pinUsable);
    EXPECT_TRUE(pinBlocked);
    EXPECT_TRUE(pin2Usable);
    EXPECT_FALSE(pin2Blocked);
    EXPECT_EQ(copy.GetPin2Attempts(), 2);
    EXPECT_EQ(copy.GetPukAttempts(), 10);
}

}  // namespace
