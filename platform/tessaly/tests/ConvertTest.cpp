/*
 * Checks the helpers that convert between the program's local multibyte text (UTF-8 bytes in every
 * case here) and big-endian two-octet UCS-2 octet strings. The tests cover the octet length of a
 * text, cutting a text to an octet budget without splitting a character, decoding one character,
 * both conversion directions with their ok flags, and the hex helpers. Inputs are built with the
 * two helpers in the anonymous namespace and compared with literal expectations. The length test
 * also requires GetStringUnicodeLength to equal the size of StringUnicodeFromGB's output.
 */
#include "Convert.h"

#include <gtest/gtest.h>

namespace {

// Renders octets as uppercase hex so failure messages show binary input readably, e.g. bytes 00 FF
// 7F print as "00FF7F".
std::string hex(const std::string& octets) { return CConvert::OctetsToHex(octets); }

// A malformed hex literal is reported as a failure naming the text; HexToOctets leaves out
// untouched on failure, so the result is then empty.
std::string octets(const char* hexText)
{
    std::string out;
    EXPECT_TRUE(CConvert::HexToOctets(hexText, out)) << hexText;
    return out;
}

// One row: the input bytes, the expected UCS-2 octet count, and whether the input is well-formed.
struct LengthCase {
    std::string text;
    int octets;
    bool valid;
};

TEST(Convert, UnicodeLengthInOctets)
{
    // In these rows a BMP character costs two octets and a supplementary one four. Every malformed
    // byte also costs two: the overlong pair is 2 bad bytes, giving 4, and the encoded surrogate
    // is 3, giving 6.
    const LengthCase cases[] = {
        {"", 0, true},
        {"abc", 6, true},
        {"你好", 4, true},               // two BMP characters
        {"a\xF0\x9F\x98\x80", 6, true},  // U+1F600: a surrogate pair, four octets
        {"\xE4\xBD", 4, false},          // truncated three-byte sequence: two bad bytes
        {"\xFF", 2, false},
        {"\xC0\xAF", 4, false},      // overlong
        {"\xED\xA0\x80", 6, false},  // encoded surrogate
    };
    for (const auto& c : cases) {
        // ok starts opposite to the expected value, so the check below passes only if the call
        // really writes the flag.
        bool ok = !c.valid;
        EXPECT_EQ(CConvert::GetStringUnicodeLength(c.text, &ok), c.octets) << hex(c.text);
        EXPECT_EQ(ok, c.valid) << hex(c.text);
        // The length always agrees with the conversion.
        EXPECT_EQ(static_cast<int>(CConvert::StringUnicodeFromGB(c.text).size()), c.octets) << hex(c.text);
    }
}

struct CutCase {
    std::string text;
    std::size_t start;
    int n;
    std::string expected;
};

TEST(Convert, SubStringNeverSplitsACharacter)
{
    // Byte offsets are a 0, b 1, 你 2 to 4, 好 5 to 7, the pair 8 to 11 and c 12. In octets the
    // pieces cost 2, 2, 2, 2, 4 and 2.
    const std::string mixed =
        "ab你好\xF0\x9F\x98\x80"
        "c";
    // start is a byte offset but n is an octet budget. From 2 with 7 octets, 你好 use 4, and the
    // pair would make 8 > 7, so the cut stops before it. A start at or past the end, or a budget
    // of zero or below, gives an empty result.
    const CutCase cases[] = {
        {mixed, 0, 4, "ab"},
        {mixed, 0, 5, "ab"},  // odd budget: no half character
        {mixed, 0, 6, "ab你"},
        {mixed, 2, 4, "你好"},
        {mixed, 2, 7, "你好"},  // the pair needs four octets
        {mixed, 2, 8, "你好\xF0\x9F\x98\x80"},
        {mixed, 8, 10,
         "\xF0\x9F\x98\x80"
         "c"},
        {mixed, 8, 3, ""},  // the first character does not fit
        {mixed, mixed.size(), 10, ""},
        {mixed, 1000, 10, ""},
        {mixed, 0, 0, ""},
        {mixed, 0, -5, ""},
        {"\xE4\xBD", 0, 2, "\xE4"},  // a bad byte counts as one character
    };
    for (const auto& c : cases)
        EXPECT_EQ(CConvert::GetUnicodeLengthSubString(c.text, c.start, c.n), c.expected)
            << hex(c.text) << " from " << c.start << " n " << c.n;
}

TEST(Convert, SplittingAWholeTextIntoSegmentsLosesNothing)
{
    // The SMS splitting loop: segments of at most 134 octets until the end.
    std::string text;
    // Each repetition costs 14 octets, so segment borders fall inside repetitions, e.g. the first
    // segment is nine repetitions (126 octets) plus 中文ab (8 octets).
    for (int i = 0; i < 50; ++i) text += "中文abc\xF0\x9F\x98\x80";
    std::string joined;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::string part = CConvert::GetUnicodeLengthSubString(text, pos, 134);
        // An empty part would leave pos unchanged and loop forever, so the test stops at once.
        ASSERT_FALSE(part.empty());
        EXPECT_LE(CConvert::GetStringUnicodeLength(part), 134);
        joined += part;
        // pos advances in bytes of local text, not in octets.
        pos += part.size();
    }
    EXPECT_EQ(joined, text);
}

