/*
 * Tests the multiplexer's frame decoders, encoders and checksum, its control-channel message
 * codec, and the card-side Responder built on them. The fixture tests read frames from a JSON file
 * and check that decoding and then encoding again returns the original bytes. Bytes are written
 * and compared as space-separated hex text, so a failing comparison prints readably. Responder
 * tests use ResponderRig, which records each written frame and each event as a string. Most of
 * them first feed the frames that start the multiplexer and open a channel, then clear the record
 * so the checks see only later traffic.
 */
#include "Mux27010.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

using namespace cardemu::mux;

namespace {

// Turns whitespace-separated hex octets into raw bytes, e.g. "0a FF" gives the two bytes 0x0A and
// 0xFF; an empty string gives an empty result, and a token that is not hex makes std::stoi throw.
std::string fromHex(const std::string& hex)
{
    std::string out;
    std::istringstream in(hex);
    std::string byte;
    while (in >> byte) out.push_back(static_cast<char>(std::stoi(byte, nullptr, 16)));
    return out;
}

// Inverse of fromHex with upper-case digits and one space between octets, e.g. bytes 0x0A 0xFF
// give "0A FF"; empty input gives "" with no stray space.
std::string toHex(const std::string& bytes)
{
    std::string out;
    // Two hex digits plus the terminator fit in four chars, and %02X of an unsigned char never
    // writes more than two digits.
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X", c);
        if (!out.empty()) out.push_back(' ');
        out += b;
    }
    return out;
}

// On a missing file the failure is recorded, and an empty object is returned instead of letting
// parse throw.
nlohmann::json fixture()
{
    std::ifstream f(std::string(KOVRA_FIXTURES_DIR) + "/mux_27010_frames.json");
    EXPECT_TRUE(f.good()) << "fixture missing";
    return f.good() ? nlohmann::json::parse(f) : nlohmann::json::object();
}

// Every basic frame of the fixture decodes to one frame, and encoding that
// frame again gives the same bytes.
TEST(CardemuMux, FixtureBasicFramesDecodeAndReencode)
{
    auto fx = fixture();
    std::vector<nlohmann::json> frames;
    // Collects the array entries of two sections and the single kernel_doc entry into one list, so
    // one loop checks them all.
    for (const auto& f : fx["from_projects"]) frames.push_back(f);
    for (const auto& f : fx["computed_by_checker"]["frames"]) frames.push_back(f);
    frames.push_back(fx["kernel_doc"]);
    int basic = 0;
    for (const auto& f : frames) {
        std::string bytes = fromHex(f["hex"].get<std::string>());
        // Advanced frames start with a different flag and are left to the next test.
        if (static_cast<unsigned char>(bytes[0]) != kBasicFlag) continue;
        ++basic;
        BasicDecoder d;
        std::vector<Frame> out;
        d.feed(bytes, out);
        ASSERT_EQ(out.size(), 1u) << f["name"];
        const Frame& fr = out[0];
        // Frame keeps the poll/final bit apart from control, so it is ORed back in to rebuild the
        // exact control octet that was decoded.
        std::uint8_t control = static_cast<std::uint8_t>(fr.control | (fr.pf ? kPF : 0));
        EXPECT_EQ(toHex(encodeBasic(fr.dlci, fr.cr, control, fr.info)), toHex(bytes)) << f["name"];
        // Entries whose info text mentions "repeated" are not compared octet for octet; for the
        // rest, the fixture's info string must match the decoded payload in the same hex form.
        if (f.contains("info") && f["info"].get<std::string>().find("repeated") == std::string::npos) {
            EXPECT_EQ(toHex(fr.info), f["info"].get<std::string>()) << f["name"];
        }
    }
    // Guards against a fixture with no basic frames, which would let the loop pass without
    // checking anything.
    EXPECT_GT(basic, 0);
}

