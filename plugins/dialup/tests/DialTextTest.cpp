/*
 * Tests the dial texts: connect-time and kilobyte formatting, rate labels, redial decisions with
 * their question text, the countdown, profile texts, and card-refusal reasons built from +CME and
 * +EXT error answers. Each test sets the language through kovra::res::SetLanguage and returns to
 * the locale's language with FollowLocale. The ChineseTexts fixture does both in SetUp and
 * TearDown, and TearDown runs even when a test body stops early.
 */
#include "DialText.h"

#include "KovraStrings.h"

#include <gtest/gtest.h>

using namespace dialup;

namespace {

class ChineseTexts : public ::testing::Test {
protected:
    void SetUp() override { kovra::res::SetLanguage(kovra::res::Language::Chinese); }
    void TearDown() override { kovra::res::FollowLocale(); }
};

TEST(DialFormats, TimesAndAmounts)
{
    struct TimeCase {
        long long seconds;
        const char* text;
    } times[] = {{0, "00:00:00"},     {59, "00:00:59"},      {3725, "01:02:05"},
                 {86399, "23:59:59"}, {360000, "100:00:00"}, {4294967296ll + 61, "00:01:01"}};
    // Hours are not wrapped at 24 (360000 s is 100:00:00), but 2^32 + 61 seconds shows as
    // 00:01:01.
    for (const auto& c : times) EXPECT_EQ(FormatConnectTime(c.seconds), c.text) << c.seconds;

    // Chinese is set here because the rate labels below are Chinese. Amounts are bytes divided by
    // 1024, rounded down: 1048575 gives 1023, and 5,000,000,000 gives 4882812.
    kovra::res::SetLanguage(kovra::res::Language::Chinese);
    struct AmountCase {
        unsigned long long bytes;
        const char* text;
    } amounts[] = {{0, "0 KB"}, {1023, "0 KB"}, {1024, "1 KB"}, {1048575, "1023 KB"}, {5'000'000'000ull, "4882812 KB"}};
    for (const auto& c : amounts) EXPECT_EQ(FormatKilobytes(c.bytes), c.text) << c.bytes;
    EXPECT_EQ(FormatUpRate(128), "上行: 128 kbps");
    EXPECT_EQ(FormatDownRate(384), "下行: 384 kbps");
    EXPECT_EQ(FormatRates(64, 2048), "上行 64 kbps  下行 2048 kbps");
    kovra::res::FollowLocale();
}

TEST_F(ChineseTexts, RedialQuestionsAndCounts)
{
    // From the cases: a false first field means no configuration, a second field of 0 means redial
    // is off, 2 is the number of tries and 5 the countdown seconds. DecideRedial's third argument
    // is the tries used, so the remaining count is 2 minus it. At 2 there is no question and the
    // count is reset; a true second argument means the user hung up.
    RedialSettings s{true, 1, 2, 5};
    auto d = DecideRedial(s, false, 0);
    EXPECT_TRUE(d.ask);
    EXPECT_EQ(d.question, "拨号失败，是否重拨？（共 2 次，剩余 2 次）");
    EXPECT_EQ(d.countdown, 5u);
    d = DecideRedial(s, false, 1);
    EXPECT_EQ(d.question, "拨号失败，是否重拨？（共 2 次，剩余 1 次）");
    d = DecideRedial(s, false, 2);
    EXPECT_FALSE(d.ask);
    EXPECT_TRUE(d.resetCount);
    EXPECT_FALSE(DecideRedial(s, true, 0).ask);                  // the user hung up
    EXPECT_FALSE(DecideRedial({true, 0, 2, 5}, false, 0).ask);   // redial off
    EXPECT_FALSE(DecideRedial({false, 1, 2, 5}, false, 0).ask);  // no configuration
}

TEST_F(ChineseTexts, CountdownEndsAsOk)
{
    // Tick returns true on the tick that reaches zero, here the third, after which Running is
    // false; Countdown(0) ends on its first tick.
    Countdown c(3);
    EXPECT_EQ(c.Text(), "剩余 3 秒");
    EXPECT_FALSE(c.Tick());
    EXPECT_EQ(c.Text(), "剩余 2 秒");
    EXPECT_FALSE(c.Tick());
    EXPECT_TRUE(c.Tick());
    EXPECT_FALSE(c.Running());

    Countdown zero(0);
    EXPECT_TRUE(zero.Tick());  // after one second
}

// English uses the singular only for exactly 1; 0 takes the plural.
TEST(DialFormats, CountdownSaysOneSecondInTheSingular)
{
    struct Case {
        kovra::res::Language language;
        unsigned seconds;
        const char* text;
    } cases[] = {
        {kovra::res::Language::English, 2, "2 seconds left"},
        {kovra::res::Language::English, 1, "1 second left"},
        {kovra::res::Language::English, 0, "0 seconds left"},
        {kovra::res::Language::Chinese, 1, "剩余 1 秒"},
    };
    for (const Case& c : cases) {
        kovra::res::SetLanguage(c.language);
        EXPECT_EQ(Countdown(c.seconds).Text(), c.text);
    }
    kovra::res::FollowLocale();
}

// An empty APN shows as "-". Mode 0 names TD and mode 1 HSDPA. found false gives a fixed text
// whatever the APN. "a%sb" passes through literally, so the APN is not treated as a format string.
TEST(DialFormats, ProfileTexts)
{
    struct Case {
        kovra::res::Language language;
        std::string apn;
        int mode;
        bool found;
        const char* text;
    } cases[] = {
        {kovra::res::Language::English, "cmnet", 0, true, "Profile: cmnet (TD)"},
        {kovra::res::Language::English, "", 1, true, "Profile: - (HSDPA)"},
        {kovra::res::Language::English, "", 0, false, "No TD priority profile: default APN"},
        {kovra::res::Language::English, "a%sb", 1, true, "Profile: a%sb (HSDPA)"},
        {kovra::res::Language::Chinese, "cmnet", 1, true, "配置：cmnet（HSDPA）"},
        {kovra::res::Language::Chinese, "", 0, false, "无TD优先配置：默认APN"},
    };
    for (const Case& c : cases) {
        kovra::res::SetLanguage(c.language);
        EXPECT_EQ(ProfileText(c.apn, c.mode, c.found), c.text);
    }
    kovra::res::FollowLocale();
}

// A dial the card stopped: which setting it refused, and its error number
// with the text 27.007 subclause 9.2 gives that number (AT+CMEE=1 numeric,
// AT+CMEE=2 verbose); a plain ERROR names none.
TEST(DialFormats, CardRefusalReasons)
{
    using kovra::res::Language;
    // A numeric and a verbose +CME answer for 100 give the same text. A number without a 27.007
    // text (4711) is named bare. An +EXT answer keeps its number as sent, or only "+EXT ERROR" if
    // it has none. Chinese texts keep the English 27.007 wording in parentheses.
    struct Case {
        Language language;
        CardStep step;
        const char* answer;
        const char* text;
    } cases[] = {
        {Language::English, CardStep::Qos, "+CME ERROR: 100",
         "the card refused the QoS profile with +CME ERROR: 100 (unknown)"},
        {Language::English, CardStep::Qos, "+CME ERROR: unknown",
         "the card refused the QoS profile with +CME ERROR: 100 (unknown)"},
        {Language::English, CardStep::Qos, "ERROR", "the card refused the QoS profile"},
        {Language::English, CardStep::Context, "+CME ERROR: 148",
         "the card refused the PDP context with +CME ERROR: 148 (unspecified GPRS error)"},
        {Language::English, CardStep::Context, "+CME ERROR: 133",
         "the card refused the PDP context with +CME ERROR: 133 (requested service option not subscribed)"},
        {Language::English, CardStep::Context, "+CME ERROR: 4711",
         "the card refused the PDP context with +CME ERROR: 4711"},
        {Language::English, CardStep::Context, "ERROR", "the card refused the PDP context"},
        // V.250's extended error: the card maker's number, named as sent, without a 27.007 text.
        {Language::English, CardStep::Qos, "+EXT ERROR: 3", "the card refused the QoS profile with +EXT ERROR: 3"},
        {Language::English, CardStep::Context, "+EXT ERROR: 100",
         "the card refused the PDP context with +EXT ERROR: 100"},
        {Language::English, CardStep::Qos, "+EXT ERROR: unknown", "the card refused the QoS profile with +EXT ERROR"},
        {Language::Chinese, CardStep::Qos, "+EXT ERROR: 3", "数据卡拒绝了 QoS 设置，返回 +EXT ERROR: 3"},
        {Language::Chinese, CardStep::Qos, "+CME ERROR: 100", "数据卡拒绝了 QoS 设置，返回 +CME ERROR: 100 (unknown)"},
        {Language::Chinese, CardStep::Qos, "ERROR", "数据卡拒绝了 QoS 设置"},
        {Language::Chinese, CardStep::Context, "+CME ERROR: 30",
         "数据卡拒绝了 PDP 上下文设置，返回 +CME ERROR: 30 (no network service)"},
    };
    for (const Case& c : cases) {
        kovra::res::SetLanguage(c.language);
        EXPECT_EQ(CardRefusalReason(c.step, c.answer), c.text) << c.answer;
    }
    kovra::res::SetLanguage(Language::English);
    // DialFailedText puts "Dialling failed: " in front of the reason.
    EXPECT_EQ(DialFailedText(CardRefusalReason(CardStep::Qos, "+CME ERROR: 100")),
              "Dialling failed: the card refused the QoS profile with +CME ERROR: 100 (unknown)");
    kovra::res::FollowLocale();
}

}  // namespace
