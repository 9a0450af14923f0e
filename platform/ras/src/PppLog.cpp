#include "PppLog.h"

#include "RasStates.h"

#include "AtText.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace ras {
namespace {

std::string_view Body(std::string_view line)
{
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    // "... pppd[1234]: message" (syslog) -> "message"
    auto p = line.find("pppd[");
    if (p != std::string_view::npos) {
        auto q = line.find("]: ", p);
        if (q != std::string_view::npos) line.remove_prefix(q + 3);
    }
    return line;
}

}  // namespace

bool IsValidInterfaceName(std::string_view name)
{
    if (name.empty() || name.size() > 15 || name == "." || name == "..") return false;
    for (unsigned char c : name)
        if (c <= 0x20 || c == 0x7f || c == '/' || c == ':') return false;
    return true;
}

std::optional<PppLogEvent> MapPppdLine(std::string_view line)
{
    std::string_view body = Body(line);
    if (body == "Serial connection established.") return PppLogEvent{kStateDeviceConnected, {}};
    if (body.starts_with("Connect: ")) {
        std::string_view rest = body.substr(9);
        auto sp = rest.find(' ');
        std::string_view ifname = rest.substr(0, sp);
        if (sp == std::string_view::npos || rest.substr(sp, 5) != " <-->" || !IsValidInterfaceName(ifname))
            return std::nullopt;
        return PppLogEvent{kStateAuthenticate, std::string(ifname)};
    }
    if (body == "PAP authentication succeeded" || body == "CHAP authentication succeeded")
        return PppLogEvent{kStateAuthenticated, {}};
    if (body.starts_with("local  IP address ")) return PppLogEvent{kStateConnected, {}};
    return std::nullopt;
}

