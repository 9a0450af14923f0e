#include "PppLog.h"

#include "RasStates.h"

#include "AtText.h"

#include <algorithm>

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

// pppd's packet dumps (with "debug") name the peers in quoted strings, written
// as pppd's print_string writes them ('"' and '\' escaped with '\'):
//   sent [PAP AuthReq id=0x1 user="card user" password=<hidden>]
//   rcvd [CHAP Challenge id=0x1 <4f2a...>, name = "UMTS_CHAP_SRVR"]
//   sent [CHAP Response id=0x1 <9b1c...>, name = "card user"]
// Each such string becomes kMask; one that does not end masks the rest.
std::string MaskNames(std::string_view line)
{
    static const std::string_view kNameFields[] = {" user=\"", ", name = \""};
    std::string out;
    std::size_t i = 0;
    for (;;) {
        std::size_t at = std::string_view::npos, len = 0;
        for (std::string_view f : kNameFields) {
            const std::size_t p = line.find(f, i);
            if (p < at) {
                at = p;
                len = f.size();
            }
        }
        if (at == std::string_view::npos) break;
        std::size_t j = at + len;  // after the opening quote
        while (j < line.size() && line[j] != '"') j += line[j] == '\\' ? 2 : 1;
        out.append(line.substr(i, at + len - 1 - i));
        out += kMask;
        i = j < line.size() ? j + 1 : line.size();
    }
    out.append(line.substr(i));
    return out;
}

}  // namespace

std::string MaskPppdLine(std::string_view raw)
{
    const std::string named = MaskNames(raw);
    const std::string_view line = named;
    const std::string lower = attext::toLower(line);
    std::size_t cut = std::string::npos;
    for (const char* word : {"password", "passwd", "secret"}) {
        auto p = lower.find(word);
        if (p != std::string::npos) {
            p += std::char_traits<char>::length(word);
            cut = cut == std::string::npos ? p : std::min(cut, p);
        }
    }
    std::string out(line);
    if (cut != std::string::npos && cut < out.size()) out = out.substr(0, cut) + " " + kMask;
    return out;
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
