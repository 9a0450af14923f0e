/*
 * Vendor layer of the AT line. While active, it is registered as the line's vendor and handles the
 * query types whose table row is marked vendor. A query sends the row's command on the primary
 * port and reports the answer text through the line. A setting is checked, then sent either with a
 * response-text answer or through the line's primary, secondary or character-set setting path.
 * query and modify return false for types without a vendor command, leaving them to other code.
 */
#include "PhoneVendorAt.h"

#include "PhoneAtText.h"
#include "PhoneLineAt.h"
#include "PhoneQueryTable.h"

using phone::AtChannel;
using phone::ModifyAnswer;
using phone::QueryTypeInfo;

PhoneVendorAt::PhoneVendorAt(PhoneLineAt* line) : line_(line) {}

PhoneVendorAt::~PhoneVendorAt() = default;

// This base class switches itself off whatever vendor is detected.
void PhoneVendorAt::vendorDetected(const std::string&) { setActive(false); }

void PhoneVendorAt::startupHook() {}

void PhoneVendorAt::setActive(bool active)
{
    active_ = active;
    if (!line_) return;
    // Switching off clears the line's vendor only while it still points here, so another active
    // vendor stays registered.
    if (active)
        line_->setVendor(this);
    else if (line_->vendor() == this)
        line_->setVendor(nullptr);
}

int PhoneVendorAt::callTypeFor(const std::string& ringType) { return ringType == "fax" ? 2 : 0; }

void PhoneVendorAt::restartStartup()
{
    // If phase 32 is still pending, it is marked done and startup goes on with a PinStatus query;
    // otherwise the whole startup list runs again.
    if (line_->isPhasePending(32)) {
        line_->phaseDone(32);
        line_->query(PhoneLine::PinStatus);
    } else {
        line_->runStartupList();
    }
}

bool PhoneVendorAt::query(PhoneLine::QueryType type)
{
    const QueryTypeInfo* row = phone::queryTypeInfo(type);
    if (!row || !row->vendorQuery || !row->queryCommand) return false;
    PhoneLineAt* line = line_;
    // The query always goes on the primary port, whatever the row's query channel says. The answer
    // text is reported whether or not the command succeeded, and the handler is wrapped by
    // line->guard.
    line->primaryPort()->queueCommand(row->queryCommand, line->guard([line, row](bool, AtResult& result) {
        line->emitQuery(row->type, phone::queryAnswerText(*row, result));
    }),
                                      nullptr, line->timeoutFor(row->queryTimeoutMs));
    return true;
}

bool PhoneVendorAt::modify(PhoneLine::QueryType type, const std::string& value)
{
    const QueryTypeInfo* row = phone::queryTypeInfo(type);
    if (!row || !row->vendorModify || !row->modifyCommand) return false;
    PhoneLineAt* line = line_;
    // A value that fails the check is answered "ERROR" at once and never sent. It still counts as
    // handled.
    if (!phone::isSafeRawAtValue(value)) {
        line->emitModify(type, "ERROR");
        return true;
    }
    const std::string command = std::string(row->modifyCommand) + value;
    // These settings report the response text itself rather than an OK or error result.
    if (row->modifyAnswer == ModifyAnswer::ResponseText) {
        line->primaryPort()->queueCommand(command, line->guard([line, type](bool, AtResult& result) {
            line->emitModify(type, result.responseText());
        }),
                                          nullptr, line->timeoutFor(row->modifyTimeoutMs));
        return true;
    }
    if (type == PhoneLine::TeCharacterSet) {
        // The terminal character set of the primary channel; the SIM
        // phonebook's channel too when the card offers one AT port.
        std::string set = value;
        // Quotes are stripped only when both ends have one: "\"UCS2\"" gives UCS2. The command
        // itself keeps the value as given.
        if (set.size() >= 2 && set.front() == '"' && set.back() == '"') set = set.substr(1, set.size() - 2);
        line->sendCharacterSetSetting(line->primaryPort(), type, command, set, line->timings().commandMs);
        return true;
    }
    // All other settings go by the channel the row names.
    if (row->modifyChannel == AtChannel::Secondary)
        sendSecondarySetting(type, command);
    else
        sendSetting(type, command);
    return true;
}

void PhoneVendorAt::sendSetting(PhoneLine::QueryType type, const std::string& command)
{
    line_->sendPrimarySetting(type, command);
}

void PhoneVendorAt::sendSecondarySetting(PhoneLine::QueryType type, const std::string& command)
{
    line_->sendSecondarySetting(type, command);
}
