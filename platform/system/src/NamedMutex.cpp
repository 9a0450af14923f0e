#include "NamedMutex.h"

#include "FileModes.h"
#include "SystemPaths.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <utility>

namespace kovra::sys {

namespace {

int OpenLockFile(const std::string& path, bool create)
{
    if (create) return OpenFileWithMode(path.c_str(), O_RDWR, 0600);
    int fd;
    do {
        fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

NamedMutex::NamedMutex(const std::string& name) { Create(name); }

NamedMutex::~NamedMutex() { Release(); }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : name_(std::move(other.name_)), state_(other.state_), fd_(other.fd_), error_(other.error_)
{
    other.fd_ = -1;
    other.state_ = State::None;
}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept
{
    if (this != &other) {
        Release();
        name_ = std::move(other.name_);
        state_ = other.state_;
        fd_ = other.fd_;
        error_ = other.error_;
        other.fd_ = -1;
        other.state_ = State::None;
    }
    return *this;
}

std::string NamedMutex::LockFilePath(const std::string& name)
{
    auto folder = RuntimeSubfolder("mutex");
    if (!folder) return {};
    return JoinPath(*folder, EncodeFileName(name));
}

NamedMutex::State NamedMutex::Create(const std::string& name)
{
    Release();
    name_ = name;
    error_ = 0;
    return LockAt(LockFilePath(name));
}

NamedMutex::State NamedMutex::CreateInFolder(const std::string& folder, const std::string& name)
{
    Release();
    name_ = name;
    error_ = 0;
    if (!EnsurePrivateFolder(folder)) return LockAt({});
    return LockAt(JoinPath(folder, EncodeFileName(name)));
}

NamedMutex::State NamedMutex::LockAt(const std::string& path)
{
    if (path.empty()) {
        error_ = EACCES;
        state_ = State::Failed;
        return state_;
    }
    int fd = OpenLockFile(path, true);
    if (fd < 0) {
        error_ = errno;
        state_ = State::Failed;
        return state_;
    }
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        fd_ = fd;
        state_ = State::Held;
    } else if (errno == EWOULDBLOCK) {
        close(fd);
        state_ = State::AlreadyExists;
    } else {
        error_ = errno;
        close(fd);
        state_ = State::Failed;
    }
    return state_;
}

void NamedMutex::Release()
{
    if (fd_ >= 0) {
        // Closing the descriptor drops the lock.
        close(fd_);
        fd_ = -1;
    }
    if (state_ != State::Failed) state_ = State::None;
}

bool NamedMutex::Exists(const std::string& name)
{
    std::string path = LockFilePath(name);
    if (path.empty()) return false;
    int fd = OpenLockFile(path, false);
    if (fd < 0) return false;
    int rc;
    do {
        rc = flock(fd, LOCK_SH | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    bool held = rc != 0 && errno == EWOULDBLOCK;
    close(fd);  // also drops the probe's shared lock
    return held;
}

}  // namespace kovra::sys
