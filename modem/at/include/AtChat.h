#pragma once

#include "AtCommandTraits.h"
#include "AtPrefixTable.h"
#include "AtReportRouter.h"
#include "AtResult.h"
#include "AtSyntax.h"

#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class SerialIODevice;

// The countdown of an engine's outstanding command. The engine's own is served by the
// thread that reads the channel (its poll waits on a timer descriptor; a CXTimer for
// channels without a reader thread); tests give a timer they fire by hand.
class AtChatTimer {
public:
    virtual ~AtChatTimer() = default;
    // Starts the countdown, or starts it again with the new time when it runs.
    virtual void start(int ms) = 0;
    virtual void stop() = 0;
    virtual bool isActive() const = 0;
    // The clock the countdowns are measured on.
    virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }
};

// Makes the engine's timer; onExpiry is what the timer calls (on the channel's reader
// thread, or on a thread of the timer's own).
using AtChatTimerFactory = std::function<std::unique_ptr<AtChatTimer>(std::function<void()> onExpiry)>;

// The AT command engine of one channel: a first-in first-out queue of commands with at
// most one outstanding, reply and notification routing by line prefix, the "> " prompt
// of PDU commands, and time-outs.
//
// Every command is completed exactly once: by its final line or by its time-out. No
// lock is held while a handler runs, and handlers may queue further commands.
//
// A command completed by its time-out keeps its place in the write order until its
// late answer comes: the card answers every command it received, and its late lines
// and final result belong to that command, not to the next one. Those lines are
// dropped (with a trace line), and the next queued command is not written until the
// late final result has come or a bounded wait (lateAnswerWaitMs(), at most the
// command's own time-out, restarted by each late line up to that time-out again)
// has passed. After a wait in vain, a probe goes before the next command (see
// AtResync): every line before the probe's answer is dropped, so an answer that
// comes later still is never taken for a newer command; a card that answers no probe
// delays the queue by a bounded time only.
class AtChat {
public:
    enum LineType {
        LineOrdinary = 0,
        LineOk = 1,
        LineError = 2,
        LineFinalOk = 3,
        LineCallProgress = 4,
        LineNotification = 6,
        LinePduHeader = 7,
        LineEcho = 8
    };

    using ReplyHandler = std::function<void(bool ok, AtResult& result)>;
    using NotificationHandler = std::function<void(const std::string& line)>;
    using PduSlot = std::function<void(const std::string& header, const std::string& pdu)>;
    using CallProgressSlot = std::function<void(const std::string& line)>;

    static constexpr int kDefaultTimeoutMs = 30000;
    // Commands waiting beyond this are refused at once (a report flood must not grow
    // the queue without limit).
    static constexpr std::size_t kMaxQueued = 512;
    // The most one answer holds before its final line. A card that keeps sending
    // lines no report prefix claims would otherwise grow the outstanding command's
    // answer without end (each line also restarts its countdown); past either bound
    // the command fails with ResultAnswerTooLong and no answer text (none of the
    // lines kept so far), and its late answer is awaited as after a time-out.
    // Generous beside the longest real answers: a listing of 255 stored messages
    // in PDU mode is about 510 lines and 100 KB, a USIM phonebook of 500 entries
    // about 1,000 lines and 300 KB.
    // A single line past AtSyntax::kMaxLineLength fails the command it belongs to
    // in the same way (a final line past it ends the command then, with nothing
    // more owed); such a report line is dropped whole.
    static constexpr std::size_t kMaxAnswerLines = 16384;
    static constexpr std::size_t kMaxAnswerOctets = 4u << 20;
    // How long after a time-out the late answer of the command is waited for before
    // the next command is written (never longer than the command's own time-out).
    // The default of that wait ([Device] LateAnswerWaitMs in Config.ini) and its range.
    static constexpr int kLateAnswerWaitMs = 5000;
    static constexpr int kMinLateAnswerWaitMs = 100;
    static constexpr int kMaxLateAnswerWaitMs = 60000;
    // The wait of engines made from now on, clamped to the range.
    static void setDefaultLateAnswerWaitMs(int ms);
    static int defaultLateAnswerWaitMs();
    static int clampLateAnswerWaitMs(int ms);

