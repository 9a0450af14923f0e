/*
 * Turns text answers from the phone line into values and records, and builds argument text for
 * commands. Most readers wrap the answer in an AtResult and use an AtResultReader to find a
 * prefixed line. ReaderAt falls back to the last line when that prefix is missing. The
 * available-operator list is instead split by hand, first by CopsListText and then by CopsGroups.
 * Byte-sized signed fields pass through Signed8, and bare numbers through AnswerNumber, which
 * clamps to int. The text builders add no escaping, so SetPdpContext and SelectCops check user
 * text with IsSafeArgumentText before using them.
 */
#include "BrennikText.h"

#include "AtResult.h"
#include "AtResultReader.h"
#include "AtText.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>

namespace brennik {

namespace {

AtResult Wrap(const std::string& answer)
{
    // The readers below need an AtResult, so each plain answer string is wrapped in one first.
    AtResult result;
    result.setResponseText(answer);
    return result;
}

// A reader on the first line that begins with prefix; when there is none, on
// the last line of the answer, read from its start.
AtResultReader ReaderAt(const AtResult& result, const std::string& prefix)
{
    AtResultReader reader(result);
    if (reader.findNext(prefix)) return reader;
    // Fallback: take the text after the last newline. For an answer with no newline, such as
    // 0,2,"X",7, start stays 0 and the whole answer is used.
    const std::string text = result.responseText();
    std::size_t start = text.rfind('\n');
    start = start == std::string::npos ? 0 : start + 1;
    AtResult last;
    last.setResponseText(text.substr(start));
    AtResultReader lastReader(last);
    // The empty prefix places the reader on that single line, so its first field is read first.
    lastReader.findNext("");
    return lastReader;
}

// Reinterprets the low byte as signed: 255 gives -1 and 128 gives -128, while 0 to 127 are
// unchanged.
int Signed8(std::uint8_t value) { return static_cast<std::int8_t>(value); }

}  // namespace

// Any occurrence of OK anywhere in the answer counts, not only a final status line.
bool AnswerOk(const std::string& answer) { return answer.find("OK") != std::string::npos; }

int AnswerNumber(const std::string& answer)
{
    // Reads an optional sign and then the leading digits, stopping at the first non-digit. For
    // example, " -12abc" gives -12, and text with no digits gives 0.
    std::size_t i = 0;
    while (i < answer.size() && attext::isSpace(answer[i])) ++i;
    bool negative = false;
    if (i < answer.size() && (answer[i] == '+' || answer[i] == '-')) {
        negative = answer[i] == '-';
        ++i;
    }
    long long value = 0;
    while (i < answer.size() && answer[i] >= '0' && answer[i] <= '9') {
        // Growth stops once value passes INT_MAX, so long digit runs cannot overflow the long
        // long. The clamps below then give INT_MAX, or INT_MIN for a negative such as
        // -99999999999; -2147483648 gives exactly INT_MIN.
        if (value <= INT_MAX) value = value * 10 + (answer[i] - '0');
        ++i;
    }
    if (negative) value = -value;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

int SignalLevel(const std::string& answer, std::size_t start)
{
    // The number at start is cut to a signed byte, so a field of 255 reads as -1.
    std::size_t pos = start;
    return Signed8(readNumberField(answer, pos));
}

bool PowerStateOn(const std::string& answer)
{
    AtResult result = Wrap(answer);
    AtResultReader reader(result);
    // Without a +CFUN: line the power state reads as off; any nonzero number reads as on.
    if (!reader.findNext("+CFUN: ")) return false;
    return reader.readNumber() != 0;
}

std::string FirstQuotedText(const std::string& answer)
{
    // Returns the text between the first two double quotes, so +CGMI: "abc" gives abc. With fewer
    // than two quotes it returns an empty string.
    const std::size_t open = answer.find('"');
    if (open == std::string::npos) return std::string();
    const std::size_t close = answer.find('"', open + 1);
    if (close == std::string::npos) return std::string();
    return answer.substr(open + 1, close - open - 1);
}

void ReadCurrentOperator(const std::string& answer, CCopsInfo& record)
{
    AtResult result = Wrap(answer);
    // Reads the fields in order: mode, format, quoted name, access technology. The name is stored
    // under the format just read.
    AtResultReader reader = ReaderAt(result, "+COPS: ");
    const auto mode = static_cast<CCopsInfo::EModeType>(reader.readNumber());
    const auto format = static_cast<CCopsInfo::EFormat>(reader.readNumber());
    const std::string name = reader.readQuoted();
    const auto tech = static_cast<CCopsInfo::EAccessTechType>(reader.readNumber());
    record.SetModeType(mode);
    record.SetFormat(format);
    record.SetAccessTechType(tech);
    record.SetOperatorName(format, name);
}

namespace {

// One field of a parenthesised operator group: a quoted string, or the bare
// text up to the next "," or ")" (empty when the field is left out).
struct CopsField {
    // Tells a quoted empty field ("") from a left-out one, since both leave text empty.
    bool quoted = false;
    std::string text;
};

// The text of every "+COPS:" line of the answer after its prefix, each with the
// lines after it that continue its list (they begin with "(" or ",").
std::string CopsListText(const std::string& answer)
{
    // inList is true while lines continue the list of the most recent +COPS: line.
    std::string text;
    bool inList = false;
    std::size_t pos = 0;
    // Using <= includes a last line with no newline; an answer ending in a newline adds one empty
    // line, which only ends the list.
    while (pos <= answer.size()) {
        std::size_t end = answer.find('\n', pos);
        if (end == std::string::npos) end = answer.size();
        std::string line = answer.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        std::size_t start = 0;
        while (start < line.size() && line[start] == ' ') ++start;
        line.erase(0, start);
        // A starts-with test. A second +COPS: line is joined with a comma, so its groups continue
        // the same list.
        if (line.rfind("+COPS:", 0) == 0) {
            if (!text.empty() && text.back() != ',') text += ',';
            text += line.substr(6);
            inList = true;
        } else if (inList && !line.empty() && (line[0] == '(' || line[0] == ',')) {
            text += line;
        } else {
            // Any other line, such as OK, ends the list, so later lines starting with "(" are not
            // taken.
            inList = false;
        }
    }
    return text;
}

// The groups of an operator list, each as its fields. A group of four fields
// followed by a stray ",<digits>)" (a card that closes the group before its
// access technology) takes those digits as its fifth field.
std::vector<std::vector<CopsField>> CopsGroups(const std::string& text)
{
    std::vector<std::vector<CopsField>> groups;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        // Text between groups, such as commas and spaces, is skipped until the next "(".
        if (text[i] != '(') {
            ++i;
            continue;
        }
        ++i;
        std::vector<CopsField> fields;
        for (;;) {
            while (i < n && text[i] == ' ') ++i;
            CopsField field;
            if (i < n && text[i] == '"') {
                field.quoted = true;
                // readQuotedField moves i past the closing quote; any text before the next
                // separator is then skipped.
                field.text = readQuotedField(text, i);
                while (i < n && text[i] != ',' && text[i] != ')') ++i;
            } else {
                const std::size_t from = i;
                while (i < n && text[i] != ',' && text[i] != ')' && text[i] != '(') ++i;
                field.text = text.substr(from, i - from);
                while (!field.text.empty() && field.text.back() == ' ') field.text.pop_back();
            }
            fields.push_back(std::move(field));
            if (i >= n || text[i] != ',') break;
            ++i;
        }
        if (i < n && text[i] == ')') ++i;
        // Example: (2,"A","a","123"),7) ends the group after four fields, then ,7) follows. The 7
        // becomes the fifth field, and i moves past that ")".
        if (fields.size() == 4) {
            std::size_t j = i;
            if (j < n && text[j] == ',') {
                ++j;
                while (j < n && text[j] == ' ') ++j;
                const std::size_t digits = j;
                while (j < n && text[j] >= '0' && text[j] <= '9') ++j;
                if (j > digits && j < n && text[j] == ')') {
                    fields.push_back({false, text.substr(digits, j - digits)});
                    i = j + 1;
                }
            }
        }
        groups.push_back(std::move(fields));
    }
    return groups;
}

}  // namespace

std::vector<CCopsInfo> ReadAvailableOperators(const std::string& answer)
{
    std::vector<CCopsInfo> list;
    for (const std::vector<CopsField>& g : CopsGroups(CopsListText(answer))) {
        // An operator: a state, then the long, short and numeric names, each
        // quoted or left out, then the access technology (absent: GSM). The
        // ranges of modes and formats that end the list hold no names.
        if (g.size() < 4 || !attext::allDigits(g[0].text)) break;
        bool named = false, wellFormed = true;
        for (std::size_t k = 1; k <= 3; ++k) {
            if (!g[k].quoted && !g[k].text.empty()) wellFormed = false;
            named = named || !g[k].text.empty();
        }
        if (!wellFormed || !named) break;
        CCopsInfo record;
        // Only the first digit of the state field is used.
        record.SetState(static_cast<CCopsInfo::EState>(g[0].text[0] - '0'));
        record.SetOperatorLongName(g[1].text);
        record.SetOperatorShortName(g[2].text);
        record.SetOperatorNumericName(g[3].text);
        // For (2,"Op","O","12345",2) the state is 2 and the technology is 2. A missing or
        // non-digit fifth field gives 0.
        const int tech = g.size() > 4 && attext::allDigits(g[4].text) ? AnswerNumber(g[4].text) : 0;
        record.SetAccessTechType(static_cast<CCopsInfo::EAccessTechType>(tech));
        list.push_back(record);
    }
    return list;
}

std::vector<CCopsInfo> ReadPreferredOperators(const std::string& answer)
{
    std::vector<CCopsInfo> list;
    AtResult result = Wrap(answer);
    AtResultReader reader(result);
    CCopsInfo record;
    // Each +CPOL: line gives index, format, quoted name, and GSM, GSM compact and UTRAN flags, in
    // that order. readNumberField and readQuotedField advance pos through the line.
    while (reader.findNext("+CPOL:")) {
        const std::string line = reader.currentLine();
        std::size_t pos = 0;
        const int index = Signed8(readNumberField(line, pos));
        const int format = Signed8(readNumberField(line, pos));
        const std::string name = readQuotedField(line, pos);
        const bool gsm = readNumberField(line, pos) != 0;
        const bool gsmCompact = readNumberField(line, pos) != 0;
        const bool utran = readNumberField(line, pos) != 0;
        record.SetPreferredPLMNListIndex(index);
        record.SetFormat(static_cast<CCopsInfo::EFormat>(format));
        // The name goes into the slot for the line's format; any other format value stores no
        // name.
        if (format == CCopsInfo::eFormatLongAlphanumeric)
            record.SetOperatorLongName(name);
        else if (format == CCopsInfo::eFormatShortAlphanumeric)
            record.SetOperatorShortName(name);
        else if (format == CCopsInfo::eFormatNumeric)
            record.SetOperatorNumericName(name);
        record.SetPreferredPLMNListGsmSelected(gsm);
        record.SetPreferredPLMNListGsmCompactSelected(gsmCompact);
        record.SetPreferredPLMNListTDSelected(utran);
        list.push_back(record);
    }
    return list;
}

int ReadPreferredSelector(const std::string& answer)
{
    const std::size_t colon = answer.find(':');
    // Reads the number after the first colon, so +CPLS: 1 gives 1. With no colon the whole answer
    // is read, and no digits give 0.
    return AnswerNumber(colon == std::string::npos ? answer : answer.substr(colon + 1));
}

void ReadNetworkMode(const std::string& answer, CMode& record)
{
    // Defaults used when there is no ^DSTM: line are behaviour 1, mode 0 and technology 2. An
    // answer containing lowercase "error" only changes the mode to 1.
    int behavior = 1;
    int modeType = 0;
    int tech = 2;
    if (answer.find("error") != std::string::npos) {
        modeType = 1;
    } else {
        AtResult result = Wrap(answer);
        AtResultReader reader(result);
        if (reader.findNext("^DSTM: ")) {
            behavior = static_cast<int>(reader.readNumber());
            modeType = static_cast<int>(reader.readNumber());
            tech = static_cast<int>(reader.readNumber());
        }
    }
    record.SetBehaviorType(static_cast<CMode::EBehaviorType>(behavior));
    record.SetModeType(static_cast<CMode::EModeType>(modeType));
    record.SetAccessTechType(static_cast<CMode::EAccessTechType>(tech));
}

void ReadPowerOnMode(const std::string& answer, CMode& record)
{
    AtResult result = Wrap(answer);
    AtResultReader reader = ReaderAt(result, "^DDTM: ");
    const int modeType = static_cast<int>(reader.readNumber());
    const int tech = static_cast<int>(reader.readNumber());
    // The behaviour is always power-on mode. Only the mode and technology come from the ^DDTM:
    // line, or from the last line when that prefix is missing.
    record.SetBehaviorType(CMode::eBehaviorPowerOnMode);
    record.SetModeType(static_cast<CMode::EModeType>(modeType));
    record.SetAccessTechType(static_cast<CMode::EAccessTechType>(tech));
}

CCellCapabilityInfo ReadCellCapability(const std::string& answer)
{
    AtResult result = Wrap(answer);
    AtResultReader reader(result);
    // With no ^DCINFO: line, a default-constructed record is returned; otherwise it holds the four
    // flags in order.
    if (!reader.findNext("^DCINFO: ")) return CCellCapabilityInfo();
    const bool first = reader.readNumber() != 0;
    const bool second = reader.readNumber() != 0;
    const bool third = reader.readNumber() != 0;
    const bool fourth = reader.readNumber() != 0;
    return CCellCapabilityInfo(first, second, third, fourth);
}

CCellCapabilityInfo ReadHsdpaIndication(const std::string& answer)
{
    AtResult result = Wrap(answer);
    AtResultReader reader(result);
    if (!reader.findNext("+HSIND: ")) return CCellCapabilityInfo();
    // Only the third flag is set, taken from the +HSIND number; the other three are false.
    return CCellCapabilityInfo(false, false, reader.readNumber() != 0, false);
}

bool IsPinText(const std::string& text)
{
    // Only ASCII digits are allowed, and an empty text is rejected.
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

bool IsSafeArgumentText(const std::string& text)
{
    // Rejects control bytes, DEL and double quotes. The builders put this text between double
    // quotes, where a quote would end the string early. An empty text passes.
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || c == '"') return false;
    }
    return true;
}

