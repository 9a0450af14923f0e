// Settings files as the programs find them on disk, the input as each of
// them: the INI reader and writer; Config.ini through CConfig, with the dial
// profiles and the dial limits and redial settings as the wireless settings
// dialog, the options page, the limit check and the redial take them; the
// registry file; the updater's hand-over file with the version file and its
// package lists. A file that is read and written again keeps its values.
#include "AtText.h"
#include "Config.h"
#include "DialStatistics.h"
#include "DialText.h"
#include "HalvecRules.h"
#include "IniFile.h"
#include "QuvUpdateManager.h"
#include "Registry.h"
#include "WirelessSettings.h"

#include "FuzzFiles.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Entries = std::vector<std::tuple<std::string, std::string, std::string>>;

// Every entry as get() finds it, in the order of sections() and keys().
Entries entriesOf(const tessaly::IniFile& ini)
{
    Entries out;
    std::vector<std::string> sections = ini.sections();
    sections.insert(sections.begin(), std::string());
    for (const std::string& s : sections)
        for (const std::string& k : ini.keys(s)) out.emplace_back(s, k, ini.get(s, k).value_or("<missing>"));
    return out;
}

void iniFile(std::string_view text)
{
    tessaly::IniFile ini;
    if (ini.parse(text) != tessaly::IniFile::LoadResult::Ok) return;
    const Entries before = entriesOf(ini);
    // Written out and read back, the same entries.
    tessaly::IniFile again;
    if (again.parse(ini.text()) != tessaly::IniFile::LoadResult::Ok || entriesOf(again) != before) __builtin_trap();
    // A setting changed: that one changes, nothing else, also once read back.
    if (!ini.set("Dialup", "RedialDelay", "7")) __builtin_trap();
    if (ini.get("Dialup", "RedialDelay") != "7") __builtin_trap();
    if (again.parse(ini.text()) != tessaly::IniFile::LoadResult::Ok || again.get("Dialup", "RedialDelay") != "7")
        __builtin_trap();
    for (const auto& [s, k, v] : before) {
        const bool changed = attext::equalsNoCase(s, "Dialup") && attext::equalsNoCase(k, "RedialDelay");
        if (!changed && (ini.get(s, k) != again.get(s, k))) __builtin_trap();
    }
    ini.remove("Dialup", "RedialDelay");
    ini.removeSection("OperationConfig1");
}

void config(const fuzzfiles::Scratch& scratch, std::string_view text)
{
    const std::string path = scratch.write("Config.ini", text).string();
    CConfig c(CConfig::CONFIG_TYPE_INI, path);
    (void)c.GetLoadError();
    (void)c.GetSkinStyleID();
    (void)c.GetFrameClientRectRight();
    (void)c.GetLateAnswerWaitMs();
    (void)c.GetUpdateURL();
    (void)c.GetPeersFolder();
    (void)c.GetValidPeriod();
    const auto profiles = c.GetOperationConfig();

    // The dial limits: the dialog shows them and stores them again; the
    // connection checks them.
    dialup::WirelessSettings w;
    w.Load(c);
    (void)w.SpinHours(1);
    (void)w.SpinNumber(-1);
    w.ChangeType(w.typeIndex == 0 ? 1 : 0);
    (void)w.Save(c);
    dialup::LimitSettings s;
    s.enableLongestTime = c.GetEnableLongestTime();
    s.longestTime = c.GetLongestTime();
    s.enableMonthWarning = c.GetEnableMonthWarning();
    s.monthWarningType = c.GetMonthWarningType();
    s.monthWarningNum = c.GetMonthWarningNum();
    s.monthWarningTime = c.GetMonthWarningTime();
    s.lastConnectMonth = c.GetLastConnectMonth();
    for (std::int64_t seconds : {0LL, 1800LL, 40LL * 86400}) {
        const dialup::TConnStatistics session{seconds, 0, 0, std::uint64_t(seconds) * 1000,
                                              std::uint64_t(seconds) * 100};
        const dialup::LimitCheck r = dialup::CheckLimits(s, session, {}, {}, 200812);
        dialup::WarningState state;
        unsigned timer = 0;
        if (dialup::ShouldRaiseWarning(state, r.flags, &timer)) {
            state.timer = true;
            int flags = 0;
            (void)dialup::OnSnoozeTick(state, true, s, &flags, &timer);
        }
    }
    // The options page's readings of the same numbers.
    const float pageHours = c.GetLongestTime() / 2.0f;
    (void)halvec::IndexFromHours(pageHours);
    (void)LumoConfig::HalfHoursFromHours(pageHours);
    (void)halvec::MonthTimeChoice(c.GetMonthWarningTime());
    (void)halvec::MonthTrafficChoice(c.GetMonthWarningNum());
    for (const LumoConfig::TOperationConfig& p : profiles) {
        (void)halvec::IndexFromUpRate(p.upRate);
        (void)halvec::IndexFromDownRate(p.downRate);
        (void)halvec::ListIndexOfDownRate(p.mode, p.downRate);
    }
    // The redial after a failed dial.
    const dialup::RedialSettings redial{true, c.GetNeedRedial(), c.GetMaxRedialTimes(), c.GetRedialDelay()};
    for (unsigned count : {0u, 1u, 5u}) (void)dialup::DecideRedial(redial, false, count);

    // The profiles written back read as they were.
    if (c.IsValid() && c.SetOperationConfig(profiles) && c.GetOperationConfig() != profiles) __builtin_trap();
}

