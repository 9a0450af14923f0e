/*
 * Keeps the line's list of calls under callsMutex_ and answers questions about it. Each lookup
 * takes a copy through calls() and scans that copy, so the checks on each call run without the
 * lock held. listCall and unlistCall change the shared list under the lock, and allocateCallId
 * picks the lowest id not used by a listed call.
 */
#include "PhoneLineBase.h"

#include "PhoneBook.h"
#include "PhoneBook3G.h"
#include "SMSRequest.h"

#include <algorithm>
#include <cstdint>

int lowestFreeCallId(const std::vector<int>& ids)
{
    // Bit id-1 is set for each id in use, and ids outside 1..32 are ignored; for ids {1,2,4},
    // taken is 0b1011 and the result is 3.
    std::uint32_t taken = 0;
    for (int id : ids) {
        if (id >= 1 && id <= 32) taken |= std::uint32_t(1) << (id - 1);
    }
    for (int id = 1; id <= 32; ++id) {
        if (!(taken & (std::uint32_t(1) << (id - 1)))) return id;
    }
    // Reached only when all 32 ids are in use.
    return 33;
}

PhoneLineBase::PhoneLineBase(PhoneLine* line, const std::string& name) : PhoneLinePrivate(line, name) {}

PhoneLineBase::~PhoneLineBase()
{
    delete phoneBookCache;
    delete smsRequestCache;
    delete phoneBook3GCache;
    phoneBookCache = nullptr;
    smsRequestCache = nullptr;
    phoneBook3GCache = nullptr;
    // The calls are swapped out under the lock and released when dropped goes out of scope, after
    // the lock is gone.
    std::vector<PhoneCall> dropped;
    {
        std::lock_guard<std::mutex> lock(callsMutex_);
        dropped.swap(calls_);
    }
}

std::vector<PhoneCall> PhoneLineBase::calls() const
{
    std::lock_guard<std::mutex> lock(callsMutex_);
    return calls_;
}

PhoneCallPrivate* PhoneLineBase::activeCallPrivate() { return findActiveCall().data(); }

PhoneCall PhoneLineBase::findActiveCall()
{
    for (const PhoneCall& c : calls()) {
        const int st = c.data()->state();
        // The first Active or Dialing call in list order wins.
        if (st == PhoneCall::Active || st == PhoneCall::Dialing) return c;
    }
    return {};
}

PhoneCall PhoneLineBase::findCall(int id)
{
    for (const PhoneCall& c : calls()) {
        if (c.data()->callId() == id) return c;
    }
    return {};
}

bool PhoneLineBase::hasOtherConnectedCall(const PhoneCallPrivate* call)
{
    for (const PhoneCall& c : calls()) {
        const int st = c.data()->state();
        // The given call itself never counts.
        if (c.data() != call && (st == PhoneCall::Active || st == PhoneCall::Held)) return true;
    }
    return false;
}

bool PhoneLineBase::hasCallInState(int state)
{
    for (const PhoneCall& c : calls()) {
        if (c.data()->state() == state) return true;
    }
    return false;
}

void PhoneLineBase::changeCallStates(int from, int to)
{
    // The loop runs over a copy, so setState and applyState run without callsMutex_ held.
    for (const PhoneCall& c : calls()) {
        if (c.data()->state() != from) continue;
        c.data()->setState(to);
        // A target state of -1 is set without calling applyState.
        if (to != -1) c.data()->applyState();
    }
}

int PhoneLineBase::allocateCallId()
{
    std::vector<int> ids;
    for (const PhoneCall& c : calls()) ids.push_back(c.data()->callId());
    return lowestFreeCallId(ids);
}

void PhoneLineBase::listCall(PhoneCallPrivate* call)
{
    std::lock_guard<std::mutex> lock(callsMutex_);
    // A call that is already listed is not added again.
    for (const PhoneCall& c : calls_) {
        if (c.data() == call) return;
    }
    calls_.emplace_back(call, false);
}

void PhoneLineBase::unlistCall(PhoneCallPrivate* call)
{
    PhoneCall keep;  // released after the lock is gone
    std::lock_guard<std::mutex> lock(callsMutex_);
    auto it = std::find_if(calls_.begin(), calls_.end(), [call](const PhoneCall& c) { return c.data() == call; });
    if (it != calls_.end()) {
        keep = *it;
        calls_.erase(it);
    }
}
