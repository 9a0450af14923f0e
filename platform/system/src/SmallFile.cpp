/*
 * Reads a whole small regular file into memory and reports the outcome as a FileRead code, with
 * errno set to match. Links are refused unless asked for, and so are FIFOs, devices and files past
 * a byte limit. The kind of file is checked with stat before opening and again with fstat on the
 * opened descriptor. The optional overload turns any failure into nothing, FileReadText names each
 * outcome, and WritableByOthers judges a stat result.
 */
#include "SmallFile.h"

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>

namespace kovra::sys {

namespace {

// errno is set here so callers can still print a system error next to the code.
FileRead Refuse(FileRead result, int error)
{
    errno = error;
    return result;
}

// A missing name or a path part that is no folder counts as Missing; ELOOP, which O_NOFOLLOW gives
// for a link, counts as Link.
FileRead FromOpenError(int error)
{
    switch (error) {
    case ENOENT:
    case ENOTDIR: return Refuse(FileRead::Missing, error);
    case ELOOP: return Refuse(FileRead::Link, error);
    default: return Refuse(FileRead::Failed, error);
    }
}

}  // namespace

FileRead ReadSmallFile(const std::string& path, std::size_t maxBytes, std::string* bytes, const ReadOptions& options)
{
    bytes->clear();
    // What is not a regular file from the start is not opened at all.
    struct stat before {};
    const int looked = options.followLinks ? ::stat(path.c_str(), &before) : ::lstat(path.c_str(), &before);
    if (looked != 0) return FromOpenError(errno);
    // This can only be reached through lstat, that is, when links are not followed.
    if (S_ISLNK(before.st_mode)) return Refuse(FileRead::Link, ELOOP);
    if (!S_ISREG(before.st_mode)) {
        if (options.info) *options.info = before;
        return Refuse(FileRead::NotRegular, EINVAL);
    }
    // Swapped since: the kind is looked at again on what was opened, which
    // a FIFO or a device cannot hold up.
    const int fd =
        ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (options.followLinks ? 0 : O_NOFOLLOW));
    // An ELOOP here means a link took the name's place after lstat looked at it.
    if (fd < 0) return FromOpenError(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int e = errno;
        ::close(fd);
        return Refuse(FileRead::Failed, e);
    }
    if (options.info) *options.info = st;
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Refuse(FileRead::NotRegular, EINVAL);
    }
    // sysfs gives every attribute the size of a page and /proc gives 0: the
    // size is what is read, not what fstat says.
    std::string data;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int e = errno;
            ::close(fd);
            return Refuse(FileRead::Failed, e);
        }
        if (n == 0) break;
        // This never wraps below zero, because appends are capped at room and so data never grows
        // past maxBytes.
        const std::size_t room = maxBytes - data.size();
        // With firstBytes an overlong file is cut rather than refused: with maxBytes 10 and a
        // first read of 12, 10 bytes are kept and the loop stops. Without firstBytes, maxBytes 0
        // accepts only an empty file.
        if (static_cast<std::size_t>(n) > room && !options.firstBytes) {
            ::close(fd);
            return Refuse(FileRead::TooLarge, EFBIG);
        }
        data.append(buffer, std::min(static_cast<std::size_t>(n), room));
        if (data.size() == maxBytes && options.firstBytes) break;
    }
    ::close(fd);
    *bytes = std::move(data);
    return FileRead::Ok;
}

// Every outcome other than Ok becomes nullopt, and the default options are used.
std::optional<std::string> ReadSmallFile(const std::string& path, std::size_t maxBytes)
{
    std::string bytes;
    if (ReadSmallFile(path, maxBytes, &bytes) != FileRead::Ok) return std::nullopt;
    return bytes;
}

const char* FileReadText(FileRead result)
{
    switch (result) {
    case FileRead::Ok: return "read";
    case FileRead::Missing: return "missing";
    case FileRead::NotRegular: return "not a regular file";
    case FileRead::Link: return "a symbolic link";
    case FileRead::TooLarge: return "too large";
    case FileRead::Failed: break;
    }
    return "unreadable";
}

// A group-writable file counts as writable by others when its group is not the caller's effective
// group. It also counts when that group lists any member by name. A group that getgrgid cannot
// find counts as not.
bool WritableByOthers(const struct stat& st)
{
    if (st.st_mode & S_IWOTH) return true;
    if (!(st.st_mode & S_IWGRP)) return false;
    if (st.st_gid != ::getegid()) return true;
    const group* g = ::getgrgid(st.st_gid);
    return g && g->gr_mem && g->gr_mem[0];
}

}  // namespace kovra::sys
