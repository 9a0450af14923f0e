#include "CXTimerAtChatTimer.h"

#include "Clock.h"
#include "XTimer.h"

namespace {

class CXTimerAtChatTimer final : public AtChatTimer
{
public:
    explicit CXTimerAtChatTimer(std::function<void()> onExpiry)
        : m_onExpiry(std::move(onExpiry)),
          m_timer([this](void *) { m_onExpiry(); }, this, false)
    {
    }

    void start(int ms) override { m_timer.Start(ms < 0 ? 0u : static_cast<unsigned>(ms)); }
    void stop() override { m_timer.Stop(false); }
    bool isActive() const override { return m_timer.isActive(); }
    std::chrono::steady_clock::time_point now() const override
    {
        return tessaly::Clock::instance().now();
    }

private:
    std::function<void()> m_onExpiry;
    CXTimer m_timer; // last: destroyed (and joined) first
};

} // namespace

std::unique_ptr<AtChatTimer> makeCXTimerAtChatTimer(std::function<void()> onExpiry)
{
    return std::make_unique<CXTimerAtChatTimer>(std::move(onExpiry));
}
