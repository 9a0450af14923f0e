// The SMS service over a scripted primary port: sending in parts, storing,
// listing, counting, fetching, deleting and the reports.
#include "PhoneTestSupport.h"
#include "SMSFragmentCounter.h"
#include "SMSPdu.h"
#include "SMSRequest.h"
#include "SMSRequestAt.h"

#include "Config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

namespace {

namespace fs = std::filesystem;
using L = PhoneLine;

// Converts only the bytes written so far, up to the buffer's cursor, into uppercase hex with two
// digits per byte, high nibble first, so a byte 0xA8 becomes "A8". Bytes beyond the cursor are
// never read.
std::string hexOfWritten(const SMSPduBuffer& b)
{
    // Each 4-bit nibble (0 to 15) indexes this table directly.
    static const char k[] = "0123456789ABCDEF";
    std::string hex;
    for (std::size_t i = 0; i < b.cursor(); ++i) {
        hex += k[b.data()[i] >> 4];
        hex += k[b.data()[i] & 15];
    }
    return hex;
}

// An SMS-DELIVER as the card lists it.
std::string deliver(const std::string& sender, const std::string& text, const SMSOctets& header = {}, int dcs = 0)
{
    // Builds one PDU line in the form the card returns in a listing. Address and user data are
    // encoded by SMSPduBuffer itself, so the tests check the service against the same encoder it
    // uses.
    SMSPduBuffer address;
    address.writeAddress(sender, false);
    SMSPduBuffer ud;
    ud.writeUserData(text, dcs, header);
    char dcsHex[3];
    // The data coding scheme is printed as two uppercase hex digits, so 4 becomes "04". A buffer
    // of size 3 leaves room for the terminating null.
    std::snprintf(dcsHex, sizeof dcsHex, "%02X", dcs);
    // The first octet differs between a message with a header ("44") and one without ("04"). The
    // remaining fields are fixed literals.
    return std::string("00") + (header.empty() ? "04" : "44") + hexOfWritten(address) + "00" + dcsHex +
           "62101241303400" + hexOfWritten(ud);
}

// Fixture for one test. It owns a fake line and its own temporary Config.ini. It records every
// signal the SMS service emits, so a test can check the outcome after scripting answers on the
// primary port.
struct Sms {
    FakeLine f;
    SMSRequest* sms;
    SMSRequestAt* at;
    fs::path dir;
    // One (id, ok) entry per messageSent signal, in the order the signals arrive.
    std::vector<std::pair<std::string, bool>> sent;
    std::vector<int> counts;
    std::vector<std::pair<SMSMessage, SMSMessageInfo>> fetched;
    std::vector<CBSMessage> pages;
    std::mutex mutex;  // the slots run on the requesting and the reader thread

