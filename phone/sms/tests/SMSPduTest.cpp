// PDU coding: addresses, validity, user data, header elements, the text port
// header, cell-broadcast pages, malformed input and the round trip.
#include "Convert.h"
#include "SMSGsmAlphabet.h"
#include "SMSPdu.h"

#include <gtest/gtest.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/date_time/posix_time/time_formatters.hpp>

#include <random>

namespace {

// Converts only the octets before the write cursor to hex. This allows checking single fields that
// were written without a whole encoding.
std::string written(const SMSPduBuffer& b)
{
    static const char k[] = "0123456789ABCDEF";
    std::string hex;
    for (std::size_t i = 0; i < b.cursor(); ++i) {
        hex += k[b.data()[i] >> 4];
        hex += k[b.data()[i] & 15];
    }
    return hex;
}

SMSMessage decodeHex(const std::string& hex, bool* ok = nullptr)
{
    SMSPduBuffer b;
    b.fromHex(hex);
    return b.decodeMessage(ok);
}

// The field is a length octet, a type octet (0x91 after '+', otherwise 0x81), then digits packed
// low nibble first and padded with F. For an address the length counts digits ("+12345" gives 05).
// For the service centre it counts the octets after the length (04). '-' and spaces are dropped,
// so "1-23 4" keeps four digits. In "*#ABC" the characters * # A B C become nibbles A to E. An
// empty service centre is just 00.
TEST(SMSPdu, Addresses)
{
    struct Case {
        std::string number;
        bool sc;
        std::string hex;
    };
    const std::vector<Case> cases = {
        {"", true, "00"},
        {"", false, "0081"},
        {"+12345", false, "05912143F5"},
        {"+12345", true, "04912143F5"},
        {"1-23 4", false, "04812143"},
        {"*#ABC", false, "0581BADCFE"},
    };
    for (const Case& c : cases) {
        SMSPduBuffer b;
        b.writeAddress(c.number, c.sc);
        EXPECT_EQ(written(b), c.hex) << c.number;
    }
}

// Codes 0 to 143 step by 5 minutes up to 720. Codes 144 to 167 add 30 minutes each, up to 1440.
// Codes 168 to 196 are whole days from two to thirty. Codes 197 to 255 are weeks from five to
// sixty-three. Minutes round up to the next code, so 721 gives 144 and 1441 gives 168, while 0 and
// 5 both give 0.
TEST(SMSPdu, ValidityCodes)
{
    const std::vector<std::pair<int, int>> cases = {{5, 0},      {720, 143},   {721, 144},   {1440, 167},   {1441, 168},
                                                    {2880, 168}, {43200, 196}, {43201, 197}, {635040, 255}, {0, 0}};
    for (auto [minutes, code] : cases) EXPECT_EQ(validityCodeFromMinutes(minutes), code) << minutes;
    const std::vector<std::pair<int, int>> back = {{0, 5},      {143, 720},   {144, 750},   {167, 1440},
                                                   {168, 2880}, {196, 43200}, {197, 50400}, {255, 635040}};
    for (auto [code, minutes] : back) EXPECT_EQ(minutesFromValidityCode(code), minutes) << code;
}

// The six header octets are 48 bits, padded to 49, which is seven septets. 153 text septets
// therefore make a length of 160 septets and 140 octets. Octet 7 holds 'a' (0x61) shifted past the
// one fill bit. In UCS-2, 140 minus 6 leaves 134 octets, which is exactly 67 of these characters.
TEST(SMSPdu, UserDataLengthsWithHeader)
{
    const SMSOctets concat{0x00, 0x03, 0x01, 0x02, 0x01};
    {
        SMSPduBuffer b;
        b.writeUserData(std::string(153, 'a'), 0, concat);
        const std::uint8_t* d = b.data();
        EXPECT_EQ(d[0], 160);
        EXPECT_EQ(d[1], 5);
        EXPECT_EQ(d[7], 0x61 << 1);  // one fill bit, then the first septet
        EXPECT_EQ(b.cursor(), 1u + 140u);
    }
    {
        std::string han;
        for (int i = 0; i < 67; ++i) han += "\xE4\xBD\xA0";
        SMSPduBuffer b;
        b.writeUserData(han, 8, concat);
        EXPECT_EQ(b.data()[0], 140);
        // More text than fits is cut, never past 140 octets.
        SMSPduBuffer c;
        c.writeUserData(han + han, 8, concat);
        EXPECT_EQ(c.data()[0], 140);
    }
    {
        SMSPduBuffer b;
        b.writeUserData(std::string(200, 'x'), 4, {});
        EXPECT_EQ(b.data()[0], 140);
    }
}

// The euro sign needs two septets, and 159 + 2 = 161 is over 160. The cut drops the whole sign
// instead of leaving half an escape.
TEST(SMSPdu, SevenBitCutKeepsExtensionCharactersWhole)
{
    // 159 septets of text, then a euro sign (two septets) that does not fit.
    std::string text(159, 'a');
    text += "\xE2\x82\xAC";
    SMSPduBuffer b;
    b.writeUserData(text, 0, {});
    EXPECT_EQ(b.data()[0], 159);
}

// fromHex accepts either case and stops at the first pair that is not hex, keeping the octets
// before it. It drops a trailing odd digit and keeps at most 500 octets. hexToBytes instead skips
// characters that are not hex, so "1 2a-B\nc" gives 12 AB and the lone c is lost.
TEST(SMSPdu, HexReading)
{
    SMSPduBuffer b;
    b.fromHex("0a0B");
    EXPECT_EQ(b.size(), 2u);
    EXPECT_EQ(b.data()[0], 0x0A);
    b.fromHex("0A0BZZ0C");
    EXPECT_EQ(b.size(), 2u);
    b.fromHex("0A0");
    EXPECT_EQ(b.size(), 1u);
    b.fromHex(std::string(2000, 'F'));
    EXPECT_EQ(b.size(), 500u);
    EXPECT_EQ(hexToBytes("1 2a-B\nc"), (SMSOctets{0x12, 0xAB}));
}

// A month outside 1 to 12 leaves the timestamp unset, but the rest of the PDU still decodes and ok
// stays true.
TEST(SMSPdu, BadTimeStampGivesNoDate)
{
    // DELIVER from +1, month 13, then the text "hi" (7-bit).
    bool ok = false;
    const SMSMessage m = decodeHex(
        "00040181F10000113120000000000"
        "2E834",
        &ok);
    EXPECT_TRUE(m.timestamp().is_not_a_date_time());
    EXPECT_EQ(m.sender(), "1");
    EXPECT_EQ(m.text(), "hi");
    EXPECT_TRUE(ok);
}

TEST(SMSPdu, MalformedInputEndsTheReadEarly)
{
    // Each PDU ends before a field it announces, or uses a reserved message type. Decoding must
    // set ok to false for each of them.
    const std::vector<std::string> cases = {
        "",
        "07",
        "0791",                              // service centre longer than the input
        "0004",                              // DELIVER without its address
        "00040B91",                          // address longer than the input
        "0004018100",                        // no protocol identifier and DCS
        "00040181F10000",                    // time stamp cut short
        "0044018100001111111111111100",      // header indicator, no user data
        "004401810000111111111111110503FF",  // header longer than the user data
        "0003",                              // reserved message type
    };
    for (const std::string& hex : cases) {
        bool ok = true;
        (void)decodeHex(hex, &ok);
        EXPECT_FALSE(ok) << hex;
    }
}

// User data that is cut short or holds what a plain conversion loses.
TEST(SMSPdu, UserDataEdges)
{
    const std::string head7 = "00040181F1000011111111111111";   // DELIVER, DCS 0x00
    const std::string head16 = "00040181F1000811111111111111";  // DELIVER, DCS 0x08
    struct Case {
        const char* what;
        std::string hex;
        std::string text;
        bool whole;
    };
    // In the cut-short case, 160 septets are announced but the 5 octets hold 40 bits, which is 5
    // whole septets. In the case cut inside a septet, the 3 octets are 24 bits, which is 3
    // septets. U+0000 survives as a NUL byte. A lone trailing high surrogate becomes U+FFFD and
    // still counts as a whole read.
    const std::vector<Case> cases = {
        {"7-bit complete",
         head7 + "05"
                 "E8329BFD06",
         "hello", true},
        // 160 septets announced, 5 octets there: 5 whole septets, the sixth
        // would be made of the 5 bits left.
        {"7-bit cut short",
         head7 + "A0"
                 "E8329BFD06",
         "hello", false},
        {"7-bit cut inside a septet",
         head7 + "0A"
                 "E8329B",
         "hel", false},
        {"UCS-2 with a U+0000 inside",
         head16 + "08"
                  "0041000000420043",
         std::string("A\0BC", 4), true},
        {"UCS-2 with a lone high surrogate at the end",
         head16 + "04"
                  "0041D83D",
         "A\xEF\xBF\xBD", true},
    };
    for (const Case& c : cases) {
        bool ok = false;
        const SMSMessage m = decodeHex(c.hex, &ok);
        EXPECT_EQ(m.text(), c.text) << c.what;
        EXPECT_EQ(ok, c.whole) << c.what;
    }
}

// A character outside the basic plane that the sender split between two parts
// (its surrogates in different PDUs) is one character again after reassembly.
TEST(SMSPdu, SurrogatePairSplitBetweenPartsJoins)
{
    const std::string head = "00440181F1000811111111111111";
    const std::vector<std::pair<std::string, std::string>> parts = {
        {"SM:1", head + "0A"
                        "050003110201"
                        "0041D83D"},
        {"SM:2", head + "0A"
                        "050003110202"
                        "DE000042"},
    };
    // Both list orders are run, to show that joining the surrogates does not depend on which part
    // comes first.
    for (bool reversed : {false, true}) {
        std::vector<SMSMessageRecord*> records;
        for (const auto& [id, hex] : parts) {
            // Aggregate initialisation fills message with the decoded PDU and leaves info default
            // before its identifier is set.
            auto* r = new SMSMessageRecord{decodeHex(hex), {}};
            r->info.identifier = id;
            records.push_back(r);
        }
        if (reversed) std::swap(records[0], records[1]);
        std::vector<std::string> toDelete;
        EXPECT_FALSE(reassembleMessages(records, toDelete));
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]->message.text(),
                  "A\xF0\x9F\x98\x80"
                  "B");
        for (SMSMessageRecord* r : records) delete r;
    }
}

TEST(SMSPdu, AlphanumericSenderIsText)
{
    // The sender address has an alphanumeric type, so it is decoded as 7-bit text rather than as
    // digits.
    const SMSMessage m = decodeHex("0791447758100650040DD0F334FC1CA6970100008080312170224008D4F29CDE0EA7D9");
    EXPECT_EQ(m.sender(), "sipgate");
}

TEST(SMSPdu, EightBitDeliverAndPorts)
{
    // DCS 0xF5, no header: the octets are the text.
    EXPECT_EQ(decodeHex("00040181F100F5111111111111110341424").text(), "AB");
    // DCS 0xF5 with a 16-bit port element: no text, the octets form the payload.
    const SMSMessage m = decodeHex(
        "00440181F100F51111111111111109060504"
        "0B8423F0"
        "CAFE");
    EXPECT_EQ(m.text(), "");
    EXPECT_EQ(m.destinationPort(), 2948);
    EXPECT_EQ(m.sourcePort(), 9200);
    EXPECT_EQ(m.applicationData(), (SMSOctets{0xCA, 0xFE}));
}

// Each header element becomes a part with a content type, and its first data octet becomes the
// part's position. For pictures the stored data starts with two zeros, the width and the height
// (16x16 for the small picture). The pixel octet comes back as 0xF0 for 0x0F and 0x0F for 0xF0.
// The too-short sound and the element that overruns the header are dropped, leaving five parts.
TEST(SMSPdu, HeaderElementsBecomeParts)
{
    SMSMessage m;
    unpackHeaderParts(m, {0x0B, 0x02, 0x05, 0x07,              // sound 7 at 5
                          0x0C, 0x03, 0x01, 0x41, 0x42,        // melody "AB" at 1
                          0x0D, 0x02, 0x02, 0x03,              // animation 3 at 2
                          0x11, 0x02, 0x04, 0x0F,              // small picture at 4
                          0x12, 0x04, 0x03, 0x08, 0x01, 0xF0,  // variable picture 8x1 at 3
                          0x0B, 0x01, 0x09,                    // sound too short
                          0x0E, 0x05, 0x01});                  // runs past the header
    const auto& p = m.parts();
    ASSERT_EQ(p.size(), 5u);
    EXPECT_EQ(p[0].contentType(), smspart::kSound);
    EXPECT_EQ(p[0].position(), 5);
    EXPECT_EQ(p[0].data(), SMSOctets{0x07});
    EXPECT_EQ(p[1].contentType(), smspart::kMelody);
    EXPECT_EQ(p[1].data(), (SMSOctets{0x41, 0x42}));
    EXPECT_EQ(p[2].contentType(), smspart::kAnimation);
    EXPECT_EQ(p[3].contentType(), smspart::kPicture);
    EXPECT_EQ(p[3].data(), (SMSOctets{0, 0, 16, 16, 0xF0}));
    EXPECT_EQ(p[4].data(), (SMSOctets{0, 0, 8, 1, 0x0F}));
    EXPECT_EQ(p[4].position(), 3);
    // A port element (0x04) placed after a concatenation element is still found.
    EXPECT_TRUE(headerHasPortElement({0x00, 0x03, 1, 2, 1, 0x04, 0x02, 1, 2}));
    EXPECT_FALSE(headerHasPortElement({0x00, 0x03, 1, 2, 1}));
}

