/*
 * Keeps one INI settings file behind a mutex and serves typed getters and setters over it. Every
 * public call locks, then calls Impl::refresh. That compares the file's stat identity with the one
 * last loaded and reparses only when it differs. Reads go through tessaly::IniFile lookups with a
 * default. Writes first check that the last load succeeded, change the in-memory copy, then save
 * it to disk. A file that cannot be read or parsed marks the config invalid and blocks every
 * write, while reads keep the contents last loaded. Operation profiles are stored as numbered
 * sections counted by a Count key.
 */
#include "Config.h"

#include "AtText.h"

#include <cerrno>
#include <cstring>

#include "IniFile.h"
#include "Trace.h"

#include <sys/stat.h>

#include <strings.h>
#include <cstdint>
#include <cstdio>

namespace {

// Section names used by the accessors below. kProfiles names the section that holds Count and is
// also the prefix of each numbered profile section, for example "OperationConfig1". kMaxProfiles
// caps how many profiles are read or written.
constexpr const char* kApp = "Application";
constexpr const char* kFrame = "Frame";
constexpr const char* kDevice = "Device";
constexpr const char* kUpdate = "Update";
constexpr const char* kDialup = "Dialup";
constexpr const char* kSms = "SMSConfig";
constexpr const char* kProfiles = "OperationConfig";
constexpr int kMaxProfiles = 1000;

// Stat snapshot used to detect changes on disk. When stat fails, every field keeps its zero
// default, so two checks of a missing file compare equal and no reload happens while it stays
// missing.
struct FileId {
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    long long mtimeNs = 0;
    bool operator==(const FileId&) const = default;
};

FileId fileId(const std::string& path)
{
    FileId id;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        id.size = st.st_size;
        // Folds the modification time into nanoseconds. For example, tv_sec 2 and tv_nsec 5 give
        // 2000000005, so a rewrite within the same second still changes the value on filesystems
        // that keep nanoseconds.
        id.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    }
    return id;
}

std::string profileSection(int index) { return std::string(kProfiles) + std::to_string(index); }

// True only for the prefix (any case) followed by one or more digits and nothing else.
// "OperationConfig" alone (the Count section) gives false, "operationconfig12" gives true and
// "OperationConfig1a" gives false.
bool isProfileSection(std::string_view name)
{
    std::string_view prefix = kProfiles;
    if (name.size() <= prefix.size() || !attext::startsWithNoCase(name, prefix)) return false;
    for (char c : name.substr(prefix.size()))
        if (!attext::isDigit(c)) return false;
    return true;
}

}  // namespace

// loaded stays false until the first refresh. valid and error describe the latest load attempt,
// and id is the stat identity that ini was last synchronized with.
struct CConfig::Impl {
    std::mutex mutex;
    tessaly::IniFile ini;
    bool loaded = false;
    bool valid = true;
    std::string error;
    FileId id;

    // Reloads the file when it changed on disk. Called with the lock held.
    void refresh(const std::string& path)
    {
        FileId now = fileId(path);
        // The first call always loads, because loaded is false. After that, an unchanged identity
        // skips the reparse.
        if (loaded && now == id) return;
        int badLine = 0;
        tessaly::IniFile fresh;
        // A missing file counts as success: IniFile::load clears its lines, so the config is empty
        // and valid, and the first write creates the file.
        switch (fresh.load(path, &badLine)) {
        case tessaly::IniFile::LoadResult::Ok:
        case tessaly::IniFile::LoadResult::Missing:
            ini = std::move(fresh);
            valid = true;
            error.clear();
            break;
        // On failure, ini is not replaced, so reads keep the contents last loaded, or nothing on
        // the first load. The message text depends on the errno left by the failed read.
        case tessaly::IniFile::LoadResult::Unreadable:
            valid = false;
            error = "cannot read " + path + ": " +
                    (errno == EINVAL  ? std::string("not a regular file")
                     : errno == EFBIG ? "larger than " + std::to_string(tessaly::IniFile::kMaxFileSize) + " bytes"
                                      : std::string(std::strerror(errno)));
            Trace("Config: %s; settings are not saved\n", error.c_str());
            break;
        case tessaly::IniFile::LoadResult::Malformed:
            valid = false;
            error = path + ": line " + std::to_string(badLine) + " cannot be parsed";
            Trace("Config: %s; settings are not saved\n", error.c_str());
            break;
        }
        // loaded and id are set even after a failure, so a broken file is not reparsed on every
        // call, only after it changes on disk.
        loaded = true;
        id = now;
    }

