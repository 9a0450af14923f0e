#pragma once

// A channel and a timer for driving AtChat on the test's own thread: bytes fed to the
// channel are read by the engine at once, time moves only when the test says so.

#include "AtChat.h"
#include "SerialIODevice.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class FakeChannel : public SerialIODevice {
public:
    FakeChannel() { open(ReadWrite); }

    bool open(int mode) override
    {
        setOpenModeValue(mode);
        return true;
    }
    void close() override { setOpenModeValue(NotOpen); }
    long long pendingBytes() const override
    {
        std::lock_guard lock(m_mutex);
        return static_cast<long long>(m_input.size() - m_readPos);
    }
    bool dtr() const override { return true; }
    void setDtr(bool) override {}
    bool dsr() const override { return true; }
    bool carrier() const override { return true; }
    bool rts() const override { return true; }
    void setRts(bool) override {}
    bool cts() const override { return true; }
    void discardInput() override {}
    bool isValid() const override { return m_valid && isOpen(); }

    // Bytes arrive from the card; the ready-read signal fires on this thread.
    void feed(const std::string& bytes)
    {
        {
            std::lock_guard lock(m_mutex);
            m_input += bytes;
        }
        readyRead();
    }
    // Everything written so far, as one text.
    std::string written() const
    {
        std::lock_guard lock(m_mutex);
        std::string all;
        for (const auto& w : m_writes) all += w;
        return all;
    }
    std::vector<std::string> writes() const
    {
        std::lock_guard lock(m_mutex);
        return m_writes;
    }
    void clearWritten()
    {
        std::lock_guard lock(m_mutex);
        m_writes.clear();
    }

    bool m_valid = true;
    // The next n writes fail (-1) / deliver only part of their bytes.
    int m_failWrites = 0;
    int m_partialWrites = 0;

protected:
    int readRaw(char* buffer, int max) override
    {
        std::lock_guard lock(m_mutex);
        int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(max), m_input.size() - m_readPos));
        std::copy(m_input.begin() + static_cast<std::ptrdiff_t>(m_readPos),
                  m_input.begin() + static_cast<std::ptrdiff_t>(m_readPos) + n, buffer);
        m_readPos += static_cast<std::size_t>(n);
        return n;
    }
    int writeRaw(const char* data, int length) override
    {
        std::lock_guard lock(m_mutex);
        if (m_failWrites > 0) {
            --m_failWrites;
            return -1;
        }
        if (m_partialWrites > 0 && length > 1) {
            --m_partialWrites;
            m_writes.emplace_back(data, static_cast<std::size_t>(length / 2));
            return length / 2;
        }
        m_writes.emplace_back(data, static_cast<std::size_t>(length));
        return length;
    }

private:
    mutable std::mutex m_mutex;
    std::string m_input;
    std::size_t m_readPos = 0;
    std::vector<std::string> m_writes;
};

// Time moves by advance(); expiry runs on the caller's thread.
class ManualTimer : public AtChatTimer {
public:
    explicit ManualTimer(std::function<void()> onExpiry) : m_onExpiry(std::move(onExpiry)) {}

    void start(int ms) override
    {
        m_active = true;
        m_due = m_now + std::chrono::milliseconds(ms);
        m_starts.push_back(ms);
    }
    void stop() override { m_active = false; }
    bool isActive() const override { return m_active; }
    std::chrono::steady_clock::time_point now() const override { return m_now; }

    void advance(int ms)
    {
        const auto target = m_now + std::chrono::milliseconds(ms);
        while (m_active && m_due <= target) {
            m_now = m_due;
            m_active = false;
            m_onExpiry();
        }
        m_now = target;
    }
    // Fires the timer now, whatever its countdown says (a stale or early wake-up).
    void fireNow() { m_onExpiry(); }
    // How long until the countdown runs out (-1 when stopped).
    long long remainingMs() const
    {
        if (!m_active) return -1;
        return std::chrono::duration_cast<std::chrono::milliseconds>(m_due - m_now).count();
    }

    std::vector<int> m_starts;

private:
    std::function<void()> m_onExpiry;
    bool m_active = false;
    std::chrono::steady_clock::time_point m_now{};
    std::chrono::steady_clock::time_point m_due{};
};

// An engine over a FakeChannel with a ManualTimer.
struct EngineRig {
    FakeChannel channel;
    ManualTimer* timer = nullptr;
    std::unique_ptr<AtChat> chat;

    EngineRig()
    {
        chat = std::make_unique<AtChat>(&channel, [this](std::function<void()> onExpiry) {
            auto t = std::make_unique<ManualTimer>(std::move(onExpiry));
            timer = t.get();
            return t;
        });
    }
    ~EngineRig() { chat.reset(); }
};

// Records the completions of the commands it hands out handlers for.
struct Replies {
    struct Reply {
        std::string command;
        bool ok;
        int code;
        std::string result;
        std::string response;
    };
    std::vector<Reply> list;

    AtChat::ReplyHandler handler(const std::string& command)
    {
        return [this, command](bool ok, AtResult& r) {
            list.push_back({command, ok, r.resultCode(), r.resultText(), r.responseText()});
        };
    }
};
