#pragma once
// What the back ends of this library share on top of PhoneLinePrivate: the
// list of the line's calls and its helpers. The list is reached from the
// channel reader threads and the ring timer threads, so it is guarded here;
// no lock is held while a call's state signal runs.

#include "PhoneCall.h"
#include "PhoneLine.h"

#include <mutex>
#include <vector>

class PhoneLineBase : public PhoneLinePrivate {
public:
    PhoneLineBase(PhoneLine* line, const std::string& name);
    ~PhoneLineBase() override;

    PhoneCallPrivate* activeCallPrivate() override;

    // The first Active or Dialing call, or an empty handle.
    PhoneCall findActiveCall();
    // The first call with this call identifier, or an empty handle.
    PhoneCall findCall(int id);
    // True when a call other than call is Active or Held.
    bool hasOtherConnectedCall(const PhoneCallPrivate* call);
    bool hasCallInState(int state);
    // Every call in state from gets state to; unless to is -1 its state-change
    // handling runs. Works on a copy of the list.
    void changeCallStates(int from, int to);
    // Lowest free identifier 1..32 of the listed calls; 33 when all are taken.
    int allocateCallId();

    // List upkeep (PhoneCallPrivate::applyState): adds when not listed / removes.
    void listCall(PhoneCallPrivate* call);
    void unlistCall(PhoneCallPrivate* call);
    std::vector<PhoneCall> calls() const;

private:
    mutable std::mutex callsMutex_;
    std::vector<PhoneCall> calls_;
};

// Lowest free identifier of the given ones (1..32), 33 when all are taken.
int lowestFreeCallId(const std::vector<int>& ids);
