/*
 * Drives the SIM phonebook over the line's secondary AT port. Loading a storage selects it with
 * AT+CPBS, asks AT+CPBR=? for its index range, then sends AT+CPBR reads. A foreground storage is
 * read over its whole range at once; a background one is read ten indexes at a time, half a second
 * apart. Writes and removals change the cache first and then send AT+CPBW, each carrying a
 * WriteUserData so a refused command can restore the old entry. Names are coded in the character
 * set the card last reported, so writes are held while a character-set change is outstanding;
 * settleCharacterSet releases them. The public calls, reply handlers and timer callback take lock_
 * before touching shared state.
 */
#include "PhoneBookAt.h"

#include "AtResultReader.h"
#include "AtText.h"
#include "Clock.h"
#include "PduTranslator.h"
#include "PhoneBookReplies.h"
#include "PhoneLineAt.h"
#include "PhoneVendorAt.h"
#include "Trace.h"
#include "XTimer.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>

namespace {

// Gap between background read blocks: readReply starts deferTimer_ with it, so the next ten
// indexes go out half a second after the previous reply.
constexpr unsigned kBackgroundReadDelayMs = 500;

// The storage a range or read command belongs to.
struct StoreUserData : AtResult::UserData {
    explicit StoreUserData(std::string n) : name(std::move(n)) {}
    std::string name;
};

}  // namespace

// A write or removal with what it changed in the cache, to undo it when the card refuses.
struct PhoneBookAt::WriteUserData : AtResult::UserData {
    // Looked up again on failure, so an undo for a storage forgotten meanwhile only reports the
    // result.
    std::string storage;
    int index = 0;
    // hadOld and old hold the entry that stood at the index before the change, restored on
    // failure; hasNew and now hold what the cache kept there after it, and stay empty for a
    // removal.
    bool hadOld = false;
    PhoneBookEntry old;
    bool hasNew = false;
    PhoneBookEntry now;
};

// A card write or removal: the command up to the name, the name (none for a
// removal) coded when the command is queued, and what undoes it.
struct PhoneBookAt::HeldWrite {
    std::string storage;
    // Everything up to the name: for example AT+CPBW=3,"4412",145, for a write, or AT+CPBW=3 for a
    // removal, which clears that index.
    std::string head;
    std::optional<std::string> text;
    // Handed to the AT command as its user data when queued, so writeReply gets it back; it is
    // freed unsent if the name cannot be coded.
    std::unique_ptr<WriteUserData> data;
};

namespace phonebook {
// quoteAtText, and every other control character as a backslash and two hex digits.
std::string quoteText(const std::string& text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char c : quoteAtText(text)) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Example: a newline (0x0A) left by quoteAtText goes out as \0A, and DEL as \7F; other
        // bytes pass unchanged.
        if (u < 0x20 || u == 0x7F) {
            out += '\\';
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    return out;
}
}  // namespace phonebook

PhoneBookAt::PhoneBookAt(PhoneLineAt* line) : PhoneBookPrivate(line), at_(line)
{
    // Uses the timings' clock when one is set, else the process clock, so the background read
    // delay runs on whichever clock was injected.
    tessaly::Clock& clock = at_->timings().clock ? *at_->timings().clock : tessaly::Clock::instance();
    // Guarded callback: when the timer fires, sendDeferredRead reads the block that readReply
    // stored.
    deferTimer_ = std::make_unique<CXTimer>(at_->guard([this](void*) { sendDeferredRead(); }), this, false, clock);
    // Asked once at start, so the first names are coded and decoded with the set the card reports.
    queueCharacterSetQuery();
}

PhoneBookAt::~PhoneBookAt()
{
    if (deferTimer_) deferTimer_->Stop(true);
    deferTimer_.reset();
}

void PhoneBookAt::preload()
{
    PhoneVendorAt* vendor = at_->vendor();
    // Vendors that defer loading get no early read of the SIM storage here.
    if (vendor && vendor->defersPhonebookLoading()) return;
    PhoneBookLock::Scope scope(lock_);
    // Looked up without touching it, so it is not made a foreground storage.
    findStorage("SM", false);
}

void PhoneBookAt::reset()
{
    PhoneBookLock::Scope scope(lock_);
    clearCache();
    // Forgetting the selection makes the next select send AT+CPBS again instead of relying on the
    // old one.
    resetStorageSelection();
    // The pending background block is dropped together with its timer, so no read for the cleared
    // cache goes out.
    deferTimer_->Stop(false);
    deferredStorage_.clear();
    deferredFirst_ = deferredLast_ = 0;
}

