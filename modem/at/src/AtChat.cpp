#include "AtChat.h"

#include "AtResync.h"

#include "CXTimerAtChatTimer.h"
#include "SerialIODevice.h"
#include "Trace.h"

#include <algorithm>
#include <exception>
#include <vector>

struct AtChat::Command {
    std::string text;
    std::string pdu;  // PDU followed by Ctrl-Z; empty for a plain command
    AtResult result;
    AtCommandTraits traits;
    bool sent = false;
    std::atomic<bool> aborted{false};  // set with the queue lock held
    bool pduWritten = false;
    bool writeFailed = false;
    bool refused = false;
    bool written = false;  // its text went out whole: the card will answer it (send lock)
    // Completed by its time-out; its late answer is awaited until deadline (moved on
    // by each late line, never past lateCap).
    bool late = false;
    int lateWaitMs = 0;
    std::chrono::steady_clock::time_point lateCap;
    // A resynchronisation probe (see AtResync): the texts still owed an answer when it
    // was written, its try, and whether its information line came.
    bool probe = false;
    AtResync::Probe probeOf;
    std::vector<std::string> owed;
    int probeAttempt = 0;
    bool probeInfoSeen = false;
    int timeoutMs = kDefaultTimeoutMs;
    ReplyHandler handler;
    std::string requester;
    unsigned long long writeSeq = 0;
    std::chrono::steady_clock::time_point deadline;
    // A line of the queried item held until the final line: the answer unless a
    // line with the answer's field count and more fields comes after it.
    std::string heldAnswer;
    std::string heldPrefix;  // its registered prefix
    bool hasHeldAnswer = false;
    // The reply text so far, against kMaxAnswerLines and kMaxAnswerOctets.
    std::size_t answerLines = 0;
    std::size_t answerOctets = 0;
};

namespace {

constexpr std::size_t kReadChunk = 4096;
constexpr char kCtrlZ = 0x1A;
constexpr char kEsc = 0x1B;

template <class F>
void guarded(const char* what, F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        Trace("AT engine: %s threw: %s\n", what, e.what());
    } catch (...) {
        Trace("AT engine: %s threw\n", what);
    }
}

}  // namespace

AtChat::AtChat(SerialIODevice* device)
    : AtChat(device,
             [device](std::function<void()> onExpiry) { return makeChannelAtChatTimer(device, std::move(onExpiry)); })
{}

AtChat::AtChat(SerialIODevice* device, const AtChatTimerFactory& timerFactory) : m_device(device)
{
    m_readGate->engine = this;
    // The final-result words come from the one table of result words (AtResult):
    // "OK" ends a command well, "ERROR" badly, the call-progress words end a dial
    // or answer command and are reports otherwise. Their numeric forms are not
    // lines of this engine (a PDU line may begin with a digit).
    for (const AtResult::FinalWordRow& row : AtResult::finalWordTable()) {
        if (row.word[0] >= '0' && row.word[0] <= '9') continue;
        const LineType type = row.code == AtResult::ResultOk      ? LineOk
                              : row.code == AtResult::ResultError ? LineError
                                                                  : LineCallProgress;
        m_prefixes.add(row.word, type, false);
    }
    static const struct {
        const char* prefix;
        LineType type;
    } kBuiltIn[] = {
        {"+CME ERROR:", LineError}, {"+CMS ERROR:", LineError},     {"+EXT ERROR:", LineError},
        {"+CMT:", LinePduHeader},   {"+CDS:", LinePduHeader},       {"+CBM:", LinePduHeader},
        {"AT", LineEcho},           {"+CME ERROR: 515", LineError},
    };
    for (const auto& b : kBuiltIn) {
        m_prefixes.add(b.prefix, b.type, false);
        // The syntax step pairs these headers with their PDU lines.
        if (b.type == LinePduHeader) m_syntax.addPduPrefix(b.prefix);
    }
    static_assert(AtReportRouter::kReportClass == LineNotification);
    m_timer = timerFactory([this] { onTimer(); });
    attach();
}

AtChat::~AtChat()
{
    m_readConnection.disconnect();
    {
        std::lock_guard gate(m_readGate->mutex);
        m_readGate->engine = nullptr;
    }
    {
        std::lock_guard send(m_sendMutex);
        m_closing = true;
    }
    // Deleting the timer waits for a time-out that is being handled; that handling
    // (its completions and send steps) still reads the clock through m_timer, so the
    // pointer stays valid until the timer is gone.
    delete m_timer.get();
    (void)m_timer.release();
    std::lock_guard lock(m_queueMutex);
    m_queue.clear();  // handlers are not called
    m_outOfTurn.clear();
    m_refused.clear();
    m_late.clear();
    m_current.reset();
}

void AtChat::attach()
{
    if (m_attached.load(std::memory_order_acquire)) return;
    bool readNow = false;
    {
        std::lock_guard lock(m_miscMutex);
        if (m_attached) return;
        if (!m_device->isOpen()) m_device->open(IODevice::ReadWrite);
        m_readConnection = m_device->readyRead.connect([gate = m_readGate] {
            std::lock_guard lock(gate->mutex);
            if (gate->engine) gate->engine->readStep();
        });
        m_attached = true;
        readNow = m_device->pendingBytes() > 0;
    }
    if (readNow) readStep();
}

