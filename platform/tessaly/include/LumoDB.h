#pragma once
// Statistics store (SQLite, LumoDb.db): call and connection times in seconds,
// traffic in bytes; totals, last session and current month. Every setter is
// one transaction, so a crash loses no stored value. Values survive a reopen.
// Setters return 1 on success, 0 on failure; getters return 0 when the store
// cannot be read. Thread-safe.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CLumoDB {
public:
    // A new store's mode, whatever the umask (statistics, no names).
    static constexpr unsigned kFileMode = 0644;

    // path: the store file. A name ending in ".mdb" is opened as the same name
    // ending in ".db". The file and its table are created when missing.
    explicit CLumoDB(const std::string& path);
    ~CLumoDB();
    CLumoDB(const CLumoDB&) = delete;
    CLumoDB& operator=(const CLumoDB&) = delete;

    bool IsOpen() const;
    const std::string& GetPath() const { return path_; }
    std::string GetLastError() const;

    unsigned GetTotalConnectTime();
    int SetTotalConnectTime(unsigned seconds);
    double GetTotalSendData();
    int SetTotalSendData(double bytes);
    double GetTotalReceiveData();
    int SetTotalReceiveData(double bytes);

    unsigned GetLastConnectTime();
    int SetLastConnectTime(unsigned seconds);
    double GetLastSendData();
    int SetLastSendData(double bytes);
    double GetLastReceiveData();
    int SetLastReceiveData(double bytes);

    unsigned GetMonthConnTime();
    int SetMonthConnTime(unsigned seconds);
    double GetMonthSendData();
    int SetMonthSendData(double bytes);
    double GetMonthReceiveData();
    int SetMonthReceiveData(double bytes);

    unsigned GetTotalCallTime();
    int SetTotalCallTime(unsigned seconds);
    unsigned GetLastCallTime();
    int SetLastCallTime(unsigned seconds);

    // Several values in one transaction: all are stored or none. Names are
    // the getters' names without "Get" (e.g. "MonthSendData"); times are
    // stored in seconds. 1 on success, 0 on failure (nothing changed).
    int SetValues(const std::vector<std::pair<std::string, double>>& values);

private:
    double GetValue(const char* name);
    int SetValue(const char* name, double value);

    struct Impl;
    std::string path_;
    std::unique_ptr<Impl> impl_;
};
