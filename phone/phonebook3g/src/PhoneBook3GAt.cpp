/*
 * The AT command back end of the USIM phonebook, which keeps the cache in step with the card.
 * Loading runs in a fixed order: the storage is selected with AT+CPBS, the "^DPBR" and "^DPBGA"
 * tests fill params_ and features_, and then one command reads the whole index range and hands the
 * entries to the cache. Each card write changes the cache first and keeps a roll-back record. The
 * write then waits in writes_, which sendNext releases one at a time, and writeResult undoes the
 * change if the card refuses it. Group commands update groups_ before the reply and correct it
 * afterwards; all shared state is guarded by lock_, and signals are emitted through lock_.post.
 */
#include "PhoneBook3GAt.h"

#include "AtResultReader.h"
#include "PduTranslator.h"
#include "PhoneBookReplies.h"
#include "PhoneLineAt.h"
#include "PhoneVendorAt.h"
#include "Trace.h"

#include <algorithm>

namespace {

// 480000 ms is eight minutes, given to the single command that reads the whole range at once.
constexpr int kReadTimeoutMs = 480000;
// Used only for PDU writes; removals and label commands use the line's ordinary command timing.
constexpr int kWriteTimeoutMs = 60000;

// Carries the storage name to rangeReply and readReply; a reply whose user data is of another type
// fails the dynamic_cast and is ignored.
struct StoreUserData : AtResult::UserData {
    explicit StoreUserData(std::string n) : name(std::move(n)) {}
    std::string name;
};

// Hands the roll-back record of one card write to writeResult, which applies it when the card
// refuses the write.
struct WriteUserData : AtResult::UserData {
    PhoneBook3GRollBack rollBack;
};

// op is the ^DPBGA operation sent, id the group id it concerns, and reread asks for the group
// table to be read again after success.
struct GroupUserData : AtResult::UserData {
    int op = 0;
    int id = 0;
    std::string name;
    bool reread = false;
};

}  // namespace

PhoneBook3GAt::PhoneBook3GAt(PhoneLineAt* line) : PhoneBook3GPrivate(line), at_(line)
{
    // The reply is discarded; the tests expect this to be the first command the line sends.
    at_->primaryPort()->queueCommand("AT+CSCS?", at_->guard([](bool, AtResult&) {}), nullptr, at_->timings().commandMs);
}

PhoneBook3GAt::~PhoneBook3GAt() = default;

// Each of these getters returns by value under lock_, so callers get the state as it was at one
// moment.
PhoneBook3GParam PhoneBook3GAt::params()
{
    PhoneBookLock::Scope scope(lock_);
    return params_;
}

PhoneBook3GFeatureParam PhoneBook3GAt::featureParams()
{
    PhoneBookLock::Scope scope(lock_);
    return features_;
}

std::map<int, std::string> PhoneBook3GAt::groups()
{
    PhoneBookLock::Scope scope(lock_);
    return groups_;
}

// Counts every write enqueued whose final result has not arrived, including the one on the card.
int PhoneBook3GAt::outstanding()
{
    PhoneBookLock::Scope scope(lock_);
    return outstanding_;
}

void PhoneBook3GAt::enableReadyNotification()
{
    at_->primaryPort()->queueCommand("AT^DPBN=1", at_->guard([](bool, AtResult&) {}), nullptr,
                                     at_->timings().commandMs);
}

void PhoneBook3GAt::querySupport()
{
    // The support test's outcome is reported as PhonebookIndication with the reply's result code,
    // for example false and 4 for "+CME ERROR: 4".
    at_->primaryPort()->queueCommand("AT^SCPBR=?", at_->guard([this](bool ok, AtResult& r) {
        emitResult(PhoneLine::PhonebookIndication, ok, r.resultCode());
    }),
                                     nullptr, at_->timings().commandMs);
}

// After this, the next selectStorage sends AT+CPBS again even for the storage that was last
// selected.
void PhoneBook3GAt::resetStorageSelection()
{
    PhoneBookLock::Scope scope(lock_);
    selected_.clear();
}

// Sends AT+CPBS only when the storage changes, so the repeated calls in a load or write sequence
// cost one command. Invalid names are dropped silently. A storage with a password gets it quoted
// as a second argument.
void PhoneBook3GAt::selectStorage(const std::string& name)
{
    PhoneBookLock::Scope scope(lock_);
    if (name == selected_ || !phonebook::isValidStorageName(name)) return;
    selected_ = name;
    PhoneBook3GStorage* s = findStorage(name, true);
    std::string command = "AT+CPBS=\"" + name + "\"";
    if (!s->password.empty()) command += ",\"" + phonebook::quoteText(s->password) + "\"";
    at_->primaryPort()->queueSimpleCommand(command);
}