void PhoneBookAt::requestSimStorage()
{
    PhoneBookLock::Scope scope(lock_);
    listOrAwait(findStorage("SM", false));
}

void PhoneBookAt::sendDeferredRead()
{
    PhoneBookLock::Scope scope(lock_);
    deferTimer_->Stop(false);
    // Empty after reset, or after a foreground reply cleared it.
    if (deferredStorage_.empty()) return;
    const std::string name = deferredStorage_;
    deferredStorage_.clear();
    // The name is copied and cleared before the read, so the reply to this read can store the next
    // block.
    queueRead(name, deferredFirst_, deferredLast_);
}

void PhoneBookAt::queueCharacterSetQuery()
{
    // Sent on the same port as the phonebook commands; only a reply that carries +CSCS: updates
    // charset_.
    at_->secondaryPort()->queueCommand("AT+CSCS?", at_->guard([this](bool ok, AtResult& result) {
        AtResultReader reader(result);
        if (ok && reader.findNext("+CSCS:")) characterSetReported(reader.readQuoted());
    }),
                                       nullptr, at_->timings().commandMs);
}

void PhoneBookAt::characterSetRequested()
{
    PhoneBookLock::Scope scope(lock_);
    // Counts settings sent but not yet answered; sendWrite holds writes while it is above zero.
    ++setChanges_;
}

void PhoneBookAt::characterSetAnswered(const std::string& set, bool ok)
{
    PhoneBookLock::Scope scope(lock_);
    // A failed setting leaves charset_ as it was but still counts as answered.
    if (ok) charset_ = set;
    settleCharacterSet();
}

void PhoneBookAt::characterSetChecked(const std::optional<std::string>& reported)
{
    PhoneBookLock::Scope scope(lock_);
    if (reported) charset_ = *reported;
    settleCharacterSet();
}

void PhoneBookAt::characterSetReported(const std::string& set)
{
    PhoneBookLock::Scope scope(lock_);
    charset_ = set;
}

// One setting less to wait for; with none left, the writes that waited go out.
void PhoneBookAt::settleCharacterSet()
{
    PhoneBookLock::Scope scope(lock_);
    // The guard keeps an answer with no matching request from going below zero; such an answer
    // just releases the held writes.
    if (setChanges_ > 0) --setChanges_;
    if (setChanges_ > 0) return;
    // Moved out and cleared first, so held_ is empty while the writes are queued.
    std::vector<HeldWrite> held = std::move(held_);
    held_.clear();
    for (HeldWrite& w : held) {
        // A write whose storage the cache no longer knows is dropped, with no undo and no result.
        if (!storageNamed(w.storage)) {
            Trace("SIM phonebook \"%s\": a write for a forgotten storage dropped\n", w.storage.c_str());
            continue;
        }
        queueWrite(w);
    }
}

void PhoneBookAt::sendWrite(HeldWrite write)
{
    PhoneBookLock::Scope scope(lock_);
    // The name is coded with charset_ only in queueWrite, so a write waits until every pending
    // setting is answered. It then goes out coded with the set in force at that point.
    if (setChanges_ > 0)
        held_.push_back(std::move(write));
    else
        queueWrite(write);
}

void PhoneBookAt::queueWrite(HeldWrite& write)
{
    // Takes the write by reference because it releases data into the command.
    std::string command = write.head;
    if (write.text) {
        std::string coded;
        if (!pbtext::textToCharacterSet(charset_, *write.text, coded)) {
            // Sent as it stands, the card would store other characters, or
            // none: the write is refused as the card refuses such a text.
            Trace("SIM phonebook \"%s\": a name the character set \"%s\" cannot hold is not written\n",
                  write.storage.c_str(), charset_.c_str());
            // Restores the cache and reports the invalid-text result code; the undo data is freed
            // along with write.
            if (write.data) undoWrite(*write.data, kInvalidTextCode);
            return;
        }
        command += "\"" + phonebook::quoteText(coded) + "\"";
    }
    // Queued before the write, so the port selects the right storage first; nothing is sent when
    // that storage is already selected.
    selectStorage(write.storage);
    // Ownership of the undo data passes to the command; writeReply reads it back from the result.
    at_->secondaryPort()->queueCommand(command, at_->guard([this](bool ok, AtResult& r) { writeReply(ok, r); }),
                                       write.data.release(), at_->timings().commandMs);
}

std::string PhoneBookAt::characterSet()
{
    PhoneBookLock::Scope scope(lock_);
    return charset_;
}

