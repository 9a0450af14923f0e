/*
 * Describes, for each PhoneLine query type, how the AT back end reads and sets it: the command
 * text, the channel, how the answer is parsed, the timeouts, and whether the vendor handles it.
 * Rows are built at compile time: a Q (read side) and an M (set side) are joined by row, and
 * macros stamp out the lock, password and call-forwarding families. A consteval check requires
 * strictly rising values. A compiler-built index maps each value to its row, so queryTypeInfo is
 * just a bounds check plus an array read.
 */
#include "PhoneQueryTable.h"

#include <algorithm>
#include <array>

namespace phone {
namespace {

using L = PhoneLine;
// These short names keep each table row on one line. N is the default channel of both halves, and
// T the default timeout.
constexpr AtChannel P = AtChannel::Primary;
constexpr AtChannel S = AtChannel::Secondary;
constexpr AtChannel N = AtChannel::None;
constexpr int T = kCommandTimeoutMs;

// Q is the read half of a row. Its defaults mean no command, no channel, the NoQuery answer kind,
// the default timeout, not vendor and not a state query, so Q{} reads as "no query".
struct Q {
    const char* cmd = nullptr;
    AtChannel ch = N;
    QueryAnswer answer = QueryAnswer::NoQuery;
    const char* prefix = nullptr;
    int timeout = T;
    bool vendor = false;
    bool state = false;
};
// M is the setting half. Its defaults mean no command, the NoSetting form, OkOrError answers and
// the default timeout.
struct M {
    const char* cmd = nullptr;
    AtChannel ch = N;
    ModifyForm form = ModifyForm::NoSetting;
    ModifyAnswer answer = ModifyAnswer::OkOrError;
    int timeout = T;
    bool vendor = false;
};

// row copies both halves into QueryTypeInfo by aggregate initialisation. The order of the values
// must therefore match QueryTypeInfo's member order; q.state comes last, after immediate (a fixed
// answer text) and cellBroadcast.
constexpr QueryTypeInfo row(L::QueryType type, const char* name, Q q, M m, const char* immediate = nullptr,
                            bool cellBroadcast = false)
{
    return QueryTypeInfo{type, name,   q.cmd,    q.ch,      q.answer, q.prefix,  q.timeout,     q.vendor, m.cmd,
                         m.ch, m.form, m.answer, m.timeout, m.vendor, immediate, cellBroadcast, q.state};
}

// Query forms.
constexpr Q resp(const char* c, AtChannel ch) { return Q{c, ch, QueryAnswer::ResponseText}; }
// The query forms differ only in the QueryAnswer kind and in whether a prefix is given. All of
// them keep the default timeout and are not vendor rows.
constexpr Q after(const char* c, AtChannel ch, const char* p) { return Q{c, ch, QueryAnswer::TextAfter, p}; }
constexpr Q quoted(const char* c, AtChannel ch, const char* p) { return Q{c, ch, QueryAnswer::QuotedAfter, p}; }
constexpr Q every(const char* c, AtChannel ch, const char* p) { return Q{c, ch, QueryAnswer::EveryLine, p}; }
// A vendor query always goes on the primary channel and keeps the whole response text, with no
// prefix.
constexpr Q vresp(const char* c) { return Q{c, P, QueryAnswer::ResponseText, nullptr, T, true}; }
constexpr Q none() { return Q{}; }
// A query of one of the card's states.
constexpr Q state(Q q)
{
    // state only sets the flag, so it wraps any other form, as in state(after("AT+CBC", P,
    // "+CBC:")).
    q.state = true;
    return q;
}
// Every facility-lock query goes on the secondary channel and reads the text after "+CLCK:".
constexpr Q lock(const char* c) { return after(c, S, "+CLCK:"); }

// Setting forms.
constexpr M raw(const char* c, AtChannel ch) { return M{c, ch, ModifyForm::Raw}; }
// raw and quotedSet differ only in the ModifyForm they ask for.
constexpr M quotedSet(const char* c, AtChannel ch) { return M{c, ch, ModifyForm::Quoted}; }
// A vendor setting defaults to the primary channel; a row passes S to move it.
constexpr M vraw(const char* c, AtChannel ch = P)
{
    return M{c, ch, ModifyForm::Raw, ModifyAnswer::OkOrError, T, true};
}
// A vendor setting whose refusal says why.
constexpr M vwhy(const char* c, AtChannel ch) { return M{c, ch, ModifyForm::Raw, ModifyAnswer::OkOrWhy, T, true}; }
// A row with noset() cannot be changed.
constexpr M noset() { return M{}; }

// Stringising and literal joining build the command: LOCK_ROW(SC) becomes row(L::LockSC, "LockSC",
// lock("AT+CLCK=\"SC\",2"), raw("AT+CLCK=\"SC\",", S)).
#define LOCK_ROW(X) row(L::Lock##X, "Lock" #X, lock("AT+CLCK=\"" #X "\",2"), raw("AT+CLCK=\"" #X "\",", S))
// Passwords cannot be read; only a change through the prefix AT+CPWD="X", is described, on the
// secondary channel.
#define PASSWORD_ROW(X) row(L::Password##X, "Password" #X, none(), raw("AT+CPWD=\"" #X "\",", S))
// FORWARD_ROW(ForwardBusy, 1) gives the query "AT+CCFC=1,2", which reads every "+CCFC:" line, and
// the setting prefix "AT+CCFC=1,". R is the number written into the command.
#define FORWARD_ROW(X, R) row(L::X, #X, every("AT+CCFC=" #R ",2", S, "+CCFC:"), raw("AT+CCFC=" #R ",", S))

// A new row must go at the position of its value, or the static_assert below fails. Some commands
// are shared but parsed differently: SimPhonebookFieldLengths and SimPhonebookRange both send
// "AT+CPBR=?". Rows with an Immediate form carry their fixed answer as the fifth argument, for
// example "none" for NoneQuery and "OK" for ModifyAcknowledge. CurrentOperator's setting and the
// AvailableOperators search use their own longer timeout constants.
constexpr QueryTypeInfo kTable[] = {
    row(L::SubscriberNumber, "SubscriberNumber", resp("AT+CNUM", P), noset()),
    row(L::Manufacturer, "Manufacturer", resp("AT+CGMI", P), noset()),
    row(L::Model, "Model", resp("AT+CGMM", P), noset()),
    row(L::RevisionId, "RevisionId", resp("AT+CGMR", P), noset()),
    row(L::SerialNumber, "SerialNumber", resp("AT+CGSN", P), noset()),
    row(L::BatteryCharge, "BatteryCharge", state(after("AT+CBC", P, "+CBC:")), noset()),
    row(L::SignalQuality, "SignalQuality", state(after("AT+CSQ", P, "+CSQ:")), noset()),
    row(L::CharacterSet, "CharacterSet", quoted("AT+CSCS?", S, "+CSCS:"), quotedSet("AT+CSCS=", S)),
    row(L::SupportedCharacterSets, "SupportedCharacterSets", after("AT+CSCS=?", S, "+CSCS:"), noset()),
    row(L::AdviceOfCharge, "AdviceOfCharge", quoted("AT+CAOC=0", P, "+CAOC:"), noset()),
    row(L::NetworkRegistration, "NetworkRegistration",
        state(Q{"AT+CREG?", P, QueryAnswer::RegistrationStatus, "+CREG:"}), noset()),
    row(L::CurrentOperator, "CurrentOperator", state(resp("AT+COPS?", S)),
        M{"AT+COPS=", S, ModifyForm::Raw, ModifyAnswer::OkOrError, kOperatorSelectTimeoutMs}),
    row(L::AvailableOperators, "AvailableOperators",
        Q{"AT+COPS=?", S, QueryAnswer::ResponseText, nullptr, kOperatorSearchTimeoutMs}, noset()),
    row(L::PricePerUnit, "PricePerUnit", after("AT+CPUC?", P, "+CPUC:"), raw("AT+CPUC=", P)),
    row(L::SubscriberId, "SubscriberId", resp("AT+CIMI", P), noset()),
    row(L::VibratorMode, "VibratorMode", after("AT+CVIB?", P, "+CVIB:"), raw("AT+CVIB=", P)),
    row(L::SilenceMode, "SilenceMode", after("AT+CSIL?", P, "+CSIL:"), raw("AT+CSIL=", P)),
    row(L::SmsCenter, "SmsCenter", after("AT+CSCA?", S, "+CSCA:"), raw("AT+CSCA=", S)),
    row(L::CallerIdRestriction, "CallerIdRestriction", after("AT+CLIR?", S, "+CLIR:"), raw("AT+CLIR=", S)),
    LOCK_ROW(CS),
    LOCK_ROW(PS),
    LOCK_ROW(SC),
    LOCK_ROW(AO),
    LOCK_ROW(OI),
    LOCK_ROW(OX),
    LOCK_ROW(AI),
    LOCK_ROW(IR),
    LOCK_ROW(NT),
    LOCK_ROW(NM),
    LOCK_ROW(NS),
    LOCK_ROW(NA),
    LOCK_ROW(AB),
    LOCK_ROW(AG),
    LOCK_ROW(AC),
    LOCK_ROW(FD),
    PASSWORD_ROW(CS),
    PASSWORD_ROW(PS),
    PASSWORD_ROW(SC),
    PASSWORD_ROW(AO),
    PASSWORD_ROW(OI),
    PASSWORD_ROW(OX),
    PASSWORD_ROW(AI),
    PASSWORD_ROW(IR),
    PASSWORD_ROW(NT),
    PASSWORD_ROW(NM),
    PASSWORD_ROW(NS),
    PASSWORD_ROW(NA),
    PASSWORD_ROW(AB),
    PASSWORD_ROW(AG),
    PASSWORD_ROW(AC),
    PASSWORD_ROW(P2),
    row(L::ClosedUserGroup, "ClosedUserGroup", after("AT+CCUG?", S, "+CCUG:"), raw("AT+CCUG=", S)),
    FORWARD_ROW(ForwardUnconditional, 0),
    FORWARD_ROW(ForwardBusy, 1),
    FORWARD_ROW(ForwardNoReply, 2),
    FORWARD_ROW(ForwardNotReachable, 3),
    FORWARD_ROW(ForwardAll, 4),
    FORWARD_ROW(ForwardAllConditional, 5),
    row(L::CallWaiting, "CallWaiting", every("AT+CCWA=1,2", S, "+CCWA:"), raw("AT+CCWA=1,", S)),
    row(L::CellBroadcastChannels, "CellBroadcastChannels",
        Q{"AT+CSCB?", S, QueryAnswer::CellBroadcastChannels, "+CSCB:"}, quotedSet("AT+CSCB=0,", S), nullptr, true),
    row(L::SimPhonebookFieldLengths, "SimPhonebookFieldLengths",
        Q{"AT+CPBR=?", S, QueryAnswer::PhonebookFieldLengths, "+CPBR:"}, noset()),
    row(L::PhoneFunctionality, "PhoneFunctionality", state(after("AT+CFUN?", P, "+CFUN:")),
        M{"AT+CFUN=", P, ModifyForm::PhoneFunctionality}),
    row(L::PinStatus, "PinStatus", state(Q{"AT+CPIN?", P, QueryAnswer::PinStatus, "+CPIN:"}), noset()),
    row(L::EnterPin, "EnterPin", none(), M{"AT+CPIN=", P, ModifyForm::EnterPin}),
    row(L::EnterPuk, "EnterPuk", none(), M{"AT+CPIN=", P, ModifyForm::EnterPuk}),
    row(L::ModifyAcknowledge, "ModifyAcknowledge", none(), M{nullptr, N, ModifyForm::Immediate}, "OK"),
    row(L::LineReady, "LineReady", Q{nullptr, N, QueryAnswer::LineReady}, noset()),
    row(L::EmptyQuery, "EmptyQuery", Q{nullptr, N, QueryAnswer::Immediate}, noset(), ""),
    row(L::RadioOff, "RadioOff", none(), M{"AT+CFUN=0", S, ModifyForm::Fixed}),
    row(L::RadioOn, "RadioOn", none(), M{"AT+CFUN=1", S, ModifyForm::Fixed}),
    row(L::SupplementaryServiceNotification, "SupplementaryServiceNotification", none(), noset()),
    row(L::UssdResponse, "UssdResponse", none(), noset()),
    row(L::UssdRequest, "UssdRequest", none(), quotedSet("AT+CUSD=1,", P)),
    row(L::VoiceMailNumber, "VoiceMailNumber", Q{"AT+CSVM?", P, QueryAnswer::VoiceMailNumber, "+CSVM:"},
        M{"AT+CSVM=", P, ModifyForm::VoiceMailNumber}),
    row(L::SmsMemoryFull, "SmsMemoryFull", none(), noset()),
    LOCK_ROW(PF),
    LOCK_ROW(PN),
    LOCK_ROW(PU),
    LOCK_ROW(PP),
    LOCK_ROW(PC),
    PASSWORD_ROW(PF),
    PASSWORD_ROW(PN),
    PASSWORD_ROW(PU),
    PASSWORD_ROW(PP),
    PASSWORD_ROW(PC),
    row(L::AccumulatedCallMeter, "AccumulatedCallMeter", quoted("AT+CACM?", P, "+CACM:"), quotedSet("AT+CACM=", P)),
    row(L::AccumulatedCallMeterMax, "AccumulatedCallMeterMax", quoted("AT+CAMM?", P, "+CAMM:"), raw("AT+CAMM=", P)),
    row(L::CallMeterWarning, "CallMeterWarning", none(), noset()),
    row(L::PreferredOperators, "PreferredOperators", resp("AT+CPOL?", S), raw("AT+CPOL=", P)),
    row(L::PreferredListSelect, "PreferredListSelect", after("AT+CPLS?", P, "+CPLS:"), raw("AT+CPLS=", P)),
    row(L::OperatorNames, "OperatorNames", resp("AT+COPN", S), noset()),
    row(L::SimPhonebookRange, "SimPhonebookRange", Q{"AT+CPBR=?", S, QueryAnswer::PhonebookRange, "+CPBR:"}, noset()),
    row(L::SmsUnreadCount, "SmsUnreadCount", none(), M{nullptr, N, ModifyForm::SmsUnreadCount}),
    row(L::NoneQuery, "NoneQuery", Q{nullptr, N, QueryAnswer::Immediate}, noset(), "none"),
    row(L::ServiceMapping, "ServiceMapping", vresp("AT^DSML"), noset()),
    row(L::UsimQos, "UsimQos", none(), M{"AT^DTQOS=", P, ModifyForm::Raw, ModifyAnswer::ResponseText, T, true}),
    row(L::TestControlIndication, "TestControlIndication", none(), vraw("AT^DTCS=")),
    row(L::ErrorReporting, "ErrorReporting", none(), noset()),
    row(L::TdSignalQuality, "TdSignalQuality", state(vresp("AT^DSQ=2")), vraw("AT^DSQ=")),
    row(L::PacketRegistrationReporting, "PacketRegistrationReporting", none(), vraw("AT+CGREG=")),
    row(L::PacketRegistration, "PacketRegistration", none(), noset()),
    row(L::PacketAttach, "PacketAttach", none(), vraw("AT+CGATT=")),
    row(L::PacketEventReporting, "PacketEventReporting", none(), vraw("AT+CGEREP=")),
    row(L::QosProfile, "QosProfile", resp("AT+CGEQREQ?", P), vwhy("AT+CGEQREQ=", S)),
    row(L::PdpContext, "PdpContext", none(), vwhy("AT+CGDCONT=", S)),
    row(L::RegistrationReporting, "RegistrationReporting", none(), vraw("AT+CREG=")),
    row(L::TeCharacterSet, "TeCharacterSet", none(), vraw("AT+CSCS=")),
    row(L::ReadPbByPfOn, "ReadPbByPfOn", none(), vraw("AT^RKEPBI=")),
    row(L::ReadPbByPfOff, "ReadPbByPfOff", none(), vraw("AT^RKEPBI=")),
    row(L::FunctionalityOn, "FunctionalityOn", none(), vraw("AT+CFUN=")),
    row(L::FunctionalityOff, "FunctionalityOff", none(), vraw("AT+CFUN=", S)),
    row(L::SimCardMode, "SimCardMode", Q{"AT^CARDMODE", P, QueryAnswer::ResultText, nullptr, T, true}, noset()),
    row(L::VendorPinStatus, "VendorPinStatus", vresp("AT^CPIN"), noset()),
    row(L::OperatorFormat, "OperatorFormat", none(), vraw("AT+COPS=")),
    row(L::VendorOperatorQuery, "VendorOperatorQuery", vresp("AT+COPS"), noset()),
    row(L::NetworkMode, "NetworkMode", state(vresp("AT^DSTM?")), vraw("AT^DSTM=")),
    row(L::PowerOnMode, "PowerOnMode", vresp("AT^DDTM?"), vraw("AT^DDTM=")),
    row(L::SupplementaryNotifications, "SupplementaryNotifications", none(), vraw("AT+CSSN=")),
    row(L::PhonebookReadyReporting, "PhonebookReadyReporting", none(), vraw("AT^DPBN=")),
    row(L::CallerIdPresentation, "CallerIdPresentation", none(), vraw("AT+CLIP=")),
    row(L::CallProgressReporting, "CallProgressReporting", none(), vraw("AT^DCPI=")),
    row(L::CellularResultCodes, "CellularResultCodes", none(), vraw("AT+CRC=")),
    row(L::CallStatusReporting, "CallStatusReporting", none(), vraw("AT^DSCI=")),
    row(L::EmergencyNumbers, "EmergencyNumbers", vresp("AT^DPBE"), noset()),
    row(L::SmsReadyReporting, "SmsReadyReporting", none(), vraw("AT^DSMN=")),
    row(L::SmsBearer, "SmsBearer", none(), vraw("AT+CGSMS=")),
    row(L::SmsFormat, "SmsFormat", none(), vraw("AT^DTCS=")),
    row(L::NewMessageIndication, "NewMessageIndication", none(), vraw("AT+CNMI=")),
    row(L::SmsStorageMe, "SmsStorageMe", none(),
        M{"AT+CPMS=", P, ModifyForm::Raw, ModifyAnswer::ResponseText, T, true}),
    row(L::SmsStorageSim, "SmsStorageSim", none(), vraw("AT+CPMS=")),
    row(L::PhonebookReady, "PhonebookReady", none(), noset()),
    row(L::SmsReady, "SmsReady", none(), noset()),
    row(L::ModeChanged, "ModeChanged", none(), noset()),
    row(L::PhonebookWritten, "PhonebookWritten", none(), noset()),
    row(L::HardwareVersion, "HardwareVersion", vresp("AT^HVER"), noset()),
    row(L::PinAttempts, "PinAttempts", Q{"AT^DRAP", P, QueryAnswer::TextAfter, "^DRAP:", T, true}, noset()),
    row(L::PhonebookIndication, "PhonebookIndication", none(), noset()),
    row(L::EnterPin2, "EnterPin2", none(), raw("AT^DPIN2=", S)),
    row(L::HsdpaReporting, "HsdpaReporting", none(), vraw("AT+HSIND=")),
    row(L::CellCapabilityReporting, "CellCapabilityReporting", none(), vraw("AT^DCINFO=")),
    row(L::HsdpaIndication, "HsdpaIndication", none(), noset()),
    row(L::CellCapabilityIndication, "CellCapabilityIndication", none(), noset()),
    row(L::SoftReset, "SoftReset", none(), vraw("AT^DSRST")),
    row(L::PowerState, "PowerState", state(vresp("AT+CFUN?")), noset()),
};

#undef LOCK_ROW
#undef PASSWORD_ROW
#undef FORWARD_ROW

// Each value once, in value order (as queryTypeTable promises).
consteval bool inValueOrder()
{
    // before starts at -1, so the first value must be 0 or more. Any value not above its
    // predecessor, whether a duplicate or a step back, returns false. Gaps between values pass
    // this check.
    int before = -1;
    for (const QueryTypeInfo& r : kTable) {
        if (static_cast<int>(r.type) <= before) return false;
        before = static_cast<int>(r.type);
    }
    return true;
}
static_assert(inValueOrder(), "the table lists each value once, in value order, from 0 up");

// The rows by value, built by the compiler and sized from the table: a further
// row makes the index longer, and a value it cannot hold does not compile.
constexpr int kMaxValue = [] {
    // Although the table is sorted, the maximum over all rows is computed anyway; it sizes the
    // index so that the largest value still fits.
    int most = 0;
    for (const QueryTypeInfo& r : kTable) most = std::max(most, static_cast<int>(r.type));
    return most;
}();

constexpr std::array<const QueryTypeInfo*, kMaxValue + 1> kIndex = [] {
    // rows{} leaves every slot null, so a value in a gap has no row, and queryTypeInfo returns
    // null for it.
    std::array<const QueryTypeInfo*, kMaxValue + 1> rows{};
    for (const QueryTypeInfo& r : kTable) rows.at(static_cast<std::size_t>(r.type)) = &r;
    return rows;
}();

}  // namespace

// The span covers the static table in value order and stays valid for the whole program.
std::span<const QueryTypeInfo> queryTypeTable() { return kTable; }

const QueryTypeInfo* queryTypeInfo(int type)
{
    // A negative value, or one above the largest listed value, gets null instead of a read outside
    // the index.
    if (type < 0 || type > kMaxValue) return nullptr;
    return kIndex[static_cast<std::size_t>(type)];
}

}  // namespace phone
