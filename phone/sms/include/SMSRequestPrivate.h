#pragma once
// The SMS service behind the SMSRequest facade: its signals, its operations
// (the base answers with empty results) and the splitting of a message into
// concatenated parts, shared by every back end.

#include "SMSMessage.h"

#include <boost/signals2/signal.hpp>

#include <string>
#include <vector>

class PhoneLine;
class PhoneLinePrivate;
class SMSRequest;

class SMSRequestPrivate {
public:
    explicit SMSRequestPrivate(PhoneLinePrivate* line) : line(line) {}
    SMSRequestPrivate(const SMSRequestPrivate&) = delete;
    SMSRequestPrivate& operator=(const SMSRequestPrivate&) = delete;
    virtual ~SMSRequestPrivate() = default;

    boost::signals2::signal<void(const PhoneLine&, const std::string&, bool)> messageSent;
    boost::signals2::signal<void(const PhoneLine&, int)> messageCount;
    boost::signals2::signal<void(const PhoneLine&, const SMSMessage&, const SMSMessageInfo&)> messageFetched;
    boost::signals2::signal<void(const PhoneLine&, const CBSMessage&)> cellBroadcastReceived;

    SMSRequest* facade = nullptr;  // not owned
    PhoneLinePrivate* line;        // not owned

    // Splits the message into parts and hands each to sendPart; a message that
    // cannot be coded or an unknown mode is answered messageSent(id, false).
    virtual void send(const std::string& id, const SMSMessage& message, int mode);
    virtual void countMessages();
    virtual void beginFetch();
    virtual void fetchNext();
    virtual void deleteMessage(const std::string& id);
    virtual void setMessageRead(const std::string& id, bool read);
    // The base sends and stores nothing: each part is answered messageSent(id,
    // false) when it was to be sent, and messageSent("SAVE_", false) when it was
    // to be stored.
    virtual void sendPart(const std::string& id, const SMSMessage& part, int mode, bool lastPart);
    virtual void beginMultipartSend();

    // The next concatenation reference (0-255). The base counts in memory.
    virtual int nextConcatReference();

    // Emissions with the line's facade (nothing when the line has none).
    void emitMessageSent(const std::string& id, bool ok);
    void emitMessageCount(int count);
    void emitMessageFetched(const SMSMessage& message, const SMSMessageInfo& info);
    void emitCellBroadcast(const CBSMessage& page);

private:
    int reference_ = 0;
};

// Parts a message is sent in (1 when it fits one PDU).
int smsPartCount(const SMSMessage& message);

// The parts of a message of more than one part, each a copy of the message
// with its piece of text (or data) and the concatenation element (reference,
// total, number) appended to its header; only the first keeps the
// status-report request. Empty when the message cannot be cut.
std::vector<SMSMessage> smsSplitMessage(const SMSMessage& message, int reference);
