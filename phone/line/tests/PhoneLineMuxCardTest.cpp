// The AT line over the 27.010 single-port layout against the card emulator,
// with garbage between the card's frames: every query is answered with the
// card's answer, none by its time-out.

#include "CardEmuProcess.h"
#include "PhoneLineAt.h"
#include "PhoneTestSupport.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>

namespace {

using L = PhoneLine;
namespace fs = std::filesystem;

TEST(PhoneLineMuxCard, GarbageBetweenFramesTimesNoCommandOut)
{
    CardEmuProcess emu({"--pty", "1", "--mux"});
    ASSERT_TRUE(emu.start()) << emu.error();
    ASSERT_TRUE(emu.set("regdelay", "0"));
    const fs::path dir = fs::temp_directory_path() / ("phone-mux-card-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string cfg = (dir / "serial.cfg").string();
    std::ofstream(cfg) << "single\n" << emu.pty(0) << "\n115200\n1\n31\n0\n";

    PhoneLineTimings t;
    t.commandMs = 15000;  // a stalled channel would end its commands by this time-out
    auto line = std::make_unique<PhoneLine>(new PhoneLineAt(nullptr, "", openModemChannelSet(cfg), t));
    auto log = std::make_unique<AnswerLog>(*line);

    struct Q {
        L::QueryType type;
        std::string contains;
    };
    const std::vector<Q> queries = {
        {L::Manufacturer, "TOLVEX"},           // primary
        {L::SupportedCharacterSets, "UCS2"},   // secondary
        {L::SerialNumber, "351234567890125"},  // primary
        {L::SubscriberId, "460001234567890"},  // secondary or primary, by the table
        {L::SignalQuality, "20,99"},
    };
    auto round = [&](const std::string& what) {
        std::map<L::QueryType, std::size_t> before;
        for (const Q& q : queries) before[q.type] = log->of(q.type).size();
        for (const Q& q : queries) line->query(q.type);
        for (const Q& q : queries) {
            ASSERT_TRUE(log->waitFor(q.type, before[q.type] + 1, 60000)) << what << " " << q.type;
            const std::string answer = log->of(q.type).at(before[q.type]).text;
            EXPECT_NE(answer.find(q.contains), std::string::npos)
                << what << ": " << q.type << " answered \"" << answer << "\"";
        }
    };
    round("clean");

    // Garbage after every frame of the card: stray octets that read as a header
    // declaring 31 octets, a damaged frame with a header declaring 124 (its length
    // octet is a flag), octets without flags, a lone half header.
    const char* const noises[] = {"\\x05\\xEF\\x3F", "\\xF9\\x05\\xEF\\x03\\x41\\xB6\\xF9\\x07\\xEF\\xF9",
                                  "\\x00\\x11\\x22", "\\xF9\\x07\\xEF"};
    for (const char* noise : noises) {
        ASSERT_TRUE(emu.send(std::string("noise 0 ") + noise));
        round(noise);
        ASSERT_TRUE(emu.send("noise 0 off"));
        // And a burst of garbage between frames at a moment of its own.
        ASSERT_TRUE(emu.send(std::string("wire 0 ") + noise));
        round(std::string("after ") + noise);
    }

    line.reset();
    log.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace
