/*
 * The AT back end of a phone line. It takes its ports from a channel set, registers the card's
 * unsolicited reports, and serves queries and settings from the query table after the vendor hook
 * has had the first say. It runs the start-up commands as phases and reports LineReady "yes" when
 * the last phase ends, and it tracks the ringing call with missed-ring, announce and answer-poll
 * timers. Engine and timer callbacks go through guard or guardWith, and the destructor closes
 * gate_ to cut them off. State is split over stateMutex_, ringMutex_, answerMutex_ and the service
 * mutexes.
 */
#include "PhoneLineAt.h"

#include "AtCommands.h"
#include "AtResultReader.h"
#include "AtText.h"
#include "Clock.h"
#include "OSFactory.h"
#include "PhoneAtText.h"
#include "PhoneBook3GAt.h"
#include "PhoneBookAt.h"
#include "PhoneCallAt.h"
#include "PhoneQueryTable.h"
#include "PhoneVendorAt.h"
#include "RetryAtChat.h"
#include "SMSRequestAt.h"
#include "XTimer.h"

#include <algorithm>
#include <functional>
#include <optional>

using phone::AtChannel;
using phone::ModifyAnswer;
using phone::ModifyForm;
using phone::QueryAnswer;
using phone::QueryTypeInfo;

namespace phone::detail {
namespace {
// Each thread keeps its own list of entered gates, so no lock is needed.
thread_local std::vector<const void*> t_gates;
}
// Returns true when this thread has already entered gate; otherwise it records the gate and
// returns false.
bool enterGate(const void* gate)
{
    if (std::find(t_gates.begin(), t_gates.end(), gate) != t_gates.end()) return true;
    t_gates.push_back(gate);
    return false;
}
// Removes the record of gate from this thread's list, if present.
void leaveGate(const void* gate)
{
    auto it = std::find(t_gates.begin(), t_gates.end(), gate);
    if (it != t_gates.end()) t_gates.erase(it);
}
}  // namespace phone::detail

namespace {

// Every command fails at once, as a time-out would.
class NullAtPort final : public PhoneAtPort {
public:
    // Reports a time-out at once, on the caller's thread, before queueCommand returns. userData
    // stays attached, so reply handlers that read QueryUserData still find their type.
    void queueCommand(const std::string&, ReplyHandler handler, AtResult::UserData* userData, int) override
    {
        AtResult result;
        result.setUserData(userData);
        result.setResultCode(AtResult::ResultTimeout);
        if (handler) handler(false, result);
    }
    // No command is sent and no report ever arrives; the call-progress connection is empty.
    void queueSimpleCommand(const std::string&) override {}
    void registerNotification(const std::string&, LineHandler, bool) override {}
    boost::signals2::connection connectCallProgress(LineHandler) override { return {}; }
    void setMarkerChars(char, char, char, char) override {}
};

// The process's operating-system services, except that the timers call back
// through a wrapper (the line's gate).
class WrappedTimerFactory final : public OSFactory {
public:
    using Wrap = std::function<OSTimerCallback(OSTimerCallback)>;
    explicit WrappedTimerFactory(Wrap wrap) : wrap_(std::move(wrap)) {}

    // Each timer callback passes through wrap_, which the line sets to guardWith on its gate, so
    // retry delay timers do nothing once the line closes.
    OSTimer* createTimer(OSTimerCallback callback, void* userData, bool repeat) override
    {
        return base().createTimer(wrap_(std::move(callback)), userData, repeat);
    }
    OSMessageQueue* createMessageQueue(int unused, int initialSize) override
    {
        return base().createMessageQueue(unused, initialSize);
    }
    OSEventFlag* createEventFlag() override { return base().createEventFlag(); }
    OSThread* createThread(OSThreadFunction function, void* parameter, int unused, std::size_t stackSize) override
    {
        return base().createThread(std::move(function), parameter, unused, stackSize);
    }
    OSThread* wrapThread(OSThreadId threadId) override { return base().wrapThread(threadId); }
    OSMutex* createMutex() override { return base().createMutex(); }
    OSSemaphore* createSemaphore(int unused, int initialCount, int maximumCount, const char* name) override
    {
        return base().createSemaphore(unused, initialCount, maximumCount, name);
    }
    OSSocket* createSocket() override { return base().createSocket(); }
    OSThreadId currentThreadId() override { return base().currentThreadId(); }
    void sleep(unsigned milliseconds) override { base().sleep(milliseconds); }
    bool waitForThread(const OSThreadHandle& thread, unsigned milliseconds) override
    {
        return base().waitForThread(thread, milliseconds);
    }

private:
    // Apart from timers, every service goes straight to the process's default factory.
    static OSFactory& base() { return *OSFactory::defaultFactory(); }
    Wrap wrap_;
};

// rfind at position 0 matches only at the start of the text.
bool beginsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The unsolicited prefixes of the line, in registration order, with their flag.
struct ReportPrefix {
    const char* prefix;
    bool flag;
};
// Only "+CREG:", "+CGREG:" and "+CSQ:" are registered with the flag set. The quote in "+CCWA: \""
// limits that entry to lines in which a quoted number follows the prefix.
const ReportPrefix kReportPrefixes[] = {
    {"RING", false},     {"+CRING:", false}, {"+CLIP:", false},   {"+CCWA: \"", false}, {"+CREG:", true},
    {"+CGREG:", true},   {"+CSQ:", true},    {"+CSSI:", false},   {"+CSSU:", false},    {"+CUSD:", false},
    {"+CIEV:", false},   {"+CCCM:", false},  {"+CCWV:", false},   {"^DEEI:", false},    {"^MODE:", false},
    {"^DACTI:", false},  {"^DPBNI:", false}, {"^DSMNI:", false},  {"^DCINFO:", false},  {"+HSIND:", false},
    {"^DUSIMU:", false}, {"+CGEV:", false},  {"^RKPBIND", false},
};

// New-message (AT+CNMI) and cell-environment (AT+CCED=1,8) reports.
const char* const kLaterReportPrefixes[] = {"+CMTI:", "+CDSI:", "+CBMI:", "+CCED:"};

}  // namespace

