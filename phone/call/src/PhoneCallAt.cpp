/*
 * Implements the call back end of an AT line: each operation queues AT commands on the line's
 * primary port, or on aux for data calls, and moves the states of this and the line's other calls.
 * Replies arrive in callbacks wrapped by at_->guard. Each command carries a CallUserData holding a
 * handle, which keeps the back end alive until the reply, and a callback without that user data
 * returns at once. Tones from a dial string wait while awaitingAnswer_ is set, until tonesMayGo
 * clears it. The tone command form is process-wide: a refused form moves every later call on to
 * the next one.
 */
#include "PhoneCallAt.h"

#include "PhoneCallText.h"
#include "PhoneLineAt.h"
#include "PhoneVendorAt.h"

#include <atomic>

namespace {

// Index of the toneCommand form shared by all calls: 0, 1 or 2.
std::atomic<int> g_toneFormat{0};

// Every command of a call carries its handle, so the call lives until the reply.
struct CallUserData : AtResult::UserData {
    explicit CallUserData(PhoneCall c, std::string t = {}) : call(std::move(c)), text(std::move(t)) {}
    PhoneCall call;
    // The reply handler reads this text to know which hold command to settle or which tones to
    // retry.
    std::string text;  // the hold command, or the tones
};

}  // namespace

int PhoneCallAt::toneFormat() { return g_toneFormat.load(); }

// Puts the shared form back to 0; the test fixture does this so each test starts from the first
// form.
void PhoneCallAt::resetToneFormat() { g_toneFormat.store(0); }

PhoneCallAt::PhoneCallAt(PhoneLineAt* line, int callType) : PhoneCallPrivate(line, callType), at_(line) {}

PhoneCallAt::~PhoneCallAt() = default;

void PhoneCallAt::setStateAndApply(int state)
{
    setState(state);
    applyState();
}

void PhoneCallAt::resumeCall()
{
    // The ringing call takes priority: it becomes Active and stops being the ringing call. Only
    // when nothing rings are all Held calls taken up again.
    PhoneCall ringing = at_->ringingCall();
    if (!ringing.isNull()) {
        at_->clearRingingCall();
        ringing.data()->setState(PhoneCall::Active);
        ringing.data()->applyState();
    } else {
        at_->changeCallStates(PhoneCall::Held, PhoneCall::Active);
    }
}

// ---------------------------------------------------------------- dialling

void PhoneCallAt::dial(const std::string& number, bool hideCallerId)
{
    const int timeout = at_->timings().commandMs;
    // A data call stores its number because "ATD" is only built after the "AT+CBST" reply. Without
    // an aux port it ends locally at once, and nothing is queued.
    if (callType() == 3) {
        dataNumber_ = number;
        const std::shared_ptr<PhoneAtPort> aux = at_->auxPort();
        if (!aux) {
            setStateAndApply(PhoneCall::EndedLocally);
            return;
        }
        // Calls that are up go on hold before this one starts dialling.
        at_->changeCallStates(PhoneCall::Active, PhoneCall::Held);
        setStateAndApply(PhoneCall::Dialing);
        PhoneCall self(this, false);
        aux->queueCommand("AT+CBST=134,1,0", at_->guard([this, timeout](bool ok, AtResult& r) {
            auto* data = dynamic_cast<CallUserData*>(r.userData());
            if (!data) return;
            if (!ok) {
                // The bearer was refused: the data call cannot go on.
                if (state() == PhoneCall::Dialing) setStateAndApply(PhoneCall::EndedLocally);
                return;
            }
            const std::string command = "ATD" + dataNumber_;
            dataNumber_.clear();
            const std::shared_ptr<PhoneAtPort> port = at_->auxPort();
            if (!port) return;
            port->queueCommand(command, at_->guard([this](bool dialOk, AtResult& dr) {
                if (dynamic_cast<CallUserData*>(dr.userData())) dialReply(dialOk);
            }),
                               new CallUserData(data->call), timeout);
        }),
                          new CallUserData(self), timeout);
        return;
    }
    // A number starting with "*" or "#" is sent as "ATD" plus the number, with no ";" and no reply
    // handling. The call moves straight to ServiceCode, which takes it off the line's list; for
    // example "*#06#" becomes "ATD*#06#".
    if (!number.empty() && (number[0] == '*' || number[0] == '#')) {
        at_->primaryPort()->queueSimpleCommand("ATD" + number);
        setStateAndApply(PhoneCall::ServiceCode);
        return;
    }
    at_->changeCallStates(PhoneCall::Active, PhoneCall::Held);
    setStateAndApply(PhoneCall::Dialing);
    // For example, "12345" with the caller ID hidden becomes "ATD12345i;".
    at_->primaryPort()->queueCommand("ATD" + number + (hideCallerId ? "i;" : ";"),
                                     at_->guard([this](bool ok, AtResult& r) {
                                         if (dynamic_cast<CallUserData*>(r.userData())) dialReply(ok);
                                     }),
                                     new CallUserData(PhoneCall(this, false)), timeout);
}

