/*
 * Keeps one open log file per module in a process-wide State behind one mutex. CreateLogFile opens
 * or reopens a module's file in the log folder, which becomes the program folder's "logs"
 * subfolder when none was set. addRecord stamps each record with local time and a kind tag, passes
 * the text through maskAtSecrets and flushes after every write. A module without an open file
 * drops its records and returns false, and SetLogFolder only moves files created after it.
 */
#include "AppLog.h"

#include "FileModes.h"
#include "ProgramFolder.h"
#include "Trace.h"

#include <fcntl.h>
#include <unistd.h>
#include <cstdio>
#include <mutex>

namespace {

// file is null while the module is closed, and path is then empty.
struct ModuleLog {
    std::FILE* file = nullptr;
    std::string path;
};

struct State {
    std::mutex mutex;
    std::string folder;
    ModuleLog logs[AppLog::MODULE_COUNT];
};

State& state()
{
    // Never destroyed: plug-ins close their logs from their own static destructors,
    // which may run after this file's.
    static State* s = new State;
    return *s;
}

// Also rejects negative values that a cast to the enum could carry.
bool validModule(AppLog::EModules module) { return module >= 0 && module < AppLog::MODULE_COUNT; }

// Keeps the file inside the log folder: "dial.log" passes, "../dial.log" fails on its '/', "." and
// ".." fail on their own, and control characters are refused as well.
bool plainFileName(const std::string& name)
{
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name)
        if (c == '/' || static_cast<unsigned char>(c) < 0x20) return false;
    return true;
}

bool addRecord(AppLog::EModules module, const char* kind, const std::string& text)
{
    if (!validModule(module)) return false;
    State& s = state();
    // Stamped and masked before the lock is taken, so other modules' writers do not wait on it.
    std::string line = tessaly::localTimeStamp() + " [" + kind + "] " + maskAtSecrets(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    // Trailing line ends were stripped just above so that each record is exactly one line:
    // "dial\r\n" becomes "dial\n".
    line += '\n';
    std::lock_guard<std::mutex> lock(s.mutex);
    ModuleLog& log = s.logs[module];
    if (!log.file) return false;
    bool ok = std::fwrite(line.data(), 1, line.size(), log.file) == line.size();
    // The flush is tried even when the write fell short; true needs both to succeed.
    ok = std::fflush(log.file) == 0 && ok;
    return ok;
}

}  // namespace

bool CAppLog::CreateLogFile(AppLog::EModules module, const std::string& fileName)
{
    if (!validModule(module) || !plainFileName(fileName)) return false;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.folder.empty()) s.folder = tessaly::programFolder() + "/logs";
    ModuleLog& log = s.logs[module];
    // The old file is closed first, so a failed reopen leaves the module closed with an empty path
    // rather than on its old file.
    if (log.file) {
        std::fclose(log.file);
        log.file = nullptr;
        log.path.clear();
    }
    if (!tessaly::makeFolders(s.folder)) {
        Trace("AppLog: cannot create folder %s\n", s.folder.c_str());
        return false;
    }
    std::string path = s.folder + "/" + fileName;
    // The user's own: the dial log holds pppd's lines and the operator's
    // answers, whatever the umask the program runs under.
    const int fd = kovra::sys::OpenFileWithMode(path.c_str(), O_WRONLY | O_APPEND, kLogFileMode);
    log.file = fd >= 0 ? ::fdopen(fd, "a") : nullptr;
    if (!log.file) {
        // fdopen failed, so the descriptor is still ours to close.
        if (fd >= 0) ::close(fd);
        Trace("AppLog: cannot open %s\n", path.c_str());
        return false;
    }
    log.path = path;
    return true;
}

bool CAppLog::AddOperationRecord(AppLog::EModules module, const std::string& text)
{
    return addRecord(module, "OPR", text);
}

bool CAppLog::AddErrorRecord(AppLog::EModules module, const std::string& text)
{
    return addRecord(module, "ERR", text);
}

void CAppLog::CloseLogFile(AppLog::EModules module)
{
    if (!validModule(module)) return;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    ModuleLog& log = s.logs[module];
    if (log.file) std::fclose(log.file);
    log.file = nullptr;
    log.path.clear();
}

std::string CAppLog::GetLogFilePath(AppLog::EModules module)
{
    if (!validModule(module)) return {};
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.logs[module].path;
}

void CAppLog::SetLogFolder(const std::string& folder)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Files already open stay where they are; only later CreateLogFile calls use the new folder.
    s.folder = folder;
}

std::string CAppLog::GetLogFolder()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.folder.empty()) s.folder = tessaly::programFolder() + "/logs";
    return s.folder;
}
