#include "CardModel.h"

#include "AtText.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace cardemu {

const std::vector<OperatorInfo>& knownOperators()
{
    static const std::vector<OperatorInfo> ops = {
        {"46000", "Halcyra", "HLCY", 1, 2},
        {"46001", "Marquon", "MRQN", 1, 0},
        {"46005", "Vorenta", "VRT", 1, 0},
        {"46006", "Pellisar", "PXN", 3, 0},
    };
    return ops;
}

static const OperatorInfo* findOperator(const std::string& name, int format)
{
    static const std::vector<OperatorInfo> aliases = {
        {"46002", "Halcyra", "HLCY", 1, 2},
        {"46007", "Halcyra", "HLCY", 1, 2},
    };
    for (const auto* list : {&knownOperators(), &aliases}) {
        for (const OperatorInfo& op : *list) {
            const char* key = format == 0 ? op.longName : format == 1 ? op.shortName : op.numeric;
            if (name == key)
                return &op;
        }
    }
    return nullptr;
}

static bool isPinText(const std::string& s, std::size_t minLen, std::size_t maxLen)
{
    if (s.size() < minLen || s.size() > maxLen)
        return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A parameter as text: the unquoted content of a quoted field, else the field.
static std::string textOf(const std::string& field)
{
    auto q = unquote(field);
    return q ? *q : field;
}

static std::optional<long> numberAt(const std::vector<std::string>& args, std::size_t i)
{
    if (i >= args.size())
        return std::nullopt;
    return parseNumber(args[i]);
}

CardModel::CardModel(CardHost& host) : host_(host)
{
    installHandlers();
    radioWasReady_ = radioReady();
    searchDone_ = radioWasReady_;
    s_.cregStat = radioWasReady_ ? s_.netStat : 0;
    s_.cgregStat = radioWasReady_ ? s_.psStat : 0;
    s_.pdp[1] = "\"IP\",\"cmnet\",\"\",0,0";
}

// Natural order: digit runs compare as numbers ("0.1" < "1" < "10" < "modem").
static bool naturalLess(const std::string& a, const std::string& b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        bool da = std::isdigit(static_cast<unsigned char>(a[i])), db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            long na = std::stol(a.substr(i, std::min<std::size_t>(ei - i, 9)));
            long nb = std::stol(b.substr(j, std::min<std::size_t>(ej - j, 9)));
            if (na != nb)
                return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j])
                return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    return a.size() - i < b.size() - j;
}

void CardModel::addPort(const std::string& port)
{
    if (settings_.count(port))
        return;
    settings_[port] = PortSettings{};
    order_.insert(std::upper_bound(order_.begin(), order_.end(), port, naturalLess), port);
}

void CardModel::removePort(const std::string& port)
{
    settings_.erase(port);
    order_.erase(std::remove(order_.begin(), order_.end(), port), order_.end());
}

bool CardModel::hasPort(const std::string& port) const { return settings_.count(port) != 0; }

PortSettings& CardModel::settings(const std::string& port)
{
    auto it = settings_.find(port);
    if (it == settings_.end()) {
        addPort(port);
        it = settings_.find(port);
    }
    return it->second;
}

void CardModel::requirePin(const std::string& pin)
{
    s_.pin = pin;
    s_.pinLock = true;
    s_.sim = SimState::Pin;
    radioChanged();
}

// ---------------------------------------------------------------- errors

static const char* cmeText(int code)
{
    switch (code) {
    case 3: return "operation not allowed";
    case 4: return "operation not supported";
    case 10: return "SIM not inserted";
    case 11: return "SIM PIN required";
    case 12: return "SIM PUK required";
    case 13: return "SIM failure";
    case 16: return "incorrect password";
    case 17: return "SIM PIN2 required";
    case 18: return "SIM PUK2 required";
    case 21: return "invalid index";
    case 30: return "no network service";
    case 32: return "network not allowed - emergency calls only";
    default: return "unknown";
    }
}

std::string CardModel::cmeLine(const std::string& port, int code)
{
    int mode = settings(port).cmee;
    if (mode == 0)
        return "ERROR";
    if (mode == 2)
        return std::string("+CME ERROR: ") + cmeText(code);
    return "+CME ERROR: " + std::to_string(code);
}

Answer CardModel::cme(const std::string& port, int code)
{
    Answer a;
    a.final = cmeLine(port, code);
    return a;
}

std::optional<Answer> CardModel::checkFacilityCode(const std::string& port, bool sc, const std::string& given)
{
    const std::string& code = sc ? s_.pin : s_.pin2;
    int& left = sc ? s_.pinLeft : s_.pin2Left;
    if (left <= 0)
        return cme(port, sc ? 12 : 18);
    if (given == code)
        return std::nullopt;
    if (--left <= 0) {
        left = 0;
        if (sc) {
            s_.sim = SimState::Puk;
            s_.pinLock = true;
            radioChanged();
        }
    }
    return cme(port, 16);
}

