/*
 * Turns rule text into Rule entries and finds the answer for a command line. load splits the text
 * into lines and skips blanks and comments. parseRule splits each line at "=>", cuts the right
 * side into items at unescaped bars, and builds an Answer from them, with isFinalResult telling
 * final results from information lines. match scans the rules in order and returns the first whose
 * glob fits.
 */
#include "Rules.h"

#include "AtText.h"

#include <fstream>
#include <sstream>

namespace cardemu {

bool isFinalResult(const std::string& line)
{
    static const char* const words[] = {"OK", "ERROR", "NO CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE"};
    for (const char* w : words)
        if (line == w) return true;
    // Each rfind(x, 0) == 0 is a prefix test, so "CONNECT 9600" also counts as final.
    return line.rfind("+CME ERROR:", 0) == 0 || line.rfind("+CMS ERROR:", 0) == 0 || line.rfind("CONNECT", 0) == 0;
}

// Splits at '|' unless escaped as "\|".
static std::vector<std::string> splitItems(const std::string& text)
{
    std::vector<std::string> items;
    std::string cur;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash and the character after it are kept together, so "\|" is never treated as a
        // separator; a lone trailing backslash stays as plain text.
        if (text[i] == '\\' && i + 1 < text.size()) {
            cur.push_back(text[i]);
            cur.push_back(text[++i]);
        } else if (text[i] == '|') {
            items.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(text[i]);
        }
    }
    // The last item is always pushed, so text with no bar yields one item, and empty text yields
    // one empty item that parseRule skips.
    items.push_back(cur);
    return items;
}

std::optional<Rule> RuleSet::parseRule(const std::string& line, std::string* error)
{
    // Only the first "=>" splits; any later one belongs to the items.
    auto sep = line.find("=>");
    if (sep == std::string::npos) {
        if (error) *error = "missing \"=>\"";
        return std::nullopt;
    }
    Rule rule;
    rule.pattern = trim(line.substr(0, sep));
    if (rule.pattern.empty()) {
        if (error) *error = "empty pattern";
        return std::nullopt;
    }
    Answer& a = rule.answer;
    // The final result stays empty while the items are read; OK is filled in only when no item
    // gave a final.
    a.final.clear();
    bool finalGiven = false;
    for (const std::string& rawItem : splitItems(line.substr(sep + 2))) {
        std::string item = trim(rawItem);
        if (item.empty()) continue;
        if (item == "@silent") {
            a.silent = true;
        } else if (item == "@none") {
            // Marking the final as given makes a later final result an error ("two final results")
            // and later text an error ("text after the final result").
            finalGiven = true;
            a.final.clear();
        } else if (item.rfind("@delay", 0) == 0) {
            // Everything after the six characters of "@delay" is read as the number, so
            // "@delay500" is accepted too.
            auto n = parseNumber(trim(item.substr(6)));
            if (!n) {
                if (error) *error = "bad @delay value";
                return std::nullopt;
            }
            a.delayMs = static_cast<int>(*n);
        } else if (item.rfind("@raw ", 0) == 0) {
            // Several @raw items are concatenated in order.
            a.raw += decodeEscapes(item.substr(5));
        } else if (item.rfind("@urc ", 0) == 0) {
            a.urcs.push_back(decodeEscapes(trim(item.substr(5))));
        } else if (item[0] == '@') {
            if (error) *error = "unknown directive " + item;
            return std::nullopt;
        } else {
            std::string text = decodeEscapes(item);
            // Items are classified after escape decoding, so an escaped final result still counts
            // as final.
            if (isFinalResult(text)) {
                if (finalGiven) {
                    if (error) *error = "two final results";
                    return std::nullopt;
                }
                finalGiven = true;
                a.final = text;
            } else {
                if (finalGiven) {
                    if (error) *error = "text after the final result";
                    return std::nullopt;
                }
                a.lines.push_back(text);
            }
        }
    }
    if (!finalGiven) a.final = "OK";
    return rule;
}

// Rules are appended as they parse, so on an error the rules from earlier lines remain in the set.
bool RuleSet::load(const std::string& text, std::string* error)
{
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        // Every line is counted, including skipped ones, so the error number matches the line in
        // the file.
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        std::string why;
        auto rule = parseRule(t, &why);
        if (!rule) {
            if (error) *error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        rules_.push_back(std::move(*rule));
    }
    return true;
}

bool RuleSet::loadFile(const std::string& path, std::string* error)
{
    // Binary mode keeps any CR bytes, and load strips one CR at each line end.
    std::ifstream f(path, std::ios::binary);
    if (!f) {
        if (error) *error = "cannot read " + path;
        return false;
    }
    std::ostringstream ss;
    ss << f.rdbuf();
    std::string why;
    if (!load(ss.str(), &why)) {
        if (error) *error = path + ": " + why;
        return false;
    }
    return true;
}

// The first match wins, so addFront overrides earlier rules. The returned pointer points into
// rules_ and is invalidated when rules_ reallocates.
const Answer* RuleSet::match(const std::string& commandLine) const
{
    for (const Rule& r : rules_)
        if (globMatch(r.pattern, commandLine)) return &r.answer;
    return nullptr;
}

}  // namespace cardemu
