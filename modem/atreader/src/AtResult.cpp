/*
 * Converts between an AT command's final line and a numeric result code through two tables, and
 * holds that pair with the reply text and the caller's data. codeFromText looks anywhere in the
 * line for an error prefix and reads the number or table text behind it; otherwise it matches the
 * start of the line against the final words. textForCode walks the same tables the other way.
 * setResultText and setResultCode each store one side and derive the other, so the two stay in
 * step.
 */
#include "AtResult.h"

#include "AtText.h"

#include <climits>

using attext::findNoCase;
using attext::isBlank;
using attext::isDigit;
using attext::startsWithNoCase;
using attext::trim;

namespace {

// Each code appears twice, word first and digit form second. textForCode takes the first row with
// a code, so it always gives the word, while codeFromText accepts either form.
const AtResult::FinalWordRow kFinalWords[] = {
    {AtResult::ResultOk, "OK"},
    {AtResult::ResultOk, "0"},
    {AtResult::ResultConnect, "CONNECT"},
    {AtResult::ResultConnect, "1"},
    {AtResult::ResultNoCarrier, "NO CARRIER"},
    {AtResult::ResultNoCarrier, "3"},
    {AtResult::ResultError, "ERROR"},
    {AtResult::ResultError, "4"},
    {AtResult::ResultNoDialtone, "NO DIALTONE"},
    {AtResult::ResultNoDialtone, "6"},
    {AtResult::ResultBusy, "BUSY"},
    {AtResult::ResultBusy, "7"},
    {AtResult::ResultNoAnswer, "NO ANSWER"},
    {AtResult::ResultNoAnswer, "8"},
};

// Sorted by number: +CME rows below 300, +CMS rows from 300 to 500. Several texts occur in both
// parts ("memory full" is 20 and 322), so the part searched first decides the number.
const AtResult::ErrorRow kErrors[] = {
    {0, "phone failure"},
    {1, "no connection to phone"},
    {2, "phone-adaptor link reserved"},
    {3, "operation not allowed"},
    {4, "operation not supported"},
    {5, "PH-SIM PIN required"},
    {6, "PH-FSIM PIN required"},
    {7, "PH-FSIM PUK required"},
    {10, "SIM not inserted"},
    {11, "SIM PIN required"},
    {12, "SIM PUK required"},
    {13, "SIM failure"},
    {14, "SIM busy"},
    {15, "SIM wrong"},
    {16, "incorrect password"},
    {17, "SIM PIN2 required"},
    {18, "SIM PUK2 required"},
    {20, "memory full"},
    {21, "invalid index"},
    {22, "not found"},
    {23, "memory failure"},
    {24, "text string too long"},
    {25, "invalid characters in text string"},
    {26, "dial string too long"},
    {27, "invalid characters in dial string"},
    {30, "no network service"},
    {31, "network timeout"},
    {32, "network not allowed - emergency calls only"},
    {40, "network personalization PIN required"},
    {41, "network personalization PUK required"},
    {42, "network subset personalization PIN required"},
    {43, "network subset personalization PUK required"},
    {44, "service provider personalization PIN required"},
    {45, "service provider personalization PUK required"},
    {46, "corporate personalization PIN required"},
    {47, "corporate personalization PUK required"},
    {48, "hidden key required"},
    {100, "unknown"},
    {103, "Illegal MS"},
    {106, "Illegal ME"},
    {107, "GPRS services not allowed"},
    {111, "PLMN not allowed"},
    {112, "Location area not allowed"},
    {113, "Roaming not allowed in this location area"},
    {132, "service option not supported"},
    {133, "requested service option not subscribed"},
    {134, "service option temporarily out of order"},
    {148, "unspecified GPRS error"},
    {149, "PDP authentication failure"},
    {150, "invalid mobile class"},
    {151, "VBS/VGCS not supported by the network"},
    {152, "No service subscription on SIM"},
    {153, "No subscription for group ID"},
    {154, "Group Id not activated on SIM"},
    {155, "No matching notification"},
    {156, "VBS/VGCS call already present"},
    {157, "Congestion"},
    {158, "Network failure"},
    {159, "Uplink busy"},
    {160, "No access rights for SIM file"},
    {161, "No subscription for priority"},
    {162, "operation not applicable or not possible"},
    {300, "ME failure"},
    {301, "SMS service of ME reserved"},
    {302, "operation not allowed"},
    {303, "operation not supported"},
    {304, "invalid PDU mode parameter"},
    {305, "invalid text mode parameter"},
    {310, "(U)SIM not inserted"},
    {311, "(U)SIM PIN required"},
    {312, "PH-(U)SIM PIN required"},
    {313, "(U)SIM failure"},
    {314, "(U)SIM busy"},
    {315, "(U)SIM wrong"},
    {316, "(U)SIM PUK required"},
    {317, "(U)SIM PIN2 required"},
    {318, "(U)SIM PUK2 required"},
    {320, "memory failure"},
    {321, "invalid memory index"},
    {322, "memory full"},
    {330, "SMSC address unknown"},
    {331, "no network service"},
    {332, "network timeout"},
    {340, "no +CNMA acknowledgement expected"},
    {500, "unknown error"},
};

// Equal ignoring case, or text begins with the table text followed by a blank.
bool tableMatches(std::string_view tableText, std::string_view text)
{
    if (!startsWithNoCase(text, tableText)) return false;
    // The character after the match must be a blank, so "BUSY" matches "busy" and "BUSY 2" but not
    // "BUSYX", and the row "0" does not match "05".
    return text.size() == tableText.size() || isBlank(text[tableText.size()]);
}

// The leading decimal number of s; a run too long for an int gives the unknown error.
int leadingNumber(std::string_view s)
{
    long long value = 0;
    for (char c : s) {
        if (!isDigit(c)) break;
        value = value * 10 + (c - '0');
        // Checked after each digit, so the long long never overflows: "2147483648" gives 500 and
        // "12abc" gives 12.
        if (value > INT_MAX) return AtResult::ResultUnknownError;
    }
    return static_cast<int>(value);
}

int searchErrors(std::string_view text, std::size_t from)
{
    constexpr std::size_t n = sizeof(kErrors) / sizeof(kErrors[0]);
    for (std::size_t i = from; i < n; ++i)
        if (tableMatches(kErrors[i].text, text)) return kErrors[i].number;
    // -1000 marks no match; it lies outside every number in both tables.
    return -1000;
}

// Index of the first +CMS row (number 300); a search from there covers only 300 to 500.
std::size_t firstCmsRow()
{
    constexpr std::size_t n = sizeof(kErrors) / sizeof(kErrors[0]);
    for (std::size_t i = 0; i < n; ++i)
        if (kErrors[i].number == 300) return i;
    return n;
}

// The part behind an error prefix found at pos: a leading number, or a table text.
int errorCode(std::string_view text, std::size_t pos, bool cms)
{
    // All three prefixes are 11 characters long and pos comes from a successful find, so the
    // substr stays within text.
    constexpr std::size_t prefixLength = 11;  // "+CME ERROR:", "+CMS ERROR:", "+EXT ERROR:"
    std::string_view rest = trim(text.substr(pos + prefixLength));
    // A leading number is taken as it stands, whatever its range: "+CME ERROR: 321" gives 321.
    if (!rest.empty() && isDigit(rest.front())) return leadingNumber(rest);
    int code = -1000;
    // +CMS text is looked up in the +CMS rows first, then everywhere: "memory full" gives 322
    // after +CMS and 20 after +CME. Text found in neither gives 500.
    if (cms) code = searchErrors(rest, firstCmsRow());
    if (code == -1000) code = searchErrors(rest, 0);
    return code == -1000 ? AtResult::ResultUnknownError : code;
}

}  // namespace

