/*
 * Checks the text helpers that AT handling is built on. AtLineReader turns a byte stream, fed in
 * chunks of any size, into command lines. The other helpers encode and decode escapes, match
 * case-insensitive globs, split parameters, unquote fields and parse numbers. Each test builds its
 * inputs inline and compares the results with literal expectations.
 */
#include "AtText.h"

#include <gtest/gtest.h>

using namespace cardemu;

namespace {

// One table row: a label for failure messages, the bytes fed in a single call, and the line texts
// expected back, in order.
struct ReaderCase {
    const char* name;
    std::string input;
    std::vector<std::string> lines;
};

TEST(CardemuLineReader, SplitsLinesTheWayACardReadsThem)
{
    // The nul case passes an explicit length of 4 because a plain literal would end at the nul. In
    // "ATX\bE0" the backspace removes the X, giving "ATE0". Backspaces on an empty line remove
    // nothing.
    const std::vector<ReaderCase> cases = {
        {"cr ends a line", "AT\r", {"AT"}},
        {"cr lf is tolerated", "AT+CSQ\r\nAT\r\n", {"AT+CSQ", "AT"}},
        {"a stray lf is dropped", "A\nT\r", {"AT"}},
        {"no cr yet: nothing", "AT+CGMI", {}},
        {"empty line", "\r", {""}},
        {"nul dropped", std::string("A\0T\r", 4), {"AT"}},
        {"backspace edits", "ATX\bE0\r", {"ATE0"}},
        {"backspace on empty line", "\b\bAT\r", {"AT"}},
        {"two lines in one chunk", "AT\rATE0\r", {"AT", "ATE0"}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh reader, so a partial line left over from one case cannot leak
        // into the next.
        AtLineReader r;
        std::vector<AtLineReader::Line> out;
        r.feed(c.input, out);
        std::vector<std::string> texts;
        for (const auto& l : out) {
            // No input here comes near the reader's length limit, so every line must come back
            // without the overflow flag.
            EXPECT_FALSE(l.overflowed) << c.name;
            texts.push_back(l.text);
        }
        EXPECT_EQ(texts, c.lines) << c.name;
    }
}

TEST(CardemuLineReader, LineSplitAcrossFeedsIsJoined)
{
    AtLineReader r;
    std::vector<AtLineReader::Line> out;
    r.feed("AT+C", out);
    r.feed("REG?", out);
    EXPECT_TRUE(out.empty());
    // Between feeds the partial text is held inside the reader: nothing is emitted yet, but
    // empty() is false until the CR completes the line.
    EXPECT_FALSE(r.empty());
    r.feed("\r", out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].text, "AT+CREG?");
    EXPECT_TRUE(r.empty());
}

TEST(CardemuLineReader, OverlongLineIsDiscardedAndReportedOnce)
{
    // With a limit of 8, the 100 'A's are dropped, yet nothing is reported until a CR ends that
    // line. Then exactly one overflowed entry with empty text comes out, and the next line is read
    // normally.
    AtLineReader r(8);
    std::vector<AtLineReader::Line> out;
    r.feed(std::string(100, 'A'), out);
    EXPECT_TRUE(out.empty());
    r.feed("\rAT\r", out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].overflowed);
    EXPECT_TRUE(out[0].text.empty());
    EXPECT_FALSE(out[1].overflowed);
    EXPECT_EQ(out[1].text, "AT");
}

TEST(CardemuText, EscapesRoundTrip)
{
    EXPECT_EQ(decodeEscapes("a\\r\\nb\\\"c\\\\d\\x41\\|"), std::string("a\r\nb\"c\\dA|"));
    // A lone trailing backslash stays literal, while "\x" followed by non-hex characters loses
    // only the backslash.
    EXPECT_EQ(decodeEscapes("trailing\\"), "trailing\\");
    EXPECT_EQ(decodeEscapes("\\xZZ"), "xZZ");
    // The 5-octet raw string includes a control byte and a trailing backslash. It must survive the
    // round trip exactly, and its encoded form must contain no CR so it fits on one text line.
    std::string raw = std::string("x\r\n\x01\\", 5);
    EXPECT_EQ(decodeEscapes(encodeEscapes(raw)), raw);
    EXPECT_EQ(encodeEscapes(raw).find('\r'), std::string::npos);
}

TEST(CardemuText, GlobMatchIsCaseInsensitive)
{
    struct G {
        const char* pattern;
        const char* text;
        bool match;
    };
    // '*' matches any run of characters, including an empty one, and '?' matches exactly one. The
    // whole text must match, so "A*B*C" fails on text that ends after the last C.
    const G cases[] = {
        {"AT+CGMR", "at+cgmr", true},
        {"AT+COPS=*", "AT+COPS=3,2", true},
        {"AT+COPS=*", "AT+COPS?", false},
        {"AT+C?EG?", "AT+CREG?", true},
        {"*", "", true},
        {"AT", "AT+CSQ", false},
        {"*CSQ", "AT+CSQ", true},
        {"A*B*C", "AxxBxxCxxC", true},
        {"A*B*C", "AxxBxxCx", false},
    };
    for (const auto& g : cases) EXPECT_EQ(globMatch(g.pattern, g.text), g.match) << g.pattern << " ~ " << g.text;
}

TEST(CardemuText, SplitParamsKeepsCommasInsideQuotes)
{
    // Empty fields are kept and surrounding blanks are trimmed, while quotes stay on their field.
    // Empty input yields no fields at all rather than one empty field.
    EXPECT_EQ(splitParams("1,\"IP\",\"a,b\",,0"), (std::vector<std::string>{"1", "\"IP\"", "\"a,b\"", "", "0"}));
    EXPECT_EQ(splitParams(" 3 , 2 "), (std::vector<std::string>{"3", "2"}));
    EXPECT_TRUE(splitParams("").empty());
    EXPECT_EQ(unquote("\"SC\""), std::optional<std::string>("SC"));
    EXPECT_FALSE(unquote("SC").has_value());
    // A single quote character cannot be both the opening and the closing quote, so it is refused.
    EXPECT_FALSE(unquote("\"").has_value());
    EXPECT_EQ(parseNumber("42"), std::optional<long>(42));
    EXPECT_FALSE(parseNumber("4 2").has_value());
    EXPECT_FALSE(parseNumber("").has_value());
    // Parsing fails rather than wrapping when a value does not fit in a long.
    EXPECT_FALSE(parseNumber("99999999999999999999").has_value());
}

}  // namespace
