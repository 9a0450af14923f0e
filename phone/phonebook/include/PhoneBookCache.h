#pragma once
// The cache both phonebooks keep: storages by name (the newest first), each
// with its index range, its entries in the order read or added, its reading
// state and its queue of additions, removals and updates. The entry and the
// queued operation are the phonebook's own; so are what a queued operation
// does and how the card is read and written.

#include "PhoneBookLock.h"
#include "PhoneLine.h"
#include "Trace.h"

#include <boost/signals2/signal.hpp>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace phonebook {
// 1 to 4 letters or digits.
bool isValidStorageName(const std::string& name);
// A text between quotes of a command: quoteAtText, and every other control
// character as a backslash and two hex digits.
std::string quoteText(const std::string& text);
}  // namespace phonebook

template <class Entry, class Op>
struct PhoneBookStorageOf {
    explicit PhoneBookStorageOf(std::string n) : name(std::move(n)) {}

    std::string name;
    // In the order read or added; changed through append, put and erase, which
    // keep the set of taken indexes with it.
    std::vector<Entry> entries;
    unsigned firstIndex = 0, lastIndex = 0;
    unsigned nextIndex = 0;  // first index not read yet
    bool loaded = false;
    bool requested = false;
    bool foreground = false;
    bool reload = false;
    std::deque<Op> pending;  // oldest first
    std::string password;

    const Entry* entryAt(int index) const
    {
        for (const Entry& e : entries)
            if (e.index == index) return &e;
        return nullptr;
    }

    // The lowest index of the range, from 1, that holds no entry; 0 when the
    // storage is full or has no range.
    int freeIndex() const
    {
        const unsigned first = std::max(firstIndex, 1u);
        if (first > lastIndex) return 0;
        std::vector<bool> taken(lastIndex - first + 1, false);
        for (const Entry& e : entries)
            if (e.index >= static_cast<int>(first) && e.index <= static_cast<int>(lastIndex))
                taken[static_cast<std::size_t>(e.index) - first] = true;
        const auto free = std::find(taken.begin(), taken.end(), false);
        return free == taken.end() ? 0 : static_cast<int>(first + static_cast<unsigned>(free - taken.begin()));
    }

    // Removes the entry at index; what it held, if anything.
    std::optional<Entry> erase(int index)
    {
        auto it = std::find_if(entries.begin(), entries.end(), [index](const Entry& e) { return e.index == index; });
        if (it == entries.end()) return std::nullopt;
        Entry before = std::move(*it);
        entries.erase(it);
        taken_.erase(index);
        return before;
    }

    // Adds an entry the card listed, once admits has let it in.
    void append(Entry entry)
    {
        taken_.insert(entry.index);
        entries.push_back(std::move(entry));
    }

    // Puts entry in its index's place, or at the end when the index is new;
    // what the place held, if anything.
    std::optional<Entry> put(const Entry& entry)
    {
        for (Entry& e : entries) {
            if (e.index == entry.index) {
                Entry before = std::move(e);
                e = entry;
                return before;
            }
        }
        taken_.insert(entry.index);
        entries.push_back(entry);
        return std::nullopt;
    }

    // Whether an entry the card listed may join the cache: its index lies in
    // the range (and is not below lowest) and is not taken yet, as a card may
    // list what its range does not hold or an index twice. book names the
    // phonebook in the trace of what is left out. Constant time: a storage is
    // read entry by entry.
    bool admits(int index, int lowest, const char* book) const
    {
        if (index < lowest || index < 0 || static_cast<unsigned>(index) < firstIndex ||
            static_cast<unsigned>(index) > lastIndex) {
            Trace("%s phonebook \"%s\": entry %d outside %u-%u left out\n", book, name.c_str(), index, firstIndex,
                  lastIndex);
            return false;
        }
        if (taken_.contains(index)) {
            Trace("%s phonebook \"%s\": entry %d listed again, the first kept\n", book, name.c_str(), index);
            return false;
        }
        return true;
    }

private:
    std::unordered_set<int> taken_;  // the indexes entries hold
};

template <class Entry, class Op>
class PhoneBookCache {
public:
    using Storage = PhoneBookStorageOf<Entry, Op>;
    using EntriesSignal =
        boost::signals2::signal<void(const PhoneLine&, const std::string&, const std::vector<Entry>&)>;
    using ResultSignal = boost::signals2::signal<void(PhoneLine::QueryType, bool ok, int code)>;

    explicit PhoneBookCache(PhoneLinePrivate* line) : line_(line) {}
    PhoneBookCache(const PhoneBookCache&) = delete;
    PhoneBookCache& operator=(const PhoneBookCache&) = delete;
    virtual ~PhoneBookCache() = default;

