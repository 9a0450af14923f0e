// The network: functionality, registration, operators, signal and packet service.
#include "AtText.h"
#include "CardArgs.h"
#include "CardModel.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace cardemu {

// Registers the handlers for functionality, registration, operator selection, signal and packet
// data in handlers_. Every handler captures this, which is why CardModel cannot be copied.
// Registration changes go through radioChanged and setReg rather than writing cregStat directly.
void CardModel::installNetworkHandlers()
{
    // Set takes fun 0, 1 or 4 and an optional second parameter of 0 or 1, which is checked but not
    // stored. Each accepted change goes through radioChanged so that registration follows the
    // radio. For example, "AT+CFUN=4,1" stores 4, while "AT+CFUN=2" and "AT+CFUN=1,5" answer
    // ERROR; Exec also answers ERROR.
    handlers_["+CFUN"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read) return Answer::info("+CFUN: " + std::to_string(s_.cfun));
        if (c.kind == Cmd::Test) return Answer::info("+CFUN: (0,1,4),(0,1)");
        if (c.kind != Cmd::Set) return Answer::error();
        auto args = splitParams(c.args);
        auto fun = numberAt(args, 0);
        if (!fun || (*fun != 0 && *fun != 1 && *fun != 4) || args.size() > 2) return Answer::error();
        if (args.size() == 2 && args[1] != "0" && args[1] != "1") return Answer::error();
        s_.cfun = static_cast<int>(*fun);
        radioChanged();
        return Answer::ok();
    };
    // The command kind is not checked, so Read and Test forms also switch the radio off.
    handlers_["+CPWROFF"] = [this](const std::string&, const Cmd&) -> Answer {
        s_.cfun = 0;
        radioChanged();
        return Answer::ok();
    };

    // Builds one handler for +CREG (cs true) or +CGREG (cs false). The two differ only in the
    // printed name, the per-port mode field they use and the registration status they report.
    auto regHandler = [this](bool cs) {
        return [this, cs](const std::string& port, const Cmd& c) -> Answer {
            const char* name = cs ? "+CREG" : "+CGREG";
            // This is a reference into the port's own settings, so the assignment below changes
            // the mode of this port only.
            int& mode = cs ? settings(port).cregMode : settings(port).cgregMode;
            int stat = cs ? s_.cregStat : s_.cgregStat;
            if (c.kind == Cmd::Read) {
                std::string line = std::string(name) + ": " + std::to_string(mode) + "," + std::to_string(stat);
                // The location fields are shown only when mode is 2 and the status is 1 or 5. With
                // the default state, "AT+CREG?" in mode 2 reads +CREG: 2,1,"2A5B","0000C3F1".
                if (mode >= 2 && (stat == 1 || stat == 5)) line += ",\"" + s_.lac + "\",\"" + s_.ci + "\"";
                return Answer::info(line);
            }
            if (c.kind == Cmd::Test) return Answer::info(std::string(name) + ": (0-2)");
            // A plain "AT+CREG" acts as "AT+CREG=0"; any value above 2 answers ERROR.
            auto n = c.kind == Cmd::Exec ? std::optional<long>(0) : parseNumber(trim(c.args));
            if (!n || *n > 2) return Answer::error();
            // The old mode is kept before the assignment because the immediate report is sent only
            // when reports go from off to on, and only when the status is not 0.
            bool wasOff = mode == 0;
            mode = static_cast<int>(*n);
            Answer a;
            // Switching reports on tells the current state at once, as the
            // card does, so a host that enables reports late still learns it.
            if (wasOff && mode > 0 && stat != 0) a.urcs.push_back(std::string(name) + ": " + cregUrc(mode, stat));
            return a;
        };
    };
    handlers_["+CREG"] = regHandler(true);
    handlers_["+CGREG"] = regHandler(false);

    handlers_["+CSQ"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::info("+CSQ: (0-31,99),(0-7,99)");
        // With the radio off or the SIM not ready, this reports 99,99 whatever rssi and ber hold.
        // Test is answered first, so it works in any state.
        if (!radioReady()) return Answer::info("+CSQ: 99,99");
        return Answer::info("+CSQ: " + std::to_string(s_.rssi) + "," + std::to_string(s_.ber));
    };

    // Outside registration status 1 or 5 only the mode is reported. Otherwise the line carries the
    // mode, the format, the operator name in that format and the access technology.
    auto copsRead = [this](const std::string&, const Cmd&) -> Answer {
        if (s_.cregStat != 1 && s_.cregStat != 5) return Answer::info("+COPS: " + std::to_string(s_.copsMode));
        return Answer::info("+COPS: " + std::to_string(s_.copsMode) + "," + std::to_string(s_.copsFormat) + ",\"" +
                            operatorName(s_.copsFormat) + "\"," + std::to_string(s_.act));
    };
    handlers_["+COPS"] = [this, copsRead](const std::string& port, const Cmd& c) -> Answer {
        // Exec is answered like Read, with the current selection.
        if (c.kind == Cmd::Read || c.kind == Cmd::Exec) return copsRead(port, c);
        if (c.kind == Cmd::Test) {
            // Test (the operator scan) checks the SIM before the radio, so a locked SIM reports
            // its own error before the +CME 30 for a radio that is not on.
            if (auto e = simBlocked(port)) return *e;
            if (s_.cfun != 1) return cme(port, 30);
            return Answer::info(copsList());
        }
        auto args = splitParams(c.args);
        auto mode = numberAt(args, 0);
        // The mode must be 0 to 4. The format is optional, and an empty second field counts as
        // absent, but a given format must be 0 to 2.
        if (!mode || *mode > 4) return Answer::error();
        std::optional<long> format;
        if (args.size() > 1 && !args[1].empty()) {
            format = parseNumber(args[1]);
            if (!format || *format > 2) return Answer::error();
        }
        switch (*mode) {
        // Mode 3 only sets the format used by later reads; it requires a format and leaves
        // registration alone.
        case 3:
            if (!format) return Answer::error();
            s_.copsFormat = static_cast<int>(*format);
            return Answer::ok();
        // Back to automatic: when the card is unregistered but ready and the search has ended, it
        // registers again at once with the configured netStat and psStat. Before searchDone_ is
        // set, registration is left to the search.
        case 0:
            if (format) s_.copsFormat = static_cast<int>(*format);
            s_.copsMode = 0;
            if (s_.cregStat == 0 && radioReady() && searchDone_) setReg(s_.netStat, s_.psStat);
            return Answer::ok();
        // Mode 2 deregisters both domains without any SIM check, and reads then show only the
        // mode.
        case 2:
            s_.copsMode = 2;
            setReg(0, 0);
            return Answer::ok();
        // Manual selection needs a format and a quoted name that findOperator matches in that
        // format. An unknown name answers +CME 30 and an operator with status 3 answers +CME 32.
        // Mode 4 is stored as 1. A fourth argument other than 0 or 2 is ignored rather than
        // refused.
        default: {  // 1 manual, 4 manual then automatic
            if (auto e = simBlocked(port)) return *e;
            if (!format || args.size() < 3) return Answer::error();
            auto name = unquote(args[2]);
            if (!name) return Answer::error();
            const OperatorInfo* op = findOperator(*name, static_cast<int>(*format));
            if (!op) return cme(port, 30);
            if (op->status == 3) return cme(port, 32);
            s_.copsMode = static_cast<int>(*mode == 4 ? 1 : *mode);
            s_.copsFormat = static_cast<int>(*format);
            s_.operatorNumeric = op->numeric;
            if (auto act = numberAt(args, 3); act && (*act == 0 || *act == 2)) s_.act = static_cast<int>(*act);
            // A configured netStat of 0 is registered as 1, so a manual choice always registers.
            // For example, with netStat 0 and psStat 1 this calls setReg(1, 1).
            if (radioReady() && searchDone_) setReg(s_.netStat == 0 ? 1 : s_.netStat, s_.psStat);
            return Answer::ok();
        }
        }
    };
    // Lists every knownOperators entry in table order, as numeric code and long name; Test answers
    // OK alone.
    handlers_["+COPN"] = [](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::ok();
        Answer a;
        for (const OperatorInfo& op : knownOperators())
            a.lines.push_back(std::string("+COPN: \"") + op.numeric + "\",\"" + op.longName + "\"");
        return a;
    };
    // The SIM check covers every kind. Read answers two fixed entries that no state holds, and Set
    // or Exec answer OK without storing anything.
    handlers_["+CPOL"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (auto e = simBlocked(port)) return *e;
        if (c.kind == Cmd::Read) {
            Answer a;
            a.lines = {"+CPOL: 1,2,\"46000\",1,0,1", "+CPOL: 2,2,\"46002\",1,0,1"};
            return a;
        }
        if (c.kind == Cmd::Test) return Answer::info("+CPOL: (1-50),(0-2)");
        return Answer::ok();
    };
    // Stores the selection 0 to 2; a value that does not parse, or is larger, answers ERROR.
    handlers_["+CPLS"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read) return Answer::info("+CPLS: " + std::to_string(s_.cplsSel));
        if (c.kind == Cmd::Test) return Answer::info("+CPLS: (0-2)");
        auto n = parseNumber(trim(c.args));
        if (!n || *n > 2) return Answer::error();
        s_.cplsSel = static_cast<int>(*n);
        return Answer::ok();
    };

    // Packet data.
    handlers_["+CGATT"] = [this](const std::string&, const Cmd& c) -> Answer {
        // Only the flag is stored; attaching does not depend on registration and does not change
        // it.
        if (c.kind == Cmd::Read) return Answer::info(std::string("+CGATT: ") + (s_.attached ? "1" : "0"));
        if (c.kind == Cmd::Test) return Answer::info("+CGATT: (0,1)");
        auto n = parseNumber(trim(c.args));
        if (!n || *n > 1) return Answer::error();
        s_.attached = *n == 1;
        return Answer::ok();
    };
    // Read lists each defined context as state 0 (not active); all other forms answer OK and
    // change nothing.
    handlers_["+CGACT"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read) {
            Answer a;
            for (const auto& [cid, fields] : s_.pdp) a.lines.push_back("+CGACT: " + std::to_string(cid) + ",0");
            return a;
        }
        return Answer::ok();
    };
    handlers_["+CGDCONT"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read) {
            Answer a;
            for (const auto& [cid, fields] : s_.pdp)
                a.lines.push_back("+CGDCONT: " + std::to_string(cid) + "," + fields);
            return a;
        }
        if (c.kind == Cmd::Test) return Answer::info("+CGDCONT: (1-11),\"IP\",,,(0-2),(0-4)");
        if (c.kind != Cmd::Set) return Answer::error();
        auto args = splitParams(c.args);
        auto cid = numberAt(args, 0);
        // The cid must be 1 to 11 and at most six fields may be given. A lone cid deletes that
        // context, and deleting an undefined one still answers OK.
        if (!cid || *cid < 1 || *cid > 11 || args.size() > 6) return Answer::error();
        if (args.size() == 1) {
            s_.pdp.erase(static_cast<int>(*cid));
            return Answer::ok();
        }
        // The PDP type must be quoted and is matched regardless of case; it is stored in upper
        // case.
        auto type = unquote(args[1]);
        if (!type || (toUpper(*type) != "IP" && toUpper(*type) != "PPP" && toUpper(*type) != "IPV6"))
            return Answer::error();
        // A missing or empty APN or address becomes "", while a given one is kept as sent but must
        // be quoted. The last two fields default to 0 and may not exceed 2 and 4.
        std::string apn = args.size() > 2 && !args[2].empty() ? args[2] : "\"\"";
        std::string addr = args.size() > 3 && !args[3].empty() ? args[3] : "\"\"";
        if (!unquote(apn) || !unquote(addr)) return Answer::error();
        std::string d = args.size() > 4 && !args[4].empty() ? args[4] : "0";
        std::string h = args.size() > 5 && !args[5].empty() ? args[5] : "0";
        auto dn = parseNumber(d), hn = parseNumber(h);
        if (!dn || *dn > 2 || !hn || *hn > 4) return Answer::error();
        // For example, AT+CGDCONT=1,"ip","internet" stores "IP","internet","",0,0, which reads
        // back as +CGDCONT: 1,"IP","internet","",0,0.
        s_.pdp[static_cast<int>(*cid)] = "\"" + toUpper(*type) + "\"," + apn + "," + addr + "," + d + "," + h;
        return Answer::ok();
    };
    handlers_["+CGEQREQ"] = [this](const std::string&, const Cmd& c) -> Answer {
        // These twelve values fill any missing or empty field on Set, and are also printed for a
        // context that has no stored QoS.
        static const char* defaults[] = {"4", "0", "0", "0", "0", "2", "0", "\"0E0\"", "\"0E0\"", "3", "0", "0"};
        if (c.kind == Cmd::Read) {
            Answer a;
            // Read walks the defined contexts, not the QoS map, so QoS stored for an undefined cid
            // is not shown.
            for (const auto& [cid, fields] : s_.pdp) {
                auto q = s_.qos.find(cid);
                std::string f;
                if (q != s_.qos.end()) {
                    f = q->second;
                } else {
                    for (std::size_t i = 0; i < 12; ++i) f += (i ? "," : "") + std::string(defaults[i]);
                }
                a.lines.push_back("+CGEQREQ: " + std::to_string(cid) + "," + f);
            }
            return a;
        }
        if (c.kind == Cmd::Test)
            return Answer::info(
                "+CGEQREQ: \"IP\",(0-4),(0-2048),(0-2800),(0-2048),(0-2800),(0-2),(0-1500),"
                "(\"0E0\",\"1E2\",\"7E3\",\"1E3\",\"1E4\",\"1E5\",\"1E6\",\"1E1\"),"
                "(\"0E0\",\"5E2\",\"1E2\",\"5E3\",\"4E3\",\"1E3\",\"1E4\",\"1E5\",\"1E6\",\"6E8\"),"
                "(0-3),(0-4000),(0-3)");
        if (c.kind != Cmd::Set) return Answer::error();
        auto args = splitParams(c.args);
        auto cid = numberAt(args, 0);
        // At most thirteen arguments are allowed: the cid and twelve fields. A lone cid drops that
        // context's QoS, so later reads fall back to the defaults.
        if (!cid || *cid < 1 || *cid > 11 || args.size() > 13) return Answer::error();
        if (args.size() == 1) {
            s_.qos.erase(static_cast<int>(*cid));
            return Answer::ok();
        }
        // Limits per field (index after the cid); quoted fields are the two error ratios.
        static const long limits[] = {4, 2048, 2800, 2048, 2800, 2, 1500, -1, -1, 3, 4000, 3};
        std::string fields;
        // Each of the twelve positions is either checked against its limit or filled from
        // defaults. For example, AT+CGEQREQ=1,3,64 stores 3,64,0,0,0,2,0,"0E0","0E0",3,0,0.
        for (std::size_t i = 1; i <= 12; ++i) {
            std::string v = i < args.size() ? args[i] : std::string();
            long limit = limits[i - 1];
            if (!v.empty()) {
                // An error ratio must be quoted with three characters and 'E' in the middle (e.g.
                // "1E3"); it is stored with its quotes, as sent.
                if (limit < 0) {
                    auto q = unquote(v);
                    if (!q || q->size() != 3 || q->at(1) != 'E') return Answer::error();
                } else {
                    auto n = parseNumber(v);
                    if (!n || *n > limit) return Answer::error();
                }
            } else {
                v = defaults[i - 1];
            }
            fields += (i > 1 ? "," : "") + v;
        }
        s_.qos[static_cast<int>(*cid)] = fields;
        return Answer::ok();
    };
}

}  // namespace cardemu
