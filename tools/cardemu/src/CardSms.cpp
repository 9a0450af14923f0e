// Short messages: new-message indications, storages, send and write after the
// "> " prompt, listing, reading and deleting; messages arriving (control).
#include "AtText.h"
#include "CardArgs.h"
#include "CardModel.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace cardemu {

// Handles short messages. They are stored in s_.sms, keyed by storage name and then by index.
// s_.cpms names three storages, read through memories(): listing, reading and deleting use the
// first, written messages go to the second, and arriving messages go to the third. +CMGS and +CMGW
// only record a PendingPdu per port in pduCommand_ and ask for the "> " prompt; finishPdu then
// takes the PDU text that follows, or a cancel, consumes that record and sends or stores the
// message. receiveSms stores an incoming PDU as unread and sends +CMTI to each port in order_
// whose cnmiMt is above zero.
void CardModel::installSmsHandlers()
{
    handlers_["+CNMI"] = [this](const std::string& port, const Cmd& c) -> Answer {
        // The read always shows mode 2 and zeros around the stored mt value; bm and ds are stored
        // but not shown.
        if (c.kind == Cmd::Read) return Answer::info("+CNMI: 2," + std::to_string(settings(port).cnmiMt) + ",0,0,0");
        if (c.kind == Cmd::Test) return Answer::info("+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)");
        auto args = splitParams(c.args);
        // Every non-empty parameter must be numeric before any is stored, so one bad value changes
        // nothing. The first parameter is checked but not kept.
        for (const auto& a : args)
            if (!a.empty() && !parseNumber(a)) return Answer::error();
        if (auto mt = numberAt(args, 1)) settings(port).cnmiMt = static_cast<int>(*mt);
        if (auto bm = numberAt(args, 2)) settings(port).cnmiBm = static_cast<int>(*bm);
        if (auto ds = numberAt(args, 3)) settings(port).cnmiDs = static_cast<int>(*ds);
        return Answer::ok();
    };
    // Builds "used,100" for each storage in memories() order, each prefixed by its quoted name
    // when names is true; an ME holding 2 messages gives "ME",2,100. 100 is the same capacity
    // finishPdu and receiveSms enforce.
    auto storageCounts = [this](bool names) {
        std::string line;
        auto mems = memories();
        for (std::size_t i = 0; i < mems.size(); ++i) {
            line += i ? "," : "";
            if (names) line += "\"" + mems[i] + "\",";
            line += std::to_string(s_.sms[mems[i]].size()) + ",100";
        }
        return line;
    };
    handlers_["+CPMS"] = [this, storageCounts](const std::string& port, const Cmd& c) -> Answer {
        if (auto e = simBlocked(port)) return *e;
        if (c.kind == Cmd::Test) return Answer::info("+CPMS: (\"ME\",\"SM\"),(\"ME\",\"SM\"),(\"ME\",\"SM\")");
        if (c.kind == Cmd::Read) return Answer::info("+CPMS: " + storageCounts(true));
        auto args = splitParams(c.args);
        // One to three storages, each quoted ME or SM, else error 4.
        if (args.empty() || args.size() > 3) return Answer::error();
        for (const std::string& m : args) {
            auto v = unquote(m);
            if (!v || (toUpper(*v) != "ME" && toUpper(*v) != "SM")) return cme(port, 4);
        }
        auto old = splitParams(s_.cpms);
        // The given values replace the leading entries of the current s_.cpms and keep their
        // quotes, which memories() strips; AT+CPMS="SM" changes only the first storage.
        for (std::size_t i = 0; i < args.size(); ++i) old[i] = toUpper(args[i]);
        s_.cpms = old[0] + "," + old[1] + "," + old[2];
        return Answer::info("+CPMS: " + storageCounts(false));
    };
    auto pduCommand = [this](const char* name) {
        // Both send and write share this factory, and name tells finishPdu which command is
        // pending.
        return [this, name](const std::string& port, const Cmd& c) -> Answer {
            if (c.kind == Cmd::Test) return Answer::ok();
            if (c.kind != Cmd::Set) return Answer::error();
            if (auto e = simBlocked(port)) return *e;
            auto args = splitParams(c.args);
            auto length = numberAt(args, 0);
            // The announced TPDU length must be 7 to 164 octets.
            if (!length || *length < 7 || *length > 164) return Answer::error();
            // stat defaults to 2 and matters only when the PDU is written rather than sent.
            PendingPdu pending{name, *length, 2};
            if (args.size() > 1) {
                auto stat = parseNumber(args[1]);
                if (!stat || *stat > 3) return Answer::error();
                pending.stat = static_cast<int>(*stat);
            }
            // A new command on the same port replaces any record still pending there.
            pduCommand_[port] = pending;
            Answer a;
            // With no final result and the prompt flag set, the command stays open for its PDU,
            // and finishPdu gives the final answer.
            a.final.clear();
            a.prompt = true;
            return a;
        };
    };
    handlers_["+CMGS"] = pduCommand("+CMGS");
    handlers_["+CMGW"] = pduCommand("+CMGW");
    auto listMessages = [this](const char* prefix) {
        return [this, prefix](const std::string& port, const Cmd& c) -> Answer {
            if (c.kind == Cmd::Test) return Answer::info(std::string(prefix) + ": (0-4)");
            if (auto e = simBlocked(port)) return *e;
            // Without an argument every message is listed (4); a Set of 0 to 3 lists only messages
            // with that stat.
            long which = 4;
            if (c.kind == Cmd::Set) {
                auto n = parseNumber(trim(c.args));
                if (!n || *n > 4) return Answer::error();
                which = *n;
            }
            Answer a;
            // Walks the first storage by ascending index; the reference lets listing mark messages
            // as read.
            for (auto& [index, m] : s_.sms[memories()[0]]) {
                if (which != 4 && m.stat != which) continue;
                // The TPDU length is the total octets minus the SMSC length octet and the SMSC
                // octets it announces: 30 hex digits starting with 07 give 15 - 1 - 7 = 7.
                long tpdu = static_cast<long>(m.pdu.size() / 2) - 1 - std::stol(m.pdu.substr(0, 2), nullptr, 16);
                a.lines.push_back(std::string(prefix) + ": " + std::to_string(index) + "," + std::to_string(m.stat) +
                                  ",," + std::to_string(tpdu));
                a.lines.push_back(m.pdu);
                if (m.stat == 0) m.stat = 1;  // listed: read now
            }
            return a;
        };
    };
    handlers_["+CMGL"] = listMessages("+CMGL");
    handlers_["^DMGL"] = listMessages("^DMGL");
    handlers_["+CMGR"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::ok();
        if (auto e = simBlocked(port)) return *e;
        auto index = parseNumber(trim(c.args));
        auto& store = s_.sms[memories()[0]];
        // A missing, unparsable or unknown index gets +CMS ERROR 321.
        auto it = index ? store.find(static_cast<int>(*index)) : store.end();
        if (it == store.end()) {
            Answer a;
            a.final = "+CMS ERROR: 321";  // invalid memory index
            return a;
        }
        StoredSms& m = it->second;
        long tpdu = static_cast<long>(m.pdu.size() / 2) - 1 - std::stol(m.pdu.substr(0, 2), nullptr, 16);
        Answer a;
        // The same header as a list line without the index; reading marks an unread message (stat
        // 0) as read.
        a.lines = {"+CMGR: " + std::to_string(m.stat) + ",," + std::to_string(tpdu), m.pdu};
        if (m.stat == 0) m.stat = 1;
        return a;
    };
    handlers_["+CMGD"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::info("+CMGD: (1-100),(0-4)");
        if (auto e = simBlocked(port)) return *e;
        auto args = splitParams(c.args);
        auto index = numberAt(args, 0);
        if (!index) return Answer::error();
        auto& store = s_.sms[memories()[0]];
        // Flag 4 empties the whole first storage whatever the index; otherwise the single index is
        // erased, and a missing one is silently ignored.
        if (auto flag = numberAt(args, 1); flag && *flag == 4)
            store.clear();
        else
            store.erase(static_cast<int>(*index));
        return Answer::ok();
    };
}

