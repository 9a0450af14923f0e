/*
 * Drives CardModel, the emulated card's command interpreter, in two ways: through scripted AT
 * exchanges and through its control calls. The control calls are set/get, requirePin, receiveSms,
 * incomingCall, remoteAnswer, remoteHangUp and finishPdu. FakeHost is the CardHost the model
 * reports to. It collects unsolicited lines tagged with their port, queues scheduled work by fake
 * time until the test calls advance(), and records multiplexer requests. The fixture adds ports
 * "0" and "1", and card state carries over from one exchange of a script to the next, so the order
 * of commands matters.
 */
#include "CardModel.h"

#include <gtest/gtest.h>

#include <map>

using namespace cardemu;

namespace {

// Records unsolicited lines and runs scheduled work when the test advances time.
class FakeHost : public CardHost {
public:
    // Unsolicited lines are stored with the port name and a space in front, so expectations read
    // like "0 +CREG: 2".
    void sendUrc(const std::string& port, const std::string& line) override { urcs.push_back(port + " " + line); }
    // Work is keyed by absolute fake time (now + ms). The multimap keeps work with equal deadlines
    // in the order it was scheduled.
    void schedule(int ms, std::function<void()> fn) override { pending.emplace(now + ms, std::move(fn)); }
    // Records "option,frameSize" and answers with muxAllowed, so a test can make the host refuse.
    bool requestMux(const std::string&, int option, int frameSize) override
    {
        muxRequests.push_back(std::to_string(option) + "," + std::to_string(frameSize));
        return muxAllowed;
    }
    // Moves the clock forward and runs all work that is due, earliest first. Each entry is copied
    // and erased before it runs, and begin() is read again on every pass. That way, work scheduled
    // by a callback and due by the new time still runs within the same call.
    void advance(int ms)
    {
        now += ms;
        while (!pending.empty() && pending.begin()->first <= now) {
            auto fn = pending.begin()->second;
            pending.erase(pending.begin());
            fn();
        }
    }