    // How a command is queued, beyond its text, handler, data and time-out.
    struct CommandOptions {
        // Non-empty: when a command with the same text for the same requester is
        // queued and not yet sent, this one is not queued again; the waiting one's
        // answer stands for both (its handler is called, this one's never is, and
        // this one's user data is deleted).
        std::string requester;
        // Set: what the engine knows of the command (written out of turn, ended by
        // call-progress words, the item it queries), in place of what
        // AtCommandTraits::of reads from its text.
        std::optional<AtCommandTraits> traits;
    };

    // Registers the built-in prefixes, connects to the channel's ready-read signal and
    // opens the channel for reading and writing when it is not open.
    explicit AtChat(SerialIODevice* device);
    AtChat(SerialIODevice* device, const AtChatTimerFactory& timerFactory);
    // Deletes the queued commands without calling their handlers.
    ~AtChat();
    AtChat(const AtChat&) = delete;
    AtChat& operator=(const AtChat&) = delete;

    void queueSimpleCommand(const std::string& command);
    // data: may be none; the command's result owns it.
    void queueCommand(const std::string& command, ReplyHandler handler, AtResult::UserData* data, int timeoutMs);
    // The same with options; false when the command was not queued because the same
    // query of the same requester already waits.
    bool queueCommand(const std::string& command, ReplyHandler handler, AtResult::UserData* data, int timeoutMs,
                      const CommandOptions& options);
    // The "> " prompt is answered with the PDU followed by Ctrl-Z.
    void queuePduCommand(const std::string& command, const std::string& pdu, ReplyHandler handler,
                         AtResult::UserData* data, int timeoutMs);

    // Lines that begin with prefix go to the handler. With flag set, a line that answers
    // the outstanding command (the command is "AT" + the prefix without ":", alone or
    // followed by "?" or "=?") goes to that command as a reply line instead; when two
    // such lines arrive during the query, the one with the answer's field count is the
    // answer and the other goes to the handler. A flagged prefix reports a state: a
    // report that tells the state the receivers have tells nothing new and is dropped
    // (a card that repeats its registration state costs no receiver anything). The
    // state they have is that of the last report handed on, or, when the item's
    // query succeeded after it, that of the query's answer (its caller hands it on;
    // the answer "+CREG: 2,1" tells the state of the report "+CREG: 1"); a query that
    // failed told them nothing. Of a run of one prefix's reports in one read, the
    // latest reaches the handler, in the place of the first; a run that left the
    // state the handler has and ended back there hands on the last state that
    // differed and then the one it ended with, so a card that lost its network and
    // found it again within one read is still seen to have changed. What waits of a
    // run goes out before a line of another kind and before an answer of the
    // prefix's own query. An empty handler registers a report prefix only: its lines
    // are never taken into another command's answer and, while no handler is
    // registered for it, are dropped with a trace line.
    void registerNotification(const std::string& prefix, NotificationHandler handler, bool flag);
    // The same with a member function: one object's method is registered once per prefix.
    template <class T>
    void registerNotification(const std::string& prefix, T* object, void (T::*method)(const std::string&), bool flag)
    {
        std::string key(sizeof(object) + sizeof(method), '\0');
        std::memcpy(key.data(), &object, sizeof(object));
        std::memcpy(key.data() + sizeof(object), &method, sizeof(method));
        registerKeyed(
            prefix, [object, method](const std::string& line) { (object->*method)(line); }, key, flag);
    }
    // Makes "+CPIN:" a reply line that also completes the command as "OK".
    void registerCpinAsFinal();

    boost::signals2::connection connectPduNotification(const PduSlot& slot);
    boost::signals2::connection connectCallProgress(const CallProgressSlot& slot);

