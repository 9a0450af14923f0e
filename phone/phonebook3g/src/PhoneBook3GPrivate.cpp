/*
 * Holds the public phonebook facade and the cache-only base of its back end. The facade relays
 * each back-end signal to its own signal and forwards every call, dropping it when there is no
 * back end. The base turns additions, updates and removals into pending operations that
 * runPendingOps executes in order through the virtual writeNewEntry, removeAt and writeAt.
 * cacheWrite and cacheRemove report what they changed, so a subclass that also writes the card can
 * hand that record to rollBack when the card refuses.
 */
#include "PhoneBook3GPrivate.h"

#include "PhoneBook3G.h"
#include "Trace.h"

#include <algorithm>

// ---------------------------------------------------------------- facade

PhoneBook3G::PhoneBook3G(PhoneBook3GPrivate* backEnd) : d(backEnd)
{
    // Without a back end nothing is relayed, and every call below does nothing.
    if (!d) return;
    relays_.emplace_back(
        d->entriesReady.connect([this](const PhoneLine& l, const std::string& s,
                                       const std::vector<PhoneBook3GEntry>& e) { entriesReady_(l, s, e); }));
    relays_.emplace_back(d->groupsReady.connect([this](const PhoneLine& l, const std::string& s,
                                                       const std::vector<std::string>& g) { groupsReady_(l, s, g); }));
    relays_.emplace_back(
        d->stringListReady.connect([this](const PhoneLine& l, const std::string& s, const std::vector<std::string>& g) {
            stringListReady_(l, s, g);
        }));
    relays_.emplace_back(d->paramsReady.connect(
        [this](const PhoneLine& l, const std::string& s, const PhoneBook3GParam& p) { paramsReady_(l, s, p); }));
    relays_.emplace_back(
        d->featureParamsReady.connect([this](const PhoneLine& l, const std::string& s,
                                             const PhoneBook3GFeatureParam& p) { featureParamsReady_(l, s, p); }));
    relays_.emplace_back(
        d->operationResult.connect([this](PhoneLine::QueryType t, bool ok, int c) { operationResult_(t, ok, c); }));
}

PhoneBook3G::~PhoneBook3G() = default;

PhoneLine* PhoneBook3G::phoneLine() const { return d && d->linePrivate() ? d->linePrivate()->line : nullptr; }

void PhoneBook3G::enableReadyNotification()
{
    if (!d) return;
    d->enableReadyNotification();
    // A second call sends the command again but does not add another watch; phonebookReady_ turns
    // true when the line reports PhonebookReady.
    if (PhoneLine* l = phoneLine(); l && !readyWatch_.connected())
        readyWatch_ = l->connectModifyResult([this](PhoneLine::QueryType t, const std::string&) {
            if (t == PhoneLine::PhonebookReady) phonebookReady_ = true;
        });
}

void PhoneBook3G::querySupport()
{
    if (!d) return;
    d->querySupport();
    if (PhoneLine* l = phoneLine(); l && !indicationWatch_.connected())
        indicationWatch_ = l->connectModifyResult([this](PhoneLine::QueryType t, const std::string&) {
            if (t == PhoneLine::PhonebookIndication) indicationSeen_ = true;
        });
}

// Each forwarded call does nothing without a back end.
#define FORWARD(call) \
    if (d) d->call;

void PhoneBook3G::requestEntries(const std::string& s) { FORWARD(requestEntries(s)) }
void PhoneBook3G::addEntry(const PhoneBook3GEntry& e, const std::string& s, bool f) { FORWARD(addEntry(e, s, f)) }
void PhoneBook3G::removeEntry(int i, const std::string& s, bool f) { FORWARD(removeEntry(i, s, f)) }
void PhoneBook3G::updateEntry(const PhoneBook3GEntry& e, const std::string& s, bool f) { FORWARD(updateEntry(e, s, f)) }
void PhoneBook3G::flush(const std::string& s) { FORWARD(flush(s)) }
void PhoneBook3G::setStoragePassword(const std::string& s, const std::string& p) { FORWARD(setStoragePassword(s, p)) }
void PhoneBook3G::clearStoragePassword(const std::string& s) { FORWARD(clearStoragePassword(s)) }
void PhoneBook3G::readGroups(const std::string& s) { FORWARD(readGroups(s)) }
void PhoneBook3G::readGroupsEx(const std::string& s) { FORWARD(readGroupsEx(s)) }
void PhoneBook3G::addGroup(const std::string& n, const std::string& s) { FORWARD(addGroup(n, s)) }
void PhoneBook3G::removeGroup(const std::string& n, const std::string& s) { FORWARD(removeGroup(n, s)) }
void PhoneBook3G::renameGroup(const std::string& n, const std::string& nn,
                              const std::string& s){FORWARD(renameGroup(n, nn, s))}
#undef FORWARD

boost::signals2::connection PhoneBook3G::connectEntriesReady(const EntriesSlot& s)
{
    return entriesReady_.connect(s);
}
boost::signals2::connection PhoneBook3G::connectGroupsReady(const StringsSlot& s) { return groupsReady_.connect(s); }
boost::signals2::connection PhoneBook3G::connectStringListReady(const StringsSlot& s)
{
    return stringListReady_.connect(s);
}
boost::signals2::connection PhoneBook3G::connectParamsReady(const ParamsSlot& s) { return paramsReady_.connect(s); }
boost::signals2::connection PhoneBook3G::connectFeatureParamsReady(const FeatureSlot& s)
{
    return featureParamsReady_.connect(s);
}
boost::signals2::connection PhoneBook3G::connectOperationResult(const ResultSlot& s)
{
    return operationResult_.connect(s);
}

