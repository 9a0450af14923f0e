#include "AtChat.h"

#include "CXTimerAtChatTimer.h"
#include "SerialIODevice.h"
#include "Trace.h"

#include <exception>

struct AtChat::Command {
    std::string text;
    std::string pdu; // PDU followed by Ctrl-Z; empty for a plain command
    AtResult result;
    bool sent = false;
    bool aborted = false;
    bool pduWritten = false;
    bool writeFailed = false;
    int timeoutMs = kDefaultTimeoutMs;
    ReplyHandler handler;
    std::chrono::steady_clock::time_point deadline;
};

namespace {

constexpr std::size_t kReadChunk = 256;
// Longer lines are cut (with a trace); nothing the card sends comes near it.
constexpr std::size_t kMaxLineLength = 64 * 1024;
constexpr char kCtrlZ = 0x1A;

char upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (upper(text[i]) != upper(prefix[i]))
            return false;
    return true;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// A line with a flagged notification prefix answers the outstanding command when that
// command asks for exactly that item: "AT" + the prefix without ":", alone or followed
// by "?" or "=?" ("AT+CSQ", "AT+CREG?").
bool answersCommand(std::string_view prefix, std::string_view command)
{
    std::string_view name = prefix;
    while (!name.empty() && (name.back() == ':' || name.back() == ' '))
        name.remove_suffix(1);
    if (name.empty() || !startsWithNoCase(command, "AT") || !startsWithNoCase(command.substr(2), name))
        return false;
    std::string_view rest = command.substr(2 + name.size());
    return rest.empty() || rest == "?" || rest == "=?";
}

// The first line of a two-line report ends with its PDU length ("+CMT: ,23",
// "+CMT: \"alpha\",156", "+CDS: 25"); such a line always waits for its PDU line. Any
// other line longer than 9 characters carries its PDU itself.
bool isTwoLineHeader(std::string_view line)
{
    std::size_t colon = line.find(':');
    std::string_view rest = colon == std::string_view::npos ? line : line.substr(colon + 1);
    while (!rest.empty() && rest.back() == ' ')
        rest.remove_suffix(1);
    std::size_t digits = 0;
    while (digits < rest.size() && isDigit(rest[rest.size() - 1 - digits]))
        ++digits;
    if (digits == 0)
        return false;
    std::string_view before = rest.substr(0, rest.size() - digits);
    while (!before.empty() && before.back() == ' ')
        before.remove_suffix(1);
    return before.empty() || before.back() == ',';
}

template <class F>
void guarded(const char *what, F &&f)
{
    try {
        f();
    } catch (const std::exception &e) {
        Trace("AT engine: %s threw: %s\n", what, e.what());
    } catch (...) {
        Trace("AT engine: %s threw\n", what);
    }
}

} // namespace

AtChat::AtChat(SerialIODevice *device)
    : AtChat(device, [](std::function<void()> onExpiry) { return makeCXTimerAtChatTimer(std::move(onExpiry)); })
{
}

AtChat::AtChat(SerialIODevice *device, const AtChatTimerFactory &timerFactory)
    : m_device(device)
{
    static const struct {
        const char *prefix;
        LineType type;
    } kBuiltIn[] = {
        {"OK", LineOk},
        {"+CME ERROR:", LineError},
        {"+CMS ERROR:", LineError},
        {"+EXT ERROR:", LineError},
        {"+CMT:", LinePduHeader},
        {"+CDS:", LinePduHeader},
        {"+CBM:", LinePduHeader},
        {"ERROR", LineError},
        {"CONNECT", LineCallProgress},
        {"NO CARRIER", LineCallProgress},
        {"NO ANSWER", LineCallProgress},
        {"BUSY", LineCallProgress},
        {"NO DIALTONE", LineCallProgress},
        {"AT", LineEcho},
        {"+CME ERROR: 515", LineError},
    };
    for (const auto &b : kBuiltIn)
        m_prefixes.add(b.prefix, b.type, false);
    m_timer = timerFactory([this] { onTimer(); });
    attach();
}

