#include "CXTimerAtChatTimer.h"

#include "Clock.h"
#include "ReaderTimer.h"
#include "SerialIODevice.h"
#include "XTimer.h"

#include <mutex>

namespace {

// The engine starts its countdown for every command and stops it at every answer.
// Re-arming the timer thread each time would wake it twice per command; instead the
// thread stays armed for the earliest deadline asked for, and a wake-up that finds
// the countdown stopped or moved later does nothing but re-arm for what is left.
// A busy line thus costs no timer wake-up per command, and an idle one at most one,
// at the last command's deadline.
class CXTimerAtChatTimer final : public AtChatTimer {
public:
    explicit CXTimerAtChatTimer(std::function<void()> onExpiry)
        : m_onExpiry(std::move(onExpiry)), m_timer([this](void*) { fired(); }, this, false)
    {}

    void start(int ms) override
    {
        const auto due = now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
        std::lock_guard lock(m_mutex);
        m_active = true;
        m_due = due;
        if (m_armed && m_armedDue <= due) return;  // the thread wakes in time and re-arms for the rest
        m_armed = true;
        m_armedDue = due;
        m_timer.Start(static_cast<unsigned>(ms < 0 ? 0 : ms));
    }
    void stop() override
    {
        std::lock_guard lock(m_mutex);
        m_active = false;
    }
    bool isActive() const override
    {
        std::lock_guard lock(m_mutex);
        return m_active;
    }
    std::chrono::steady_clock::time_point now() const override { return tessaly::Clock::instance().now(); }

private:
    void fired()
    {
        {
            std::lock_guard lock(m_mutex);
            m_armed = false;
            if (!m_active) return;
            const auto t = now();
            if (t < m_due) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_due - t).count();
                m_armed = true;
                m_armedDue = m_due;
                m_timer.Start(static_cast<unsigned>(left));
                return;
            }
            m_active = false;
        }
        m_onExpiry();
    }

    std::function<void()> m_onExpiry;
    mutable std::mutex m_mutex;
    bool m_active = false;
    bool m_armed = false;
    std::chrono::steady_clock::time_point m_due{};
    std::chrono::steady_clock::time_point m_armedDue{};
    CXTimer m_timer;  // last: destroyed (and joined) first
};

// The countdown on the channel reader's timer descriptor.
class ReaderAtChatTimer final : public AtChatTimer {
public:
    explicit ReaderAtChatTimer(std::unique_ptr<ReaderTimer> timer) : m_timer(std::move(timer)) {}

    void start(int ms) override { m_timer->start(ms); }
    void stop() override { m_timer->stop(); }
    bool isActive() const override { return m_timer->isActive(); }
    std::chrono::steady_clock::time_point now() const override { return tessaly::Clock::instance().now(); }

private:
    std::unique_ptr<ReaderTimer> m_timer;
};

}  // namespace

std::unique_ptr<AtChatTimer> makeCXTimerAtChatTimer(std::function<void()> onExpiry)
{
    return std::make_unique<CXTimerAtChatTimer>(std::move(onExpiry));
}

std::unique_ptr<AtChatTimer> makeChannelAtChatTimer(SerialIODevice* device, std::function<void()> onExpiry)
{
    if (device) {
        if (auto timer = device->createReaderTimer(onExpiry))
            return std::make_unique<ReaderAtChatTimer>(std::move(timer));
    }
    return makeCXTimerAtChatTimer(std::move(onExpiry));
}