// Used when the channel set offers neither a primary nor a secondary port.
std::shared_ptr<PhoneAtPort> makeNullAtPort() { return std::make_shared<NullAtPort>(); }

// A name that starts with "/" is passed on as an empty name; the default modem channel set is
// opened.
PhoneLineAt::PhoneLineAt(PhoneLine* line, const std::string& name)
    : PhoneLineBase(line, (!name.empty() && name[0] == '/') ? std::string() : name)
{
    construct(openModemChannelSet());
}

// Lets the caller supply the channels and timings, for example a test with its own clock.
PhoneLineAt::PhoneLineAt(PhoneLine* line, const std::string& name, std::unique_ptr<PhoneChannelSet> channels,
                         const PhoneLineTimings& timings)
    : PhoneLineBase(line, (!name.empty() && name[0] == '/') ? std::string() : name), timings_(timings)
{
    construct(std::move(channels));
}

void PhoneLineAt::construct(std::unique_ptr<PhoneChannelSet> channels)
{
    channels_ = std::move(channels);
    if (channels_) {
        primary_ = channels_->port("primary");
        secondary_ = channels_->port("secondary");
    }
    // A missing primary takes the secondary port; with neither, a port whose commands all fail is
    // used. Later code can therefore use primary_ and secondary_ without null checks.
    if (!primary_) primary_ = secondary_ ? secondary_ : makeNullAtPort();
    if (!secondary_) secondary_ = primary_;
    // Marker characters are set only when the secondary is a separate port, so the primary
    // engine's markers are left alone.
    if (secondary_ != primary_) secondary_->setMarkerChars('t', 'f', 'n', '?');
    // The lambda copies gate_, so wrapped retry timers keep the gate alive even after the line is
    // gone.
    retryTimers_ = std::make_unique<WrappedTimerFactory>(
        [gate = gate_](OSTimerCallback callback) -> OSTimerCallback { return guardWith(gate, std::move(callback)); });

    // Kept in callProgress_ so the destructor can disconnect it.
    callProgress_ = primary_->connectCallProgress(guard([this](const std::string& l) { onCallProgress(l); }));
    registerReports();

    // The datasetup and aux ports get no fallback and may stay null.
    if (channels_) {
        datasetup_ = channels_->port("datasetup");
        aux_ = channels_->port("aux");
    }

    // An injected clock drives all three timers; otherwise the process clock does.
    tessaly::Clock& clock = timings_.clock ? *timings_.clock : tessaly::Clock::instance();
    missedRingTimer_ = std::make_unique<CXTimer>(guard([this](void*) { missedRing(); }), this, false, clock);
    announceTimer_ = std::make_unique<CXTimer>(guard([this](void*) { onAnnounce(); }), this, false, clock);
    answerTimer_ = std::make_unique<CXTimer>(guard([this](void*) { pollAnswer(); }), this, false, clock);

    // The default vendor always exists, so setVendor(nullptr) has something to fall back to.
    defaultVendor_ = std::make_unique<PhoneVendorAt>(this);
    vendor_ = defaultVendor_.get();

    // The manufacturer text would pick a vendor hook; this line knows only its own.
    primary_->queueCommand("AT+CGMI", guard([](bool, AtResult&) {}), nullptr, timings_.commandMs);

    // The message back end is made eagerly, so that later users of sms_ find it.
    createSMSRequest();

    std::lock_guard<std::mutex> lock(stateMutex_);
    announceSuppressed_ = true;
}

// The teardown order matters. First the gate closes, then retries, timers and ports are let go,
// with ports before channels_, and waiters and the ringing call are dropped last.
PhoneLineAt::~PhoneLineAt()
{
    // No engine or timer callback runs into the line from here on.
    {
        // Taking the gate's mutex exclusively waits for any current holder; once open is false,
        // guarded callbacks are skipped.
        std::unique_lock<std::shared_mutex> lock(gate_->mutex);
        gate_->open = false;
    }
    // Retries are swapped out under stateMutex_ and destroyed outside it, the same way startRetry
    // releases finished ones.
    std::vector<std::unique_ptr<RetryAtChat>> retries;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        retries.swap(retries_);
    }
    retries.clear();  // nothing is sent or reported after each one's destructor
    if (missedRingTimer_) missedRingTimer_->Stop(true);
    if (announceTimer_) announceTimer_->Stop(true);
    if (answerTimer_) answerTimer_->Stop(true);
    callProgress_.disconnect();
    sms_.reset();
    // Ports go before channels_, whose destructor clears the engines behind them.
    primary_.reset();
    secondary_.reset();
    datasetup_.reset();
    aux_.reset();
    channels_.reset();
    missedRingTimer_.reset();
    announceTimer_.reset();
    answerTimer_.reset();
    {
        // Waiters are swapped out under answerMutex_ and released after the lock ends at the
        // closing brace.
        std::vector<PhoneCall> waiters;
        {
            std::lock_guard<std::mutex> lock(answerMutex_);
            waiters.swap(answerWaiters_);
        }
    }
    // vendor_ is cleared before the default vendor it may point to is destroyed.
    vendor_ = nullptr;
    defaultVendor_.reset();
    std::lock_guard<std::mutex> lock(ringMutex_);
    ringing_ = PhoneCall();
}