TEST(SMSPdu, TextPortHeader)
{
    struct Case {
        std::string text;
        SMSOctets ports;
        SMSOctets payload;
        SMSOctets header;
    };
    // The header is "//SCKL", then four hex digits each for the destination and source ports, then
    // optional reference, total and number pairs that become a concatenation element, then a
    // space. The text after the space becomes application data. In the 158A case it holds the
    // bytes that the hex digits spell, while the 23F4 cases keep the characters.
    const std::vector<Case> cases = {
        {"//SCKL23F40000 BEGIN:VCARD",
         {0x23, 0xF4, 0x00, 0x00},
         {'B', 'E', 'G', 'I', 'N', ':', 'V', 'C', 'A', 'R', 'D'},
         {}},
        {"//SCKL158A0000 48656C6C6F", {0x15, 0x8A, 0x00, 0x00}, {0x48, 0x65, 0x6C, 0x6C, 0x6F}, {}},
        {"//SCKL23F40000120201 X", {0x23, 0xF4, 0x00, 0x00}, {'X'}, {0x00, 0x03, 0x12, 0x02, 0x01}},
    };
    for (const Case& c : cases) {
        SMSMessage m;
        parseTextPortHeader(m, c.text);
        EXPECT_EQ(m.parts().at(0).data(), c.ports) << c.text;
        EXPECT_EQ(m.applicationData(), c.payload) << c.text;
        EXPECT_EQ(m.userDataHeader(), c.header) << c.text;
    }
    SMSMessage plain;
    // Without a space after the prefix, nothing is parsed and the text stays as given.
    parseTextPortHeader(plain, "//SCKLnospace");
    EXPECT_EQ(plain.text(), "//SCKLnospace");

    // Through a whole DELIVER: "//SCKL23F40000 BEGIN" in 7-bit.
    SMSMessage sent;
    sent.setRecipient("1");
    sent.setText("//SCKL23F40000 BEGIN");
    sent.setCoding(0);
    SMSPduBuffer b;
    b.encodeSubmit(sent);
    // After a full encode and decode, the 7-bit text header comes back as ports and payload, not
    // as text.
    const SMSMessage got = decodeHex(b.toHex());
    EXPECT_EQ(got.destinationPort(), 9204);
    EXPECT_EQ(got.applicationData(), (SMSOctets{'B', 'E', 'G', 'I', 'N'}));
}

