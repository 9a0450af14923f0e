#include "AtRetry.h"

#include "XTimer.h"

std::shared_ptr<AtRetry> AtRetry::start(std::shared_ptr<PhoneAtPort> port, const std::string& command, int tries,
                                        int delayMs, int timeoutMs, Done done)
{
    std::shared_ptr<AtRetry> retry(new AtRetry(std::move(port), command, tries, delayMs, timeoutMs, std::move(done)));
    std::weak_ptr<AtRetry> weak = retry;
    retry->timer_ = std::make_unique<CXTimer>(
        [weak](void*) {
            if (auto self = weak.lock()) {
                {
                    std::lock_guard<std::mutex> lock(self->mutex_);
                    if (self->stopped_ || self->finished_)
                        return;
                    --self->triesLeft_;
                }
                self->send();
            }
        },
        nullptr, false);
    retry->send();
    return retry;
}

AtRetry::AtRetry(std::shared_ptr<PhoneAtPort> port, std::string command, int tries, int delayMs, int timeoutMs,
                 Done done)
    : port_(std::move(port)), command_(std::move(command)), delayMs_(delayMs), timeoutMs_(timeoutMs),
      done_(std::move(done)), triesLeft_(tries < 1 ? 1 : tries)
{
}

AtRetry::~AtRetry()
{
    stop();
}

void AtRetry::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    if (timer_ && !timer_->IsCurrentThread())
        timer_->Stop(true);
    else if (timer_)
        timer_->Stop(false);
}

bool AtRetry::finished() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return finished_ || stopped_;
}

void AtRetry::send()
{
    std::weak_ptr<AtRetry> weak = weak_from_this();
    port_->queueCommand(
        command_,
        [weak](bool ok, AtResult& result) {
            if (auto self = weak.lock())
                self->onReply(ok, result);
        },
        nullptr, timeoutMs_);
}

void AtRetry::onReply(bool ok, AtResult& result)
{
    Done report;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_ || finished_)
            return;
        if (!ok && triesLeft_ > 1) {
            timer_->Start(static_cast<unsigned>(delayMs_ < 1 ? 1 : delayMs_));
            return;
        }
        finished_ = true;
        report = done_;
    }
    if (report)
        report(ok, result);
}
