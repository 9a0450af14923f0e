// The PhoneLine operations that need the call and service classes.
#include "PhoneBook.h"
#include "PhoneBook3G.h"
#include "PhoneCall.h"
#include "PhoneLine.h"
#include "SMSRequest.h"

// With no back end d, the handle wraps a null call.
PhoneCall PhoneLine::createCall(int callType)
{
    // The back end's first reference goes to the handle.
    return PhoneCall(d ? d->createCall(callType) : nullptr, true);
}

PhoneCall PhoneLine::activeCall() { return PhoneCall(d ? d->activeCallPrivate() : nullptr, false); }

// The wrapper is built once and cached in d, so each later call returns the same pointer. With no
// back end the result is null. The two phonebook getters below follow the same rule.
SMSRequest* PhoneLine::smsRequest()
{
    if (!d) return nullptr;
    if (!d->smsRequestCache) d->smsRequestCache = new SMSRequest(d->createSMSRequest());
    return d->smsRequestCache;
}

PhoneBook* PhoneLine::phoneBook()
{
    if (!d) return nullptr;
    if (!d->phoneBookCache) d->phoneBookCache = new PhoneBook(d->createPhoneBook());
    return d->phoneBookCache;
}

PhoneBook3G* PhoneLine::phoneBook3G()
{
    if (!d) return nullptr;
    if (!d->phoneBook3GCache) d->phoneBook3GCache = new PhoneBook3G(d->createPhoneBook3G());
    return d->phoneBook3GCache;
}

// Unlike createCall, the handle for an incoming call is built with false.
void PhoneLine::emitIncomingCall(PhoneCallPrivate* call) { incomingCall(PhoneCall(call, false)); }
