// The SMS service end to end over the card emulator: what the card receives
// (read back by the emulator's own PDU reader), listing both storages with
// reassembly, reading, deleting by identifier, and the card's reports.
#include "CardEmuProcess.h"
#include "PhoneLineAt.h"
#include "PhoneTestSupport.h"
#include "SMSPdu.h"
#include "SMSRequest.h"
#include "SMSRequestAt.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using L = PhoneLine;

// Drives the SMS request layer end to end against a card emulator reached over two
// pseudo-terminals, and checks both what the card receives and what the line reports back. The
// fixture starts the emulator, writes a two-channel serial configuration into a per-process
// temporary directory, builds a PhoneLine on it and connects the SMS signals. Those callbacks
// append to shared vectors under one mutex and wake a condition variable, which the tests wait on
// with a twenty-second limit. Each test calls bringUp first, because sending and listing follow
// the start-up sequence it waits for. Small helpers convert between hex and octets and build
// SMS-DELIVER PDUs for the emulator to store.
std::string fromHex(const std::string& hex)
{
    std::string out;
    // A lone dash gives no octets; otherwise hex digits are read in pairs and an odd trailing
    // digit is ignored.
    if (hex == "-") return out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Only the octets before the buffer's cursor are written, so the hex holds exactly what the
// buffer's write calls produced.
std::string hexOf(const SMSPduBuffer& b)
{
    static const char k[] = "0123456789ABCDEF";
    std::string hex;
    for (std::size_t i = 0; i < b.cursor(); ++i) {
        hex += k[b.data()[i] >> 4];
        hex += k[b.data()[i] & 15];
    }
    return hex;
}

// An SMS-DELIVER from the network.
std::string deliver(const std::string& sender, const std::string& text, const SMSOctets& header = {})
{
    SMSPduBuffer address;
    address.writeAddress(sender, false);
    SMSPduBuffer ud;
    ud.writeUserData(text, 0, header);
    // The leading 00 is an empty service-centre address. First octet 04 or 44 differs only in the
    // user-data-header bit 0x40, set when a header is given. The 0000 are the protocol identifier
    // and the default-alphabet coding scheme, followed by a fixed seven-octet time stamp and the
    // user data.
    return std::string("00") + (header.empty() ? "04" : "44") + hexOf(address) + "0000" + "62101241303400" + hexOf(ud);
}

class SmsCard : public ::testing::Test {
protected:
    void SetUp() override
    {
        emu = std::make_unique<CardEmuProcess>(std::vector<std::string>{"--pty", "2"});
        ASSERT_TRUE(emu->start()) << emu->error();
        ASSERT_TRUE(emu->set("regdelay", "0"));
        // The card also routes status reports (<ds> 1).
        ASSERT_TRUE(emu->send("rule AT+CNMI=? => +CNMI: (0-2),(0-3),(0,2),(1),(0,1) | OK"));
        // Keying the directory by process id keeps concurrent test processes from sharing
        // configuration files.
        dir = fs::temp_directory_path() / ("sms-card-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const std::string cfg = (dir / "serial.cfg").string();
        // Each channel is listed with its pty, baud rate, a 1 or 0 field and a role name, after a
        // header giving the count 2.
        std::ofstream(cfg) << "multi\n2\n"
                           << emu->pty(0) << "\n115200\n1\nprimary\n"
                           << emu->pty(1) << "\n38400\n0\nsecondary\n";
        PhoneLineTimings t;
        t.commandMs = 5000;
        t.retryDelayMs = 50;
        line = std::make_unique<PhoneLine>(new PhoneLineAt(nullptr, "", openModemChannelSet(cfg), t));
        log = std::make_unique<AnswerLog>(*line);
        sms = line->smsRequest();
        // The back end's configuration file is pointed into the temporary directory, so TearDown
        // removes it with everything else.
        dynamic_cast<SMSRequestAt*>(sms->backEnd())->setConfigPath((dir / "Config.ini").string());
        sms->connectMessageSent(
            [this](const PhoneLine&, const std::string& id, bool ok) { add([&] { sent.emplace_back(id, ok); }); });
        sms->connectMessageCount([this](const PhoneLine&, int c) { add([&] { counts.push_back(c); }); });
        sms->connectMessageFetched([this](const PhoneLine&, const SMSMessage& m, const SMSMessageInfo& i) {
            add([&] { fetched.emplace_back(m, i); });
        });
        sms->connectCellBroadcastReceived(
            [this](const PhoneLine&, const CBSMessage& p) { add([&] { pages.push_back(p); }); });
    }

    void TearDown() override
    {
        // The line, and with it the request object whose callbacks capture this, is released
        // before the members those callbacks touch.
        line.reset();
        log.reset();
        emu.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    template <class F>
    void add(F f)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            f();
        }
        cv.notify_all();
    }
    template <class P>
    bool waitUntil(P p)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Gives false if the predicate still fails after twenty seconds; callers assert on the
        // result.
        return cv.wait_for(lock, std::chrono::seconds(20), p);
    }

    // The start-up list runs on the second ready PIN answer; it ends with the
    // first count of the messages.
    void bringUp()
    {
        line->query(L::PinStatus);
        ASSERT_TRUE(log->waitFor(L::PinStatus, 1));
        line->query(L::PinStatus);
        ASSERT_TRUE(log->waitFor(L::LineReady, 1));
        ASSERT_TRUE(emu->waitForCommand("AT+CNMI=2,1,2,1,0", "0"));
        ASSERT_TRUE(waitUntil([&] { return !counts.empty(); }));
    }

    std::unique_ptr<CardEmuProcess> emu;
    fs::path dir;
    std::unique_ptr<PhoneLine> line;
    std::unique_ptr<AnswerLog> log;
    SMSRequest* sms = nullptr;

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::pair<std::string, bool>> sent;
    std::vector<int> counts;
    std::vector<std::pair<SMSMessage, SMSMessageInfo>> fetched;
    std::vector<CBSMessage> pages;
};

