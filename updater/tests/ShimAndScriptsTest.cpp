// The archiver shim over bsdtar, the replacement script and the driver scripts.
#include "ArchiveNames.h"
#include "InstallScripts.h"
#include "TestServers.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>

using namespace quvtest;
using namespace quv;
namespace fs = std::filesystem;

// Declared here so that each child started with posix_spawn gets the test's current environment,
// including the variables that tests set with setenv just before starting it.
extern char** environ;

namespace {

// Runs a program; its exit status and standard output.
int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr, const std::string& cwd = "")
{
    // p[0] is the read end and p[1] the write end; the child's standard output goes to p[1], and
    // its standard error stays as inherited.
    int p[2];
    if (::pipe(p) != 0) return -1;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    // The child drops its copy of the read end, so that only the write end stays open in it.
    posix_spawn_file_actions_addclose(&fa, p[0]);
    // addchdir_np is a glibc extension: the child changes into cwd before it runs the program, so
    // relative names given to bsdtar resolve there.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    // The arguments are copied because posix_spawn takes non-const char pointers, and data() on
    // the copies gives writable buffers that live until the call returns.
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawn does not search PATH, so args[0] must be a full path to the program.
    const int rc = posix_spawn(&pid, a[0].c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    // A failed start gives -1 and leaves *out untouched.
    if (rc != 0) {
        ::close(p[0]);
        return -1;
    }
    std::string o;
    char buf[4096];
    // The read end reports end of file only once every holder of the write end has closed it,
    // which is why the parent closes p[1] first. Reading everything before waitpid also keeps a
    // child that writes more than the pipe holds from blocking.
    for (ssize_t k; (k = ::read(p[0], buf, sizeof buf)) > 0;) o.append(buf, static_cast<std::size_t>(k));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out) *out = o;
    // A child killed by a signal also gives -1, the same value as a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The shim that takes rar's command line ("vb" to list, "x -o+" to extract) and works through
// bsdtar.
const std::string kShim = KOVRA_PROGRAM_DIR "/rar";

// Splits on '\n' with no empty element for a final newline: "a\n\nb\n" gives "a", "", "b", and an
// empty string gives an empty vector.
std::vector<std::string> Lines(const std::string& s)
{
    std::vector<std::string> v;
    std::size_t start = 0;
    while (start < s.size()) {
        auto e = s.find('\n', start);
        if (e == std::string::npos) e = s.size();
        v.push_back(s.substr(start, e - start));
        start = e + 1;
    }
    return v;
}

}  // namespace

TEST(ArchiveNames, ListingNamesAreDecodedAndChecked)
{
    // Listing names carry backslash escapes: \t, a doubled backslash, and three-digit octal such
    // as \001.
    EXPECT_EQ(DecodeListingName("a\\tb"), "a\tb");
    EXPECT_EQ(DecodeListingName("back\\\\slash"), "back\\slash");
    EXPECT_EQ(DecodeListingName("x\\001y"), std::string("x\001y"));
    // A null result means the name is refused. A leading "./" and a trailing "/" are dropped and
    // backslashes become slashes; names that climb out with "..", absolute names, empty components
    // and control characters are refused.
    struct Case {
        const char* name;
        const char* result;
    } cases[] = {
        {"Kovra", "Kovra"},
        {"drivers/", "drivers"},
        {"./drivers/KovraMonitor", "drivers/KovraMonitor"},
        {"win\\style\\name", "win/style/name"},
        {"../evil", nullptr},
        {"a/../../evil", nullptr},
        {"/etc/passwd", nullptr},
        {"\\root", nullptr},
        {"a//b", nullptr},
        {"a\tb", nullptr},
        {"..\\evil", nullptr},
    };
    for (const auto& c : cases) {
        auto r = CheckedMemberName(c.name);
        if (c.result) {
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(*r, c.result) << c.name;
        } else {
            EXPECT_FALSE(r) << c.name;
        }
    }
    std::string bad;
    // CheckListing stops at the first refused name and reports it through the out parameter.
    EXPECT_FALSE(CheckListing("ok\n../x\n", &bad));
    EXPECT_EQ(bad, "../x");
    // The "./" entry leaves nothing in the result, and "d/" becomes "d".
    auto ok = CheckListing("./\nd/\nd/a\n");
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, (std::vector<std::string>{"d", "d/a"}));
}

