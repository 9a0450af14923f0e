/*
 * Tests Emulator, which puts the card model behind named byte links. Around the model it adds
 * echo, delayed answers, a text control language (forced errors, rules, history, floods, long
 * lines) and the basic multiplexer framing. Rig wires each link to an in-memory buffer and drives
 * the clock by hand. Bytes go in through linkInput, take() drains what the emulator wrote, and
 * runDue() releases work whose time has come. Expectations compare the exact bytes on the wire, CR
 * LF framing included.
 */
#include "Emulator.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <fstream>

using namespace cardemu;
using namespace std::chrono_literals;

namespace {

// An emulator with in-memory links and a clock the test moves.
struct Rig {
    // Links are named "0", "1" and so on, and only link 0 gets multiplexing, and only when mux is
    // true. The callbacks capture this, so a Rig must stay where it was built. Setting t0 first
    // makes later deadlines measurable from t0.
    Rig(int links = 1, bool mux = false)
    {
        emu.setNow(t0);
        for (int i = 0; i < links; ++i) {
            std::string name = std::to_string(i);
            emu.addLink(
                name, [this, name](const std::string& b) { out[name] += b; }, mux && i == 0);
        }
    }
    void send(const std::string& link, const std::string& bytes) { emu.linkInput(link, bytes); }
    std::string take(const std::string& link)
    {
        std::string s = out[link];
        out[link].clear();
        return s;
    }
    // Delayed answers and scheduled work come out only through runDue(), after the clock has been
    // moved.
    void advance(std::chrono::milliseconds d)
    {
        emu.setNow(emu.now() + d);
        emu.runDue();
    }
    std::vector<std::string> ctl(const std::string& line) { return emu.control(line); }

