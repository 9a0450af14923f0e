#pragma once
// The card-specific side of the AT line: serves the vendor values of
// PhoneLine::QueryType (the rows of the query table marked as vendor) with the
// card's own commands, and answers the capability questions that the line and
// its services ask.

#include "PhoneLine.h"

#include <string>
#include <vector>

class PhoneLineAt;

class PhoneVendorAt {
public:
    explicit PhoneVendorAt(PhoneLineAt* line);
    virtual ~PhoneVendorAt();

    virtual void vendorDetected(const std::string& manufacturer);
    virtual void startupHook();
    // True when the hook sent its own command; the answer follows on queryResult.
    virtual bool query(PhoneLine::QueryType type);
    // True when the hook took the setting; the answer follows on modifyResult.
    virtual bool modify(PhoneLine::QueryType type, const std::string& value);
    virtual bool listsAllSmsStorages() { return false; }
    virtual bool hangsUpDialingWithAth() { return false; }
    virtual bool defersPhonebookLoading() { return false; }
    virtual bool reservedFlag() { return false; }
    virtual bool usesSingleSmsStorage() { return false; }
    virtual bool usesMissedRingTimer() { return true; }
    virtual bool ownsRegistrationSetup() { return false; }
    virtual bool supportsCellBroadcast() { return true; }
    virtual std::string smsListCommand() { return "AT^DMGL=4"; }
    virtual bool activatesOnAnswer(int /*callType*/) { return true; }
    virtual void restartStartup();
    virtual void extraHook1() {}
    virtual void extraHook2() {}
    // 2 for "fax", else 0.
    virtual int callTypeFor(const std::string& ringType);
    virtual bool reportsIndicator(int /*indicator*/) { return false; }
    virtual bool writesPhonebookWithoutIndex() { return false; }
    virtual std::vector<std::string> adjustList(const std::vector<std::string>& list) { return list; }
    virtual bool emptyPinAnswerIsReady() { return false; }

    bool isActive() const { return active_; }
    void setActive(bool active);

protected:
    // Settings answered "OK"/"ERROR" through the line's setting reply.
    void sendSetting(PhoneLine::QueryType type, const std::string& command);
    void sendSecondarySetting(PhoneLine::QueryType type, const std::string& command);

    PhoneLineAt* line_;

private:
    bool active_ = true;
};
