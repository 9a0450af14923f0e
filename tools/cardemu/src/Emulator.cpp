/*
 * Routes bytes from each link either straight to one AT port or through a multiplexer responder
 * that opens one port per DLCI. Each port splits its input into AT lines, echoes them, records
 * them in the history and answers them. The answer comes from a forced error, then a rule, then
 * the card model. Every output is scheduled on the port's own timeline through lastOut and a queue
 * of timers, which runs only when the runtime sets the clock and calls runDue. control() carries
 * out the text control commands. Ports live in ports_ and links in links_, both keyed by name, and
 * a multiplexed link's ports are named "link.dlci".
 */
#include "Emulator.h"

#include <algorithm>
#include <sstream>

namespace cardemu {

namespace {
// Once the history grows past this many entries, handleLine drops its oldest half.
constexpr std::size_t kMaxHistory = 200000;
}

// The card model gets this emulator as its CardHost, so its sendUrc, schedule and requestMux calls
// land on the overrides below.
Emulator::Emulator() : model_(*this) {}
Emulator::~Emulator() = default;

// ---------------------------------------------------------------- links and ports

void Emulator::addLink(const std::string& name, WriteFn write, bool muxCapable, std::function<std::size_t()> backlog)
{
    Link l;
    l.name = name;
    l.write = std::move(write);
    l.muxCapable = muxCapable;
    l.backlog = std::move(backlog);
    // A link added under an existing name replaces the old one, and its port of the same name is
    // created again on DLCI 0.
    links_[name] = std::move(l);
    addPort(name, name, 0);
}

void Emulator::removeLink(const std::string& name)
{
    auto it = links_.find(name);
    if (it == links_.end()) return;
    // Names are gathered first because removePort erases from ports_, which the loop is still
    // walking.
    std::vector<std::string> gone;
    for (const auto& [pname, p] : ports_)
        if (p.link == name) gone.push_back(pname);
    for (const auto& p : gone) removePort(p);
    links_.erase(it);
}

void Emulator::addPort(const std::string& name, const std::string& link, int dlci)
{
    Port p;
    p.name = name;
    p.link = link;
    p.dlci = dlci;
    p.lastOut = now_;
    // Starting at the current time keeps a stale lastOut from delaying or reordering the port's
    // first output.
    ports_[name] = std::move(p);
    model_.addPort(name);
    model_.settings(name).echo = defaultEcho_;
}

void Emulator::removePort(const std::string& name)
{
    // Timers already queued for this port still run, but writeNow finds no port and writes
    // nothing.
    ports_.erase(name);
    model_.removePort(name);
}

std::vector<std::string> Emulator::portNames() const
{
    std::vector<std::string> out;
    for (const auto& [name, p] : ports_) out.push_back(name);
    return out;
}

bool Emulator::linkMuxActive(const std::string& name) const
{
    auto it = links_.find(name);
    return it != links_.end() && it->second.mux != nullptr;
}

std::string Emulator::resolvePort(const std::string& name) const
{
    if (ports_.count(name)) return name;
    // A link that carries the multiplexer stands for its first AT channel.
    auto l = links_.find(name);
    // The "first" channel is the first in the map's lexicographic order. With "tty.2" and "tty.10"
    // both open, "tty" resolves to "tty.10".
    if (l != links_.end() && l->second.mux) {
        for (const auto& [pname, p] : ports_)
            if (p.link == name) return pname;
    }
    return {};
}

void Emulator::linkInput(const std::string& name, const std::string& bytes)
{
    auto it = links_.find(name);
    if (it == links_.end()) return;
    Link& link = it->second;
    // The responder signals closedDown from inside feed and only sets muxEnded. The link is torn
    // down here once feed has returned, and any bytes after the close are fed again as plain
    // input.
    if (link.mux) {
        link.mux->feed(bytes);
        if (link.muxEnded) {
            std::string rest = link.mux->takeLeftover();
            endMux(name);
            // By now mux is null, so this call takes the plain path.
            if (!rest.empty()) linkInput(name, rest);
        }
        return;
    }
    if (!link.muxCapable) {
        portInput(name, bytes);
        return;
    }
    // Between command lines a basic-option flag starts the multiplexer.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The port is looked up again on each pass because portInput can remove it.
        auto pit = ports_.find(name);
        if (static_cast<unsigned char>(bytes[i]) == mux::kBasicFlag && pit != ports_.end() &&
            pit->second.reader.empty()) {
            // The flag itself is replayed into the new responder, so the first frame is not lost.
            startMux(name, false, 31);
            linkInput(name, bytes.substr(i));
            return;
        }
        portInput(name, bytes.substr(i, 1));
    }
}

