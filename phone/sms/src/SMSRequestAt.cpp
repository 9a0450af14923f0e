/*
 * Drives SMS over an AT command port. Parts are sent with AT+CMGS and stored with AT+CMGW in PDU
 * mode, messages are listed from the SM and ME storages, and delete and read requests are queued
 * per storage. Listing runs asynchronously: replies gather in listing_ under mutex_, and the last
 * reply installs cache_, then answers pending count and fetch requests, or starts over if a
 * notification arrived meanwhile. Count and fetch requests either use the loaded cache or set a
 * request flag and start a listing, while loading_ keeps a second listing from starting.
 * Concatenation references come from a fragment counter kept in a config file.
 */
#include "SMSRequestAt.h"

#include "AtResult.h"
#include "PhoneLineAt.h"
#include "PhoneVendorAt.h"
#include "SMSPdu.h"
#include "Trace.h"

#include <filesystem>
#include <system_error>

namespace {

// Timeouts passed with each queued command: sends and stores, per-storage lists, and one list
// covering all storages.
constexpr int kPduCommandMs = 60000;
constexpr int kListMs = 30000;
constexpr int kListAllMs = 120000;

// What an "AT+CMGS=" carries to its reply.
struct SMSUserData : AtResult::UserData {
    SMSUserData(std::string i, SMSMessage p, bool s) : id(std::move(i)), part(std::move(p)), storeAfterSend(s) {}
    std::string id;
    SMSMessage part;
    bool storeAfterSend;
};

std::string programConfigPath()
{
    std::error_code ec;
    // Config.ini is looked for beside the running executable; when /proc/self/exe cannot be read,
    // the current directory is used instead.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    const std::string folder = ec ? std::string(".") : exe.parent_path().string();
    return folder + "/Config.ini";
}

// "AT^DMGL=4" -> "^DMGL:".
std::string listPrefix(const std::string& command)
{
    // Strips a leading "AT" and everything from '='. Example: "AT+CMGL=4" gives "+CMGL:".
    std::string name = command.rfind("AT", 0) == 0 ? command.substr(2) : command;
    const std::size_t eq = name.find('=');
    if (eq != std::string::npos) name.resize(eq);
    return name + ":";
}

struct Encoded {
    std::string hex;
    std::size_t tpLength;
};

Encoded encode(const SMSMessage& part)
{
    SMSPduBuffer buffer;
    buffer.encodeSubmit(part);
    std::string hex = buffer.toHex();
    const std::size_t sc = 2 * buffer.serviceCentreFieldLength();
    // The length that AT+CMGS and AT+CMGW take counts TPDU octets only, without the service-centre
    // field. Example: 60 hex characters with a 1-octet service-centre field give (60 - 2) / 2 =
    // 29.
    return {hex, hex.size() > sc ? (hex.size() - sc) / 2 : 0};
}

}  // namespace

std::vector<SmsListEntry> parseSmsList(const std::string& text, const std::string& prefix)
{
    std::vector<SmsListEntry> out;
    std::vector<std::string> lines;
    std::size_t pos = 0;
    // Uses <= so that a text ending in a newline still yields a final, empty line.
    while (pos <= text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        lines.push_back(std::move(line));
        pos = end + 1;
    }
    auto readNumber = [](const std::string& s, std::size_t& p, bool& any) {
        while (p < s.size() && s[p] == ' ') ++p;
        unsigned long v = 0;
        any = false;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
            // Digits past the cap are consumed but no longer added, so a very long number cannot
            // overflow.
            if (v < 100000000UL) v = v * 10 + static_cast<unsigned long>(s[p] - '0');
            ++p;
            any = true;
        }
        // One separating comma is consumed, so the next read starts at the following field.
        if (p < s.size() && s[p] == ',') ++p;
        return v;
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        if (l.rfind(prefix, 0) != 0) continue;
        SmsListEntry e;
        std::size_t p = prefix.size();
        bool any = false;
        e.index = static_cast<unsigned>(readNumber(l, p, any));
        const unsigned long stat = readNumber(l, p, any);
        // A stat field without digits is kept as -1. Example: "+CMGL: 3,1,,25" gives index 3 and
        // stat 1, while "+CMGL: 3,,,25" gives stat -1.
        e.stat = any ? static_cast<int>(stat) : -1;
        // The PDU is the next line unless that line starts another entry; an entry without one
        // keeps an empty PDU, which listReply marks damaged.
        if (i + 1 < lines.size() && lines[i + 1].rfind(prefix, 0) != 0) {
            e.pdu = lines[i + 1];
            ++i;
        }
        out.push_back(std::move(e));
    }
    return out;
}

