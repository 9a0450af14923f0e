// Final lines and time-outs racing each other on three threads: every command is still
// completed exactly once and the queue drains.

#include "AtChat.h"
#include "FakeChannel.h"

#include "../../device/tests/PtyPair.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

TEST(AtChatStress, FinalLinesRacingTimeOutsCompleteEachCommandOnce)
{
    FakeChannel channel;
    AtChat engine(&channel);  // the real timer
    AtChat* chat = &engine;
    constexpr int kCommands = 300;
    std::vector<std::atomic<int>> completions(kCommands);
    std::atomic<int> total{0};
    std::atomic<bool> stop{false};

    std::thread card([&] {
        std::mt19937 rng(7);
        while (!stop) {
            channel.feed(rng() % 3 ? "OK\r\n" : "+CSQ: 1,2\r\n");
            for (unsigned spin = rng() % 2000; spin > 0; --spin) std::this_thread::yield();
        }
    });
    for (int i = 0; i < kCommands; ++i) {
        chat->queueCommand(
            "AT+N" + std::to_string(i),
            [&, i](bool, AtResult&) {
                ++completions[i];
                ++total;
            },
            nullptr, 1 + i % 3);
        // Handlers that queue more work while others race.
        if (i % 50 == 0)
            chat->queueCommand(
                "AT+CHAIN", [chat](bool, AtResult&) { chat->queueCommand("AT+CHAINED", nullptr, nullptr, 1); }, nullptr,
                1);
    }
    const bool drained = waitUntil([&] { return total.load() == kCommands && chat->queueLength() == 0; }, 30000);
    stop = true;
    card.join();
    ASSERT_TRUE(drained) << total.load() << " " << chat->queueLength();
    for (int i = 0; i < kCommands; ++i) EXPECT_EQ(completions[i].load(), 1) << i;
}

// The engine's owner may end it while the channel's reader is still delivering
// lines: ending it waits for a read step already on its way (here one held in
// a slow report handler), and none starts on the ended engine.
TEST(AtChatStress, EngineEndsWhileItsChannelKeepsReading)
{
    FakeChannel channel;
    std::atomic<bool> stop{false};
    std::thread card([&] {
        while (!stop) {
            channel.feed("+CREG: 1\r\n");
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int round = 0; round < 20; ++round) {
        auto alive = std::make_shared<std::atomic<bool>>(true);
        auto inHandler = std::make_shared<std::atomic<bool>>(false);
        auto lateReport = std::make_shared<std::atomic<bool>>(false);
        auto engine = std::make_unique<AtChat>(&channel);
        engine->registerNotification(
            "+CREG:",
            [alive, inHandler, lateReport](const std::string&) {
                *inHandler = true;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                if (!*alive) *lateReport = true;
            },
            false);
        engine->queueSimpleCommand("AT");  // attaches the engine to the channel
        while (!*inHandler) std::this_thread::yield();
        engine.reset();
        *alive = false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_FALSE(lateReport->load()) << round;
    }
    stop = true;
    card.join();
}

}  // namespace
