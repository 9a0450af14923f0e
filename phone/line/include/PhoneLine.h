// PhoneLine: the one object through which the rest of the suite talks to the card.
//
// The facade holds no state of its own: every request goes to the back end
// (PhoneLinePrivate), and every answer comes back later as a QueryType and a text
// on queryResult / modifyResult. This header is all a module needs to hold a
// PhoneLine*, send queries and settings and watch the results; it does not need
// the phone library. Only the type-string constructor (which picks the back end),
// the call and the service accessors need kovra_phone.
#pragma once

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <functional>
#include <string>
#include <utility>

class PhoneLinePrivate;
class PhoneCall;
class PhoneCallPrivate;
class SMSRequest;
class SMSRequestPrivate;
class PhoneBook;
class PhoneBookPrivate;
class PhoneBook3G;
class PhoneBook3GPrivate;

class PhoneLine {
public:
    enum QueryType {
        SubscriberNumber = 0,
        Manufacturer = 1,
        Model = 2,
        RevisionId = 3,
        SerialNumber = 4,
        BatteryCharge = 5,
        SignalQuality = 6,
        CharacterSet = 7,
        SupportedCharacterSets = 8,
        AdviceOfCharge = 9,
        NetworkRegistration = 10,
        CurrentOperator = 11,
        AvailableOperators = 12,
        PricePerUnit = 13,
        SubscriberId = 14,
        VibratorMode = 15,
        SilenceMode = 16,
        SmsCenter = 17,
        CallerIdRestriction = 18,
        LockCS = 19,
        LockPS = 20,
        LockSC = 21,
        LockAO = 22,
        LockOI = 23,
        LockOX = 24,
        LockAI = 25,
        LockIR = 26,
        LockNT = 27,
        LockNM = 28,
        LockNS = 29,
        LockNA = 30,
        LockAB = 31,
        LockAG = 32,
        LockAC = 33,
        LockFD = 34,
        PasswordCS = 35,
        PasswordPS = 36,
        PasswordSC = 37,
        PasswordAO = 38,
        PasswordOI = 39,
        PasswordOX = 40,
        PasswordAI = 41,
        PasswordIR = 42,
        PasswordNT = 43,
        PasswordNM = 44,
        PasswordNS = 45,
        PasswordNA = 46,
        PasswordAB = 47,
        PasswordAG = 48,
        PasswordAC = 49,
        PasswordP2 = 50,
        ClosedUserGroup = 51,
        ForwardUnconditional = 52,
        ForwardBusy = 53,
        ForwardNoReply = 54,
        ForwardNotReachable = 55,
        ForwardAll = 56,
        ForwardAllConditional = 57,
        CallWaiting = 58,
        CellBroadcastChannels = 59,
        SimPhonebookFieldLengths = 60,
        PhoneFunctionality = 61,
        PinStatus = 62,
        EnterPin = 63,
        EnterPuk = 64,
        ModifyAcknowledge = 67,
        LineReady = 68,
        EmptyQuery = 69,
        RadioOff = 73,
        RadioOn = 74,
        SupplementaryServiceNotification = 75,
        UssdResponse = 76,
        UssdRequest = 77,
        VoiceMailNumber = 78,
        SmsMemoryFull = 79,
        LockPF = 80,
        LockPN = 81,
        LockPU = 82,
        LockPP = 83,
        LockPC = 84,
        PasswordPF = 85,
        PasswordPN = 86,
        PasswordPU = 87,
        PasswordPP = 88,
        PasswordPC = 89,
        AccumulatedCallMeter = 90,
        AccumulatedCallMeterMax = 91,
        CallMeterWarning = 92,
        PreferredOperators = 93,
        PreferredListSelect = 94,
        OperatorNames = 95,
        SimPhonebookRange = 96,
        SmsUnreadCount = 97,
        NoneQuery = 108,
        ServiceMapping = 111,
        UsimQos = 112,
        TestControlIndication = 113,
        ErrorReporting = 114,
        TdSignalQuality = 115,
        PacketRegistrationReporting = 116,
        PacketRegistration = 117,
        PacketAttach = 118,
        PacketEventReporting = 119,
        QosProfile = 120,
        PdpContext = 121,
        RegistrationReporting = 122,
        TeCharacterSet = 123,
        ReadPbByPfOn = 124,
        ReadPbByPfOff = 125,
        FunctionalityOn = 126,
        FunctionalityOff = 127,
        SimCardMode = 128,
        VendorPinStatus = 129,
        OperatorFormat = 130,
        VendorOperatorQuery = 131,
        NetworkMode = 132,
        PowerOnMode = 133,
        SupplementaryNotifications = 134,
        PhonebookReadyReporting = 135,
        CallerIdPresentation = 136,
        CallProgressReporting = 137,
        CellularResultCodes = 138,
        CallStatusReporting = 139,
        EmergencyNumbers = 140,
        SmsReadyReporting = 141,
        SmsBearer = 142,
        SmsFormat = 143,
        NewMessageIndication = 144,
        SmsStorageMe = 145,
        SmsStorageSim = 146,
        PhonebookReady = 147,
        SmsReady = 148,
        ModeChanged = 149,
        PhonebookWritten = 150,
        HardwareVersion = 152,
        PinAttempts = 153,
        PhonebookIndication = 154,
        EnterPin2 = 155,
        HsdpaReporting = 156,
        CellCapabilityReporting = 157,
        HsdpaIndication = 158,
        CellCapabilityIndication = 159,
        SoftReset = 164,
        PowerState = 165,
    };

