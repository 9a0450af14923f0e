/*
 * Turns the text of a server version file into a ServerVersionInfo, compares its versions with
 * local ones, and checks package files against SHA-256 digests. ParseVersionFile checks the file
 * in a fixed order. The first check that fails returns nullopt through a Verdict, which fills both
 * a trace message and a user-facing reason. SHA-256 goes through libcrypto, which is looked up on
 * the first hash and then cached for the whole process. CheckDigest and
 * EntriesRefusedWithoutDigest apply one rule: a stated digest must match, and a missing one is
 * tolerated only over HTTPS or when unchecked fetching is allowed. FileCursor then steps through
 * the three parsed entry lists.
 */
#include "VersionFile.h"

#include "AtText.h"
#include "DynamicLibrary.h"
#include "IniFile.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>

namespace quv {

namespace {

using attext::startsWithNoCase;

// True only for exactly 64 hex digits, the text length of a SHA-256 digest. Either letter case
// passes; callers lowercase the digest afterwards.
bool IsHex64(std::string_view s)
{
    if (s.size() != 64) return false;
    for (char c : s)
        if (!attext::isHexDigit(c)) return false;
    return true;
}

// Cuts at most `max` bytes without splitting a UTF-8 sequence.
std::string CutUtf8(std::string s, std::size_t max)
{
    if (s.size() <= max) return s;
    // Steps back while s[n] is a UTF-8 continuation byte (10xxxxxx), so the cut lands before a
    // lead byte. For example, "abé" is a b C3 A9; with max 3, s[3] is A9, so n becomes 2 and the
    // result is "ab".
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
    return s;
}

// The parser's verdict: *error for traces, *reason for the user.
struct Verdict {
    // Either pointer may be null, and each one is written only when given.
    std::string* error;
    Reason* reason;
    // Returns nullopt so a failing check can be written as `return fail(...)` inside a function
    // that returns an optional.
    std::nullopt_t operator()(const std::string& why, const char* text, const std::string& detail) const
    {
        if (error) *error = why;
        if (reason) *reason = {text, detail};
        return std::nullopt;
    }
};

// The two arrays are indexed together by list number: list l takes keys with prefix l from section
// l, such as "PC00" in [PCFiles].
const char* kListSections[kListCount] = {"UEFiles", "PCFiles", "UpdateFiles"};
const char* kListPrefixes[kListCount] = {"UE", "PC", "UP"};

}  // namespace

int CompareNoCase(std::string_view a, std::string_view b) { return attext::compareNoCase(a, b); }

std::string DescriptionText(std::string_view raw)
{
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        // Matches the four literal characters backslash, r, backslash, n. Adding 3 here plus the
        // loop's increment skips all four, so "a\r\nb" becomes "a", newline, "b".
        if (raw.substr(i, 4) == "\\r\\n") {
            out += '\n';
            i += 3;
        } else {
            out += raw[i];
        }
    }
    // Trimmed after unescaping, then cut to kMaxInfoChars bytes on a UTF-8 boundary.
    return CutUtf8(std::string(attext::trim(out)), kMaxInfoChars);
}

std::string ServerFolder(std::string_view url)
{
    auto pos = url.rfind('/');
    // A backslash is used only when the URL has no '/' at all.
    if (pos == std::string_view::npos) pos = url.rfind('\\');
    if (pos == std::string_view::npos) return {};
    return std::string(url.substr(0, pos + 1));
}

std::string RemoteAddress(std::string_view serverFolder, std::string_view entry)
{
    return ToSlashes(std::string(serverFolder) + std::string(entry));
}

bool IsUpdateUrl(std::string_view url)
{
    // The scheme is matched without regard to case, and each scheme must be followed by at least
    // one character.
    return (startsWithNoCase(url, "http://") && url.size() > 7) ||
           (startsWithNoCase(url, "https://") && url.size() > 8) || (startsWithNoCase(url, "ftp://") && url.size() > 6);
}

