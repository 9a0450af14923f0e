/*
 * Tests that NotifyServiceManager sends each state string as one datagram to the Unix socket named
 * by NOTIFY_SOCKET, and reports failure when there is no usable socket. A Listener binds the
 * socket before the variable is set, the call under test sends, and Next reads the datagrams back
 * in order. The fixture clears NOTIFY_SOCKET after every test.
 */
#include "ServiceNotify.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// A datagram socket standing in for the service manager; the name "@..." is abstract.
class Listener {
public:
    explicit Listener(const std::string& name) : name_(name)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, name.data(), name.size());
        // For an abstract name, the leading '@' becomes the NUL byte that marks the abstract
        // namespace. A path name is unlinked first, so a socket file left by an earlier run cannot
        // make bind fail.
        if (name[0] == '@')
            addr.sun_path[0] = '\0';
        else
            ::unlink(name.c_str());
        // The length covers exactly name.size() bytes of sun_path with no terminating NUL. This
        // matters for abstract names, where every byte up to the length is part of the name.
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr),
                        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size())) == 0;
    }
    ~Listener()
    {
        ::close(fd_);
        if (name_[0] == '/') ::unlink(name_.c_str());
    }
    bool bound() const { return bound_; }
    std::string Next()
    {
        char buf[256];
        // The socket is non-blocking, so with nothing queued recv fails at once and Next returns
        // an empty string instead of hanging.
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    }

private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

class ServiceNotify : public ::testing::Test {
protected:
    void TearDown() override { ::unsetenv("NOTIFY_SOCKET"); }
};

TEST_F(ServiceNotify, StatesReachTheNamedSocketOneDatagramEach)
{
    for (const std::string name :
         {"/tmp/kovra-notify-test-" + std::to_string(::getpid()), "@kovra-notify-test-" + std::to_string(::getpid())}) {
        Listener listener(name);
        ASSERT_TRUE(listener.bound()) << name;
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_TRUE(kovra::sys::NotifyServiceManager("READY=1")) << name;
        EXPECT_TRUE(kovra::sys::NotifyServiceManager("STATUS=idle")) << name;
        EXPECT_EQ(listener.Next(), "READY=1") << name;
        EXPECT_EQ(listener.Next(), "STATUS=idle") << name;
    }
}

TEST_F(ServiceNotify, NothingIsSentWithoutAUsableSocket)
{
    ::unsetenv("NOTIFY_SOCKET");
    EXPECT_FALSE(kovra::sys::NotifyServiceManager("READY=1"));
    for (const std::string name : {std::string("relative/socket"), std::string("/tmp/kovra-no-such-socket"),
                                   "/" + std::string(200, 'x'), std::string("")}) {
        ::setenv("NOTIFY_SOCKET", name.c_str(), 1);
        EXPECT_FALSE(kovra::sys::NotifyServiceManager("READY=1")) << name;
    }
}

}  // namespace