    // Writes the file; on failure the next read reloads what is on disk.
    bool save(const std::string& path)
    {
        if (ini.save(path)) {
            // The identity of the file just written is recorded, so the next refresh does not
            // reparse our own output.
            id = fileId(path);
            return true;
        }
        Trace("Config: cannot write %s\n", path.c_str());
        // Clearing loaded forces the next refresh to reload from disk. That throws away the
        // in-memory change that never reached the file.
        loaded = false;
        return false;
    }
};

// Loads the file once under the lock. A load failure is not reported here; it shows through
// IsValid and GetLoadError.
CConfig::CConfig(EConfigType, const std::string& path) : path_(path), impl_(std::make_unique<Impl>())
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->refresh(path_);
}

CConfig::~CConfig() = default;

// Refreshes first, so the answer reflects the file as it is on disk now, not as it was at
// construction.
bool CConfig::IsValid() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->refresh(path_);
    return impl_->valid;
}

std::string CConfig::GetLoadError() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->refresh(path_);
    return impl_->error;
}

std::string CConfig::GetString(const std::string& section, const std::string& key, const std::string& def)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->refresh(path_);
    return impl_->ini.get(section, key, def);
}

// Returns 1 on success and 0 otherwise. An invalid config refuses every write, so a file that
// could not be read or parsed is never overwritten.
int CConfig::SetString(const std::string& section, const std::string& key, const std::string& value)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->refresh(path_);
    if (!impl_->valid) return 0;
    // The same value already in the file: nothing to write (the skin is set
    // this way at every start).
    if (const auto now = impl_->ini.get(section, key); now && *now == value) return 1;
    // set fails for names containing '=', brackets, line breaks or NUL, or with surrounding
    // whitespace, and for values with line breaks or NUL.
    if (!impl_->ini.set(section, key, value)) return 0;
    return impl_->save(path_) ? 1 : 0;
}

// getInt already returns def for an absent, empty or non-numeric value. A value outside the 32-bit
// range also gives def; for example, "3000000000" returns def.
int CConfig::GetInt(const std::string& section, const std::string& key, int def)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->refresh(path_);
    long long v = impl_->ini.getInt(section, key, def);
    if (v < INT32_MIN || v > INT32_MAX) return def;
    return static_cast<int>(v);
}

int CConfig::SetInt(const std::string& section, const std::string& key, int value)
{
    // The integer is stored as decimal text, so the same-value shortcut in SetString also applies
    // to integers.
    return SetString(section, key, std::to_string(value));
}

// Each macro use defines a getter that returns Default when the key is absent, and a setter that
// returns SetString's 1 or 0.
#define KOVRA_CONFIG_STRING(Name, Section, Key, Default)                          \
    std::string CConfig::Get##Name() { return GetString(Section, Key, Default); } \
    int CConfig::Set##Name(const std::string& v) { return SetString(Section, Key, v); }

#define KOVRA_CONFIG_INT(Name, Section, Key, Default)                  \
    int CConfig::Get##Name() { return GetInt(Section, Key, Default); } \
    int CConfig::Set##Name(int v) { return SetInt(Section, Key, v); }

