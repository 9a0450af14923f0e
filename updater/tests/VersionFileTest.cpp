// The server's version file, the version rule, path checks and the digest rule.
#include "VersionFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include <string>

using namespace quv;

namespace {

const char* kGood =
    "[VersionInfo]\n"
    "PcVer=2.1.0.0\n"
    "UeVer=1.0\n"
    "IfVer=1.0\n"
    "UpVer=1.00.00\n"
    "KovraLinkPath=\\Tolvex\\Kovra\\\n"
    "FileSizes=12345\n"
    "IsSetupDrivers=1\n"
    "PCInfo=  First line\\r\\nSecond line  \n"
    "[UEFiles]\n"
    "UE00=ue\\fw0.bin\n"
    "UE01=ue/fw1.bin\n"
    "UE03=ue/fw3.bin\n"
    "[PCFiles]\n"
    "PC00=pc.zip\n"
    "PC00Sha256=ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789\n"
    "[UpdateFiles]\n"
    "UP00=up.rar\n";

Versions Local(const char* pc, const char* ue = "1.0", const char* ifc = "1.0", const char* up = "1.00.00")
{
    return {pc, ue, ifc, up};
}

}  // namespace

TEST(VersionRule, TextualComparisonWithoutCase)
{
    struct Case {
        const char* server;
        const char* local;
        int sign;
    } cases[] = {
        {"2.1.0.0", "2.0.9.9", 1},   {"2.0.10", "2.0.9", -1},  // textual: 1.0.10 is older than 1.0.9
        {"1.00.0A", "1.00.0a", 0},                             // case does not count
        {"V1.00.00", "v1.00.00", 0}, {"1.0", "1.0.1", -1},    {"1.0.1", "1.0", 1}, {"", "", 0},
    };
    for (const auto& c : cases) {
        const int r = CompareNoCase(c.server, c.local);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.server << " vs " << c.local;
    }
}

TEST(VersionFile, ReadsVersionsListsAndDescriptions)
{
    std::string err;
    auto info = ParseVersionFile(kGood, &err);
    ASSERT_TRUE(info) << err;
    EXPECT_EQ(info->versions.pcVer, "2.1.0.0");
    EXPECT_EQ(info->linkPath, "\\Tolvex\\Kovra\\");
    EXPECT_EQ(info->fileSizes, 12345);
    EXPECT_EQ(info->isSetupDrivers, 1);
    EXPECT_EQ(info->pcInfo, "First line\nSecond line");
    // UE02 missing ends the device list: UE03 is not read.
    ASSERT_EQ(info->lists[kDeviceList].size(), 2u);
    EXPECT_EQ(info->lists[kDeviceList][0].path, "ue\\fw0.bin");
    ASSERT_EQ(info->lists[kPcList].size(), 1u);
    EXPECT_EQ(info->lists[kPcList][0].sha256, "abcdef0123456789abcdef0123456789abcdef0123456789abcdef0123456789");
    EXPECT_EQ(info->lists[kUpdaterList][0].sha256, "");
    EXPECT_EQ(info->totalEntries(), 4u);
}

