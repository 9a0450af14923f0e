// Traffic statistics of a connection: session counters that survive a
// 32-bit wrap or a reset of the interface counters, the values written to
// the statistics store each tick, the usage limits and the warning snooze.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

namespace dialup {

// Byte counts of the session from raw interface counters: the first reading
// is the start; later readings add what the counter moved. A counter that
// goes backwards either wrapped at 32 bits (it was within 1 GiB of 4 GiB and
// is now below 1 GiB) or was reset (it then counts from 0 again); neither
// makes the session count go down.
class SessionCounter {
public:
    void Start(std::uint64_t raw);
    void Sample(std::uint64_t raw);
    // The session's own total as pppd gives it at the link's end (the bytes
    // since IPCP came up; 32 bits wide in pppd 2.4, where it wraps): taken
    // where it is ahead of the count by less than 1 GiB (a figure below
    // 4 GiB is matched to the count's low 32 bits); one that is not ahead
    // changes nothing. Without any reading it is the count.
    void TakeTotal(std::uint64_t total);
    std::uint64_t Bytes() const { return bytes_; }
    bool Started() const { return started_; }
    void Reset() { *this = SessionCounter{}; }

private:
    bool started_ = false;
    std::uint64_t last_ = 0;
    std::uint64_t bytes_ = 0;
};

// One connection's figures as the panel shows them.
struct TConnStatistics {
    std::int64_t connectSeconds = 0;
    int upRate = 0;
    int downRate = 0;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};

// The parts of a session already saved to the store.
struct SavedBases {
    std::uint64_t seconds = 0;
    std::uint64_t received = 0;
    std::uint64_t sent = 0;
};

// Month figures as kept by the manager (copies of the store's).
struct MonthFigures {
    std::uint64_t connSeconds = 0;
    double sent = 0;
    double received = 0;
};

struct TotalFigures {
    std::uint64_t connSeconds = 0;
    double sent = 0;
    double received = 0;
};

// The nine values one statistics tick writes.
struct StoreWrite {
    std::uint64_t lastConnSeconds = 0;
    double lastReceived = 0;
    double lastSent = 0;
    std::uint64_t monthConnSeconds = 0;
    double monthReceived = 0;
    double monthSent = 0;
    std::uint64_t totalConnSeconds = 0;
    double totalReceived = 0;
    double totalSent = 0;
};

// a − b, or 0 when a is below b.
std::uint64_t DeltaOrZero(std::uint64_t a, std::uint64_t b);

// Last = the whole session; month and total = the stored values plus what
// the session added since the bases.
StoreWrite ComputeStoreWrite(const TConnStatistics& session, const SavedBases& bases, const MonthFigures& month,
                             const TotalFigures& total);

// Limit flags.
constexpr int LIMIT_WARN_SESSION_TIME = 1;
constexpr int LIMIT_WARN_MONTH_TIME = 2;
constexpr int LIMIT_WARN_MONTH_TRAFFIC = 4;

struct LimitSettings {
    int enableLongestTime = 0;
    int longestTime = 16;  // half hours
    int enableMonthWarning = 0;
    int monthWarningType = 0;    // 0 traffic, else time
    int monthWarningNum = 5120;  // MB
    int monthWarningTime = 100;  // hours
    int lastConnectMonth = 0;
};

struct LimitCheck {
    int flags = 0;
    bool monthRolledOver = false;  // store the new key, zero the month figures
    int monthKey = 0;
    bool trafficAbnormal = false;  // a session count below its base
    double trafficLimit = 0;
    double trafficUsed = 0;
};

// year × 100 + month of a local time (2008-12 gives 200812).
int MonthKey(const std::tm& local);

// The usage limits for the session figures. With a month rollover the month
// figures count as 0.
LimitCheck CheckLimits(const LimitSettings& settings, const TConnStatistics& session, const SavedBases& bases,
                       const MonthFigures& month, int monthKeyNow);

// The limit-warning snooze: the same flags are raised once; after a cancel
// the snooze timer counts ticks of 2000 ms and raises them again after 900
// ticks unless the settings no longer ask for them.
struct WarningState {
    bool timer = false;
    int flags = 0;
    unsigned ticks = 0;
    unsigned timerId = 0;
    void Clear() { *this = WarningState{}; }
};

// True when the flags are to be raised now (not 0, not the flags last
// raised). Clears a running snooze (*stopTimerId gets its id, else 0) and
// records the flags.
bool ShouldRaiseWarning(WarningState& state, int flags, unsigned* stopTimerId);

enum class SnoozeTick { Nothing, StopTimer, RaiseAgain };
// One snooze tick. StopTimer: no flag applies any more (state cleared, the
// timer id is in *timerId). RaiseAgain: 900 ticks were counted (state
// cleared; raise *flags again). hasConfig false keeps the flags as they are.
SnoozeTick OnSnoozeTick(WarningState& state, bool hasConfig, const LimitSettings& settings, int* flags,
                        unsigned* timerId);

constexpr unsigned kSnoozeTicks = 900;
constexpr unsigned kSnoozePeriodMs = 2000;

}  // namespace dialup
