// Phonebook text translation: field codings and the entry PDU, checked against
// octets written out by hand from the coding rules.
#include "PduTranslator.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

std::string hex(const std::string& octets)
{
    static const char k[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : octets) {
        out += k[c >> 4];
        out += k[c & 15];
    }
    return out;
}

struct FieldCase {
    const char* what;
    std::string (*code)(std::string_view);
    std::string text;
    std::string expectHex;
};

class FieldCoding : public ::testing::TestWithParam<FieldCase> {};

TEST_P(FieldCoding, CodesToTheExpectedOctets)
{
    const FieldCase& c = GetParam();
    EXPECT_EQ(hex(c.code(c.text)), c.expectHex) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, FieldCoding,
    ::testing::Values(
        FieldCase{"three letters raw", pbtext::alphaField, "ABC", "03414243"},
        FieldCase{"two Chinese characters as UCS-2", pbtext::alphaField, "\xE4\xB8\xAD\xE6\x96\x87", "05804E2D6587"},
        FieldCase{"mixed text: every character in UCS-2", pbtext::alphaField, "A\xE4\xB8\xAD", "058000414E2D"},
        FieldCase{"full-width digits go as ASCII digits", pbtext::alphaField, "\xEF\xBC\x91\xE4\xB8\xAD",
                  "058000314E2D"},
        FieldCase{"empty alpha", pbtext::alphaField, "", "00"},
        FieldCase{"international number, 00 pair at an odd position", pbtext::numberField, "+8613800138000",
                  "0891683108108300F0"},
        FieldCase{"00 prefix codes as +", pbtext::numberField, "008613800138000", "0891683108108300F0"},
        FieldCase{"national number", pbtext::numberField, "10086", "04810180F6"},
        FieldCase{"star and hash", pbtext::numberField, "*21#", "03812AB1"},
        FieldCase{"separators left out", pbtext::numberField, "138-0013 8000", "07813108108300F0"},
        FieldCase{"empty number", pbtext::numberField, "", "00"},
        FieldCase{"digits without type", pbtext::digitsField, "123", "0221F3"},
        FieldCase{"empty digits", pbtext::digitsField, "", "00"},
        FieldCase{"octets as they are", pbtext::octetsField, "ab", "026162"}));

TEST(PduTranslator, NumberFieldStopsAtTwentyOctetsOfDigits)
{
    const std::string field = pbtext::numberField(std::string(50, '1'));
    EXPECT_EQ(static_cast<unsigned char>(field[0]), 21u);  // type + 20 octets
    EXPECT_EQ(pbtext::digitsField(std::string(50, '2')).size(), 23u);
}

TEST(PduTranslator, LongAlphaIsCutOnACharacterBoundary)
{
    // 300 ASCII characters: 255 octets.
    EXPECT_EQ(pbtext::alphaOctets(std::string(300, 'x')).size(), 255u);
    // 200 Chinese characters too far apart for an offset form: 0x80 and 127 codes.
    auto han = [](int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += i % 2 ? "\xE6\x96\x87" : "\xE4\xB8\xAD";
        return s;
    };
    const std::string chinese = han(200);
    const std::string octets = pbtext::alphaOctets(chinese);
    EXPECT_EQ(octets.size(), 255u);
    EXPECT_EQ(pbtext::textFromAlphaOctets(octets), han(127));
    // A character outside the BMP takes two codes and is never split.
    std::string tail(1, 'a');
    for (int i = 0; i < 126; ++i) tail += "\xE4\xB8\xAD";
    tail += "\xF0\x9F\x98\x80";  // needs four octets, only two are left
    EXPECT_EQ(pbtext::alphaOctets(tail).size(), 1u + 2u * 127u);
    // Octet texts are cut on a character boundary too.
    EXPECT_EQ(pbtext::octetsField(chinese).size(), 1u + 255u);
    EXPECT_EQ(pbtext::octetsField(std::string(2, 'a') + chinese).size(), 1u + 254u);
}

struct DecodeCase {
    const char* what;
    std::string octets;
    std::string text;
};

class AlphaDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(AlphaDecoding, GivesUtf8)
{
    EXPECT_EQ(pbtext::textFromAlphaOctets(GetParam().octets), GetParam().text) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, AlphaDecoding,
    ::testing::Values(DecodeCase{"raw", "ABC", "ABC"}, DecodeCase{"raw ends at zero", std::string("AB\0C", 4), "AB"},
                      DecodeCase{"raw ends at FF padding", "AB\xFF\xFF", "AB"},
                      DecodeCase{"UCS-2", "\x80\x4E\x2D\x65\x87", "\xE4\xB8\xAD\xE6\x96\x87"},
                      DecodeCase{"trailing FFFF dropped", "\x80\x4E\x2D\xFF\xFF\xFF\xFF", "\xE4\xB8\xAD"},
                      DecodeCase{"trailing 0000 dropped", std::string("\x80\x00\x41\x00\x00", 5), "A"},
                      DecodeCase{"a zero inside a code is kept", std::string("\x80\x4E\x00", 3), "\xE4\xB8\x80"},
                      DecodeCase{"odd octet dropped", "\x80\x4E\x2D\x65", "\xE4\xB8\xAD"},
                      DecodeCase{"bytes that are not UTF-8 replaced", "A\xC3", "A\xEF\xBF\xBD"},
                      DecodeCase{"tag alone", "\x80", ""}));

TEST(PduTranslator, BcdDecodingRules)
{
    EXPECT_EQ(pbtext::digitsFromBcd("\x21\xF3"), "123");
    EXPECT_EQ(pbtext::digitsFromBcd("\xBA"), "*#");
    EXPECT_EQ(pbtext::digitsFromBcd("\x21\x3D\x54"), "1245");  // D drops itself and the half after it
    EXPECT_EQ(pbtext::digitsFromBcd("\x21\xC3\x54"), "123");   // C ends
    EXPECT_EQ(pbtext::digitsFromBcd("\x21\xE3"), "123");
    EXPECT_EQ(pbtext::digitsFromBcd(std::string("\x00\x00", 2)), "0000");
}

PhoneBook3GEntry sampleEntry()
{
    PhoneBook3GEntry e;
    e.name = "\xE5\xBC\xA0\xE4\xB8\x89";  // two Chinese characters
    e.number = "+8613800138000";
    e.digits = "12#";
    e.secondText = "Zhang";
    e.alphaList = {"g1", "", "g2"};
    e.octetList = {"mail@example.org"};
    e.numberList = {{0, "010-12345678", "office", ""}, {0, "", "", ""}, {0, "13900001111", "", "9"}};
    e.flag = 3;
    return e;
}

TEST(PduTranslator, EntryWithEmptyListsCodesEachListAsZero)
{
    PhoneBook3GEntry e;
    e.name = "ABC";
    EXPECT_EQ(pbtext::buildEntryPdu(e),
              "03414243"
              "00"
              "00"
              "00"
              "00"
              "00"
              "00"
              "00");
}

TEST(PduTranslator, EntryPduRoundTripKeepsEveryField)
{
    const PhoneBook3GEntry e = sampleEntry();
    const std::string pdu = pbtext::buildEntryPdu(e);
    PhoneBook3GEntry back;
    ASSERT_TRUE(ParsePduToPbParam(pdu, back));
    back.reverseLists();  // the card gives lists in the reverse order
    EXPECT_EQ(back.name, e.name);
    EXPECT_EQ(back.number, e.number);
    EXPECT_EQ(back.digits, e.digits);
    EXPECT_EQ(back.secondText, e.secondText);
    EXPECT_EQ(back.alphaList, (std::vector<std::string>{"g1", "g2"}));
    EXPECT_EQ(back.octetList, e.octetList);
    ASSERT_EQ(back.numberList.size(), 2u);  // the empty record is not written
    EXPECT_EQ(back.numberList[0].name, "office");
    EXPECT_EQ(back.numberList[0].number, "01012345678");
    EXPECT_EQ(back.numberList[1].number, "13900001111");
    EXPECT_EQ(back.numberList[1].digits, "9");
    EXPECT_EQ(back.flag, 3);
}

