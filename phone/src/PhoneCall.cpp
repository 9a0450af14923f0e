#include "PhoneCall.h"

#include "PhoneLineBase.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace {
std::atomic<int> g_nextSerial{0};
}

PhoneCall::PhoneCall(PhoneCallPrivate* call, bool adopt) : d(call)
{
    if (d && !adopt)
        d->addRef();
}

PhoneCall::PhoneCall(const PhoneCall& other) : d(other.d)
{
    if (d)
        d->addRef();
}

PhoneCall& PhoneCall::operator=(const PhoneCall& other)
{
    if (other.d)
        other.d->addRef();
    PhoneCallPrivate* old = d;
    d = other.d;
    if (old)
        old->release();
    return *this;
}

PhoneCall::~PhoneCall()
{
    if (d)
        d->release();
}

int PhoneCall::identifier() const { return d ? d->serial() : -1; }
int PhoneCall::callId() const { return d ? d->callId() : 0; }
std::string PhoneCall::number() const { return d ? d->number() : std::string(); }
PhoneCall::State PhoneCall::state() const { return d ? static_cast<State>(d->state()) : Idle; }
int PhoneCall::callType() const { return d ? d->callType() : 0; }
bool PhoneCall::connected() const { return d && d->connected(); }
bool PhoneCall::dialledHere() const { return d && d->dialledHere(); }
std::string PhoneCall::pendingTones() const { return d ? d->pendingTones() : std::string(); }
boost::posix_time::ptime PhoneCall::startTime() const { return d ? d->startTime() : boost::posix_time::ptime(); }
boost::posix_time::ptime PhoneCall::endTime() const { return d ? d->endTime() : boost::posix_time::ptime(); }

boost::signals2::connection PhoneCall::connectStateChanged(const StateSlot& slot)
{
    if (!d)
        return {};
    return d->stateChanged.connect(slot);
}

PhoneCallPrivate::PhoneCallPrivate(PhoneLineBase* line, int callType)
    : serial_(g_nextSerial.fetch_add(1)), line_(line), callType_(callType)
{
}

PhoneCallPrivate::~PhoneCallPrivate() = default;

std::string PhoneCallPrivate::number() const
{
    std::lock_guard<std::mutex> lock(fieldMutex_);
    return number_;
}

void PhoneCallPrivate::setNumber(const std::string& number)
{
    std::lock_guard<std::mutex> lock(fieldMutex_);
    number_ = number;
}

std::string PhoneCallPrivate::pendingTones() const
{
    std::lock_guard<std::mutex> lock(fieldMutex_);
    return pendingTones_;
}

boost::posix_time::ptime PhoneCallPrivate::startTime() const
{
    std::lock_guard<std::mutex> lock(fieldMutex_);
    return start_;
}

boost::posix_time::ptime PhoneCallPrivate::endTime() const
{
    std::lock_guard<std::mutex> lock(fieldMutex_);
    return end_;
}

void PhoneCallPrivate::appendTones(const std::string& tones)
{
    {
        std::lock_guard<std::mutex> lock(fieldMutex_);
        pendingTones_ += tones;
    }
    pendingTonesChanged(PhoneCall(this, false));
}

void PhoneCallPrivate::applyState()
{
    // Keep the object alive while the list lets go of it and the slots run.
    PhoneCall self(this, false);
    // Runs on reader and timer threads: a clock failure leaves the stamp unset.
    boost::posix_time::ptime now;
    try {
        now = boost::posix_time::microsec_clock::local_time();
    } catch (...) {
    }
    const int st = state();
    bool tonesDropped = false;
    {
        std::lock_guard<std::mutex> lock(fieldMutex_);
        if (st == PhoneCall::Dialing) {
            start_ = now;
        } else if ((st == PhoneCall::Active || st == PhoneCall::Held) && !connected_.load()) {
            connected_.store(true);
            start_ = now;
        } else if (st > PhoneCall::Held) {
            if (!pendingTones_.empty()) {
                pendingTones_.clear();
                tonesDropped = true;
            }
            if (connected_.load())
                end_ = now;
            else
                start_ = now;
        }
    }
    if (tonesDropped)
        pendingTonesChanged(self);
    if (line_) {
        if (st >= PhoneCall::Incoming && st <= PhoneCall::Held)
            line_->listCall(this);
        else
            line_->unlistCall(this);
    }
    stateChanged(self);
}
