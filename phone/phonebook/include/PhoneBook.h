#pragma once
// Facade of the line's SIM phonebook. The line makes it once, on the first
// PhoneLine::phoneBook call, around the back end's service object, and keeps it.
// addEntry and updateEntry pass the number through normaliseDialString first.

#include <boost/signals2/signal.hpp>

#include <functional>
#include <string>
#include <vector>

#include "PhoneBookPrivate.h"
#include "PhoneLine.h"

class PhoneBookPrivate;

class PhoneBook {
public:
    using EntriesSlot = std::function<void(const PhoneLine&, const std::string&, const std::vector<PhoneBookEntry>&)>;
    using ResultSlot = std::function<void(PhoneLine::QueryType, bool, int)>;

    explicit PhoneBook(PhoneBookPrivate* backEnd);
    PhoneBook(const PhoneBook&) = delete;
    PhoneBook& operator=(const PhoneBook&) = delete;
    ~PhoneBook();

    void requestEntries(const std::string& storage);
    void addEntry(const std::string& number, const std::string& text, const std::string& storage, bool flush);
    void removeEntry(int index, const std::string& storage, bool flush);
    void updateEntry(int index, const std::string& number, const std::string& text, const std::string& storage,
                     bool flush);
    void flush(const std::string& storage);
    void setStoragePassword(const std::string& storage, const std::string& password);
    void clearStoragePassword(const std::string& storage);

    boost::signals2::connection connectEntriesReady(const EntriesSlot& slot);
    boost::signals2::connection connectOperationResult(const ResultSlot& slot);

    // The back end's service object (owned by the line's back end; may be none).
    PhoneBookPrivate* backEnd() const { return d; }

private:
    PhoneBookPrivate* d;
    boost::signals2::signal<void(const PhoneLine&, const std::string&, const std::vector<PhoneBookEntry>&)>
        entriesReady_;
    boost::signals2::signal<void(PhoneLine::QueryType, bool, int)> operationResult_;
    boost::signals2::scoped_connection relay_, resultRelay_;
};
