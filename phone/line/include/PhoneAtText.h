#pragma once
// Checks and readers for the texts that go into and come out of the AT line's
// commands. Pure functions: no I/O, no state, never throw.

#include "AtCommands.h"
#include "AtResult.h"
#include "PhoneLine.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace phone {

struct QueryTypeInfo;

// The value checks of the command builders.
using attext::isSafeQuotedAtValue;
using attext::isSafeRawAtValue;

// The decimal integer at the start of text (after blanks, with an optional
// sign); fallback when there is none or it does not fit. Never throws.
int parseIntOr(std::string_view text, int fallback);

// The line from pos on; "" when the line is shorter.
std::string restOfLine(std::string_view line, std::size_t pos);

// Rest of the first reply line that begins with prefix, after the blanks; "" when none.
std::string textAfterPrefix(const AtResult& result, std::string_view prefix);

// The answer of a refused setting that says why: the card's error number
// in its numeric 27.007 / 27.005 form ("+CME ERROR: 100", also when the card
// gave the verbose "+CME ERROR: unknown"), V.250's extended error under its
// own name ("+EXT ERROR: 3", "+EXT ERROR:" for a verbose one), or "ERROR" when
// the card gave none (a plain ERROR, a time-out). Only the number is taken
// from the card.
std::string settingErrorAnswer(const AtResult& result);

// The answer text of a query of this row, read from its reply (ok or not; a
// failed query of a state answers "").
std::string queryAnswerText(const QueryTypeInfo& row, const AtResult& result);

// The pieces of the special answers, exposed for tests.
std::string phonebookFieldLengths(std::string_view cpbrText);  // "(1-250),40,14" -> "40,14"
std::string phonebookRange(std::string_view cpbrText);         // "(1-250),40,14" -> "1-250"
std::string voiceMailNumberAnswer(const AtResult& result);

// "AT+CNMI=" + the five settings chosen from the "AT+CNMI=?" reply.
std::string newMessageIndicationCommand(const AtResult& result);

// The quoted indicator names of the "+CIND:" line, up to the first empty one.
std::vector<std::string> indicatorNames(const AtResult& result);

// One report that an unsolicited line produces.
struct LineReport {
    bool onModify;  // modifyResult, else queryResult
    PhoneLine::QueryType type;
    std::string text;
    bool operator==(const LineReport&) const = default;
};

// "+CIEV: index,value" against the indicator names.
std::optional<LineReport> indicatorReport(const std::vector<std::string>& names, std::string_view line,
                                          bool vendorReportsSignal, bool vendorReportsBattery);

// The reports of the simple unsolicited lines (every prefix except "RING",
// "+CRING:", "+CLIP:", "+CCWA:" and "+CIEV:"); none for consumed lines.
std::optional<LineReport> simpleReport(std::string_view prefix, std::string_view line);

// "+CRING: <type>": the ring type text, lower-cased and trimmed.
std::string ringTypeText(std::string_view line);
// "+CLIP:" / "+CCWA:": the quoted number from position 6.
std::string callerNumber(std::string_view line);

}  // namespace phone