SMSRequestAt::SMSRequestAt(PhoneLineAt* line, std::string configPath)
    : SMSRequestPrivate(line),
      atLine_(line),
      counter_(std::make_unique<SMSFragmentCounter>(configPath.empty() ? programConfigPath() : configPath))
{
    // New-message, broadcast and status-report indications all lead to onNotification; reports
    // that carry a PDU arrive through onPduNotification.
    const auto& port = atLine_->primaryPort();
    for (const char* prefix : {"+CMTI:", "+CBMI:", "+CDSI:"})
        port->registerNotification(prefix, atLine_->guard([this](const std::string& l) { onNotification(l); }), false);
    pduConnection_ = port->connectPduNotification(
        atLine_->guard([this](const std::string& h, const std::string& p) { onPduNotification(h, p); }));
}

// Disconnected so that no PDU report reaches this object after it is destroyed.
SMSRequestAt::~SMSRequestAt() { pduConnection_.disconnect(); }

SMSRequestAt::RecordList::~RecordList()
{
    // The list owns its records: every raw record pointer put into it is deleted here.
    for (SMSMessageRecord* r : records) delete r;
}

void SMSRequestAt::setConfigPath(const std::string& path, int writeDelayMs)
{
    // A non-negative delay writes out the old counter and replaces it with one for the new path
    // and delay; a negative delay only moves the existing counter to the new path.
    if (writeDelayMs >= 0) {
        counter_->flush();
        counter_ = std::make_unique<SMSFragmentCounter>(path, writeDelayMs);
        return;
    }
    counter_->setPath(path);
}

void SMSRequestAt::flushFragmentCounter() { counter_->flush(); }

// References come from the persistent fragment counter instead of the base back end's in-memory
// one.
int SMSRequestAt::nextConcatReference() { return counter_->take(); }

void SMSRequestAt::setUnreadCount(unsigned count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    unread_ = count;
}

// ---------------------------------------------------------------- sending

void SMSRequestAt::sendPart(const std::string& id, const SMSMessage& part, int mode, bool)
{
    const auto& port = atLine_->primaryPort();
    switch (mode) {
    case 0:
    case 1: {
        const Encoded e = encode(part);
        // AT+CMGF=0 selects PDU mode before each send, since the payload is a hex PDU.
        port->queueSimpleCommand("AT+CMGF=0");
        port->queuePduCommand("AT+CMGS=" + std::to_string(e.tpLength), e.hex,
                              atLine_->guard([this](bool ok, AtResult& result) {
                                  // Without the user data, nothing is reported for this part.
                                  auto* data = dynamic_cast<SMSUserData*>(result.userData());
                                  if (!data) return;
                                  emitMessageSent(data->id, ok);
                                  // Mode 1 stores the part after the send: as sent when the send
                                  // succeeded, as unsent when it failed.
                                  if (data->storeAfterSend) store(data->part, ok);
                              }),
                              new SMSUserData(id, part, mode == 1), kPduCommandMs);
        return;
    }
    // Mode 3 stores the part as unsent and mode 4 as sent; neither mode sends it.
    case 3: store(part, false); return;
    case 4: store(part, true); return;
    default: emitMessageSent(id, false); return;
    }
}

void SMSRequestAt::store(const SMSMessage& part, bool sent)
{
    const auto& port = atLine_->primaryPort();
    const Encoded e = encode(part);
    port->queueSimpleCommand("AT+CMGF=0");
    // Status 3 asks the card to keep the part as sent, status 2 as unsent.
    port->queuePduCommand("AT+CMGW=" + std::to_string(e.tpLength) + (sent ? ",3" : ",2"), e.hex,
                          atLine_->guard([this](bool ok, AtResult&) {
                              // Every store answers with the id "SAVE_", whatever id the send
                              // used.
                              emitMessageSent("SAVE_", ok);
                              if (!ok) return;
                              bool start = false;
                              {
                                  std::lock_guard<std::mutex> lock(mutex_);
                                  countRequested_ = true;
                                  // A successful store changes what the card holds, so a count is
                                  // requested and a listing starts unless one is already running;
                                  // a running listing answers the request when it ends.
                                  if (!loading_) start = loading_ = true;
                              }
                              if (start) startListing();
                          }),
                          nullptr, kPduCommandMs);
}

// AT+CMMS=1 keeps the link open between the parts of one multipart send.
void SMSRequestAt::beginMultipartSend() { atLine_->primaryPort()->queueSimpleCommand("AT+CMMS=1"); }

// ---------------------------------------------------------------- listing

