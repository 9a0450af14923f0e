/*
 * Implements the blocking TCP socket. connect resolves the target with getaddrinfo and tries each
 * address in turn. sendAll and receiveAll loop until the whole length is moved, repeating any call
 * a signal cut short. The descriptor sits in an atomic so that close takes it exactly once.
 */
#include "PosixOS.h"

#include "AtText.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

bool isOwnHostName(const char* host)
{
    char name[256] = {};
    // One byte is held back so the name stays zero-terminated even when gethostname truncates it;
    // if the call fails, the host is not treated as this computer.
    if (::gethostname(name, sizeof name - 1) != 0) return false;
    return attext::equalsNoCase(name, host);
}

// connect() that survives signals: after EINTR the connection goes on in the
// background, so wait for it and read its result.
bool connectRetrying(int fd, const sockaddr* addr, socklen_t len)
{
    if (::connect(fd, addr, len) == 0) return true;
    if (errno != EINTR) return false;
    for (;;) {
        pollfd p{fd, POLLOUT, 0};
        int r = ::poll(&p, 1, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        int err = 0;
        socklen_t errLen = sizeof err;
        // SO_ERROR gives the result of the connect that went on in the background; 0 means it
        // succeeded.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) return false;
        if (err != 0) {
            // Copied into errno so the caller sees why the connect failed.
            errno = err;
            return false;
        }
        return true;
    }
}

}  // namespace

PosixSocket::~PosixSocket() { close(); }

bool PosixSocket::connect(const char* host, int port)
{
    // Drops any previous connection first, so a failed reconnect leaves the socket closed.
    close();
    std::string target = "127.0.0.1";
    // For example, a null host, "" and this computer's name all go to 127.0.0.1.
    if (host && *host && !isOwnHostName(host)) target = host;
    if (port == 0) port = kDefaultPort;
    if (port < 0 || port > 65535) return false;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(target.c_str(), std::to_string(port).c_str(), &hints, &list) != 0 || !list) return false;
    int fd = -1;
    // Tries the addresses in the order getaddrinfo returns them and keeps the first that connects.
    // Each failed descriptor is closed, so fd is -1 after the loop when none worked.
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) continue;
        if (connectRetrying(fd, ai->ai_addr, ai->ai_addrlen)) break;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(list);
    if (fd < 0) return false;
    fd_ = fd;
    return true;
}

int PosixSocket::sendAll(const void* data, std::size_t length)
{
    int fd = fd_.load();
    if (fd < 0) return -1;
    const char* p = static_cast<const char*>(data);
    std::size_t sent = 0;
    while (sent < length) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with -1 instead of raising SIGPIPE.
        ssize_t n = ::send(fd, p + sent, length - sent, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        sent += static_cast<std::size_t>(n);
    }
    return static_cast<int>(sent);
}

int PosixSocket::receiveAll(void* data, std::size_t length)
{
    int fd = fd_.load();
    if (fd < 0) return -1;
    char* p = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = ::recv(fd, p + got, length - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        // For example, length 10 with a peer that sends 4 bytes and then closes returns 4.
        if (n == 0) break;  // the peer closed
        got += static_cast<std::size_t>(n);
    }
    return static_cast<int>(got);
}

void PosixSocket::close()
{
    // exchange ensures that only one caller gets the descriptor to close; shutdown before close
    // wakes any thread blocked in recv on it.
    int fd = fd_.exchange(-1);
    if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
    }
}
