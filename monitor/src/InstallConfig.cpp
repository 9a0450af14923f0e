/*
 * Reads a volume's install settings and turns dotted version texts into numbers that can be
 * compared. Load reads Install.ini under a 1 MiB bound, decodes it as UTF-16LE with a byte-order
 * mark or as UTF-8, and parses it as an ini file. It then requires the SETUP keys, the PreInstall
 * count and every numbered Precess section, and stops at the first failure with its reason in
 * *error. InstalledClientVersion reads the client's registry version and passes it through
 * VersionNumber.
 */
#include "InstallConfig.h"

#include "IniFile.h"
#include "MonitorConfig.h"
#include "Registry.h"
#include "SmallFile.h"

#include <iterator>

namespace monitor {

// Each dot-separated group, trimmed of blanks, becomes 1000 plus its value and is appended as four
// decimal digits. For example, "1.2" gives 1001, then 1001*10000+1002 = 10011002. An empty group
// counts as 0.
std::optional<std::uint64_t> VersionNumber(std::string_view dotted)
{
    std::uint64_t value = 0;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = dotted.find('.', start);
        std::string_view part =
            dotted.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        unsigned number = 0;
        // Capping a group at three digits keeps it in 1000..1999, so each group fills exactly four
        // digits of the result.
        if (part.size() > 3) return std::nullopt;
        for (char c : part) {
            if (c < '0' || c > '9') return std::nullopt;
            number = number * 10 + static_cast<unsigned>(c - '0');
        }
        std::uint64_t group = 1000 + number;
        // This fails before value*10000+group could pass UINT64_MAX, so a text with too many
        // groups yields nullopt instead of wrapping.
        if (value > (UINT64_MAX - group) / 10000) return std::nullopt;
        value = value * 10000 + group;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return value;
}

bool CInstallConfig::Load(const std::string& volume, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    std::string path = volume + "/Install.ini";
    // Paths of 260 or more UTF-16 units are refused before any file access.
    if (Utf16Length(path) >= 260) return fail("path too long: " + path);
    // On the card's volume: a FIFO or device there is refused without waiting.
    std::string bytes;
    const kovra::sys::FileRead read = kovra::sys::ReadSmallFile(path, 1 << 20, &bytes);
    if (read == kovra::sys::FileRead::TooLarge) return fail("file too large: " + path);
    if (read != kovra::sys::FileRead::Ok) return fail("cannot read " + path + ": " + kovra::sys::FileReadText(read));
    std::string text;
    std::string why;
    // Only UTF-16LE with a byte-order mark or UTF-8 is accepted; anything else fails with the
    // decoder's reason.
    if (!DecodeIniBytes(bytes, &text, &why)) return fail(path + ": " + why);
    tessaly::IniFile ini;
    if (ini.parse(text) != tessaly::IniFile::LoadResult::Ok) return fail(path + ": not an ini file");
    auto text_ = [&](const char* s, const char* k, std::string* out) {
        auto v = ini.get(s, k);
        if (!v) return fail(std::string("missing key [") + s + "] " + k);
        *out = *v;
        return true;
    };
    // Only the key's presence is checked here; the number itself comes from getInt with 0 as its
    // fallback.
    auto int_ = [&](const char* s, const char* k, int* out) {
        auto v = ini.get(s, k);
        if (!v) return fail(std::string("missing key [") + s + "] " + k);
        *out = static_cast<int>(ini.getInt(s, k, 0));
        return true;
    };
    if (!int_("SETUP", "ETrova", &ETrova) || !text_("SETUP", "ETrovaVersion", &ETrovaVersion) ||
        !text_("SETUP", "Setup", &Setup) || !int_("PreInstall", "PrecessCount", &PrecessCount))
        return false;
    if (PrecessCount < 0 || PrecessCount > 999) return fail("bad [PreInstall] PrecessCount");
    // Sections Precess1 through PrecessN must each carry Name, Path, Sleep and Hide, or Load fails
    // at the first missing key.
    for (int n = 1; n <= PrecessCount; ++n) {
        std::string s = "Precess" + std::to_string(n);
        std::string name, p;
        int sleep = 0, hide = 0;
        if (!text_(s.c_str(), "Name", &name) || !text_(s.c_str(), "Path", &p) || !int_(s.c_str(), "Sleep", &sleep) ||
            !int_(s.c_str(), "Hide", &hide))
            return false;
    }
    // This check comes after all key reads, so a missing key is reported before a zero ETrova.
    if (ETrova == 0) return fail("the volume carries no client ([SETUP] ETrova is 0)");
    return true;
}

std::optional<std::uint64_t> InstalledClientVersion(kovra::sys::Registry& registry)
{
    auto v = registry.GetString(kClientKey, "version");
    // A missing version value maps to 0, which ranks below any parsed version because every parsed
    // group adds at least 1000.
    if (!v) return 0;
    return VersionNumber(*v);
}

}  // namespace monitor