TEST(CardemuMux, FixtureAdvancedFramesDecodeAndReencode)
{
    auto fx = fixture();
    for (const auto& f : fx["from_projects"]) {
        std::string bytes = fromHex(f["hex"].get<std::string>());
        if (static_cast<unsigned char>(bytes[0]) != kAdvancedFlag) continue;
        AdvancedDecoder d;
        std::vector<Frame> out;
        d.feed(bytes, out);
        ASSERT_EQ(out.size(), 1u) << f["name"];
        const Frame& fr = out[0];
        std::uint8_t control = static_cast<std::uint8_t>(fr.control | (fr.pf ? kPF : 0));
        EXPECT_EQ(toHex(encodeAdvanced(fr.dlci, fr.cr, control, fr.info)), toHex(bytes)) << f["name"];
        if (f.contains("info")) {
            EXPECT_EQ(toHex(fr.info), f["info"].get<std::string>()) << f["name"];
        }
    }
}

TEST(CardemuMux, FixtureReceiveStreamsSkipGarbageAndShareFlags)
{
    auto fx = fixture();
    for (const auto& s : fx["receive_streams"]) {
        std::string bytes = fromHex(s["hex"].get<std::string>());
        std::vector<Frame> whole, piecewise;
        // rfind at position 0 is a prefix test: only names beginning with "advanced" select the
        // advanced decoder.
        bool advanced = s["name"].get<std::string>().rfind("advanced", 0) == 0;
        if (advanced) {
            AdvancedDecoder a, b;
            a.feed(bytes, whole);
            // The second decoder gets one octet per feed call, so it passes only if partial-frame
            // state is kept across calls and both ways find the same two frames.
            for (char c : bytes) b.feed(std::string(1, c), piecewise);
        } else {
            BasicDecoder a, b;
            a.feed(bytes, whole);
            for (char c : bytes) b.feed(std::string(1, c), piecewise);
        }
        ASSERT_EQ(whole.size(), 2u) << s["name"];
        ASSERT_EQ(piecewise.size(), 2u) << s["name"] << " fed one octet at a time";
        for (const auto& f : whole) {
            EXPECT_EQ(f.dlci, 1);
            EXPECT_EQ(toHex(f.info), "12 34 56");
        }
    }
}

TEST(CardemuMux, FixtureTranscriptFramesFromTheCardDecode)
{
    auto fx = fixture();
    for (const auto& t : fx["real_transcripts"]) {
        for (const auto& step : t["transcript"]) {
            // Each transcript step is an array whose second element holds the hex bytes; a fresh
            // decoder per step means every such step must be one complete frame on its own.
            std::string bytes = fromHex(step[1].get<std::string>());
            if (static_cast<unsigned char>(bytes[0]) != kBasicFlag) continue;
            BasicDecoder d;
            std::vector<Frame> out;
            d.feed(bytes, out);
            EXPECT_EQ(out.size(), 1u) << t["name"] << " " << step[1];
        }
    }
}

TEST(CardemuMux, FcsMatchesTheQuotedFramesAndDetectsCorruption)
{
    // The checksum covers only the octets before the payload; the three-octet inputs here are
    // address, control and length.
    EXPECT_EQ(fcs(fromHex("07 3F 01")), 0xDE);  // SABM DLCI 1
    EXPECT_EQ(fcs(fromHex("03 3F 01")), 0x1C);  // SABM DLCI 0
    EXPECT_EQ(fcs(fromHex("05 EF 03")), 0xB5);  // UIH DLCI 1 from the card
    EXPECT_TRUE(fcsValid(fromHex("07 3F 01"), 0xDE));
    // A value off by one from the right checksum must be refused.
    EXPECT_FALSE(fcsValid(fromHex("07 3F 01"), 0xDF));
}

