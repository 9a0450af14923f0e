#pragma once
// The card's remaining PIN and PUK attempts ("^DRAP: 3,3,10,10").

#include <array>
#include <string_view>

namespace attext {

// The largest count taken from a reply; larger numbers are clamped to it.
constexpr int kMaxAttemptCount = 99;

// Reads the four counters (PIN, PIN2, PUK, PUK2) of a remaining-attempts reply
// such as "3,3,10,10" or "3, 3, 10, 10": text before the first digit is
// skipped, blanks are ignored, any other non-digit moves to the next counter,
// text after the fourth counter is ignored, each counter is clamped to
// 0..kMaxAttemptCount. False when the text holds no digit or an error word
// (the counters are then all 0).
bool readAttemptCounters(std::string_view text, std::array<int, 4>& counters);

}  // namespace attext