void Emulator::startMux(const std::string& name, bool advanced, int frameSize)
{
    auto it = links_.find(name);
    // Does nothing when the link already carries the multiplexer.
    if (it == links_.end() || it->second.mux) return;
    // The whole-link port goes away while the link is multiplexed; only the "link.N" ports exist
    // until endMux restores it.
    removePort(name);
    mux::Responder::Events ev;
    // Every frame goes to the link's writer, followed by the link's noise when it is set.
    ev.write = [this, name](const std::string& bytes) {
        auto l = links_.find(name);
        if (l != links_.end() && l->second.write) {
            l->second.write(bytes);
            if (!l->second.noise.empty()) l->second.write(l->second.noise);
        }
    };
    // A channel's port is named after the link and the DLCI: link "tty" with DLCI 2 gives port
    // "tty.2".
    ev.opened = [this, name](int dlci) { addPort(name + "." + std::to_string(dlci), name, dlci); };
    ev.closed = [this, name](int dlci) { removePort(name + "." + std::to_string(dlci)); };
    ev.data = [this, name](int dlci, const std::string& data) { portInput(name + "." + std::to_string(dlci), data); };
    ev.closedDown = [this, name] {
        auto l = links_.find(name);
        if (l != links_.end()) l->second.muxEnded = true;
    };
    ev.note = [this, name](const std::string& what) {
        muxLog_.push_back(name + " " + what);
        // The log is capped: once it passes 10000 entries, the oldest 5000 go.
        if (muxLog_.size() > 10000) muxLog_.erase(muxLog_.begin(), muxLog_.begin() + 5000);
    };
    it->second.muxEnded = false;
    it->second.mux = std::make_unique<mux::Responder>(std::move(ev), advanced, frameSize);
    muxLog_.push_back(name + " start " + (advanced ? "advanced" : "basic") + " " + std::to_string(frameSize));
}

void Emulator::endMux(const std::string& name)
{
    auto it = links_.find(name);
    if (it == links_.end() || !it->second.mux) return;
    std::vector<std::string> gone;
    for (const auto& [pname, p] : ports_)
        if (p.link == name) gone.push_back(pname);
    for (const auto& p : gone) removePort(p);
    it->second.mux.reset();
    it->second.muxEnded = false;
    muxLog_.push_back(name + " end");
    // The plain port comes back with the default echo, since addPort resets the echo setting.
    addPort(name, name, 0);
}

bool Emulator::requestMux(const std::string& port, int option, int frameSize)
{
    auto p = ports_.find(port);
    // Only a whole-link port (DLCI 0) may switch its link. A channel port, a link that is not
    // mux-capable, or a link already multiplexed is refused.
    if (p == ports_.end() || p->second.dlci != 0) return false;
    auto l = links_.find(p->second.link);
    if (l == links_.end() || !l->second.muxCapable || l->second.mux) return false;
    std::string link = l->first;
    // Starts once the final result of AT+CMUX has gone out.
    TimePoint t = std::max(now_, p->second.lastOut);
    // Option 1 selects the advanced option; any other value gives basic.
    bool advanced = option == 1;
    at(t, [this, link, advanced, frameSize] { startMux(link, advanced, frameSize); });
    return true;
}

