#include "Rules.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>

using namespace cardemu;

namespace {

TEST(CardemuRules, ParsesItemsIntoAnAnswer)
{
    struct Case {
        const char* rule;
        std::vector<std::string> lines;
        std::string final;
        bool silent;
        int delay;
    };
    const Case cases[] = {
        {"AT+CGMR => +CGMR: X1", {"+CGMR: X1"}, "OK", false, -1},
        {"AT+CSQ => +CSQ: 5,99 | OK", {"+CSQ: 5,99"}, "OK", false, -1},
        {"AT+COPS=? => @delay 250 | +COPS: (2,\"A\",\"B\",\"46000\",2)",
         {"+COPS: (2,\"A\",\"B\",\"46000\",2)"},
         "OK",
         false,
         250},
        {"AT+X => ERROR", {}, "ERROR", false, -1},
        {"AT+X => +CME ERROR: 10", {}, "+CME ERROR: 10", false, -1},
        {"AT+X => a | b | NO CARRIER", {"a", "b"}, "NO CARRIER", false, -1},
        {"AT+X => @silent", {}, "OK", true, -1},
        {"AT+X => line \\| with bar | @none", {"line | with bar"}, "", false, -1},
        {"AT+X =>", {}, "OK", false, -1},
    };
    for (const auto& c : cases) {
        std::string why;
        auto r = RuleSet::parseRule(c.rule, &why);
        ASSERT_TRUE(r.has_value()) << c.rule << ": " << why;
        EXPECT_EQ(r->answer.lines, c.lines) << c.rule;
        EXPECT_EQ(r->answer.final, c.final) << c.rule;
        EXPECT_EQ(r->answer.silent, c.silent) << c.rule;
        EXPECT_EQ(r->answer.delayMs, c.delay) << c.rule;
    }
}

TEST(CardemuRules, RawAndUrcItems)
{
    auto r = RuleSet::parseRule("AT+Y => @raw \\r\\n+BAD\\x01 | @urc +CREG: 1 | OK", nullptr);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->answer.raw, "\r\n+BAD\x01");
    EXPECT_EQ(r->answer.urcs, std::vector<std::string>{"+CREG: 1"});
}

TEST(CardemuRules, RejectsMalformedRules)
{
    for (const char* bad :
         {"AT+X OK", " => OK", "AT+X => @delay x", "AT+X => @bogus", "AT+X => OK | ERROR", "AT+X => OK | text"}) {
        std::string why;
        EXPECT_FALSE(RuleSet::parseRule(bad, &why).has_value()) << bad;
        EXPECT_FALSE(why.empty()) << bad;
    }
}

TEST(CardemuRules, FirstMatchWinsAndFrontRulesComeFirst)
{
    RuleSet rs;
    std::string why;
    ASSERT_TRUE(rs.load("# comment\n\nAT+COPS? => +COPS: 0,2,\"46001\",0\r\nAT+COPS* => ERROR\n", &why)) << why;
    ASSERT_NE(rs.match("at+cops?"), nullptr);
    EXPECT_EQ(rs.match("AT+COPS?")->lines.at(0), "+COPS: 0,2,\"46001\",0");
    EXPECT_EQ(rs.match("AT+COPS=3,2")->final, "ERROR");
    EXPECT_EQ(rs.match("AT+CSQ"), nullptr);
    rs.addFront(*RuleSet::parseRule("AT+COPS? => @silent", nullptr));
    EXPECT_TRUE(rs.match("AT+COPS?")->silent);
}

TEST(CardemuRules, LoadReportsTheFaultyLine)
{
    RuleSet rs;
    std::string why;
    EXPECT_FALSE(rs.load("AT => OK\nAT+X => @delay oops\n", &why));
    EXPECT_NE(why.find("line 2"), std::string::npos) << why;

    std::string path = ::testing::TempDir() + "/cardemu_rules_test_" + std::to_string(::getpid()) + ".txt";
    {
        std::ofstream f(path);
        f << "AT+CGMI => ACME\n";
    }
    RuleSet fromFile;
    ASSERT_TRUE(fromFile.loadFile(path, &why)) << why;
    EXPECT_EQ(fromFile.match("AT+CGMI")->lines.at(0), "ACME");
    std::remove(path.c_str());
    EXPECT_FALSE(fromFile.loadFile(path + ".missing", &why));
}

}  // namespace
