// The emulated card: its state (SIM, radio, registration, operator, modes,
// packet-data contexts) and its AT command set. Pure logic: time and output go
// through the CardHost that the emulator provides.
#pragma once

#include "Answer.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace cardemu {

// What the model needs from its surroundings.
class CardHost {
public:
    virtual ~CardHost() = default;
    // Queue an unsolicited line for a port ("\r\n" is added around it).
    virtual void sendUrc(const std::string& port, const std::string& line) = 0;
    // Run fn after ms milliseconds of the emulator's clock.
    virtual void schedule(int ms, std::function<void()> fn) = 0;
    // AT+CMUX on a port: true when the port can carry the multiplexer; it
    // starts once the final "OK" has gone out.
    virtual bool requestMux(const std::string& port, int option, int frameSize) = 0;
};

// Per-port settings (each AT port of the card keeps its own).
struct PortSettings {
    bool echo = true;
    int cmee = 1;         // the card reports +CME ERROR: n unless told otherwise
    int cregMode = 0;     // AT+CREG=n
    int cgregMode = 0;    // AT+CGREG=n
    bool hsind = false;   // AT+HSIND=1
    bool dcinfo = false;  // AT^DCINFO=1
    int cmerInd = 0;      // AT+CMER=...,<ind>
    int dsqMode = 0;      // AT^DSQ=1: unsolicited ^DSQ on change
    bool modeReports = true;
    int cnmiMt = 0;     // AT+CNMI=<mode>,<mt>: 1 or 2 announces new messages with +CMTI
    int cnmiBm = 0;     // AT+CNMI <bm>: 2 routes cell-broadcast pages as +CBM
    int cnmiDs = 0;     // AT+CNMI <ds>: 1 routes status reports as +CDS, 2 stores them (+CDSI)
    bool clip = false;  // AT+CLIP=1: +CLIP after RING
};

// One voice call (the card keeps at most a handful).
struct Call {
    int id = 0;
    bool incoming = false;
    std::string number;
    int state = 0;  // +CLCC states: 0 active, 1 held, 2 dialling, 3 alerting, 4 incoming, 5 waiting
};

struct PhonebookEntry {
    std::string number;
    int type = 129;
    std::string text;
};

struct StoredSms {
    int stat = 0;     // 0 unread, 1 read, 2 unsent, 3 sent
    std::string pdu;  // hex, with the service centre octets
};

enum class SimState { Ready, Pin, Puk, Absent, Blocked };

struct CardState {
    // Identity
    std::string manufacturer = "TOLVEX";
    std::string model = "Qel8810";
    std::string revision = "V2.1.07B01";
    std::string imei = "351234567890125";
    std::string hwver = "QEL8810-HW-V1.0";
    std::string imsi = "460001234567890";
    std::string msisdn = "+8613812345678";

    // SIM
    SimState sim = SimState::Ready;
    std::string pin = "1234";
    std::string puk = "12345678";
    std::string pin2 = "5678";
    std::string puk2 = "87654321";
    bool pinLock = false;
    int pinLeft = 3, pukLeft = 10, pin2Left = 3, puk2Left = 10;

    // Radio and network
    int cfun = 1;               // radio on at start (--cfun 0 or "set cfun 0" for a card that waits)
    int netStat = 1;            // +CREG status once the search has ended
    int psStat = 1;             // +CGREG status once the search has ended
    int regDelayMs = 200;       // how long the network search takes
    bool manualAnswer = false;  // outgoing calls alert until the control command "answer"
    int cregStat = 0;           // the status reported now
    int cgregStat = 0;
    std::string lac = "2A5B";
    std::string ci = "0000C3F1";
    std::string operatorNumeric = "46000";
    int copsMode = 0;
    int copsFormat = 0;
    int act = 2;              // access technology: 2 TD-SCDMA, 0 GSM
    int rssi = 20, ber = 99;  // +CSQ
    int dsq = 60;             // ^DSQ level
    int hsdpa = 0;            // +HSIND
    std::string dcinfo = "0,0,0,0";
    std::string dstm = "1,0,2";  // ^DSTM: behaviour, mode type, access technology
    std::string ddtm = "0,2";    // ^DDTM: mode type, access technology
    bool attached = true;        // +CGATT

    // Settings the host writes and reads back
    std::string cscs = "IRA";
    std::vector<std::string> charsets = {"IRA", "GSM", "UCS2", "HEX"};  // what AT+CSCS= takes
    std::string csca = "\"+8613800100500\",145";
    std::string csvm = "0,\"\",129";
    std::string cscbMids = "50";
    std::string cpms = "\"ME\",\"ME\",\"ME\"";
    std::map<std::string, std::map<int, StoredSms>> sms;           // storage ("SM", "ME") -> index -> message
    std::vector<std::string> smsSent;                              // PDUs sent with AT+CMGS, in order
    std::string phonebook = "SM";                                  // AT+CPBS
    std::map<std::string, std::map<int, PhonebookEntry>> entries;  // storage -> index -> entry
    int cplsSel = 0;
    std::map<int, std::string> pdp;  // cid -> the +CGDCONT fields after the cid
    std::map<int, std::string> qos;  // cid -> the +CGEQREQ fields after the cid
    std::string dsml = "2,1";
    std::string dtqos = "3,64,384,0,0,0,1500,\"0E0\",\"0E0\",0,0,0";
    std::map<std::string, int> locks;  // facility -> 0/1 (SC follows pinLock)

    // USIM phonebook (the vendor ^DPBR/^DPBW/^DPBGA family): index -> entry PDU
    // (hex), and the two tables of ^DPBGA: group names and number labels (id -> hex).
    std::map<int, std::string> usimEntries;
    std::map<int, std::string> usimGroups;
    std::map<int, std::string> usimLabels;
};