    Emulator::TimePoint t0 = Emulator::Clock::now();
    Emulator emu;
    std::map<std::string, std::string> out;
};

TEST(CardemuEmulator, EchoAnswersAndEchoOff)
{
    Rig r;
    r.send("0", "AT\r");
    // The echo is the command as typed, its CR included, followed by the answer framed in CR LF
    // pairs.
    EXPECT_EQ(r.take("0"), "AT\r\r\nOK\r\n");
    r.send("0", "AT+CGMM\r\n");
    EXPECT_EQ(r.take("0"), "AT+CGMM\r\n\r\nQel8810\r\n\r\nOK\r\n") << "CR LF echoed before the answer";
    r.send("0", "ATE0\r");
    r.send("0", "\n");
    EXPECT_EQ(r.take("0"), "ATE0\r\r\nOK\r\n") << "an LF after ATE0 is no longer echoed";
    r.send("0", "AT+CPIN?\r");
    EXPECT_EQ(r.take("0"), "\r\n+CPIN: READY\r\n\r\nOK\r\n");
    // A line that does not start with AT gets no answer. Bytes before the AT, like the 0x01 below,
    // are skipped.
    r.send("0", "garbage without the prefix\r");
    EXPECT_EQ(r.take("0"), "");
    r.send("0",
           "\x01"
           "AT+CGMI\r");
    EXPECT_EQ(r.take("0"), "\r\nTOLVEX\r\n\r\nOK\r\n");
    // An oversized line is answered with a single ERROR and is not echoed, because echo is off by
    // now.
    r.send("0", std::string(3000, 'A') + "\r");
    EXPECT_EQ(r.take("0"), "\r\nERROR\r\n");
}

TEST(CardemuEmulator, DelayKeepsOrderAndUnsolicitedLinesQueueBehind)
{
    Rig r;
    r.emu.setDefaultEcho(false);
    r.emu.model().settings("0").echo = false;
    // With a 100 ms delay, the answer is held until exactly t0 + 100 ms, and an unsolicited line
    // queued meanwhile goes out after it.
    EXPECT_EQ(r.ctl("delay 100"), std::vector<std::string>{"OK"});
    r.send("0", "AT+CSQ\r");
    EXPECT_EQ(r.take("0"), "");
    ASSERT_TRUE(r.emu.nextDeadline().has_value());
    EXPECT_EQ(*r.emu.nextDeadline(), r.t0 + 100ms);
    r.ctl("urc 0 +CREG: 1");
    r.advance(99ms);
    EXPECT_EQ(r.take("0"), "");
    r.advance(1ms);
    EXPECT_EQ(r.take("0"), "\r\n+CSQ: 20,99\r\n\r\nOK\r\n\r\n+CREG: 1\r\n");
    r.ctl("delay 0");
    r.send("0", "AT\r");
    EXPECT_EQ(r.take("0"), "\r\nOK\r\n");
}

TEST(CardemuEmulator, SilenceForcedErrorsAndRules)
{
    Rig r;
    r.emu.model().settings("0").echo = false;
    // A silenced command gets no answer but still appears in the history.
    r.ctl("silence on");
    r.send("0", "AT+CGSN\r");
    EXPECT_EQ(r.take("0"), "");
    r.ctl("silence off");
    // A forced error applies to every command starting with the given text, matched without regard
    // to case. A number gives +CME ERROR, "plain" gives a bare ERROR, and -1 removes the forced
    // error again.
    EXPECT_EQ(r.ctl("error AT+COPS 30"), std::vector<std::string>{"OK"});
    EXPECT_EQ(r.ctl("error at+cfun plain"), std::vector<std::string>{"OK"});
    r.send("0", "AT+COPS?\r");
    EXPECT_EQ(r.take("0"), "\r\n+CME ERROR: 30\r\n");
    r.send("0", "AT+CFUN?\r");
    EXPECT_EQ(r.take("0"), "\r\nERROR\r\n");
    r.ctl("error AT+COPS -1");
    r.send("0", "AT+COPS=3,2\r");
    EXPECT_EQ(r.take("0"), "\r\nOK\r\n");
    // Rule text after "=>" is split on '|': the plain parts are answer lines sent before OK, and
    // "@urc" queues an unsolicited line after it.
    EXPECT_EQ(r.ctl("rule AT+CGMR => +CGMR: RULED | @urc ^MODE: 2"), std::vector<std::string>{"OK"});
    r.send("0", "AT+CGMR\r");
    EXPECT_EQ(r.take("0"), "\r\n+CGMR: RULED\r\n\r\nOK\r\n\r\n^MODE: 2\r\n");
    // The process id makes the file name distinct for concurrent test runs.
    std::string file = ::testing::TempDir() + "/cardemu_emulator_rules_" + std::to_string(::getpid()) + ".txt";
    {
        std::ofstream f(file);
        f << "AT+CIMI => 001010123456789\nAT+CNUM => @bogus\n";
    }
    // The second line of this file is invalid, so the load fails and the first line is not added
    // either; AT+CIMI still answers from the model.
    EXPECT_EQ(r.ctl("rules load " + file).back().rfind("ERR", 0), 0u) << "a file with an error adds nothing";
    r.send("0", "AT+CIMI\r");
    EXPECT_EQ(r.take("0"), "\r\n460001234567890\r\n\r\nOK\r\n");
    {
        std::ofstream f(file);
        f << "AT+CIMI => 001010123456789\n";
    }
    EXPECT_EQ(r.ctl("rules load " + file), std::vector<std::string>{"OK"});
    r.send("0", "AT+CIMI\r");
    EXPECT_EQ(r.take("0"), "\r\n001010123456789\r\n\r\nOK\r\n");
    std::remove(file.c_str());
    // "@silent" suppresses the whole answer.
    r.ctl("rule AT+CSQ => @silent");
    r.send("0", "AT+CSQ\r");
    EXPECT_EQ(r.take("0"), "");
    auto h = r.ctl("history");
    // History keeps every command line in order with its port, forced-error and silenced ones
    // included, and ends with "END".
    EXPECT_EQ(h, (std::vector<std::string>{"0 AT+CGSN", "0 AT+COPS?", "0 AT+CFUN?", "0 AT+COPS=3,2", "0 AT+CGMR",
                                           "0 AT+CIMI", "0 AT+CIMI", "0 AT+CSQ", "END"}));
    r.ctl("history clear");
    EXPECT_EQ(r.ctl("history"), std::vector<std::string>{"END"});
}

TEST(CardemuEmulator, ReportsACommandCausesComeAfterItsFinalResult)
{
    Rig r(2);
    r.emu.model().requirePin("1234");
    // With regdelay 0, entering the PIN registers the card at once. Port 0 gets its OK first and
    // then the report; port 1 gets only its mode-2 report.
    r.emu.model().set("regdelay", "0", nullptr);
    r.emu.model().settings("0").echo = false;
    r.emu.model().settings("1").echo = false;
    r.send("0", "AT+CREG=1\r");
    r.send("1", "AT+CREG=2\r");
    r.take("0");
    r.take("1");
    r.send("0", "AT+CPIN=\"1234\"\r");
    EXPECT_EQ(r.take("0"), "\r\nOK\r\n\r\n+CREG: 1\r\n");
    EXPECT_EQ(r.take("1"), "\r\n+CREG: 1,\"2A5B\",\"0000C3F1\"\r\n");
}

TEST(CardemuEmulator, ControlCommandsValidate)
{
    Rig r;
    struct C {
        const char* line;
        bool ok;
    };
    // A good reply ends in "OK" and a bad one starts with "ERR ", and an empty line counts as
    // good. For "flood", the fields are port, copy count and line text, and "flood" alone asks for
    // status. For "longline", the fields are port, copies, line length and a template whose part
    // between '|' marks fills out the length. That fill part must be closed, non-empty and short
    // enough.
    const C cases[] = {
        {"ping", true},
        {"set creg 5", true},
        {"set creg x", false},
        {"get creg", true},
        {"get bogus", false},
        {"urc 7 hello", false},
        {"urc * hello", true},
        {"delay -3", false},
        {"silence maybe", false},
        {"error AT+X abc", false},
        {"rule nonsense", false},
        {"frobnicate", false},
        {"echo 0 off", true},
        {"echo 9 off", false},
        {"", true},
        {"sms 0011000B916407281553F80000AA0AE8329BFD4697D9EC37", true},
        {"sms 00zz", false},
        {"flood 0 3 +CREG: 1", true},
        {"flood 0 0 +CREG: 1", false},
        {"flood 9 3 x", false},
        {"flood 0 x +CREG: 1", false},
        {"flood 0 3", false},
        {"flood", true},
        {"flood stop", true},
        {"longline 0 2 100 +COPS: 0,0,\"|A|\",2", true},
        {"longline 0 2 100 +COPS: 0,0,\"|A", false},
        {"longline 0 2 100 |||", false},
        {"longline 0 2 5 +COPS: |A|", false},
        {"longline 9 2 100 |A|", false},
        {"longline 0 2 100", false},
        {"flood stop", true},
    };
    for (const auto& c : cases) {
        auto reply = r.ctl(c.line);
        ASSERT_FALSE(reply.empty()) << c.line;
        EXPECT_EQ(reply.back() == "OK", c.ok) << c.line << " -> " << reply.back();
        if (!c.ok) {
            EXPECT_EQ(reply.back().rfind("ERR ", 0), 0u) << c.line;
        }
    }
    // The value set by an earlier case is still in force.
    EXPECT_EQ(r.ctl("get creg"), (std::vector<std::string>{"5", "OK"})) << "set above";
    EXPECT_FALSE(r.emu.quitRequested());
    r.ctl("quit");
    EXPECT_TRUE(r.emu.quitRequested());
}

// A flood goes out in batches while the link takes them: never piling up in the
// emulator, whole lines only, answers to commands between two batches, every copy
// delivered, and "flood" tells what is still to go.
TEST(CardemuEmulator, FloodGoesOutAsTheLinkTakesIt)
{
    Emulator emu;
    auto now = Emulator::Clock::now();
    emu.setNow(now);
    std::string out;        // written, not yet taken by the peer
    std::size_t taken = 0;  // octets the peer took
    // The fourth argument reports how many octets are still waiting on the link. The emulator
    // writes only while that backlog stays small.
    emu.addLink(
        "0", [&out](const std::string& b) { out += b; }, false, [&out] { return out.size(); });
    emu.model().settings("0").echo = false;
    const std::string line = "\r\n+CREG: 1\r\n";
    const long count = 100000;

    // The first batch goes out during the control call itself, bounded by the backlog and cut at
    // whole lines.
    ASSERT_EQ(emu.control("flood 0 100000 +CREG: 1"), std::vector<std::string>{"OK"});
    EXPECT_GT(out.size(), 0u);
    EXPECT_LT(out.size(), 128u * 1024) << "the link's backlog bounds what is written";
    EXPECT_EQ(out.size() % line.size(), 0u) << "whole lines";
    const std::vector<std::string> status = emu.control("flood");
    ASSERT_EQ(status.size(), 2u);
    // The first status field is the number of copies still to go: the count minus the lines
    // already written.
    EXPECT_EQ(std::stol(status[0]), count - static_cast<long>(out.size() / line.size()));

    // Nothing more while the peer takes nothing.
    const std::size_t first = out.size();
    now += 5ms;
    emu.setNow(now);
    emu.runDue();
    EXPECT_EQ(out.size(), first);

    // The peer takes it; a command asked in between is answered whole between batches.
    std::string received;
    bool asked = false;
    // The pass cap ends the loop even if the flood never finishes. The command is sent once, after
    // the first drain.
    for (int pass = 0; pass < 100000 && emu.control("flood")[0] != "0"; ++pass) {
        received += out;
        taken += out.size();
        out.clear();
        if (!asked) {
            emu.linkInput("0", "AT+CGMI\r");
            asked = true;
        }
        now += 1ms;
        emu.setNow(now);
        emu.runDue();
    }
    received += out;
    const std::string answer = "\r\nTOLVEX\r\n\r\nOK\r\n";
    const std::size_t at = received.find(answer);
    ASSERT_NE(at, std::string::npos);
    // The answer must fall on a line boundary, and every one of the 100000 copies must arrive
    // intact around it.
    EXPECT_EQ(at % line.size(), 0u) << "between two lines";
    received.erase(at, answer.size());
    ASSERT_EQ(received.size(), line.size() * count);
    for (std::size_t i = 0; i < received.size(); i += line.size())
        ASSERT_EQ(received.compare(i, line.size(), line), 0) << i;

    // Stopped: nothing more goes.
    out.clear();
    // Escapes in the flood text are decoded: "\r\n" plus 0x01 "junk" plus "\r\n" makes the 9
    // octets checked.
    ASSERT_EQ(emu.control("flood 0 1000000 \\x01junk"), std::vector<std::string>{"OK"});
    EXPECT_EQ(out.substr(0, 9), "\r\n\x01junk\r\n");
    EXPECT_EQ(emu.control("flood stop"), std::vector<std::string>{"OK"});
    EXPECT_EQ(emu.control("flood"), (std::vector<std::string>{"0", "OK"}));
    out.clear();
    now += 5ms;
    emu.setNow(now);
    emu.runDue();
    EXPECT_EQ(out, "");
}

// A line far longer than a batch (a card gone wrong, or a field far past what any
// card would send) goes out in pieces as the link takes them, whole and with its
// line end; an answer asked meanwhile comes after the line's end, never inside it.
TEST(CardemuEmulator, LongLineGoesOutInPiecesAndAnswersWaitForItsEnd)
{
    Emulator emu;
    auto now = Emulator::Clock::now();
    emu.setNow(now);
    std::string out;
    emu.addLink(
        "0", [&out](const std::string& b) { out += b; }, false, [&out] { return out.size(); });
    emu.model().settings("0").echo = false;
    constexpr std::size_t kLength = 1 << 20;
    // The 1048576-octet line is sent twice. The answer and the RING must come after the first copy
    // ends and before the second begins.
    ASSERT_EQ(emu.control("longline 0 2 1048576 +COPS: 0,0,\"|AB|\",2"), std::vector<std::string>{"OK"});
    EXPECT_LT(out.size(), 128u * 1024) << "the link's backlog bounds what is written";
    std::string received;
    bool asked = false;
    for (int pass = 0; pass < 100000 && emu.control("flood")[0] != "0"; ++pass) {
        received += out;
        out.clear();
        if (!asked) {
            emu.linkInput("0", "AT+CGMI\r");
            ASSERT_EQ(emu.control("urc 0 RING"), std::vector<std::string>{"OK"});
            asked = true;
        }
        now += 1ms;
        emu.setNow(now);
        emu.runDue();
    }
    received += out;
    std::string line = "+COPS: 0,0,\"";
    while (line.size() < kLength - 3) line += line.size() % 2 == 0 ? "A" : "B";
    line = line.substr(0, kLength - 3) + "\",2";
    ASSERT_EQ(line.size(), kLength);
    const std::string copy = "\r\n" + line + "\r\n";
    EXPECT_EQ(received, copy + "\r\nTOLVEX\r\n\r\nOK\r\n\r\nRING\r\n" + copy);
}

// Builds one frame in the form the test's peer sends, for the given DLCI, control byte and
// information.
std::string frame(int dlci, std::uint8_t control, const std::string& info = {})
{
    return mux::encodeBasic(dlci, true, control, info);
}

// Collects the information of UIH frames per DLCI from what the card wrote.
std::map<int, std::string> uihData(const std::string& bytes)
{
    mux::BasicDecoder d;
    std::vector<mux::Frame> frames;
    d.feed(bytes, frames);
    std::map<int, std::string> out;
    for (const auto& f : frames)
        if (f.control == mux::kUIH) out[f.dlci] += f.info;
    return out;
}

TEST(CardemuEmulator, MultiplexerStartsOnAFlagAndServesEachDlciAsAnAtPort)
{
    Rig r(1, true);
    // The product's close-down sequence first, then the start: both in AT mode.
    r.send("0", "\xF9\x03\xEF\x05\xC3\x01\xF2\xF9\r");
    // Bytes like these, arriving in AT mode, do not start the multiplexer.
    EXPECT_FALSE(r.emu.linkMuxActive("0"));
    r.take("0");
    // SABM on DLCI 0, 1 and 2 starts the multiplexer. Only DLCIs 1 and 2 become AT ports, named
    // link.dlci, and each has its own echo.
    r.send("0", frame(0, mux::kSABM | mux::kPF) + frame(1, mux::kSABM | mux::kPF) + frame(2, mux::kSABM | mux::kPF));
    EXPECT_TRUE(r.emu.linkMuxActive("0"));
    EXPECT_EQ(r.emu.portNames(), (std::vector<std::string>{"0.1", "0.2"}));
    r.take("0");
    r.send("0", frame(1, mux::kUIH, "ATE0\r"));
    r.send("0", frame(2, mux::kUIH, "AT+CGMM\r"));
    auto data = uihData(r.take("0"));
    EXPECT_EQ(data[1], "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(data[2], "AT+CGMM\r\r\nQel8810\r\n\r\nOK\r\n");
    r.ctl("urc 0 +CREG: 1");  // "0" stands for the first DLCI
    EXPECT_EQ(uihData(r.take("0"))[1], "\r\n+CREG: 1\r\n");
    // History names the multiplexed ports.
    EXPECT_EQ(r.ctl("history"), (std::vector<std::string>{"0.1 ATE0", "0.2 AT+CGMM", "END"}));
    // Close-down: back to AT commands on the pty, also for the bytes that
    // follow the close-down in the same write.
    r.send("0", frame(0, mux::kUIH, "\xC3\x01") + "AT\r");
    EXPECT_FALSE(r.emu.linkMuxActive("0"));
    auto wire = r.take("0");
    EXPECT_EQ(wire.substr(wire.size() - 9), "AT\r\r\nOK\r\n");
    // A new start right behind a close-down is taken as well.
    r.send("0", frame(0, mux::kUIH, "\xC3\x01") + frame(0, mux::kSABM | mux::kPF));
    EXPECT_TRUE(r.emu.linkMuxActive("0"));
}

TEST(CardemuEmulator, AtCmuxSwitchesAfterItsOk)
{
    Rig r(2, true);
    // Link 1 may not multiplex. On link 0 the OK goes out first, and the switch takes effect once
    // due work runs.
    r.send("1", "AT+CMUX=0,0,5,31\r");
    EXPECT_EQ(r.take("1"), "AT+CMUX=0,0,5,31\r\r\n+CME ERROR: 4\r\n") << "only the first pty carries it";
    r.send("0", "AT+CMUX=0,0,5,64\r");
    EXPECT_EQ(r.take("0"), "AT+CMUX=0,0,5,64\r\r\nOK\r\n");
    r.advance(0ms);
    EXPECT_TRUE(r.emu.linkMuxActive("0"));
    r.send("0", frame(0, mux::kSABM | mux::kPF) + frame(3, mux::kSABM | mux::kPF));
    r.take("0");
    std::string longCommand = "AT+CGDCONT=1,\"IP\",\"" + std::string(40, 'a') + "\"\r";
    r.emu.model().settings("0.3").echo = false;
    r.send("0", frame(3, mux::kUIH, longCommand));
    EXPECT_EQ(uihData(r.take("0"))[3], "\r\nOK\r\n");
    // The context stored through DLCI 3 can be read from link 1, so the table is shared by the
    // whole card.
    EXPECT_EQ(r.emu.model().execute("1", "AT+CGDCONT?").lines.at(0),
              "+CGDCONT: 1,\"IP\",\"" + std::string(40, 'a') + "\",\"\",0,0");
}

TEST(CardemuEmulator, PduPromptForSendAndWrite)
{
    Rig r;
    r.emu.model().settings("0").echo = false;
    const std::string pdu = "0011000B916407281553F80000AA0AE8329BFD4697D9EC37";
    // +CMGS answers "\r\n> " and waits for the PDU. Ctrl-Z (0x1A) sends it, and ESC cancels it
    // with OK.
    r.send("0", "AT+CMGS=23\r");
    EXPECT_EQ(r.take("0"), "\r\n> ");
    r.send("0", pdu + "\x1A");
    EXPECT_EQ(r.take("0"), "\r\n+CMGS: 1\r\n\r\nOK\r\n");
    r.send("0", "AT+CMGW=23,2\r");
    EXPECT_EQ(r.take("0"), "\r\n> ");
    r.send("0", pdu.substr(0, 10) + "\x1A");
    EXPECT_EQ(r.take("0"), "\r\n+CMS ERROR: 304\r\n") << "shorter than announced";
    r.send("0", "AT+CMGS=23\r");
    r.take("0");
    r.send("0", "00\x1B");
    EXPECT_EQ(r.take("0"), "\r\nOK\r\n") << "ESC cancels";
    r.send("0", "AT\r");
    EXPECT_EQ(r.take("0"), "\r\nOK\r\n");
    auto h = r.ctl("history");
    ASSERT_GE(h.size(), 3u);
    // The history keeps the PDU line with its Ctrl-Z written as the text "\x1A".
    EXPECT_EQ(h[1], "0 " + pdu + "\\x1A");
}

TEST(CardemuEmulator, GarbageNeverBreaksIt)
{
    // Pseudo-random bytes (fixed seed), in AT and in multiplexer mode.
    std::uint32_t x = 12345;
    // A linear congruential generator with a fixed seed makes the garbage the same on every run.
    auto next = [&x] {
        x = x * 1103515245u + 12345u;
        return static_cast<char>((x >> 16) & 0xFF);
    };
    Rig r(2, true);
    for (int round = 0; round < 200; ++round) {
        std::string chunk;
        // Chunks are 1 to 97 octets long, with SABM and UIH frames mixed in on some rounds. The
        // same bytes also go to link 1, which never multiplexes.
        int n = 1 + (round * 7) % 97;
        for (int i = 0; i < n; ++i) chunk.push_back(next());
        if (round % 10 == 0) chunk += frame(0, mux::kSABM | mux::kPF) + frame(1 + round % 4, mux::kSABM | mux::kPF);
        if (round % 13 == 0) chunk += frame(1, mux::kUIH, "AT+CSQ\r");
        r.send("0", chunk);
        r.send("1", chunk);
        r.advance(1ms);
    }
    // Still answers on the plain port.
    r.take("1");
    // The leading CR ends any partial line the garbage left, so the AT that follows starts a clean
    // line.
    r.send("1", "\rAT\r");
    EXPECT_NE(r.take("1").find("\r\nOK\r\n"), std::string::npos);
}

}  // namespace
