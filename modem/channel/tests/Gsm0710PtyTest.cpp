// The multiplexer over a real serial port (a pseudo-terminal) against a
// small 27.010 responder played by the test on the master side.
#include "AtChat.h"
#include "Clock.h"
#include "Gsm0710Frame.h"
#include "Gsm0710Multiplexer.h"
#include "PtyPair.h"
#include "SerialIODeviceMultiplexer.h"
#include "SerialPort.h"
#include "Trace.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

// Answers AT commands on DLCIs 1 to 4, each in frames of at most 31 octets.
class Responder {
public:
    // m_thread is the last member declared, so it starts run() only after the mutex, the event
    // list and the line map exist.
    explicit Responder(PtyPair& pty) : m_pty(pty), m_thread([this] { run(); }) {}
    ~Responder()
    {
        // run() rereads m_stop after each read, and each read waits at most 20 ms, so join returns
        // soon after this.
        m_stop = true;
        m_thread.join();
    }

    void send(int dlci, const std::string& text)
    {
        // Each piece of at most 31 characters becomes its own UIH frame. The AT+LONG reply is
        // 2+100+2+2+2+2 = 110 characters, so it goes out as frames of 31, 31, 31 and 17.
        for (std::size_t pos = 0; pos < text.size(); pos += 31) {
            const std::string piece = text.substr(pos, 31);
            m_pty.write(Gsm0710::encodeBasic(dlci, Gsm0710::kUIH, reinterpret_cast<const std::uint8_t*>(piece.data()),
                                             piece.size()));
        }
    }
    // The raw octets received, and what the frames carried.
    Bytes raw() const
    {
        // Returns a copy taken under the lock, because the reader thread keeps appending.
        std::lock_guard lock(m_mutex);
        return m_raw;
    }
    std::vector<std::string> events() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }
    // Events are never removed, so an event noted before this call satisfies it at once. Returns
    // false only when the bound (30 s by default) runs out.
    bool waitForEvent(const std::string& event, std::chrono::milliseconds bound = 30000ms)
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, bound,
                                  [&] { return std::find(m_events.begin(), m_events.end(), event) != m_events.end(); });
    }

private:
    // All octets are recorded in m_raw before decoding, so raw() also shows octets that never
    // formed a whole frame.
    void run()
    {
        Gsm0710::FrameDecoder decoder;
        while (!m_stop) {
            Bytes got;
            m_pty.readUntil(
                got, [](const Bytes& b) { return !b.empty(); }, 20);
            if (got.empty()) continue;
            {
                std::lock_guard lock(m_mutex);
                m_raw.insert(m_raw.end(), got.begin(), got.end());
            }
            std::size_t pos = 0;
            // append may take only part of the buffer; the loop feeds the rest after decode has
            // passed every finished frame to handle().
            while (pos < got.size()) {
                pos += decoder.append(got.data() + pos, got.size() - pos);
                decoder.decode([&](const Gsm0710::Frame& f) {
                    handle(f);
                    return true;
                });
            }
        }
    }

    // The lock is released before notifying, so woken waiters can take it at once.
    void note(const std::string& event)
    {
        {
            std::lock_guard lock(m_mutex);
            m_events.push_back(event);
        }
        m_changed.notify_all();
    }

    // SABM is answered with UA on any DLCI, 0 included. DISC is only noted, never answered. On
    // DLCI 0, only a UIH whose first octet is the close-down message is noted.
    void handle(const Gsm0710::Frame& f)
    {
        if (f.control == Gsm0710::kSABM) {
            note("SABM " + std::to_string(f.dlci));
            m_pty.write(Gsm0710::encodeBasic(f.dlci, Gsm0710::kUA | Gsm0710::kPollFinal, nullptr, 0));
            return;
        }
        if (f.control == Gsm0710::kDISC) {
            note("DISC " + std::to_string(f.dlci));
            return;
        }
        if (f.control != Gsm0710::kUIH) return;
        if (f.dlci == 0) {
            if (!f.info.empty() && f.info[0] == Gsm0710::kMsgCloseDown) note("CLD");
            return;
        }
        // The partial line is kept per DLCI across frames, so a command split over several frames,
        // or interleaved with another DLCI's frames, is rebuilt whole.
        std::string& line = m_lines[f.dlci];
        for (std::uint8_t c : f.info) {
            // LF is dropped and only CR ends a command, so "AT+CGMI\r" on DLCI 1 notes "1
            // AT+CGMI".
            if (c == '\n') continue;
            if (c != '\r') {
                line += static_cast<char>(c);
                continue;
            }
            const std::string command = line;
            line.clear();
            note(std::to_string(f.dlci) + " " + command);
            // Unknown commands get ERROR. AT+SILENT gets nothing, which leaves the engine waiting
            // until its time-out or a hang-up.
            if (command == "AT+CGMI")
                send(f.dlci, "\r\nTOLVEX\r\n\r\nOK\r\n");
            else if (command == "ATI")
                send(f.dlci, "\r\nchannel " + std::to_string(f.dlci) + "\r\n\r\nOK\r\n");
            else if (command == "AT+LONG")
                send(f.dlci, "\r\n" + std::string(100, 'L') + "\r\n\r\nOK\r\n");
            else if (command == "AT+SILENT")
                ;  // never answered
            else
                send(f.dlci, "\r\nERROR\r\n");
        }
    }

    PtyPair& m_pty;
    std::atomic<bool> m_stop{false};
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    Bytes m_raw;
    std::vector<std::string> m_events;
    std::map<int, std::string> m_lines;
    std::thread m_thread;
};

