/*
 * Deletes whole logs from a folder, oldest first, so that at most keepLogs logs and maxBytes bytes
 * remain. A log is every regular file named prefix, at least one more character and ".log",
 * optionally with a numbered part such as ".3". pruneLogs groups those files, sums their sizes and
 * takes their latest write time, then walks the logs newest first. The newest log is kept whatever
 * its size or keepLogs, and the count of removed files is returned.
 */
#include "LogRetention.h"

#include "Trace.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The log a file belongs to: its name without a numbered part's ".<n>"; empty for
// a file that is no log ("<prefix>...log" or "<prefix>...log.<n>").
std::string logOf(const std::string& name, std::string_view prefix)
{
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return {};
    std::string base = name;
    const std::size_t dot = base.rfind('.');
    // Only a dot followed by one or more digits is dropped, so "x.log." or "x.log.3a" keep their
    // tail and then fail the ".log" test.
    if (dot != std::string::npos && dot + 1 < base.size() &&
        base.find_first_not_of("0123456789", dot + 1) == std::string::npos)
        base.erase(dot);
    const std::string_view suffix = ".log";
    // With prefix "app", "app-1.log.3" yields "app-1.log", but "app.log" yields empty, as nothing
    // stands between the prefix and ".log".
    if (base.size() <= prefix.size() + suffix.size() ||
        base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0)
        return {};
    return base;
}

// One log's files, the latest write time among them (starting at min so any file raises it) and
// their summed size.
struct Log {
    std::vector<fs::path> files;
    fs::file_time_type newest = fs::file_time_type::min();
    std::uintmax_t bytes = 0;
};

}  // namespace

namespace tessaly {

std::size_t pruneLogs(const std::string& folder, std::string_view prefix, std::size_t keepLogs, std::uintmax_t maxBytes)
{
    if (prefix.empty()) return 0;
    std::map<std::string, Log> logs;
    std::error_code ec;
    // An unreadable folder or an iteration error ends the scan; logs found up to then are still
    // pruned.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code fileEc;
        // Symlinks are skipped even when they point at a regular file.
        if (!it->is_regular_file(fileEc) || it->is_symlink(fileEc)) continue;
        const std::string key = logOf(it->path().filename().string(), prefix);
        if (key.empty()) continue;
        const fs::file_time_type changed = it->last_write_time(fileEc);
        const std::uintmax_t size = it->file_size(fileEc);
        // A file whose time or size cannot be read is neither counted nor removed.
        if (fileEc) continue;
        Log& log = logs[key];
        log.files.push_back(it->path());
        log.newest = std::max(log.newest, changed);
        log.bytes += size;
    }
    std::vector<const Log*> order;
    for (const auto& entry : logs) order.push_back(&entry.second);
    // Logs with equal write times keep the map's name order.
    std::stable_sort(order.begin(), order.end(), [](const Log* a, const Log* b) { return a->newest > b->newest; });
    std::size_t kept = 0, removed = 0;
    std::uintmax_t total = 0;
    bool full = false;  // from the first log that does not fit on, every older one goes
    for (const Log* log : order) {
        // With keepLogs 2, maxBytes 100 and logs of 30, 50 and 10 bytes newest first: 30 is kept,
        // 80 stays within 100, then kept reaches 2 and the 10-byte log goes. Once full is set,
        // later and smaller logs go too.
        full = full || (kept > 0 && (kept >= keepLogs || total + log->bytes > maxBytes));
        if (!full) {
            ++kept;
            total += log->bytes;
            continue;
        }
        for (const fs::path& file : log->files) {
            std::error_code removeEc;
            // A file already gone gives false without an error and is neither counted nor traced.
            if (fs::remove(file, removeEc))
                ++removed;
            else if (removeEc)
                Trace("logs: cannot remove %s: %s\n", file.c_str(), removeEc.message().c_str());
        }
    }
    if (removed)
        Trace("logs: %zu old files of %.*s removed from %s\n", removed, static_cast<int>(prefix.size()), prefix.data(),
              folder.c_str());
    return removed;
}

}  // namespace tessaly
