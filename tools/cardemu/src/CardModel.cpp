/*
 * Holds the emulated card's state and turns AT command lines into answers. Each port gets its own
 * PortSettings, created on first use and kept in natural order in order_. That order also sets the
 * order of unsolicited reports, and the primary port is the first one with modeReports set.
 * execute splits a line into commands and dispatches each one through the handlers_ table that
 * installHandlers fills, while set and get give the control side named access to the same state.
 * Registration follows radio readiness through radioChanged, which may finish later through a host
 * timer, and changes reach the ports through pushCreg, pushCgreg, broadcast and pushPrimary.
 */
#include "CardModel.h"

#include "AtText.h"
#include "CardArgs.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace cardemu {

// The fixed operator table used by copsList and operatorName; it is built once on the first call,
// and the reference stays valid from then on.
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

// Handlers are installed first. When the radio is already ready at start, registration takes the
// configured states at once with no search delay; otherwise both registration states start at 0.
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
    // Example: ttyUSB2 sorts before ttyUSB10 because 2 < 10, while a plain string compare would
    // put ttyUSB10 first.
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        bool da = std::isdigit(static_cast<unsigned char>(a[i])), db = std::isdigit(static_cast<unsigned char>(b[j]));
        if (da && db) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            // Only the first nine digits of a run are parsed, so stol cannot overflow a long; runs
            // that agree in those nine digits compare as equal, and scanning moves past them.
            long na = std::stol(a.substr(i, std::min<std::size_t>(ei - i, 9)));
            long nb = std::stol(b.substr(j, std::min<std::size_t>(ej - j, 9)));
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    // When one string runs out, the one with less left over sorts first, so a prefix comes before
    // its extensions, and equal strings are not less.
    return a.size() - i < b.size() - j;
}

void CardModel::addPort(const std::string& port)
{
    // Adding a known port does nothing, so its settings are not reset.
    if (settings_.count(port)) return;
    settings_[port] = PortSettings{};
    // upper_bound keeps order_ sorted by naturalLess, and that order decides which port gets
    // reports first.
    order_.insert(std::upper_bound(order_.begin(), order_.end(), port, naturalLess), port);
}

void CardModel::removePort(const std::string& port)
{
    settings_.erase(port);
    order_.erase(std::remove(order_.begin(), order_.end(), port), order_.end());
}

bool CardModel::hasPort(const std::string& port) const { return settings_.count(port) != 0; }

// An unknown port is registered on first use with default settings, so handlers never see a
// missing entry.
PortSettings& CardModel::settings(const std::string& port)
{
    auto it = settings_.find(port);
    if (it == settings_.end()) {
        addPort(port);
        it = settings_.find(port);
    }
    return it->second;
}

// Sets the SIM PIN and locks the card behind it; radioChanged then drops registration if the radio
// stops being ready.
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

// Formats by the port's +CMEE mode: 0 gives a plain ERROR, 2 the text, and any other value the
// number; e.g. code 16 in mode 2 reads +CME ERROR: incorrect password.
std::string CardModel::cmeLine(const std::string& port, int code)
{
    int mode = settings(port).cmee;
    if (mode == 0) return "ERROR";
    if (mode == 2) return std::string("+CME ERROR: ") + cmeText(code);
    return "+CME ERROR: " + std::to_string(code);
}

Answer CardModel::cme(const std::string& port, int code)
{
    Answer a;
    a.final = cmeLine(port, code);
    return a;
}

// Checks a given PIN (sc true) or PIN2 against the stored code and returns nothing on a match.
// With no attempts left, it answers PUK or PUK2 required without comparing. Each miss uses up an
// attempt and answers incorrect password; when the SIM PIN count reaches 0 (e.g. pinLeft 1 and a
// wrong code), the SIM moves to the PUK state and the radio is rechecked.
std::optional<Answer> CardModel::checkFacilityCode(const std::string& port, bool sc, const std::string& given)
{
    const std::string& code = sc ? s_.pin : s_.pin2;
    int& left = sc ? s_.pinLeft : s_.pin2Left;
    if (left <= 0) return cme(port, sc ? 12 : 18);
    if (given == code) return std::nullopt;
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

// Gives the CME error that matches a SIM that is not ready, or nothing when the SIM is ready.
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
    // Modes 2 and up add the LAC and cell id, but only while registered at home (1) or roaming
    // (5); e.g. mode 2 with stat 1 gives 1,"lac","ci".
    std::string line = std::to_string(stat);
    if (mode >= 2 && (stat == 1 || stat == 5)) line += ",\"" + s_.lac + "\",\"" + s_.ci + "\"";
    return line;
}