// ---------------------------------------------------------------- AT lines

void Emulator::portInput(const std::string& port, const std::string& bytes)
{
    // Echo goes out in runs (one write per run), each run before the answer
    // of the line it ends.
    std::string echo;
    auto flushEcho = [&] {
        if (!echo.empty()) output(port, echo, 0);
        echo.clear();
    };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        auto it = ports_.find(port);
        if (it == ports_.end()) return;
        // After a "> " prompt the bytes form a PDU and bypass the line reader until Ctrl-Z sends
        // it or ESC cancels it.
        if (it->second.readingPdu) {
            Port& p = it->second;
            if (c == '\x1A' || c == '\x1B') {
                if (!silence_ && model_.settings(port).echo) echo.push_back(c);
                flushEcho();
                p.readingPdu = false;
                std::string pdu;
                pdu.swap(p.pdu);
                // The history keeps the PDU with its terminator, so a sent PDU and a cancelled one
                // can be told apart.
                history_.push_back({port, pdu + (c == '\x1A' ? "\x1A" : "\x1B")});
                if (commandLog_) commandLog_(port, history_.back().command);
                if (!silence_) deliver(port, model_.finishPdu(port, pdu, c == '\x1B'));
                continue;
            }
            // The stored PDU is capped at 1024 characters and drops CR and LF, while the echo
            // still repeats every byte.
            if (p.pdu.size() < 1024 && c != '\r' && c != '\n') p.pdu.push_back(c);
            if (!silence_ && model_.settings(port).echo) echo.push_back(c);
            continue;
        }
        std::vector<AtLineReader::Line> lines;
        // Feeding one character at a time lets a line that ends in a prompt switch the port to PDU
        // mode for the very next byte of the same write.
        it->second.reader.feed(std::string_view(&c, 1), lines);
        if (!silence_ && model_.settings(port).echo) {
            echo.push_back(c);
            // The LF of a CR LF that came in the same write is echoed with
            // its CR, before the answer.
            if (!lines.empty() && i + 1 < bytes.size() && bytes[i + 1] == '\n') echo.push_back(bytes[++i]);
        } else if (!lines.empty() && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
            // The LF is consumed even without echo, so it never reaches the reader as the start of
            // a new line.
            ++i;
        }
        // The echo is written before the lines are handled, so it precedes their answers on the
        // port's timeline.
        if (!lines.empty()) flushEcho();
        for (const auto& l : lines) handleLine(port, l);
    }
    flushEcho();
}

static std::size_t findAt(const std::string& text)
{
    // Finds the first "AT" in any case. For "xxat+cgmi" it returns 2, and the text before it is
    // dropped.
    for (std::size_t i = 0; i + 1 < text.size(); ++i)
        if ((text[i] == 'A' || text[i] == 'a') && (text[i + 1] == 'T' || text[i + 1] == 't')) return i;
    return std::string::npos;
}

void Emulator::handleLine(const std::string& port, const AtLineReader::Line& line)
{
    if (line.overflowed) {
        history_.push_back({port, "<overlong line>"});
        if (!silence_) deliver(port, Answer::error());
        return;
    }
    std::size_t pos = findAt(line.text);
    if (pos == std::string::npos) return;  // not a command: a card ignores it
    std::string cmd = line.text.substr(pos);
    while (!cmd.empty() && cmd.back() == ' ') cmd.pop_back();
    history_.push_back({port, cmd});
    if (history_.size() > kMaxHistory)  // a long run keeps the newest half
        history_.erase(history_.begin(), history_.begin() + kMaxHistory / 2);
    if (commandLog_) commandLog_(port, cmd);
    // In silence the command is still recorded and logged but gets no answer.
    if (silence_) return;

    Answer a;
    bool decided = false;
    // Precedence is a forced error first, then a rule, then the card model. Forced errors are
    // checked in the order added, and the first prefix that matches wins.
    for (const auto& [prefix, final] : forcedErrors_) {
        if (startsWithNoCase(cmd, prefix)) {
            // A forced error carries only the final line, with no information lines.
            a.final = final;
            decided = true;
            break;
        }
    }
    if (!decided) {
        if (const Answer* r = rules_.match(cmd)) {
            a = *r;
            decided = true;
        }
    }
    // While the model runs, its unsolicited lines collect in deferred_ so they follow the answer.
    inCommand_ = true;
    if (!decided) a = model_.execute(port, cmd);
    inCommand_ = false;
    deliver(port, a);
    if (a.prompt) {
        auto it = ports_.find(port);
        if (it != ports_.end()) {
            it->second.readingPdu = true;
            it->second.pdu.clear();
        }
    }
    // The deferred lines are moved out and deferred_ is cleared, leaving it empty for the next
    // command. They go out before the answer's own URCs.
    auto deferred = std::move(deferred_);
    deferred_.clear();
    for (const auto& [p, l] : deferred) sendUrc(p, l);
    for (const auto& u : a.urcs) sendUrc(port, u);
}

