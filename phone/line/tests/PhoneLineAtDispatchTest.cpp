// Query and modify dispatch of the AT line against scripted ports: for every
// query type the command, its channel and the answer read from a card reply;
// for the settings the command built from the value and the answer.

#include "PhoneTestSupport.h"

#include <gtest/gtest.h>

namespace {

using L = PhoneLine;

struct QueryCase {
    // Query type under test; the same type value is passed to query() and expected back in the
    // single answer.
    L::QueryType type;
    // Exact command text the test expects on the chosen port, with the AT prefix and any fixed
    // parameters, e.g. the facility and mode 2 for the lock queries.
    const char* command;  // expected command
    // 'P' selects the fake's primary port and 'S' its secondary; the test also requires that the
    // other port receives nothing.
    char channel;         // 'P' or 'S'
    // Information lines the scripted port returns before its final result; several lines show how
    // the line joins them, and an empty list shows the answer when the card sends none.
    std::vector<std::string> reply;
    // Answer text after the line has parsed the reply. Examples: a "+CBC: 0,80" reply answers
    // "0,80" with its prefix removed; a "+CREG: 1,5,..." reply answers only the second field, "5".
    const char* answer;  // expected answer text
    // Expected time-out of the sent command. Only AvailableOperators raises it above the default.
    int timeoutMs = 30000;
};

// Builds the table once, as a function-local static, and returns it by reference so the loop in
// the next test does not copy it.
const std::vector<QueryCase>& queryCases()
{
    // Several rows show a special parsing rule. RevisionId joins lines with "\n" and adds no
    // trailing one, while the call-forwarding and call-waiting rows end each line with "\n", so
    // two "+CCFC:" lines give "0,1\n0,4\n". VoiceMailNumber with type 145 answers the number with
    // a leading "+". SimPhonebookRange and SimPhonebookFieldLengths send the same command and
    // answer different parts of it. SimCardMode answers "OK" rather than its information line.
    static const std::vector<QueryCase> cases = {
        {L::SubscriberNumber,
         "AT+CNUM",
         'P',
         {"+CNUM: \"\",\"+8613800000000\",145"},
         "+CNUM: \"\",\"+8613800000000\",145"},
        {L::Manufacturer, "AT+CGMI", 'P', {"Tolvex"}, "Tolvex"},
        {L::Model, "AT+CGMM", 'P', {"Qel8820"}, "Qel8820"},
        {L::RevisionId, "AT+CGMR", 'P', {"V1.2", "build 7"}, "V1.2\nbuild 7"},
        {L::SerialNumber, "AT+CGSN", 'P', {"861234567890123"}, "861234567890123"},
        {L::BatteryCharge, "AT+CBC", 'P', {"+CBC: 0,80"}, "0,80"},
        {L::SignalQuality, "AT+CSQ", 'P', {"+CSQ: 20,99"}, "20,99"},
        {L::CharacterSet, "AT+CSCS?", 'S', {"+CSCS: \"UCS2\""}, "UCS2"},
        {L::SupportedCharacterSets, "AT+CSCS=?", 'S', {"+CSCS: (\"IRA\",\"UCS2\")"}, "(\"IRA\",\"UCS2\")"},
        {L::AdviceOfCharge, "AT+CAOC=0", 'P', {"+CAOC: \"00001E\""}, "00001E"},
        {L::NetworkRegistration, "AT+CREG?", 'P', {"+CREG: 1,5,\"1A2B\",\"0C3D\""}, "5"},
        {L::CurrentOperator, "AT+COPS?", 'S', {"+COPS: 0,2,\"46000\""}, "+COPS: 0,2,\"46000\""},
        {L::AvailableOperators,
         "AT+COPS=?",
         'S',
         {"+COPS: (2,\"CMCC\",\"CMCC\",\"46000\")"},
         "+COPS: (2,\"CMCC\",\"CMCC\",\"46000\")",
         240000},
        {L::PricePerUnit, "AT+CPUC?", 'P', {"+CPUC: \"RMB\",\"0.50\""}, "\"RMB\",\"0.50\""},
        {L::SubscriberId, "AT+CIMI", 'P', {"460001234567890"}, "460001234567890"},
        {L::VibratorMode, "AT+CVIB?", 'P', {"+CVIB: 1"}, "1"},
        {L::SilenceMode, "AT+CSIL?", 'P', {"+CSIL: 0"}, "0"},
        {L::SmsCenter, "AT+CSCA?", 'S', {"+CSCA: \"+8613800100500\",145"}, "\"+8613800100500\",145"},
        {L::CallerIdRestriction, "AT+CLIR?", 'S', {"+CLIR: 0,2"}, "0,2"},
        {L::LockCS, "AT+CLCK=\"CS\",2", 'S', {"+CLCK: 0"}, "0"},
        {L::LockPS, "AT+CLCK=\"PS\",2", 'S', {"+CLCK: 1"}, "1"},
        {L::LockSC, "AT+CLCK=\"SC\",2", 'S', {"+CLCK: 1"}, "1"},
        {L::LockAO, "AT+CLCK=\"AO\",2", 'S', {"+CLCK: 0,1"}, "0,1"},
        {L::LockOI, "AT+CLCK=\"OI\",2", 'S', {"+CLCK: 0"}, "0"},
        {L::LockOX, "AT+CLCK=\"OX\",2", 'S', {"+CLCK: 0"}, "0"},
        {L::LockAI, "AT+CLCK=\"AI\",2", 'S', {"+CLCK: 0"}, "0"},
        {L::LockIR, "AT+CLCK=\"IR\",2", 'S', {"+CLCK: 0"}, "0"},
        {L::LockNT, "AT+CLCK=\"NT\",2", 'S', {"+CLCK: 0"}, "0"},
        {L::LockNM, "AT+CLCK=\"NM\",2", 'S', {"+CLCK: 0"}, "0"},
        {L::LockNS, "AT+CLCK=\"NS\",2", 'S', {"+CLCK: 0"}, "0"},
        {L::LockNA, "AT+CLCK=\"NA\",2", 'S', {"+CLCK: 0"}, "0"},
        {L::LockAB, "AT+CLCK=\"AB\",2", 'S', {"+CLCK: 0"}, "0"},
        {L::LockAG, "AT+CLCK=\"AG\",2", 'S', {"+CLCK: 0"}, "0"},
        {L::LockAC, "AT+CLCK=\"AC\",2", 'S', {"+CLCK: 0"}, "0"},
        {L::LockFD, "AT+CLCK=\"FD\",2", 'S', {"+CLCK: 1"}, "1"},
        {L::ClosedUserGroup, "AT+CCUG?", 'S', {"+CCUG: 0,0,0"}, "0,0,0"},
        {L::ForwardUnconditional, "AT+CCFC=0,2", 'S', {"+CCFC: 0,1", "+CCFC: 0,4"}, "0,1\n0,4\n"},
        {L::ForwardBusy, "AT+CCFC=1,2", 'S', {"+CCFC: 1,1,\"+8613900000000\",145"}, "1,1,\"+8613900000000\",145\n"},
        {L::ForwardNoReply, "AT+CCFC=2,2", 'S', {"+CCFC: 0,7"}, "0,7\n"},
        {L::ForwardNotReachable, "AT+CCFC=3,2", 'S', {}, ""},
        {L::ForwardAll, "AT+CCFC=4,2", 'S', {"+CCFC: 0,1"}, "0,1\n"},
        {L::ForwardAllConditional, "AT+CCFC=5,2", 'S', {"+CCFC: 0,1"}, "0,1\n"},
        {L::CallWaiting, "AT+CCWA=1,2", 'S', {"+CCWA: 1,1", "+CCWA: 0,2"}, "1,1\n0,2\n"},
        {L::CellBroadcastChannels, "AT+CSCB?", 'S', {"+CSCB: 0,\"50,4370\",\"0-3\""}, "50,4370"},
        {L::SimPhonebookFieldLengths, "AT+CPBR=?", 'S', {"+CPBR: (1-250),40,14"}, "40,14"},
        {L::PhoneFunctionality, "AT+CFUN?", 'P', {"+CFUN: 1"}, "1"},
        {L::PinStatus, "AT+CPIN?", 'P', {"+CPIN: SIM PIN"}, "SIM PIN"},
        {L::VoiceMailNumber, "AT+CSVM?", 'P', {"+CSVM: 1,\"13800138000\",145"}, "+13800138000"},
        {L::LockPF, "AT+CLCK=\"PF\",2", 'S', {"+CLCK: 0"}, "0"},
        {L::LockPN, "AT+CLCK=\"PN\",2", 'S', {"+CLCK: 0"}, "0"},
        {L::LockPU, "AT+CLCK=\"PU\",2", 'S', {"+CLCK: 0"}, "0"},
        {L::LockPP, "AT+CLCK=\"PP\",2", 'S', {"+CLCK: 0"}, "0"},
        {L::LockPC, "AT+CLCK=\"PC\",2", 'S', {"+CLCK: 0"}, "0"},
        {L::AccumulatedCallMeter, "AT+CACM?", 'P', {"+CACM: \"000010\""}, "000010"},
        {L::AccumulatedCallMeterMax, "AT+CAMM?", 'P', {"+CAMM: \"0000FF\""}, "0000FF"},
        {L::PreferredOperators, "AT+CPOL?", 'S', {"+CPOL: 1,2,\"46000\""}, "+CPOL: 1,2,\"46000\""},
        {L::PreferredListSelect, "AT+CPLS?", 'P', {"+CPLS: 0"}, "0"},
        {L::OperatorNames,
         "AT+COPN",
         'S',
         {"+COPN: \"46000\",\"CMCC\"", "+COPN: \"46001\",\"UNICOM\""},
         "+COPN: \"46000\",\"CMCC\"\n+COPN: \"46001\",\"UNICOM\""},
        {L::SimPhonebookRange, "AT+CPBR=?", 'S', {"+CPBR: (1-250),40,14"}, "1-250"},
        {L::QosProfile, "AT+CGEQREQ?", 'P', {"+CGEQREQ: 1,2,64,64"}, "+CGEQREQ: 1,2,64,64"},
        // Served by the vendor hook, all on the primary channel.
        {L::ServiceMapping, "AT^DSML", 'P', {"^DSML: 1,2"}, "^DSML: 1,2"},
        {L::TdSignalQuality, "AT^DSQ=2", 'P', {"^DSQ: 45"}, "^DSQ: 45"},
        {L::SimCardMode, "AT^CARDMODE", 'P', {"^CARDMODE: 2"}, "OK"},
        {L::VendorPinStatus, "AT^CPIN", 'P', {"^CPIN: READY,,10,3,10,3"}, "^CPIN: READY,,10,3,10,3"},
        {L::VendorOperatorQuery, "AT+COPS", 'P', {"+COPS: 0"}, "+COPS: 0"},
        {L::NetworkMode, "AT^DSTM?", 'P', {"^DSTM: 0,2,1"}, "^DSTM: 0,2,1"},
        {L::PowerOnMode, "AT^DDTM?", 'P', {"^DDTM: 1,1"}, "^DDTM: 1,1"},
        {L::EmergencyNumbers, "AT^DPBE", 'P', {"^DPBE: \"112\"", "^DPBE: \"911\""}, "^DPBE: \"112\"\n^DPBE: \"911\""},
        {L::HardwareVersion, "AT^HVER", 'P', {"^HVER: H2.0"}, "^HVER: H2.0"},
        {L::PinAttempts, "AT^DRAP", 'P', {"^DRAP: 3,10,3,10"}, "3,10,3,10"},
        {L::PowerState, "AT+CFUN?", 'P', {"+CFUN: 1"}, "+CFUN: 1"},
    };
    // The static is initialised only on the first call, so the table lives until program exit.
    return cases;
}

// Covers, for each table row: the command, its time-out and its channel; that nothing is answered
// until the reply arrives; and that exactly one answer follows.
TEST(PhoneLineAtQuery, EveryQueryTypeSendsItsCommandOnItsChannelAndAnswersOnce)
{
    for (const QueryCase& c : queryCases()) {
        // The trace puts the type number and command into every failure message, because all rows
        // run inside this one test.
        SCOPED_TRACE(std::string("type ") + std::to_string(c.type) + " " + c.command);
        // A fresh fake per row, so a command or answer left over from one row cannot count toward
        // the next.
        FakeLine f;
        f.line->query(c.type);
        // Picks the port by reference from the row's channel letter. The other reference is used
        // to prove that the second port stays silent.
        auto& port = c.channel == 'P' ? f.primary : f.secondary;
        auto& other = c.channel == 'P' ? f.secondary : f.primary;
        const auto sent = port->sent();
        // ASSERT rather than EXPECT, because the following lines index sent[0] and would read out
        // of range if nothing had been sent.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].command, c.command);
        EXPECT_EQ(sent[0].timeoutMs, c.timeoutMs);
        EXPECT_TRUE(other->sent().empty());
        // The log must still be empty here: an answer before the port replies would mean the line
        // answered from something other than the card.
        EXPECT_TRUE(f.log->all().empty()) << "answered before the reply";
        // answer() returns whether a command was pending to receive the reply; false would mean
        // the command was already consumed.
        ASSERT_TRUE(port->answer(c.reply));
        // Exactly one answer: the false flag that every query test expects, the type, and the
        // parsed text. A second or duplicate answer makes the vector unequal.
        EXPECT_EQ(f.log->all(), (std::vector<Answer>{{false, c.type, c.answer}}));
    }
}

// Covers replies with no information lines, where the final result is an error or missing (a
// time-out). Each still gives one answer, whose text comes from what the reply held.
TEST(PhoneLineAtQuery, FailedOrTimedOutQueriesStillAnswerOnceWithWhatTheReplyHolds)
{
    struct Case {
        L::QueryType type;
        std::vector<std::string> reply;
        // Final result line; an empty string has the fake time the command out instead of
        // answering.
        std::string final;
        std::string answer;
    };
    // SimCardMode answers with the error final itself, which matches its success row answering the
    // final "OK". The VoiceMailNumber row shows that a "+CSVM: 0" line with an empty number
    // answers the empty text even though the final is OK.
    const std::vector<Case> cases = {
        {L::SerialNumber, {}, "", ""},
        {L::SerialNumber, {}, "+CME ERROR: 10", ""},
        {L::BatteryCharge, {}, "ERROR", ""},
        {L::LockSC, {}, "+CME ERROR: 11", ""},
        {L::ForwardBusy, {}, "", ""},
        {L::NetworkRegistration, {}, "", ""},
        {L::HardwareVersion, {}, "", ""},
        {L::SimCardMode, {}, "+CME ERROR: 10", "+CME ERROR: 10"},
        {L::VoiceMailNumber, {"+CSVM: 0,\"\",129"}, "OK", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " final '" + c.final + "'");
        FakeLine f;
        f.line->query(c.type);
        // The table does not record a channel, so the test requires exactly one pending command
        // across both ports and then answers whichever port holds it.
        ASSERT_TRUE(f.primary->outstanding().size() + f.secondary->outstanding().size() == 1);
        auto& port = f.primary->outstanding().empty() ? f.secondary : f.primary;
        // Sends the scripted lines, then the final result, or a time-out when that final is empty.
        port->answer(c.reply, c.final);
        EXPECT_EQ(f.log->all(), (std::vector<Answer>{{false, c.type, c.answer}}));
    }
}

// A question of one of the card's states that failed or timed out tells nothing of
// it: the line answers it once, with the empty text, whatever lines the reply held
// ("+CME ERROR: 14", SIM busy, is what a card says in its first seconds after
// AT+CFUN=1). A registration answer without its "+CREG:" line tells no status either:
// status 0 means "not registered, not searching" (27.007 7.2).
TEST(PhoneLineAtQuery, FailedQueryOfAStateAnswersTheEmptyText)
{
    // Each row pairs a state query with a reply that failed, timed out, or lacked its result line.
    // The expected answer is the empty text in every row, so the struct has no answer field.
    struct Case {
        L::QueryType type;
        std::vector<std::string> reply;
        std::string final;  // "" times out
    };
    // Several rows carry a valid information line and still expect the empty text: for these types
    // the failed final outweighs the parsed data. The "+CREG: 1,1" row times out. The last
    // NetworkRegistration row ends in OK without any "+CREG:" line and must not be read as status
    // 0.
    const std::vector<Case> cases = {
        {L::NetworkRegistration, {}, "ERROR"},
        {L::NetworkRegistration, {}, "+CME ERROR: 14"},
        {L::NetworkRegistration, {}, ""},
        {L::NetworkRegistration, {"+CREG: 1,1"}, ""},
        {L::NetworkRegistration, {}, "OK"},
        {L::SignalQuality, {"+CSQ: 20,99"}, "+CME ERROR: 14"},
        {L::SignalQuality, {}, ""},
        {L::TdSignalQuality, {"^DSQ: 45"}, "ERROR"},
        {L::TdSignalQuality, {}, ""},
        {L::NetworkMode, {"^DSTM: 0,2,1"}, ""},
        {L::PowerState, {"+CFUN: 1"}, "+CME ERROR: 14"},
        {L::PhoneFunctionality, {"+CFUN: 1"}, "ERROR"},
        {L::CurrentOperator, {"+COPS: 0,2,\"46000\""}, ""},
        {L::PinStatus, {"+CPIN: SIM PIN"}, "+CME ERROR: 14"},
        {L::BatteryCharge, {"+CBC: 0,80"}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " final '" + c.final + "'");
        FakeLine f;
        f.line->query(c.type);
        ASSERT_TRUE(f.primary->outstanding().size() + f.secondary->outstanding().size() == 1);
        // Same port choice as the test before: the table names no channel, so the port with the
        // pending command gets the reply.
        auto& port = f.primary->outstanding().empty() ? f.secondary : f.primary;
        port->answer(c.reply, c.final);
        // The empty text in every case, so a parser that fell back to a default such as "0" would
        // fail here.
        EXPECT_EQ(f.log->all(), (std::vector<Answer>{{false, c.type, ""}}));
    }
}

// Types with no query command are answered synchronously inside query(), and neither port receives
// anything.
TEST(PhoneLineAtQuery, TypesWithoutCommandAnswerAtOnceAndSendNothing)
{
    struct Case {
        L::QueryType type;
        std::string answer;
    };
    // Most types answer the empty text; NoneQuery answers "none" and LineReady answers "yes". The
    // casted numbers are type values the test expects to answer the empty text without sending.
    const std::vector<Case> cases = {
        {L::EnterPin, ""},
        {L::PasswordSC, ""},
        {L::RadioOff, ""},
        {L::UssdRequest, ""},
        {L::EmptyQuery, ""},
        {L::NoneQuery, "none"},
        {L::LineReady, "yes"},
        {L::ErrorReporting, ""},
        {L::UsimQos, ""},
        {L::PacketAttach, ""},
        {L::SoftReset, ""},
        {L::ModeChanged, ""},
        {static_cast<L::QueryType>(65), ""},
        {static_cast<L::QueryType>(110), ""},
        {static_cast<L::QueryType>(163), ""},
    };
    for (const Case& c : cases) {
        // SCOPED_TRACE takes the type directly, so each failure shows its type value.
        SCOPED_TRACE(c.type);
        FakeLine f;
        f.line->query(c.type);
        EXPECT_TRUE(f.primary->sent().empty());
        EXPECT_TRUE(f.secondary->sent().empty());
        // The answer must already be logged when query() returns, since no port reply is given in
        // this test.
        EXPECT_EQ(f.log->all(), (std::vector<Answer>{{false, c.type, c.answer}}));
    }
}

// FakeLine(false) gives one AT port. Commands of both channels then go to the primary in call
// order and are answered in that order, and the primary keeps its upper-case markers.
TEST(PhoneLineAtQuery, OneAtPortCarriesBothChannels)
{
    FakeLine f(false);
    f.line->query(L::CharacterSet);
    f.line->query(L::Manufacturer);
    // CharacterSet is a secondary-channel query in the table, so its appearing on the primary
    // shows the channel was folded onto the one port.
    EXPECT_EQ(f.primary->commands(), (std::vector<std::string>{"AT+CSCS?", "AT+CGMI"}));
    // Replies are consumed in send order; each answer() call satisfies the oldest pending command.
    f.primary->answer({"+CSCS: \"IRA\""});
    f.primary->answer({"Tolvex"});
    // Answer order follows the reply order, one answer for each query.
    EXPECT_EQ(f.log->all(), (std::vector<Answer>{{false, L::CharacterSet, "IRA"}, {false, L::Manufacturer, "Tolvex"}}));
    EXPECT_EQ(f.primary->markers(), "TFN?") << "the markers change only on a separate secondary engine";
}

// With a separate secondary port, its engine's markers are the lower-case form of the primary's,
// while the primary keeps the upper-case ones.
TEST(PhoneLineAtQuery, SecondaryEngineGetsLowerCaseMarkers)
{
    FakeLine f;
    EXPECT_EQ(f.secondary->markers(), "tfn?");
    EXPECT_EQ(f.primary->markers(), "TFN?");
}

// One setting: the value handed to modify(), the command expected from it, the port, the time-out,
// and the answer expected when the card refuses.
struct ModifyCase {
    L::QueryType type;
    std::string value;
    const char* command;
    char channel;
    int timeoutMs = 30000;
    // Default answer to the refusal "+CME ERROR: 3"; the rows for QosProfile and PdpContext
    // override it with the error text itself.
    const char* refused = "ERROR";  // the answer to "+CME ERROR: 3"
};

// Checks, for each setting, the command built from the value, its port and time-out. It then
// checks the answer for an OK final and for a "+CME ERROR: 3" final.
TEST(PhoneLineAtModify, SettingsBuildTheirCommandFromTheValueAndAnswerOkOrError)
{
    // The value is generally appended after "=", but several rows transform it. ForwardBusy puts
    // its reason code first ("AT+CCFC=1," then the value). CellBroadcastChannels wraps the value
    // in quotes after "0,". UssdRequest quotes the value and writes an embedded quote as \22.
    // RadioOff ignores its value and always sends "AT+CFUN=0". SoftReset sends "AT^DSRST" with no
    // value. SmsFormat reuses the command "AT^DTCS".
    const std::vector<ModifyCase> cases = {
        {L::CharacterSet, "UCS2", "AT+CSCS=\"UCS2\"", 'S'},
        {L::CurrentOperator, "1,2,\"46000\"", "AT+COPS=1,2,\"46000\"", 'S', 120000},
        {L::PricePerUnit, "\"RMB\",\"0.50\"", "AT+CPUC=\"RMB\",\"0.50\"", 'P'},
        {L::VibratorMode, "1", "AT+CVIB=1", 'P'},
        {L::SilenceMode, "0", "AT+CSIL=0", 'P'},
        {L::SmsCenter, "\"+8613800100500\",145", "AT+CSCA=\"+8613800100500\",145", 'S'},
        {L::CallerIdRestriction, "1", "AT+CLIR=1", 'S'},
        {L::LockSC, "1,\"1234\"", "AT+CLCK=\"SC\",1,\"1234\"", 'S'},
        {L::LockNS, "0,\"0000\"", "AT+CLCK=\"NS\",0,\"0000\"", 'S'},
        {L::LockPC, "0,\"0000\"", "AT+CLCK=\"PC\",0,\"0000\"", 'S'},
        {L::PasswordSC, "\"1234\",\"4321\"", "AT+CPWD=\"SC\",\"1234\",\"4321\"", 'S'},
        {L::PasswordP2, "\"1111\",\"2222\"", "AT+CPWD=\"P2\",\"1111\",\"2222\"", 'S'},
        {L::PasswordPU, "\"1\",\"2\"", "AT+CPWD=\"PU\",\"1\",\"2\"", 'S'},
        {L::ClosedUserGroup, "1,2,0", "AT+CCUG=1,2,0", 'S'},
        {L::ForwardBusy, "3,\"13900000000\",129,1", "AT+CCFC=1,3,\"13900000000\",129,1", 'S'},
        {L::ForwardAllConditional, "4,,,1", "AT+CCFC=5,4,,,1", 'S'},
        {L::CallWaiting, "1", "AT+CCWA=1,1", 'S'},
        {L::CellBroadcastChannels, "50,4370", "AT+CSCB=0,\"50,4370\"", 'S'},
        {L::RadioOff, "anything", "AT+CFUN=0", 'S'},
        {L::RadioOn, "", "AT+CFUN=1", 'S'},
        {L::UssdRequest, "*100#", "AT+CUSD=1,\"*100#\"", 'P'},
        {L::UssdRequest, "say \"hi\"", "AT+CUSD=1,\"say \\22hi\\22\"", 'P'},
        {L::AccumulatedCallMeter, "1234", "AT+CACM=\"1234\"", 'P'},
        {L::AccumulatedCallMeterMax, "500,\"1234\"", "AT+CAMM=500,\"1234\"", 'P'},
        {L::PreferredOperators, "1,2,\"46000\"", "AT+CPOL=1,2,\"46000\"", 'P'},
        {L::PreferredListSelect, "1", "AT+CPLS=1", 'P'},
        {L::EnterPin2, "\"1234\"", "AT^DPIN2=\"1234\"", 'S'},
        // Vendor settings.
        {L::TestControlIndication, "1", "AT^DTCS=1", 'P'},
        {L::SmsFormat, "0", "AT^DTCS=0", 'P'},
        {L::TdSignalQuality, "0", "AT^DSQ=0", 'P'},
        {L::PacketRegistrationReporting, "1", "AT+CGREG=1", 'P'},
        {L::PacketAttach, "1", "AT+CGATT=1", 'P'},
        {L::PacketEventReporting, "1", "AT+CGEREP=1", 'P'},
        {L::QosProfile, "1,2,64,64", "AT+CGEQREQ=1,2,64,64", 'S', 30000, "+CME ERROR: 3"},
        {L::PdpContext, "1,\"IP\",\"cmnet\"", "AT+CGDCONT=1,\"IP\",\"cmnet\"", 'S', 30000, "+CME ERROR: 3"},
        {L::RegistrationReporting, "1", "AT+CREG=1", 'P'},
        {L::TeCharacterSet, "\"UCS2\"", "AT+CSCS=\"UCS2\"", 'P'},
        {L::ReadPbByPfOn, "1", "AT^RKEPBI=1", 'P'},
        {L::ReadPbByPfOff, "0", "AT^RKEPBI=0", 'P'},
        {L::FunctionalityOn, "1,0", "AT+CFUN=1,0", 'P'},
        {L::FunctionalityOff, "0,0", "AT+CFUN=0,0", 'S'},
        {L::OperatorFormat, "3,2", "AT+COPS=3,2", 'P'},
        {L::NetworkMode, "0,2,1", "AT^DSTM=0,2,1", 'P'},
        {L::PowerOnMode, "1,1", "AT^DDTM=1,1", 'P'},
        {L::SupplementaryNotifications, "1,1", "AT+CSSN=1,1", 'P'},
        {L::PhonebookReadyReporting, "1", "AT^DPBN=1", 'P'},
        {L::CallerIdPresentation, "1", "AT+CLIP=1", 'P'},
        {L::CallProgressReporting, "1", "AT^DCPI=1", 'P'},
        {L::CellularResultCodes, "1", "AT+CRC=1", 'P'},
        {L::CallStatusReporting, "1", "AT^DSCI=1", 'P'},
        {L::SmsReadyReporting, "1", "AT^DSMN=1", 'P'},
        {L::SmsBearer, "1", "AT+CGSMS=1", 'P'},
        {L::NewMessageIndication, "2,1,0,0,0", "AT+CNMI=2,1,0,0,0", 'P'},
        {L::SmsStorageSim, "\"SM\",\"SM\",\"SM\"", "AT+CPMS=\"SM\",\"SM\",\"SM\"", 'P'},
        {L::HsdpaReporting, "1", "AT+HSIND=1", 'P'},
        {L::CellCapabilityReporting, "1", "AT^DCINFO=1", 'P'},
        {L::SoftReset, "", "AT^DSRST", 'P'},
    };
    for (const ModifyCase& c : cases) {
        // Runs every row twice, once accepted and once refused, each time with a new fake.
        for (const bool ok : {true, false}) {
            SCOPED_TRACE(std::string(c.command) + (ok ? " OK" : " ERROR"));
            FakeLine f;
            f.line->modify(c.type, c.value);
            auto& port = c.channel == 'P' ? f.primary : f.secondary;
            auto& other = c.channel == 'P' ? f.secondary : f.primary;
            const auto sent = port->sent();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].command, c.command);
            EXPECT_EQ(sent[0].timeoutMs, c.timeoutMs);
            EXPECT_TRUE(other->sent().empty());
            EXPECT_TRUE(f.log->all().empty());
            // No information lines, only the final result. The refusal is the numeric error 3.
            port->answer({}, ok ? "OK" : "+CME ERROR: 3");
            // Modify answers carry the true flag. An accepted setting answers "OK"; a refused one
            // answers the row's refused text.
            EXPECT_EQ(f.log->all(), (std::vector<Answer>{{true, c.type, ok ? "OK" : c.refused}}));
        }
    }
}

