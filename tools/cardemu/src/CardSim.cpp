// The SIM: PIN and PUK, facility locks and the SIM's own commands.
#include "AtText.h"
#include "CardArgs.h"
#include "CardModel.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace cardemu {

// Registers the SIM command handlers. Each one is a lambda that takes the port and the parsed Cmd
// and returns an Answer, and all of them share the SIM state in s_: the sim state, the PIN, PIN2
// and PUK codes, their retry counters and the lock flags. +CPIN drives the state machine. Wrong
// PINs count pinLeft down into Puk, wrong PUKs count pukLeft down into Blocked, and a correct
// entry resets the counters and calls simReady(). Most of the other handlers first ask
// simBlocked(port) and return its error if it gives one.
void CardModel::installSimHandlers()
{
    handlers_["+CPIN"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::ok();
        // Read and Exec both only report the state; a Set falls through to code entry below.
        if (c.kind == Cmd::Read || c.kind == Cmd::Exec) {
            switch (s_.sim) {
            case SimState::Ready: return Answer::info("+CPIN: READY");
            case SimState::Pin: return Answer::info("+CPIN: SIM PIN");
            case SimState::Puk: return Answer::info("+CPIN: SIM PUK");
            case SimState::Absent: return cme(port, 10);
            case SimState::Blocked: return cme(port, 13);
            }
        }
        auto args = splitParams(c.args);
        // A Set takes one code, or a PUK plus a new PIN; no parameters or more than two give a
        // plain ERROR.
        if (args.empty() || args.size() > 2) return Answer::error();
        std::string first = textOf(args[0]);
        switch (s_.sim) {
        case SimState::Absent: return cme(port, 10);
        case SimState::Blocked: return cme(port, 13);
        // Entering a code while nothing is awaited fails with error 3 and spends no try.
        case SimState::Ready: return cme(port, 3);
        case SimState::Pin:
            if (first == s_.pin) {
                // A correct PIN restores all three tries before simReady() runs.
                s_.pinLeft = 3;
                simReady();
                return Answer::ok();
            }
            // Each wrong PIN spends one try. When the counter reaches zero the SIM moves to Puk,
            // so with 1 try left a wrong PIN gives 0 and Puk. The clamp keeps the counter from
            // going negative.
            if (--s_.pinLeft <= 0) {
                s_.pinLeft = 0;
                s_.sim = SimState::Puk;
            }
            return cme(port, 16);
        case SimState::Puk: {
            // In Puk state the new PIN is required, and a lone PUK gets error 12 without spending
            // a PUK try.
            if (args.size() < 2) return cme(port, 12);
            std::string newPin = textOf(args[1]);
            // The PUK counts only together with a new PIN that isPinText accepts at 4 to 8
            // characters, so a right PUK with a bad new PIN still costs a try.
            if (first == s_.puk && isPinText(newPin, 4, 8)) {
                s_.pin = newPin;
                s_.pinLeft = 3;
                s_.pukLeft = 10;
                simReady();
                return Answer::ok();
            }
            // Starting from the 10 that a good PUK restores, the tenth failure sets pukLeft to 0
            // and moves the SIM to Blocked.
            if (--s_.pukLeft <= 0) {
                s_.pukLeft = 0;
                s_.sim = SimState::Blocked;
            }
            return cme(port, 16);
        }
        }
        // Reached only if s_.sim holds none of the listed states.
        return Answer::error();
    };

    handlers_["+CLCK"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::info(
                "+CLCK: "
                "(\"SC\",\"AO\",\"OI\",\"OX\",\"AI\",\"IR\",\"AB\",\"AG\",\"AC\",\"FD\",\"PN\",\"PU\",\"PP\",\"PC\","
                "\"PF\",\"CS\",\"PS\",\"NT\",\"NM\",\"NS\",\"NA\")");
        if (c.kind != Cmd::Set) return Answer::error();
        auto args = splitParams(c.args);
        auto fac = args.empty() ? std::nullopt : unquote(args[0]);
        auto mode = numberAt(args, 1);
        // The facility must be quoted and the mode must be 0 to 2. The name is not checked against
        // the test list, so any facility can be stored in s_.locks.
        if (!fac || !mode || *mode > 2) return Answer::error();
        std::string f = toUpper(*fac);
        if (s_.sim == SimState::Absent) return cme(port, 10);
        if (*mode == 2) {
            // The SC query reads pinLock and is answered before simBlocked is asked. Other queries
            // go through simBlocked, and operator[] creates a zero entry for an unknown facility.
            if (f == "SC") return Answer::info("+CLCK: " + std::string(s_.pinLock ? "1" : "0"));
            if (auto e = simBlocked(port)) return *e;
            return Answer::info("+CLCK: " + std::to_string(s_.locks[f]));
        }
        if (auto e = simBlocked(port)) return *e;
        std::string password = args.size() > 2 ? textOf(args[2]) : std::string();
        // SC and FD need their code passed by checkFacilityCode, which is told by the sc flag
        // which code applies. On success the matching counter, pinLeft or pin2Left, is reset to 3.
        if (f == "SC" || f == "FD") {
            bool sc = f == "SC";
            if (auto e = checkFacilityCode(port, sc, password)) return *e;
            (sc ? s_.pinLeft : s_.pin2Left) = 3;
            // The SC lock lives in pinLock, which the SC query reads and ^DSRST uses to send a
            // ready SIM back to Pin.
            if (sc)
                s_.pinLock = *mode == 1;
            else
                s_.locks[f] = static_cast<int>(*mode);
            return Answer::ok();
        }
        // Other facilities need no password; any given one is ignored.
        s_.locks[f] = static_cast<int>(*mode);
        return Answer::ok();
    };

    handlers_["+CPWD"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::info("+CPWD: (\"SC\",8),(\"P2\",8),(\"AO\",4),(\"AB\",4)");
        if (c.kind != Cmd::Set) return Answer::error();
        if (auto e = simBlocked(port)) return *e;
        auto args = splitParams(c.args);
        auto fac = args.empty() ? std::nullopt : unquote(args[0]);
        // Needs the facility, the old code and the new code.
        if (!fac || args.size() < 3) return Answer::error();
        std::string f = toUpper(*fac);
        std::string oldCode = textOf(args[1]);
        std::string newCode = textOf(args[2]);
        if (f == "SC" || f == "P2") {
            bool sc = f == "SC";
            // References let one path update either the PIN or PIN2 together with its own retry
            // counter.
            std::string& code = sc ? s_.pin : s_.pin2;
            int& left = sc ? s_.pinLeft : s_.pin2Left;
            if (auto e = checkFacilityCode(port, sc, oldCode)) return *e;
            // The old code has already been verified here, and a new code that isPinText rejects
            // at 4 to 8 characters gets error 16.
            if (!isPinText(newCode, 4, 8)) return cme(port, 16);
            left = 3;
            code = newCode;
            return Answer::ok();
        }
        // Other facilities, AO and AB included, answer OK without storing anything.
        return Answer::ok();
    };

    handlers_["^DPIN2"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind != Cmd::Set) return c.kind == Cmd::Test ? Answer::ok() : Answer::error();
        if (auto e = simBlocked(port)) return *e;
        auto args = splitParams(c.args);
        if (args.empty()) return Answer::error();
        // Once pin2Left is zero, error 18 is returned without comparing.
        if (s_.pin2Left <= 0) return cme(port, 18);
        // Each mismatch spends one try. There is no clamp, but the check above keeps the counter
        // from dropping below zero.
        if (textOf(args[0]) != s_.pin2) {
            --s_.pin2Left;
            return cme(port, 16);
        }
        s_.pin2Left = 3;
        return Answer::ok();
    };

    handlers_["^DRAP"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::ok();
        if (s_.sim == SimState::Absent) return cme(port, 10);
        // Remaining tries in the order PIN, PIN2, PUK, PUK2; ^CPIN below uses a different order.
        return Answer::info("^DRAP: " + std::to_string(s_.pinLeft) + "," + std::to_string(s_.pin2Left) + "," +
                            std::to_string(s_.pukLeft) + "," + std::to_string(s_.puk2Left));
    };

    handlers_["^CPIN"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::ok();
        const char* code = "READY";
        switch (s_.sim) {
        case SimState::Ready: break;
        case SimState::Pin: code = "SIM PIN"; break;
        case SimState::Puk: code = "SIM PUK"; break;
        case SimState::Absent: return cme(port, 10);
        case SimState::Blocked: return cme(port, 13);
        }
        // Order here is PIN, PUK, PIN2, PUK2.
        return Answer::info(std::string("^CPIN: ") + code + "," + std::to_string(s_.pinLeft) + "," +
                            std::to_string(s_.pukLeft) + "," + std::to_string(s_.pin2Left) + "," +
                            std::to_string(s_.puk2Left));
    };

    handlers_["^CARDMODE"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::ok();
        if (s_.sim == SimState::Absent) return cme(port, 10);
        // Reports 2 whenever a SIM is present.
        return Answer::info("^CARDMODE: 2");
    };

    handlers_["+CIMI"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::ok();
        if (auto e = simBlocked(port)) return *e;
        return Answer::info(s_.imsi);
    };
    handlers_["+CNUM"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::ok();
        if (auto e = simBlocked(port)) return *e;
        // The type is 145 when the number starts with '+' and 129 otherwise, the same rule +CPBW
        // uses; rfind at position 0 tests only the prefix.
        return Answer::info("+CNUM: \"\",\"" + s_.msisdn + "\"," + (s_.msisdn.rfind('+', 0) == 0 ? "145" : "129"));
    };
}

}  // namespace cardemu
