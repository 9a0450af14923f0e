/*
 * Hands out reference numbers in the range 0..255 that persist in the SMS section of an INI config
 * file, and writes them back on a background thread. take() loads the stored value on first use,
 * advances it under mutex_, marks it dirty and starts the writer thread once. run() waits for a
 * dirty value, pauses delayMs_, then writes it through writeLocked(). setPath(), flush() and the
 * destructor write any pending value on the caller's thread. Every field is shared by callers and
 * the writer thread and is read or changed only while mutex_ is held.
 */
#include "SMSFragmentCounter.h"

#include "Config.h"
#include "Trace.h"

#include <pthread.h>
#include <chrono>

namespace {
// Passed as the default to GetInt; a read equal to it is treated as no stored value, so counting
// starts at 0.
constexpr int kUnset = 70707;
}

SMSFragmentCounter::SMSFragmentCounter(std::string configPath, int delayMs)
    : path_(std::move(configPath)), delayMs_(delayMs)
{}

SMSFragmentCounter::~SMSFragmentCounter()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that run() sees it in both of its wait predicates and leaves its
        // loop.
        stop_ = true;
    }
    wake_.notify_all();
    // The writer is joined before the final write, so after this point only the destroying thread
    // touches the members.
    if (writer_.joinable()) writer_.join();
    std::unique_lock<std::mutex> lock(mutex_);
    // Writes a value taken while the writer was waiting out its delay or was being stopped.
    writeLocked(lock);
}

int SMSFragmentCounter::take()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!loaded_) {
        CConfig config(CConfig::CONFIG_TYPE_INI, path_);
        stored_ = config.GetInt("SMS", "SM_FragmentCounter", kUnset);
        loaded_ = true;
    }
    // Only the low byte is used, so the counter wraps: a stored 255 returns 255 and stores 256,
    // and the next call masks 256 to 0.
    const int reference = stored_ == kUnset ? 0 : (stored_ & 0xFF);
    stored_ = reference + 1;
    dirty_ = true;
    // The writer starts lazily on the first take() and is never restarted once stopping has begun.
    if (!writer_.joinable() && !stop_)
        writer_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "kovra-smsref");
            run();
        });
    lock.unlock();
    // Notified after unlocking, so the woken writer can take the mutex at once.
    wake_.notify_all();
    return reference;
}

void SMSFragmentCounter::setPath(const std::string& configPath)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (configPath == path_) return;
    // The pending value goes to the old path before the path changes.
    writeLocked(lock);
    path_ = configPath;
    // Makes the next take() read the counter from the new file.
    loaded_ = false;
}

void SMSFragmentCounter::flush()
{
    std::unique_lock<std::mutex> lock(mutex_);
    writeLocked(lock);
}

// Writes the value when it is not written yet; the lock is let go while the
// file is written, so that take() never waits for the disk.
void SMSFragmentCounter::writeLocked(std::unique_lock<std::mutex>& lock)
{
    if (!dirty_) return;
    // Cleared before the lock is released, so a take() during the disk write marks it dirty again
    // and gets a later write.
    dirty_ = false;
    const std::string path = path_;
    const int value = stored_;
    lock.unlock();
    CConfig config(CConfig::CONFIG_TYPE_INI, path);
    if (config.SetInt("SMS", "SM_FragmentCounter", value) == 0)
        Trace("SMS: the concatenation reference could not be written to %s\n", path.c_str());
    lock.lock();
}

void SMSFragmentCounter::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stop_) {
        wake_.wait(lock, [this] { return stop_ || dirty_; });
        if (stop_) break;
        // Let a burst of messages settle into one write.
        wake_.wait_for(lock, std::chrono::milliseconds(delayMs_), [this] { return stop_; });
        writeLocked(lock);
    }
}