    // Aborts an outstanding dial: writes a CR; the dial then completes with ok = false.
    void cancelDial();
    void setMarkerChars(char t, char f, char n, char q);
    std::string markerChars() const;

    // Stops reading the channel; the next queue operation attaches again.
    void detach();
    bool isAttached() const;

    // Reads what the channel holds and handles every complete line (the ready-read slot).
    void readStep();

    // Commands queued, the outstanding one included (out-of-turn commands are not).
    std::size_t queueLength() const;
    // Commands written and not yet completed (the outstanding and out-of-turn ones).
    std::size_t inFlight() const;
    // Commands completed by their time-out whose late answer is still waited for.
    std::size_t lateAnswersAwaited() const;
    // This engine's late-answer wait (clamped to the range).
    void setLateAnswerWaitMs(int ms);
    int lateAnswerWaitMs() const;

    // The outstanding command's text ("" when idle).
    std::string currentCommand() const;
    SerialIODevice* device() const { return m_device; }

    // Emitted with the header and the PDU of a two-line report (+CMT:, +CDS:, +CBM:).
    boost::signals2::signal<void(const std::string&, const std::string&)> pduNotification;
    // Call-progress words that end no command.
    boost::signals2::signal<void(const std::string&)> callProgress;
    // After every time-out of the timer.
    boost::signals2::signal<void()> timedOut;

private:
    struct Command;
    using CommandPtr = std::shared_ptr<Command>;

    void registerKeyed(const std::string& prefix, NotificationHandler handler, const std::string& key, bool flag);
    void attach();
    // traits: null for what the text gives.
    CommandPtr makeCommand(const std::string& text, ReplyHandler handler, AtResult::UserData* data, int timeoutMs,
                           const AtCommandTraits* traits = nullptr);
    bool enqueue(CommandPtr command, const std::string& requester);
    void writeOutOfTurn(const CommandPtr& command);
    // Writes the head of the queue when nothing is outstanding; true when it (re)armed
    // the countdown.
    bool sendStep();
    void sendNext();
    // The command the next reply or final line belongs to: the earliest written of
    // the outstanding and the out-of-turn commands. Called with the queue lock held.
    CommandPtr targetLocked() const;
    // Starts the countdown for the earliest deadline of the commands in flight, or
    // stops it. Called with the send lock held.
    void armTimerLocked();
    // The earliest deadline of the commands in flight; false when none. Called with
    // the queue lock held.
    bool dueLocked(std::chrono::steady_clock::time_point& due) const;
    // Starts the countdown for due, or stops it when nothing is due (send lock held).
    void startCountdownLocked(bool any, std::chrono::steady_clock::time_point due);
    bool processLine(const std::string& line);
    // A line of a registered report prefix; true when the outstanding command took it.
    bool routeReport(const std::string& line, const AtPrefixTable::Match& match);
    // overlong: the line passed the line bound (AtSyntax::kMaxLineLength); it fails
    // the command it belongs to.
    bool routeToTarget(const std::string& line, int lineType, const CommandPtr& expected, bool overlong = false);
    // The same for whichever command the line belongs to now (none: false).
    bool routeToCurrentTarget(const std::string& line, int lineType, bool overlong = false);
    bool routeLine(const std::string& line, int lineType, const CommandPtr& expected, bool anyTarget, bool overlong);
    // A line past the line bound (its first characters): fails the command it would
    // belong to; a report line is dropped whole. True when a command took it.
    bool processLongLine(const std::string& line);
    // What routing needs to know of the outstanding command (queue lock held; the
    // result points into the command).
    AtReportRouter::Query queryLocked(const CommandPtr& target) const;
    // The final line of a timed-out command's late answer came: the next command may go.
    void endLateWait(const std::string& line, const CommandPtr& expected);
    void unlinkLocked(const CommandPtr& command);
    // A written command ended without its final line (time-out, or an answer past its
    // bound): the card still owes that line, so the command keeps its place in the
    // write order and its late answer is awaited. Called with the queue lock held.
    void awaitLateAnswerLocked(const CommandPtr& command, std::chrono::steady_clock::time_point now);
    // Puts a probe at the head of the queue after the commands that ended owing an
    // answer; false when none goes (see AtResync). Called with the queue lock held.
    bool queueProbeLocked(const std::vector<CommandPtr>& ended);
    void complete(const CommandPtr& command);
    // Restarts the countdown of the command the consumed lines went to; a command
    // written after writeSeqBefore went out during this read step and keeps its own.
    void restartCountdown(unsigned long long writeSeqBefore);
    // The port hung up (the card was pulled out): the commands written to it and the
    // late answers awaited end now, as failed writes, instead of by their time-outs.
    void failOwedAnswers();
    void onTimer();
    void dispatchReport(const std::string& line);
    // Writes a received line to the channel's traffic log and the trace.
    void logReceived(const std::string& line);
    void handleLine(std::string& line, bool& consumed);
    bool handlePrompt(std::string& line, bool& consumed);
    void handlePduReport(const std::string& header, const std::string& pdu);
    void readAvailable();

