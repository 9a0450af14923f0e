/*
 * Carries out one update attempt for the dialog. It reads the hand-over file, fetches and compares
 * the server's version file, downloads each listed entry in turn into the update folder on a
 * worker thread with its digest checked, and installs the PC and updater packages by running the
 * program folder's rar helper. SetParams must come before any fetch. CompareVersions fills server_
 * and results_, which ReadFileLists, the downloads and Install then read. failure_ keeps the
 * reason for the last failed step, for the dialog to show. Helpers run through RunHelper with
 * bounded output and a time limit, and files in the program folder change through quv::FolderTree.
 * RemoveLeftovers clears what an attempt left once the dialog has ended.
 */
#include "QuvUpdateManager.h"

#include "ArchiveNames.h"
#include "AtText.h"

#include "Clock.h"
#include "FileModes.h"
#include "FolderTree.h"
#include "IniFile.h"
#include "InstallScripts.h"
#include "NamedMutex.h"
#include "ProgramFolder.h"
#include "Remote.h"
#include "SmallFile.h"
#include "Spawn.h"
#include "SystemPaths.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

namespace fs = std::filesystem;

namespace {

// The mutex whose existence MainProgramRunning tests.
constexpr const char* kMainMutex = "Run_update_from_main_Mutex";
// The current main program's file name. It is used to check the peer in PostCloseCommands and as
// the new target in FixShortcuts.
constexpr const char* kMainProgram = "Kovra";
// The old main program's name. Its shortcuts are re-targeted and its file is removed when a PC
// package brings the new one.
constexpr const char* kOldMainProgram = "Frame";
// The member name, in any case, of the monitor that is stopped while a PC package goes in.
constexpr const char* kMonitor = "KovraMonitor";
// A desktop shortcut is a few hundred bytes; anything past this is not one.
constexpr std::size_t kMaxShortcutBytes = 1 << 20;
constexpr UINT kAppEnd = 0x4CC;    // WM_APP_END
constexpr UINT kTrayExit = 33787;  // ID_TRAY_EXIT

// "a" becomes "a/", and "a/" stays as it is. An empty string stays empty.
std::string WithSlash(std::string f)
{
    if (!f.empty() && f.back() != '/') f += '/';
    return f;
}

// "a/b/c" gives "c". A path without a slash is returned whole.
std::string BaseName(const std::string& p)
{
    const auto s = p.find_last_of('/');
    return s == std::string::npos ? p : p.substr(s + 1);
}

// symlink_status does not follow the last link, so a link to a file counts as no regular file.
// Errors also give false.
bool IsRegularFile(const std::string& p)
{
    std::error_code ec;
    return fs::is_regular_file(fs::symlink_status(p, ec));
}

void SleepMs(int ms) { tessaly::Clock::instance().sleepFor(std::chrono::milliseconds(ms)); }

// The last line of what a helper wrote that says something, fit to be
// shown: control characters as "?", at most 200 characters. (bsdtar ends its
// errors with a line that only says there were some.)
std::string LastLine(const std::string& text)
{
    // Walks the lines from the end. Example: "x: bad\nError exit delayed from previous errors\n"
    // first sees an empty tail, then the cleared summary line, and returns "x: bad".
    std::size_t end = text.size();
    for (;;) {
        // When end is 0 nothing is searched, so end - 1 cannot wrap around.
        const std::size_t nl = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
        const std::size_t start = nl == std::string::npos ? 0 : nl + 1;
        std::string line(attext::trim(std::string_view(text).substr(start, end - start)));
        if (line.find("Error exit delayed from previous errors") != std::string::npos) line.clear();
        if (!line.empty()) {
            for (char& c : line)
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
            if (line.size() > 200) line = line.substr(0, 200) + "...";
            return line;
        }
        // The first line was empty too: nothing to show.
        if (start == 0) return {};
        // The next line ends just before the newline that started this one.
        end = start - 1;
    }
}

// WithDetail("a.rar", "timeout") gives "a.rar (timeout)". An empty detail gives the bare name.
std::string WithDetail(const std::string& name, const std::string& detail)
{
    return detail.empty() ? name : name + " (" + detail + ")";
}

// The member the archiver refused, from its message
// 'rar: refused member "NAME" in ARCHIVE (...)'; "" for any other message.
std::string RefusedMember(const std::string& errors, const std::string& archive)
{
    const std::string head = "refused member \"";
    const auto at = errors.find(head);
    if (at == std::string::npos) return {};
    // Example: with the archive "/p/update/a.rar" and the message 'rar: refused member "lib/x" in
    // /p/update/a.rar (...)', the result is "lib/x". The archive name must match exactly, or the
    // result is "".
    const auto from = at + head.size();
    const auto end = errors.find("\" in " + archive + " (", from);
    return end == std::string::npos ? std::string() : errors.substr(from, end - from);
}

// bsdtar's words for a full disk (the archiver runs it in the C locale).
bool SaysDiskFull(const std::string& errors)
{
    return errors.find("No space left on device") != std::string::npos ||
           errors.find("Disk quota exceeded") != std::string::npos;
}

// A move within the program folder, tried a second time after a second.
bool MoveInTree(const quv::FolderTree& tree, const std::string& from, const std::string& to)
{
    // One retry after a pause of 1000 ms. The second result is final.
    if (tree.Move(from, to)) return true;
    SleepMs(1000);
    return tree.Move(from, to);
}

}  // namespace

