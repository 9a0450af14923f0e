/*
 * Implements the PhoneCall handle and the shared part of its back end, PhoneCallPrivate. A handle
 * holds a counted reference to one back end. Its public operations check the call's current state,
 * and only then normalise their text and call the back end's virtual methods. The back end keeps
 * the number, pending tones and time stamps under fieldMutex_. After each setState, applyState
 * must run: it stamps times, drops the tones of an ended call, lists or unlists the call on its
 * line and emits stateChanged.
 */
#include "PhoneCall.h"

#include "PhoneCallText.h"
#include "PhoneLineBase.h"

#include <boost/date_time/posix_time/posix_time.hpp>

namespace {
// Each back end takes the next value in its constructor, so identifiers are unique across threads;
// the first call gets 0.
std::atomic<int> g_nextSerial{0};
}

// With adopt the handle takes over a reference its caller already holds; the test builds one from
// new this way and expects a count of 1. Without adopt it adds a reference, which is how a back
// end wraps its own this.
PhoneCall::PhoneCall(PhoneCallPrivate* call, bool adopt) : d(call)
{
    if (d && !adopt) d->addRef();
}

PhoneCall::PhoneCall(const PhoneCall& other) : d(other.d)
{
    if (d) d->addRef();
}

PhoneCall& PhoneCall::operator=(const PhoneCall& other)
{
    // The new reference is taken before the old one is dropped, so assigning a handle to itself
    // never lets the count reach zero in between.
    if (other.d) other.d->addRef();
    PhoneCallPrivate* old = d;
    d = other.d;
    if (old) old->release();
    return *this;
}

PhoneCall::~PhoneCall()
{
    if (d) d->release();
}

// A null handle answers with neutral values: identifier -1, callId 0, state Idle, empty strings
// and unset times.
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
    // A null handle gives an empty connection, so a later disconnect on it does nothing.
    if (!d) return {};
    return d->stateChanged.connect(slot);
}

PhoneCallPrivate::PhoneCallPrivate(PhoneLineBase* line, int callType)
    : serial_(g_nextSerial.fetch_add(1)), line_(line), callType_(callType)
{}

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

// The lock is released before the signal, so a slot can call pendingTones() without locking the
// non-recursive fieldMutex_ a second time on the same thread.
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
    // The state is read once outside the lock, and every branch below and the listing decision use
    // this same value.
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
    // Signals are emitted only after the lock is released.
    if (tonesDropped) pendingTonesChanged(self);
    // line_ is null for back ends built without a line. Incoming through Held are the listed
    // states, so an ended or service-code call leaves the line's calls(). The self handle keeps
    // the object alive if unlisting drops the line's reference.
    if (line_) {
        if (st >= PhoneCall::Incoming && st <= PhoneCall::Held)
            line_->listCall(this);
        else
            line_->unlistCall(this);
    }
    stateChanged(self);
}

// ---------------------------------------------------------------- operations

std::string PhoneCallPrivate::takePendingTones()
{
    std::string tones;
    {
        std::lock_guard<std::mutex> lock(fieldMutex_);
        // Swapping under the lock empties the pending tones in one step, so tones appended
        // meanwhile are either taken now or stay for the next call. The signal fires only when
        // something was taken.
        tones.swap(pendingTones_);
    }
    if (!tones.empty()) pendingTonesChanged(PhoneCall(this, false));
    return tones;
}

void PhoneCallPrivate::emitRequestFailed(PhoneCall::Request request) { requestFailed(PhoneCall(this, false), request); }

// The text is kept as the user typed it, and dialledHere_ marks a call started on this side.
void PhoneCallPrivate::setDialled(const std::string& text)
{
    std::lock_guard<std::mutex> lock(fieldMutex_);
    dialled_ = text;
    dialledHere_ = true;
}

std::string PhoneCallPrivate::dialledText() const
{
    std::lock_guard<std::mutex> lock(fieldMutex_);
    return dialled_;
}

namespace {
// A null back end counts as being in no state, so every operation on a null handle does nothing.
bool inStates(const PhoneCallPrivate* d, std::initializer_list<int> states)
{
    if (!d) return false;
    const int st = d->state();
    for (int s : states)
        if (s == st) return true;
    return false;
}
}  // namespace

void PhoneCall::dial(const std::string& number, bool hideCallerId)
{
    // Only an Idle call can dial. Type 4 keeps its text apart from command-breaking characters;
    // every other type is normalised.
    if (!inStates(d, {Idle})) return;
    const std::string normalised =
        d->callType() == 4 ? phone::stripDialString(number) : phone::normaliseDialString(number);
    d->setState(Dialing);
    d->setDialled(number);
    d->setNumber(normalised);
    std::string part = normalised;
    // Everything after the first comma becomes pending tones. For example, "12p34w5" normalises to
    // "12,34W5": the back end dials "12" and "34W5" waits to be sent as tones.
    const std::size_t comma = normalised.find(',');
    if (comma != std::string::npos) {
        part = normalised.substr(0, comma);
        d->appendTones(normalised.substr(comma + 1));
    }
    PhoneCall keep(*this);
    // The back end sets and applies its own state. This second applyState makes stateChanged fire
    // twice, which the Dialling test expects.
    d->dial(part, hideCallerId);
    d->applyState();
}

void PhoneCall::accept()
{
    if (inStates(d, {Incoming})) d->accept();
}

void PhoneCall::hangup(bool all)
{
    if (inStates(d, {Incoming, Dialing, Active, Held})) d->hangup(all);
}

void PhoneCall::hold()
{
    if (inStates(d, {Active})) d->hold();
}

void PhoneCall::activate(bool swap)
{
    if (inStates(d, {Active, Held})) d->activate(swap);
}

void PhoneCall::join(bool transfer)
{
    if (inStates(d, {Active, Held})) d->join(transfer);
}

void PhoneCall::tone(const std::string& tones)
{
    // Tones only go on an Active call. A call made of nothing but non-tone characters (for example
    // ",;") normalises to empty and is dropped.
    if (!inStates(d, {Active})) return;
    const std::string t = phone::normaliseTones(tones);
    if (t.empty()) return;
    // The tones are appended before sendTones, which sends the whole pending string, so earlier
    // held-back tones go first.
    d->appendTones(t);
    d->sendTones(t);
}

void PhoneCall::deflect(const std::string& number)
{
    if (inStates(d, {Incoming, Active})) d->deflect(phone::normaliseDialString(number));
}

PhoneLine* PhoneCall::line() const { return d && d->line() ? d->line()->line : nullptr; }

std::string PhoneCall::dialledText() const { return d ? d->dialledText() : std::string(); }

boost::signals2::connection PhoneCall::connectRequestFailed(const RequestSlot& slot)
{
    return d ? d->requestFailed.connect(slot) : boost::signals2::connection();
}

boost::signals2::connection PhoneCall::connectPendingTonesChanged(const StateSlot& slot)
{
    return d ? d->pendingTonesChanged.connect(slot) : boost::signals2::connection();
}

boost::signals2::connection PhoneCall::connectNotification(const NotificationSlot& slot)
{
    return d ? d->notification.connect(slot) : boost::signals2::connection();
}