TEST(RarShim, ListsAndExtractsAZipOverwriting)
{
    TempFolder t;
    WriteFile(t / "src/Kovra", "new main program");
    WriteFile(t / "src/drivers/KovraMonitor", "new monitor");
    // With -a, bsdtar picks the archive format from the ".zip" suffix.
    ASSERT_EQ(RunProgram({"/usr/bin/bsdtar", "-a", "-cf", t / "pc.zip", "-C", t / "src", "Kovra", "drivers"}), 0);
    std::string out;
    ASSERT_EQ(RunProgram({kShim, "vb", t / "pc.zip"}, &out), 0);
    auto lines = Lines(out);
    // Sorted because the test does not rely on the order in which the shim lists members.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"Kovra", "drivers", "drivers/KovraMonitor"}));

    // An older file already in place shows that -o+ overwrites it.
    WriteFile(t / "prog/Kovra", "old");
    ASSERT_EQ(RunProgram({kShim, "x", "-o+", t / "pc.zip", t / "prog"}), 0);
    EXPECT_EQ(ReadFile(t / "prog/Kovra"), "new main program");
    EXPECT_EQ(ReadFile(t / "prog/drivers/KovraMonitor"), "new monitor");
}

// bsdtar starts with default signal handling and an empty mask, whatever its
// caller left blocked or ignored (the archiver built to start a reporting
// stand-in, which then runs bsdtar).
TEST(RarShim, BsdtarStartsWithDefaultSignals)
{
    TempFolder t;
    WriteFile(t / "src/Kovra", "new main program");
    ASSERT_EQ(RunProgram({"/usr/bin/bsdtar", "-a", "-cf", t / "pc.zip", "-C", t / "src", "Kovra"}), 0);
    const std::string report = t / "signals";
    ::setenv("KOVRA_SIGNAL_REPORT", report.c_str(), 1);
    ::setenv("KOVRA_SIGNAL_THEN", (fs::path(KOVRA_SIGNAL_REPORT).filename().string() + "=/usr/bin/bsdtar").c_str(), 1);
    std::string out;
    int direct = -1, listed = -1, extracted = -1;
    {
        // Blocks SIGTERM, SIGINT and SIGUSR1 and ignores SIGUSR2 and SIGHUP until the end of this
        // block; every child started inside inherits both.
        SignalsBlockedAndIgnored caller;
        // The stand-in started with nothing reset sees what the caller left.
        direct = RunProgram({KOVRA_SIGNAL_REPORT, "--version"});
        int count = 0;
        // One run reports two lines, one SigBlk and one SigIgn, and both show the caller's
        // signals.
        EXPECT_EQ(SignalReportFaults(report, &count).size(), 2u) << ReadFile(report);
        EXPECT_EQ(count, 1);
        // Removed so that the final check covers only the helpers started through the reporting
        // archiver.
        fs::remove(report);
        listed = RunProgram({KOVRA_RAR_REPORTING, "vb", t / "pc.zip"}, &out);
        extracted = RunProgram({KOVRA_RAR_REPORTING, "x", "-o+", t / "pc.zip", t.path()});
    }
    ::unsetenv("KOVRA_SIGNAL_THEN");
    ::unsetenv("KOVRA_SIGNAL_REPORT");
    EXPECT_EQ(direct, 0);
    EXPECT_EQ(listed, 0);
    EXPECT_EQ(out, "Kovra\n");
    EXPECT_EQ(extracted, 0);
    EXPECT_EQ(ReadFile(t / "Kovra"), "new main program");
    int helpers = 0;
    // After the archiver's reset, no reported line shows signals outside those the C library
    // reserves.
    EXPECT_EQ(SignalReportFaults(report, &helpers), std::vector<std::string>{});
    EXPECT_EQ(helpers, 5);  // bsdtar twice for the listing, three times for the extraction
}

