// Dial-up entries kept as pppd peers files.
//
// An entry "<name>" is the peers file <peersDir>/<name>, which pppd reads for
// `pppd call <name>`, and the chat script <peersDir>/<name>.chat that dials
// the number. Both are replaced whole (temporary file, then rename), so a
// reader never sees half a file. The peers file holds what Debian's pppd needs
// for a mobile data link ("noauth": the network never authenticates itself;
// the default route, taken over from a network already up); the lines its
// user added (user, mtu, ...) are kept, after the program's, on every rewrite.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ras {

// A usable entry name: not empty, no "/", no control characters, not "." or "..".
bool IsValidEntryName(std::string_view name);

// A number the chat script may dial: digits, "*", "#", "+" and ",", not empty.
bool IsValidDialNumber(std::string_view number);

struct PeersEntry {
    std::string entry;   // also the pppd linkname
    std::string device;  // the tty, e.g. /dev/ttyUSB0
    int baud = 460800;
    std::string number;  // e.g. *98*1#
};

// The chat script's path for an entry.
std::string ChatScriptPath(const std::string& peersDir, const std::string& entry);

// Writes the entry's peers file and chat script, keeping the lines of an
// existing peers file that are not the program's. Each file is decided by
// its name itself: a regular file with no other name keeps its mode (and,
// when root writes, its owner and group); a symbolic link or a file with a
// second name (a hard link) is replaced by a new file of the writer's own,
// and what it led to is neither written nor copied (its lines are not kept).
// A new file is 0644, or 0600 when it holds a password. Refuses (false,
// reason in *error) a bad entry name, an empty device or one with control
// characters, a baud rate that is not positive, and a number with other
// characters than digits, "*", "#", "+" and ",", an existing peers file that
// cannot be read (too large), and a FIFO, device or folder in the place of
// either file (left alone). *warnings, when given, gets what the caller's log
// should say: a link or second name replaced, a peers folder that other users
// can write (written all the same).
bool WritePeersEntry(const std::string& peersDir, const PeersEntry& e, std::string* error,
                     std::vector<std::string>* warnings = nullptr);

// Reads an entry back: nullopt when the name is bad or the peers file is
// missing or unreadable. The number comes from the chat script the connect
// line names; it stays empty when that script cannot be read.
std::optional<PeersEntry> ReadPeersEntry(const std::string& peersDir, const std::string& entry);

// pppd's own options file, read before an entry's.
constexpr const char* kPppdOptionsFile = "/etc/ppp/options";

// The names pppd authenticates with for an entry: every "user" value of its
// options (kPppdOptionsFile, then the entry's peers file) and every "name"
// value (pppd's user when no "user" is given). Each once; empty when none is
// given or nothing is readable.
std::vector<std::string> AuthNames(const std::string& peersDir, const std::string& entry);

}  // namespace ras
