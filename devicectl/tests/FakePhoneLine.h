// A phone line whose back end records every request and lets the test play
// answers and reports on the line's result signals.
#pragma once

#include "PhoneLine.h"

#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// One recorded call on the back end. A Query carries an empty text, so the defaulted equality,
// which compares kind, type and text in turn, matches a query only to another query of the same
// type with no text.
struct Request {
    enum Kind { Query, Modify };
    Kind kind;
    PhoneLine::QueryType type;
    std::string text;

    bool operator==(const Request& other) const = default;
};

// Q and M build the expected entries that the tests compare with Requests(). Q(t) equals what
// query(t) records, and M(t, s) equals what modify(t, s) records.
inline Request Q(PhoneLine::QueryType type) { return {Request::Query, type, {}}; }
inline Request M(PhoneLine::QueryType type, std::string text) { return {Request::Modify, type, std::move(text)}; }

// Writes a request for gtest failure messages, as query(n) or modify(n, "text"), where n is the
// enum's integer value.
inline std::ostream& operator<<(std::ostream& os, const Request& r)
{
    return os << (r.kind == Request::Query ? "query(" : "modify(") << static_cast<int>(r.type)
              << (r.kind == Request::Modify ? ", \"" + r.text + "\"" : std::string()) << ")";
}

class RecordingBackEnd : public PhoneLinePrivate {
public:
    // The back end is built with no owner and an empty name. Its inherited line pointer is what
    // query and modify use to play the canned answers.
    RecordingBackEnd() : PhoneLinePrivate(nullptr, "") {}

    void query(PhoneLine::QueryType type) override
    {
        // The request is recorded before any answer is played. A handler that sends a further
        // request from inside the answer therefore appends it after this one.
        Record({Request::Query, type, {}});
        auto it = m_queryAnswers.find(type);
        // A query is answered only if the test set an answer for its type. Otherwise nothing is
        // emitted, and the test plays the answer later through FakePhoneLine::Answer.
        if (it != m_queryAnswers.end()) line->emitQueryResult(type, it->second);
    }

    void modify(PhoneLine::QueryType type, const std::string& value) override
    {
        Record({Request::Modify, type, value});
        auto it = m_modifyAnswers.find(type);
        if (it != m_modifyAnswers.end()) line->emitModifyResult(type, it->second);
    }

    // Answers played at once, on the requesting thread, for the given type.
    void AnswerQuery(PhoneLine::QueryType type, std::string answer) { m_queryAnswers[type] = std::move(answer); }
    // Setting the same type again replaces the earlier answer, since each map holds one answer per
    // type.
    void AnswerModify(PhoneLine::QueryType type, std::string answer) { m_modifyAnswers[type] = std::move(answer); }

    // Returns a copy taken under the mutex, so a test can inspect the log while another thread
    // keeps recording.
    std::vector<Request> Requests() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_requests;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.clear();
    }

private:
    void Record(Request r)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.push_back(std::move(r));
    }

    // The mutex guards only m_requests. It is mutable so the const Requests() can lock it.
    mutable std::mutex m_mutex;
    std::vector<Request> m_requests;
    std::map<PhoneLine::QueryType, std::string> m_queryAnswers;
    std::map<PhoneLine::QueryType, std::string> m_modifyAnswers;
};

// The facade over a recording back end.
class FakePhoneLine {
public:
    // m_backEnd is declared before m_line, so the back-end pointer already holds its value when
    // the PhoneLine is constructed from it.
    FakePhoneLine() : m_backEnd(new RecordingBackEnd), m_line(m_backEnd) {}

    PhoneLine* line() { return &m_line; }
    RecordingBackEnd& backEnd() { return *m_backEnd; }
    std::vector<Request> Requests() const { return m_backEnd->Requests(); }
    void Clear() { m_backEnd->Clear(); }

    // Answer and Report emit straight on the line, bypassing the back end. The results they cause
    // are therefore never recorded as requests.
    void Answer(PhoneLine::QueryType type, const std::string& text) { m_line.emitQueryResult(type, text); }
    void Report(PhoneLine::QueryType type, const std::string& text) { m_line.emitModifyResult(type, text); }

private:
    RecordingBackEnd* m_backEnd;  // owned by the line
    PhoneLine m_line;
};
