#include "FakeAtPort.h"

FakeAtPort::~FakeAtPort()
{
    // No handler will ever receive these user data, so they are deleted here.
    for (Pending& p : pending_) delete p.userData;
}

void FakeAtPort::queueCommand(const std::string& command, ReplyHandler handler, AtResult::UserData* userData,
                              int timeoutMs)
{
    Script s;
    bool now = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each command is recorded whether or not it gets an answer; simple is false.
        sent_.push_back({command, timeoutMs, false});
        auto it = scripts_.find(command);
        if (it != scripts_.end()) {
            // An exact script takes priority over auto-answer. With auto-answer and no script, s
            // keeps the Script defaults: no lines and "OK".
            s = it->second;
            now = true;
        } else if (autoAnswer_) {
            now = true;
        }
        if (!now) {
            pending_.push_back({command, std::move(handler), userData});
            return;
        }
    }
    deliver({command, std::move(handler), userData}, s);
}

void FakeAtPort::queueSimpleCommand(const std::string& command)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // A simple command is recorded with a fixed 30000 ms timeout and is never pending or answered.
    sent_.push_back({command, 30000, true});
}

void FakeAtPort::registerNotification(const std::string& prefix, LineHandler handler, bool flag)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // handlers_ and registrations_ grow together; the flag is only kept so a test can inspect it.
    handlers_.emplace_back(prefix, std::move(handler));
    registrations_.emplace_back(prefix, flag);
}

boost::signals2::connection FakeAtPort::connectCallProgress(LineHandler handler) { return progress_.connect(handler); }

void FakeAtPort::setMarkerChars(char t, char f, char n, char q)
{
    std::lock_guard<std::mutex> lock(mutex_);
    markers_ = {t, f, n, q};
}

std::vector<std::string> FakeAtPort::commands() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Sent& s : sent_) out.push_back(s.command);
    return out;
}

std::vector<FakeAtPort::Sent> FakeAtPort::sent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

void FakeAtPort::clearSent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
}

std::vector<std::string> FakeAtPort::outstanding() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const Pending& p : pending_) out.push_back(p.command);
    return out;
}

void FakeAtPort::deliver(Pending p, const Script& s)
{
    AtResult result;
    result.setUserData(p.userData);
    for (const std::string& l : s.lines) result.appendResponseLine(l);
    // An empty final text yields a timeout result; any other text, such as "ERROR", is set as the
    // result text.
    if (s.final.empty())
        result.setResultCode(AtResult::ResultTimeout);
    else
        result.setResultText(s.final);
    // The handler is given result.succeeded() together with the full result.
    if (p.handler) p.handler(result.succeeded(), result);
}

bool FakeAtPort::answer(const std::vector<std::string>& lines, const std::string& final)
{
    Pending p;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The oldest pending command is answered with the given lines and final text; any script
        // for it is ignored.
        if (pending_.empty()) return false;
        p = std::move(pending_.front());
        pending_.erase(pending_.begin());
    }
    deliver(std::move(p), Script{lines, final});
    return true;
}

// The empty final text makes deliver report a timeout.
bool FakeAtPort::answerTimeout() { return answer({}, ""); }

int FakeAtPort::answerAll(int limit)
{
    int n = 0;
    // Each delivered handler may queue new commands that are not auto-answered, and those are
    // answered in the same loop. limit stops a chain that never ends. A command without a script
    // gets the default Script, answering "OK".
    while (n < limit) {
        Pending p;
        Script s;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (pending_.empty()) break;
            p = std::move(pending_.front());
            pending_.erase(pending_.begin());
            auto it = scripts_.find(p.command);
            if (it != scripts_.end()) s = it->second;
        }
        deliver(std::move(p), s);
        ++n;
    }
    return n;
}

void FakeAtPort::script(const std::string& command, Script s)
{
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_[command] = std::move(s);
}

void FakeAtPort::setAutoAnswer(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    autoAnswer_ = on;
}

void FakeAtPort::unsolicited(const std::string& line)
{
    std::vector<LineHandler> chosen;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The length of the longest matching prefix is found first. Then every handler with a
        // matching prefix of exactly that length runs. With handlers for "+C" and "+CREG:", the
        // line "+CREG: 1" reaches only the "+CREG:" one. A line that matches no prefix reaches no
        // handler.
        std::size_t best = 0;
        for (const auto& [prefix, handler] : handlers_) {
            if (line.rfind(prefix, 0) == 0 && prefix.size() > best) best = prefix.size();
        }
        for (const auto& [prefix, handler] : handlers_) {
            if (best && prefix.size() == best && line.rfind(prefix, 0) == 0) chosen.push_back(handler);
        }
    }
    for (auto& h : chosen)
        if (h) h(line);
}

void FakeAtPort::callProgressLine(const std::string& line) { progress_(line); }

std::vector<std::string> FakeAtPort::prefixes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : registrations_) out.push_back(r.first);
    return out;
}

std::vector<std::pair<std::string, bool>> FakeAtPort::registrations() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return registrations_;
}

std::string FakeAtPort::markers() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return markers_;
}

void FakeAtPort::queuePduCommand(const std::string& command, const std::string& pdu, ReplyHandler handler,
                                 AtResult::UserData* userData, int timeoutMs)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The PDU is recorded first; the command then follows the normal queueing rules, including
        // scripts and auto-answer.
        pdus_.push_back(pdu);
    }
    queueCommand(command, std::move(handler), userData, timeoutMs);
}

boost::signals2::connection FakeAtPort::connectPduNotification(PduHandler handler)
{
    return pduSignal_.connect(handler);
}

std::vector<std::string> FakeAtPort::pdus() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pdus_;
}

void FakeAtPort::pduNotification(const std::string& header, const std::string& pdu) { pduSignal_(header, pdu); }
