// End to end against the card emulator (tools/cardemu): port discovery over
// the emulator's fake sysfs tree, serial.cfg written and read back, and AT
// commands with unsolicited lines over two serial ports, a "sim:" socket and
// one port carrying the 27.010 multiplexer.
#include "AtChat.h"
#include "CardEmuProcess.h"
#include "Gsm0710Multiplexer.h"
#include "SerialConfigWriter.h"
#include "SerialIODeviceMultiplexer.h"
#include "SerialPort.h"
#include "Socket.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

class TempFolder {
public:
    TempFolder()
    {
        char pattern[] = "/tmp/kovra-channel-e2e.XXXXXX";
        // mkdtemp replaces the XXXXXX in pattern in place, so on success pattern holds the new
        // folder's name; on failure the fixed name is kept but never created.
        m_path = mkdtemp(pattern) ? pattern : "/tmp/kovra-channel-e2e";
    }
    ~TempFolder()
    {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor, and
        // the temporary folder may already be gone.
        fs::remove_all(m_path, ec);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

// Collects replies and unsolicited lines from AT engines on their threads.
struct Collector {
    // Guards both replies and lines, which callbacks fill on the engines' threads while the test
    // thread waits on them.
    std::mutex mutex;
    // Notified after every stored reply or line so both wait methods recheck their predicates.
    std::condition_variable changed;
    // Keyed by the name given to ask, holding the success flag and the response text; a second ask
    // with the same key overwrites its entry, so waitReplies counts distinct keys, not answers.
    std::map<std::string, std::pair<bool, std::string>> replies;
    std::vector<std::string> lines;

    void ask(AtChat* engine, const std::string& key, const std::string& command)
    {
        // The callback stores the outcome under key and notifies only after the lock is released,
        // so a woken waiter does not block again on the mutex.
        engine->queueCommand(
            command,
            [this, key](bool ok, AtResult& result) {
                {
                    std::lock_guard lock(mutex);
                    replies[key] = {ok, result.responseText()};
                }
                changed.notify_all();
            },
            nullptr, 20000);
    }
    void listen(AtChat* engine, const std::string& prefix)
    {
        // Every matching line is appended in arrival order with duplicates kept, so waitLine
        // succeeds once any copy has arrived.
        engine->registerNotification(
            prefix,
            [this](const std::string& line) {
                {
                    std::lock_guard lock(mutex);
                    lines.push_back(line);
                }
                changed.notify_all();
            },
            false);
    }
    bool waitReplies(std::size_t n)
    {
        std::unique_lock lock(mutex);
        // The predicate is checked before the first wait and after every wakeup, so replies
        // already present return at once; false means fewer than n keys arrived within 30 seconds.
        return changed.wait_for(lock, 30s, [&] { return replies.size() >= n; });
    }
    bool waitLine(const std::string& text)
    {
        std::unique_lock lock(mutex);
        // Needs an exact match of the whole line, so "+CREG: 1" is not satisfied by "+CREG: 1,2".
        return changed.wait_for(lock, 30s, [&] { return std::find(lines.begin(), lines.end(), text) != lines.end(); });
    }
};

ModemChannelOptions optionsFor(const fs::path& cfg, const fs::path& folder)
{
    ModemChannelOptions o;
    o.path = cfg.string();
    o.openTries = 20;
    o.openDelayMs = 50;
    o.programFolder = folder.string();
    o.closeDownDrainMs = 100;
    return o;
}

}  // namespace

TEST(ChannelEndToEnd, TwoPortsFoundInSysfs)
{
    TempFolder tmp;
    // Two ptys plus a fake sysfs tree under the temporary folder let SerialConfigWriter discover
    // ports as it would on real hardware.
    CardEmuProcess emu({"--pty", "2", "--sysfs", (tmp.path() / "tree").string()});
    ASSERT_TRUE(emu.start()) << emu.error();

    SerialConfigWriter writer;
    writer.setRoots(emu.sysfsRoot(), emu.devRoot());
    writer.setHardwareId("USB\\VID_2F12&PID_0710");
    writer.setPath(tmp.path() / "serial.cfg");
    ASSERT_TRUE(writer.write());
    ASSERT_EQ(writer.ports().size(), 2u);
    // The first discovered port is expected to be ttyUSB1 under the emulator's dev root, so
    // discovery order is part of what is checked.
    EXPECT_EQ(writer.ports()[0], (fs::path(emu.devRoot()) / "ttyUSB1").string());

    // Declared outside the inner block so the channels and engines, whose callbacks capture c, are
    // destroyed before it.
    Collector c;
    {
        auto channels = createModemChannels(optionsFor(tmp.path() / "serial.cfg", tmp.path()));
        auto* primary = dynamic_cast<SerialPort*>(channels->channelFor("primary"));
        auto* secondary = dynamic_cast<SerialPort*>(channels->channelFor("secondary"));
        ASSERT_NE(primary, nullptr);
        ASSERT_NE(secondary, nullptr);
        // serial.cfg from the writer lists two devices, so the two names must resolve to different
        // SerialPort objects.
        ASSERT_NE(primary, secondary);
        AtChat primaryEngine(primary);
        AtChat secondaryEngine(secondary);
        c.listen(&primaryEngine, "+CREG:");
        c.ask(&primaryEngine, "p", "AT+CGMI");
        c.ask(&secondaryEngine, "s", "AT+CGMM");
        ASSERT_TRUE(c.waitReplies(2));
        EXPECT_TRUE(c.replies["p"].first) << c.replies["p"].second;
        EXPECT_TRUE(c.replies["s"].first) << c.replies["s"].second;
        EXPECT_FALSE(c.replies["p"].second.empty());
        // Each command must be seen by the emulator under a different label, "0" for AT+CGMI and
        // "1" for AT+CGMM, tying each channel to its own emulator port.
        EXPECT_TRUE(emu.waitForCommand("AT+CGMI", "0"));
        EXPECT_TRUE(emu.waitForCommand("AT+CGMM", "1"));
        // The line is injected under the same label as primary's traffic, and only primaryEngine
        // listens for "+CREG:".
        ASSERT_TRUE(emu.urc("0", "+CREG: 1"));
        EXPECT_TRUE(c.waitLine("+CREG: 1"));
    }
}

TEST(ChannelEndToEnd, SimSocket)
{
    TempFolder tmp;
    CardEmuProcess emu({"--tcp", "0"});
    ASSERT_TRUE(emu.start()) << emu.error();
    ASSERT_GT(emu.tcpPort(), 0);
    std::ofstream(tmp.path() / "serial.cfg") << "multi\n1\nsim:127.0.0.1\n" << emu.tcpPort() << "\n0\nprimary\n";

    Collector c;
    auto channels = createModemChannels(optionsFor(tmp.path() / "serial.cfg", tmp.path()));
    auto* primary = dynamic_cast<Socket*>(channels->channelFor("primary"));
    ASSERT_NE(primary, nullptr);
    // With only primary listed, secondary resolves to the very same Socket.
    EXPECT_EQ(channels->channelFor("secondary"), primary);
    AtChat primaryEngine(primary);
    c.listen(&primaryEngine, "+CREG:");
    c.ask(&primaryEngine, "p", "AT+CGMI");
    ASSERT_TRUE(c.waitReplies(1));
    EXPECT_TRUE(c.replies["p"].first) << c.replies["p"].second;
    ASSERT_TRUE(emu.urc("tcp0", "+CREG: 1"));
    EXPECT_TRUE(c.waitLine("+CREG: 1"));
}

TEST(ChannelEndToEnd, MultiplexerOnePort)
{
    TempFolder tmp;
    CardEmuProcess emu({"--pty", "1", "--mux"});
    ASSERT_TRUE(emu.start()) << emu.error();
    // The "single" layout names one pty; the fifth field, 31, is the value the factory test later
    // reads back through frameSize().
    std::ofstream(tmp.path() / "serial.cfg") << "single\n" << emu.pty(0) << "\n115200\n1\n31\n0\n";

    Collector c;
    {
        auto channels = createModemChannels(optionsFor(tmp.path() / "serial.cfg", tmp.path()));
        // Over one port the factory returns the multiplexer itself as the channel set rather than
        // a per-port set.
        auto* mux = dynamic_cast<Gsm0710Multiplexer*>(channels.get());
        ASSERT_NE(mux, nullptr);
        AtChat primaryEngine(channels->channelFor("primary"));
        AtChat* primary = &primaryEngine;
        AtChat secondaryEngine(channels->channelFor("secondary"));
        AtChat* secondary = &secondaryEngine;
        AtChat auxEngine(channels->channelFor("aux"));
        AtChat* aux = &auxEngine;
        c.listen(primary, "+CREG:");
        c.ask(primary, "p", "AT+CGMI");
        c.ask(secondary, "s", "AT+CGMM");
        c.ask(aux, "a", "AT+CGSN");
        ASSERT_TRUE(c.waitReplies(3));
        for (const char* key : {"p", "s", "a"})
            EXPECT_TRUE(c.replies[key].first) << key << ": " << c.replies[key].second;
        // Each of the three commands is expected under its own emulator label, showing that
        // primary, secondary and aux are separate channels over the one pty.
        EXPECT_TRUE(emu.waitForCommand("AT+CGMI", "0.1"));
        EXPECT_TRUE(emu.waitForCommand("AT+CGMM", "0.2"));
        EXPECT_TRUE(emu.waitForCommand("AT+CGSN", "0.4"));

        ASSERT_TRUE(emu.urc("0.1", "+CREG: 1"));
        EXPECT_TRUE(c.waitLine("+CREG: 1"));
        // A reply longer than one frame comes back whole.
        const std::string longLine = "+LONG: " + std::string(90, 'x');
        // Adds an emulator rule answering AT+LONG with the long line followed by OK.
        ASSERT_TRUE(emu.send("rule AT+LONG => " + longLine + " | OK"));
        c.ask(secondary, "long", "AT+LONG");
        // waitReplies counts keys, so this returns only once "long" joins p, s and a.
        ASSERT_TRUE(c.waitReplies(4));
        EXPECT_EQ(c.replies["long"], std::make_pair(true, longLine));
        // A zero badFcs count shows that no frame the decoder received failed its check sequence
        // while the long reply was reassembled.
        EXPECT_EQ(mux->decoderStats().badFcs, 0u);
    }
}