void AtChat::detach()
{
    std::lock_guard lock(m_miscMutex);
    m_readConnection.disconnect();
    m_attached = false;
}

bool AtChat::isAttached() const
{
    std::lock_guard lock(m_miscMutex);
    return m_attached;
}

void AtChat::queueSimpleCommand(const std::string& command)
{
    queueCommand(command, ReplyHandler(), nullptr, kDefaultTimeoutMs);
}

AtChat::CommandPtr AtChat::makeCommand(const std::string& text, ReplyHandler handler, AtResult::UserData* data,
                                       int timeoutMs, const AtCommandTraits* traits)
{
    auto cmd = std::make_shared<Command>();
    cmd->text = text;
    cmd->traits = traits ? *traits : AtCommandTraits::of(text);
    cmd->handler = std::move(handler);
    cmd->result.setUserData(data);
    cmd->timeoutMs = timeoutMs < 0 ? 0 : timeoutMs;
    return cmd;
}

void AtChat::queueCommand(const std::string& command, ReplyHandler handler, AtResult::UserData* data, int timeoutMs)
{
    enqueue(makeCommand(command, std::move(handler), data, timeoutMs), std::string());
}

bool AtChat::queueCommand(const std::string& command, ReplyHandler handler, AtResult::UserData* data, int timeoutMs,
                          const CommandOptions& options)
{
    const AtCommandTraits* traits = options.traits ? &*options.traits : nullptr;
    return enqueue(makeCommand(command, std::move(handler), data, timeoutMs, traits), options.requester);
}

void AtChat::queuePduCommand(const std::string& command, const std::string& pdu, ReplyHandler handler,
                             AtResult::UserData* data, int timeoutMs)
{
    auto cmd = makeCommand(command, std::move(handler), data, timeoutMs);
    cmd->pdu = pdu + kCtrlZ;
    enqueue(std::move(cmd), std::string());
}

bool AtChat::enqueue(CommandPtr command, const std::string& requester)
{
    attach();
    CommandPtr cmd(std::move(command));
    if (cmd->traits.outOfTurn) {
        // Switching the card off goes out at once, past whatever is queued or
        // outstanding; it is completed by its own final line, in write order.
        writeOutOfTurn(cmd);
        return true;
    }
    bool refused = false;
    bool busy = false;
    std::size_t length = 0;
    {
        std::lock_guard lock(m_queueMutex);
        if (!requester.empty()) {
            for (const CommandPtr& queued : m_queue) {
                if (!queued->sent && queued->requester == requester && queued->text == cmd->text)
                    return false;  // the waiting one answers for both
            }
        }
        length = m_queue.size();
        if (length >= kMaxQueued) {
            refused = true;
            cmd->refused = true;
            m_refused.push_back(cmd);
        } else {
            cmd->requester = requester;
            m_queue.push_back(cmd);
            // The outstanding command's completion sends the next one (it resets
            // m_current under this lock, after this push, and then sends).
            busy = m_current != nullptr;
        }
    }
    if (refused) {
        // Failed at once, but never on the queueing thread: the handler runs on the
        // timer's thread like a time-out.
        Trace("AT engine: %zu commands wait; \"%s\" refused\n", length, cmd->text.c_str());
        std::lock_guard send(m_sendMutex);
        {
            std::lock_guard lock(m_queueMutex);
            cmd->deadline = m_timer->now();
        }
        armTimerLocked();
        return true;
    }
    if (!busy) sendStep();
    return true;
}

void AtChat::writeOutOfTurn(const CommandPtr& cmd)
{
    std::lock_guard send(m_sendMutex);
    {
        std::lock_guard lock(m_queueMutex);
        cmd->sent = true;
        cmd->writeSeq = ++m_writeSeq;
        cmd->deadline = m_timer->now() + std::chrono::milliseconds(cmd->timeoutMs);
        m_outOfTurn.push_back(cmd);
    }
    if (!m_device->isValid() && !m_device->hungUp()) {
        armTimerLocked();  // swallowed like every command on such a channel: ends by its time-out
        return;
    }
    // A port that hung up takes nothing more: the command fails as a failed write.
    const std::string out = cmd->text + "\r\n";
    const int n = m_device->hungUp() ? -1 : m_device->write(out.data(), static_cast<int>(out.size()));
    if (n != static_cast<int>(out.size())) {
        Trace("AT engine: writing \"%s\" failed\n", cmd->text.c_str());
        std::lock_guard lock(m_queueMutex);
        cmd->writeFailed = true;
        cmd->deadline = m_timer->now();
    } else {
        cmd->written = true;
    }
    armTimerLocked();
}

AtChat::CommandPtr AtChat::targetLocked() const
{
    CommandPtr target;
    auto consider = [&target](const CommandPtr& c) {
        if (!target || c->writeSeq < target->writeSeq) target = c;
    };
    if (m_current && !m_queue.empty() && m_queue.front() == m_current && m_current->sent) consider(m_current);
    if (!m_outOfTurn.empty()) consider(m_outOfTurn.front());
    if (!m_late.empty()) consider(m_late.front());
    return target;
}

