// Rule files: extra or overriding answers.
//
// One rule a line:   <pattern> => <item> | <item> | ...
// The pattern is a case-insensitive glob ('*', '?') over the whole command line
// as received (e.g. "AT+CGMR", "AT+COPS=*"). Items (C escapes allowed, "\|" for a
// literal bar):
//   text           an information line
//   OK, ERROR, +CME ERROR: n, +CMS ERROR: n, NO CARRIER, BUSY, NO ANSWER,
//   NO DIALTONE, CONNECT...      the final result (default OK when none is given)
//   @none          no final result (information lines only)
//   @silent        send nothing at all
//   @delay N       this answer waits N ms
//   @raw TEXT      bytes sent as they stand (after escapes), before the final result
//   @urc TEXT      an unsolicited line sent after the answer
// Blank lines and lines starting with '#' are skipped. The first matching rule wins.
#pragma once

#include "Answer.h"

#include <optional>
#include <string>
#include <vector>

namespace cardemu {

struct Rule {
    std::string pattern;
    Answer answer;
};

class RuleSet {
public:
    // Parses one rule; returns an error text on failure.
    static std::optional<Rule> parseRule(const std::string& line, std::string* error);
    // Loads a whole rule text; stops with an error naming the line number.
    bool load(const std::string& text, std::string* error);
    bool loadFile(const std::string& path, std::string* error);

    void add(Rule rule) { rules_.push_back(std::move(rule)); }
    void addFront(Rule rule) { rules_.insert(rules_.begin(), std::move(rule)); }
    void clear() { rules_.clear(); }
    void append(RuleSet&& other)
    {
        for (auto& r : other.rules_) rules_.push_back(std::move(r));
        other.rules_.clear();
    }
    std::size_t size() const { return rules_.size(); }

    const Answer* match(const std::string& commandLine) const;

private:
    std::vector<Rule> rules_;
};

}  // namespace cardemu