std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

TEST_F(SmsCard, SentPartsDecodeToTheSentText)
{
    bringUp();
    const std::string han = "\xE4\xBD\xA0", emoji = "\xF0\x9F\x98\x80", euro = "\xE2\x82\xAC";
    struct Case {
        std::string text;
        bool sevenBit;
        int parts;
    };
    // Worked part counts: 152 a, the euro sign (two septets through the escape) and 20 b make 174
    // septets, over 160, so two parts of up to 153. 425 septets need three parts. In UCS-2, 66
    // characters, an emoji (two units) and 10 more make 78 units, over 70, so two parts of up to
    // 67; the emoji's pair ends at unit 68 and is not split. 142 units need three.
    const std::vector<Case> cases = {
        {"Hello from Kovra", true, 1},
        {std::string(152, 'a') + euro + std::string(20, 'b'), true, 2},
        {std::string(420, 'c') + "[end]", true, 3},
        {"\xE4\xBD\xA0\xE5\xA5\xBD", false, 1},
        {repeat(han, 66) + emoji + repeat(han, 10), false, 2},
        {repeat(han, 140) + emoji, false, 3},
    };
    int expectedParts = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SMSMessage m;
        m.setRecipient("+8613900000001");
        m.setText(cases[i].text);
        m.setForceSevenBit(cases[i].sevenBit);
        sms->send("m" + std::to_string(i), m, 0);
        expectedParts += cases[i].parts;
    }
    // Each part reports once through the sent signal, so the total of parts is the number of
    // reports to wait for.
    ASSERT_TRUE(waitUntil([&] { return static_cast<int>(sent.size()) == expectedParts; }));
    for (const auto& [id, ok] : sent) EXPECT_TRUE(ok) << id;

    // What the card received, message by message (the references count up from 0;
    // single parts have none).
    bool ok = false;
    const std::vector<std::string> lines = emu->command("smssent", &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(static_cast<int>(lines.size()), expectedParts);
    std::vector<std::string> texts;
    std::map<int, std::map<int, std::string>> groups;
    std::map<int, int> alphabets;
    for (const std::string& l : lines) {
        std::istringstream in(l);
        std::string n, recipient, text;
        int alphabet, reference, total, sequence;
        in >> n >> recipient >> alphabet >> reference >> total >> sequence >> text;
        EXPECT_EQ(recipient, "+8613900000001");
        // A negative reference marks a single part. It is stored under minus its running count, so
        // it never clashes with the references, which start at 0.
        if (reference < 0) {
            texts.push_back(fromHex(text));
            alphabets[-static_cast<int>(texts.size())] = alphabet;
            continue;
        }
        groups[reference][sequence] = fromHex(text);
        alphabets[reference] = alphabet;
        EXPECT_EQ(static_cast<int>(groups[reference].size()) <= total, true);
    }
    // std::map orders references and sequences, so parts join in sequence order and groups follow
    // send order.
    for (auto& [reference, parts] : groups) {
        std::string whole;
        for (auto& [seq, t] : parts) whole += t;
        texts.push_back(whole);
    }
    // Single-part texts come first and multipart ones after, matching the order in which texts was
    // filled.
    std::vector<std::string> expected;
    for (const Case& c : cases)
        if (c.parts == 1) expected.push_back(c.text);
    for (const Case& c : cases)
        if (c.parts > 1) expected.push_back(c.text);
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(alphabets[0], 0);  // the first multipart message: 7-bit
    EXPECT_EQ(alphabets[2], 2);  // the first UCS-2 multipart message
}

