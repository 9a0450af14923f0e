// Basic commands, the card's identity and the switch to the 27.010 multiplexer.
#include "AtText.h"
#include "CardArgs.h"
#include "CardModel.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace cardemu {

void CardModel::installBasicHandlers()
{
    // Basic commands.
    handlers_["E"] = [this](const std::string& port, const Cmd& c) -> Answer {
        // An empty argument counts as 0, so ATE alone turns echo off; any value other than 0 or 1
        // is rejected and the port is left unchanged.
        if (c.args.empty() || c.args == "0")
            settings(port).echo = false;
        else if (c.args == "1")
            settings(port).echo = true;
        else
            return Answer::error();
        return Answer::ok();
    };
    // Shared by Z and &F: it puts every setting of this one port back to its default but carries
    // modeReports over, so the port chosen for primary reports stays chosen after a reset.
    auto resetPort = [this](const std::string& port, const Cmd& c) -> Answer {
        if (!c.args.empty() && c.args != "0") return Answer::error();
        PortSettings& ps = settings(port);
        bool primary = ps.modeReports;
        ps = PortSettings{};
        ps.modeReports = primary;
        return Answer::ok();
    };
    handlers_["Z"] = resetPort;
    handlers_["&F"] = resetPort;
    // These commands are accepted for compatibility: each answers OK in every form and changes no
    // state.
    for (const char* name : {"V", "Q", "X", "L", "M", "&C", "&D", "&K", "&W", "&S"})
        handlers_[name] = [](const std::string&, const Cmd&) { return Answer::ok(); };
    // The parser packs the register number and value into args; reads always report 000, and
    // writes are accepted but not stored.
    handlers_["S"] = [](const std::string&, const Cmd& c) {
        if (c.kind == Cmd::Read) return Answer::info("000");
        return Answer::ok();
    };
    handlers_["I"] = [this](const std::string&, const Cmd&) {
        Answer a;
        a.lines = {"Manufacturer: " + s_.manufacturer, "Model: " + s_.model, "Revision: " + s_.revision,
                   "IMEI: " + s_.imei};
        return a;
    };

    // Identity.
    auto plain = [this](std::string CardState::*field) {
        return [this, field](const std::string&, const Cmd& c) -> Answer {
            if (c.kind == Cmd::Test) return Answer::ok();
            return Answer::info(s_.*field);
        };
    };
    handlers_["+CGMI"] = plain(&CardState::manufacturer);
    handlers_["+GMI"] = plain(&CardState::manufacturer);
    handlers_["+CGMM"] = plain(&CardState::model);
    handlers_["+GMM"] = plain(&CardState::model);
    handlers_["+CGMR"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::ok();
        return Answer::info("+CGMR: " + s_.revision);
    };
    handlers_["+CGSN"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::ok();
        return Answer::info("+CGSN: " + s_.imei);
    };
    // Copies the stored +CGSN handler, so +GSN replies with the same +CGSN: prefix.
    handlers_["+GSN"] = handlers_["+CGSN"];
    handlers_["+CMEE"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read) return Answer::info("+CMEE: " + std::to_string(settings(port).cmee));
        if (c.kind == Cmd::Test) return Answer::info("+CMEE: (0-2)");
        // The exec form with no argument resets the mode to 0; the set form must parse to at most
        // 2, e.g. AT+CMEE=2 selects the text errors of cmeLine.
        auto n = c.kind == Cmd::Exec ? std::optional<long>(0) : parseNumber(trim(c.args));
        if (!n || *n > 2) return Answer::error();
        settings(port).cmee = static_cast<int>(*n);
        return Answer::ok();
    };
    handlers_["+CBC"] = [](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::info("+CBC: (0-3),(0-100)");
        return Answer::info("+CBC: 0,100");
    };
    handlers_["+CSCS"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read) return Answer::info("+CSCS: \"" + s_.cscs + "\"");
        if (c.kind == Cmd::Test) {
            std::string list;
            for (const std::string& set : s_.charsets) list += (list.empty() ? "\"" : ",\"") + set + "\"";
            return Answer::info("+CSCS: (" + list + ")");
        }
        if (c.kind == Cmd::Exec) return Answer::ok();
        // The requested name is passed through textOf and upper-cased before matching, so ucs2
        // selects UCS2; a set outside the card's list leaves the current one unchanged.
        std::string v = toUpper(textOf(trim(c.args)));
        for (const std::string& set : s_.charsets)
            if (v == set) {
                s_.cscs = v;
                return Answer::ok();
            }
        return Answer::error();
    };
    handlers_["+CIND"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::info(
                "+CIND: (\"battchg\",(0-5)),(\"signal\",(0-5)),(\"service\",(0-1)),"
                "(\"message\",(0-1)),(\"call\",(0-1)),(\"roam\",(0-1)),(\"smsfull\",(0-1))");
        if (c.kind == Cmd::Read) {
            // Bars are rssi/6 capped at 5, and 0 when rssi is 99 or the radio is not ready: rssi
            // 20 gives 3 and rssi 31 gives 5. Service is 1 when registered at home (1) or roaming
            // (5).
            int bars = s_.rssi == 99 || !radioReady() ? 0 : std::min(5, s_.rssi / 6);
            int service = s_.cregStat == 1 || s_.cregStat == 5 ? 1 : 0;
            int roam = s_.cregStat == 5 ? 1 : 0;
            return Answer::info("+CIND: 5," + std::to_string(bars) + "," + std::to_string(service) + ",0,0," +
                                std::to_string(roam) + ",0");
        }
        return Answer::ok();
    };
    handlers_["+CMER"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read) return Answer::info("+CMER: 1,0,0," + std::to_string(settings(port).cmerInd) + ",0");
        if (c.kind == Cmd::Test) return Answer::info("+CMER: (0-3),(0),(0),(0-2),(0-1)");
        // Only the fourth parameter, the indicator reporting mode, is stored; a missing or
        // unparsable one keeps the previous value, and the other parameters are ignored.
        auto args = splitParams(c.args);
        if (auto ind = numberAt(args, 3)) settings(port).cmerInd = static_cast<int>(*ind);
        return Answer::ok();
    };
    handlers_["+CMUX"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::info("+CMUX: (0,1),(0),(1-6),(1-32768),(1-255),(0-100),(2-255),(1-255),(1-7)");
        if (c.kind != Cmd::Set) return Answer::error();
        auto args = splitParams(c.args);
        auto mode = numberAt(args, 0);
        if (!mode || *mode > 1) return Answer::error();
        // The subset, when given and non-empty, must be 0.
        if (auto subset = numberAt(args, 1); args.size() > 1 && !args[1].empty() && (!subset || *subset != 0))
            return Answer::error();
        // The frame size defaults to 31 and, when a fourth parameter is present, must lie in 1 to
        // 32768.
        long frameSize = 31;
        if (args.size() > 3 && !args[3].empty()) {
            auto n = parseNumber(args[3]);
            if (!n || *n < 1 || *n > 32768) return Answer::error();
            frameSize = *n;
        }
        // The host decides whether the switch can happen; a refusal comes back as CME error 4.
        if (!host_.requestMux(port, static_cast<int>(*mode), static_cast<int>(frameSize))) return cme(port, 4);
        return Answer::ok();
    };
}

}  // namespace cardemu