TEST(RarShim, ReadsARealRarArchive)
{
    TempFolder t;
    // A real RAR fixture whose member names hold non-ASCII characters; the listing must give them
    // as UTF-8.
    const std::string rar = std::string(KOVRA_FIXTURES_DIR) + "/updater/rar_unicode.rar";
    std::string out;
    ASSERT_EQ(RunProgram({kShim, "vb", rar}, &out), 0);
    EXPECT_NE(out.find("表だよ/漢字長いファイル名long-filename-in-漢字.txt\n"), std::string::npos) << out;
    ASSERT_EQ(RunProgram({kShim, "x", "-o+", rar, t.path()}), 0);
    EXPECT_TRUE(fs::is_regular_file(t / "表だよ/漢字長いファイル名long-filename-in-漢字.txt"));
}

TEST(RarShim, ArchivesWithUnsafeNamesAreRefusedBeforeAnythingIsWritten)
{
    TempFolder t;
    // Archives are made from work/inner, so "../outside" points at a real file beside that folder.
    WriteFile(t / "work/inner/ok", "fine");
    WriteFile(t / "work/outside", "escape");
    WriteFile(t / ("work/inner/tab\tname"), "ctl");
    struct Case {
        const char* name;
        std::vector<std::string> members;
    } cases[] = {
        {"dotdot.zip", {"ok", "../outside"}},
        {"absolute.zip", {"ok", (t / "work/outside")}},
        {"control.zip", {"ok", "tab\tname"}},
    };
    for (const auto& c : cases) {
        // -P keeps leading slashes and ".." in member names, so the unsafe names reach the archive
        // unchanged.
        std::vector<std::string> cmd = {"/usr/bin/bsdtar", "-a", "-P", "-cf", t / c.name};
        cmd.insert(cmd.end(), c.members.begin(), c.members.end());
        ASSERT_EQ(RunProgram(cmd, nullptr, t / "work/inner"), 0) << c.name;
        // The same target is used for every case, so each case must leave it empty.
        fs::create_directories(t / "target");
        // Exit status 2 means the archive was refused for its member names, on listing as on
        // extraction.
        EXPECT_EQ(RunProgram({kShim, "vb", t / c.name}), 2) << c.name;
        EXPECT_EQ(RunProgram({kShim, "x", "-o+", t / c.name, t / "target"}), 2) << c.name;
        EXPECT_TRUE(fs::is_empty(t / "target")) << c.name;
    }
    // Status 3 for an archive that cannot be opened.
    EXPECT_EQ(RunProgram({kShim, "vb", t / "missing.zip"}), 3);
    // Status 1 for an extraction command line without -o+ and without a destination.
    EXPECT_EQ(RunProgram({kShim, "x", t / "dotdot.zip"}), 1);
}

TEST(ArchiveNames, OnlyFilesAndFoldersAreTaken)
{
    // Lines as bsdtar -tv writes them.
    const std::string verbose =
        "-rwxr-xr-x  0 0      0           6 Dec 15 08:41 Kovra\n"
        "drwxr-xr-x  0 0      0           0 Dec 15 08:41 drivers/\n"
        "lrwxrwxrwx  0 0      0           0 Jan  1  1980 cfg -> ../sentinel\n"
        "hrw-r--r--  0 root   root        0 Dec 15 08:41 f2 link to Kovra\n"
        "prw-r--r--  0 0      0           0 Jan  1  1970 p\n";
    // ListingTypes takes the first character of each verbose line, the type column.
    EXPECT_EQ(ListingTypes(verbose), (std::vector<char>{'-', 'd', 'l', 'h', 'p'}));
    struct Case {
        const char* type;
        bool taken;
    } cases[] = {
        {"-", true}, {"d", true}, {"l", false}, {"h", false}, {"p", false}, {"c", false}, {"b", false}, {"s", false},
    };
    // Only '-' (plain file) and 'd' (folder) are accepted.
    for (const auto& c : cases) EXPECT_EQ(IsPlainMemberType(c.type[0]), c.taken) << c.type;

    std::string bad;
    // The bare listing and the verbose one are paired line by line, so each name gets its type
    // from the matching verbose line.
    auto names = CheckArchiveListing("Kovra\ndrivers/\n", "-rwx Kovra\ndrwx drivers/\n", &bad);
    ASSERT_TRUE(names) << bad;
    EXPECT_EQ(*names, (std::vector<std::string>{"Kovra", "drivers"}));
    // The link "cfg" is what gets reported, though the later "cfg/x" is itself a plain file.
    EXPECT_FALSE(CheckArchiveListing("Kovra\ncfg\ncfg/x\n", "-rwx Kovra\nlrwx cfg -> /etc\n-rw- cfg/x\n", &bad));
    EXPECT_EQ(bad, "cfg");
    // Listings that do not line up refuse the archive.
    EXPECT_FALSE(CheckArchiveListing("Kovra\ncfg\n", "-rwx Kovra\n", &bad));
}