// Without a pending command for the port the answer is ERROR; otherwise the record is erased
// before anything else, so a cancel or a bad PDU ends the command.
Answer CardModel::finishPdu(const std::string& port, const std::string& pdu, bool cancelled)
{
    auto it = pduCommand_.find(port);
    if (it == pduCommand_.end()) return Answer::error();
    // Copied before the erase, because name refers into this copy and not into the map.
    PendingPdu pending = it->second;
    const std::string& name = pending.command;
    long length = pending.length;
    pduCommand_.erase(it);
    if (cancelled) return Answer::ok();
    // Pending ^DPBW writes go to finishUsimWrite with their stored index, skipping the SMS PDU
    // checks.
    if (name == "^DPBW") return finishUsimWrite(port, pending.index, length, pdu);
    Answer bad;
    bad.final = "+CMS ERROR: 304";  // invalid PDU mode parameter
    std::string hex = trim(pdu);
    // The PDU must be a non-empty, even count of hex digits.
    if (hex.size() < 2 || hex.size() % 2 != 0) return bad;
    for (char c : hex)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return bad;
    // The first octet is the length of the service centre address; the rest
    // must be the TPDU length the command announced.
    long smscOctets = std::stol(hex.substr(0, 2), nullptr, 16);
    // With an announced length of 7 and a leading 07, exactly 1 + 7 + 7 = 15 octets (30 hex
    // digits) must follow the prompt.
    if (static_cast<long>(hex.size() / 2) != 1 + smscOctets + length) return bad;
    if (name == "+CMGS") {
        // Sending needs cregStat 1 or 5.
        if (s_.cregStat != 1 && s_.cregStat != 5) {
            Answer a;
            a.final = "+CMS ERROR: 331";  // no network service
            return a;
        }
        // The reference is incremented before it is reported and wraps from 255 to 0.
        messageRef_ = (messageRef_ + 1) % 256;
        recordSentSms(hex);
        return Answer::info("+CMGS: " + std::to_string(messageRef_));
    }
    // A write goes into the second storage, uppercased, with the stat given to the command.
    std::string storage = memories()[1];
    if (s_.sms[storage].size() >= 100) {
        Answer full;
        full.final = "+CMS ERROR: 322";  // memory full
        return full;
    }
    return Answer::info("+CMGW: " + std::to_string(storeSms(storage, pending.stat, toUpper(hex))));
}