std::string SelectOperatorText(const CCopsInfo& record)
{
    // Mode 0 sends just "0" with no name. Mode 1 with format 2 and name 12345 gives 1,2,"12345".
    if (record.GetModeType() == 0) return "0";
    return std::to_string(static_cast<int>(record.GetModeType())) + "," +
           std::to_string(static_cast<int>(record.GetFormat())) + ",\"" + record.GetOperatorName(record.GetFormat()) +
           "\"";
}

std::string SwitchModeText(const CMode& mode)
{
    std::string text = std::to_string(static_cast<int>(mode.GetBehaviorType())) + "," +
                       std::to_string(static_cast<int>(mode.GetModeType()));
    // The technology is added only for a nonzero mode: behaviour 1 with mode 0 gives 1,0, and mode
    // 1 with technology 2 gives 1,1,2.
    if (mode.GetModeType() != 0) text += "," + std::to_string(static_cast<int>(mode.GetAccessTechType()));
    return text;
}

std::string PowerOnModeText(const CMode& mode)
{
    // Only the access technology comes from mode, after a fixed leading 1.
    return "1," + std::to_string(static_cast<int>(mode.GetAccessTechType()));
}

// For apn internet this gives 1,"IP","internet",,0,0; the context id is always 1.
std::string PdpContextText(const std::string& apn) { return "1,\"IP\",\"" + apn + "\",,0,0"; }

std::string QosProfileText(int cid, int trafficClass, int maxBitRateUp, int maxBitRateDown)
{
    // For (1,3,64,384) this gives 1,3,64,384,0,0,0,1500,"0E0","0E0",,0,0.
    return std::to_string(cid) + "," + std::to_string(trafficClass) + "," + std::to_string(maxBitRateUp) + "," +
           std::to_string(maxBitRateDown) + ",0,0,0,1500,\"0E0\",\"0E0\",,0,0";
}

std::string QuotedPairText(const std::string& first, const std::string& second)
{
    // For a and b this gives "a","b", with neither value escaped.
    return "\"" + first + "\",\"" + second + "\"";
}

}  // namespace brennik