// ---------------------------------------------------------------- emissions

void PhoneLineAt::emitQuery(PhoneLine::QueryType type, const std::string& text)
{
    // Without an owning PhoneLine, results are dropped.
    if (line) line->emitQueryResult(type, text);
}

void PhoneLineAt::emitModify(PhoneLine::QueryType type, const std::string& text)
{
    if (line) line->emitModifyResult(type, text);
}

// A refused setting is answered "ERROR" and sends nothing.
void PhoneLineAt::refuse(PhoneLine::QueryType type) { emitModify(type, "ERROR"); }

// ---------------------------------------------------------------- helpers

int PhoneLineAt::timeoutFor(int tableMs) const
{
    // Table time-outs are matched by value: a row with 240000 ms gets timings_.operatorSearchMs,
    // and anything besides the two operator constants gets commandMs.
    if (tableMs == phone::kOperatorSearchTimeoutMs) return timings_.operatorSearchMs;
    if (tableMs == phone::kOperatorSelectTimeoutMs) return timings_.operatorSelectMs;
    return timings_.commandMs;
}

std::shared_ptr<PhoneAtPort> PhoneLineAt::portFor(int channel) const
{
    // None and Primary both map to the primary port.
    return static_cast<AtChannel>(channel) == AtChannel::Secondary ? secondary_ : primary_;
}

std::vector<std::string> PhoneLineAt::indicatorNamesKnown() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return indicatorNames_;
}

bool PhoneLineAt::isPoweringOff() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return poweringOff_;
}

// A null argument restores the default vendor.
void PhoneLineAt::setVendor(PhoneVendorAt* vendor) { vendor_ = vendor ? vendor : defaultVendor_.get(); }

PhoneCallPrivate* PhoneLineAt::newCallObject(int callType) { return new PhoneCallAt(this, callType); }

// Null until a phonebook has been made; read under serviceMutex_.
PhoneBookAt* PhoneLineAt::madePhoneBook()
{
    std::lock_guard<std::mutex> lock(serviceMutex_);
    return phoneBook_.get();
}

// Does nothing when no phonebook exists yet.
void PhoneLineAt::selectPhonebookStorage(const std::string& storage)
{
    if (PhoneBookAt* book = madePhoneBook()) book->selectStorage(storage);
}

void PhoneLineAt::sendCharacterSetSetting(const std::shared_ptr<PhoneAtPort>& port, PhoneLine::QueryType type,
                                          const std::string& command, const std::string& set, int timeoutMs)
{
    // A phonebook made later asks the card itself, behind this setting.
    PhoneBookAt* book = port == secondary_ ? madePhoneBook() : nullptr;
    // Only a setting sent on the secondary port involves the phonebook.
    if (book) book->characterSetRequested();
    port->queueCommand(command, guard([this, port, type, book, set](bool ok, AtResult& result) {
                           const int code = result.resultCode();
                           // Only a time-out or an over-long answer leaves the outcome open; any
                           // other failure is reported as it is.
                           if (!ok && (code == AtResult::ResultTimeout || code == AtResult::ResultAnswerTooLong)) {
                               // The answer was lost, perhaps not the setting: the set
                               // the card reports afterwards tells both.
                               checkCharacterSet(port, type, set, book);
                               return;
                           }
                           // The phonebook first: a client that hears "OK" may write at once.
                           if (book) book->characterSetAnswered(set, ok);
                           settingReply(ok, result);
                       }),
                       new QueryUserData(type), timeoutMs);
}

// Asks the card which set is active and answers "OK" only if it matches set, ignoring case, so
// "UCS2" against a reported "ucs2" succeeds. A failed reply or a missing "+CSCS:" line gives
// "ERROR". The error code is not included here, even for OkOrWhy rows.
void PhoneLineAt::checkCharacterSet(const std::shared_ptr<PhoneAtPort>& port, PhoneLine::QueryType type,
                                    const std::string& set, PhoneBookAt* book)
{
    port->queueCommand("AT+CSCS?", guard([this, type, book, set](bool ok, AtResult& result) {
                           std::optional<std::string> reported;
                           AtResultReader reader(result);
                           if (ok && reader.findNext("+CSCS:")) reported = reader.readQuoted();
                           if (book) book->characterSetChecked(reported);
                           // A setting that took effect is done, whatever became of its answer.
                           const bool taken = reported && attext::equalsNoCase(*reported, set);
                           emitModify(type, taken ? "OK" : "ERROR");
                       }),
                       nullptr, timings_.commandMs);
}

// A negative count is clamped to 0.
void PhoneLineAt::setSmsUnreadCount(int count)
{
    createSMSRequest();
    sms_->setUnreadCount(count < 0 ? 0u : static_cast<unsigned>(count));
}

