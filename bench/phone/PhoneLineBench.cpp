// A query through the whole AT line (facade -> query table -> AT engine ->
// serial port on a pseudo-terminal -> card answer -> reply parser -> slot)
// against a bare AT round trip (write the command, read up to "OK") on the
// same kind of pseudo-terminal pair with the same answering peer. The ratio
// of the two shows what the line adds.

#include "PhoneLine.h"
#include "PhoneLineAt.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace {

// The card's side of a pseudo-terminal: answers every command line.
class PtyCard {
public:
    PtyCard()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) std::abort();
        slave_ = ::ptsname(master_);
        // Raw on the slave side for the bare client as well.
        int s = ::open(slave_.c_str(), O_RDWR | O_NOCTTY);
        termios t{};
        ::tcgetattr(s, &t);
        ::cfmakeraw(&t);
        ::tcsetattr(s, TCSANOW, &t);
        ::close(s);
        ::pipe(wake_);
        thread_ = std::thread([this] { run(); });
    }
    ~PtyCard()
    {
        stop_ = true;
        ::write(wake_[1], "x", 1);
        thread_.join();
        ::close(master_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }
    const std::string& slave() const { return slave_; }

private:
    void run()
    {
        std::string line;
        char buf[256];
        while (!stop_) {
            pollfd fds[2] = {{master_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) <= 0) continue;
            if (fds[1].revents) break;
            const ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0) continue;
            for (ssize_t i = 0; i < n; ++i) {
                if (buf[i] == '\r') {
                    answer(line);
                    line.clear();
                } else if (buf[i] != '\n') {
                    line += buf[i];
                }
            }
        }
    }
    void answer(const std::string& command)
    {
        std::string reply;
        if (command == "AT+CGSN")
            reply = "\r\n351234567890125\r\n\r\nOK\r\n";
        else if (command == "AT+CSQ")
            reply = "\r\n+CSQ: 20,99\r\n\r\nOK\r\n";
        else
            reply = "\r\nOK\r\n";
        ::write(master_, reply.data(), reply.size());
    }

    int master_ = -1;
    int wake_[2] = {-1, -1};
    std::string slave_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// One bare round trip: write the command, read up to the final "OK".
void bareRoundTrip(int fd)
{
    std::string got;
    char buf[256];
    ::write(fd, "AT+CSQ\r", 7);
    while (got.find("OK\r\n") == std::string::npos) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    }
    benchmark::DoNotOptimize(got);
}

// Mean time of n bare round trips on the card's pair, in nanoseconds.
double bareMeanNs(const PtyCard& card, int n)
{
    const int fd = ::open(card.slave().c_str(), O_RDWR | O_NOCTTY);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) bareRoundTrip(fd);
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    ::close(fd);
    return ns / n;
}

void BareRoundTrip(benchmark::State& state)
{
    PtyCard card;
    const int fd = ::open(card.slave().c_str(), O_RDWR | O_NOCTTY);
    for (auto _ : state) bareRoundTrip(fd);
    ::close(fd);
}
BENCHMARK(BareRoundTrip)->UseRealTime();

std::string writeConfig(const PtyCard& card)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("phone-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string cfg = (dir / "serial.cfg").string();
    std::ofstream out(cfg);
    out << "multi\n1\n" << card.slave() << "\n115200\n1\nprimary\n";
    return cfg;
}

// The AT engine alone on the same channel: command -> reply handler.
void EngineRoundTrip(benchmark::State& state)
{
    PtyCard card;
    const std::string cfg = writeConfig(card);
    {
        auto channels = openModemChannelSet(cfg);
        auto port = channels->port("primary");
        std::mutex m;
        std::condition_variable cv;
        int answers = 0;
        int expected = 0;
        for (auto _ : state) {
            port->queueCommand(
                "AT+CSQ",
                [&](bool, AtResult&) {
                    std::lock_guard<std::mutex> lock(m);
                    ++answers;
                    cv.notify_all();
                },
                nullptr, 30000);
            ++expected;
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return answers >= expected; });
        }
        port.reset();
    }
    std::filesystem::remove_all(std::filesystem::path(cfg).parent_path());
}
BENCHMARK(EngineRoundTrip)->UseRealTime();

void LineQuery(benchmark::State& state)
{
    PtyCard card;
    namespace fs = std::filesystem;
    const std::string cfg = writeConfig(card);
    const fs::path dir = fs::path(cfg).parent_path();
    // The bare round trip on this very pair, before the line takes the port.
    const double bareNs = bareMeanNs(card, 200);
    {
        PhoneLine line(new PhoneLineAt(nullptr, "", openModemChannelSet(cfg)));
        std::mutex m;
        std::condition_variable cv;
        int answers = 0;
        std::string text;
        auto c = line.connectQueryResult([&](PhoneLine::QueryType t, const std::string& s) {
            if (t != PhoneLine::SignalQuality) return;
            std::lock_guard<std::mutex> lock(m);
            text = s;
            ++answers;
            cv.notify_all();
        });
        int expected = 0;
        const auto start = std::chrono::steady_clock::now();
        for (auto _ : state) {
            line.query(PhoneLine::SignalQuality);
            ++expected;
            std::unique_lock<std::mutex> lock(m);
            cv.wait(lock, [&] { return answers >= expected; });
        }
        const double lineNs =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
            std::max<int64_t>(1, state.iterations());
        state.counters["bare_ns"] = bareNs;
        state.counters["line_over_bare"] = bareNs > 0 ? lineNs / bareNs : 0;
        if (text != "20,99") state.SkipWithError("unexpected answer");
        c.disconnect();
    }
    fs::remove_all(dir);
}
BENCHMARK(LineQuery)->UseRealTime();

}  // namespace
