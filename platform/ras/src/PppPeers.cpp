#include "PppPeers.h"

#include "AtText.h"
#include "SmallFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

namespace ras {
namespace {

constexpr const char* kChatProgram = "/usr/sbin/chat";
constexpr std::size_t kMaxFileSize = 64 * 1024;

bool HasControl(std::string_view s)
{
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

// A word for a pppd options file: double-quoted, with '\' and '"' escaped.
std::string PppQuote(std::string_view s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// A word for /bin/sh (pppd runs the connect line through the shell).
std::string ShellQuote(std::string_view s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    out += '\'';
    return out;
}

// Splits a pppd options file into words, as pppd reads them: '#' at the start
// of a word begins a comment, quotes group, backslash escapes one character.
std::vector<std::string> PppWords(const std::string& text)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        while (i < n && attext::isSpace(text[i])) ++i;
        if (i >= n) break;
        if (text[i] == '#') {
            while (i < n && text[i] != '\n') ++i;
            continue;
        }
        std::string w;
        char quote = 0;
        while (i < n) {
            char c = text[i];
            if (quote) {
                if (c == quote) {
                    quote = 0;
                    ++i;
                    continue;
                }
                if (c == '\\' && quote == '"' && i + 1 < n) {
                    w += text[i + 1];
                    i += 2;
                    continue;
                }
                w += c;
                ++i;
                continue;
            }
            if (attext::isSpace(c)) break;
            if (c == '"' || c == '\'') {
                quote = c;
                ++i;
                continue;
            }
            if (c == '\\' && i + 1 < n) {
                w += text[i + 1];
                i += 2;
                continue;
            }
            w += c;
            ++i;
        }
        words.push_back(std::move(w));
    }
    return words;
}

// Splits a shell command line into words (single and double quotes, backslash).
std::vector<std::string> ShellWords(const std::string& text)
{
    std::vector<std::string> words;
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        while (i < n && attext::isSpace(text[i])) ++i;
        if (i >= n) break;
        std::string w;
        while (i < n && !attext::isSpace(text[i])) {
            char c = text[i];
            if (c == '\'') {
                ++i;
                while (i < n && text[i] != '\'') w += text[i++];
                ++i;
            } else if (c == '"') {
                ++i;
                while (i < n && text[i] != '"') {
                    if (text[i] == '\\' && i + 1 < n) ++i;
                    w += text[i++];
                }
                ++i;
            } else if (c == '\\' && i + 1 < n) {
                w += text[i + 1];
                i += 2;
            } else {
                w += c;
                ++i;
            }
        }
        words.push_back(std::move(w));
    }
    return words;
}

// A regular file of bounded size; a FIFO or device in its place is refused
// without blocking.
std::optional<std::string> ReadEntryFile(const std::string& path)
{
    return kovra::sys::ReadSmallFile(path, kMaxFileSize);
}

void Warn(std::vector<std::string>* warnings, std::string text)
{
    if (warnings) warnings->push_back(std::move(text));
}

// Replaces the file whole: a temporary file, then a rename over the name,
// so nothing is ever written, chmod-ed or chown-ed through what is there.
// The name itself decides (lstat): a regular file with no other name keeps
// its mode and, when root writes it, its owner and group; a symbolic link,
// or a file that has another name as well (a hard link), is replaced by a new
// file of the writer's own with newMode, and the file it led to stays as it
// was; a FIFO, a device or a folder there is left alone (refused). The
// temporary file has its final mode before anything is written to it.
bool WriteWhole(const std::string& path, const std::string& data, mode_t newMode, std::string* error,
                std::vector<std::string>* warnings)
{
    struct stat old {};
    bool keep = false;
    if (::lstat(path.c_str(), &old) == 0) {
        if (S_ISREG(old.st_mode) && old.st_nlink == 1) {
            keep = true;
        } else if (S_ISLNK(old.st_mode)) {
            Warn(warnings,
                 path + " is a symbolic link: replaced by a file of its own; what it led to is left as it was");
        } else if (S_ISREG(old.st_mode)) {
            Warn(warnings, path +
                               " has another name as well (a hard link): replaced by a file of its own; the other "
                               "name is left as it was");
        } else {
            if (error) *error = path + " is not a regular file: left alone";
            return false;
        }
    } else if (errno != ENOENT) {
        if (error) *error = "cannot look at " + path + ": " + std::strerror(errno);
        return false;
    }
    std::string tmp = path + ".tmpXXXXXX";
    std::vector<char> name(tmp.begin(), tmp.end());
    name.push_back('\0');
    int fd = mkstemp(name.data());  // 0600
    if (fd < 0) {
        if (error) *error = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    if (keep) {
        // Only root can give the file its owner back; the mode is kept in any case.
        if (::geteuid() == 0) {
            const int owned = ::fchown(fd, old.st_uid, old.st_gid);
            (void)owned;
        }
        ::fchmod(fd, old.st_mode & 0777);
    } else {
        ::fchmod(fd, newMode);
    }
    std::size_t off = 0;
    bool ok = true;
    while (off < data.size()) {
        ssize_t w = ::write(fd, data.data() + off, data.size() - off);
        if (w < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        off += static_cast<std::size_t>(w);
    }
    if (ok && ::fsync(fd) != 0) ok = false;
    int err = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && std::rename(name.data(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        ::unlink(name.data());
        if (error) *error = "cannot write " + path + ": " + std::strerror(err);
    }
    return ok;
}

// A chat script without its comment lines.
std::string WithoutComments(const std::string& script)
{
    std::istringstream in(script);
    std::string line, out;
    while (std::getline(in, line)) {
        std::size_t p = line.find_first_not_of(" \t");
        if (p != std::string::npos && line[p] == '#') continue;
        out += line;
        out += '\n';
    }
    return out;
}

// The number an ATD command in a chat script (or inline chat arguments) dials.
std::string NumberFromChatWords(const std::vector<std::string>& words)
{
    for (const std::string& w : words) {
        if (w.size() < 3) continue;
        if ((w[0] != 'A' && w[0] != 'a') || (w[1] != 'T' && w[1] != 't') || (w[2] != 'D' && w[2] != 'd')) continue;
        std::string n = w.substr(3);
        if (!n.empty() && (n[0] == 'T' || n[0] == 't' || n[0] == 'P' || n[0] == 'p')) n.erase(0, 1);
        if (IsValidDialNumber(n)) return n;
    }
    return {};
}

constexpr const char* kHeader = "# Dial-up entry; the chat script beside it dials the number.";
constexpr const char* kUserMark = "# Options added below this line are kept when the entry is written again.";

// The option words of the lines the program writes; every other line of the
// file is the user's.
bool IsOwnedOption(const std::string& word)
{
    static const char* const kOwned[] = {"linkname",    "connect",      "noauth",
                                         "crtscts",     "lock",         "modem",
                                         "noipdefault", "defaultroute", "replacedefaultroute",
                                         "usepeerdns"};
    for (const char* o : kOwned)
        if (word == o) return true;
    // The tty and its speed.
    return (!word.empty() && word[0] == '/') ||
           (!word.empty() && word.size() <= 9 && word.find_first_not_of("0123456789") == std::string::npos);
}

// A peers file that holds a password (pppd's "password" option).
bool HoldsPassword(const std::string& text)
{
    for (const std::string& w : PppWords(text))
        if (w == "password") return true;
    return false;
}

// The lines of an existing peers file that the user added, in their order.
std::string UserLines(const std::string& text)
{
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos || line == kHeader || line == kUserMark) continue;
        const auto words = PppWords(line);
        if (!words.empty() && IsOwnedOption(words[0])) continue;
        out += line;
        out += '\n';
    }
    return out;
}

}  // namespace

bool IsValidEntryName(std::string_view name)
{
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find('/') != std::string_view::npos) return false;
    return !HasControl(name);
}