// ---- hand-over and arguments --------------------------------------------------------------
std::optional<QuvHandOver> ReadHandOver(const std::string& path, std::string* error)
{
    // Stores the reason when the caller asked for one and returns no hand-over.
    auto fail = [&](const std::string& why) -> std::optional<QuvHandOver> {
        if (error) *error = why;
        return std::nullopt;
    };
    tessaly::IniFile ini;
    if (ini.load(path) != tessaly::IniFile::LoadResult::Ok) return fail("hand-over file missing or unreadable");
    QuvHandOver h;
    // ProcessId is the main window id that PostCloseCommands later uses. A missing value and 0 are
    // both refused.
    h.mainWindow = ini.getInt("VersionInfo", "ProcessId", 0);
    if (h.mainWindow == 0) return fail("ProcessId missing or 0");
    struct V {
        const char* key;
        std::string* out;
    } vs[] = {
        {"PcVer", &h.local.pcVer}, {"UeVer", &h.local.ueVer}, {"IfVer", &h.local.ifVer}, {"UpVer", &h.local.upVer}};
    // Each of the four local version strings must be present and at most kMaxVersionChars long.
    for (auto& v : vs) {
        *v.out = ini.get("VersionInfo", v.key, "");
        if (v.out->empty() || v.out->size() > quv::kMaxVersionChars)
            return fail(std::string(v.key) + " empty or too long");
    }
    // -1 when the key is missing. The caller chooses the skin then.
    h.skinId = static_cast<int>(ini.getInt("VersionInfo", "SkinId", -1));
    h.updateUrl = quv::NormalizeUpdateUrl(ini.get("VersionInfo", "UpdateUrl", ""));
    if (h.updateUrl.size() <= 7 || !quv::IsUpdateUrl(h.updateUrl))
        return fail("UpdateUrl is not an http, https or ftp address");
    h.appTitle = ini.get("VersionInfo", "AppTitle", "");
    // At most 259 characters.
    if (h.appTitle.empty() || h.appTitle.size() > 259) return fail("AppTitle empty or too long");
    return h;
}

std::optional<bool> ParseUpdaterArguments(const std::vector<std::string>& args)
{
    // No argument means ordinary mode (false). One "d", "-d" or "/d" in any case means download
    // mode (true). Anything else, two arguments included, gives nullopt.
    if (args.empty()) return false;
    if (args.size() > 1) return std::nullopt;
    std::string a = args[0];
    // Only one leading '-' or '/' is stripped, so "--d" is refused.
    if (!a.empty() && (a[0] == '-' || a[0] == '/')) a.erase(0, 1);
    if (attext::equalsNoCase(a, "d")) return true;
    return std::nullopt;
}

bool IsPackageArchive(const std::string& path)
{
    // The extension counts only when no slash or backslash follows the last dot. "x.RAR" and
    // "x.zip" pass, while "a.b/c" and "x.tar.gz" do not.
    const auto dot = path.find_last_of('.');
    if (dot == std::string::npos || path.find_first_of("/\\", dot) != std::string::npos) return false;
    const std::string ext = path.substr(dot + 1);
    return attext::equalsNoCase(ext, "rar") || attext::equalsNoCase(ext, "zip");
}

// ---- manager --------------------------------------------------------------------------------------
CQuvUpdateManager::CQuvUpdateManager(std::string programFolder)
    : programFolder_(WithSlash(programFolder.empty() ? kovra::sys::ProgramFolder() : programFolder))
{
    // Every download copies this session. Its cancel points at the single cancel_ event, so one
    // CancelDownloads reaches every copy.
    session_.agent = "Zu Update";
    session_.connectTimeoutMs = 5000;
    session_.receiveTimeoutMs = 5000;
    session_.cancel = &cancel_;
}

// Stops any download that is still running before the worker goes.
CQuvUpdateManager::~CQuvUpdateManager() { CancelDownloads(); }

void CQuvUpdateManager::SetParams(const QuvHandOver& h)
{
    handOver_ = h;
    // Package addresses are built from this folder in NextFile.
    serverFolder_ = quv::ServerFolder(h.updateUrl);
}

int CQuvUpdateManager::CompareVersions(quv::VersionCompare* result)
{
    // Cleared first, so a reason set here is never mixed with an earlier one.
    results_ = {};
    failure_ = {};
    // Read as every settings file is (a regular file, without blocking), and
    // no more than a version file may hold.
    std::string text;
    const auto read = tessaly::IniFile::readFile(VersionFilePath(), &text, quv::kMaxVersionFileBytes);
    std::string why;
    std::optional<quv::ServerVersionInfo> info;
    if (read == tessaly::IniFile::LoadResult::Ok) {
        info = quv::ParseVersionFile(text, &why, &failure_);
    } else if (read == tessaly::IniFile::LoadResult::Unreadable && errno == EFBIG) {
        why = "larger than " + std::to_string(quv::kMaxVersionFileBytes) + " bytes";
        SetFailure("update.version.toolarge", std::to_string(quv::kMaxVersionFileBytes));
    } else {
        why = "not a readable file";
        SetFailure("update.version.unreadable");
    }
    if (!info) {
        // An unusable version file is not kept: nothing could use it later.
        Log("version file unusable: " + why);
        std::error_code ec;
        // A missing file is left alone. A file that is present but unusable is deleted.
        if (read != tessaly::IniFile::LoadResult::Missing) fs::remove(VersionFilePath(), ec);
        return -1;
    }
    server_ = std::move(*info);
    // A nonzero result, which the log describes as a newer version without FileSizes, also removes
    // the file. The caller gets the result, and the dialog stops on -1.
    const int r = quv::CompareVersions(server_, handOver_.local, &results_);
    // The comparison is handed out even when the result is nonzero.
    if (result) *result = results_;
    if (r != 0) {
        Log("version file unusable: a newer version without FileSizes");
        SetFailure("update.version.nosize");
        std::error_code ec;
        fs::remove(VersionFilePath(), ec);
    }
    return r;
}

int CQuvUpdateManager::ReadFileLists()
{
    std::error_code ec;
    // The parsed lists are in server_, so the version file is no longer needed.
    fs::remove(VersionFilePath(), ec);
    // Starts the cursor at the first entry of every list. The return value is the number of
    // entries.
    cursor_.reset(&server_);
    current_ = nullptr;
    return static_cast<int>(server_.totalEntries());
}

std::vector<std::string> CQuvUpdateManager::RefusedWithoutDigest() const
{
    // The entries the digest rule refuses, given whether the update address is https and whether
    // unchecked packages are allowed.
    return quv::EntriesRefusedWithoutDigest(server_, quv::IsHttpsUrl(handOver_.updateUrl), allowUnchecked_);
}

int CQuvUpdateManager::NextFile()
{
    // Gives 0 when the cursor is exhausted, 1 when the entry's local folder exists, and -1 with a
    // reason when it cannot be made.
    current_ = cursor_.next();
    if (!current_) return 0;
    remote_ = quv::RemoteAddress(serverFolder_, current_->path);
    // The local copy lies under the update folder at the entry's path, with slashes.
    local_ = UpdateFolder() + quv::ToSlashes(current_->path);
    const fs::path folder = fs::path(local_).parent_path();
    const bool made = tessaly::makeFolders(folder.string());
    // errno is saved right after makeFolders, before is_directory can change it.
    const int err = errno;
    // A folder that already existed counts as well, even when makeFolders reported failure.
    if (made || fs::is_directory(folder)) return 1;
    SetFailure("update.reason.folder", WithDetail(folder.string(), err ? std::strerror(err) : ""));
    return -1;
}

// Runs on the version thread and blocks until the download ends.
bool CQuvUpdateManager::FetchVersionFile()
{
    failure_ = {};
    std::error_code ec;
    tessaly::makeFolders(UpdateFolder());
    int code = -1;
    // Keeps only the last event code other than progress, which VersionDownloadFailure turns into
    // a reason.
    CQuvDownload d([&code](EDownloadEvent c, std::int64_t) {
        if (c != DOWNLOAD_PROGRESS) code = c;
    });
    // The version file is fetched whole each time: an old partial one is
    // dropped, and so is what a failed fetch left.
    const std::string temp = CQuvDownload::TemporaryPath(VersionFilePath());
    fs::remove(temp, ec);
    // A copy of the session with the byte limit of a version file. The cancel event is still the
    // shared one.
    CQuvInternetSession session = session_;
    session.maxBytes = quv::kMaxVersionFileBytes;
    // A cancel that came before this worker got going still counts: the
    // event starts clear and only a cancel sets it.
    session.resetCancelAtStart = false;
    const bool ok = d.Download(handOver_.updateUrl, session, VersionFilePath());
    if (!ok) {
        Log("version file: " + d.stats().error);
        failure_ = VersionDownloadFailure(code, d.stats());
        fs::remove(temp, ec);
    }
    return ok;
}

QuvFailure CQuvUpdateManager::VersionDownloadFailure(int code, const CQuvDownload::Stats& stats) const
{
    using Cause = CQuvDownload::Stats::Cause;
    // The name shown in write and transfer reasons.
    const std::string name = "zunewupdate.ini";
    switch (code) {
    case DOWNLOAD_FILE_ERROR:
        // ENOSPC and EDQUOT are reported as a full disk, naming the update folder.
        if (stats.systemError == ENOSPC || stats.systemError == EDQUOT)
            return {"update.reason.diskfull", WithDetail(UpdateFolder(), stats.error)};
        return {"update.reason.write", WithDetail(name, stats.error)};
    case DOWNLOAD_LIMIT_ERROR:
        if (stats.cause == Cause::TooLarge)
            return {"update.version.toolarge", std::to_string(quv::kMaxVersionFileBytes)};
        return {"update.reason.transfer", WithDetail(name, stats.error)};
    case DOWNLOAD_CONNECT_ERROR:
    case DOWNLOAD_REQUEST_ERROR:
        // Example: a connect or request error with cause HttpStatus and lastStatus 404 gives
        // {"update.version.status", "404"}.
        switch (stats.cause) {
        case Cause::HttpStatus: return {"update.version.status", std::to_string(stats.lastStatus)};
        case Cause::LoginDenied: return {"update.version.login", ""};
        case Cause::NoSuchFile: return {"update.version.notfound", ""};
        case Cause::BadAddress: return {"update.version.address", ""};
        default: return {"update.version.connect", stats.error};
        }
    default: return {};  // cancelled, or no download at all
    }
}

int CQuvUpdateManager::StartNextDownload(CQuvDownload::Notifier notify)
{
    // NextFile's 0 or -1 is passed through unchanged. The dialog calls this again on each
    // DOWNLOAD_DONE.
    const int r = NextFile();
    if (r != 1) return r;
    RestartDownload(std::move(notify));
    return 1;
}

void CQuvUpdateManager::RestartDownload(CQuvDownload::Notifier notify)
{
    // Without a current entry there is nothing to start.
    if (!current_) return;
    // The worker is made once and reused for every file and every retry.
    if (!worker_) worker_ = std::make_unique<CQuvDownloadThread>();
    // Wait for the previous worker (it has finished: its last event was posted).
    worker_->Join();
    // Copies for the notifier, which runs on the worker thread and so reads none of the manager's
    // members.
    const quv::PackageEntry entry = *current_;
    const std::string path = local_;
    const bool https = quv::IsHttpsUrl(remote_);
    const bool allow = allowUnchecked_;
    auto wrapped = [notify, entry, path, https, allow](EDownloadEvent code, std::int64_t l) {
        if (code == DOWNLOAD_DONE) {
            // The digest rule: a listed digest must match.
            const auto verdict =
                quv::CheckDigest(entry, entry.sha256.empty() ? "" : quv::Sha256OfFile(path), https, allow);
            // A mismatch or a refusal deletes the file and reports kDownloadDigestError in place
            // of DOWNLOAD_DONE. Every other verdict and event passes through.
            if (verdict == quv::DigestVerdict::Mismatch || verdict == quv::DigestVerdict::NoDigestRefused) {
                std::error_code ec;
                fs::remove(path, ec);
                notify(static_cast<EDownloadEvent>(kDownloadDigestError), 0);
                return;
            }
        }
        notify(code, l);
    };
    // No package is larger than all of them together, as the version file declares them.
    CQuvInternetSession session = session_;
    // The byte limit of each package download is the version file's FileSizes total.
    session.maxBytes = server_.fileSizes;
    worker_->Start(remote_, session, local_, wrapped);
}

void CQuvUpdateManager::CancelDownloads()
{
    // Also ends a version-file download running on the dialog's thread.
    cancel_.Set();
    if (worker_) worker_->Cancel();
}

// Joins the worker first, so LastStats belongs to the finished download.
QuvFailure CQuvUpdateManager::DownloadFailure(int code)
{
    CQuvDownload::Stats stats;
    if (worker_) {
        worker_->Join();
        stats = worker_->LastStats();
    }
    // The current entry's path with slashes, or "" when there is none.
    const std::string name = current_ ? quv::ToSlashes(current_->path) : "";
    switch (code) {
    case kDownloadDigestError: return {"update.reason.digest", name};
    case DOWNLOAD_FILE_ERROR:
        if (stats.systemError == ENOSPC || stats.systemError == EDQUOT)
            return {"update.reason.diskfull", WithDetail(UpdateFolder(), stats.error)};
        return {"update.reason.write", WithDetail(name, stats.error)};
    case DOWNLOAD_CONNECT_ERROR: return {"update.reason.server", WithDetail(name, stats.error)};
    case DOWNLOAD_LIMIT_ERROR: return {"update.reason.transfer", WithDetail(name, stats.error)};
    default: return {};
    }
}

// Only tests whether the named mutex exists; it takes no hold on it.
bool CQuvUpdateManager::MainProgramRunning() { return kovra::sys::NamedMutex::Exists(kMainMutex); }

// Connects to the Unix socket named by the window id in WindowFolder and checks who listens. It
// then sends two frames, each of which must be answered with one byte within 2000 ms. The result
// is true only when both frames were answered.
bool CQuvUpdateManager::PostCloseCommands()
{
    const std::int64_t hwnd = handOver_.mainWindow;
    // Window ids of 0 or below are refused.
    if (hwnd <= 0) return false;
    const std::string folder = kovra::wnd::WindowFolder();
    if (folder.empty()) return false;
    const std::string path = folder + "/" + std::to_string(hwnd);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminating NUL must fit sun_path.
    if (path.size() + 1 > sizeof(addr.sun_path)) return false;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // Who listens: a process of this user, the program "Kovra" of our folder.
    ucred cred{};
    socklen_t len = sizeof cred;
    // SO_PEERCRED gives the listener's uid and pid. The uid must be this process's.
    ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
    if (ok) {
        char exe[PATH_MAX];
        const std::string link = "/proc/" + std::to_string(cred.pid) + "/exe";
        // readlink writes no NUL, so one byte is left free for the one added below.
        const ssize_t n = ::readlink(link.c_str(), exe, sizeof exe - 1);
        ok = n > 0;
        if (ok) {
            exe[n] = 0;
            const fs::path p(exe);
            std::error_code ec;
            std::string ours = programFolder_;
            while (ours.size() > 1 && ours.back() == '/') ours.pop_back();
            ok = p.filename() == kMainProgram &&
                 fs::weakly_canonical(p.parent_path(), ec) == fs::weakly_canonical(ours, ec);
        }
    }
    if (ok) {
        for (const auto& f :
             {kovra::wnd::RemoteFrame{kAppEnd, 0, 0}, kovra::wnd::RemoteFrame{WM_COMMAND, kTrayExit, 0}}) {
            const auto bytes = kovra::wnd::EncodeFrame(f);
            // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE.
            if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
                ok = false;
                break;
            }
            pollfd p{fd, POLLIN, 0};
            std::uint8_t answer = 0;
            if (::poll(&p, 1, 2000) <= 0 || ::read(fd, &answer, 1) != 1) {
                ok = false;
                break;
            }
        }
    } else {
        Log("close commands not sent: window " + std::to_string(hwnd) + " is not our Kovra");
    }
    ::close(fd);
    return ok;
}

// ---- helpers -------------------------------------------------------------------------------------------
CQuvUpdateManager::RunResult CQuvUpdateManager::RunHelper(const std::vector<std::string>& args, HelperOutput read,
                                                          const std::string& cwd)
{
    // A default result has started false. Empty arguments return it without running anything.
    RunResult r;
    if (args.empty()) return r;
    // What is read comes through pipes whose reading ends do not block, so
    // that what a helper left in them is read after its end without waiting
    // for children of its own that may hold them open. Output not read goes
    // to /dev/null; errors not read to the updater's own.
    int fds[2] = {-1, -1};   // reading ends: output, errors
    int ends[2] = {-1, -1};  // the child's ends
    // Closes every end that is still open and marks it -1.
    auto closeAll = [&] {
        for (int* fd : {&fds[0], &fds[1], &ends[0], &ends[1]})
            if (*fd >= 0) ::close(std::exchange(*fd, -1));
    };
    for (int i = 0; i < 2; ++i) {
        // Output (i = 0) is piped only for OutputAndErrors. Errors (i = 1) are piped in every mode
        // but None.
        const bool piped = i == 0 ? read == HelperOutput::OutputAndErrors : read != HelperOutput::None;
        if (!piped) continue;
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) {
            closeAll();
            return r;
        }
        fds[i] = p[0];
        ends[i] = p[1];
        ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    }
    // Output that is not read goes to /dev/null, opened for writing.
    if (ends[0] < 0 && (ends[0] = ::open("/dev/null", O_WRONLY | O_CLOEXEC)) < 0) {
        closeAll();
        return r;
    }
    kovra::sys::SpawnOptions options;
    options.folder = cwd;
    options.outputFd = ends[0];
    options.errorFd = ends[1] >= 0 ? ends[1] : kovra::sys::SpawnOptions::kCallersError;
    // The one start-up of the suite: no shell, default signal handling and
    // an empty signal mask, whatever this thread has blocked or ignored.
    const kovra::sys::SpawnResult started =
        kovra::sys::SpawnWith(args[0], std::vector<std::string>(args.begin() + 1, args.end()), options);
    // The parent closes the child's ends right after the start, so a pipe reports its end once the
    // child and its own children close theirs.
    for (int& fd : ends)
        if (fd >= 0) ::close(std::exchange(fd, -1));
    if (!started.ok()) {
        closeAll();
        r.startError = started.error;
        Log("can't start " + args[0] + ": " + std::strerror(started.error));
        return r;
    }
    r.started = true;
    const pid_t pid = started.pid;
    // Output beyond 16 MiB stops being read. Only the last 64 KiB of errors are kept.
    constexpr std::size_t kMaxOutput = 16u << 20;   // a listing of this size is no package's
    constexpr std::size_t kKeptErrors = 64u << 10;  // the last lines tell why
    // Reads what is there (a bounded amount); false when the pipe ended.
    auto drain = [&](int i) {
        char buf[4096];
        for (std::size_t taken = 0; taken < kMaxOutput;) {
            const ssize_t k = ::read(fds[i], buf, sizeof buf);
            if (k < 0 && errno == EINTR) continue;
            if (k < 0 && errno == EAGAIN) return true;
            if (k <= 0) return false;
            taken += static_cast<std::size_t>(k);
            if (i == 0) {
                r.out.append(buf, static_cast<std::size_t>(k));
                if (r.out.size() > kMaxOutput) return false;
            } else {
                r.err.append(buf, static_cast<std::size_t>(k));
                if (r.err.size() > kKeptErrors) r.err.erase(0, r.err.size() - kKeptErrors);
            }
        }
        return true;
    };
    // The time limit is helperWaitMs_ from the start of the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(helperWaitMs_);
    int status = 0;
    bool ended = false;
    while (!ended) {
        pollfd p[2];
        nfds_t n = 0;
        int which[2];
        for (int i = 0; i < 2; ++i)
            if (fds[i] >= 0) {
                p[n] = {fds[i], POLLIN, 0};
                which[n++] = i;
            }
        // Polls the open pipes for 20 ms. With no pipe left open, a 10 ms sleep keeps the waitpid
        // loop from spinning.
        if (n > 0 && ::poll(p, n, 20) > 0) {
            for (nfds_t j = 0; j < n; ++j) {
                if (p[j].revents == 0 || drain(which[j])) continue;
                ::close(std::exchange(fds[which[j]], -1));
            }
        } else if (n == 0) {
            ::usleep(10 * 1000);
        }
        // Each round checks the exit without blocking. An exit status is taken as it is, and an
        // end by a signal counts as 128.
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            ended = true;
            r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        } else if (w < 0 && errno != EINTR) {
            break;
        } else if (std::chrono::steady_clock::now() >= deadline) {
            Log(args[0] + " did not end in time");
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            r.status = -1;
            break;
        }
    }
    // What it wrote before its end is in the pipes.
    for (int i = 0; i < 2; ++i)
        if (ended && fds[i] >= 0) drain(i);
    closeAll();
    return r;
}

bool CQuvUpdateManager::ListArchive(const std::string& archive, const std::string& package,
                                    std::vector<std::string>* names)
{
    // Each nonempty line of the listing is taken as one member name.
    auto r = RunHelper({programFolder_ + "rar", "vb", archive}, HelperOutput::OutputAndErrors);
    if (!r.started || r.status != 0) {
        Log("listing " + archive + " failed (" + std::to_string(r.status) + ")");
        // Only exit status 2 with a refused-member message gives the refused reason. Otherwise the
        // reason names the package, with the start error, the time limit or the last error line.
        const std::string refused = r.status == 2 ? RefusedMember(r.err, archive) : "";
        if (!refused.empty())
            SetFailure("update.reason.refused", refused);
        else
            SetFailure("update.reason.unreadable",
                       WithDetail(package, !r.started     ? std::string(std::strerror(r.startError))
                                           : r.status < 0 ? "rar did not end in time"
                                                          : LastLine(r.err)));
        return false;
    }
    names->clear();
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        // The shim has checked the names; check again before using them as paths.
        if (!line.empty() && quv::IsSafeRelativePath(line)) {
            names->push_back(line);
        } else if (!line.empty()) {
            SetFailure("update.reason.refused", LastLine(line));
            return false;
        }
    }
    return true;
}

int CQuvUpdateManager::ExtractArchive(const std::string& archive, const std::string& target, std::string* errors)
{
    // Returns -1 when the archive is no regular file, ENOENT when rar could not start, ETIMEDOUT
    // on the time limit, EIO on any other nonzero status, and 0 on success.
    if (!IsRegularFile(archive)) return -1;
    auto r = RunHelper({programFolder_ + "rar", "x", "-o+", archive, target}, HelperOutput::Errors);
    if (errors) *errors = r.err;
    if (!r.started) return ENOENT;
    return r.status == 0 ? 0 : (r.status < 0 ? ETIMEDOUT : EIO);
}

int CQuvUpdateManager::ReinstallDrivers()
{
    const std::string drivers = programFolder_ + "drivers/";
    const std::string un = drivers + "UninstallDriver.sh", in = drivers + "InstallDriver.sh";
    // Both scripts must exist before either one runs.
    for (const auto& s : {un, in}) {
        if (!IsRegularFile(s)) {
            SetFailure("update.reason.noscript", "drivers/" + BaseName(s));
            return -1;
        }
    }
    for (const auto& s : {un, in}) {
        // Uninstall first, then install, each run by /bin/sh in the drivers folder. The first
        // failure stops with its reason.
        auto r = RunHelper({"/bin/sh", s}, HelperOutput::None, drivers);
        Log("ran " + BaseName(s) + " (" + std::to_string(r.status) + ")");
        if (r.started && r.status == 0) continue;
        SetFailure("update.reason.drivers",
                   WithDetail("drivers/" + BaseName(s), !r.started     ? std::string(std::strerror(r.startError))
                                                        : r.status < 0 ? "it did not end in time"
                                                                       : "exit status " + std::to_string(r.status)));
        if (!r.started) return ENOENT;
        return r.status < 0 ? ETIMEDOUT : EIO;
    }
    return 0;
}

