/*
 * Simulates a phone line with no modem behind it: queries get fixed answers, and calls only move
 * between states. PhoneLineDummy gives each new call a fresh id. It creates one SMS request, one
 * phonebook and one 3G phonebook lazily under mutex_, and returns the same object on every later
 * request. PhoneCallDummy changes its own state and, through the line's changeCallStates, the
 * state of every call in a given state; this is how hold, swap, hangup and join are modelled.
 * PhoneBookDummy keeps "SM" storage as numbered slots whose indexes never shift, and can report
 * the whole list through emitEntries after each change.
 */
#include "PhoneLineDummy.h"

#include "PhoneBook3GPrivate.h"
#include "SMSRequestPrivate.h"

#include <algorithm>

PhoneLineDummy::PhoneLineDummy(PhoneLine* line, const std::string& name) : PhoneLineBase(line, name) {}

PhoneLineDummy::~PhoneLineDummy() = default;

PhoneCallPrivate* PhoneLineDummy::createCall(int callType)
{
    PhoneCallPrivate* call = new PhoneCallDummy(this, callType);
    // The id is set before the pointer leaves this method, so no caller ever sees a call without
    // an id.
    call->setCallId(allocateCallId());
    return call;
}

SMSRequestPrivate* PhoneLineDummy::createSMSRequest()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The object is created on the first request only. The unique_ptr member keeps ownership, so
    // callers get a pointer borrowed from this line.
    if (!sms_) sms_ = std::make_unique<SMSRequestPrivate>(this);
    return sms_.get();
}

PhoneBookPrivate* PhoneLineDummy::createPhoneBook()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!phoneBook_) phoneBook_ = std::make_unique<PhoneBookDummy>(this);
    return phoneBook_.get();
}

PhoneBook3GPrivate* PhoneLineDummy::createPhoneBook3G()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!phoneBook3G_) phoneBook3G_ = std::make_unique<PhoneBook3GPrivate>(this);
    return phoneBook3G_.get();
}

// ---------------------------------------------------------------- calls

PhoneCallDummy::PhoneCallDummy(PhoneLineDummy* line, int callType) : PhoneCallPrivate(line, callType), dummy_(line) {}

void PhoneCallDummy::dial(const std::string& number, bool)
{
    // A number starting with '*' or '#' is a service code. The USSD response is reported at once
    // and the call goes to ServiceCode instead of Dialing; for example, "*100#" reports "0USSD
    // message for *100#".
    if (!number.empty() && (number[0] == '*' || number[0] == '#')) {
        if (dummy_->line) dummy_->line->emitModifyResult(PhoneLine::UssdResponse, "0USSD message for " + number);
        setState(PhoneCall::ServiceCode);
    } else {
        // A normal dial first puts every Active call on hold, so no other call is Active alongside
        // the new one.
        dummy_->changeCallStates(PhoneCall::Active, PhoneCall::Held);
        setState(PhoneCall::Dialing);
    }
    applyState();
}

void PhoneCallDummy::hangup(bool all)
{
    // Ending all calls ends every Active call and then resumes the Held ones. The order matters:
    // the other way round, the resumed calls would be ended too. This call is affected only if it
    // is Active.
    if (all) {
        dummy_->changeCallStates(PhoneCall::Active, PhoneCall::EndedLocally);
        dummy_->changeCallStates(PhoneCall::Held, PhoneCall::Active);
        return;
    }
    PhoneCall self(this, false);
    setState(PhoneCall::EndedLocally);
    applyState();
    // After ending a single call, held calls come back only when no other call is still Active.
    if (!dummy_->hasCallInState(PhoneCall::Active)) dummy_->changeCallStates(PhoneCall::Held, PhoneCall::Active);
}

// Holding is a swap: the active calls go on hold and any held calls come back.
void PhoneCallDummy::hold() { activate(true); }

void PhoneCallDummy::activate(bool swap)
{
    // The Active calls are remembered, then parked in state -1 while the Held calls become Active,
    // and only then set to Held. Going straight to Held would let the second step flip them back
    // to Active. For example, with A active and B held: A goes to -1, B becomes Active, then A
    // becomes Held.
    if (swap) {
        std::vector<PhoneCall> marked;
        for (const PhoneCall& c : dummy_->calls())
            if (c.data()->state() == PhoneCall::Active) marked.push_back(c);
        dummy_->changeCallStates(PhoneCall::Active, -1);
        dummy_->changeCallStates(PhoneCall::Held, PhoneCall::Active);
        for (const PhoneCall& c : marked) {
            c.data()->setState(PhoneCall::Held);
            c.data()->applyState();
        }
        return;
    }
    // Without a swap, only this call becomes Active, and the calls that were Active go on hold.
    dummy_->changeCallStates(PhoneCall::Active, PhoneCall::Held);
    setState(PhoneCall::Active);
    applyState();
}