// Always returns at least three names, unquoted and uppercased and padded with ME; a cpms of "SM"
// gives SM, ME, ME.
std::vector<std::string> CardModel::memories() const
{
    std::vector<std::string> out;
    for (const auto& m : splitParams(s_.cpms)) out.push_back(toUpper(unquote(m).value_or(m)));
    while (out.size() < 3) out.push_back("ME");
    return out;
}

int CardModel::storeSms(const std::string& storage, int stat, const std::string& pdu)
{
    auto& store = s_.sms[storage];
    // The lowest free index is used, so deleted slots are reused; indices 1 and 3 taken give 2.
    int index = 1;
    while (store.count(index)) ++index;
    store[index] = StoredSms{stat, pdu};
    return index;
}

std::optional<int> CardModel::receiveSms(const std::string& pduHex, std::string* error)
{
    std::string hex = toUpper(trim(pduHex));
    // Accepts 2 to 200 octets of hex, and the SMSC length must leave at least one TPDU octet.
    bool ok = hex.size() >= 4 && hex.size() % 2 == 0 && hex.size() <= 2 * 200;
    for (char c : hex) ok = ok && std::isxdigit(static_cast<unsigned char>(c));
    if (ok) {
        long smsc = std::stol(hex.substr(0, 2), nullptr, 16);
        ok = static_cast<long>(hex.size() / 2) > 1 + smsc;
    }
    if (!ok) {
        if (error) *error = "a PDU is hex digits: service centre length octet, address, TPDU";
        return std::nullopt;
    }
    std::string storage = memories()[2];
    if (s_.sms[storage].size() >= 100) {
        if (error) *error = "storage " + storage + " is full";
        return std::nullopt;
    }
    // Stored as unread (stat 0) in the third storage, then announced.
    int index = storeSms(storage, 0, hex);
    // Ports with cnmiMt 0 get no indication, but the message is stored all the same.
    for (const std::string& p : order_)
        if (settings_[p].cnmiMt > 0) host_.sendUrc(p, "+CMTI: \"" + storage + "\"," + std::to_string(index));
    return index;
}

}  // namespace cardemu
