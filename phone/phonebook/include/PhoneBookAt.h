#pragma once
// The SIM phonebook over the card's standard commands ("AT+CPBS=", "AT+CPBR=?",
// "AT+CPBR=", "AT+CPBW=") on the line's "secondary" channel.

#include "PhoneBookPrivate.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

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

    // The character set the card uses, "" until known: what it answered to
    // "AT+CSCS?", or a setting it accepted. Each answer is read in the set in
    // force when the card gave it; a name is written in the set the card will
    // read it in (pbtext::textToCharacterSet). A name that set cannot hold is
    // not sent: the write fails as the card fails it, with the code
    // kInvalidTextCode.
    std::string characterSet();
    // +CME ERROR 25 of 3GPP TS 27.007, "invalid characters in text string".
    static constexpr int kInvalidTextCode = 25;
    // A setting of the card's character set is queued on this phonebook's
    // channel: card writes wait for its outcome.
    void characterSetRequested();
    // The card answered that setting: accepted (ok), it uses set from then on;
    // refused, it keeps its set.
    void characterSetAnswered(const std::string& set, bool ok);
    // The setting went unanswered (a time-out, an answer past the engine's
    // bound) and the card was asked for its set afterwards: the set it
    // reported, or none when that query failed too (the set is then kept).
    void characterSetChecked(const std::optional<std::string>& reported);
    // The card reported its set (the answer of "AT+CSCS?").
    void characterSetReported(const std::string& set);

private:
    void rangeReply(bool ok, AtResult& result);
    void readReply(bool ok, AtResult& result);
    void writeReply(bool ok, AtResult& result);
    void queueRead(const std::string& name, unsigned first, unsigned last);
    struct WriteUserData;
    struct HeldWrite;
    void queueCharacterSetQuery();
    void settleCharacterSet();
    void sendWrite(HeldWrite write);
    void queueWrite(HeldWrite& write);
    // Puts the cache back as it was before the write and reports the failure.
    void undoWrite(const WriteUserData& data, int code);
    void sendDeferredRead();
    void select(const std::string& name, bool touch);
    std::string textFromCard(const std::string& text) const;

    PhoneLineAt* at_;
    std::string selected_;
    std::string charset_;
    // Character-set settings (and a query that stands for one) not answered yet,
    // and the card writes that wait for them, in the order made.
    int setChanges_ = 0;
    std::vector<HeldWrite> held_;
    // The next block of a background read, sent by the timer.
    std::string deferredStorage_;
    unsigned deferredFirst_ = 0, deferredLast_ = 0;
    std::unique_ptr<CXTimer> deferTimer_;
};