// The selection is queued before the tests so that they apply to this storage. Only the range test
// carries the storage name, because the read it triggers must find the storage again.
void PhoneBook3GAt::loadStorage(PhoneBook3GStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    selectStorage(record->name);
    at_->primaryPort()->queueCommand("AT^DPBR=?", at_->guard([this](bool ok, AtResult& r) { rangeReply(ok, r); }),
                                     new StoreUserData(record->name), at_->timings().commandMs);
    at_->primaryPort()->queueCommand("AT^DPBGA=?", at_->guard([this](bool ok, AtResult& r) { featureReply(ok, r); }),
                                     nullptr, at_->timings().commandMs);
}

// Turns the range test into the single read command. For "^DPBR: (1-500),..." this sets firstIndex
// 1 and lastIndex 500, and nextIndex 501 marks the range as covered, so the command
// "AT^DPBR=1,500" is queued.
void PhoneBook3GAt::rangeReply(bool ok, AtResult& result)
{
    auto* data = dynamic_cast<StoreUserData*>(result.userData());
    if (!data) return;
    PhoneBookLock::Scope scope(lock_);
    PhoneBook3GStorage* s = findStorage(data->name, false);
    PhoneVendorAt* vendor = at_->vendor();
    // Only a vendor that defers loading stops here, leaving the storage marked for reload. Any
    // other failed reply goes on to parsing, and without a "^DPBR:" line it ends as an empty
    // storage.
    if (!ok && vendor && vendor->defersPhonebookLoading()) {
        s->reload = true;
        return;
    }
    AtResultReader reader(result);
    phonebook::IndexRange range;
    if (reader.findNext("^DPBR:")) range = phonebook::readUsimTestLine(reader.currentLine(), params_);
    // The posted task gets a copy of params_ taken under the lock, so it reports the limits from
    // this reply. It always reports them under "SM", even when no range was found.
    lock_.post([this, p = params_] {
        if (const PhoneLine* l = facade()) paramsReady(*l, "SM", p);
    });
    if (!range.found) {
        finishEmpty(s);
        return;
    }
    s->firstIndex = range.first;
    s->lastIndex = range.last;
    s->nextIndex = range.last + 1;  // read whole, in one command
    // Sent again so that the read is addressed to this storage, even if another storage was
    // selected since loadStorage.
    selectStorage(s->name);
    at_->primaryPort()->queueCommand("AT^DPBR=" + std::to_string(range.first) + "," + std::to_string(range.last),
                                     at_->guard([this](bool ok, AtResult& r) { readReply(ok, r); }),
                                     new StoreUserData(s->name), kReadTimeoutMs);
}

// ok is ignored: whatever the reply contains is kept, and loading always finishes. In the tests,
// with range 1-250 the listed indices 0, 1, 1, 251, -5, 70000 and 250 leave only the first 1 and
// 250.
void PhoneBook3GAt::readReply(bool ok, AtResult& result)
{
    auto* data = dynamic_cast<StoreUserData*>(result.userData());
    if (!data) return;
    PhoneBookLock::Scope scope(lock_);
    PhoneBook3GStorage* s = findStorage(data->name, false);
    int bad = 0;
    for (PhoneBook3GEntry& e : phonebook::readUsimEntries(result.responseText(), &bad)) {
        // Only what the storage's range holds, the first of a repeated index.
        if (!s->admits(e.index, 1, "USIM")) continue;
        s->append(std::move(e));
    }
    // bad counts the listed entries whose PDU could not be read whole; this count is only traced.
    if (bad > 0) Trace("USIM phonebook: %d entries of \"%s\" could not be read whole\n", bad, s->name.c_str());
    (void)ok;
    finishLoading(s);
}

// features_ keeps its previous values where the reply has no "^DPBGA:" line, and the copy posted
// to listeners is always reported under "SM".
void PhoneBook3GAt::featureReply(bool, AtResult& result)
{
    PhoneBookLock::Scope scope(lock_);
    AtResultReader reader(result);
    if (reader.findNext("^DPBGA:")) phonebook::readGroupFeatureLine(reader.currentLine(), features_);
    lock_.post([this, f = features_] {
        if (const PhoneLine* l = facade()) featureParamsReady(*l, "SM", f);
    });
}

// The cache changes before the card answers. An index of 0 arrives when the removed index was not
// cached (see removeEntry). It is reported as a failed write at once: nothing is sent, and the
// empty roll-back record is dropped.
void PhoneBook3GAt::removeAt(int index, PhoneBook3GStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    PhoneBook3GRollBack rb = cacheRemove(index, record);
    selectStorage(record->name);
    if (index == 0) {
        emitResult(PhoneLine::PhonebookWritten, false, 0);
        return;
    }
    // This write has a command but no PDU, so sendNext sends it as a plain command with the
    // ordinary timeout.
    enqueue({{}, "AT^DPBW=" + std::to_string(index), {}, std::move(rb)});
}

