// Binding assistors to a line: routing, unbinding, double binding, the kept
// connections, and unbinding while a slot runs on the line's thread.
#include "FakePhoneLine.h"

#include "ConnectionAssistor.h"
#include "CopsAssistor.h"
#include "ModeAssistor.h"
#include "PowerAssistor.h"
#include "UsimAssistor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// A one-shot latch with a generous bound, so a broken test fails instead of hanging.
class Latch {
public:
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_cv.notify_all();
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::seconds(20), [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
};

}  // namespace

TEST(BrennikBinding, UnboundAssistorsSendAndEmitNothing)
{
    FakePhoneLine line;
    CUsimAssistor usim;
    CCopsAssistor cops;
    CModeAssistor mode(false);
    CPowerAssistor power(&usim, &cops, &mode);
    int emitted = 0;
    usim.connectCheckPinResult([&](bool, int) { ++emitted; });
    cops.connectSelectCopsResult([&](bool) { ++emitted; });
    power.connectPowerOnResult([&](bool) { ++emitted; });

    usim.CheckPin("1234");
    usim.CheckPin("bad");  // not even a refusal is reported without a line
    usim.QueryPinStatus();
    CCopsInfo record;
    record.SetModeType(CCopsInfo::eModeManual);
    cops.SelectCops(&record);
    mode.QueryCurrentMode();
    power.PowerOn();
    power.QuerySignal();
    power.PowerOff();

    CConnectionHelper helper;
    CConnectionAssistor connection(&helper);
    helper.SetConnectionAssistor(&connection);
    connection.PdpActive(1, "cmnet", 3, 64, 384);
    connection.AttachGprs();

    // Answers on a line nobody is bound to reach nobody either.
    line.Report(PhoneLine::FunctionalityOn, "OK");
    line.Report(PhoneLine::EnterPin, "OK");
    EXPECT_TRUE(line.Requests().empty());
    EXPECT_EQ(emitted, 0);
}

TEST(BrennikBinding, ResetPhoneLineStopsAnswersFromReachingTheAssistor)
{
    FakePhoneLine line;
    CUsimAssistor usim;
    usim.SetPhoneLine(line.line());
    std::vector<bool> results;
    usim.connectChangeLockSimCardPassword([&](bool ok) { results.push_back(ok); });

    line.Report(PhoneLine::PasswordSC, "OK");
    usim.ResetPhoneLine();
    line.Report(PhoneLine::PasswordSC, "OK");
    EXPECT_EQ(results, std::vector<bool>{true});

    // Binding again brings the answers back.
    usim.SetPhoneLine(line.line());
    line.Report(PhoneLine::PasswordSC, "ERROR");
    EXPECT_EQ(results, (std::vector<bool>{true, false}));
}

TEST(BrennikBinding, EveryBoundAssistorSeesEveryAnswerOfItsTypes)
{
    FakePhoneLine line;
    CUsimAssistor launch, pinPage;
    launch.SetPhoneLine(line.line());
    pinPage.SetPhoneLine(line.line());
    int launchCalls = 0, pageCalls = 0;
    launch.connectCheckPinResult([&](bool, int) { ++launchCalls; });
    pinPage.connectCheckPinResult([&](bool, int) { ++pageCalls; });

    // A wrong PIN entered through one assistor counts on both records.
    launch.CheckPin("1111");
    line.Report(PhoneLine::EnterPin, "ERROR");
    EXPECT_EQ(launchCalls, 1);
    EXPECT_EQ(pageCalls, 1);
    EXPECT_EQ(launch.GetPinCheckCounterRemain(), 2);
    EXPECT_EQ(pinPage.GetPinCheckCounterRemain(), 2);

    // Other assistors on the same line ignore the type.
    CModeAssistor mode;
    mode.SetPhoneLine(line.line());
    int modeCalls = 0;
    mode.connectParseSwitchModeResult([&](bool) { ++modeCalls; });
    line.Report(PhoneLine::EnterPin, "OK");
    EXPECT_EQ(modeCalls, 0);
}

TEST(BrennikBinding, BindingTwiceHandlesEveryAnswerTwiceUntilDestroyed)
{
    FakePhoneLine line;
    std::vector<bool> results;
    {
        CPowerAssistor power(nullptr, nullptr, nullptr);
        power.connectPowerOffResult([&](bool ok) { results.push_back(ok); });
        power.SetPhoneLine(line.line());
        power.SetPhoneLine(line.line());
        line.Report(PhoneLine::FunctionalityOff, "OK");
        EXPECT_EQ(results.size(), 2u);

        // Unbinding releases only the second pair; the first stays.
        power.ResetPhoneLine();
        line.Report(PhoneLine::FunctionalityOff, "OK");
        EXPECT_EQ(results.size(), 3u);
    }
    // Destruction closes the leftover pair as well: a late answer reaches nothing.
    line.Report(PhoneLine::FunctionalityOff, "OK");
    line.Answer(PhoneLine::SignalQuality, "20,99");
    EXPECT_EQ(results.size(), 3u);
}

TEST(BrennikBinding, DestroyingABoundAssistorUnbindsIt)
{
    FakePhoneLine line;
    auto cops = std::make_unique<CCopsAssistor>();
    cops->SetPhoneLine(line.line());
    auto mode = std::make_unique<CModeAssistor>();
    mode->SetPhoneLine(line.line());
    cops.reset();
    mode.reset();
    // Would run slots of deleted helpers if the destructors had not unbound them.
    line.Answer(PhoneLine::CurrentOperator, "+COPS: 0,2,\"46000\",2");
    line.Report(PhoneLine::ModeChanged, "2");
    EXPECT_TRUE(line.Requests().empty());
}