int CQuvUpdateManager::FixShortcuts(const std::string& linkFolder)
{
    // Turns linkFolder into a relative subfolder of "applications". Example: "\\Kovra\\" becomes
    // "/Kovra", and "" adds nothing. An unsafe path changes nothing and returns 0.
    std::string link = linkFolder;
    for (char& c : link)
        if (c == '\\') c = '/';
    while (!link.empty() && link.front() == '/') link.erase(link.begin());
    while (!link.empty() && link.back() == '/') link.pop_back();
    if (!link.empty() && !quv::IsSafeRelativePath(link)) return 0;
    if (!link.empty()) link = "/" + link;

    const char* home = std::getenv("HOME");
    const std::string homeDir = home ? home : "";
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    // The XDG defaults: ~/.local/share for user data, and /usr/local/share:/usr/share for system
    // data.
    const std::string userData = (dataHome && *dataHome) ? dataHome : homeDir + "/.local/share";
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::string dirs = (dataDirs && *dataDirs) ? dataDirs : "/usr/local/share:/usr/share";

    std::vector<std::string> common;
    std::size_t start = 0;
    // Splits on ':' and skips empty parts. Example: "/a::/b" yields paths under "/a" and "/b".
    // start = e + 1 moves past the end after the last part.
    while (start <= dirs.size()) {
        auto e = dirs.find(':', start);
        if (e == std::string::npos) e = dirs.size();
        if (e > start) common.push_back(dirs.substr(start, e - start) + "/applications" + link + "/Kovra.desktop");
        start = e + 1;
    }
    std::vector<std::string> targets;
    std::string menu;
    // Only the first system copy that exists is changed. The user's copy is used only when there
    // is none.
    for (const auto& c : common)
        if (IsRegularFile(c)) {
            menu = c;
            break;
        }
    if (menu.empty() && IsRegularFile(userData + "/applications" + link + "/Kovra.desktop"))
        menu = userData + "/applications" + link + "/Kovra.desktop";
    if (!menu.empty()) targets.push_back(menu);
    // The desktop shortcut in HOME is changed as well when it exists.
    if (!homeDir.empty() && IsRegularFile(homeDir + "/Desktop/Kovra.desktop"))
        targets.push_back(homeDir + "/Desktop/Kovra.desktop");

    int changed = 0;
    for (const auto& file : targets) {
        // A shortcut is a small regular file: a FIFO or device at its name is
        // refused without waiting.
        const std::optional<std::string> whole = kovra::sys::ReadSmallFile(file, kMaxShortcutBytes);
        if (!whole) continue;
        std::istringstream in(*whole);
        std::ostringstream text;
        bool touched = false;
        for (std::string line; std::getline(in, line);) {
            // The program is the quoted text or the first word after the key. When its base name
            // is the old name, only that base is replaced. Example: "Exec=/opt/k/Frame %U" becomes
            // "Exec=/opt/k/Kovra %U".
            for (const char* key : {"Exec=", "TryExec="}) {
                if (line.rfind(key, 0) != 0) continue;
                const std::size_t v = std::strlen(key);
                const bool quoted = line.size() > v && line[v] == '"';
                const std::size_t from = v + (quoted ? 1 : 0);
                std::size_t end = quoted ? line.find('"', from) : line.find(' ', from);
                if (end == std::string::npos) end = line.size();
                const std::string program = line.substr(from, end - from);
                const auto slash = program.find_last_of('/');
                const std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
                if (base == kOldMainProgram) {
                    const std::string renamed = program.substr(0, program.size() - base.size()) + kMainProgram;
                    line = line.substr(0, from) + renamed + line.substr(end);
                    touched = true;
                }
            }
            // Every line is written back with '\n', so a file without a final newline gains one.
            text << line << '\n';
        }
        // Files without an old program name are not rewritten.
        if (!touched) continue;
        const std::string tmp = file + ".new";
        // The shortcut's own mode from the start (a desktop file is run by the
        // desktop: never writable by others, whatever the umask).
        struct stat old {};
        // The old mode without the others-write bit, or 0644 when stat fails.
        const mode_t mode = ::stat(file.c_str(), &old) == 0 ? (old.st_mode & 0777 & ~S_IWOTH) : 0644;
        if (!kovra::sys::WriteFileWithMode(tmp, text.str(), mode)) continue;
        std::error_code ec;
        // The rename replaces the shortcut in one step. When it fails, the original stays and the
        // temporary file goes.
        if (std::rename(tmp.c_str(), file.c_str()) == 0)
            ++changed;
        else
            fs::remove(tmp, ec);
    }
    return changed;
}

// ---- install ---------------------------------------------------------------------------------------------
int CQuvUpdateManager::Install(const QuvInstallUi& ui)
{
    // Starts with an empty log and failure and no fresh updater. Returns 1 unless a step stopped
    // the install.
    log_.clear();
    failure_ = {};
    freshUpdater_.clear();
    // Without an executable rar, the user is told through ui.error and nothing is installed.
    if (::access((programFolder_ + "rar").c_str(), X_OK) != 0) {
        if (ui.error) ui.error(1222);
        return 0;
    }
    char stamp[32];
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    // The backup folder is named by the local time, fourteen digits from the year to the second.
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &tm);
    backupFolder_ = UpdateFolder() + "bak/" + stamp + "/";
    if (!quv::FolderTree(programFolder_).MakeFolders(BackupRel())) {
        // Without a backup folder, the install goes on only when the user answers Yes.
        if (!ui.ask || !ui.ask(1219)) {
            SetFailure("update.reason.nobackup", BackupRel());
            return 0;
        }
    }
    // The PC package goes first, then the updater. Either one can stop the install. A package that
    // is merely skipped leaves stop unset, so Install still returns 1.
    bool stop = false;
    InstallPcPackage(ui, &stop);
    if (stop) return 0;
    InstallUpdaterPackage(&stop);
    if (stop) return 0;
    return 1;
}

