#pragma once
// Serial traffic log: one line per record,
//   "YYYY-MM-DD HH:MM:SS.mmm SEND <text>" / "... RECV <text>"
// with local time stamps; control characters are written as escapes (\r, \n,
// \xNN) so each record stays on one line; AT secrets are masked
// (maskAtSecrets; a record that stops inside a secret argument, in an open
// quote or right after its '=' or ',', has the rest masked in the next record
// of the same direction). The parent folder is created when missing. Thread-safe.

#include <cstdio>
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

    bool IsOpen() const;
    const std::string& GetPath() const { return path_; }

    // Appends one record; false when the log is not open or the write failed.
    bool AddRecord(ERecordType type, std::string_view text);
    bool AddRecord(int type, std::string_view text) { return AddRecord(static_cast<ERecordType>(type), text); }
    void Flush();

    // The record line as written (without the line end), for a given time stamp text.
    static std::string FormatRecord(ERecordType type, std::string_view text, std::string_view stamp);
    // Local time "YYYY-MM-DD HH:MM:SS.mmm".
    static std::string TimeStamp();

private:
    mutable std::mutex mutex_;
    std::string path_;
    std::FILE* file_ = nullptr;
    AtSecretMasker maskers_[2];   // sent, received
    bool carried_[2] = {false, false};
};
