#include "AtChat.h"

#include <algorithm>
#include <atomic>

namespace {

std::atomic<int> g_defaultLateAnswerWaitMs{AtChat::kLateAnswerWaitMs};

}  // namespace

int AtChat::clampLateAnswerWaitMs(int ms) { return std::clamp(ms, kMinLateAnswerWaitMs, kMaxLateAnswerWaitMs); }

void AtChat::setDefaultLateAnswerWaitMs(int ms) { g_defaultLateAnswerWaitMs.store(clampLateAnswerWaitMs(ms)); }

int AtChat::defaultLateAnswerWaitMs() { return g_defaultLateAnswerWaitMs.load(); }

void AtChat::setLateAnswerWaitMs(int ms) { m_lateAnswerWaitMs.store(clampLateAnswerWaitMs(ms)); }

int AtChat::lateAnswerWaitMs() const { return m_lateAnswerWaitMs.load(); }
