/*
 * Tests Socket against a real loopback TCP listener that stands in for the card. Each test
 * connects, accepts, then checks one behaviour: bytes in both directions, what happens when the
 * peer closes, the ways opening can fail, and a timed wait with no data. Listener owns the
 * listening and accepted descriptors. Sink collects whatever the socket's readyRead handler
 * drains, and waitUntil polls until it has arrived.
 */
#include "Socket.h"

#include "PtyPair.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <atomic>
#include <mutex>

namespace {

// A loopback listener playing the card.
struct Listener {
    // Listening descriptor. bind gets port 0 (sin_port stays zero), so the kernel picks a free
    // port, and getsockname reads the chosen one into port.
    int fd = -1;
    int port = 0;
    // Accepted connection, -1 until acceptPeer runs; the destructor closes it only when it is set.
    int peer = -1;

    Listener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        ::listen(fd, 4);
        socklen_t len = sizeof(a);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Listener()
    {
        if (peer >= 0) ::close(peer);
        if (fd >= 0) ::close(fd);
    }
    void acceptPeer() { peer = ::accept(fd, nullptr, nullptr); }
    void send(const std::string& s) { ::send(peer, s.data(), s.size(), MSG_NOSIGNAL); }
    // Loops because TCP may split the bytes over several recv calls. It stops early when the peer
    // closes or recv fails, so the result can be shorter than n.
    std::string receive(std::size_t n)
    {
        std::string got;
        while (got.size() < n) {
            char buf[256];
            ssize_t r = ::recv(peer, buf, sizeof(buf), 0);
            if (r <= 0) break;
            got.append(buf, static_cast<std::size_t>(r));
        }
        return got;
    }
};

// Collects everything the socket delivers; the mutex lets text() copy data while the readyRead
// handler appends to it.
struct Sink {
    std::mutex mutex;
    std::string data;
    void attach(Socket& s)
    {
        s.readyRead.connect([this, &s] {
            char buf[256];
            int n;
            // Reads until read gives 0 or less, so one readyRead drains everything buffered rather
            // than at most 256 bytes.
            while ((n = s.read(buf, sizeof(buf))) > 0) {
                std::lock_guard lock(mutex);
                data.append(buf, static_cast<std::size_t>(n));
            }
        });
    }
    std::string text()
    {
        std::lock_guard lock(mutex);
        return data;
    }
};

TEST(Socket, ExchangesBytesWithALoopbackPeer)
{
    // Runs once with a numeric address and once with a name that has to be resolved.
    for (const char* host : {"sim:127.0.0.1", "sim:localhost"}) {
        Listener listener;
        auto socket = Socket::create(host, listener.port, false);
        ASSERT_NE(socket, nullptr) << host;
        listener.acceptPeer();
        EXPECT_TRUE(socket->isValid());
        // The test expects rate() to report the connected port.
        EXPECT_EQ(socket->rate(), listener.port);
        Sink sink;
        sink.attach(*socket);
        EXPECT_EQ(socket->write("AT+CSQ\r\n", 8), 8);
        EXPECT_EQ(listener.receive(8), "AT+CSQ\r\n");
        listener.send("\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
        ASSERT_TRUE(waitUntil([&] { return sink.text() == "\r\n+CSQ: 20,99\r\n\r\nOK\r\n"; })) << sink.text();
    }
}

// A peer that closes ends the channel: no longer valid, writes refused, the reader ends.
TEST(Socket, PeerClosingEndsTheChannel)
{
    Listener listener;
    auto socket = Socket::create("sim:127.0.0.1", listener.port, false);
    ASSERT_NE(socket, nullptr);
    listener.acceptPeer();
    Sink sink;
    sink.attach(*socket);
    listener.send("bye\r\n");
    ::close(listener.peer);
    // Marks the peer as closed so the Listener destructor does not close the same number again,
    // which by then could belong to another descriptor.
    listener.peer = -1;
    ASSERT_TRUE(waitUntil([&] { return socket->peerClosed(); }));
    // What came before the close is delivered.
    EXPECT_TRUE(waitUntil([&] { return sink.text() == "bye\r\n"; })) << sink.text();
    EXPECT_FALSE(socket->isValid());
    EXPECT_EQ(socket->write("AT\r\n", 4), -1);
    EXPECT_FALSE(socket->waitReadable(200));
    socket->close();
    EXPECT_FALSE(socket->isOpen());
}

TEST(Socket, OpenFailures)
{
    // A port held by a socket that is bound but never listens refuses connections, and
    // no other test running at the same time can take it meanwhile.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t len = sizeof(a);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
    EXPECT_EQ(Socket::create("sim:127.0.0.1", ntohs(a.sin_port), false), nullptr);  // refused
    ::close(held);
    // The .invalid top-level name is reserved and never resolves.
    EXPECT_EQ(Socket::create("sim:no-such-host.invalid", 7000, false), nullptr);
    EXPECT_EQ(Socket::create("sim:", 7000, false), nullptr);
    // An empty host after the prefix and port 0 are each expected to be refused, not replaced by a
    // default.
    EXPECT_EQ(Socket::create("sim:127.0.0.1", 0, false), nullptr);
}

TEST(Socket, WaitReadableWithoutDataReturnsFalse)
{
    Listener listener;
    auto socket = Socket::create("sim:127.0.0.1", listener.port, false);
    ASSERT_NE(socket, nullptr);
    listener.acceptPeer();
    // Nothing was sent, so the 200 wait must run out and report false.
    EXPECT_FALSE(socket->waitReadable(200));
    EXPECT_EQ(socket->pendingBytes(), 0);
    EXPECT_FALSE(socket->open(IODevice::ReadWrite));  // already open
}

}  // namespace