bool AtChat::dueLocked(std::chrono::steady_clock::time_point& due) const
{
    bool any = false;
    auto consider = [&](const CommandPtr& c) {
        if (!any || c->deadline < due) due = c->deadline;
        any = true;
    };
    if (m_current && m_current->sent && !m_queue.empty() && m_queue.front() == m_current) consider(m_current);
    for (const CommandPtr& c : m_outOfTurn) consider(c);
    for (const CommandPtr& c : m_refused) consider(c);
    for (const CommandPtr& c : m_late) consider(c);
    return any;
}

void AtChat::armTimerLocked()
{
    std::chrono::steady_clock::time_point due{};
    bool any;
    {
        std::lock_guard lock(m_queueMutex);
        any = dueLocked(due);
    }
    startCountdownLocked(any, due);
}

void AtChat::startCountdownLocked(bool any, std::chrono::steady_clock::time_point due)
{
    if (m_closing) return;
    if (!any) {
        m_timer->stop();
        return;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - m_timer->now()).count();
    m_timer->start(left < 0 ? 0 : static_cast<int>(left));
}

bool AtChat::sendStep()
{
    std::lock_guard send(m_sendMutex);
    CommandPtr cmd;
    std::chrono::steady_clock::time_point due{};
    bool any = false;
    {
        std::lock_guard lock(m_queueMutex);
        // While the late answer of a timed-out command may still come, the next
        // command waits: written now, it would be completed by that answer.
        if (m_current || m_queue.empty() || !m_late.empty()) return false;
        cmd = m_queue.front();
        m_current = cmd;
        cmd->sent = true;
        cmd->writeSeq = ++m_writeSeq;
        cmd->deadline = m_timer->now() + std::chrono::milliseconds(cmd->timeoutMs);
        any = dueLocked(due);
    }
    startCountdownLocked(any, due);
    // Swallowed on a channel that is not valid (the null channel, a port that did
    // not open): the command ends by its time-out. A port that hung up (the card
    // was pulled out) answers nothing ever again: its commands fail at once, as
    // failed writes do, instead of each waiting out its time-out in turn.
    if (!m_device->isValid() && !m_device->hungUp()) return true;
    const std::string out = cmd->text + "\r\n";
    int n = m_device->hungUp() ? -1 : m_device->write(out.data(), static_cast<int>(out.size()));
    if (n == static_cast<int>(out.size())) {
        cmd->written = true;
        return true;
    }
    // Not (fully) sent: the command fails at once, on the timer's thread.
    Trace("AT engine: writing \"%s\" failed\n", cmd->text.c_str());
    {
        std::lock_guard lock(m_queueMutex);
        cmd->writeFailed = true;
        cmd->deadline = m_timer->now();
    }
    armTimerLocked();
    return true;
}

void AtChat::sendNext() { sendStep(); }

void AtChat::restartCountdown(unsigned long long writeSeqBefore)
{
    std::lock_guard send(m_sendMutex);
    std::chrono::steady_clock::time_point due{};
    bool any;
    {
        std::lock_guard lock(m_queueMutex);
        CommandPtr target = targetLocked();
        if (!target || target->writeFailed) return;
        // Written during this read step (the answer before it completed): its
        // countdown started at its write, after the lines that were consumed.
        if (target->writeSeq > writeSeqBefore && !target->late && !target->probe) return;
        const auto now = m_timer->now();
        if (target->late || target->probe)
            target->deadline = std::min(now + std::chrono::milliseconds(target->lateWaitMs), target->lateCap);
        else
            target->deadline = now + std::chrono::milliseconds(target->timeoutMs);
        any = dueLocked(due);
    }
    startCountdownLocked(any, due);
}

void AtChat::unlinkLocked(const CommandPtr& command)
{
    if (!m_queue.empty() && m_queue.front() == command) {
        m_queue.pop_front();
        return;
    }
    for (auto* list : {&m_outOfTurn, &m_refused, &m_late}) {
        for (auto it = list->begin(); it != list->end(); ++it) {
            if (*it == command) {
                list->erase(it);
                return;
            }
        }
    }
}