    Sms()
    {
        // The process id together with a counter kept across instances gives every fixture its own
        // directory. Loops that build many Sms objects therefore never share a fragment counter
        // file.
        static int n = 0;
        dir = fs::temp_directory_path() / ("kovra-sms-" + std::to_string(::getpid()) + "-" + std::to_string(++n));
        fs::create_directories(dir);
        sms = f.line->smsRequest();
        // The tests assume the fake line's back end is an SMSRequestAt. Otherwise the cast yields
        // null and every use of `at` would crash.
        at = dynamic_cast<SMSRequestAt*>(sms->backEnd());
        // Points the fragment counter at the temporary directory. References then start from a
        // file the test controls instead of a shared one.
        at->setConfigPath((dir / "Config.ini").string());
        sms->connectMessageSent([this](const PhoneLine&, const std::string& id, bool ok) {
            std::lock_guard<std::mutex> lock(mutex);
            sent.emplace_back(id, ok);
        });
        sms->connectMessageCount([this](const PhoneLine&, int c) {
            std::lock_guard<std::mutex> lock(mutex);
            counts.push_back(c);
        });
        sms->connectMessageFetched([this](const PhoneLine&, const SMSMessage& m, const SMSMessageInfo& i) {
            std::lock_guard<std::mutex> lock(mutex);
            fetched.emplace_back(m, i);
        });
        sms->connectCellBroadcastReceived([this](const PhoneLine&, const CBSMessage& p) {
            std::lock_guard<std::mutex> lock(mutex);
            pages.push_back(p);
        });
        // Drops whatever the setup sent, so commands() and pdus() hold only what the test itself
        // causes.
        f.primary->clearSent();
    }
    ~Sms()
    {
        std::error_code ec;
        // The error_code overload keeps the destructor from throwing when removal fails.
        fs::remove_all(dir, ec);
    }
    // Decodes every PDU the primary port received, in send order, back into messages. This lets
    // tests compare text and header instead of raw hex.
    std::vector<SMSMessage> sentParts() const
    {
        std::vector<SMSMessage> out;
        for (const std::string& hex : f.primary->pdus()) {
            SMSPduBuffer b;
            b.fromHex(hex);
            out.push_back(b.decodeMessage());
        }
        return out;
    }
    // Answers a listing: SIM lines, then card lines.
    void answerListing(const std::vector<std::string>& sim, const std::vector<std::string>& card)
    {
        // A listing always shows up as two outstanding AT^DMGL=4 commands. If that is not so,
        // ASSERT returns early and neither answer is given.
        ASSERT_EQ(f.primary->outstanding(), (std::vector<std::string>{"AT^DMGL=4", "AT^DMGL=4"}));
        // Answers are consumed in command order, so the SIM's listing has to be answered before
        // the card's.
        f.primary->answer(sim);
        f.primary->answer(card);
    }
    // Collects the text of each SmsUnreadCount report logged on the line, oldest first.
    std::vector<std::string> unreadReports() const
    {
        std::vector<std::string> out;
        for (const Answer& a : f.log->of(L::SmsUnreadCount)) out.push_back(a.text);
        return out;
    }
};

// A reference of -1 means partsOf found no concatenation element at the start of the header.
struct PartInfo {
    int reference, total, number;
    std::string text;
    bool statusReport;
};

std::vector<PartInfo> partsOf(const std::vector<SMSMessage>& parts)
{
    std::vector<PartInfo> out;
    for (const SMSMessage& m : parts) {
        const SMSOctets& h = m.userDataHeader();
        PartInfo p{-1, 0, 0, m.text(), m.statusReportRequested()};
        // Only a header that begins with element 0 of length 3 is recognised. Its next three
        // octets give reference, total and number. A caller's own element placed first hides it,
        // which is why CallersHeaderIsCountedInTheParts reads the header itself.
        if (h.size() >= 5 && h[0] == 0 && h[1] == 3) {
            p.reference = h[2];
            p.total = h[3];
            p.number = h[4];
        }
        out.push_back(p);
    }
    return out;
}

// Returns an empty string when n is zero or negative.
std::string repeat(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

const std::string kHan = "\xE4\xBD\xA0";        // one UCS-2 character
const std::string kEmoji = "\xF0\x9F\x98\x80";  // a surrogate pair
const std::string kEuro = "\xE2\x82\xAC";       // GSM extension table

// Checks where long texts are cut. In 7-bit one part holds 160 septets; with a concatenation
// header each part holds 153, so 400 becomes 153 + 153 + 94. In UCS-2 the limits are 70 and 67, so
// 150 characters become 67 + 67 + 16.
TEST(SMSRequestAt, SplittingIntoParts)
{
    struct Case {
        std::string name;
        std::string text;
        bool sevenBit;
        std::vector<std::string> pieces;  // empty: sent whole, without AT+CMMS=1
    };
    // In "euro at the cut", 152 septets plus the two-septet euro make 154, one over 153, so the
    // euro starts part two. In "emoji at the cut", 66 characters plus the two-unit pair make 68,
    // over 67, so the emoji moves to the next part as well.
    const std::vector<Case> cases = {
        {"160 septets", std::string(160, 'a'), true, {}},
        {"161 septets", std::string(161, 'a'), true, {std::string(153, 'a'), std::string(8, 'a')}},
        {"three 7-bit parts",
         std::string(400, 'b'),
         true,
         {std::string(153, 'b'), std::string(153, 'b'), std::string(94, 'b')}},
        {"euro at the cut",
         std::string(152, 'c') + kEuro + "d" + std::string(10, 'e'),
         true,
         {std::string(152, 'c'), kEuro + "d" + std::string(10, 'e')}},
        {"70 UCS-2", repeat(kHan, 70), false, {}},
        {"71 UCS-2", repeat(kHan, 71), false, {repeat(kHan, 67), repeat(kHan, 4)}},
        {"emoji at the cut",
         repeat(kHan, 66) + kEmoji + repeat(kHan, 10),
         false,
         {repeat(kHan, 66), kEmoji + repeat(kHan, 10)}},
        {"three UCS-2 parts", repeat(kHan, 150), false, {repeat(kHan, 67), repeat(kHan, 67), repeat(kHan, 16)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sms s;
        SMSMessage m;
        m.setRecipient("+8613900000001");
        m.setText(c.text);
        m.setForceSevenBit(c.sevenBit);
        m.setStatusReportRequested(true);
        // send returns the id it was given.
        EXPECT_EQ(s.sms->send("id1", m, 0), "id1");
        const auto commands = s.f.primary->commands();
        const bool multipart = std::find(commands.begin(), commands.end(), "AT+CMMS=1") != commands.end();
        const auto parts = partsOf(s.sentParts());
        if (c.pieces.empty()) {
            EXPECT_FALSE(multipart);
            ASSERT_EQ(parts.size(), 1u);
            EXPECT_EQ(parts[0].text, c.text);
            EXPECT_EQ(parts[0].reference, -1);
            continue;
        }
        EXPECT_TRUE(multipart);
        EXPECT_EQ(commands.front(), "AT+CMMS=1");
        ASSERT_EQ(parts.size(), c.pieces.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            EXPECT_EQ(parts[i].text, c.pieces[i]) << i;
            // A fresh directory holds no stored counter, so the first reference is 0, as the
            // nullptr case of ConcatenationReferenceInConfig shows.
            EXPECT_EQ(parts[i].reference, 0);
            EXPECT_EQ(parts[i].total, static_cast<int>(c.pieces.size()));
            EXPECT_EQ(parts[i].number, static_cast<int>(i + 1));
            // Only the first part carries the status-report request.
            EXPECT_EQ(parts[i].statusReport, i == 0);
        }
        // Each part went with its TP length and its own answer.
        for (std::size_t i = 0; i < parts.size(); ++i) s.f.primary->answer({"+CMGS: 1"});
        EXPECT_EQ(s.sent.size(), parts.size());
    }
}

// Coding 4 with 200 octets of data does not fit one PDU. The test requires two parts whose texts
// add up to exactly the 200 octets given, with the second numbered 2.
TEST(SMSRequestAt, EightBitDataOverOnePduGoesInParts)
{
    Sms s;
    SMSMessage m;
    m.setRecipient("123");
    m.setCoding(4);
    m.setText(std::string(200, 'x'));
    s.sms->send("d", m, 0);
    const auto parts = partsOf(s.sentParts());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].text.size() + parts[1].text.size(), 200u);
    EXPECT_EQ(parts[1].number, 2);
}

TEST(SMSRequestAt, CommandsOfOnePart)
{
    Sms s;
    SMSMessage m;
    m.setRecipient("+12345");
    m.setText("hi");
    m.setForceSevenBit(true);
    s.sms->send("x", m, 0);
    // A single 7-bit part is sent without AT+CMMS=1: only the PDU mode switch and the submit,
    // whose length argument is checked as 13.
    EXPECT_EQ(s.f.primary->commands(), (std::vector<std::string>{"AT+CMGF=0", "AT+CMGS=13"}));
    EXPECT_EQ(s.f.primary->pdus(), std::vector<std::string>{"0011000591"
                                                            "2143F50000A8"
                                                            "02E834"});
    // The submit command, the second one sent, carries a 60000 ms timeout.
    EXPECT_EQ(s.f.primary->sent()[1].timeoutMs, 60000);
    // A timed-out submit is reported as a failure for the caller's id.
    s.f.primary->answerTimeout();
    EXPECT_EQ(s.sent, (std::vector<std::pair<std::string, bool>>{{"x", false}}));
}

// Table of stored counter values and their results. A missing key, "256" and "70707" all start at
// reference 0 and leave "1". A stored 255 or 17 is used as is and leaves the next value, 256 or
// 18.
TEST(SMSRequestAt, ConcatenationReferenceInConfig)
{
    struct Case {
        const char* stored;  // nullptr: no key
        int reference;
        std::string left;
    };
    const std::vector<Case> cases = {
        {nullptr, 0, "1"}, {"255", 255, "256"}, {"256", 0, "1"}, {"70707", 0, "1"}, {"17", 17, "18"}};
    for (const Case& c : cases) {
        Sms s;
        const std::string path = (s.dir / "Config.ini").string();
        // The temporary stream closes at the end of this statement, so the file is complete before
        // send reads it.
        if (c.stored) std::ofstream(path) << "[SMS]\nSM_FragmentCounter=" << c.stored << "\n";
        SMSMessage m;
        m.setRecipient("1");
        m.setText(std::string(200, 'a'));
        m.setForceSevenBit(true);
        s.sms->send("r", m, 0);
        const auto parts = partsOf(s.sentParts());
        ASSERT_EQ(parts.size(), 2u);
        EXPECT_EQ(parts[0].reference, c.reference);
        // Forces the write now; otherwise the counter writes off this thread, and the file read
        // below could see the old value.
        s.at->flushFragmentCounter();
        CConfig config(CConfig::CONFIG_TYPE_INI, path);
        EXPECT_EQ(config.GetString("SMS", "SM_FragmentCounter", ""), c.left);
    }
}

// Multipart sends do not write Config.ini on the caller's thread; the last
// reference is written when the service goes.
TEST(SMSRequestAt, ConcatenationReferenceIsWrittenOffTheCallersThread)
{
    // The directory name depends only on the process id, so this test uses its own path apart from
    // the fixture's.
    const fs::path dir = fs::temp_directory_path() / ("kovra-sms-ref-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "Config.ini").string();
    std::ofstream(path) << "[SMS]\nSM_FragmentCounter=17\n";
    auto stored = [&] { return CConfig(CConfig::CONFIG_TYPE_INI, path).GetString("SMS", "SM_FragmentCounter", ""); };
    {
        Sms s;
        // A one-hour delay keeps the counter's writer from writing while the test runs, so only
        // the final write on destruction reaches the file.
        s.at->setConfigPath(path, 3600 * 1000);
        SMSMessage m;
        m.setRecipient("1");
        m.setText(std::string(200, 'a'));
        m.setForceSevenBit(true);
        for (int i = 0; i < 3; ++i) s.sms->send("r", m, 0);
        std::vector<int> references;
        for (const PartInfo& p : partsOf(s.sentParts())) references.push_back(p.reference);
        // Each 200-septet send becomes two parts that share one reference, and each send takes the
        // next value: 17, 18, 19.
        EXPECT_EQ(references, (std::vector<int>{17, 17, 18, 18, 19, 19}));
        EXPECT_EQ(stored(), "17");
    }
    // When the fixture is destroyed, the value after the last one used, 19, is written.
    EXPECT_EQ(stored(), "20");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// The counter is kept in memory: sending does not write the file; the writer
// thread writes it once after a burst, and the last value is written when the
// counter goes.
TEST(SMSFragmentCounterTest, CountsInMemoryAndWritesTheLastValue)
{
    const fs::path dir = fs::temp_directory_path() / ("kovra-counter-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string path = (dir / "Config.ini").string();
    auto stored = [&] { return CConfig(CConfig::CONFIG_TYPE_INI, path).GetString("SMS", "SM_FragmentCounter", ""); };
    {
        std::ofstream(path) << "[SMS]\nSM_FragmentCounter=254\n";
        SMSFragmentCounter counter(path, 3600 * 1000);  // the writer waits past the test
        // Values wrap after 255: 254, 255, then 0.
        EXPECT_EQ(counter.take(), 254);
        EXPECT_EQ(counter.take(), 255);
        EXPECT_EQ(counter.take(), 0);
        EXPECT_EQ(stored(), "254");  // nothing written on the caller's thread
    }
    // After 0 was taken, the value stored on destruction is 1.
    EXPECT_EQ(stored(), "1");
    {
        // A 1 ms delay lets the writer thread write almost at once, while the counter still lives.
        SMSFragmentCounter counter(path, 1);
        EXPECT_EQ(counter.take(), 1);
        bool written = false;
        // Polls for up to about 10 seconds (2000 tries, 5 ms apart) for the writer to store "2".
        for (int i = 0; i < 2000 && !written; ++i) {
            written = stored() == "2";
            if (!written) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(written);  // by the writer, while the counter lives
        // Another file: the old one keeps its value, the new one is read afresh.
        const std::string other = (dir / "Other.ini").string();
        // The new file has no key, so taking from it gives 0, and flush stores "1" there.
        counter.setPath(other);
        EXPECT_EQ(counter.take(), 0);
        counter.flush();
        EXPECT_EQ(CConfig(CConfig::CONFIG_TYPE_INI, other).GetString("SMS", "SM_FragmentCounter", ""), "1");
    }
    // The old file still holds "2", because the take after setPath counted against the new file.
    EXPECT_EQ(stored(), "2");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

TEST(SMSRequestAt, ModesAndStoring)
{
    {
        // Mode 1 with a failed send: the id fails, the part is stored unsent.
        Sms s;
        SMSMessage m;
        m.setRecipient("1");
        m.setText("x");
        // Mode 1: a failed submit leads to a store command whose last field is ",2".
        s.sms->send("id", m, 1);
        s.f.primary->answer({}, "+CMS ERROR: 331");
        ASSERT_EQ(s.f.primary->outstanding().size(), 1u);
        EXPECT_EQ(s.f.primary->outstanding()[0].rfind("AT+CMGW=", 0), 0u);
        EXPECT_EQ(s.f.primary->outstanding()[0].substr(s.f.primary->outstanding()[0].size() - 2), ",2");
        // The store reply yields a second messageSent signal under the id "SAVE_", this time
        // successful.
        s.f.primary->answer({"+CMGW: 4"});
        EXPECT_EQ(s.sent, (std::vector<std::pair<std::string, bool>>{{"id", false}, {"SAVE_", true}}));
        // A stored message starts a listing that ends with a count.
        s.answerListing({}, {"^DMGL: 4,2,,20", deliver("1", "x")});
        // The listing that follows the store finds one message and reports a count of 1.
        EXPECT_EQ(s.counts, std::vector<int>{1});
    }
    {
        // Store as sent; a failed store starts no listing.
        Sms s;
        SMSMessage m;
        m.setRecipient("1");
        m.setText("x");
        // Mode 4 goes straight to a store ending in ",3", with no submit before it.
        s.sms->send("id", m, 4);
        ASSERT_EQ(s.f.primary->outstanding().size(), 1u);
        EXPECT_EQ(s.f.primary->outstanding()[0].substr(s.f.primary->outstanding()[0].size() - 2), ",3");
        // A failed store reports "SAVE_" as failed and starts no listing.
        s.f.primary->answer({}, "ERROR");
        EXPECT_EQ(s.sent, (std::vector<std::pair<std::string, bool>>{{"SAVE_", false}}));
        EXPECT_TRUE(s.f.primary->outstanding().empty());
    }
    // Modes 2, 5 and -1 fail the id at once and send no command at all.
    for (int mode : {2, 5, -1}) {
        // Modes without a meaning are answered, and nothing goes out.
        Sms s;
        SMSMessage m;
        m.setRecipient("1");
        m.setText("x");
        s.sms->send("m", m, mode);
        EXPECT_EQ(s.sent, (std::vector<std::pair<std::string, bool>>{{"m", false}}));
        EXPECT_TRUE(s.f.primary->commands().empty());
    }
}

TEST(SMSRequestAt, ListingReassemblesAndFetches)
{
    Sms s;
    // A fetch run with nothing cached switches to PDU mode, then selects and lists the SIM and the
    // card, in that order.
    s.sms->beginFetch();
    EXPECT_EQ(s.f.primary->commands(),
              (std::vector<std::string>{"AT+CMGF=0", "AT+CPMS=\"SM\"", "AT^DMGL=4", "AT+CPMS=\"ME\"", "AT^DMGL=4"}));
    // Two SIM entries carry parts 1 and 2 of reference 17. They are reassembled into one message,
    // while the card holds a single message.
    s.answerListing({"^DMGL: 5,0,,30", deliver("+12345", "Hello ", {0x00, 0x03, 17, 2, 1}), "^DMGL: 6,1,,30",
                     deliver("+12345", "world", {0x00, 0x03, 17, 2, 2})},
                    {"^DMGL: 2,1,,20", deliver("+999", "single")});
    ASSERT_EQ(s.fetched.size(), 1u);
    EXPECT_EQ(s.fetched[0].first.text(), "single");
    // Identifiers name the storage and index. The single card message is handed out first, at
    // beginFetch.
    EXPECT_EQ(s.fetched[0].second.identifier, "ME:2");
    s.sms->fetchNext();
    ASSERT_EQ(s.fetched.size(), 2u);
    EXPECT_EQ(s.fetched[1].first.text(), "Hello world");
    // The reassembled message lists both indexes, in the order the test expects (6 before 5), and
    // is reported unread.
    EXPECT_EQ(s.fetched[1].second.identifier, "SM:6,5");
    EXPECT_TRUE(s.fetched[1].second.unread);
    s.sms->fetchNext();
    ASSERT_EQ(s.fetched.size(), 3u);
    // The end of the run is marked by a message with no parts and an empty identifier.
    EXPECT_EQ(s.fetched[2].second.identifier, "");
    EXPECT_TRUE(s.fetched[2].first.parts().empty());
    // The cache is gone: the next run lists again.
    s.f.primary->clearSent();
    // Once a run has ended, its cached list is gone, so the next beginFetch lists both storages
    // again.
    s.sms->beginFetch();
    EXPECT_EQ(s.f.primary->outstanding().size(), 2u);
}

TEST(SMSRequestAt, ListingDeletesCompletePortMessages)
{
    Sms s;
    SMSMessage port;
    port.setRecipient("1");
    // A message with a destination port and application data, encoded as a SUBMIT and listed from
    // the SIM.
    port.setDestinationPort(2948);
    port.setApplicationData({1, 2, 3});
    SMSPduBuffer b;
    b.encodeSubmit(port);
    // Listed as a stored SUBMIT.
    s.sms->countMessages();
    s.f.primary->clearSent();
    s.answerListing({"^DMGL: 3,3,,20", b.toHex()}, {});
    // The listing deletes the port message from the SIM, so nothing is left to count.
    EXPECT_EQ(s.f.primary->commands(), (std::vector<std::string>{"AT+CPMS=\"SM\"", "AT+CMGD=3"}));
    EXPECT_EQ(s.counts, std::vector<int>{0});
}

TEST(SMSRequestAt, UnreadCountIsRecomputedAtEachListing)
{
    Sms s;
    // Both entries are listed with stat 0, and the unread report is "2".
    s.sms->countMessages();
    s.answerListing({"^DMGL: 1,0,,20", deliver("1", "a"), "^DMGL: 2,0,,20", deliver("1", "b")}, {});
    EXPECT_EQ(s.counts, std::vector<int>{2});
    EXPECT_EQ(s.unreadReports(), std::vector<std::string>{"2"});
    // A new-message report starts a fresh listing. Both the count and the unread report are then
    // recomputed from that listing.
    s.f.primary->unsolicited("+CMTI: \"SM\",3");
    s.answerListing(
        {"^DMGL: 1,0,,20", deliver("1", "a"), "^DMGL: 2,0,,20", deliver("1", "b"), "^DMGL: 3,0,,20", deliver("1", "c")},
        {});
    EXPECT_EQ(s.counts, (std::vector<int>{2, 3}));
    EXPECT_EQ(s.unreadReports(), (std::vector<std::string>{"2", "3"}));
    // Set from outside; a count from the cache reports it.
    s.f.line->modify(L::SmsUnreadCount, "7");
    // With a cached listing, a count reports the unread value last set on the line, here "7",
    // instead of recomputing it.
    s.sms->countMessages();
    EXPECT_EQ(s.unreadReports().back(), "7");
}

TEST(SMSRequestAt, ReportDuringListingCausesOneMoreListingAndOneCount)
{
    Sms s;
    s.sms->countMessages();
    // Two reports during one listing cause only one more listing.
    s.f.primary->unsolicited("+CMTI: \"SM\",1");
    s.f.primary->unsolicited("+CMTI: \"SM\",2");
    s.answerListing({"^DMGL: 1,0,,20", deliver("1", "a")}, {});
    // The listing that was overtaken by the reports gives no count.
    EXPECT_TRUE(s.counts.empty());
    s.answerListing({"^DMGL: 1,0,,20", deliver("1", "a"), "^DMGL: 2,0,,20", deliver("1", "b")}, {});
    EXPECT_EQ(s.counts, std::vector<int>{2});
    EXPECT_TRUE(s.f.primary->outstanding().empty());
}

// A new-message report while a fetch run is under way: the run goes on over
// the list it began with, the new listing runs to its end, and the count comes
// from it alone (the SIM's messages included).
TEST(SMSRequestAt, NewMessageDuringAFetchRunListsAgainWithoutDisturbingIt)
{
    // The first listing holds two entries, one with stat 0, so the count is 2 and the unread
    // report is "1".
    Sms s;
    s.sms->countMessages();
    s.answerListing({"^DMGL: 1,0,,20", deliver("1", "a"), "^DMGL: 2,1,,20", deliver("1", "b")}, {});
    EXPECT_EQ(s.counts, std::vector<int>{2});
    // beginFetch on a cached listing hands out SM:1 at once, with no commands.
    s.sms->beginFetch();
    ASSERT_EQ(s.fetched.size(), 1u);
    EXPECT_EQ(s.fetched[0].second.identifier, "SM:1");
    s.f.primary->clearSent();
    // The report starts a new listing of both storages while the run is still open.
    s.f.primary->unsolicited("+CMTI: \"SM\",3");
    ASSERT_EQ(s.f.primary->outstanding(), (std::vector<std::string>{"AT^DMGL=4", "AT^DMGL=4"}));
    // This still hands out SM:2 from the list the run began with.
    s.sms->fetchNext();
    // The SIM's list has come, the card's not yet: the run is not moved by it.
    s.f.primary->answer({"^DMGL: 1,0,,20", deliver("1", "a"), "^DMGL: 2,1,,20", deliver("1", "b"), "^DMGL: 3,0,,20",
                         deliver("1", "c")});
    // The run ends on its original list; the new SIM answer does not extend it.
    s.sms->fetchNext();
    // The card's empty answer completes the new listing: count 3 and unread "2", from two stat-0
    // entries among three.
    s.f.primary->answer({});
    std::vector<std::string> ids;
    for (const auto& [m, info] : s.fetched) ids.push_back(info.identifier);
    EXPECT_EQ(ids, (std::vector<std::string>{"SM:1", "SM:2", ""}));
    EXPECT_EQ(s.counts, (std::vector<int>{2, 3}));
    EXPECT_EQ(s.unreadReports(), (std::vector<std::string>{"1", "2"}));
    // The next run hands out the finished listing, without listing again.
    s.f.primary->clearSent();
    s.fetched.clear();
    // The completed listing is cached, so this run hands out SM:1, SM:2, SM:3 and the end marker
    // without sending any command.
    s.sms->beginFetch();
    s.sms->fetchNext();
    s.sms->fetchNext();
    s.sms->fetchNext();
    ids.clear();
    for (const auto& [m, info] : s.fetched) ids.push_back(info.identifier);
    EXPECT_EQ(ids, (std::vector<std::string>{"SM:1", "SM:2", "SM:3", ""}));
    EXPECT_TRUE(s.f.primary->commands().empty());
}

// A count asked while a listing runs, and a report that asks for another:
// only the finished second listing is counted.
TEST(SMSRequestAt, CountDuringAListingComesFromAFinishedOne)
{
    Sms s;
    s.sms->beginFetch();
    // Only the SIM part of the fetch's listing is answered here.
    s.f.primary->answer({"^DMGL: 1,0,,20", deliver("1", "a")});
    s.f.primary->unsolicited("+CMTI: \"SM\",2");
    // A count asked while a listing runs is held back.
    s.sms->countMessages();
    EXPECT_TRUE(s.counts.empty());
    // The card's answer completes a listing that the report has already made stale. Neither a
    // count nor a fetched message comes from it.
    s.f.primary->answer({});
    EXPECT_TRUE(s.counts.empty());
    EXPECT_TRUE(s.fetched.empty());
    // The second listing is used for both: the held count gives 2, and the fetch hands out its
    // first message.
    s.answerListing({"^DMGL: 1,0,,20", deliver("1", "a"), "^DMGL: 2,0,,20", deliver("1", "b")}, {});
    EXPECT_EQ(s.counts, std::vector<int>{2});
    ASSERT_EQ(s.fetched.size(), 1u);
    EXPECT_EQ(s.fetched[0].second.identifier, "SM:1");
}

// A stored PDU that is cut short is listed with what could be read, marked.
TEST(SMSRequestAt, DamagedMessagesAreListedMarked)
{
    Sms s;
    s.sms->beginFetch();
    // The first PDU is cut short. The card entry at index 5 has a header line but no PDU line.
    s.answerListing({"^DMGL: 1,1,,20",
                     "00040181F1000011111111111111"
                     "A0"
                     "E8329BFD06",
                     "^DMGL: 2,1,,20", deliver("1", "fine")},
                    {"^DMGL: 5,1,,20"});
    s.sms->fetchNext();
    s.sms->fetchNext();
    ASSERT_EQ(s.fetched.size(), 3u);
    EXPECT_EQ(s.fetched[0].second.identifier, "SM:1");
    EXPECT_EQ(s.fetched[0].first.text(), "hello");
    EXPECT_TRUE(s.fetched[0].second.damaged);
    EXPECT_EQ(s.fetched[1].second.identifier, "SM:2");
    EXPECT_FALSE(s.fetched[1].second.damaged);
    EXPECT_EQ(s.fetched[2].second.identifier, "ME:5");  // listed without its PDU line
    EXPECT_TRUE(s.fetched[2].second.damaged);
}

// A caller's own header elements travel in every part and take their room:
// no text is dropped, and a header that leaves no room sends nothing.
TEST(SMSRequestAt, CallersHeaderIsCountedInTheParts)
{
    const SMSOctets own = {0x0A, 0x03, 0x00, 0x05, 0x01};  // text formatting, 5 octets
    // pieces gives the number of characters in each part. The joined texts must equal the input,
    // so nothing is dropped.
    struct Case {
        std::string name;
        std::string text;
        bool sevenBit;
        SMSOctets header;
        std::vector<std::size_t> pieces;  // characters per part; empty: not sent
    };
    // 7-bit: a header of 5 octets (+ its length octet) takes 7 septets, 153
    // are left; with the concatenation element 11 octets take 13, 147 are left.
    // UCS-2: 140 - 6 = 134 octets (67 characters) alone, 140 - 11 = 129, so
    // 64 characters, in parts.
    const std::vector<Case> cases = {
        {"153 septets fit one part", std::string(153, 'a'), true, own, {153}},
        {"160 septets", std::string(160, 'a'), true, own, {147, 13}},
        {"300 septets", std::string(300, 'a'), true, own, {147, 147, 6}},
        {"67 UCS-2", repeat(kHan, 67), false, own, {67}},
        {"70 UCS-2", repeat(kHan, 70), false, own, {64, 6}},
        {"header without room", std::string(10, 'a'), true, SMSOctets(139, 0x0B), {}},
    };
    // The last case uses a 139-octet header; with its length octet it fills all 140 octets,
    // leaving no room for text.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sms s;
        SMSMessage m;
        m.setRecipient("+8613900000001");
        m.setText(c.text);
        m.setForceSevenBit(c.sevenBit);
        m.setUserDataHeader(c.header);
        // A header that leaves no room sends no PDU and fails the id.
        s.sms->send("h", m, 0);
        const std::vector<SMSMessage> parts = s.sentParts();
        if (c.pieces.empty()) {
            EXPECT_TRUE(parts.empty());
            EXPECT_EQ(s.sent, (std::vector<std::pair<std::string, bool>>{{"h", false}}));
            continue;
        }
        ASSERT_EQ(parts.size(), c.pieces.size());
        std::string joined;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const std::string t = parts[i].text();
            joined += t;
            // Characters are counted as bytes for ASCII 7-bit text and as 3-byte sequences for the
            // UCS-2 case, which uses only kHan.
            const std::size_t chars = c.sevenBit ? t.size() : t.size() / kHan.size();
            EXPECT_EQ(chars, c.pieces[i]) << i;
            const SMSOctets& h = parts[i].userDataHeader();
            ASSERT_GE(h.size(), own.size()) << i;
            // The caller's elements come first in every part.
            EXPECT_TRUE(std::equal(own.begin(), own.end(), h.begin())) << i;
            if (parts.size() > 1) {
                // The reference is read from the part itself, because the test does not fix its
                // value. Total and number must match the part's position.
                const SMSOctets concat = {0x00, 0x03, h[own.size() + 2], static_cast<std::uint8_t>(parts.size()),
                                          static_cast<std::uint8_t>(i + 1)};
                EXPECT_EQ(SMSOctets(h.begin() + static_cast<long>(own.size()), h.end()), concat) << i;
            }
        }
        EXPECT_EQ(joined, c.text);
    }
}

TEST(SMSRequestAt, StatusReportsAndBroadcastReports)
{
    Sms s;
    // A status-report indication starts a listing. The report is counted like any stored message.
    s.f.primary->unsolicited("+CDSI: \"SM\",4");
    s.answerListing({"^DMGL: 4,0,,26", "0006040D91945152991136F00160124130340A0160124130940A00"}, {});
    EXPECT_EQ(s.counts, std::vector<int>{1});
    s.sms->beginFetch();
    ASSERT_EQ(s.fetched.size(), 1u);
    // The fetched entry is a status report, kind 2, with its sender decoded from the PDU.
    EXPECT_EQ(s.fetched[0].first.messageKind(), 2);
    EXPECT_EQ(s.fetched[0].first.sender(), "+4915259911630");

    // A routed status report also leads to a listing and a count.
    s.fetched.clear();
    // Ends the current run before the routed report arrives.
    s.sms->fetchNext();
    // A status report delivered with its PDU inline also starts a listing of both storages.
    s.f.primary->pduNotification("+CDS: 25", "06040D91945152991136F00160124130340A0160124130940A00");
    EXPECT_EQ(s.f.primary->outstanding().size(), 2u);

    const std::string page =
        "011000320111C2327BFC76BBCBEE46A3D168341A8D46A3D168341A8D46A3D168341A8D46A3D168341A8D46A3D"
        "168341A8D46A3D168341A8D46A3D168341A8D46A3D168341A8D46A3D168341A8D46A3D168341A8D46A3D100";
    // The same broadcast page delivered twice yields one page. The same PDU under +CMT adds no
    // page either, so one page is expected.
    s.f.primary->pduNotification("+CBM: 88", page);
    s.f.primary->pduNotification("+CBM: 88", page);
    s.f.primary->pduNotification("+CMT: ,88", page);
    ASSERT_EQ(s.pages.size(), 1u);
    EXPECT_EQ(s.pages[0].text(), "Belconnen");
    EXPECT_EQ(s.pages[0].channel(), 50);
}

TEST(SMSRequestAt, DeleteAndReadByIdentifier)
{
    Sms s;
    // Each storage is selected once, and its indexes are deleted in the order given.
    s.sms->deleteMessage("SM:6,5;ME:2");
    EXPECT_EQ(s.f.primary->commands(),
              (std::vector<std::string>{"AT+CPMS=\"SM\"", "AT+CMGD=6", "AT+CMGD=5", "AT+CPMS=\"ME\"", "AT+CMGD=2"}));
    s.f.primary->clearSent();
    // Identifiers with an unknown storage name, extra text after the index, a line break, no index
    // or nothing at all send no command.
    for (const char* bad : {"SMX:1", "S:1", "SM:1;AT+CFUN=0", "SM:1\r\nAT", "SM:", ""}) s.sms->deleteMessage(bad);
    EXPECT_TRUE(s.f.primary->commands().empty());
    // Marking a message unread sends nothing. Marking it read selects its storage and reads it.
    s.sms->setMessageRead("ME:3", false);
    EXPECT_TRUE(s.f.primary->commands().empty());
    s.sms->setMessageRead("ME:3", true);
    EXPECT_EQ(s.f.primary->commands(), (std::vector<std::string>{"AT+CPMS=\"ME\"", "AT+CMGR=3"}));
}

TEST(SMSRequestAt, ListReplyLines)
{
    // A header line with no PDU line after it gets an empty PDU. The line "OK junk" starts no
    // entry, and a bare "^DMGL:" gives an entry with stat -1.
    const auto entries =
        parseSmsList("^DMGL: 1,0,,20\n00AA\n^DMGL: 2,1,,20\n^DMGL: 3,1,,20\n00BB\nOK junk\n^DMGL:", "^DMGL:");
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].pdu, "00AA");
    EXPECT_EQ(entries[1].index, 2u);
    EXPECT_EQ(entries[1].pdu, "");
    EXPECT_EQ(entries[2].index, 3u);
    EXPECT_EQ(entries[2].stat, 1);
    EXPECT_EQ(entries[2].pdu, "00BB");
    EXPECT_EQ(entries[3].stat, -1);
}

TEST(SMSRequestAt, MessageSetupCountsOnceTheLineIsReady)
{
    FakeLine f;
    SMSRequest* sms = f.line->smsRequest();
    std::vector<int> counts;
    sms->connectMessageCount([&](const PhoneLine&, int c) { counts.push_back(c); });
    // Scripts the answer to the notification-capability query used during startup.
    f.primary->script("AT+CNMI=?", {{"+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)"}});
    f.at->runStartupList();
    // While the message phase is pending a count answers from the cache.
    sms->countMessages();
    // While the message setup is pending, a count is answered from the cache with 0.
    EXPECT_EQ(counts, std::vector<int>{0});
    // Once every startup command is answered, at least one more count follows.
    f.primary->answerAll();
    EXPECT_GE(counts.size(), 2u);
}

TEST(SMSRequestAt, ConcurrentRequestsAndReplies)
{
    Sms s;
    // Every command is answered automatically, and each listing returns one SIM entry.
    s.f.primary->setAutoAnswer(true);
    s.f.primary->script("AT^DMGL=4", {{"^DMGL: 1,0,,20", deliver("1", "a")}});
    // Reports arrive on a second thread while this thread keeps fetching and counting. The
    // fixture's mutex guards the recorded vectors, and counts is read only after join.
    std::thread reader([&] {
        for (int i = 0; i < 200; ++i) s.f.primary->unsolicited("+CMTI: \"SM\",1");
    });
    for (int i = 0; i < 200; ++i) {
        s.sms->beginFetch();
        s.sms->fetchNext();
        s.sms->countMessages();
    }
    reader.join();
    EXPECT_FALSE(s.counts.empty());
}

}  // namespace

namespace {

// A back end whose service is the base class: every request is answered empty.
class PlainBackEnd : public PhoneLinePrivate {
public:
    // Uses the base SMSRequestPrivate directly, so every request gets its default answer.
    explicit PlainBackEnd(bool withService = true) : PhoneLinePrivate(nullptr, ""), withService(withService) {}
    ~PlainBackEnd() override { delete smsRequestCache; }
    SMSRequestPrivate* createSMSRequest() override
    {
        // Creates the service once, on first request, and only when withService is set; otherwise
        // null is returned.
        if (!service && withService) service = std::make_unique<SMSRequestPrivate>(this);
        return service.get();
    }
    bool withService;
    std::unique_ptr<SMSRequestPrivate> service;
};

TEST(SMSRequestBase, AnswersEveryRequest)
{
    PhoneLine line(new PlainBackEnd);
    SMSRequest* sms = line.smsRequest();
    ASSERT_NE(sms->backEnd(), nullptr);
    // The back end points back to the facade that created it.
    EXPECT_EQ(sms->backEnd()->facade, sms);
    std::vector<int> counts;
    int fetched = 0;
    std::vector<std::pair<std::string, bool>> sent;
    sms->connectMessageCount([&](const PhoneLine& l, int c) {
        EXPECT_EQ(&l, &line);
        counts.push_back(c);
    });
    sms->connectMessageFetched([&](const PhoneLine&, const SMSMessage& m, const SMSMessageInfo& i) {
        EXPECT_TRUE(m.parts().empty());
        EXPECT_TRUE(i.identifier.empty());
        ++fetched;
    });
    sms->connectMessageSent([&](const PhoneLine&, const std::string& id, bool ok) { sent.emplace_back(id, ok); });
    sms->countMessages();
    sms->beginFetch();
    sms->fetchNext();
    SMSMessage m;
    m.setText("x");
    sms->send("bad", m, 2);
    // With no messages, a count gives one signal with 0, and beginFetch and fetchNext each hand
    // out the empty end marker.
    EXPECT_EQ(counts, std::vector<int>{0});
    EXPECT_EQ(fetched, 2);
    // Mode 2 fails the send.
    EXPECT_EQ(sent, (std::vector<std::pair<std::string, bool>>{{"bad", false}}));
}

TEST(SMSRequestBase, LineWithoutServiceIgnoresRequests)
{
    PhoneLine line(new PlainBackEnd(false));
    SMSRequest* sms = line.smsRequest();
    // Without a service the facade has no back end. send still returns the id, and requests
    // produce no signal.
    EXPECT_EQ(sms->backEnd(), nullptr);
    SMSMessage m;
    EXPECT_EQ(sms->send("id", m, 0), "id");
    sms->countMessages();
    // Connecting a slot returns a connection that is not connected.
    EXPECT_FALSE(sms->connectMessageCount([](const PhoneLine&, int) {}).connected());
}

}  // namespace