// The card's refusal of the packet-data context or of the QoS profile says
// why: the error number of its final result (27.007 9.2: "+CME ERROR: <err>",
// numeric with AT+CMEE=1, verbose with AT+CMEE=2; V.250's "+EXT ERROR: <n>"
// under its own name), or "ERROR" when it gave none. Nothing but the number is taken from the card's line.
TEST(PhoneLineAtModify, PacketDataSettingsRefusedSayWhy)
{
    // Final result and expected answer. Numeric errors keep their number; a verbose text is mapped
    // to its number, so "unknown" gives 100. An "+EXT ERROR:" with an unknown text keeps only its
    // prefix. Any other final, or a time-out, answers "ERROR".
    const struct {
        const char* final;  // "" a time-out
        const char* answer;
    } cases[] = {
        {"+CME ERROR: 100", "+CME ERROR: 100"},
        {"+CME ERROR: unknown", "+CME ERROR: 100"},
        {"+CME ERROR: 148", "+CME ERROR: 148"},
        {"+CME ERROR: unspecified GPRS error", "+CME ERROR: 148"},
        {"+CME ERROR: 133", "+CME ERROR: 133"},
        {"+CME ERROR: 3", "+CME ERROR: 3"},
        {"+CME ERROR: 4711", "+CME ERROR: 4711"},
        {"+EXT ERROR: 3", "+EXT ERROR: 3"},
        {"+EXT ERROR: 0", "+EXT ERROR: 0"},
        {"+EXT ERROR: unknown", "+EXT ERROR:"},
        {"ERROR", "ERROR"},
        {"NO CARRIER", "ERROR"},
        {"", "ERROR"},
    };
    // Both packet-data settings share one mapping, and both are sent on the secondary port.
    for (const L::QueryType type : {L::QosProfile, L::PdpContext}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(type) + " " + c.final);
            FakeLine f;
            f.line->modify(type, "1");
            // ASSERT, because answering the secondary without a pending command would test
            // nothing.
            ASSERT_EQ(f.secondary->sent().size(), 1u);
            f.secondary->answer({}, c.final);
            EXPECT_EQ(f.log->all(), (std::vector<Answer>{{true, type, c.answer}}));
        }
    }
    // A verbose text of the card's own is no number of the list; it never
    // passes for a success.
    FakeLine f;
    // A verbose text outside the known list, whose words include "OK", sent as the error final.
    f.line->modify(L::QosProfile, "1");
    f.secondary->answer({}, "+CME ERROR: BOOKED OK");
    ASSERT_EQ(f.log->all().size(), 1u);
    // rfind with position 0 checks only for a prefix: the answer must start with "+CME ERROR: ".
    EXPECT_EQ(f.log->all()[0].text.rfind("+CME ERROR: ", 0), 0u) << f.log->all()[0].text;
    // The card's "OK" must not appear anywhere in the answer, so the card's own text is not copied
    // through.
    EXPECT_EQ(f.log->all()[0].text.find("OK"), std::string::npos) << f.log->all()[0].text;
}