void AtChat::onTimer()
{
    std::vector<CommandPtr> expired;
    std::vector<CommandPtr> unanswered;  // late answers no longer waited for
    bool idle = false;
    bool probing = false;
    {
        std::lock_guard send(m_sendMutex);
        {
            std::lock_guard lock(m_queueMutex);
            const auto now = m_timer->now();
            for (auto it = m_late.begin(); it != m_late.end();) {
                if (now < (*it)->deadline) {
                    ++it;
                    continue;
                }
                unanswered.push_back(*it);
                it = m_late.erase(it);
            }
            // In write order: refused ones first (never written), then by write.
            while (!m_refused.empty()) {
                expired.push_back(m_refused.front());
                m_refused.pop_front();
            }
            std::vector<CommandPtr> written(m_outOfTurn.begin(), m_outOfTurn.end());
            if (m_current && m_current->sent && !m_queue.empty() && m_queue.front() == m_current)
                written.push_back(m_current);
            std::sort(written.begin(), written.end(),
                      [](const CommandPtr& a, const CommandPtr& b) { return a->writeSeq < b->writeSeq; });
            for (const CommandPtr& c : written) {
                if (now < c->deadline) continue;
                unlinkLocked(c);
                expired.push_back(c);
            }
            idle = expired.empty() && unanswered.empty() && !m_current && m_outOfTurn.empty() && m_late.empty();
            for (const CommandPtr& c : expired) {
                if (c->refused) {
                    c->result.setResultCode(AtResult::ResultError);
                    continue;
                }
                if (c->hasHeldAnswer) {
                    c->result.appendResponseLine(c->heldAnswer);
                    c->hasHeldAnswer = false;
                }
                c->result.setResultCode(c->writeFailed ? AtResult::ResultError : AtResult::ResultTimeout);
                awaitLateAnswerLocked(c, now);
            }
            // Late answers waited for in vain, or a probe unanswered: before the next
            // command, a probe gets the card back in step.
            std::vector<CommandPtr> owedEnded(unanswered);
            for (const CommandPtr& c : expired)
                if (c->probe) owedEnded.push_back(c);
            if (!owedEnded.empty()) probing = queueProbeLocked(owedEnded);
        }
        armTimerLocked();  // woke early, or more remain: wait for the next deadline
    }
    for (const CommandPtr& c : unanswered)
        Trace("AT engine: no late answer to \"%s\"; the queue goes on\n", c->text.c_str());
    for (const CommandPtr& c : expired) {
        if (!c->refused)
            Trace("AT engine: \"%s\" %s\n", c->text.c_str(), c->writeFailed ? "could not be written" : "timed out");
        complete(c);
    }
    if (!unanswered.empty() || probing) sendNext();
    if (!expired.empty() || idle) guarded("time-out slot", [this] { timedOut(); });
}

void AtChat::awaitLateAnswerLocked(const CommandPtr& c, std::chrono::steady_clock::time_point now)
{
    // The card got it and may still answer: keep its place in the write order so
    // that its late answer cannot complete a newer command. A probe is not waited
    // for: the next probe stands for it. A port that hung up brings no answer.
    const int wait = std::min(c->timeoutMs, lateAnswerWaitMs());
    if (!c->written || c->writeFailed || wait <= 0 || c->probe || m_device->hungUp()) return;
    c->late = true;
    c->lateWaitMs = wait;
    c->deadline = now + std::chrono::milliseconds(wait);
    c->lateCap = now + std::chrono::milliseconds(c->timeoutMs);
    auto at =
        std::find_if(m_late.begin(), m_late.end(), [&](const CommandPtr& l) { return l->writeSeq > c->writeSeq; });
    m_late.insert(at, c);
}

bool AtChat::queueProbeLocked(const std::vector<CommandPtr>& ended)
{
    // Another late answer is still awaited (its own end probes), or a command already
    // went out after the ones that ended: nothing to put in front of. A port that hung
    // up has no card behind it to get back in step.
    if (!m_late.empty() || m_device->hungUp()) return false;
    if (m_current && m_current->sent && std::find(ended.begin(), ended.end(), m_current) == ended.end()) return false;
    std::vector<std::string> owed;
    int attempt = 0;
    std::chrono::milliseconds longest{0};
    for (const CommandPtr& c : ended) {
        owed.push_back(c->text);
        if (c->probe) {
            attempt = std::max(attempt, c->probeAttempt + 1);
            owed.insert(owed.end(), c->owed.begin(), c->owed.end());
        }
        longest = std::max(longest, std::chrono::milliseconds(c->timeoutMs));
    }
    std::vector<std::string_view> names(owed.begin(), owed.end());
    const std::optional<AtResync::Probe> probe = AtResync::probeFor(attempt, names);
    if (!probe) {
        Trace("AT engine: the card answers no probe; the queue goes on\n");
        return false;
    }
    // As long as a late answer is waited for: never longer than the commands' own time-outs.
    const int wait = static_cast<int>(std::min<long long>(lateAnswerWaitMs(), longest.count()));
    CommandPtr cmd(makeCommand(probe->command, ReplyHandler(), nullptr, wait));
    cmd->probe = true;
    cmd->probeOf = *probe;
    cmd->owed = std::move(owed);
    cmd->probeAttempt = attempt;
    // Lines of the older answers restart its countdown, up to the longest time-out of
    // the commands it stands for.
    cmd->lateWaitMs = wait;
    cmd->lateCap = m_timer->now() + std::chrono::milliseconds(wait) + longest;
    m_queue.push_front(cmd);
    return true;
}

void AtChat::complete(const CommandPtr& command)
{
    // The countdown of a completed command is left running through its handler: the
    // send step after it starts the next one (or it is stopped below); a time-out
    // meanwhile finds nothing due and only waits for the next deadline.
    const bool ok = command->result.succeeded() && !command->aborted.load();
    if (command->handler) guarded("reply handler", [&] { command->handler(ok, command->result); });
    // The record is done with: its handler and user data go now, also when the record
    // itself stays on to wait for a late answer (what they hold must not outlive the
    // completion, nor depend on when the engine goes).
    ReplyHandler spent;
    spent.swap(command->handler);
    command->result.setUserData(nullptr);
    spent = nullptr;
    {
        std::lock_guard lock(m_queueMutex);
        if (m_current == command) m_current.reset();
    }
    if (!sendStep()) {
        std::lock_guard send(m_sendMutex);
        armTimerLocked();
    }
}