void PhoneCallAt::dialReply(bool ok)
{
    // A call hung up meanwhile stays as it is.
    if (state() != PhoneCall::Dialing) return;
    // A refused dial ends the call locally; its start stamp came from Dialing, and it has no end
    // stamp since it never connected.
    setStateAndApply(ok ? PhoneCall::Active : PhoneCall::EndedLocally);
    // The card accepts a voice dial before the far end answers: the tones of
    // the dial string wait for the answer.
    if (ok && callType() != 3 && !pendingTones().empty()) {
        // The flag is set before the line starts waiting for the answer. A tone added from another
        // thread in the meantime then stays pending instead of being sent early. For example,
        // "10086,1,2" leaves "1,2" pending, and once the answer comes it is sent as "AT+VTS=1,2".
        awaitingAnswer_.store(true);
        at_->awaitAnswer(PhoneCall(this, false));
    }
}

// ---------------------------------------------------------------- answering

void PhoneCallAt::accept()
{
    PhoneCall ringing = at_->ringingCall();
    // Only the line's current ringing call can be accepted.
    if (ringing.data() != this) return;
    at_->stopRingTimers();
    const bool other = at_->hasCallInState(PhoneCall::Active) || at_->hasCallInState(PhoneCall::Held);
    // With another call up or held the waiting call is taken with "AT+CHLD=2", which holds the
    // others; otherwise the command is "ATA".
    const std::string command = other ? "AT+CHLD=2" : "ATA";
    std::shared_ptr<PhoneAtPort> port = callType() == 3 && at_->auxPort() ? at_->auxPort() : at_->primaryPort();
    PhoneVendorAt* vendor = at_->vendor();
    // Without a vendor, or when the vendor says so, the call is Active right away and the others
    // go on hold. Either way the call stops ringing before the command is queued.
    if (!vendor || vendor->activatesOnAnswer(callType())) {
        at_->changeCallStates(PhoneCall::Active, PhoneCall::Held);
        setStateAndApply(PhoneCall::Active);
    }
    at_->clearRingingCall();
    port->queueCommand(command, at_->guard([this](bool ok, AtResult& r) {
        auto* data = dynamic_cast<CallUserData*>(r.userData());
        if (!data) return;
        // The line learns the outcome first; then a refused answer turns this call from Active
        // into Missed.
        at_->answerCompleted(ok);
        // The card did not take the call: it was missed, not talked.
        if (!ok && state() == PhoneCall::Active) setStateAndApply(PhoneCall::Missed);
    }),
                       new CallUserData(PhoneCall(this, false)), at_->timings().commandMs);
}

// ---------------------------------------------------------------- hanging up

