/*
 * Finds where the program lives and where per-user runtime and configuration files go, and makes
 * private folders for them. The runtime base is XDG_RUNTIME_DIR, then /run/user/<uid>, then /tmp.
 * Each is checked to be a folder owned by the effective user before use. EnsurePrivateFolder
 * creates a folder or narrows it to 0700, and refuses links and other users' folders.
 * IsSafeFileName and EncodeFileName keep names inside these folders to one path component.
 */
#include "SystemPaths.h"

#include "AtText.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kovra::sys {

namespace {

void SetError(std::string* error, const std::string& text)
{
    if (error) *error = text;
}

}  // namespace

std::string ExecutablePath()
{
    char buffer[4096];
    // readlink writes no terminator, so one byte of the buffer is kept back for it.
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (n <= 0) return {};
    buffer[n] = '\0';
    return std::string(buffer, static_cast<size_t>(n));
}

std::string ProgramFolder()
{
    std::string exe = ExecutablePath();
    size_t slash = exe.find_last_of('/');
    if (slash == std::string::npos) return {};
    // An executable directly under the root, such as "/prog", gives "/" rather than an empty
    // string.
    if (slash == 0) return "/";
    return exe.substr(0, slash);
}

std::string ExecutableName()
{
    std::string exe = ExecutablePath();
    size_t slash = exe.find_last_of('/');
    return slash == std::string::npos ? exe : exe.substr(slash + 1);
}

// Joins with exactly one slash at the seam: "a/" with "/b" gives "a/b", and so does "a" with "b".
// An empty side returns the other unchanged.
std::string JoinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty()) return name;
    if (name.empty()) return folder;
    bool folderSlash = folder.back() == '/';
    bool nameSlash = name.front() == '/';
    if (folderSlash && nameSlash) return folder + name.substr(1);
    if (folderSlash || nameSlash) return folder + name;
    return folder + "/" + name;
}

bool EnsurePrivateFolder(const std::string& path, std::string* error)
{
    if (path.empty()) {
        SetError(error, "empty folder name");
        return false;
    }
    // EEXIST is let through so that an existing folder is checked below instead; a link at the
    // name then fails the O_NOFOLLOW open.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        SetError(error, "cannot create " + path + ": " + std::strerror(errno));
        return false;
    }
    // Open without following a link, then check what was opened.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        SetError(error, "cannot open " + path + ": " + std::strerror(errno));
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd, &st) == 0;
    if (!ok) {
        SetError(error, "cannot examine " + path + ": " + std::strerror(errno));
    } else if (!S_ISDIR(st.st_mode)) {
        SetError(error, path + " is not a folder");
        ok = false;
    } else if (st.st_uid != geteuid()) {
        SetError(error, path + " belongs to another user");
        ok = false;
    } else if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
        SetError(error, "cannot make " + path + " private: " + std::strerror(errno));
        ok = false;
    }
    close(fd);
    return ok;
}

namespace {

// An absolute path that is a folder of ours (through a link only when `follow`).
bool IsOwnFolder(const std::string& path, bool follow, mode_t* mode = nullptr)
{
    struct stat st {};
    if (path.empty() || path.front() != '/' || (follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st)) != 0)
        return false;
    if (mode) *mode = st.st_mode;
    return S_ISDIR(st.st_mode) && st.st_uid == geteuid();
}

// $XDG_RUNTIME_DIR when it names a folder of ours; else the folder the login
// manager made for the user's sessions, which their XDG_RUNTIME_DIR names
// (a start without the session's environment: su, sudo -u, cron), when it
// is ours and private; else "".
std::string RuntimeBase()
{
    const char* xdg = std::getenv("XDG_RUNTIME_DIR");
    // The environment's choice may be reached through a link; the /run/user fallback below may
    // not, and it must also carry no group or other bits.
    if (xdg && IsOwnFolder(xdg, true)) return xdg;
    const std::string sessions = "/run/user/" + std::to_string(geteuid());
    mode_t mode = 0;
    if (IsOwnFolder(sessions, false, &mode) && (mode & 077) == 0) return sessions;
    return {};
}

}  // namespace

std::optional<std::string> RuntimeFolder(std::string* error)
{
    const std::string base = RuntimeBase();
    // With no base this falls back to /tmp/kovra-<uid>, which EnsurePrivateFolder refuses if
    // another user made it first.
    const std::string folder = base.empty() ? "/tmp/kovra-" + std::to_string(geteuid()) : JoinPath(base, "kovra");
    if (!EnsurePrivateFolder(folder, error)) return std::nullopt;
    return folder;
}

std::optional<std::string> RuntimeSubfolder(const std::string& name, std::string* error)
{
    // The name is checked before anything is created.
    if (!IsSafeFileName(name)) {
        SetError(error, "bad folder name");
        return std::nullopt;
    }
    auto base = RuntimeFolder(error);
    if (!base) return std::nullopt;
    std::string folder = JoinPath(*base, name);
    if (!EnsurePrivateFolder(folder, error)) return std::nullopt;
    return folder;
}

// XDG_CONFIG_HOME is used only when it is absolute. After it come HOME, then the password entry's
// home, and last /tmp.
std::string ConfigHome()
{
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (home && *home) return JoinPath(home, ".config");
    if (struct passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir) return JoinPath(pw->pw_dir, ".config");
    return "/tmp";
}

// Refuses empty, ".", "..", a slash and control bytes; every other byte, non-ASCII included,
// passes.
bool IsSafeFileName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..") return false;
    for (unsigned char c : name) {
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Percent-encodes every byte except what attext::isAlnum accepts, '-', '_' and a '.' that is not
// first, so the result is one component that never starts with a dot. ".a b" gives "%2Ea%20b", and
// an empty name gives "%00".
std::string EncodeFileName(const std::string& name)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        const bool plain = attext::isAlnum(static_cast<char>(c)) || c == '-' || c == '_' || (c == '.' && i > 0);
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    if (out.empty()) out = "%00";
    return out;
}

}  // namespace kovra::sys
