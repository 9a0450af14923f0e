// The monitor's own log and trace.
//
// The log file is UTF-16LE, begins with the byte-order mark FF FE and holds
// one line per trace: local time "YYYY-MM-DD hh:mm:ss-mmmm" and a tab, the
// text, CR LF. A file larger than 10,485,760 bytes is emptied before the next
// line. Writes from all threads are serialised; a failing log is ignored.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>

namespace monitor {

constexpr std::uint64_t kLogLimit = 0xA00000;

class CKmLog {
public:
    // The log's mode whatever the umask: it names devices, ports and the
    // dial-up entry, never a user name or a secret.
    static constexpr unsigned kFileMode = 0644;

    static CKmLog& Instance();

    // Chooses the file (closes an open one). An empty path closes the log.
    void SetFile(const std::string& path);
    std::string File() const;
    // Traces go to the log only while enabled (the Log key).
    void SetEnabled(bool enabled);
    bool Enabled() const;

    // One line; false when it could not be written.
    bool Write(std::string_view text);

    // The line as written for a time and text (UTF-16LE, no BOM).
    static std::string FormatLine(const std::tm& local, int milliseconds, std::string_view text);

    // Replaces the time source (tests); null restores local time.
    using TimeSource = void (*)(std::tm* local, int* milliseconds);
    void SetTimeSource(TimeSource source);

private:
    CKmLog() = default;
    bool OpenLocked();
    void CloseLocked();

    mutable std::mutex mutex_;
    std::string path_;
    int fd_ = -1;
    bool enabled_ = false;
    TimeSource timeSource_ = nullptr;
};

// Formats and writes one trace: to the log when enabled, always to the trace
// output. A trace is cut at 1023 characters.
void MonitorTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void MonitorTraceText(std::string_view text);

// UTF-8 text to UTF-16LE octets.
std::string ToUtf16Le(std::string_view text);

}  // namespace monitor
