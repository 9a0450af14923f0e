// The phonebook line readers, on real card replies (fixtures/) and on the
// edges of the index range.
#include "PhoneBookLines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

// The +CPBR reader on the real replies of gammu's test data (fixtures/at_transcripts_gammu.txt).
TEST(PhoneBookLines, ReadsRealCpbrLines)
{
    std::ifstream in(std::string(KOVRA_FIXTURES_DIR) + "/at_transcripts_gammu.txt");
    ASSERT_TRUE(in) << "fixture missing";
    std::map<std::string, std::vector<phonebook::EntryLine>> got;
    std::string block, line;
    while (std::getline(in, line)) {
        if (line.rfind("=== ", 0) == 0)
            block = line.substr(4);
        else if (line.rfind("  | +CPBR: ", 0) == 0)
            if (auto e = phonebook::readEntryLine(line.substr(11))) got[block].push_back(*e);
    }
    const std::map<std::string, phonebook::EntryLine> expected = {
        {"at-getmemory/nokia-2730.dump", {16, "", "005300740065007600650020002000560069006E0073006F006E"}},
        {"at-getmemory/samsung-p900.dump", {81, "#121#", "My Tempo"}},
        {"at-getmemory/ucs2.dump", {6, "", "005300740061006E006C006500790020005000610075006C"}},
        {"at-getmemory/with-date-time.dump", {1, "+60122256476", ""}},
        {"at-getmemory/with-time.dump", {1, "+31234657899", "Mama GSM"}},
        // The name stands unquoted: it is not read.
        {"at-getmemory/ucs2-motorola.dump", {419, "030450566735", ""}},
    };
    for (const auto& [name, entry] : expected) {
        ASSERT_EQ(got[name].size(), 1u) << name;
        EXPECT_EQ(got[name][0], entry) << name;
    }
    // The Samsung dump's number holds raw bytes and a line break: read without harm.
    EXPECT_EQ(got["at-getmemory/samsung.dump"].size(), 1u);
}

TEST(PhoneBookLines, IndexRanges)
{
    struct Case {
        std::string line;
        unsigned first, last;
        bool found;
    } cases[] = {
        {"(1-250),40,14", 1, 250, true},
        {"(0-0)", 0, 0, true},
        {"(5-2)", 2, 2, true},
        {"(1-4294967299)", 1, 65535, true},
        {"1-250", 0, 0, false},
        {"(1-250", 0, 0, false},
        {"", 0, 0, false},
    };
    for (const Case& c : cases) {
        auto r = phonebook::readIndexRange(c.line);
        EXPECT_EQ(r.first, c.first) << c.line;
        EXPECT_EQ(r.last, c.last) << c.line;
        EXPECT_EQ(r.found, c.found) << c.line;
    }
}

// "+CPBR: <index>,<number>,<type>,<text>" as 27.007 gives it: type 145 for a
// number with the international access code, 129 otherwise.
TEST(PhoneBookLines, EntryLines)
{
    using phonebook::EntryLine;
    const struct {
        std::string line;
        std::optional<EntryLine> entry;
    } cases[] = {
        {"1,\"10086\",129,\"A\"", EntryLine{1, "10086", "A"}},
        {"2,\"8613800138000\",145,\"B\"", EntryLine{2, "+8613800138000", "B"}},
        {"3,\"+8613800138000\",145,\"C\"", EntryLine{3, "+8613800138000", "C"}},
        {"  4, \"112\" , 129 ,\"\"", EntryLine{4, "112", ""}},
        {"5,\"12\\2234\",129,\"a\\22b\"", EntryLine{5, "12\"34", "a\"b"}},
        {"65535,\"1\",129,\"x\"", EntryLine{65535, "1", "x"}},
        {"65536,\"1\",129,\"x\"", std::nullopt},
        {"-1,\"1\",129,\"x\"", std::nullopt},
        {"\"1\",129,\"x\"", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(phonebook::readEntryLine(c.line), c.entry) << c.line;
}

TEST(PhoneBookLines, UsimEntryIndex)
{
    const std::pair<std::string, int> cases[] = {
        {"1,24", 1}, {" 250,3", 250}, {"65535,1", 65535}, {"65536,1", 0}, {"-1,1", 0}, {",1", 0}, {"", 0},
    };
    for (const auto& [line, index] : cases) EXPECT_EQ(phonebook::readUsimEntryIndex(line), index) << line;
}

}  // namespace
