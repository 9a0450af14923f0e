/*
 * Reads the monitor's settings file into a MonitorConfig and adds the client paths from the
 * registry. ReadMonitorConfig bounds the path, reads the bytes and decodes them;
 * ParseMonitorConfig then parses leniently and pulls every required key through Reader, which
 * stops at the first missing, overlong or out-of-range value and leaves the reason in *error. Port
 * descriptions, hardware IDs and VID/PID texts are lowercased here, so later matches need only
 * lowercase the other side. ReadClientPaths runs last because its application key is built from
 * KovraDir.
 */
#include "MonitorConfig.h"

#include "AtText.h"
#include "Convert.h"
#include "IniFile.h"
#include "Registry.h"

#include <cerrno>
#include <climits>
#include <cstring>

namespace monitor {

namespace {

// Reads the text as a profile file does: a line that is neither a section,
// an entry, a comment nor blank is passed over.
tessaly::IniFile ParseLenient(std::string text)
{
    tessaly::IniFile ini;
    // Each round removes one malformed line, and the round limit bounds the work on a file full of
    // bad lines.
    for (int round = 0; round < 10000; ++round) {
        int bad = 0;
        // Any result other than Malformed ends the loop, and the ini is returned as parse left it.
        if (ini.parse(text, &bad) != tessaly::IniFile::LoadResult::Malformed) return ini;
        // Drop line `bad` (1-based) and try again.
        std::size_t start = 0;
        // Advances past bad-1 newlines to the start of the bad line; for bad = 3, start lands just
        // after the second newline.
        for (int line = 1; line < bad && start != std::string::npos; ++line) {
            start = text.find('\n', start);
            if (start != std::string::npos) ++start;
        }
        // When the reported line lies past the text, retrying could not help, so the partly parsed
        // ini is returned.
        if (start == std::string::npos || start > text.size()) break;
        std::size_t end = text.find('\n', start);
        // The line's own newline is removed with it; a last line with no newline is erased to the
        // end.
        text.erase(start, end == std::string::npos ? std::string::npos : end - start + 1);
    }
    return ini;
}

class Reader {
public:
    Reader(const tessaly::IniFile& ini, std::string* error) : ini_(ini), error_(error) {}

    bool Text(const char* section, const char* key, std::string* out, std::size_t max = kMaxField)
    {
        auto v = ini_.get(section, key);
        if (!v) return Fail(std::string("missing key [") + section + "] " + key);
        // Length is counted in UTF-16 units, with kMaxField as the default bound.
        if (Utf16Length(*v) > max) return Fail(std::string("value too long: [") + section + "] " + key);
        *out = *v;
        return true;
    }

    bool Int(const char* section, const char* key, int* out)
    {
        auto v = ini_.get(section, key);
        if (!v) return Fail(std::string("missing key [") + section + "] " + key);
        // As _wtoi: blanks, a sign, then the digits up to the first other character.
        std::string_view s = *v;
        std::size_t i = 0;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        long long value = 0;
        // Digits stop at the first other character, so "12ab" gives 12, while "" and "abc" both
        // give 0 without failing.
        for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
            value = value * 10 + (s[i] - '0');
            // INT_MAX+1 is still allowed here so that "-2147483648" fits once negated; the
            // positive value is rejected below.
            if (value > static_cast<long long>(INT_MAX) + 1)
                return Fail(std::string("number out of range: [") + section + "] " + key);
        }
        if (negative) value = -value;
        if (value > INT_MAX || value < INT_MIN)
            return Fail(std::string("number out of range: [") + section + "] " + key);
        *out = static_cast<int>(value);
        return true;
    }

    bool Fail(const std::string& text)
    {
        if (error_) *error_ = text;
        return false;
    }

private:
    const tessaly::IniFile& ini_;
    std::string* error_;
};

}  // namespace

std::size_t Utf16Length(std::string_view text)
{
    return static_cast<std::size_t>(CConvert::GetStringUnicodeLength(text)) / 2;
}

bool IsGuidText(std::string_view text)
{
    // Expects five hex groups of 8-4-4-4-12 joined by hyphens, with no braces; pos must reach the
    // end, so trailing characters fail.
    static const int groups[] = {8, 4, 4, 4, 12};
    std::size_t pos = 0;
    for (int g = 0; g < 5; ++g) {
        if (g > 0) {
            if (pos >= text.size() || text[pos] != '-') return false;
            ++pos;
        }
        for (int i = 0; i < groups[g]; ++i, ++pos) {
            if (pos >= text.size() || !attext::isHexDigit(text[pos])) return false;
        }
    }
    return pos == text.size();
}

