/*
 * Google Test cases for the reader and its free functions, each over a reply built with
 * readerOver. Most pin one rule with a worked input: prefix matching, empty fields, saturation,
 * readDigit staying on its digit, and readLine beside the current line. Table cases check values
 * and end positions of readQuotedField and readNumberField. The last tests sweep every char
 * through hexDigitValue, check the quoteAtText round trip, and run every fixture transcript
 * through each read operation.
 */
#include "AtResult.h"
#include "AtResultReader.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <string>

namespace {

AtResultReader readerOver(const std::string& text)
{
    AtResult r;
    r.setResponseText(text);
    // The reader holds its own copy of the text, so returning it after r is gone is valid.
    return AtResultReader(r);
}

TEST(AtResultReader, PhonebookLineFieldByField)
{
    // Both forms give the same current line, since findNext skips the blanks behind the prefix.
    for (const char* prefix : {"+CPBR:", "+CPBR: "}) {
        AtResultReader reader = readerOver("+CPBR: 1,\"123\",129,\"A\"");
        ASSERT_TRUE(reader.findNext(prefix));
        EXPECT_EQ(reader.currentLine(), "1,\"123\",129,\"A\"");
        EXPECT_EQ(reader.readNumber(), 1u);
        EXPECT_EQ(reader.readQuoted(), "123");
        EXPECT_EQ(reader.readNumber(), 129u);
        EXPECT_EQ(reader.readQuoted(), "A");
        // Past the end everything is empty, nothing is read beyond the text.
        EXPECT_EQ(reader.readNumber(), 0u);
        EXPECT_EQ(reader.readQuoted(), "");
        EXPECT_EQ(reader.readDigit(), 0);
    }
}

TEST(AtResultReader, FindNextWalksLinesAndIsCaseSensitive)
{
    // The lower-case line fails the exact comparison, the first search consumes the +CREG line,
    // and the blanks before 7 are skipped. The final empty-prefix search fails because every line
    // is already consumed.
    AtResultReader reader = readerOver("+CREG: 0,1\n+cgreg: 5\n+CGREG: 2,5\nplain\n+CGREG:   7");
    ASSERT_TRUE(reader.findNext("+CGREG:"));
    EXPECT_EQ(reader.currentLine(), "2,5");
    EXPECT_EQ(reader.readNumber(), 2u);
    EXPECT_EQ(reader.readNumber(), 5u);
    ASSERT_TRUE(reader.findNext("+CGREG:"));
    EXPECT_EQ(reader.currentLine(), "7");
    EXPECT_FALSE(reader.findNext("+CGREG:"));
    EXPECT_FALSE(reader.findNext(""));
}

TEST(AtResultReader, EmptyPrefixMatchesTheNextLine)
{
    // The blank before "two" is skipped even with an empty prefix, and the trailing '\n' yields no
    // third line.
    AtResultReader reader = readerOver("one\n two\n");
    ASSERT_TRUE(reader.findNext(""));
    EXPECT_EQ(reader.currentLine(), "one");
    ASSERT_TRUE(reader.findNext(""));
    EXPECT_EQ(reader.currentLine(), "two");
    EXPECT_FALSE(reader.findNext(""));
    EXPECT_FALSE(readerOver("").findNext(""));
}

TEST(AtResultReader, NumbersWithoutDigitsStillSkipTheComma)
{
    AtResultReader reader = readerOver("+COPS: 0,,\"x\", 2");
    ASSERT_TRUE(reader.findNext("+COPS:"));
    EXPECT_EQ(reader.readNumber(), 0u);
    // The cursor sits on the second comma: no digits give 0, and the comma is skipped so the quote
    // comes next.
    EXPECT_EQ(reader.readNumber(), 0u);  // empty field
    EXPECT_EQ(reader.readQuoted(), "x");
    EXPECT_EQ(reader.readNumber(), 2u);  // blank after the comma skipped
}

TEST(AtResultReader, LongDigitRunSaturates)
{
    AtResultReader reader = readerOver("+X: 99999999999999999999999999999999,5");
    ASSERT_TRUE(reader.findNext("+X:"));
    EXPECT_EQ(reader.readNumber(), UINT_MAX);
    EXPECT_EQ(reader.readNumber(), 5u);
}

TEST(AtResultReader, ReadDigitStaysOnTheDigit)
{
    AtResultReader reader = readerOver("+COPS: (2,\"A\",\"B\",\"46000\",0),(3,\"C\")");
    ASSERT_TRUE(reader.findNext("+COPS: "));
    // The first readDigit skips "(". readQuoted then searches from the digit to the next quote.
    // After "46000" the comma is skipped, and readNumber reads 0 and stops at ")".
    EXPECT_EQ(reader.readDigit(), 2);
    EXPECT_EQ(reader.readDigit(), 2);
    EXPECT_EQ(reader.readQuoted(), "A");
    EXPECT_EQ(reader.readQuoted(), "B");
    EXPECT_EQ(reader.readQuoted(), "46000");
    EXPECT_EQ(reader.readNumber(), 0u);
    EXPECT_EQ(reader.readDigit(), 3);  // skips "),(" to the next digit
}

TEST(AtResultReader, ReadLineDoesNotTouchTheCurrentLine)
{
    AtResultReader reader = readerOver("+CMGL: 1,0,,23\n0791ABCD\n+CMGL: 2,1,,5\nEF01");
    ASSERT_TRUE(reader.findNext("+CMGL:"));
    // readLine starts where findNext left m_next, just after the +CMGL line, so it returns the
    // line under it.
    EXPECT_EQ(reader.readLine(), "0791ABCD");
    EXPECT_EQ(reader.currentLine(), "1,0,,23");
    ASSERT_TRUE(reader.findNext("+CMGL:"));
    EXPECT_EQ(reader.readNumber(), 2u);
    EXPECT_EQ(reader.readLine(), "EF01");
    EXPECT_EQ(reader.readLine(), "");
}

TEST(AtResultReader, LinesWithPrefix)
{
    AtResultReader reader = readerOver("+CCFC: 0,1\nnoise\n+CCFC: 1,2\n+CCFC:");
    auto lines = reader.linesWithPrefix("+CCFC:");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "0,1");
    EXPECT_EQ(lines[1], "1,2");
    // The last line holds only the prefix, so its current line is empty but still counted.
    EXPECT_EQ(lines[2], "");
}

