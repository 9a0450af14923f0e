/*
 * Tests how serial configuration text is written and read back. formatSerialConfig always writes
 * the "multi" layout with a count of 2 and at most two records of four lines each: device, rate, a
 * flag and a name, whose values are fixed by position. parseSerialConfig splits the text into
 * words on blanks, tabs and either line end, and returns ok, an error text, and a config with
 * layout, count, records and warning. Errors in the layout, the count or the first record fail the
 * parse, while an error in a later record only stops reading and sets the warning. The round-trip
 * test needs formatting a parsed result to give back the exact text that was written.
 */
#include "SerialConfig.h"

#include <gtest/gtest.h>

namespace {

// Puts a CR before each LF, so "a\nb\n" becomes "a\r\nb\r\n"; text without LF comes back
// unchanged.
std::string crlf(std::string text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace

TEST(SerialConfigFormat, WriterLayoutForZeroToThreePorts)
{
    // The header keeps count 2 even with no ports, so the count does not follow the number of
    // records written.
    EXPECT_EQ(formatSerialConfig(std::vector<std::string>{}), "multi\n2\n");
    EXPECT_EQ(formatSerialConfig({"/dev/ttyUSB4"}), "multi\n2\n/dev/ttyUSB4\n115200\n1\nprimary\n");
    // The first port always gets 115200, 1, primary and the second 38400, 0, secondary, whatever
    // the device is.
    const std::string two = "multi\n2\n/dev/ttyUSB4\n115200\n1\nprimary\n/dev/ttyUSB12\n38400\n0\nsecondary\n";
    EXPECT_EQ(formatSerialConfig({"/dev/ttyUSB4", "/dev/ttyUSB12"}), two);
    // Further ports are not written.
    EXPECT_EQ(formatSerialConfig({"/dev/ttyUSB4", "/dev/ttyUSB12", "/dev/ttyUSB13"}), two);
}

TEST(SerialConfigParse, WrittenFilesReadBackWithEitherLineEnd)
{
    for (std::size_t n : {1u, 2u}) {
        std::vector<std::string> ports = {"/dev/ttyACM0", "/dev/ttyACM1"};
        // With n = 1 only the first device stays, so the written file declares 2 records but holds
        // one.
        ports.resize(n);
        const std::string text = formatSerialConfig(ports);
        for (const std::string& variant : {text, crlf(text)}) {
            const auto r = parseSerialConfig(variant);
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.config.layout, SerialConfig::Layout::Multi);
            EXPECT_EQ(r.config.count, 2);
            // For n = 1 this expects one record although the count is 2.
            ASSERT_EQ(r.config.records.size(), n);
            EXPECT_EQ(r.config.records[0], (SerialConfigRecord{"/dev/ttyACM0", 115200, 1, "primary"}));
            if (n == 2) {
                EXPECT_EQ(r.config.records[1], (SerialConfigRecord{"/dev/ttyACM1", 38400, 0, "secondary"}));
            }
            // A file that ends right after a whole record gives no warning, unlike the "truncated
            // later record" case below, where a partial record does.
            EXPECT_TRUE(r.config.warning.empty()) << r.config.warning;
            // And formatting the parsed form gives the same file.
            EXPECT_EQ(formatSerialConfig(r.config), text);
        }
    }
}

TEST(SerialConfigParse, Layouts)
{
    // ok is the expected result; records and lastName are checked only when ok; errorPart is a
    // substring the error must contain when not ok.
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        std::size_t records;
        const char* lastName;  // name of the last record read
        bool warning;
        const char* errorPart;
    } cases[] = {
        {"three records", "multi 3 /dev/a 115200 1 primary /dev/b 38400 0 secondary sim:host 6423 0 aux", true, 3,
         "aux", false, ""},
        {"third record named primary is read (the multiplexer skips it)",
         "multi 3 /dev/a 115200 1 primary /dev/b 38400 0 secondary /dev/c 9600 0 primary", true, 3, "primary", false,
         ""},
        {"count limits the records", "multi 1 /dev/a 115200 1 primary /dev/b 38400 0 secondary", true, 1, "primary",
         false, ""},
        {"tabs, blanks and blank lines", "\t multi\n\n 2 \t/dev/a\r\n115200\r\n1 primary\n\n", true, 1, "primary",
         false, ""},
        {"malformed later record stops reading with a warning",
         "multi 3 /dev/a 115200 1 primary /dev/b fast 0 secondary /dev/c 1 1 aux", true, 1, "primary", true, ""},
        {"truncated later record stops reading", "multi 2 /dev/a 115200 1 primary /dev/b 38400", true, 1, "primary",
         true, ""},
        {"single", "single /dev/ttyUSB0 115200 1 31 0", true, 1, "", false, ""},
        {"single with CR LF", "single\r\n/dev/ttyUSB0\r\n115200\r\n1\r\n31\r\n0\r\n", true, 1, "", false, ""},
        {"capital Single", "Single /dev/ttyUSB0 115200 1 31 0", false, 0, "", false, "unknown layout"},
        {"empty file", "", false, 0, "", false, "empty"},
        {"only blanks", " \r\n\t ", false, 0, "", false, "empty"},
        {"multi without count", "multi", false, 0, "", false, "count"},
        {"negative count", "multi -1 /dev/a 115200 1 primary", false, 0, "", false, "count"},
        {"count not a number", "multi two /dev/a 115200 1 primary", false, 0, "", false, "count"},
        {"no first record", "multi 2", false, 0, "", false, "first record"},
        {"rate with trailing letters", "multi 2 /dev/a 115200x 1 primary", false, 0, "", false, "rate"},
        {"rate zero", "multi 2 /dev/a 0 1 primary", false, 0, "", false, "rate"},
        {"rate out of range", "multi 2 /dev/a 99999999999999 1 primary", false, 0, "", false, "rate"},
        {"first record without name", "multi 2 /dev/a 115200 1", false, 0, "", false, "name"},
        {"single without rate", "single /dev/ttyUSB0", false, 0, "", false, "rate"},
        {"binary junk", std::string("\x01\x02\xff\x00 zz", 7), false, 0, "", false, "unknown layout"},
        {"word too long", "multi 2 " + std::string(5000, 'a') + " 1 1 primary", false, 0, "", false, "too long"},
        {"file too large", "multi 2 /dev/a 1 1 primary " + std::string(70000, ' '), false, 0, "", false, "too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = parseSerialConfig(c.text);
        EXPECT_EQ(r.ok, c.ok) << r.error;
        if (c.ok) {
            ASSERT_EQ(r.config.records.size(), c.records);
            // Single-layout records carry no name, so their expected lastName is empty.
            EXPECT_EQ(r.config.records.back().name, c.lastName);
            EXPECT_EQ(!r.config.warning.empty(), c.warning) << r.config.warning;
        } else {
            EXPECT_NE(r.error.find(c.errorPart), std::string::npos) << r.error;
            // The "binary junk" input starts with byte 0x01, and the error text must not carry it.
            EXPECT_EQ(r.error.find('\x01'), std::string::npos);
        }
    }
}

TEST(SerialConfigParse, SingleRecordFields)
{
    // The trailing "31 0" is accepted but does not appear in the compared record, which has an
    // empty name.
    const auto r = parseSerialConfig("single sim:127.0.0.1 6423 1 31 0");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.config.layout, SerialConfig::Layout::Single);
    EXPECT_EQ(r.config.records[0], (SerialConfigRecord{"sim:127.0.0.1", 6423, 1, ""}));
    EXPECT_TRUE(isSimDevice(r.config.records[0].device));
    // isSimDevice needs "sim:" at the very start, so a later "sim:" or "sim" without the colon
    // does not count.
    EXPECT_FALSE(isSimDevice("/dev/sim:x"));
    EXPECT_FALSE(isSimDevice("sim"));
}
