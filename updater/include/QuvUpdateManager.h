// The updater's work without windows: the hand-over file, the server's version
// file and package lists, the downloads one after the other, closing the main
// program, and the install (backup, monitor stop and start, extraction,
// shortcuts, driver scripts, self-replacement).
#pragma once

#include "QuvDownload.h"
#include "VersionFile.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quv {
class FolderTree;
}

// The hand-over file "update/zuupdate.ini" that the update plug-in writes.
struct QuvHandOver {
    std::int64_t mainWindow = 0;  // ProcessId: the main window's handle
    quv::Versions local;
    std::string updateUrl;  // lower-cased
    std::string appTitle;
    int skinId = -1;
};

// Reads and checks the hand-over file; nullopt (reason in *error) when a
// check fails: ProcessId 0 or missing, a version empty or too long, an
// address that is not http://, https:// or ftp:// (8 characters at least),
// AppTitle empty or longer than 259 characters.
std::optional<QuvHandOver> ReadHandOver(const std::string& path, std::string* error = nullptr);

// Command line of the updater: "-d" or "/d" (any case) sets download mode;
// no argument is no download mode; anything else is refused (nullopt).
std::optional<bool> ParseUpdaterArguments(const std::vector<std::string>& args);

// True when the package's file name ends in ".rar" or ".zip" (any case): the
// archives the archiver shim reads.
bool IsPackageArchive(const std::string& path);

// Why an update failed, for the user (quv::Reason).
using QuvFailure = quv::Reason;

// What the install asks the user and tells (the dialog answers; tests script it).
struct QuvInstallUi {
    // Yes/No question; true for Yes.
    std::function<bool(unsigned stringId)> ask;
    std::function<void(unsigned stringId)> error;
};

class CQuvUpdateManager {
public:
    // Folders end with "/". programFolder "" = the executable's folder.
    explicit CQuvUpdateManager(std::string programFolder = "");
    ~CQuvUpdateManager();

    const std::string& ProgramFolder() const { return programFolder_; }
    std::string UpdateFolder() const { return programFolder_ + "update/"; }
    std::string VersionFilePath() const { return UpdateFolder() + "zunewupdate.ini"; }
    std::string HandOverPath() const { return UpdateFolder() + "zuupdate.ini"; }

    void SetParams(const QuvHandOver& handOver);
    const QuvHandOver& Params() const { return handOver_; }
    const std::string& ServerFolder() const { return serverFolder_; }

    CQuvInternetSession& Session() { return session_; }
    CQuvCancelEvent& CancelEvent() { return cancel_; }
    // Packages without a digest over plain http (Config.ini [Update] AllowUncheckedPackages).
    void SetAllowUnchecked(bool allow) { allowUnchecked_ = allow; }

    // ---- version file and lists ----
    // 0 usable, -1 unusable (why in Failure()); the four results in *result.
    int CompareVersions(quv::VersionCompare* result);
    const quv::ServerVersionInfo& Server() const { return server_; }
    const quv::VersionCompare& Results() const { return results_; }
    // Number of entries of the three lists; deletes the version file.
    int ReadFileLists();
    // Entries that the digest rule refuses before anything is fetched.
    std::vector<std::string> RefusedWithoutDigest() const;
    // 1 next file ready, 0 none left, -1 its folder can't be made.
    int NextFile();
    const std::string& RemoteAddress() const { return remote_; }
    const std::string& LocalPath() const { return local_; }
    const quv::PackageEntry* CurrentEntry() const { return current_; }

    // ---- downloads ----
    // The version file, on the calling thread (the dialog runs it on a
    // worker). False when it did not come (why in Failure()), also when
    // CancelDownloads() came first.
    bool FetchVersionFile();
    // Starts the download of the next file on the worker; events go to
    // `notify` (from the worker thread). 1 started, 0 none left, -1 folder failure.
    int StartNextDownload(CQuvDownload::Notifier notify);
    // The same file again (after a request error).
    void RestartDownload(CQuvDownload::Notifier notify);
    // Sets the cancel event and joins the worker.
    void CancelDownloads();
    // Code posted instead of DOWNLOAD_DONE when a package does not match its digest.
    static constexpr int kDownloadDigestError = 6;
    // Why the current package's download ended with the error event `code`
    // (joins its worker, which has ended once it posted that event).
    QuvFailure DownloadFailure(int code);

    // ---- the main program ----
    // True while the main program's "Run_update_from_main_Mutex" is held.
    static bool MainProgramRunning();
    // Posts WM_APP_END and the exit command to the hand-over's main window,
    // only when that window belongs to a "Kovra" program of this user whose
    // folder is ours. False when the window is not such a window.
    bool PostCloseCommands();

    // ---- install ----
    // 1 done, 0 stopped (the dialog shows "Fail to update!").
    int Install(const QuvInstallUi& ui);
    // What the last install did, for traces and tests.
    const std::vector<std::string>& InstallLog() const { return log_; }
    // Bounds of the waits for helper programs (tests shorten them).
    void SetHelperWaitMs(int ms) { helperWaitMs_ = ms; }
    // The folder the backup went to ("" before an install).
    const std::string& BackupFolder() const { return backupFolder_; }
    // Why the last install, NextFile, version-file download or comparison
    // stopped (unknown when it did not).
    const QuvFailure& Failure() const { return failure_; }

    // At the end of an attempt, whatever its outcome: removes what no later
    // attempt needs, that is the version file, the packages of the PC and
    // updater lists that are still in the update folder, a partial download
    // that a download refuses to continue (CQuvDownload::IsResumable: the
    // name only), the folders made for the list entries once empty, and
    // backup folders that hold no file. A partial download that can be
    // continued stays for a resume; so do the device packages, which are
    // meant for other programs. Never follows a link, never leaves the
    // program folder. Ends a running download first.
    void RemoveLeftovers();
    // Removes the hand-over file's name (a link itself, never what it leads
    // to): after it was read, or refused.
    bool RemoveHandOver() const;

    // Re-targets Kovra.desktop files whose program is "Frame" (public for tests).
    static int FixShortcuts(const std::string& linkFolder);

private:
    struct RunResult {
        bool started = false;
        int startError = 0;  // errno when it could not be started
        int status = -1;     // exit status; -1 when it did not end within the bound
        std::string out;     // its standard output, when read
        std::string err;     // the end of its standard error, when read
    };
    // What of a helper's words the updater reads: its output and errors (a
    // listing), its errors alone (why an extraction failed), or none.
    enum class HelperOutput { OutputAndErrors, Errors, None };
    RunResult RunHelper(const std::vector<std::string>& argv, HelperOutput read, const std::string& cwd = "");
    // *errors: the archiver's last words when it failed.
    int ExtractArchive(const std::string& archive, const std::string& target, std::string* errors = nullptr);
    int ReinstallDrivers();
    bool ListArchive(const std::string& archive, const std::string& package, std::vector<std::string>* names);
    bool InstallPcPackage(const QuvInstallUi& ui, bool* stop);
    bool InstallUpdaterPackage(bool* stop);
    // Why the version file did not come: the download's last event and stats.
    QuvFailure VersionDownloadFailure(int code, const CQuvDownload::Stats& stats) const;
    void RemoveRefusedPartial(const quv::FolderTree& tree, const std::string& rel);
    void Log(const std::string& line) { log_.push_back(line); }
    void SetFailure(const std::string& text, const std::string& detail = "") { failure_ = {text, detail}; }
    // The backup folder relative to the program folder.
    std::string BackupRel() const { return backupFolder_.substr(programFolder_.size()); }

    std::string programFolder_;
    QuvHandOver handOver_;
    std::string serverFolder_;
    CQuvInternetSession session_;
    CQuvCancelEvent cancel_;
    bool allowUnchecked_ = false;
    quv::ServerVersionInfo server_;
    quv::VersionCompare results_;
    quv::FileCursor cursor_;
    const quv::PackageEntry* current_ = nullptr;
    std::string remote_, local_;
    std::unique_ptr<CQuvDownloadThread> worker_;
    std::vector<std::string> log_;
    std::string backupFolder_;
    std::string freshUpdater_;  // the new updater in the update folder, for the replacement script
    QuvFailure failure_;
    int helperWaitMs_ = 600000;
};