bool DecodeIniBytes(std::string_view bytes, std::string* text, std::string* error)
{
    auto fail = [&](const char* why) {
        if (error) *error = why;
        return false;
    };
    // A leading FF FE marks UTF-16LE; its body must have an even length and contain no zero unit.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
        static_cast<unsigned char>(bytes[1]) == 0xFE) {
        std::string_view body = bytes.substr(2);
        if (body.size() % 2 != 0) return fail("UTF-16 text of odd length");
        std::string be(body.size(), '\0');
        for (std::size_t i = 0; i + 1 < body.size(); i += 2) {
            if (body[i] == 0 && body[i + 1] == 0) return fail("NUL character in UTF-16 text");
            // Each unit is swapped into big-endian order before conversion.
            be[i] = body[i + 1];
            be[i + 1] = body[i];
        }
        bool ok = true;
        *text = CConvert::StringGBFromUnicode(be, &ok);
        if (!ok) return fail("broken UTF-16 text");
        return true;
    }
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
        static_cast<unsigned char>(bytes[1]) == 0xFF)
        return fail("big-endian UTF-16 is not read");
    // A UTF-8 byte-order mark is dropped before the text is checked.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
    if (!CConvert::IsValidText(bytes)) return fail("text is neither UTF-16LE with a byte-order mark nor UTF-8");
    // A NUL byte is refused even when the text is otherwise valid.
    if (bytes.find('\0') != std::string_view::npos) return fail("NUL byte in text");
    *text = std::string(bytes);
    return true;
}

bool ParseMonitorConfig(std::string_view text, MonitorConfig* c, std::string* error)
{
    tessaly::IniFile ini = ParseLenient(std::string(text));
    Reader r(ini, error);
    if (!r.Text("Service", "Name", &c->Name) || !r.Int("Service", "Log", &c->Log) ||
        !r.Text("Service", "LogFile", &c->LogFile) || !r.Text("Service", "MonitorMutex", &c->MonitorMutex) ||
        !r.Text("Service", "KovraMutex", &c->KovraMutex) || !r.Text("Service", "KovraTitle", &c->KovraTitle) ||
        !r.Text("Service", "KovraDir", &c->KovraDir))
        return false;
    if (!r.Text("HardWare", "USB_VID_PID", &c->USB_VID_PID) ||
        !r.Text("HardWare", "SERIAL_VID_PID", &c->SERIAL_VID_PID) ||
        !r.Text("HardWare", "USB_CLASS_GUID", &c->USB_CLASS_GUID) ||
        !r.Text("HardWare", "SERIAL_CLASS_GUID", &c->SERIAL_CLASS_GUID) ||
        !r.Text("HardWare", "InfFile", &c->InfFile) || !r.Int("HardWare", "MAX_COM_PORTS", &c->MAX_COM_PORTS) ||
        !r.Text("HardWare", "CDVolume", &c->CDVolume) || !r.Text("HardWare", "DRV_PRODUCT", &c->DRV_PRODUCT))
        return false;
    if (!r.Text("AUTORUN", "CDFile", &c->CDFile) || !r.Int("AUTORUN", "CDFileDelay", &c->CDFileDelay) ||
        !r.Int("AUTORUN", "AutoRun", &c->AutoRun))
        return false;
    if (!r.Text("Modem", "MODEM_CLASS_GUID", &c->MODEM_CLASS_GUID) || !r.Text("Modem", "ModemReg", &c->ModemReg) ||
        !r.Int("Modem", "COUNT", &c->COUNT) || !r.Int("Modem", "Elapse", &c->Elapse))
        return false;
    // Clearing here keeps a reused config from keeping modems from an earlier parse.
    c->modems.clear();
    // More sections than a profile file could hold are not read.
    if (c->COUNT > 999) return r.Fail("too many modem sections: [Modem] COUNT");
    if (c->COUNT < 0) return r.Fail("negative modem count: [Modem] COUNT");
    // Sections Modem1 through ModemCOUNT are read, and a single missing key in any of them fails
    // the whole parse.
    for (int n = 1; n <= c->COUNT; ++n) {
        std::string section = "Modem" + std::to_string(n);
        const char* s = section.c_str();
        ModemConfig m;
        if (!r.Text(s, "PsPortDesc", &m.PsPortDesc) || !r.Int(s, "PsPortIndex", &m.PsPortIndex) ||
            !r.Text(s, "ModemName", &m.ModemName) || !r.Text(s, "HardwareID", &m.HardwareID) ||
            !r.Text(s, "InstallCMD", &m.InstallCMD) || !r.Int(s, "AdaptPort", &m.AdaptPort) ||
            !r.Int(s, "DLsetup", &m.DLsetup) || !r.Text(s, "DLname", &m.DLname) || !r.Text(s, "DLphone", &m.DLphone))
            return false;
        // Lowercased for GetModemPort's substring match and for the registry hardware ID
        // comparisons.
        m.PsPortDesc = attext::toLower(m.PsPortDesc);
        m.HardwareID = attext::toLower(m.HardwareID);
        c->modems.push_back(std::move(m));
    }
    // Optional; a longer value is cut to its field as the profile call cuts it.
    c->autorunLetters.clear();
    c->ZandorCDDriver.clear();
    if (auto z = ini.get("AUTORUN", "ZandorCDDriver")) {
        // The value is cut to kMaxZandorField UTF-16 units, the length being given in bytes.
        std::string v = CConvert::GetUnicodeLengthSubString(*z, 0, static_cast<int>(kMaxZandorField * 2));
        // Only the character right after the first ';' can become a drive letter, and the text
        // from the ';' on is dropped; "X;d" gives the driver "X" and the letter 'D'.
        std::size_t semi = v.find(';');
        if (semi != std::string::npos) {
            if (semi + 1 < v.size()) {
                const char letter = attext::upper(v[semi + 1]);
                // Only a drive letter is taken.
                if (letter >= 'A' && letter <= 'Z') c->autorunLetters.push_back(letter);
            }
            v.erase(semi);
        }
        c->ZandorCDDriver = v;
    }
    c->USB_VID_PID = attext::toLower(c->USB_VID_PID);
    c->SERIAL_VID_PID = attext::toLower(c->SERIAL_VID_PID);
    return true;
}

