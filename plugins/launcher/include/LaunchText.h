// Texts of the launch page: the suite's string tables (ids 5003 to 5023, the
// main program's 2908; the operator names are the operator table's) and the page's own dialog texts.
#pragma once

#include <string>

namespace launch {

// String ids of the launch page.
enum : unsigned {
    IDS_INFORMATION_MAIN = 2908,
    IDS_REGISTERING = 5003,
    IDS_PIN_LOCKED = 5004,
    IDS_INPUT_PIN = 5005,
    IDS_CHECK_PIN = 5006,
    IDS_UNLOCK = 5007,
    IDS_PIN_LENGTH = 5008,
    IDS_INFORMATION = 5009,
    IDS_PUK_INCORRECT = 5010,
    IDS_USIM_INVALID = 5011,
    IDS_PIN_AGAIN = 5012,
    IDS_NO_NETWORK = 5013,
    IDS_REGISTERED = 5014,
    IDS_REGISTRATION_DENIED = 5015,
    IDS_UNKNOWN_NETWORK = 5016,
    IDS_REGISTERED_ROAMING = 5017,
    IDS_PUK_LENGTH = 5019,
    IDS_NEW_PIN_LENGTH = 5020,
    IDS_DIFFERENT_NEW_PIN = 5021,
    IDS_INSERT_USIM = 5023,
};

// The text of a string id in the current language ("" when there is none).
std::string Text(unsigned id);
// The text with its %d replaced by the number.
std::string TextWithNumber(unsigned id, long long number);

// The page's own texts, by name: "initializing" (first status text),
// "puk.caption", "puk.label", "newpin.label", "confirm.label",
// "attempts.failed" (the card did not tell the remaining attempts).
std::string PageText(const std::string& name);

}  // namespace launch
