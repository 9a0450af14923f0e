#pragma once
// The SIM phonebook over the card's standard commands ("AT+CPBS=", "AT+CPBR=?",
// "AT+CPBR=", "AT+CPBW=") on the line's "secondary" channel.

#include "PhoneBookPrivate.h"

#include <string>

class PhoneLineAt;
class PhoneAtPort;
class AtResult;

class PhoneBookAt : public PhoneBookPrivate {
public:
    explicit PhoneBookAt(PhoneLineAt* line);
    ~PhoneBookAt() override;

    void resetStorageSelection() override;
    void loadStorage(PhoneBookStorage* record) override;
    void removeAt(int index, PhoneBookStorage* record) override;
    void writeAt(int index, const std::string& number, const std::string& text, PhoneBookStorage* record) override;

    // Makes the named storage the card's selected one ("AT+CPBS=", with the
    // storage's password when it has one); nothing when it already is.
    void selectStorage(const std::string& name);

    // The character set the card reported ("+CSCS:"), "" until known.
    std::string characterSet();
    // The card's character set changed (or was reported) to set; with confirm,
    // "AT+CSCS?" follows, so that a refused change is undone by the answer.
    void setCharacterSet(const std::string& set, bool confirm);

private:
    void rangeReply(bool ok, AtResult& result);
    void readReply(bool ok, AtResult& result);
    void writeReply(bool ok, AtResult& result);
    void queueRead(const std::string& name, unsigned first, unsigned last);
    void queueCharacterSetQuery();
    std::string textFromCard(const std::string& text) const;
    std::string textToCard(const std::string& text) const;

    PhoneLineAt* at_;
    std::string selected_;
    std::string charset_;
};