    std::vector<std::string> urcs;
    std::multimap<long, std::function<void()>> pending;
    std::vector<std::string> muxRequests;
    bool muxAllowed = true;
    long now = 0;
};

// One expected exchange: the command, its information lines in order, and the final result text.
struct Exchange {
    std::string command;
    std::vector<std::string> lines;
    std::string final;
};

class CardemuModel : public ::testing::Test {
protected:
    // card receives host in its constructor. host is declared before card, so it is fully
    // constructed by then.
    CardemuModel() : card(host)
    {
        card.addPort("0");
        card.addPort("1");
    }
    // Runs on port "0" unless told otherwise. Each mismatch is labelled with the command that
    // caused it.
    void run(const std::vector<Exchange>& script, const std::string& port = "0")
    {
        for (const auto& e : script) {
            Answer a = card.execute(port, e.command);
            EXPECT_EQ(a.lines, e.lines) << e.command;
            EXPECT_EQ(a.final, e.final) << e.command;
        }
    }
    FakeHost host;
    CardModel card;
};

TEST_F(CardemuModel, BasicsAndChaining)
{
    // In a chained line, a command that is not recognised stops the chain. "+CGMI" answers,
    // "+CGMM" never runs, and the final result is ERROR. ATE accepts only 0 or 1.
    run({
        {"AT", {}, "OK"},
        {"at", {}, "OK"},
        {"ATE0", {}, "OK"},
        {"ATE1V1Q0", {}, "OK"},
        {"ATE7", {}, "ERROR"},
        {"AT+NOSUCH", {}, "ERROR"},
        {"AT+CMEE=1;+CREG?", {"+CREG: 0,1"}, "OK"},
        {"AT+CGMI;+BOGUS;+CGMM", {"TOLVEX"}, "ERROR"},
        {"AT+CMEE?", {"+CMEE: 1"}, "OK"},
        {"AT&F", {}, "OK"},
        {"ATS0?", {"000"}, "OK"},
        {"AT+CGSN", {"+CGSN: 351234567890125"}, "OK"},
        {"AT+CGMR", {"+CGMR: V2.1.07B01"}, "OK"},
        {"AT^HVER", {"^HVER: QEL8810-HW-V1.0"}, "OK"},
    });
    EXPECT_TRUE(card.settings("0").echo);  // AT&F restored it
    card.execute("0", "ATE0");
    EXPECT_FALSE(card.settings("0").echo);
    EXPECT_TRUE(card.settings("1").echo) << "echo is per port";
}

// A card that lacks a character set lists only the others and refuses it
// (3GPP TS 27.007 +CSCS); the set in force stays one it takes.
TEST_F(CardemuModel, CharacterSetsTheCardLacksAreRefused)
{
    run({{"AT+CSCS=?", {"+CSCS: (\"IRA\",\"GSM\",\"UCS2\",\"HEX\")"}, "OK"}});
    std::string why;
    // Removing the character set currently in force is refused, and the existing comment gives IRA
    // as that set.
    EXPECT_FALSE(card.set("charsets", "GSM,UCS2", &why)) << "the set in force, IRA, must stay";
    EXPECT_FALSE(card.set("charsets", "IRA,UTF8", &why));
    // Names are matched without regard to case, and get() reads them back upper-cased in the order
    // they were given.
    ASSERT_TRUE(card.set("charsets", "ira,GSM,HEX", &why)) << why;
    EXPECT_EQ(card.get("charsets"), "IRA,GSM,HEX");
    run({
        {"AT+CSCS=?", {"+CSCS: (\"IRA\",\"GSM\",\"HEX\")"}, "OK"},
        {"AT+CSCS=\"UCS2\"", {}, "ERROR"},
        {"AT+CSCS?", {"+CSCS: \"IRA\""}, "OK"},
        {"AT+CSCS=\"HEX\"", {}, "OK"},
        {"AT+CSCS?", {"+CSCS: \"HEX\""}, "OK"},
    });
}

TEST_F(CardemuModel, CmeeModesShapeErrors)
{
    // With the SIM absent, +CMEE mode 1 gives a numeric code, mode 2 gives text and mode 0 gives a
    // bare ERROR. A value of 3 is out of range.
    card.set("simstate", "absent", nullptr);
    run({
        {"AT+CIMI", {}, "+CME ERROR: 10"},
        {"AT+CMEE=2", {}, "OK"},
        {"AT+CIMI", {}, "+CME ERROR: SIM not inserted"},
        {"AT+CMEE=0", {}, "OK"},
        {"AT+CIMI", {}, "ERROR"},
        {"AT+CMEE=3", {}, "ERROR"},
    });
    // Port 1 still answers numerically: setting +CMEE=0 on port 0 did not change port 1, and
    // numeric is the starting mode.
    run({{"AT+CIMI", {}, "+CME ERROR: 10"}}, "1");
}

TEST_F(CardemuModel, PinPukAndAttemptCounters)
{
    // ^DRAP lists four attempt counters. The first counts PIN attempts, the second counts "P2"
    // attempts and the third counts PUK attempts, and the script never changes the fourth. Three
    // wrong PINs take the first counter from 3 to 0 and put the card into SIM PUK. After that even
    // the right PIN is refused, and a wrong PUK takes the third counter from 10 to 9. A correct
    // PUK with a new PIN makes the card READY and restores every counter. A wrong PIN given
    // through +CLCK also uses up an attempt, and the +CPWD that follows changes the PIN to 5555.
    card.requirePin("1234");
    run({
        {"AT+CPIN?", {"+CPIN: SIM PIN"}, "OK"},
        {"AT^DRAP", {"^DRAP: 3,3,10,10"}, "OK"},
        {"AT+CIMI", {}, "+CME ERROR: 11"},
        {"AT+CPIN=\"0000\"", {}, "+CME ERROR: 16"},
        {"AT^DRAP", {"^DRAP: 2,3,10,10"}, "OK"},
        {"AT+CPIN=\"1111\"", {}, "+CME ERROR: 16"},
        {"AT+CPIN?", {"+CPIN: SIM PIN"}, "OK"},
        {"AT+CPIN=\"2222\"", {}, "+CME ERROR: 16"},
        {"AT+CPIN?", {"+CPIN: SIM PUK"}, "OK"},
        {"AT^DRAP", {"^DRAP: 0,3,10,10"}, "OK"},
        {"AT+CPIN=\"1234\"", {}, "+CME ERROR: 12"},
        {"AT+CPIN=\"99999999\",\"4321\"", {}, "+CME ERROR: 16"},
        {"AT^DRAP", {"^DRAP: 0,3,9,10"}, "OK"},
        {"AT^CPIN", {"^CPIN: SIM PUK,0,9,3,10"}, "OK"},
        {"AT+CPIN=\"12345678\",\"4321\"", {}, "OK"},
        {"AT+CPIN?", {"+CPIN: READY"}, "OK"},
        {"AT^DRAP", {"^DRAP: 3,3,10,10"}, "OK"},
        {"AT+CPIN=\"4321\"", {}, "+CME ERROR: 3"},
        {"AT+CLCK=\"SC\",2", {"+CLCK: 1"}, "OK"},
        {"AT+CLCK=\"SC\",0,\"1234\"", {}, "+CME ERROR: 16"},
        {"AT^DRAP", {"^DRAP: 2,3,10,10"}, "OK"},
        {"AT+CLCK=\"SC\",0,\"4321\"", {}, "OK"},
        {"AT+CLCK=\"SC\",2", {"+CLCK: 0"}, "OK"},
        {"AT+CPWD=\"SC\",\"4321\",\"5555\"", {}, "OK"},
        {"AT+CPWD=\"P2\",\"0000\",\"1111\"", {}, "+CME ERROR: 16"},
        {"AT^DRAP", {"^DRAP: 3,2,10,10"}, "OK"},
    });
    EXPECT_EQ(card.get("pin"), std::optional<std::string>("5555"));
}

TEST_F(CardemuModel, TenWrongPuksBlockTheSim)
{
    card.requirePin("1234");
    // Three wrong PINs put the card into PUK state. Each of the ten wrong PUKs then fails the same
    // way, and the tenth uses up the last attempt.
    for (int i = 0; i < 3; ++i) card.execute("0", "AT+CPIN=\"0000\"");
    for (int i = 0; i < 10; ++i) EXPECT_EQ(card.execute("0", "AT+CPIN=\"00000000\",\"1111\"").final, "+CME ERROR: 16");
    // Once the PUK attempts are gone, even the status query and a correct PUK fail with one fixed
    // code.
    run({
        {"AT+CPIN?", {}, "+CME ERROR: 13"},
        {"AT+CPIN=\"12345678\",\"1111\"", {}, "+CME ERROR: 13"},
    });
}

TEST_F(CardemuModel, WrongPinThroughLockCommandAlsoLeadsToPuk)
{
    // No PIN was required here, yet wrong PINs given to +CLCK still use up the same three attempts
    // and lead to SIM PUK.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(card.execute("0", "AT+CLCK=\"SC\",1,\"9999\"").final, "+CME ERROR: 16");
    run({{"AT+CPIN?", {"+CPIN: SIM PUK"}, "OK"}});
}

TEST_F(CardemuModel, RegistrationFollowsRadioAndSimWithReports)
{
    // The radio is off and the SIM is locked, so both queries report status 0. After the PIN is
    // entered, the search starts: both report types send status 2 at once, then status 1 after 200
    // ms of fake time. +CGREG mode 2 adds the two location fields.
    card.set("cfun", "0", nullptr);
    card.requirePin("1234");
    run({
        {"AT+CREG=1", {}, "OK"},
        {"AT+CGREG=2", {}, "OK"},
        {"AT+CREG?", {"+CREG: 1,0"}, "OK"},
        {"AT+CFUN?", {"+CFUN: 0"}, "OK"},
        {"AT+CFUN=1,0", {}, "OK"},
    });
    EXPECT_TRUE(host.urcs.empty()) << "radio on but SIM locked: not searching";
    run({{"AT+CPIN=\"1234\"", {}, "OK"}});
    EXPECT_EQ(host.urcs, (std::vector<std::string>{"0 +CREG: 2", "0 +CGREG: 2"}));
    host.urcs.clear();
    // At 199 ms registration is still pending; the 1 ms that follows completes it.
    host.advance(199);
    EXPECT_TRUE(host.urcs.empty());
    host.advance(1);
    EXPECT_EQ(host.urcs, (std::vector<std::string>{"0 +CREG: 1", "0 +CGREG: 1,\"2A5B\",\"0000C3F1\""}));
    run({{"AT+CREG?", {"+CREG: 1,1"}, "OK"}, {"AT+CGREG?", {"+CGREG: 2,1,\"2A5B\",\"0000C3F1\""}, "OK"}});

    host.urcs.clear();
    // A status forced through set() is reported right away to ports that enabled reports.
    ASSERT_TRUE(card.set("creg", "5", nullptr));
    EXPECT_EQ(host.urcs, std::vector<std::string>{"0 +CREG: 5"});

    host.urcs.clear();
    // Turning the radio off drops registration at once, and signal quality then reads 99,99.
    run({{"AT+CFUN=0", {}, "OK"}});
    EXPECT_EQ(host.urcs, (std::vector<std::string>{"0 +CREG: 0", "0 +CGREG: 0"}));
    run({{"AT+CSQ", {"+CSQ: 99,99"}, "OK"}});
}

TEST_F(CardemuModel, RadioOffBeforeTheSearchEndsCancelsIt)
{
    // The search scheduled by +CFUN=1 must be cancelled by +CFUN=0. Otherwise it would fire within
    // the 1000 ms and register the card.
    card.set("cfun", "0", nullptr);
    card.execute("0", "AT+CREG=1");
    card.execute("0", "AT+CFUN=1");
    card.execute("0", "AT+CFUN=0");
    host.urcs.clear();
    host.advance(1000);
    EXPECT_TRUE(host.urcs.empty());
    EXPECT_EQ(card.get("creg"), std::optional<std::string>("0"));
}

TEST_F(CardemuModel, DeregisteredCardStaysOffTheNetwork)
{
    // With regdelay 0, registration shows up without advancing time. +COPS=2 keeps the card off
    // the network even across a radio off-on cycle, and only +COPS=0 brings it back.
    card.set("regdelay", "0", nullptr);
    run({{"AT+COPS=2", {}, "OK"},
         {"AT+CREG?", {"+CREG: 0,0"}, "OK"},
         {"AT+CFUN=0", {}, "OK"},
         {"AT+CFUN=1", {}, "OK"},
         {"AT+CREG?", {"+CREG: 0,0"}, "OK"},
         {"AT+COPS=0", {}, "OK"},
         {"AT+CREG?", {"+CREG: 0,1"}, "OK"}});
}

TEST_F(CardemuModel, EnablingReportsTellsTheCurrentStatus)
{
    // Answer.urcs holds reports that the command itself causes, and these come back with the
    // answer rather than through the host. Here the card starts out registered, so enabling
    // reports tells status 1 once.
    Answer a = card.execute("0", "AT+CREG=1");
    EXPECT_EQ(a.urcs, std::vector<std::string>{"+CREG: 1"});
    EXPECT_TRUE(card.execute("0", "AT+CREG=1").urcs.empty()) << "only when switched on";
    // With the SIM waiting for a PIN, the status is 0, and enabling reports on port 1 sends
    // nothing.
    card.set("simstate", "pin", nullptr);
    EXPECT_TRUE(card.execute("1", "AT+CREG=1").urcs.empty()) << "status 0 is not told";
}

TEST_F(CardemuModel, OperatorFormatsAndSelection)
{
    // +COPS format 0 gives the long name, 1 the short name and 2 the numeric code. A bare
    // "AT+COPS" answers like the query, and "=3" without a format is rejected. Manual selection
    // changes both the mode and the access technology. A known but barred code and an unknown code
    // fail with different codes.
    run({
        {"AT+COPS?", {"+COPS: 0,0,\"Halcyra\",2"}, "OK"},
        {"AT+COPS=3,2", {}, "OK"},
        {"AT+COPS?", {"+COPS: 0,2,\"46000\",2"}, "OK"},
        {"AT+COPS", {"+COPS: 0,2,\"46000\",2"}, "OK"},
        {"AT+COPS=3,1", {}, "OK"},
        {"AT+COPS?", {"+COPS: 0,1,\"HLCY\",2"}, "OK"},
        {"AT+COPS=3", {}, "ERROR"},
        {"AT+COPS=1,2,\"46001\",0", {}, "OK"},
        {"AT+COPS?", {"+COPS: 1,2,\"46001\",0"}, "OK"},
        {"AT+COPS=1,2,\"46006\"", {}, "+CME ERROR: 32"},
        {"AT+COPS=1,2,\"99999\"", {}, "+CME ERROR: 30"},
        {"AT+COPS=0", {}, "OK"},
        {"AT+COPN",
         {"+COPN: \"46000\",\"Halcyra\"", "+COPN: \"46001\",\"Marquon\"", "+COPN: \"46005\",\"Vorenta\"",
          "+COPN: \"46006\",\"Pellisar\""},
         "OK"},
    });
    // Only the start of the list and its tail are checked. The tail is the supported modes and
    // formats that follow the empty field.
    Answer list = card.execute("0", "AT+COPS=?");
    ASSERT_EQ(list.lines.size(), 1u);
    EXPECT_EQ(
        list.lines[0].rfind("+COPS: (1,\"Halcyra\",\"HLCY\",\"46000\",2),(2,\"Marquon\",\"MRQN\",\"46001\",0)", 0), 0u)
        << list.lines[0];
    EXPECT_NE(list.lines[0].find(",,(0,1,2,3,4),(0,1,2)"), std::string::npos);
}

TEST_F(CardemuModel, ContextAndQosAreCheckedStoredAndQueryable)
{
    // Missing +CGDCONT fields read back as an empty string and 0,0. The query lists contexts in
    // order of cid. Requests are refused for a quote inside the APN, cid 0, an unknown or unquoted
    // PDP type, out-of-range QoS values, an unquoted error ratio and cid 12. An empty +CGEQREQ
    // field reads back as 3, and ^DTQOS=1 reports the stored QoS for cid 1 in its own field order.
    run({
        {"AT+CGDCONT=1,\"IP\",\"cmwap\",,0,0", {}, "OK"},
        {"AT+CGDCONT=2,\"IP\",\"net\"", {}, "OK"},
        {"AT+CGDCONT?", {"+CGDCONT: 1,\"IP\",\"cmwap\",\"\",0,0", "+CGDCONT: 2,\"IP\",\"net\",\"\",0,0"}, "OK"},
        {"AT+CGDCONT=1,\"IP\",\"a\"b\",,0,0", {}, "ERROR"},
        {"AT+CGDCONT=2", {}, "OK"},
        {"AT+CGDCONT=0,\"IP\",\"x\"", {}, "ERROR"},
        {"AT+CGDCONT=1,\"XX\",\"x\"", {}, "ERROR"},
        {"AT+CGDCONT=1,IP,\"x\"", {}, "ERROR"},
        {"AT+CGEQREQ=1,3,64,384,0,0,0,1500,\"0E0\",\"0E0\",,0,0", {}, "OK"},
        {"AT+CGEQREQ?", {"+CGEQREQ: 1,3,64,384,0,0,0,1500,\"0E0\",\"0E0\",3,0,0"}, "OK"},
        {"AT+CGEQREQ=1,9,64,384", {}, "ERROR"},
        {"AT+CGEQREQ=1,3,99999,384", {}, "ERROR"},
        {"AT+CGEQREQ=1,3,64,384,0,0,0,1500,0E0", {}, "ERROR"},
        {"AT+CGEQREQ=12,3", {}, "ERROR"},
        {"AT+CGATT=1", {}, "OK"},
        {"AT+CGATT?", {"+CGATT: 1"}, "OK"},
        {"AT^DSML", {"^DSML: 2,1"}, "OK"},
        {"AT^DTQOS=1", {"^DTQOS: 3,64,384,0,0,0,1500,\"0E0\",\"0E0\",0,0,0"}, "OK"},
    });
}

TEST_F(CardemuModel, ModesAndCellReports)
{
    // ^DSTM needs three values, and 3 is out of range for the third. ^DSQ=2 answers with a value
    // line at once. During this script the host receives only "^MODE: 0".
    run({
        {"AT^DSTM?", {"^DSTM: 1,0,2"}, "OK"},
        {"AT^DSTM=1,1,0", {}, "OK"},
        {"AT^DSTM?", {"^DSTM: 1,1,0"}, "OK"},
        {"AT^DSTM=1,1,3", {}, "ERROR"},
        {"AT^DSTM=1,1", {}, "ERROR"},
        {"AT^DDTM=1,2", {}, "OK"},
        {"AT^DDTM?", {"^DDTM: 1,2"}, "OK"},
        {"AT^DSQ=2", {"^DSQ: 60"}, "OK"},
        {"AT^DSQ=0", {}, "OK"},
        {"AT+HSIND=1", {}, "OK"},
        {"AT^DCINFO=1", {}, "OK"},
    });
    EXPECT_EQ(host.urcs, std::vector<std::string>{"0 ^MODE: 0"});
    host.urcs.clear();
    // Each key pushes its report to port 0, which enabled it. Port 1 then reads the same values,
    // so they are held for the whole card rather than per port.
    card.set("hsdpa", "1", nullptr);
    card.set("dcinfo", "0,1,0,0", nullptr);
    card.set("act", "2", nullptr);
    EXPECT_EQ(host.urcs, (std::vector<std::string>{"0 +HSIND: 1", "0 ^DCINFO: 0,1,0,0", "0 ^MODE: 2"}));
    run({{"AT+HSIND?", {"+HSIND: 1"}, "OK"}, {"AT^DCINFO?", {"^DCINFO: 0,1,0,0"}, "OK"}}, "1");
}

TEST_F(CardemuModel, QueriesOfThePhoneLineGetPlausibleAnswers)
{
    // Every query command of the line's table answers OK with its own prefix.
    const std::vector<std::pair<std::string, std::string>> queries = {
        {"AT+CNUM", "+CNUM: "},
        {"AT+CBC", "+CBC: "},
        {"AT+CSQ", "+CSQ: "},
        {"AT+CSCS?", "+CSCS: \""},
        {"AT+CSCS=?", "+CSCS: ("},
        {"AT+CAOC=0", "+CAOC: \""},
        {"AT+CPUC?", "+CPUC: "},
        {"AT+CIMI", "46000"},
        {"AT+CVIB?", "+CVIB: "},
        {"AT+CSIL?", "+CSIL: "},
        {"AT+CSCA?", "+CSCA: \""},
        {"AT+CLIR?", "+CLIR: "},
        {"AT+CLCK=\"AO\",2", "+CLCK: "},
        {"AT+CCUG?", "+CCUG: "},
        {"AT+CCFC=0,2", "+CCFC: "},
        {"AT+CCWA=1,2", "+CCWA: "},
        {"AT+CSCB?", "+CSCB: 0,\"50\""},
        {"AT+CPBR=?", "+CPBR: (1-250),40,14"},
        {"AT+CFUN?", "+CFUN: 1"},
        {"AT+CPIN?", "+CPIN: READY"},
        {"AT+CSVM?", "+CSVM: 0"},
        {"AT+CACM?", "+CACM: \""},
        {"AT+CAMM?", "+CAMM: \""},
        {"AT+CPOL?", "+CPOL: 1,2,\"46000\""},
        {"AT+CPLS?", "+CPLS: 0"},
        {"AT+CIND=?", "+CIND: (\"battchg\""},
        {"AT+CNMI=?", "+CNMI: (0-2)"},
        {"AT^CARDMODE", "^CARDMODE: "},
        {"AT^DPBE", "^DPBE: "},
        {"AT+CGEQREQ?", "+CGEQREQ: 1,"},
        {"AT^DSTM?", "^DSTM: "},
        {"AT^DDTM?", "^DDTM: "},
        {"AT^DRAP", "^DRAP: "},
    };
    // The check rfind(prefix, 0) == 0 tests whether the first line starts with the prefix.
    for (const auto& [cmd, prefix] : queries) {
        Answer a = card.execute("0", cmd);
        EXPECT_EQ(a.final, "OK") << cmd;
        ASSERT_FALSE(a.lines.empty()) << cmd;
        EXPECT_EQ(a.lines[0].rfind(prefix, 0), 0u) << cmd << " -> " << a.lines[0];
    }
    // Settings of the start-up list and the vendor hook are accepted.
    for (const char* cmd : {"AT+CREG=1",
                            "AT+CLIP=1",
                            "AT+CCWA=1",
                            "AT+CCED=1,8",
                            "AT+COPS=3,0",
                            "AT+CMGF=0",
                            "AT+CNMI=2,1,2,0,0",
                            "AT+CSCB=0,\"50\"",
                            "AT+CSSN=1",
                            "AT+CUSD=1",
                            "AT+CAOC=2",
                            "AT+CCWE=1",
                            "AT+CMER=1,0,0,1,0",
                            "AT^DPBN=1",
                            "AT^DSMN=1",
                            "AT^RKEPBI=0",
                            "AT^DTCS=1",
                            "AT^DCPI=1",
                            "AT+CRC=1",
                            "AT^DSCI=1",
                            "AT+CGSMS=1",
                            "AT+CGEREP=2,1",
                            "AT+CPMS=\"ME\",\"ME\",\"ME\"",
                            "AT+CSVM=1,\"13800138000\",129",
                            "AT+CPWROFF"})
        EXPECT_EQ(card.execute("0", cmd).final, "OK") << cmd;
    // The voicemail setting is stored and read back exactly as given.
    EXPECT_EQ(card.execute("0", "AT+CSVM?").lines.at(0), "+CSVM: 1,\"13800138000\",129");
}

TEST_F(CardemuModel, MessagesAreStoredListedReadAndDeleted)
{
    // SMS-DELIVER from +31641600986, "hellohello" (7-bit), SMS centre octets included.
    const std::string deliver = "0791448720003023240DD0E474D81C0EBB010000111011315214000BE474D81C0EBB5DE3771B";
    const std::string submit = "0011000B916407281553F80000AA0AE8329BFD4697D9EC37";  // 23 TPDU octets
    run({{"AT+CNMI=2,1,2,0,0", {}, "OK"}});
    std::string why;
    // The message goes into ME memory at index 1, the first free slot.
    auto index = card.receiveSms(deliver, &why);
    ASSERT_TRUE(index.has_value()) << why;
    EXPECT_EQ(*index, 1);
    EXPECT_EQ(host.urcs, std::vector<std::string>{"0 +CMTI: \"ME\",1"}) << "only where AT+CNMI asked";
    // Text that is not hex is refused.
    EXPECT_FALSE(card.receiveSms("07914487ZZ", &why).has_value());
    EXPECT_FALSE(card.receiveSms("0791448720", &why).has_value()) << "nothing after the centre address";

    // The listed length leaves out the service-centre part at the front of the PDU, which this
    // test counts as 8 octets, so the length is half the hex digits minus 8.
    const std::string len = std::to_string(deliver.size() / 2 - 8);
    // ^DMGL=0 lists unread messages and marks them read, so the second call is empty; =4 lists
    // every message, now with status 1. Choosing "SM" changes only the first memory, so its counts
    // drop to 0 while the other two stay on ME. After +CMGD and "ME","SM", all three counts are 0.
    run({
        {"AT+CPMS?", {"+CPMS: \"ME\",1,100,\"ME\",1,100,\"ME\",1,100"}, "OK"},
        {"AT^DMGL=0", {"^DMGL: 1,0,," + len, deliver}, "OK"},
        {"AT^DMGL=0", {}, "OK"},
        {"AT^DMGL=4", {"^DMGL: 1,1,," + len, deliver}, "OK"},
        {"AT+CMGR=1", {"+CMGR: 1,," + len, deliver}, "OK"},
        {"AT+CMGR=9", {}, "+CMS ERROR: 321"},
        {"AT+CPMS=\"SM\"", {"+CPMS: 0,100,1,100,1,100"}, "OK"},
        {"AT+CMGL=4", {}, "OK"},
        {"AT+CPMS=\"ME\"", {"+CPMS: 1,100,1,100,1,100"}, "OK"},
        {"AT+CMGD=1", {}, "OK"},
        {"AT^DMGL=4", {}, "OK"},
        {"AT+CPMS=\"ME\",\"SM\"", {"+CPMS: 0,100,0,100,0,100"}, "OK"},
    });
    // +CMGW asks for the PDU with a prompt, and finishPdu supplies the hex. Writes go to the
    // second memory, set to SM above, so SM now holds one message and ^DMGL=3 lists it with the
    // status it was written with.
    ASSERT_TRUE(card.execute("0", "AT+CMGW=23,3").prompt);
    Answer stored = card.finishPdu("0", submit, false);
    EXPECT_EQ(stored.lines, std::vector<std::string>{"+CMGW: 1"});
    run({{"AT+CPMS=\"SM\"", {"+CPMS: 1,100,1,100,0,100"}, "OK"}, {"AT^DMGL=3", {"^DMGL: 1,3,,23", submit}, "OK"}});
}

TEST_F(CardemuModel, PhonebookEntriesAreWrittenReadAndDeleted)
{
    // Writing with an empty index takes the lowest free slot: "Home" gets 1 and the next entry
    // gets 2. A write with no type or text stores 129 and an empty text. A write with only an
    // index deletes the entry, and reading an empty slot gives no line. The checks refuse indexes
    // outside 1-250, letters in the number, text longer than the 14 characters +CPBR=? announces,
    // and an unknown storage. The FD book starts empty.
    run({
        {"AT+CPBS=\"SM\"", {}, "OK"},
        {"AT+CPBR=?", {"+CPBR: (1-250),40,14"}, "OK"},
        {"AT+CPBW=3,\"13800138000\",129,\"Office\"", {}, "OK"},
        {"AT+CPBW=,\"+8613912345678\",145,\"Home\"", {}, "OK"},
        {"AT+CPBW=,\"112\"", {}, "OK"},
        {"AT+CPBR=1,250",
         {"+CPBR: 1,\"+8613912345678\",145,\"Home\"", "+CPBR: 2,\"112\",129,\"\"",
          "+CPBR: 3,\"13800138000\",129,\"Office\""},
         "OK"},
        {"AT+CPBS?", {"+CPBS: \"SM\",3,250"}, "OK"},
        {"AT+CPBW=2", {}, "OK"},
        {"AT+CPBR=2", {}, "OK"},
        {"AT+CPBR=0,5", {}, "+CME ERROR: 21"},
        {"AT+CPBW=251,\"1\"", {}, "+CME ERROR: 21"},
        {"AT+CPBW=4,\"12a\"", {}, "+CME ERROR: 27"},
        {"AT+CPBW=4,\"1\",129,\"a text that is too long\"", {}, "+CME ERROR: 24"},
        {"AT+CPBS=\"FD\"", {}, "OK"},
        {"AT+CPBR=1,20", {}, "OK"},
        {"AT+CPBS=\"XX\"", {}, "+CME ERROR: 4"},
    });
}

TEST_F(CardemuModel, VoiceCallsRingAnswerHoldAndEnd)
{
    // ATA with no call gives NO CARRIER. With +CLIP on, the incoming call sends RING and then the
    // caller line. The third +CLCC field is the call state: 4 while it rings, and after the dial,
    // 1 for the first call and 0 for the new one. +CHLD=2 swaps the two, and +CHLD=12 ends call 2.
    // A dial string with letters is refused, and a dial without ';' gives NO CARRIER.
    run({{"AT+CLIP=1", {}, "OK"}, {"ATA", {}, "NO CARRIER"}});
    ASSERT_TRUE(card.incomingCall("+8613912345678", nullptr));
    EXPECT_EQ(host.urcs, (std::vector<std::string>{"0 RING", "0 +CLIP: \"+8613912345678\",145"}));
    run({
        {"AT+CLCC", {"+CLCC: 1,1,4,0,0,\"+8613912345678\",145"}, "OK"},
        {"ATA", {}, "OK"},
        {"ATD10086;", {}, "OK"},
        {"AT+CLCC", {"+CLCC: 1,1,1,0,0,\"+8613912345678\",145", "+CLCC: 2,0,0,0,0,\"10086\",129"}, "OK"},
        {"AT+CHLD=2", {}, "OK"},
        {"AT+CLCC", {"+CLCC: 1,1,0,0,0,\"+8613912345678\",145", "+CLCC: 2,0,1,0,0,\"10086\",129"}, "OK"},
        {"AT+CHLD=12", {}, "OK"},
        {"AT+CLCC", {"+CLCC: 1,1,0,0,0,\"+8613912345678\",145"}, "OK"},
        {"ATDabc;", {}, "ERROR"},
        {"ATD*98#", {}, "NO CARRIER"},
    });
    host.urcs.clear();
    // A call arriving while another exists is announced with +CCWA instead of RING.
    ASSERT_TRUE(card.incomingCall("10010", nullptr));
    EXPECT_EQ(host.urcs, std::vector<std::string>{"0 +CCWA: \"10010\",129,1"}) << "a second call waits";
    host.urcs.clear();
    // After the far end hangs up, +CLCC lists no calls at all. A number containing ';' and letters
    // is refused.
    card.remoteHangUp();
    EXPECT_EQ(host.urcs, std::vector<std::string>{"0 NO CARRIER"});
    run({{"AT+CLCC", {}, "OK"}});
    EXPECT_FALSE(card.incomingCall("12;ATH", nullptr));
}

TEST_F(CardemuModel, OutgoingCallAlertsUntilTheFarEndAnswers)
{
    // callanswer takes "manual" but not "later". In manual mode the dialled call stays in state 3
    // and tones are refused until remoteAnswer() makes it active.
    EXPECT_FALSE(card.set("callanswer", "later", nullptr));
    ASSERT_TRUE(card.set("callanswer", "manual", nullptr));
    EXPECT_EQ(card.get("callanswer"), std::optional<std::string>("manual"));
    EXPECT_FALSE(card.remoteAnswer()) << "nothing alerts yet";
    run({
        {"ATD10086;", {}, "OK"},
        {"AT+CLCC", {"+CLCC: 1,0,3,0,0,\"10086\",129"}, "OK"},
        {"AT+VTS=1", {}, "+CME ERROR: 3"},
    });
    EXPECT_TRUE(card.remoteAnswer());
    run({
        {"AT+CLCC", {"+CLCC: 1,0,0,0,0,\"10086\",129"}, "OK"},
        {"AT+VTS=1", {}, "OK"},
    });
}

TEST_F(CardemuModel, UssdAnswerComesAsUnsolicitedLine)
{
    // The USSD reply comes back in Answer.urcs rather than in the answer lines.
    Answer a = card.execute("0", "AT+CUSD=1,\"*100#\",15");
    EXPECT_EQ(a.final, "OK");
    ASSERT_EQ(a.urcs.size(), 1u);
    EXPECT_EQ(a.urcs[0].rfind("+CUSD: 0,\"", 0), 0u);
}

TEST_F(CardemuModel, MuxRequestGoesToTheHost)
{
    // Frame size 40000 and mode 2 are refused before the host is asked, so each host request
    // records "0,31". The second one comes from a bare "AT+CMUX=0", which shows the default frame
    // size is 31. When the host refuses, the command fails.
    run({{"AT+CMUX=0,0,5,31", {}, "OK"}, {"AT+CMUX=0,0,5,40000", {}, "ERROR"}, {"AT+CMUX=2", {}, "ERROR"}});
    host.muxAllowed = false;
    run({{"AT+CMUX=0", {}, "+CME ERROR: 4"}});
    EXPECT_EQ(host.muxRequests, (std::vector<std::string>{"0,31", "0,31"}));
}

TEST_F(CardemuModel, ControlKeysValidateAndReadBack)
{
    std::string why;
    // A value set through a key shows up in the matching AT answers. Setting "cops" by numeric
    // code reads back as the long name in format 0.
    EXPECT_TRUE(card.set("csq", "25,3", &why)) << why;
    EXPECT_EQ(card.execute("0", "AT+CSQ").lines.at(0), "+CSQ: 25,3");
    EXPECT_TRUE(card.set("cops", "46001", &why));
    EXPECT_EQ(card.execute("0", "AT+COPS?").lines.at(0), "+COPS: 0,0,\"Marquon\",2");
    EXPECT_TRUE(card.set("imei", "860000000000001", &why));
    EXPECT_EQ(card.execute("0", "AT+CGSN").lines.at(0), "+CGSN: 860000000000001");
    // Each bad value is refused with a non-empty reason: values out of range, text that is not a
    // number, an unknown state, a PIN too short, a key that does not exist, an IMEI containing CR
    // LF, and a "dcinfo" with too few fields.
    for (auto [key, value] : std::vector<std::pair<const char*, const char*>>{{"csq", "40,0"},
                                                                              {"csq", "x"},
                                                                              {"simstate", "weird"},
                                                                              {"cfun", "2"},
                                                                              {"creg", "6"},
                                                                              {"pin", "12"},
                                                                              {"nosuchkey", "1"},
                                                                              {"imei", "12\r\n34"},
                                                                              {"dcinfo", "1,2"}}) {
        why.clear();
        EXPECT_FALSE(card.set(key, value, &why)) << key << " " << value;
        EXPECT_FALSE(why.empty());
    }
    // Every key that keys() lists must have a readable value.
    for (const auto& k : CardModel::keys()) EXPECT_TRUE(card.get(k).has_value()) << k;
}

}  // namespace
