/*
 * Tests Gsm0710Multiplexer and its server variant over a FakeSerialDevice, which records what the
 * multiplexer writes and lets a test push received octets. Results are checked right after each
 * push, so the tests rely on pushed frames being decoded and dispatched during the push. Each test
 * builds a Mux helper; the multiplexer takes ownership of the fake device, and the helper keeps a
 * raw pointer to it for inspection. The tests cover start-up, channel names, delivery to open
 * channels, MSC and test commands, write limits, shutdown order, the responder role, the AT+CMUX
 * exchange, concurrent writers and advanced framing.
 */
#include "FakeSerialDevice.h"
#include "Gsm0710Multiplexer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>
#include <map>
#include <thread>

using Bytes = std::vector<std::uint8_t>;

namespace {

// Parses spaced hex into octets, recording a test failure if fromHex rejects the text.
Bytes hex(const std::string& text)
{
    Bytes out;
    EXPECT_TRUE(Gsm0710::fromHex(text, out)) << text;
    return out;
}

std::string hexOf(const Bytes& b) { return Gsm0710::toHex(b.data(), b.size()); }

// Returns the hex of the first checker-computed fixture frame whose name starts with the prefix.
// It records a failure and returns an empty string when none matches.
std::string fixtureFrame(const std::string& namePrefix)
{
    std::ifstream in(std::string(KOVRA_FIXTURES_DIR) + "/mux_27010_frames.json");
    const auto json = nlohmann::json::parse(in);
    for (const auto& f : json["computed_by_checker"]["frames"])
        if (f["name"].get<std::string>().rfind(namePrefix, 0) == 0) return f["hex"];
    ADD_FAILURE() << "no fixture frame " << namePrefix;
    return {};
}

// The device pointer is only valid while mux exists, because the multiplexer owns the device.
struct Mux {
    FakeSerialDevice* device;
    std::unique_ptr<Gsm0710Multiplexer> mux;
    // By default this builds an initiator with N1 31 and basic framing. With responder set it
    // builds the server variant, which sends nothing on construction.
    explicit Mux(bool responder = false)
    {
        auto d = std::make_unique<FakeSerialDevice>();
        device = d.get();
        if (responder)
            mux = std::make_unique<Gsm0710MultiplexerServer>(std::move(d));
        else
            mux = std::make_unique<Gsm0710Multiplexer>(std::move(d), 31, false);
    }
    // Reads until read returns 0 or less and collects everything the channel had buffered.
    std::string readAll(SerialIODevice* ch)
    {
        std::string out;
        char buf[64];
        int n;
        while ((n = ch->read(buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

}  // namespace

TEST(Gsm0710Multiplexer, StartOpenAndWriteFrames)
{
    Mux m;
    // Constructing the initiator immediately sends SABM on DLCI 0.
    EXPECT_EQ(hexOf(m.device->written()), "F9 03 3F 01 1C F9");  // SABM on DLCI 0
    m.device->clearWritten();

    SerialIODevice* primary = m.mux->channelFor("primary");
    ASSERT_NE(primary, nullptr);
    EXPECT_FALSE(primary->isOpen());
    EXPECT_TRUE(primary->open(IODevice::ReadWrite));
    EXPECT_EQ(hexOf(m.device->written()), "F9 07 3F 01 DE F9");
    primary->close();
    // Closing and reopening sends no second SABM, so the written buffer still holds only the first
    // one.
    primary->open(IODevice::ReadWrite);  // SABM only the first time
    EXPECT_EQ(hexOf(m.device->written()), "F9 07 3F 01 DE F9");
    EXPECT_EQ(primary->rate(), 460800);

    SerialIODevice* secondary = m.mux->channelFor("secondary");
    secondary->open(IODevice::ReadWrite);
    m.device->clearWritten();
    const std::string text40 = "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVW";
    // With N1 31, the 40 octets go out as two UIH frames of 31 and 9 octets, matching the two
    // fixture frames.
    EXPECT_EQ(secondary->write(text40.data(), 40), 40);
    EXPECT_EQ(hexOf(m.device->written()), fixtureFrame("40 octets 30..57 written on DLCI 2 with N1=31: first frame") +
                                              " " + fixtureFrame("... second frame"));
}

TEST(Gsm0710Multiplexer, ChannelNames)
{
    Mux m;
    struct {
        const char* name;
        int dlci;
    } cases[] = {{"primary", 1},   {"secondary", 2}, {"data", 3}, {"datasetup", 3}, {"aux", 4},   {"aux2", 4},
                 {"auxiliary", 4}, {"Primary", -1},  {"", -1},    {"au", -1},       {"modem", -1}};
    // Some names match exactly and case-sensitively; "aux" also matches as a prefix. Unknown names
    // give -1 and a null channel. Known names give the same object as channel(dlci), so aliases
    // share one channel.
    for (const auto& c : cases) {
        EXPECT_EQ(m.mux->dlciForName(c.name), c.dlci) << c.name;
        SerialIODevice* ch = m.mux->channelFor(c.name);
        if (c.dlci < 0) {
            EXPECT_EQ(ch, nullptr) << c.name;
        } else {
            ASSERT_NE(ch, nullptr) << c.name;
            EXPECT_EQ(static_cast<Gsm0710MultiplexerChannel*>(ch)->dlci(), c.dlci);
            EXPECT_EQ(ch, m.mux->channel(c.dlci));
        }
    }
    EXPECT_EQ(m.mux->channelFor("data"), m.mux->channelFor("datasetup"));
    EXPECT_EQ(m.mux->channelFor("aux"), m.mux->channelFor("aux-anything"));
}

TEST(Gsm0710Multiplexer, ReceivedDataReachesOpenChannelsOnly)
{
    Mux m;
    SerialIODevice* primary = m.mux->channelFor("primary");
    SerialIODevice* secondary = m.mux->channelFor("secondary");  // stays closed
    int primaryReady = 0, secondaryReady = 0;
    primary->readyRead.connect([&] { ++primaryReady; });
    secondary->readyRead.connect([&] { ++secondaryReady; });
    primary->open(IODevice::ReadWrite);

    // Of these three pushes, only the frame with the correct FCS reaches primary. The frame for
    // the closed secondary is discarded rather than buffered, and readyRead fires only for
    // primary.
    m.device->push(hex("F9 05 EF 03 41 B5 F9"));  // 'A' for DLCI 1
    m.device->push(hex("F9 05 EF 03 41 B6 F9"));  // same with a wrong FCS
    m.device->push(Gsm0710::encodeBasic(2, Gsm0710::kSendUIH, reinterpret_cast<const std::uint8_t*>("B"), 1));
    EXPECT_EQ(m.readAll(primary), "A");
    EXPECT_EQ(primaryReady, 1);
    EXPECT_EQ(secondaryReady, 0);
    EXPECT_EQ(secondary->pendingBytes(), 0);

    // A frame cut across two reads, and two frames in one read.
    const auto uih = Gsm0710::encodeBasic(1, Gsm0710::kSendUIH, reinterpret_cast<const std::uint8_t*>("\r\nOK\r\n"), 6);
    // The first five octets alone deliver nothing. The remainder together with a second whole
    // frame then delivers both payloads.
    m.device->push(Bytes(uih.begin(), uih.begin() + 5));
    EXPECT_EQ(m.readAll(primary), "");
    Bytes rest(uih.begin() + 5, uih.end());
    rest.insert(rest.end(), uih.begin(), uih.end());
    m.device->push(rest);
    EXPECT_EQ(m.readAll(primary), "\r\nOK\r\n\r\nOK\r\n");

    // discardInput drops the frame pushed before it, so the read finds nothing.
    primary->discardInput();
    m.device->push(hex("F9 05 EF 03 41 B5 F9"));
    primary->discardInput();
    EXPECT_EQ(m.readAll(primary), "");
}

TEST(Gsm0710Multiplexer, ModemStatusCommand)
{
    Mux m;
    auto* primary = static_cast<Gsm0710MultiplexerChannel*>(m.mux->channelFor("primary"));
    primary->open(IODevice::ReadWrite);
    std::vector<std::string> events;
    primary->dsrChanged.connect([&](bool v) { events.push_back(std::string("dsr ") + (v ? "1" : "0")); });
    primary->carrierChanged.connect([&](bool v) { events.push_back(std::string("dv ") + (v ? "1" : "0")); });
    primary->ctsChanged.connect([&](bool v) { events.push_back(std::string("cts ") + (v ? "1" : "0")); });
    // Initial line state: carrier off and DSR on.
    EXPECT_FALSE(primary->carrier());
    EXPECT_TRUE(primary->dsr());

    // V.24 octet 8D: RTC, RTR, DV all set; DV was clear.
    m.device->clearWritten();
    // The MSC sets DV. Only carrierChanged fires, and the response goes out at once.
    m.device->push(hex(fixtureFrame("MSC command on DLCI 0 for DLCI 1")));
    EXPECT_TRUE(primary->carrier());
    EXPECT_EQ(events, (std::vector<std::string>{"dv 1"}));
    EXPECT_EQ(hexOf(m.device->written()), fixtureFrame("MSC response (type E1)"));

    // DV clear again: carrier false, answered with E1.
    events.clear();
    m.device->clearWritten();
    // MSC value octets for DLCI 1 with DV clear. The response repeats them with type E1 in place
    // of E3.
    const std::uint8_t msc[] = {0xE3, 0x05, 0x07, 0x0D};
    m.device->push(Gsm0710::encodeBasic(0, Gsm0710::kSendUIH, msc, sizeof msc));
    EXPECT_FALSE(primary->carrier());
    EXPECT_EQ(events, (std::vector<std::string>{"dv 0"}));
    const auto sent = m.device->sentFrames();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].dlci, 0);
    EXPECT_EQ(hexOf(sent[0].info), "E1 05 07 0D");

    // An MSC whose length octet claims more than arrived: bounded, still answered.
    m.device->clearWritten();
    // The length octet claims more value octets than follow. The response is cut to the single
    // octet that arrived, and carrier stays false.
    const std::uint8_t shortMsc[] = {0xE3, 0x3F, 0x07};
    m.device->push(Gsm0710::encodeBasic(0, Gsm0710::kSendUIH, shortMsc, sizeof shortMsc));
    ASSERT_EQ(m.device->sentFrames().size(), 1u);
    EXPECT_EQ(hexOf(m.device->sentFrames()[0].info), "E1 03 07");
    EXPECT_FALSE(primary->carrier());

    // Local lines: changes go out as MSC commands for the channel.
    m.device->clearWritten();
    // Clearing DTR sends exactly one MSC command carrying the channel's new signal octet.
    primary->setDtr(false);
    EXPECT_FALSE(primary->dtr());
    ASSERT_EQ(m.device->sentFrames().size(), 1u);
    EXPECT_EQ(hexOf(m.device->sentFrames()[0].info), "E3 05 07 89");
}

TEST(Gsm0710Multiplexer, TestCommandIsEchoed)
{
    struct {
        const char* what;
        std::string frame;
        const char* answer;
    } cases[] = {
        {"test command as the card sends it (43)", "F9 03 EF 09 43 05 50 49 FCS F9", "41 05 50 49"},
        {"27.010 test command (23), keep-alive", fixtureFrame("TEST command 'PING"), "21 0D 50 49 4E 47 0D 0A"},
        {"length octet beyond the frame", "F9 03 EF 07 43 7F 50 FCS F9", "41 03 50"},
    };
    for (const auto& c : cases) {
        Mux m;
        m.device->clearWritten();
        std::string frameHex = c.frame;
        // The FCS covers the header. substr(3, 8) takes the address, control and length text after
        // "F9 ", and the placeholder is replaced with their computed FCS.
        if (const auto at = frameHex.find("FCS"); at != std::string::npos) {
            const Bytes header = hex(frameHex.substr(3, 8));
            frameHex.replace(at, 3, hexOf(Bytes{Gsm0710::fcs(header.data(), header.size())}));
        }
        m.device->push(hex(frameHex));
        // Each test command gets one UIH answer on DLCI 0, echoed with the response type (43
        // becomes 41, 23 becomes 21). A length octet beyond the frame is trimmed to the octets
        // present.
        const auto sent = m.device->sentFrames();
        ASSERT_EQ(sent.size(), 1u) << c.what;
        EXPECT_EQ(sent[0].dlci, 0);
        EXPECT_EQ(sent[0].control, Gsm0710::kSendUIH);
        EXPECT_EQ(hexOf(sent[0].info), c.answer) << c.what;
    }
}

TEST(Gsm0710Multiplexer, RefusedWritesAreReported)
{
    Mux m;
    SerialIODevice* primary = m.mux->channelFor("primary");
    primary->open(IODevice::ReadWrite);
    m.device->clearWritten();
    const std::string text(40, 'x');

    // With a write budget of zero nothing can be written, and write reports -1.
    m.device->setWriteBudget(0);
    EXPECT_EQ(primary->write(text.data(), 40), -1);
    // The first frame (31 octets, 37 on the wire) goes, the second is cut.
    m.device->setWriteBudget(37 + 3);
    EXPECT_EQ(primary->write(text.data(), 40), 31);
    // A budget of -1 lifts the limit, and all 40 octets are accepted.
    m.device->setWriteBudget(-1);
    EXPECT_EQ(primary->write(text.data(), 40), 40);

    // An invalid device makes the channel invalid without reporting it as hung up.
    m.device->setValid(false);
    EXPECT_FALSE(primary->isValid());
    EXPECT_FALSE(primary->hungUp());
    // The port under the multiplexer hung up (the card was pulled out): so did its channels.
    m.device->setHungUp(true);
    EXPECT_TRUE(primary->hungUp());
}

TEST(Gsm0710Multiplexer, DestructionClosesChannelsThenTheMultiplexer)
{
    std::string destroyed;
    FakeSerialDevice* device;
    Bytes written;
    {
        Mux m;
        device = m.device;
        // Records the written octets when the device is destroyed, so they include everything the
        // multiplexer sent while shutting down.
        device->onDestroy = [&](const std::string&) {
            destroyed = "device";
            written = device->written();
        };
        m.mux->channelFor("primary")->open(IODevice::ReadWrite);
        m.mux->channelFor("aux");  // never opened: no DISC
        device->clearWritten();
    }
    EXPECT_EQ(destroyed, "device");
    // The opened primary gets a DISC, then the close-down goes out on DLCI 0 before the device is
    // destroyed.
    EXPECT_EQ(hexOf(written), "F9 07 53 01 3F F9 F9 03 EF 05 C3 01 F2 F9");
}

TEST(Gsm0710MultiplexerServer, RespondsToSabmDiscAndCloseDown)
{
    Mux m(true);
    EXPECT_TRUE(m.device->written().empty());  // the responder does not start
    EXPECT_EQ(m.mux->channel(2), nullptr);
    // A received SABM creates and opens channel 2. A later DISC deletes it, so channel(2) becomes
    // null.
    m.device->push(Gsm0710::encodeBasic(2, Gsm0710::kSendSABM, nullptr, 0));
    Gsm0710MultiplexerChannel* ch = m.mux->channel(2);
    ASSERT_NE(ch, nullptr);
    EXPECT_TRUE(ch->isOpen());
    m.device->push(Gsm0710::encodeBasic(2, Gsm0710::kSendUIH, reinterpret_cast<const std::uint8_t*>("AT\r"), 3));
    EXPECT_EQ(m.readAll(ch), "AT\r");
    m.device->push(Gsm0710::encodeBasic(2, Gsm0710::kSendDISC, nullptr, 0));
    EXPECT_EQ(m.mux->channel(2), nullptr);

    m.device->push(Gsm0710::encodeBasic(1, Gsm0710::kSendSABM, nullptr, 0));
    ASSERT_NE(m.mux->channel(1), nullptr);
    // Close-down deletes every channel; the rest of that read is dropped.
    Bytes cld = hex("F9 03 EF 05 C3 01 F2 F9");
    const auto sabm3 = Gsm0710::encodeBasic(3, Gsm0710::kSendSABM, nullptr, 0);
    cld.insert(cld.end(), sabm3.begin(), sabm3.end());
    m.device->push(cld);
    // Channel 3 is not created even though its SABM arrived in the same push as the close-down.
    EXPECT_EQ(m.mux->channel(1), nullptr);
    EXPECT_EQ(m.mux->channel(3), nullptr);
}

TEST(Gsm0710Multiplexer, CmuxCommand)
{
    struct {
        bool advanced;
        int rate;
        const char* expect;
    } cases[] = {{false, 115200, "AT+CMUX=0,0,5,31"},
                 {true, 9600, "AT+CMUX=1,0,1,31"},
                 {false, 230400, "AT+CMUX=0,0,6,31"},
                 {false, 12345, "AT+CMUX=0,0,5,31"},
                 {false, 38400, "AT+CMUX=0,0,3,31"}};
    // The speed code follows the rate: 9600 gives 1, 38400 gives 3, 115200 gives 5, 230400 gives
    // 6. The unknown 12345 also gives 5. Advanced framing sets the first parameter to 1.
    for (const auto& c : cases) EXPECT_EQ(Gsm0710Multiplexer::cmuxCommand(c.advanced, c.rate, 31), c.expect);
}

TEST(Gsm0710Multiplexer, RequestMultiplexerMode)
{
    struct {
        const char* reply;
        bool ok;
    } cases[] = {
        {"AT+CMUX=0,0,5,31\r\r\nOK\r\n", true},
        {"\r\nAT-command Interpreter ready\r\n", true},
        {"\r\nERROR\r\n", false},
        {"\r\n+CME ERROR: 4\r\n", false},
        {"", false},          // no line within the time-out
        {"\r\nOKAY", false},  // no complete final line
    };
    for (const auto& c : cases) {
        FakeSerialDevice device;
        device.push(Bytes(c.reply, c.reply + std::strlen(c.reply)));
        // The reply counts as success on a final OK line or on the "AT-command Interpreter ready"
        // line. ERROR, +CME ERROR, silence within the 50 time-out, or no complete final line count
        // as failure.
        EXPECT_EQ(Gsm0710Multiplexer::requestMultiplexerMode(device, false, 31, 50), c.ok) << c.reply;
        // The fake device runs at 460800, which has no speed code of its own.
        const Bytes written = device.written();
        EXPECT_EQ(std::string(written.begin(), written.end()), "AT+CMUX=0,0,5,31\r");
    }
}

// Writers on several channels at once: every frame reaches the device whole,
// and each channel's octets arrive in order.
TEST(Gsm0710Multiplexer, ConcurrentWritersDoNotInterleaveFrames)
{
    Mux m;
    const char* names[] = {"primary", "secondary", "data", "aux"};
    std::vector<SerialIODevice*> channels;
    for (const char* name : names) {
        channels.push_back(m.mux->channelFor(name));
        channels.back()->open(IODevice::ReadWrite);
    }
    m.device->clearWritten();
    // The fake device is switched to piece writes, and every channel writes from its own thread at
    // the same time.
    m.device->setPieceWrites(true);
    std::vector<std::string> expected(channels.size());
    std::vector<std::thread> writers;
    for (std::size_t i = 0; i < channels.size(); ++i) {
        // Each channel's text is 150 numbered lines of varying length. Its writer sends it in
        // slices of 17 to 66 octets.
        for (int k = 0; k < 150; ++k)
            expected[i] += std::string(names[i]) + ":" + std::to_string(k) + std::string(20 + k % 30, 'x') + "\r\n";
        writers.emplace_back([&, i] {
            const std::string& text = expected[i];
            std::size_t pos = 0;
            int k = 0;
            while (pos < text.size()) {
                const std::size_t n = std::min<std::size_t>(text.size() - pos, 17 + (k++ % 50));
                EXPECT_EQ(channels[i]->write(text.data() + pos, static_cast<int>(n)), static_cast<int>(n));
                pos += n;
            }
        });
    }
    for (auto& w : writers) w.join();
    std::map<int, std::string> got;
    // Every sent frame must be UIH with at most 31 information octets. Joining each DLCI's
    // information in order must rebuild its channel's text exactly. DLCIs 1 to 4 follow the names
    // order, as ChannelNames maps them.
    for (const auto& f : m.device->sentFrames()) {
        EXPECT_EQ(f.control, Gsm0710::kSendUIH);
        EXPECT_LE(f.info.size(), 31u);
        got[f.dlci].append(f.info.begin(), f.info.end());
    }
    for (std::size_t i = 0; i < channels.size(); ++i) EXPECT_EQ(got[static_cast<int>(i) + 1], expected[i]) << names[i];
}

TEST(Gsm0710Multiplexer, AdvancedOption)
{
    auto d = std::make_unique<FakeSerialDevice>();
    FakeSerialDevice* device = d.get();
    // The advanced option makes even the start-up SABM on DLCI 0 use advanced framing.
    Gsm0710Multiplexer mux(std::move(d), 31, true);
    const Bytes start = device->written();
    EXPECT_EQ(hexOf(start), hexOf(Gsm0710::encodeAdvanced(0, Gsm0710::kSendSABM, nullptr, 0)));
    SerialIODevice* primary = mux.channelFor("primary");
    primary->open(IODevice::ReadWrite);
    // With nothing received, a zero time-out wait reports no data.
    EXPECT_TRUE(primary->waitReadable(0) == false);

    // Information with flag and escape octets comes through unescaped.
    device->push(hex("7E 07 EF 12 34 56 7D 5E 78 7D 5D 05 7E"));
    EXPECT_TRUE(primary->waitReadable(1000));
    char buf[16];
    ASSERT_EQ(primary->read(buf, sizeof buf), 6);
    EXPECT_EQ(hexOf(Bytes(buf, buf + 6)), "12 34 56 7E 78 7D");

    device->clearWritten();
    // On the wire 7E and 7D are escaped, but sentFrames(true) decodes advanced framing and must
    // return the original three octets.
    const char data[] = {'~', '}', 'A'};
    EXPECT_EQ(primary->write(data, 3), 3);
    const auto sent = device->sentFrames(true);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hexOf(sent[0].info), "7E 7D 41");
}

// A stray header between frames must not hold back the answers behind it on
// any channel: each answer is delivered as soon as its own frame is in.
TEST(Gsm0710Multiplexer, GarbageBetweenFramesDelaysNoChannel)
{
    Mux m;
    SerialIODevice* primary = m.mux->channelFor("primary");
    SerialIODevice* secondary = m.mux->channelFor("secondary");
    primary->open(IODevice::ReadWrite);
    secondary->open(IODevice::ReadWrite);
    auto uih = [](int dlci, const char* text) {
        return Gsm0710::encodeBasic(dlci, Gsm0710::kSendUIH, reinterpret_cast<const std::uint8_t*>(text),
                                    std::strlen(text));
    };
    // Garbage pieces: stray header octets, a flag and header followed by another flag, a damaged
    // frame with no closing flag, and junk ending in a flag and an address. After each one, the
    // answers on both channels must be readable on the push that completes their own frame.
    const Bytes garbage[] = {hex("05 EF 3F"), hex("F9 07 EF F9"), hex("F9 05 EF 03 41 B6"), hex("00 F9 0B")};
    for (const Bytes& g : garbage) {
        m.device->push(uih(1, "\r\nOK\r\n"));
        m.device->push(g);
        EXPECT_EQ(m.readAll(primary), "\r\nOK\r\n") << hexOf(g);
        m.device->push(uih(2, "\r\n+CSQ: 20,99\r\n"));
        EXPECT_EQ(m.readAll(secondary), "\r\n+CSQ: 20,99\r\n") << hexOf(g);
        m.device->push(uih(1, "\r\nERROR\r\n"));
        EXPECT_EQ(m.readAll(primary), "\r\nERROR\r\n") << hexOf(g);
    }
}
