/*
 * Stateless text helpers that turn AT replies and unsolicited lines into the strings the line
 * reports. They parse numbers, format setting errors, pull a query's answer out of a reply as its
 * table row asks, build the AT+CNMI command from the card's test answer, and map "+CIEV:" and
 * other report lines to LineReport values. They read replies through AtResultReader or scan string
 * views directly. On missing or malformed input they return an empty string, nullopt or a fallback
 * instead of failing. PhoneLineAt calls them from its reply and report handlers.
 */
#include "PhoneAtText.h"

#include "AtResultReader.h"
#include "AtText.h"
#include "PhoneQueryTable.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>

namespace phone {

// Skips leading spaces and tabs, takes one optional sign, then decimal digits up to the first
// non-digit: " -12abc" gives -12, while "", "x" and "-" give fallback.
int parseIntOr(std::string_view text, int fallback)
{
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
        negative = text[i] == '-';
        ++i;
    }
    // A sign with no digit after it counts as no number.
    if (i >= text.size() || !attext::isDigit(text[i])) return fallback;
    long long v = 0;
    for (; i < text.size() && attext::isDigit(text[i]); ++i) {
        v = v * 10 + (text[i] - '0');
        // The bound is INT_MAX + 1 so that "-2147483648" survives until the sign is applied;
        // "2147483648" passes here but is caught below.
        if (v > static_cast<long long>(INT_MAX) + 1) return fallback;
    }
    if (negative) v = -v;
    if (v > INT_MAX || v < INT_MIN) return fallback;
    return static_cast<int>(v);
}

// A position at or past the end gives an empty string rather than reaching substr.
std::string restOfLine(std::string_view line, std::size_t pos)
{
    if (pos >= line.size()) return {};
    return std::string(line.substr(pos));
}

// A negative result code, or a failure without an error line, gives plain "ERROR". Otherwise the
// family is kept and the number comes from resultCode(): a reply "+CMS ERROR: 304" with code 304
// gives "+CMS ERROR: 304". When both families appear, CMS wins.
std::string settingErrorAnswer(const AtResult& result)
{
    const int code = result.resultCode();
    const std::string line = result.resultText();
    auto has = [&](std::string_view prefix) { return attext::findNoCase(line, prefix) != std::string_view::npos; };
    const bool cms = has("+CMS ERROR:");
    const bool cme = has("+CME ERROR:");
    if (code < 0 || !(cms || cme || has("+EXT ERROR:"))) return "ERROR";
    if (!cms && !cme) {
        // V.250's extended error: the card maker's numbers, not 27.007's, so
        // it keeps its own name; a verbose text of it has no number to give.
        const std::string_view rest =
            attext::trim(std::string_view(line).substr(attext::findNoCase(line, "+EXT ERROR:") + 11));
        // 11 above is the length of "+EXT ERROR:". The number still comes from resultCode(); the
        // text after the colon is only checked for starting with a digit.
        return !rest.empty() && attext::isDigit(rest.front()) ? "+EXT ERROR: " + std::to_string(code) : "+EXT ERROR:";
    }
    return (cms ? "+CMS ERROR: " : "+CME ERROR: ") + std::to_string(code);
}

// Empty when no reply line starts with prefix; the table's TextAfter rows and PIN status rely on
// this text.
std::string textAfterPrefix(const AtResult& result, std::string_view prefix)
{
    AtResultReader reader(result);
    if (!reader.findNext(prefix)) return {};
    return reader.currentLine();
}

// Given " (1-250),40,18" it returns "40,18". It returns empty when there is no ")" or when no
// comma follows it directly.
std::string phonebookFieldLengths(std::string_view text)
{
    const std::size_t close = text.find(')');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ',') return {};
    return std::string(text.substr(close + 2));
}

// Given " (1-250),40,18" it returns "1-250". A missing "(" or a missing ")" after it gives empty.
std::string phonebookRange(std::string_view text)
{
    const std::size_t open = text.find('(');
    if (open == std::string_view::npos) return {};
    const std::size_t close = text.find(')', open + 1);
    if (close == std::string_view::npos) return {};
    return std::string(text.substr(open + 1, close - open - 1));
}

std::string voiceMailNumberAnswer(const AtResult& result)
{
    AtResultReader reader(result);
    if (!reader.findNext("+CSVM:")) return {};
    // A mode of 0 means voice mail is disabled, which is answered "".
    if (reader.readNumber() == 0) return {};
    std::string number = reader.readQuoted();
    const unsigned type = reader.readNumber();
    // Type 145 is the international numbering type, so "+CSVM: 1,\"4912345\",145" gives
    // "+4912345"; a number that already starts with "+" is left as it is.
    if (type == 145 && (number.empty() || number[0] != '+')) number.insert(number.begin(), '+');
    return number;
}