void CardModel::pushCreg()
{
    // Sent to every port whose registration report mode is above 0, in natural port order.
    for (const std::string& p : order_) {
        int mode = settings_[p].cregMode;
        if (mode > 0) host_.sendUrc(p, "+CREG: " + cregUrc(mode, s_.cregStat));
    }
}

void CardModel::pushCgreg()
{
    for (const std::string& p : order_) {
        int mode = settings_[p].cgregMode;
        if (mode > 0) host_.sendUrc(p, "+CGREG: " + cregUrc(mode, s_.cgregStat));
    }
}

// Sends the line to each port whose PortSettings flag, chosen by pointer to member, is set.
void CardModel::broadcast(bool PortSettings::*flag, const std::string& line)
{
    for (const std::string& p : order_)
        if (settings_[p].*flag) host_.sendUrc(p, line);
}

// Sends to the primary port only, the first in natural order with modeReports set; nothing goes
// out when no port has it set.
void CardModel::pushPrimary(const std::string& line)
{
    for (const std::string& p : order_) {
        if (settings_[p].modeReports) {
            host_.sendUrc(p, line);
            return;
        }
    }
}

// Each state is reported only when it changes, so setting the same values twice sends nothing.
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

// Acts only on a change in radio readiness. Each change bumps generation_, which voids any
// registration still pending from an earlier change.
void CardModel::radioChanged()
{
    bool ready = radioReady();
    if (ready == radioWasReady_) return;
    radioWasReady_ = ready;
    ++generation_;
    searchDone_ = false;
    if (!ready) {
        setReg(0, 0);
        return;
    }
    bool deregistered = s_.copsMode == 2;  // AT+COPS=2 keeps the card off the network
    // With no delay, registration jumps to the configured states at once. When deregistered by
    // copsMode 2, the search counts as done but registration is left as it is.
    if (s_.regDelayMs <= 0 || deregistered) {
        searchDone_ = true;
        if (!deregistered) setReg(s_.netStat, s_.psStat);
        return;
    }
    // Otherwise both states show searching (2) until the delay ends; e.g. regDelayMs 3000 gives 3
    // s of stat 2 before the configured states apply.
    setReg(2, 2);
    unsigned gen = generation_;
    host_.schedule(s_.regDelayMs, [this, gen] {
        // If the radio changed again or is no longer ready, this callback does nothing.
        if (gen != generation_ || !radioReady()) return;
        searchDone_ = true;
        setReg(s_.netStat, s_.psStat);
    });
}

void CardModel::simReady()
{
    s_.sim = SimState::Ready;
    radioChanged();
}

// Format 2, or an operator missing from the table, gives the numeric code; format 0 gives the long
// name, and any other format gives the short name.
std::string CardModel::operatorName(int format) const
{
    const OperatorInfo* op = findOperator(s_.operatorNumeric, 2);
    if (format == 2 || !op) return s_.operatorNumeric;
    return format == 0 ? op->longName : op->shortName;
}

std::string CardModel::copsList() const
{
    std::string line = "+COPS: ";
    for (const OperatorInfo& op : knownOperators()) {
        // The operator in use is listed with status 2 while the registration state is nonzero;
        // every other operator keeps its table status.
        int status = op.numeric == s_.operatorNumeric && s_.cregStat != 0 ? 2 : op.status;
        line += "(" + std::to_string(status) + ",\"" + op.longName + "\",\"" + op.shortName + "\",\"" + op.numeric +
                "\"," + std::to_string(op.act) + "),";
    }
    // The comma left after the last entry, together with this one, leaves an empty field before
    // the lists of supported modes and formats.
    line += ",(0,1,2,3,4),(0,1,2)";
    return line;
}