KOVRA_CONFIG_STRING(AppTitle, kApp, "AppTitle", "Kovra")
KOVRA_CONFIG_STRING(AppMutexName, kApp, "AppMutexName", "Global\\TOLVEX.Qel8810.KOVRA")
KOVRA_CONFIG_STRING(SoftwareEdition, kApp, "SoftwareEdition", "1.00.00")
KOVRA_CONFIG_STRING(UeEdition, kApp, "UeEdition", "1.00.00")
KOVRA_CONFIG_STRING(InterfaceEdition, kApp, "InterfaceEdition", "1.00.00")
KOVRA_CONFIG_STRING(AboutBoxLogoFile, kApp, "AboutBoxLogoFile", "res/about.bmp")
KOVRA_CONFIG_STRING(SysInfoLogoFile, kApp, "SysInfoLogoFile", "res/sysinfo.bmp")
KOVRA_CONFIG_INT(SkinStyleID, kApp, "SkinStyleID", 0)

int CConfig::GetStartupPin() { return GetInt(kApp, "StartupPin", 0); }
// The flag is stored as 1 or 0. The getter returns the raw integer, so any nonzero value read from
// the file means set.
int CConfig::SetStartupPin(bool v) { return SetInt(kApp, "StartupPin", v ? 1 : 0); }

KOVRA_CONFIG_INT(FrameClientRectLeft, kFrame, "Left", 0)
KOVRA_CONFIG_INT(FrameClientRectTop, kFrame, "Top", 0)
KOVRA_CONFIG_INT(FrameClientRectRight, kFrame, "Right", 0)
KOVRA_CONFIG_INT(FrameClientRectBottom, kFrame, "Bottom", 0)

KOVRA_CONFIG_STRING(PhysicDeviceName, kDevice, "PhysicDeviceName", "TolvexMobile Wireless Device")
KOVRA_CONFIG_STRING(CommDeviceName, kDevice, "CommDeviceName", "Tolvex Mobile Qel8820 VCOM")
KOVRA_CONFIG_STRING(HardwareID, kDevice, "HardwareID", "")
KOVRA_CONFIG_INT(DSTMCount, kDevice, "DSTMCount", 3)
KOVRA_CONFIG_INT(LaunchIsSupportHSDPA, kDevice, "LaunchIsSupportHSDPA", 1)
KOVRA_CONFIG_INT(ModeType, kDevice, "ModeType", 2)
KOVRA_CONFIG_INT(AllowRemoteSimPorts, kDevice, "AllowRemoteSimPorts", 0)
KOVRA_CONFIG_INT(LateAnswerWaitMs, kDevice, "LateAnswerWaitMs", 5000)

KOVRA_CONFIG_STRING(UpdateURL, kUpdate, "UpdateURL", "")
KOVRA_CONFIG_INT(IsCheckUpdate, kUpdate, "IsCheckUpdate", 1)

KOVRA_CONFIG_STRING(DialConnectionName, kDialup, "DialConnectionName", "Qel8820 TD-SCDMA")
KOVRA_CONFIG_INT(NeedRedial, kDialup, "NeedRedial", 0)
KOVRA_CONFIG_INT(RedialDelay, kDialup, "RedialDelay", 5)
KOVRA_CONFIG_INT(MaxRedialTimes, kDialup, "MaxRedialTimes", 2)
KOVRA_CONFIG_INT(EnableLongestTime, kDialup, "EnableLongestTime", 0)
KOVRA_CONFIG_INT(LongestTime, kDialup, "LongestTime", 16)
KOVRA_CONFIG_INT(EnableMonthWarning, kDialup, "EnableMonthWarning", 0)
KOVRA_CONFIG_INT(MonthWarningType, kDialup, "MonthWarningType", 0)
KOVRA_CONFIG_INT(MonthWarningNum, kDialup, "MonthWarningNum", 5120)
KOVRA_CONFIG_INT(MonthWarningTime, kDialup, "MonthWarningTime", 100)
KOVRA_CONFIG_INT(LastConnectMonth, kDialup, "LastConnectMonth", 0)
// Where pppd, its peers files, its pid files and the interface counters are.
KOVRA_CONFIG_STRING(PppdPath, kDialup, "PppdPath", "/usr/sbin/pppd")
KOVRA_CONFIG_STRING(PeersFolder, kDialup, "PeersFolder", "/etc/ppp/peers")
KOVRA_CONFIG_STRING(RunFolder, kDialup, "RunFolder", "/var/run")
KOVRA_CONFIG_STRING(SysfsRoot, kDialup, "SysfsRoot", "/sys")

