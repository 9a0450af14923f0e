#pragma once
// A scripted AT port: records what the line sends, lets the test answer the
// outstanding commands in order, push unsolicited lines and call-progress words.

#include "PhoneAtPort.h"

#include <boost/signals2/signal.hpp>

#include <map>
#include <mutex>
#include <string>
#include <vector>

class PhoneLineAt;

class FakeAtPort : public PhoneAtPort {
public:
    struct Sent {
        std::string command;
        int timeoutMs;
        bool simple;
    };
    struct Script {
        std::vector<std::string> lines;
        std::string final = "OK";  // "" answers by time-out
    };

    // Commands never answered are dropped with their data, as an engine does.
    ~FakeAtPort() override;

    void queueCommand(const std::string& command, ReplyHandler handler, AtResult::UserData* userData,
                      int timeoutMs) override;
    void queueSimpleCommand(const std::string& command) override;
    void registerNotification(const std::string& prefix, LineHandler handler, bool flag) override;
    boost::signals2::connection connectCallProgress(LineHandler handler) override;
    void setMarkerChars(char t, char f, char n, char q) override;
    void queuePduCommand(const std::string& command, const std::string& pdu, ReplyHandler handler,
                         AtResult::UserData* userData, int timeoutMs) override;
    boost::signals2::connection connectPduNotification(PduHandler handler) override;

    // The PDUs of PDU commands, in the order queued.
    std::vector<std::string> pdus() const;
    // A two-line report (header line, PDU line).
    void pduNotification(const std::string& header, const std::string& pdu);

    // Every command in the order sent (simple ones included).
    std::vector<std::string> commands() const;
    std::vector<Sent> sent() const;
    void clearSent();
    // Commands with a reply handler still waiting for their answer.
    std::vector<std::string> outstanding() const;

    // Answers the oldest outstanding command; false when none waits.
    bool answer(const std::vector<std::string>& lines = {}, const std::string& final = "OK");
    bool answerTimeout();
    // Answers every outstanding command (also those queued meanwhile) from the
    // scripts, "OK" for commands without a script; stops after limit answers.
    int answerAll(int limit = 1000);

    // Commands answered at once when queued (exact text).
    void script(const std::string& command, Script s);
    // Answers every command at once with "OK" unless scripted otherwise.
    void setAutoAnswer(bool on);

    // An unsolicited line: handlers of the longest registered prefix.
    void unsolicited(const std::string& line);
    void callProgressLine(const std::string& line);

    std::vector<std::string> prefixes() const;
    std::vector<std::pair<std::string, bool>> registrations() const;
    std::string markers() const;

private:
    struct Pending {
        std::string command;
        ReplyHandler handler;
        AtResult::UserData* userData;
    };
    void deliver(Pending p, const Script& s);

    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    std::vector<Pending> pending_;
    std::map<std::string, Script> scripts_;
    bool autoAnswer_ = false;
    std::vector<std::pair<std::string, LineHandler>> handlers_;
    std::vector<std::pair<std::string, bool>> registrations_;
    boost::signals2::signal<void(const std::string&)> progress_;
    boost::signals2::signal<void(const std::string&, const std::string&)> pduSignal_;
    std::vector<std::string> pdus_;
    std::string markers_ = "TFN?";
};