void SMSRequestAt::startListing()
{
    {
        // The cache stays as it is until this listing has ended.
        std::lock_guard<std::mutex> lock(mutex_);
        loading_ = true;
        listing_ = std::make_shared<RecordList>();
    }
    const auto& port = atLine_->primaryPort();
    PhoneVendorAt* vendor = atLine_->vendor();
    // Without a vendor, AT^DMGL=4 is the list command.
    const std::string command = vendor ? vendor->smsListCommand() : "AT^DMGL=4";
    const bool all = vendor && vendor->listsAllSmsStorages();
    const bool single = vendor && vendor->usesSingleSmsStorage();
    // The storage label given to the final reply: SM for single-storage cards, ME otherwise,
    // including when one command lists all storages.
    const std::string lastStorage = single ? "SM" : "ME";
    // Each handler carries the storage its reply came from and whether that reply ends the
    // listing.
    auto handler = [this](const std::string& storage, bool last) {
        return atLine_->guard(
            [this, storage, last](bool ok, AtResult& result) { listReply(ok, result, storage, last); });
    };

    port->queueSimpleCommand("AT+CMGF=0");
    if (all) {
        port->queueCommand(command, handler(lastStorage, true), nullptr, kListAllMs);
    } else if (single) {
        port->queueSimpleCommand("AT+CPMS=\"SM\"");
        port->queueCommand(command, handler(lastStorage, true), nullptr, kListMs);
    } else {
        // Both storages are listed in turn, each selected first with AT+CPMS; only the ME reply
        // ends the listing, so its records follow those of SM.
        port->queueSimpleCommand("AT+CPMS=\"SM\"");
        port->queueCommand(command, handler("SM", false), nullptr, kListMs);
        port->queueSimpleCommand("AT+CPMS=\"ME\"");
        port->queueCommand(command, handler("ME", true), nullptr, kListMs);
    }
}

void SMSRequestAt::listReply(bool ok, AtResult& result, const std::string& storage, bool last)
{
    PhoneVendorAt* vendor = atLine_->vendor();
    // Reply lines are recognised by the list command's name, for example "^DMGL:" for the default
    // command.
    const std::string prefix = listPrefix(vendor ? vendor->smsListCommand() : "AT^DMGL=4");
    std::vector<SMSMessageRecord*> fresh;
    for (const SmsListEntry& e : parseSmsList(result.responseText(), prefix)) {
        auto* r = new SMSMessageRecord;
        // Identifiers take the form storage:index, for example "SM:3"; perStorage parses this form
        // back when deleting or marking read.
        r->info.identifier = storage + ":" + std::to_string(e.index);
        // Stat 0 marks a received message that is still unread.
        r->info.unread = e.stat == 0;
        r->info.status = e.stat;
        SMSPduBuffer buffer;
        buffer.fromHex(e.pdu);
        bool whole = true;
        r->message = buffer.decodeMessage(&whole);
        if (!whole || e.pdu.empty()) {
            // Kept with what could be read, and marked: the card holds it.
            r->info.damaged = true;
            Trace("SMS list: %s could not be read whole\n", r->info.identifier.c_str());
        }
        fresh.push_back(r);
    }
    // A failed reply still adds whatever entries it contained, and a failed final reply still ends
    // the listing.
    if (!ok) Trace("SMS list of %s failed: the listing keeps what came\n", storage.c_str());

    std::vector<std::string> toDelete;
    bool reload = false, report = false, fetch = false;
    std::shared_ptr<RecordList> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Recreated when missing, so a reply that arrives without a started listing still has
        // somewhere to go.
        if (!listing_) listing_ = std::make_shared<RecordList>();
        listing_->records.insert(listing_->records.end(), fresh.begin(), fresh.end());
        // Earlier replies stop here; their records now belong to listing_.
        if (!last) return;
        done = std::move(listing_);
        listing_.reset();
    }
    // Reassembly and counting on the finished listing only, outside the lock.
    reassembleMessages(done->records, toDelete);
    unsigned unread = 0;
    for (const SMSMessageRecord* r : done->records)
        if (r->info.unread) ++unread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cache_ = std::move(done);
        unread_ = unread;
        loaded_ = true;
        loading_ = false;
        // A notification arrived during the listing, so this result is installed but the listing
        // runs again; pending count and fetch requests stay set for that next run to answer.
        if (reloadPending_) {
            reloadPending_ = false;
            reload = loading_ = true;
        } else {
            if (countRequested_) {
                countRequested_ = false;
                report = true;
            }
            if (firstRequested_) {
                firstRequested_ = false;
                // A fetch run walks a shared snapshot, so a later listing that replaces cache_
                // does not disturb it.
                fetchList_ = cache_;
                cursor_ = 0;
                fetch = true;
            }
        }
    }
    for (const std::string& id : toDelete) deleteMessage(id);
    if (reload) {
        startListing();
        return;
    }
    if (report) reportCount();
    if (fetch) fetchNext();
}

void SMSRequestAt::reportCount()
{
    std::size_t count;
    unsigned unread;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        count = cache_->records.size();
        unread = unread_;
    }
    emitMessageCount(static_cast<int>(count));
    // The unread count also goes to the line, as text, as an SmsUnreadCount change.
    atLine_->emitModify(PhoneLine::SmsUnreadCount, std::to_string(unread));
}