TEST(SMSPdu, PortMessageEncoding)
{
    SMSMessage m;
    m.setRecipient("+1");
    m.setDestinationPort(2948);
    m.setSourcePort(9200);
    m.setApplicationData(SMSOctets(200, 0xAB));
    SMSPduBuffer b;
    b.encodeSubmit(m);
    const std::string hex = b.toHex();
    // 00 | 51 00 | 01 91 F1 | 00 | F5 | A8 | 8C 06 05 04 0B 84 23 F0 | 133 octets of payload
    EXPECT_EQ(hex.substr(0, 34),
              "0051000191F100F5A88C06050"
              "40B8423F0");
    // The size is one octet for the empty service centre, two for the first octet and message
    // reference, three for the address, three for PID, DCS and validity, one for the length, and
    // 140 of user data. The seven header octets leave 133 of the 200 payload octets.
    EXPECT_EQ(b.size(), 1u + 2 + 3 + 3 + 1 + 140);
    const SMSMessage back = decodeHex(hex);
    EXPECT_EQ(back.destinationPort(), 2948);
    EXPECT_EQ(back.applicationData().size(), 133u);
}

TEST(SMSPdu, CellBroadcastPages)
{
    SMSPduBuffer b;
    // Two octets are too short for a page header, so the result equals a default CBSMessage.
    b.fromHex("0110");
    const CBSMessage none = b.decodeCellBroadcast();
    EXPECT_EQ(none, CBSMessage());
    // Scope 1, code 5, update 2, channel 4370, GSM 7-bit English, page 2 of 3:
    // "Hi" followed by CRs.
    SMSPduBuffer text;
    text.writeUserData("Hi\r\r\r\r\r\r", 0, {}, true);
    // Serial 0x4052 splits into scope 01, code 5 and update 2. Then come channel 0x1112, DCS 01,
    // and 0x23 for page 2 of 3. The trailing CRs that pad the page are dropped from the text.
    SMSOctets octets{0x40, 0x52, 0x11, 0x12, 0x01, 0x23};
    octets.insert(octets.end(), text.data(), text.data() + text.cursor());
    b.setOctets(octets);
    const CBSMessage page = b.decodeCellBroadcast();
    EXPECT_EQ(page.geographicalScope(), 1);
    EXPECT_EQ(page.messageCode(), 5);
    EXPECT_EQ(page.updateNumber(), 2);
    EXPECT_EQ(page.channel(), 0x1112);
    EXPECT_EQ(page.totalPages(), 3);
    EXPECT_EQ(page.page(), 2);
    EXPECT_EQ(page.text(), "Hi");
    // UCS-2 page (DCS 0x48).
    b.fromHex(
        "00000032"
        "48"
        "11"
        "4F60597D000D000D");
    // DCS 0x48 marks UCS-2, and 0x11 is page 1 of 1. The two trailing U+000D characters are
    // stripped.
    EXPECT_EQ(b.decodeCellBroadcast().text(), "\xE4\xBD\xA0\xE5\xA5\xBD");
}