bool AtChat::routeToTarget(const std::string& line, int lineType, const CommandPtr& expected, bool overlong)
{
    if (!expected) return false;
    return routeLine(line, lineType, expected, false, overlong);
}

bool AtChat::routeToCurrentTarget(const std::string& line, int lineType, bool overlong)
{
    return routeLine(line, lineType, nullptr, true, overlong);
}

bool AtChat::routeLine(const std::string& line, int lineType, const CommandPtr& wanted, bool anyTarget, bool overlong)
{
    std::string report;  // a held line that turned out not to be the answer
    bool lateAnswerEnded = false;
    bool tooLong = false;
    CommandPtr expected;
    {
        std::lock_guard lock(m_queueMutex);
        expected = targetLocked();
        if (!expected || (!anyTarget && expected != wanted)) return false;
        if (expected->probe) {
            const bool finalResult = lineType != LineOrdinary;
            AtResync::Step step = AtResync::step(line, finalResult, expected->probeOf, expected->probeInfoSeen);
            // A line past the line bound is no answer of the probe's.
            if (overlong && step == AtResync::Step::Info) step = AtResync::Step::Drop;
            if (step == AtResync::Step::Info) expected->probeInfoSeen = true;
            if (step == AtResync::Step::Drop)
                Trace("AT engine: \"%s\" is part of an older answer: dropped\n", line.c_str());
            if (step != AtResync::Step::Done) return true;
            unlinkLocked(expected);
        } else if (expected->late) {
            // The late answer of a timed-out command (it may have timed out since the
            // line was classified): dropped, and its final line ends the wait.
            if (lineType == LineOrdinary) {
                Trace("AT engine: late line to \"%s\" dropped: %s\n", expected->text.c_str(), line.c_str());
                return true;  // the wait goes on, restarted by this line
            }
            unlinkLocked(expected);
            lateAnswerEnded = true;
        } else if (lineType == LineOrdinary || overlong) {
            if (!overlong && expected->answerLines < kMaxAnswerLines &&
                expected->answerOctets + line.size() + 1 <= kMaxAnswerOctets) {
                ++expected->answerLines;
                expected->answerOctets += line.size() + 1;
                expected->result.appendResponseLine(line);
                return true;
            }
            // No real answer is this long, nor any line of one: the command fails
            // now. A failed command hands out none of its answer (the lines kept so
            // far are the card's, not an answer); a held report line is a report, as
            // when a command fails by its final line. Past a reply line the card
            // still owes the final line: what it sends up to there is dropped as a
            // late answer would be. A final line past the bound is that final line.
            tooLong = true;
            unlinkLocked(expected);
            if (expected->hasHeldAnswer) {
                report = expected->heldAnswer;
                noteAnswerLocked(expected, false);
                expected->hasHeldAnswer = false;
            }
            expected->result.setResponseText(std::string());
            expected->result.setResultCode(AtResult::ResultAnswerTooLong);
            if (lineType == LineOrdinary) awaitLateAnswerLocked(expected, m_timer->now());
        } else {
            switch (lineType) {
            case LineFinalOk:
                expected->result.appendResponseLine(line);
                expected->result.setResultText("OK");
                break;
            default:  // a final line
                expected->result.setResultText(line);
                break;
            }
            if (expected->hasHeldAnswer) {
                const bool answered = expected->result.succeeded();
                if (answered)
                    expected->result.appendResponseLine(expected->heldAnswer);
                else
                    report = expected->heldAnswer;
                noteAnswerLocked(expected, answered);
                expected->hasHeldAnswer = false;
            }
            unlinkLocked(expected);
        }
    }
    if (tooLong) {
        if (overlong)
            Trace("AT engine: \"%s\" failed: a line of its answer passed %zu characters\n", expected->text.c_str(),
                  AtSyntax::kMaxLineLength);
        else
            Trace("AT engine: \"%s\" failed: its answer passed %zu lines or %zu octets without a final result\n",
                  expected->text.c_str(), kMaxAnswerLines, kMaxAnswerOctets);
        if (!report.empty()) dispatchReport(report);
        complete(expected);
        return true;
    }
    if (lateAnswerEnded) {
        endLateWait(line, expected);
        return true;
    }
    if (expected->probe) {
        Trace("AT engine: \"%s\" answered: in step with the card again\n", expected->text.c_str());
        complete(expected);
        return true;
    }
    if (!report.empty()) dispatchReport(report);
    complete(expected);
    return true;
}

void AtChat::endLateWait(const std::string& line, const CommandPtr& expected)
{
    Trace("AT engine: late answer \"%s\" to \"%s\" (timed out) dropped\n", line.c_str(), expected->text.c_str());
    {
        std::lock_guard send(m_sendMutex);
        armTimerLocked();
    }
    sendNext();
}