void PhoneLineAt::requestFirstMessageCount()
{
    createSMSRequest();
    sms_->internalCheck(true);
}

// Made once under smsMutex_; every later call returns the same object.
SMSRequestPrivate* PhoneLineAt::createSMSRequest()
{
    std::lock_guard<std::mutex> lock(smsMutex_);
    if (!sms_) sms_ = std::make_unique<SMSRequestAt>(this);
    return sms_.get();
}

// The id is the lowest free one from 1 to 32, or 33 when all are taken.
PhoneCallPrivate* PhoneLineAt::createCall(int callType)
{
    PhoneCallPrivate* call = newCallObject(callType);
    call->setCallId(allocateCallId());
    return call;
}

// ---------------------------------------------------------------- query

void PhoneLineAt::query(PhoneLine::QueryType type)
{
    // If the vendor hook takes the type, its own answer follows; the table is not consulted.
    if (vendor_ && vendor_->query(type)) return;
    const QueryTypeInfo* row = phone::queryTypeInfo(type);
    // Unknown types and vendor rows that the hook turned down are answered "".
    if (!row || row->vendorQuery) {
        emitQuery(type, "");
        return;
    }
    switch (row->answer) {
    case QueryAnswer::NoQuery: emitQuery(type, ""); return;
    case QueryAnswer::Immediate: emitQuery(type, row->immediateText ? row->immediateText : ""); return;
    // Answers "yes" only while no start-up phase bit is pending.
    case QueryAnswer::LineReady: emitQuery(type, pendingPhases() == 0 ? "yes" : "no"); return;
    case QueryAnswer::CellBroadcastChannels:
        // Without cell broadcast, the answer is two empty quoted fields and nothing is sent.
        if (!vendor_ || !vendor_->supportsCellBroadcast()) {
            emitQuery(type, "\"\",\"\"");
            return;
        }
        break;
    case QueryAnswer::PhonebookFieldLengths:
    // "SM" is selected first, but only when a phonebook exists.
    case QueryAnswer::PhonebookRange: selectPhonebookStorage("SM"); break;
    default: break;
    }
    sendQuery(*row);
}

void PhoneLineAt::sendQuery(const QueryTypeInfo& row)
{
    const PhoneLine::QueryType type = row.type;
    // For the lock and call-forwarding ranges, the type travels with the command as QueryUserData,
    // and the reply reports that type.
    const bool tagged = (type >= PhoneLine::LockCS && type <= PhoneLine::LockFD) ||
                        (type >= PhoneLine::LockPF && type <= PhoneLine::LockPC) ||
                        (type >= PhoneLine::ForwardUnconditional && type <= PhoneLine::ForwardAllConditional);
    const QueryTypeInfo* rowPtr = &row;
    // One query of a type waits at a time: a report flood asking again and again
    // (each "+CREG:" asks for the operator) must not grow the queue; the one answer
    // reaches every slot.
    portFor(static_cast<int>(row.queryChannel))
        ->queueQuery(row.queryCommand, "query:" + std::to_string(static_cast<int>(type)),
                     guard([this, rowPtr](bool ok, AtResult& result) {
                         PhoneLine::QueryType reported = rowPtr->type;
                         if (auto* data = dynamic_cast<QueryUserData*>(result.userData()))
                             reported = static_cast<PhoneLine::QueryType>(data->type);
                         const std::string text = phone::queryAnswerText(*rowPtr, result);
                         // A character set reported over the secondary port is passed on to the
                         // phonebook.
                         if (rowPtr->type == PhoneLine::CharacterSet && ok && !text.empty() &&
                             portFor(static_cast<int>(rowPtr->queryChannel)) == secondary_) {
                             if (PhoneBookAt* book = madePhoneBook()) book->characterSetReported(text);
                         }
                         emitQuery(reported, text);
                         // "READY", or an empty answer when the vendor treats that as ready, fires
                         // the start-up trigger.
                         if (rowPtr->answer == QueryAnswer::PinStatus) {
                             if (text == "READY" || (text.empty() && vendor_ && vendor_->emptyPinAnswerIsReady()))
                                 startupTrigger();
                         }
                     }),
                     tagged ? new QueryUserData(type) : nullptr, timeoutFor(row.queryTimeoutMs));
}

// ---------------------------------------------------------------- modify

