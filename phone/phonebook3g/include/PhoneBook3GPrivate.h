#pragma once
// The USIM phonebook service: entries with their extra fields, the phonebook's
// limits, its groups, and queued additions, removals and updates whose failure
// on the card is undone in the cache. The base keeps the cache only;
// PhoneBook3GAt reads and writes the card.

#include "PhoneBook3GEntry.h"
#include "PhoneBookCache.h"

#include <boost/signals2/signal.hpp>

#include <string>
#include <vector>

struct PhoneBook3GPendingOp {
    int kind = 3;  // 0 add, 1 remove, 2 update; 3 nothing
    PhoneBook3GEntry entry;
};

// What one card write or removal changed in the cache, to undo it.
struct PhoneBook3GRollBack {
    int kind = 3;  // 0 an entry was added, 1 removed, 2 replaced; 3 nothing
    std::string storage;
    PhoneBook3GEntry before;  // the removed or replaced entry (kind 1, 2)
    PhoneBook3GEntry after;   // what the cache holds now (kind 0, 2)
};

using PhoneBook3GStorage = PhoneBookStorageOf<PhoneBook3GEntry, PhoneBook3GPendingOp>;

class PhoneBook3GPrivate : public PhoneBookCache<PhoneBook3GEntry, PhoneBook3GPendingOp> {
public:
    using StringsSignal =
        boost::signals2::signal<void(const PhoneLine&, const std::string&, const std::vector<std::string>&)>;
    using ParamsSignal = boost::signals2::signal<void(const PhoneLine&, const std::string&, const PhoneBook3GParam&)>;
    using FeatureSignal =
        boost::signals2::signal<void(const PhoneLine&, const std::string&, const PhoneBook3GFeatureParam&)>;

    explicit PhoneBook3GPrivate(PhoneLinePrivate* line);
    ~PhoneBook3GPrivate() override;

    virtual void enableReadyNotification() {}
    virtual void querySupport() {}
    virtual void addEntry(const PhoneBook3GEntry& entry, const std::string& storage, bool flush);
    virtual void removeEntry(int index, const std::string& storage, bool flush);
    virtual void updateEntry(const PhoneBook3GEntry& entry, const std::string& storage, bool flush);
    virtual void readGroups(const std::string& /*storage*/) {}
    virtual void readGroupsEx(const std::string& /*storage*/) {}
    virtual void addGroup(const std::string& /*name*/, const std::string& /*storage*/) {}
    virtual void removeGroup(const std::string& /*name*/, const std::string& /*storage*/) {}
    virtual void renameGroup(const std::string& /*name*/, const std::string& /*newName*/,
                             const std::string& /*storage*/)
    {}
    void runPendingOps(PhoneBook3GStorage* record) override;
    virtual void writeNewEntry(const PhoneBook3GEntry& entry, PhoneBook3GStorage* record);
    virtual void removeAt(int index, PhoneBook3GStorage* record);
    virtual void writeAt(const PhoneBook3GEntry& entry, PhoneBook3GStorage* record);

    // Undoes one cache change (after the card refused it) unless a later change
    // of the same index has replaced it.
    void rollBack(const PhoneBook3GRollBack& record);

    PhoneLinePrivate* linePrivate() const { return line_; }

    StringsSignal groupsReady;
    StringsSignal stringListReady;
    ParamsSignal paramsReady;
    FeatureSignal featureParamsReady;

protected:
    // Cache changes that say what they did.
    PhoneBook3GRollBack cacheRemove(int index, PhoneBook3GStorage* record);
    PhoneBook3GRollBack cacheWrite(const PhoneBook3GEntry& entry, PhoneBook3GStorage* record);
};