void SMSRequestAt::countMessages() { internalCheck(false); }

void SMSRequestAt::internalCheck(bool startup)
{
    // While the setup phase checked here is pending, a count is answered from the cache as it
    // stands instead of starting a listing.
    const bool setupPending = !startup && atLine_->isPhasePending(16);
    bool start = false, answer = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (loaded_ || setupPending) {
            answer = true;
        } else {
            countRequested_ = true;
            // Only one listing runs at a time; a request made during one is answered when it ends.
            if (!loading_) start = loading_ = true;
        }
    }
    if (start) startListing();
    if (answer) reportCount();
}

void SMSRequestAt::beginFetch()
{
    bool fetch = false, start = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (loaded_) {
            fetchList_ = cache_;
            cursor_ = 0;
            fetch = true;
        } else {
            firstRequested_ = true;
            // The listing that ends later hands out the first message through fetchNext.
            if (!loading_) start = loading_ = true;
        }
    }
    if (fetch) fetchNext();
    if (start) startListing();
}

void SMSRequestAt::fetchNext()
{
    SMSMessage message;
    SMSMessageInfo info;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (fetchList_ && cursor_ < fetchList_->records.size()) {
            // Copies are taken under the lock, so the signal runs without holding it.
            message = fetchList_->records[cursor_]->message;
            info = fetchList_->records[cursor_]->info;
            ++cursor_;
        } else {
            // The end of the run. A cache that a newer listing has replaced
            // meanwhile stays; the one the run handed out is let go, and the
            // next run lists again.
            if (!fetchList_ || fetchList_ == cache_) {
                cache_ = std::make_shared<RecordList>();
                loaded_ = false;
            }
            fetchList_.reset();
            cursor_ = 0;
        }
    }
    // At the end of a run an empty message and info go out, which marks the end for the caller.
    emitMessageFetched(message, info);
}

// ---------------------------------------------------------------- delete, read

void SMSRequestAt::perStorage(const std::string& id, const std::string& command)
{
    if (!isValidMessageId(id)) return;
    const auto& port = atLine_->primaryPort();
    PhoneVendorAt* vendor = atLine_->vendor();
    // Cards that list all storages with one command take no storage selection.
    const bool selectStorage = !(vendor && vendor->listsAllSmsStorages());
    std::size_t pos = 0;
    // The id holds groups split by ';', each a two-letter storage, a separator and comma-separated
    // indices. Example: "SM:1,4;ME:2" queues CPMS "SM", command 1, command 4, CPMS "ME", command
    // 2.
    while (pos < id.size()) {
        std::size_t end = id.find(';', pos);
        if (end == std::string::npos) end = id.size();
        const std::string group = id.substr(pos, end - pos);
        if (selectStorage) port->queueSimpleCommand("AT+CPMS=\"" + group.substr(0, 2) + "\"");
        std::size_t i = 3;
        while (i < group.size()) {
            std::size_t comma = group.find(',', i);
            if (comma == std::string::npos) comma = group.size();
            port->queueSimpleCommand(command + group.substr(i, comma - i));
            i = comma + 1;
        }
        pos = end + 1;
    }
}

void SMSRequestAt::deleteMessage(const std::string& id) { perStorage(id, "AT+CMGD="); }

void SMSRequestAt::setMessageRead(const std::string& id, bool read)
{
    // Reading a message with AT+CMGR marks it read on the card; marking a message unread queues
    // nothing.
    if (read) perStorage(id, "AT+CMGR=");
}

// ---------------------------------------------------------------- reports

void SMSRequestAt::onNotification(const std::string& line)
{
    // +CDS: is accepted too, because onPduNotification forwards status reports here.
    if (line.rfind("+CMTI:", 0) != 0 && line.rfind("+CBMI:", 0) != 0 && line.rfind("+CDSI:", 0) != 0 &&
        line.rfind("+CDS:", 0) != 0)
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (loading_) {
            // A listing that is already running may miss the change, so it runs again when it
            // ends.
            reloadPending_ = true;
            return;
        }
        // The cache is marked stale, so countMessages lists afresh and reports the new count.
        loaded_ = false;
    }
    countMessages();
}

void SMSRequestAt::onPduNotification(const std::string& header, const std::string& pdu)
{
    if (header.rfind("+CDS:", 0) == 0) {
        // A status report routed to us: the card may keep it as well; a new
        // listing shows what it keeps.
        onNotification(header);
        return;
    }
    if (header.rfind("+CBM:", 0) != 0) return;
    SMSPduBuffer buffer;
    buffer.fromHex(pdu);
    const CBSMessage page = buffer.decodeCellBroadcast();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A page equal to the last one received is not emitted again.
        if (page == lastPage_) return;
        lastPage_ = page;
    }
    emitCellBroadcast(page);
}
