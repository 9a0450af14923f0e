/*
 * Checks how an AtPrefixTable resolves a line against registered prefixes. The longest registered
 * prefix that starts the line wins, compared without regard to case, and the entry's type and flag
 * come with the match. The match gives back the prefix as the line spells it. Adding the same
 * prefix again replaces its type and flag. Handlers are kept once per name, and one added with an
 * empty name is kept too.
 */
#include "AtPrefixTable.h"

#include <gtest/gtest.h>

namespace {

TEST(AtPrefixTable, LongestRegisteredPrefixWinsCaseInsensitively)
{
    AtPrefixTable table;
    table.add("OK", 1, false);
    table.add("+CME ERROR:", 2, false);
    table.add("+CME ERROR: 515", 2, true);
    table.add("AT", 8, false);
    table.add("+CREG:", 6, true);
    table.add("", 6, false);  // nothing
    const struct {
        const char* line;
        bool found;
        int type;
        const char* prefix;
    } cases[] = {
        {"OK", true, 1, "OK"},
        {"ok", true, 1, "ok"},
        {"OKAY", true, 1, "OK"},
        {"O", false, 0, ""},
        {"", false, 0, ""},
        {"+CME ERROR: 10", true, 2, "+CME ERROR:"},
        {"+CME ERROR: 515", true, 2, "+CME ERROR: 515"},
        {"+CME ERROR: 5150", true, 2, "+CME ERROR: 515"},
        {"+CME ERROR", false, 0, ""},
        {"AT+CREG?", true, 8, "AT"},
        {"+creg: 1", true, 6, "+creg:"},
        {"+CGREG: 1", false, 0, ""},
    };
    for (const auto& c : cases) {
        auto m = table.match(c.line);
        EXPECT_EQ(m.found, c.found) << c.line;
        EXPECT_EQ(m.lineType, c.type) << c.line;
        // The expected prefix keeps the line's own case, as in "+creg:" for "+creg: 1".
        EXPECT_EQ(m.prefix, c.prefix) << c.line;
    }
    EXPECT_TRUE(table.match("+CME ERROR: 515").flag);
    EXPECT_FALSE(table.match("+CME ERROR: 10").flag);
}

TEST(AtPrefixTable, ReRegistrationOverwritesClassAndKeepsHandlersUnique)
{
    AtPrefixTable table;
    int a = 0, b = 0;
    table.add("+CPIN:", 6, false, {[&](const std::string&) { ++a; }, "a"});
    table.add("+CPIN:", 6, false, {[&](const std::string&) { ++a; }, "a"});
    // Same prefix with a new type and the flag set: both replace the earlier values, and this
    // handler, with an empty name, is added beside "a".
    table.add("+CPIN:", 3, true, {[&](const std::string&) { ++b; }, ""});
    auto m = table.match("+CPIN: READY");
    EXPECT_EQ(m.lineType, 3);
    EXPECT_TRUE(m.flag);
    // Two handlers, because the second "a" registration added none.
    ASSERT_EQ(m.handlers.size(), 2u);
    for (auto& h : m.handlers) h("+CPIN: READY");
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
}

}  // namespace