// Collects the outcome of queued commands by key, and the notification lines, for the test thread
// to wait on.
struct Replies {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::pair<bool, std::string>> results;
    std::vector<std::string> notifications;

    // A second result under the same key overwrites the first, so results.size() counts distinct
    // keys.
    AtChat::ReplyHandler handler(const std::string& key)
    {
        return [this, key](bool ok, AtResult& result) {
            {
                std::lock_guard lock(mutex);
                results[key] = {ok, result.responseText()};
            }
            changed.notify_all();
        };
    }
    // done is evaluated with the mutex held, so the predicates may read results and notifications
    // directly.
    bool waitFor(const std::function<bool()>& done)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, done);
    }
};

}  // namespace

TEST(Gsm0710OverPty, AtCommandsOnTwoDlcisAndAnUnsolicitedLine)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    // mkdtemp replaces the X's in place, so pattern then names the created folder.
    char pattern[] = "/tmp/kovra-mux-pty.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    const std::string cfg = (folder / "serial.cfg").string();
    // The slave path of the pty goes into the file, so the product opens it as a real serial port.
    std::ofstream(cfg) << "single\n" << pty.path() << "\n115200\n1\n31\n0\n";

    Responder card(pty);
    Replies replies;
    {
        ModemChannelOptions options;
        options.path = cfg;
        options.openTries = 3;
        options.openDelayMs = 10;
        options.programFolder = folder.string();
        options.closeDownDrainMs = 50;
        auto channels = createModemChannels(options);
        auto* mux = dynamic_cast<Gsm0710Multiplexer*>(channels.get());
        ASSERT_NE(mux, nullptr);
        // The device under the multiplexer must be a SerialPort over the pty, not a fake.
        ASSERT_NE(dynamic_cast<SerialPort*>(mux->device()), nullptr);
        // SABM on DLCI 0 shows the multiplexer has opened its control channel.
        EXPECT_TRUE(card.waitForEvent("SABM 0"));

        // The events checked below show that primary's commands arrive on DLCI 1 and secondary's
        // on DLCI 2.
        AtChat primaryEngine(channels->channelFor("primary"));

        AtChat* primary = &primaryEngine;
        AtChat secondaryEngine(channels->channelFor("secondary"));
        AtChat* secondary = &secondaryEngine;
        ASSERT_NE(primary, secondary);
        primary->registerNotification(
            "+CREG:",
            [&](const std::string& line) {
                {
                    std::lock_guard lock(replies.mutex);
                    replies.notifications.push_back(line);
                }
                replies.changed.notify_all();
            },
            true);

        // Four commands across two channels, each under its own key, so the wait below can count
        // four results.
        primary->queueCommand("AT+CGMI", replies.handler("cgmi"), nullptr, 20000);
        secondary->queueCommand("ATI", replies.handler("ati2"), nullptr, 20000);
        secondary->queueCommand("AT+LONG", replies.handler("long"), nullptr, 20000);
        primary->queueCommand("AT+NOPE", replies.handler("nope"), nullptr, 20000);
        ASSERT_TRUE(replies.waitFor([&] { return replies.results.size() == 4; }));
        EXPECT_EQ(replies.results["cgmi"], std::make_pair(true, std::string("TOLVEX")));
        EXPECT_EQ(replies.results["ati2"], std::make_pair(true, std::string("channel 2")));
        // The reply came in four frames and is joined again. The response text holds only the 100
        // letters, without the blank lines or OK.
        EXPECT_EQ(replies.results["long"], std::make_pair(true, std::string(100, 'L')));
        // AT+NOPE gets ERROR, which reports failure.
        EXPECT_FALSE(replies.results["nope"].first);
        EXPECT_TRUE(card.waitForEvent("1 AT+CGMI"));
        EXPECT_TRUE(card.waitForEvent("2 ATI"));

        // No command is pending on DLCI 1 here, so the line can only reach primary's +CREG:
        // notification handler, arriving without its CR LF.
        card.send(1, "\r\n+CREG: 1\r\n");
        ASSERT_TRUE(replies.waitFor([&] { return !replies.notifications.empty(); }));
        EXPECT_EQ(replies.notifications.front(), "+CREG: 1");
    }
    // Closing: DISC on each opened DLCI, then the close-down command.
    EXPECT_TRUE(card.waitForEvent("DISC 1"));
    EXPECT_TRUE(card.waitForEvent("DISC 2"));
    EXPECT_TRUE(card.waitForEvent("CLD"));

    // raw holds every octet the responder received since the start.
    const Bytes raw = card.raw();
    const Bytes start(kCloseDownSequence, kCloseDownSequence + sizeof kCloseDownSequence);
    // Makes sure enough octets arrived before toHex reads start.size() + 6 of them.
    ASSERT_GE(raw.size(), start.size() + 6);
    EXPECT_EQ(Gsm0710::toHex(raw.data(), start.size() + 6),
              Gsm0710::toHex(start.data(), start.size()) + " F9 03 3F 01 1C F9");

    // The error_code overload keeps a failed cleanup from throwing.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