void AtChat::dispatchReport(const std::string& line)
{
    AtPrefixTable::Match match = m_prefixes.match(line);
    if (match.handlers.empty()) {
        Trace("AT engine: report \"%s\" has no receiver yet: dropped\n", line.c_str());
        return;
    }
    for (const auto& handler : match.handlers) guarded("notification handler", [&] { handler(line); });
}

bool AtChat::routeReport(const std::string& line, const AtPrefixTable::Match& match)
{
    using Route = AtReportRouter::Route;
    Route route;
    CommandPtr target;
    std::string formerlyHeld;
    std::string state;  // what the line tells as a report of its flagged prefix
    bool stash = false;
    for (;;) {
        {
            std::lock_guard lock(m_queueMutex);
            target = targetLocked();
            const AtReportRouter::Query query = queryLocked(target);
            route = AtReportRouter::route(line, match, target ? &query : nullptr);
            StateReport* known = nullptr;
            if (match.flag && route != Route::Drop) {
                known = &stateRecordLocked(match.prefix);
                state = AtReportRouter::stateOf(line, match.prefix);
            }
            if (known && route == Route::Report) {
                // A state report that repeats the one before it tells nothing new.
                if (state == known->last) return false;
                // A newer state in the same read takes the place of the one still
                // waiting: a card that flaps hands the receivers its latest state once
                // per read, not every state it passed through. A run that leaves the
                // receivers' state and ends back there still hands them a change: the
                // last state that differed, then the one it ended with.
                if (m_pendingState.held && m_pendingState.match.prefix == match.prefix) {
                    known->last = state;
                    m_pendingState.line = line;
                    m_pendingState.state = state;
                    if (state != known->delivered) {
                        m_pendingState.excursion = line;
                        m_pendingState.excursionState = state;
                    }
                    return false;
                }
            }
            // What waits goes out before anything later in the read changes a thing:
            // before a report of another prefix, and before a line taken as an answer.
            if (!m_pendingState.held) {
                if (known && route == Route::Report) {
                    known->last = state;
                    stash = state != known->delivered;
                    // A report equal to what the receivers have (their record was
                    // left as it was) changes nothing for them.
                    if (!stash) return false;
                }
                // A line taken as the answer of its item's query leaves the records as
                // they are: the receivers learn its state only when the query succeeds
                // and its caller hands the answer on (see noteAnswerLocked).
                if (route == Route::Hold) {
                    target->heldAnswer = line;
                    target->heldPrefix = match.prefix;
                    target->hasHeldAnswer = true;
                } else if (route == Route::HoldInstead) {
                    formerlyHeld.swap(target->heldAnswer);
                    target->heldAnswer = line;
                    target->heldPrefix = match.prefix;
                    // The line held before reaches the receivers as the report it was.
                    if (known) noteDeliveredLocked(*known, AtReportRouter::stateOf(formerlyHeld, match.prefix));
                }
                break;
            }
        }
        flushPendingState();
    }
    if (stash) {
        m_pendingState.held = true;
        m_pendingState.line = line;
        m_pendingState.state = state;
        m_pendingState.excursion = line;
        m_pendingState.excursionState = state;
        m_pendingState.match = match;
        return false;
    }
    auto report = [&](const std::string& text) {
        for (const auto& handler : match.handlers) guarded("notification handler", [&] { handler(text); });
    };
    switch (route) {
    case Route::Hold: return true;
    case Route::HoldInstead: report(formerlyHeld); return true;
    case Route::Reply:
        if (routeToTarget(line, LineOrdinary, target)) return true;
        // The command ended meanwhile: the line is a report after all.
        if (!match.handlers.empty()) {
            report(line);
            return false;
        }
        break;
    case Route::Report: report(line); return false;
    case Route::Drop: break;
    }
    Trace("AT engine: report \"%s\" has no receiver yet: dropped\n", line.c_str());
    return false;
}

AtChat::StateReport& AtChat::stateRecordLocked(const std::string& prefix)
{
    auto it = std::find_if(m_lastStateReport.begin(), m_lastStateReport.end(),
                           [&](const StateReport& r) { return r.prefix == prefix; });
    if (it == m_lastStateReport.end()) it = m_lastStateReport.insert(it, {prefix, {}, {}});
    return *it;
}

void AtChat::noteDeliveredLocked(StateReport& record, std::string state)
{
    record.last = state;
    record.delivered = std::move(state);
}

void AtChat::noteAnswerLocked(const CommandPtr& command, bool answered)
{
    StateReport& record = stateRecordLocked(command->heldPrefix);
    if (!answered) {
        // Its held line goes to the receivers as a report.
        noteDeliveredLocked(record, AtReportRouter::stateOf(command->heldAnswer, command->heldPrefix));
    } else if (command->traits.readsState) {
        // The query read the state and its caller hands the answer on to every
        // receiver of the line: that state is what they have now, so the next
        // report of the same state is a repeat, and a run that leaves it and comes
        // back within one read is a change.
        noteDeliveredLocked(record, AtReportRouter::stateOf(command->heldAnswer, command->heldPrefix,
                                                            command->traits.answerFields - 1));
    }
}

