// The update plug-in's work without windows: the hand-over file for the
// updater, starting the updater, and the automatic check's decision.
#pragma once

#include "QuvDownload.h"
#include "VersionFile.h"
#include "WinDefs.h"

#include <functional>
#include <string>

class CConfig;

namespace renquil {

constexpr UINT WM_UPDATE_CHECK_DONE = 0x4C8;  // to the timer window: wParam 0 fetched, -1 not
constexpr UINT_PTR kCheckTimerId = 291;
constexpr UINT kCheckDelayMs = 300000;  // five minutes after the main window was created
constexpr UINT IDC_UPDATE_TIMER_WND = 2457;
constexpr const char* kLocalUpdaterVersion = "1.00.00";

// The hand-over file's values, as the updater reads them.
struct HandOverValues {
    std::string ifVer, ueVer, pcVer, upVer, updateUrl, appTitle;
    long long processId = 0;
    int skinId = 0;
};

// Writes program folder + "update/zuupdate.ini": section [VersionInfo] with
// IfVer, UeVer, PcVer, UpVer, UpdateUrl, AppTitle, ProcessId, SkinId in that
// order; keys already there are overwritten one by one, nothing is deleted.
bool WriteHandOver(const std::string& programFolder, const HandOverValues& values);

struct Hooks {
    // A message box without owner (or of the timer window): string id,
    // caption id, type; returns the button.
    std::function<int(unsigned textId, unsigned captionId, UINT type)> messageBox;
    // Starts the updater program (path) with "-d" or without argument.
    std::function<bool(const std::string& program, bool downloadMode)> launch;
};

class UpdateFlow {
public:
    UpdateFlow(CConfig* config, std::string programFolder, long long mainWindow, Hooks hooks);

    // Writes the hand-over file; false (after its message) when the updater
    // already runs (3002), without configuration, or with an address that is
    // not http://, https:// or ftp:// (3003).
    bool PrepareUpdateInfo();
    // The menu item: the hand-over, then the updater with "-d" (when it
    // does not start, the hand-over file goes again).
    void OnMenuUpdate();
    // The check timer: true when the check is to run (configuration present,
    // automatic check on, hand-over written). Without an update address the
    // automatic check does nothing but a trace line: the user asked nothing.
    bool OnCheckTimer();
    // The check itself (worker thread): fetches the server's version file
    // into update/zunewupdate.ini (at most quv::kMaxVersionFileBytes), reads
    // it and decides whether to ask; an unusable file is removed. True when
    // fetched; false at once when the session's cancel event is already set.
    bool FetchVersionFile(const CQuvInternetSession& session);
    // The check's end (window thread; reads no file): asks (3011) when the
    // worker found the server's PC or updater version newer, and starts the
    // updater without argument on Yes. Returns true when the question was
    // asked. When no updater was started, the hand-over file and the version
    // file go: nothing reads them.
    bool OnCheckDone(long wParam);

    // The question's rule on a version file's text and the local versions.
    static bool UpdateWanted(const std::string& versionFileText, const quv::Versions& local);

    const std::string& Url() const { return url_; }
    std::string UpdaterPath() const { return folder_ + "QuvUpdate"; }

private:
    // Removes update/zuupdate.ini and update/zunewupdate.ini, unless an
    // updater runs.
    void RemoveHandOver();

    CConfig* config_;
    std::string folder_;  // with a trailing "/"
    long long mainWindow_;
    Hooks hooks_;
    std::string url_;
    quv::Versions local_;
    // The worker's decision, read by the window thread after the worker has
    // been joined.
    bool wanted_ = false;
};

}  // namespace renquil
