/*
 * Writes timestamped lines to one UTF-16LE log file and mirrors each line to the trace output.
 * CKmLog is a process-wide singleton whose path, enable flag, time source and descriptor share a
 * single mutex. SetFile closes any open descriptor, and the next Write reopens the file lazily.
 * MonitorTrace formats printf-style text into MonitorTraceText, which shortens it, logs it only
 * when enabled and always passes it on to TraceOutput.
 */
#include "KmLog.h"

#include "Convert.h"
#include "FileModes.h"
#include "Trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <vector>

namespace monitor {

namespace {

// Loops over partial writes and retries after EINTR; any other error, or a write of zero bytes,
// returns false.
bool WriteAll(int fd, const std::string& data)
{
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void LocalNow(std::tm* local, int* ms)
{
    timeval tv{};
    gettimeofday(&tv, nullptr);
    time_t t = tv.tv_sec;
    localtime_r(&t, local);
    *ms = static_cast<int>(tv.tv_usec / 1000);
}

}  // namespace

std::string ToUtf16Le(std::string_view text)
{
    std::string be = CConvert::StringUnicodeFromGB(text);
    // Swaps the two bytes of each unit so that the output matches the FF FE mark the log starts
    // with; an odd trailing byte is left as it is.
    for (std::size_t i = 0; i + 1 < be.size(); i += 2) std::swap(be[i], be[i + 1]);
    return be;
}

CKmLog& CKmLog::Instance()
{
    static CKmLog log;
    return log;
}

void CKmLog::SetFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    CloseLocked();
    path_ = path;
}

std::string CKmLog::File() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return path_;
}

void CKmLog::SetEnabled(bool enabled)
{
    std::lock_guard<std::mutex> lock(mutex_);
    enabled_ = enabled;
}

bool CKmLog::Enabled() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return enabled_;
}

void CKmLog::SetTimeSource(TimeSource source)
{
    std::lock_guard<std::mutex> lock(mutex_);
    timeSource_ = source;
}

void CKmLog::CloseLocked()
{
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

bool CKmLog::OpenLocked()
{
    // An already open descriptor is reused; with no path set, every Write fails.
    if (fd_ >= 0) return true;
    if (path_.empty()) return false;
    // A new log starts with its byte-order mark; its mode is the log's own,
    // whatever the umask. A FIFO or device at the name is refused without
    // waiting, a link not followed.
    bool created = false;
    const int fd = kovra::sys::OpenFileWithMode(path_.c_str(), O_WRONLY, kFileMode, &created);
    if (fd < 0) return false;
    // The mark is written only when the file was just created, so reopening an existing log does
    // not insert a second mark.
    if (created && !WriteAll(fd, "\xFF\xFE")) {
        close(fd);
        return false;
    }
    fd_ = fd;
    return true;
}

std::string CKmLog::FormatLine(const std::tm& t, int ms, std::string_view text)
{
    char stamp[64];
    // Milliseconds are printed with four digits, so 12:03:05 and 42 ms give "12:03:05-0042"
    // followed by a tab.
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d-%04d\t", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, ms);
    std::string line(stamp);
    line.append(text);
    line += "\r\n";
    return ToUtf16Le(line);
}

bool CKmLog::Write(std::string_view text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!OpenLocked()) return false;
    struct stat st {};
    // Once the file is larger than kLogLimit, it is emptied before the line is added, which keeps
    // the log from growing without end.
    if (fstat(fd_, &st) == 0 && static_cast<std::uint64_t>(st.st_size) > kLogLimit) {
        if (ftruncate(fd_, 0) != 0) {
            CloseLocked();
            return false;
        }
    }
    // The descriptor is not opened in append mode, so each write seeks to the end; after a
    // truncation the offset would otherwise still point past the data.
    if (lseek(fd_, 0, SEEK_END) < 0) {
        CloseLocked();
        return false;
    }
    std::tm local{};
    int ms = 0;
    (timeSource_ ? timeSource_ : LocalNow)(&local, &ms);
    bool ok = WriteAll(fd_, FormatLine(local, ms, text));
    // Closing after a failed write makes the next Write reopen the file.
    if (!ok) CloseLocked();
    return ok;
}

void MonitorTraceText(std::string_view text)
{
    // Keeps at most 1023 UTF-16 units; the helper counts length in bytes, as the halving in
    // Utf16Length shows.
    std::string t = CConvert::GetUnicodeLengthSubString(text, 0, 1023 * 2);
    CKmLog& log = CKmLog::Instance();
    if (log.Enabled()) log.Write(t);
    // The newline goes only to the trace output; the log line gets its CRLF in FormatLine.
    t += '\n';
    TraceOutput(t);
}

void MonitorTrace(const char* format, ...)
{
    char buffer[4096];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts longer output to 4095 characters plus the terminator.
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    MonitorTraceText(buffer);
}

}  // namespace monitor
