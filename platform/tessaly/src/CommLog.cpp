#include "CommLog.h"

#include "FileModes.h"
#include "ProgramFolder.h"
#include "Trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr std::size_t kBatchBytes = 64 * 1024;

// The octets written as they are (not escaped).
struct PlainOctets {
    bool table[256] = {};
    constexpr PlainOctets()
    {
        for (int c = 0x20; c < 256; ++c) table[c] = c != 0x7F && c != '\\';
    }
};
constexpr PlainOctets kPlain;

bool plain(unsigned char c) { return kPlain.table[c]; }

// Writes the text with its control characters escaped (at most 4 octets each);
// returns the end of what it wrote.
char* writeEscaped(char* out, std::string_view text)
{
    static const char hex[] = "0123456789ABCDEF";
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const end = p + text.size();
    while (p < end) {
        const unsigned char c = *p++;
        if (plain(c)) {
            *out++ = static_cast<char>(c);
            continue;
        }
        *out++ = '\\';
        switch (c) {
        case '\r': *out++ = 'r'; break;
        case '\n': *out++ = 'n'; break;
        case '\\': *out++ = '\\'; break;
        default:
            *out++ = 'x';
            *out++ = hex[c >> 4];
            *out++ = hex[c & 15];
        }
    }
    return out;
}

std::string escapeControls(std::string_view text)
{
    std::string out(4 * text.size(), '\0');
    out.resize(static_cast<std::size_t>(writeEscaped(out.data(), text) - out.data()));
    return out;
}

}  // namespace

CCommLog::CCommLog(const std::string& path, int module, bool append) : path_(path)
{
    std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) tessaly::makeFolders(path.substr(0, slash));
    if (!OpenFile(append)) {
        Trace("CommLog: cannot open %s\n", path.c_str());
        return;
    }
    std::string head = TimeStamp() + " OPEN module " + std::to_string(module) + "\n";
    std::fwrite(head.data(), 1, head.size(), file_);
    size_ += static_cast<long long>(head.size());
    std::fflush(file_);
}

bool CCommLog::OpenFile(bool append)
{
    // The records hold the card's traffic (numbers, messages, phonebook
    // names): the user's alone whatever the umask; a planted link is not
    // followed.
    int fd = kovra::sys::OpenFileWithMode(path_.c_str(), O_WRONLY | (append ? O_APPEND : O_TRUNC), 0600);
    if (fd < 0) return false;
    file_ = ::fdopen(fd, append ? "a" : "w");
    if (!file_) {
        ::close(fd);
        return false;
    }
    std::setvbuf(file_, nullptr, _IONBF, 0);  // batch_ is the buffer
    struct stat st {};
    size_ = ::fstat(fd, &st) == 0 ? static_cast<long long>(st.st_size) : 0;
    return true;
}

void CCommLog::SetRotation(long long maxBytes, int keptFiles)
{
    std::lock_guard<std::mutex> lock(mutex_);
    maxBytes_ = maxBytes < 0 ? 0 : maxBytes;
    keptFiles_ = keptFiles < 0 ? 0 : keptFiles;
}

bool CCommLog::WriteOut()
{
    if (batchLength_ == 0) return true;
    const bool ok = file_ && ::fwrite_unlocked(batch_.get(), 1, batchLength_, file_) == batchLength_;
    batchLength_ = 0;
    return ok;
}

void CCommLog::Rotate()
{
    WriteOut();
    std::fclose(file_);
    file_ = nullptr;
    if (keptFiles_ > 0) {
        for (int k = keptFiles_ - 1; k >= 1; --k)
            std::rename((path_ + "." + std::to_string(k)).c_str(), (path_ + "." + std::to_string(k + 1)).c_str());
        std::rename(path_.c_str(), (path_ + ".1").c_str());
    }
    size_ = 0;
    if (!OpenFile(false)) Trace("CommLog: cannot start %s afresh\n", path_.c_str());
}

CCommLog::~CCommLog()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (file_) {
        WriteOut();
        std::string tail = TimeStamp() + " CLOSE\n";
        std::fwrite(tail.data(), 1, tail.size(), file_);
        std::fclose(file_);
        file_ = nullptr;
    }
}

bool CCommLog::IsOpen() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return file_ != nullptr;
}

std::string CCommLog::TimeStamp() { return tessaly::localTimeStamp(); }

