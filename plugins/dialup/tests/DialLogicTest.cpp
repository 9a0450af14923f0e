/*
 * Tests the dial-up logic: choosing an operation profile by network technology to build the
 * configure request, parsing the +CGEQREQ and ^DTQOS QoS answers, choosing a USIM QoS record from
 * ^DSML service-mapping answers, cutting state texts, and mapping state codes to string ids. Most
 * tests are case tables run in a loop, with the case's input streamed into each failure message so
 * a failing row can be told apart.
 */
#include "DialLogic.h"

#include <gtest/gtest.h>

using LumoConfig::TOperationConfig;

namespace {

// Arguments run priority flag, mode, APN, traffic class (stored as serviceType), up rate, down
// rate; pdpType is always "IP".
TOperationConfig Profile(bool priority, int mode, const char* apn, int cls, int up, int down)
{
    TOperationConfig p;
    p.priority = priority;
    p.mode = mode;
    p.apn = apn;
    p.serviceType = cls;
    p.upRate = up;
    p.downRate = down;
    p.pdpType = "IP";
    return p;
}

TEST(DialProfiles, ChoiceByTechnology)
{
    // The first entry is unflagged, so it must be skipped although it is mode 0 and comes first.
    // Two flagged mode-0 entries show that the earlier one wins. No tested technology picks the
    // mode-2 "gsm" entry: technology 2 gets cmnet.
    const std::vector<TOperationConfig> list = {
        Profile(false, 0, "unflagged", 1, 1, 1), Profile(true, 0, "cmnet", 2, 128, 384),
        Profile(true, 0, "second", 3, 8, 8),     Profile(true, 1, "hsdpa.apn", 3, 384, 2048),
        Profile(true, 2, "gsm", 3, 32, 32),
    };
    struct Case {
        int tech;
        const char* apn;
        int cls, up, down;
    } cases[] = {
        {0, "cmnet", 2, 128, 384},       // TD: the earlier flagged mode-0 profile
        {3, "hsdpa.apn", 3, 384, 2048},  // HSDPA: the mode-1 profile
        {1, "cmnet", 2, 128, 384},       // other values: the mode-0 profile
        {2, "cmnet", 2, 128, 384},      {4, "cmnet", 2, 128, 384},
    };
    for (const auto& c : cases) {
        // With nullptr there is no USIM record, so the QoS comes from the profile and fromUsim
        // stays false.
        auto r = dialup::BuildConfigureRequest(list, c.tech, nullptr);
        EXPECT_EQ(r.apn, c.apn) << c.tech;
        EXPECT_EQ(r.trafficClass, c.cls) << c.tech;
        EXPECT_EQ(r.upRate, c.up) << c.tech;
        EXPECT_EQ(r.downRate, c.down) << c.tech;
        EXPECT_FALSE(r.fromUsim);
    }
}

TEST(DialProfiles, EmptyOrUnflaggedListGivesTheDefaultRecord)
{
    // An empty list and a list holding only unflagged profiles must both give the same default:
    // empty APN, class 0, 64/64.
    for (const auto& list :
         {std::vector<TOperationConfig>{}, std::vector<TOperationConfig>{Profile(false, 0, "x", 1, 1, 1)}}) {
        auto r = dialup::BuildConfigureRequest(list, 3, nullptr);
        EXPECT_EQ(r.apn, "");
        EXPECT_EQ(r.trafficClass, 0);
        EXPECT_EQ(r.upRate, 64);
        EXPECT_EQ(r.downRate, 64);
    }
}

TEST(DialProfiles, UsimRecordGivesTheQosAndTheProfileTheApn)
{
    const std::vector<TOperationConfig> list = {Profile(true, 0, "cmnet", 2, 128, 384)};
    // The ^DTQOS record's class 3 and rates 64/2048 replace the profile's 2/128/384, while the APN
    // still comes from the profile.
    auto usim = dialup::ParseUsimQos("^DTQOS: 3,64,2048,0,0,0,0,\"1E4\",\"1E5\",1,0,0\r\n");
    ASSERT_TRUE(usim);
    auto r = dialup::BuildConfigureRequest(list, 0, &*usim);
    EXPECT_TRUE(r.fromUsim);
    EXPECT_EQ(r.apn, "cmnet");
    EXPECT_EQ(r.trafficClass, 3);
    EXPECT_EQ(r.upRate, 64);
    EXPECT_EQ(r.downRate, 2048);
}

TEST(QosAnswers, ServiceQualityReply)
{
    // 27.007 10.1.6: +CGEQREQ: <cid>,<Traffic class>,<Maximum bitrate UL>,<Maximum bitrate DL>,
    // <Guaranteed bitrate UL>,<Guaranteed bitrate DL>,<Delivery order>,<Maximum SDU size>,
    // <SDU error ratio>,<Residual bit error ratio>,<Delivery of erroneous SDUs>,<Transfer delay>,
    // <Traffic handling priority>
    auto r = dialup::Parse3GServiceQuality(
        "\r\n+CGEQREQ: 1,2,128,384,0,0,0,1500,\"1E4\",\"1E5\",2,0,3\r\n+CGEQREQ: "
        "2,3,64,64,0,0,0,0,\"0E0\",\"0E0\",3,0,0\r\n\r\nOK\r\n");
    // The reply holds two +CGEQREQ lines, and only the first (cid 1) is expected back. values
    // keeps the numbers in order: [0] is the cid and [7] the maximum SDU size. texts keeps the two
    // quoted ratios, and tail the three numbers after them.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->values[0], 1);
    EXPECT_EQ(r->TrafficClass(), 2);
    EXPECT_EQ(r->UpRate(), 128);
    EXPECT_EQ(r->DownRate(), 384);
    EXPECT_EQ(r->values[7], 1500);
    EXPECT_EQ(r->texts[0], "1E4");
    EXPECT_EQ(r->texts[1], "1E5");
    EXPECT_EQ(r->tail[0], 2);
    EXPECT_EQ(r->tail[2], 3);
}

TEST(QosAnswers, UsimQosReplyHasNoContextId)
{
    // ^DTQOS has no cid, so values[0] stays 0 and the traffic class comes from the first field.
    auto r = dialup::ParseUsimQos("^DTQOS: 2,128,384,0,0,1,1500,\"1E3\",\"4E3\",1,100,2\r\nOK\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->values[0], 0);
    EXPECT_EQ(r->TrafficClass(), 2);
    EXPECT_EQ(r->UpRate(), 128);
    EXPECT_EQ(r->DownRate(), 384);
    EXPECT_EQ(r->values[7], 1500);
    EXPECT_EQ(r->texts[0], "1E3");
    EXPECT_EQ(r->tail[1], 100);
}

TEST(QosAnswers, MalformedAnswersGiveNoRecord)
{
    // Rejected: no ^DTQOS prefix, an empty field list, a non-numeric or negative rate, fewer than
    // three numbers, class 9, a rate of 99999999999, a longer prefix and the other command's
    // prefix.
    for (const char* bad : {"OK\r\n", "", "ERROR\r\n", "^DTQOS:\r\n", "^DTQOS: \r\n", "^DTQOS: 2,abc,384\r\n",
                            "^DTQOS: 2,128\r\n", "^DTQOS: 9,128,384,0,0,0,0\r\n", "^DTQOS: 2,-1,384\r\n",
                            "^DTQOS: 2,128,99999999999\r\n", "^DTQOSX: 2,128,384\r\n", "+CGEQREQ: 2,128,384\r\n"})
        EXPECT_FALSE(dialup::ParseUsimQos(bad)) << bad;
    // For +CGEQREQ: an empty field list, an empty cid, missing rates, a quoted rate, class 7 and a
    // bare OK.
    for (const char* bad : {"+CGEQREQ: \r\n", "+CGEQREQ: ,2,128,384\r\n", "+CGEQREQ: 1,2\r\n",
                            "+CGEQREQ: 1,2,\"128\",384\r\n", "+CGEQREQ: 1,7,64,64\r\n", "OK\r\n"})
        EXPECT_FALSE(dialup::Parse3GServiceQuality(bad)) << bad;
    // Short but with the class and rates: the rest is 0 or empty.
    auto r = dialup::ParseUsimQos("^DTQOS: 1,32,64\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->DownRate(), 64);
    EXPECT_EQ(r->texts[0], "");
    // An unterminated quote does not run past the line.
    r = dialup::ParseUsimQos("^DTQOS: 1,32,64,0,0,0,0,\"1E3\r\nOK\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->texts[0], "1E3");
}

TEST(QosAnswers, ServiceMappingChoosesTheRecord)
{
    struct Case {
        const char* answer;
        // The cases expect the following. A "2,n" line wins, and the first such line counts, with
        // 0 allowed (5 over 6). Failing that, the last "1,n" line counts (4 over 3), and n of 0
        // means no record. Lines that are not two numbers are skipped.
        int index;  // -1: none
    } cases[] = {
        {"^DSML: 1,3\r\n^DSML: 2,0\r\nOK\r\n", 0},
        {"^DSML: 1,3\r\nOK\r\n", 3},
        {"^DSML: 1,0\r\nOK\r\n", -1},
        {"^DSML: 2,5\r\n^DSML: 2,6\r\n", 5},
        {"^DSML: 1,3\r\n^DSML: 1,4\r\n", 4},
        {"OK\r\n", -1},
        {"", -1},
        {"^DSML: x,3\r\n^DSML: 1\r\n^DSML: 1,2\r\n", 2},
        {"^DSML: ,\r\n", -1},
    };
    for (const auto& c : cases) {
        auto idx = dialup::UsimQosIndexFromServiceMapping(c.answer);
        if (c.index < 0)
            EXPECT_FALSE(idx) << c.answer;
        else {
            ASSERT_TRUE(idx) << c.answer;
            EXPECT_EQ(*idx, c.index) << c.answer;
        }
    }
}

TEST(StateTexts, CutAtTwentyBytesOfTheTwoByteCodePage)
{
    // The limit is 20 bytes, and each Chinese character counts as two. A longer text is cut and
    // "……" is appended.
    EXPECT_EQ(dialup::CutStateText("Connected"), "Connected");
    EXPECT_EQ(dialup::CutStateText("12345678901234567890"), "12345678901234567890");
    EXPECT_EQ(dialup::CutStateText("123456789012345678901"), "12345678901234567890……");
    // Ten Chinese characters are 20 bytes: kept whole.
    EXPECT_EQ(dialup::CutStateText("验证用户及密码通过了吧"), "验证用户及密码通过了……");
    EXPECT_EQ(dialup::CutStateText("验证用户及密码通过了"), "验证用户及密码通过了");
    // A two-byte character never straddles the cut.
    EXPECT_EQ(dialup::CutStateText("a验证用户及密码通过了"), "a验证用户及密码通过……");
}

TEST(StateTexts, StringIdsOfTheStates)
{
    struct Case {
        unsigned state, id;
    } cases[] = {{0, 2705},  {1, 2706},      {2, 2707},      {3, 2708}, {5, 2709},
                 {14, 2710}, {0x2000, 2711}, {0x2001, 2704}, {4, 0},    {6, 0}};
    // Listed codes map as given (0x2001 to 2704); unlisted codes such as 4 and 6 give 0.
    for (const auto& c : cases) EXPECT_EQ(dialup::StateTextId(c.state), c.id) << c.state;
}

}  // namespace
