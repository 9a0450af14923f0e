#pragma once
// The one table behind the AT line's query and modify dispatch: for every
// PhoneLine::QueryType the query command, its channel, how its answer is read,
// the setting command and its form, and the time-outs. The line's own dispatch
// and the vendor hook both read it.

#include "PhoneLine.h"

#include <span>

namespace phone {

enum class AtChannel : unsigned char { None, Primary, Secondary };

// How the reply of a query becomes the answer text.
enum class QueryAnswer : unsigned char {
    NoQuery,                // answered "" at once
    Immediate,              // answered at once with QueryTypeInfo::immediateText
    LineReady,              // "yes" / "no" from the start-up phases, at once
    ResponseText,           // the reply lines joined by "\n"
    ResultText,             // the final result line
    TextAfter,              // rest of the first line that begins with the prefix
    QuotedAfter,            // first quoted string of that line
    EveryLine,              // rest of every such line, each followed by "\n"
    RegistrationStatus,     // second number after the prefix, in decimal ("" without that line)
    CellBroadcastChannels,  // quoted field after the mode of "+CSCB:"
    PhonebookFieldLengths,  // after the first ")," of "+CPBR:"
    PhonebookRange,         // between the first "(" and the next ")" of "+CPBR:"
    VoiceMailNumber,        // number of "+CSVM:" ("" when disabled)
    PinStatus,              // text after "+CPIN:"; "READY" is a start-up trigger
};

// How a setting builds its command from the value v.
enum class ModifyForm : unsigned char {
    NoSetting,           // answered "ERROR" at once
    Immediate,           // answered at once with QueryTypeInfo::immediateText
    Raw,                 // command + v
    Quoted,              // command + quote + quoteAtText(v) + quote
    Fixed,               // command alone; v is ignored
    PhoneFunctionality,  // command + v, then a PIN status query for a non-zero v
    EnterPin,            // "AT+CPIN=" + quoted PIN, answered "OK,"/"ERROR," + "+CPIN:" text
    EnterPuk,            // "AT+CPIN=" + quoted PUK + "," + quoted PIN, answered as EnterPin
    VoiceMailNumber,     // "AT+CSVM=0" or "AT+CSVM=1,"+quoted number+",145"/",129"
    SmsUnreadCount,      // sets the message back end's unread count; no answer
};

// What a sent setting answers.
enum class ModifyAnswer : unsigned char {
    OkOrError,     // "OK" or "ERROR"
    ResponseText,  // the reply lines
    OkOrWhy,       // "OK", or the card's error number ("+CME ERROR: 100", see phone::settingErrorAnswer)
};

struct QueryTypeInfo {
    PhoneLine::QueryType type;
    const char* name;

    const char* queryCommand;  // null when no command is sent
    AtChannel queryChannel;
    QueryAnswer answer;
    const char* answerPrefix;  // for the prefix-based answers
    int queryTimeoutMs;
    bool vendorQuery;  // sent by the vendor hook

    const char* modifyCommand;  // command (prefix) of the setting
    AtChannel modifyChannel;
    ModifyForm modifyForm;
    ModifyAnswer modifyAnswer;
    int modifyTimeoutMs;
    bool vendorModify;  // sent by the vendor hook

    const char* immediateText;  // answer of Immediate forms
    bool needsCellBroadcast;    // only served when the vendor hook supports cell broadcast

    // The answer tells a state of the card (registration, signal, network mode,
    // power, PIN, operator): a query of it that failed or timed out tells nothing
    // and is answered "", whatever its reply held.
    bool tellsState;
};

// The whole table, in value order.
std::span<const QueryTypeInfo> queryTypeTable();

// The row of a type, or null for a value the table does not list.
const QueryTypeInfo* queryTypeInfo(int type);

// Standard time-outs of the table.
inline constexpr int kCommandTimeoutMs = 30000;
inline constexpr int kOperatorSearchTimeoutMs = 240000;
inline constexpr int kOperatorSelectTimeoutMs = 120000;

}  // namespace phone