std::optional<Answer> CardModel::simBlocked(const std::string& port)
{
    switch (s_.sim) {
    case SimState::Ready: return std::nullopt;
    case SimState::Pin: return cme(port, 11);
    case SimState::Puk: return cme(port, 12);
    case SimState::Absent: return cme(port, 10);
    case SimState::Blocked: return cme(port, 13);
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- reports

std::string CardModel::cregUrc(int mode, int stat) const
{
    std::string line = std::to_string(stat);
    if (mode >= 2 && (stat == 1 || stat == 5))
        line += ",\"" + s_.lac + "\",\"" + s_.ci + "\"";
    return line;
}

void CardModel::pushCreg()
{
    for (const std::string& p : order_) {
        int mode = settings_[p].cregMode;
        if (mode > 0)
            host_.sendUrc(p, "+CREG: " + cregUrc(mode, s_.cregStat));
    }
}

void CardModel::pushCgreg()
{
    for (const std::string& p : order_) {
        int mode = settings_[p].cgregMode;
        if (mode > 0)
            host_.sendUrc(p, "+CGREG: " + cregUrc(mode, s_.cgregStat));
    }
}

void CardModel::broadcast(bool PortSettings::*flag, const std::string& line)
{
    for (const std::string& p : order_)
        if (settings_[p].*flag)
            host_.sendUrc(p, line);
}

void CardModel::pushPrimary(const std::string& line)
{
    for (const std::string& p : order_) {
        if (settings_[p].modeReports) {
            host_.sendUrc(p, line);
            return;
        }
    }
}

void CardModel::setReg(int cs, int ps)
{
    if (cs != s_.cregStat) {
        s_.cregStat = cs;
        pushCreg();
    }
    if (ps != s_.cgregStat) {
        s_.cgregStat = ps;
        pushCgreg();
    }
}

void CardModel::radioChanged()
{
    bool ready = radioReady();
    if (ready == radioWasReady_)
        return;
    radioWasReady_ = ready;
    ++generation_;
    searchDone_ = false;
    if (!ready) {
        setReg(0, 0);
        return;
    }
    bool deregistered = s_.copsMode == 2;  // AT+COPS=2 keeps the card off the network
    if (s_.regDelayMs <= 0 || deregistered) {
        searchDone_ = true;
        if (!deregistered)
            setReg(s_.netStat, s_.psStat);
        return;
    }
    setReg(2, 2);
    unsigned gen = generation_;
    host_.schedule(s_.regDelayMs, [this, gen] {
        if (gen != generation_ || !radioReady())
            return;
        searchDone_ = true;
        setReg(s_.netStat, s_.psStat);
    });
}

void CardModel::simReady()
{
    s_.sim = SimState::Ready;
    radioChanged();
}

std::string CardModel::operatorName(int format) const
{
    const OperatorInfo* op = findOperator(s_.operatorNumeric, 2);
    if (format == 2 || !op)
        return s_.operatorNumeric;
    return format == 0 ? op->longName : op->shortName;
}

std::string CardModel::copsList() const
{
    std::string line = "+COPS: ";
    for (const OperatorInfo& op : knownOperators()) {
        int status = op.numeric == s_.operatorNumeric && s_.cregStat != 0 ? 2 : op.status;
        line += "(" + std::to_string(status) + ",\"" + op.longName + "\",\"" + op.shortName + "\",\"" +
                op.numeric + "\"," + std::to_string(op.act) + "),";
    }
    line += ",(0,1,2,3,4),(0,1,2)";
    return line;
}

// ---------------------------------------------------------------- commands

Answer CardModel::execute(const std::string& port, const std::string& line)
{
    std::string body = line.size() >= 2 ? line.substr(2) : std::string();
    Answer total;
    std::size_t i = 0;
    while (i < body.size()) {
        char c = body[i];
        if (c == ' ' || c == ';') {
            ++i;
            continue;
        }
        Cmd cmd;
        if (std::strchr("+^%$*", c)) {
            std::size_t j = i;
            bool quoted = false;
            while (j < body.size() && (quoted || body[j] != ';')) {
                if (body[j] == '"')
                    quoted = !quoted;
                ++j;
            }
            std::string text = body.substr(i, j - i);
            i = j;
            std::size_t k = 1;
            while (k < text.size() && text[k] != '=' && text[k] != '?')
                ++k;
            cmd.name = toUpper(trim(text.substr(0, k)));
            std::string rest = text.substr(k);
            if (rest.empty()) {
                cmd.kind = Cmd::Exec;
            } else if (rest == "?") {
                cmd.kind = Cmd::Read;
            } else if (rest == "=?") {
                cmd.kind = Cmd::Test;
            } else if (rest[0] == '=') {
                cmd.kind = Cmd::Set;
                cmd.args = rest.substr(1);
            } else {
                return Answer::error();
            }
        } else if (std::toupper(static_cast<unsigned char>(c)) == 'D') {
            cmd.name = "D";
            cmd.args = body.substr(i + 1);
            i = body.size();
        } else if (c == '&' || std::isalpha(static_cast<unsigned char>(c))) {
            std::size_t j = i;
            if (c == '&') {
                ++j;
                if (j >= body.size() || !std::isalpha(static_cast<unsigned char>(body[j])))
                    return Answer::error();
            }
            cmd.name = toUpper(body.substr(i, j - i + 1));
            j++;
            std::size_t start = j;
            while (j < body.size() && std::isdigit(static_cast<unsigned char>(body[j])))
                ++j;
            cmd.args = body.substr(start, j - start);
            if (cmd.name == "S") {
                if (j < body.size() && body[j] == '?') {
                    cmd.kind = Cmd::Read;
                    ++j;
                } else if (j < body.size() && body[j] == '=') {
                    ++j;
                    std::size_t v = j;
                    while (j < body.size() && std::isdigit(static_cast<unsigned char>(body[j])))
                        ++j;
                    cmd.kind = Cmd::Set;
                    cmd.args += "=" + body.substr(v, j - v);
                } else {
                    return Answer::error();
                }
            }
            i = j;
        } else {
            return Answer::error();
        }

        Answer a = run(port, cmd);
        if (a.silent)
            return a;
        total.lines.insert(total.lines.end(), a.lines.begin(), a.lines.end());
        total.raw += a.raw;
        total.urcs.insert(total.urcs.end(), a.urcs.begin(), a.urcs.end());
        if (a.delayMs >= 0)
            total.delayMs = std::max(total.delayMs, a.delayMs);
        if (a.prompt) {
            total.prompt = true;
            total.final.clear();
            return total;  // the rest of the line is not run
        }
        if (a.final != "OK") {
            total.final = a.final;
            return total;
        }
    }
    return total;
}

Answer CardModel::run(const std::string& port, const Cmd& cmd)
{
    auto it = handlers_.find(cmd.name);
    if (it == handlers_.end())
        return Answer::error();
    return it->second(port, cmd);
}

void CardModel::installHandlers()
{
    installMiscHandlers();
    installSimHandlers();
    installNetworkHandlers();
    installVendorHandlers();
    installPhonebookHandlers();
}

// A handler for a command that only stores a setting: Set and Exec answer OK,
// Read answers "<name>: <value>", Test answers the given ranges.
#define CARD_SIMPLE(NAME, READ, TEST)                                                     \
    handlers_[NAME] = [this](const std::string& port, const Cmd& c) -> Answer {           \
        (void)port;                                                                      \
        if (c.kind == Cmd::Read)                                                         \
            return std::string(READ).empty() ? Answer::ok() : Answer::info(READ);        \
        if (c.kind == Cmd::Test)                                                         \
            return std::string(TEST).empty() ? Answer::ok() : Answer::info(TEST);        \
        return Answer::ok();                                                             \
    }

void CardModel::installMiscHandlers()
{
    // Basic commands.
    handlers_["E"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.args.empty() || c.args == "0")
            settings(port).echo = false;
        else if (c.args == "1")
            settings(port).echo = true;
        else
            return Answer::error();
        return Answer::ok();
    };
    auto resetPort = [this](const std::string& port, const Cmd& c) -> Answer {
        if (!c.args.empty() && c.args != "0")
            return Answer::error();
        PortSettings& ps = settings(port);
        bool primary = ps.modeReports;
        ps = PortSettings{};
        ps.modeReports = primary;
        return Answer::ok();
    };
    handlers_["Z"] = resetPort;
    handlers_["&F"] = resetPort;
    for (const char* name : {"V", "Q", "X", "L", "M", "&C", "&D", "&K", "&W", "&S"})
        handlers_[name] = [](const std::string&, const Cmd&) { return Answer::ok(); };
    handlers_["S"] = [](const std::string&, const Cmd& c) {
        if (c.kind == Cmd::Read)
            return Answer::info("000");
        return Answer::ok();
    };
    handlers_["H"] = [this](const std::string&, const Cmd&) {
        calls_.clear();
        return Answer::ok();
    };
    handlers_["A"] = [this](const std::string&, const Cmd&) {
        for (Call& call : calls_) {
            if (call.state == 4) {
                for (Call& other : calls_)
                    if (other.state == 0)
                        other.state = 1;
                call.state = 0;
                return Answer::ok();
            }
        }
        Answer a;
        a.final = "NO CARRIER";
        return a;
    };
    handlers_["D"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (auto e = simBlocked(port))
            return *e;
        Answer a;
        std::string t = trim(c.args);
        if (!t.empty() && t.back() == ';') {
            std::string number = t.substr(0, t.size() - 1);
            if (number.empty() || number.size() > 40)
                return Answer::error();
            for (char ch : number)
                if (!std::isdigit(static_cast<unsigned char>(ch)) && !std::strchr("+*#pPwW", ch))
                    return Answer::error();
            if (s_.cregStat != 1 && s_.cregStat != 5) {
                a.final = "NO CARRIER";
                return a;
            }
            for (Call& other : calls_)
                if (other.state == 0)
                    other.state = 1;
            // The card takes the dial at once; the call is active when the far end answers.
            calls_.push_back(Call{nextCallId_++, false, number, s_.manualAnswer ? 3 : 0});
            return Answer::ok();
        }
        a.final = "NO CARRIER";  // no data calls on this port
        return a;
    };
    handlers_["+CLCC"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::ok();
        Answer a;
        for (const Call& call : calls_)
            a.lines.push_back("+CLCC: " + std::to_string(call.id) + "," + (call.incoming ? "1" : "0") + "," +
                              std::to_string(call.state) + ",0,0,\"" + call.number + "\"," +
                              (call.number.rfind('+', 0) == 0 ? "145" : "129"));
        return a;
    };
    handlers_["+CHLD"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::info("+CHLD: (0,1,1x,2,2x,3,4)");
        if (c.kind != Cmd::Set)
            return Answer::error();
        std::string v = trim(c.args);
        if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0])))
            return Answer::error();
        auto remove = [this](auto pred) { calls_.erase(std::remove_if(calls_.begin(), calls_.end(), pred), calls_.end()); };
        switch (v[0]) {
        case '0': remove([](const Call& x) { return x.state == 1 || x.state == 5; }); break;
        case '1':
            if (v.size() > 1) {
                int id = std::atoi(v.c_str() + 1);
                remove([id](const Call& x) { return x.id == id; });
            } else {
                remove([](const Call& x) { return x.state == 0; });
                for (Call& x : calls_)
                    if (x.state == 1 || x.state == 4 || x.state == 5) {
                        x.state = 0;
                        break;
                    }
            }
            break;
        case '2':
            for (Call& x : calls_)
                x.state = x.state == 0 ? 1 : (x.state == 1 || x.state == 4 || x.state == 5) ? 0 : x.state;
            break;
        case '3':
            for (Call& x : calls_)
                if (x.state == 1)
                    x.state = 0;
            break;
        case '4': calls_.clear(); break;
        default: return Answer::error();
        }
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
            if (c.kind == Cmd::Test)
                return Answer::ok();
            return Answer::info(s_.*field);
        };
    };
    handlers_["+CGMI"] = plain(&CardState::manufacturer);
    handlers_["+GMI"] = plain(&CardState::manufacturer);
    handlers_["+CGMM"] = plain(&CardState::model);
    handlers_["+GMM"] = plain(&CardState::model);
    handlers_["+CGMR"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::ok();
        return Answer::info("+CGMR: " + s_.revision);
    };
    handlers_["+CGSN"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::ok();
        return Answer::info("+CGSN: " + s_.imei);
    };
    handlers_["+GSN"] = handlers_["+CGSN"];
    handlers_["+CMEE"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read)
            return Answer::info("+CMEE: " + std::to_string(settings(port).cmee));
        if (c.kind == Cmd::Test)
            return Answer::info("+CMEE: (0-2)");
        auto n = c.kind == Cmd::Exec ? std::optional<long>(0) : parseNumber(trim(c.args));
        if (!n || *n > 2)
            return Answer::error();
        settings(port).cmee = static_cast<int>(*n);
        return Answer::ok();
    };
    handlers_["+CBC"] = [](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::info("+CBC: (0-3),(0-100)");
        return Answer::info("+CBC: 0,100");
    };
    handlers_["+CSCS"] = [this](const std::string&, const Cmd& c) -> Answer {
        static const char* sets[] = {"IRA", "GSM", "UCS2", "HEX"};
        if (c.kind == Cmd::Read)
            return Answer::info("+CSCS: \"" + s_.cscs + "\"");
        if (c.kind == Cmd::Test)
            return Answer::info("+CSCS: (\"IRA\",\"GSM\",\"UCS2\",\"HEX\")");
        if (c.kind == Cmd::Exec)
            return Answer::ok();
        std::string v = toUpper(textOf(trim(c.args)));
        for (const char* s : sets)
            if (v == s) {
                s_.cscs = v;
                return Answer::ok();
            }
        return Answer::error();
    };
    handlers_["+CIND"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::info("+CIND: (\"battchg\",(0-5)),(\"signal\",(0-5)),(\"service\",(0-1)),"
                                "(\"message\",(0-1)),(\"call\",(0-1)),(\"roam\",(0-1)),(\"smsfull\",(0-1))");
        if (c.kind == Cmd::Read) {
            int bars = s_.rssi == 99 || !radioReady() ? 0 : std::min(5, s_.rssi / 6);
            int service = s_.cregStat == 1 || s_.cregStat == 5 ? 1 : 0;
            int roam = s_.cregStat == 5 ? 1 : 0;
            return Answer::info("+CIND: 5," + std::to_string(bars) + "," + std::to_string(service) + ",0,0," +
                                std::to_string(roam) + ",0");
        }
        return Answer::ok();
    };
    handlers_["+CMER"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read)
            return Answer::info("+CMER: 1,0,0," + std::to_string(settings(port).cmerInd) + ",0");
        if (c.kind == Cmd::Test)
            return Answer::info("+CMER: (0-3),(0),(0),(0-2),(0-1)");
        auto args = splitParams(c.args);
        if (auto ind = numberAt(args, 3))
            settings(port).cmerInd = static_cast<int>(*ind);
        return Answer::ok();
    };

    // Settings the host writes and reads back.
    handlers_["+CLIP"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read)
            return Answer::info(std::string("+CLIP: ") + (settings(port).clip ? "1" : "0") + ",1");
        if (c.kind == Cmd::Test)
            return Answer::info("+CLIP: (0,1)");
        auto n = parseNumber(trim(c.args));
        if (c.kind == Cmd::Set && (!n || *n > 1))
            return Answer::error();
        settings(port).clip = n && *n == 1;
        return Answer::ok();
    };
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
    handlers_["+CAOC"] = [](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read)
            return Answer::info("+CAOC: 2");
        if (c.kind == Cmd::Test)
            return Answer::info("+CAOC: (0-2)");
        if (c.kind == Cmd::Exec || trim(c.args) == "0")
            return Answer::info("+CAOC: \"000000\"");
        auto n = parseNumber(trim(c.args));
        return n && *n <= 2 ? Answer::ok() : Answer::error();
    };
    handlers_["+CSCA"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (auto e = simBlocked(port))
            return *e;
        if (c.kind == Cmd::Read)
            return Answer::info("+CSCA: " + s_.csca);
        if (c.kind == Cmd::Set) {
            auto args = splitParams(c.args);
            if (args.empty() || !unquote(args[0]))
                return Answer::error();
            std::string number = *unquote(args[0]);
            std::string type = args.size() > 1 ? args[1] : (number.rfind('+', 0) == 0 ? "145" : "129");
            s_.csca = "\"" + number + "\"," + type;
        }
        return Answer::ok();
    };
    handlers_["+CSVM"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (auto e = simBlocked(port))
            return *e;
        if (c.kind == Cmd::Read)
            return Answer::info("+CSVM: " + s_.csvm);
        if (c.kind == Cmd::Test)
            return Answer::info("+CSVM: (0,1),(129,145,161)");
        if (c.kind == Cmd::Set) {
            auto args = splitParams(c.args);
            auto mode = numberAt(args, 0);
            if (!mode || *mode > 1)
                return Answer::error();
            if (*mode == 0)
                s_.csvm = "0,\"\",129";
            else if (args.size() >= 2 && unquote(args[1]))
                s_.csvm = "1," + args[1] + "," + (args.size() > 2 ? args[2] : std::string("129"));
            else
                return Answer::error();
        }
        return Answer::ok();
    };
    handlers_["+CUSD"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read)
            return Answer::info("+CUSD: 1");
        if (c.kind == Cmd::Test)
            return Answer::info("+CUSD: (0-2)");
        auto args = splitParams(c.args);
        if (args.size() >= 2) {
            if (auto e = simBlocked(port))
                return *e;
            if (s_.cregStat != 1 && s_.cregStat != 5)
                return cme(port, 30);
            Answer a;
            a.urcs.push_back("+CUSD: 0,\"Balance 100.00\",15");
            return a;
        }
        return Answer::ok();
    };
    handlers_["+CCFC"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::info("+CCFC: (0-5)");
        if (c.kind != Cmd::Set)
            return Answer::error();
        if (auto e = simBlocked(port))
            return *e;
        auto args = splitParams(c.args);
        auto reason = numberAt(args, 0);
        auto mode = numberAt(args, 1);
        if (!reason || *reason > 5 || !mode || *mode > 4)
            return Answer::error();
        if (*mode == 2)
            return Answer::info("+CCFC: 0,7");
        return Answer::ok();
    };
    handlers_["+CCWA"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read)
            return Answer::info("+CCWA: 1");
        if (c.kind == Cmd::Test)
            return Answer::info("+CCWA: (0,1)");
        auto args = splitParams(c.args);
        if (auto mode = numberAt(args, 1); mode && *mode == 2) {
            if (auto e = simBlocked(port))
                return *e;
            return Answer::info("+CCWA: 1,1");
        }
        return Answer::ok();
    };
    handlers_["+CSCB"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read)
            return Answer::info("+CSCB: 0,\"" + s_.cscbMids + "\",\"\"");
        if (c.kind == Cmd::Test)
            return Answer::info("+CSCB: (0,1)");
        auto args = splitParams(c.args);
        if (args.size() >= 2) {
            auto mids = unquote(args[1]);
            if (!mids)
                return Answer::error();
            s_.cscbMids = *mids;
        }
        return Answer::ok();
    };
    // Phonebook storages: name -> size.
    static const std::map<std::string, int> books = {{"SM", 250}, {"FD", 20}, {"LD", 10}, {"ON", 4}, {"EN", 5}};
    handlers_["+CPBS"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (auto e = simBlocked(port))
            return *e;
        if (c.kind == Cmd::Read)
            return Answer::info("+CPBS: \"" + s_.phonebook + "\"," + std::to_string(s_.entries[s_.phonebook].size()) +
                                "," + std::to_string(books.at(s_.phonebook)));
        if (c.kind == Cmd::Test)
            return Answer::info("+CPBS: (\"SM\",\"FD\",\"LD\",\"ON\",\"EN\")");
        auto args = splitParams(c.args);
        auto name = args.empty() ? std::nullopt : unquote(args[0]);
        if (!name || args.size() > 2)
            return Answer::error();
        std::string n = toUpper(*name);
        if (!books.count(n))
            return cme(port, 4);
        s_.phonebook = n;
        return Answer::ok();
    };
    handlers_["+CPBR"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (auto e = simBlocked(port))
            return *e;
        int size = books.at(s_.phonebook);
        if (c.kind == Cmd::Test)
            return Answer::info("+CPBR: (1-" + std::to_string(size) + "),40,14");
        if (c.kind != Cmd::Set)
            return Answer::error();
        auto args = splitParams(c.args);
        auto first = numberAt(args, 0);
        auto last = args.size() > 1 ? numberAt(args, 1) : first;
        if (!first || !last || args.size() > 2)
            return Answer::error();
        if (*first < 1 || *last > size || *first > *last)
            return cme(port, 21);
        Answer a;
        for (const auto& [index, e] : s_.entries[s_.phonebook])
            if (index >= *first && index <= *last)
                a.lines.push_back("+CPBR: " + std::to_string(index) + ",\"" + e.number + "\"," + std::to_string(e.type) +
                                  ",\"" + e.text + "\"");
        return a;
    };
    handlers_["+CPBW"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (auto e = simBlocked(port))
            return *e;
        int size = books.at(s_.phonebook);
        if (c.kind == Cmd::Test)
            return Answer::info("+CPBW: (1-" + std::to_string(size) + "),40,(129,145,161),14");
        if (c.kind != Cmd::Set)
            return Answer::error();
        auto args = splitParams(c.args);
        if (args.empty())
            return Answer::error();
        auto& book = s_.entries[s_.phonebook];
        int index = 0;
        if (!args[0].empty()) {
            auto n = parseNumber(args[0]);
            if (!n)
                return Answer::error();
            if (*n < 1 || *n > size)
                return cme(port, 21);
            index = static_cast<int>(*n);
        }
        if (args.size() == 1) {  // index alone: delete
            if (index == 0)
                return Answer::error();
            book.erase(index);
            return Answer::ok();
        }
        auto number = unquote(args[1]);
        if (!number)
            return Answer::error();
        if (number->size() > 40)
            return cme(port, 26);  // dial string too long
        for (char ch : *number)
            if (!std::isdigit(static_cast<unsigned char>(ch)) && !std::strchr("+*#pPwW", ch))
                return cme(port, 27);  // invalid characters in dial string
        PhonebookEntry entry;
        entry.number = *number;
        entry.type = number->rfind('+', 0) == 0 ? 145 : 129;
        if (args.size() > 2 && !args[2].empty()) {
            auto type = parseNumber(args[2]);
            if (!type || *type > 255)
                return Answer::error();
            entry.type = static_cast<int>(*type);
        }
        if (args.size() > 3) {
            auto text = unquote(args[3]);
            if (!text)
                return Answer::error();
            // Texts in UCS2 or HEX come as four or two hex digits a character.
            std::size_t limit = s_.cscs == "UCS2" ? 14 * 4 : s_.cscs == "HEX" ? 14 * 2 : 14;
            if (text->size() > limit)
                return cme(port, 24);  // text string too long
            entry.text = *text;
        }
        if (args.size() > 4)
            return Answer::error();
        if (index == 0) {
            index = 1;
            while (index <= size && book.count(index))
                ++index;
            if (index > size)
                return cme(port, 20);  // memory full
        }
        book[index] = entry;
        return Answer::ok();
    };
    handlers_["+CNMI"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read)
            return Answer::info("+CNMI: 2," + std::to_string(settings(port).cnmiMt) + ",0,0,0");
        if (c.kind == Cmd::Test)
            return Answer::info("+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)");
        auto args = splitParams(c.args);
        for (const auto& a : args)
            if (!a.empty() && !parseNumber(a))
                return Answer::error();
        if (auto mt = numberAt(args, 1))
            settings(port).cnmiMt = static_cast<int>(*mt);
        if (auto bm = numberAt(args, 2))
            settings(port).cnmiBm = static_cast<int>(*bm);
        if (auto ds = numberAt(args, 3))
            settings(port).cnmiDs = static_cast<int>(*ds);
        return Answer::ok();
    };
    auto storageCounts = [this](bool names) {
        std::string line;
        auto mems = memories();
        for (std::size_t i = 0; i < mems.size(); ++i) {
            line += i ? "," : "";
            if (names)
                line += "\"" + mems[i] + "\",";
            line += std::to_string(s_.sms[mems[i]].size()) + ",100";
        }
        return line;
    };
    handlers_["+CPMS"] = [this, storageCounts](const std::string& port, const Cmd& c) -> Answer {
        if (auto e = simBlocked(port))
            return *e;
        if (c.kind == Cmd::Test)
            return Answer::info("+CPMS: (\"ME\",\"SM\"),(\"ME\",\"SM\"),(\"ME\",\"SM\")");
        if (c.kind == Cmd::Read)
            return Answer::info("+CPMS: " + storageCounts(true));
        auto args = splitParams(c.args);
        if (args.empty() || args.size() > 3)
            return Answer::error();
        for (const std::string& m : args) {
            auto v = unquote(m);
            if (!v || (toUpper(*v) != "ME" && toUpper(*v) != "SM"))
                return cme(port, 4);
        }
        auto old = splitParams(s_.cpms);
        for (std::size_t i = 0; i < args.size(); ++i)
            old[i] = toUpper(args[i]);
        s_.cpms = old[0] + "," + old[1] + "," + old[2];
        return Answer::info("+CPMS: " + storageCounts(false));
    };
    auto pduCommand = [this](const char* name) {
        return [this, name](const std::string& port, const Cmd& c) -> Answer {
            if (c.kind == Cmd::Test)
                return Answer::ok();
            if (c.kind != Cmd::Set)
                return Answer::error();
            if (auto e = simBlocked(port))
                return *e;
            auto args = splitParams(c.args);
            auto length = numberAt(args, 0);
            if (!length || *length < 7 || *length > 164)
                return Answer::error();
            PendingPdu pending{name, *length, 2};
            if (args.size() > 1) {
                auto stat = parseNumber(args[1]);
                if (!stat || *stat > 3)
                    return Answer::error();
                pending.stat = static_cast<int>(*stat);
            }
            pduCommand_[port] = pending;
            Answer a;
            a.final.clear();
            a.prompt = true;
            return a;
        };
    };
    handlers_["+CMGS"] = pduCommand("+CMGS");
    handlers_["+CMGW"] = pduCommand("+CMGW");
    auto listMessages = [this](const char* prefix) {
        return [this, prefix](const std::string& port, const Cmd& c) -> Answer {
            if (c.kind == Cmd::Test)
                return Answer::info(std::string(prefix) + ": (0-4)");
            if (auto e = simBlocked(port))
                return *e;
            long which = 4;
            if (c.kind == Cmd::Set) {
                auto n = parseNumber(trim(c.args));
                if (!n || *n > 4)
                    return Answer::error();
                which = *n;
            }
            Answer a;
            for (auto& [index, m] : s_.sms[memories()[0]]) {
                if (which != 4 && m.stat != which)
                    continue;
                long tpdu = static_cast<long>(m.pdu.size() / 2) - 1 - std::stol(m.pdu.substr(0, 2), nullptr, 16);
                a.lines.push_back(std::string(prefix) + ": " + std::to_string(index) + "," + std::to_string(m.stat) +
                                  ",," + std::to_string(tpdu));
                a.lines.push_back(m.pdu);
                if (m.stat == 0)
                    m.stat = 1;  // listed: read now
            }
            return a;
        };
    };
    handlers_["+CMGL"] = listMessages("+CMGL");
    handlers_["^DMGL"] = listMessages("^DMGL");
    handlers_["+CMGR"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::ok();
        if (auto e = simBlocked(port))
            return *e;
        auto index = parseNumber(trim(c.args));
        auto& store = s_.sms[memories()[0]];
        auto it = index ? store.find(static_cast<int>(*index)) : store.end();
        if (it == store.end()) {
            Answer a;
            a.final = "+CMS ERROR: 321";  // invalid memory index
            return a;
        }
        StoredSms& m = it->second;
        long tpdu = static_cast<long>(m.pdu.size() / 2) - 1 - std::stol(m.pdu.substr(0, 2), nullptr, 16);
        Answer a;
        a.lines = {"+CMGR: " + std::to_string(m.stat) + ",," + std::to_string(tpdu), m.pdu};
        if (m.stat == 0)
            m.stat = 1;
        return a;
    };
    handlers_["+CMGD"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::info("+CMGD: (1-100),(0-4)");
        if (auto e = simBlocked(port))
            return *e;
        auto args = splitParams(c.args);
        auto index = numberAt(args, 0);
        if (!index)
            return Answer::error();
        auto& store = s_.sms[memories()[0]];
        if (auto flag = numberAt(args, 1); flag && *flag == 4)
            store.clear();
        else
            store.erase(static_cast<int>(*index));
        return Answer::ok();
    };
    handlers_["+CMUX"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::info("+CMUX: (0,1),(0),(1-6),(1-32768),(1-255),(0-100),(2-255),(1-255),(1-7)");
        if (c.kind != Cmd::Set)
            return Answer::error();
        auto args = splitParams(c.args);
        auto mode = numberAt(args, 0);
        if (!mode || *mode > 1)
            return Answer::error();
        if (auto subset = numberAt(args, 1); args.size() > 1 && !args[1].empty() && (!subset || *subset != 0))
            return Answer::error();
        long frameSize = 31;
        if (args.size() > 3 && !args[3].empty()) {
            auto n = parseNumber(args[3]);
            if (!n || *n < 1 || *n > 32768)
                return Answer::error();
            frameSize = *n;
        }
        if (!host_.requestMux(port, static_cast<int>(*mode), static_cast<int>(frameSize)))
            return cme(port, 4);
        return Answer::ok();
    };
}

void CardModel::installSimHandlers()
{
    handlers_["+CPIN"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::ok();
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
        if (args.empty() || args.size() > 2)
            return Answer::error();
        std::string first = textOf(args[0]);
        switch (s_.sim) {
        case SimState::Absent: return cme(port, 10);
        case SimState::Blocked: return cme(port, 13);
        case SimState::Ready: return cme(port, 3);
        case SimState::Pin:
            if (first == s_.pin) {
                s_.pinLeft = 3;
                simReady();
                return Answer::ok();
            }
            if (--s_.pinLeft <= 0) {
                s_.pinLeft = 0;
                s_.sim = SimState::Puk;
            }
            return cme(port, 16);
        case SimState::Puk: {
            if (args.size() < 2)
                return cme(port, 12);
            std::string newPin = textOf(args[1]);
            if (first == s_.puk && isPinText(newPin, 4, 8)) {
                s_.pin = newPin;
                s_.pinLeft = 3;
                s_.pukLeft = 10;
                simReady();
                return Answer::ok();
            }
            if (--s_.pukLeft <= 0) {
                s_.pukLeft = 0;
                s_.sim = SimState::Blocked;
            }
            return cme(port, 16);
        }
        }
        return Answer::error();
    };

    handlers_["+CLCK"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::info("+CLCK: (\"SC\",\"AO\",\"OI\",\"OX\",\"AI\",\"IR\",\"AB\",\"AG\",\"AC\",\"FD\",\"PN\",\"PU\",\"PP\",\"PC\",\"PF\",\"CS\",\"PS\",\"NT\",\"NM\",\"NS\",\"NA\")");
        if (c.kind != Cmd::Set)
            return Answer::error();
        auto args = splitParams(c.args);
        auto fac = args.empty() ? std::nullopt : unquote(args[0]);
        auto mode = numberAt(args, 1);
        if (!fac || !mode || *mode > 2)
            return Answer::error();
        std::string f = toUpper(*fac);
        if (s_.sim == SimState::Absent)
            return cme(port, 10);
        if (*mode == 2) {
            if (f == "SC")
                return Answer::info("+CLCK: " + std::string(s_.pinLock ? "1" : "0"));
            if (auto e = simBlocked(port))
                return *e;
            return Answer::info("+CLCK: " + std::to_string(s_.locks[f]));
        }
        if (auto e = simBlocked(port))
            return *e;
        std::string password = args.size() > 2 ? textOf(args[2]) : std::string();
        if (f == "SC" || f == "FD") {
            bool sc = f == "SC";
            if (auto e = checkFacilityCode(port, sc, password))
                return *e;
            (sc ? s_.pinLeft : s_.pin2Left) = 3;
            if (sc)
                s_.pinLock = *mode == 1;
            else
                s_.locks[f] = static_cast<int>(*mode);
            return Answer::ok();
        }
        s_.locks[f] = static_cast<int>(*mode);
        return Answer::ok();
    };

    handlers_["+CPWD"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::info("+CPWD: (\"SC\",8),(\"P2\",8),(\"AO\",4),(\"AB\",4)");
        if (c.kind != Cmd::Set)
            return Answer::error();
        if (auto e = simBlocked(port))
            return *e;
        auto args = splitParams(c.args);
        auto fac = args.empty() ? std::nullopt : unquote(args[0]);
        if (!fac || args.size() < 3)
            return Answer::error();
        std::string f = toUpper(*fac);
        std::string oldCode = textOf(args[1]);
        std::string newCode = textOf(args[2]);
        if (f == "SC" || f == "P2") {
            bool sc = f == "SC";
            std::string& code = sc ? s_.pin : s_.pin2;
            int& left = sc ? s_.pinLeft : s_.pin2Left;
            if (auto e = checkFacilityCode(port, sc, oldCode))
                return *e;
            if (!isPinText(newCode, 4, 8))
                return cme(port, 16);
            left = 3;
            code = newCode;
            return Answer::ok();
        }
        return Answer::ok();
    };

    handlers_["^DPIN2"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind != Cmd::Set)
            return c.kind == Cmd::Test ? Answer::ok() : Answer::error();
        if (auto e = simBlocked(port))
            return *e;
        auto args = splitParams(c.args);
        if (args.empty())
            return Answer::error();
        if (s_.pin2Left <= 0)
            return cme(port, 18);
        if (textOf(args[0]) != s_.pin2) {
            --s_.pin2Left;
            return cme(port, 16);
        }
        s_.pin2Left = 3;
        return Answer::ok();
    };

    handlers_["^DRAP"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::ok();
        if (s_.sim == SimState::Absent)
            return cme(port, 10);
        return Answer::info("^DRAP: " + std::to_string(s_.pinLeft) + "," + std::to_string(s_.pin2Left) + "," +
                            std::to_string(s_.pukLeft) + "," + std::to_string(s_.puk2Left));
    };

    handlers_["^CPIN"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::ok();
        const char* code = "READY";
        switch (s_.sim) {
        case SimState::Ready: break;
        case SimState::Pin: code = "SIM PIN"; break;
        case SimState::Puk: code = "SIM PUK"; break;
        case SimState::Absent: return cme(port, 10);
        case SimState::Blocked: return cme(port, 13);
        }
        return Answer::info(std::string("^CPIN: ") + code + "," + std::to_string(s_.pinLeft) + "," +
                            std::to_string(s_.pukLeft) + "," + std::to_string(s_.pin2Left) + "," +
                            std::to_string(s_.puk2Left));
    };

    handlers_["^CARDMODE"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::ok();
        if (s_.sim == SimState::Absent)
            return cme(port, 10);
        return Answer::info("^CARDMODE: 2");
    };

    handlers_["+CIMI"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::ok();
        if (auto e = simBlocked(port))
            return *e;
        return Answer::info(s_.imsi);
    };
    handlers_["+CNUM"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::ok();
        if (auto e = simBlocked(port))
            return *e;
        return Answer::info("+CNUM: \"\",\"" + s_.msisdn + "\"," + (s_.msisdn.rfind('+', 0) == 0 ? "145" : "129"));
    };
}

