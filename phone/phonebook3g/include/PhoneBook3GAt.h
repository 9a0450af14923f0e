#pragma once
// The USIM phonebook over the card's own commands on the line's "primary"
// channel: "AT^DPBR=?" and "AT^DPBR=" to read, "AT^DPBW=" to write and remove,
// "AT^DPBGA=" for the group table, "AT^DPBN=1" and "AT^SCPBR=?".
//
// Card writes and removals go one at a time: each waits in a queue and the
// final result of the one before sends it; nothing blocks the caller.

#include "PhoneBook3GPrivate.h"

#include <deque>
#include <map>
#include <string>

class PhoneLineAt;
class AtResult;

class PhoneBook3GAt : public PhoneBook3GPrivate {
public:
    explicit PhoneBook3GAt(PhoneLineAt* line);
    ~PhoneBook3GAt() override;

    void enableReadyNotification() override;
    void querySupport() override;
    void readGroups(const std::string& storage) override;
    void readGroupsEx(const std::string& storage) override;
    void addGroup(const std::string& name, const std::string& storage) override;
    void removeGroup(const std::string& name, const std::string& storage) override;
    void renameGroup(const std::string& name, const std::string& newName, const std::string& storage) override;
    void resetStorageSelection() override;
    void loadStorage(PhoneBook3GStorage* record) override;
    void removeAt(int index, PhoneBook3GStorage* record) override;
    void writeAt(const PhoneBook3GEntry& entry, PhoneBook3GStorage* record) override;

    void selectStorage(const std::string& name);

    PhoneBook3GParam params();
    PhoneBook3GFeatureParam featureParams();
    std::map<int, std::string> groups();
    // Writes and removals queued or on the card.
    int outstanding();

private:
    struct CardWrite {
        std::vector<std::string> labels;  // "AT^DPBGA=0,1,..." sent just before
        std::string command;
        std::string pdu;  // empty for a removal
        PhoneBook3GRollBack rollBack;
    };
    void enqueue(CardWrite write);
    void sendNext();
    void writeResult(bool ok, AtResult& result);
    void rangeReply(bool ok, AtResult& result);
    void readReply(bool ok, AtResult& result);
    void featureReply(bool ok, AtResult& result);
    void groupReply(bool ok, AtResult& result);
    void groupCommand(int op, int table, int id, const std::string& text, bool rereadOnSuccess);

    PhoneLineAt* at_;
    std::string selected_;
    std::map<int, std::string> groups_;
    PhoneBook3GParam params_;
    PhoneBook3GFeatureParam features_;
    std::deque<CardWrite> writes_;
    bool writing_ = false;
    int outstanding_ = 0;
};
