#include "RetryAtChat.h"

#include "FakeChannel.h"
#include "OSFactory.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A one-shot timer the test fires by hand. After firing it can stay "winding down"
// (still active) the way a timer thread is between its callback and its end.
class HandTimer : public OSTimer {
public:
    HandTimer(OSTimerCallback cb, void* data) : m_cb(std::move(cb)), m_data(data) {}
    bool isActive() const override { return m_active; }
    void stop() override { m_active = false; }
    void start(unsigned ms) override
    {
        if (m_active) return;  // a running timer ignores start, as the OS layer's does
        m_active = true;
        m_armed = true;
        m_starts.push_back(ms);
    }
    OSThreadHandle threadHandle() const override { return nullptr; }

    void fire(bool windDown = false)
    {
        ASSERT_TRUE(m_armed);
        m_armed = false;
        m_cb(m_data);
        if (!windDown) m_active = false;
    }
    void finishWinding() { m_active = false; }

    bool m_armed = false;
    std::vector<unsigned> m_starts;

private:
    OSTimerCallback m_cb;
    void* m_data;
    bool m_active = false;
};

// The default factory, except that timers are HandTimers.
class HandFactory : public OSFactory {
public:
    OSMessageQueue* createMessageQueue(int u, int s) override { return real()->createMessageQueue(u, s); }
    OSEventFlag* createEventFlag() override { return real()->createEventFlag(); }
    OSThread* createThread(OSThreadFunction f, void* p, int u, std::size_t s) override
    {
        return real()->createThread(std::move(f), p, u, s);
    }
    OSThread* wrapThread(OSThreadId id) override { return real()->wrapThread(id); }
    OSMutex* createMutex() override { return real()->createMutex(); }
    OSSemaphore* createSemaphore(int u, int i, int m, const char* n) override
    {
        return real()->createSemaphore(u, i, m, n);
    }
    OSTimer* createTimer(OSTimerCallback cb, void* data, bool repeat) override
    {
        EXPECT_FALSE(repeat);
        auto* t = new HandTimer(std::move(cb), data);
        timers.push_back(t);
        return t;
    }
    OSSocket* createSocket() override { return real()->createSocket(); }
    OSThreadId currentThreadId() override { return real()->currentThreadId(); }
    void sleep(unsigned ms) override { real()->sleep(ms); }
    bool waitForThread(const OSThreadHandle& t, unsigned ms) override { return real()->waitForThread(t, ms); }

    // The timer whose countdown runs (none when no retry waits).
    HandTimer* armed()
    {
        for (auto* t : timers)
            if (t->m_armed) return t;
        return nullptr;
    }
    std::size_t startCount() const
    {
        std::size_t n = 0;
        for (auto* t : timers) n += t->m_starts.size();
        return n;
    }

    std::vector<HandTimer*> timers;  // owned by the retries

private:
    static OSFactory* real() { return OSFactory::defaultFactory(); }
};

std::size_t countOf(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
}

