// The PUK entry of the launch page.
#include "LaunchPage.h"
#include "LaunchText.h"

#include <gtest/gtest.h>

namespace {

// PukEntryComplete decides whether OK is enabled, and CheckPukEntry decides which message OK
// shows. They differ: a 7-digit PUK disables OK yet passes the check, and a 9-digit new PIN
// enables OK but is rejected with IDS_NEW_PIN_LENGTH.
TEST(UnlockEntry, OkIsOfferedAndCheckedAsTheDialogSays)
{
    struct Case {
        const char* puk;
        const char* pin;
        const char* confirm;
        bool complete;   // OK enabled
        unsigned wrong;  // string id on OK, 0 accepted
    };
    // The accepted cases use an 8-digit PUK and a 4- or 8-digit new PIN that matches its
    // confirmation.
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
