/*
 * Tests the GSM 07.10 frame layer: the FCS helpers, the basic and advanced encoders, and the
 * streaming FrameDecoder. Most decoder tests go through decodeAll, which feeds a byte stream in
 * pieces of a chosen size and runs decode after every append. It also checks that the buffer stays
 * within capacity, so the same input is tried whole and split at many points. Fixture tests load a
 * JSON file of collected frames, receive streams and transcripts. The other tests build input from
 * hex literals or seeded random data, then compare the decoded information, DLCI and frame counts
 * with fixed expectations.
 */
#include "Gsm0710Frame.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <random>

using namespace Gsm0710;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Parses spaced hex text into octets. When fromHex rejects the text it records a test failure, but
// it still returns whatever was parsed, so the test goes on.
Bytes hex(const std::string& text)
{
    Bytes out;
    EXPECT_TRUE(fromHex(text, out)) << text;
    return out;
}

// Owned copy of the fields of each delivered frame, so results can be compared after decoding has
// finished.
struct Decoded {
    int dlci;
    std::uint8_t address;
    std::uint8_t control;
    bool pf;
    Bytes info;
};

// append may accept fewer octets than offered, so the inner loop keeps offering the remainder,
// calling decode after each append to free buffer space. The final decode after the last octet
// delivers a frame still held complete in the buffer, such as one whose closing flag never came.
std::vector<Decoded> decodeAll(FrameDecoder& decoder, const Bytes& stream, std::size_t chunk = 0)
{
    std::vector<Decoded> out;
    // Returning true lets decode go on to the next frame; SinkThatStopsEmptiesTheBuffer covers a
    // sink that returns false.
    auto sink = [&](const Frame& f) {
        out.push_back({f.dlci, f.address, f.control, f.pollFinal, Bytes(f.info.begin(), f.info.end())});
        return true;
    };
    // Chunk 0 means one piece for the whole stream. For example, a 13-octet stream goes in as 13
    // with chunk 0, and as 5, 5, 3 with chunk 5.
    if (chunk == 0) chunk = stream.size() ? stream.size() : 1;
    std::size_t pos = 0;
    while (pos < stream.size()) {
        std::size_t n = std::min(chunk, stream.size() - pos);
        while (n) {
            const std::size_t taken = decoder.append(stream.data() + pos, n);
            pos += taken;
            n -= taken;
            decoder.decode(sink);
            // However the input is split, the decoder must never hold more octets than its
            // capacity.
            EXPECT_LE(decoder.buffered(), decoder.capacity());
        }
    }
    decoder.decode(sink);
    return out;
}

// Builds a fresh decoder per call, using basic framing unless advanced is set.
std::vector<Decoded> decodeAll(const Bytes& stream, bool advanced = false, std::size_t chunk = 0)
{
    FrameDecoder decoder(advanced);
    return decodeAll(decoder, stream, chunk);
}

nlohmann::json loadFixture()
{
    // KOVRA_FIXTURES_DIR must be defined at compile time as the directory holding the fixture
    // file.
    std::ifstream in(std::string(KOVRA_FIXTURES_DIR) + "/mux_27010_frames.json");
    EXPECT_TRUE(in.good());
    return nlohmann::json::parse(in);
}

// The framing is chosen from the first octet alone; an empty buffer counts as basic.
bool isAdvancedFrame(const Bytes& b) { return !b.empty() && b.front() == kAdvancedFlag; }

}  // namespace

TEST(Gsm0710Fcs, CheckOctetMatchesItsOwnFcs)
{
    // For each three-octet header, the computed FCS must verify, and the same FCS with its lowest
    // bit flipped must not.
    const std::uint8_t headers[][3] = {{0x03, 0x3F, 0x01}, {0x07, 0x3F, 0x01}, {0x05, 0xEF, 0x03}, {0x0B, 0xEF, 0x13}};
    for (const auto& h : headers) {
        const std::uint8_t f = fcs(h, 3);
        EXPECT_TRUE(fcsMatches(h, 3, f));
        EXPECT_FALSE(fcsMatches(h, 3, static_cast<std::uint8_t>(f ^ 0x01)));
    }
    const std::uint8_t sabm0[] = {0x03, 0x3F, 0x01};
    // Fixed value for the SABM header on DLCI 0; it is the same 1C that appears in the start frame
    // of FramesThisSideSends.
    EXPECT_EQ(fcs(sabm0, 3), 0x1C);
}