TEST(PduTranslator, PduEndingEarlyLeavesTheRestEmpty)
{
    const std::string full = pbtext::buildEntryPdu(sampleEntry());
    // Name and number only, then a digits field whose length runs past the end.
    const std::string cut =
        "03414243"
        "0481"
        "0180F6"
        "05"
        "21";
    PhoneBook3GEntry e;
    EXPECT_FALSE(ParsePduToPbParam(cut, e));
    EXPECT_EQ(e.name, "ABC");
    EXPECT_EQ(e.number, "10086");
    EXPECT_TRUE(e.digits.empty());
    EXPECT_TRUE(e.secondText.empty());
    // Every shorter piece of a real PDU reads without harm.
    for (std::size_t n = 0; n < full.size(); n += 2) {
        PhoneBook3GEntry part;
        EXPECT_FALSE(ParsePduToPbParam(full.substr(0, n), part)) << n;
    }
    PhoneBook3GEntry whole;
    EXPECT_TRUE(ParsePduToPbParam(full, whole));
}

TEST(PduTranslator, CountOctetBeyondTheDataIsAnError)
{
    PhoneBook3GEntry e;
    EXPECT_FALSE(ParsePduToPbParam("0341424300000005", e));  // five alpha items announced, none there
    EXPECT_EQ(e.name, "ABC");
    EXPECT_TRUE(e.alphaList.empty());
}

TEST(PduTranslator, BadHexReadsThePairsBefore)
{
    PhoneBook3GEntry e;
    EXPECT_FALSE(ParsePduToPbParam("03414243ZZ", e));
    EXPECT_EQ(e.name, "ABC");
}

TEST(PduTranslator, NumberLengthBelowTwoOrFFIsEmpty)
{
    PhoneBook3GEntry e;
    ParsePduToPbParam(
        "00"
        "0191"
        "00",
        e);
    EXPECT_TRUE(e.number.empty());
    // 0x91 international type and digits that already begin with nothing: "+" added once.
    ParsePduToPbParam(
        "00"
        "039121F3"
        "00",
        e);
    EXPECT_EQ(e.number, "+123");
}

TEST(PduTranslator, GroupNames)
{
    EXPECT_EQ(pbtext::groupNameHex("Work"), "576F726B");
    EXPECT_EQ(pbtext::groupNameHex("\xE5\xAE\xB6"), "805BB6");
    EXPECT_EQ(pbtext::groupNameFromHex("576F726BFFFFFF"), "Work");
    EXPECT_EQ(pbtext::groupNameFromHex("805BB6FFFF"), "\xE5\xAE\xB6");
    EXPECT_EQ(pbtext::groupNameFromHex(""), "");
}

