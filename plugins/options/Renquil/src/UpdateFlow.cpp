#include "UpdateFlow.h"

#include "AtText.h"
#include "Config.h"
#include "IniFile.h"
#include "NamedMutex.h"
#include "ProgramFolder.h"

#include "Trace.h"

#include <filesystem>
#include <optional>

namespace renquil {

namespace fs = std::filesystem;

bool WriteHandOver(const std::string& programFolder, const HandOverValues& v)
{
    std::string folder = programFolder;
    if (!folder.empty() && folder.back() != '/') folder += '/';
    tessaly::makeFolders(folder + "update");
    const std::string path = folder + "update/zuupdate.ini";
    tessaly::IniFile ini;
    // A broken earlier file is replaced.
    if (ini.load(path) == tessaly::IniFile::LoadResult::Malformed) ini.clear();
    const char* s = "VersionInfo";
    bool ok = ini.set(s, "IfVer", v.ifVer) && ini.set(s, "UeVer", v.ueVer) && ini.set(s, "PcVer", v.pcVer) &&
              ini.set(s, "UpVer", v.upVer) && ini.set(s, "UpdateUrl", v.updateUrl) &&
              ini.set(s, "AppTitle", v.appTitle) && ini.set(s, "ProcessId", std::to_string(v.processId)) &&
              ini.setInt(s, "SkinId", v.skinId);
    return ok && ini.save(path);
}

UpdateFlow::UpdateFlow(CConfig* config, std::string programFolder, long long mainWindow, Hooks hooks)
    : config_(config), folder_(std::move(programFolder)), mainWindow_(mainWindow), hooks_(std::move(hooks))
{
    if (!folder_.empty() && folder_.back() != '/') folder_ += '/';
}

bool UpdateFlow::PrepareUpdateInfo()
{
    url_.clear();
    if (kovra::sys::NamedMutex::Exists("update_Mutex")) {
        if (hooks_.messageBox) hooks_.messageBox(3002, 3010, MB_OK | MB_ICONWARNING);
        return false;
    }
    if (!config_) return false;
    HandOverValues v;
    v.ifVer = config_->GetInterfaceEdition();
    v.ueVer = config_->GetUeEdition();
    v.pcVer = config_->GetSoftwareEdition();
    v.upVer = kLocalUpdaterVersion;
    v.appTitle = config_->GetAppTitle();
    v.processId = mainWindow_;
    v.skinId = config_->GetSkinStyleID();
    local_ = {v.pcVer, v.ueVer, v.ifVer, v.upVer};
    const std::string url = quv::NormalizeUpdateUrl(config_->GetUpdateURL());
    if (!quv::IsUpdateUrl(url) || url.find_first_of("\r\n") != std::string::npos) {
        if (hooks_.messageBox) hooks_.messageBox(3003, 3010, MB_OK | MB_ICONERROR);
        return false;
    }
    v.updateUrl = url;
    url_ = url;
    return WriteHandOver(folder_, v);
}

void UpdateFlow::OnMenuUpdate()
{
    if (!PrepareUpdateInfo()) return;
    if (!hooks_.launch || !hooks_.launch(UpdaterPath(), true)) RemoveHandOver();
}

void UpdateFlow::RemoveHandOver()
{
    // An updater that runs reads them (or has them read already).
    if (kovra::sys::NamedMutex::Exists("update_Mutex")) return;
    std::error_code ec;
    fs::remove(folder_ + "update/zuupdate.ini", ec);
    fs::remove(folder_ + "update/zunewupdate.ini", ec);
}

bool UpdateFlow::OnCheckTimer()
{
    if (!config_ || !config_->GetIsCheckUpdate()) return false;
    if (attext::trim(config_->GetUpdateURL()).empty()) {
        Trace("update check: no update address is set; nothing is checked\n");
        return false;
    }
    return PrepareUpdateInfo();
}

bool UpdateFlow::FetchVersionFile(const CQuvInternetSession& session)
{
    wanted_ = false;
    const std::string target = folder_ + "update/zunewupdate.ini";
    const std::string temp = CQuvDownload::TemporaryPath(target);
    std::error_code ec;
    fs::remove(temp, ec);
    CQuvInternetSession bounded = session;
    bounded.maxBytes = quv::kMaxVersionFileBytes;
    // The cancel event is the caller's: one set before this worker got going
    // (the window closing at once) still ends the fetch.
    bounded.resetCancelAtStart = false;
    CQuvDownload d;
    if (!d.Download(url_, bounded, target)) {
        Trace("update check: %s\n", d.stats().error.c_str());
        fs::remove(temp, ec);
        return false;
    }
    // Read and decided here, on the worker; the window thread only asks.
    std::string text, why = "not a readable file";
    std::optional<quv::ServerVersionInfo> info;
    quv::VersionCompare r;
    if (tessaly::IniFile::readFile(target, &text, quv::kMaxVersionFileBytes) == tessaly::IniFile::LoadResult::Ok)
        info = quv::ParseVersionFile(text, &why);
    if (info && quv::CompareVersions(*info, local_, &r) != 0) {
        why = "a newer version without FileSizes";
        info.reset();
    }
    if (!info) {
        // Nothing could use it later: it is not kept.
        Trace("update check: the server's version file is unusable: %s\n", why.c_str());
        fs::remove(target, ec);
        return true;
    }
    wanted_ = r.pc > 0 || r.up > 0;
    return true;
}

bool UpdateFlow::UpdateWanted(const std::string& text, const quv::Versions& local)
{
    auto info = quv::ParseVersionFile(text);
    if (!info) return false;
    quv::VersionCompare r;
    if (quv::CompareVersions(*info, local, &r) != 0) return false;
    return r.pc > 0 || r.up > 0;
}

bool UpdateFlow::OnCheckDone(long wParam)
{
    const bool wanted = wParam != -1 && wanted_;
    wanted_ = false;
    bool started = false;
    if (wanted) {
        const int answer = hooks_.messageBox ? hooks_.messageBox(3011, 3010, MB_YESNO | MB_ICONINFORMATION) : IDNO;
        started = answer == IDYES && hooks_.launch && hooks_.launch(UpdaterPath(), false);
    }
    // No updater comes for what the check wrote.
    if (!started) RemoveHandOver();
    return wanted;
}

}  // namespace renquil