std::string PhoneBookAt::textFromCard(const std::string& text) const
{
    // Names read from the card are decoded with the set in force when the reply is handled.
    return pbtext::textFromCharacterSet(charset_, text);
}

void PhoneBookAt::resetStorageSelection()
{
    PhoneBookLock::Scope scope(lock_);
    selected_.clear();
}

// Selections made for the line touch the storage.
void PhoneBookAt::selectStorage(const std::string& name) { select(name, true); }

// A selection by the line touches the storage (it becomes a foreground one);
// the phonebook's own selections for reading and writing leave it as it is.
void PhoneBookAt::select(const std::string& name, bool touch)
{
    PhoneBookLock::Scope scope(lock_);
    // If the storage is already selected, or its name is not 1 to 4 letters and digits, no command
    // goes out.
    if (name == selected_ || !phonebook::isValidStorageName(name)) return;
    // Recorded before the command is sent, so repeated selects of the same storage queue only one
    // AT+CPBS.
    selected_ = name;
    PhoneBookStorage* s = findStorage(name, touch);
    std::string command = "AT+CPBS=\"" + name + "\"";
    // A password set for the storage goes out with the selection, quoted like a name.
    if (!s->password.empty()) command += ",\"" + phonebook::quoteText(s->password) + "\"";
    at_->secondaryPort()->queueSimpleCommand(command);
}

void PhoneBookAt::loadStorage(PhoneBookStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    // Not touched: loading alone does not make the storage a foreground one.
    select(record->name, false);
    // The storage name travels as user data so that rangeReply can find the record.
    at_->secondaryPort()->queueCommand("AT+CPBR=?", at_->guard([this](bool ok, AtResult& r) { rangeReply(ok, r); }),
                                       new StoreUserData(record->name), at_->timings().commandMs);
}

void PhoneBookAt::queueRead(const std::string& name, unsigned first, unsigned last)
{
    // Callers hold lock_; select takes it again.
    select(name, false);
    at_->secondaryPort()->queueCommand("AT+CPBR=" + std::to_string(first) + "," + std::to_string(last),
                                       at_->guard([this](bool ok, AtResult& r) { readReply(ok, r); }),
                                       new StoreUserData(name), at_->timings().commandMs);
}

void PhoneBookAt::rangeReply(bool ok, AtResult& result)
{
    auto* data = dynamic_cast<StoreUserData*>(result.userData());
    // A reply that carries no storage name is ignored.
    if (!data) return;
    PhoneBookLock::Scope scope(lock_);
    PhoneBookStorage* s = findStorage(data->name, false);
    PhoneVendorAt* vendor = at_->vendor();
    // If the command failed and the vendor defers loading, the storage is marked for reload and
    // nothing is listed yet.
    if (!ok && vendor && vendor->defersPhonebookLoading()) {
        s->reload = true;
        return;
    }
    AtResultReader reader(result);
    phonebook::IndexRange range;
    if (reader.findNext("+CPBR:")) range = phonebook::readIndexRange(reader.currentLine());
    // No range, whether from a failure or an unreadable line, lists the storage as empty.
    if (!range.found) {
        finishEmpty(s);
        return;
    }
    s->firstIndex = range.first;
    s->lastIndex = range.last;
    unsigned end = range.last;
    // A background storage reads at most ten indexes per command: for a range 1-250 it reads 1-10
    // now and sets nextIndex to 11. A foreground storage reads 1-250 at once.
    if (!s->foreground && range.last - range.first + 1 > 10) end = range.first + 9;
    s->nextIndex = end + 1;
    queueRead(s->name, range.first, end);
}