std::string NormalizeUpdateUrl(std::string_view url)
{
    std::string out(url);
    const auto scheme = out.find("://");
    if (scheme == std::string::npos) return out;
    const std::size_t authority = scheme + 3;
    std::size_t end = out.find_first_of("/?#", authority);
    if (end == std::string::npos) end = out.size();
    // A user and password before "@" keep their case.
    const auto at = out.rfind('@', end == 0 ? 0 : end - 1);
    // The last '@' inside the authority ends the user part. An '@' found before the authority is
    // ignored, and the host then starts right after "://".
    const std::size_t host = (at != std::string::npos && at >= authority) ? at + 1 : authority;
    auto lower = [&out](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) out[i] = attext::lower(out[i]);
    };
    lower(0, scheme);
    lower(host, end);
    return out;
}

bool IsHttpsUrl(std::string_view url) { return startsWithNoCase(url, "https://"); }

std::optional<ServerVersionInfo> ParseVersionFile(std::string_view text, std::string* error, Reason* reason)
{
    const Verdict fail{error, reason};
    // The size limit is checked before the byte-order mark is removed, so the mark counts toward
    // it.
    if (text.size() > kMaxVersionFileBytes) {
        return fail("version file too large", "update.version.toolarge", std::to_string(kMaxVersionFileBytes));
    }
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);  // a UTF-8 byte-order mark
    tessaly::IniFile ini;
    int badLine = 0;
    if (ini.parse(text, &badLine) != tessaly::IniFile::LoadResult::Ok) {
        return fail("not an INI text (line " + std::to_string(badLine) + ")", "update.version.notini",
                    std::to_string(badLine));
    }
    ServerVersionInfo info;
    struct V {
        const char* key;
        std::string* out;
    } versions[] = {{"PcVer", &info.versions.pcVer},
                    {"UeVer", &info.versions.ueVer},
                    {"IfVer", &info.versions.ifVer},
                    {"UpVer", &info.versions.upVer}};
    // All four keys are required. Each is trimmed, then rejected if empty or longer than
    // kMaxVersionChars.
    for (auto& v : versions) {
        *v.out = attext::trim(ini.get("VersionInfo", v.key, ""));
        if (v.out->empty()) return fail(std::string(v.key) + " missing or empty", "update.version.nokey", v.key);
        if (v.out->size() > kMaxVersionChars)
            return fail(std::string(v.key) + " longer than 19 characters", "update.version.toolong", v.key);
    }
    // The stored link path keeps its outer separators. They are stripped only for the safety
    // check, so "\\Menu\\Kovra\\" is checked as "Menu\\Kovra".
    info.linkPath = attext::trim(ini.get("VersionInfo", "KovraLinkPath", ""));
    if (info.linkPath.size() > kMaxLinkPathChars)
        return fail("KovraLinkPath too long", "update.version.badvalue", "KovraLinkPath");
    {
        // The link path names a folder below the menu folder: trimmed of its
        // separators it must be a safe relative path (or empty).
        std::string lp = info.linkPath;
        while (!lp.empty() && (lp.front() == '\\' || lp.front() == '/')) lp.erase(lp.begin());
        while (!lp.empty() && (lp.back() == '\\' || lp.back() == '/')) lp.pop_back();
        if (!lp.empty() && !IsSafeRelativePath(lp))
            return fail("KovraLinkPath is not a relative folder", "update.version.path", "KovraLinkPath");
    }
    // FileSizes is optional, and an absent or blank value leaves the default. A single '+' is
    // dropped because from_chars rejects it. "-5" fails the v < 0 test, "12x" fails the end test,
    // and a value beyond 64 bits gets its own message.
    if (auto fs = ini.get("VersionInfo", "FileSizes")) {
        std::string t(attext::trim(*fs));
        if (!t.empty() && t.front() == '+') t.erase(t.begin());
        if (!t.empty()) {
            // Digits only, and a number that fits: one beyond 64 bits is no size.
            std::int64_t v = -1;
            const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
            if (ec != std::errc() || end != t.data() + t.size() || v < 0)
                return fail(ec == std::errc::result_out_of_range ? "FileSizes is too large" : "FileSizes is not a size",
                            "update.version.badvalue", "FileSizes");
            info.fileSizes = v;
        }
    }
    info.isSetupDrivers = static_cast<int>(ini.getInt("VersionInfo", "IsSetupDrivers", 0));
    info.ueInfo = DescriptionText(ini.get("VersionInfo", "UEInfo", ""));
    info.pcInfo = DescriptionText(ini.get("VersionInfo", "PCInfo", ""));
    info.upInfo = DescriptionText(ini.get("VersionInfo", "UPInfo", ""));

    // Each list reads keys 00 to 99 in order, and the first missing or empty key ends that list.
    // So if "UE00" and "UE02" are present but "UE01" is not, only UE00 is kept.
    for (int l = 0; l < kListCount; ++l) {
        for (int n = 0; n < 100; ++n) {
            char key[8];
            // Eight bytes hold a two-letter prefix, two digits and the terminator.
            std::snprintf(key, sizeof key, "%s%02d", kListPrefixes[l], n);
            const std::string value(attext::trim(ini.get(kListSections[l], key, "")));
            if (value.empty()) break;
            if (value.size() > kMaxEntryChars || !IsSafeRelativePath(value))
                return fail(std::string(key) + " is not a safe relative path", "update.version.path", key);
            PackageEntry e{key, value, {}};
            // The optional digest sits under the entry key plus "Sha256", such as "PC03Sha256". It
            // is stored in lowercase so CheckDigest can compare it against a lowercased actual
            // value.
            const std::string digest(attext::trim(ini.get(kListSections[l], std::string(key) + "Sha256", "")));
            if (!digest.empty()) {
                if (!IsHex64(digest))
                    return fail(std::string(key) + "Sha256 is not a SHA-256 digest", "update.version.badvalue",
                                std::string(key) + "Sha256");
                e.sha256 = attext::toLower(digest);
            }
            info.lists[l].push_back(std::move(e));
        }
    }
    return info;
}