bool CQuvUpdateManager::InstallPcPackage(const QuvInstallUi& ui, bool* stop)
{
    const auto& list = server_.lists[quv::kPcList];
    // Only when the PC version is newer, and then only the first entry of the PC list.
    if (results_.pc <= 0 || list.empty()) return false;
    const std::string package = quv::ToSlashes(list[0].path);
    const std::string archive = UpdateFolder() + package;
    // A missing file or a non-archive is skipped without stopping the install.
    if (!IsRegularFile(archive) || !IsPackageArchive(archive)) {
        Log("PC package skipped: " + archive);
        return false;
    }
    std::vector<std::string> names;
    if (!ListArchive(archive, package, &names)) {
        *stop = true;
        return false;
    }
    // Everything below works relative to the program folder without
    // following a link: a member whose installed path leads through a link
    // stops the install before anything moves.
    const quv::FolderTree tree(programFolder_);
    for (const auto& n : names) {
        if (tree.KindOf(n) == quv::FolderTree::Kind::LinkOnWay) {
            Log("not installed: " + n + " lies behind a symbolic link in the program folder");
            SetFailure("update.reason.link", n);
            *stop = true;
            return false;
        }
    }
    // The monitor is the first member named like it, in any case, that is no link in the program
    // folder. hasMain records whether the package brings the main program.
    std::string monitor;
    bool hasMain = false;
    for (const auto& n : names) {
        const std::string base = BaseName(n);
        if (monitor.empty() && attext::equalsNoCase(base, kMonitor) && tree.KindOf(n) != quv::FolderTree::Kind::Link)
            monitor = programFolder_ + n;
        if (attext::equalsNoCase(base, kMainProgram)) hasMain = true;
    }
    // The monitor is stopped before anything is moved.
    bool monitorStopped = false;
    // The monitor is stopped only when it can be run. monitorStopped records the start so that a
    // rollback starts it again.
    if (!monitor.empty() && ::access(monitor.c_str(), X_OK) == 0) {
        auto r = RunHelper({monitor, "-s"}, HelperOutput::None);
        monitorStopped = r.started;
        Log("monitor stopped (" + std::to_string(r.status) + ")");
    }
    // Back up what the package replaces: files, and links themselves (never
    // what they point at).
    std::vector<std::string> moved, added;
    // Files, links and other entries move into the backup. Missing ones are recorded as added for
    // a rollback, and folders stay.
    for (const auto& n : names) {
        switch (tree.KindOf(n)) {
        case quv::FolderTree::Kind::File:
        case quv::FolderTree::Kind::Link:
        case quv::FolderTree::Kind::Other:
            if (MoveInTree(tree, n, BackupRel() + n))
                moved.push_back(n);
            else
                Log("not backed up: " + n);
            break;
        case quv::FolderTree::Kind::Missing: added.push_back(n); break;
        case quv::FolderTree::Kind::Folder:
        case quv::FolderTree::Kind::LinkOnWay: break;
        }
    }
    std::error_code ec2;
    // The old program is present and the package brings the new one, so the shortcuts are
    // re-targeted and the old file is removed before extraction.
    if (IsRegularFile(programFolder_ + kOldMainProgram) && hasMain) {
        const int n = FixShortcuts(server_.linkPath);
        Log("shortcuts re-targeted: " + std::to_string(n));
        fs::remove(programFolder_ + kOldMainProgram, ec2);
    }
    std::string errors;
    int x = ExtractArchive(archive, programFolder_, &errors);
    if (x == 0) {
        // Only files and folders may have come out of the package.
        for (const auto& n : names) {
            const auto kind = tree.KindOf(n);
            if (kind != quv::FolderTree::Kind::File && kind != quv::FolderTree::Kind::Folder) {
                Log("extracted member is not a file or folder: " + n);
                SetFailure("update.reason.refused", n);
                x = EINVAL;
                break;
            }
        }
    } else if (SaysDiskFull(errors)) {
        SetFailure("update.reason.diskfull", WithDetail(programFolder_, LastLine(errors)));
    } else {
        SetFailure("update.reason.extract", WithDetail(package, x == ETIMEDOUT ? "rar did not end in time"
                                                                : x == ENOENT  ? "rar could not be started"
                                                                               : LastLine(errors)));
    }
    if (x != 0) {
        // Put the old version back: what the extraction added goes (the
        // deepest first; links themselves), the moved files return.
        Log("extraction failed (" + std::to_string(x) + "): restoring the backup");
        // The added members go in reverse order of the listing, and then every moved file returns
        // from the backup.
        for (auto it = added.rbegin(); it != added.rend(); ++it) tree.Remove(*it);
        for (const auto& n : moved)
            if (!MoveInTree(tree, BackupRel() + n, n)) Log("not restored: " + n);
        if (monitorStopped) kovra::sys::SpawnDetached(monitor, {});
        *stop = true;
        return false;
    }
    Log("PC package installed");
    // After success the monitor is started whenever the package had one, stopped before or not.
    if (!monitor.empty()) {
        const auto s = kovra::sys::SpawnDetached(monitor, {});
        Log(std::string("monitor started") + (s.ok() ? "" : " (failed)"));
    }
    // The driver scripts run only when the version file asks for them. Their failure stops the
    // install although the files are already in place.
    if (server_.isSetupDrivers) {
        const int d = ReinstallDrivers();
        if (d != 0) {
            Log("driver scripts failed (" + std::to_string(d) + ")");
            *stop = true;
            return false;
        }
    }
    // The archive is removed only after every step has succeeded.
    fs::remove(archive, ec2);
    return true;
}

