#pragma once

#include "AtPrefixTable.h"

#include <string>
#include <string_view>

// Where a line with a registered report prefix goes: to the prefix's receivers, to the
// outstanding command as part of its answer, held as the answer of a query, or dropped.
// The registrations (prefix, line class, flag, receivers) live here; the decision is a
// pure function of the line, its registration and the outstanding command, so the
// engine takes it under its own lock and applies it.
//
// The rules:
// - A report prefix registered without a receiver (the service that consumes it does
//   not exist yet) never joins another command's answer: its line is dropped (the
//   engine writes a trace line). Only its own query ("AT+CMTI?" for "+CMTI:") takes it.
// - A flagged prefix answers its own query ("AT+CREG?", "AT+CREG=?", "AT+CREG" for
//   "+CREG:"): the answer has at least the query's field count (the read form of the
//   registration items starts with the report mode, one field more than any report of
//   the item); a line with fewer fields is a report. Of two lines that qualify, the
//   one with more fields is the answer and the other a report; of two with as many,
//   the first. A timed-out query's late answer goes to it, to be dropped with it.
// - Every other line of a registered prefix goes to its receivers.
class AtReportRouter {
public:
    // The line class of report prefixes (AtChat::LineNotification).
    static constexpr int kReportClass = 6;

    // The outstanding command, as far as routing is concerned.
    struct Query {
        std::string_view item;              // the item it queries ("+CREG"); empty: not a query
        int answerFields = 1;               // fields of its answer line
        bool late = false;                  // timed out; its late answer is being dropped
        const std::string* held = nullptr;  // the line held as its answer so far
    };

    enum class Route {
        Report,      // to the receivers
        Drop,        // no receiver and not the answer of its own query
        Reply,       // to the outstanding command as a reply line
        Hold,        // held as the query's answer until its final result
        HoldInstead  // held as the answer; the line held before becomes a report
    };

    // Built-in line classes (final results, echo, PDU headers) and their overrides.
    void add(std::string_view prefix, int lineType, bool flag, AtPrefixTable::KeyedHandler handler = {})
    {
        m_table.add(prefix, lineType, flag, std::move(handler));
    }
    // A report prefix with a receiver; an empty handler registers the prefix only.
    void addReport(std::string_view prefix, bool flag, AtPrefixTable::KeyedHandler handler)
    {
        m_table.add(prefix, kReportClass, flag, std::move(handler));
    }
    // The longest registered prefix the line begins with, its class, flag and receivers.
    AtPrefixTable::Match match(std::string_view line) const { return m_table.match(line); }

    // Where a line of class kReportClass goes. query: the outstanding command, none when idle.
    static Route route(std::string_view line, const AtPrefixTable::Match& match, const Query* query);
    // The prefix ("+CREG:", "+creg: ") names the item a query asks for ("+CREG").
    static bool answersQuery(std::string_view prefix, std::string_view item);
    // The state a line of a flagged prefix tells, comparable between the report form
    // and the answer of the item's read form: its fields after the prefix, each
    // without its surrounding blanks, less the leading ones only the answer carries
    // (the report mode of "+CREG: <n>,<stat>"; leadingFields 0 for a report). So
    // the report +CREG: 1 and the answer +CREG: 2,1 both tell 1; the report
    // +CREG: 1,"00C3","0010" and the answer +CREG: 2,1,"00C3","0010" both tell
    // 1,"00C3","0010".
    static std::string stateOf(std::string_view line, std::string_view prefix, int leadingFields = 0);

private:
    AtPrefixTable m_table;
};