// Each field gets the CompareNoCase result of the server value against the trimmed local value.
// The function returns -1 when anything is newer but the server gave a zero FileSizes. The result
// is filled in either case.
int CompareVersions(const ServerVersionInfo& server, const Versions& local, VersionCompare* result)
{
    VersionCompare r;
    r.pc = CompareNoCase(server.versions.pcVer, attext::trim(local.pcVer));
    r.ue = CompareNoCase(server.versions.ueVer, attext::trim(local.ueVer));
    r.up = CompareNoCase(server.versions.upVer, attext::trim(local.upVer));
    r.ifc = CompareNoCase(server.versions.ifVer, attext::trim(local.ifVer));
    if (result) *result = r;
    if (r.anyNewer() && server.fileSizes == 0) return -1;
    return 0;
}

bool MayFetchWithoutDigest(bool overHttps, bool allowUnchecked) { return overHttps || allowUnchecked; }

// A stated digest always decides, whatever the transport. An empty actual value, which the hash
// functions return on failure, never matches the 64-character stored digest.
DigestVerdict CheckDigest(const PackageEntry& entry, std::string_view actual, bool overHttps, bool allowUnchecked)
{
    if (!entry.sha256.empty())
        return attext::toLower(actual) == entry.sha256 ? DigestVerdict::Match : DigestVerdict::Mismatch;
    return MayFetchWithoutDigest(overHttps, allowUnchecked) ? DigestVerdict::NoDigestAllowed
                                                            : DigestVerdict::NoDigestRefused;
}

// Only the PC and updater lists are scanned here. The result is empty whenever fetching without a
// digest is permitted.
std::vector<std::string> EntriesRefusedWithoutDigest(const ServerVersionInfo& info, bool overHttps, bool allowUnchecked)
{
    std::vector<std::string> out;
    if (MayFetchWithoutDigest(overHttps, allowUnchecked)) return out;
    for (int l : {kPcList, kUpdaterList})
        for (const auto& e : info.lists[l])
            if (e.sha256.empty()) out.push_back(e.key);
    return out;
}

