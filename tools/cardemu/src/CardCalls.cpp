// Calls: hang-up, answer, dial, the call list and call holding; calls coming
// from and answered or ended by the far end (control).
#include "AtText.h"
#include "CardArgs.h"
#include "CardModel.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace cardemu {

void CardModel::installCallHandlers()
{
    // Drops every call at once, held and waiting ones included, and sends no report.
    handlers_["H"] = [this](const std::string&, const Cmd&) {
        calls_.clear();
        return Answer::ok();
    };
    // Answers the first call in state 4 (incoming) and first puts any active call on hold, so only
    // the answered call ends up active; with no incoming call the reply is NO CARRIER.
    handlers_["A"] = [this](const std::string&, const Cmd&) {
        for (Call& call : calls_) {
            if (call.state == 4) {
                for (Call& other : calls_)
                    if (other.state == 0) other.state = 1;
                call.state = 0;
                return Answer::ok();
            }
        }
        Answer a;
        a.final = "NO CARRIER";
        return a;
    };
    handlers_["D"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (auto e = simBlocked(port)) return *e;
        Answer a;
        std::string t = trim(c.args);
        // Only voice dials, which end in ';', are taken: the number must be 1 to 40 characters
        // made of digits and + * # p P w W.
        if (!t.empty() && t.back() == ';') {
            std::string number = t.substr(0, t.size() - 1);
            if (number.empty() || number.size() > 40) return Answer::error();
            for (char ch : number)
                if (!std::isdigit(static_cast<unsigned char>(ch)) && !std::strchr("+*#pPwW", ch))
                    return Answer::error();
            // Without registration at home (1) or roaming (5) the dial fails with NO CARRIER and
            // no call is added.
            if (s_.cregStat != 1 && s_.cregStat != 5) {
                a.final = "NO CARRIER";
                return a;
            }
            for (Call& other : calls_)
                if (other.state == 0) other.state = 1;
            // The card takes the dial at once; the call is active when the far end answers.
            calls_.push_back(Call{nextCallId_++, false, number, s_.manualAnswer ? 3 : 0});
            return Answer::ok();
        }
        a.final = "NO CARRIER";  // no data calls on this port
        return a;
    };
    handlers_["+CLCC"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::ok();
        Answer a;
        // One line per call, with direction 1 for incoming, the stored state, and type 145 when
        // the number starts with + or 129 otherwise.
        for (const Call& call : calls_)
            a.lines.push_back("+CLCC: " + std::to_string(call.id) + "," + (call.incoming ? "1" : "0") + "," +
                              std::to_string(call.state) + ",0,0,\"" + call.number + "\"," +
                              (call.number.rfind('+', 0) == 0 ? "145" : "129"));
        return a;
    };
    handlers_["+CHLD"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::info("+CHLD: (0,1,1x,2,2x,3,4)");
        if (c.kind != Cmd::Set) return Answer::error();
        std::string v = trim(c.args);
        // Only the first character picks the action; for 1, the rest is a call id, so AT+CHLD=12
        // releases call 2.
        if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0]))) return Answer::error();
        auto remove = [this](auto pred) {
            calls_.erase(std::remove_if(calls_.begin(), calls_.end(), pred), calls_.end());
        };
        switch (v[0]) {
        case '0': remove([](const Call& x) { return x.state == 1 || x.state == 5; }); break;
        case '1':
            if (v.size() > 1) {
                int id = std::atoi(v.c_str() + 1);
                remove([id](const Call& x) { return x.id == id; });
            } else {
                // A plain 1 releases the active calls, then makes the first held, incoming or
                // waiting call active.
                remove([](const Call& x) { return x.state == 0; });
                for (Call& x : calls_)
                    if (x.state == 1 || x.state == 4 || x.state == 5) {
                        x.state = 0;
                        break;
                    }
            }
            break;
        case '2':
            // Swaps: active calls go on hold, and held, incoming and waiting calls become active;
            // calls in other states keep their state.
            for (Call& x : calls_)
                x.state = x.state == 0 ? 1 : (x.state == 1 || x.state == 4 || x.state == 5) ? 0 : x.state;
            break;
        case '3':
            for (Call& x : calls_)
                if (x.state == 1) x.state = 0;
            break;
        case '4': calls_.clear(); break;
        default: return Answer::error();
        }
        return Answer::ok();
    };
}

// The far end calls in, with a number of digits and + only. With no call in progress, the call is
// added as incoming (4) and announced by RING and, if the port asks for it, +CLIP; with calls
// present, it is waiting (5) and announced by +CCWA.
bool CardModel::incomingCall(const std::string& number, std::string* error)
{
    for (char ch : number) {
        if (!std::isdigit(static_cast<unsigned char>(ch)) && ch != '+') {
            if (error) *error = "a number is digits with an optional leading +";
            return false;
        }
    }
    bool busy = !calls_.empty();
    calls_.push_back(Call{nextCallId_++, true, number, busy ? 5 : 4});
    int type = number.rfind('+', 0) == 0 ? 145 : 129;
    // Only the first port in natural order that has modeReports set gets the announcement; with no
    // such port, the call is still added, but silently.
    for (const std::string& p : order_) {
        if (!settings_[p].modeReports) continue;
        if (busy) {
            host_.sendUrc(p, "+CCWA: \"" + number + "\"," + std::to_string(type) + ",1");
        } else {
            host_.sendUrc(p, "RING");
            if (settings_[p].clip) host_.sendUrc(p, "+CLIP: \"" + number + "\"," + std::to_string(type));
        }
        break;
    }
    return true;
}

// The far end picks up: every outgoing call still in state 2 or 3 becomes active. Returns false
// when there was no such call.
bool CardModel::remoteAnswer()
{
    bool any = false;
    for (Call& call : calls_) {
        if (!call.incoming && (call.state == 2 || call.state == 3)) {
            call.state = 0;
            any = true;
        }
    }
    return any;
}

// The far end hangs up: all calls end and the primary port gets NO CARRIER, but only if there was
// a call.
void CardModel::remoteHangUp()
{
    if (calls_.empty()) return;
    calls_.clear();
    pushPrimary("NO CARRIER");
}

}  // namespace cardemu