void PhoneBookAt::readReply(bool ok, AtResult& result)
{
    auto* data = dynamic_cast<StoreUserData*>(result.userData());
    if (!data) return;
    PhoneBookLock::Scope scope(lock_);
    PhoneBookStorage* s = findStorage(data->name, false);
    AtResultReader reader(result);
    for (const std::string& line : reader.linesWithPrefix("+CPBR:")) {
        auto e = phonebook::readEntryLine(line);
        if (!e) {
            Trace("SIM phonebook \"%s\": entry line without an index left out\n", s->name.c_str());
            continue;
        }
        // An entry out of the range or listed again could neither be written
        // nor told apart.
        if (!s->admits(e->index, 0, "SIM")) continue;
        // The name is decoded from the card's character set.
        s->append(PhoneBookEntry{e->index, std::move(e->number), textFromCard(e->text)});
    }
    // After a failed read nothing more is asked for, and the storage finishes with the entries
    // read so far.
    if (ok && s->nextIndex <= s->lastIndex) {
        const unsigned start = s->nextIndex;
        unsigned end = s->lastIndex;
        // Example: background storage, nextIndex 11, lastIndex 250: reads 11-20 and sets nextIndex
        // to 21. The foreground flag is checked again here, so a storage touched meanwhile reads
        // the rest in one go.
        if (!s->foreground && end - start + 1 > 10) end = start + 9;
        s->nextIndex = end + 1;
        // Only one deferred block is held; any earlier one is dropped here.
        deferredStorage_.clear();
        if (s->foreground) {
            queueRead(s->name, start, end);
        } else {
            // Background reading: the next block a moment after this reply.
            deferredStorage_ = s->name;
            deferredFirst_ = start;
            deferredLast_ = end;
            deferTimer_->Start(kBackgroundReadDelayMs);
        }
        return;
    }
    // Reached once the range has been read through or a read has failed.
    finishLoading(s);
}

void PhoneBookAt::removeAt(int index, PhoneBookStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    auto data = std::make_unique<WriteUserData>();
    data->storage = record->name;
    data->index = index;
    if (const PhoneBookEntry* e = record->entryAt(index)) {
        data->hadOld = true;
        data->old = *e;
    }
    // The cache drops the entry at once; the card command follows.
    PhoneBookPrivate::removeAt(index, record);
    // Held while a setting is pending, just like a write, so card commands keep their order.
    sendWrite({record->name, "AT+CPBW=" + std::to_string(index), std::nullopt, std::move(data)});
}

void PhoneBookAt::writeAt(int index, const std::string& number, const std::string& text, PhoneBookStorage* record)
{
    PhoneBookLock::Scope scope(lock_);
    auto data = std::make_unique<WriteUserData>();
    data->storage = record->name;
    data->index = index;
    if (const PhoneBookEntry* e = record->entryAt(index)) {
        data->hadOld = true;
        data->old = *e;
    }
    // Applied to the cache first. The entry the cache then holds is saved as now, so undoWrite can
    // tell whether a later change replaced it.
    PhoneBookPrivate::writeAt(index, number, text, record);
    if (const PhoneBookEntry* e = record->entryAt(index)) {
        data->hasNew = true;
        data->now = *e;
    }
    std::string indexText = std::to_string(index);
    PhoneVendorAt* vendor = at_->vendor();
    // For index 0 with such a vendor the index is left out, as in AT+CPBW=,"123",129,, so the card
    // picks the slot.
    if (index == 0 && vendor && vendor->writesPhonebookWithoutIndex()) indexText.clear();
    std::string sent = number;
    const char* type = ",129,";
    // A leading + is stripped and the type becomes 145 (international); otherwise the type is 129.
    // For example, "+4412" goes out as "4412",145.
    if (!number.empty() && number[0] == '+') {
        sent = number.substr(1);
        type = ",145,";
    }
    sendWrite({record->name, "AT+CPBW=" + indexText + ",\"" + phonebook::quoteText(sent) + "\"" + type, text,
               std::move(data)});
}

void PhoneBookAt::writeReply(bool ok, AtResult& result)
{
    auto* data = dynamic_cast<WriteUserData*>(result.userData());
    // Success needs nothing more, since the cache already holds the change.
    if (ok || !data) return;
    undoWrite(*data, result.resultCode());
}

void PhoneBookAt::undoWrite(const WriteUserData& data, int code)
{
    PhoneBookLock::Scope scope(lock_);
    if (PhoneBookStorage* s = storageNamed(data.storage)) {
        // Undo the change unless a later operation has changed that index again.
        const PhoneBookEntry* current = s->entryAt(data.index);
        // A removal (no now) counts as unchanged only while the index is still empty. Example: a
        // write of Bob over Ann at index 5 is refused. Ann returns if index 5 still holds Bob, but
        // stays out if a later update has made it Cy.
        const bool unchanged = data.hasNew ? (current && *current == data.now) : current == nullptr;
        if (unchanged) {
            // The base versions change the cache only, so an undo sends no card command.
            if (data.hadOld)
                PhoneBookPrivate::writeAt(data.index, data.old.number, data.old.text, s);
            else
                PhoneBookPrivate::removeAt(data.index, s);
        }
        // The list is emitted whether or not anything was restored, followed by the failed result.
        emitEntries(s);
    }
    emitResult(false, code);
}