std::string queryAnswerText(const QueryTypeInfo& row, const AtResult& result)
{
    // A question that failed tells nothing: not even what its reply held so far.
    if (row.tellsState && !result.succeeded()) return {};
    // A missing prefix becomes "", so prefix-based answers of a row without one search for an
    // empty prefix.
    const char* prefix = row.answerPrefix ? row.answerPrefix : "";
    switch (row.answer) {
    case QueryAnswer::ResponseText: return result.responseText();
    case QueryAnswer::ResultText: return result.resultText();
    case QueryAnswer::TextAfter:
    case QueryAnswer::PinStatus: return textAfterPrefix(result, prefix);
    case QueryAnswer::QuotedAfter: {
        AtResultReader reader(result);
        if (!reader.findNext(prefix)) return {};
        return reader.readQuoted();
    }
    case QueryAnswer::EveryLine: {
        AtResultReader reader(result);
        std::string text;
        for (const std::string& line : reader.linesWithPrefix(prefix)) text += line + "\n";
        return text;
    }
    case QueryAnswer::RegistrationStatus: {
        // No "+CREG:" line: no status, which is not status 0 (not registered).
        AtResultReader reader(result);
        if (!reader.findNext(prefix)) return {};
        // The first number of a query answer such as "+CREG: 0,5" is the report mode, so this
        // yields "5".
        reader.readNumber();
        return std::to_string(reader.readNumber());
    }
    case QueryAnswer::CellBroadcastChannels: {
        AtResultReader reader(result);
        if (!reader.findNext(prefix)) return {};
        // The mode is skipped, so "+CSCB: 0,\"50\",\"\"" yields "50".
        reader.readNumber();
        return reader.readQuoted();
    }
    case QueryAnswer::PhonebookFieldLengths: return phonebookFieldLengths(textAfterPrefix(result, prefix));
    case QueryAnswer::PhonebookRange: return phonebookRange(textAfterPrefix(result, prefix));
    case QueryAnswer::VoiceMailNumber: return voiceMailNumberAnswer(result);
    // These forms are answered by PhoneLineAt::query before any command is sent, so here they give
    // empty.
    case QueryAnswer::NoQuery:
    case QueryAnswer::Immediate:
    case QueryAnswer::LineReady: break;
    }
    return {};
}

// Gathers the values that each of the five parenthesised lists allows as bit masks, then chooses
// for each parameter the first allowed digit of its preference string, or '0'. For example,
// "(0-2),(0-3),(0,2),(0,1),(0,1)" gives "AT+CNMI=2,1,2,0,0". An empty or failed answer gives
// "AT+CNMI=0,0,0,0,0".
std::string newMessageIndicationCommand(const AtResult& result)
{
    const std::string text = textAfterPrefix(result, "+CNMI:");
    std::uint32_t supported[5] = {0, 0, 0, 0, 0};
    int param = 0;
    bool inList = false;
    // Lists after the fifth are ignored by the param bound.
    for (std::size_t i = 0; i < text.size() && param < 5; ++i) {
        const char c = text[i];
        if (c == '(') {
            inList = true;
        } else if (c == ')') {
            inList = false;
        } else if (c == ',' && !inList) {
            // Only commas outside parentheses move to the next parameter.
            ++param;
        } else if (inList && c >= '0' && c <= '9') {
            const int d = c - '0';
            // Only single-digit ranges such as "0-3" are recognised, so every shift stays below 10
            // bits of the 32-bit mask.
            if (i + 2 < text.size() && text[i + 1] == '-' && text[i + 2] >= '0' && text[i + 2] <= '9') {
                const int e = text[i + 2] - '0';
                for (int v = d; v <= e; ++v) supported[param] |= std::uint32_t(1) << v;
                i += 2;
            } else {
                supported[param] |= std::uint32_t(1) << d;
            }
        }
    }
    // Only the first digit found in each preference string matters.
    static const char* const preference[5] = {"2310", "10", "2301", "01", "01"};
    std::string command = "AT+CNMI=";
    for (int p = 0; p < 5; ++p) {
        char chosen = '0';
        for (const char* c = preference[p]; *c; ++c) {
            if (supported[p] & (std::uint32_t(1) << (*c - '0'))) {
                chosen = *c;
                break;
            }
        }
        if (p) command += ',';
        command += chosen;
    }
    return command;
}

// The position of each name gives the 1-based index that "+CIEV:" reports use.
std::vector<std::string> indicatorNames(const AtResult& result)
{
    const std::string line = textAfterPrefix(result, "+CIND:");
    std::vector<std::string> names;
    std::size_t pos = 0;
    while (pos < line.size()) {
        // The loop stops at the first empty name.
        std::string name = readQuotedField(line, pos);
        if (name.empty()) break;
        names.push_back(std::move(name));
    }
    return names;
}

