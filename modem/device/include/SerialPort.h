#pragma once

#include "SerialIODevice.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class FdChannel;

// A tty opened with termios: exclusive (TIOCEXCL), raw 8N1 at the configured rate.
// One reader thread per open port waits in poll on the port and a wake-up descriptor,
// so it costs nothing while the line is idle and ends at once when the port closes.
class SerialPort : public SerialIODevice {
public:
    // name: the device path as serial.cfg gives it (e.g. "/dev/ttyUSB0").
    // programFolder: the folder whose "logs" folder takes the traffic log; empty means
    // the folder of the running program.
    SerialPort(const std::string& name, int rate, bool flow, const std::string& programFolder = std::string());
    ~SerialPort() override;

    // Makes a port, opens it for reading and writing; none when the open fails.
    static std::unique_ptr<SerialPort> create(const std::string& name, int rate, bool flow,
                                              const std::string& programFolder = std::string());

    bool open(int mode) override;
    void close() override;
    long long pendingBytes() const override;
    bool waitReadable(int ms) override;

    int rate() const override { return m_rate; }
    bool dtr() const override { return m_dtr; }
    void setDtr(bool) override {}
    bool dsr() const override { return true; }
    bool carrier() const override { return true; }
    bool rts() const override { return m_rts; }
    void setRts(bool) override {}
    bool cts() const override { return true; }
    void discardInput() override {}
    // Open, and the port has not reported a hang-up or a failure.
    bool isValid() const override;
    // Open, and the port reported a hang-up or a failure.
    bool hungUp() const override;
    std::unique_ptr<ReaderTimer> createReaderTimer(std::function<void()> onExpiry) override;

    std::string portName() const { return m_name; }
    bool flow() const { return m_flow; }
    // The traffic log file of the current opening (empty while closed).
    std::string trafficLogPath() const { return m_logPath; }
    // Open attempts and the pause between them (300 tries, 100 ms apart by default).
    void setOpenRetries(int tries, unsigned delayMs);
    // While set, open() makes no further attempt and pauses no more: the
    // program is ending and must not wait for a port that does not come.
    static void setOpensCancelled(bool cancelled);
    static bool opensCancelled();
    // The number of failed attempts before the last successful open.
    int failedOpenAttempts() const { return m_failedAttempts; }
    // Told (on the opening thread) of the first failed attempt of each open,
    // with the port's name and the error (EACCES, EBUSY, ENOENT, ...), while
    // the attempts go on; empty: nobody is told.
    using OpenFailureHandler = std::function<void(const std::string& name, int error)>;
    static void setOpenFailureHandler(OpenFailureHandler handler);
    // Whether the port opens now: one attempt as open() makes it (the same
    // lock, but without TIOCEXCL), closed again at once. 0 when it opened,
    // else the error (EACCES, EBUSY, ENOENT, ...), which is also told to the
    // open failure handler.
    static int probe(const std::string& name);

    // "SerialRecord" + tick + "_" + the port's base name + ".log" below folder/logs.
    // Each opening makes one; the older ones beyond the newest kKeptTrafficLogs (a few
    // starts of a card with two to four ports), or beyond kKeptTrafficLogBytes in all,
    // are removed when a port opens.
    static constexpr std::size_t kKeptTrafficLogs = 16;
    static constexpr std::uintmax_t kKeptTrafficLogBytes = std::uintmax_t{256} << 20;
    static std::string trafficLogPathFor(const std::string& programFolder, const std::string& portName,
                                         unsigned long tick);

protected:
    int readRaw(char* buffer, int max) override;
    int writeRaw(const char* data, int length) override;

private:
    bool configure(int fd);
    bool readerStep();

    std::string m_name;
    int m_rate;
    bool m_flow;
    bool m_dtr = true;
    bool m_rts = true;
    std::string m_programFolder;
    std::string m_logPath;
    int m_openTries = 300;
    unsigned m_openDelayMs = 100;
    int m_failedAttempts = 0;
    std::unique_ptr<FdChannel> m_io;
};
