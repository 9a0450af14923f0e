// pppd's log lines (as written with "logfd 2") mapped to dial states.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// A line as it may go to a log: the rest of a line that names a password or
// secret is masked with "********", and so are the user and peer names of
// pppd's packet dumps (PAP's user="...", CHAP's name = "...").
std::string MaskPppdLine(std::string_view line);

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