// Values that could end the command or start another are refused with "ERROR" before anything is
// sent. These include CR or LF, a semicolon outside quotes, an unbalanced quote, and the control
// characters 0x1A and 0x1B.
TEST(PhoneLineAtModify, ValuesThatWouldChangeTheCommandAreRefusedAndNothingIsSent)
{
    struct Case {
        L::QueryType type;
        std::string value;
    };
    // The semicolon rows are refused because the semicolon stands outside any quoted string; the
    // test after this one shows that a semicolon inside quotes is accepted. The VoiceMailNumber
    // rows put a quote into the number, which would close the command's own quotes.
    const std::vector<Case> cases = {
        {L::SmsCenter, "\"+8613800100500\",145\r\nAT+CFUN=0"},
        {L::SmsCenter, "1\nATD112;"},
        {L::VibratorMode, "1;+CFUN=0"},
        {L::LockSC, "1,\"1234"},            // an opened quote never closed
        {L::PasswordSC, "\"1\",\"2\"\"3"},  // odd number of quotes
        {L::PdpContext, "1,\"IP\",\"net\";+CFUN=0"},
        {L::NetworkMode, "0\x1a"},
        {L::PacketAttach, "1\x1b"},
        {L::UsimQos, "1;D"},
        {L::SmsStorageMe, "\"ME\"\r"},
        {L::UssdRequest, "*100#\x1a"},
        {L::CharacterSet, "GSM\x1b"},
        {L::EnterPin, "1234\x1a"},
        {L::EnterPuk, "12345678,12\x1b"},
        {L::VoiceMailNumber, "+138\",129;+CFUN=0"},
        {L::VoiceMailNumber, "1380\"0"},
        {L::PhoneFunctionality, "1;+CFUN=0"},
        {L::CurrentOperator, "0\r"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        FakeLine f;
        f.line->modify(c.type, c.value);
        EXPECT_TRUE(f.primary->sent().empty());
        EXPECT_TRUE(f.secondary->sent().empty());
        // The refusal uses the same answer form as a card refusal, the true flag with "ERROR", and
        // it arrives while no port has received anything.
        EXPECT_EQ(f.log->all(), (std::vector<Answer>{{true, c.type, "ERROR"}}));
    }
}

// Quoting is tracked across the value: here the semicolon sits inside the closed quotes around
// "a;b", so the value is sent unchanged on the secondary.
TEST(PhoneLineAtModify, QuotesAndSemicolonsInsideQuotedStringsAreAccepted)
{
    FakeLine f;
    f.line->modify(L::PdpContext, "1,\"IP\",\"a;b\"");
    EXPECT_EQ(f.secondary->commands(), (std::vector<std::string>{"AT+CGDCONT=1,\"IP\",\"a;b\""}));
}

// Types that have no setting answer at once without sending. They answer "ERROR", except
// ModifyAcknowledge, which answers "OK".
TEST(PhoneLineAtModify, TypesWithoutSettingAnswerAtOnce)
{
    struct Case {
        L::QueryType type;
        std::string answer;
    };
    // The casted numbers are type values the test expects to be refused at once, like the named
    // types.
    const std::vector<Case> cases = {
        {L::SerialNumber, "ERROR"},
        {L::ErrorReporting, "ERROR"},
        {L::Manufacturer, "ERROR"},
        {L::PinStatus, "ERROR"},
        {L::LineReady, "ERROR"},
        {L::ModifyAcknowledge, "OK"},
        {L::HardwareVersion, "ERROR"},
        {L::PowerState, "ERROR"},
        {L::SimPhonebookRange, "ERROR"},
        {static_cast<L::QueryType>(70), "ERROR"},
        {static_cast<L::QueryType>(160), "ERROR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        FakeLine f;
        // Any value, here "1", is ignored for these types; only the type decides.
        f.line->modify(c.type, "1");
        EXPECT_TRUE(f.primary->sent().empty());
        EXPECT_TRUE(f.secondary->sent().empty());
        EXPECT_EQ(f.log->all(), (std::vector<Answer>{{true, c.type, c.answer}}));
    }
}

// PIN and PUK codes are wrapped in quotes, and a quote inside a code is written as \22. The answer
// is the final word, then a comma, then the status text from a "+CPIN:" line, with nothing after
// the comma when no such line came.
TEST(PhoneLineAtModify, EnterPinAndPukQuoteTheirCodesAndAnswerWithThePinText)
{
    struct Case {
        L::QueryType type;
        std::string value;
        std::string command;
        std::vector<std::string> reply;
        std::string final;
        std::string answer;
    };
    // A PUK value of "code,newpin" is split at the comma and each part is quoted. A PUK with no
    // comma repeats the one code as both parameters. A "+CME ERROR: 16" final still answers the
    // plain word "ERROR".
    const std::vector<Case> cases = {
        {L::EnterPin, "1234", "AT+CPIN=\"1234\"", {}, "OK", "OK,"},
        {L::EnterPin, "1234", "AT+CPIN=\"1234\"", {"+CPIN: SIM PIN"}, "+CME ERROR: 16", "ERROR,SIM PIN"},
        {L::EnterPuk, "12345678,4321", "AT+CPIN=\"12345678\",\"4321\"", {"+CPIN: READY"}, "OK", "OK,READY"},
        {L::EnterPuk, "12345678", "AT+CPIN=\"12345678\",\"12345678\"", {"+CPIN: SIM PUK"}, "ERROR", "ERROR,SIM PUK"},
        {L::EnterPin, "12\"34", "AT+CPIN=\"12\\2234\"", {}, "ERROR", "ERROR,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        FakeLine f;
        f.line->modify(c.type, c.value);
        EXPECT_EQ(f.primary->commands(), std::vector<std::string>{c.command});
        // These commands go to the primary port; the status line arrives before the final result.
        f.primary->answer(c.reply, c.final);
        EXPECT_EQ(f.log->all(), (std::vector<Answer>{{true, c.type, c.answer}}));
    }
}

TEST(PhoneLineAtModify, VoiceMailNumberFormsItsCommandFromTheNumber)
{
    // A leading "+" is removed and the number type 145 is sent. Without a "+", type 129 is sent.
    // The empty number sends "AT+CSVM=0" with no number at all.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"+8613800138000", "AT+CSVM=1,\"8613800138000\",145"},
        {"13800138000", "AT+CSVM=1,\"13800138000\",129"},
        {"", "AT+CSVM=0"},
    };
    for (const auto& [value, command] : cases) {
        FakeLine f;
        f.line->modify(L::VoiceMailNumber, value);
        EXPECT_EQ(f.primary->commands(), std::vector<std::string>{command});
        // answer() with no arguments; the test expects the setting to answer "OK" afterward.
        f.primary->answer();
        EXPECT_EQ(f.log->all(), (std::vector<Answer>{{true, L::VoiceMailNumber, "OK"}}));
    }
}

// When the functionality value is "1" or "4", a PIN status query follows it on the primary port.
// For "0", or for a value the line does not recognise such as "x", only the functionality command
// is sent, with the value copied into it.
TEST(PhoneLineAtModify, PhoneFunctionalityOnAsksThePinStatusBehindIt)
{
    for (const auto& [value, expected] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"1", {"AT+CFUN=1", "AT+CPIN?"}},
             {"4", {"AT+CFUN=4", "AT+CPIN?"}},
             {"0", {"AT+CFUN=0"}},
             {"x", {"AT+CFUN=x"}},
         }) {
        FakeLine f;
        f.line->modify(L::PhoneFunctionality, value);
        // The follow-up is already among the primary's commands, though no reply to AT+CFUN has
        // been given.
        EXPECT_EQ(f.primary->commands(), expected);
    }
}