TEST(ReadQuotedField, Cases)
{
    const struct {
        std::string line;
        std::size_t start;
        std::string value;
        std::size_t end;
    } cases[] = {
        {"\"A\\22B\"", 0, "A\"B", 7},
        {"\"A\\zB\"", 0, "A\\zB", 6},
        {"\"A\\5\"", 0, std::string("A\x05", 2), 5},
        {"\"\\41\\4a\"", 0, "AJ", 8},
        {"x,\"abc\",1", 0, "abc", 7},
        {"no quote here", 3, "", 13},
        {"\"unterminated", 0, "unterminated", 13},
        {"\"ends in backslash\\", 0, "ends in backslash", 19},
        {"\"", 0, "", 1},
        {"\"\"", 0, "", 2},
        {"\"a\"", 99, "", 3},  // a position past the end is clamped
        {"\"a\",\"b\"", 3, "b", 7},
    };
    // End positions: 7 in x,"abc",1 is just past the closing quote, 13 in "no quote here" is the
    // size, and the lone quote ends at 1 with an empty value.
    for (const auto& c : cases) {
        std::size_t pos = c.start;
        EXPECT_EQ(readQuotedField(c.line, pos), c.value) << c.line;
        EXPECT_EQ(pos, c.end) << c.line;
    }
}

