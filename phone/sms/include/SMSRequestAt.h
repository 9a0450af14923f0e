#pragma once
// The SMS service over the AT line's primary channel: sends and stores PDUs,
// lists the SIM ("SM") and card ("ME") storages, counts, hands out, deletes
// and marks read, and passes new-message reports and cell-broadcast pages on.

#include "SMSFragmentCounter.h"
#include "SMSRequestPrivate.h"

#include <boost/signals2/connection.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

class AtResult;
class PhoneLineAt;
class PhoneAtPort;

// One entry of a "^DMGL:" / "+CMGL:" list reply.
struct SmsListEntry {
    unsigned index = 0;
    int stat = -1;
    std::string pdu;  // empty when the card gave no PDU line
};
// Reads the entries of a list reply (lines joined by "\n"). A header line
// without its PDU line gives an entry without PDU and leaves the next header.
std::vector<SmsListEntry> parseSmsList(const std::string& responseText, const std::string& prefix);

class SMSRequestAt : public SMSRequestPrivate {
public:
    // configPath: the Config.ini of the concatenation reference (default: the
    // one in the program's folder).
    explicit SMSRequestAt(PhoneLineAt* line, std::string configPath = {});
    ~SMSRequestAt() override;

    void countMessages() override;
    void beginFetch() override;
    void fetchNext() override;
    void deleteMessage(const std::string& id) override;
    void setMessageRead(const std::string& id, bool read) override;
    void sendPart(const std::string& id, const SMSMessage& part, int mode, bool lastPart) override;
    void beginMultipartSend() override;
    int nextConcatReference() override;

    // writeDelayMs (when not negative): how long a new reference waits for
    // further ones before it is written.
    void setConfigPath(const std::string& path, int writeDelayMs = -1);
    // Writes the concatenation reference now when it is not written yet (it is
    // otherwise written by the counter's own thread, and when the service goes).
    void flushFragmentCounter();
    // PhoneLine::modify(SmsUnreadCount, n).
    void setUnreadCount(unsigned count);
    // The count check; startup: run by the message set-up phase.
    void internalCheck(bool startup);

    // Reports (public for the line's and the tests' use).
    void onNotification(const std::string& line);
    void onPduNotification(const std::string& header, const std::string& pdu);

private:
    enum class Done { Nothing, Reload, Report, Fetch };

    // Records of one listing, owned.
    struct RecordList {
        std::vector<SMSMessageRecord*> records;
        RecordList() = default;
        RecordList(const RecordList&) = delete;
        RecordList& operator=(const RecordList&) = delete;
        ~RecordList();
    };

    void startListing();
    void listReply(bool ok, AtResult& result, const std::string& storage, bool last);
    void reportCount();
    void store(const SMSMessage& part, bool sent);
    void perStorage(const std::string& id, const std::string& command);

    PhoneLineAt* atLine_;
    std::unique_ptr<SMSFragmentCounter> counter_;
    boost::signals2::scoped_connection pduConnection_;

    std::mutex mutex_;
    // The last finished listing; the one being read; the one a fetch run hands
    // out (the cache when the run began: a listing that ends meanwhile does not
    // move the run).
    std::shared_ptr<RecordList> cache_ = std::make_shared<RecordList>();
    std::shared_ptr<RecordList> listing_;
    std::shared_ptr<RecordList> fetchList_;
    std::size_t cursor_ = 0;
    unsigned unread_ = 0;
    CBSMessage lastPage_;
    bool loaded_ = false;
    bool loading_ = false;
    bool countRequested_ = false;
    bool firstRequested_ = false;
    bool reloadPending_ = false;
};