AtChat::~AtChat()
{
    m_readConnection.disconnect();
    m_timer.reset(); // waits for a time-out that is being handled
    std::lock_guard lock(m_queueMutex);
    m_queue.clear(); // handlers are not called
    m_current.reset();
}

void AtChat::attach()
{
    bool readNow = false;
    {
        std::lock_guard lock(m_miscMutex);
        if (m_attached)
            return;
        if (!m_device->isOpen())
            m_device->open(IODevice::ReadWrite);
        m_readConnection = m_device->readyRead.connect([this] { readStep(); });
        m_attached = true;
        readNow = m_device->pendingBytes() > 0;
    }
    if (readNow)
        readStep();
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

void AtChat::queueSimpleCommand(const std::string &command)
{
    queueCommand(command, ReplyHandler(), nullptr, kDefaultTimeoutMs);
}

void AtChat::queueCommand(const std::string &command, ReplyHandler handler, AtResult::UserData *data,
                          int timeoutMs)
{
    auto cmd = std::make_unique<Command>();
    cmd->text = command;
    cmd->handler = std::move(handler);
    cmd->result.setUserData(data);
    cmd->timeoutMs = timeoutMs < 0 ? 0 : timeoutMs;
    enqueue(std::move(cmd));
}

void AtChat::queuePduCommand(const std::string &command, const std::string &pdu, ReplyHandler handler,
                             AtResult::UserData *data, int timeoutMs)
{
    auto cmd = std::make_unique<Command>();
    cmd->text = command;
    cmd->pdu = pdu + kCtrlZ;
    cmd->handler = std::move(handler);
    cmd->result.setUserData(data);
    cmd->timeoutMs = timeoutMs < 0 ? 0 : timeoutMs;
    enqueue(std::move(cmd));
}

void AtChat::enqueue(std::unique_ptr<Command> command)
{
    attach();
    if (command->text == "AT+CFUN=0,0") {
        // Switching the card off goes out at once, past whatever is queued or
        // outstanding, and is never completed.
        std::lock_guard send(m_sendMutex);
        writeCommandText(command->text);
        return;
    }
    {
        std::lock_guard lock(m_queueMutex);
        m_queue.push_back(CommandPtr(std::move(command)));
    }
    sendStep();
}

void AtChat::writeCommandText(const std::string &text)
{
    if (!m_device->isValid())
        return;
    const std::string out = text + "\r\n";
    int n = m_device->write(out.data(), static_cast<int>(out.size()));
    if (n != static_cast<int>(out.size()))
        Trace("AT engine: writing \"%s\" failed\n", text.c_str());
}

void AtChat::sendStep()
{
    std::lock_guard send(m_sendMutex);
    CommandPtr cmd;
    {
        std::lock_guard lock(m_queueMutex);
        if (m_current || m_queue.empty())
            return;
        cmd = m_queue.front();
        m_current = cmd;
        cmd->sent = true;
        cmd->deadline = m_timer->now() + std::chrono::milliseconds(cmd->timeoutMs);
    }
    m_timer->start(cmd->timeoutMs);
    if (!m_device->isValid())
        return; // swallowed: the command ends by its time-out
    const std::string out = cmd->text + "\r\n";
    int n = m_device->write(out.data(), static_cast<int>(out.size()));
    if (n == static_cast<int>(out.size()))
        return;
    // Not (fully) sent: the command fails at once, on the timer's thread.
    Trace("AT engine: writing \"%s\" failed\n", cmd->text.c_str());
    {
        std::lock_guard lock(m_queueMutex);
        cmd->writeFailed = true;
        cmd->deadline = m_timer->now();
    }
    m_timer->start(0);
}

void AtChat::sendNext()
{
    sendStep();
}

void AtChat::restartCountdown()
{
    std::lock_guard send(m_sendMutex);
    int ms = -1;
    {
        std::lock_guard lock(m_queueMutex);
        if (m_current && !m_queue.empty() && m_queue.front() == m_current && m_current->sent &&
            !m_current->writeFailed) {
            ms = m_current->timeoutMs;
            m_current->deadline = m_timer->now() + std::chrono::milliseconds(ms);
        }
    }
    if (ms >= 0)
        m_timer->start(ms);
}

void AtChat::onTimer()
{
    CommandPtr expired;
    bool idle = false;
    {
        std::lock_guard send(m_sendMutex);
        long long remaining = -1;
        {
            std::lock_guard lock(m_queueMutex);
            if (!m_current || m_queue.empty() || m_queue.front() != m_current || !m_current->sent) {
                idle = !m_current;
            } else {
                auto now = m_timer->now();
                if (now >= m_current->deadline) {
                    expired = m_current;
                    m_queue.pop_front();
                    expired->result.setResultCode(expired->writeFailed ? AtResult::ResultError
                                                                        : AtResult::ResultTimeout);
                } else {
                    remaining = std::chrono::ceil<std::chrono::milliseconds>(m_current->deadline - now).count();
                }
            }
        }
        if (remaining >= 0)
            m_timer->start(static_cast<int>(remaining)); // woke early: wait for the rest
    }
    if (expired) {
        Trace("AT engine: \"%s\" %s\n", expired->text.c_str(),
              expired->writeFailed ? "could not be written" : "timed out");
        complete(expired);
    }
    if (expired || idle)
        guarded("time-out slot", [this] { timedOut(); });
}

void AtChat::complete(const CommandPtr &command)
{
    m_timer->stop();
    bool aborted;
    {
        std::lock_guard lock(m_queueMutex);
        aborted = command->aborted;
    }
    const bool ok = command->result.succeeded() && !aborted;
    if (command->handler)
        guarded("reply handler", [&] { command->handler(ok, command->result); });
    {
        std::lock_guard lock(m_queueMutex);
        if (m_current == command)
            m_current.reset();
    }
    sendNext();
}

bool AtChat::routeToHead(const std::string &line, int lineType, const CommandPtr &expected)
{
    if (!expected)
        return false;
    CommandPtr done;
    {
        std::lock_guard lock(m_queueMutex);
        if (m_queue.empty() || m_queue.front() != expected || m_current != expected || !expected->sent)
            return false;
        switch (lineType) {
        case LineOrdinary:
            expected->result.appendResponseLine(line);
            return true;
        case LineFinalOk:
            expected->result.appendResponseLine(line);
            expected->result.setResultText("OK");
            break;
        default: // a final line
            expected->result.setResultText(line);
            break;
        }
        m_queue.pop_front();
        done = expected;
    }
    complete(done);
    return true;
}

bool AtChat::processLine(const std::string &line)
{
    if (line.empty())
        return false;
    CommandPtr head;
    std::string headText;
    {
        std::lock_guard lock(m_queueMutex);
        if (m_current && !m_queue.empty() && m_queue.front() == m_current && m_current->sent) {
            head = m_current;
            headText = head->text;
        }
    }
    AtPrefixTable::Match match = m_prefixes.match(line);
    const int type = match.found ? match.lineType : LineOrdinary;

    switch (type) {
    case LineNotification:
        if (match.flag && head && answersCommand(match.prefix, headText))
            return routeToHead(line, LineOrdinary, head); // the answer to its own query
        for (const auto &handler : match.handlers)
            guarded("notification handler", [&] { handler(line); });
        return false;
    case LineOrdinary:
        if (!m_heldHeader.empty()) {
            std::string header;
            header.swap(m_heldHeader);
            guarded("PDU notification", [&] { pduNotification(header, line); });
            return false;
        }
        return routeToHead(line, LineOrdinary, head);
    case LineOk:
    case LineError:
    case LineFinalOk:
        m_heldHeader.clear(); // a final line is never the PDU of a held header
        return routeToHead(line, type, head);
    case LineCallProgress:
        m_heldHeader.clear();
        if (head && (headText.rfind("ATD", 0) == 0 || headText.rfind("ATA", 0) == 0))
            return routeToHead(line, LineError, head);
        guarded("call-progress slot", [&] { callProgress(line); });
        return false;
    case LinePduHeader:
        if (line.size() > 9 && !isTwoLineHeader(line)) {
            m_heldHeader.clear();
            const std::string header = line.substr(0, 8);
            const std::string pdu = line.substr(8);
            guarded("PDU notification", [&] { pduNotification(header, pdu); });
        } else {
            m_heldHeader = line; // replaces a header whose PDU never came
        }
        return false;
    case LineEcho:
    default:
        return false;
    }
}

void AtChat::handleLine(std::string &line, bool &consumed)
{
    if (!line.empty()) {
        m_device->logTraffic(line.data(), line.size(), IODevice::Received);
        TraceOutput(line + "\n");
    }
    if (processLine(line))
        consumed = true;
    line.clear();
}

void AtChat::handlePrompt(std::string &line, bool &consumed)
{
    std::string pdu;
    {
        std::lock_guard lock(m_queueMutex);
        if (!m_current || m_queue.empty() || m_queue.front() != m_current || !m_current->sent ||
            m_current->pdu.empty() || m_current->pduWritten)
            return; // "> " inside an ordinary line is just text
        m_current->pduWritten = true;
        pdu = m_current->pdu;
    }
    handleLine(line, consumed);
    std::lock_guard send(m_sendMutex);
    if (!m_device->isValid())
        return;
    int n = m_device->write(pdu.data(), static_cast<int>(pdu.size()));
    if (n != static_cast<int>(pdu.size()))
        Trace("AT engine: writing the PDU failed\n");
}

void AtChat::readStep()
{
    // One read step at a time: a call that finds one running leaves the work to it.
    m_readAgain.store(true);
    while (m_readAgain.load()) {
        bool expected = false;
        if (!m_inRead.compare_exchange_strong(expected, true))
            return;
        while (m_readAgain.exchange(false))
            readAvailable();
        m_inRead.store(false);
    }
}

void AtChat::readAvailable()
{
    bool consumed = false;
    char chunk[kReadChunk];
    for (;;) {
        int n = m_device->read(chunk, static_cast<int>(sizeof(chunk)));
        if (n <= 0)
            break;
        for (int i = 0; i < n; ++i) {
            const char c = chunk[i];
            if (c == '\0' || c == '\r')
                continue;
            if (c == '\n') {
                m_lineCut = false;
                handleLine(m_partial, consumed);
                continue;
            }
            if (m_partial.size() >= kMaxLineLength) {
                if (!m_lineCut)
                    Trace("AT engine: line longer than %zu characters cut\n", kMaxLineLength);
                m_lineCut = true;
                continue;
            }
            m_partial += c;
            if (c == ' ' && m_partial.size() >= 2 && m_partial[m_partial.size() - 2] == '>')
                handlePrompt(m_partial, consumed);
        }
    }
    if (consumed)
        restartCountdown();
}

void AtChat::registerNotification(const std::string &prefix, NotificationHandler handler, bool flag)
{
    registerKeyed(prefix, std::move(handler), std::string(), flag);
}

void AtChat::registerKeyed(const std::string &prefix, NotificationHandler handler, const std::string &key,
                           bool flag)
{
    m_prefixes.add(prefix, LineNotification, flag, {std::move(handler), key});
}

void AtChat::registerCpinAsFinal()
{
    m_prefixes.add("+CPIN:", LineFinalOk, false);
}

boost::signals2::connection AtChat::connectPduNotification(const PduSlot &slot)
{
    return pduNotification.connect(slot);
}

boost::signals2::connection AtChat::connectCallProgress(const CallProgressSlot &slot)
{
    return callProgress.connect(slot);
}

void AtChat::cancelDial()
{
    CommandPtr head;
    {
        std::lock_guard lock(m_queueMutex);
        if (!m_queue.empty() && m_queue.front()->text.rfind("ATD", 0) == 0)
            head = m_queue.front();
    }
    if (!head)
        return;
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

std::string AtChat::currentCommand() const
{
    std::lock_guard lock(m_queueMutex);
    return m_current ? m_current->text : std::string();
}