// ---------------------------------------------------------------- commands

Answer CardModel::execute(const std::string& port, const std::string& line)
{
    // The first two characters, the AT prefix, are dropped without checking; spaces and ';'
    // between commands are skipped.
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
        // An extended command runs to the next ';' outside quotes, so a quoted argument may
        // contain ';'.
        if (std::strchr("+^%$*", c)) {
            std::size_t j = i;
            bool quoted = false;
            while (j < body.size() && (quoted || body[j] != ';')) {
                if (body[j] == '"') quoted = !quoted;
                ++j;
            }
            std::string text = body.substr(i, j - i);
            i = j;
            std::size_t k = 1;
            while (k < text.size() && text[k] != '=' && text[k] != '?') ++k;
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
                if (j >= body.size() || !std::isalpha(static_cast<unsigned char>(body[j]))) return Answer::error();
            }
            cmd.name = toUpper(body.substr(i, j - i + 1));
            j++;
            std::size_t start = j;
            while (j < body.size() && std::isdigit(static_cast<unsigned char>(body[j]))) ++j;
            cmd.args = body.substr(start, j - start);
            // S needs a read or write form: S0? reads register 0, and S0=2 becomes a Set with args
            // 0=2.
            if (cmd.name == "S") {
                if (j < body.size() && body[j] == '?') {
                    cmd.kind = Cmd::Read;
                    ++j;
                } else if (j < body.size() && body[j] == '=') {
                    ++j;
                    std::size_t v = j;
                    while (j < body.size() && std::isdigit(static_cast<unsigned char>(body[j]))) ++j;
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

        // Results are merged in order: lines, raw text and reports are appended, and the largest
        // nonnegative delay is kept.
        Answer a = run(port, cmd);
        // A silent answer replaces everything gathered so far.
        if (a.silent) return a;
        total.lines.insert(total.lines.end(), a.lines.begin(), a.lines.end());
        total.raw += a.raw;
        total.urcs.insert(total.urcs.end(), a.urcs.begin(), a.urcs.end());
        if (a.delayMs >= 0) total.delayMs = std::max(total.delayMs, a.delayMs);
        if (a.prompt) {
            total.prompt = true;
            total.final.clear();
            return total;  // the rest of the line is not run
        }
        // Any final other than OK stops the line and becomes the line's final.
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
    if (it == handlers_.end()) return Answer::error();
    return it->second(port, cmd);
}

// Each group adds its entries to handlers_, so a name installed again by a later group replaces
// the earlier handler.
void CardModel::installHandlers()
{
    installBasicHandlers();
    installCallHandlers();
    installSettingHandlers();
    installSimPhonebookHandlers();
    installSmsHandlers();
    installSimHandlers();
    installNetworkHandlers();
    installVendorHandlers();
    installPhonebookHandlers();
}

// ---------------------------------------------------------------- control

std::vector<std::string> CardModel::keys()
{
    return {"simstate",     "pin",      "puk",  "pin2",     "pinattempts", "pukattempts", "pin2attempts",
            "puk2attempts", "pinlock",  "cfun", "creg",     "cgreg",       "regdelay",    "callanswer",
            "lac",          "ci",       "cops", "copsmode", "act",         "csq",         "dsq",
            "hsdpa",        "dcinfo",   "dstm", "ddtm",     "dsml",        "dtqos",       "manufacturer",
            "model",        "revision", "imei", "hwver",    "imsi",        "msisdn"};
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
    // fail stores the reason when an error out-parameter is given and yields false; number accepts
    // a parsed value up to max and writes it to target.
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    auto number = [&](long max, int& target) {
        auto n = parseNumber(value);
        if (!n || *n > max) return fail("bad value for " + key);
        target = static_cast<int>(*n);
        return true;
    };
    std::string* textField = nullptr;
    if (key == "simstate") {
        SimState s;
        if (value == "ready")
            s = SimState::Ready;
        else if (value == "pin")
            s = SimState::Pin;
        else if (value == "puk")
            s = SimState::Puk;
        else if (value == "absent")
            s = SimState::Absent;
        else if (value == "blocked")
            s = SimState::Blocked;
        else
            return fail("simstate is ready, pin, puk, absent or blocked");
        s_.sim = s;
        // Forcing the PIN state also locks the card and, if no attempts are left, restores three
        // so a PIN can be entered; forcing PUK sets the PIN attempts to 0 to match.
        if (s == SimState::Pin) {
            s_.pinLock = true;
            if (s_.pinLeft == 0) s_.pinLeft = 3;
        }
        if (s == SimState::Puk) s_.pinLeft = 0;
        radioChanged();
        return true;
    }
    if (key == "pin" || key == "puk" || key == "pin2") {
        // A code is changed without touching the attempt counters or the SIM state.
        if (!isPinText(value, 4, 8)) return fail(key + " is 4 to 8 digits");
        (key == "pin" ? s_.pin : key == "puk" ? s_.puk : s_.pin2) = value;
        return true;
    }
    if (key == "pinattempts") return number(3, s_.pinLeft);
    if (key == "pukattempts") return number(10, s_.pukLeft);
    if (key == "pin2attempts") return number(3, s_.pin2Left);
    if (key == "puk2attempts") return number(10, s_.puk2Left);
    if (key == "pinlock") {
        if (value != "0" && value != "1") return fail("pinlock is 0 or 1");
        s_.pinLock = value == "1";
        return true;
    }
    if (key == "cfun") {
        int v;
        // Values 2 and 3 pass the range check but are refused, which leaves 0, 1 and 4.
        if (!number(4, v) || v == 2 || v == 3) return fail("cfun is 0, 1 or 4");
        s_.cfun = v;
        radioChanged();
        return true;
    }
    if (key == "creg" || key == "cgreg") {
        int v;
        if (!number(5, v)) return false;
        if (key == "creg")
            s_.netStat = v;
        else
            s_.psStat = v;
        // The new state reaches the ports only when the radio is ready, the search is done and the
        // card is not deregistered; otherwise it is applied at the next registration.
        if (radioReady() && searchDone_ && s_.copsMode != 2) setReg(s_.netStat, s_.psStat);
        return true;
    }
    if (key == "charsets") {
        // The character sets the card takes, of those it knows; the one in
        // force stays among them.
        static const char* known[] = {"IRA", "GSM", "UCS2", "HEX"};
        std::vector<std::string> sets;
        std::size_t start = 0;
        // The loop runs once past the last comma, so an empty value or a trailing comma yields an
        // empty name, which is refused; repeated names are kept once.
        while (start <= value.size()) {
            std::size_t comma = value.find(',', start);
            if (comma == std::string::npos) comma = value.size();
            const std::string set = toUpper(value.substr(start, comma - start));
            if (std::find(std::begin(known), std::end(known), set) == std::end(known))
                return fail("charsets is a list of IRA, GSM, UCS2 and HEX, separated by commas");
            if (std::find(sets.begin(), sets.end(), set) == sets.end()) sets.push_back(set);
            start = comma + 1;
        }
        // The list is refused when it leaves out the character set in force, so +CSCS? never names
        // a set the card no longer takes.
        if (std::find(sets.begin(), sets.end(), s_.cscs) == sets.end())
            return fail("charsets must hold the set in force, " + s_.cscs);
        s_.charsets = std::move(sets);
        return true;
    }
    if (key == "callanswer") {
        if (value != "auto" && value != "manual") return fail("callanswer is auto or manual");
        s_.manualAnswer = value == "manual";
        return true;
    }
    if (key == "regdelay") {
        auto n = parseNumber(value);
        if (!n || *n > 600000) return fail("regdelay is 0 to 600000 ms");
        s_.regDelayMs = static_cast<int>(*n);
        return true;
    }
    if (key == "cops") {
        if (!isPinText(value, 5, 6)) return fail("cops is a numeric operator (5 or 6 digits)");
        s_.operatorNumeric = value;
        return true;
    }
    if (key == "copsmode") return number(4, s_.copsMode);
    if (key == "act") {
        int v;
        if (!number(7, v)) return false;
        // ^MODE goes to the primary port only when the access technology actually changes.
        if (v != s_.act) {
            s_.act = v;
            pushPrimary("^MODE: " + std::to_string(v));
        }
        return true;
    }
    if (key == "csq") {
        auto parts = splitParams(value);
        auto r = numberAt(parts, 0);
        // ber defaults to 99 when left out; rssi must be 0 to 31 or 99, and ber 0 to 7 or 99.
        auto b = parts.size() > 1 ? numberAt(parts, 1) : std::optional<long>(99);
        if (parts.size() > 2 || !r || (*r > 31 && *r != 99) || !b || (*b > 7 && *b != 99))
            return fail("csq is <rssi>[,<ber>]");
        s_.rssi = static_cast<int>(*r);
        s_.ber = static_cast<int>(*b);
        // Bars follow the +CIND rule without the radio check (e.g. rssi 18 gives 3) and go out as
        // indicator 2 to each port with indicator reporting on.
        int bars = s_.rssi == 99 ? 0 : std::min(5, s_.rssi / 6);
        for (const std::string& p : order_)
            if (settings_[p].cmerInd > 0) host_.sendUrc(p, "+CIEV: 2," + std::to_string(bars));
        return true;
    }
    if (key == "dsq") {
        int v;
        if (!number(255, v)) return false;
        // ^DSQ goes out only on a change, and only to ports with dsqMode 1.
        bool changed = v != s_.dsq;
        s_.dsq = v;
        if (changed)
            for (const std::string& p : order_)
                if (settings_[p].dsqMode == 1) host_.sendUrc(p, "^DSQ: " + std::to_string(v));
        return true;
    }
    if (key == "hsdpa") {
        int v;
        if (!number(1, v)) return false;
        s_.hsdpa = v;
        // Unlike dsq, +HSIND is sent even when the value is unchanged.
        broadcast(&PortSettings::hsind, "+HSIND: " + std::to_string(v));
        return true;
    }
    if (key == "dcinfo") {
        auto parts = splitParams(value);
        if (parts.size() != 4) return fail("dcinfo is four numbers a,b,c,d");
        // Each of the four parts must parse as a number; the value is then stored as it was given.
        for (const auto& p : parts)
            if (!parseNumber(p)) return fail("dcinfo is four numbers a,b,c,d");
        s_.dcinfo = value;
        broadcast(&PortSettings::dcinfo, "^DCINFO: " + value);
        return true;
    }
    if (key == "dstm")
        textField = &s_.dstm;
    else if (key == "ddtm")
        textField = &s_.ddtm;
    else if (key == "dsml")
        textField = &s_.dsml;
    else if (key == "dtqos")
        textField = &s_.dtqos;
    else if (key == "lac")
        textField = &s_.lac;
    else if (key == "ci")
        textField = &s_.ci;
    else if (key == "manufacturer")
        textField = &s_.manufacturer;
    else if (key == "model")
        textField = &s_.model;
    else if (key == "revision")
        textField = &s_.revision;
    else if (key == "imei")
        textField = &s_.imei;
    else if (key == "hwver")
        textField = &s_.hwver;
    else if (key == "imsi")
        textField = &s_.imsi;
    else if (key == "msisdn")
        textField = &s_.msisdn;
    if (!textField) return fail("unknown key " + key);
    // Bytes below 0x20 are refused, so a value cannot carry CR or LF into a reply line.
    for (char c : value)
        if (static_cast<unsigned char>(c) < 0x20) return fail("control characters are not allowed in " + key);
    *textField = value;
    return true;
}

std::optional<std::string> CardModel::get(const std::string& key) const
{
    // get reports what set stores, except for creg and cgreg, which give the current registration
    // states rather than the configured ones that set writes.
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
    // Listed without quotes and joined by commas, which is the form set accepts.
    if (key == "charsets") {
        std::string list;
        for (const std::string& set : s_.charsets) list += (list.empty() ? "" : ",") + set;
        return list;
    }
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