namespace {

// Counts this process's threads as the entries of /proc/self/task, skipping "." and "..". Returns
// 0 when the folder cannot be opened.
int threadCount()
{
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d))
            if (e->d_name[0] != '.') ++n;
        ::closedir(d);
    }
    return n;
}

}  // namespace

// The engines of the channels own no thread: their time-outs count down on the reader
// of the multiplexer's port, on the clock moved by hand.
TEST(Gsm0710OverPty, ChannelTimeOutsCountDownOnThePortReader)
{
    // Time moves only when the test calls advance, so no time-out can expire by itself.
    tessaly::VirtualClock clock;
    tessaly::ScopedClock scoped(clock);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    char pattern[] = "/tmp/kovra-mux-pty.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    const std::string cfg = (folder / "serial.cfg").string();
    std::ofstream(cfg) << "single\n" << pty.path() << "\n115200\n1\n31\n0\n";

    Responder card(pty);
    {
        // Outlive the channels: their reader thread may still be leaving a handler.
        std::mutex mutex;
        std::condition_variable changed;
        std::map<std::string, std::pair<int, std::string>> done;  // result code, thread name
        ModemChannelOptions options;
        options.path = cfg;
        options.openTries = 3;
        options.openDelayMs = 10;
        options.programFolder = folder.string();
        options.closeDownDrainMs = 50;
        auto channels = createModemChannels(options);
        ASSERT_NE(dynamic_cast<Gsm0710Multiplexer*>(channels.get()), nullptr);
        ASSERT_TRUE(card.waitForEvent("SABM 0"));
        // Counted after the multiplexer is open, so later counts show only threads the engines
        // might add.
        const int threads = threadCount();

        AtChat primaryEngine(channels->channelFor("primary"));

        AtChat* primary = &primaryEngine;
        AtChat secondaryEngine(channels->channelFor("secondary"));
        AtChat* secondary = &secondaryEngine;
        // Each callback records the result code and the name of the thread that ran it.
        auto handler = [&](const std::string& key) {
            return [&, key](bool, AtResult& result) {
                char name[32] = {};
                ::pthread_getname_np(::pthread_self(), name, sizeof name);
                {
                    std::lock_guard lock(mutex);
                    done[key] = {result.resultCode(), name};
                }
                changed.notify_all();
            };
        };
        // AT+SILENT is never answered, so only its 1000 ms time-out can finish it.
        primary->queueCommand("AT+SILENT", handler("silent"), nullptr, 1000);
        secondary->queueCommand("AT+CGMI", handler("cgmi"), nullptr, 1000);
        ASSERT_TRUE(card.waitForEvent("1 AT+SILENT"));
        {
            std::unique_lock lock(mutex);
            // secondary completes while primary is still stuck, so one silent DLCI does not hold
            // up another.
            ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return done.count("cgmi") == 1; }));
            EXPECT_EQ(done.count("silent"), 0u);
        }
        // Both engines have sent a command, yet the thread count is unchanged.
        EXPECT_EQ(threadCount(), threads);

        // Advancing by exactly the 1000 ms time-out is what fires it; no real time has to pass.
        clock.advance(1000ms);
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return done.count("silent") == 1; }));
        EXPECT_EQ(done["silent"].first, AtResult::ResultTimeout);
        // The time-out was delivered on the port's reader thread.
        EXPECT_EQ(done["silent"].second, "kovra-portread");
        EXPECT_EQ(done["cgmi"].first, AtResult::ResultOk);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// The port under the multiplexer hangs up (the card pulled out): the command each