TEST(RetryAtChat, KeepsFailingCommandGoingUntilTriesRunOutAndReportsOnce)
{
    EngineRig rig;
    HandFactory factory;
    std::vector<std::pair<bool, int>> reports;
    RetryAtChat retry(
        rig.chat.get(), "AT+CPMS?", 15, 1000, [&](bool ok, AtResult& r) { reports.emplace_back(ok, r.resultCode()); },
        &factory);
    for (int i = 0; i < 15; ++i) {
        EXPECT_EQ(countOf(rig.channel.written(), "AT+CPMS?\r\n"), static_cast<std::size_t>(i + 1));
        rig.channel.feed(i % 2 ? "ERROR\r\n" : "+CMS ERROR: 314\r\n");
        if (i < 14) {
            ASSERT_NE(factory.armed(), nullptr) << i;
            EXPECT_EQ(factory.armed()->m_starts.back(), 1000u);
            EXPECT_TRUE(reports.empty());
            factory.armed()->fire();
        }
    }
    EXPECT_EQ(factory.armed(), nullptr);
    EXPECT_EQ(factory.startCount(), 14u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_FALSE(reports[0].first);
    EXPECT_EQ(reports[0].second, 314);
    EXPECT_EQ(countOf(rig.channel.written(), "AT+CPMS?\r\n"), 15u);
    EXPECT_TRUE(retry.finished());
}

TEST(RetryAtChat, SucceedsOnALaterTryAndTimeOutsCountAsFailures)
{
    EngineRig rig;
    HandFactory factory;
    std::vector<bool> reports;
    RetryAtChat retry(
        rig.chat.get(), "AT+CNMI=2,1,0,2,0", 5, 1000, [&](bool ok, AtResult&) { reports.push_back(ok); }, &factory);
    rig.timer->advance(30000);  // no answer
    ASSERT_NE(factory.armed(), nullptr);
    factory.armed()->fire();
    rig.timer->advance(AtChat::kLateAnswerWaitMs);  // nor a late one: a probe, then the resend
    rig.channel.feed("+CMEE: 1\r\nOK\r\n");
    EXPECT_EQ(countOf(rig.channel.written(), "AT+CNMI=2,1,0,2,0\r\n"), 2u);
    rig.channel.feed("OK\r\n");
    EXPECT_EQ(reports, std::vector<bool>{true});
    EXPECT_EQ(retry.triesLeft(), 4);
}

// The resent command fails while the timer that resent it is still winding down: the
// failure starts a fresh delay instead of being lost.
TEST(RetryAtChat, FailureWhileTimerWindsDownIsNotLost)
{
    EngineRig rig;
    HandFactory factory;
    std::vector<bool> reports;
    RetryAtChat retry(
        rig.chat.get(), "AT+CGATT=1", 3, 500, [&](bool ok, AtResult&) { reports.push_back(ok); }, &factory);
    rig.channel.feed("ERROR\r\n");
    HandTimer* first = factory.armed();
    ASSERT_NE(first, nullptr);
    first->fire(/*windDown=*/true);
    rig.channel.feed("ERROR\r\n");  // arrives while the first timer is still active
    HandTimer* second = factory.armed();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    first->finishWinding();
    second->fire();
    rig.channel.feed("ERROR\r\n");
    EXPECT_EQ(reports, std::vector<bool>{false});
    EXPECT_EQ(countOf(rig.channel.written(), "AT+CGATT=1\r\n"), 3u);
}

TEST(RetryAtChat, WithoutDoneHandlerStillRetries)
{
    EngineRig rig;
    HandFactory factory;
    RetryAtChat retry(rig.chat.get(), "AT+CNMI=1", 2, 1000, nullptr, &factory);
    rig.channel.feed("ERROR\r\n");
    ASSERT_NE(factory.armed(), nullptr);
    factory.armed()->fire();
    rig.channel.feed("ERROR\r\n");
    EXPECT_EQ(countOf(rig.channel.written(), "AT+CNMI=1\r\n"), 2u);
    EXPECT_TRUE(retry.finished());
}

TEST(RetryAtChat, OwnerMayDeleteItAnyTime)
{
    EngineRig rig;
    HandFactory factory;
    int reports = 0;
    // Deleted while its command is outstanding: the later reply reaches nobody.
    auto retry = std::make_unique<RetryAtChat>(
        rig.chat.get(), "AT+A", 3, 1000, [&](bool, AtResult&) { ++reports; }, &factory);
    retry.reset();
    rig.channel.feed("ERROR\r\n");
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(factory.armed(), nullptr);

    // Deleted while it waits to resend: nothing is sent again.
    retry = std::make_unique<RetryAtChat>(
        rig.chat.get(), "AT+B", 3, 1000, [&](bool, AtResult&) { ++reports; }, &factory);
    rig.channel.feed("ERROR\r\n");
    ASSERT_NE(factory.armed(), nullptr);
    factory.timers.clear();  // the retry deletes its timers
    retry.reset();
    EXPECT_EQ(countOf(rig.channel.written(), "AT+B\r\n"), 1u);

    // Deleted from its own done handler.
    std::unique_ptr<RetryAtChat> self;
    self = std::make_unique<RetryAtChat>(
        rig.chat.get(), "AT+C", 1, 1000,
        [&](bool, AtResult&) {
            ++reports;
            self.reset();
        },
        &factory);
    rig.channel.feed("OK\r\n");
    EXPECT_EQ(reports, 1);
    EXPECT_EQ(self, nullptr);
}

// Whether a retry is over is answered while its done handler runs on another
// thread and waits for a lock the asker holds (as the line asks about its
// retries under its state lock while a retry's answer reports a phase done).
TEST(RetryAtChat, FinishedIsAnsweredWhileTheDoneHandlerWaitsForTheAsker)
{
    EngineRig rig;
    HandFactory factory;
    std::mutex ownerLock;
    std::promise<void> entered;
    RetryAtChat retry(
        rig.chat.get(), "AT+A", 1, 1000,
        [&](bool, AtResult&) {
            entered.set_value();
            std::lock_guard lock(ownerLock);
        },
        &factory);
    std::unique_lock held(ownerLock);
    std::thread reader([&] { rig.channel.feed("OK\r\n"); });
    entered.get_future().wait();
    auto asked = std::async(std::launch::async, [&] { return retry.finished(); });
    const bool answered = asked.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    held.unlock();  // lets a blocked handler end either way
    reader.join();
    EXPECT_TRUE(answered) << "finished() waited for the done handler";
    EXPECT_TRUE(asked.get());
}

}  // namespace
