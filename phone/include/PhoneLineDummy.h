#pragma once
// A line without a modem: fixed answers to queries, "OK" to every setting.

#include "PhoneLineBase.h"

#include <mutex>

class PhoneLineDummy : public PhoneLineBase {
public:
    PhoneLineDummy(PhoneLine* line, const std::string& name);
    ~PhoneLineDummy() override;

    PhoneCallPrivate* createCall(int callType) override;
    void query(PhoneLine::QueryType type) override;
    void modify(PhoneLine::QueryType type, const std::string& value) override;

private:
    std::mutex mutex_;
    std::string registration_ = "0";
    bool readyReported_ = false;
};