KOVRA_CONFIG_INT(ServiceType, kSms, "ServiceType", 1)
KOVRA_CONFIG_INT(NeedReport, kSms, "NeedReport", 0)
KOVRA_CONFIG_INT(ReplyPath, kSms, "ReplyPath", 0)
KOVRA_CONFIG_INT(StorePos, kSms, "StorePos", 0)
KOVRA_CONFIG_INT(ValidPeriod, kSms, "ValidPeriod", 255)

std::vector<LumoConfig::TOperationConfig> CConfig::GetOperationConfig()
{
    // Count is clamped to [0, kMaxProfiles] and sections 1..Count are read in order. A missing
    // numbered section is skipped, so the result can be shorter than Count and its positions need
    // not match the section numbers.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->refresh(path_);
    const tessaly::IniFile& ini = impl_->ini;
    std::vector<LumoConfig::TOperationConfig> list;
    long long count = ini.getInt(kProfiles, "Count", 0);
    if (count < 0) count = 0;
    if (count > kMaxProfiles) count = kMaxProfiles;
    for (int i = 1; i <= count; ++i) {
        std::string s = profileSection(i);
        if (!ini.hasSection(s)) continue;
        LumoConfig::TOperationConfig c;
        // A key that is absent or not a number keeps the TOperationConfig member's own initial
        // value. Priority becomes true for any nonzero number.
        c.priority = ini.getInt(s, "Priority", 0) != 0;
        c.serviceType = static_cast<int>(ini.getInt(s, "ServiceType", c.serviceType));
        c.upRate = static_cast<int>(ini.getInt(s, "UpRate", c.upRate));
        c.downRate = static_cast<int>(ini.getInt(s, "DownRate", c.downRate));
        c.apn = ini.get(s, "APN", "");
        c.pdpType = ini.get(s, "PDPType", "");
        c.pdpAddress = ini.get(s, "PDPAddress", "");
        c.mode = static_cast<int>(ini.getInt(s, "Mode", c.mode));
        list.push_back(std::move(c));
    }
    return list;
}

int CConfig::SetOperationConfig(const std::vector<LumoConfig::TOperationConfig>& list)
{
    // An oversized list is rejected before locking, and nothing changes.
    if (list.size() > static_cast<std::size_t>(kMaxProfiles)) return 0;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->refresh(path_);
    if (!impl_->valid) return 0;
    tessaly::IniFile ini = impl_->ini;  // changed as a whole or not at all
    // Every numbered profile section is removed, including those beyond the new count, so no stale
    // profile survives a shorter list.
    for (const std::string& name : ini.sections())
        if (isProfileSection(name)) ini.removeSection(name);
    // Count goes into the kProfiles section, which is appended at the end if absent. Profiles are
    // renumbered from 1 in list order.
    bool ok = ini.setInt(kProfiles, "Count", static_cast<long long>(list.size()));
    int index = 1;
    for (const auto& c : list) {
        std::string s = profileSection(index++);
        ok = ok && ini.setInt(s, "Priority", c.priority ? 1 : 0) && ini.setInt(s, "ServiceType", c.serviceType) &&
             ini.setInt(s, "UpRate", c.upRate) && ini.setInt(s, "DownRate", c.downRate) && ini.set(s, "APN", c.apn) &&
             ini.set(s, "PDPType", c.pdpType) && ini.set(s, "PDPAddress", c.pdpAddress) &&
             ini.setInt(s, "Mode", c.mode);
    }
    // If any set failed, for example an APN containing a line break, impl_->ini is untouched and
    // nothing is written.
    if (!ok) return 0;
    // The whole edited copy replaces the in-memory file before saving. If the save fails,
    // Impl::save arranges a reload from disk.
    impl_->ini = std::move(ini);
    return impl_->save(path_) ? 1 : 0;
}
