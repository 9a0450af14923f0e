#pragma once
// Serial traffic log: one line per record,
//   "YYYY-MM-DD HH:MM:SS.mmm SEND <text>" / "... RECV <text>"
// with local time stamps; control characters are written as escapes (\r, \n,
// \xNN) so each record stays on one line; AT secrets are masked
// (maskAtSecrets; a record that stops inside a secret argument, in an open
// quote or right after its '=' or ',', has the rest masked in the next record
// of the same direction). The parent folder is created when missing. Thread-safe.
//
// Records are buffered (64 KB): they reach the file when the buffer fills, on
// Flush() (the channel calls it once an answer leaves nothing outstanding, or
// its line goes quiet) and when the log closes, so a busy line costs no system
// call per record. Past a size bound the file is
// renamed to "<path>.1" (older ones to ".2", ...; a bounded number is kept) and
// a new one is started.

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Trace.h"

class CCommLog {
public:
    enum ERecordType { RECORD_SEND = 0, RECORD_RECEIVE = 1 };

    // module: a number written in the log's opening line (11 for the modem
    // channels). append: true keeps an existing file's records, false starts it afresh.
    CCommLog(const std::string& path, int module, bool append);
    ~CCommLog();
    CCommLog(const CCommLog&) = delete;
    CCommLog& operator=(const CCommLog&) = delete;

    static constexpr long long kDefaultMaxBytes = 8LL << 20;
    static constexpr int kDefaultKeptFiles = 3;

    bool IsOpen() const;
    // The size past which a new file is started (0: no bound), and how many
    // older files are kept beside it.
    void SetRotation(long long maxBytes, int keptFiles);
    const std::string& GetPath() const { return path_; }

    // Appends one record; false when the log is not open or the write failed.
    bool AddRecord(ERecordType type, std::string_view text);
    bool AddRecord(int type, std::string_view text) { return AddRecord(static_cast<ERecordType>(type), text); }
    void Flush();
    // Records written since the last flush are still in the buffer.
    bool HasPending() const;

    // The record line as written (without the line end), for a given time stamp text.
    static std::string FormatRecord(ERecordType type, std::string_view text, std::string_view stamp);
    // Local time "YYYY-MM-DD HH:MM:SS.mmm".
    static std::string TimeStamp();

private:
    bool OpenFile(bool append);
    void Rotate();
    void UpdateStamp();  // stampText_: TimeStamp(), formatted only when the millisecond changed
    // Hands the buffered records to the file (a lock is held).
    bool WriteOut();

    mutable std::mutex mutex_;
    std::string path_;
    std::FILE* file_ = nullptr;
    long long size_ = 0;
    long long maxBytes_ = kDefaultMaxBytes;
    int keptFiles_ = kDefaultKeptFiles;
    bool pending_ = false;
    long long stampSecond_ = -1;
    int stampMs_ = -1;
    std::string stampText_;  // "YYYY-MM-DD HH:MM:SS.mmm" of stampSecond_ and stampMs_
    // Records not yet handed to the file (which is unbuffered: the C library
    // sizes a buffer it allocates itself by the block size, 4 KB).
    std::unique_ptr<char[]> batch_;
    std::size_t batchLength_ = 0;
    bool writeFailed_ = false;
    AtSecretMasker maskers_[2];  // sent, received
    bool carried_[2] = {false, false};
};