bool CQuvUpdateManager::InstallUpdaterPackage(bool* stop)
{
    // Only when the updater version is newer. The listing's first member is taken as the updater
    // program's path.
    const auto& list = server_.lists[quv::kUpdaterList];
    if (results_.up <= 0 || list.empty()) return false;
    const std::string package = quv::ToSlashes(list[0].path);
    const std::string archive = UpdateFolder() + package;
    if (!IsRegularFile(archive) || !IsPackageArchive(archive)) {
        Log("updater package skipped: " + archive);
        return false;
    }
    std::vector<std::string> names;
    if (!ListArchive(archive, package, &names)) {
        *stop = true;
        return false;
    }
    // An empty listing installs nothing.
    if (names.empty()) return false;
    const std::string line = names.front();
    std::error_code ec;
    const quv::FolderTree tree(programFolder_);
    // The current program is copied into the backup, with one retry after a second, before the
    // package is extracted.
    if (!tree.CopyFile(line, BackupRel() + line)) {
        SleepMs(1000);
        if (!tree.CopyFile(line, BackupRel() + line)) Log("not backed up: " + line);
    }
    // The package goes into the update folder rather than over the running program.
    const int x = ExtractArchive(archive, UpdateFolder());
    const std::string fresh = UpdateFolder() + line;
    // Unless extraction succeeded and left a regular file at "update/" plus that member, the fresh
    // copy is removed and nothing more happens.
    if (x != 0 || tree.KindOf("update/" + line) != quv::FolderTree::Kind::File) {
        Log("updater package not extracted (" + std::to_string(x) + ")");
        if (IsRegularFile(fresh)) fs::remove(fresh, ec);
        return false;
    }
    // Kept so that RemoveLeftovers leaves the fresh updater in place.
    freshUpdater_ = "update/" + line;
    const std::string script = UpdateFolder() + "delup.sh";
    // /bin/sh runs it as this user: nobody else may change it first.
    if (!kovra::sys::WriteFileWithMode(script, quv::DelupScript(programFolder_ + line, fresh, script, ::getpid()),
                                       0600))
        Log("replacement script not written: " + std::string(std::strerror(errno)));
    // Started detached, with the paths of the current and fresh programs, its own path and this
    // process id written into it.
    const auto s = kovra::sys::SpawnDetached("/bin/sh", {script});
    Log(std::string("replacement script started") + (s.ok() ? "" : " (failed)"));
    fs::remove(archive, ec);
    return true;
}

// ---- end of an attempt ---------------------------------------------------------------------------------
void CQuvUpdateManager::RemoveLeftovers()
{
    // Stops any download first, so no worker writes while files are removed.
    CancelDownloads();
    const quv::FolderTree tree(programFolder_);
    // Without a usable tree nothing is removed.
    if (!tree.ok()) return;
    // The version file goes only when it is a regular file.
    if (tree.KindOf("update/zunewupdate.ini") == quv::FolderTree::Kind::File) tree.Remove("update/zunewupdate.ini");
    RemoveRefusedPartial(tree, "update/zunewupdate.ini.ucd");
    // Complete packages go, except those of the device list and the fresh updater. Partial ones go
    // only when no download would continue them.
    for (int list = 0; list < quv::kListCount; ++list) {
        for (const auto& entry : server_.lists[list]) {
            const std::string rel = "update/" + quv::ToSlashes(entry.path);
            // A complete package is of no use to a later attempt, which
            // fetches it anew (a partial one it continues). The device
            // packages are meant for other programs.
            if (list != quv::kDeviceList && rel != freshUpdater_ && tree.KindOf(rel) == quv::FolderTree::Kind::File &&
                tree.Remove(rel))
                Log("removed " + rel);
            RemoveRefusedPartial(tree, CQuvDownload::TemporaryPath(rel));
            // The folders made for the entry, once empty (never a link).
            for (auto slash = rel.find_last_of('/'); slash > 6 && slash != std::string::npos;
                 slash = rel.find_last_of('/', slash - 1)) {
                if (!tree.RemoveEmptyFolder(rel.substr(0, slash))) break;
            }
        }
    }
    // Backup folders without a file in them, the deepest first.
    if (tree.KindOf("update/bak") != quv::FolderTree::Kind::Folder) return;
    std::vector<std::string> folders;
    std::error_code ec;
    // Collects the real folders under update/bak, as paths relative to the program folder,
    // skipping links.
    for (fs::recursive_directory_iterator it(programFolder_ + "update/bak", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->is_directory(ec) && !it->is_symlink(ec))
            folders.push_back(it->path().string().substr(programFolder_.size()));
    }
    // Reverse order puts "update/bak/x/y" before "update/bak/x", so inner folders come first and
    // "update/bak" comes last.
    std::sort(folders.rbegin(), folders.rend());
    folders.push_back("update/bak");
    for (const auto& f : folders) tree.Remove(f);
}

void CQuvUpdateManager::RemoveRefusedPartial(const quv::FolderTree& tree, const std::string& rel)
{
    // What a download would not continue: its name goes (a link itself,
    // never what it leads to; a folder only when empty).
    struct stat st {};
    // Nothing is done when nothing is there, or when a download could continue the file.
    if (!tree.Stat(rel, &st) || CQuvDownload::IsResumable(st)) return;
    if (S_ISDIR(st.st_mode) ? tree.RemoveEmptyFolder(rel) : tree.Remove(rel)) Log("removed the refused " + rel);
}

// Removes the hand-over file and returns whether Remove succeeded.
bool CQuvUpdateManager::RemoveHandOver() const { return quv::FolderTree(programFolder_).Remove("update/zuupdate.ini"); }
