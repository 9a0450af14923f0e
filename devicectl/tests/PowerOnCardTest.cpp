// The power-on sequence through the real AT line against the card emulator:
// the commands reach the card's primary port in the assistor's order, and the
// answers come back on the assistors' signals.
#include "CardEmuProcess.h"
#include "PhoneLineAt.h"

#include "CopsAssistor.h"
#include "ModeAssistor.h"
#include "PowerAssistor.h"
#include "UsimAssistor.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Results arriving on the line's thread, waited for with a generous bound.
class Results {
public:
    // Records the event under the lock and wakes every waiter. Events are never removed, so an
    // event that arrived before a wait still satisfies it.
    void Add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
        m_cv.notify_all();
    }
    // Returns true once the event is anywhere in the history, and false if 20 seconds pass first.
    // Waits may therefore be made in any order.
    bool WaitFor(const std::string& event)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(20),
                             [&] { return std::find(m_events.begin(), m_events.end(), event) != m_events.end(); });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_events;
};

// name labels both the temporary directory and the test instance. wire lists the commands expected
// on port "0", in order.
struct Case {
    const char* name;
    bool hsdpa;
    bool dualMode;
    std::vector<std::string> wire;
};

class BrennikPowerOnCard : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        // A fatal assertion here ends SetUp, and gtest then skips the test body. TearDown still
        // runs.
        emu = std::make_unique<CardEmuProcess>(std::vector<std::string>{"--pty", "2"});
        ASSERT_TRUE(emu->start()) << emu->error();
        ASSERT_TRUE(emu->set("regdelay", "0"));
        // The process id and case name keep concurrent runs and the two cases out of each other's
        // directory.
        dir = fs::temp_directory_path() /
              ("brennik-card-" + std::to_string(::getpid()) + "-" + std::string(GetParam().name));
        fs::create_directories(dir);
        const std::string cfg = (dir / "serial.cfg").string();
        std::ofstream out(cfg);
        // The configuration names emulator pty 0 as the primary channel and pty 1 as the secondary
        // one.
        out << "multi\n2\n" << emu->pty(0) << "\n115200\n1\nprimary\n" << emu->pty(1) << "\n115200\n0\nsecondary\n";
        out.close();
        PhoneLineTimings timings;
        timings.commandMs = 5000;
        line = std::make_unique<PhoneLine>(new PhoneLineAt(nullptr, "", openModemChannelSet(cfg), timings));
    }

    void TearDown() override
    {
        // The line is destroyed before the emulator process.
        line.reset();
        emu.reset();
        std::error_code ec;
        // The error_code overload reports a failed removal instead of throwing from TearDown.
        fs::remove_all(dir, ec);
    }

    std::unique_ptr<CardEmuProcess> emu;
    fs::path dir;
    std::unique_ptr<PhoneLine> line;
};

}  // namespace

TEST_P(BrennikPowerOnCard, CommandsReachTheCardInOrder)
{
    const Case& c = GetParam();
    // The line's own first command, then a clean history.
    ASSERT_TRUE(emu->waitForCommand("AT+CGMI", "0"));
    ASSERT_TRUE(emu->clearHistory());

    CUsimAssistor usim;
    CCopsAssistor cops;
    CModeAssistor mode(false);
    std::unique_ptr<CPowerAssistor> power;
    if (c.hsdpa)
        power = std::make_unique<CPowerAssistorHsdpa>(&usim, &cops, &mode);
    else
        power = std::make_unique<CPowerAssistor>(&usim, &cops, &mode);

    Results results;
    // Handlers are connected before the assistors are bound and powered on, so no early result is
    // missed.
    power->connectPowerOnResult([&](bool ok) { results.Add(ok ? "powerOn+" : "powerOn-"); });
    power->connectQueryPowerOnResult([&](bool on) { results.Add(on ? "state+" : "state-"); });
    power->connectRegistrationResult([&](int s) { results.Add("reg:" + std::to_string(s)); });
    usim.connectNeedCheckPinResult([&](bool need) { results.Add(need ? "needPin+" : "needPin-"); });
    mode.connectQueryModeResult([&](CMode* m) { results.Add("mode:" + std::to_string(m->GetAccessTechType())); });

    usim.SetPhoneLine(line.get());
    cops.SetPhoneLine(line.get());
    mode.SetPhoneLine(line.get());
    power->SetPhoneLine(line.get());
    power->SetSupportDualMode(c.dualMode);
    power->PowerOn();

    // The last expected command marks the end of the sequence on the primary port.
    ASSERT_TRUE(emu->waitForCommand(c.wire.back(), "0"));
    std::vector<std::string> ours;
    // Commands not in wire are dropped. The comparison therefore fixes the order of the listed
    // commands only, and other traffic on the port does not fail it.
    for (const std::string& command : emu->commands("0"))
        if (std::find(c.wire.begin(), c.wire.end(), command) != c.wire.end()) ours.push_back(command);
    EXPECT_EQ(ours, c.wire);
    // None of the listed commands may reach the secondary port.
    for (const std::string& command : emu->commands("1"))
        EXPECT_EQ(std::find(c.wire.begin(), c.wire.end(), command), c.wire.end()) << command;

    EXPECT_TRUE(results.WaitFor("state+"));
    EXPECT_TRUE(results.WaitFor("powerOn+"));
    EXPECT_TRUE(results.WaitFor("needPin-"));
    // Only dual mode sends the mode query. Its answer must report technology 2.
    if (c.dualMode) EXPECT_TRUE(results.WaitFor("mode:2"));

    // Registered at once (no delay set): the registration query answers 1.
    power->QueryCregStatus();
    EXPECT_TRUE(results.WaitFor("reg:1"));

    // Every assistor is unbound from the fixture's line before it goes out of scope. The line
    // itself lives until TearDown.
    power->ResetPhoneLine();
    mode.ResetPhoneLine();
    cops.ResetPhoneLine();
    usim.ResetPhoneLine();
}

// The name generator appends each case's name to the test name. hsdpa_dual adds AT^DSTM?,
// AT^DCINFO=1 and AT+HSIND=1 to the plain list.
INSTANTIATE_TEST_SUITE_P(Assistors, BrennikPowerOnCard,
                         ::testing::Values(Case{"plain",
                                                false,
                                                false,
                                                {"AT+CFUN?", "AT^DSQ=0", "AT^DPBN=1", "AT^DSMN=1", "AT^RKEPBI=0",
                                                 "AT+CFUN=1,0", "AT^CARDMODE", "AT+CPIN?", "AT+CREG=1", "AT+COPS=3,2"}},
                                           Case{"hsdpa_dual",
                                                true,
                                                true,
                                                {"AT+CFUN?", "AT^DSTM?", "AT^DSQ=0", "AT^DCINFO=1", "AT+HSIND=1",
                                                 "AT^DPBN=1", "AT^DSMN=1", "AT^RKEPBI=0", "AT+CFUN=1,0", "AT^CARDMODE",
                                                 "AT+CPIN?", "AT+CREG=1", "AT+COPS=3,2"}}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
