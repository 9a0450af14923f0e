/*
 * Sends one state string as a single datagram to the Unix socket named by NOTIFY_SOCKET. It
 * returns true only when every byte went out, and false on any missing or unusable setting.
 */
#include "ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace kovra::sys {

bool NotifyServiceManager(std::string_view state)
{
    const char* path = std::getenv("NOTIFY_SOCKET");
    if (!path || !*path || state.empty()) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t len = std::strlen(path);
    if (len >= sizeof(addr.sun_path) || (path[0] != '/' && path[0] != '@')) return false;
    std::memcpy(addr.sun_path, path, len);
    // A leading '@' names an abstract socket, whose address starts with a NUL byte instead.
    if (path[0] == '@') addr.sun_path[0] = '\0';
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // The length counts only the name's bytes, so an abstract name is not padded with trailing
    // NULs; "@run" gives the offset plus 4.
    const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    const ssize_t sent =
        ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), addrLen);
    ::close(fd);
    return sent == static_cast<ssize_t>(state.size());
}

}  // namespace kovra::sys
