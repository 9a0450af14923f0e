#include "PhoneLineDummy.h"

PhoneLineDummy::PhoneLineDummy(PhoneLine* line, const std::string& name) : PhoneLineBase(line, name) {}

PhoneLineDummy::~PhoneLineDummy() = default;

PhoneCallPrivate* PhoneLineDummy::createCall(int callType)
{
    return new PhoneCallPrivate(this, callType);
}

void PhoneLineDummy::query(PhoneLine::QueryType type)
{
    if (!line)
        return;
    std::string answer;
    bool reportReady = false;
    switch (type) {
    case PhoneLine::SerialNumber: answer = "1234567890"; break;
    case PhoneLine::BatteryCharge: answer = "0,100"; break;
    case PhoneLine::SignalQuality: answer = "31,99"; break;
    case PhoneLine::NetworkRegistration: {
        std::lock_guard<std::mutex> lock(mutex_);
        answer = registration_;
        break;
    }
    case PhoneLine::CurrentOperator: answer = "0,2,\"SQEL\""; break;
    case PhoneLine::SubscriberId: answer = "9876543210"; break;
    case PhoneLine::SimPhonebookFieldLengths: answer = "32,32"; break;
    case PhoneLine::PhoneFunctionality: answer = "1"; break;
    case PhoneLine::PinStatus: {
        answer = "READY";
        std::lock_guard<std::mutex> lock(mutex_);
        reportReady = !readyReported_;
        readyReported_ = true;
        break;
    }
    case PhoneLine::LineReady: answer = "yes"; break;
    default: break;
    }
    line->emitQueryResult(type, answer);
    if (reportReady)
        line->emitModifyResult(PhoneLine::LineReady, "yes");
}

void PhoneLineDummy::modify(PhoneLine::QueryType type, const std::string&)
{
    if (line)
        line->emitModifyResult(type, "OK");
}
