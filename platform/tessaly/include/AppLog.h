#pragma once
// Per-module operation logs. Files go to the log folder (program folder
// "/logs" unless SetLogFolder chose another); records carry a local time stamp
// and are masked with maskAtSecrets. Thread-safe.

#include <string>

namespace AppLog {
enum EModules {
    MODULE_APP = 0,
    MODULE_LAUNCH = 1,
    MODULE_DIALUP = 2,
    MODULE_OPTIONS = 3,
    MODULE_UPDATE = 4,
    MODULE_MONITOR = 5,
    MODULE_DEVICE = 6,
    MODULE_PHONE = 7,
    MODULE_COMM = 11,
    MODULE_COUNT = 16
};
}  // namespace AppLog

class CAppLog {
public:
    // The mode of every module's log, whatever the umask.
    static constexpr unsigned kLogFileMode = 0600;

    // Opens (appends to) fileName in the log folder for the module; a module's
    // earlier file is closed first. The name must be a plain file name (no
    // folder part, no ".."). The file is the user's alone (kLogFileMode, also
    // an older one that allowed more); a symbolic link, FIFO or device at the
    // name is refused. False when the file cannot be opened.
    static bool CreateLogFile(AppLog::EModules module, const std::string& fileName);
    // "YYYY-MM-DD HH:MM:SS.mmm [OPR] text" / "[ERR]". False when the module has no open file.
    static bool AddOperationRecord(AppLog::EModules module, const std::string& text);
    static bool AddErrorRecord(AppLog::EModules module, const std::string& text);
    static void CloseLogFile(AppLog::EModules module);

    // Full path of the module's open file ("" when none).
    static std::string GetLogFilePath(AppLog::EModules module);
    // Folder for new log files (created when missing). Default: program folder + "/logs".
    static void SetLogFolder(const std::string& folder);
    static std::string GetLogFolder();
};
