#pragma once
// A line without a modem: fixed answers to queries, "OK" to every setting,
// simulated calls (PhoneCallDummy) and an in-memory phonebook for "SM"
// (PhoneBookDummy). Short messages are the plain service (SMSRequestPrivate:
// no stored messages, nothing sent) and the USIM phonebook the plain cache
// (PhoneBook3GPrivate).

#include "PhoneBookPrivate.h"
#include "PhoneLineBase.h"

#include <memory>
#include <mutex>

class PhoneBook3GPrivate;
class PhoneLineDummy;
class SMSRequestPrivate;

class PhoneCallDummy : public PhoneCallPrivate {
public:
    PhoneCallDummy(PhoneLineDummy* line, int callType);
    void dial(const std::string& number, bool hideCallerId) override;
    void hangup(bool all) override;
    void hold() override;
    void activate(bool swap) override;
    void join(bool transfer) override;

private:
    PhoneLineDummy* dummy_;
};

// Entries of "SM" by position: index = position + 1; an entry whose number is
// empty is a free place.
class PhoneBookDummy : public PhoneBookPrivate {
public:
    explicit PhoneBookDummy(PhoneLinePrivate* line) : PhoneBookPrivate(line) {}
    void requestEntries(const std::string& storage) override;
    void addEntry(const std::string& number, const std::string& text, const std::string& storage, bool flush) override;
    void removeEntry(int index, const std::string& storage, bool flush) override;
    void updateEntry(int index, const std::string& number, const std::string& text, const std::string& storage,
                     bool flush) override;
    void flush(const std::string& storage) override;
    void setStoragePassword(const std::string&, const std::string&) override {}
    void clearStoragePassword(const std::string&) override {}

private:
    std::vector<PhoneBookEntry> sm_;
};

class PhoneLineDummy : public PhoneLineBase {
public:
    PhoneLineDummy(PhoneLine* line, const std::string& name);
    ~PhoneLineDummy() override;

    PhoneCallPrivate* createCall(int callType) override;
    SMSRequestPrivate* createSMSRequest() override;
    PhoneBookPrivate* createPhoneBook() override;
    PhoneBook3GPrivate* createPhoneBook3G() override;
    void query(PhoneLine::QueryType type) override;
    void modify(PhoneLine::QueryType type, const std::string& value) override;

private:
    std::mutex mutex_;
    std::string registration_ = "0";
    bool readyReported_ = false;
    std::unique_ptr<SMSRequestPrivate> sms_;
    std::unique_ptr<PhoneBookDummy> phoneBook_;
    std::unique_ptr<PhoneBook3GPrivate> phoneBook3G_;
};
