// Round trips over a pseudo-terminal pair with a tiny responder on the master side:
//  - BM_AtChatRoundTrip: one bare "AT" through AtChat and a SerialPort, answered "OK";
//    counters: median and 99th percentile in microseconds, commands per second.
//  - BM_SerialPortByteRoundTrip: one byte out through a SerialPort and back through its
//    reader thread; counter ratio_vs_plain compares it with a plain read/write loop on
//    the same pair (BM_PlainPtyByteRoundTrip).
//  - BM_IdleReaderCpu: process CPU time spent while an open port's line is idle.

#include "AtChat.h"
#include "SerialPort.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;
    Pty()
    {
        char name[256] = {};
        // cfmakeraw gives the slave raw mode: no echo, no line editing and no CR or NL
        // translation, so the "\r\n" that ends a command reaches the responder unchanged.
        termios raw{};
        ::cfmakeraw(&raw);
        // openpty writes the slave's device name into name; path stays empty when the pair cannot
        // be made.
        if (::openpty(&master, &slave, name, &raw, nullptr) == 0) path = name;
    }
    ~Pty()
    {
        ::close(master);
        ::close(slave);
    }
};

// Answers every line ending in CR LF with "\r\nOK\r\n"; with echoBytes, sends back each
// byte as it comes.
class Responder {
public:
    // The wake pipe is made in the body before the thread starts, because run() polls m_wake[0]
    // from its first loop.
    Responder(int fd, bool echoBytes) : m_fd(fd), m_echo(echoBytes)
    {
        ::pipe2(m_wake, O_CLOEXEC);
        m_thread = std::thread([this] { run(); });
    }
    // One byte on the wake pipe makes run() return; the join comes before the pipe ends are
    // closed, so the thread never polls a closed descriptor.
    ~Responder()
    {
        char c = 'q';
        ssize_t ignored = ::write(m_wake[1], &c, 1);
        (void)ignored;
        m_thread.join();
        ::close(m_wake[0]);
        ::close(m_wake[1]);
    }

private:
    void run()
    {
        std::string pending;
        for (;;) {
            pollfd p[2] = {{m_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            // A failed poll, such as one cut short by a signal, is retried.
            if (::poll(p, 2, -1) < 0) continue;
            // The wake pipe is checked first, so shutdown wins even while the pty still has data
            // pending.
            if (p[1].revents) return;
            char buf[256];
            ssize_t n = ::read(m_fd, buf, sizeof(buf));
            if (n <= 0) return;
            if (m_echo) {
                ssize_t ignored = ::write(m_fd, buf, static_cast<size_t>(n));
                (void)ignored;
                continue;
            }
            // pending keeps partial lines across reads, since a command can arrive split over
            // several reads.
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t end;
            // Each complete line is answered once. With pending "AT\r\nAT", find gives 2 and
            // erase(0, 4) leaves "AT", so one OK goes out and the rest waits for its CR LF.
            while ((end = pending.find("\r\n")) != std::string::npos) {
                pending.erase(0, end + 2);
                static const char ok[] = "\r\nOK\r\n";
                // sizeof(ok) - 1 drops the terminating NUL, so 6 bytes are written.
                ssize_t ignored = ::write(m_fd, ok, sizeof(ok) - 1);
                (void)ignored;
            }
        }
    }

    int m_fd;
    bool m_echo;
    // Read end [0] is polled by run(); write end [1] is written only by the destructor.
    int m_wake[2] = {-1, -1};
    std::thread m_thread;
};

std::string tempFolder()
{
    char tmpl[] = "/tmp/kovra-bench-XXXXXX";
    // mkdtemp replaces the XXXXXX in tmpl in place, creates the folder and returns tmpl, which is
    // copied into the returned string.
    return ::mkdtemp(tmpl);
}

// us is sorted in place. With 100 samples p50 is us[50] and p99 is us[99]; with 10 samples p99 is
// us[9], the maximum.
void setPercentiles(benchmark::State& state, std::vector<double>& us)
{
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

void BM_AtChatRoundTrip(benchmark::State& state)
{
    Pty pty;
    const std::string folder = tempFolder();
    auto port = SerialPort::create(pty.path, 115200, false, folder);
    if (!port) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    Responder responder(pty.master, false);
    AtChat engine(port.get());
    AtChat* chat = &engine;
    std::mutex mutex;
    std::condition_variable cv;
    // done is cleared under the lock before each command is queued, so only this command's
    // callback can end the wait below.
    bool done = false;
    bool allOk = true;
    std::vector<double> us;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        {
            std::lock_guard lock(mutex);
            done = false;
        }
        chat->queueCommand(
            "AT",
            [&](bool ok, AtResult&) {
                std::lock_guard lock(mutex);
                // allOk only ever goes from true to false, so one failed command marks the whole
                // run.
                allOk = allOk && ok;
                done = true;
                cv.notify_one();
            },
            nullptr, 30000);
        std::unique_lock lock(mutex);
        // The predicate covers a callback that fires before the wait begins, and spurious
        // wake-ups.
        cv.wait(lock, [&] { return done; });
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    if (!allOk) state.SkipWithError("a command failed");
    // kIsRate divides the iteration count by the elapsed time, giving commands per second.
    state.counters["cmds_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    setPercentiles(state, us);
    // The port is released before its folder is removed, since the folder was handed to
    // SerialPort::create.
    port.reset();
    std::filesystem::remove_all(folder);
}
// Real time is used because the work happens on the port's and the responder's threads, not on the
// timing thread.
BENCHMARK(BM_AtChatRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One byte through a plain blocking write/read loop on the slave side.
double plainRoundTripUs(Pty& pty, int rounds)
{
    // The slave is opened by path as a second descriptor; O_NOCTTY keeps it from becoming the
    // process's controlling terminal.
    int fd = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return 0;
    Responder responder(pty.master, true);
    const auto t0 = Clock::now();
    for (int i = 0; i < rounds; ++i) {
        char c = 'x';
        if (::write(fd, &c, 1) != 1 || ::read(fd, &c, 1) != 1) break;
    }
    // Average per round: total elapsed time divided by rounds.
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / rounds;
    ::close(fd);
    return us;
}

void BM_PlainPtyByteRoundTrip(benchmark::State& state)
{
    Pty pty;
    int fd = ::open(pty.path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    Responder responder(pty.master, true);
    for (auto _ : state) {
        char c = 'x';
        if (::write(fd, &c, 1) != 1 || ::read(fd, &c, 1) != 1) {
            state.SkipWithError("pty i/o failed");
            break;
        }
    }
    ::close(fd);
}
BENCHMARK(BM_PlainPtyByteRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SerialPortByteRoundTrip(benchmark::State& state)
{
    Pty pty;
    // The baseline runs first on the same pty. Its echo responder is destroyed when
    // plainRoundTripUs returns, so only one responder reads the master at a time.
    const double plainUs = plainRoundTripUs(pty, 2000);
    const std::string folder = tempFolder();
    auto port = SerialPort::create(pty.path, 115200, false, folder);
    if (!port) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    port->closeTrafficLog();  // measure the port, not the log file
    Responder responder(pty.master, true);
    std::mutex mutex;
    std::condition_variable cv;
    int received = 0;
    // The handler drains every byte that is available and counts bytes rather than notifications,
    // so one notification can cover several echoed bytes.
    port->readyRead.connect([&] {
        char buf[64];
        int n, got = 0;
        while ((n = port->read(buf, sizeof(buf))) > 0) got += n;
        std::lock_guard lock(mutex);
        received += got;
        cv.notify_one();
    });
    int expected = 0;
    const auto t0 = Clock::now();
    for (auto _ : state) {
        ++expected;
        port->write("x", 1);
        std::unique_lock lock(mutex);
        // Both counts are cumulative, so merged or late notifications still release the wait once
        // all bytes written so far have come back.
        cv.wait(lock, [&] { return received >= expected; });
    }
    const double portUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() /
                          std::max<double>(1, static_cast<double>(state.iterations()));
    state.counters["plain_us"] = plainUs;
    // The ratio reads 0 when the baseline could not open the slave and returned 0.
    state.counters["ratio_vs_plain"] = plainUs > 0 ? portUs / plainUs : 0;
    port.reset();
    std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SerialPortByteRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

double processCpuMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    // CLOCK_PROCESS_CPUTIME_ID counts every thread of the process, the port's reader included. For
    // example, tv_sec 2 and tv_nsec 500000000 give 2500 ms.
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// CPU used by the whole process while an open port with its engine waits on an idle
// line for 250 ms; the reader blocks in poll, so this stays near zero.
void BM_IdleReaderCpu(benchmark::State& state)
{
    Pty pty;
    const std::string folder = tempFolder();
    auto port = SerialPort::create(pty.path, 115200, false, folder);
    if (!port) {
        state.SkipWithError("cannot open the pseudo-terminal");
        return;
    }
    // The engine is built so that its own activity on the port is part of the idle measurement
    // too.
    AtChat engine(port.get());
    double cpu = 0;
    for (auto _ : state) {
        const double before = processCpuMs();
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        cpu += processCpuMs() - before;
    }
    state.counters["idle_cpu_ms_per_250ms"] = cpu / std::max<double>(1, static_cast<double>(state.iterations()));
    port.reset();
    std::filesystem::remove_all(folder);
}
// The iteration count is fixed: each iteration sleeps 250 ms, about one second of wall time in
// all.
BENCHMARK(BM_IdleReaderCpu)->Iterations(4)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