void PhoneCallDummy::join(bool transfer)
{
    // A transfer ends the Active calls and leaves the held ones alone; a join makes every Held
    // call Active next to the already active ones.
    if (transfer)
        dummy_->changeCallStates(PhoneCall::Active, PhoneCall::EndedLocally);
    else
        dummy_->changeCallStates(PhoneCall::Held, PhoneCall::Active);
}

// ---------------------------------------------------------------- phonebook

void PhoneBookDummy::requestEntries(const std::string& storage)
{
    PhoneBookLock::Scope scope(lock_);
    std::vector<PhoneBookEntry> out;
    // Only "SM" has entries; any other storage reports an empty list. Slots with an empty number
    // are left out, so removed entries vanish from the report while the other entries keep their
    // indexes.
    if (storage == "SM")
        for (const PhoneBookEntry& e : sm_)
            if (!e.number.empty()) out.push_back(e);
    emitEntries(storage, std::move(out));
}

void PhoneBookDummy::addEntry(const std::string& number, const std::string& text, const std::string& storage,
                              bool flush)
{
    PhoneBookLock::Scope scope(lock_);
    if (storage == "SM" && !number.empty()) {
        // A new number reuses the first emptied slot. Only when no slot is free is one appended,
        // with index size + 1: with 3 slots, the new entry gets index 4. An empty number adds
        // nothing.
        auto it = std::find_if(sm_.begin(), sm_.end(), [](const PhoneBookEntry& e) { return e.number.empty(); });
        if (it != sm_.end()) {
            it->number = number;
            it->text = text;
        } else {
            sm_.push_back({static_cast<int>(sm_.size()) + 1, number, text});
        }
    }
    if (flush) requestEntries(storage);
}

void PhoneBookDummy::removeEntry(int index, const std::string& storage, bool flush)
{
    PhoneBookLock::Scope scope(lock_);
    // Indexes are 1-based; an index out of range, or a storage other than "SM", is ignored
    // silently. The slot is cleared rather than erased, so later indexes do not shift.
    if (storage == "SM" && index >= 1 && static_cast<std::size_t>(index) <= sm_.size()) {
        sm_[static_cast<std::size_t>(index) - 1].number.clear();
        sm_[static_cast<std::size_t>(index) - 1].text.clear();
    }
    if (flush) requestEntries(storage);
}

void PhoneBookDummy::updateEntry(int index, const std::string& number, const std::string& text,
                                 const std::string& storage, bool flush)
{
    PhoneBookLock::Scope scope(lock_);
    if (storage == "SM" && index >= 1) {
        // An index in range overwrites its slot, even with an empty number, which acts like a
        // removal. Past the end, the entry is appended at size + 1 rather than at the given index:
        // updateEntry(9) on 3 slots creates index 4.
        if (static_cast<std::size_t>(index) <= sm_.size()) {
            sm_[static_cast<std::size_t>(index) - 1].number = number;
            sm_[static_cast<std::size_t>(index) - 1].text = text;
        } else if (!number.empty()) {
            sm_.push_back({static_cast<int>(sm_.size()) + 1, number, text});
        }
    }
    if (flush) requestEntries(storage);
}

// Flushing only reports the current list again; nothing is buffered.
void PhoneBookDummy::flush(const std::string& storage) { requestEntries(storage); }

void PhoneLineDummy::query(PhoneLine::QueryType type)
{
    // Without a public line there is no one to receive the answer, so nothing is computed.
    if (!line) return;
    std::string answer;
    bool reportReady = false;
    switch (type) {
    case PhoneLine::SerialNumber: answer = "1234567890"; break;
    case PhoneLine::BatteryCharge: answer = "0,100"; break;
    case PhoneLine::SignalQuality: answer = "31,99"; break;
    case PhoneLine::NetworkRegistration: {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = registration_;
        break;
    }
    case PhoneLine::CurrentOperator: answer = "0,2,\"SQEL\""; break;
    case PhoneLine::SubscriberId: answer = "9876543210"; break;
    case PhoneLine::SimPhonebookFieldLengths: answer = "32,32"; break;
    case PhoneLine::PhoneFunctionality: answer = "1"; break;
    case PhoneLine::PinStatus: {
        answer = "READY";
        std::lock_guard<std::mutex> lock(mutex_);
        // Only the first PinStatus query also reports LineReady, and it does so after the query
        // result has been emitted.
        reportReady = !readyReported_;
        readyReported_ = true;
        break;
    }
    case PhoneLine::LineReady: answer = "yes"; break;
    // A type not listed here is answered with empty text.
    default: break;
    }
    line->emitQueryResult(type, answer);
    if (reportReady) line->emitModifyResult(PhoneLine::LineReady, "yes");
}

void PhoneLineDummy::modify(PhoneLine::QueryType type, const std::string&)
{
    // Every setting succeeds with "OK"; the value is ignored and nothing is stored.
    if (line) line->emitModifyResult(type, "OK");
}
