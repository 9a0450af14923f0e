#include "FileModes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace kovra::sys {

namespace {

int OpenRetrying(const char* path, int flags, mode_t mode)
{
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

int OpenFileWithMode(const char* path, int flags, mode_t mode, bool* created)
{
    if (created) *created = false;
    if (!path || !*path) {
        errno = ENOENT;
        return -1;
    }
    mode &= 07777;
    // An existing file is emptied only once it has passed the checks below.
    const int base = (flags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY;
    // Two rounds at most: the second after a name shared with another link (or
    // one that went between the two opens) was taken away.
    for (int round = 0; round < 2; ++round) {
        int fd = OpenRetrying(path, base | O_CREAT | O_EXCL, mode);
        if (fd >= 0) {
            // The umask took its bits from mode.
            if (::fchmod(fd, mode) != 0) {
                const int e = errno;
                ::close(fd);
                ::unlink(path);
                errno = e;
                return -1;
            }
            if (created) *created = true;
            return fd;
        }
        if (errno != EEXIST || (flags & O_EXCL)) return -1;
        // A FIFO is opened without waiting for a reader, then refused.
        fd = OpenRetrying(path, base | O_NONBLOCK, 0);
        if (fd < 0) {
            if (errno == ENOENT) continue;
            return -1;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd);
            errno = EINVAL;
            return -1;
        }
        if (st.st_nlink > 1) {
            ::close(fd);
            if (::unlink(path) != 0 && errno != ENOENT) return -1;
            continue;
        }
        if ((base & O_NONBLOCK) == 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (st.st_uid == ::geteuid() && (st.st_mode & 07777 & ~mode) != 0) ::fchmod(fd, st.st_mode & mode);
        if ((flags & O_TRUNC) && ::ftruncate(fd, 0) != 0) {
            const int e = errno;
            ::close(fd);
            errno = e;
            return -1;
        }
        return fd;
    }
    errno = EEXIST;
    return -1;
}

bool WriteFileWithMode(const std::string& path, std::string_view data, mode_t mode)
{
    const int fd = OpenFileWithMode(path.c_str(), O_WRONLY | O_TRUNC, mode);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : EIO;
            ::close(fd);
            errno = e;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return ::close(fd) == 0;
}

bool MakeFolders(const std::string& folder, mode_t mode)
{
    if (folder.empty()) return false;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    const std::size_t slash = folder.find_last_of('/');
    if (slash != std::string::npos && slash > 0) MakeFolders(folder.substr(0, slash), mode);
    if (::mkdir(folder.c_str(), mode) == 0) {
        // The umask took its bits from mode; the folder is ours and new.
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            ::fchmod(fd, mode & 07777);
            ::close(fd);
        }
    } else if (errno != EEXIST) {
        return false;
    }
    return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kovra::sys