void Emulator::deliver(const std::string& port, const Answer& a)
{
    if (a.silent) return;
    std::string bytes;
    // For example, lines {"+CSQ: 20,99"} with final "OK" give "\r\n+CSQ: 20,99\r\n\r\nOK\r\n".
    for (const auto& l : a.lines) bytes += "\r\n" + l + "\r\n";
    bytes += a.raw;
    // A prompt takes the place of the final line.
    if (a.prompt)
        bytes += "\r\n> ";
    else if (!a.final.empty())
        bytes += "\r\n" + a.final + "\r\n";
    if (bytes.empty()) return;
    // A negative delay on the answer means the global delay set by the "delay" command.
    output(port, bytes, a.delayMs >= 0 ? a.delayMs : delayMs_);
}

void Emulator::sendUrc(const std::string& port, const std::string& line)
{
    if (inCommand_) {
        deferred_.emplace_back(port, line);
        return;
    }
    // Lines for a port that no longer exists are dropped.
    if (!ports_.count(port)) return;
    output(port, "\r\n" + line + "\r\n", 0);
}

void Emulator::output(const std::string& port, const std::string& bytes, int delayMs)
{
    auto it = ports_.find(port);
    if (it == ports_.end()) return;
    Port& p = it->second;
    // Output never overtakes earlier output on the same port. If an answer is due at now+100 ms, a
    // URC raised with no delay is also queued for now+100 ms, and its higher seq puts it after the
    // answer.
    TimePoint t = std::max(now_ + std::chrono::milliseconds(delayMs), p.lastOut);
    // Bytes are written synchronously only when nothing is still queued for this port.
    if (t <= now_ && p.lastOut <= now_) {
        p.lastOut = now_;
        writePort(port, bytes);
        return;
    }
    p.lastOut = t;
    at(t, [this, port, bytes] { writePort(port, bytes); });
}

void Emulator::writePort(const std::string& port, const std::string& bytes)
{
    if (!holdForFlood(port, bytes)) writeNow(port, bytes);
}

void Emulator::writeNow(const std::string& port, const std::string& bytes)
{
    auto it = ports_.find(port);
    if (it == ports_.end()) return;
    auto l = links_.find(it->second.link);
    if (l == links_.end()) return;
    // A DLCI 0 port writes raw bytes to the link. A channel port goes through the responder as
    // frames and is dropped if the multiplexer has gone.
    if (it->second.dlci == 0) {
        if (l->second.write) l->second.write(bytes);
    } else if (l->second.mux) {
        l->second.mux->send(it->second.dlci, bytes);
    }
}

// ---------------------------------------------------------------- time

void Emulator::at(TimePoint t, std::function<void()> fn) { timers_.push(Timed{t, seq_++, std::move(fn)}); }

void Emulator::schedule(int ms, std::function<void()> fn) { at(now_ + std::chrono::milliseconds(ms), std::move(fn)); }

