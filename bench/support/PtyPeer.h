// The answering peer of the path-versus-baseline benchmarks: one thread serving
// several pseudo-terminal pairs alike, so that the project's path and the bare
// loop talk to the same peer. Every command line (ended by CR) is answered
// "\r\n<text>\r\n\r\nOK\r\n" ("AT+CGMI" gets the manufacturer line, anything else
// only "\r\nOK\r\n"); flood() writes report lines as fast as the pty takes them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace benchpeer {

using Clock = std::chrono::steady_clock;

// One pair as the peer thread sees it: master is the descriptor it reads commands from and writes
// answers to, slave is the path from ptsname() that a client opens, and line collects a command's
// bytes until its CR arrives, so a command split across reads is joined.
struct Pty {
    int master = -1;
    std::string slave;
    std::string line;
};

class PtyPeer {
public:
    // Every pair is opened and set up before the pipe and thread exist. The thread therefore never
    // sees ptys_ change. A failure to open, grant or unlock a master aborts the process.
    explicit PtyPeer(int pairs)
    {
        for (int i = 0; i < pairs; ++i) {
            Pty p;
            p.master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (p.master < 0 || ::grantpt(p.master) != 0 || ::unlockpt(p.master) != 0) std::abort();
            p.slave = ::ptsname(p.master);
            // The slave is opened only to switch its terminal to raw mode. The attributes belong
            // to the terminal rather than this descriptor, so a client opening the path later gets
            // bytes without echo or CR/NL translation.
            int s = ::open(p.slave.c_str(), O_RDWR | O_NOCTTY);
            termios t{};
            ::tcgetattr(s, &t);
            ::cfmakeraw(&t);
            ::tcsetattr(s, TCSANOW, &t);
            ::close(s);
            termios m{};
            ::tcgetattr(p.master, &m);
            ::cfmakeraw(&m);
            ::tcsetattr(p.master, TCSANOW, &m);
            ptys_.push_back(p);
        }
        // Lets other threads interrupt run()'s blocking poll. The byte 'f' starts a flood, and any
        // other byte (the destructor's 'x') only makes the loop check stop_ again.
        if (::pipe2(wake_, O_CLOEXEC) != 0) std::abort();
        thread_ = std::thread([this] { run(); });
    }
    // stop_ is set before the wake byte so the woken loop exits, and a running flood returns
    // within one 100 ms poll. Descriptors are closed only after join, while no thread uses them.
    ~PtyPeer()
    {
        stop_ = true;
        ssize_t ignored = ::write(wake_[1], "x", 1);
        (void)ignored;
        thread_.join();
        for (auto& p : ptys_) ::close(p.master);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    // i must be below the pair count given to the constructor.
    const std::string& slave(int i) const { return ptys_[static_cast<std::size_t>(i)].slave; }

    // Writes `count` copies of `line` + "\r\n" to pair i from the peer's thread;
    // returns at once. writerCpuMs() then holds the thread CPU it spent.
    void flood(int i, const std::string& line, int count)
    {
        {
            // The request is handed over under the mutex and picked up by runFlood() on the peer
            // thread.
            std::lock_guard lock(mutex_);
            floodPty_ = i;
            floodLine_ = line + "\r\n";
            floodLeft_ = count;
            // Reset so that writerCpuMs() reads 0 until the flood has finished writing.
            floodCpuMs_ = 0;
        }
        ssize_t ignored = ::write(wake_[1], "f", 1);
        (void)ignored;
    }
    // Returns 0 while a flood is still running, because runFlood() stores its measurement only at
    // the end.
    double writerCpuMs()
    {
        std::lock_guard lock(mutex_);
        return floodCpuMs_;
    }

private:
    // Only the calling thread's CPU time, in milliseconds. For example, 2 s and 500000 ns give
    // 2000.5.
    static double threadCpuMs()
    {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
    }

    // command excludes the CR and any LF. Only the exact text "AT+CGMI" gets the longer reply.
    void answer(Pty& p, const std::string& command)
    {
        const std::string out = command == "AT+CGMI" ? "\r\nTOLVEX\r\n\r\nOK\r\n" : "\r\nOK\r\n";
        ssize_t ignored = ::write(p.master, out.data(), out.size());
        (void)ignored;
    }

    // The 64-line block is built under the lock, but writing happens without it, so flood() and
    // writerCpuMs() block only briefly. Each pass writes min(left, 64) lines: a count of 150 gives
    // passes of 64, 64 and 22. After a write that makes no progress, the thread polls up to 100 ms
    // for room and checks stop_ again.
    void runFlood()
    {
        std::string block;
        int left;
        int pty;
        {
            std::lock_guard lock(mutex_);
            left = floodLeft_;
            pty = floodPty_;
            for (int k = 0; k < 64; ++k) block += floodLine_;
        }
        const double cpu0 = threadCpuMs();
        // One line plus CRLF. For "+CSQ: 23,99" that is 13 bytes, and the block is 832.
        const std::size_t lineLength = block.size() / 64;
        const int fd = ptys_[static_cast<std::size_t>(pty)].master;
        while (left > 0 && !stop_) {
            const int lines = std::min(left, 64);
            std::size_t off = 0;
            // The last pass writes only a prefix of the block, for example 22 × 13 = 286 bytes.
            const std::size_t size = static_cast<std::size_t>(lines) * lineLength;
            while (off < size && !stop_) {
                const ssize_t n = ::write(fd, block.data() + off, size - off);
                if (n > 0) {
                    off += static_cast<std::size_t>(n);
                    continue;
                }
                pollfd w{fd, POLLOUT, 0};
                ::poll(&w, 1, 100);
            }
            left -= lines;
        }
        std::lock_guard lock(mutex_);
        floodLeft_ = 0;
        // Covers only the write loop; time spent blocked in poll is not CPU time.
        floodCpuMs_ = threadCpuMs() - cpu0;
    }

    // The poll set is rebuilt each pass: index 0 is the wake pipe and index i is ptys_[i - 1]. The
    // wake pipe is served first and the pass restarts, so pty input waits while a flood runs. Each
    // CR answers whatever was collected, even an empty line, and LF bytes are dropped. For
    // example, "AT+CGMI\r\n" is answered at the CR.
    void run()
    {
        char buf[512];
        std::vector<pollfd> fds;
        while (!stop_) {
            fds.clear();
            fds.push_back({wake_[0], POLLIN, 0});
            for (auto& p : ptys_) fds.push_back({p.master, POLLIN, 0});
            // With timeout -1 poll returns only on readiness or error; an error such as EINTR just
            // loops.
            if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
            if (fds[0].revents) {
                char c = 0;
                if (::read(wake_[0], &c, 1) == 1 && c == 'f') runFlood();
                continue;
            }
            for (std::size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                Pty& p = ptys_[i - 1];
                // A read error or end of file gives n ≤ 0 and skips the loop. Input beyond 512
                // bytes is read on a later pass.
                const ssize_t n = ::read(p.master, buf, sizeof buf);
                for (ssize_t k = 0; k < n; ++k) {
                    if (buf[k] == '\r') {
                        answer(p, p.line);
                        p.line.clear();
                    } else if (buf[k] != '\n') {
                        p.line += buf[k];
                    }
                }
            }
        }
    }

    std::vector<Pty> ptys_;
    int wake_[2] = {-1, -1};
    // Atomic because the destructor sets it on another thread while run() and runFlood() read it
    // without the mutex.
    std::atomic<bool> stop_{false};
    std::thread thread_;
    // Guards only the four flood fields below; ptys_ is not modified after construction.
    std::mutex mutex_;
    int floodPty_ = 0;
    std::string floodLine_;
    int floodLeft_ = 0;
    double floodCpuMs_ = 0;
};

// The bare client: a blocking write of the command, reads up to the "OK" line.
class BareClient {
public:
    // If the open fails, fd_ is -1, which ok() reports. The descriptor is blocking, so roundTrip()
    // waits for the peer.
    explicit BareClient(const std::string& slave) : fd_(::open(slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC)) {}
    ~BareClient() { ::close(fd_); }
    bool ok() const { return fd_ >= 0; }
    // The peer answers at the CR and drops the LF. Reading continues until the gathered bytes end
    // in "OK\r\n", however the reply is split across reads. A short write, read error or end of
    // file returns false.
    bool roundTrip(const std::string& command)
    {
        const std::string out = command + "\r\n";
        if (::write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return false;
        std::string got;
        char buf[256];
        while (got.size() < 4 || got.compare(got.size() - 4, 4, "OK\r\n") != 0) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return false;
            got.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }
    int fd() const { return fd_; }

private:
    int fd_;
};

// CPU time of all threads in the process, the peer thread included.
inline double processCpuMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// v is taken by value so sorting leaves the caller's vector untouched. For an even size the upper
// middle is returned, so {4,1,3,2} gives 3.
inline double median(std::vector<double> v)
{
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Round by round: oneRound (perRound round trips of the project's path), then
// perRound bare round trips of "AT+CGMI"; per round the microseconds per round
// trip of each and their ratio.
struct Alternation {
    std::vector<double> ratios, projectUs, bareUs;
};

// In each round the project's path runs first and then the bare client. Each time is divided by
// perRound, which must be nonzero, to give microseconds per round trip. The ratio is p / b, so 120
// µs against 80 µs gives 1.5. allOk is only ever cleared.
inline Alternation alternateWithBare(int rounds, int perRound, BareClient& bare, bool& allOk,
                                     const std::function<void()>& oneRound)
{
    Alternation out;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        oneRound();
        const double p = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / perRound;
        t0 = Clock::now();
        // The round trip comes before "&& allOk", so it still runs after a failure and every round
        // makes perRound bare trips.
        for (int i = 0; i < perRound; ++i) allOk = bare.roundTrip("AT+CGMI") && allOk;
        const double b = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / perRound;
        out.projectUs.push_back(p);
        out.bareUs.push_back(b);
        out.ratios.push_back(p / b);
    }
    return out;
}

}  // namespace benchpeer
