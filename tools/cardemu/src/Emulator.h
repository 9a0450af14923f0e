// The emulator core: links (a pty, a TCP connection), the AT ports on them
// (one per link, or one per DLCI while the link carries the multiplexer),
// answers with their delays, unsolicited lines, the control commands and the
// command history. No file descriptors here: the runtime feeds bytes in, gives
// each link a write function and sets the clock.
#pragma once

#include "AtText.h"
#include "CardModel.h"
#include "Mux27010.h"
#include "Rules.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <vector>

namespace cardemu {

class Emulator : public CardHost {
public:
    using Clock = std::chrono::steady_clock;
    using TimePoint = Clock::time_point;
    using WriteFn = std::function<void(const std::string& bytes)>;

    Emulator();
    ~Emulator() override;
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;

    CardModel& model() { return model_; }
    // Echo of ports opened from now on (AT&F and ATZ restore echo on).
    void setDefaultEcho(bool on) { defaultEcho_ = on; }
    RuleSet& rules() { return rules_; }

    // Links. A mux-capable link switches to the multiplexer after AT+CMUX or
    // when a basic-option flag arrives between command lines.
    // backlog: the bytes the link holds that its peer has not yet taken (none:
    // taken at once); floods write only while it is small.
    void addLink(const std::string& name, WriteFn write, bool muxCapable = false,
                 std::function<std::size_t()> backlog = {});
    void removeLink(const std::string& name);
    void linkInput(const std::string& name, const std::string& bytes);
    bool linkMuxActive(const std::string& name) const;

    // Clock. The runtime sets the time before each call; tests drive it.
    void setNow(TimePoint t) { now_ = t; }
    TimePoint now() const { return now_; }
    std::optional<TimePoint> nextDeadline() const;
    void runDue();

    // One control command; the answer lines end with "OK", "END" or "ERR ...".
    std::vector<std::string> control(const std::string& line);
    bool quitRequested() const { return quit_; }

    struct HistoryEntry {
        std::string port;
        std::string command;
    };
    const std::vector<HistoryEntry>& history() const { return history_; }
    void setCommandLog(std::function<void(const std::string& port, const std::string& command)> log)
    {
        commandLog_ = std::move(log);
    }

    // CardHost
    void sendUrc(const std::string& port, const std::string& line) override;
    void schedule(int ms, std::function<void()> fn) override;
    bool requestMux(const std::string& port, int option, int frameSize) override;

    std::vector<std::string> portNames() const;

private:
    struct Link {
        std::string name;
        WriteFn write;
        bool muxCapable = false;
        std::unique_ptr<mux::Responder> mux;
        bool muxEnded = false;
        // Bytes written after every frame the multiplexer sends (garbage between
        // frames, for tests of the peer's resynchronisation); empty: none.
        std::string noise;
        std::function<std::size_t()> backlog;
    };
    // Copies of one unsolicited line still to go to a port (control command "flood").
    struct Flood {
        std::string port;
        std::string bytes;  // the line with CR LF around it
        std::uint64_t left = 0;
        std::size_t offset = 0;  // octets of the current copy written (a line longer than a batch)
        std::string held;        // what the port sent while a copy was partly written
    };
    struct Port {
        std::string name;
        std::string link;
        int dlci = 0;  // 0: the whole link
        AtLineReader reader;
        TimePoint lastOut{};
        bool readingPdu = false;  // after a "> " prompt, up to Ctrl-Z or ESC
        std::string pdu;
    };
    struct Timed {
        TimePoint at;
        std::uint64_t seq;
        std::function<void()> fn;
        bool operator>(const Timed& o) const { return at != o.at ? at > o.at : seq > o.seq; }
    };

    void portInput(const std::string& port, const std::string& bytes);
    void handleLine(const std::string& port, const AtLineReader::Line& line);
    void deliver(const std::string& port, const Answer& a);
    void output(const std::string& port, const std::string& bytes, int delayMs);
    // Writes to the port, after the end of a flood's line that is partly written.
    void writePort(const std::string& port, const std::string& bytes);
    void writeNow(const std::string& port, const std::string& bytes);
    void startMux(const std::string& link, bool advanced, int frameSize);
    void endMux(const std::string& link);
    void addPort(const std::string& name, const std::string& link, int dlci);
    void removePort(const std::string& name);
    void at(TimePoint t, std::function<void()> fn);
    std::string resolvePort(const std::string& name) const;
    // The link-level control commands "wire" and "noise" (EmulatorWire.cpp); none
    // for any other verb.
    std::optional<std::vector<std::string>> wireControl(const std::string& verb, const std::string& rest);
    // The control command "flood" (EmulatorFlood.cpp); none for any other verb.
    std::optional<std::vector<std::string>> floodControl(const std::string& verb, const std::string& rest);
    std::vector<std::string> startFlood(const std::string& target, std::uint64_t count, const std::string& line);
    // Writes the floods' next lines while their links take them; runs again
    // shortly while lines are left.
    void runFloods();
    // True when bytes for the port were kept to go after a flood's line that is
    // partly written.
    bool holdForFlood(const std::string& port, const std::string& bytes);

    CardModel model_;
    RuleSet rules_;
    std::map<std::string, Link> links_;
    std::map<std::string, Port> ports_;
    std::priority_queue<Timed, std::vector<Timed>, std::greater<Timed>> timers_;
    std::uint64_t seq_ = 0;
    TimePoint now_ = Clock::now();

    int delayMs_ = 0;
    bool defaultEcho_ = true;
    bool silence_ = false;
    bool quit_ = false;
    std::vector<std::pair<std::string, std::string>> forcedErrors_;  // prefix, final line
    std::vector<HistoryEntry> history_;
    std::vector<std::string> muxLog_;
    std::function<void(const std::string&, const std::string&)> commandLog_;

    // Unsolicited lines raised while a command runs go out after its answer.
    bool inCommand_ = false;
    std::vector<std::pair<std::string, std::string>> deferred_;

    std::vector<Flood> floods_;
    bool floodsScheduled_ = false;
};

}  // namespace cardemu