TEST(CardemuMux, DecoderDropsBadFramesAndKeepsTheGoodOnesBehind)
{
    // The reference frame whose payload 12 34 56 is checked below; every bad case puts it after a
    // broken prefix, so the decoder must resynchronise and still deliver it.
    const std::string good = fromHex("F9 07 EF 07 12 34 56 D3 F9");
    struct Case {
        const char* name;
        std::string stream;
        std::size_t frames;
    };
    const Case cases[] = {
        {"wrong fcs then good", fromHex("F9 07 EF 07 12 34 56 D4 F9") + good, 1},
        {"address without EA then good", fromHex("F9 06 EF 07 12 F9") + good, 1},
        {"length beyond bound then good", fromHex("F9 07 EF FF 7F 00") + good, 1},
        {"missing closing flag then good", fromHex("F9 07 EF 07 12 34 56 D3 00") + good, 1},
        {"overstated length within bound, good frame behind it", fromHex("F9 07 EF 3F 12") + good, 1},
        {"only garbage", fromHex("00 11 22 33"), 0},
    };
    for (const auto& c : cases) {
        // A fresh decoder per case keeps leftover state from one case out of the next; 64 is the
        // bound that the "length beyond bound" case exceeds.
        BasicDecoder d(64);
        std::vector<Frame> out;
        d.feed(c.stream, out);
        EXPECT_EQ(out.size(), c.frames) << c.name;
        if (!out.empty()) {
            EXPECT_EQ(toHex(out.back().info), "12 34 56") << c.name;
        }
    }
}

TEST(CardemuMux, ControlMessagesParseAndEncode)
{
    std::vector<Message> msgs;
    // Two messages in one buffer: the first has type E3 with a two-octet value, the second type 23
    // with the value "ABC".
    ASSERT_TRUE(parseMessages(fromHex("E3 05 07 8D 23 07 41 42 43"), msgs));
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0].type, 0xE3);
    EXPECT_TRUE(msgs[0].command);
    EXPECT_EQ(toHex(msgs[0].value), "07 8D");
    EXPECT_EQ(msgs[1].value, "ABC");
    EXPECT_EQ(toHex(encodeMessage(0xE1, fromHex("07 8D"))), "E1 05 07 8D");
    std::string longValue(200, 'x');
    std::vector<Message> back;
    // A 200-octet value, far longer than those above, must come back unchanged after encode then
    // parse.
    ASSERT_TRUE(parseMessages(encodeMessage(0x23, longValue), back));
    EXPECT_EQ(back.at(0).value, longValue);
    std::vector<Message> bad;
    // A length that runs past the buffer, or a type octet with no length at all, makes parsing
    // fail.
    EXPECT_FALSE(parseMessages(fromHex("E3 09 07"), bad)) << "length past the end";
    EXPECT_FALSE(parseMessages(fromHex("E3"), bad));
}

// Records every write as hex and every callback as text such as "open 1" or "data 2 AT\r"; the
// callbacks capture this, so the rig must stay where it was built.
struct ResponderRig {
    // Defaults give the basic framing and a frame size of 31 payload octets.
    ResponderRig(bool advanced = false, int frameSize = 31)
    {
        Responder::Events ev;
        ev.write = [this](const std::string& b) { written.push_back(toHex(b)); };
        ev.opened = [this](int d) { events.push_back("open " + std::to_string(d)); };
        ev.closed = [this](int d) { events.push_back("close " + std::to_string(d)); };
        ev.data = [this](int d, const std::string& s) { events.push_back("data " + std::to_string(d) + " " + s); };
        ev.closedDown = [this] { events.push_back("down"); };
        responder = std::make_unique<Responder>(ev, advanced, frameSize);
    }
    std::vector<std::string> written;
    std::vector<std::string> events;
    std::unique_ptr<Responder> responder;
};

TEST(CardemuMuxResponder, AnswersTheMultiplexerStartAndChannelOpenAsTheRealCard)
{
    ResponderRig rig;
    // Opening DLCI 0 starts the multiplexer without raising an open event; only DLCI 1 reports
    // "open 1".
    rig.responder->feed(fromHex("F9 03 3F 01 1C F9"));
    rig.responder->feed(fromHex("F9 07 3F 01 DE F9"));
    // The same UA frames as the card of the real transcript sends.
    EXPECT_EQ(rig.written, (std::vector<std::string>{"F9 03 73 01 D7 F9", "F9 07 73 01 15 F9"}));
    EXPECT_EQ(rig.events, std::vector<std::string>{"open 1"});
    EXPECT_TRUE(rig.responder->started());
    EXPECT_TRUE(rig.responder->isOpen(1));
}

