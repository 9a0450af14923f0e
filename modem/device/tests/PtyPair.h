#pragma once

// A pseudo-terminal pair for port tests: the port under test opens the slave by its
// path; the test plays the card on the master.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct PtyPair {
    int master = -1;
    int slave = -1;
    std::string slavePath;

    PtyPair()
    {
        char name[256] = {};
        termios raw{};
        ::cfmakeraw(&raw);
        if (::openpty(&master, &slave, name, &raw, nullptr) == 0) slavePath = name;
        // Keep the slave open, so that the master never sees a hang-up between opens.
    }
    ~PtyPair()
    {
        closeMaster();
        if (slave >= 0) ::close(slave);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return master >= 0 && !slavePath.empty(); }

    void closeMaster()
    {
        if (master >= 0) ::close(master);
        master = -1;
    }
    // The card side also lets go of the slave it held (so the port alone holds it).
    void releaseSlave()
    {
        if (slave >= 0) ::close(slave);
        slave = -1;
    }

    void send(const std::string& bytes) const
    {
        std::size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = ::write(master, bytes.data() + off, bytes.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            off += static_cast<std::size_t>(n);
        }
    }

    // Reads from the master until `until` is in what came, or the bound passes.
    std::string receiveUntil(const std::string& until, int boundMs = 10000) const
    {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
        while (got.find(until) == std::string::npos) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(master, buf, sizeof(buf));
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

    // Everything that arrives within ms (for "nothing more came" checks).
    std::string drain(int ms) const
    {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[512];
            ssize_t n = ::read(master, buf, sizeof(buf));
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }
};

// Waits (in real time, up to the bound) until pred() holds; for conditions that other
// threads make true.
inline bool waitUntil(const std::function<bool()>& pred, int boundMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