void registry(const fuzzfiles::Scratch& scratch, std::string_view text)
{
    using kovra::sys::Registry;
    const Registry::Contents contents = Registry::Parse(std::string(text));
    // What the registry writes it reads back.
    const auto same = [](const Registry::Contents& a, const Registry::Contents& b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (a[i].path != b[i].path || a[i].values.size() != b[i].values.size()) return false;
            for (std::size_t j = 0; j < a[i].values.size(); ++j)
                if (a[i].values[j].name != b[i].values[j].name || a[i].values[j].data != b[i].values[j].data)
                    return false;
        }
        return true;
    };
    if (!same(Registry::Parse(Registry::Serialize(contents)), contents)) __builtin_trap();

    // A change through the file keeps the other keys and values.
    const std::string path = scratch.write("registry.ini", text).string();
    Registry r(path);
    const std::string key = contents.empty() ? "HKEY_CURRENT_USER\\Software" : contents.front().path;
    (void)r.GetDword(key, "Port");
    (void)r.SubKeys(contents.empty() ? "HKEY_CURRENT_USER" : key);
    if (r.SetString(key, "KovraFuzz", "1")) {
        Registry::Contents expected = contents;
        auto k = std::find_if(expected.begin(), expected.end(),
                              [&](const Registry::Key& e) { return attext::equalsNoCase(e.path, key); });
        if (k == expected.end()) k = expected.insert(k, Registry::Key{key, {}});
        auto v = std::find_if(k->values.begin(), k->values.end(),
                              [](const Registry::Value& e) { return attext::equalsNoCase(e.name, "KovraFuzz"); });
        if (v == k->values.end())
            k->values.push_back({"KovraFuzz", "1"});
        else
            v->data = "1";
        std::string stored;
        tessaly::IniFile::readFile(path, &stored, std::size_t(1) << 24);
        if (!same(Registry::Parse(stored), expected)) __builtin_trap();
    }
}

// The updater's start: the hand-over file, then the version file and the
// package lists it names, each put in the program's update folder.
void updater(const fuzzfiles::Scratch& scratch, std::string_view text)
{
    const fs::path program = scratch.root() / "program";
    scratch.write("program/update/zuupdate.ini", text);
    scratch.write("program/update/zunewupdate.ini", text);
    CQuvUpdateManager manager(program.string());
    std::string why;
    const auto handOver = ReadHandOver(manager.HandOverPath(), &why);
    if (!handOver) return;
    manager.SetParams(*handOver);
    quv::VersionCompare compare;
    if (manager.CompareVersions(&compare) != 0) return;
    manager.ReadFileLists();
    (void)manager.RefusedWithoutDigest();
    const std::string folder = fs::weakly_canonical(manager.UpdateFolder()).string() + "/";
    const std::string server = quv::ToSlashes(manager.ServerFolder());
    for (int n = 0; n < 64 && manager.NextFile() == 1; ++n) {
        // Every package lands inside the update folder, fetched from the
        // server's folder (its address with "/" for "\\").
        const std::string local = fs::weakly_canonical(manager.LocalPath()).string();
        if (local.compare(0, folder.size(), folder) != 0) __builtin_trap();
        if (manager.RemoteAddress().compare(0, server.size(), server) != 0) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const fuzzfiles::Scratch scratch("settings");
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    iniFile(text);
    config(scratch, text);
    registry(scratch, text);
    updater(scratch, text);
    scratch.clear();
    return 0;
}