// ---------------------------------------------------------------- cache

PhoneBook3GPrivate::PhoneBook3GPrivate(PhoneLinePrivate* line) : PhoneBookCache(line) {}

PhoneBook3GPrivate::~PhoneBook3GPrivate() = default;

void PhoneBook3GPrivate::addEntry(const PhoneBook3GEntry& entry, const std::string& storage, bool flush)
{
    queueOp(storage, flush, [&](const PhoneBook3GStorage&) { return PhoneBook3GPendingOp{0, entry}; });
}

void PhoneBook3GPrivate::updateEntry(const PhoneBook3GEntry& entry, const std::string& storage, bool flush)
{
    queueOp(storage, flush, [&](const PhoneBook3GStorage&) { return PhoneBook3GPendingOp{2, entry}; });
}

// The removal carries the entry it removes.
void PhoneBook3GPrivate::removeEntry(int index, const std::string& storage, bool flush)
{
    // The operation records the entry cached at this index. If nothing is cached there, the entry
    // stays default with index 0, and PhoneBook3GAt::removeAt reports that as a failed write.
    queueOp(storage, flush, [&](const PhoneBook3GStorage& s) {
        PhoneBook3GPendingOp op{1, {}};
        if (const PhoneBook3GEntry* e = s.entryAt(index)) op.entry = *e;
        return op;
    });
}

// Operations run in the order they were queued. Each one is taken off the queue before it runs,
// and an unknown kind is dropped.
void PhoneBook3GPrivate::runPendingOps(PhoneBook3GStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    while (!record->pending.empty()) {
        PhoneBook3GPendingOp op = std::move(record->pending.front());
        record->pending.pop_front();
        switch (op.kind) {
        case 0: writeNewEntry(op.entry, record); break;
        case 1: removeAt(op.entry.index, record); break;
        case 2: writeAt(op.entry, record); break;
        default: break;
        }
    }
}

// The index comes from freeIndex, and 0 means the range is full, which is reported as a failed
// write with code 0. For example, a 0-3 range with an entry at 3 gives index 1.
void PhoneBook3GPrivate::writeNewEntry(const PhoneBook3GEntry& entry, PhoneBook3GStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    if (const int index = record->freeIndex()) {
        PhoneBook3GEntry copy = entry;
        copy.index = index;
        // This writeAt is virtual, so a subclass that writes the card sends the new entry as well.
        writeAt(copy, record);
        return;
    }
    emitResult(PhoneLine::PhonebookWritten, false, 0);
}

// When nothing was cached at the index, kind stays 3 and rollBack will do nothing. storage is set
// in every case.
PhoneBook3GRollBack PhoneBook3GPrivate::cacheRemove(int index, PhoneBook3GStorage* record)
{
    PhoneBook3GRollBack rb;
    rb.storage = record->name;
    if (std::optional<PhoneBook3GEntry> before = record->erase(index)) {
        rb.kind = 1;
        rb.before = std::move(*before);
    }
    return rb;
}

// Where put returns the entry it replaced, the record is kind 2 and keeps both entries; otherwise
// it is kind 0, an addition.
PhoneBook3GRollBack PhoneBook3GPrivate::cacheWrite(const PhoneBook3GEntry& entry, PhoneBook3GStorage* record)
{
    PhoneBook3GRollBack rb;
    rb.storage = record->name;
    rb.after = entry;
    if (std::optional<PhoneBook3GEntry> before = record->put(entry)) {
        rb.kind = 2;
        rb.before = std::move(*before);
        return rb;
    }
    rb.kind = 0;
    Trace("&&&& add a new entry to cache, current index is %d\n", entry.index);
    return rb;
}

// The base only changes the cache, and the roll-back record is dropped.
void PhoneBook3GPrivate::removeAt(int index, PhoneBook3GStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    cacheRemove(index, record);
}

void PhoneBook3GPrivate::writeAt(const PhoneBook3GEntry& entry, PhoneBook3GStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    cacheWrite(entry, record);
}

// A change is undone only while the cache still shows what that change left behind. For example,
// if two updates of index 2 are queued and the first one fails, the cache already holds the second
// update's entry, which differs from after. The second update is then kept. A removal is undone
// only while its index is still empty.
void PhoneBook3GPrivate::rollBack(const PhoneBook3GRollBack& rb)
{
    PhoneBookLock::Scope scope(lock_);
    PhoneBook3GStorage* s = storageNamed(rb.storage);
    if (!s || rb.kind == 3) return;
    const int index = rb.kind == 1 ? rb.before.index : rb.after.index;
    const PhoneBook3GEntry* current = s->entryAt(index);
    switch (rb.kind) {
    case 0:
        if (current && *current == rb.after) cacheRemove(index, s);
        break;
    case 1:
        if (!current) cacheWrite(rb.before, s);
        break;
    case 2:
        if (current && *current == rb.after) cacheWrite(rb.before, s);
        break;
    default: break;
    }
}
