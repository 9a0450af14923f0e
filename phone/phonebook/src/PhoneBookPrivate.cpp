/*
 * Holds storage-name checking, the PhoneBook facade and the cache-only base of the phonebook back
 * end. The facade forwards each call to its back end, normalising dial strings on additions and
 * updates, and relays the back end's entry lists and results on its own signals. With no back end,
 * every call does nothing. The back end queues additions, removals and updates per storage.
 * runPendingOps replays them in order through the virtual writeNewEntry, removeAt and writeAt, so
 * a subclass that talks to the card sends its commands as the cache changes, and then lists the
 * storage once.
 */
#include "PhoneBookPrivate.h"

#include "AtText.h"
#include "PhoneBook.h"
#include "PhoneCallText.h"

#include <algorithm>
#include <cctype>

namespace phonebook {

bool isValidStorageName(const std::string& name)
{
    // One to four letters or digits: "SM" passes, while "" and "ABCDE" fail. select relies on this
    // check before building AT+CPBS.
    if (name.empty() || name.size() > 4) return false;
    return std::all_of(name.begin(), name.end(), attext::isAlnum);
}

}  // namespace phonebook

// ---------------------------------------------------------------- facade

PhoneBook::PhoneBook(PhoneBookPrivate* backEnd) : d(backEnd)
{
    // Without a back end no relay is connected, so the facade's signals never fire.
    if (!d) return;
    // Slots connected through connectEntriesReady receive the back end's lists as they are
    // emitted.
    relay_ = d->entriesReady.connect([this](const PhoneLine& l, const std::string& s,
                                            const std::vector<PhoneBookEntry>& e) { entriesReady_(l, s, e); });
    resultRelay_ = d->operationResult.connect(
        [this](PhoneLine::QueryType t, bool ok, int code) { operationResult_(t, ok, code); });
}

PhoneBook::~PhoneBook() = default;

void PhoneBook::requestEntries(const std::string& storage)
{
    if (d) d->requestEntries(storage);
}

void PhoneBook::addEntry(const std::string& number, const std::string& text, const std::string& storage, bool flush)
{
    // Numbers are normalised here; the back end takes them as given.
    if (d) d->addEntry(phone::normaliseDialString(number), text, storage, flush);
}

void PhoneBook::removeEntry(int index, const std::string& storage, bool flush)
{
    if (d) d->removeEntry(index, storage, flush);
}

void PhoneBook::updateEntry(int index, const std::string& number, const std::string& text, const std::string& storage,
                            bool flush)
{
    if (d) d->updateEntry(index, phone::normaliseDialString(number), text, storage, flush);
}

void PhoneBook::flush(const std::string& storage)
{
    if (d) d->flush(storage);
}

void PhoneBook::setStoragePassword(const std::string& storage, const std::string& password)
{
    if (d) d->setStoragePassword(storage, password);
}

void PhoneBook::clearStoragePassword(const std::string& storage)
{
    if (d) d->clearStoragePassword(storage);
}

boost::signals2::connection PhoneBook::connectEntriesReady(const EntriesSlot& slot)
{
    return entriesReady_.connect(slot);
}

boost::signals2::connection PhoneBook::connectOperationResult(const ResultSlot& slot)
{
    return operationResult_.connect(slot);
}

// ---------------------------------------------------------------- cache

PhoneBookPrivate::PhoneBookPrivate(PhoneLinePrivate* line) : PhoneBookCache(line) {}

PhoneBookPrivate::~PhoneBookPrivate() = default;

void PhoneBookPrivate::addEntry(const std::string& number, const std::string& text, const std::string& storage,
                                bool flush)
{
    // Kind 0 carries no index; writeNewEntry picks a free one when the op runs.
    queueOp(storage, flush, [&](const PhoneBookStorage&) { return PhoneBookPendingOp{0, 0, number, text}; });
}

void PhoneBookPrivate::removeEntry(int index, const std::string& storage, bool flush)
{
    queueOp(storage, flush, [&](const PhoneBookStorage&) { return PhoneBookPendingOp{1, index, {}, {}}; });
}

void PhoneBookPrivate::updateEntry(int index, const std::string& number, const std::string& text,
                                   const std::string& storage, bool flush)
{
    queueOp(storage, flush, [&](const PhoneBookStorage&) { return PhoneBookPendingOp{2, index, number, text}; });
}

void PhoneBookPrivate::runPendingOps(PhoneBookStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    // With nothing queued, no list is emitted.
    if (record->pending.empty()) return;
    while (!record->pending.empty()) {
        PhoneBookPendingOp op = std::move(record->pending.front());
        record->pending.pop_front();
        // Ops run in the order they were queued, and virtual dispatch sends each one to the
        // subclass's override.
        switch (op.kind) {
        case 0: writeNewEntry(op.number, op.text, record); break;
        case 1: removeAt(op.index, record); break;
        case 2: writeAt(op.index, op.number, op.text, record); break;
        // An unknown kind is dropped.
        default: break;
        }
    }
    // One list for the whole batch, sent after the last op.
    emitEntries(record);
}

void PhoneBookPrivate::writeNewEntry(const std::string& number, const std::string& text, PhoneBookStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    // freeIndex gives 0 when no index is free; otherwise the virtual writeAt takes the chosen
    // index.
    if (const int index = record->freeIndex())
        writeAt(index, number, text, record);
    else
        emitResult(false, 0);  // the storage is full
}

void PhoneBookPrivate::removeAt(int index, PhoneBookStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    // Cache only: subclasses call this to change the cache and then add their card command.
    record->erase(index);
}

void PhoneBookPrivate::writeAt(int index, const std::string& number, const std::string& text, PhoneBookStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    record->put({index, number, text});
}
