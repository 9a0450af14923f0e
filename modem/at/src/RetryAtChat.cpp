#include "RetryAtChat.h"

#include "AtChat.h"
#include "OSFactory.h"
#include "Trace.h"

#include <atomic>
#include <mutex>
#include <vector>

struct RetryAtChat::State : std::enable_shared_from_this<RetryAtChat::State> {
    // Held while the done handler runs and while the owner lets go, so that no callback
    // reaches the owner after its destructor returned.
    std::recursive_mutex mutex;
    QueueFunction queueCommand;
    int timeoutMs = AtChat::kDefaultTimeoutMs;
    std::string command;
    int triesLeft = 0;
    int delayMs = 0;
    DoneHandler done;
    OSFactory* factory = nullptr;
    bool cancelled = false;
    // Written under the mutex, read without it: asking whether a retry is over
    // must not wait for a done handler that may be waiting for the asker's lock.
    std::atomic<bool> finished{false};
    // One-shot delay timers. A timer that is still winding down after its callback is
    // never asked to start again (it would ignore it): a fresh one takes the retry.
    std::vector<std::unique_ptr<OSTimer>> timers;

    void queue()
    {
        if (!queueCommand) return;
        std::shared_ptr<State> self = shared_from_this();
        queueCommand(
            command, [self](bool ok, AtResult& result) { self->onReply(ok, result); }, timeoutMs);
    }

    void onReply(bool ok, AtResult& result)
    {
        std::lock_guard lock(mutex);
        if (cancelled || finished) return;
        if (ok || triesLeft <= 1) {
            finished = true;
            if (done) done(ok, result);  // may delete the owner: nothing of it is touched afterwards
            return;
        }
        startDelay();
    }

    void startDelay()
    {
        OSTimer* timer = nullptr;
        for (auto& t : timers) {
            if (!t->isActive()) {
                timer = t.get();
                break;
            }
        }
        if (!timer) {
            std::weak_ptr<State> weak = weak_from_this();
            OSTimer* created = factory->createTimer(
                [weak](void*) {
                    if (auto self = weak.lock()) self->onDelay();
                },
                nullptr, false);
            if (!created) {
                Trace("retry of \"%s\": no timer, sent again at once\n", command.c_str());
                --triesLeft;
                queue();
                return;
            }
            timers.emplace_back(created);
            timer = created;
        }
        timer->start(static_cast<unsigned>(delayMs < 0 ? 0 : delayMs));
    }

    void onDelay()
    {
        std::lock_guard lock(mutex);
        if (cancelled || finished) return;
        --triesLeft;
        queue();
    }
};

RetryAtChat::RetryAtChat(AtChat* engine, const std::string& command, int tries, int delayMs, DoneHandler done,
                         OSFactory* factory)
    : RetryAtChat(engine ? QueueFunction([engine](const std::string& text, std::function<void(bool, AtResult&)> reply,
                                                  int timeoutMs) {
                      engine->queueCommand(text, std::move(reply), nullptr, timeoutMs);
                  })
                         : QueueFunction(),
                  command, tries, delayMs, AtChat::kDefaultTimeoutMs, std::move(done), factory)
{}

RetryAtChat::RetryAtChat(QueueFunction queue, const std::string& command, int tries, int delayMs, int timeoutMs,
                         DoneHandler done, OSFactory* factory)
    : m_state(std::make_shared<State>())
{
    m_state->queueCommand = std::move(queue);
    m_state->timeoutMs = timeoutMs;
    m_state->command = command;
    m_state->triesLeft = tries;
    m_state->delayMs = delayMs;
    m_state->done = std::move(done);
    m_state->factory = factory ? factory : OSFactory::defaultFactory();
    std::lock_guard lock(m_state->mutex);
    m_state->queue();
}

RetryAtChat::~RetryAtChat()
{
    std::vector<std::unique_ptr<OSTimer>> timers;
    {
        std::lock_guard lock(m_state->mutex);
        m_state->cancelled = true;
        timers.swap(m_state->timers);
    }
    // Outside the lock: a delay callback waiting for it sees the cancel and returns.
    for (auto& t : timers) t->stop();
    timers.clear();
}

std::string RetryAtChat::command() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->command;
}

int RetryAtChat::triesLeft() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->triesLeft;
}

bool RetryAtChat::finished() const { return m_state->finished.load(); }