void PhoneLineAt::modify(PhoneLine::QueryType type, const std::string& value)
{
    // Only types from CharacterSet to EnterPin2 are served from the table; every other type is
    // refused.
    if (vendor_ && vendor_->modify(type, value)) return;
    const QueryTypeInfo* row = phone::queryTypeInfo(type);
    if (!row || row->vendorModify || type < PhoneLine::CharacterSet || type > PhoneLine::EnterPin2) {
        refuse(type);
        return;
    }
    const std::string command = row->modifyCommand ? row->modifyCommand : "";
    const auto port = portFor(static_cast<int>(row->modifyChannel));
    const int timeout = timeoutFor(row->modifyTimeoutMs);

    switch (row->modifyForm) {
    case ModifyForm::NoSetting: refuse(type); return;
    case ModifyForm::Immediate: emitModify(type, row->immediateText ? row->immediateText : ""); return;
    case ModifyForm::Raw:
        // Values that isSafeRawAtValue rejects are refused without sending anything.
        if (!phone::isSafeRawAtValue(value)) {
            refuse(type);
            return;
        }
        sendSetting(port, type, command + value, timeout);
        return;
    case ModifyForm::Quoted:
        // Cell-broadcast settings are answered "OK" without sending when the vendor lacks support.
        if (row->needsCellBroadcast && (!vendor_ || !vendor_->supportsCellBroadcast())) {
            emitModify(type, "OK");
            return;
        }
        if (!phone::isSafeQuotedAtValue(value)) {
            refuse(type);
            return;
        }
        // The character set takes its own path so that the phonebook is kept in step.
        if (type == PhoneLine::CharacterSet)
            sendCharacterSetSetting(port, type, command + "\"" + quoteAtText(value) + "\"", value, timeout);
        else
            sendSetting(port, type, command + "\"" + quoteAtText(value) + "\"", timeout);
        return;
    case ModifyForm::Fixed: sendSetting(port, type, command, timeout); return;
    case ModifyForm::PhoneFunctionality:
        if (!phone::isSafeRawAtValue(value)) {
            refuse(type);
            return;
        }
        sendSetting(port, type, command + value, timeout);
        // Value "1" sends the command and then queries PIN status, whose "READY" reply starts
        // start-up; value "0" only sends.
        if (phone::parseIntOr(value, 0) != 0) query(PhoneLine::PinStatus);
        return;
    case ModifyForm::EnterPin:
    case ModifyForm::EnterPuk: {
        std::optional<std::string> text;
        if (row->modifyForm == ModifyForm::EnterPin) {
            text = attext::enterPinCommand(value);
        } else {
            // "puk,newpin"; a value without a comma stands for both.
            const std::size_t comma = value.find(',');
            // "12345678,0000" gives PUK "12345678" and PIN "0000", while "1234" uses "1234" for
            // both.
            const std::string puk = comma == std::string::npos ? value : value.substr(0, comma);
            const std::string pin = comma == std::string::npos ? value : value.substr(comma + 1);
            text = attext::enterPukCommand(puk, pin);
        }
        // A null result from the command builder means the value is refused.
        if (!text) {
            refuse(type);
            return;
        }
        // The reply goes to pinReply, so the answer carries the "+CPIN:" text.
        port->queueCommand(*text, guard([this](bool ok, AtResult& result) { pinReply(ok, result); }),
                           new QueryUserData(type), timeout);
        return;
    }
    case ModifyForm::VoiceMailNumber: {
        const auto text = attext::voiceMailNumberCommand(value);
        if (!text) {
            refuse(type);
            return;
        }
        sendSetting(port, type, *text, timeout);
        return;
    }
    // Nothing is answered for this form.
    case ModifyForm::SmsUnreadCount: setSmsUnreadCount(phone::parseIntOr(value, 0)); return;
    }
    // Reached only when modifyForm holds a value outside the enum.
    refuse(type);
}

// The QueryUserData carries the type to settingReply, which emits nothing without it.
void PhoneLineAt::sendSetting(const std::shared_ptr<PhoneAtPort>& port, PhoneLine::QueryType type,
                              const std::string& command, int timeoutMs)
{
    port->queueCommand(command, guard([this](bool ok, AtResult& result) { settingReply(ok, result); }),
                       new QueryUserData(type), timeoutMs);
}

void PhoneLineAt::sendPrimarySetting(PhoneLine::QueryType type, const std::string& command)
{
    sendSetting(primary_, type, command, timings_.commandMs);
}

void PhoneLineAt::sendSecondarySetting(PhoneLine::QueryType type, const std::string& command)
{
    // Operator selection gets the longer operatorSelectMs.
    sendSetting(secondary_, type, command,
                type == PhoneLine::CurrentOperator ? timings_.operatorSelectMs : timings_.commandMs);
}

void PhoneLineAt::settingReply(bool ok, AtResult& result)
{
    auto* data = dynamic_cast<QueryUserData*>(result.userData());
    // A reply without QueryUserData emits no answer.
    if (!data) return;
    const auto type = static_cast<PhoneLine::QueryType>(data->type);
    const phone::QueryTypeInfo* row = phone::queryTypeInfo(type);
    if (ok)
        emitModify(type, "OK");
    else if (row && row->modifyAnswer == ModifyAnswer::OkOrWhy)
        emitModify(type, phone::settingErrorAnswer(result));
    else
        emitModify(type, "ERROR");
    // Only a radio-off can continue into power-off. The flag is cleared even when the radio-off
    // failed, so a failed power-off is not retried by the next radio-off.
    if (type != PhoneLine::RadioOff) return;
    bool powerOff = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // The power-off runs once per request: a later radio-off is only a radio-off.
        powerOff = poweringOff_;
        poweringOff_ = false;
    }
    if (!ok || !powerOff) return;
    // AT+CPWROFF is sent only after a successful radio-off that powerOff() requested.
    primary_->queueCommand("AT+CPWROFF", guard([this](bool done, AtResult&) {
                               if (!done) return;
                               std::lock_guard<std::mutex> lock(stateMutex_);
                               // With startupGate_ false, the next startupTrigger only sets the
                               // gate again, and the trigger after it runs the start-up list.
                               startupGate_ = false;
                           }),
                           nullptr, timings_.commandMs);
}

