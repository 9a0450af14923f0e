/*
 * Opens a TCP connection for a device whose name carries the host after its first four characters,
 * and runs it through an FdChannel. open resolves the host, tries each address with a time-bounded
 * non-blocking connect, sets TCP_NODELAY and hands the descriptor to the channel. It then starts a
 * reader that fills the receive buffer and signals readyRead. close shuts the channel and empties
 * the buffer so the same object can be opened again. isValid and hungUp split an open socket by
 * whether the channel has ended, which is how the peer's close shows.
 */
#include "Socket.h"

#include "FdChannel.h"
#include "Trace.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// Connects a non-blocking socket within the time; the descriptor or -1.
int connectWithin(const addrinfo* ai, int timeoutMs)
{
    // Non-blocking, so connect reports EINPROGRESS instead of blocking past the time bound;
    // CLOEXEC keeps the descriptor out of exec'd children.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc < 0 && errno == EINTR);
    // A connect that completes at once needs no wait.
    if (rc == 0) return fd;
    if (errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    // The deadline is fixed once, so a poll retried after EINTR gets only the time left: with 3000
    // ms and an interrupt at 1200 ms, the next poll waits 1800 ms.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLOUT, 0};
        rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc < 0 && errno == EINTR) continue;
        // Zero is a time-out and a negative result another poll error; both give up on this
        // address.
        if (rc <= 0) break;
        int error = 0;
        socklen_t len = sizeof(error);
        // Writable alone does not mean connected: SO_ERROR holds the outcome of the asynchronous
        // connect, and any nonzero value (such as a refusal) fails this address.
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) return fd;
        break;
    }
    ::close(fd);
    return -1;
}

}  // namespace

Socket::Socket(const std::string& device, int port, bool flow)
    : m_device(device), m_port(port), m_flow(flow), m_io(std::make_unique<FdChannel>(FdChannel::Kind::Socket))
{}

Socket::~Socket() { close(); }

// Returns nullptr rather than a closed socket, so callers only ever hold a socket that connected.
std::unique_ptr<Socket> Socket::create(const std::string& device, int port, bool flow)
{
    auto socket = std::make_unique<Socket>(device, port, flow);
    if (!socket->open(ReadWrite)) return nullptr;
    return socket;
}

bool Socket::open(int mode)
{
    // A second open on an open socket is refused rather than reconnecting.
    if (isOpen()) return false;
    // Names of four characters or fewer give an empty host, rejected below together with ports
    // outside 1..65535, such as 0 or 70000.
    const std::string host = m_device.size() > 4 ? m_device.substr(4) : std::string();
    if (host.empty() || m_port <= 0 || m_port > 65535) {
        Trace("socket channel %s: no host or port %d\n", m_device.c_str(), m_port);
        return false;
    }
    addrinfo hints{};
    // AF_UNSPEC lets both IPv4 and IPv6 addresses come back; the port goes in as a decimal service
    // string.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(m_port);
    int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0 || !list) {
        Trace("socket channel %s: host not found (%s)\n", m_device.c_str(), ::gai_strerror(rc));
        return false;
    }
    int fd = -1;
    // Stops at the first address that connects; each address gets the full timeout, so the total
    // wait can reach the address count times m_connectTimeoutMs.
    for (const addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) fd = connectWithin(ai, m_connectTimeoutMs);
    ::freeaddrinfo(list);
    if (fd < 0) {
        Trace("socket channel %s: connection to port %d failed\n", m_device.c_str(), m_port);
        return false;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // The channel did not take the descriptor, so it is closed here.
    if (!m_io->attach(fd)) {
        ::close(fd);
        return false;
    }
    setOpenModeValue(mode | Unbuffered);
    // The peer's close is told as a last ready-read: its reader finds nothing more,
    // and the connection has hung up.
    m_io->startReader([this] { return !m_io->ended() && readerStep(); }, [this] { readyRead(); });
    return true;
}

bool Socket::readerStep()
{
    // After the peer's close (n < 0), readyRead still fires while bytes remain buffered, and
    // returning false ends the reader.
    int n = fillReceiveBuffer(4096);
    if (n > 0 || bufferedBytes() > 0) readyRead();
    if (n < 0) Trace("socket channel %s: the peer closed the connection\n", m_device.c_str());
    return n >= 0;
}

void Socket::close()
{
    // Closing a closed socket does nothing, which the destructor relies on.
    if (!isOpen()) return;
    m_io->shutdown();
    setOpenModeValue(NotOpen);
    clearReceiveBuffer();
    // A reopened socket starts counting its position from zero.
    m_position = 0;
}

bool Socket::isValid() const { return isOpen() && m_io->isOpen() && !m_io->ended(); }

bool Socket::hungUp() const { return isOpen() && m_io->isOpen() && m_io->ended(); }

// Unlike hungUp, this ignores whether the socket is open.
bool Socket::peerClosed() const { return m_io->ended(); }

long long Socket::pendingBytes() const
{
    // Once the channel has ended or the socket is closed, only the bytes already buffered count.
    if (!isValid()) return bufferedBytes();
    return bufferedBytes() + m_io->pending();
}

bool Socket::waitReadable(int ms)
{
    if (bufferedBytes() > 0) return true;
    return m_io->waitReadable(ms);
}

int Socket::readRaw(char* buffer, int max) { return m_io->readSome(buffer, max); }

int Socket::writeRaw(const char* data, int length)
{
    // After a close or hang-up, writes fail with -1 without touching the channel.
    if (!isValid()) return -1;
    int written = m_io->writeAll(data, length);
    if (written < length)
        Trace("socket channel %s: write failed, %d of %d bytes went out\n", m_device.c_str(), written < 0 ? 0 : written,
              length);
    return written;
}

std::unique_ptr<ReaderTimer> Socket::createReaderTimer(std::function<void()> onExpiry)
{
    return m_io->createTimer(std::move(onExpiry));
}