void CardModel::installNetworkHandlers()
{
    handlers_["+CFUN"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read)
            return Answer::info("+CFUN: " + std::to_string(s_.cfun));
        if (c.kind == Cmd::Test)
            return Answer::info("+CFUN: (0,1,4),(0,1)");
        if (c.kind != Cmd::Set)
            return Answer::error();
        auto args = splitParams(c.args);
        auto fun = numberAt(args, 0);
        if (!fun || (*fun != 0 && *fun != 1 && *fun != 4) || args.size() > 2)
            return Answer::error();
        if (args.size() == 2 && args[1] != "0" && args[1] != "1")
            return Answer::error();
        s_.cfun = static_cast<int>(*fun);
        radioChanged();
        return Answer::ok();
    };
    handlers_["+CPWROFF"] = [this](const std::string&, const Cmd&) -> Answer {
        s_.cfun = 0;
        radioChanged();
        return Answer::ok();
    };

    auto regHandler = [this](bool cs) {
        return [this, cs](const std::string& port, const Cmd& c) -> Answer {
            const char* name = cs ? "+CREG" : "+CGREG";
            int& mode = cs ? settings(port).cregMode : settings(port).cgregMode;
            int stat = cs ? s_.cregStat : s_.cgregStat;
            if (c.kind == Cmd::Read) {
                std::string line = std::string(name) + ": " + std::to_string(mode) + "," + std::to_string(stat);
                if (mode >= 2 && (stat == 1 || stat == 5))
                    line += ",\"" + s_.lac + "\",\"" + s_.ci + "\"";
                return Answer::info(line);
            }
            if (c.kind == Cmd::Test)
                return Answer::info(std::string(name) + ": (0-2)");
            auto n = c.kind == Cmd::Exec ? std::optional<long>(0) : parseNumber(trim(c.args));
            if (!n || *n > 2)
                return Answer::error();
            bool wasOff = mode == 0;
            mode = static_cast<int>(*n);
            Answer a;
            // Switching reports on tells the current state at once, as the
            // card does, so a host that enables reports late still learns it.
            if (wasOff && mode > 0 && stat != 0)
                a.urcs.push_back(std::string(name) + ": " + cregUrc(mode, stat));
            return a;
        };
    };
    handlers_["+CREG"] = regHandler(true);
    handlers_["+CGREG"] = regHandler(false);

    handlers_["+CSQ"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::info("+CSQ: (0-31,99),(0-7,99)");
        if (!radioReady())
            return Answer::info("+CSQ: 99,99");
        return Answer::info("+CSQ: " + std::to_string(s_.rssi) + "," + std::to_string(s_.ber));
    };

    auto copsRead = [this](const std::string&, const Cmd&) -> Answer {
        if (s_.cregStat != 1 && s_.cregStat != 5)
            return Answer::info("+COPS: " + std::to_string(s_.copsMode));
        return Answer::info("+COPS: " + std::to_string(s_.copsMode) + "," + std::to_string(s_.copsFormat) + ",\"" +
                            operatorName(s_.copsFormat) + "\"," + std::to_string(s_.act));
    };
    handlers_["+COPS"] = [this, copsRead](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read || c.kind == Cmd::Exec)
            return copsRead(port, c);
        if (c.kind == Cmd::Test) {
            if (auto e = simBlocked(port))
                return *e;
            if (s_.cfun != 1)
                return cme(port, 30);
            return Answer::info(copsList());
        }
        auto args = splitParams(c.args);
        auto mode = numberAt(args, 0);
        if (!mode || *mode > 4)
            return Answer::error();
        std::optional<long> format;
        if (args.size() > 1 && !args[1].empty()) {
            format = parseNumber(args[1]);
            if (!format || *format > 2)
                return Answer::error();
        }
        switch (*mode) {
        case 3:
            if (!format)
                return Answer::error();
            s_.copsFormat = static_cast<int>(*format);
            return Answer::ok();
        case 0:
            if (format)
                s_.copsFormat = static_cast<int>(*format);
            s_.copsMode = 0;
            if (s_.cregStat == 0 && radioReady() && searchDone_)
                setReg(s_.netStat, s_.psStat);
            return Answer::ok();
        case 2:
            s_.copsMode = 2;
            setReg(0, 0);
            return Answer::ok();
        default: {  // 1 manual, 4 manual then automatic
            if (auto e = simBlocked(port))
                return *e;
            if (!format || args.size() < 3)
                return Answer::error();
            auto name = unquote(args[2]);
            if (!name)
                return Answer::error();
            const OperatorInfo* op = findOperator(*name, static_cast<int>(*format));
            if (!op)
                return cme(port, 30);
            if (op->status == 3)
                return cme(port, 32);
            s_.copsMode = static_cast<int>(*mode == 4 ? 1 : *mode);
            s_.copsFormat = static_cast<int>(*format);
            s_.operatorNumeric = op->numeric;
            if (auto act = numberAt(args, 3); act && (*act == 0 || *act == 2))
                s_.act = static_cast<int>(*act);
            if (radioReady() && searchDone_)
                setReg(s_.netStat == 0 ? 1 : s_.netStat, s_.psStat);
            return Answer::ok();
        }
        }
    };
    handlers_["+COPN"] = [](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::ok();
        Answer a;
        for (const OperatorInfo& op : knownOperators())
            a.lines.push_back(std::string("+COPN: \"") + op.numeric + "\",\"" + op.longName + "\"");
        return a;
    };
    handlers_["+CPOL"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (auto e = simBlocked(port))
            return *e;
        if (c.kind == Cmd::Read) {
            Answer a;
            a.lines = {"+CPOL: 1,2,\"46000\",1,0,1", "+CPOL: 2,2,\"46002\",1,0,1"};
            return a;
        }
        if (c.kind == Cmd::Test)
            return Answer::info("+CPOL: (1-50),(0-2)");
        return Answer::ok();
    };
    handlers_["+CPLS"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read)
            return Answer::info("+CPLS: " + std::to_string(s_.cplsSel));
        if (c.kind == Cmd::Test)
            return Answer::info("+CPLS: (0-2)");
        auto n = parseNumber(trim(c.args));
        if (!n || *n > 2)
            return Answer::error();
        s_.cplsSel = static_cast<int>(*n);
        return Answer::ok();
    };

    // Packet data.
    handlers_["+CGATT"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read)
            return Answer::info(std::string("+CGATT: ") + (s_.attached ? "1" : "0"));
        if (c.kind == Cmd::Test)
            return Answer::info("+CGATT: (0,1)");
        auto n = parseNumber(trim(c.args));
        if (!n || *n > 1)
            return Answer::error();
        s_.attached = *n == 1;
        return Answer::ok();
    };
    handlers_["+CGACT"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read) {
            Answer a;
            for (const auto& [cid, fields] : s_.pdp)
                a.lines.push_back("+CGACT: " + std::to_string(cid) + ",0");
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
        if (c.kind == Cmd::Test)
            return Answer::info("+CGDCONT: (1-11),\"IP\",,,(0-2),(0-4)");
        if (c.kind != Cmd::Set)
            return Answer::error();
        auto args = splitParams(c.args);
        auto cid = numberAt(args, 0);
        if (!cid || *cid < 1 || *cid > 11 || args.size() > 6)
            return Answer::error();
        if (args.size() == 1) {
            s_.pdp.erase(static_cast<int>(*cid));
            return Answer::ok();
        }
        auto type = unquote(args[1]);
        if (!type || (toUpper(*type) != "IP" && toUpper(*type) != "PPP" && toUpper(*type) != "IPV6"))
            return Answer::error();
        std::string apn = args.size() > 2 && !args[2].empty() ? args[2] : "\"\"";
        std::string addr = args.size() > 3 && !args[3].empty() ? args[3] : "\"\"";
        if (!unquote(apn) || !unquote(addr))
            return Answer::error();
        std::string d = args.size() > 4 && !args[4].empty() ? args[4] : "0";
        std::string h = args.size() > 5 && !args[5].empty() ? args[5] : "0";
        auto dn = parseNumber(d), hn = parseNumber(h);
        if (!dn || *dn > 2 || !hn || *hn > 4)
            return Answer::error();
        s_.pdp[static_cast<int>(*cid)] = "\"" + toUpper(*type) + "\"," + apn + "," + addr + "," + d + "," + h;
        return Answer::ok();
    };
    handlers_["+CGEQREQ"] = [this](const std::string&, const Cmd& c) -> Answer {
        static const char* defaults[] = {"4", "0", "0", "0", "0", "2", "0", "\"0E0\"", "\"0E0\"", "3", "0", "0"};
        if (c.kind == Cmd::Read) {
            Answer a;
            for (const auto& [cid, fields] : s_.pdp) {
                auto q = s_.qos.find(cid);
                std::string f;
                if (q != s_.qos.end()) {
                    f = q->second;
                } else {
                    for (std::size_t i = 0; i < 12; ++i)
                        f += (i ? "," : "") + std::string(defaults[i]);
                }
                a.lines.push_back("+CGEQREQ: " + std::to_string(cid) + "," + f);
            }
            return a;
        }
        if (c.kind == Cmd::Test)
            return Answer::info("+CGEQREQ: \"IP\",(0-4),(0-2048),(0-2800),(0-2048),(0-2800),(0-2),(0-1500),"
                                "(\"0E0\",\"1E2\",\"7E3\",\"1E3\",\"1E4\",\"1E5\",\"1E6\",\"1E1\"),"
                                "(\"0E0\",\"5E2\",\"1E2\",\"5E3\",\"4E3\",\"1E3\",\"1E4\",\"1E5\",\"1E6\",\"6E8\"),"
                                "(0-3),(0-4000),(0-3)");
        if (c.kind != Cmd::Set)
            return Answer::error();
        auto args = splitParams(c.args);
        auto cid = numberAt(args, 0);
        if (!cid || *cid < 1 || *cid > 11 || args.size() > 13)
            return Answer::error();
        if (args.size() == 1) {
            s_.qos.erase(static_cast<int>(*cid));
            return Answer::ok();
        }
        // Limits per field (index after the cid); quoted fields are the two error ratios.
        static const long limits[] = {4, 2048, 2800, 2048, 2800, 2, 1500, -1, -1, 3, 4000, 3};
        std::string fields;
        for (std::size_t i = 1; i <= 12; ++i) {
            std::string v = i < args.size() ? args[i] : std::string();
            long limit = limits[i - 1];
            if (!v.empty()) {
                if (limit < 0) {
                    auto q = unquote(v);
                    if (!q || q->size() != 3 || q->at(1) != 'E')
                        return Answer::error();
                } else {
                    auto n = parseNumber(v);
                    if (!n || *n > limit)
                        return Answer::error();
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

void CardModel::installVendorHandlers()
{
    handlers_["^DSQ"] = [this](const std::string& port, const Cmd& c) -> Answer {
        int level = radioReady() ? s_.dsq : 0;
        if (c.kind == Cmd::Read || c.kind == Cmd::Exec)
            return Answer::info("^DSQ: " + std::to_string(level));
        if (c.kind == Cmd::Test)
            return Answer::info("^DSQ: (0-2)");
        auto n = parseNumber(trim(c.args));
        if (!n || *n > 2)
            return Answer::error();
        if (*n == 2)
            return Answer::info("^DSQ: " + std::to_string(level));
        settings(port).dsqMode = static_cast<int>(*n);
        return Answer::ok();
    };
    handlers_["^DSTM"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read || c.kind == Cmd::Exec)
            return Answer::info("^DSTM: " + s_.dstm);
        if (c.kind == Cmd::Test)
            return Answer::info("^DSTM: (0-1),(0-1),(0,2)");
        auto args = splitParams(c.args);
        auto behaviour = numberAt(args, 0);
        auto modeType = numberAt(args, 1);
        if (!behaviour || *behaviour > 1 || !modeType || *modeType > 1 || args.size() > 3)
            return Answer::error();
        int act = s_.act;
        if (*modeType == 1) {
            auto a = numberAt(args, 2);
            if (!a || (*a != 0 && *a != 2))
                return Answer::error();
            act = static_cast<int>(*a);
        } else if (args.size() == 3) {
            auto a = parseNumber(args[2]);
            if (!a || (*a != 0 && *a != 2))
                return Answer::error();
        }
        s_.dstm = std::to_string(*behaviour) + "," + std::to_string(*modeType) + "," + std::to_string(act);
        Answer ok;
        if (act != s_.act) {
            s_.act = act;
            pushPrimary("^MODE: " + std::to_string(act));
        }
        return ok;
    };
    handlers_["^DDTM"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Read || c.kind == Cmd::Exec)
            return Answer::info("^DDTM: " + s_.ddtm);
        if (c.kind == Cmd::Test)
            return Answer::info("^DDTM: (0-1),(0,2)");
        auto args = splitParams(c.args);
        auto mode = numberAt(args, 0);
        auto act = numberAt(args, 1);
        if (!mode || *mode > 1 || !act || (*act != 0 && *act != 2) || args.size() > 2)
            return Answer::error();
        s_.ddtm = std::to_string(*mode) + "," + std::to_string(*act);
        return Answer::ok();
    };
    auto reportSwitch = [this](bool PortSettings::*flag, const char* name) {
        return [this, flag, name](const std::string& port, const Cmd& c) -> Answer {
            if (c.kind == Cmd::Test)
                return Answer::info(std::string(name) + ": (0,1)");
            if (c.kind != Cmd::Set)
                return Answer::error();
            auto n = parseNumber(trim(c.args));
            if (!n || *n > 1)
                return Answer::error();
            settings(port).*flag = *n == 1;
            return Answer::ok();
        };
    };
    handlers_["+HSIND"] = reportSwitch(&PortSettings::hsind, "+HSIND");
    handlers_["^DCINFO"] = reportSwitch(&PortSettings::dcinfo, "^DCINFO");
    {
        auto hs = handlers_["+HSIND"];
        handlers_["+HSIND"] = [this, hs](const std::string& port, const Cmd& c) -> Answer {
            if (c.kind == Cmd::Read || c.kind == Cmd::Exec)
                return Answer::info("+HSIND: " + std::to_string(s_.hsdpa));
            return hs(port, c);
        };
        auto dc = handlers_["^DCINFO"];
        handlers_["^DCINFO"] = [this, dc](const std::string& port, const Cmd& c) -> Answer {
            if (c.kind == Cmd::Read || c.kind == Cmd::Exec)
                return Answer::info("^DCINFO: " + s_.dcinfo);
            return dc(port, c);
        };
    }
    handlers_["^DSML"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::ok();
        if (auto e = simBlocked(port))
            return *e;
        Answer a;
        std::string rest = s_.dsml;
        std::size_t pos;
        while ((pos = rest.find(';')) != std::string::npos) {
            a.lines.push_back("^DSML: " + rest.substr(0, pos));
            rest = rest.substr(pos + 1);
        }
        if (!rest.empty())
            a.lines.push_back("^DSML: " + rest);
        return a;
    };
    handlers_["^DTQOS"] = [this](const std::string& port, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::ok();
        if (auto e = simBlocked(port))
            return *e;
        if (c.kind != Cmd::Set || !parseNumber(trim(c.args)))
            return Answer::error();
        return Answer::info("^DTQOS: " + s_.dtqos);
    };
    handlers_["^DPBE"] = [](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::ok();
        return Answer::info("^DPBE: \"112\",\"911\",\"110\",\"119\",\"120\"");
    };
    handlers_["^HVER"] = [this](const std::string&, const Cmd& c) -> Answer {
        if (c.kind == Cmd::Test)
            return Answer::ok();
        return Answer::info("^HVER: " + s_.hwver);
    };
    handlers_["^DSRST"] = [this](const std::string&, const Cmd&) -> Answer {
        s_.cfun = 0;
        if (s_.pinLock && s_.sim == SimState::Ready)
            s_.sim = SimState::Pin;
        radioChanged();
        return Answer::ok();
    };
    for (const char* name : {"^DCPI", "^DSCI", "^DTCS", "^DPBN", "^DSMN", "^RKEPBI"}) {
        handlers_[name] = [](const std::string&, const Cmd& c) -> Answer {
            if (c.kind == Cmd::Set) {
                auto n = parseNumber(trim(c.args));
                if (!n || *n > 9)
                    return Answer::error();
            }
            return Answer::ok();
        };
    }
}

Answer CardModel::finishPdu(const std::string& port, const std::string& pdu, bool cancelled)
{
    auto it = pduCommand_.find(port);
    if (it == pduCommand_.end())
        return Answer::error();
    PendingPdu pending = it->second;
    const std::string& name = pending.command;
    long length = pending.length;
    pduCommand_.erase(it);
    if (cancelled)
        return Answer::ok();
    if (name == "^DPBW")
        return finishUsimWrite(port, pending.index, length, pdu);
    Answer bad;
    bad.final = "+CMS ERROR: 304";  // invalid PDU mode parameter
    std::string hex = trim(pdu);
    if (hex.size() < 2 || hex.size() % 2 != 0)
        return bad;
    for (char c : hex)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return bad;
    // The first octet is the length of the service centre address; the rest
    // must be the TPDU length the command announced.
    long smscOctets = std::stol(hex.substr(0, 2), nullptr, 16);
    if (static_cast<long>(hex.size() / 2) != 1 + smscOctets + length)
        return bad;
    if (name == "+CMGS") {
        if (s_.cregStat != 1 && s_.cregStat != 5) {
            Answer a;
            a.final = "+CMS ERROR: 331";  // no network service
            return a;
        }
        messageRef_ = (messageRef_ + 1) % 256;
        recordSentSms(hex);
        return Answer::info("+CMGS: " + std::to_string(messageRef_));
    }
    std::string storage = memories()[1];
    if (s_.sms[storage].size() >= 100) {
        Answer full;
        full.final = "+CMS ERROR: 322";  // memory full
        return full;
    }
    return Answer::info("+CMGW: " + std::to_string(storeSms(storage, pending.stat, toUpper(hex))));
}

std::vector<std::string> CardModel::memories() const
{
    std::vector<std::string> out;
    for (const auto& m : splitParams(s_.cpms))
        out.push_back(toUpper(unquote(m).value_or(m)));
    while (out.size() < 3)
        out.push_back("ME");
    return out;
}

int CardModel::storeSms(const std::string& storage, int stat, const std::string& pdu)
{
    auto& store = s_.sms[storage];
    int index = 1;
    while (store.count(index))
        ++index;
    store[index] = StoredSms{stat, pdu};
    return index;
}

std::optional<int> CardModel::receiveSms(const std::string& pduHex, std::string* error)
{
    std::string hex = toUpper(trim(pduHex));
    bool ok = hex.size() >= 4 && hex.size() % 2 == 0 && hex.size() <= 2 * 200;
    for (char c : hex)
        ok = ok && std::isxdigit(static_cast<unsigned char>(c));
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
    int index = storeSms(storage, 0, hex);
    for (const std::string& p : order_)
        if (settings_[p].cnmiMt > 0)
            host_.sendUrc(p, "+CMTI: \"" + storage + "\"," + std::to_string(index));
    return index;
}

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
    for (const std::string& p : order_) {
        if (!settings_[p].modeReports)
            continue;
        if (busy) {
            host_.sendUrc(p, "+CCWA: \"" + number + "\"," + std::to_string(type) + ",1");
        } else {
            host_.sendUrc(p, "RING");
            if (settings_[p].clip)
                host_.sendUrc(p, "+CLIP: \"" + number + "\"," + std::to_string(type));
        }
        break;
    }
    return true;
}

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

void CardModel::remoteHangUp()
{
    if (calls_.empty())
        return;
    calls_.clear();
    pushPrimary("NO CARRIER");
}

// ---------------------------------------------------------------- control

std::vector<std::string> CardModel::keys()
{
    return {"simstate", "pin", "puk", "pin2", "pinattempts", "pukattempts", "pin2attempts", "puk2attempts",
            "pinlock", "cfun", "creg", "cgreg", "regdelay", "callanswer", "lac", "ci", "cops", "copsmode", "act", "csq",
            "dsq", "hsdpa", "dcinfo", "dstm", "ddtm", "dsml", "dtqos", "manufacturer", "model", "revision",
            "imei", "hwver", "imsi", "msisdn"};
}

static const char* simName(SimState s)
{
    switch (s) {
    case SimState::Ready: return "ready";
    case SimState::Pin: return "pin";
    case SimState::Puk: return "puk";
    case SimState::Absent: return "absent";
    case SimState::Blocked: return "blocked";
    }
    return "?";
}

bool CardModel::set(const std::string& key, const std::string& value, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    auto number = [&](long max, int& target) {
        auto n = parseNumber(value);
        if (!n || *n > max)
            return fail("bad value for " + key);
        target = static_cast<int>(*n);
        return true;
    };
    std::string* textField = nullptr;
    if (key == "simstate") {
        SimState s;
        if (value == "ready") s = SimState::Ready;
        else if (value == "pin") s = SimState::Pin;
        else if (value == "puk") s = SimState::Puk;
        else if (value == "absent") s = SimState::Absent;
        else if (value == "blocked") s = SimState::Blocked;
        else return fail("simstate is ready, pin, puk, absent or blocked");
        s_.sim = s;
        if (s == SimState::Pin) {
            s_.pinLock = true;
            if (s_.pinLeft == 0) s_.pinLeft = 3;
        }
        if (s == SimState::Puk) s_.pinLeft = 0;
        radioChanged();
        return true;
    }
    if (key == "pin" || key == "puk" || key == "pin2") {
        if (!isPinText(value, 4, 8))
            return fail(key + " is 4 to 8 digits");
        (key == "pin" ? s_.pin : key == "puk" ? s_.puk : s_.pin2) = value;
        return true;
    }
    if (key == "pinattempts") return number(3, s_.pinLeft);
    if (key == "pukattempts") return number(10, s_.pukLeft);
    if (key == "pin2attempts") return number(3, s_.pin2Left);
    if (key == "puk2attempts") return number(10, s_.puk2Left);
    if (key == "pinlock") {
        if (value != "0" && value != "1")
            return fail("pinlock is 0 or 1");
        s_.pinLock = value == "1";
        return true;
    }
    if (key == "cfun") {
        int v;
        if (!number(4, v) || v == 2 || v == 3)
            return fail("cfun is 0, 1 or 4");
        s_.cfun = v;
        radioChanged();
        return true;
    }
    if (key == "creg" || key == "cgreg") {
        int v;
        if (!number(5, v))
            return false;
        if (key == "creg") s_.netStat = v;
        else s_.psStat = v;
        if (radioReady() && searchDone_ && s_.copsMode != 2)
            setReg(s_.netStat, s_.psStat);
        return true;
    }
    if (key == "callanswer") {
        if (value != "auto" && value != "manual")
            return fail("callanswer is auto or manual");
        s_.manualAnswer = value == "manual";
        return true;
    }
    if (key == "regdelay") {
        auto n = parseNumber(value);
        if (!n || *n > 600000)
            return fail("regdelay is 0 to 600000 ms");
        s_.regDelayMs = static_cast<int>(*n);
        return true;
    }
    if (key == "cops") {
        if (!isPinText(value, 5, 6))
            return fail("cops is a numeric operator (5 or 6 digits)");
        s_.operatorNumeric = value;
        return true;
    }
    if (key == "copsmode") return number(4, s_.copsMode);
    if (key == "act") {
        int v;
        if (!number(7, v))
            return false;
        if (v != s_.act) {
            s_.act = v;
            pushPrimary("^MODE: " + std::to_string(v));
        }
        return true;
    }
    if (key == "csq") {
        auto parts = splitParams(value);
        auto r = numberAt(parts, 0);
        auto b = parts.size() > 1 ? numberAt(parts, 1) : std::optional<long>(99);
        if (parts.size() > 2 || !r || (*r > 31 && *r != 99) || !b || (*b > 7 && *b != 99))
            return fail("csq is <rssi>[,<ber>]");
        s_.rssi = static_cast<int>(*r);
        s_.ber = static_cast<int>(*b);
        int bars = s_.rssi == 99 ? 0 : std::min(5, s_.rssi / 6);
        for (const std::string& p : order_)
            if (settings_[p].cmerInd > 0)
                host_.sendUrc(p, "+CIEV: 2," + std::to_string(bars));
        return true;
    }
    if (key == "dsq") {
        int v;
        if (!number(255, v))
            return false;
        bool changed = v != s_.dsq;
        s_.dsq = v;
        if (changed)
            for (const std::string& p : order_)
                if (settings_[p].dsqMode == 1)
                    host_.sendUrc(p, "^DSQ: " + std::to_string(v));
        return true;
    }
    if (key == "hsdpa") {
        int v;
        if (!number(1, v))
            return false;
        s_.hsdpa = v;
        broadcast(&PortSettings::hsind, "+HSIND: " + std::to_string(v));
        return true;
    }
    if (key == "dcinfo") {
        auto parts = splitParams(value);
        if (parts.size() != 4)
            return fail("dcinfo is four numbers a,b,c,d");
        for (const auto& p : parts)
            if (!parseNumber(p))
                return fail("dcinfo is four numbers a,b,c,d");
        s_.dcinfo = value;
        broadcast(&PortSettings::dcinfo, "^DCINFO: " + value);
        return true;
    }
    if (key == "dstm") textField = &s_.dstm;
    else if (key == "ddtm") textField = &s_.ddtm;
    else if (key == "dsml") textField = &s_.dsml;
    else if (key == "dtqos") textField = &s_.dtqos;
    else if (key == "lac") textField = &s_.lac;
    else if (key == "ci") textField = &s_.ci;
    else if (key == "manufacturer") textField = &s_.manufacturer;
    else if (key == "model") textField = &s_.model;
    else if (key == "revision") textField = &s_.revision;
    else if (key == "imei") textField = &s_.imei;
    else if (key == "hwver") textField = &s_.hwver;
    else if (key == "imsi") textField = &s_.imsi;
    else if (key == "msisdn") textField = &s_.msisdn;
    if (!textField)
        return fail("unknown key " + key);
    for (char c : value)
        if (static_cast<unsigned char>(c) < 0x20)
            return fail("control characters are not allowed in " + key);
    *textField = value;
    return true;
}

std::optional<std::string> CardModel::get(const std::string& key) const
{
    if (key == "simstate") return simName(s_.sim);
    if (key == "pin") return s_.pin;
    if (key == "puk") return s_.puk;
    if (key == "pin2") return s_.pin2;
    if (key == "pinattempts") return std::to_string(s_.pinLeft);
    if (key == "pukattempts") return std::to_string(s_.pukLeft);
    if (key == "pin2attempts") return std::to_string(s_.pin2Left);
    if (key == "puk2attempts") return std::to_string(s_.puk2Left);
    if (key == "pinlock") return s_.pinLock ? "1" : "0";
    if (key == "cfun") return std::to_string(s_.cfun);
    if (key == "creg") return std::to_string(s_.cregStat);
    if (key == "cgreg") return std::to_string(s_.cgregStat);
    if (key == "regdelay") return std::to_string(s_.regDelayMs);
    if (key == "callanswer") return s_.manualAnswer ? "manual" : "auto";
    if (key == "lac") return s_.lac;
    if (key == "ci") return s_.ci;
    if (key == "cops") return s_.operatorNumeric;
    if (key == "copsmode") return std::to_string(s_.copsMode);
    if (key == "act") return std::to_string(s_.act);
    if (key == "csq") return std::to_string(s_.rssi) + "," + std::to_string(s_.ber);
    if (key == "dsq") return std::to_string(s_.dsq);
    if (key == "hsdpa") return std::to_string(s_.hsdpa);
    if (key == "dcinfo") return s_.dcinfo;
    if (key == "dstm") return s_.dstm;
    if (key == "ddtm") return s_.ddtm;
    if (key == "dsml") return s_.dsml;
    if (key == "dtqos") return s_.dtqos;
    if (key == "manufacturer") return s_.manufacturer;
    if (key == "model") return s_.model;
    if (key == "revision") return s_.revision;
    if (key == "imei") return s_.imei;
    if (key == "hwver") return s_.hwver;
    if (key == "imsi") return s_.imsi;
    if (key == "msisdn") return s_.msisdn;
    return std::nullopt;
}

}  // namespace cardemu