TEST(CardemuMuxResponder, DataBothWays)
{
    ResponderRig rig;
    // Starts the multiplexer and opens DLCI 2 in one feed; the acknowledgements are cleared so
    // only later writes are checked.
    rig.responder->feed(fromHex("F9 03 3F 01 1C F9") + encodeBasic(2, true, kSABM | kPF, ""));
    rig.written.clear();
    rig.responder->feed(encodeBasic(2, true, kUIH, "AT\r"));
    EXPECT_EQ(rig.events.back(), "data 2 AT\r");
    rig.responder->send(1, "A");  // DLCI 1 is not open: nothing
    EXPECT_TRUE(rig.written.empty());
    rig.responder->feed(fromHex("F9 07 3F 01 DE F9"));
    rig.written.clear();
    rig.responder->send(1, "A");
    EXPECT_EQ(rig.written, std::vector<std::string>{"F9 05 EF 03 41 B5 F9"});  // C/R clear from the card
    rig.written.clear();
    std::string forty;
    // Forty octets, "0" onward, so the split point is visible.
    for (int i = 0; i < 40; ++i) forty.push_back(static_cast<char>(0x30 + i));
    // With a frame size of 31 the payload is split into two frames: 31 octets, then the remaining
    // 9.
    rig.responder->send(2, forty);
    ASSERT_EQ(rig.written.size(), 2u);
    BasicDecoder d;
    std::vector<Frame> frames;
    // The two written frames are joined with a space so fromHex reads them as one stream.
    d.feed(fromHex(rig.written[0] + " " + rig.written[1]), frames);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].info.size(), 31u);
    EXPECT_EQ(frames[1].info.size(), 9u);
    EXPECT_EQ(frames[0].info + frames[1].info, forty);
}

TEST(CardemuMuxResponder, ControlChannelCommands)
{
    ResponderRig rig;
    rig.responder->feed(fromHex("F9 03 3F 01 1C F9 F9 07 3F 01 DE F9"));
    rig.written.clear();
    struct Case {
        const char* name;
        std::string frame;
        std::string answerInfo;
    };
    // Each command on DLCI 0 gets one answer carrying the same value, with the type's C/R bit
    // cleared (E3 becomes E1, 23 becomes 21, 83 becomes 81); an unknown type is answered with a
    // message that carries the unknown type octet.
    const Case cases[] = {
        {"MSC", fromHex("F9 03 EF 09 E3 05 07 8D FB F9"), "E1 05 07 8D"},
        {"TEST", fromHex("F9 03 EF 11 23 0D 50 49 4E 47 0D 0A E9 F9"), "21 0D 50 49 4E 47 0D 0A"},
        {"PN", encodeBasic(0, true, kUIH, fromHex("83 11 01 00 00 00 1F 00 00 00")), "81 11 01 00 00 00 1F 00 00 00"},
        {"unknown type gets NSC", encodeBasic(0, true, kUIH, fromHex("F3 01")), "11 03 F3"},
    };
    for (const auto& c : cases) {
        rig.written.clear();
        rig.responder->feed(c.frame);
        ASSERT_EQ(rig.written.size(), 1u) << c.name;
        BasicDecoder d;
        std::vector<Frame> out;
        d.feed(fromHex(rig.written[0]), out);
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0].dlci, 0) << c.name;
        EXPECT_EQ(out[0].control, kUIH) << c.name;
        EXPECT_EQ(toHex(out[0].info), c.answerInfo) << c.name;
    }
    // The MSC case's value 07 8D leaves 0x8D recorded as the signals of DLCI 1.
    EXPECT_EQ(rig.responder->remoteSignals(1), 0x8D);
    // A response from the host (C/R clear in the type) is not answered.
    rig.written.clear();
    rig.responder->feed(encodeBasic(0, true, kUIH, fromHex("E1 05 07 8D")));
    EXPECT_TRUE(rig.written.empty());
}