TEST(VersionFile, FileSizesIsReadUpToItsLargestValue)
{
    struct Case {
        const char* text;
        std::int64_t size;
    } cases[] = {
        {"9223372036854775807", 9223372036854775807LL}, {"+10", 10}, {" 42 ", 42}, {"0", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        auto info = ParseVersionFile(std::string("[VersionInfo]\nPcVer=2\nUeVer=1\nIfVer=1\nUpVer=1\nFileSizes=") +
                                     c.text + "\n");
        ASSERT_TRUE(info) << c.text;
        EXPECT_EQ(info->fileSizes, c.size) << c.text;
    }
}

TEST(VersionFile, MalformedFilesAreUnusable)
{
    const std::string head = "[VersionInfo]\nPcVer=2\nUeVer=1\nIfVer=1\nUpVer=1\nFileSizes=10\n";
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"html page", "<html><body>Not Found</body></html>\n"},
        {"no PcVer", "[VersionInfo]\nUeVer=1\nIfVer=1\nUpVer=1\n"},
        {"blank UpVer", "[VersionInfo]\nPcVer=1\nUeVer=1\nIfVer=1\nUpVer=   \n"},
        {"version too long", "[VersionInfo]\nPcVer=12345678901234567890\nUeVer=1\nIfVer=1\nUpVer=1\n"},
        {"versions in another section", "[Other]\nPcVer=2\nUeVer=1\nIfVer=1\nUpVer=1\n"},
        {"unterminated section", "[VersionInfo\nPcVer=2\n"},
        {"FileSizes not a number", "[VersionInfo]\nPcVer=2\nUeVer=1\nIfVer=1\nUpVer=1\nFileSizes=lots\n"},
        {"FileSizes negative", "[VersionInfo]\nPcVer=2\nUeVer=1\nIfVer=1\nUpVer=1\nFileSizes=-5\n"},
        {"FileSizes beyond 64 bits",
         "[VersionInfo]\nPcVer=2\nUeVer=1\nIfVer=1\nUpVer=1\nFileSizes=18446744073709551616\n"},
        {"FileSizes beyond 63 bits",
         "[VersionInfo]\nPcVer=2\nUeVer=1\nIfVer=1\nUpVer=1\nFileSizes=9223372036854775808\n"},
        {"FileSizes with a tail", "[VersionInfo]\nPcVer=2\nUeVer=1\nIfVer=1\nUpVer=1\nFileSizes=10 bytes\n"},
        {"entry with ..", head + "[PCFiles]\nPC00=../Kovra\n"},
        {"entry with .. inside", head + "[PCFiles]\nPC00=a\\..\\..\\b.rar\n"},
        {"entry absolute", head + "[PCFiles]\nPC00=/etc/passwd\n"},
        {"entry backslash-rooted", head + "[UpdateFiles]\nUP00=\\up.rar\n"},
        {"entry empty part", head + "[UEFiles]\nUE00=a//b\n"},
        {"entry trailing separator", head + "[UEFiles]\nUE00=a/\n"},
        {"entry control char", head + "[PCFiles]\nPC00=a\x01"
                                      "b.rar\n"},
        {"entry DEL", head + "[PCFiles]\nPC00=a\x7f"
                             "b.rar\n"},
        {"entry too long", head + "[PCFiles]\nPC00=" + std::string(260, 'a') + "\n"},
        {"digest too short", head + "[PCFiles]\nPC00=pc.rar\nPC00Sha256=abcd\n"},
        {"digest not hex", head + "[PCFiles]\nPC00=pc.rar\nPC00Sha256=" + std::string(64, 'g') + "\n"},
        {"link path escapes", "[VersionInfo]\nPcVer=2\nUeVer=1\nIfVer=1\nUpVer=1\nKovraLinkPath=\\..\\x\n"},
    };
    for (const auto& c : cases) {
        std::string err;
        EXPECT_FALSE(ParseVersionFile(c.text, &err)) << c.name;
        EXPECT_FALSE(err.empty()) << c.name;
    }
}

TEST(VersionFile, ByteOrderMarkAndTrailingBlanksAreAccepted)
{
    auto info = ParseVersionFile("\xEF\xBB\xBF[VersionInfo]\nPcVer=2.0 \nUeVer=1\nIfVer=1\nUpVer=1\n");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->versions.pcVer, "2.0");
    VersionCompare r;
    EXPECT_EQ(CompareVersions(*info, Local("2.0", "1", "1", "1"), &r), 0);
    EXPECT_FALSE(r.anyNewer());
}