void ReadClientPaths(kovra::sys::Registry& registry, MonitorConfig* c)
{
    // A missing or overlong registry value becomes an empty string instead of failing.
    auto bounded = [](std::optional<std::string> v, std::size_t max) {
        if (!v || Utf16Length(*v) > max) return std::string();
        return *v;
    };
    c->clientInstalled = registry.KeyExists(kClientKey);
    c->ExePath = bounded(registry.GetString(kClientKey, "ExePath"), kMaxField);
    c->ExeName = bounded(registry.GetString(kClientKey, "ExeName"), 79);
    std::string appKey = "HKEY_LOCAL_MACHINE\\" + c->KovraDir;
    // An empty KovraDir counts as not installed instead of probing the bare hive key.
    c->mainInstalled = !c->KovraDir.empty() && registry.KeyExists(appKey);
    c->AppDir = bounded(registry.GetString(appKey, "AppDir"), kMaxField);
    c->AppName = bounded(registry.GetString(appKey, "AppName"), 79);
}

bool ReadMonitorConfig(const std::string& folder, kovra::sys::Registry& registry, MonitorConfig* config,
                       std::string* error)
{
    std::string path = folder + "/" + kIniFileName;
    // The same 260-unit bound as in Install.ini applies to the full settings path.
    if (Utf16Length(path) >= 260) {
        if (error) *error = "path of the configuration file too long";
        return false;
    }
    // Read as every settings file is: a FIFO or device in its place is
    // refused without waiting, and so is a file above the settings bound.
    std::string bytes;
    if (tessaly::IniFile::readFile(path, &bytes) != tessaly::IniFile::LoadResult::Ok) {
        if (error) *error = "cannot read " + path + " (" + std::strerror(errno) + ")";
        return false;
    }
    std::string text;
    if (!DecodeIniBytes(bytes, &text, error)) return false;
    // Decoding comes before parsing, so an encoding error is reported with the decoder's reason.
    if (!ParseMonitorConfig(text, config, error)) return false;
    ReadClientPaths(registry, config);
    return true;
}

}  // namespace monitor