namespace {

// An archive made from an mtree description (types, modes and link targets
// exactly as given); contents come from `file`.
void MakeArchive(const TempFolder& t, const std::string& out, const std::string& entries)
{
    // The file that each entry's "contents=content" reads, resolved against the folder bsdtar runs
    // in.
    WriteFile(t / "content", "content\n");
    WriteFile(t / "members.mtree", "#mtree\n" + entries);
    // The "@" prefix makes bsdtar take its members from the mtree description; it runs in t so
    // that "contents=" paths resolve there.
    ASSERT_EQ(RunProgram({"/usr/bin/bsdtar", "-a", "-cf", out, "@" + (t / "members.mtree")}, nullptr, t.path()), 0)
        << out;
}

}  // namespace

TEST(RarShim, LinkMembersRefuseTheArchiveBeforeAnythingIsWritten)
{
    TempFolder t;
    WriteFile(t / "sentinel/important.conf", "keep me");
    // The attributes shared by every plain file entry in the cases.
    const std::string file = " type=file mode=0644 contents=content\n";
    struct Case {
        const char* name;
        const char* archive;
        std::string entries;
    } cases[] = {
        {"link leaving the folder, then a file through it", "out.zip",
         "./Kovra" + file + "./cfg type=link link=../sentinel\n./cfg/important.conf" + file},
        {"absolute link", "abs.zip", "./Kovra" + file + "./cfg type=link link=" + (t / "sentinel") + "\n"},
        {"link inside the folder", "in.zip", "./Kovra" + file + "./alias type=link link=Kovra\n"},
        {"hard link", "hard.tar", ""},
    };
    // mtree has no hard links: the tar is made from a folder that holds one.
    WriteFile(t / "hl/Kovra", "content\n");
    // link(2) gives "copy" the same inode as "Kovra", so bsdtar stores the second one as a hard
    // link.
    ASSERT_EQ(::link((t / "hl/Kovra").c_str(), (t / "hl/copy").c_str()), 0);
    ASSERT_EQ(RunProgram({"/usr/bin/bsdtar", "-cf", t / "hard.tar", "-C", t / "hl", "Kovra", "copy"}), 0);
    for (const auto& c : cases) {
        const std::string archive = t / c.archive;
        // The hard link case has no mtree entries, so the tar made above is used as it is.
        if (!c.entries.empty()) MakeArchive(t, archive, c.entries);
        fs::create_directories(t / "target");
        std::string out;
        EXPECT_EQ(RunProgram({kShim, "vb", archive}, &out), 2) << c.name;
        // A refused archive prints no names at all, not even those listed before the refused one.
        EXPECT_EQ(out, "") << c.name;
        EXPECT_EQ(RunProgram({kShim, "x", "-o+", archive, t / "target"}), 2) << c.name;
        EXPECT_TRUE(fs::is_empty(t / "target")) << c.name;
        // Nothing was written through the link either.
        EXPECT_EQ(ReadFile(t / "sentinel/important.conf"), "keep me") << c.name;
    }
}

