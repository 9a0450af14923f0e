// pppd's log lines (as written with "logfd 2") mapped to dial states.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ras {

struct PppLogEvent {
    unsigned state = 0;     // one of RasStates.h
    std::string interface;  // for the "Connect: pppN <--> ..." line
};

// The state a line reports, or nullopt for every other line:
//   "Serial connection established."       -> device connected (3)
//   "Connect: pppN <--> /dev/..."          -> authenticate (5), interface pppN
//   "PAP authentication succeeded",
//   "CHAP authentication succeeded"        -> authenticated (14)
//   "local  IP address a.b.c.d"            -> connected (0x2000)
// Leading time stamps or "pppd[pid]: " prefixes (syslog style) are skipped.
std::optional<PppLogEvent> MapPppdLine(std::string_view line);

// An interface name as the kernel allows it: 1 to 15 characters, no "/",
// no white space or control characters, not "." or "..".
bool IsValidInterfaceName(std::string_view name);

// The English meaning of pppd's exit status (man pppd, EXIT STATUS).
std::string PppdExitText(int status);

// A line as it may go to a log. Masked with "********":
// - the rest of a line that names a password or secret;
// - the names in pppd's packet dumps (with "debug"): PAP's user="...", CHAP's
//   name = "...", EAP's <Name "..."> (identity, MD5-Challenge, SRP), and the
//   names pppd's messages give a peer ("PAP peer authentication succeeded for
//   ...", "Peer ... failed CHAP authentication", "peer from calling number ...
//   authorized", "EAP: unauthenticated peer name "..."", ...);
// - every occurrence of each of names (the user names the link authenticates
//   with), also inside a server's message ("Remote message: Welcome ...",
//   "CHAP authentication succeeded: ...", [PAP AuthAck id=0x1 "..."]), as it
//   is and in each form pppd 2.4.9 prints bytes in: print_string's escapes in
//   packet dumps (\" \\ \n \r \t, octal \ooo), "%q" in messages (\" \\ \t
//   \n \b \f, \xhh) and "%v" ("M-" and "^" for a server's message). ASCII
//   letters match in either case. A name of one or two characters is masked
//   only as a whole token (no letter, digit, '_' or non-ASCII byte beside it).
std::string MaskPppdLine(std::string_view line, const std::vector<std::string>& names = {});

// The names a line of pppd's shows this side authenticating with: the user of
// a PAP request, the name of a CHAP response, the name of an EAP response
// (identity, MD5-Challenge), as sent (a line that starts "sent [", with
// "debug"), unescaped. A value cut short is not taken.
std::vector<std::string> SentAuthNames(std::string_view line);

// True for a line of pppd's that tells what went wrong: not a progress line
// (MapPppdLine), nor one of the lines pppd prints on every dial or every end
// (interface, addresses, connect time and byte counts, "Connection
// terminated.", the signal it was ended with, the connect script's end).
bool IsExplanationLine(std::string_view line);

// The line without the "pppd: " that pppd puts before its complaints about
// options (printed while it starts).
std::string WithoutPppdPrefix(std::string_view line);

// A (masked) line of pppd's as the dial log shows it: "pppd: " before it, once
// (pppd's complaints about options already name it).
std::string PppdLogText(std::string_view line);

// pppd's account of a link at its end, "Sent N bytes, received M bytes.":
// the bytes since IPCP came up (pppd counts from there), 32 bits wide in
// pppd 2.4 (it wraps), 64 in later ones.
struct PppLinkFigures {
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
};
std::optional<PppLinkFigures> ParseLinkFigures(std::string_view line);

// "Connection terminated." (or "Link terminated." of a multilink member):
// the link has ended and pppd has removed its pid file; it waits for its
// scripts (ip-down) and then exits.
bool IsLinkEndLine(std::string_view line);

}  // namespace ras
