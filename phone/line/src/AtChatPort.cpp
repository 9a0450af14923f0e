/*
 * Adapts an AtChat engine to the PhoneAtPort interface that PhoneLineAt talks to, forwarding every
 * call to the engine and moving handlers in. The port holds only a pointer to the engine; in
 * ModemChannelSet the set owns both, and it drops the ports before the engines. Only queueQuery
 * adds something of its own: it passes the requester name and returns whether the engine queued
 * the command.
 */
#include "AtChatPort.h"

#include "AtChat.h"

AtChatPort::AtChatPort(AtChat* engine) : engine_(engine) {}

void AtChatPort::queueCommand(const std::string& command, ReplyHandler handler, AtResult::UserData* userData,
                              int timeoutMs)
{
    engine_->queueCommand(command, std::move(handler), userData, timeoutMs);
}

bool AtChatPort::queueQuery(const std::string& command, const std::string& requester, ReplyHandler handler,
                            AtResult::UserData* userData, int timeoutMs)
{
    // The line passes "query:" plus the type number as requester, which is how repeated queries of
    // one type come to share one waiting command.
    AtChat::CommandOptions options;
    options.requester = requester;
    // Not queued: the engine has deleted userData with the command it dropped.
    return engine_->queueCommand(command, std::move(handler), userData, timeoutMs, options);
}

void AtChatPort::queueSimpleCommand(const std::string& command) { engine_->queueSimpleCommand(command); }

void AtChatPort::registerNotification(const std::string& prefix, LineHandler handler, bool flag)
{
    engine_->registerNotification(prefix, std::move(handler), flag);
}

boost::signals2::connection AtChatPort::connectCallProgress(LineHandler handler)
{
    return engine_->connectCallProgress(std::move(handler));
}

// The line calls this only on its secondary port, and only when that port is a different object
// from the primary.
void AtChatPort::setMarkerChars(char t, char f, char n, char q) { engine_->setMarkerChars(t, f, n, q); }

void AtChatPort::queuePduCommand(const std::string& command, const std::string& pdu, ReplyHandler handler,
                                 AtResult::UserData* userData, int timeoutMs)
{
    engine_->queuePduCommand(command, pdu, std::move(handler), userData, timeoutMs);
}

boost::signals2::connection AtChatPort::connectPduNotification(PduHandler handler)
{
    return engine_->connectPduNotification(std::move(handler));
}

void AtChatPort::cancelDial() { engine_->cancelDial(); }