TEST(RarShim, ExtractsWithoutSetIdBitsAndNeverWorldWritable)
{
    TempFolder t;
    MakeArchive(t, t / "modes.zip",
                "./suid type=file mode=06777 contents=content\n./open type=file mode=0666 contents=content\n"
                "./tool type=file mode=0755 contents=content\n./dir type=dir mode=0777\n");
    struct Case {
        mode_t umask;
        mode_t suid, open, tool, dir;
    } cases[] = {
        {022, 0755, 0644, 0755, 0755}, {0, 0775, 0664, 0755, 0775},  // a lax umask still takes away writing by others
    };
    for (const auto& c : cases) {
        const std::string target = t / ("target" + std::to_string(c.umask));
        fs::create_directories(target);
        // The shim inherits the umask; it is put back right after so the rest of the test is not
        // affected.
        const mode_t old = ::umask(c.umask);
        const int rc = RunProgram({kShim, "x", "-o+", t / "modes.zip", target});
        ::umask(old);
        ASSERT_EQ(rc, 0);
        struct stat st {};
        struct {
            const char* name;
            mode_t mode;
        } want[] = {{"suid", c.suid}, {"open", c.open}, {"tool", c.tool}, {"dir", c.dir}};
        for (const auto& w : want) {
            ASSERT_EQ(::stat((target + "/" + w.name).c_str(), &st), 0) << w.name;
            // 07777 keeps the permission, set-id and sticky bits and drops the file type.
            EXPECT_EQ(st.st_mode & 07777, w.mode) << w.name << " with umask " << std::oct << c.umask;
        }
    }
}

TEST(Scripts, ShellQuotingSurvivesAnyPath)
{
    TempFolder t;
    // The path holds a quote, a dollar sign, backticks, double quotes and a backslash.
    const std::string weird = t / "it's a $HOME `x` \"q\" \\ path";
    WriteFile(weird, "content");
    const std::string script = "cat " + ShellQuote(weird) + "\n";
    WriteFile(t / "s.sh", script);
    std::string out;
    EXPECT_EQ(RunProgram({"/bin/sh", t / "s.sh"}, &out), 0);
    // The output matches only if the shell read the quoted text as one literal word naming the
    // file.
    EXPECT_EQ(out, "content");
}

TEST(Scripts, DelupWaitsForTheUpdaterThenReplacesItAndRemovesItself)
{
    TempFolder t;
    // The space and apostrophe in these paths exercise the quoting in the generated script.
    const std::string oldPath = t / "prog dir/Quv'Update";
    const std::string newPath = t / "prog dir/update/Quv'Update";
    const std::string self = t / "prog dir/update/delup.sh";
    WriteFile(oldPath, "old updater");
    WriteFile(newPath, "new updater");
    // A stand-in for the running updater: the script must wait for it.
    pid_t sleeper;
    std::vector<std::string> a = {"/bin/sleep", "60"};
    std::vector<char*> argv = {a[0].data(), a[1].data(), nullptr};
    ASSERT_EQ(posix_spawn(&sleeper, a[0].c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // The script is told which process to wait for and waits at most 30 seconds for it to end.
    WriteFile(self, DelupScript(oldPath, newPath, self, sleeper, 30));
    pid_t script;
    std::vector<std::string> b = {"/bin/sh", self};
    std::vector<char*> bargv = {b[0].data(), b[1].data(), nullptr};
    ASSERT_EQ(posix_spawn(&script, b[0].c_str(), nullptr, nullptr, bargv.data(), environ), 0);
    ::usleep(200 * 1000);
    EXPECT_EQ(ReadFile(oldPath), "old updater");  // still waiting
    ::kill(sleeper, SIGTERM);                     // the updater ends
    ::waitpid(sleeper, nullptr, 0);
    int status = 0;
    ::waitpid(script, &status, 0);
    EXPECT_EQ(ReadFile(oldPath), "new updater");
    // The replaced updater must still be executable.
    EXPECT_TRUE(::access(oldPath.c_str(), X_OK) == 0);
    EXPECT_FALSE(Exists(newPath));
    EXPECT_FALSE(Exists(self));
    // No leftover file beside the replaced one.
    EXPECT_FALSE(Exists(oldPath + ".new"));
}

TEST(Scripts, DelupWaitIsBounded)
{
    TempFolder t;
    WriteFile(t / "old", "o");
    WriteFile(t / "new", "n");
    // Our own process never ends during the test: the bound of 1 s lets it go on.
    WriteFile(t / "delup.sh", DelupScript(t / "old", t / "new", t / "delup.sh", ::getpid(), 1));
    // Once the bound passes, the script goes on, does the replacement and ends with 0.
    EXPECT_EQ(RunProgram({"/bin/sh", t / "delup.sh"}), 0);
    EXPECT_EQ(ReadFile(t / "old"), "n");
}