// For a new entry, vendors that write without an index get "AT^DPBW=,<length>", and the card picks
// the location.
void PhoneBook3GAt::writeAt(const PhoneBook3GEntry& entry, PhoneBook3GStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    PhoneBook3GRollBack rb = cacheWrite(entry, record);
    selectStorage(record->name);
    std::string indexText = std::to_string(entry.index);
    PhoneVendorAt* vendor = at_->vendor();
    if (entry.index == 0 && vendor && vendor->writesPhonebookWithoutIndex()) indexText.clear();

    // The lists as far as the card takes them.
    PhoneBook3GEntry sent = entry;
    // A negative limit leaves the list whole; otherwise the list is cut to its first n items. For
    // example, with p6 = 3, a fourth further number is not sent, although the cache keeps it.
    auto limit = [](auto& list, int n) {
        if (n >= 0 && list.size() > static_cast<std::size_t>(n)) list.resize(static_cast<std::size_t>(n));
    };
    limit(sent.numberList, params_.numberLimit());
    limit(sent.octetList, params_.octetLimit());
    limit(sent.alphaList, params_.alphaLimit());

    // Each further number that has a label gets its own command in table 1, keyed by its 1-based
    // position. These commands go out before the entry itself.
    CardWrite w;
    for (std::size_t i = 0; i < sent.numberList.size(); ++i) {
        const std::string& label = sent.numberList[i].name;
        if (!label.empty())
            w.labels.push_back("AT^DPBGA=0,1," + std::to_string(i + 1) + ",\"" + pbtext::groupNameHex(label) + "\"");
    }
    w.pdu = pbtext::buildEntryPdu(sent);
    // The length is half the PDU's hex digits plus 10. For example, a 20-digit PDU gives
    // "AT^DPBW=1,20".
    w.command = "AT^DPBW=" + indexText + "," + std::to_string(w.pdu.size() / 2 + 10);
    w.rollBack = std::move(rb);
    enqueue(std::move(w));
}

// outstanding_ rises when a write is queued, not when it is sent. Because of this, writeResult
// re-reads the entries only once the whole queue has drained.
void PhoneBook3GAt::enqueue(CardWrite write)
{
    PhoneBookLock::Scope scope(lock_);
    ++outstanding_;
    writes_.push_back(std::move(write));
    sendNext();
}

// writing_ keeps a single write on the card at a time, and only writeResult clears it. The label
// commands of a write are queued ahead of it and their replies are ignored.
void PhoneBook3GAt::sendNext()
{
    PhoneBookLock::Scope scope(lock_);
    if (writing_ || writes_.empty()) return;
    CardWrite w = std::move(writes_.front());
    writes_.pop_front();
    writing_ = true;
    for (const std::string& label : w.labels)
        at_->primaryPort()->queueCommand(label, at_->guard([](bool, AtResult&) {}), nullptr, at_->timings().commandMs);
    auto* data = new WriteUserData;
    data->rollBack = std::move(w.rollBack);
    // A removal knows its index only from the entry it took out; every other write knows it from
    // the entry it left.
    const int index = data->rollBack.kind == 1 ? data->rollBack.before.index : data->rollBack.after.index;
    auto handler = at_->guard([this](bool ok, AtResult& r) { writeResult(ok, r); });
    if (w.pdu.empty()) {
        at_->primaryPort()->queueCommand(w.command, handler, data, at_->timings().commandMs);
    } else {
        at_->primaryPort()->queuePduCommand(w.command, w.pdu, handler, data, kWriteTimeoutMs);
        Trace("\n&&&& at^dpbw add a new entry to usim, current index is %d", index);
    }
}

// A reply without WriteUserData still counts down and releases the queue. On failure the cache
// change is undone before listeners hear the result.
void PhoneBook3GAt::writeResult(bool ok, AtResult& result)
{
    auto* data = dynamic_cast<WriteUserData*>(result.userData());
    PhoneBookLock::Scope scope(lock_);
    --outstanding_;
    if (data) {
        const int index = data->rollBack.kind == 1 ? data->rollBack.before.index : data->rollBack.after.index;
        if (ok) {
            Trace("\n&&&& write usim succeed, current index is %d\n", index);
        } else {
            rollBack(data->rollBack);
            Trace("\n&&&& write usim failed, roll back, current index is %d\n", index);
        }
    }
    writing_ = false;
    // The entries are requested again only after the last outstanding write. The counter is held
    // at 0 so that it cannot go negative.
    if (outstanding_ < 1) {
        outstanding_ = 0;
        requestEntries("SM");
    }
    // The result comes before the next write is sent. For example, a refused write with "+CME
    // ERROR: 20" reports false and 20.
    emitResult(PhoneLine::PhonebookWritten, ok, result.resultCode());
    sendNext();
}

