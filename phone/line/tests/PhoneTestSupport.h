/*
 * Builds a PhoneLine over PhoneLineAt whose channels are scripted FakeAtPorts, and records every
 * answer the line reports. FakeLine maps the names "primary" and "secondary" to two ports, or to
 * one shared port. It passes them to the back end through a FakeChannelSet. An AnswerLog is
 * attached to both the query and the modify signal. Construction answers the manufacturer query
 * and clears what was sent, so a test sees only the commands it caused. The log stores answers
 * under a mutex and wakes waiters through a condition variable.
 */
#pragma once
// A PhoneLine over PhoneLineAt with scripted ports, and a recorder of its answers.

#include "FakeAtPort.h"
#include "PhoneLine.h"
#include "PhoneLineAt.h"

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

class FakeChannelSet : public PhoneChannelSet {
public:
    std::map<std::string, std::shared_ptr<PhoneAtPort>> ports;
    std::shared_ptr<PhoneAtPort> port(const std::string& name) override
    {
        auto it = ports.find(name);
        // An unknown channel name gives nullptr.
        return it == ports.end() ? nullptr : it->second;
    }
};

struct Answer {
    // True when the answer came through the modify signal, false through the query signal.
    bool onModify;
    PhoneLine::QueryType type;
    std::string text;
    bool operator==(const Answer&) const = default;
};

// gtest calls this to print an Answer in a failed comparison.
inline void PrintTo(const Answer& a, std::ostream* os)
{
    *os << (a.onModify ? "modify(" : "query(") << static_cast<int>(a.type) << ", \"" << a.text << "\")";
}

class AnswerLog {
public:
    explicit AnswerLog(PhoneLine& line)
    {
        // The slots may run on the line's own threads; add takes the mutex for each answer.
        q_ = line.connectQueryResult([this](PhoneLine::QueryType t, const std::string& s) { add({false, t, s}); });
        m_ = line.connectModifyResult([this](PhoneLine::QueryType t, const std::string& s) { add({true, t, s}); });
    }
    ~AnswerLog()
    {
        q_.disconnect();
        m_.disconnect();
    }
    // Returns a copy, so callers such as of read it without holding the lock.
    std::vector<Answer> all() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return answers_;
    }
    std::vector<Answer> of(PhoneLine::QueryType type) const
    {
        std::vector<Answer> out;
        for (const Answer& a : all())
            if (a.type == type) out.push_back(a);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_.clear();
    }
    // Waits (bounded) until n answers of the type arrived.
    bool waitFor(PhoneLine::QueryType type, std::size_t n = 1, int ms = 10000)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Counts answers of the type each time it is woken and returns false on time-out. For
        // example, waitFor(CharacterSet, 2) succeeds once the second CharacterSet answer arrives.
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            std::size_t c = 0;
            for (const Answer& a : answers_)
                if (a.type == type) ++c;
            return c >= n;
        });
    }

private:
    void add(Answer a)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            answers_.push_back(std::move(a));
        }
        // Notifies after the lock is released, so a woken waiter can take it at once.
        cv_.notify_all();
    }
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Answer> answers_;
    boost::signals2::connection q_, m_;
};

// A line with a primary and (optionally separate) secondary fake port.
struct FakeLine {
    // With separateSecondary false, both channel names map to the same port.
    explicit FakeLine(bool separateSecondary = true, PhoneLineTimings timings = fastTimings())
        : primary(std::make_shared<FakeAtPort>()),
          secondary(separateSecondary ? std::make_shared<FakeAtPort>() : primary)
    {
        auto set = std::make_unique<FakeChannelSet>();
        set->ports["primary"] = primary;
        set->ports["secondary"] = secondary;
        // at is kept only as a pointer next to line; the destructor never deletes it.
        at = new PhoneLineAt(nullptr, "", std::move(set), timings);
        line = std::make_unique<PhoneLine>(at);
        log = std::make_unique<AnswerLog>(*line);
        // The manufacturer query of the construction.
        primary->answer({"Maker"});
        primary->clearSent();
        if (secondary != primary) secondary->clearSent();
    }
    ~FakeLine()
    {
        line.reset();
        log.reset();
    }
    static PhoneLineTimings fastTimings()
    {
        PhoneLineTimings t;
        // A 1 ms retry delay keeps retries from slowing the tests.
        t.retryDelayMs = 1;
        t.missedRingMs = 5500;
        t.announceMs = 800;
        return t;
    }
    std::shared_ptr<FakeAtPort> primary;
    std::shared_ptr<FakeAtPort> secondary;
    PhoneLineAt* at = nullptr;
    std::unique_ptr<PhoneLine> line;
    std::unique_ptr<AnswerLog> log;
};
