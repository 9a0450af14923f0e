#pragma once
// The SIM phonebook service: a cache per storage, queued additions, removals
// and updates, and one signal that carries a storage's whole entry list. The
// base keeps the cache only; PhoneBookAt reads and writes the card.

#include "PhoneBookLock.h"
#include "PhoneLine.h"

#include <boost/signals2/signal.hpp>

#include <deque>
#include <memory>
#include <string>
#include <vector>

class PhoneLinePrivate;

struct PhoneBookEntry {
    int index = 0;
    std::string number;  // "+" in front for an international number
    std::string text;
    bool operator==(const PhoneBookEntry&) const = default;
};

struct PhoneBookPendingOp {
    int kind = 0;  // 0 add, 1 remove, 2 update
    int index = 0;
    std::string number;
    std::string text;
};

struct PhoneBookStorage {
    explicit PhoneBookStorage(std::string n) : name(std::move(n)) {}
    virtual ~PhoneBookStorage() = default;

    std::string name;
    std::vector<PhoneBookEntry> entries;  // in the order read or added
    unsigned firstIndex = 0, lastIndex = 0;
    unsigned nextIndex = 0;  // first index not read yet
    bool loaded = false;
    bool requested = false;
    bool foreground = false;
    bool reload = false;
    std::deque<PhoneBookPendingOp> pending;  // oldest first
    std::string password;
};

namespace phonebook {
// 1 to 4 letters or digits.
bool isValidStorageName(const std::string& name);
// Index range of a storage: first <= last <= 65535.
void clampRange(unsigned& first, unsigned& last);
// A text between quotes of a command: quoteAtText, and every other control
// character as a backslash and two hex digits.
std::string quoteText(const std::string& text);
}  // namespace phonebook

class PhoneBookPrivate {
public:
    using EntriesSignal =
        boost::signals2::signal<void(const PhoneLine&, const std::string&, const std::vector<PhoneBookEntry>&)>;
    using ResultSignal = boost::signals2::signal<void(PhoneLine::QueryType, bool ok, int code)>;

    explicit PhoneBookPrivate(PhoneLinePrivate* line);
    PhoneBookPrivate(const PhoneBookPrivate&) = delete;
    PhoneBookPrivate& operator=(const PhoneBookPrivate&) = delete;
    virtual ~PhoneBookPrivate();

    virtual void requestEntries(const std::string& storage);
    virtual void addEntry(const std::string& number, const std::string& text, const std::string& storage, bool flush);
    virtual void removeEntry(int index, const std::string& storage, bool flush);
    virtual void updateEntry(int index, const std::string& number, const std::string& text, const std::string& storage,
                             bool flush);
    virtual void flush(const std::string& storage);
    virtual void setStoragePassword(const std::string& storage, const std::string& password);
    virtual void clearStoragePassword(const std::string& storage);
    virtual void clearCache();
    virtual void resetStorageSelection() {}
    virtual void loadStorage(PhoneBookStorage* /*record*/) {}
    virtual PhoneBookStorage* findStorage(const std::string& name, bool foreground);
    virtual void runPendingOps(PhoneBookStorage* record);
    virtual void writeNewEntry(const std::string& number, const std::string& text, PhoneBookStorage* record);
    virtual void removeAt(int index, PhoneBookStorage* record);
    virtual void writeAt(int index, const std::string& number, const std::string& text, PhoneBookStorage* record);

    // Copy of a storage's cached entries (empty when unknown).
    std::vector<PhoneBookEntry> cachedEntries(const std::string& storage);

    EntriesSignal entriesReady;
    // (PhoneLine::PhonebookWritten, false, code) when a write or removal could not be
    // done: a full storage (code 0) or an error of the card (its result code).
    ResultSignal operationResult;

protected:
    // The line's facade, for the signals.
    const PhoneLine* facade() const;
    PhoneBookStorage* storageNamed(const std::string& name) const;
    void emitEntries(const PhoneBookStorage* record);
    void emitEntries(const std::string& name, std::vector<PhoneBookEntry> entries);
    void emitResult(bool ok, int code);

    PhoneLinePrivate* line_;
    PhoneBookLock lock_;
    std::deque<std::unique_ptr<PhoneBookStorage>> storages_;  // the newest first
};