TEST_F(SmsCard, ListReadDeleteAndReports)
{
    bringUp();
    const std::size_t startCounts = counts.size();
    // A two-part message whose parts sit on the SIM and on the card, and a single one.
    ASSERT_EQ(emu->command("smsin SM " + deliver("+12345", "Hello ", {0x00, 0x03, 17, 2, 1})),
              std::vector<std::string>{"1"});
    ASSERT_EQ(emu->command("smsin ME " + deliver("+12345", "world", {0x00, 0x03, 17, 2, 2})),
              std::vector<std::string>{"1"});
    ASSERT_EQ(emu->command("smsin SM " + deliver("+999", "single")), std::vector<std::string>{"2"});
    // Each +CMTI reaches the line: the last count sees both messages.
    ASSERT_TRUE(waitUntil([&] { return counts.size() > startCounts && counts.back() == 2; }));

    // The first fetch comes from beginFetch and each later one needs a fetchNext; the third fetch,
    // past both messages, carries an empty identifier.
    sms->beginFetch();
    ASSERT_TRUE(waitUntil([&] { return fetched.size() == 1; }));
    sms->fetchNext();
    sms->fetchNext();
    ASSERT_TRUE(waitUntil([&] { return fetched.size() == 3; }));
    EXPECT_EQ(fetched[0].first.text(), "single");
    EXPECT_EQ(fetched[0].second.identifier, "SM:2");
    EXPECT_EQ(fetched[0].second.status == 0, fetched[0].second.unread);  // a listing may have read it already
    EXPECT_EQ(fetched[1].first.text(), "Hello world");
    // A reassembled group's identifier joins storage:index pairs with a semicolon, and
    // deleteMessage takes it whole; the wait below shows the deletion reached the ME storage.
    EXPECT_EQ(fetched[1].second.identifier, "SM:1;ME:1");
    EXPECT_EQ(fetched[2].second.identifier, "");

    // Reading marks it read on the card; the group goes by its identifier.
    sms->setMessageRead("SM:2", true);
    ASSERT_TRUE(emu->waitForCommand("AT+CMGR=2", "0"));
    sms->deleteMessage(fetched[1].second.identifier);
    ASSERT_TRUE(emu->waitForCommand("AT+CPMS=\"ME\"", "0"));
    const std::size_t before = counts.size();
    sms->countMessages();
    ASSERT_TRUE(waitUntil([&] { return counts.size() > before; }));
    // Deleting the two-part group leaves only the single message, which was marked read just
    // before, hence an unread count of 0.
    EXPECT_EQ(counts.back(), 1);
    EXPECT_EQ(log->of(L::SmsUnreadCount).back().text, "0");

    // A status report routed by the card leads to a new count.
    const std::size_t beforeReport = counts.size();
    ASSERT_TRUE(emu->send("cds 0006040D91945152991136F00160124130340A0160124130940A00"));
    ASSERT_TRUE(waitUntil([&] { return counts.size() > beforeReport; }));

    // A cell-broadcast page, twice: reported once.
    const std::string page =
        "011000320111C2327BFC76BBCBEE46A3D168341A8D46A3D168341A8D46A3D168341A8D46A3D168341A8D46A3D"
        "168341A8D46A3D168341A8D46A3D168341A8D46A3D168341A8D46A3D168341A8D46A3D168341A8D46A3D100";
    ASSERT_TRUE(emu->send("cbm " + page));
    ASSERT_TRUE(emu->send("cbm " + page));
    ASSERT_TRUE(waitUntil([&] { return !pages.empty(); }));
    // Both pages went out before this query's answer.
    line->query(L::Manufacturer);
    ASSERT_TRUE(log->waitFor(L::Manufacturer, 1));
    // The lock is held for the final checks, so no late callback can change pages while they are
    // read.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].text(), "Belconnen");
}

}  // namespace