TEST(BrennikBinding, DisconnectOperationsReleaseTheirOwnKeptConnection)
{
    FakePhoneLine line;
    CUsimAssistor usim;
    usim.SetPhoneLine(line.line());
    int needPin = 0, checkPin = 0, first = 0, second = 0;

    // Without a connect, and twice: nothing happens.
    usim.disconnectNeedCheckPinResult();
    usim.connectNeedCheckPinResult([&](bool) { ++needPin; });
    usim.connectCheckPinResult([&](bool, int) { ++checkPin; });
    usim.disconnectNeedCheckPinResult();
    usim.disconnectNeedCheckPinResult();
    line.Answer(PhoneLine::PinStatus, "SIM PIN");
    line.Report(PhoneLine::EnterPin, "OK");
    EXPECT_EQ(needPin, 0);
    EXPECT_EQ(checkPin, 1);

    // A second connect replaces the kept connection; the first slot stays
    // connected and can no longer be released through the assistor.
    usim.connectNeedCheckPukResult([&](bool) { ++first; });
    usim.connectNeedCheckPukResult([&](bool) { ++second; });
    usim.disconnectNeedCheckPukResult();
    line.Answer(PhoneLine::PinStatus, "SIM PUK");
    EXPECT_EQ(first, 1);
    EXPECT_EQ(second, 0);
    usim.disconnectNeedCheckPukResult();
    line.Answer(PhoneLine::PinStatus, "SIM PUK");
    EXPECT_EQ(first, 2);
}

TEST(BrennikBinding, PowerAssistorConnectPairs)
{
    FakePhoneLine line;
    CPowerAssistor power(nullptr, nullptr, nullptr);
    power.SetPhoneLine(line.line());
    int soft = 0, cops = 0, creg = 0;
    power.connectSoftResetResult([&](bool) { ++soft; });
    power.connectQueryCopsResult([&](std::string) { ++cops; });
    power.connectQueryCregStatusResult([&](int) { ++creg; });
    line.Report(PhoneLine::SoftReset, "OK");
    power.ParseCopsResult("\"x\"");
    power.disconnectSoftRestResult();
    power.disconnectQueryCopsResult();
    power.disconnectQueryCregStatusResult();
    line.Report(PhoneLine::SoftReset, "OK");
    power.ParseCopsResult("\"x\"");
    line.Answer(PhoneLine::NetworkRegistration, "1");
    EXPECT_EQ(soft, 1);
    EXPECT_EQ(cops, 1);
    EXPECT_EQ(creg, 0);  // never emitted: registration answers go to the registration signal
}

// The line emits on its reader thread; the client unbinds, disconnects and
// deletes from its user-interface thread while a slot is still running there.
TEST(BrennikBinding, UnbindAndDeleteWhileASlotRunsOnTheLineThread)
{
    FakePhoneLine line;
    auto usim = std::make_unique<CUsimAssistor>();
    usim->SetPhoneLine(line.line());
    Latch inSlot, release;
    std::atomic<int> calls{0};
    std::atomic<bool> deleted{false};
    std::atomic<bool> slotSawDeleted{false};
    CUsimAssistor* raw = usim.get();
    usim->connectCheckPinResult([&](bool, int) {
        ++calls;
        inSlot.Open();
        release.Wait();
        // The assistor must still be alive while its slot runs.
        slotSawDeleted = deleted.load();
        (void)raw->GetPinCheckCounterRemain();
    });

    std::thread reader([&] { line.Report(PhoneLine::EnterPin, "OK"); });
    ASSERT_TRUE(inSlot.Wait());

    // Neither of these waits for the running slot.
    usim->ResetPhoneLine();
    usim->disconnectCheckPinResult();

    std::thread ui([&] {
        usim.reset();
        deleted = true;
    });
    release.Open();
    ui.join();
    reader.join();
    EXPECT_FALSE(slotSawDeleted);
    EXPECT_EQ(calls, 1);

    // Nothing is left on the line.
    line.Report(PhoneLine::EnterPin, "OK");
    EXPECT_EQ(calls, 1);
}

TEST(BrennikBinding, ConnectionAssistorGoneBeforeItsHelper)
{
    FakePhoneLine line;
    CConnectionHelper helper;
    int results = 0;
    {
        CConnectionAssistor assistor(&helper);
        helper.SetConnectionAssistor(&assistor);
        helper.SetPhoneLine(line.line());
        helper.Initialize();
        assistor.connectSetQosResult([&](bool) { ++results; });
        line.Report(PhoneLine::QosProfile, "OK");
        // The client forgets ResetPhoneLine before deleting the assistor.
    }
    line.Report(PhoneLine::QosProfile, "OK");
    line.Answer(PhoneLine::ServiceMapping, "^DSML: 1");
    EXPECT_EQ(results, 1);
    EXPECT_EQ(helper.GetConnectionAssistor(), nullptr);
}

TEST(BrennikBinding, ClientMayUnbindFromInsideItsSlot)
{
    FakePhoneLine line;
    auto mode = std::make_unique<CModeAssistor>();
    mode->SetPhoneLine(line.line());
    int calls = 0;
    mode->connectParseSwitchModeResult([&](bool) {
        ++calls;
        mode->ResetPhoneLine();
    });
    line.Report(PhoneLine::NetworkMode, "OK");
    line.Report(PhoneLine::NetworkMode, "OK");
    EXPECT_EQ(calls, 1);

    // Disconnecting its own slot from inside it.
    CCopsAssistor cops;
    cops.SetPhoneLine(line.line());
    cops.connectSelectCopsResult([&](bool) {
        ++calls;
        cops.disconnectSelectCopsResult();
    });
    line.Report(PhoneLine::CurrentOperator, "OK");
    line.Report(PhoneLine::CurrentOperator, "OK");
    EXPECT_EQ(calls, 2);
}
