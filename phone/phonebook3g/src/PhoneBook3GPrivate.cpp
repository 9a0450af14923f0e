#include "PhoneBook3GPrivate.h"

#include "PhoneBook3G.h"
#include "Trace.h"

#include <algorithm>

// ---------------------------------------------------------------- facade

PhoneBook3G::PhoneBook3G(PhoneBook3GPrivate* backEnd) : d(backEnd)
{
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

PhoneBook3GPrivate::PhoneBook3GPrivate(PhoneLinePrivate* line) : line_(line) {}

PhoneBook3GPrivate::~PhoneBook3GPrivate() = default;

const PhoneLine* PhoneBook3GPrivate::facade() const { return line_ ? line_->line : nullptr; }

void PhoneBook3GPrivate::emitEntries(const std::string& name, std::vector<PhoneBook3GEntry> entries)
{
    lock_.post([this, name, entries = std::move(entries)] {
        if (const PhoneLine* l = facade()) entriesReady(*l, name, entries);
    });
}

void PhoneBook3GPrivate::emitEntries(const PhoneBook3GStorage* record) { emitEntries(record->name, record->entries3g); }

void PhoneBook3GPrivate::emitResult(PhoneLine::QueryType type, bool ok, int code)
{
    lock_.post([this, type, ok, code] { operationResult(type, ok, code); });
}

PhoneBook3GStorage* PhoneBook3GPrivate::storageNamed(const std::string& name) const
{
    for (const auto& s : storages_)
        if (s->name == name) return s.get();
    return nullptr;
}

std::vector<PhoneBook3GEntry> PhoneBook3GPrivate::cachedEntries(const std::string& storage)
{
    PhoneBookLock::Scope scope(lock_);
    PhoneBook3GStorage* s = storageNamed(storage);
    return s ? s->entries3g : std::vector<PhoneBook3GEntry>{};
}

PhoneBook3GStorage* PhoneBook3GPrivate::findStorage(const std::string& name, bool foreground)
{
    PhoneBookLock::Scope scope(lock_);
    if (PhoneBook3GStorage* s = storageNamed(name)) {
        if (foreground) s->foreground = true;
        if (s->reload) {
            s->reload = false;
            resetStorageSelection();
            loadStorage(s);
        }
        return s;
    }
    storages_.push_front(std::make_unique<PhoneBook3GStorage>(name));
    PhoneBook3GStorage* s = storages_.front().get();
    s->foreground = foreground;
    loadStorage(s);
    return s;
}

void PhoneBook3GPrivate::requestEntries(const std::string& storage)
{
    PhoneBookLock::Scope scope(lock_);
    if (!phonebook::isValidStorageName(storage)) {
        emitEntries(storage, {});
        return;
    }
    PhoneBook3GStorage* s = findStorage(storage, true);
    if (s->loaded)
        emitEntries(s);
    else
        s->requested = true;
}

void PhoneBook3GPrivate::addEntry(const PhoneBook3GEntry& entry, const std::string& storage, bool flush)
{
    PhoneBookLock::Scope scope(lock_);
    if (!phonebook::isValidStorageName(storage)) {
        emitResult(PhoneLine::PhonebookWritten, false, 0);
        return;
    }
    PhoneBook3GStorage* s = findStorage(storage, true);
    s->pending3g.push_back({0, entry});
    if (s->loaded && flush) runPendingOps(s);
}

void PhoneBook3GPrivate::updateEntry(const PhoneBook3GEntry& entry, const std::string& storage, bool flush)
{
    PhoneBookLock::Scope scope(lock_);
    if (!phonebook::isValidStorageName(storage)) {
        emitResult(PhoneLine::PhonebookWritten, false, 0);
        return;
    }
    PhoneBook3GStorage* s = findStorage(storage, true);
    s->pending3g.push_back({2, entry});
    if (s->loaded && flush) runPendingOps(s);
}

void PhoneBook3GPrivate::removeEntry(int index, const std::string& storage, bool flush)
{
    PhoneBookLock::Scope scope(lock_);
    if (!phonebook::isValidStorageName(storage)) {
        emitResult(PhoneLine::PhonebookWritten, false, 0);
        return;
    }
    PhoneBook3GStorage* s = findStorage(storage, true);
    PhoneBook3GPendingOp op{1, {}};
    for (const PhoneBook3GEntry& e : s->entries3g)
        if (e.index == index) {
            op.entry = e;
            break;
        }
    s->pending3g.push_back(std::move(op));
    if (s->loaded && flush) runPendingOps(s);
}

void PhoneBook3GPrivate::flush(const std::string& storage)
{
    PhoneBookLock::Scope scope(lock_);
    if (!phonebook::isValidStorageName(storage)) return;
    PhoneBook3GStorage* s = findStorage(storage, true);
    if (s->loaded) runPendingOps(s);
}

void PhoneBook3GPrivate::setStoragePassword(const std::string& storage, const std::string& password)
{
    PhoneBookLock::Scope scope(lock_);
    if (!phonebook::isValidStorageName(storage)) return;
    findStorage(storage, true)->password = password;
    resetStorageSelection();
}

void PhoneBook3GPrivate::clearStoragePassword(const std::string& storage)
{
    PhoneBookLock::Scope scope(lock_);
    if (!phonebook::isValidStorageName(storage)) return;
    findStorage(storage, true)->password.clear();
}

void PhoneBook3GPrivate::runPendingOps(PhoneBook3GStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    while (!record->pending3g.empty()) {
        PhoneBook3GPendingOp op = std::move(record->pending3g.front());
        record->pending3g.pop_front();
        switch (op.kind) {
        case 0: writeNewEntry(op.entry, record); break;
        case 1: removeAt(op.entry.index, record); break;
        case 2: writeAt(op.entry, record); break;
        default: break;
        }
    }
}

void PhoneBook3GPrivate::writeNewEntry(const PhoneBook3GEntry& entry, PhoneBook3GStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    for (unsigned i = std::max(record->firstIndex, 1u); i <= record->lastIndex; ++i) {
        const bool taken = std::any_of(record->entries3g.begin(), record->entries3g.end(),
                                       [i](const PhoneBook3GEntry& e) { return e.index == static_cast<int>(i); });
        if (!taken) {
            PhoneBook3GEntry copy = entry;
            copy.index = static_cast<int>(i);
            writeAt(copy, record);
            return;
        }
    }
    emitResult(PhoneLine::PhonebookWritten, false, 0);
}

PhoneBook3GRollBack PhoneBook3GPrivate::cacheRemove(int index, PhoneBook3GStorage* record)
{
    PhoneBook3GRollBack rb;
    rb.storage = record->name;
    auto it = std::find_if(record->entries3g.begin(), record->entries3g.end(),
                           [index](const PhoneBook3GEntry& e) { return e.index == index; });
    if (it == record->entries3g.end()) return rb;
    rb.kind = 1;
    rb.before = *it;
    record->entries3g.erase(it);
    return rb;
}

PhoneBook3GRollBack PhoneBook3GPrivate::cacheWrite(const PhoneBook3GEntry& entry, PhoneBook3GStorage* record)
{
    PhoneBook3GRollBack rb;
    rb.storage = record->name;
    rb.after = entry;
    for (PhoneBook3GEntry& e : record->entries3g) {
        if (e.index == entry.index) {
            rb.kind = 2;
            rb.before = e;
            e = entry;
            return rb;
        }
    }
    record->entries3g.push_back(entry);
    rb.kind = 0;
    Trace("&&&& add a new entry to cache, current index is %d\n", entry.index);
    return rb;
}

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

void PhoneBook3GPrivate::rollBack(const PhoneBook3GRollBack& rb)
{
    PhoneBookLock::Scope scope(lock_);
    PhoneBook3GStorage* s = storageNamed(rb.storage);
    if (!s || rb.kind == 3) return;
    const int index = rb.kind == 1 ? rb.before.index : rb.after.index;
    const PhoneBook3GEntry* current = nullptr;
    for (const PhoneBook3GEntry& e : s->entries3g)
        if (e.index == index) current = &e;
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

void PhoneBook3GPrivate::clearCache()
{
    PhoneBookLock::Scope scope(lock_);
    for (const auto& s : storages_) emitEntries(s->name, {});
    storages_.clear();
}