namespace {

constexpr const char* kMask = "********";

// How pppd 2.4.9 prints the bytes of a name (utils.c).
// print_string, for the quoted strings of its packet dumps: printable ASCII
// as it is, '"' and '\' after a '\'; \n, \r and \t; any other byte as '\'
// and three octal digits.
std::string PrintStringForm(std::string_view name)
{
    std::string out;
    for (unsigned char c : name) {
        if (c >= 0x20 && c <= 0x7e) {
            if (c == '"' || c == '\\') out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += '\\';
            out += static_cast<char>('0' + (c >> 6));
            out += static_cast<char>('0' + ((c >> 3) & 7));
            out += static_cast<char>('0' + (c & 7));
        }
    }
    return out;
}

// "%q", for names in its messages: '"' and '\' after a '\'; a byte below
// 0x20 or from 0x7f to 0x9f as \t, \n, \b, \f or \x and two hex digits; any
// other byte as it is.
std::string QuotedForm(std::string_view name)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : name) {
        if (c == '"' || c == '\\') out += '\\';
        if (c < 0x20 || (c >= 0x7f && c < 0xa0)) {
            out += '\\';
            switch (c) {
            case '\t': out += 't'; break;
            case '\n': out += 'n'; break;
            case '\b': out += 'b'; break;
            case '\f': out += 'f'; break;
            default:
                out += 'x';
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
            }
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// "%v", for a server's message ("Remote message: %v"): a byte from 0x80 as
// "M-" and the byte less 0x80, then a control character but tab as '^' and
// the character with bit 0x40 flipped.
std::string VisibleForm(std::string_view name)
{
    std::string out;
    for (unsigned char c : name) {
        if (c >= 0x80) {
            out += "M-";
            c = static_cast<unsigned char>(c - 0x80);
        }
        if ((c < 0x20 || c == 0x7f) && c != '\t') {
            out += '^';
            out += static_cast<char>(c ^ 0x40);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The bytes of a print_string form (the inverse of PrintStringForm).
std::string FromPrintString(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        const char e = text[i + 1];
        auto octal = [](char d) { return d >= '0' && d <= '7'; };
        if (e == 'n' || e == 'r' || e == 't') {
            out += e == 'n' ? '\n' : e == 'r' ? '\r' : '\t';
            ++i;
        } else if (i + 3 < text.size() && octal(e) && octal(text[i + 2]) && octal(text[i + 3])) {
            out += static_cast<char>(((e - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0'));
            i += 3;
        } else {
            out += e;
            ++i;
        }
    }
    return out;
}

bool IsWordByte(unsigned char c) { return std::isalnum(c) || c == '_' || c >= 0x80; }

std::size_t CharacterCount(std::string_view utf8)
{
    std::size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xc0) != 0x80) ++n;
    return n;
}

bool SameLetters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Every occurrence of form (ASCII letters in either case) becomes kMask; with
// wholeToken only one that no letter, digit, '_' or non-ASCII byte touches.
void MaskOccurrences(std::string& line, std::string_view form, bool wholeToken)
{
    if (form.empty()) return;
    std::size_t i = 0;
    while (i + form.size() <= line.size()) {
        if (!SameLetters(std::string_view(line).substr(i, form.size()), form)) {
            ++i;
            continue;
        }
        const std::size_t end = i + form.size();
        if (wholeToken && ((i > 0 && IsWordByte(static_cast<unsigned char>(line[i - 1]))) ||
                           (end < line.size() && IsWordByte(static_cast<unsigned char>(line[end]))))) {
            ++i;
            continue;
        }
        line.replace(i, form.size(), kMask);
        i += std::char_traits<char>::length(kMask);
    }
}

// The fields of pppd's packet dumps (with "debug") that name a peer, each a
// quoted string as print_string writes it:
//   sent [PAP AuthReq id=0x1 user="card user" password=<hidden>]
//   rcvd [CHAP Challenge id=0x1 <4f2a...>, name = "UMTS_CHAP_SRVR"]
//   sent [CHAP Response id=0x1 <9b1c...>, name = "card user"]
//   sent [EAP Response id=0x1 Identity <Name "card user">]
//   sent [EAP Response id=0x2 MD5-Challenge <Value 9b 1c ...> <Name "card user">]
//   rcvd [EAP Request id=0x2 SRP Challenge-1 <Name "srv"> ...]
// and of its messages, written with "%q" between quotes:
//   EAP: unauthenticated peer name "card user"
//   EAP discarding unwanted Identify "card user"
constexpr std::string_view kQuotedNameFields[] = {
    " user=\"", ", name = \"", " <Name \"", "peer name \"", "unwanted Identify \"",
};

// Where a quoted field's value ends: its closing quote, or the end of a line
// cut short.
std::size_t QuotedEnd(std::string_view line, std::size_t from)
{
    std::size_t j = from;
    while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
    return std::min(j, line.size());
}

// pppd's messages that name a user with "%q", without quotes: the name lies
// between the text before it and the text that ends the line (to the end of
// the line when that is empty). One per line; the first that fits.
struct NamedMessage {
    std::string_view before;
    std::string_view after;
};
constexpr NamedMessage kNamedMessages[] = {
    {"PAP peer authentication succeeded for ", ""},   {"PAP peer authentication failed for ", ""},
    {"Peer ", " failed PAP Session verification"},    {"Peer ", " failed CHAP authentication"},
    {"Peer ", " failed CHAP Session verification"},   {"calling number ", " is not authorized"},
    {"peer from calling number ", " authorized"},     {"EAP: MSCHAPv2 success for peer ", ""},
    {"EAP: MSCHAPv2 failure for peer ", ""},          {"No CHAP secret found for authenticating us to ", ""},
    {"No CHAP secret found for authenticating ", ""}, {"EAP: no MD5 secret for auth of ", ""},
    {"EAP: no MD5 secret for auth to ", ""},          {"EAP: no CHAP secret for auth to ", ""},
};

std::string MaskNameFields(std::string_view line)
{
    std::string out;
    std::size_t i = 0;
    for (;;) {
        std::size_t at = std::string_view::npos, len = 0;
        for (std::string_view f : kQuotedNameFields) {
            const std::size_t p = line.find(f, i);
            if (p < at) {
                at = p;
                len = f.size();
            }
        }
        if (at == std::string_view::npos) break;
        const std::size_t j = QuotedEnd(line, at + len);  // after the opening quote
        out.append(line.substr(i, at + len - 1 - i));
        out += kMask;
        i = j < line.size() ? j + 1 : line.size();
    }
    out.append(line.substr(i));
    // A name field that pppd wrote without quotes: up to its '>'.
    for (std::size_t p = out.find(" <Name "); p != std::string::npos; p = out.find(" <Name ", p + 1)) {
        const std::size_t from = p + 7;
        if (out.compare(from, std::char_traits<char>::length(kMask), kMask) == 0) continue;
        const std::size_t close = out.find('>', from);
        out.replace(from, (close == std::string::npos ? out.size() : close) - from, kMask);
    }
    for (const NamedMessage& m : kNamedMessages) {
        const std::size_t p = out.find(m.before);
        if (p == std::string::npos) continue;
        const std::size_t from = p + m.before.size();
        std::size_t to = out.size();
        if (!m.after.empty()) {
            if (out.size() < from + m.after.size() ||
                out.compare(out.size() - m.after.size(), m.after.size(), m.after) != 0)
                continue;
            to = out.size() - m.after.size();
        }
        if (to <= from) continue;
        out.replace(from, to - from, kMask);
        break;
    }
    return out;
}

}  // namespace

std::vector<std::string> SentAuthNames(std::string_view line)
{
    std::vector<std::string> names;
    const std::string_view body = Body(line);
    if (!body.starts_with("sent [")) return names;
    for (std::string_view f :
         {std::string_view(" user=\""), std::string_view(", name = \""), std::string_view(" <Name \"")}) {
        for (std::size_t p = body.find(f); p != std::string_view::npos; p = body.find(f, p + 1)) {
            const std::size_t from = p + f.size();
            const std::size_t end = QuotedEnd(body, from);
            if (end >= body.size()) continue;  // cut short: not the whole name
            std::string name = FromPrintString(body.substr(from, end - from));
            if (!name.empty()) names.push_back(std::move(name));
        }
    }
    return names;
}

std::string MaskPppdLine(std::string_view raw, const std::vector<std::string>& names)
{
    std::string line = MaskNameFields(raw);
    // Each printed form of each name; longer first, so that a name inside
    // another goes with it. A name of one or two characters would take letters
    // out of every word: it is masked only where it stands alone.
    std::vector<std::pair<std::string, bool>> forms;  // (form, whole token only)
    for (const std::string& name : names) {
        if (name.empty()) continue;
        const bool wholeToken = CharacterCount(name) < 3;
        for (std::string f : {name, PrintStringForm(name), QuotedForm(name), VisibleForm(name)})
            forms.emplace_back(std::move(f), wholeToken);
    }
    std::sort(forms.begin(), forms.end());
    forms.erase(
        std::unique(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
        forms.end());
    std::stable_sort(forms.begin(), forms.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    for (const auto& [form, wholeToken] : forms) MaskOccurrences(line, form, wholeToken);
    const std::string lower = attext::toLower(line);
    std::size_t cut = std::string::npos;
    for (const char* word : {"password", "passwd", "secret"}) {
        auto p = lower.find(word);
        if (p != std::string::npos) {
            p += std::char_traits<char>::length(word);
            cut = cut == std::string::npos ? p : std::min(cut, p);
        }
    }
    if (cut != std::string::npos && cut < line.size()) line = line.substr(0, cut) + " " + kMask;
    return line;
}

bool IsExplanationLine(std::string_view line)
{
    std::string body = WithoutPppdPrefix(line);
    if (body.empty() || MapPppdLine(line)) return false;
    static const char* const kRoutine[] = {
        "Using interface ",
        "local  IP address",
        "remote IP address",
        "primary   DNS address",
        "secondary DNS address",
        "local  LL address",
        "remote LL address",
        "Connect time ",
        "Sent ",
        "Connection terminated",
        "Terminating on signal",
        "Script ",
        "Child process ",
        "Connect: ",
        "pppd 2.",
        "Could not determine remote IP address",
        "not replacing ",
        "Removed default route",
        "Restored default route",
        // With "debug": the packet dumps and the channel, on every dial.
        "sent [",
        "rcvd [",
        "using channel ",
    };
    for (const char* r : kRoutine)
        if (body.starts_with(r)) return false;
    return true;
}

std::string WithoutPppdPrefix(std::string_view line)
{
    // pppd names itself as it was started: "pppd: ", "/usr/sbin/pppd: ".
    std::string_view body = Body(line);
    auto colon = body.find(": ");
    if (colon != std::string_view::npos) {
        std::string_view program = body.substr(0, colon);
        if (program.find(' ') == std::string_view::npos && program.size() >= 4 &&
            program.substr(program.size() - 4) == "pppd")
            body.remove_prefix(colon + 2);
    }
    return std::string(body);
}

std::string PppdLogText(std::string_view line) { return "pppd: " + WithoutPppdPrefix(line); }

std::string PppdExitText(int status)
{
    switch (status) {
    case 0: return "pppd ended";
    case 1: return "fatal error in pppd";
    case 2: return "error in pppd's options";
    case 3: return "pppd is not setuid-root and the user is not root";
    case 4: return "the kernel does not support PPP";
    case 5: return "pppd ended on a signal";
    case 6: return "the serial port could not be locked";
    case 7: return "the serial port could not be opened";
    case 8: return "the connect script failed";
    case 9: return "the pty command could not be run";
    case 10: return "the PPP negotiation failed";
    case 11: return "the peer failed to authenticate itself";
    case 12: return "the link was idle too long";
    case 13: return "the connect time limit was reached";
    case 14: return "callback negotiated";
    case 15: return "the peer did not answer echo requests";
    case 16: return "the modem hung up";
    case 17: return "loopback detected";
    case 18: return "the init script failed";
    case 19: return "authentication to the peer failed";
    default: return "pppd failed with status " + std::to_string(status);
    }
}

std::optional<PppLinkFigures> ParseLinkFigures(std::string_view line)
{
    std::string_view body = Body(line);
    auto number = [&](std::string_view prefix, std::uint64_t& out) {
        if (!body.starts_with(prefix)) return false;
        body.remove_prefix(prefix.size());
        std::size_t n = 0;
        out = 0;
        for (; n < body.size() && body[n] >= '0' && body[n] <= '9'; ++n) {
            if (n >= 20 || out > (UINT64_MAX - static_cast<unsigned>(body[n] - '0')) / 10) return false;
            out = out * 10 + static_cast<unsigned>(body[n] - '0');
        }
        body.remove_prefix(n);
        return n > 0;
    };
    PppLinkFigures f;
    if (!number("Sent ", f.sent) || !number(" bytes, received ", f.received) || body != " bytes.") return std::nullopt;
    return f;
}

bool IsLinkEndLine(std::string_view line)
{
    const std::string_view body = Body(line);
    return body == "Connection terminated." || body == "Link terminated.";
}

}  // namespace ras