TEST(VersionFile, CompareCasesOfTheRule)
{
    struct Case {
        const char* name;
        const char* file;
        Versions local;
        int ret, pc, up;
    } cases[] = {
        {"PC newer", "PcVer=2.1.0.0\nUeVer=1\nIfVer=1\nUpVer=1.00.00\nFileSizes=5\n", Local("2.0.9.9", "1", "1"), 0, 1,
         0},
        {"textually older", "PcVer=2.0.10\nUeVer=1\nIfVer=1\nUpVer=1.00.00\nFileSizes=5\n", Local("2.0.9", "1", "1"), 0,
         -1, 0},
        {"updater lower case", "PcVer=1\nUeVer=1\nIfVer=1\nUpVer=1.00.0a\nFileSizes=0\n",
         Local("1", "1", "1", "1.00.0A"), 0, 0, 0},
        {"newer with FileSizes 0", "PcVer=3\nUeVer=1\nIfVer=1\nUpVer=1.00.00\nFileSizes=0\n", Local("2", "1", "1"), -1,
         1, 0},
        {"device newer with FileSizes 0", "PcVer=1\nUeVer=2\nIfVer=1\nUpVer=1.00.00\n", Local("1", "1", "1"), -1, 0, 0},
        {"only updater newer", "PcVer=1\nUeVer=1\nIfVer=1\nUpVer=1.00.01\nFileSizes=9\n", Local("1", "1", "1"), 0, 0,
         1},
    };
    for (const auto& c : cases) {
        auto info = ParseVersionFile(std::string("[VersionInfo]\n") + c.file);
        ASSERT_TRUE(info) << c.name;
        VersionCompare r;
        EXPECT_EQ(CompareVersions(*info, c.local, &r), c.ret) << c.name;
        EXPECT_EQ((r.pc > 0) - (r.pc < 0), c.pc) << c.name;
        EXPECT_EQ((r.up > 0) - (r.up < 0), c.up) << c.name;
    }
}

TEST(VersionFile, DownloadOrderIsDeviceThenPcThenUpdater)
{
    auto info = ParseVersionFile(kGood);
    ASSERT_TRUE(info);
    FileCursor cur(&*info);
    std::vector<std::string> keys;
    while (auto* e = cur.next()) keys.push_back(e->key);
    EXPECT_EQ(keys, (std::vector<std::string>{"UE00", "UE01", "PC00", "UP00"}));
    EXPECT_EQ(cur.next(), nullptr);

    // An empty device list: the first file is PC00.
    auto only =
        ParseVersionFile("[VersionInfo]\nPcVer=1\nUeVer=1\nIfVer=1\nUpVer=1\n[UEFiles]\n[PCFiles]\nPC00=p.zip\n");
    ASSERT_TRUE(only);
    FileCursor c2(&*only);
    ASSERT_NE(c2.next(), nullptr);
    c2.reset(&*only);
    EXPECT_EQ(c2.next()->key, "PC00");
    EXPECT_EQ(c2.next(), nullptr);
}

TEST(Paths, SafeRelativePaths)
{
    struct Case {
        const char* path;
        bool ok;
    } cases[] = {
        {"pc.rar", true},  {"sub\\pc.rar", true}, {"a/b/c.zip", true}, {"a..b", true},
        {"..a/b", true},   {"", false},           {"..", false},       {"a/../b", false},
        {"a\\..", false},  {"/abs", false},       {"\\abs", false},    {"a//b", false},
        {"a\\\\b", false}, {"a/", false},         {"a\nb", false},     {"a\tb", false},
    };
    for (const auto& c : cases) EXPECT_EQ(IsSafeRelativePath(c.path), c.ok) << c.path;
}

TEST(Paths, ServerFolderAndRemoteAddress)
{
    EXPECT_EQ(ServerFolder("http://h/a/b/zunewupdate.ini"), "http://h/a/b/");
    EXPECT_EQ(ServerFolder("file\\share\\zunewupdate.ini"), "file\\share\\");
    EXPECT_EQ(ServerFolder("http://h/a\\b/x.ini"), "http://h/a\\b/");
    EXPECT_EQ(ServerFolder("noslash"), "");
    EXPECT_EQ(RemoteAddress("http://h/up/", "sub\\pc.rar"), "http://h/up/sub/pc.rar");
}

TEST(Paths, UpdateAddressesAreHttpHttpsOrFtp)
{
    struct Case {
        const char* url;
        bool ok;
        bool https;
    } cases[] = {
        {"http://h/z.ini", true, false},
        {"HTTP://H/Z.INI", true, false},
        {"https://h/z.ini", true, true},
        {"ftp://h/z.ini", true, false},
        {"FTP://u:p@h/z.ini", true, false},
        {"ftp://", false, false},
        {"ftps://h/z.ini", false, false},
        {"http://", false, false},
        {"file:///z.ini", false, false},
        {"xhttp://h", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsUpdateUrl(c.url), c.ok) << c.url;
        EXPECT_EQ(IsHttpsUrl(c.url), c.https) << c.url;
    }
}