// Decodes a line such as "+CIEV: 2,3" by looking up the index in the names from "+CIEV=?"-era
// startup, i.e. the indicatorNames list. Only "signal", "battchg" and "smsfull" give a report; any
// other name, or an index outside the list, gives nullopt.
std::optional<LineReport> indicatorReport(const std::vector<std::string>& names, std::string_view line,
                                          bool vendorReportsSignal, bool vendorReportsBattery)
{
    // 6 is the length of "+CIEV:"; reading starts right after it.
    if (line.size() < 6) return std::nullopt;
    std::size_t pos = 6;
    // The index and value are narrowed to a signed byte before the range check.
    const int index = static_cast<std::int8_t>(readNumberField(line, pos));
    const int value = static_cast<std::int8_t>(readNumberField(line, pos));
    if (index < 1 || index > static_cast<int>(names.size())) return std::nullopt;
    const std::string& name = names[static_cast<std::size_t>(index - 1)];
    if (name == "signal" && !vendorReportsSignal) {
        // Levels 0 to 4 are scaled to the 0 to 31 "+CSQ" range in steps of 6, and 5 or more gives
        // 31, so 3 becomes "18,99,*".
        const int level = value < 5 ? value * 6 : 31;
        return LineReport{false, PhoneLine::SignalQuality, std::to_string(level) + ",99,*"};
    }
    if (name == "battchg" && !vendorReportsBattery) {
        // A charge of 0 becomes 1%, 1 to 4 become 20% to 80%, and 5 or more becomes 100%, so 3
        // gives "0,60,*".
        const int charge = value >= 5 ? 100 : (value == 0 ? 1 : value * 20);
        return LineReport{false, PhoneLine::BatteryCharge, "0," + std::to_string(charge) + ",*"};
    }
    // This report goes out on the modify signal, while the signal and battery reports above go out
    // on the query signal.
    if (name == "smsfull") return LineReport{true, PhoneLine::SmsMemoryFull, std::to_string(value)};
    return std::nullopt;
}

namespace {
// Clamps pos so that a line shorter than its prefix reads from the end.
std::string numberFrom(std::string_view line, std::size_t pos)
{
    if (pos > line.size()) pos = line.size();
    return std::to_string(readNumberField(line, pos));
}
}  // namespace

// Each offset equals the length of its prefix: 6 for "+CREG:" and 7 for "+CGREG:". For example,
// "+CREG: 1" gives a NetworkRegistration report with text "1".
std::optional<LineReport> simpleReport(std::string_view prefix, std::string_view line)
{
    using L = PhoneLine;
    if (prefix == "+CREG:") return LineReport{true, L::NetworkRegistration, numberFrom(line, 6)};
    if (prefix == "+CGREG:") return LineReport{true, L::PacketRegistration, numberFrom(line, 7)};
    // The ",*" suffix gives this the same shape as the signal report that indicatorReport builds.
    if (prefix == "+CSQ:") return LineReport{false, L::SignalQuality, restOfLine(line, 6) + ",*"};
    if (prefix == "+CSSI:" || prefix == "+CSSU:")
        return LineReport{true, L::SupplementaryServiceNotification, restOfLine(line, 6)};
    if (prefix == "+CUSD:") {
        std::size_t pos = std::min<std::size_t>(6, line.size());
        const unsigned n = readNumberField(line, pos);
        const std::string text = readQuotedField(line, pos);
        // The mode and the text are joined with nothing between them, so "+CUSD: 0,\"Balance\""
        // gives "0Balance".
        return LineReport{true, L::UssdResponse, std::to_string(n) + text};
    }
    if (prefix == "+CCCM:") {
        std::size_t pos = std::min<std::size_t>(6, line.size());
        return LineReport{true, L::AdviceOfCharge, readQuotedField(line, pos)};
    }
    if (prefix == "+CCWV:") return LineReport{true, L::CallMeterWarning, restOfLine(line, 6)};
    if (prefix == "^MODE:") return LineReport{true, L::ModeChanged, numberFrom(line, 6)};
    // These vendor reports pass the whole line on unchanged.
    if (prefix == "^DPBNI:") return LineReport{true, L::PhonebookReady, std::string(line)};
    if (prefix == "^DSMNI:") return LineReport{true, L::SmsReady, std::string(line)};
    if (prefix == "^DCINFO:") return LineReport{true, L::CellCapabilityIndication, std::string(line)};
    if (prefix == "+HSIND:") return LineReport{true, L::HsdpaIndication, std::string(line)};
    if (prefix == "^RKPBIND") return LineReport{true, L::PhonebookIndication, std::string(line)};
    return std::nullopt;
}

// 7 is the length of "+CRING:". "+CRING: VOICE " gives "voice", and blanks alone give empty.
std::string ringTypeText(std::string_view line)
{
    std::string text = attext::toLower(restOfLine(line, 7));
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

// Used for both "+CLIP:" and "+CCWA:" lines: "+CLIP: \"12345\",129" gives "12345".
std::string callerNumber(std::string_view line)
{
    std::size_t pos = std::min<std::size_t>(6, line.size());
    std::string number = readQuotedField(line, pos);
    readNumberField(line, pos);  // type of number, not used
    return number;
}

}  // namespace phone