namespace {
// Two lowercase hex characters per byte, high nibble first, so a 32-byte SHA-256 gives the 64
// characters that IsHex64 accepts.
std::string Hex(const unsigned char* d, unsigned n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    s.reserve(n * 2);
    for (unsigned i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}
}  // namespace

// The digest library is opened when the first digest is taken, not with the
// program: the main program's update page would otherwise map it at every
// start for a check that comes only with an update.
struct CryptoLib {
    // Each field has the exact type of its libcrypto function and is filled by looking up its
    // symbol by name.
    decltype(&EVP_Digest) digest = nullptr;
    decltype(&EVP_sha256) sha256 = nullptr;
    decltype(&EVP_MD_CTX_new) ctxNew = nullptr;
    decltype(&EVP_MD_CTX_free) ctxFree = nullptr;
    decltype(&EVP_DigestInit_ex) init = nullptr;
    decltype(&EVP_DigestUpdate) update = nullptr;
    decltype(&EVP_DigestFinal_ex) final = nullptr;
};

// nullptr when the library or one of its functions is missing (every digest is then "").
const CryptoLib* Crypto()
{
    // The lookup runs once; a failure is remembered, and every later call gets nullptr without
    // trying again.
    static const CryptoLib* lib = []() -> const CryptoLib* {
        static const DynamicLibrary so("libcrypto.so.3");
        static CryptoLib l;
        // The && chain stops at the first missing symbol, and the result is then nullptr even
        // though earlier fields were filled.
        const bool all = so.find(l.digest, "EVP_Digest") && so.find(l.sha256, "EVP_sha256") &&
                         so.find(l.ctxNew, "EVP_MD_CTX_new") && so.find(l.ctxFree, "EVP_MD_CTX_free") &&
                         so.find(l.init, "EVP_DigestInit_ex") && so.find(l.update, "EVP_DigestUpdate") &&
                         so.find(l.final, "EVP_DigestFinal_ex");
        return all ? &l : nullptr;
    }();
    return lib;
}

std::string Sha256OfData(std::string_view data)
{
    const CryptoLib* lib = Crypto();
    // An empty string means the digest is unavailable.
    if (!lib) return {};
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    if (!lib->digest(data.data(), data.size(), md, &n, lib->sha256(), nullptr)) return {};
    return Hex(md, n);
}

std::string Sha256OfFile(const std::string& path)
{
    // Opened without blocking and hashed only when it is a regular file: a
    // FIFO or device at the package's name is refused at once.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return {};
    struct stat st {};
    // fstat works on the descriptor that was opened, not on the path, so the file that is checked
    // is the file that is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return {};
    }
    const CryptoLib* lib = Crypto();
    EVP_MD_CTX* ctx = lib ? lib->ctxNew() : nullptr;
    if (!ctx) {
        ::close(fd);
        return {};
    }
    std::string result;
    if (lib->init(ctx, lib->sha256(), nullptr)) {
        std::vector<char> buf(1 << 16);
        bool ok = true;
        for (;;) {
            const ssize_t got = ::read(fd, buf.data(), buf.size());
            // An interrupted read is retried. Any other error marks failure, and a return of 0
            // means the end of the file.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) ok = false;
            if (got <= 0) break;
            if (!lib->update(ctx, buf.data(), static_cast<std::size_t>(got))) ok = false;
        }
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned n = 0;
        // The hash is produced only when every read and update succeeded; otherwise the result
        // stays empty.
        if (ok && lib->final(ctx, md, &n)) result = Hex(md, n);
    }
    // Reached on every path once a context exists, so the context and the descriptor are always
    // released.
    lib->ctxFree(ctx);
    ::close(fd);
    return result;
}

const PackageEntry* FileCursor::next()
{
    // A cursor without info yields nothing.
    if (!info_) return nullptr;
    while (list_ < kListCount) {
        const auto& l = info_->lists[list_];
        // Returns entries list by list in index order. Once all lists are used up, list_ stays at
        // kListCount and every later call returns nullptr.
        if (pos_ < l.size()) return &l[pos_++];
        ++list_;
        pos_ = 0;
    }
    return nullptr;
}

}  // namespace quv