// These two settings answer with their information lines joined by "\n" whatever the final result,
// so the OK run and the ERROR run expect the same text.
TEST(PhoneLineAtModify, VendorResponseTextSettingsAnswerWithTheResponse)
{
    for (const auto& [type, command] : std::vector<std::pair<L::QueryType, std::string>>{
             {L::UsimQos, "AT^DTQOS=1"}, {L::SmsStorageMe, "AT+CPMS=1"}}) {
        for (const bool ok : {true, false}) {
            FakeLine f;
            f.line->modify(type, "1");
            EXPECT_EQ(f.primary->commands(), std::vector<std::string>{command});
            f.primary->answer({"^DTQOS: 1,2,3", "more"}, ok ? "OK" : "ERROR");
            EXPECT_EQ(f.log->all(), (std::vector<Answer>{{true, type, "^DTQOS: 1,2,3\nmore"}}));
        }
    }
}

// Power-off sends AT+CFUN=0 on the secondary; once the card answers OK, RadioOff is answered "OK"
// and AT+CPWROFF goes to the primary. A later plain RadioOff must not repeat the power-off, and
// the powering-off state must be clear by then.
TEST(PhoneLineAtModify, PowerOffSendsPowerOffOnceAndLaterRadioOffIsOnlyRadioOff)
{
    FakeLine f;
    f.line->powerOff();
    EXPECT_EQ(f.secondary->commands(), std::vector<std::string>{"AT+CFUN=0"});
    f.secondary->answer();
    EXPECT_EQ(f.log->of(L::RadioOff), (std::vector<Answer>{{true, L::RadioOff, "OK"}}));
    // AT+CPWROFF appears only after the radio-off reply, so the order of the two commands is tied
    // to that reply.
    EXPECT_EQ(f.primary->commands(), std::vector<std::string>{"AT+CPWROFF"});
    f.primary->answer();

    // Forgets the earlier commands so the next check sees only what the later RadioOff causes.
    f.primary->clearSent();
    f.line->modify(L::RadioOff, "");
    f.secondary->answer();
    EXPECT_TRUE(f.primary->commands().empty()) << "the power-off ran already";
    EXPECT_FALSE(f.at->isPoweringOff());
}