    SerialIODevice* m_device;
    AtReportRouter m_prefixes;  // registered prefixes, line classes and the routing of reports
    std::unique_ptr<AtChatTimer> m_timer;

    // Serialises the send step, every write to the channel and every timer start.
    std::recursive_mutex m_sendMutex;
    // The engine is going: the countdown is neither started nor stopped again (send lock).
    bool m_closing = false;
    // The queue and the outstanding-command state.
    mutable std::mutex m_queueMutex;
    std::deque<CommandPtr> m_queue;
    CommandPtr m_current;                           // sent and not yet through its completion
    std::deque<CommandPtr> m_outOfTurn;             // written past the queue, in write order
    std::deque<CommandPtr> m_refused;               // refused at queueing, failed on the timer's thread
    std::deque<CommandPtr> m_late;                  // timed out, late answer awaited, in write order
    std::atomic<unsigned long long> m_writeSeq{0};  // changed with the queue lock held
    std::atomic<int> m_lateAnswerWaitMs{defaultLateAnswerWaitMs()};

    // Per flagged prefix (queue lock): the state of the last report read, and the
    // state the receivers were last handed (by a report, or by the answer of the
    // item's query), as AtReportRouter::stateOf tells them; none before the first.
    struct StateReport {
        std::string prefix;
        std::optional<std::string> last;
        std::optional<std::string> delivered;
    };
    std::vector<StateReport> m_lastStateReport;
    StateReport& stateRecordLocked(const std::string& prefix);
    static void noteDeliveredLocked(StateReport& record, std::string state);
    // A command that held a line as its answer ended: answered (it succeeded) or
    // not (the line goes on as a report). Called with the queue lock held.
    void noteAnswerLocked(const CommandPtr& command, bool answered);
    // A state report waiting for the next line of the same read: when that line is a
    // newer report of the same prefix, it takes this one's place (read-step state).
    struct PendingState {
        bool held = false;
        std::string line;            // the latest state of the run
        std::string state;           // what it tells
        std::string excursion;       // the last state of the run that differed from the receivers'
        std::string excursionState;  // what that one tells
        AtPrefixTable::Match match;
    };
    PendingState m_pendingState;
    void flushPendingState();

    // Read-step state, touched by one read step at a time.
    std::atomic<bool> m_inRead{false};
    std::atomic<bool> m_readAgain{false};
    AtSyntax m_syntax;

    mutable std::mutex m_miscMutex;
    char m_markers[4] = {'T', 'F', 'N', '?'};
    boost::signals2::scoped_connection m_readConnection;
    // The channel's reader comes in through this: it holds the lock for the whole
    // read step, and the destructor clears the engine under it, so a read that
    // was already on its way when the engine went never reaches a dead engine.
    struct ReadGate {
        std::mutex mutex;
        AtChat* engine = nullptr;
    };
    std::shared_ptr<ReadGate> m_readGate = std::make_shared<ReadGate>();
    std::atomic<bool> m_attached{false};
};