void PhoneLineAt::pinReply(bool ok, AtResult& result)
{
    auto* data = dynamic_cast<QueryUserData*>(result.userData());
    // Without user data, the reply is taken as EnterPin.
    const auto type = static_cast<PhoneLine::QueryType>(data ? data->type : PhoneLine::EnterPin);
    const std::string text = phone::textAfterPrefix(result, "+CPIN:");
    emitModify(type, (ok ? "OK," : "ERROR,") + text);
    // Only a successful EnterPin fires the start-up trigger; EnterPuk does not.
    if (ok && type == PhoneLine::EnterPin) startupTrigger();
}

// The flag is set before the radio-off is sent, so that command's settingReply sees it.
void PhoneLineAt::powerOff()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        poweringOff_ = true;
    }
    modify(PhoneLine::RadioOff, "");
}

// Does nothing without a channel set. It reports LineReady "yes" on the query signal and asks
// AT+CGMI again, discarding the answer.
void PhoneLineAt::redetectVendor()
{
    if (!channels_) return;
    emitQuery(PhoneLine::LineReady, "yes");
    primary_->queueCommand("AT+CGMI", guard([](bool, AtResult&) {}), nullptr, timings_.commandMs);
}

// ---------------------------------------------------------------- start-up

void PhoneLineAt::phaseStarted(unsigned bits)
{
    // Bits are ORed in, so starting a phase that is already pending changes nothing.
    std::lock_guard<std::mutex> lock(stateMutex_);
    phaseMask_ |= bits;
}

// A bit that is not pending is ignored, so a repeated report emits nothing. With mask 2|4,
// phaseDone(2) leaves 4; phaseDone(4) then emits LineReady "yes" on the modify signal.
void PhoneLineAt::phaseDone(unsigned bit)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!(phaseMask_ & bit)) return;
        phaseMask_ &= ~bit;
        if (phaseMask_ != 0) return;
    }
    emitModify(PhoneLine::LineReady, "yes");
}

bool PhoneLineAt::isPhasePending(unsigned bit) const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return (phaseMask_ & bit) != 0;
}

unsigned PhoneLineAt::pendingPhases() const
{
    std::lock_guard<std::mutex> lock(stateMutex_);
    return phaseMask_;
}

// When startupGate_ is false, this call only sets it; only a trigger with the gate already set
// runs the start-up list.
void PhoneLineAt::startupTrigger()
{
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        if (!startupGate_) {
            startupGate_ = true;
            return;
        }
    }
    runStartupList();
}

void PhoneLineAt::startRetry(const std::string& command, int tries, PhoneAtPort::ReplyHandler done)
{
    // A retry holds its lock while it reports and while it sends. Everything
    // that reaches it (its replies, its delay timer, its making) comes in
    // through the line's gate, so the gate is always taken before a retry's
    // lock and never by a thread that holds one.
    std::weak_ptr<PhoneAtPort> weakPort = primary_;
    // The weak pointer means a retry never keeps the primary port alive; each reply is wrapped
    // with guardWith on the gate.
    auto queue = [weakPort, gate = gate_](const std::string& text, std::function<void(bool, AtResult&)> reply,
                                          int timeoutMs) {
        if (auto port = weakPort.lock())
            port->queueCommand(text, guardWith(gate, std::move(reply)), nullptr, timeoutMs);
    };
    // Sends at once, so it is made outside the line's lock (an answer may come back
    // on this thread).
    std::unique_ptr<RetryAtChat> retry;
    // guard runs this only while the gate is open; otherwise retry stays null.
    guard([&] {
        retry = std::make_unique<RetryAtChat>(queue, command, tries, timings_.retryDelayMs, timings_.commandMs,
                                              std::move(done), retryTimers_.get());
    })();
    if (!retry) return;  // the line is going
    // Finished retries are let go of after the lock is released.
    std::vector<std::unique_ptr<RetryAtChat>> finished;
    std::lock_guard<std::mutex> lock(stateMutex_);
    // Finished retries are pruned each time a new one starts.
    for (auto it = retries_.begin(); it != retries_.end();) {
        if ((*it)->finished()) {
            finished.push_back(std::move(*it));
            it = retries_.erase(it);
        } else {
            ++it;
        }
    }
    retries_.push_back(std::move(retry));
}

void PhoneLineAt::startPhase(unsigned bit, const std::string& command)
{
    startRetry(command, timings_.startupTries, guard([this, bit](bool ok, AtResult&) {
                   // A successful message-format phase continues in messageSetup, which clears bit
                   // 16 later. A failed one, and every other phase whatever its result, clears its
                   // bit at once.
                   if (bit == 16 && ok)
                       messageSetup();
                   else
                       phaseDone(bit);
               }));
}

