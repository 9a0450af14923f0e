// The vendor's own commands and reports.
#include "AtText.h"
#include "CardArgs.h"
#include "CardModel.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace cardemu {

// Handles vendor commands and +HSIND. Most of them answer from preformatted strings in s_, or
// validate a value and keep it per port through settings(port). ^DSTM and ^DSRST change shared
// radio state: ^DSTM may change s_.act and push a ^MODE report, and ^DSRST sets cfun to 0 and
// calls radioChanged(). A small factory builds on/off report switches, which are then wrapped so
// that reads return current shared values.
void CardModel::installVendorHandlers()
{
    handlers_["^DSQ"] = [this](const std::string& port, const Cmd& c) -> Answer {
        // The level reads 0 unless radioReady().
        int level = radioReady() ? s_.dsq : 0;
        if (c.kind == Cmd::Read || c.kind == Cmd::Exec) return Answer::info("^DSQ: " + std::to_string(level));
        if (c.kind == Cmd::Test) return Answer::info("^DSQ: (0-2)");
        auto n = parseNumber(trim(c.args));
        if (!n || *n > 2) return Answer::error();
        // Value 2 is a one-shot query and is not stored; 0 and 1 set dsqMode.
        if (*n == 2) return Answer::info("^DSQ: " + std::to_string(level));
        settings(port).dsqMode = static_cast<int>(*n);
        return Answer::ok();
    };
    handlers_["^DSTM"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read || c.kind == Cmd::Exec) return Answer::info("^DSTM: " + s_.dstm);
        if (c.kind == Cmd::Test) return Answer::info("^DSTM: (0-1),(0-1),(0,2)");
        auto args = splitParams(c.args);
        auto behaviour = numberAt(args, 0);
        auto modeType = numberAt(args, 1);
        // Behaviour and mode type must each be 0 or 1, with at most three parameters.
        if (!behaviour || *behaviour > 1 || !modeType || *modeType > 1 || args.size() > 3) return Answer::error();
        int act = s_.act;
        // Mode type 1 needs the act (0 or 2) as its third parameter and makes it current. With
        // mode type 0 a third value is only checked, and the current act is kept and written into
        // dstm.
        if (*modeType == 1) {
            auto a = numberAt(args, 2);
            if (!a || (*a != 0 && *a != 2)) return Answer::error();
            act = static_cast<int>(*a);
        } else if (args.size() == 3) {
            auto a = parseNumber(args[2]);
            if (!a || (*a != 0 && *a != 2)) return Answer::error();
        }
        s_.dstm = std::to_string(*behaviour) + "," + std::to_string(*modeType) + "," + std::to_string(act);
        Answer ok;
        // ^MODE goes to the primary port only when act really changes.
        if (act != s_.act) {
            s_.act = act;
            pushPrimary("^MODE: " + std::to_string(act));
        }
        return ok;
    };
    handlers_["^DDTM"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read || c.kind == Cmd::Exec) return Answer::info("^DDTM: " + s_.ddtm);
        if (c.kind == Cmd::Test) return Answer::info("^DDTM: (0-1),(0,2)");
        auto args = splitParams(c.args);
        auto mode = numberAt(args, 0);
        auto act = numberAt(args, 1);
        // Both parameters are required: mode 0 or 1, act 0 or 2.
        if (!mode || *mode > 1 || !act || (*act != 0 && *act != 2) || args.size() > 2) return Answer::error();
        s_.ddtm = std::to_string(*mode) + "," + std::to_string(*act);
        return Answer::ok();
    };
    // Takes a pointer to a bool member of PortSettings, so one factory serves several per-port
    // flags; it handles only Test and a 0 or 1 Set.
    auto reportSwitch = [this](bool PortSettings::*flag, const char* name) {
        return [this, flag, name](const std::string& port, const Cmd& c) -> Answer {
            if (c.kind == Cmd::Test) return Answer::info(std::string(name) + ": (0,1)");
            if (c.kind != Cmd::Set) return Answer::error();
            auto n = parseNumber(trim(c.args));
            if (!n || *n > 1) return Answer::error();
            settings(port).*flag = *n == 1;
            return Answer::ok();
        };
    };
    handlers_["+HSIND"] = reportSwitch(&PortSettings::hsind, "+HSIND");
    handlers_["^DCINFO"] = reportSwitch(&PortSettings::dcinfo, "^DCINFO");
    {
        // The switches handle only Set and Test, so each is wrapped: reads answer from shared
        // state in s_, and everything else falls through to the copy taken after registration.
        auto hs = handlers_["+HSIND"];
        handlers_["+HSIND"] = [this, hs](const std::string& port, const Cmd& c) -> Answer {
            if (c.kind == Cmd::Read || c.kind == Cmd::Exec) return Answer::info("+HSIND: " + std::to_string(s_.hsdpa));
            return hs(port, c);
        };
        auto dc = handlers_["^DCINFO"];
        handlers_["^DCINFO"] = [this, dc](const std::string& port, const Cmd& c) -> Answer {
            if (c.kind == Cmd::Read || c.kind == Cmd::Exec) return Answer::info("^DCINFO: " + s_.dcinfo);
            return dc(port, c);
        };
    }
    handlers_["^DSML"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::ok();
        if (auto e = simBlocked(port)) return *e;
        Answer a;
        std::string rest = s_.dsml;
        std::size_t pos;
        // s_.dsml holds entries separated by ';', each sent as its own line; "a;b;" gives two
        // lines, since a trailing ';' adds none.
        while ((pos = rest.find(';')) != std::string::npos) {
            a.lines.push_back("^DSML: " + rest.substr(0, pos));
            rest = rest.substr(pos + 1);
        }
        if (!rest.empty()) a.lines.push_back("^DSML: " + rest);
        return a;
    };
    handlers_["^DTQOS"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::ok();
        if (auto e = simBlocked(port)) return *e;
        // Any numeric argument returns the same stored s_.dtqos; the number itself is not used.
        if (c.kind != Cmd::Set || !parseNumber(trim(c.args))) return Answer::error();
        return Answer::info("^DTQOS: " + s_.dtqos);
    };
    handlers_["^DPBE"] = [](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::ok();
        return Answer::info("^DPBE: \"112\",\"911\",\"110\",\"119\",\"120\"");
    };
    handlers_["^HVER"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::ok();
        return Answer::info("^HVER: " + s_.hwver);
    };
    // A ready SIM with the PIN lock on needs the PIN again; radioChanged() is called after both
    // changes so it sees them.
    handlers_["^DSRST"] = [this](const std::string&, const Cmd&) -> Answer {
        s_.cfun = 0;
        if (s_.pinLock && s_.sim == SimState::Ready) s_.sim = SimState::Pin;
        radioChanged();
        return Answer::ok();
    };
    for (const char* name : {"^DCPI", "^DSCI", "^DTCS", "^DPBN", "^DSMN", "^RKEPBI"}) {
        // Accepted and ignored: a Set must carry a number from 0 to 9, everything else answers OK,
        // and nothing is stored.
        handlers_[name] = [](const std::string&, const Cmd& c) -> Answer {
            if (c.kind == Cmd::Set) {
                auto n = parseNumber(trim(c.args));
                if (!n || *n > 9) return Answer::error();
            }
            return Answer::ok();
        };
    }
}

}  // namespace cardemu