TEST(Convert, SingleCharacterCodes)
{
    int bytes = -1;
    EXPECT_EQ(CConvert::SingleUnicodeFromGBChar("A", &bytes), 0x41);
    EXPECT_EQ(bytes, 1);
    EXPECT_EQ(CConvert::SingleUnicodeFromGBChar("中", &bytes), 0x4E2D);
    EXPECT_EQ(bytes, 3);
    // A character beyond the BMP has no single UCS-2 code, so 0xFFFD is returned while all four
    // bytes are still consumed.
    EXPECT_EQ(CConvert::SingleUnicodeFromGBChar("\xF0\x9F\x98\x80", &bytes), 0xFFFD);
    EXPECT_EQ(bytes, 4);
    // A lead byte right before the terminating NUL: nothing past the NUL is read.
    const char cut[] = {'\xE4', '\0', '\xB8', '\xAD'};
    EXPECT_EQ(CConvert::SingleUnicodeFromGBChar(cut, &bytes), 0xFFFD);
    EXPECT_EQ(bytes, 1);
    // This overload reads at a byte offset; an offset at the end yields 0 and consumes nothing.
    EXPECT_EQ(CConvert::SingleUnicodeFromGBChar(std::string_view("x中"), 1, &bytes), 0x4E2D);
    EXPECT_EQ(CConvert::SingleUnicodeFromGBChar(std::string_view("x"), 1, &bytes), 0);
    EXPECT_EQ(bytes, 0);
    EXPECT_EQ(CConvert::SingleUnicodeFromGBChar(static_cast<const char*>(nullptr), &bytes), 0);
}

struct Ucs2Case {
    const char* name;
    std::string octets;
    std::string text;
    bool ok;
};

TEST(Convert, LocalTextFromUcs2)
{
    // An unpaired surrogate becomes the replacement character and clears ok. In HighWithoutLow the
    // following 0041 is not swallowed. A trailing odd octet is dropped and clears ok. A 0000 unit
    // ends the text without error, so 0042 0043 after it are ignored.
    const Ucs2Case cases[] = {
        {"Ascii", octets("00480069"), "Hi", true},
        {"Chinese", octets("4F60597D"), "你好", true},
        {"SurrogatePair", octets("D83DDE00"), "\xF0\x9F\x98\x80", true},
        {"OddLength", octets("4F60597D00"), "你好", false},
        {"SingleOctet", octets("4F"), "", false},
        {"LoneHighAtEnd", octets("0041D83D"), "A\xEF\xBF\xBD", false},
        {"LoneLow", octets("DE000041"),
         "\xEF\xBF\xBD"
         "A",
         false},
        {"HighWithoutLow", octets("D83D0041"),
         "\xEF\xBF\xBD"
         "A",
         false},
        {"EndsAtNul", octets("0041000000420043"), "A", true},
        {"Empty", "", "", true},
    };
    for (const auto& c : cases) {
        bool ok = !c.ok;
        EXPECT_EQ(CConvert::StringGBFromUnicode(c.octets, &ok), c.text) << c.name;
        EXPECT_EQ(ok, c.ok) << c.name;
    }
}

TEST(Convert, Ucs2FromLocalText)
{
    bool ok = false;
    EXPECT_EQ(hex(CConvert::StringUnicodeFromGB("Hi你好\xF0\x9F\x98\x80", &ok)),
              "00480069"
              "4F60597D"
              "D83DDE00");
    EXPECT_TRUE(ok);
    // A bad byte becomes FFFD and clears ok, but conversion continues with the next byte.
    EXPECT_EQ(hex(CConvert::StringUnicodeFromGB("a\xFF"
                                                "b",
                                                &ok)),
              "0061FFFD0062");
    EXPECT_FALSE(ok);
}

TEST(Convert, RoundTripOfEveryBmpCharacterAndSomeOthers)
{
    std::string text;
    // The loop starts at 1 because a 0000 unit would end the conversion, as EndsAtNul shows.
    for (char32_t cp = 1; cp < 0x10000; ++cp) {
        // Lone surrogates would turn into FFFD and could not round-trip.
        if (cp >= 0xD800 && cp <= 0xDFFF) continue;
        std::string ucs2;
        ucs2 += static_cast<char>(cp >> 8);
        ucs2 += static_cast<char>(cp & 0xFF);
        text += CConvert::StringGBFromUnicode(ucs2);
    }
    text += "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF";  // U+10000 and U+10FFFF
    bool ok = false;
    std::string ucs2 = CConvert::StringUnicodeFromGB(text, &ok);
    EXPECT_TRUE(ok);
    EXPECT_EQ(static_cast<int>(ucs2.size()), CConvert::GetStringUnicodeLength(text));
    EXPECT_EQ(CConvert::StringGBFromUnicode(ucs2, &ok), text);
    EXPECT_TRUE(ok);
}

TEST(Convert, HexHelpers)
{
    std::string out = "unchanged";
    // Odd length and non-hex digits both fail, and out keeps its earlier value.
    EXPECT_FALSE(CConvert::HexToOctets("ABC", out));
    EXPECT_FALSE(CConvert::HexToOctets("GG", out));
    EXPECT_EQ(out, "unchanged");
    // Lowercase digits are accepted on input, while OctetsToHex always writes uppercase.
    EXPECT_TRUE(CConvert::HexToOctets("00ff7F", out));
    EXPECT_EQ(out, std::string("\x00\xff\x7f", 3));
    EXPECT_EQ(CConvert::OctetsToHex(out), "00FF7F");
}

}  // namespace