std::optional<Emulator::TimePoint> Emulator::nextDeadline() const
{
    if (timers_.empty()) return std::nullopt;
    // The std::greater comparator makes the queue a min-heap, so the top holds the earliest time;
    // at equal times the lower seq comes first.
    return timers_.top().at;
}

void Emulator::runDue()
{
    while (!timers_.empty() && timers_.top().at <= now_) {
        // The function is copied before pop destroys the entry. The loop checks again, so a timer
        // that the function queues for now or earlier runs in this same call.
        auto fn = timers_.top().fn;
        timers_.pop();
        fn();
    }
}

// ---------------------------------------------------------------- control

static std::string firstWord(const std::string& s, std::string* rest)
{
    // Trims, then splits at the first space: "  urc tty hi there " gives "urc" with rest "tty hi
    // there".
    std::string t = trim(s);
    auto sp = t.find(' ');
    if (sp == std::string::npos) {
        if (rest) rest->clear();
        return t;
    }
    if (rest) *rest = trim(t.substr(sp + 1));
    return t.substr(0, sp);
}

std::vector<std::string> Emulator::control(const std::string& lineIn)
{
    std::string line = lineIn;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string rest;
    std::string verb = firstWord(line, &rest);
    auto ok = std::vector<std::string>{"OK"};
    auto err = [](const std::string& why) { return std::vector<std::string>{"ERR " + why}; };

    // Empty lines and lines starting with '#' are accepted as no-ops.
    if (verb.empty() || verb[0] == '#') return ok;
    if (verb == "ping") return ok;
    // The wire and flood verbs are handled elsewhere, and those handlers return nothing for any
    // other verb.
    if (auto answer = wireControl(verb, rest)) return *answer;
    if (auto answer = floodControl(verb, rest)) return *answer;
    if (verb == "quit" || verb == "exit") {
        quit_ = true;
        return ok;
    }
    if (verb == "urc" || verb == "raw") {
        std::string text;
        std::string target = firstWord(rest, &text);
        if (target.empty()) return err("usage: " + verb + " <port|*> <text>");
        std::vector<std::string> targets;
        // "*" means the ports open at this moment.
        if (target == "*") {
            targets = portNames();
        } else {
            std::string p = resolvePort(target);
            if (p.empty()) return err("no such port " + target);
            targets.push_back(p);
        }
        std::string decoded = decodeEscapes(text);
        for (const auto& p : targets) {
            // urc adds CR LF and is deferred while a command runs; raw writes the decoded text as
            // it stands, with no delay.
            if (verb == "urc")
                sendUrc(p, decoded);
            else
                output(p, decoded, 0);
        }
        return ok;
    }
    if (verb == "delay") {
        auto n = parseNumber(rest);
        if (!n || *n > 600000) return err("usage: delay <ms>");
        delayMs_ = static_cast<int>(*n);
        return ok;
    }
    if (verb == "silence") {
        if (rest == "on")
            silence_ = true;
        else if (rest == "off")
            silence_ = false;
        else
            return err("usage: silence on|off");
        return ok;
    }
    if (verb == "error") {
        if (rest == "clear") {
            forcedErrors_.clear();
            return ok;
        }
        std::string code;
        std::string prefix = firstWord(rest, &code);
        if (prefix.empty() || code.empty()) return err("usage: error <cmd-prefix> <n|extN|plain|-1>");
        // An earlier entry for the same prefix, in any case, is removed first, so "-1" simply
        // cancels it.
        forcedErrors_.erase(std::remove_if(forcedErrors_.begin(), forcedErrors_.end(),
                                           [&](const auto& e) { return toUpper(e.first) == toUpper(prefix); }),
                            forcedErrors_.end());
        if (code == "-1") return ok;
        if (code == "plain") {
            forcedErrors_.emplace_back(prefix, "ERROR");
            return ok;
        }
        // "ext3": V.250's extended error, "+EXT ERROR: 3".
        const bool ext = toUpper(code).rfind("EXT", 0) == 0;
        auto n = parseNumber(ext ? code.substr(3) : code);
        if (!n) return err("error code must be a number, extN, plain or -1");
        forcedErrors_.emplace_back(prefix, (ext ? "+EXT ERROR: " : "+CME ERROR: ") + std::to_string(*n));
        return ok;
    }
    if (verb == "set") {
        std::string value;
        std::string key = firstWord(rest, &value);
        std::string why;
        if (key.empty()) return err("usage: set <key> <value>");
        if (!model_.set(key, value, &why)) return err(why);
        return ok;
    }
    if (verb == "sms") {
        std::string why;
        auto index = model_.receiveSms(rest, &why);
        if (!index) return err(why);
        // The index the model assigned comes before OK.
        return {std::to_string(*index), "OK"};
    }
    if (verb == "smsin") {
        std::string pdu;
        std::string storage = firstWord(rest, &pdu);
        std::string why;
        auto index = model_.receiveSmsIn(storage, pdu, &why);
        if (!index) return err(why);
        return {std::to_string(*index), "OK"};
    }
    if (verb == "cbm") {
        std::string why;
        if (!model_.pushCellBroadcast(rest, &why)) return err(why);
        return ok;
    }
    if (verb == "cds") {
        std::string why;
        auto index = model_.receiveStatusReport(rest, &why);
        if (!index) return err(why);
        return {std::to_string(*index), "OK"};
    }
    if (verb == "smssent") {
        if (rest == "clear") {
            model_.state().smsSent.clear();
            return ok;
        }
        std::vector<std::string> out = model_.sentSmsReport();
        // List answers end with "END" rather than "OK".
        out.push_back("END");
        return out;
    }
    if (verb == "ring") {
        std::string why;
        if (!model_.incomingCall(rest, &why)) return err(why);
        return ok;
    }
    if (verb == "hangup") {
        model_.remoteHangUp();
        return ok;
    }
    if (verb == "answer") {
        if (!model_.remoteAnswer()) return err("no outgoing call alerts");
        return ok;
    }
    if (verb == "get") {
        auto v = model_.get(rest);
        if (!v) return err("unknown key " + rest);
        return {*v, "OK"};
    }
    if (verb == "history") {
        if (rest == "clear") {
            history_.clear();
            return ok;
        }
        std::vector<std::string> out;
        // Commands are escaped so that a PDU's Ctrl-Z or a CR stays on one control line.
        for (const auto& h : history_) out.push_back(h.port + " " + encodeEscapes(h.command));
        out.push_back("END");
        return out;
    }
    if (verb == "muxlog") {
        std::vector<std::string> out = muxLog_;
        out.push_back("END");
        return out;
    }
    if (verb == "ports") {
        std::vector<std::string> out = portNames();
        out.push_back("END");
        return out;
    }
    if (verb == "rule") {
        std::string why;
        auto r = RuleSet::parseRule(rest, &why);
        if (!r) return err(why);
        rules_.addFront(std::move(*r));
        return ok;
    }
    if (verb == "rules") {
        std::string path;
        std::string what = firstWord(rest, &path);
        if (what == "clear") {
            rules_.clear();
            return ok;
        }
        if (what == "load" && !path.empty()) {
            std::string why;
            RuleSet loaded;
            // Loading into a separate set means a file that fails to load leaves the current rules
            // unchanged.
            if (!loaded.loadFile(path, &why)) return err(why);
            rules_.append(std::move(loaded));
            return ok;
        }
        return err("usage: rules clear | rules load <file>");
    }
    if (verb == "echo") {  // echo <port> on|off
        std::string v;
        // The port may be named by its link when the link carries the multiplexer.
        std::string p = resolvePort(firstWord(rest, &v));
        if (p.empty() || (v != "on" && v != "off")) return err("usage: echo <port> on|off");
        model_.settings(p).echo = v == "on";
        return ok;
    }
    return err("unknown command " + verb);
}

}  // namespace cardemu
