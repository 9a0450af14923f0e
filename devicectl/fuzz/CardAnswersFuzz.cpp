// The card's answers and reports, as every reader of them gets them: the
// phone line's answer readers (each row of the query table) and report
// readers, the operator, preferred-operator and message-list readers, the
// remaining-attempts counters, and the device-control library's readers. The
// input is a reply: its last line the final result, the lines before it the
// response; each line also arrives as an unsolicited report.
#include "AtResult.h"
#include "AttemptCounters.h"
#include "BrennikText.h"
#include "CopsInfo.h"
#include "Mode.h"
#include "PhoneAtText.h"
#include "PhoneLineArgs.h"
#include "PhoneQueryTable.h"
#include "SMSRequestAt.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        start = end + 1;
    }
    return lines;
}

bool beginsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// What the line makes of a report: PhoneLineAt::onReport's readers.
void readReport(const std::vector<std::string>& indicatorNames, const std::string& line)
{
    if (beginsWith(line, "+CRING:")) (void)phone::ringTypeText(line);
    if (beginsWith(line, "+CLIP:") || beginsWith(line, "+CCWA: \"")) (void)phone::callerNumber(line);
    if (beginsWith(line, "+CIEV:")) {
        for (bool vendor : {false, true})
            if (auto r = phone::indicatorReport(indicatorNames, line, vendor, !vendor)) (void)r->text.size();
    }
    // The prefix a report was routed by: up to its colon, or its first eight
    // characters ("^RKPBIND").
    const std::size_t colon = line.find(':');
    for (std::size_t length : {colon == std::string::npos ? line.size() : colon + 1, std::size_t(8)})
        if (auto r = phone::simpleReport(std::string_view(line).substr(0, length), line)) (void)r->text.size();
}

void readPhoneLine(const AtResult& result, const std::vector<std::string>& lines)
{
    for (const phone::QueryTypeInfo& row : phone::queryTypeTable()) (void)phone::queryAnswerText(row, result);

    // The command goes to the card as it is: five settings, digits only.
    const std::string cnmi = phone::newMessageIndicationCommand(result);
    if (cnmi.size() != 17 || cnmi.compare(0, 8, "AT+CNMI=") != 0) __builtin_trap();
    for (std::size_t i = 8; i < cnmi.size(); ++i)
        if ((i % 2 == 0) != (cnmi[i] >= '0' && cnmi[i] <= '9') || (i % 2 == 1 && cnmi[i] != ',')) __builtin_trap();

    const std::vector<std::string> names = phone::indicatorNames(result);
    (void)phone::voiceMailNumberAnswer(result);
    const std::string response = result.responseText();
    (void)phone::phonebookRange(response);
    (void)phone::phonebookFieldLengths(response);
    for (const std::string& line : lines) {
        readReport(names, line);
        (void)phone::parseIntOr(line, -1);
    }
}

void readOperators(const std::string& response, const std::vector<std::string>& lines)
{
    using namespace phoneargs;
    const std::vector<OperatorEntry> operators = parseOperatorList(response);
    (void)parseOperatorNames(response);
    std::vector<PreferredOperatorEntry> preferred = parsePreferredOperators(response);
    preferred = resolvePreferredNames(std::move(preferred), operators);
    for (const PreferredOperatorEntry& e : preferred) (void)formatPreferredOperator(e);
    for (const std::string& line : lines) {
        const std::size_t colon = line.find(':');
        const std::string_view after =
            colon == std::string::npos ? std::string_view(line) : std::string_view(line).substr(colon + 1);
        bool automatic = false;
        (void)parseCurrentOperator(after.substr(after.empty() || after[0] != ' ' ? 0 : 1), &automatic);
        (void)parseNumberWithType(after);
        bool second = false;
        (void)parseFlagDigits(after, &second);
        (void)parseInteger(after);
    }
}

void readMessagesAndCounters(const std::string& response)
{
    for (const char* prefix : {"^DMGL:", "+CMGL:"})
        for (const SmsListEntry& e : parseSmsList(response, prefix))
            if (e.pdu.find('\n') != std::string::npos) __builtin_trap();

    // The remaining-attempts reply, as the launch page and the PIN pages read it.
    std::array<int, 4> counters{};
    const bool read = attext::readAttemptCounters(response, counters);
    for (int c : counters)
        if (c < 0 || c > attext::kMaxAttemptCount || (!read && c != 0)) __builtin_trap();

    // What was read reads back the same when the card writes it out again.
    if (read) {
        const std::string again = "^DRAP: " + std::to_string(counters[0]) + "," + std::to_string(counters[1]) + "," +
                                  std::to_string(counters[2]) + "," + std::to_string(counters[3]);
        std::array<int, 4> reread{};
        if (!attext::readAttemptCounters(again, reread) || reread != counters) __builtin_trap();
    }

    // A reply in the card's own form, "^DRAP: " and four counters of one or two
    // digits, is read as exactly those counters.
    std::string_view rest(response);
    if (beginsWith(rest, "^DRAP: ")) {
        rest.remove_prefix(7);
        std::array<int, 4> expected{};
        std::size_t field = 0, digits = 0;
        bool wellFormed = !rest.empty();
        for (char c : rest) {
            if (c >= '0' && c <= '9' && digits < 2) {
                expected[field] = expected[field] * 10 + (c - '0');
                ++digits;
            } else if (c == ',' && digits > 0 && field < 3) {
                ++field;
                digits = 0;
            } else {
                wellFormed = false;
                break;
            }
        }
        if (wellFormed && field == 3 && digits > 0 && (!read || counters != expected)) __builtin_trap();
    }
}

void readDeviceControl(const std::string& answer)
{
    using namespace brennik;
    (void)AnswerOk(answer);
    (void)AnswerNumber(answer);
    for (std::size_t start : {0, 5, 6, 7, 64}) (void)SignalLevel(answer, start);
    (void)PowerStateOn(answer);
    (void)FirstQuotedText(answer);

    CCopsInfo current;
    ReadCurrentOperator(answer, current);
    (void)SelectOperatorText(current);
    for (const CCopsInfo& c : ReadAvailableOperators(answer)) (void)c.GetOperatorName(c.GetFormat());
    for (const CCopsInfo& c : ReadPreferredOperators(answer)) (void)c.GetOperatorName(c.GetFormat());
    (void)ReadPreferredSelector(answer);

    CMode mode;
    ReadNetworkMode(answer, mode);
    (void)SwitchModeText(mode);
    ReadPowerOnMode(answer, mode);
    (void)PowerOnModeText(mode);
    (void)ReadCellCapability(answer);
    (void)ReadHsdpaIndication(answer);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const std::size_t last = text.rfind('\n');
    AtResult result;
    result.setResponseText(last == std::string::npos ? std::string() : text.substr(0, last));
    result.setResultText(last == std::string::npos ? text : text.substr(last + 1));
    const std::vector<std::string> lines = linesOf(text);

    readPhoneLine(result, lines);
    readOperators(text, lines);
    readMessagesAndCounters(text);
    readDeviceControl(text);
    return 0;
}