void PhoneLineAt::runStartupList()
{
    const bool ownsRegistration = vendor_ && vendor_->ownsRegistrationSetup();
    // All phases of this run are pending before the first one is sent, so an
    // early answer cannot report the line ready while later phases still wait.
    phaseStarted(2 | 4 | 16 | (ownsRegistration ? 0u : 8u));

    // Registration setup, and with it phase 8, happens only when the vendor does not own it.
    if (!ownsRegistration) primary_->queueSimpleCommand("AT+CREG=1");
    if (vendor_) vendor_->startupHook();
    startPhase(2, "AT+CLIP=1");
    startPhase(4, "AT+CCWA=1");
    primary_->queueSimpleCommand("AT+CCED=1,8");
    if (!ownsRegistration) startPhase(8, "AT+COPS=3,0");
    startPhase(16, "AT+CMGF=0");
    primary_->queueSimpleCommand("AT+CSSN=1");
    primary_->queueSimpleCommand("AT+CUSD=1");
    primary_->queueSimpleCommand("AT+CAOC=2");
    primary_->queueSimpleCommand("AT+CCWE=1");
    // The indicator names are listed by the test form of the command.
    primary_->queueCommand("AT+CIND=?", guard([this](bool ok, AtResult& result) {
                               if (!ok) return;
                               // Indicator events are switched on only after the test form has
                               // answered; the names are stored for decoding "+CIEV:". A failure
                               // keeps the earlier names.
                               primary_->queueSimpleCommand("AT+CMER=1,0,0,1,0");
                               std::vector<std::string> names = phone::indicatorNames(result);
                               std::lock_guard<std::mutex> lock(stateMutex_);
                               indicatorNames_ = std::move(names);
                           }),
                           nullptr, timings_.commandMs);
}

void PhoneLineAt::messageSetup()
{
    primary_->queueCommand("AT+CNMI=?", guard([this](bool, AtResult& result) {
                               // The test reply's success is ignored: a failed one yields
                               // "AT+CNMI=0,0,0,0,0". No one waits on this retry.
                               startRetry(phone::newMessageIndicationCommand(result), timings_.indicationTries, {});
                               // Phase 16 ends after the AT+CSCB reply, whatever its result, or at
                               // once without cell broadcast.
                               if (vendor_ && vendor_->supportsCellBroadcast()) {
                                   primary_->queueCommand("AT+CSCB=0,\"50\"",
                                                          guard([this](bool, AtResult&) { phaseDone(16); }), nullptr,
                                                          timings_.commandMs);
                               } else {
                                   phaseDone(16);
                               }
                           }),
                           nullptr, timings_.commandMs);
    // The first message count is requested alongside, not after these replies.
    requestFirstMessageCount();
}

// ---------------------------------------------------------------- reports

void PhoneLineAt::registerReports()
{
    // Each prefix is copied into its lambda, so onReport receives the prefix the line was
    // registered under.
    for (const ReportPrefix& p : kReportPrefixes) {
        const std::string prefix = p.prefix;
        primary_->registerNotification(prefix, guard([this, prefix](const std::string& l) { onReport(prefix, l); }),
                                       p.flag);
    }
    // Reports the start-up list switches on whose receivers come later (the message
    // back end) or never: they are reports from the start, never part of an answer.
    for (const char* prefix : kLaterReportPrefixes)
        primary_->registerNotification(prefix, PhoneAtPort::LineHandler(), false);
}

void PhoneLineAt::onReport(const std::string& prefix, const std::string& text)
{
    if (prefix == "RING") {
        incomingRing("", 0);
    } else if (prefix == "+CRING:") {
        // The vendor maps the lowercased ring type to a call type.
        incomingRing("", vendor_ ? vendor_->callTypeFor(phone::ringTypeText(text)) : 0);
    } else if (prefix == "+CLIP:") {
        // The number reaches only a call that is already ringing; a "+CLIP:" with no ringing call
        // is dropped.
        const std::string number = phone::callerNumber(text);
        std::lock_guard<std::mutex> lock(ringMutex_);
        if (!ringing_.isNull()) ringing_.data()->setNumber(number);
    } else if (prefix == "+CCWA: \"") {
        incomingRing(phone::callerNumber(text), 0);
    } else if (prefix == "+CIEV:") {
        // The vendor's answers for indicators 6 and 5 are passed as the signal and battery
        // switches of indicatorReport.
        const auto report = phone::indicatorReport(indicatorNamesKnown(), text, vendor_ && vendor_->reportsIndicator(6),
                                                   vendor_ && vendor_->reportsIndicator(5));
        if (report) report->onModify ? emitModify(report->type, report->text) : emitQuery(report->type, report->text);
    } else if (const auto report = phone::simpleReport(prefix, text)) {
        report->onModify ? emitModify(report->type, report->text) : emitQuery(report->type, report->text);
    }
}

void PhoneLineAt::onCallProgress(const std::string& text)
{
    // Any of these results ends every Active call as EndedRemotely, not one chosen call. Dialing
    // calls are untouched.
    if (beginsWith(text, "NO CARRIER") || beginsWith(text, "NO ANSWER") || beginsWith(text, "NO DIALTONE") ||
        beginsWith(text, "BUSY"))
        callEnded(PhoneCall());
}

// ---------------------------------------------------------------- ringing

PhoneCall PhoneLineAt::ringingCall() const
{
    // Returns a copy of the handle, taken under ringMutex_.
    std::lock_guard<std::mutex> lock(ringMutex_);
    return ringing_;
}

void PhoneLineAt::incomingRing(const std::string& number, int callType)
{
    const bool missedTimer = !vendor_ || vendor_->usesMissedRingTimer();
    std::lock_guard<std::mutex> lock(ringMutex_);
    // The first ring makes an Incoming call with a fresh id, lists it, and starts both timers.
    // Later rings, while the call is still Incoming, only restart the missed-ring timer, so the
    // call counts as missed once rings stop for missedRingMs.
    if (ringing_.isNull()) {
        PhoneCallPrivate* call = newCallObject(callType);
        call->setCallId(allocateCallId());
        call->setState(PhoneCall::Incoming);
        call->setNumber(number);
        ringing_ = PhoneCall(call, true);
        listCall(call);
        // Without the missed-ring timer, the call stays ringing until answerCompleted clears it.
        if (missedTimer) missedRingTimer_->Start(static_cast<unsigned>(timings_.missedRingMs));
        announceTimer_->Start(static_cast<unsigned>(timings_.announceMs));
    } else if (ringing_.state() == PhoneCall::Incoming && missedTimer) {
        missedRingTimer_->Start(static_cast<unsigned>(timings_.missedRingMs));
    }
}

