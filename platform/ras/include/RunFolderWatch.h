// Tells when a link's pid file (ppp-<linkname>.pid) in the run folder is
// made, rewritten, renamed or removed (or, with a filter of its own, another
// file of a folder), through inotify on a thread of its own that sleeps in
// poll until then: nothing runs while no pppd starts or ends.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace ras {

class RunFolderWatch {
public:
    RunFolderWatch() = default;
    ~RunFolderWatch();
    RunFolderWatch(const RunFolderWatch&) = delete;
    RunFolderWatch& operator=(const RunFolderWatch&) = delete;

    // Starts watching; onChange runs on the watch's thread after each batch
    // of changes to pid files. False (and nothing started) when the folder
    // cannot be watched (missing, no inotify).
    bool Start(const std::string& runDir, std::function<void()> onChange);
    // The same for the names that `names` accepts.
    bool Start(const std::string& dir, std::function<void()> onChange, std::function<bool(const std::string&)> names);
    // Ends the thread (a wake-up, then join). Safe to call twice.
    void Stop();
    bool Running() const { return thread_.joinable(); }

private:
    void Main(std::function<void()> onChange, std::function<bool(const std::string&)> names);

    int inotify_ = -1;
    int wake_ = -1;
    std::thread thread_;
};

// True for the name of a link's pid file: "ppp-<linkname>.pid".
bool IsLinkPidFileName(const std::string& name);

}  // namespace ras