TEST(ReadNumberField, Cases)
{
    const struct {
        std::string line;
        std::size_t start;
        int value;
        std::size_t end;
    } cases[] = {
        {"  ,, 42,7", 0, 42, 7},
        {"42,7", 3, 7, 4},
        {"255", 0, 255, 3},
        {"256", 0, 0, 3},
        {"300", 0, 44, 3},
        {"1000000000000000000000001", 0, 1, 25},  // 10^24 is a multiple of 256: wraps, never overflows
        {"", 0, 0, 0},
        {"abc", 0, 0, 0},
        {",", 5, 0, 1},
    };
    // "  ,, 42,7" skips blanks and commas and stops at the comma, position 7; "300" wraps to 300 -
    // 256 = 44; a start of 5 on "," is clamped to 1.
    for (const auto& c : cases) {
        std::size_t pos = c.start;
        std::uint8_t v = readNumberField(c.line, pos);
        EXPECT_EQ(v, c.value) << c.line;
        EXPECT_EQ(pos, c.end) << c.line;
    }
    // Above 127 the value read as signed comes out negative.
    std::size_t pos = 0;
    // 200 as a signed 8-bit value is 200 - 256 = -56.
    EXPECT_EQ(static_cast<std::int8_t>(readNumberField("200", pos)), -56);
}

TEST(QuoteAtText, EscapesOnlyItsFourCharacters)
{
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text 123", "plain text 123"},
        {"", ""},
        {"a\"b", "a\\22b"},
        {"back\\slash", "back\\5Cslash"},
        {"cr\rlf\n", "cr\\0Dlf\\0A"},
        {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quoteAtText(c.in), c.out);
        // What quoteAtText writes, readQuotedField reads back.
        std::size_t pos = 0;
        // Each escape is a backslash and two upper-case hex digits, which the two-digit rule of
        // readQuotedField turns back into the byte; bytes above 0x7F pass through untouched.
        EXPECT_EQ(readQuotedField("\"" + quoteAtText(c.in) + "\"", pos), c.in);
    }
}

TEST(HexDigitValue, AllCharacters)
{
    // Running from -128 to 127 and casting covers every byte value, whether char is signed or not.
    for (int c = -128; c < 128; ++c) {
        char ch = static_cast<char>(c);
        int expected = -1;
        if (ch >= '0' && ch <= '9')
            expected = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            expected = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            expected = ch - 'A' + 10;
        EXPECT_EQ(hexDigitValue(ch), expected) << c;
    }
}

// Every reply of the collected transcripts, read with every reader operation: the
// reader must stay within the text and end.
TEST(AtResultReader, TranscriptsParseOrFailCleanly)
{
    std::ifstream in(std::string(KOVRA_FIXTURES_DIR) + "/at_transcripts_gammu.txt");
    ASSERT_TRUE(in) << "fixture missing";
    std::vector<std::string> blocks;
    std::string line, block;
    // A line starting "===" closes a block, and a line starting "  | " adds a reply line with
    // those four characters cut; everything else is ignored. rfind at position 0 acts as a
    // starts-with test.
    while (std::getline(in, line)) {
        if (line.rfind("===", 0) == 0) {
            if (!block.empty()) blocks.push_back(block);
            block.clear();
        } else if (line.rfind("  | ", 0) == 0) {
            if (!block.empty()) block += '\n';
            block += line.substr(4);
        }
    }
    if (!block.empty()) blocks.push_back(block);
    ASSERT_FALSE(blocks.empty());
    for (const std::string& text : blocks) {
        AtResultReader reader = readerOver(text);
        int lines = 0;
        while (reader.findNext("+")) {
            ++lines;
            const std::string current = reader.currentLine();
            for (int i = 0; i < 64; ++i) {
                reader.readNumber();
                reader.readQuoted();
                reader.readDigit();
            }
            std::size_t pos = 0;
            while (pos < current.size()) {
                std::size_t before = pos;
                readQuotedField(current, pos);
                readNumberField(current, pos);
                ASSERT_LE(pos, current.size());
                // A pass that does not move pos ends the walk, so the loop always ends.
                if (pos == before) break;
            }
        }
        AtResultReader all = readerOver(text);
        std::size_t count = all.linesWithPrefix("").size();
        // An empty prefix matches every line, so a fresh reader counts at least as many lines as
        // start with "+".
        EXPECT_GE(count, static_cast<std::size_t>(lines));
    }
}

}  // namespace