// If the card refuses the radio-off, RadioOff answers "ERROR" and no AT+CPWROFF is sent. A later
// successful RadioOff also sends none, so the pending power-off does not survive the failure.
TEST(PhoneLineAtModify, FailedRadioOffDuringPowerOffSendsNoPowerOff)
{
    FakeLine f;
    f.line->powerOff();
    f.secondary->answer({}, "+CME ERROR: 3");
    EXPECT_EQ(f.log->of(L::RadioOff), (std::vector<Answer>{{true, L::RadioOff, "ERROR"}}));
    EXPECT_TRUE(f.primary->commands().empty());
    f.line->modify(L::RadioOff, "");
    f.secondary->answer();
    EXPECT_TRUE(f.primary->commands().empty());
}

// A "+CPIN: READY" status is one trigger of a startup gate that the test comment says needs two
// triggers. After a full power-off, one READY again causes no further commands, so the count has
// started over.
TEST(PhoneLineAtModify, PowerOffResetsTheStartupGate)
{
    FakeLine f;
    f.line->query(L::PinStatus);
    f.primary->answer({"+CPIN: READY"});  // first trigger: the gate opens
    f.line->powerOff();
    f.secondary->answer();
    // Completes the power-off on the primary before clearing the record of its commands.
    f.primary->answer();  // AT+CPWROFF OK
    f.primary->clearSent();
    f.line->query(L::PinStatus);
    f.primary->answer({"+CPIN: READY"});
    // Only the status query itself was sent: one trigger after power-off sends nothing more.
    EXPECT_EQ(f.primary->commands(), std::vector<std::string>{"AT+CPIN?"}) << "two triggers are needed again";
}

// SmsUnreadCount neither sends a command nor logs an answer, whether or not its value is a number.
TEST(PhoneLineAtModify, SmsUnreadCountSendsAndAnswersNothing)
{
    FakeLine f;
    f.line->modify(L::SmsUnreadCount, "3");
    f.line->modify(L::SmsUnreadCount, "not a number");
    EXPECT_TRUE(f.primary->sent().empty());
    EXPECT_TRUE(f.log->all().empty());
}

}  // namespace