void PhoneCallAt::hangup(bool all)
{
    // The handle keeps this back end alive while its own and the other calls' states change below.
    PhoneCall self(this, false);
    const std::shared_ptr<PhoneAtPort> port = at_->primaryPort();
    const int st = state();
    PhoneVendorAt* vendor = at_->vendor();
    const bool ath = st == PhoneCall::Dialing && vendor && vendor->hangsUpDialingWithAth();
    switch (st) {
    case PhoneCall::Incoming:
        // A ringing call is refused: the ring timers stop, and it ends locally without waiting for
        // a reply.
        port->queueSimpleCommand("AT+CHLD=0");
        at_->stopRingTimers();
        at_->clearRingingCall();
        setStateAndApply(PhoneCall::EndedLocally);
        return;
    // The port's dial is cancelled first, and then a dialling call is hung up like an Active one.
    case PhoneCall::Dialing: port->cancelDial(); [[fallthrough]];
    case PhoneCall::Active:
        if (all) {
            // Hanging up everything ends every Active and Dialing call, and then a ringing or held
            // call is taken up. A vendor flagged for it uses "ATH", but only while this call is
            // Dialing.
            port->queueSimpleCommand(ath ? "ATH" : "AT+CHLD=1");
            at_->changeCallStates(PhoneCall::Active, PhoneCall::EndedLocally);
            at_->changeCallStates(PhoneCall::Dialing, PhoneCall::EndedLocally);
            resumeCall();
        } else {
            // Only this call is released, by its id: call 2 sends "AT+CHLD=12".
            port->queueSimpleCommand(ath ? "ATH" : "AT+CHLD=1" + std::to_string(callId()));
            setStateAndApply(PhoneCall::EndedLocally);
        }
        return;
    case PhoneCall::Held:
        if (!all) {
            port->queueSimpleCommand("AT+CHLD=1" + std::to_string(callId()));
            setStateAndApply(PhoneCall::EndedLocally);
        } else if (at_->ringingCall().isNull()) {
            port->queueSimpleCommand("AT+CHLD=0");
            at_->changeCallStates(PhoneCall::Held, PhoneCall::EndedLocally);
        } else {
            for (const PhoneCall& c : at_->calls()) {
                if (c.data()->state() != PhoneCall::Held) continue;
                port->queueSimpleCommand("AT+CHLD=1" + std::to_string(c.data()->callId()));
                c.data()->setState(PhoneCall::EndedLocally);
                c.data()->applyState();
            }
        }
        return;
    default: return;
    }
}

// ---------------------------------------------------------------- hold, swap, join

void PhoneCallAt::hold()
{
    // The states only change when the reply arrives, in holdReply.
    if (state() == PhoneCall::Active) holdCommand("AT+CHLD=2");
}

void PhoneCallAt::activate(bool swap)
{
    // Nothing is done while a call rings, since "AT+CHLD=2" would then answer it.
    if (!at_->ringingCall().isNull()) return;
    if (swap) {
        at_->primaryPort()->queueSimpleCommand("AT+CHLD=2");
        // The Active calls are recorded before any state changes, because once the held ones are
        // Active again the two groups could no longer be told apart. They are set to Held last, so
        // resumeCall only takes up the calls that were held.
        std::vector<PhoneCall> marked;
        for (const PhoneCall& c : at_->calls())
            if (c.data()->state() == PhoneCall::Active) marked.push_back(c);
        at_->changeCallStates(PhoneCall::Active, -1);
        resumeCall();
        for (const PhoneCall& c : marked) {
            c.data()->setState(PhoneCall::Held);
            c.data()->applyState();
        }
        return;
    }
    // With another connected call this call is picked by its id (id 2 sends "AT+CHLD=22"). The
    // others go to Held before this one is set Active; in the other order this call would be put
    // on hold too.
    at_->primaryPort()->queueSimpleCommand(at_->hasOtherConnectedCall(this) ? "AT+CHLD=2" + std::to_string(callId())
                                                                            : "AT+CHLD=2");
    at_->changeCallStates(PhoneCall::Active, PhoneCall::Held);
    setStateAndApply(PhoneCall::Active);
}

// Join uses "AT+CHLD=3" and transfer "AT+CHLD=4"; the states change only in holdReply.
void PhoneCallAt::join(bool transfer) { holdCommand(transfer ? "AT+CHLD=4" : "AT+CHLD=3"); }

void PhoneCallAt::holdCommand(const std::string& command)
{
    at_->primaryPort()->queueCommand(command, at_->guard([this](bool ok, AtResult& r) {
        if (auto* data = dynamic_cast<CallUserData*>(r.userData())) holdReply(ok, data->text);
    }),
                                     new CallUserData(PhoneCall(this, false), command), at_->timings().commandMs);
}

