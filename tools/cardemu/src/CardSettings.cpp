// Settings the host writes and reads back: caller number, advice of charge,
// service centre, voice mail, USSD, forwarding, waiting, cell broadcast.
#include "AtText.h"
#include "CardArgs.h"
#include "CardModel.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace cardemu {

// A handler for a command that only stores a setting: Set and Exec answer OK,
// Read answers "<name>: <value>", Test answers the given ranges.
#define CARD_SIMPLE(NAME, READ, TEST)                                                                  \
    handlers_[NAME] = [this](const std::string& port, const Cmd& c) -> Answer {                        \
        (void)port;                                                                                    \
        if (c.kind == Cmd::Read) return std::string(READ).empty() ? Answer::ok() : Answer::info(READ); \
        if (c.kind == Cmd::Test) return std::string(TEST).empty() ? Answer::ok() : Answer::info(TEST); \
        return Answer::ok();                                                                           \
    }

// Registers the setting commands. A few store what they are given (caller id per port, service
// centre, voice mail, broadcast ids); the others answer fixed values. Most of the ones that depend
// on the SIM check simBlocked first.
void CardModel::installSettingHandlers()
{
    // Settings the host writes and reads back.
    handlers_["+CLIP"] = [this](const std::string& port, const Cmd& c) -> Answer {
        // The first field is this port's flag; the second is always 1.
        if (c.kind == Cmd::Read) return Answer::info(std::string("+CLIP: ") + (settings(port).clip ? "1" : "0") + ",1");
        if (c.kind == Cmd::Test) return Answer::info("+CLIP: (0,1)");
        // Set must give 0 or 1. Exec is not checked: it turns the report off unless its arguments
        // parse as 1.
        auto n = parseNumber(trim(c.args));
        if (c.kind == Cmd::Set && (!n || *n > 1)) return Answer::error();
        settings(port).clip = n && *n == 1;
        return Answer::ok();
    };
    // Through CARD_SIMPLE, Read and Test answer the fixed literals, and an empty literal gives a
    // plain OK. Set and Exec always answer OK and store nothing, so a read never shows what was
    // written.
    CARD_SIMPLE("+VTS", "", "");
    CARD_SIMPLE("+CTFR", "", "");
    CARD_SIMPLE("+CBST", "+CBST: 134,1,0", "+CBST: (7,12,14,16,134),(0,1),(0,1)");
    CARD_SIMPLE("+CCWE", "+CCWE: 1", "+CCWE: (0,1)");
    CARD_SIMPLE("+CSSN", "+CSSN: 1,1", "+CSSN: (0,1),(0,1)");
    CARD_SIMPLE("+CRC", "+CRC: 0", "+CRC: (0,1)");
    CARD_SIMPLE("+CCED", "", "");
    CARD_SIMPLE("+CMGF", "+CMGF: 0", "+CMGF: (0,1)");
    CARD_SIMPLE("+CVIB", "+CVIB: 0", "+CVIB: (0,1)");
    CARD_SIMPLE("+CSIL", "+CSIL: 0", "+CSIL: (0,1)");
    CARD_SIMPLE("+CLIR", "+CLIR: 0,2", "+CLIR: (0-2)");
    CARD_SIMPLE("+CCUG", "+CCUG: 0,0,0", "");
    CARD_SIMPLE("+CPUC", "+CPUC: \"\",\"\"", "");
    CARD_SIMPLE("+CACM", "+CACM: \"000000\"", "");
    CARD_SIMPLE("+CAMM", "+CAMM: \"000000\"", "");
    CARD_SIMPLE("+CGEREP", "+CGEREP: 0,0", "+CGEREP: (0-2),(0-1)");
    CARD_SIMPLE("+CGSMS", "+CGSMS: 1", "+CGSMS: (0-3)");
    CARD_SIMPLE("+CMMS", "+CMMS: 0", "+CMMS: (0-2)");
    CARD_SIMPLE("+CPBF", "", "+CPBF: 40,14");
    // Exec and "=0" answer a fixed meter value, "=1" and "=2" answer OK, and anything else answers
    // ERROR.
    handlers_["+CAOC"] = [](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read) return Answer::info("+CAOC: 2");
        if (c.kind == Cmd::Test) return Answer::info("+CAOC: (0-2)");
        if (c.kind == Cmd::Exec || trim(c.args) == "0") return Answer::info("+CAOC: \"000000\"");
        auto n = parseNumber(trim(c.args));
        return n && *n <= 2 ? Answer::ok() : Answer::error();
    };
    // Set needs a quoted number. A given type is kept as sent; otherwise it is 145 when the number
    // starts with '+' and 129 if not. For example, AT+CSCA="+123" stores "+123",145. Test and Exec
    // answer OK.
    handlers_["+CSCA"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (auto e = simBlocked(port)) return *e;
        if (c.kind == Cmd::Read) return Answer::info("+CSCA: " + s_.csca);
        if (c.kind == Cmd::Set) {
            auto args = splitParams(c.args);
            if (args.empty() || !unquote(args[0])) return Answer::error();
            std::string number = *unquote(args[0]);
            std::string type = args.size() > 1 ? args[1] : (number.rfind('+', 0) == 0 ? "145" : "129");
            s_.csca = "\"" + number + "\"," + type;
        }
        return Answer::ok();
    };
    // Mode 0 resets to the empty default. Mode 1 needs a quoted number, and its type defaults to
    // 129. Both are stored as sent.
    handlers_["+CSVM"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (auto e = simBlocked(port)) return *e;
        if (c.kind == Cmd::Read) return Answer::info("+CSVM: " + s_.csvm);
        if (c.kind == Cmd::Test) return Answer::info("+CSVM: (0,1),(129,145,161)");
        if (c.kind == Cmd::Set) {
            auto args = splitParams(c.args);
            auto mode = numberAt(args, 0);
            if (!mode || *mode > 1) return Answer::error();
            if (*mode == 0)
                s_.csvm = "0,\"\",129";
            else if (args.size() >= 2 && unquote(args[1]))
                s_.csvm = "1," + args[1] + "," + (args.size() > 2 ? args[2] : std::string("129"));
            else
                return Answer::error();
        }
        return Answer::ok();
    };
    // Two or more parameters make a request: the SIM is checked and registration must be 1 or 5,
    // otherwise +CME 30. The reply is a fixed +CUSD queued as an unsolicited line with the default
    // final result. Fewer parameters just answer OK.
    handlers_["+CUSD"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read) return Answer::info("+CUSD: 1");
        if (c.kind == Cmd::Test) return Answer::info("+CUSD: (0-2)");
        auto args = splitParams(c.args);
        if (args.size() >= 2) {
            if (auto e = simBlocked(port)) return *e;
            if (s_.cregStat != 1 && s_.cregStat != 5) return cme(port, 30);
            Answer a;
            a.urcs.push_back("+CUSD: 0,\"Balance 100.00\",15");
            return a;
        }
        return Answer::ok();
    };
    // The reason must be 0 to 5 and the mode 0 to 4. The query mode 2 answers a fixed +CCFC: 0,7,
    // and the other modes answer OK without storing.
    handlers_["+CCFC"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test) return Answer::info("+CCFC: (0-5)");
        if (c.kind != Cmd::Set) return Answer::error();
        if (auto e = simBlocked(port)) return *e;
        auto args = splitParams(c.args);
        auto reason = numberAt(args, 0);
        auto mode = numberAt(args, 1);
        if (!reason || *reason > 5 || !mode || *mode > 4) return Answer::error();
        if (*mode == 2) return Answer::info("+CCFC: 0,7");
        return Answer::ok();
    };
    // Only the query mode 2 checks the SIM and answers a fixed status; every other form answers
    // OK.
    handlers_["+CCWA"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read) return Answer::info("+CCWA: 1");
        if (c.kind == Cmd::Test) return Answer::info("+CCWA: (0,1)");
        auto args = splitParams(c.args);
        if (auto mode = numberAt(args, 1); mode && *mode == 2) {
            if (auto e = simBlocked(port)) return *e;
            return Answer::info("+CCWA: 1,1");
        }
        return Answer::ok();
    };
    // The second parameter is stored without its quotes, and Read puts them back with mode always
    // 0. For example, AT+CSCB=0,"4352" reads +CSCB: 0,"4352","". With fewer than two parameters
    // nothing changes.
    handlers_["+CSCB"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read) return Answer::info("+CSCB: 0,\"" + s_.cscbMids + "\",\"\"");
        if (c.kind == Cmd::Test) return Answer::info("+CSCB: (0,1)");
        auto args = splitParams(c.args);
        if (args.size() >= 2) {
            auto mids = unquote(args[1]);
            if (!mids) return Answer::error();
            s_.cscbMids = *mids;
        }
        return Answer::ok();
    };
}

}  // namespace cardemu