bool IsValidDialNumber(std::string_view number)
{
    if (number.empty()) return false;
    for (char c : number) {
        bool ok = (c >= '0' && c <= '9') || c == '*' || c == '#' || c == '+' || c == ',';
        if (!ok) return false;
    }
    return true;
}

std::string ChatScriptPath(const std::string& peersDir, const std::string& entry)
{
    return peersDir + "/" + entry + ".chat";
}

bool WritePeersEntry(const std::string& peersDir, const PeersEntry& e, std::string* error,
                     std::vector<std::string>* warnings)
{
    auto fail = [error](std::string why) {
        if (error) *error = std::move(why);
        return false;
    };
    if (!IsValidEntryName(e.entry)) return fail("invalid dial-up entry name");
    if (e.device.empty() || HasControl(e.device)) return fail("invalid device for dial-up entry " + e.entry);
    if (e.baud <= 0) return fail("invalid baud rate for dial-up entry " + e.entry);
    if (!IsValidDialNumber(e.number)) return fail("invalid number for dial-up entry " + e.entry);

    const std::string chatPath = ChatScriptPath(peersDir, e.entry);
    std::ostringstream chat;
    chat << "# Dials " << e.number << " for the dial-up entry.\n"
         << "ABORT BUSY\n"
         << "ABORT 'NO CARRIER'\n"
         << "ABORT 'NO DIALTONE'\n"
         << "ABORT 'NO ANSWER'\n"
         << "ABORT ERROR\n"
         << "TIMEOUT 60\n"
         << "'' AT\n"
         << "OK ATD" << e.number << "\n"
         << "CONNECT ''\n";

    // Others may put a file or a link at the entry's names there: what they
    // put is replaced (below), but the folder is theirs to change as well.
    struct stat folder {};
    if (::stat(peersDir.c_str(), &folder) == 0 &&
        (kovra::sys::WritableByOthers(folder) || (folder.st_uid != 0 && folder.st_uid != ::geteuid())))
        Warn(warnings, "the peers folder " + peersDir + " can be written by other users");

    // A peers file written before keeps the lines its user added. Only the
    // entry's own file gives them: what a link or a second name leads to may
    // be any file the writer can read, and is not copied into the new file.
    const std::string peersPath = peersDir + "/" + e.entry;
    std::string userLines;
    std::string old;
    struct stat oldInfo {};
    kovra::sys::ReadOptions own;
    own.followLinks = false;
    own.info = &oldInfo;
    const kovra::sys::FileRead read = kovra::sys::ReadSmallFile(peersPath, kMaxFileSize, &old, own);
    if (read == kovra::sys::FileRead::Ok && oldInfo.st_nlink == 1)
        userLines = UserLines(old);
    else if (read != kovra::sys::FileRead::Ok && read != kovra::sys::FileRead::Missing &&
             read != kovra::sys::FileRead::Link)
        return fail("cannot read " + peersPath + " to keep its own lines: " + kovra::sys::FileReadText(read) +
                    (read == kovra::sys::FileRead::NotRegular ? "; left alone" : ""));

    // noauth: the network never authenticates itself to the host (Debian's
    // /etc/ppp/options asks for it with "auth"). replacedefaultroute: the link
    // takes the default route from a network already up (pppd gives it back
    // when the link ends).
    std::ostringstream peers;
    peers << kHeader << "\n"
          << "linkname " << PppQuote(e.entry) << "\n"
          << PppQuote(e.device) << "\n"
          << e.baud << "\n"
          << "connect " << PppQuote(std::string(kChatProgram) + " -v -f " + ShellQuote(chatPath)) << "\n"
          << "noauth\n"
          << "crtscts\n"
          << "lock\n"
          << "modem\n"
          << "noipdefault\n"
          << "defaultroute\n"
          << "replacedefaultroute\n"
          << "usepeerdns\n"
          << kUserMark << "\n"
          << userLines;

    if (!WriteWhole(chatPath, chat.str(), 0644, error, warnings)) return false;
    // A new file with a secret is for root's (and pppd's) eyes only, as
    // pppd's own secrets files are.
    return WriteWhole(peersPath, peers.str(), HoldsPassword(peers.str()) ? 0600 : 0644, error, warnings);
}

