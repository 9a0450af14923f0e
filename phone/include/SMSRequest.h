#pragma once
// Facade of the line's SMSRequest service. The line makes it once, on the first
// PhoneLine accessor call, around the back end's service object, and keeps it.

class SMSRequestPrivate;

class SMSRequest {
public:
    explicit SMSRequest(SMSRequestPrivate* backEnd) : d(backEnd) {}
    SMSRequest(const SMSRequest&) = delete;
    SMSRequest& operator=(const SMSRequest&) = delete;

    // The back end's service object (owned by the line's back end; may be none).
    SMSRequestPrivate* backEnd() const { return d; }

private:
    SMSRequestPrivate* d;
};
