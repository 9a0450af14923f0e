#pragma once
// Facade of the line's SMSRequest service. The line makes it once, on the first
// PhoneLine accessor call, around the back end's service object, and keeps it.
// No call blocks: answers come on the four signals.

#include <boost/signals2/connection.hpp>

#include <functional>
#include <string>

class SMSRequestPrivate;
class PhoneLine;
class SMSMessage;
struct SMSMessageInfo;
class CBSMessage;

class SMSRequest {
public:
    using MessageSentSlot = std::function<void(const PhoneLine&, const std::string&, bool)>;
    using MessageCountSlot = std::function<void(const PhoneLine&, int)>;
    using MessageFetchedSlot = std::function<void(const PhoneLine&, const SMSMessage&, const SMSMessageInfo&)>;
    using CellBroadcastSlot = std::function<void(const PhoneLine&, const CBSMessage&)>;

    // Send modes.
    enum Mode { Send = 0, SendAndStore = 1, StoreUnsent = 3, StoreSent = 4 };

    explicit SMSRequest(SMSRequestPrivate* backEnd);
    SMSRequest(const SMSRequest&) = delete;
    SMSRequest& operator=(const SMSRequest&) = delete;

    // The back end's service object (owned by the line's back end; may be none).
    SMSRequestPrivate* backEnd() const { return d; }

    // Returns id; messageSent(id, ok) answers every part sent.
    std::string send(const std::string& id, const SMSMessage& message, int mode = Send);
    void countMessages();
    void beginFetch();
    void fetchNext();
    // id: "SM:6,5;ME:2" (storage groups); anything else is ignored.
    void deleteMessage(const std::string& id);
    void setMessageRead(const std::string& id, bool read);

    boost::signals2::connection connectMessageSent(const MessageSentSlot& slot);
    boost::signals2::connection connectMessageCount(const MessageCountSlot& slot);
    boost::signals2::connection connectMessageFetched(const MessageFetchedSlot& slot);
    boost::signals2::connection connectCellBroadcastReceived(const CellBroadcastSlot& slot);

private:
    SMSRequestPrivate* d;
};