void AtChat::flushPendingState()
{
    if (!m_pendingState.held) return;
    m_pendingState.held = false;
    // Hands on the state the run ended with when it differs from what the receivers
    // have; when it ended back there, the last state of the run that differed first.
    std::vector<std::string> out;
    {
        std::lock_guard lock(m_queueMutex);
        for (StateReport& r : m_lastStateReport) {
            if (r.prefix != m_pendingState.match.prefix) continue;
            if (m_pendingState.state == r.delivered && m_pendingState.excursionState != r.delivered)
                out.push_back(m_pendingState.excursion);
            if (m_pendingState.state != r.delivered || !out.empty()) out.push_back(m_pendingState.line);
            r.delivered = m_pendingState.state;
            break;
        }
    }
    for (const std::string& text : out)
        for (const auto& handler : m_pendingState.match.handlers)
            guarded("notification handler", [&] { handler(text); });
}

AtReportRouter::Query AtChat::queryLocked(const CommandPtr& target) const
{
    AtReportRouter::Query query;
    if (target) {
        query.item = target->traits.queriedItem;
        query.answerFields = target->traits.answerFields;
        query.late = target->late;
        query.held = target->hasHeldAnswer ? &target->heldAnswer : nullptr;
    }
    return query;
}

bool AtChat::processLine(const std::string& line)
{
    if (line.empty()) return false;
    AtPrefixTable::Match match = m_prefixes.match(line);
    const int type = match.found ? match.lineType : LineOrdinary;
    if (type != LineNotification) flushPendingState();

    switch (type) {
    case LineNotification: return routeReport(line, match);
    case LineOrdinary:
    case LineOk:
    case LineError:
    case LineFinalOk: return routeToCurrentTarget(line, type);
    case LineCallProgress: {
        CommandPtr target;
        {
            std::lock_guard lock(m_queueMutex);
            target = targetLocked();
        }
        if (target && target->traits.dial) return routeToTarget(line, LineError, target);
        guarded("call-progress slot", [&] { callProgress(line); });
        return false;
    }
    case LinePduHeader:
        // Paired with its PDU by the syntax step; a cut one is dropped.
        Trace("AT engine: report header \"%s\" without its PDU dropped\n", line.c_str());
        return false;
    case LineEcho:
    default: return false;
    }
}

bool AtChat::processLongLine(const std::string& line)
{
    // Whatever the line's prefix, it is no report and no answer: a report line
    // past the bound is dropped whole, and the command it would belong to fails.
    flushPendingState();
    AtPrefixTable::Match match = m_prefixes.match(line);
    const int type = match.found ? match.lineType : LineOrdinary;
    bool taken = false;
    switch (type) {
    case LineOrdinary:
    case LineOk:
    case LineError:
    case LineFinalOk: taken = routeToCurrentTarget(line, type, true); break;
    case LineCallProgress:
    case LineNotification: {
        CommandPtr target;
        bool answer = false;
        {
            std::lock_guard lock(m_queueMutex);
            target = targetLocked();
            if (type == LineCallProgress) {
                answer = target && target->traits.dial;
            } else {
                const AtReportRouter::Query query = queryLocked(target);
                const AtReportRouter::Route route = AtReportRouter::route(line, match, target ? &query : nullptr);
                answer = route != AtReportRouter::Route::Report && route != AtReportRouter::Route::Drop;
            }
        }
        if (answer) taken = routeToTarget(line, type == LineCallProgress ? LineError : LineOrdinary, target, true);
        break;
    }
    default: break;
    }
    if (!taken) Trace("AT engine: line longer than %zu characters dropped\n", AtSyntax::kMaxLineLength);
    return taken;
}

void AtChat::logReceived(const std::string& line)
{
    if (line.empty()) return;
    m_device->logTraffic(line.data(), line.size(), IODevice::Received);
    if (kovra::trace::enabled()) TraceOutput(line + "\n");
}

void AtChat::handleLine(std::string& line, bool& consumed)
{
    logReceived(line);
    if (processLine(line)) consumed = true;
}

void AtChat::handlePduReport(const std::string& header, const std::string& pdu)
{
    flushPendingState();
    logReceived(header);
    logReceived(pdu);
    guarded("PDU notification", [&] { pduNotification(header, pdu); });
}

bool AtChat::handlePrompt(std::string& line, bool& consumed)
{
    std::string pdu;
    {
        std::lock_guard lock(m_queueMutex);
        CommandPtr target = targetLocked();
        if (target && target->probe && !target->probeInfoSeen) {
            // A prompt the probe met belongs to an older PDU command: cancelled.
            pdu = std::string(1, kEsc);
            Trace("AT engine: prompt of an older command cancelled\n");
        } else {
            if (!target || target->pdu.empty() || target->pduWritten)
                return false;  // "> " inside an ordinary line is just text
            target->pduWritten = true;
            // A prompt that comes after its command timed out is cancelled (ESC): the
            // caller has been told the command failed, so the PDU must not go out.
            pdu = target->late ? std::string(1, kEsc) : target->pdu;
            if (target->late) Trace("AT engine: late prompt to \"%s\" cancelled\n", target->text.c_str());
        }
    }
    handleLine(line, consumed);
    std::lock_guard send(m_sendMutex);
    if (!m_device->isValid()) return true;
    int n = m_device->write(pdu.data(), static_cast<int>(pdu.size()));
    if (n != static_cast<int>(pdu.size())) Trace("AT engine: writing the PDU failed\n");
    return true;
}

