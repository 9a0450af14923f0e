#pragma once
// A call of the AT line: the 27.007 call commands ("ATD", "ATA", "AT+CHLD=",
// "AT+VTS=", "AT+CTFR=", "AT+CBST=") on the line's "primary" channel, data calls
// on "aux".

#include "PhoneCall.h"

#include <atomic>
#include <string>

class PhoneLineAt;

class PhoneCallAt : public PhoneCallPrivate {
public:
    PhoneCallAt(PhoneLineAt* line, int callType);
    ~PhoneCallAt() override;

    void dial(const std::string& number, bool hideCallerId) override;
    void hangup(bool all) override;
    void accept() override;
    void hold() override;
    void activate(bool swap) override;
    void join(bool transfer) override;
    // Sends the pending tones (those just added included) while the call is
    // Active and not waiting for the far end to answer a dial.
    void sendTones(const std::string& tones) override;
    // The far end answered (or the card cannot tell): the pending tones go.
    void tonesMayGo();
    void deflect(const std::string& number) override;

    // The "AT+VTS=" form in use by every call (0, 1, 2); it only grows, after a
    // card refused the form before.
    static int toneFormat();
    static void resetToneFormat();

private:
    void holdCommand(const std::string& command);
    void holdReply(bool ok, const std::string& command);
    void dialReply(bool ok);
    void flushTones();
    void queueTones(const std::string& tones, int format);
    // The line takes up a call: its ringing call when there is one, else every Held call.
    void resumeCall();
    void setStateAndApply(int state);

    PhoneLineAt* at_;
    std::string dataNumber_;
    std::atomic<bool> awaitingAnswer_{false};
};
