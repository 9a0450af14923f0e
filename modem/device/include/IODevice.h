#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CCommLog;

// Base of the byte-stream devices of the modem channels: open mode, a receive buffer,
// reading and writing through the raw operations each device supplies, and a traffic log.
class IODevice {
public:
    enum OpenMode {
        NotOpen = 0,
        ReadOnly = 0x01,
        WriteOnly = 0x02,
        ReadWrite = 0x03,
        Append = 0x04,
        Text = 0x10,  // a CR is dropped on reading
        Unbuffered = 0x20
    };
    enum Direction { Sent = 0, Received = 1 };

    IODevice();
    virtual ~IODevice();
    IODevice(const IODevice&) = delete;
    IODevice& operator=(const IODevice&) = delete;

    virtual bool isStreamDevice() const;
    virtual bool open(int mode);
    virtual void close();
    virtual long long position() const;
    virtual long long size() const;
    virtual bool seek(long long pos);
    virtual bool atEnd() const;
    virtual bool rewind();
    // Bytes that a read can deliver now without waiting.
    virtual long long pendingBytes() const;
    virtual long long pendingWrites() const;
    virtual bool hasLine() const;
    // Waits up to ms (a negative time: without limit, until data or close) for input.
    virtual bool waitReadable(int ms);
    virtual bool waitWritten(int ms);
    virtual bool openTrafficLog(const std::string& path);
    // One record: direction 0 sent, anything else received. PIN, PUK and password
    // arguments are masked.
    virtual void logTraffic(const char* data, std::size_t length, int direction);
    virtual void closeTrafficLog();
    // Writes the records the log holds but has not yet written out (an answer left
    // nothing outstanding, the line went quiet, or exit).
    void flushTrafficLog();
    bool hasTrafficLog() const;
    // Records wait in the log's buffer.
    bool trafficLogPending() const;

    // Whether the device records its own writes (traffic log and trace). A device
    // that carries frames of a multiplexer does not: the multiplexer records each
    // channel's whole write before it is cut into frames, so that a secret in it is
    // masked whole.
    void setRecordWrites(bool on) { m_recordWrites.store(on); }
    bool recordsWrites() const { return m_recordWrites.load(); }

    // Bytes delivered (never waits): 0 when nothing is there, -1 when the device is not
    // open for reading or n is negative.
    int read(char* buffer, int n);
    // Bytes written, -1 when not open for writing, n is negative or the device failed.
    // A partial write returns the count that really went out.
    int write(const char* data, int n);
    bool isOpen() const { return m_openMode.load() != NotOpen; }
    int openMode() const { return m_openMode.load(); }
    std::string errorText() const { return m_errorText; }

protected:
    // Raw device operations: never block for input; a write blocks at most for a
    // bounded time. Defaults deliver nothing and refuse writes.
    virtual int readRaw(char* buffer, int max);
    virtual int readRawLine(char* buffer, int max);
    virtual int writeRaw(const char* data, int length);

    void setOpenModeValue(int mode) { m_openMode = mode; }
    // Moves what the raw device holds (up to max bytes) into the receive buffer;
    // the count taken, 0 when none, -1 on a device failure or end of stream.
    int fillReceiveBuffer(int max);
    long long bufferedBytes() const;
    void clearReceiveBuffer();

    // Receive buffers beyond this size drop further input (nobody reads the device).
    static constexpr std::size_t kMaxBuffered = 1 << 20;

    mutable std::recursive_mutex m_readMutex;  // receive buffer and raw reads
    std::vector<char> m_buffer;
    std::size_t m_bufferOffset = 0;
    std::atomic<long long> m_position{0};
    long long m_devicePosition = 0;
    bool m_overflowReported = false;

private:
    std::atomic<int> m_openMode{NotOpen};
    std::atomic<bool> m_recordWrites{true};
    // Replaces the log (none: closes it) once no record is being written to the old one.
    void replaceTrafficLog(std::unique_ptr<CCommLog> log);

    mutable std::mutex m_logMutex;
    std::unique_ptr<CCommLog> m_log;
    // The log as each record sees it (the log locks itself): a record takes no lock
    // of the device's; replacing the log waits for the records being written.
    std::atomic<CCommLog*> m_logNow{nullptr};
    std::atomic<int> m_logWriters{0};
    std::string m_errorText;
};