// The forms 0x81 and 0x82 of TS 102 221 annex A (TS 11.11 annex B): a count,
// a base (0x81: octet << 7, a half page; 0x82: two octets), then per character
// a GSM default-alphabet septet (bit 8 clear) or base + offset (bit 8 set).
std::string octetsOf(std::string_view hex)
{
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

struct HalfPageCase {
    const char* what;
    const char* hex;  // the octets after the length octet
    bool ok;
    std::string text;
};

class HalfPageDecoding : public ::testing::TestWithParam<HalfPageCase> {};

TEST_P(HalfPageDecoding, GivesUtf8OrAnError)
{
    const HalfPageCase& c = GetParam();
    std::string text = "left over";
    EXPECT_EQ(pbtext::alphaText(octetsOf(c.hex), text), c.ok) << c.what;
    EXPECT_EQ(text, c.text) << c.what;
    EXPECT_EQ(pbtext::textFromAlphaOctets(octetsOf(c.hex)), c.text) << c.what;
}

const std::string kKa = "\xE0\xA6\x95";     // U+0995 BENGALI LETTER KA
const std::string kDa = "\xE0\xA6\xA6";     // U+09A6
const std::string kU09E1 = "\xE0\xA7\xA1";  // U+09E1
const std::string kU09FF = "\xE0\xA7\xBF";  // U+09FF: base 0x0980 + 0x7F
const std::string kBen = "\xD4\xB2";        // U+0532 ARMENIAN CAPITAL LETTER BEN
const std::string kPiwr = "\xD6\x83";       // U+0583 ARMENIAN SMALL LETTER PIWR
const std::string kReplacement = "\xEF\xBF\xBD";

INSTANTIATE_TEST_SUITE_P(
    Vectors, HalfPageDecoding,
    ::testing::Values(
        // Base 0x13 -> 0x0980 (Bengali); 0x53 is the GSM "S"; 0x95 and 0xA6 are offsets 0x15 and 0x26.
        HalfPageCase{"0x81, three characters", "8103135395A6", true, "S" + kKa + kDa},
        // A counted 0xFF is a character (offset 0x7F); the octets after the count are padding.
        HalfPageCase{"0x81, counted FF is a character", "8105135395A6E1FFFFFF", true,
                     "S" + kKa + kDa + kU09E1 + kU09FF},
        HalfPageCase{"0x81, padding after the count", "8101139500FF", true, kKa},
        // Base 0x0530 (Armenian); 0x2D "-", 0x31 "1".
        HalfPageCase{"0x82, five characters",
                     "82050530"
                     "2D82D32D31",
                     true, "-" + kBen + kPiwr + "-1"},
        // GSM septets, not ASCII: 0x00 "@", 0x11 "_", 0x02 "$", 0x1B 0x65 the euro sign (two octets).
        HalfPageCase{"0x81, GSM alphabet and its extension", "8105130011021B65", true, "@_$\xE2\x82\xAC"},
        HalfPageCase{"0x81, escape before an offset is dropped",
                     "810213"
                     "1B95",
                     true, kKa},
        HalfPageCase{"0x81, no character", "810013", true, ""},
        HalfPageCase{"0x81, highest half page", "8101FFFF", true, "\xE7\xBF\xBF"},  // 0x7F80 + 0x7F
        HalfPageCase{"0x82, past U+FFFF", "8201FFFFFF", true, kReplacement},
        HalfPageCase{"0x82, a lone surrogate", "8201D80080", true, kReplacement},
        HalfPageCase{"0x82, trailing U+FFFF padding dropped",
                     "8202FF80"
                     "C1FF",
                     true, "\xEF\xBF\x81"},
        HalfPageCase{"0x81, tag alone", "81", false, ""}, HalfPageCase{"0x81, no base", "8101", false, ""},
        HalfPageCase{"0x81, count past the octets", "8105135395", false, ""},
        HalfPageCase{"0x82, base cut", "820105", false, ""},
        HalfPageCase{"0x82, count past the octets", "820205302D", false, ""}));

// Writing: the 0x81 and 0x82 forms where they are shorter than 0x80. Values
// from the rules of TS 102 221 annex A: 0x81, count, base >> 7 (a multiple of
// 128 below 0x8000); 0x82, count, base high and low; then GSM septets with bit
// 8 clear and 0x80 | (code - base) for the others.
TEST(PduTranslator, HalfPageFormsAreWrittenWhereShorter)
{
    const std::string ve = "\xD0\x92", a = "\xD0\xB0", es = "\xD1\x81", ya = "\xD1\x8F";  // U+0412 U+0430 U+0441 U+044F
    const std::string yo = "\xD1\x91", ghe = "\xD2\x90";  // U+0451, U+0490 (past the half page 0x0400-0x047F)
    const std::string ga = "\xEA\xB0\x80", gak = "\xEA\xB0\x81", gan = "\xEA\xB0\x84", gad = "\xEA\xB0\x87";
    const std::string one = "\xE4\xB8\x80", ding = "\xE4\xB8\x81", qi = "\xE4\xB8\x83";  // U+4E00 U+4E01 U+4E03
    struct Case {
        const char* what;
        std::string text;
        const char* hex;  // the octets written, without the length octet
    };
    const std::vector<Case> cases = {
        {"Cyrillic in one half page", ve + a + es + ya,
         "8104089"
         "2B0C1CF"},
        {"GSM letters and a space with it", "Ivan " + ve + a + es + ya, "8109084976616E2092B0C1CF"},
        {"three characters: 0x81 is shorter", ve + a + es,
         "810308"
         "92B0C1"},
        {"two characters: as long as 0x80, which stays", ve + a, "8004120430"},
        {"across two half pages: 0x82", yo + ghe + yo + ghe,
         "82040451"
         "80BF80BF"},
        {"Han close together, below 0x8000", one + ding + qi,
         "81039C"
         "808183"},
        {"Hangul: no half page above 0x7FFF, 0x82", ga + gak + gan + gad,
         "8204AC00"
         "80818487"},
        {"Hangul, three: as long as 0x80", ga + gak + gan, "80AC00AC01AC04"},
        {"euro sign from the extension table", ve + a + es + ya + "\xE2\x82\xAC",
         "810608"
         "92B0C1CF1B65"},
        {"full-width digit as an ASCII digit", ve + a + es + ya + "\xEF\xBC\x91",
         "810508"
         "92B0C1CF31"},
        {"codes too far apart", "\xE4\xB8\xAD\xE6\x96\x87\xE5\x90\x8D", "804E2D6587540D"},
        {"outside the basic plane", ve + a + es + "\xF0\x9F\x98\x80",
         "8004120430"
         "0441D83DDE00"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(pbtext::alphaOctets(c.text), octetsOf(c.hex)) << c.what;
        EXPECT_EQ(pbtext::textFromAlphaOctets(octetsOf(c.hex)),
                  c.text == ve + a + es + ya + "\xEF\xBC\x91" ? ve + a + es + ya + "1" : c.text)
            << c.what;
    }
    // A long Cyrillic name fits whole in 0x81 where 0x80 holds 127 characters.
    std::string longName;
    for (int i = 0; i < 200; ++i) longName += ya;
    const std::string octets = pbtext::alphaOctets(longName);
    EXPECT_EQ(octets.size(), 3u + 200u);
    EXPECT_EQ(pbtext::textFromAlphaOctets(octets), longName);
}

TEST(PduTranslator, HalfPageNamesInEntriesAndGroups)
{
    // Name in the 0x81 form, then the number 10086.
    PhoneBook3GEntry e;
    EXPECT_TRUE(
        ParsePduToPbParam("06"
                          "8103135395A6"
                          "0481"
                          "0180F6"
                          "00"
                          "00"
                          "00"
                          "00"
                          "00"
                          "00"
                          "00",
                          e));
    EXPECT_EQ(e.name, "S" + kKa + kDa);
    EXPECT_EQ(e.number, "10086");
    EXPECT_EQ(e.flag, 0);
    // A name whose count runs past its field: the name stays empty, the reading
    // goes on, and the answer is an error.
    EXPECT_FALSE(
        ParsePduToPbParam("04"
                          "81051353"
                          "0481"
                          "0180F6"
                          "00"
                          "00"
                          "00"
                          "00"
                          "00"
                          "00"
                          "00",
                          e));
    EXPECT_TRUE(e.name.empty());
    EXPECT_EQ(e.number, "10086");
    // The same in a second text and a label of the number list.
    EXPECT_FALSE(
        ParsePduToPbParam("00"
                          "00"
                          "00"
                          "00"
                          "02"
                          "8101"
                          "00"
                          "01"
                          "03"
                          "820105"
                          "00"
                          "00"
                          "00",
                          e));
    EXPECT_TRUE(e.secondText.empty());
    ASSERT_EQ(e.numberList.size(), 1u);
    EXPECT_TRUE(e.numberList[0].name.empty());
    // Group names: the count, not the first 0xFF, ends the counted forms.
    EXPECT_EQ(pbtext::groupNameFromHex("810213FF95FFFF"), kU09FF + kKa);
    EXPECT_EQ(pbtext::groupNameFromHex("8203053082D3FFFFFF"), kBen + kPiwr + "\xD6\xAF");
    EXPECT_EQ(pbtext::groupNameFromHex("8105135395"), "");
}

}  // namespace
