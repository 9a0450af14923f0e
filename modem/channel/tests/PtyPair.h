// A pseudo-terminal pair for channel tests: the test plays the card on the
// master side; the product opens the slave path as its serial port.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class PtyPair {
public:
    PtyPair()
    {
        char name[256] = {};
        struct termios raw {};
        cfmakeraw(&raw);
        if (openpty(&m_master, &m_slave, name, &raw, nullptr) == 0) {
            m_path = name;
            fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
        }
    }
    ~PtyPair()
    {
        if (m_master >= 0) ::close(m_master);
        if (m_slave >= 0) ::close(m_slave);
    }
    PtyPair(const PtyPair&) = delete;
    PtyPair& operator=(const PtyPair&) = delete;

    bool ok() const { return m_master >= 0 && !m_path.empty(); }
    const std::string& path() const { return m_path; }
    int master() const { return m_master; }
    // Our own slave descriptor keeps the pair alive between openings; the
    // product opens the path itself.
    void closeOwnSlave()
    {
        if (m_slave >= 0) ::close(m_slave);
        m_slave = -1;
    }
    // The card goes: closing the master hangs the slave up, as the kernel hangs up
    // the port of a card pulled out.
    void closeMaster()
    {
        if (m_master >= 0) ::close(m_master);
        m_master = -1;
    }

    void write(const std::vector<std::uint8_t>& bytes) const
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(m_master, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else {
                struct pollfd p {
                    m_master, POLLOUT, 0
                };
                ::poll(&p, 1, 100);
            }
        }
    }
    void write(const std::string& text) const { write(std::vector<std::uint8_t>(text.begin(), text.end())); }

    // Reads into `into` until `done` says so or the time is up; true when done.
    bool readUntil(std::vector<std::uint8_t>& into, const std::function<bool(const std::vector<std::uint8_t>&)>& done,
                   int timeoutMs = 15000) const
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!done(into)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            struct pollfd p {
                m_master, POLLIN, 0
            };
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            std::uint8_t buf[512];
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n > 0) into.insert(into.end(), buf, buf + n);
        }
        return true;
    }

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_path;
};