TEST(CardemuMuxResponder, CloseDownAndDisc)
{
    {
        ResponderRig rig;
        rig.responder->feed(fromHex("F9 03 3F 01 1C F9 F9 07 3F 01 DE F9"));
        rig.written.clear();
        rig.responder->feed(fromHex("F9 03 EF 05 C3 01 F2 F9"));  // the product's close-down
        // Close-down first closes every open channel, then reports the whole multiplexer down.
        EXPECT_EQ(rig.events, (std::vector<std::string>{"open 1", "close 1", "down"}));
        ASSERT_EQ(rig.written.size(), 1u);
        BasicDecoder d;
        std::vector<Frame> out;
        d.feed(fromHex(rig.written[0]), out);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(toHex(out[0].info), "C1 01");
        rig.responder->feed(fromHex("F9 07 3F 01 DE F9"));
        // Once down, the responder ignores even a channel-open request.
        EXPECT_EQ(rig.events.size(), 3u) << "nothing after the close-down";
    }
    {
        ResponderRig rig;
        rig.responder->feed(fromHex("F9 03 3F 01 1C F9 F9 07 3F 01 DE F9"));
        rig.written.clear();
        rig.responder->feed(fromHex("F9 07 53 01 3F F9"));  // DISC DLCI 1
        EXPECT_EQ(rig.written, std::vector<std::string>{"F9 07 73 01 15 F9"});
        EXPECT_FALSE(rig.responder->isOpen(1));
        rig.written.clear();
        rig.responder->feed(fromHex("F9 07 53 01 3F F9"));  // again: DM
        ASSERT_EQ(rig.written.size(), 1u);
        // The first eight hex characters cover the flag, address and control octets, so only those
        // are compared.
        EXPECT_EQ(rig.written[0].substr(0, 8), "F9 07 1F");
        // DLCI 9 lies past the channels the card offers; the answer is the same refusal, here on
        // address 27.
        rig.responder->feed(encodeBasic(9, true, kSABM | kPF, ""));  // beyond the card's DLCIs
        EXPECT_EQ(rig.written.back().substr(0, 8), "F9 27 1F");
        // Disconnecting DLCI 0 ends the multiplexer just as close-down does.
        rig.responder->feed(encodeBasic(0, true, kDISC | kPF, ""));
        EXPECT_EQ(rig.events.back(), "down");
    }
}

TEST(CardemuMuxResponder, FramesLongerThanTheFrameSizeAreRefused)
{
    ResponderRig rig(false, 31);
    rig.responder->feed(fromHex("F9 03 3F 01 1C F9 F9 07 3F 01 DE F9"));
    // A payload of 32 octets exceeds the 31-octet frame size and is dropped; the 31-octet one is
    // accepted, so the events hold only "open 1" and this data.
    rig.responder->feed(encodeBasic(1, true, kUIH, std::string(32, 'x')));
    rig.responder->feed(encodeBasic(1, true, kUIH, std::string(31, 'y')));
    ASSERT_EQ(rig.events.size(), 2u);
    EXPECT_EQ(rig.events.back(), "data 1 " + std::string(31, 'y'));
    EXPECT_GE(rig.responder->droppedFrames(), 1u);
}

TEST(CardemuMuxResponder, AdvancedOption)
{
    ResponderRig rig(true);
    // The opening frame's checksum is computed here rather than written out, so it always matches
    // whatever fcs returns.
    rig.responder->feed(fromHex("7E 03 3F") + std::string(1, static_cast<char>(fcs(fromHex("03 3F")))) + fromHex("7E"));
    rig.responder->feed(fromHex("7E 07 3F 89 7E"));
    EXPECT_EQ(rig.events, std::vector<std::string>{"open 1"});
    // 7D 5E and 7D 5D in the payload are escape pairs that the decoder turns back into 7E and 7D.
    rig.responder->feed(fromHex("7E 07 EF 12 34 56 7D 5E 78 7D 5D 05 7E"));
    EXPECT_EQ(rig.events.back(), "data 1 " + fromHex("12 34 56 7E 78 7D"));
    rig.written.clear();
    rig.responder->send(1, fromHex("7E"));
    ASSERT_EQ(rig.written.size(), 1u);
    // A payload octet equal to the flag must go out escaped as 7D 5E.
    EXPECT_NE(rig.written[0].find("7D 5E"), std::string::npos) << rig.written[0];
}

}  // namespace
