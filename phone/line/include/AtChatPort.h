#pragma once
// PhoneAtPort over a channel's AtChat engine.

#include "PhoneAtPort.h"

class AtChat;

class AtChatPort final : public PhoneAtPort {
public:
    explicit AtChatPort(AtChat* engine);

    void queueCommand(const std::string& command, ReplyHandler handler, AtResult::UserData* userData,
                      int timeoutMs) override;
    bool queueQuery(const std::string& command, const std::string& requester, ReplyHandler handler,
                    AtResult::UserData* userData, int timeoutMs) override;
    void queueSimpleCommand(const std::string& command) override;
    void registerNotification(const std::string& prefix, LineHandler handler, bool flag) override;
    boost::signals2::connection connectCallProgress(LineHandler handler) override;
    void setMarkerChars(char t, char f, char n, char q) override;
    void queuePduCommand(const std::string& command, const std::string& pdu, ReplyHandler handler,
                         AtResult::UserData* userData, int timeoutMs) override;
    boost::signals2::connection connectPduNotification(PduHandler handler) override;
    void cancelDial() override;

    AtChat* engine() const { return engine_; }

private:
    AtChat* engine_;
};
