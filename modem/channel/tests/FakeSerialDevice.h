// An in-memory serial device: records what is written, delivers what the
// test pushes and signals ready-read like a port's reader thread.
#pragma once

#include "Gsm0710Frame.h"
#include "SerialIODevice.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeSerialDevice : public SerialIODevice {
public:
    using Bytes = std::vector<std::uint8_t>;

    explicit FakeSerialDevice(std::string name = "fake") : m_name(std::move(name)) { IODevice::open(ReadWrite); }
    ~FakeSerialDevice() override
    {
        if (onDestroy) onDestroy(m_name);
    }

    // Received octets arrive and ready-read fires.
    void push(const Bytes& bytes)
    {
        {
            std::lock_guard lock(m_mutex);
            m_incoming.insert(m_incoming.end(), bytes.begin(), bytes.end());
        }
        readyRead();
    }
    Bytes written() const
    {
        std::lock_guard lock(m_mutex);
        return m_written;
    }
    void clearWritten()
    {
        std::lock_guard lock(m_mutex);
        m_written.clear();
    }
    // The frames written so far, decoded.
    struct Sent {
        int dlci;
        std::uint8_t control;
        Bytes info;
    };
    std::vector<Sent> sentFrames(bool advanced = false) const
    {
        Gsm0710::FrameDecoder decoder(advanced, 1 << 16);
        const Bytes all = written();
        decoder.append(all.data(), all.size());
        std::vector<Sent> out;
        decoder.decode([&](const Gsm0710::Frame& f) {
            out.push_back({f.dlci, static_cast<std::uint8_t>(f.control | (f.pollFinal ? 0x10 : 0)),
                           Bytes(f.info.begin(), f.info.end())});
            return true;
        });
        return out;
    }

    // Writes beyond this many octets in all are refused (-1: no limit).
    void setWriteBudget(long budget)
    {
        std::lock_guard lock(m_mutex);
        m_budget = budget;
    }
    void setValid(bool valid) { m_valid = valid; }
    // Not valid as a port that hung up is (set), or as one that never was (clear).
    void setHungUp(bool hungUp) { m_hungUp = hungUp; }
    void setPieceWrites(bool on) { m_pieceWrites = on; }
    std::function<void(const std::string&)> onDestroy;
    const std::string& name() const { return m_name; }

    long long pendingBytes() const override
    {
        const long long buffered = bufferedBytes();  // the base's lock first, never under ours
        std::lock_guard lock(m_mutex);
        return static_cast<long long>(m_incoming.size()) + buffered;
    }
    int rate() const override { return 460800; }
    bool dtr() const override { return true; }
    void setDtr(bool) override {}
    bool dsr() const override { return true; }
    bool carrier() const override { return true; }
    bool rts() const override { return true; }
    void setRts(bool) override {}
    bool cts() const override { return true; }
    void discardInput() override
    {
        clearReceiveBuffer();
        std::lock_guard lock(m_mutex);
        m_incoming.clear();
        ++discards;
    }
    bool isValid() const override { return m_valid && isOpen(); }
    bool hungUp() const override { return m_hungUp && !m_valid && isOpen(); }
    int discards = 0;

protected:
    int readRaw(char* buffer, int max) override
    {
        std::lock_guard lock(m_mutex);
        const int n = std::min<int>(max, static_cast<int>(m_incoming.size()));
        for (int i = 0; i < n; ++i) {
            buffer[i] = static_cast<char>(m_incoming.front());
            m_incoming.pop_front();
        }
        return n;
    }
    int writeRaw(const char* data, int length) override
    {
        if (m_pieceWrites) {
            // Like a port that takes a write in pieces: other writers may
            // get in between unless the caller keeps writes apart. A piece is
            // a few octets, shorter than the smallest frame; the yield between
            // pieces is what lets the others in, and it is kept rare enough
            // that a busy machine does not make the test crawl.
            constexpr int kPiece = 4;
            for (int i = 0; i < length; i += kPiece) {
                {
                    std::lock_guard lock(m_mutex);
                    for (int j = i; j < std::min(length, i + kPiece); ++j)
                        m_written.push_back(static_cast<std::uint8_t>(data[j]));
                }
                std::this_thread::yield();
            }
            return length;
        }
        std::lock_guard lock(m_mutex);
        int n = length;
        if (m_budget >= 0) {
            if (m_budget == 0) return -1;
            n = static_cast<int>(std::min<long>(m_budget, length));
            m_budget -= n;
        }
        m_written.insert(m_written.end(), data, data + n);
        return n;
    }

private:
    std::string m_name;
    mutable std::mutex m_mutex;
    std::deque<std::uint8_t> m_incoming;
    Bytes m_written;
    long m_budget = -1;
    bool m_valid = true;
    bool m_hungUp = false;
    std::atomic<bool> m_pieceWrites{false};
};
