#pragma once

#include "AtResult.h"

#include <functional>
#include <memory>
#include <string>

class AtChat;
class OSFactory;

// Sends one command again and again, a delay apart, until it succeeds or the tries run
// out; reports once, with the last result. Owned by whoever creates it; it may be
// deleted at any time, also from its own done handler: no callback reaches it after its
// destructor returned.
class RetryAtChat {
public:
    using DoneHandler = std::function<void(bool ok, AtResult& result)>;
    // Queues the command once with the reply handler and time-out given: the engine's
    // queueCommand, or what stands for it (the phone line's channel port).
    using QueueFunction = std::function<void(const std::string& command,
                                             std::function<void(bool ok, AtResult& result)> reply, int timeoutMs)>;

    // With a done handler in place, queues the command at once (30000 ms time-out).
    // factory: the OS layer that makes the delay timer (the default factory when none).
    RetryAtChat(AtChat* engine, const std::string& command, int tries, int delayMs, DoneHandler done,
                OSFactory* factory = nullptr);
    // The same over a queue function, with the time-out of each try.
    RetryAtChat(QueueFunction queue, const std::string& command, int tries, int delayMs, int timeoutMs,
                DoneHandler done, OSFactory* factory = nullptr);
    virtual ~RetryAtChat();
    RetryAtChat(const RetryAtChat&) = delete;
    RetryAtChat& operator=(const RetryAtChat&) = delete;

    std::string command() const;
    // Sends still allowed, counting the one in progress.
    int triesLeft() const;
    // True once the result was reported.
    bool finished() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};