// Every frame of the collected sets decodes to exactly one frame with the
// stated information; where the address is the one this side sends, the
// encoder reproduces the frame octet for octet.
TEST(Gsm0710Codec, FixtureFramesDecodeAndReencode)
{
    // Frames come from three fixture groups. Requiring at least ten keeps a fixture with empty
    // groups from passing without checking anything.
    const auto json = loadFixture();
    std::vector<nlohmann::json> frames;
    for (const auto& f : json["from_projects"]) frames.push_back(f);
    for (const auto& f : json["computed_by_checker"]["frames"]) frames.push_back(f);
    frames.push_back(json["kernel_doc"]);
    ASSERT_GE(frames.size(), 10u);

    for (const auto& f : frames) {
        SCOPED_TRACE(f["name"].get<std::string>());
        const Bytes wire = hex(f["hex"]);
        const bool advanced = isAdvancedFrame(wire);
        // Each fixture frame must decode to exactly one frame, using the framing its first octet
        // selects.
        const auto decoded = decodeAll(wire, advanced);
        ASSERT_EQ(decoded.size(), 1u);
        const Decoded& d = decoded.front();
        // The information is compared only when the fixture gives an info text that does not
        // contain "repeated"; only those texts are parsed as hex.
        if (f.contains("info") && f["info"].get<std::string>().find("repeated") == std::string::npos) {
            EXPECT_EQ(toHex(d.info.data(), d.info.size()), toHex(hex(f["info"]).data(), hex(f["info"]).size()));
        }
        // Re-encoding is checked only for non-UI frames whose address equals addressOctet(dlci).
        // The decoder returns the P/F bit separately, so it is ORed back into the control octet
        // before encoding.
        if (d.address == addressOctet(d.dlci) && d.control != kUI) {
            const std::uint8_t control = static_cast<std::uint8_t>(d.control | (d.pf ? kPollFinal : 0));
            const Bytes again = encode(advanced, d.dlci, control, d.info.data(), d.info.size());
            EXPECT_EQ(toHex(again.data(), again.size()), toHex(wire.data(), wire.size()));
        }
    }
}

TEST(Gsm0710Codec, FixtureReceiveStreamsSkipGarbageAndShareFlags)
{
    const auto json = loadFixture();
    for (const auto& s : json["receive_streams"]) {
        SCOPED_TRACE(s["name"].get<std::string>());
        const Bytes wire = hex(s["hex"]);
        // A stream whose name starts with "advanced" uses advanced framing. Each stream must yield
        // the same two UIH frames, whether fed whole or in pieces of 1, 3 or 7.
        const bool advanced = s["name"].get<std::string>().rfind("advanced", 0) == 0;
        for (std::size_t chunk : {std::size_t(0), std::size_t(1), std::size_t(3), std::size_t(7)}) {
            const auto decoded = decodeAll(wire, advanced, chunk);
            ASSERT_EQ(decoded.size(), 2u) << "chunk " << chunk;
            for (const auto& d : decoded) {
                EXPECT_EQ(d.dlci, 1);
                EXPECT_EQ(d.control, kUIH);
                EXPECT_EQ(d.info, (Bytes{0x12, 0x34, 0x56}));
            }
        }
    }
}