std::optional<PeersEntry> ReadPeersEntry(const std::string& peersDir, const std::string& entry)
{
    if (!IsValidEntryName(entry)) return std::nullopt;
    auto text = ReadEntryFile(peersDir + "/" + entry);
    if (!text) return std::nullopt;
    PeersEntry e;
    e.entry = entry;
    e.baud = 0;
    std::string connect;
    const auto words = PppWords(*text);
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "linkname" && i + 1 < words.size()) {
            ++i;
        } else if (w == "connect" && i + 1 < words.size()) {
            connect = words[++i];
        } else if (!w.empty() && w[0] == '/' && e.device.empty()) {
            e.device = w;
        } else if (!w.empty() && w.find_first_not_of("0123456789") == std::string::npos && e.baud == 0 &&
                   w.size() <= 9) {
            e.baud = std::stoi(w);
        } else if (i + 1 < words.size() &&
                   (w == "user" || w == "password" || w == "file" || w == "init" || w == "disconnect" ||
                    w == "ipparam" || w == "remotename" || w == "name" || w == "mtu" || w == "mru" ||
                    w == "lcp-echo-interval" || w == "lcp-echo-failure" || w == "holdoff" || w == "maxfail" ||
                    w == "idle" || w == "connect-delay")) {
            ++i;  // an option's argument is no device or rate
        }
    }
    if (e.baud == 0) e.baud = PeersEntry{}.baud;
    if (!connect.empty()) {
        const auto args = ShellWords(connect);
        bool fromFile = false;
        for (std::size_t i = 0; i + 1 < args.size(); ++i) {
            if (args[i] == "-f") {
                fromFile = true;
                if (auto script = ReadEntryFile(args[i + 1]))
                    e.number = NumberFromChatWords(ShellWords(WithoutComments(*script)));
                break;
            }
        }
        if (!fromFile) e.number = NumberFromChatWords(args);
    }
    return e;
}

std::vector<std::string> AuthNames(const std::string& peersDir, const std::string& entry)
{
    std::vector<std::string> names;
    // pppd reads its own options first, then the entry's file.
    std::vector<std::string> files = {kPppdOptionsFile};
    if (IsValidEntryName(entry)) files.push_back(peersDir + "/" + entry);
    for (const std::string& path : files) {
        const auto text = ReadEntryFile(path);
        if (!text) continue;
        const auto words = PppWords(*text);
        for (std::size_t i = 0; i + 1 < words.size(); ++i) {
            if (words[i] != "user" && words[i] != "name") continue;
            if (!words[i + 1].empty()) names.push_back(words[i + 1]);
            ++i;
        }
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace ras
