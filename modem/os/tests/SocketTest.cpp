#include "OSFactory.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <thread>

namespace {

// A loopback listener on a free port.
class Listener {
public:
    Listener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { ::close(fd_); }
    int port() const { return port_; }
    int accept() { return ::accept(fd_, nullptr, nullptr); }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(OSSocket, ExchangesBytesWithALoopbackPeerAndSeesItClose)
{
    Listener listener;
    std::unique_ptr<OSSocket> s(OSFactory::defaultFactory()->createSocket());
    ASSERT_TRUE(s->connect(nullptr, listener.port()));  // no host: 127.0.0.1
    int peer = listener.accept();
    ASSERT_GE(peer, 0);

    EXPECT_EQ(s->sendAll("AT\r", 3), 3);
    char buf[16] = {};
    ASSERT_EQ(::recv(peer, buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "AT\r");

    ASSERT_EQ(::send(peer, "\r\nOK\r\n", 6, 0), 6);
    char in[6];
    EXPECT_EQ(s->receiveAll(in, 6), 6);
    EXPECT_EQ(std::string(in, 6), "\r\nOK\r\n");

    // The peer closes: a receive returns what came (nothing), a send fails
    // without killing the process by SIGPIPE.
    ::close(peer);
    EXPECT_EQ(s->receiveAll(in, 6), 0);
    int result = 0;
    for (int i = 0; i < 100 && result >= 0; ++i) result = s->sendAll("AT\r", 3);
    EXPECT_EQ(result, -1);
    s->close();
    EXPECT_EQ(s->sendAll("AT", 2), -1);
    EXPECT_EQ(s->descriptor(), -1);
}

TEST(OSSocket, OwnHostNameMeansLoopback)
{
    Listener listener;
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    std::unique_ptr<OSSocket> s(OSFactory::defaultFactory()->createSocket());
    EXPECT_TRUE(s->connect(name, listener.port()));
    EXPECT_TRUE(s->connect("", listener.port()));  // a second connect replaces the first
}

TEST(OSSocket, RefusedConnectIsFalse)
{
    int port;
    {
        Listener gone;
        port = gone.port();
    }
    std::unique_ptr<OSSocket> s(OSFactory::defaultFactory()->createSocket());
    EXPECT_FALSE(s->connect("127.0.0.1", port));
    EXPECT_FALSE(s->connect("127.0.0.1", 70000));
    EXPECT_EQ(s->sendAll("x", 1), -1);
}

}  // namespace
