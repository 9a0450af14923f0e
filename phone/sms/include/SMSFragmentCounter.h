#pragma once
// The concatenation reference of multipart messages: Config.ini [SMS]
// SM_FragmentCounter, read once and counted in memory. Changes are written
// back by a thread of its own, a moment after the last one (one write for a
// burst of messages), and at the latest when the counter goes.

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

class SMSFragmentCounter {
public:
    // delayMs: how long a change waits for further ones before it is written.
    explicit SMSFragmentCounter(std::string configPath, int delayMs = 1000);
    SMSFragmentCounter(const SMSFragmentCounter&) = delete;
    SMSFragmentCounter& operator=(const SMSFragmentCounter&) = delete;
    // Writes a value not yet written, then ends the writer.
    ~SMSFragmentCounter();

    // The reference to use (0-255); the next one is kept. The file is read at
    // the first call: an absent key, an absent file or 70707 give 0.
    int take();
    // Another file: what the old one still owes is written first; the new one
    // is read at the next take.
    void setPath(const std::string& configPath);
    // Writes a value not yet written now (on the caller's thread).
    void flush();

private:
    void run();
    void writeLocked(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::string path_;
    int delayMs_;
    bool loaded_ = false;
    int stored_ = 0;  // the value the key holds (or will hold)
    bool dirty_ = false;
    bool stop_ = false;
    std::thread writer_;
};
