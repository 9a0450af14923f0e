// The server's version file "zunewupdate.ini" and the version rule.
//
// Everything here is pure: text in, values out. The updater (QuvUpdate) and
// the update plug-in (Renquil) share it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quv {

// The four versions of the product, as the hand-over file and the server's
// version file carry them.
struct Versions {
    std::string pcVer;  // PC software
    std::string ueVer;  // device firmware
    std::string ifVer;  // interface
    std::string upVer;  // updater
};

// Results of comparing the server's versions with the local ones: > 0 when
// the server's text is newer.
struct VersionCompare {
    int pc = 0;
    int ue = 0;
    int up = 0;
    int ifc = 0;
    bool anyNewer() const { return pc > 0 || ue > 0 || up > 0 || ifc > 0; }
};

// The package lists, in download order.
enum PackageList { kDeviceList = 0, kPcList = 1, kUpdaterList = 2, kListCount = 3 };

struct PackageEntry {
    std::string key;     // "PC00"
    std::string path;    // as written in the file ("sub\\pc.rar")
    std::string sha256;  // lower-case hex, "" when the file gives no digest
};

struct ServerVersionInfo {
    Versions versions;                   // trimmed
    std::string linkPath;                // KovraLinkPath
    std::int64_t fileSizes = 0;          // FileSizes
    int isSetupDrivers = 0;              // IsSetupDrivers
    std::string ueInfo, pcInfo, upInfo;  // descriptions, line breaks restored
    std::array<std::vector<PackageEntry>, kListCount> lists;
    std::size_t totalEntries() const { return lists[0].size() + lists[1].size() + lists[2].size(); }
};

// Limits of the fields (longer values make the file unusable, except the
// descriptions, which are cut).
constexpr std::size_t kMaxVersionChars = 19;
constexpr std::size_t kMaxLinkPathChars = 259;
constexpr std::size_t kMaxEntryChars = 259;
constexpr std::size_t kMaxInfoChars = 499;
// A version file larger than this is refused unread.
constexpr std::size_t kMaxVersionFileBytes = 256 * 1024;

// Textual comparison without regard to ASCII case (as the version rule
// wants it: "1.0.10" is older than "1.0.9"). < 0, 0, > 0.
int CompareNoCase(std::string_view a, std::string_view b);

// Why something of an update failed, for the user: the name of a text of the
// string table whose %s takes `detail` (a key, a number, a file name: words
// of no language). Unknown while `text` is empty.
struct Reason {
    std::string text;
    std::string detail;
    bool known() const { return !text.empty(); }
};

// Reads the version file's text. nullopt (reason in *error for traces, and
// in *reason for the user) when the file is unusable: not an INI text, a
// version missing or empty or too long, a list entry or link path that is not
// a safe relative path, a digest that is not 64 hex digits, a FileSizes that
// is not a number >= 0 of at most 63 bits.
std::optional<ServerVersionInfo> ParseVersionFile(std::string_view text, std::string* error = nullptr,
                                                  Reason* reason = nullptr);

// Compares the server's versions with the local ones. Returns 0 (usable) or
// -1 when a version is newer while FileSizes is 0.
int CompareVersions(const ServerVersionInfo& server, const Versions& local, VersionCompare* result);

// A description as shown: the two-character sequences "\r\n" written as text
// become line breaks; trimmed; cut at kMaxInfoChars bytes (never inside a
// UTF-8 character).
std::string DescriptionText(std::string_view raw);

// True for a relative path that stays inside its folder: not empty, no
// leading "/" or "\\", no empty part, no ".." part, no control character
// (bytes below 0x20 and 0x7F). Parts are separated by "/" or "\\".
bool IsSafeRelativePath(std::string_view path);
// The same path with every "\\" turned into "/".
std::string ToSlashes(std::string_view path);

// The server folder of an update address: up to and including its last "/",
// or its last "\\" when it has no "/". "" when it has neither.
std::string ServerFolder(std::string_view url);
// The address of a list entry: server folder + entry with "/" separators.
std::string RemoteAddress(std::string_view serverFolder, std::string_view entry);

// Update addresses: http://, https:// and ftp:// (any case) are accepted.
bool IsUpdateUrl(std::string_view url);
// Scheme and host in lower case (they compare without case); a user and
// password in the address, and the path, keep theirs.
std::string NormalizeUpdateUrl(std::string_view url);
bool IsHttpsUrl(std::string_view url);

// The digest rule: a package listed with a digest must match it; one without
// is accepted only when it came over https, or when unchecked packages were
// allowed explicitly.
enum class DigestVerdict { Match, Mismatch, NoDigestAllowed, NoDigestRefused };
DigestVerdict CheckDigest(const PackageEntry& entry, std::string_view actualSha256Hex, bool overHttps,
                          bool allowUnchecked);
// Whether a package without a digest may be fetched at all (decided before
// the download starts).
bool MayFetchWithoutDigest(bool overHttps, bool allowUnchecked);
// The list entries that break the digest rule before anything is fetched
// (PC and updater packages without a digest over plain http).
std::vector<std::string> EntriesRefusedWithoutDigest(const ServerVersionInfo& info, bool overHttps,
                                                     bool allowUnchecked);

// Lower-case hex SHA-256 of a file ("" when it can't be read).
std::string Sha256OfFile(const std::string& path);
std::string Sha256OfData(std::string_view data);

// The cursor over the three lists (device, PC, updater).
class FileCursor {
public:
    explicit FileCursor(const ServerVersionInfo* info = nullptr) : info_(info) {}
    void reset(const ServerVersionInfo* info)
    {
        info_ = info;
        list_ = 0;
        pos_ = 0;
    }
    // The next entry, or null when none is left.
    const PackageEntry* next();
    int list() const { return list_; }

private:
    const ServerVersionInfo* info_;
    int list_ = 0;
    std::size_t pos_ = 0;
};

}  // namespace quv