TEST(Paths, OnlySchemeAndHostOfAnAddressAreLowerCased)
{
    struct Case {
        const char* url;
        const char* normal;
    } cases[] = {
        {"HTTP://Update.Example/Kovra/ZuNewUpdate.ini", "http://update.example/Kovra/ZuNewUpdate.ini"},
        {"FTP://User:PassWord@Ftp.Example:2121/Up/Z.ini", "ftp://User:PassWord@ftp.example:2121/Up/Z.ini"},
        {"ftp://User:P%40ss@HOST", "ftp://User:P%40ss@host"},
        {"http://Host/Path@With/At", "http://host/Path@With/At"},
        {"HTTPS://HOST?Q=A", "https://host?Q=A"},
        {"no scheme AT ALL", "no scheme AT ALL"},
    };
    for (const auto& c : cases) EXPECT_EQ(NormalizeUpdateUrl(c.url), c.normal) << c.url;
}

TEST(Digest, Sha256OfKnownData)
{
    // FIPS 180-2 test vector.
    EXPECT_EQ(Sha256OfData("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256OfFile("/nonexistent/file"), "");
}

// A package is hashed only as a regular file: a FIFO at its name, or a link
// to one, is refused at once instead of holding the updater in open().
TEST(Digest, AFifoAtThePackagesNameIsRefusedWithoutWaiting)
{
    char folder[] = "/tmp/kovra-digest.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/pc.zip", fifo = std::string(folder) + "/pc.fifo",
                      link = std::string(folder) + "/pc.link";
    FILE* f = std::fopen(file.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fputs("abc", f);
    std::fclose(f);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
    EXPECT_EQ(Sha256OfFile(file), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256OfFile(fifo), "");
    EXPECT_EQ(Sha256OfFile(link), "");
    EXPECT_EQ(Sha256OfFile(folder), "");
    for (const std::string& name : {file, fifo, link}) ::unlink(name.c_str());
    ::rmdir(folder);
}

TEST(Digest, TheRuleForListedAndUnlistedDigests)
{
    const std::string good = Sha256OfData("package");
    PackageEntry with{"PC00", "pc.zip", good};
    PackageEntry without{"PC00", "pc.zip", ""};
    struct Case {
        const char* name;
        const PackageEntry* e;
        std::string actual;
        bool https;
        bool allow;
        DigestVerdict v;
    } cases[] = {
        {"match", &with, good, false, false, DigestVerdict::Match},
        {"match upper-case", &with, "", false, false, DigestVerdict::Mismatch},
        {"mismatch even over https", &with, Sha256OfData("other"), true, true, DigestVerdict::Mismatch},
        {"none over https", &without, good, true, false, DigestVerdict::NoDigestAllowed},
        {"none over http", &without, good, false, false, DigestVerdict::NoDigestRefused},
        {"none over http, allowed", &without, good, false, true, DigestVerdict::NoDigestAllowed},
    };
    for (const auto& c : cases) EXPECT_EQ(CheckDigest(*c.e, c.actual, c.https, c.allow), c.v) << c.name;

    std::string upper = good;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(CheckDigest(with, upper, false, false), DigestVerdict::Match);
}

TEST(Digest, UnlistedInstallablePackagesAreRefusedBeforeFetchingOverHttp)
{
    auto info = ParseVersionFile(kGood);
    ASSERT_TRUE(info);
    // UP00 has no digest; PC00 has one; device files are never installed.
    EXPECT_EQ(EntriesRefusedWithoutDigest(*info, false, false), std::vector<std::string>{"UP00"});
    EXPECT_TRUE(EntriesRefusedWithoutDigest(*info, true, false).empty());
    EXPECT_TRUE(EntriesRefusedWithoutDigest(*info, false, true).empty());
}