// ---------------------------------------------------------------- groups

void PhoneBook3GAt::groupCommand(int op, int table, int id, const std::string& text, bool reread)
{
    // op is 0 to add, 1 to rename and 2 to remove, as used below. Table 0 is the group table;
    // writeAt uses table 1 for labels.
    auto* data = new GroupUserData;
    data->op = op;
    data->id = id;
    data->name = text;
    data->reread = reread;
    const std::string command = "AT^DPBGA=" + std::to_string(op) + "," + std::to_string(table) + "," +
                                std::to_string(id) + ",\"" + pbtext::groupNameHex(text) + "\"";
    at_->primaryPort()->queueCommand(command, at_->guard([this](bool ok, AtResult& r) {
        auto* d = dynamic_cast<GroupUserData*>(r.userData());
        if (!d) return;
        PhoneBookLock::Scope scope(lock_);
        // A rename changes groups_ only through the re-read. A removal erases its id only once the
        // card accepts it.
        if (ok) {
            if (d->op == 2) groups_.erase(d->id);
            if (d->reread) readGroups("SM");
        } else if (d->op == 0) {
            // An add reserves its id in groups_ before sending; undoing that here lets the next
            // add take the same id.
            groups_.erase(d->id);  // the id taken for it is free again
        }
    }),
                                     data, at_->timings().commandMs);
}

// The storage argument is ignored; this always reads table 0.
void PhoneBook3GAt::readGroups(const std::string&)
{
    at_->primaryPort()->queueCommand("AT^DPBGA=3,0", at_->guard([this](bool ok, AtResult& r) { groupReply(ok, r); }),
                                     nullptr, at_->timings().commandMs);
}

void PhoneBook3GAt::readGroupsEx(const std::string&)
{
    // Reads table 1, but the reply is discarded.
    at_->primaryPort()->queueCommand("AT^DPBGA=3,1", at_->guard([](bool, AtResult&) {}), nullptr,
                                     at_->timings().commandMs);
}

// groups_ is cleared before parsing, so a reply without a "^DPBGA:" line leaves no groups. The
// list sent to listeners has one name per id from 1 to f5, capped at 1000, with "" for ids that
// have no group. For example, groups 1 and 3 with f5 = 8 give eight names.
void PhoneBook3GAt::groupReply(bool, AtResult& result)
{
    PhoneBookLock::Scope scope(lock_);
    groups_.clear();
    AtResultReader reader(result);
    if (!reader.findNext("^DPBGA:")) return;
    groups_ = phonebook::readGroupLine(reader.currentLine());
    std::vector<std::string> names;
    const int count = std::min(features_.groupCount(), 1000);
    for (int id = 1; id <= count; ++id) {
        auto it = groups_.find(id);
        names.push_back(it == groups_.end() ? std::string() : it->second);
    }
    // With f5 at zero or below, nothing is emitted.
    if (names.empty()) return;
    lock_.post([this, names = std::move(names)] {
        if (const PhoneLine* l = facade()) groupsReady(*l, "SM", names);
    });
}

// The id is taken in groups_ before the reply, so a second add sent meanwhile picks the next free
// id. When every id up to p4 is taken, nothing is sent and no result is reported.
void PhoneBook3GAt::addGroup(const std::string& name, const std::string&)
{
    if (name.empty()) return;
    PhoneBookLock::Scope scope(lock_);
    // The lowest id the table leaves free, within the card's limit.
    const int limit = params_.alphaLimit();
    for (int id = 1; id <= limit; ++id) {
        if (groups_.count(id)) continue;
        groups_[id] = name;
        groupCommand(0, 0, id, name, true);
        return;
    }
}

// Every group with this name gets its own removal, and no re-read follows.
void PhoneBook3GAt::removeGroup(const std::string& name, const std::string&)
{
    if (name.empty()) return;
    PhoneBookLock::Scope scope(lock_);
    for (const auto& [id, n] : groups_)
        if (n == name) groupCommand(2, 0, id, n, false);
}

// Only the first group with the old name is renamed. The card's reply triggers a re-read, which
// brings the new name into groups_.
void PhoneBook3GAt::renameGroup(const std::string& name, const std::string& newName, const std::string&)
{
    if (newName.empty()) return;
    PhoneBookLock::Scope scope(lock_);
    for (auto& [id, n] : groups_) {
        if (n == name) {
            groupCommand(1, 0, id, newName, true);
            return;
        }
    }
}
