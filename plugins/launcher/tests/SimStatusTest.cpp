// The remaining-attempts reply and the SIM status record.
#include "SimStatus.h"

#include <gtest/gtest.h>

namespace {

// Each case feeds one reply text to ReadAttemptCounters. A prefix such as "^DRAP: " and spaces are
// passed over, numbers after the fourth are dropped and missing ones read as 0.
TEST(AttemptCounters, ReadsFourCountersFromTheCardsReply)
{
    struct Case {
        const char* text;
        bool ok;
        std::array<int, 4> counters;
    };
    // Failing replies expect false and all four counters zero, including "+CME ERROR: 10", which
    // does hold a number. An overlong number is expected to read as 99 rather than fail.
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
        // Pre-filled with 7, so each case proves that all four counters are written, also when the
        // call returns false.
        std::array<int, 4> counters{7, 7, 7, 7};
        EXPECT_EQ(launch::ReadAttemptCounters(c.text, counters), c.ok);
        EXPECT_EQ(counters, c.counters);
    }
}

TEST(SimStatus, FlagsFollowTheCountsAndCopiesKeepThem)
{
    CSimStatus status;
    // A default-constructed record reports the PIN usable and not blocked.
    EXPECT_TRUE(status.IsPinUsable());
    EXPECT_FALSE(status.IsPinBlocked());

    // A PIN count of 0 marks the PIN blocked and unusable, while a PIN2 count of 2 leaves PIN2
    // usable; the copy must report the same flags and counts.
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

#include "LaunchPage.h"
#include "LaunchText.h"

namespace {

TEST(UnlockEntry, OkIsOfferedAndCheckedAsTheDialogSays)
{
    struct Case {
        const char* puk;
        const char* pin;
        const char* confirm;
        bool complete;    // OK enabled
        unsigned wrong;   // string id on OK, 0 accepted
    };
    const Case cases[] = {
        {"12345678", "1234", "1234", true, 0},
        {"12345678", "12345678", "12345678", true, 0},
        {"1234567", "1234", "1234", false, 0},
        {"123", "1234", "1234", false, launch::IDS_PUK_LENGTH},
        {"123456789", "1234", "1234", false, launch::IDS_PUK_LENGTH},
        {"12345678", "123", "123", false, launch::IDS_NEW_PIN_LENGTH},
        {"12345678", "123456789", "123456789", true, launch::IDS_NEW_PIN_LENGTH},
        {"12345678", "1234", "4321", true, launch::IDS_DIFFERENT_NEW_PIN},
        {"12345678", "1234", "", false, launch::IDS_DIFFERENT_NEW_PIN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.puk) + "/" + c.pin + "/" + c.confirm);
        EXPECT_EQ(launch::PukEntryComplete(c.puk, c.pin, c.confirm), c.complete);
        EXPECT_EQ(launch::CheckPukEntry(c.puk, c.pin, c.confirm), c.wrong);
    }
}

}  // namespace