static std::string formatMasked(CCommLog::ERecordType type, std::string_view masked, std::string_view stamp)
{
    std::string line(stamp);
    line += type == CCommLog::RECORD_SEND ? " SEND " : " RECV ";
    line += escapeControls(masked);
    return line;
}

std::string CCommLog::FormatRecord(ERecordType type, std::string_view text, std::string_view stamp)
{
    return formatMasked(type, maskAtSecrets(text), stamp);
}

void CCommLog::UpdateStamp()
{
    // The date and time text changes once a second: only the milliseconds are
    // formatted per record. The coarse clock is read (a few ms of resolution, far
    // cheaper than the fine one on a busy line).
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &ts);
    const std::time_t t = ts.tv_sec;
    const int ms = static_cast<int>(ts.tv_nsec / 1000000);
    if (t != stampSecond_ || stampText_.empty()) {
        std::tm tm{};
        ::localtime_r(&t, &tm);
        char buffer[80];
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d.000", tm.tm_year + 1900, tm.tm_mon + 1,
                      tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        stampText_ = buffer;
        stampSecond_ = t;
        stampMs_ = -1;
    }
    if (ms != stampMs_) {
        const std::size_t at = stampText_.size() - 3;
        stampText_[at] = static_cast<char>('0' + ms / 100);
        stampText_[at + 1] = static_cast<char>('0' + ms / 10 % 10);
        stampText_[at + 2] = static_cast<char>('0' + ms % 10);
        stampMs_ = ms;
    }
}

bool CCommLog::AddRecord(ERecordType type, std::string_view text)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!file_) return false;
    // A secret cut between two records of one direction (a write split in two)
    // stays masked in the next record; otherwise every record starts afresh, so
    // a record without a line end (a logged reply line) never hides the next one.
    const int d = type == RECORD_SEND ? 0 : 1;
    AtSecretMasker& masker = maskers_[d];
    std::string masked;
    std::string_view shown = text;  // no command arguments, nothing to mask (most received lines)
    if (carried_[d] || text.find('=') != std::string_view::npos) {
        masked = masker.feed(text);
        masked += masker.flush();
        if (masker.midSecret() && !carried_[d]) {
            carried_[d] = true;
        } else {
            masker.reset();
            carried_[d] = false;
        }
        shown = masked;
    }
    UpdateStamp();
    const std::string_view direction = type == RECORD_SEND ? " SEND " : " RECV ";
    const std::size_t longest = stampText_.size() + direction.size() + 4 * shown.size() + 1;
    bool ok = !writeFailed_;
    writeFailed_ = false;
    if (batchLength_ + longest > kBatchBytes && !WriteOut()) ok = false;
    // The record is formatted straight into the buffer: no allocation per record
    // (one of its own for a record longer than the buffer).
    std::unique_ptr<char[]> own;
    // Not cleared: only what records fill is ever touched (an idle line's few
    // records a minute keep one page of it resident, not 64 KB).
    if (!batch_) batch_ = std::make_unique_for_overwrite<char[]>(kBatchBytes);
    char* const start = longest > kBatchBytes ? (own = std::make_unique_for_overwrite<char[]>(longest)).get()
                                              : batch_.get() + batchLength_;
    char* out = start;
    std::memcpy(out, stampText_.data(), stampText_.size());
    out += stampText_.size();
    std::memcpy(out, direction.data(), direction.size());
    out += direction.size();
    out = writeEscaped(out, shown);
    *out++ = '\n';
    const std::size_t length = static_cast<std::size_t>(out - start);
    if (maxBytes_ > 0 && size_ > 0 && size_ + static_cast<long long>(length) > maxBytes_) {
        // The records before this one end the old file; this one starts the new.
        std::string record(start, length);
        Rotate();  // writes out the buffer up to this record
        if (!file_) return false;
        own.reset();
        if (record.size() > kBatchBytes) {
            ok = ::fwrite_unlocked(record.data(), 1, record.size(), file_) == record.size() && ok;
        } else {
            std::memcpy(batch_.get(), record.data(), record.size());
            batchLength_ = record.size();
        }
    } else if (own) {
        ok = file_ && ::fwrite_unlocked(start, 1, length, file_) == length && ok;
    } else {
        batchLength_ += length;
    }
    size_ += static_cast<long long>(length);
    pending_ = true;
    return ok;
}

void CCommLog::Flush()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!WriteOut()) writeFailed_ = true;
    if (file_) std::fflush(file_);
    pending_ = false;
}

bool CCommLog::HasPending() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return pending_;
}