// channel had written fails then, and later ones at once, with no time-out waited
// out (the clock never moves).
TEST(Gsm0710OverPty, ChannelsOfAPortThatHungUpFailWhatTheyOwe)
{
    // The clock is never advanced here, so any failure seen must come from the hang-up, not from a
    // time-out.
    tessaly::VirtualClock clock;
    tessaly::ScopedClock scoped(clock);
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    char pattern[] = "/tmp/kovra-mux-pty.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    const std::string cfg = (folder / "serial.cfg").string();
    std::ofstream(cfg) << "single\n" << pty.path() << "\n115200\n1\n31\n0\n";
    {
        // Held in a unique_ptr so its thread can be stopped and joined before the master is closed
        // under it.
        auto card = std::make_unique<Responder>(pty);
        Replies replies;
        ModemChannelOptions options;
        options.path = cfg;
        options.openTries = 3;
        options.openDelayMs = 10;
        options.programFolder = folder.string();
        options.closeDownDrainMs = 50;
        auto channels = createModemChannels(options);
        ASSERT_NE(dynamic_cast<Gsm0710Multiplexer*>(channels.get()), nullptr);
        AtChat primary(channels->channelFor("primary"));
        AtChat secondary(channels->channelFor("secondary"));
        primary.queueCommand("AT+SILENT", replies.handler("silent"), nullptr, 1000);
        secondary.queueCommand("AT+SILENT", replies.handler("silent2"), nullptr, 1000);
        // Both commands were written before the hang-up, so each channel owes exactly one reply.
        ASSERT_TRUE(card->waitForEvent("1 AT+SILENT"));
        ASSERT_TRUE(card->waitForEvent("2 AT+SILENT"));

        card.reset();
        // Closing the master hangs up the slave that the product has open.
        pty.closeMaster();
        // Both pending commands fail without the clock moving.
        ASSERT_TRUE(replies.waitFor([&] { return replies.results.size() == 2; }));
        EXPECT_TRUE(channels->channelFor("primary")->hungUp());
        EXPECT_FALSE(replies.results["silent"].first);
        EXPECT_FALSE(replies.results["silent2"].first);
        // A command queued after the hang-up fails as well, again with no time-out waited out.
        primary.queueCommand("AT+CGMI", replies.handler("cgmi"), nullptr, 1000);
        ASSERT_TRUE(replies.waitFor([&] { return replies.results.count("cgmi") == 1; }));
        EXPECT_FALSE(replies.results["cgmi"].first);
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}

// Password commands longer than one frame, on two DLCIs at once: neither the
// port's traffic log nor the trace shows any part of a password, however the
// frames of the two channels interleave.
TEST(Gsm0710OverPty, PasswordsSplitAcrossInterleavedFramesStayMasked)
{
    PtyPair pty;
    ASSERT_TRUE(pty.ok());
    char pattern[] = "/tmp/kovra-mux-mask.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path folder = pattern;
    const std::string cfg = (folder / "serial.cfg").string();
    std::ofstream(cfg) << "single\n" << pty.path() << "\n115200\n1\n31\n0\n";

    // Each secret is 8 digits; the check at the end relies on that length.
    const char* secrets[] = {"12345678", "87654321", "24681357", "97531864", "11223344"};
    // Captures every trace line written while it lives, for the search below.
    kovra::trace::TraceCapture trace;
    Responder card(pty);
    Replies replies;
    {
        ModemChannelOptions options;
        options.path = cfg;
        options.openTries = 3;
        options.openDelayMs = 10;
        options.programFolder = folder.string();
        options.closeDownDrainMs = 50;
        auto channels = createModemChannels(options);
        ASSERT_NE(dynamic_cast<Gsm0710Multiplexer*>(channels.get()), nullptr);
        AtChat primaryEngine(channels->channelFor("primary"));
        AtChat* primary = &primaryEngine;
        AtChat secondaryEngine(channels->channelFor("secondary"));
        AtChat* secondary = &secondaryEngine;
        const int rounds = 20;
        // The second channel is fed from another thread while the main thread feeds the first, so
        // the two DLCIs' frames interleave on the port.
        std::thread other([&] {
            for (int i = 0; i < rounds; ++i)
                secondary->queueCommand(std::string("AT+CPIN2=\"") + secrets[2] + "\",\"" + secrets[3] + "\"",
                                        replies.handler("s" + std::to_string(i)), nullptr, 20000);
        });
        for (int i = 0; i < rounds; ++i)
            primary->queueCommand(std::string("AT+CPWD=\"SC\",\"") + secrets[0] + "\",\"" + secrets[1] + "\"",
                                  replies.handler("p" + std::to_string(i)), nullptr, 20000);
        // Only the third parameter is masked; the currency and the price stay readable.
        primary->queueCommand(std::string("AT+CPUC=\"GBP\",\"0.125\",\"") + secrets[4] + "\"", replies.handler("cpuc"),
                              nullptr, 20000);
        other.join();
        // 2 * 20 + 1 = 41 distinct keys: p0 to p19, s0 to s19 and cpuc.
        ASSERT_TRUE(replies.waitFor([&] { return replies.results.size() == 2 * rounds + 1; }));
    }
    // The logs are read only after the channels' scope has closed.
    std::string logs;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder / "logs")) {
        std::ifstream in(entry.path());
        logs.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Each password is replaced by four asterisks, whatever its length.
    EXPECT_NE(logs.find("AT+CPWD=\"SC\",\"****\",\"****\""), std::string::npos) << logs.substr(0, 2000);
    EXPECT_NE(logs.find("AT+CPIN2=\"****\",\"****\""), std::string::npos);
    const std::string traced = trace.joined();
    // For each 8-digit secret, the five windows starting at offsets 0 to 4 are searched in both
    // the logs and the trace.
    for (const char* secret : secrets) {
        // No four digits of a password in a row, anywhere.
        for (std::size_t i = 0; i + 4 <= 8; ++i) {
            const std::string part(secret + i, 4);
            EXPECT_EQ(logs.find(part), std::string::npos) << part;
            EXPECT_EQ(traced.find(part), std::string::npos) << part;
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
}