    virtual void requestEntries(const std::string& storage)
    {
        PhoneBookLock::Scope scope(lock_);
        if (!phonebook::isValidStorageName(storage)) {
            emitEntries(storage, {});
            return;
        }
        listOrAwait(findStorage(storage, true));
    }

    virtual void flush(const std::string& storage)
    {
        PhoneBookLock::Scope scope(lock_);
        if (!phonebook::isValidStorageName(storage)) return;
        Storage* s = findStorage(storage, true);
        if (s->loaded) runPendingOps(s);
    }

    virtual void setStoragePassword(const std::string& storage, const std::string& password)
    {
        PhoneBookLock::Scope scope(lock_);
        if (!phonebook::isValidStorageName(storage)) return;
        findStorage(storage, true)->password = password;
        resetStorageSelection();
    }

    virtual void clearStoragePassword(const std::string& storage)
    {
        PhoneBookLock::Scope scope(lock_);
        if (!phonebook::isValidStorageName(storage)) return;
        findStorage(storage, true)->password.clear();
    }

    // Forgets every storage, each reported empty.
    virtual void clearCache()
    {
        PhoneBookLock::Scope scope(lock_);
        for (const auto& s : storages_) emitEntries(s->name, {});
        storages_.clear();
    }

    virtual void resetStorageSelection() {}
    virtual void loadStorage(Storage* /*record*/) {}
    virtual void runPendingOps(Storage* record) = 0;

    // The named storage, made (and loaded) when new, loaded again when marked
    // for it; foreground makes it a foreground one.
    virtual Storage* findStorage(const std::string& name, bool foreground)
    {
        PhoneBookLock::Scope scope(lock_);
        if (Storage* s = storageNamed(name)) {
            if (foreground) s->foreground = true;
            if (s->reload) {
                s->reload = false;
                resetStorageSelection();
                loadStorage(s);
            }
            return s;
        }
        storages_.push_front(std::make_unique<Storage>(name));
        Storage* s = storages_.front().get();
        s->foreground = foreground;
        loadStorage(s);
        return s;
    }

    // Copy of a storage's cached entries (empty when unknown).
    std::vector<Entry> cachedEntries(const std::string& storage)
    {
        PhoneBookLock::Scope scope(lock_);
        Storage* s = storageNamed(storage);
        return s ? s->entries : std::vector<Entry>{};
    }

    EntriesSignal entriesReady;
    ResultSignal operationResult;

protected:
    // The line's facade, for the signals.
    const PhoneLine* facade() const { return line_ ? line_->line : nullptr; }

    Storage* storageNamed(const std::string& name) const
    {
        for (const auto& s : storages_)
            if (s->name == name) return s.get();
        return nullptr;
    }

    // Queues the operation makeOp(storage) makes, run now when flush asks
    // for it and the storage is read; a bad storage name fails the write.
    template <class MakeOp>
    void queueOp(const std::string& storage, bool flush, MakeOp makeOp)
    {
        PhoneBookLock::Scope scope(lock_);
        if (!phonebook::isValidStorageName(storage)) {
            emitResult(PhoneLine::PhonebookWritten, false, 0);
            return;
        }
        Storage* s = findStorage(storage, true);
        s->pending.push_back(makeOp(*s));
        if (s->loaded && flush) runPendingOps(s);
    }

    // The entries now when the storage is read, else once its reading ends.
    void listOrAwait(Storage* s)
    {
        if (s->loaded)
            emitEntries(s);
        else
            s->requested = true;
    }

    // The storage is read: its entries to whoever asked, then the queued
    // operations.
    void finishLoading(Storage* s)
    {
        s->loaded = true;
        if (s->requested) {
            s->requested = false;
            emitEntries(s);
        }
        runPendingOps(s);
    }

    // The card gave no range: the storage is empty as far as anyone can tell.
    void finishEmpty(Storage* s)
    {
        s->firstIndex = s->lastIndex = 0;
        s->nextIndex = 1;
        finishLoading(s);
    }

    void emitEntries(const Storage* record) { emitEntries(record->name, record->entries); }
    void emitEntries(const std::string& name, std::vector<Entry> entries)
    {
        lock_.post([this, name, entries = std::move(entries)] {
            if (const PhoneLine* l = facade()) entriesReady(*l, name, entries);
        });
    }
    void emitResult(PhoneLine::QueryType type, bool ok, int code)
    {
        lock_.post([this, type, ok, code] { operationResult(type, ok, code); });
    }

    PhoneLinePrivate* line_;
    PhoneBookLock lock_;
    std::deque<std::unique_ptr<Storage>> storages_;  // the newest first
};
