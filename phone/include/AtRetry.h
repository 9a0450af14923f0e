#pragma once
// Sends one command on a port again and again, a delay apart, until it succeeds
// or the tries run out, and reports once with the last result. The owner can
// stop it at any time; after stop() returns nothing is sent or reported.

#include "PhoneAtPort.h"

#include <memory>
#include <mutex>
#include <string>

class CXTimer;

class AtRetry : public std::enable_shared_from_this<AtRetry> {
public:
    using Done = PhoneAtPort::ReplyHandler;

    static std::shared_ptr<AtRetry> start(std::shared_ptr<PhoneAtPort> port, const std::string& command, int tries,
                                          int delayMs, int timeoutMs, Done done);
    ~AtRetry();

    void stop();
    bool finished() const;
    const std::string& command() const { return command_; }

private:
    AtRetry(std::shared_ptr<PhoneAtPort> port, std::string command, int tries, int delayMs, int timeoutMs, Done done);
    void send();
    void onReply(bool ok, AtResult& result);

    std::shared_ptr<PhoneAtPort> port_;
    const std::string command_;
    const int delayMs_;
    const int timeoutMs_;
    Done done_;

    mutable std::mutex mutex_;
    int triesLeft_;
    bool stopped_ = false;
    bool finished_ = false;
    std::unique_ptr<CXTimer> timer_;
};
