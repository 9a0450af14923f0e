#pragma once
// Builders of the AT commands whose parameters come from the user (PIN, PUK,
// voice-mail number), and the checks and quoting they rest on. Pure functions:
// no state, no I/O, never throw. A builder gives nullopt when a value could end
// or change the command whatever the quoting.

#include <optional>
#include <string>
#include <string_view>

namespace attext {

// The text of a string constant between its quotes: unchanged when it holds no
// double quote, backslash, CR or LF; otherwise each of those becomes a backslash
// and its two upper-case hex digits.
std::string quoteAtText(std::string_view text);

// A value appended to a command as it stands: refused when it holds CR, LF,
// Ctrl-Z or ESC, a ";" outside a quoted string, or a quote that opens a string
// it never closes (any of these would end or change the command).
bool isSafeRawAtValue(std::string_view value);

// A value that goes between quotes through quoteAtText (which escapes quotes,
// backslashes, CR and LF): refused only for Ctrl-Z and ESC.
bool isSafeQuotedAtValue(std::string_view value);

// "AT+CPIN="<pin>"".
std::optional<std::string> enterPinCommand(std::string_view pin);

// "AT+CPIN="<puk>","<newpin>"".
std::optional<std::string> enterPukCommand(std::string_view puk, std::string_view newPin);

// The voice-mail number: "" turns it off ("AT+CSVM=0"); any other number turns
// it on with its type, 145 when it begins with "+" (which is left out of the
// number) and 129 otherwise: "AT+CSVM=1,"<number>",<type>". The number is not
// escaped, so a double quote in it is refused.
std::optional<std::string> voiceMailNumberCommand(std::string_view number);

}  // namespace attext
