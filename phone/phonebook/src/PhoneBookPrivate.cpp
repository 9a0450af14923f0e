#include "PhoneBookPrivate.h"

#include "AtText.h"
#include "PhoneBook.h"
#include "PhoneCallText.h"

#include <algorithm>
#include <cctype>

namespace phonebook {

bool isValidStorageName(const std::string& name)
{
    if (name.empty() || name.size() > 4) return false;
    return std::all_of(name.begin(), name.end(), attext::isAlnum);
}

void clampRange(unsigned& first, unsigned& last)
{
    last = std::min(last, 65535u);
    first = std::min(first, last);
}

}  // namespace phonebook

// ---------------------------------------------------------------- facade

PhoneBook::PhoneBook(PhoneBookPrivate* backEnd) : d(backEnd)
{
    if (!d) return;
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

PhoneBookPrivate::PhoneBookPrivate(PhoneLinePrivate* line) : line_(line) {}

PhoneBookPrivate::~PhoneBookPrivate() = default;

const PhoneLine* PhoneBookPrivate::facade() const { return line_ ? line_->line : nullptr; }

void PhoneBookPrivate::emitEntries(const std::string& name, std::vector<PhoneBookEntry> entries)
{
    lock_.post([this, name, entries = std::move(entries)] {
        if (const PhoneLine* l = facade()) entriesReady(*l, name, entries);
    });
}

void PhoneBookPrivate::emitEntries(const PhoneBookStorage* record) { emitEntries(record->name, record->entries); }

void PhoneBookPrivate::emitResult(bool ok, int code)
{
    lock_.post([this, ok, code] { operationResult(PhoneLine::PhonebookWritten, ok, code); });
}

PhoneBookStorage* PhoneBookPrivate::storageNamed(const std::string& name) const
{
    for (const auto& s : storages_)
        if (s->name == name) return s.get();
    return nullptr;
}

std::vector<PhoneBookEntry> PhoneBookPrivate::cachedEntries(const std::string& storage)
{
    PhoneBookLock::Scope scope(lock_);
    PhoneBookStorage* s = storageNamed(storage);
    return s ? s->entries : std::vector<PhoneBookEntry>{};
}

PhoneBookStorage* PhoneBookPrivate::findStorage(const std::string& name, bool foreground)
{
    PhoneBookLock::Scope scope(lock_);
    if (PhoneBookStorage* s = storageNamed(name)) {
        if (foreground) s->foreground = true;
        if (s->reload) {
            s->reload = false;
            resetStorageSelection();
            loadStorage(s);
        }
        return s;
    }
    storages_.push_front(std::make_unique<PhoneBookStorage>(name));
    PhoneBookStorage* s = storages_.front().get();
    s->foreground = foreground;
    loadStorage(s);
    return s;
}

void PhoneBookPrivate::requestEntries(const std::string& storage)
{
    PhoneBookLock::Scope scope(lock_);
    if (!phonebook::isValidStorageName(storage)) {
        emitEntries(storage, {});
        return;
    }
    PhoneBookStorage* s = findStorage(storage, true);
    if (s->loaded)
        emitEntries(s);
    else
        s->requested = true;
}

void PhoneBookPrivate::addEntry(const std::string& number, const std::string& text, const std::string& storage,
                                bool flush)
{
    PhoneBookLock::Scope scope(lock_);
    if (!phonebook::isValidStorageName(storage)) {
        emitResult(false, 0);
        return;
    }
    PhoneBookStorage* s = findStorage(storage, true);
    s->pending.push_back({0, 0, number, text});
    if (s->loaded && flush) runPendingOps(s);
}

void PhoneBookPrivate::removeEntry(int index, const std::string& storage, bool flush)
{
    PhoneBookLock::Scope scope(lock_);
    if (!phonebook::isValidStorageName(storage)) {
        emitResult(false, 0);
        return;
    }
    PhoneBookStorage* s = findStorage(storage, true);
    s->pending.push_back({1, index, {}, {}});
    if (s->loaded && flush) runPendingOps(s);
}

void PhoneBookPrivate::updateEntry(int index, const std::string& number, const std::string& text,
                                   const std::string& storage, bool flush)
{
    PhoneBookLock::Scope scope(lock_);
    if (!phonebook::isValidStorageName(storage)) {
        emitResult(false, 0);
        return;
    }
    PhoneBookStorage* s = findStorage(storage, true);
    s->pending.push_back({2, index, number, text});
    if (s->loaded && flush) runPendingOps(s);
}

void PhoneBookPrivate::flush(const std::string& storage)
{
    PhoneBookLock::Scope scope(lock_);
    if (!phonebook::isValidStorageName(storage)) return;
    PhoneBookStorage* s = findStorage(storage, true);
    if (s->loaded) runPendingOps(s);
}

void PhoneBookPrivate::setStoragePassword(const std::string& storage, const std::string& password)
{
    PhoneBookLock::Scope scope(lock_);
    if (!phonebook::isValidStorageName(storage)) return;
    findStorage(storage, true)->password = password;
    resetStorageSelection();
}

void PhoneBookPrivate::clearStoragePassword(const std::string& storage)
{
    PhoneBookLock::Scope scope(lock_);
    if (!phonebook::isValidStorageName(storage)) return;
    findStorage(storage, true)->password.clear();
}

void PhoneBookPrivate::runPendingOps(PhoneBookStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    if (record->pending.empty()) return;
    while (!record->pending.empty()) {
        PhoneBookPendingOp op = std::move(record->pending.front());
        record->pending.pop_front();
        switch (op.kind) {
        case 0: writeNewEntry(op.number, op.text, record); break;
        case 1: removeAt(op.index, record); break;
        case 2: writeAt(op.index, op.number, op.text, record); break;
        default: break;
        }
    }
    emitEntries(record);
}

void PhoneBookPrivate::writeNewEntry(const std::string& number, const std::string& text, PhoneBookStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    const unsigned first = std::max(record->firstIndex, 1u);
    if (first <= record->lastIndex) {
        std::vector<bool> taken(record->lastIndex - first + 1, false);
        for (const PhoneBookEntry& e : record->entries)
            if (e.index >= static_cast<int>(first) && e.index <= static_cast<int>(record->lastIndex))
                taken[static_cast<std::size_t>(e.index) - first] = true;
        const auto free = std::find(taken.begin(), taken.end(), false);
        if (free != taken.end()) {
            writeAt(static_cast<int>(first + static_cast<unsigned>(free - taken.begin())), number, text, record);
            return;
        }
    }
    emitResult(false, 0);  // the storage is full
}

void PhoneBookPrivate::removeAt(int index, PhoneBookStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    auto it = std::find_if(record->entries.begin(), record->entries.end(),
                           [index](const PhoneBookEntry& e) { return e.index == index; });
    if (it != record->entries.end()) record->entries.erase(it);
}

void PhoneBookPrivate::writeAt(int index, const std::string& number, const std::string& text, PhoneBookStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    for (PhoneBookEntry& e : record->entries) {
        if (e.index == index) {
            e.number = number;
            e.text = text;
            return;
        }
    }
    record->entries.push_back({index, number, text});
}

void PhoneBookPrivate::clearCache()
{
    PhoneBookLock::Scope scope(lock_);
    for (const auto& s : storages_) emitEntries(s->name, {});
    storages_.clear();
}
