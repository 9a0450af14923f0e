// The card's tone command and its USIM phonebook: "AT^DPBR" reads entries as
// PDUs, "AT^DPBW" writes them after a "> " prompt or removes them, "AT^DPBGA"
// keeps the group names and the labels of further numbers. The card checks a
// written PDU's field structure (every length and count octet must fit) and
// stores it as it came.
#include "AtText.h"
#include "CardModel.h"

#include <cctype>

namespace cardemu {

namespace {

// The highest USIM entry index; it is the range shown by the ^SCPBR, ^DPBR and ^DPBW tests and the
// limit their index checks use.
constexpr int kUsimSize = 500;
// Group ids are 1 to 8 (^DPBGA table 0) and label ids are 1 to 3 (table 1).
constexpr int kGroupIds = 8;
constexpr int kLabelIds = 3;

// Requires an even length and hex digits only. An empty string passes, so callers check for
// emptiness themselves.
bool isHex(const std::string& s)
{
    if (s.size() % 2 != 0) return false;
    for (char c : s)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

// Converts each pair of hex digits to one octet; the loop bound skips an unpaired last character.
std::vector<unsigned> octetsOf(const std::string& hex)
{
    std::vector<unsigned> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Walks name, number, digits, alpha list, second text, octet list, number
// list, flag: true when the octets are exactly that.
bool wellFormedEntry(const std::vector<unsigned>& o)
{
    // field reads a length octet L and skips L+1 octets, failing if that runs past the end. count
    // reads a single octet as the number of repeats. For example, 02 41 42 is one field that
    // leaves pos at 3.
    std::size_t pos = 0;
    auto field = [&]() {
        if (pos >= o.size() || pos + 1 + o[pos] > o.size()) return false;
        pos += 1 + o[pos];
        return true;
    };
    auto count = [&](unsigned& n) {
        if (pos >= o.size()) return false;
        n = o[pos++];
        return true;
    };
    unsigned n = 0;
    if (!field() || !field() || !field() || !count(n)) return false;
    for (unsigned i = 0; i < n; ++i)
        if (!field()) return false;
    if (!field() || !count(n)) return false;
    for (unsigned i = 0; i < n; ++i)
        if (!field()) return false;
    if (!count(n)) return false;
    for (unsigned i = 0; i < n; ++i)
        if (!field() || !field() || !field()) return false;
    // The flag must be exactly the last octet, so a missing flag or any extra octet fails. The
    // smallest entry is eight zero octets: three empty fields, count 0, an empty field, count 0,
    // count 0 and the flag.
    return pos + 1 == o.size();
}

// Upper-case A to D only; lower-case letters are refused.
bool isDtmf(char c)
{
    return std::isdigit(static_cast<unsigned char>(c)) || c == '*' || c == '#' || (c >= 'A' && c <= 'D');
}

}  // namespace

void CardModel::installPhonebookHandlers()
{
    // DTMF: "+VTS=<tone>" or the list form "+VTS=1,2,3" (a quoted list is refused,
    // as some cards do, so that hosts fall back to the chained form).
    handlers_["+VTS"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::info("+VTS: (0-9,*,#,A,B,C,D)");
        if (c.kind != Cmd::Set) return Answer::error();
        // At least one call must be active (state 0). Without one, +CME 3 is answered before the
        // tones are checked.
        bool active = false;
        for (const Call& call : calls_) active = active || call.state == 0;
        if (!active) return cme(port, 3);
        // Each comma-separated field must be exactly one tone, so AT+VTS=1,#,A answers OK while
        // AT+VTS=12 answers ERROR.
        for (const std::string& f : splitParams(c.args))
            if (f.size() != 1 || !isDtmf(f[0])) return Answer::error();
        return Answer::ok();
    };

    // Only the Test form is answered; every other form answers ERROR.
    handlers_["^SCPBR"] = [](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::info("^SCPBR: (1-" + std::to_string(kUsimSize) + "),40,40,40");
        return Answer::error();
    };

    handlers_["^DPBR"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (auto e = simBlocked(port)) return *e;
        if (c.kind == Cmd::Test)
            return Answer::info("^DPBR: (1-" + std::to_string(kUsimSize) + "),40,14,20,40,8,15,3,15,1,40");
        if (c.kind != Cmd::Set) return Answer::error();
        auto args = splitParams(c.args);
        // Takes one index or a first,last range; a single index reads a range of one. A bad,
        // reversed or out-of-range range answers +CME 21.
        if (args.empty() || args.size() > 2) return Answer::error();
        auto first = parseNumber(args[0]);
        auto last = args.size() > 1 ? parseNumber(args[1]) : first;
        if (!first || !last || *first < 1 || *last > kUsimSize || *first > *last) return cme(port, 21);
        Answer a;
        // Only stored entries in the range are listed, in index order, each as a header with the
        // octet count (hex length / 2) followed by the PDU line. A range with no entries answers
        // with no lines.
        for (const auto& [index, pdu] : s_.usimEntries) {
            if (index < *first || index > *last) continue;
            a.lines.push_back("^DPBR: " + std::to_string(index) + "," + std::to_string(pdu.size() / 2));
            a.lines.push_back(pdu);
        }
        return a;
    };

    handlers_["^DPBW"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (auto e = simBlocked(port)) return *e;
        if (c.kind == Cmd::Test) return Answer::info("^DPBW: (1-" + std::to_string(kUsimSize) + ")");
        if (c.kind != Cmd::Set) return Answer::error();
        auto args = splitParams(c.args);
        if (args.empty() || args.size() > 2) return Answer::error();
        auto index = parseNumber(args[0]);
        if (!index || *index < 1 || *index > kUsimSize) return cme(port, 21);
        // A lone index deletes the entry, and deleting an empty index still answers OK.
        if (args.size() == 1) {
            s_.usimEntries.erase(static_cast<int>(*index));
            return Answer::ok();
        }
        auto length = parseNumber(args[1]);
        // The announced length is the PDU's octet count plus 10, as finishUsimWrite checks. So 18
        // expects 16 hex digits, which is the smallest well-formed entry, and the largest allowed
        // is 1034.
        if (!length || *length < 18 || *length > 10 + 1024) return Answer::error();
        // The pending write is keyed by port, replacing any command already waiting there. It
        // keeps the index and length that the later PDU is checked against.
        PendingPdu pending{"^DPBW", *length, 0, static_cast<int>(*index)};
        pduCommand_[port] = pending;
        Answer a;
        // Clearing the final result means only the "> " prompt goes out, with no OK, until the PDU
        // arrives.
        a.final.clear();
        a.prompt = true;
        return a;
    };

    // Op 0 adds or overwrites, op 1 replaces an existing id, op 2 deletes an existing id and op 3
    // lists. Table 0 is the group names and table 1 the number labels.
    handlers_["^DPBGA"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (auto e = simBlocked(port)) return *e;
        if (c.kind == Cmd::Test)
            return Answer::info("^DPBGA: (0-0),(1-" + std::to_string(kLabelIds) + "),(1-" + std::to_string(kGroupIds) +
                                "),15,(1-3),15");
        if (c.kind != Cmd::Set) return Answer::error();
        auto args = splitParams(c.args);
        if (args.size() < 2) return Answer::error();
        auto op = parseNumber(args[0]);
        auto table = parseNumber(args[1]);
        if (!op || !table || *op < 0 || *op > 3 || (*table != 0 && *table != 1)) return Answer::error();
        auto& names = *table == 0 ? s_.usimGroups : s_.usimLabels;
        const int maxId = *table == 0 ? kGroupIds : kLabelIds;
        // Op 3 puts every id of the table on one line in id order, and an empty table answers a
        // plain OK. For example, {1:"4142", 3:"43"} reads ^DPBGA: 1,"4142",3,"43".
        if (*op == 3) {
            if (args.size() != 2) return Answer::error();
            if (names.empty()) return Answer::ok();
            std::string line = "^DPBGA: ";
            for (const auto& [id, hex] : names) line += std::to_string(id) + ",\"" + hex + "\",";
            line.pop_back();
            return Answer::info(line);
        }
        // The write ops need exactly four arguments. An id out of range answers +CME 21. The name
        // must be quoted, non-empty, even-length hex of at most 255 octets, otherwise +CME 24. It
        // is stored in upper case.
        if (args.size() != 4) return Answer::error();
        auto id = parseNumber(args[2]);
        auto hex = unquote(args[3]);
        if (!id || *id < 1 || *id > maxId) return cme(port, 21);
        if (!hex || hex->empty() || !isHex(*hex) || hex->size() > 2 * 255) return cme(port, 24);
        const int key = static_cast<int>(*id);
        switch (*op) {
        case 0: names[key] = toUpper(*hex); break;
        case 1:
            // Replacing or deleting an id that is not stored answers +CME 22; op 0 needs no
            // existing entry.
            if (!names.count(key)) return cme(port, 22);
            names[key] = toUpper(*hex);
            break;
        case 2:
            if (!names.count(key)) return cme(port, 22);
            names.erase(key);
            break;
        }
        return Answer::ok();
    };
}

Answer CardModel::finishUsimWrite(const std::string& port, int index, long length, const std::string& pdu)
{
    // The PDU is trimmed and upper-cased, then its octet count plus 10 must equal the announced
    // length. For example, 16 hex digits match an announced 18.
    const std::string hex = toUpper(trim(pdu));
    if (hex.empty() || !isHex(hex) || static_cast<long>(hex.size() / 2) + 10 != length) return cme(port, 50);
    // Both a length mismatch and a bad field structure answer +CME 50; a good PDU overwrites
    // whatever the index held.
    if (!wellFormedEntry(octetsOf(hex))) return cme(port, 50);
    s_.usimEntries[index] = hex;
    return Answer::ok();
}

}  // namespace cardemu
