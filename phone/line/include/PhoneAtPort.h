#pragma once
// What the AT phone line needs of one channel's AT engine. The line talks to
// its engines only through this interface: AtChatPort adapts the real engine,
// tests put a scripted port in its place.

#include "AtResult.h"

#include <boost/signals2/connection.hpp>

#include <functional>
#include <memory>
#include <string>

class PhoneAtPort {
public:
    using ReplyHandler = std::function<void(bool ok, AtResult& result)>;
    using LineHandler = std::function<void(const std::string& line)>;
    using PduHandler = std::function<void(const std::string& header, const std::string& pdu)>;

    virtual ~PhoneAtPort() = default;

    // Queues a command; the handler gets the result once (ok false on error or
    // time-out). The port owns userData from here on (it may be null).
    virtual void queueCommand(const std::string& command, ReplyHandler handler, AtResult::UserData* userData,
                              int timeoutMs) = 0;
    // Queues a query for a requester, unless the same command of the same requester
    // is queued and not yet sent: then false, and the waiting one's answer stands for
    // both (this handler is never called, userData is deleted). Ports without such a
    // queue queue it like queueCommand.
    virtual bool queueQuery(const std::string& command, const std::string& requester, ReplyHandler handler,
                            AtResult::UserData* userData, int timeoutMs)
    {
        (void)requester;
        queueCommand(command, std::move(handler), userData, timeoutMs);
        return true;
    }
    // Queues a command whose answer nobody reads.
    virtual void queueSimpleCommand(const std::string& command) = 0;
    // Calls handler with every unsolicited line that begins with prefix. An empty
    // handler makes prefix a report prefix only (its lines never join an answer).
    virtual void registerNotification(const std::string& prefix, LineHandler handler, bool flag) = 0;
    // Call-progress words that arrive while no dial or answer command is out.
    virtual boost::signals2::connection connectCallProgress(LineHandler handler) = 0;
    virtual void setMarkerChars(char t, char f, char n, char q) = 0;
    // A command whose "> " prompt is answered with the PDU and Ctrl-Z. A port
    // that cannot send one fails the command at once.
    virtual void queuePduCommand(const std::string& command, const std::string& pdu, ReplyHandler handler,
                                 AtResult::UserData* userData, int timeoutMs)
    {
        (void)command;
        (void)pdu;
        (void)timeoutMs;
        AtResult result;
        result.setUserData(userData);
        result.setResultCode(AtResult::ResultError);
        if (handler) handler(false, result);
    }
    // Aborts an outstanding dial (it then completes as failed).
    virtual void cancelDial() {}
    // Two-line reports (+CMT:, +CDS:, +CBM:): their header line and PDU line.
    virtual boost::signals2::connection connectPduNotification(PduHandler handler)
    {
        (void)handler;
        return {};
    }
};
