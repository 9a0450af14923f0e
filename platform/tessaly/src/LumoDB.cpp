/*
 * Keeps named numeric statistics in one SQLite table, one row per name. The constructor creates
 * the file with the program's mode, opens it, switches to WAL with full sync, creates the table
 * and prepares one select and one upsert. Any failure there closes the handle, after which IsOpen
 * is false and getters and setters return 0. Every access takes Impl's mutex and reuses the two
 * statements, resetting them and clearing their bindings afterwards. The macros at the end give
 * each statistic a getter and a setter, in seconds clamped to unsigned or in bytes as doubles.
 */
#include "LumoDB.h"

#include "AtText.h"

#include "FileModes.h"
#include "Trace.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>
#include <cmath>

namespace {

// A name ending ".mdb" in any case is stored as ".db" instead: "Stats.MDB" becomes "Stats.db".
std::string storePath(const std::string& path)
{
    const std::string mdb = ".mdb";
    if (attext::endsWithNoCase(path, mdb)) return path.substr(0, path.size() - mdb.size()) + ".db";
    return path;
}

}  // namespace

// Owns the connection and both statements, released on destruction; error keeps the text of the
// last failure for GetLastError.
struct CLumoDB::Impl {
    std::mutex mutex;
    sqlite3* db = nullptr;
    sqlite3_stmt* select = nullptr;
    sqlite3_stmt* upsert = nullptr;
    std::string error;

    void fail(const char* what)
    {
        // sqlite3_errmsg is read at once, so it describes the call that just failed.
        error = std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no store");
        Trace("LumoDB: %s\n", error.c_str());
    }

    ~Impl()
    {
        sqlite3_finalize(select);
        sqlite3_finalize(upsert);
        if (db) sqlite3_close(db);
    }
};

CLumoDB::CLumoDB(const std::string& path) : path_(storePath(path)), impl_(std::make_unique<Impl>())
{
    Impl& d = *impl_;
    // The store holds a few pages: no page cache set aside for 20 at the
    // first read (about 86 KB, all touched); pages are allocated as read.
    // Only possible before SQLite's first use in the process; later it is
    // refused and changes nothing.
    static const bool noBulkPageCache = [] {
        return sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;
    }();
    (void)noBulkPageCache;
    // SQLite would make a new file 0644 less the umask (and its journals with
    // the file's mode): a new store gets its mode first, whatever the umask.
    if (const int fd = kovra::sys::OpenFileWithMode(path_.c_str(), O_WRONLY | O_EXCL, kFileMode); fd >= 0) ::close(fd);
    // The handle sqlite3_open_v2 may return even on failure still needs closing, which the error
    // path does.
    int rc = sqlite3_open_v2(path_.c_str(), &d.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
        d.fail("cannot open store");
        sqlite3_close(d.db);
        d.db = nullptr;
        return;
    }
    // Waits up to five seconds for another connection's lock before a call reports busy.
    sqlite3_busy_timeout(d.db, 5000);
    // Each update is its own transaction, written through the journal before
    // it returns, so a crash loses no stored total.
    const char* setup =
        "PRAGMA journal_mode=WAL;"
        "PRAGMA synchronous=FULL;"
        "CREATE TABLE IF NOT EXISTS statistics (name TEXT PRIMARY KEY NOT NULL, value REAL NOT NULL);";
    char* message = nullptr;
    if (sqlite3_exec(d.db, setup, nullptr, nullptr, &message) != SQLITE_OK) {
        d.error = std::string("cannot prepare store: ") + (message ? message : "");
        Trace("LumoDB: %s\n", d.error.c_str());
        sqlite3_free(message);
        sqlite3_close(d.db);
        d.db = nullptr;
        return;
    }
    if (sqlite3_prepare_v2(d.db, "SELECT value FROM statistics WHERE name = ?1", -1, &d.select, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(d.db,
                           "INSERT INTO statistics (name, value) VALUES (?1, ?2) "
                           "ON CONFLICT(name) DO UPDATE SET value = excluded.value",
                           -1, &d.upsert, nullptr) != SQLITE_OK) {
        d.fail("cannot prepare statements");
        sqlite3_finalize(d.select);
        sqlite3_finalize(d.upsert);
        d.select = d.upsert = nullptr;
        sqlite3_close(d.db);
        d.db = nullptr;
    }
}

CLumoDB::~CLumoDB() = default;

bool CLumoDB::IsOpen() const { return impl_->db != nullptr; }

std::string CLumoDB::GetLastError() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->error;
}