void AtChat::readStep()
{
    // One read step at a time: a call that finds one running leaves the work to it.
    m_readAgain.store(true);
    while (m_readAgain.load()) {
        bool expected = false;
        if (!m_inRead.compare_exchange_strong(expected, true)) return;
        while (m_readAgain.exchange(false)) readAvailable();
        m_inRead.store(false);
    }
}

void AtChat::readAvailable()
{
    const unsigned long long writeSeqBefore = m_writeSeq.load(std::memory_order_relaxed);
    bool consumed = false;
    char chunk[kReadChunk];
    for (;;) {
        int n = m_device->read(chunk, static_cast<int>(sizeof(chunk)));
        if (n <= 0) break;
        m_syntax.feed(chunk, static_cast<std::size_t>(n), [&](AtSyntax::Event event, std::string& text) {
            switch (event) {
            case AtSyntax::Event::Prompt: return handlePrompt(text, consumed);
            case AtSyntax::Event::PduReport: handlePduReport(m_syntax.pairHeader(), text); return true;
            case AtSyntax::Event::LostHeader:
                flushPendingState();
                logReceived(text);
                Trace("AT engine: report header \"%s\" without its PDU line dropped\n", text.c_str());
                return true;
            case AtSyntax::Event::LongLine:
                logReceived(text);
                if (processLongLine(text)) consumed = true;
                return true;
            case AtSyntax::Event::Line: break;
            }
            handleLine(text, consumed);
            return true;
        });
        // A short read took all there was: asking again would only cost a read that
        // finds nothing. Bytes that come later signal ready-read again.
        if (n < static_cast<int>(sizeof(chunk))) break;
    }
    flushPendingState();
    if (consumed) restartCountdown(writeSeqBefore);
    // The channel tells its hang-up as a last ready-read.
    if (m_device->hungUp()) failOwedAnswers();
}

void AtChat::failOwedAnswers()
{
    std::lock_guard send(m_sendMutex);
    bool any = false;
    {
        std::lock_guard lock(m_queueMutex);
        const auto now = m_timer->now();
        auto fail = [&](const CommandPtr& c) {
            if (c->writeFailed) return;
            c->writeFailed = true;
            c->deadline = now;
            any = true;
        };
        if (m_current && m_current->sent && !m_queue.empty() && m_queue.front() == m_current) fail(m_current);
        for (const CommandPtr& c : m_outOfTurn) fail(c);
        for (const CommandPtr& c : m_late) {
            c->deadline = now;
            any = true;
        }
    }
    if (!any) return;
    Trace("AT engine: the port hung up; what it owed fails\n");
    armTimerLocked();
}

void AtChat::registerNotification(const std::string& prefix, NotificationHandler handler, bool flag)
{
    registerKeyed(prefix, std::move(handler), std::string(), flag);
}

void AtChat::registerKeyed(const std::string& prefix, NotificationHandler handler, const std::string& key, bool flag)
{
    m_prefixes.addReport(prefix, flag, {std::move(handler), key});
}

void AtChat::registerCpinAsFinal() { m_prefixes.add("+CPIN:", LineFinalOk, false); }

boost::signals2::connection AtChat::connectPduNotification(const PduSlot& slot)
{
    return pduNotification.connect(slot);
}

boost::signals2::connection AtChat::connectCallProgress(const CallProgressSlot& slot)
{
    return callProgress.connect(slot);
}

void AtChat::cancelDial()
{
    CommandPtr head;
    {
        std::lock_guard lock(m_queueMutex);
        if (!m_queue.empty() && m_queue.front()->traits.dialD) head = m_queue.front();
    }
    if (!head) return;
    {
        std::lock_guard send(m_sendMutex);
        m_device->cancelDial();
    }
    std::lock_guard lock(m_queueMutex);
    head->aborted = true;
}

void AtChat::setMarkerChars(char t, char f, char n, char q)
{
    std::lock_guard lock(m_miscMutex);
    m_markers[0] = t;
    m_markers[1] = f;
    m_markers[2] = n;
    m_markers[3] = q;
}

std::string AtChat::markerChars() const
{
    std::lock_guard lock(m_miscMutex);
    return std::string(m_markers, 4);
}

std::size_t AtChat::queueLength() const
{
    std::lock_guard lock(m_queueMutex);
    return m_queue.size();
}

std::size_t AtChat::inFlight() const
{
    std::lock_guard lock(m_queueMutex);
    const bool current = m_current && m_current->sent && !m_queue.empty() && m_queue.front() == m_current;
    return m_outOfTurn.size() + (current ? 1u : 0u);
}

std::size_t AtChat::lateAnswersAwaited() const
{
    std::lock_guard lock(m_queueMutex);
    return m_late.size();
}

std::string AtChat::currentCommand() const
{
    std::lock_guard lock(m_queueMutex);
    return m_current ? m_current->text : std::string();
}
