#pragma once
// The SIM phonebook service: a cache per storage, queued additions, removals
// and updates, and one signal that carries a storage's whole entry list. The
// base keeps the cache only; PhoneBookAt reads and writes the card.

#include "PhoneBookCache.h"

#include <string>
#include <vector>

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

using PhoneBookStorage = PhoneBookStorageOf<PhoneBookEntry, PhoneBookPendingOp>;

// operationResult carries (PhoneLine::PhonebookWritten, false, code) when a
// write or removal could not be done: a full storage (code 0), an error of
// the card (its result code), or a name the card's character set cannot hold
// (25, as the card's "invalid characters in text string").
class PhoneBookPrivate : public PhoneBookCache<PhoneBookEntry, PhoneBookPendingOp> {
public:
    explicit PhoneBookPrivate(PhoneLinePrivate* line);
    ~PhoneBookPrivate() override;

    virtual void addEntry(const std::string& number, const std::string& text, const std::string& storage, bool flush);
    virtual void removeEntry(int index, const std::string& storage, bool flush);
    virtual void updateEntry(int index, const std::string& number, const std::string& text, const std::string& storage,
                             bool flush);
    // Runs the queued operations, then lists the storage.
    void runPendingOps(PhoneBookStorage* record) override;
    virtual void writeNewEntry(const std::string& number, const std::string& text, PhoneBookStorage* record);
    virtual void removeAt(int index, PhoneBookStorage* record);
    virtual void writeAt(int index, const std::string& number, const std::string& text, PhoneBookStorage* record);

protected:
    using PhoneBookCache::emitResult;
    void emitResult(bool ok, int code) { emitResult(PhoneLine::PhonebookWritten, ok, code); }
};