// Frames received in the real transcripts all decode; the AT text around
// them yields no frame.
TEST(Gsm0710Codec, FixtureTranscriptsDecode)
{
    const auto json = loadFixture();
    for (const auto& t : json["real_transcripts"]) {
        SCOPED_TRACE(t["name"].get<std::string>());
        for (const auto& step : t["transcript"]) {
            const Bytes wire = hex(step[1]);
            const auto decoded = decodeAll(wire);
            // A step starting with the basic flag is a frame and must decode to exactly one. Any
            // other step is AT text and must yield nothing.
            if (wire.front() == kBasicFlag) {
                ASSERT_EQ(decoded.size(), 1u) << step[1];
                EXPECT_GE(decoded[0].dlci, 0);
            } else {
                EXPECT_TRUE(decoded.empty());
            }
        }
    }
}

TEST(Gsm0710Codec, FramesThisSideSends)
{
    // Forty printable octets, 0x30 to 0x57. The cases below split them 31 + 9, as a sender limited
    // to 31 information octets per frame would.
    const std::string text40 = "0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVW";
    struct Case {
        const char* name;
        Bytes frame;
        const char* expect;
    } cases[] = {
        {"mux start: SABM on DLCI 0", encodeBasic(0, kSendSABM, nullptr, 0), "F9 03 3F 01 1C F9"},
        {"open primary: SABM on DLCI 1", encodeBasic(1, kSendSABM, nullptr, 0), "F9 07 3F 01 DE F9"},
        {"close primary: DISC on DLCI 1", encodeBasic(1, kSendDISC, nullptr, 0), "F9 07 53 01 3F F9"},
        {"first 31 of 40 octets on DLCI 2",
         encodeBasic(2, kSendUIH, reinterpret_cast<const std::uint8_t*>(text40.data()), 31),
         "F9 0B EF 3F 30 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E "
         "7E F9"},
        {"last 9 of 40 octets on DLCI 2",
         encodeBasic(2, kSendUIH, reinterpret_cast<const std::uint8_t*>(text40.data()) + 31, 9),
         "F9 0B EF 13 4F 50 51 52 53 54 55 56 57 4F F9"},
        {"close-down on DLCI 0",
         [] {
             // Close-down control message with no value octets, carried as UIH on DLCI 0.
             auto msg = controlMessage(kMsgCloseDown, nullptr, 0);
             return encodeBasic(0, kSendUIH, msg.data(), msg.size());
         }(),
         "F9 03 EF 05 C3 01 F2 F9"},
        {"advanced SABM on DLCI 1", encodeAdvanced(1, kSendSABM, nullptr, 0), "7E 07 3F 89 7E"},
    };
    for (const auto& c : cases) EXPECT_EQ(toHex(c.frame.data(), c.frame.size()), c.expect) << c.name;
}

TEST(Gsm0710Codec, LengthFieldBoundariesRoundTrip)
{
    // These lengths straddle the one-octet length field. Below 128 a basic frame is info + 6
    // octets (flag, address, control, one length octet, FCS, flag); from 128 the length takes two
    // octets, giving info + 7. So 127 gives 133 and 128 gives 135.
    for (std::size_t length : {0u, 1u, 31u, 126u, 127u, 128u, 129u, 300u, 2000u}) {
        Bytes info(length);
        for (std::size_t i = 0; i < length; ++i)
            info[i] = static_cast<std::uint8_t>(i * 7 + 0xF0);  // includes F9, 7E and 7D
        for (bool advanced : {false, true}) {
            // The wire size of advanced frames is not checked, since escaping changes it.
            const Bytes wire = encode(advanced, 3, kSendUIH, info.data(), info.size());
            if (!advanced) {
                EXPECT_EQ(wire.size(), length + (length < 128 ? 6u : 7u));
            }
            // Pieces of 5 split headers, length fields and escapes across appends.
            const auto decoded = decodeAll(wire, advanced, 5);
            ASSERT_EQ(decoded.size(), 1u) << length << (advanced ? " advanced" : " basic");
            EXPECT_EQ(decoded[0].dlci, 3);
            EXPECT_EQ(decoded[0].info, info);
        }
    }
}