class CardModel {
public:
    explicit CardModel(CardHost& host);
    CardModel(const CardModel&) = delete;  // the handlers are bound to this object
    CardModel& operator=(const CardModel&) = delete;

    CardState& state() { return s_; }
    const CardState& state() const { return s_; }

    // Ports in the order the card lists them; the first is where reports
    // without a switch of their own go (mode changes).
    void addPort(const std::string& port);
    void removePort(const std::string& port);
    bool hasPort(const std::string& port) const;
    std::vector<std::string> ports() const { return order_; }
    PortSettings& settings(const std::string& port);

    // Configures the SIM to ask for pin at start (--pin).
    void requirePin(const std::string& pin);

    // Runs one command line (it begins with "AT"); returns the answer.
    Answer execute(const std::string& port, const std::string& line);

    // The PDU that follows the "> " prompt of AT+CMGS/AT+CMGW (without its
    // Ctrl-Z), or cancelled by ESC.
    Answer finishPdu(const std::string& port, const std::string& pdu, bool cancelled);

    // A message arrives from the network: stored in the receive storage
    // (third AT+CPMS memory) as unread and announced with +CMTI where AT+CNMI
    // asked for it. Returns the index, or nullopt with a reason.
    std::optional<int> receiveSms(const std::string& pduHex, std::string* error);

    // Short messages, for the control commands (SmsStore.cpp): what AT+CMGS
    // sent, decoded one a line; a cell-broadcast page for the ports whose
    // AT+CNMI <bm> is 2; a status report by each port's AT+CNMI <ds>.
    void recordSentSms(const std::string& pduHex);
    std::vector<std::string> sentSmsReport() const;
    bool pushCellBroadcast(const std::string& pageHex, std::string* error);
    std::optional<int> receiveStatusReport(const std::string& pduHex, std::string* error);
    // A message arrives into the given storage ("SM" or "ME").
    std::optional<int> receiveSmsIn(const std::string& storage, const std::string& pduHex, std::string* error);

    // Calls, for the control commands: an incoming call rings ("RING" and
    // "+CLIP:" where asked, on the first port); the far end hangs up all calls
    // ("NO CARRIER" on the first port).
    bool incomingCall(const std::string& number, std::string* error);
    void remoteHangUp();
    // The far end answers the outgoing calls that alert; false when none does.
    bool remoteAnswer();

    // Control: change a state value ("set <key> <value>"); false with a
    // reason on an unknown key or a bad value.
    bool set(const std::string& key, const std::string& value, std::string* error);
    // Control: read a state value ("get <key>").
    std::optional<std::string> get(const std::string& key) const;
    static std::vector<std::string> keys();

    // The error line for a +CME code, as the port's AT+CMEE asks.
    std::string cmeLine(const std::string& port, int code);

private:
    struct Cmd {
        std::string name;  // upper case, with its prefix ("+CREG", "E", "&F")
        enum Kind { Exec, Read, Test, Set } kind = Exec;
        std::string args;  // parameters as sent (Set), or the digits of a basic command
    };
    using Handler = std::function<Answer(const std::string& port, const Cmd& cmd)>;

    Answer run(const std::string& port, const Cmd& cmd);
    Answer cme(const std::string& port, int code);
    std::optional<Answer> simBlocked(const std::string& port);
    // Checks a PIN (sc) or PIN2 given with a facility command; a wrong one uses an
    // attempt, and the last wrong PIN turns the SIM to PUK. No answer: the code is right.
    std::optional<Answer> checkFacilityCode(const std::string& port, bool sc, const std::string& given);
    void installHandlers();
    void installNetworkHandlers();
    void installSimHandlers();
    void installVendorHandlers();
    // The command families, a file each (Card<Family>.cpp).
    void installBasicHandlers();
    void installCallHandlers();
    void installSettingHandlers();
    void installSimPhonebookHandlers();
    void installSmsHandlers();
    // Calls and phonebooks beyond the basic set (CardPhonebook.cpp).
    void installPhonebookHandlers();
    Answer finishUsimWrite(const std::string& port, int index, long length, const std::string& pdu);

    // Radio/registration bookkeeping.
    bool radioReady() const { return s_.cfun == 1 && s_.sim == SimState::Ready; }
    void radioChanged();
    void setReg(int cs, int ps);
    void pushCreg();
    void pushCgreg();
    std::string cregUrc(int mode, int stat) const;
    void broadcast(bool PortSettings::*flag, const std::string& line);
    void pushPrimary(const std::string& line);
    std::string operatorName(int format) const;
    std::string copsList() const;
    void simReady();

    CardHost& host_;
    CardState s_;
    std::map<std::string, PortSettings> settings_;
    std::vector<std::string> order_;
    std::map<std::string, Handler> handlers_;
    struct PendingPdu {
        std::string command;
        long length = 0;
        int stat = 2;
        int index = 0;  // ^DPBW: the entry's index
    };
    std::map<std::string, PendingPdu> pduCommand_;  // port -> the command waiting for its PDU
    std::vector<std::string> memories() const;      // the three AT+CPMS storages, unquoted
    int storeSms(const std::string& storage, int stat, const std::string& pdu);
    int messageRef_ = 0;
    std::vector<Call> calls_;
    int nextCallId_ = 1;
    bool radioWasReady_ = false;
    bool searchDone_ = false;
    unsigned generation_ = 0;
};

// The operator table the card knows: numeric -> long, short name.
struct OperatorInfo {
    const char* numeric;
    const char* longName;
    const char* shortName;
    int status;  // +COPS=? status when not the current operator
    int act;
};
const std::vector<OperatorInfo>& knownOperators();

}  // namespace cardemu
