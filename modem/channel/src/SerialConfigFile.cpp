/*
 * Reads and writes the serial.cfg file. Behind one mutex it keeps a process-wide folder override
 * and an in-memory copy of the last generated text, tied to its path. readSerialConfigFile accepts
 * only a small regular file that is not a link, is owned by the effective user and is not writable
 * by others. writeSerialConfigFile replaces the file through a temporary file in the same folder
 * followed by rename. isLoopbackSimHost decides whether a simulator host counts as local.
 */
#include "SerialConfigFile.h"

#include "ProgramFolder.h"
#include "SerialConfig.h"
#include "SmallFile.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

// Guards g_currentPath, g_current and g_folder.
std::mutex g_currentMutex;
std::string g_currentPath;
// Valid only for g_currentPath; empty until set or after clearCurrentSerialConfigText.
std::optional<std::string> g_current;
std::string g_folder;

std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace

void setSerialConfigFolder(const std::string& folder)
{
    std::lock_guard lock(g_currentMutex);
    g_folder = folder;
}

// An override set by setSerialConfigFolder wins. The lock is released before programFolder is
// called.
std::string serialConfigFolder()
{
    {
        std::lock_guard lock(g_currentMutex);
        if (!g_folder.empty()) return g_folder;
    }
    return tessaly::programFolder();
}

std::string defaultSerialConfigPath() { return serialConfigFolder() + "/" + kSerialConfigFileName; }

bool readSerialConfigFile(const std::string& path, std::string& text, std::string& error)
{
    struct stat st {};
    kovra::sys::ReadOptions options;
    options.followLinks = false;
    options.info = &st;
    std::string bytes;
    const kovra::sys::FileRead read = kovra::sys::ReadSmallFile(path, kMaxSerialConfigSize, &bytes, options);
    // errno is saved at once so the string building below cannot change it before errnoText reads
    // it.
    const int readError = errno;
    switch (read) {
    case kovra::sys::FileRead::Ok: break;
    case kovra::sys::FileRead::Link: error = "serial.cfg " + path + " is a link: refused"; return false;
    case kovra::sys::FileRead::NotRegular:
        error = "serial.cfg " + path + " is not a regular file: refused";
        return false;
    case kovra::sys::FileRead::TooLarge:
        error = "serial.cfg " + path + " is larger than " + std::to_string(kMaxSerialConfigSize) + " bytes: refused";
        return false;
    case kovra::sys::FileRead::Missing:
    case kovra::sys::FileRead::Failed:
        errno = readError;
        error = errnoText(("serial.cfg " + path).c_str());
        return false;
    }
    // A file owned by anyone but the effective user is refused even when it is readable.
    if (st.st_uid != ::geteuid()) {
        error = "serial.cfg " + path + " belongs to another user: refused";
        return false;
    }
    if (kovra::sys::WritableByOthers(st)) {
        error = "serial.cfg " + path + " can be written by other users: refused";
        return false;
    }
    text = std::move(bytes);
    return true;
}

// Writes text to a fresh temporary file, sets mode 0644, syncs and closes it, then renames it over
// path, so a reader sees either the old content or the new content whole. Any failure removes the
// temporary file and leaves a message in error.
bool writeSerialConfigFile(const std::string& path, const std::string& text, std::string& error)
{
    // A FIFO, a device or a folder in the place of serial.cfg is left alone.
    struct stat existing {};
    // A missing path and an existing regular file or link pass this check.
    if (::lstat(path.c_str(), &existing) == 0 && !S_ISREG(existing.st_mode) && !S_ISLNK(existing.st_mode)) {
        error = "serial.cfg: " + path + " is not a regular file; left alone";
        return false;
    }
    const std::size_t slash = path.rfind('/');
    // Folder of the path: /x gives /, x gives ., and a/b gives a.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    std::string temp = folder + "/.serial.cfg.XXXXXX";
    // mkostemp fills in the XXXXXX in place, so temp then holds the real name used for rename and
    // unlink.
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        error = errnoText(("serial.cfg: no temporary file in " + folder).c_str());
        return false;
    }
    bool ok = ::fchmod(fd, 0644) == 0;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // Interrupted writes are retried; a zero-byte write counts as failure so the loop cannot
        // spin.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The data reaches the disk before the rename makes it visible under the real name.
    if (ok) ok = ::fsync(fd) == 0;
    if (!ok) error = errnoText("serial.cfg: writing the temporary file");
    // A close error is reported only when nothing failed earlier, so the first error message is
    // kept.
    if (::close(fd) != 0 && ok) {
        error = errnoText("serial.cfg: closing the temporary file");
        ok = false;
    }
    // rename() replaces whatever has the name (also a link) and follows nothing.
    if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
        error = errnoText(("serial.cfg: renaming into " + path).c_str());
        ok = false;
    }
    if (!ok) ::unlink(temp.c_str());
    return ok;
}

void setCurrentSerialConfigText(const std::string& path, const std::string& text)
{
    std::lock_guard lock(g_currentMutex);
    g_currentPath = path;
    g_current = text;
}

// The stored text is returned only for the same path string; another path or a cleared copy gives
// nullopt.
std::optional<std::string> currentSerialConfigText(const std::string& path)
{
    std::lock_guard lock(g_currentMutex);
    if (g_currentPath != path) return std::nullopt;
    return g_current;
}

// The path is kept; only the text is dropped.
void clearCurrentSerialConfigText()
{
    std::lock_guard lock(g_currentMutex);
    g_current.reset();
}

bool isLoopbackSimHost(std::string_view host)
{
    if (host == "localhost") return true;
    std::string h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6) || (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127);
    return false;
}