TEST(Gsm0710Decoder, DamagedAndHostileInput)
{
    // Both frames are addressed to DLCI 1: good carries one octet 0x41, and good2 carries 12 34
    // 56.
    const Bytes good = hex("F9 05 EF 03 41 B5 F9");
    const Bytes good2 = hex("F9 07 EF 07 12 34 56 D3 F9");
    auto concat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    Bytes filler;
    // 40 copies of good2. The overstated header's claimed span reaches into them, so the 42
    // expected frames are good, good2 and all 40 copies.
    for (int i = 0; i < 40; ++i) filler.insert(filler.end(), good2.begin(), good2.end());

    struct Case {
        const char* name;
        Bytes stream;
        std::size_t expectFrames;
    } cases[] = {
        {"one octet of information to DLCI 1", good, 1},
        {"same frame with another FCS is dropped", hex("F9 05 EF 03 41 B6 F9"), 0},
        {"short control frame then UIH sharing the flag", hex("F9 07 73 01 15 F9 05 EF 03 41 B5 F9"), 2},
        {"address without EA is not a frame start", concat({hex("F9 06 EF 03 41 B5"), good}), 1},
        {"closing flag not yet sent still delivers", hex("F9 05 EF 03 41 B5"), 1},
        // A two-octet length of 20000 cannot fit: the scan resumes at once.
        {"impossible length resynchronises on the next flag", concat({hex("F9 07 EF 40 9C 12 34"), good}), 1},
        // Length 32 overstated: the frames inside its claimed span come back.
        {"overstated length loses no frame behind it", concat({hex("F9 07 EF 41 12 34"), good, good2, filler}), 42},
        {"damaged information keeps the next frame", concat({hex("F9 07 EF 07 12 34 56 D4 F9"), good}), 1},
        {"UI frame with FCS over its information", hex("F9 07 03 07 41 54 0D 44 F9"), 1},
        {"only flags", Bytes(50, 0xF9), 0},
        {"truncated header", hex("F9 07 EF"), 0},
    };
    // Each case is decoded whole and in pieces of 1 and 2 octets, and the frame count must match
    // every time.
    for (const auto& c : cases) {
        for (std::size_t chunk : {std::size_t(0), std::size_t(1), std::size_t(2)}) {
            const auto decoded = decodeAll(c.stream, false, chunk);
            EXPECT_EQ(decoded.size(), c.expectFrames) << c.name << " chunk " << chunk;
        }
    }
}

TEST(Gsm0710Decoder, FrameThatNeverClosesDoesNotBlockASmallBuffer)
{
    // Basic decoder with a 64-octet buffer. The 80 octets of 0x11 hold no flag, so the decoder
    // must drop the header and that filler instead of waiting for them to form a frame. The good
    // frame behind them must come out, and the buffer must end below capacity.
    FrameDecoder decoder(false, 64);
    // A plausible header whose length (57) just fits the buffer, then
    // octets that never make it a frame, then a good frame.
    Bytes stream = hex("F9 07 EF 73");
    stream.resize(stream.size() + 80, 0x11);
    const Bytes good = hex("F9 05 EF 03 41 B5 F9");
    stream.insert(stream.end(), good.begin(), good.end());
    // Pieces of 9 octets leave the buffer partly full at every step.
    const auto decoded = decodeAll(decoder, stream, 9);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].info, Bytes{0x41});
    EXPECT_LT(decoder.buffered(), decoder.capacity());
}

