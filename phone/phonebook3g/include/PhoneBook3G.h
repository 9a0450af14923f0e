/*
 * Declares the facade of the line's USIM phonebook. Reads, writes, passwords and group edits come
 * in through its methods. Replies go out through six boost signals, one per kind of reply, and
 * each has a connect method that returns a connection the caller may drop. The back end is held as
 * a raw pointer. Two atomic flags hold the ready and indication reports, so phonebookReady() and
 * indicationSeen() can be read from any thread without a lock.
 */
#pragma once
// Facade of the line's USIM phonebook. The line makes it once, on the first
// PhoneLine::phoneBook3G call, around the back end's service object, and keeps it.

#include "PhoneBook3GEntry.h"
#include "PhoneLine.h"

#include <boost/signals2/signal.hpp>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

class PhoneBook3GPrivate;

class PhoneBook3G {
public:
    using EntriesSlot = std::function<void(const PhoneLine&, const std::string&, const std::vector<PhoneBook3GEntry>&)>;
    using StringsSlot = std::function<void(const PhoneLine&, const std::string&, const std::vector<std::string>&)>;
    using ParamsSlot = std::function<void(const PhoneLine&, const std::string&, const PhoneBook3GParam&)>;
    using FeatureSlot = std::function<void(const PhoneLine&, const std::string&, const PhoneBook3GFeatureParam&)>;
    using ResultSlot = std::function<void(PhoneLine::QueryType, bool, int)>;

    explicit PhoneBook3G(PhoneBook3GPrivate* backEnd);
    // The scoped_connection and std::atomic members cannot be copied, so a copy would fail to
    // compile anyway; these deletions say so openly.
    PhoneBook3G(const PhoneBook3G&) = delete;
    PhoneBook3G& operator=(const PhoneBook3G&) = delete;
    ~PhoneBook3G();

    // Switches the card's phonebook-ready report on; phonebookReady() turns true
    // with the first PhoneLine::PhonebookReady report after it.
    void enableReadyNotification();
    // Asks whether the card supports the phonebook; indicationSeen() turns true
    // with the first PhoneLine::PhonebookIndication report after it.
    void querySupport();
    void requestEntries(const std::string& storage);
    void addEntry(const PhoneBook3GEntry& entry, const std::string& storage, bool flush);
    void removeEntry(int index, const std::string& storage, bool flush);
    void updateEntry(const PhoneBook3GEntry& entry, const std::string& storage, bool flush);
    void flush(const std::string& storage);
    void setStoragePassword(const std::string& storage, const std::string& password);
    void clearStoragePassword(const std::string& storage);
    void readGroups(const std::string& storage);
    void readGroupsEx(const std::string& storage);
    void addGroup(const std::string& name, const std::string& storage);
    void removeGroup(const std::string& name, const std::string& storage);
    void renameGroup(const std::string& name, const std::string& newName, const std::string& storage);
    PhoneLine* phoneLine() const;

    // Both getters load the atomics with sequential consistency, so a flag set on another thread
    // is seen here once it is stored.
    bool phonebookReady() const { return phonebookReady_.load(); }
    bool indicationSeen() const { return indicationSeen_.load(); }

    boost::signals2::connection connectEntriesReady(const EntriesSlot& slot);
    boost::signals2::connection connectGroupsReady(const StringsSlot& slot);
    boost::signals2::connection connectStringListReady(const StringsSlot& slot);
    boost::signals2::connection connectParamsReady(const ParamsSlot& slot);
    boost::signals2::connection connectFeatureParamsReady(const FeatureSlot& slot);
    boost::signals2::connection connectOperationResult(const ResultSlot& slot);

    // Returns the same pointer the constructor took, so callers can reach calls that only the back
    // end offers.
    PhoneBook3GPrivate* backEnd() const { return d; }

private:
    PhoneBook3GPrivate* d;
    boost::signals2::signal<void(const PhoneLine&, const std::string&, const std::vector<PhoneBook3GEntry>&)>
        entriesReady_;
    boost::signals2::signal<void(const PhoneLine&, const std::string&, const std::vector<std::string>&)> groupsReady_,
        stringListReady_;
    boost::signals2::signal<void(const PhoneLine&, const std::string&, const PhoneBook3GParam&)> paramsReady_;
    boost::signals2::signal<void(const PhoneLine&, const std::string&, const PhoneBook3GFeatureParam&)>
        featureParamsReady_;
    boost::signals2::signal<void(PhoneLine::QueryType, bool, int)> operationResult_;
    // A scoped_connection disconnects when it is destroyed, so these relays and the two watches
    // below end with the facade, and their slots no longer fire after it is gone.
    std::vector<boost::signals2::scoped_connection> relays_;
    boost::signals2::scoped_connection readyWatch_, indicationWatch_;
    // Both flags start false and only turn true after their reports arrive.
    std::atomic<bool> phonebookReady_{false}, indicationSeen_{false};
};