// The call is taken out under ringMutex_, but it is unlisted and its Missed state applied only
// after the lock is released.
void PhoneLineAt::missedRing()
{
    PhoneCall call;
    {
        std::lock_guard<std::mutex> lock(ringMutex_);
        announceTimer_->Stop(false);
        missedRingTimer_->Stop(false);
        call = ringing_;
        ringing_ = PhoneCall();
    }
    if (call.isNull()) return;
    unlistCall(call.data());
    call.data()->setState(PhoneCall::Missed);
    call.data()->applyState();
}

void PhoneLineAt::onAnnounce()
{
    PhoneCall call;
    {
        std::lock_guard<std::mutex> lock(ringMutex_);
        // The lock order is ringMutex_ before stateMutex_; the signal is emitted outside both
        // locks.
        std::lock_guard<std::mutex> state(stateMutex_);
        if (ringing_.isNull() || announceSuppressed_) return;
        call = ringing_;
    }
    if (line) line->emitIncomingCall(call.data());
}

void PhoneLineAt::callEnded(PhoneCall call)
{
    // A null handle means every Active call ends.
    if (call.isNull()) {
        changeCallStates(PhoneCall::Active, PhoneCall::EndedRemotely);
        return;
    }
    call.data()->setState(PhoneCall::EndedRemotely);
    call.data()->applyState();
}

// A call is added only once. The poll counter restarts whenever a waiter is added, and a poll is
// sent at once.
void PhoneLineAt::awaitAnswer(const PhoneCall& call)
{
    {
        std::lock_guard<std::mutex> lock(answerMutex_);
        if (std::find(answerWaiters_.begin(), answerWaiters_.end(), call) == answerWaiters_.end())
            answerWaiters_.push_back(call);
        answerPolls_ = 0;
    }
    pollAnswer();
}

void PhoneLineAt::pollAnswer()
{
    {
        std::lock_guard<std::mutex> lock(answerMutex_);
        // Only one AT+CLCC is in flight at a time; answerPolls_ counts the polls toward the limit.
        if (answerPollQueued_ || answerWaiters_.empty()) return;
        answerPollQueued_ = true;
        ++answerPolls_;
    }
    // The reply is handled by answerPollReply, and answerTimer_ brings the next poll back here.
    primary_->queueCommand("AT+CLCC", guard([this](bool ok, AtResult& r) { answerPollReply(ok, r); }), nullptr,
                           timings_.commandMs);
}

void PhoneLineAt::answerPollReply(bool ok, AtResult& result)
{
    // An outgoing call (direction 0) in state 2 (dialling) or 3 (alerting) has
    // not been answered yet. A card without "+CLCC" cannot tell: the tones go.
    bool settingUp = false;
    if (ok) {
        AtResultReader reader(result);
        // "+CLCC: 1,0,2,0,0" reads as direction 0 and state 2, so it counts as setting up.
        for (const std::string& line : reader.linesWithPrefix("+CLCC:")) {
            std::size_t pos = 0;         // the text after the prefix
            readNumberField(line, pos);  // call id
            const unsigned dir = readNumberField(line, pos);
            const unsigned stat = readNumberField(line, pos);
            // Any outgoing call still setting up keeps every Active waiter waiting; waiters are
            // not matched to that call.
            if (dir == 0 && (stat == 2 || stat == 3)) settingUp = true;
        }
    }
    std::vector<PhoneCall> ready;
    bool again = false;
    {
        std::lock_guard<std::mutex> lock(answerMutex_);
        answerPollQueued_ = false;
        std::vector<PhoneCall> waiting;
        // With answerPollLimit 3, the third poll's reply finds answerPolls_ at 3 and releases the
        // waiters, so at most three polls are sent.
        for (PhoneCall& c : answerWaiters_) {
            // A call ended meanwhile has lost its tones; one put on hold keeps
            // them for the next tones sent while it is active.
            if (c.data()->state() == PhoneCall::Active && settingUp && answerPolls_ < timings_.answerPollLimit)
                waiting.push_back(c);
            else
                ready.push_back(c);
        }
        answerWaiters_.swap(waiting);
        again = !answerWaiters_.empty();
    }
    // Tones are released outside answerMutex_, and only for PhoneCallAt objects.
    for (PhoneCall& c : ready)
        if (auto* call = dynamic_cast<PhoneCallAt*>(c.data())) call->tonesMayGo();
    // The next poll follows answerPollMs later, through answerTimer_ and pollAnswer.
    if (again) answerTimer_->Start(static_cast<unsigned>(timings_.answerPollMs));
}

// A failed answer is handled as a missed call.
void PhoneLineAt::answerCompleted(bool ok)
{
    if (!ok) {
        missedRing();
        return;
    }
    // On success the ringing call is only forgotten; a missed-ring timer still running later finds
    // no ringing call and does nothing.
    std::lock_guard<std::mutex> lock(ringMutex_);
    ringing_ = PhoneCall();
}