AtResult::UserData::~UserData() = default;

AtResult::AtResult() : m_resultText("OK"), m_resultCode(ResultOk) {}

AtResult::~AtResult() = default;
AtResult::AtResult(AtResult&&) noexcept = default;
AtResult& AtResult::operator=(AtResult&&) noexcept = default;

void AtResult::appendResponseLine(const std::string& line)
{
    // An empty first line leaves the text empty, so it disappears once the next line comes. Later
    // lines are joined with one '\n' and no trailing one.
    if (m_responseText.empty()) {
        m_responseText = line;
    } else {
        m_responseText += '\n';
        m_responseText += line;
    }
}

void AtResult::setResultText(const std::string& text)
{
    // The text is kept exactly as given ("ok" stays lower case), while the code is derived from
    // it.
    m_resultText = text;
    m_resultCode = codeFromText(text);
}

void AtResult::setResultCode(int code)
{
    m_resultCode = code;
    // Unlike setResultText, this replaces the text with the canonical one; for example, 322 gives
    // "+CMS ERROR: memory full".
    m_resultText = textForCode(code);
}

void AtResult::setUserData(UserData* data)
{
    // Resetting a unique_ptr to the pointer it already holds would delete that object and keep the
    // dangling pointer.
    if (data == m_userData.get()) return;
    m_userData.reset(data);
}

int AtResult::codeFromText(std::string_view text)
{
    // +CME and +EXT are checked before +CMS and may stand anywhere in the line; final words only
    // match at its start. Empty or unmatched text gives 500.
    std::size_t pos = findNoCase(text, "+CME ERROR:");
    if (pos == std::string_view::npos) pos = findNoCase(text, "+EXT ERROR:");
    if (pos != std::string_view::npos) return errorCode(text, pos, false);
    pos = findNoCase(text, "+CMS ERROR:");
    if (pos != std::string_view::npos) return errorCode(text, pos, true);
    for (const FinalWordRow& row : kFinalWords)
        if (tableMatches(row.word, text)) return row.code;
    return ResultUnknownError;
}

std::string AtResult::textForCode(int code)
{
    for (const FinalWordRow& row : kFinalWords)
        if (row.code == code) return row.word;
    for (const ErrorRow& row : kErrors) {
        if (row.number == code) {
            // Numbers 300 to 500 take the +CMS prefix, so codeFromText maps each table row back to
            // its own number.
            if (code >= 300 && code <= 500) return std::string("+CMS ERROR: ") + row.text;
            return std::string("+CME ERROR: ") + row.text;
        }
    }
    // Codes found in no table keep their number. 9 gives "+CME ERROR: 9", which reads back as 9.
    // -8 gives "+CME ERROR: -8", which reads back as 500 because no digit leads.
    return "+CME ERROR: " + std::to_string(code);
}

const char* AtResult::errorText(int number, bool cms)
{
    // The +CMS numbers are those from 300 on.
    if (cms != (number >= 300)) return nullptr;
    // Reached only when cms agrees with the number's part: errorText(302, true) gives "operation
    // not allowed", and errorText(3, true) gives null.
    for (const ErrorRow& row : kErrors)
        if (row.number == number) return row.text;
    return nullptr;
}

std::span<const AtResult::FinalWordRow> AtResult::finalWordTable() { return kFinalWords; }

std::span<const AtResult::ErrorRow> AtResult::errorTable() { return kErrors; }
