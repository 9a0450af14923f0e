#pragma once
// The SIM phonebook over the card's standard commands ("AT+CPBS=", "AT+CPBR=?",
// "AT+CPBR=", "AT+CPBW=") on the line's "secondary" channel.

#include "PhoneBookPrivate.h"

#include <memory>
#include <string>

class CXTimer;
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

    // Reads "SM" in the background (ten indexes a command, each block 500 ms
    // after the reply before), unless the vendor hook defers phonebook loading.
    void preload();
    // Forgets every cached storage (each reported empty), the selected storage
    // and a background read that waits.
    void reset();
    // Asks for "SM" without making it a foreground storage: its entries come
    // now when it is loaded, else when its reading ends.
    void requestSimStorage();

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
    void sendDeferredRead();
    void select(const std::string& name, bool touch);
    std::string textFromCard(const std::string& text) const;
    std::string textToCard(const std::string& text) const;

    PhoneLineAt* at_;
    std::string selected_;
    std::string charset_;
    // The next block of a background read, sent by the timer.
    std::string deferredStorage_;
    unsigned deferredFirst_ = 0, deferredLast_ = 0;
    std::unique_ptr<CXTimer> deferTimer_;
};
