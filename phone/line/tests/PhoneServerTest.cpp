/*
 * Tests how a PhoneServer and a PhoneLine choose and use their back end. A server made with
 * "dummyat" holds one line, found only by the empty name. A line's type string picks its back end:
 * "dummyat" gives PhoneLineDummy and "" gives PhoneLineAt. An AT line started in a folder without
 * serial.cfg still answers LineReady with "yes". The dummy answers each query and modify with a
 * fixed text and reports LineReady once.
 */
#include "PhoneLine.h"
#include "PhoneLineAt.h"
#include "PhoneLineDummy.h"
#include "PhoneServer.h"
#include "SerialConfigFile.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>

namespace {

using L = PhoneLine;

TEST(PhoneServer, FindsItsOneLineByTheEmptyName)
{
    PhoneServer server("dummyat");
    // The single line is named "", so the empty name finds it and every other name gives nullptr.
    ASSERT_NE(server.line(""), nullptr);
    EXPECT_EQ(server.line("x"), nullptr);
    EXPECT_EQ(server.line("primary"), nullptr);
}

TEST(PhoneServer, TypeStringChoosesTheBackEnd)
{
    PhoneLine dummy("dummyat");
    EXPECT_NE(dynamic_cast<PhoneLineDummy*>(dummy.backEnd()), nullptr);
    EXPECT_EQ(dummy.name(), "");
}

// Points both the working folder and the serial config folder at a new empty folder, so no
// serial.cfg is found, and restores both afterwards.
TEST(PhoneServer, MissingSerialCfgGivesALineThatAnswersEverything)
{
    // The AT line reads serial.cfg from its folder.
    const auto dir = std::filesystem::temp_directory_path() / ("phone-nocfg-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    setSerialConfigFolder(dir.string());
    {
        PhoneLine line("");
        EXPECT_NE(dynamic_cast<PhoneLineAt*>(line.backEnd()), nullptr);
        std::vector<std::pair<int, std::string>> answers;
        std::mutex m;
        std::condition_variable cv;
        // The answer can come from another thread, so it is stored under m and the waiter is woken
        // through cv.
        auto c = line.connectQueryResult([&](L::QueryType t, const std::string& s) {
            std::lock_guard<std::mutex> lock(m);
            answers.emplace_back(t, s);
            cv.notify_all();
        });
        line.query(L::LineReady);
        std::unique_lock<std::mutex> lock(m);
        // Waits at most 10 seconds for the first answer.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !answers.empty(); }));
        EXPECT_EQ(answers.front(), (std::pair<int, std::string>{L::LineReady, "yes"}));
        c.disconnect();
    }
    std::filesystem::current_path(old);
    setSerialConfigFolder("");
    std::filesystem::remove_all(dir);
}

TEST(PhoneLineDummy, AnswersFixedTextsAndReportsReadyOnce)
{
    PhoneLine line("dummyat");
    std::vector<std::tuple<bool, int, std::string>> answers;
    // Answers are compared right after the calls with no wait, so the dummy must deliver each one
    // before query or modify returns.
    auto q = line.connectQueryResult([&](L::QueryType t, const std::string& s) { answers.emplace_back(false, t, s); });
    auto m = line.connectModifyResult([&](L::QueryType t, const std::string& s) { answers.emplace_back(true, t, s); });
    line.query(L::SerialNumber);
    line.query(L::PinStatus);
    line.query(L::PinStatus);
    line.query(L::CurrentOperator);
    line.query(L::Model);
    line.modify(L::ErrorReporting, "1");
    // LineReady arrives through the modify signal, right after the first PinStatus answer only;
    // Model answers empty text.
    const std::vector<std::tuple<bool, int, std::string>> expected = {
        {false, L::SerialNumber, "1234567890"},
        {false, L::PinStatus, "READY"},
        {true, L::LineReady, "yes"},
        {false, L::PinStatus, "READY"},
        {false, L::CurrentOperator, "0,2,\"SQEL\""},
        {false, L::Model, ""},
        {true, L::ErrorReporting, "OK"},
    };
    EXPECT_EQ(answers, expected);
    q.disconnect();
    m.disconnect();
}

}  // namespace
