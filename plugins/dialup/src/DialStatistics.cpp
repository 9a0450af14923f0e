/*
 * Tracks a dial session's bytes from raw interface counters, folds the session into the stored
 * last, month and total figures, and checks the configured time and traffic limits. SessionCounter
 * keeps the last raw sample and a running byte count. ComputeStoreWrite and CheckLimits both
 * subtract the saved bases, so only what was not yet stored is added. ShouldRaiseWarning and
 * OnSnoozeTick share a WarningState holding the raised flags and a snooze timer, and between them
 * decide when to warn, when to stop the timer and when to warn again.
 */
#include "DialStatistics.h"

namespace dialup {

namespace {
constexpr std::uint64_t k4G = 1ull << 32;
constexpr std::uint64_t k1G = 1ull << 30;
}  // namespace

void SessionCounter::Start(std::uint64_t raw)
{
    started_ = true;
    last_ = raw;
    bytes_ = 0;
}

void SessionCounter::Sample(std::uint64_t raw)
{
    if (!started_) {
        Start(raw);
        return;
    }
    // A drop from the top quarter of the 32-bit range to below 1 GiB counts as a wrap. E.g. last
    // 0xF0000000 and raw 0x10 add 0x10000010. Any other drop counts as a reset.
    if (raw >= last_)
        bytes_ += raw - last_;
    else if (last_ < k4G && last_ >= k4G - k1G && raw < k1G)
        bytes_ += (k4G - last_) + raw;  // 32-bit counter wrapped
    else
        bytes_ += raw;  // counter reset: it counts from 0 again
    last_ = raw;
}

void SessionCounter::TakeTotal(std::uint64_t total)
{
    // Before any sample has been taken, the given total is adopted as is.
    if (!started_ && bytes_ == 0) {
        bytes_ = total;
        return;
    }
    // Below 4 GiB the gap is taken modulo 2^32, so a total that wrapped still counts forward:
    // bytes 0xFFFFFF00 and total 0x100 give 0x200. A gap of 1 GiB or more is not added.
    const std::uint64_t ahead = total >= k4G ? (total > bytes_ ? total - bytes_ : 0)
                                             : static_cast<std::uint32_t>(total - static_cast<std::uint32_t>(bytes_));
    if (ahead < k1G) bytes_ += ahead;
}

std::uint64_t DeltaOrZero(std::uint64_t a, std::uint64_t b) { return a >= b ? a - b : 0; }

StoreWrite ComputeStoreWrite(const TConnStatistics& session, const SavedBases& bases, const MonthFigures& month,
                             const TotalFigures& total)
{
    // A negative session time counts as 0, and a session figure below its base adds nothing.
    const std::uint64_t seconds = session.connectSeconds > 0 ? static_cast<std::uint64_t>(session.connectSeconds) : 0;
    const std::uint64_t dSeconds = DeltaOrZero(seconds, bases.seconds);
    const std::uint64_t dReceived = DeltaOrZero(session.received, bases.received);
    const std::uint64_t dSent = DeltaOrZero(session.sent, bases.sent);
    StoreWrite w;
    w.lastConnSeconds = seconds;
    w.lastReceived = static_cast<double>(session.received);
    w.lastSent = static_cast<double>(session.sent);
    w.monthConnSeconds = month.connSeconds + dSeconds;
    w.monthReceived = static_cast<double>(dReceived) + month.received;
    w.monthSent = static_cast<double>(dSent) + month.sent;
    w.totalConnSeconds = total.connSeconds + dSeconds;
    w.totalReceived = static_cast<double>(dReceived) + total.received;
    w.totalSent = static_cast<double>(dSent) + total.sent;
    return w;
}

// The key is the year times 100 plus the 1-based month, so each month has its own key and later
// months compare higher.
int MonthKey(const std::tm& local) { return (local.tm_year + 1900) * 100 + local.tm_mon + 1; }

LimitCheck CheckLimits(const LimitSettings& s, const TConnStatistics& session, const SavedBases& bases,
                       const MonthFigures& monthIn, int monthKeyNow)
{
    LimitCheck r;
    const std::int64_t seconds = session.connectSeconds;
    // LongestTime counts half hours.
    if (s.enableLongestTime != 0 && seconds * 2 >= static_cast<std::int64_t>(s.longestTime) * 3600)
        r.flags |= LIMIT_WARN_SESSION_TIME;
    if (s.enableMonthWarning == 0) return r;
    MonthFigures month = monthIn;
    r.monthKey = monthKeyNow;
    // In a new month the stored month figures no longer count, so checking starts from zero.
    if (monthKeyNow != s.lastConnectMonth) {
        r.monthRolledOver = true;
        month = MonthFigures{};
    }
    if (s.monthWarningType == 0) {
        r.trafficAbnormal = session.sent < bases.sent || session.received < bases.received;
        // The month traffic limit is in MiB and is compared with sent plus received together.
        r.trafficLimit = static_cast<double>(s.monthWarningNum) * 1024.0 * 1024.0;
        r.trafficUsed = static_cast<double>(DeltaOrZero(session.sent, bases.sent)) + month.sent + month.received +
                        static_cast<double>(DeltaOrZero(session.received, bases.received));
        if (r.trafficLimit <= r.trafficUsed) r.flags |= LIMIT_WARN_MONTH_TRAFFIC;
    } else {
        const std::uint64_t secs = seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
        const std::uint64_t used = month.connSeconds + DeltaOrZero(secs, bases.seconds);
        // monthWarningTime is in hours; a negative value makes the limit 0, which is reached at
        // once.
        if (used >= static_cast<std::uint64_t>(s.monthWarningTime > 0 ? s.monthWarningTime : 0) * 3600)
            r.flags |= LIMIT_WARN_MONTH_TIME;
    }
    return r;
}

bool ShouldRaiseWarning(WarningState& state, int flags, unsigned* stopTimerId)
{
    if (stopTimerId) *stopTimerId = 0;
    // Only new non-zero flags warn; raising the same flags again stays quiet. A running snooze
    // timer's id is handed back so the caller can stop it.
    if (flags == 0 || flags == state.flags) return false;
    if (state.timer) {
        if (stopTimerId) *stopTimerId = state.timerId;
        state.Clear();
    }
    state.flags = flags;
    return true;
}

SnoozeTick OnSnoozeTick(WarningState& state, bool hasConfig, const LimitSettings& s, int* flags, unsigned* timerId)
{
    if (!state.timer) return SnoozeTick::Nothing;
    // Ticks before kSnoozeTicks re-filter the flags by the current settings, and the timer stops
    // once none remain; the tick after that hands the flags back to be raised again. With month
    // warning off, only the session bit survives; traffic type drops the time bit and time type
    // drops the traffic bit.
    const unsigned n = state.ticks++;
    if (n < kSnoozeTicks) {
        if (!hasConfig) return SnoozeTick::Nothing;
        int f = state.flags;
        if (s.enableLongestTime == 0) f &= ~LIMIT_WARN_SESSION_TIME;
        if (s.enableMonthWarning == 0)
            f &= LIMIT_WARN_SESSION_TIME;
        else if (s.monthWarningType == 0)
            f &= ~LIMIT_WARN_MONTH_TIME;
        else
            f &= ~LIMIT_WARN_MONTH_TRAFFIC;
        state.flags = f;
        if (f != 0) return SnoozeTick::Nothing;
        *timerId = state.timerId;
        state.Clear();
        return SnoozeTick::StopTimer;
    }
    *flags = state.flags;
    *timerId = state.timerId;
    state.Clear();
    return SnoozeTick::RaiseAgain;
}

}  // namespace dialup
