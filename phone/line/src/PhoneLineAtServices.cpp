// The AT line's services: phonebooks made on first use, and the ringing hooks
// of its calls.
#include "PhoneBook3GAt.h"
#include "PhoneBookAt.h"
#include "PhoneLineAt.h"
#include "XTimer.h"

PhoneBookPrivate* PhoneLineAt::createPhoneBook()
{
    std::lock_guard<std::mutex> lock(serviceMutex_);
    if (!phoneBook_) phoneBook_ = std::make_unique<PhoneBookAt>(this);
    return phoneBook_.get();
}

PhoneBook3GPrivate* PhoneLineAt::createPhoneBook3G()
{
    std::lock_guard<std::mutex> lock(serviceMutex_);
    if (!phoneBook3G_) phoneBook3G_ = std::make_unique<PhoneBook3GAt>(this);
    return phoneBook3G_.get();
}

void PhoneLineAt::clearRingingCall()
{
    PhoneCall old;  // released after the lock
    std::lock_guard<std::mutex> lock(ringMutex_);
    old = ringing_;
    ringing_ = PhoneCall();
}

void PhoneLineAt::stopRingTimers()
{
    std::lock_guard<std::mutex> lock(ringMutex_);
    if (missedRingTimer_) missedRingTimer_->Stop(false);
    if (announceTimer_) announceTimer_->Stop(false);
}