TEST(SMSPdu, StatusReport)
{
    bool ok = false;
    // For a status report, messageKind is 2 and the reported recipient comes back through
    // sender().
    const SMSMessage m = decodeHex("0006040D91945152991136F00160124130340A0160124130940A00", &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(m.messageKind(), 2);
    EXPECT_EQ(m.sender(), "+4915259911630");
    EXPECT_EQ(boost::posix_time::to_iso_extended_string(m.timestamp()), "2010-06-21T14:03:43");
}

// decode(encode(x)) == x over random texts, 7-bit (extension characters
// included) and UCS-2 (characters outside the BMP included).
TEST(SMSPdu, RoundTripProperty)
{
    // A fixed seed makes every round, and any failing PDU, reproducible.
    std::mt19937 rng(20261214);
    const std::vector<std::string> gsm = {
        "a", "Z", "0",  " ", "@", "\xC2\xA3",     "\xC3\xA9", "\xCE\x94", "\xC3\x9F", "{",        "}",       "[",
        "]", "~", "\\", "|", "^", "\xE2\x82\xAC", "\n",       "\r",       "_",        "\xC3\xA0", "\xC2\xBF"};
    const std::vector<std::string> wide = {
        "a", "\xE4\xBD\xA0", "\xE5\xA5\xBD", "\xD0\x96", "\xF0\x9F\x98\x80", "\xF0\x9F\x91\x8D", "\xC3\xA9",
        " ", "\xE2\x82\xAC"};
    for (int round = 0; round < 400; ++round) {
        const bool seven = round % 2 == 0;
        const auto& alphabet = seven ? gsm : wide;
        std::string text;
        const bool header = round % 5 == 0;
        const int length = static_cast<int>(rng() % 90);
        for (int i = 0; i < length; ++i) {
            const std::string next = text + alphabet[rng() % alphabet.size()];
            // The limits are 160 septets or 140 octets, less the six header octets when a header
            // is set. Text grows only while the next character still fits, so the encoder never
            // has to cut it and the round trip can be exact.
            const bool fits = seven ? gsm7::septetCount(next) <= (header ? 153u : 160u)
                                    : CConvert::GetStringUnicodeLength(next) <= (header ? 134 : 140);
            if (!fits) break;
            text = next;
        }
        SMSMessage m;
        m.setRecipient("+8613900000000");
        // Every third round has an empty service centre, so the single-octet 00 field is also
        // covered.
        m.setServiceCenter(round % 3 ? "+8613800100500" : "");
        m.setText(text);
        m.setForceSevenBit(seven);
        // The reference is the round number cast to one octet.
        if (header) m.setUserDataHeader({0x00, 0x03, static_cast<std::uint8_t>(round), 2, 1});
        SMSPduBuffer b;
        b.encodeSubmit(m);
        bool ok = false;
        const SMSMessage back = decodeHex(b.toHex(), &ok);
        ASSERT_TRUE(ok) << b.toHex();
        ASSERT_EQ(back.text(), text) << b.toHex();
        EXPECT_EQ(back.recipient(), m.recipient());
        EXPECT_EQ(back.serviceCenter(), m.serviceCenter());
        EXPECT_EQ(back.userDataHeader(), m.userDataHeader());
        // Empty text is expected back as alphabet 0 even in UCS-2 rounds.
        EXPECT_EQ(alphabetOfDcs(back.dataCodingScheme()), (seven || text.empty()) ? 0 : 8);
    }
}

TEST(SMSPdu, GsmAlphabetTable)
{
    // Values written from 3GPP TS 23.038 6.2.1 and 6.2.1.1.
    struct Case {
        const char* text;
        std::vector<std::uint8_t> septets;
    };
    const std::vector<Case> cases = {
        {"@", {0x00}},        {"\xC2\xA3", {0x01}}, {"\xCE\x94", {0x10}}, {"_", {0x11}},
        {"\xC2\xA4", {0x24}}, {"\xC2\xA1", {0x40}}, {"\xC2\xA7", {0x5F}}, {"\xC2\xBF", {0x60}},
        {"\xC3\xA0", {0x7F}}, {"\xC3\x89", {0x1F}}, {"{", {0x1B, 0x28}},  {"\xE2\x82\xAC", {0x1B, 0x65}},
        {"\f", {0x1B, 0x0A}}, {"|", {0x1B, 0x40}},  {"$", {0x02}},        {"`", {0x3F}},
    };
    // Basic characters give one septet each, and extension characters give the 0x1B escape
    // followed by their code. '`' has no GSM form: encode writes 0x3F for it and canEncode is
    // false.
    for (const Case& c : cases) {
        std::vector<std::uint8_t> s;
        gsm7::encode(c.text, s);
        EXPECT_EQ(s, c.septets) << c.text;
    }
    EXPECT_FALSE(gsm7::canEncode("`"));
    EXPECT_FALSE(gsm7::canEncode("\xE4\xBD\xA0"));
    const std::uint8_t unknownExtension[] = {0x1B, 0x41, 0x1B};
    // An escape followed by a code that has no extension falls back to the base character ('A'),
    // and a lone trailing 0x1B adds nothing.
    EXPECT_EQ(gsm7::decode(unknownExtension, 3), "A");
}

}  // namespace