double CLumoDB::GetValue(const char* name)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& d = *impl_;
    // A closed store, a missing name, a failed read and a stored NaN or infinity all give 0.
    if (!d.db) return 0;
    sqlite3_reset(d.select);
    // SQLITE_STATIC suffices because name is only used during the step and the binding is cleared
    // before returning.
    sqlite3_bind_text(d.select, 1, name, -1, SQLITE_STATIC);
    double value = 0;
    int rc = sqlite3_step(d.select);
    if (rc == SQLITE_ROW)
        value = sqlite3_column_double(d.select, 0);
    else if (rc != SQLITE_DONE)
        d.fail("cannot read");
    sqlite3_reset(d.select);
    sqlite3_clear_bindings(d.select);
    if (!std::isfinite(value)) value = 0;
    return value;
}

int CLumoDB::SetValue(const char* name, double value)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& d = *impl_;
    // Returns 1 only when the step completes; finiteness is not checked here, the byte setters
    // check it before calling.
    if (!d.db) return 0;
    sqlite3_reset(d.upsert);
    sqlite3_bind_text(d.upsert, 1, name, -1, SQLITE_STATIC);
    sqlite3_bind_double(d.upsert, 2, value);
    int rc = sqlite3_step(d.upsert);
    sqlite3_reset(d.upsert);
    sqlite3_clear_bindings(d.upsert);
    if (rc != SQLITE_DONE) {
        d.fail("cannot write");
        return 0;
    }
    return 1;
}

int CLumoDB::SetValues(const std::vector<std::pair<std::string, double>>& values)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    Impl& d = *impl_;
    if (!d.db) return 0;
    // One non-finite value refuses the whole batch before any transaction starts.
    for (const auto& v : values)
        if (!std::isfinite(v.second)) return 0;
    // IMMEDIATE takes the write lock now, so the batch cannot fail later for want of it.
    if (sqlite3_exec(d.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        d.fail("cannot begin");
        return 0;
    }
    bool ok = true;
    for (const auto& v : values) {
        sqlite3_reset(d.upsert);
        // TRANSIENT makes SQLite copy each name.
        sqlite3_bind_text(d.upsert, 1, v.first.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_double(d.upsert, 2, v.second);
        int rc = sqlite3_step(d.upsert);
        sqlite3_reset(d.upsert);
        sqlite3_clear_bindings(d.upsert);
        if (rc != SQLITE_DONE) {
            ok = false;
            break;
        }
    }
    if (ok && sqlite3_exec(d.db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK) return 1;
    // A failed step or commit rolls back, so either all values are stored or none.
    sqlite3_exec(d.db, "ROLLBACK", nullptr, nullptr, nullptr);
    d.fail("cannot write");
    return 0;
}

namespace {
unsigned toSeconds(double v)
{
    // !(v > 0) also catches NaN; 12.9 gives 12, and anything from 4294967295 up gives that
    // maximum.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 4294967295u;
    return static_cast<unsigned>(v);
}
}  // namespace

// Name is both the method suffix and the row name: GetTotalConnectTime reads the row
// "TotalConnectTime".
#define KOVRA_DB_SECONDS(Name)                                           \
    unsigned CLumoDB::Get##Name() { return toSeconds(GetValue(#Name)); } \
    int CLumoDB::Set##Name(unsigned seconds) { return SetValue(#Name, static_cast<double>(seconds)); }

#define KOVRA_DB_BYTES(Name)                                \
    double CLumoDB::Get##Name() { return GetValue(#Name); } \
    int CLumoDB::Set##Name(double bytes) { return std::isfinite(bytes) ? SetValue(#Name, bytes) : 0; }

KOVRA_DB_SECONDS(TotalConnectTime)
KOVRA_DB_BYTES(TotalSendData)
KOVRA_DB_BYTES(TotalReceiveData)
KOVRA_DB_SECONDS(LastConnectTime)
KOVRA_DB_BYTES(LastSendData)
KOVRA_DB_BYTES(LastReceiveData)
KOVRA_DB_SECONDS(MonthConnTime)
KOVRA_DB_BYTES(MonthSendData)
KOVRA_DB_BYTES(MonthReceiveData)
KOVRA_DB_SECONDS(TotalCallTime)
KOVRA_DB_SECONDS(LastCallTime)