TEST(Gsm0710Decoder, SinkThatStopsEmptiesTheBuffer)
{
    FrameDecoder decoder;
    // Two frames that share the middle flag.
    const Bytes two = hex("F9 05 EF 03 41 B5 F9 05 EF 03 41 B5 F9");
    decoder.append(two.data(), two.size());
    int calls = 0;
    // The sink refuses the first frame. decode then returns false after one call, and the second
    // frame is discarded with the rest of the buffer instead of being kept.
    EXPECT_FALSE(decoder.decode([&](const Frame&) {
        ++calls;
        return false;
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(decoder.buffered(), 0u);
}

// Advanced framing cases, each fed one octet at a time. A frame count of -1 marks the XON case,
// whose wire is rebuilt below.
TEST(Gsm0710Decoder, AdvancedEscapes)
{
    struct Case {
        const char* name;
        const char* hex;
        int frames;
        const char* info;
    } cases[] = {
        {"7E and 7D escaped", "7E 07 EF 12 34 56 7D 5E 78 7D 5D 05 7E", 1, "12 34 56 7E 78 7D"},
        {"XON escaped too (accepted)", "7E 07 EF 7D 31 5F 7E", -1, "11"},
        {"escape right before the flag", "7E 07 EF 12 7D 7E", 0, ""},
        {"two octets only", "7E 07 EF 7E", 0, ""},
        {"garbage then frame", "01 02 7E 7E 07 EF 12 34 56 05 7E", 1, "12 34 56"},
    };
    for (const auto& c : cases) {
        Bytes wire = hex(c.hex);
        if (c.frames < 0) {
            // Build the XON case with its real FCS.
            const std::uint8_t h[2] = {0x07, 0xEF};
            // 7D 31 is the escaped form of 0x11, and the decoded information must be that single
            // octet.
            wire = {0x7E, 0x07, 0xEF, 0x7D, 0x31, fcs(h, 2), 0x7E};
        }
        const auto decoded = decodeAll(wire, true, 1);
        // The XON case expects one frame.
        const std::size_t expect = c.frames < 0 ? 1u : static_cast<std::size_t>(c.frames);
        ASSERT_EQ(decoded.size(), expect) << c.name;
        if (expect) {
            EXPECT_EQ(toHex(decoded[0].info.data(), decoded[0].info.size()), c.info) << c.name;
        }
    }
}

// Random octets never break the decoder; frames surrounded by noise that
// holds no flag octet all come through, in order, once the line goes on
// (noise right after a closing flag may look like a frame start whose
// claimed length is only found false when its span has arrived).
TEST(Gsm0710Decoder, NoiseBetweenFrames)
{
    // The fixed seed makes every run use the same noise, lengths and chunk size.
    std::mt19937 rng(2718);
    for (bool advanced : {false, true}) {
        const std::uint8_t flag = advanced ? kAdvancedFlag : kBasicFlag;
        Bytes stream;
        std::vector<Bytes> sent;
        auto addFrame = [&](bool noisy) {
            const int noise = noisy ? static_cast<int>(rng() % 12) : 0;
            for (int k = 0; k < noise; ++k) {
                std::uint8_t b = static_cast<std::uint8_t>(rng());
                // Noise octets equal to the flag become 0x00, so the noise never holds a flag.
                stream.push_back(b == flag ? 0x00 : b);
            }
            // Each frame carries 0 to 39 random information octets to a DLCI from 1 to 4.
            Bytes info(rng() % 40);
            for (auto& b : info) b = static_cast<std::uint8_t>(rng());
            const Bytes frame = encode(advanced, static_cast<int>(1 + rng() % 4), kSendUIH, info.data(), info.size());
            stream.insert(stream.end(), frame.begin(), frame.end());
            sent.push_back(info);
        };
        // Only the first 200 frames, those with noise before them, are compared. The clean frames
        // after them only have to follow.
        for (int i = 0; i < 200; ++i) addFrame(true);
        // Clean traffic afterwards: more than the buffer holds.
        while (stream.size() < 20000) addFrame(false);
        // A random piece size from 1 to 50 octets.
        const auto decoded = decodeAll(stream, advanced, 1 + rng() % 50);
        ASSERT_GE(decoded.size(), 200u);
        for (std::size_t i = 0; i < 200; ++i) ASSERT_EQ(decoded[i].info, sent[i]) << i;

        Bytes junk(20000);
        // Pure junk in which about one octet in four is a flag, fed to a 512-octet decoder in
        // pieces of 37. Only the capacity bound is checked.
        for (auto& b : junk) b = static_cast<std::uint8_t>(rng() % 4 == 0 ? flag : rng());
        FrameDecoder decoder(advanced, 512);
        decodeAll(decoder, junk, 37);
        EXPECT_LE(decoder.buffered(), decoder.capacity());
    }
}

// Garbage between frames must cost at most the frame it spoiled: once the
// stream below has arrived (and nothing after it), every good frame in it has
// been handed out, with or without the negotiated N1 known to the decoder.
TEST(Gsm0710Decoder, GarbageNeverHoldsBackTheFramesBehindIt)
{
    const Bytes good = hex("F9 05 EF 03 41 B5 F9");
    const Bytes good2 = hex("F9 07 EF 07 12 34 56 D3 F9");
    auto concat = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* name;
        Bytes stream;
        std::size_t frames;  // good frames that must come out (at least)
    } cases[] = {
        // Three stray octets right after a closing flag read as a header
        // declaring 31 octets of information.
        {"3 stray octets after a closing flag", concat({good, hex("05 EF 3F"), good2}), 2},
        {"3 stray octets declaring 2", concat({good, hex("07 EF 05"), good2}), 2},
        // A damaged frame, then a header whose length octet (F9) declares 124.
        {"bad frame then a header declaring 124 octets", concat({hex("F9 05 EF 03 41 B6 F9 07 EF F9"), good2}), 1},
        {"header declaring 124 after a good frame", concat({good, hex("07 EF F9 01 02"), good, good2}), 3},
        // The closing flag of a frame is missing: its FCS is followed by data.
        {"missing closing flag", concat({hex("F9 05 EF 03 41 B5 41 41"), good2}), 1},
        {"stray octets between frames without shared flags", concat({good, hex("00 11 22"), good, hex("0D 0A"), good2}),
         3},
        {"a lone flag and a half header", concat({good, hex("F9 07 EF"), good2}), 2},
    };
    for (const auto& c : cases) {
        // An N1 of 0 runs the decoder without a negotiated N1; 31 sets it.
        for (std::size_t n1 : {std::size_t(0), std::size_t(31)}) {
            for (std::size_t chunk : {std::size_t(0), std::size_t(1), std::size_t(5)}) {
                FrameDecoder decoder;
                decoder.setMaxInfoLength(n1);
                const auto decoded = decodeAll(decoder, c.stream, chunk);
                ASSERT_GE(decoded.size(), c.frames) << c.name << " N1 " << n1 << " chunk " << chunk;
                // The stream always ends with good2, and skipping its first four octets and last
                // two leaves its information, 12 34 56.
                EXPECT_EQ(decoded.back().info, Bytes(good2.begin() + 4, good2.end() - 2))
                    << c.name << " N1 " << n1 << " chunk " << chunk;
            }
        }
    }
}

TEST(Gsm0710Decoder, DeclaredLengthAboveN1IsAFalseStart)
{
    FrameDecoder decoder;
    // With N1 at 31, the length octet 41 declares 32 information octets, which is more than N1.
    // The header is counted as a false start at once.
    decoder.setMaxInfoLength(31);
    // A header declaring 32 octets with no frame behind it yet: the decoder
    // does not wait for its span.
    Bytes stream = hex("F9 07 EF 41 12 34");
    int frames = 0;
    decoder.append(stream.data(), stream.size());
    // The comma expression counts the frame and then returns true so decoding goes on.
    decoder.decode([&](const Frame&) { return ++frames, true; });
    EXPECT_EQ(frames, 0);
    EXPECT_EQ(decoder.stats().falseStarts, 1u);
    const Bytes good = hex("F9 05 EF 03 41 B5 F9");
    // The good frame arriving next is delivered straight away, not held behind the 32-octet span
    // the false header claimed.
    decoder.append(good.data(), good.size());
    decoder.decode([&](const Frame&) { return ++frames, true; });
    EXPECT_EQ(frames, 1);
}