void PhoneCallAt::holdReply(bool ok, const std::string& command)
{
    // A refusal changes no state and only reports the failed request: hold for "AT+CHLD=2", join
    // for anything else.
    if (!ok) {
        emitRequestFailed(command == "AT+CHLD=2" ? PhoneCall::HoldRequest : PhoneCall::JoinRequest);
        return;
    }
    if (command == "AT+CHLD=2") {
        std::vector<PhoneCall> marked;
        for (const PhoneCall& c : at_->calls())
            if (c.data()->state() == PhoneCall::Active) marked.push_back(c);
        at_->changeCallStates(PhoneCall::Active, -1);
        resumeCall();
        for (const PhoneCall& c : marked) {
            c.data()->setState(PhoneCall::Held);
            c.data()->applyState();
        }
    } else if (command == "AT+CHLD=4") {
        // After a transfer the two other parties are connected to each other, and every call on
        // this side ends.
        at_->changeCallStates(PhoneCall::Active, PhoneCall::EndedLocally);
        at_->changeCallStates(PhoneCall::Held, PhoneCall::EndedLocally);
    } else if (command == "AT+CHLD=3") {
        // A joined conference has no held calls: every Held call becomes Active.
        at_->changeCallStates(PhoneCall::Held, PhoneCall::Active);
    }
}

// ---------------------------------------------------------------- tones, deflection

void PhoneCallAt::sendTones(const std::string&)
{
    // The argument is not used: the whole pending string goes, including tones held back while the
    // answer was awaited.
    if (state() != PhoneCall::Active || awaitingAnswer_.load()) return;
    flushTones();
}

void PhoneCallAt::tonesMayGo()
{
    // If the call ended meanwhile, applyState has already cleared its tones and nothing is sent.
    awaitingAnswer_.store(false);
    if (state() == PhoneCall::Active) flushTones();
}

void PhoneCallAt::flushTones()
{
    // Dial-string pauses and anything else that is not a tone are left out.
    const std::string tones = phone::normaliseTones(takePendingTones());
    if (!tones.empty()) queueTones(tones, g_toneFormat.load());
}

void PhoneCallAt::queueTones(const std::string& tones, int format)
{
    at_->primaryPort()->queueCommand(phone::toneCommand(tones, format),
                                     at_->guard([this, format](bool ok, AtResult& r) {
                                         auto* data = dynamic_cast<CallUserData*>(r.userData());
                                         // Nothing more happens on success, or after a refusal of
                                         // form 2, so a tone string gets at most three tries.
                                         if (!data || ok || format >= 2) return;
                                         // The card did not take this form: the next one, for these tones and all later
                                         // ones.
                                         int expected = format;
                                         // The shared form only moves up if no other reply has
                                         // moved it already. Two refusals at the same time
                                         // therefore cannot skip a form. The retry always uses the
                                         // next form after the one that failed.
                                         g_toneFormat.compare_exchange_strong(expected, format + 1);
                                         queueTones(data->text, format + 1);
                                     }),
                                     new CallUserData(PhoneCall(this, false), tones), at_->timings().commandMs);
}

void PhoneCallAt::deflect(const std::string& number)
{
    const std::string target = phone::normaliseDialString(number);
    // A ringing call is deflected: its ring timers stop, it stops ringing and it ends locally at
    // once.
    if (state() == PhoneCall::Incoming) {
        at_->primaryPort()->queueSimpleCommand("AT+CTFR=" + target);
        at_->stopRingTimers();
        at_->clearRingingCall();
        setStateAndApply(PhoneCall::EndedLocally);
        return;
    }
    // Deflect also works while Active with a call ringing. Then the Active calls end, the Held
    // ones become Active, and in any other state nothing is sent.
    if (state() == PhoneCall::Active && !at_->ringingCall().isNull()) {
        at_->primaryPort()->queueSimpleCommand("AT+CTFR=" + target);
        at_->changeCallStates(PhoneCall::Active, PhoneCall::EndedLocally);
        at_->changeCallStates(PhoneCall::Held, PhoneCall::Active);
    }
}