    using IncomingCallSignal = boost::signals2::signal<void(const PhoneCall&)>;
    using ResultSignal = boost::signals2::signal<void(QueryType, const std::string&)>;
    using IncomingCallSlot = IncomingCallSignal::slot_function_type;
    using ResultSlot = std::function<void(QueryType, const std::string&)>;

    // The line of this system: type "" builds the AT back end, "dummyat" the
    // simulated line. Needs kovra_phone.
    explicit PhoneLine(const std::string& type);

    // A line around a back end made by the caller (tests, other back ends). The
    // line owns it and points it back at itself.
    explicit PhoneLine(PhoneLinePrivate* backEnd);

    PhoneLine(const PhoneLine&) = delete;
    PhoneLine& operator=(const PhoneLine&) = delete;

    // The back end goes first (it may still emit while it tears down), then the
    // signals.
    ~PhoneLine();

    std::string name() const;

    // Never block: the answer comes later on queryResult / modifyResult.
    void query(QueryType type);
    void modify(QueryType type, const std::string& value);

    void extensionHook1(int value);
    void extensionHook2();
    void powerOff();
    void redetectVendor();

    // Calls and services: defined in kovra_phone, beside their classes.
    PhoneCall createCall(int callType);
    PhoneCall activeCall();
    SMSRequest* smsRequest();
    PhoneBook* phoneBook();
    PhoneBook3G* phoneBook3G();
    void emitIncomingCall(PhoneCallPrivate* call);

    boost::signals2::connection connectIncomingCall(const IncomingCallSlot& slot) { return incomingCall.connect(slot); }
    boost::signals2::connection connectQueryResult(const ResultSlot& slot) { return queryResult.connect(slot); }
    boost::signals2::connection connectModifyResult(const ResultSlot& slot) { return modifyResult.connect(slot); }

    // Only the phone services emit.
    void emitQueryResult(QueryType type, const std::string& text) { queryResult(type, text); }
    void emitModifyResult(QueryType type, const std::string& text) { modifyResult(type, text); }

    PhoneLinePrivate* backEnd() const { return d; }

private:
    PhoneLinePrivate* d = nullptr;
    IncomingCallSignal incomingCall;
    ResultSignal queryResult;
    ResultSignal modifyResult;
};

// The back end of a line. The base answers nothing and creates nothing; the AT
// back end (PhoneLineAt) and the simulated line (PhoneLineDummy) override it.
// A test may derive its own fake from it and hand it to PhoneLine(PhoneLinePrivate*).
class PhoneLinePrivate {
public:
    PhoneLinePrivate(PhoneLine* facade, std::string lineName) : line(facade), name(std::move(lineName)) {}
    PhoneLinePrivate(const PhoneLinePrivate&) = delete;
    PhoneLinePrivate& operator=(const PhoneLinePrivate&) = delete;
    virtual ~PhoneLinePrivate() = default;

    // Factory points of the line's services. The back end that makes an object
    // keeps and deletes it; the base makes none.
    virtual PhoneCallPrivate* createCall(int /*callType*/) { return nullptr; }
    virtual SMSRequestPrivate* createSMSRequest() { return nullptr; }
    virtual PhoneBookPrivate* createPhoneBook() { return nullptr; }
    virtual PhoneBook3GPrivate* createPhoneBook3G() { return nullptr; }

    virtual void query(PhoneLine::QueryType /*type*/) {}
    virtual void modify(PhoneLine::QueryType /*type*/, const std::string& /*value*/) {}
    virtual void extensionHook1(int) {}
    virtual void extensionHook2() {}
    virtual void powerOff() {}
    virtual void redetectVendor() {}

    // First call that is Active or Dialing, or null (no reference added).
    virtual PhoneCallPrivate* activeCallPrivate() { return nullptr; }

    PhoneLine* line;   // the facade, not owned; every emission goes through it
    std::string name;  // "" for every line of this system

    // Facades around the services, made on first use by the PhoneLine accessors.
    SMSRequest* smsRequestCache = nullptr;
    PhoneBook* phoneBookCache = nullptr;
    PhoneBook3G* phoneBook3GCache = nullptr;
};

// Creates the back end chosen by type: "dummyat" the simulated line, anything
// else the AT line. Defined in kovra_phone.
PhoneLinePrivate* createPhoneLinePrivate(PhoneLine* line, const std::string& type);

inline PhoneLine::PhoneLine(const std::string& type) { d = createPhoneLinePrivate(this, type); }

inline PhoneLine::PhoneLine(PhoneLinePrivate* backEnd) : d(backEnd)
{
    if (d) d->line = this;
}

inline PhoneLine::~PhoneLine()
{
    delete d;
    d = nullptr;
}

inline std::string PhoneLine::name() const { return d ? d->name : std::string(); }

inline void PhoneLine::query(QueryType type)
{
    if (d) d->query(type);
}

inline void PhoneLine::modify(QueryType type, const std::string& value)
{
    if (d) d->modify(type, value);
}

inline void PhoneLine::extensionHook1(int value)
{
    if (d) d->extensionHook1(value);
}

inline void PhoneLine::extensionHook2()
{
    if (d) d->extensionHook2();
}

inline void PhoneLine::powerOff()
{
    if (d) d->powerOff();
}

inline void PhoneLine::redetectVendor()
{
    if (d) d->redetectVendor();
}
