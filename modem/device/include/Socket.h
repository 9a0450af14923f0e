#pragma once

#include "SerialIODevice.h"

#include <memory>
#include <string>

class FdChannel;

// A TCP channel for serial.cfg devices that begin with "sim:" (host after the prefix,
// the record's rate field as port). A peer that closes ends the channel: the reader
// stops and the channel is no longer valid.
class Socket : public SerialIODevice {
public:
    Socket(const std::string& device, int port, bool flow);
    ~Socket() override;

    // Makes a socket channel and opens it; none when the host cannot be resolved or
    // the connection fails.
    static std::unique_ptr<Socket> create(const std::string& device, int port, bool flow);

    bool open(int mode) override;
    void close() override;
    long long pendingBytes() const override;
    bool waitReadable(int ms) override;

    int rate() const override { return m_port; }
    bool dtr() const override { return m_dtr; }
    void setDtr(bool) override {}
    bool dsr() const override { return true; }
    bool carrier() const override { return true; }
    bool rts() const override { return m_rts; }
    void setRts(bool) override {}
    bool cts() const override { return true; }
    void discardInput() override {}
    bool isValid() const override;
    // Open, and the peer closed the connection (or the connection failed).
    bool hungUp() const override;
    std::unique_ptr<ReaderTimer> createReaderTimer(std::function<void()> onExpiry) override;

    std::string device() const { return m_device; }
    bool flow() const { return m_flow; }
    // True once the peer closed the connection (or the connection failed).
    bool peerClosed() const;
    // Upper bound of a connection attempt (10000 ms by default).
    void setConnectTimeout(int ms) { m_connectTimeoutMs = ms; }

protected:
    int readRaw(char* buffer, int max) override;
    int writeRaw(const char* data, int length) override;

private:
    bool readerStep();

    std::string m_device;
    int m_port;
    bool m_flow;
    bool m_dtr = true;
    bool m_rts = true;
    int m_connectTimeoutMs = 10000;
    std::unique_ptr<FdChannel> m_io;
};
