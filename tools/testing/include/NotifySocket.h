// The service managers' readiness socket (NOTIFY_SOCKET) as a test's or a
// benchmark's own: Kovra sends "READY=1" once its window is shown and
// "STATUS=launch page closed" when its launch page has closed.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>

namespace childtest {

class NotifySocket {
public:
    explicit NotifySocket(const std::filesystem::path& path) : path_(path.string())
    {
        ::unlink(path_.c_str());
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path_.size() >= sizeof addr.sun_path) return;
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
        if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~NotifySocket()
    {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    NotifySocket(const NotifySocket&) = delete;
    NotifySocket& operator=(const NotifySocket&) = delete;

    bool ok() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

    // Drops what has come so far.
    void Drain()
    {
        char buf[512];
        while (fd_ >= 0 && ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
        }
    }

    // Reads what comes within `bound`; true as soon as a datagram carries
    // the line `state`.
    bool WaitFor(const std::string& state, std::chrono::milliseconds bound = std::chrono::seconds(60))
    {
        const auto end = std::chrono::steady_clock::now() + bound;
        while (fd_ >= 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0) continue;
            std::stringstream lines(std::string(buf, static_cast<std::size_t>(n)));
            for (std::string line; std::getline(lines, line);)
                if (line == state) return true;
        }
        return false;
    }

private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace childtest
