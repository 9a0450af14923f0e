/*
 * Keeps one process-wide event list and one key-to-number table behind a single mutex, so
 * recording, setting, reading and clearing may happen on different threads. Events returns a copy,
 * and Clear empties both.
 */
#include "TestRecorder.h"

#include <map>
#include <mutex>

namespace testrec {

namespace {
std::mutex g_lock;
std::vector<std::string> g_events;
std::map<std::string, long long> g_values;
}  // namespace

void Record(const std::string& event)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_events.push_back(event);
}

std::vector<std::string> Events()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_events;
}

void Clear()
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_events.clear();
    g_values.clear();
}

void SetValue(const std::string& key, long long value)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_values[key] = value;
}

long long Value(const std::string& key)
{
    std::lock_guard<std::mutex> lock(g_lock);
    auto it = g_values.find(key);
    // A key that was never set, or was set before the last Clear, reads as 0, the same as a stored
    // 0.
    return it == g_values.end() ? 0 : it->second;
}

}  // namespace testrec
