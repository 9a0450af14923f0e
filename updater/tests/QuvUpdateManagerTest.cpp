// The updater's work without its window: hand-over, arguments, closing the
// main program only through its own window, shortcuts and the install's
// edge cases.
#include "QuvUpdateDlg.h"
#include "QuvUpdateManager.h"

#include "App.h"
#include "KovraStrings.h"
#include "TestServers.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <thread>

using namespace quvtest;
namespace fs = std::filesystem;

// Declared here so that Spawn can hand the test's own environment on to each child it starts.
extern char** environ;

namespace {

// Starts args[0] as a child process. The first argument is both the program's path and its
// argv[0], and posix_spawn searches no PATH, so callers pass absolute paths. Returns the child's
// pid for Wait or kill.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {})
{
    // The extra entries come first and the whole inherited environment follows, so the children
    // still see everything the test process has set with setenv.
    std::vector<std::string> env = extraEnv;
    for (char** p = environ; *p; ++p) env.emplace_back(*p);
    std::vector<char*> envp, argv;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    // posix_spawn wants non-const char pointers. The vectors a and env own the strings that argv
    // and envp point into, so both must live until the spawn call has returned.
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn(&pid, a[0].c_str(), nullptr, nullptr, argv.data(), envp.data());
    return pid;
}

// Blocks until the child ends and returns its exit status, or -1 when the child did not end
// through exit (for example when a signal killed it).
int Wait(pid_t pid)
{
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds an archive of members, named relative to folder, with bsdtar. With -a, out's suffix picks
// the format, so pc.zip gives a zip and pc.tar a tar. With -P, names such as "../Kovra" are stored
// as written.
void Zip(const std::string& folder, const std::string& out, const std::vector<std::string>& members)
{
    std::vector<std::string> args = {"/usr/bin/bsdtar", "-a", "-P", "-cf", out, "-C", folder};
    args.insert(args.end(), members.begin(), members.end());
    // A failed ASSERT returns only from this helper. The calling test goes on and then fails on
    // its own checks.
    ASSERT_EQ(Wait(Spawn(args)), 0);
}

// Builds the text of a hand-over file, a single VersionInfo section. pid, title and pc fill
// ProcessId, AppTitle and PcVer, so each case can change one field and keep the rest valid.
std::string HandOverText(const std::string& url, const std::string& pid = "12345", const std::string& title = "Kovra",
                         const std::string& pc = "1.0")
{
    return "[VersionInfo]\nIfVer=1\nUeVer=1\nPcVer=" + pc + "\nUpVer=1.00.00\nUpdateUrl=" + url +
           "\nAppTitle=" + title + "\nProcessId=" + pid + "\nSkinId=1\n";
}

}  // namespace

// Each case writes its text to the same zuupdate.ini and expects ReadHandOver to accept it or
// refuse it. Only the schemes http, https and ftp pass. A ProcessId of 0 or one that is not a
// number, an empty title or one of 260 characters, and a PcVer that is empty or 20 digits long are
// all refused.
TEST(HandOver, ChecksOfTheHandOverFile)
{
    TempFolder t;
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"good", HandOverText("http://h/u/zunewupdate.ini"), true},
        {"https", HandOverText("https://h/u/zunewupdate.ini"), true},
        {"ftp", HandOverText("ftp://h/u/zunewupdate.ini"), true},
        {"ftp with user and password", HandOverText("ftp://kovra:Secret@h/u/zunewupdate.ini"), true},
        {"gopher", HandOverText("gopher://h/u/zunewupdate.ini"), false},
        {"too short", HandOverText("http://"), false},
        {"no scheme", HandOverText("h/u/zunewupdate.ini"), false},
        {"no window", HandOverText("http://h/z.ini", "0"), false},
        {"window not a number", HandOverText("http://h/z.ini", "abc"), false},
        {"no title", HandOverText("http://h/z.ini", "1", ""), false},
        {"long title", HandOverText("http://h/z.ini", "1", std::string(260, 't')), false},
        {"empty version", HandOverText("http://h/z.ini", "1", "Kovra", ""), false},
        {"long version", HandOverText("http://h/z.ini", "1", "Kovra", std::string(20, '1')), false},
        {"not ini", "garbage without sections\n", false},
    };
    for (const auto& c : cases) {
        WriteFile(t / "zuupdate.ini", c.text);
        std::string why;
        // On a failed expectation, the case's name and the reason that ReadHandOver wrote into why
        // are printed with it.
        EXPECT_EQ(ReadHandOver(t / "zuupdate.ini", &why).has_value(), c.ok) << c.name << ": " << why;
    }
    // A file that does not exist is refused as well; no reason string is asked for here.
    EXPECT_FALSE(ReadHandOver(t / "missing.ini"));

    // The scheme and host are in upper case, and ProcessId 4294967296123 is larger than 4294967296
    // (2^32), so this checks that the window value keeps all 64 bits.
    WriteFile(t / "zuupdate.ini", HandOverText("HTTP://Update.Example/Kovra/ZuNewUpdate.ini", "4294967296123"));
    auto h = ReadHandOver(t / "zuupdate.ini");
    ASSERT_TRUE(h);
    // Scheme and host without case; the path as written (servers tell case apart).
    EXPECT_EQ(h->updateUrl, "http://update.example/Kovra/ZuNewUpdate.ini");
    EXPECT_EQ(h->mainWindow, 4294967296123LL);
    EXPECT_EQ(h->skinId, 1);
}

// Expected modes: no argument gives 0, and a single "d" with "-", "/" or no prefix gives 1.
// Unknown letters, a repeated flag, "--d" and an empty argument are refused, and a refusal is
// written as -1.
TEST(HandOver, CommandLine)
{
    struct Case {
        std::vector<std::string> args;
        int mode;
    } cases[] = {
        {{}, 0}, {{"-d"}, 1}, {{"/D"}, 1}, {{"d"}, 1}, {{"-x"}, -1}, {{"-d", "-d"}, -1}, {{"--d"}, -1}, {{""}, -1},
    };
    for (const auto& c : cases) {
        auto r = ParseUpdaterArguments(c.args);
        // A refusal has no value, so -1 stands in for it; a present mode is compared as its
        // integer value. The message shows the first argument, or "(none)".
        EXPECT_EQ(r ? int(*r) : -1, c.mode) << (c.args.empty() ? "(none)" : c.args[0]);
    }
}

// A package counts as an archive only by the suffix of its last name: ".rar" or ".zip", in any
// case, at the very end. A bare "rar", a ".rar" folder above the file and ".rarx" do not count.
TEST(HandOver, PackageArchives)
{
    EXPECT_TRUE(IsPackageArchive("/p/update/pc.rar"));
    EXPECT_TRUE(IsPackageArchive("/p/update/PC.ZIP"));
    EXPECT_FALSE(IsPackageArchive("/p/update/pc.tar"));
    EXPECT_FALSE(IsPackageArchive("/p/update/rar"));
    EXPECT_FALSE(IsPackageArchive("/p/up.rar/pc"));
    EXPECT_FALSE(IsPackageArchive("/p/update/pc.rarx"));
}

// HOME and the XDG data variables point into the temporary folder, so FixShortcuts looks only at
// the entries this test writes. Two common folders and one user folder hold menu entries, and the
// home Desktop holds a separate entry.
TEST(Shortcuts, OnlyTheOldProgramNameIsRetargeted)
{
    TempFolder t;
    ::setenv("HOME", (t / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (t / "user").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", ((t / "common1") + ":" + (t / "common2")).c_str(), 1);
    // Common menu entry wins over the user's; the desktop entry is separate.
    WriteFile(t / "common2/applications/Vendor/Kovra.desktop", "[Desktop Entry]\nExec=/opt/k/Frame --tray\n");
    // The user's entry has the same relative name as the common2 entry, which takes precedence.
    // The user's copy must stay as it is, and so the count below is 1.
    WriteFile(t / "user/applications/Vendor/Kovra.desktop", "[Desktop Entry]\nExec=/opt/k/Frame\n");
    WriteFile(t / "home/Desktop/Kovra.desktop", "[Desktop Entry]\nExec=/opt/Frame/FrameX\nTryExec=/opt/Frame/FrameX\n");
    // The folder is given in backslash form. The return value is the number of entry files that
    // were rewritten.
    EXPECT_EQ(CQuvUpdateManager::FixShortcuts("\\Vendor\\"), 1);
    // Only the program's name in Exec changes from Frame to Kovra; the folder and the "--tray"
    // argument stay as they were.
    EXPECT_EQ(ReadFile(t / "common2/applications/Vendor/Kovra.desktop"), "[Desktop Entry]\nExec=/opt/k/Kovra --tray\n");
    EXPECT_EQ(ReadFile(t / "user/applications/Vendor/Kovra.desktop"), "[Desktop Entry]\nExec=/opt/k/Frame\n");
    // "FrameX" in a folder named "Frame" is not the old program.
    EXPECT_EQ(ReadFile(t / "home/Desktop/Kovra.desktop"),
              "[Desktop Entry]\nExec=/opt/Frame/FrameX\nTryExec=/opt/Frame/FrameX\n");
    // A link folder that leaves the menu folder is not followed.
    WriteFile(t / "common1/evil/Kovra.desktop", "Exec=/x/Frame\n");
    // "..\\evil" leads from a menu folder up to common1/evil. The entry there is not touched, and
    // the count is 0.
    EXPECT_EQ(CQuvUpdateManager::FixShortcuts("..\\evil"), 0);
    ::unsetenv("XDG_DATA_DIRS");
    ::unsetenv("XDG_DATA_HOME");
}

namespace {

// A program folder with the archiver shim, a version file and packages in
// update/, as the downloads leave them.
class InstallTest : public ::testing::Test {
protected:
    // Every test starts with the program folder "prog" and a src folder that holds the new
    // versions of both programs, from which packages are zipped.
    void SetUp() override
    {
        MakeProgramFolder(t / "prog");
        WriteFile(t / "src/Kovra", "new main");
        WriteFile(t / "src/QuvUpdate", "new updater");
    }
    // This resets prog, so a second call in the same test moves every later helper and Prepare to
    // a fresh folder. The uninstall script appends "uninstall" to t/events, so a test can see
    // whether the script ran.
    void MakeProgramFolder(const std::string& folder)
    {
        prog = folder;
        fs::create_directories(prog + "/update");
        fs::create_directories(prog + "/drivers");
        fs::copy_file(KOVRA_PROGRAM_DIR "/rar", prog + "/rar");
        WriteFile(prog + "/Kovra", "old main");
        WriteFile(prog + "/QuvUpdate", "old updater");
        WriteFile(prog + "/drivers/UninstallDriver.sh", "echo uninstall >> '" + (t / "events") + "'\n");
    }
    // The update folder's entries, below it, in order.
    std::vector<std::string> UpdateFolderEntries()
    {
        std::vector<std::string> v;
        // 8 is the length of "/update/", so each entry is kept as its path below the update
        // folder, for example "sub/other.zip.ucd".
        for (const auto& e : fs::recursive_directory_iterator(prog + "/update"))
            v.push_back(e.path().string().substr(prog.size() + 8));
        // The iterator gives no set order, so the list is sorted to compare it with a fixed
        // vector.
        std::sort(v.begin(), v.end());
        return v;
    }
    // Writes the version file with FileSizes=10, because a newer version file without FileSizes is
    // refused. It builds a hand-over with local versions 1.0, 1, 1 and 1.00.00 and a fresh
    // manager. It then requires CompareVersions to return 0, as for a usable file, before the
    // package lists are read.
    void Prepare(const std::string& versions, const std::string& lists)
    {
        WriteFile(prog + "/update/zunewupdate.ini", "[VersionInfo]\n" + versions + "FileSizes=10\n" + lists);
        QuvHandOver h;
        h.mainWindow = 1;
        // These match the local PcVer, UeVer, IfVer and UpVer values that HandOverText uses, so
        // only the version text passed to Prepare decides what is newer.
        h.local = {"1.0", "1", "1", "1.00.00"};
        h.updateUrl = "https://127.0.0.1/u/zunewupdate.ini";
        h.appTitle = "Kovra";
        manager = std::make_unique<CQuvUpdateManager>(prog);
        manager->SetParams(h);
        // Gives the archiver, the monitor and the driver scripts up to 30000 ms each, so a slow
        // test machine does not turn a helper into a failure.
        manager->SetHelperWaitMs(30000);
        // A failed ASSERT here ends only Prepare. The test then goes on with a manager whose lists
        // were not read.
        ASSERT_EQ(manager->CompareVersions(nullptr), 0);
        manager->ReadFileLists();
    }
    // Records every question and error id the install raises. Every question is answered no.
    QuvInstallUi Ui()
    {
        QuvInstallUi ui;
        ui.ask = [this](unsigned id) {
            asked.push_back(id);
            return false;
        };
        ui.error = [this](unsigned id) { errors.push_back(id); };
        return ui;
    }
    TempFolder t;
    std::string prog;
    std::unique_ptr<CQuvUpdateManager> manager;
    std::vector<unsigned> asked, errors;
};

}  // namespace

// With no archiver in the program folder, Install returns 0. Exactly one error id, 1222, reaches
// the ui, and the old main program stays.
TEST_F(InstallTest, MissingArchiverStopsWithItsMessage)
{
    fs::remove(prog + "/rar");
    Zip(t / "src", prog + "/update/pc.zip", {"Kovra"});
    Prepare("PcVer=2.0\nUeVer=1\nIfVer=1\nUpVer=1.00.00\n", "[PCFiles]\nPC00=pc.zip\n");
    EXPECT_EQ(manager->Install(Ui()), 0);
    EXPECT_EQ(errors, std::vector<unsigned>{1222});
    EXPECT_EQ(ReadFile(prog + "/Kovra"), "old main");
}

// IsSetupDrivers=1, but drivers/InstallDriver.sh does not exist. The pc package is still
// installed, with the old main program in the backup. Nothing of the updater package is staged in
// update/.
TEST_F(InstallTest, DriverScriptMissingInstallsThePcPackageButNotTheUpdater)
{
    Zip(t / "src", prog + "/update/pc.zip", {"Kovra"});
    Zip(t / "src", prog + "/update/up.zip", {"QuvUpdate"});
    Prepare("PcVer=2.0\nUeVer=1\nIfVer=1\nUpVer=1.00.01\nIsSetupDrivers=1\n",
            "[PCFiles]\nPC00=pc.zip\n[UpdateFiles]\nUP00=up.zip\n");
    EXPECT_EQ(manager->Install(Ui()), 0);
    EXPECT_EQ(ReadFile(prog + "/Kovra"), "new main");
    // BackupFolder ends with a slash, so a file name is appended to it directly.
    EXPECT_EQ(ReadFile(manager->BackupFolder() + "Kovra"), "old main");
    EXPECT_FALSE(Exists(prog + "/update/delup.sh"));
    EXPECT_FALSE(Exists(prog + "/update/QuvUpdate"));
    EXPECT_FALSE(Exists(t / "events"));  // the uninstall script did not run without its partner
}

// From src/inner, the -P option stores the member as "../Kovra", which points above the extraction
// folder. The install is refused before any file is backed up or replaced.
TEST_F(InstallTest, UnsafeMemberNamesStopTheInstallBeforeAnythingMoves)
{
    fs::create_directories(t / "src/inner");
    Zip(t / "src/inner", prog + "/update/pc.zip", {"../Kovra"});
    Prepare("PcVer=2.0\nUeVer=1\nIfVer=1\nUpVer=1.00.00\n", "[PCFiles]\nPC00=pc.zip\n");
    EXPECT_EQ(manager->Install(Ui()), 0);
    EXPECT_EQ(ReadFile(prog + "/Kovra"), "old main");
    // is_empty also needs the backup folder to exist, so it is created before the member names are
    // checked.
    EXPECT_TRUE(fs::is_empty(manager->BackupFolder()));
}

namespace {

// Everything below a folder: path, type, mode, contents and change time; equal
// snapshots mean nothing there was written, moved or deleted.
std::string Snapshot(const std::string& folder)
{
    // lstat records a link itself and not its target, and the iterator does not descend through
    // folder links. A write, chmod, rename or change in link count moves ctime, so equal snapshots
    // show the folder was not touched.
    std::vector<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        lines.push_back(e.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_ctim.tv_sec) +
                        "." + std::to_string(st.st_ctim.tv_nsec) + " " +
                        (S_ISREG(st.st_mode) ? ReadFile(e.path().string()) : ""));
    }
    // Sorted for the same reason as UpdateFolderEntries: the iteration order is not fixed.
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// bsdtar reads an mtree description, named after "@", as the source of the archive. This lets a
// package hold link members and names that exist nowhere on disk. Every file member takes its data
// from t/content, relative to -C t.path().
void MtreeArchive(const TempFolder& t, const std::string& out, const std::string& entries)
{
    WriteFile(t / "content", "from the package\n");
    WriteFile(t / "members.mtree", "#mtree\n" + entries);
    ASSERT_EQ(Wait(Spawn({"/usr/bin/bsdtar", "-C", t.path(), "-a", "-cf", out, "@" + (t / "members.mtree")})), 0);
}

}  // namespace

// The shell archiver maps "vb" to a bsdtar listing of $2 and "x" to extracting $3 into $4. Any
// other first argument ends with status 1.
TEST_F(InstallTest, AnArchiverThatExtractsLinksCannotLeadTheRestoreOutsideTheFolder)
{
    // An archiver that extracts what the archive holds, links included (as
    // rar does): the package's link is created, the file through it is
    // refused, the extraction fails and the backup is restored.
    WriteFile(prog + "/rar",
              "#!/bin/sh\ncase \"$1\" in\n  vb) exec /usr/bin/bsdtar -tf \"$2\" ;;\n"
              "  x) exec /usr/bin/bsdtar -xf \"$3\" -C \"$4\" ;;\nesac\nexit 1\n");
    ::chmod((prog + "/rar").c_str(), 0755);
    // sentinel lies outside the program folder. The package's cfg link points at it through
    // "../sentinel".
    WriteFile(t / "sentinel/important.conf", "keep me");
    const std::string before = Snapshot(t / "sentinel");
    MtreeArchive(t, prog + "/update/pc.zip",
                 "Kovra type=file mode=0755 contents=content\ncfg type=link link=../sentinel\n"
                 "cfg/important.conf type=file mode=0644 contents=content\n");
    Prepare("PcVer=2.0\nUeVer=1\nIfVer=1\nUpVer=1.00.00\n", "[PCFiles]\nPC00=pc.zip\n");
    // Install returns 0. The sentinel must be unchanged, the link must be gone from the program
    // folder, and the old main program must be back.
    EXPECT_EQ(manager->Install(Ui()), 0);
    EXPECT_EQ(Snapshot(t / "sentinel"), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(prog + "/cfg"))) << "the link stayed in the program folder";
    EXPECT_EQ(ReadFile(prog + "/Kovra"), "old main");
}

TEST_F(InstallTest, ALinkInTheProgramFolderIsNeverFollowed)
{
    // The program folder holds a link to a folder outside; the package has a
    // file below the link's name. Nothing outside is moved, not even for a
    // moment, and nothing inside either: the install stops.
    WriteFile(t / "sentinel/important.conf", "keep me");
    // Here the link is already in the program folder before the install, not in the package.
    fs::create_directory_symlink(t / "sentinel", prog + "/cfg");
    const std::string before = Snapshot(t / "sentinel");
    WriteFile(t / "src/cfg/important.conf", "from the package");
    // src/cfg is a real folder, so the zip holds cfg/important.conf, which lies below the link's
    // name in the program folder.
    Zip(t / "src", prog + "/update/pc.zip", {"Kovra", "cfg"});
    Prepare("PcVer=2.0\nUeVer=1\nIfVer=1\nUpVer=1.00.00\n", "[PCFiles]\nPC00=pc.zip\n");
    EXPECT_EQ(manager->Install(Ui()), 0);
    EXPECT_EQ(Snapshot(t / "sentinel"), before);
    EXPECT_EQ(ReadFile(prog + "/Kovra"), "old main");
    // An empty backup shows the install stopped before it copied anything, and the link is still
    // in place afterwards.
    EXPECT_TRUE(fs::is_empty(manager->BackupFolder()));
    EXPECT_TRUE(fs::is_symlink(prog + "/cfg"));
}

// A ".tar" package is not an archive to the install, and PcVer 1.0 is not newer than the local
// 1.0. Both times Install returns 1 and nothing is replaced, so 1 does not mean that a file was
// installed.
TEST_F(InstallTest, PackagesThatAreNotArchivesOrNotNewerAreSkipped)
{
    Zip(t / "src", prog + "/update/pc.tar", {"Kovra"});
    Prepare("PcVer=2.0\nUeVer=1\nIfVer=1\nUpVer=1.00.00\n", "[PCFiles]\nPC00=pc.tar\n");
    EXPECT_EQ(manager->Install(Ui()), 1);
    EXPECT_EQ(ReadFile(prog + "/Kovra"), "old main");

    Zip(t / "src", prog + "/update/pc.zip", {"Kovra"});
    Prepare("PcVer=1.0\nUeVer=1\nIfVer=1\nUpVer=1.00.00\n", "[PCFiles]\nPC00=pc.zip\n");
    EXPECT_EQ(manager->Install(Ui()), 1);
    EXPECT_EQ(ReadFile(prog + "/Kovra"), "old main");
}

// Every helper the install starts (the archiver, the monitor's stop, the
// driver scripts) starts with default signal handling and an empty mask,
// whatever the updater's thread has blocked or its process ignores.
TEST_F(InstallTest, HelpersStartWithDefaultSignalsWhateverTheUpdaterBlocks)
{
    // KOVRA_SIGNAL_REPORT names the file where every reporter writes its signal state.
    // KOVRA_SIGNAL_THEN tells the reporter that stands in for rar to go on to the real archiver.
    // Both are set only around Install.
    const std::string report = t / "signals";
    fs::remove(prog + "/rar");
    fs::copy_file(KOVRA_SIGNAL_REPORT, prog + "/rar");  // reports, then runs the archiver
    // Stopping the monitor starts this copy, and the package carries a new monitor that reports
    // too. The driver scripts exec the reporter, so they succeed and report as well.
    fs::copy_file(KOVRA_SIGNAL_REPORT, prog + "/drivers/KovraMonitor");
    for (const char* script : {"UninstallDriver.sh", "InstallDriver.sh"})
        WriteFile(prog + "/drivers/" + script, "exec '" KOVRA_SIGNAL_REPORT "'\n");
    fs::create_directories(t / "src/drivers");
    fs::copy_file(KOVRA_SIGNAL_REPORT, t / "src/drivers/KovraMonitor");
    // The package holds Kovra and the drivers folder with the reporting monitor, and
    // IsSetupDrivers=1 makes the install run both driver scripts.
    Zip(t / "src", prog + "/update/pc.zip", {"Kovra", "drivers"});
    Prepare("PcVer=2.0\nUeVer=1\nIfVer=1\nUpVer=1.00.00\nIsSetupDrivers=1\n", "[PCFiles]\nPC00=pc.zip\n");
    ::setenv("KOVRA_SIGNAL_REPORT", report.c_str(), 1);
    ::setenv("KOVRA_SIGNAL_THEN", "rar=" KOVRA_PROGRAM_DIR "/rar", 1);
    int result = -1;
    {
        // Install runs only while updater is alive. The block ends it before the two variables are
        // removed again.
        SignalsBlockedAndIgnored updater;
        result = manager->Install(Ui());
    }
    ::unsetenv("KOVRA_SIGNAL_THEN");
    ::unsetenv("KOVRA_SIGNAL_REPORT");
    // On a failure, the install's own log is printed to show the step that stopped it.
    EXPECT_EQ(result, 1) << ::testing::PrintToString(manager->InstallLog());
    EXPECT_EQ(ReadFile(prog + "/Kovra"), "new main");
    int helpers = 0;
    // No faults is the whole check. helpers receives how many reports the file holds, which the
    // next line compares with the five helpers expected.
    EXPECT_EQ(SignalReportFaults(report, &helpers), std::vector<std::string>{});
    // The listing, the monitor's stop, the extraction and the two scripts
    // (the monitor started afterwards may report as well).
    EXPECT_GE(helpers, 5);
}

// A stopped install says why, in both languages.
TEST_F(InstallTest, AStoppedInstallGivesItsReason)
{
    // Every case uses the same versions and list. IsSetupDrivers=1 is there so that the two
    // driver-script cases can fail.
    const std::string versions = "PcVer=2.0\nUeVer=1\nIfVer=1\nUpVer=1.00.00\nIsSetupDrivers=1\n";
    const std::string lists = "[PCFiles]\nPC00=pc.zip\n";
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* text;
        std::string detail;  // the reason's detail begins with this
    } cases[] = {
        {"a member with an unsafe name",
         [&] {
             fs::create_directories(t / "src/inner");
             Zip(t / "src/inner", prog + "/update/pc.zip", {"../Kovra"});
         },
         "update.reason.refused", "../Kovra"},
        {"a link member",
         [&] {
             MtreeArchive(t, prog + "/update/pc.zip",
                          "Kovra type=file mode=0755 contents=content\ncfg type=link link=../sentinel\n");
         },
         "update.reason.refused", "cfg"},
        {"no archive", [&] { WriteFile(prog + "/update/pc.zip", "PK\x03\x04 and then nothing"); },
         "update.reason.unreadable", "pc.zip (bsdtar: "},
        {"a link in the program folder on the way",
         [&] {
             fs::create_directories(t / "elsewhere");
             fs::create_directory_symlink(t / "elsewhere", prog + "/cfg");
             WriteFile(t / "src/cfg/settings.ini", "x");
             Zip(t / "src", prog + "/update/pc.zip", {"Kovra", "cfg"});
         },
         "update.reason.link", "cfg/settings.ini"},
        {"a file where the program folder has a folder",
         [&] {
             WriteFile(prog + "/blocked/inside", "keeps the folder");
             WriteFile(t / "src/blocked", "a file");
             Zip(t / "src", prog + "/update/pc.zip", {"Kovra", "blocked"});
         },
         "update.reason.extract", "pc.zip ("},
        {"a driver script missing", [&] { Zip(t / "src", prog + "/update/pc.zip", {"Kovra"}); },
         "update.reason.noscript", "drivers/InstallDriver.sh"},
        {"a driver script that fails",
         [&] {
             WriteFile(prog + "/drivers/InstallDriver.sh", "exit 3\n");
             Zip(t / "src", prog + "/update/pc.zip", {"Kovra"});
         },
         "update.reason.drivers", "drivers/InstallDriver.sh (exit status 3)"},
        {"no backup folder (the user stops)",
         [&] {
             WriteFile(prog + "/update/bak", "a file where the backups go");
             Zip(t / "src", prog + "/update/pc.zip", {"Kovra"});
         },
         "update.reason.nobackup", "update/bak/"},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each case gets its own program folder, prog1 to prog8, and a remade src folder, so
        // nothing one case leaves affects the next.
        MakeProgramFolder(t / ("prog" + std::to_string(++n)));
        fs::remove_all(t / "src");
        WriteFile(t / "src/Kovra", "new main");
        // The case builds its package and its obstacle before Prepare, and Prepare reads the
        // version file and lists from that state.
        c.make();
        Prepare(versions, lists);
        EXPECT_EQ(manager->Install(Ui()), 0) << c.name;
        EXPECT_EQ(manager->Failure().text, c.text) << c.name << ": " << manager->Failure().detail;
        // rfind with position 0 returns 0 only when detail begins with the expected text. The
        // rest, such as bsdtar's message, may vary.
        EXPECT_EQ(manager->Failure().detail.rfind(c.detail, 0), 0u) << c.name << ": " << manager->Failure().detail;
    }
    // As the user reads them.
    kovra::res::SetLanguage(kovra::res::Language::English);
    EXPECT_EQ(QuvFailureText({"update.reason.refused", "../Kovra"}),
              "Fail to update: the package holds a member that may not be installed: ../Kovra");
    EXPECT_EQ(QuvFailureText({"update.reason.diskfull", "/p/update/"}), "Fail to update: the disk is full: /p/update/");
    EXPECT_EQ(QuvFailureText({}), "Fail to update!");
    kovra::res::SetLanguage(kovra::res::Language::Chinese);
    EXPECT_EQ(QuvFailureText({"update.reason.refused", "../Kovra"}),
              "升级失败：升级包中含有不允许安装的成员：../Kovra");
    EXPECT_EQ(QuvFailureText({"update.reason.digest", "pc.zip"}), "升级失败：升级包与其校验值不符：pc.zip");
    EXPECT_EQ(QuvFailureText({}), "升级失败!");
    kovra::res::FollowLocale();
}

// What an attempt leaves that no later one needs goes at its end: the
// refused package, the version file, backup folders without files. A partial
// download stays for a resume, and the device packages for their programs.
TEST_F(InstallTest, TheEndOfAnAttemptRemovesWhatNoLaterOneNeeds)
{
    // Device, pc and updater lists. The pc package sits in a subfolder, so the removal of folders
    // made for packages is checked too.
    const std::string lists = "[UEFiles]\nUE00=fw.bin\n[PCFiles]\nPC00=sub/pc.zip\n[UpdateFiles]\nUP00=up.zip\n";
    const std::string versions = "PcVer=2.0\nUeVer=1\nIfVer=1\nUpVer=1.00.01\n";

    // Refused: nothing of it stays but the partial updater package and the device file.
    fs::create_directories(t / "src/inner");
    fs::create_directories(prog + "/update/sub");
    // The package is refused because of its member name. fw.bin is a device package, and
    // up.zip.ucd is the partial download of the updater package.
    Zip(t / "src/inner", prog + "/update/sub/pc.zip", {"../Kovra"});
    WriteFile(prog + "/update/fw.bin", "firmware");
    WriteFile(prog + "/update/up.zip.ucd", "the first bytes");
    Prepare(versions, lists);
    EXPECT_EQ(manager->Install(Ui()), 0);
    // A refused install still leaves an empty backup folder, which RemoveLeftovers removes
    // together with sub, the package and the version file.
    EXPECT_TRUE(fs::is_directory(manager->BackupFolder()));
    manager->RemoveLeftovers();
    EXPECT_EQ(UpdateFolderEntries(), (std::vector<std::string>{"fw.bin", "up.zip.ucd"}));

    // Extracted and put back: the backup is empty again, and goes; an older
    // backup with files stays. A folder made for a package stays while it
    // holds a partial download.
    MakeProgramFolder(t / "second");
    WriteFile(prog + "/blocked/inside", "keeps the folder");
    WriteFile(t / "src/blocked", "a file");
    fs::create_directories(prog + "/update/sub");
    Zip(t / "src", prog + "/update/sub/pc.zip", {"Kovra", "blocked"});
    WriteFile(prog + "/update/sub/other.zip.ucd", "partial");
    WriteFile(prog + "/update/bak/20200101000000/Kovra", "an older main");
    Prepare("PcVer=2.0\nUeVer=1\nIfVer=1\nUpVer=1.00.00\n", "[PCFiles]\nPC00=sub/pc.zip\n");
    EXPECT_EQ(manager->Install(Ui()), 0);
    EXPECT_EQ(ReadFile(prog + "/Kovra"), "old main");
    manager->RemoveLeftovers();
    EXPECT_EQ(UpdateFolderEntries(), (std::vector<std::string>{"bak", "bak/20200101000000", "bak/20200101000000/Kovra",
                                                               "sub", "sub/other.zip.ucd"}));

    // Installed: the backup with the replaced file stays, the package goes.
    MakeProgramFolder(t / "third");
    Zip(t / "src", prog + "/update/pc.zip", {"Kovra"});
    Prepare("PcVer=2.0\nUeVer=1\nIfVer=1\nUpVer=1.00.00\n", "[PCFiles]\nPC00=pc.zip\n");
    EXPECT_EQ(manager->Install(Ui()), 1);
    // The backup's path below update/, still ending in "/". For example, "bak/X/" gives "bak/X" as
    // the folder entry and "bak/X/Kovra" as its file.
    const std::string backup = manager->BackupFolder().substr(prog.size() + 8);
    manager->RemoveLeftovers();
    EXPECT_EQ(UpdateFolderEntries(),
              (std::vector<std::string>{"bak", backup.substr(0, backup.size() - 1), backup + "Kovra"}));

    // Offered and not taken: the version file goes.
    MakeProgramFolder(t / "fourth");
    // Here there is no Prepare and no Install: a manager made just to tidy up removes the version
    // file, and update/ ends up empty.
    WriteFile(prog + "/update/zunewupdate.ini", "[VersionInfo]\nPcVer=2.0\nUeVer=1\nIfVer=1\nUpVer=1\nFileSizes=9\n");
    CQuvUpdateManager offered(prog);
    offered.RemoveLeftovers();
    EXPECT_EQ(UpdateFolderEntries(), std::vector<std::string>{});
}

// A partial download that no download would continue goes at the end of an
// attempt, its name only; one that a download continues stays. The folders
// made for the entries go once empty, never a link in a folder's place.
TEST_F(InstallTest, TheEndOfAnAttemptRemovesRefusedPartialFilesByTheirNameOnly)
{
    const std::string elsewhere = t / "elsewhere";
    WriteFile(elsewhere + "/file", "not ours to change");
    WriteFile(elsewhere + "/folder/inside", "nor this");
    const std::string u = prog + "/update/";
    // A hard link, a symbolic link, a FIFO and two folders stand where partial downloads would be.
    // A folder made for fw5 and one for up.bin stay empty. "linked" is a link that points at a
    // folder outside.
    ASSERT_EQ(::link((elsewhere + "/file").c_str(), (u + "pc.zip.ucd").c_str()), 0);
    ASSERT_EQ(::symlink((elsewhere + "/file").c_str(), (u + "up.zip.ucd").c_str()), 0);
    ASSERT_EQ(::mkfifo((u + "fw1.bin.ucd").c_str(), 0600), 0);
    fs::create_directories(u + "fw2.bin.ucd");
    fs::create_directories(u + "fw3.bin.ucd");
    WriteFile(u + "fw3.bin.ucd/kept", "a folder with something in it is not emptied");
    WriteFile(u + "deep/er/fw4.bin.ucd", "continued by a later attempt");
    fs::create_directories(u + "made/for/it");
    fs::create_directories(u + "made/too");
    ASSERT_EQ(::symlink((elsewhere + "/folder").c_str(), (u + "linked").c_str()), 0);
    ASSERT_EQ(::symlink((elsewhere + "/file").c_str(), (u + "zunewupdate.ini.ucd").c_str()), 0);
    Prepare("PcVer=2.0\nUeVer=1\nIfVer=1\nUpVer=1.00.01\n",
            "[UEFiles]\nUE00=fw1.bin\nUE01=fw2.bin\nUE02=fw3.bin\nUE03=deep/er/fw4.bin\nUE04=made/for/it/fw5.bin\n"
            "UE05=linked/fw6.bin\n[PCFiles]\nPC00=pc.zip\n[UpdateFiles]\nUP00=up.zip\nUP01=made/too/up.bin\n");
    // Only deep/er/fw4.bin.ucd, fw3.bin.ucd with its file, their folders and the link "linked"
    // remain. Every other partial name, the empty made folders and the version file are removed.
    manager->RemoveLeftovers();
    EXPECT_EQ(UpdateFolderEntries(), (std::vector<std::string>{"deep", "deep/er", "deep/er/fw4.bin.ucd", "fw3.bin.ucd",
                                                               "fw3.bin.ucd/kept", "linked"}));
    EXPECT_EQ(ReadFile(elsewhere + "/file"), "not ours to change");
    EXPECT_EQ(ReadFile(elsewhere + "/folder/inside"), "nor this");
    struct stat st {};
    ASSERT_EQ(::stat((elsewhere + "/file").c_str(), &st), 0);
    // Before the removal the file had two names. A link count of 1 shows that pc.zip.ucd was
    // removed as a name and the file itself was neither written nor deleted.
    EXPECT_EQ(st.st_nlink, 1u);
}

// The dialog fetches the version file on a worker and cancels through the
// manager when it ends. The worker may get going only after that cancel (the
// user's Cancel while the dialog checks): the cancel still ends the fetch,
// else closing the updater waits for the whole transfer.
TEST(VersionFileRead, ACancelBeforeTheWorkerGetsGoingEndsTheFetch)
{
    const std::string body = "[VersionInfo]\nPcVer=2.0\nUeVer=1\nIfVer=1\nUpVer=1.00.00\nFileSizes=10\n";
    // The server answers every request with the whole body and closes the connection, so any fetch
    // that gets going succeeds.
    ScriptedServer server([&](const std::string&, int fd) {
        ScriptedServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                        "\r\nConnection: close\r\n\r\n" + body);
    });
    TempFolder t;
    QuvHandOver h;
    h.local = {"1.0", "1", "1", "1.00.00"};
    h.updateUrl = server.url("u/zunewupdate.ini");
    CQuvUpdateManager cancelled(t.path());
    cancelled.SetParams(h);
    // The cancel comes before any fetch has started. The fetch must still fail and leave no
    // version file behind.
    cancelled.CancelDownloads();
    EXPECT_FALSE(cancelled.FetchVersionFile());
    EXPECT_FALSE(fs::exists(cancelled.VersionFilePath()));

    // Without a cancel the same server gives the file.
    CQuvUpdateManager manager(t.path());
    manager.SetParams(h);
    ASSERT_TRUE(manager.FetchVersionFile()) << manager.Failure().text;
    EXPECT_EQ(ReadFile(manager.VersionFilePath()), body);
}

TEST(VersionFileRead, WhatIsNotAUsableVersionFileIsRefusedAtOnceAndRemoved)
{
    TempFolder t;
    CQuvUpdateManager manager(t.path());
    QuvHandOver h;
    h.local = {"1.0", "1", "1", "1.00.00"};
    manager.SetParams(h);
    // Each case puts something at the version file's path. CompareVersions must return -1 with the
    // expected reason and remove whatever stands there. symlink_status also counts a leftover FIFO
    // or link.
    const std::string path = manager.VersionFilePath();
    fs::create_directories(t / "update");
    struct Case {
        const char* name;
        std::function<void()> make;
        QuvFailure why;
    } cases[] = {
        {"a FIFO nobody writes to",
         [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         {"update.version.unreadable", ""}},
        {"beyond 256 KiB",
         [&] {
             // 300 * 1024 bytes of ';' make the file larger than 262144 bytes (256 * 1024), the
             // size that the reason's detail gives.
             WriteFile(path, "[VersionInfo]\nPcVer=2\nUeVer=1\nIfVer=1\nUpVer=1\nFileSizes=1\n" +
                                 std::string(300 * 1024, ';'));
         },
         {"update.version.toolarge", "262144"}},
        {"newer without FileSizes",
         [&] { WriteFile(path, "[VersionInfo]\nPcVer=2\nUeVer=1\nIfVer=1\nUpVer=1.00.00\n"); },
         {"update.version.nosize", ""}},
        {"a page", [&] { WriteFile(path, "<html>Not Found</html>"); }, {"update.version.notini", "1"}},
        {"a version too long",
         [&] { WriteFile(path, "[VersionInfo]\nPcVer=2\nUeVer=1\nIfVer=12345678901234567890\nUpVer=1\n"); },
         {"update.version.toolong", "IfVer"}},
        {"a digest that is none",
         [&] {
             WriteFile(path,
                       "[VersionInfo]\nPcVer=2\nUeVer=1\nIfVer=1\nUpVer=1\nFileSizes=1\n"
                       "[UpdateFiles]\nUP00=up.zip\nUP00Sha256=abc\n");
         },
         {"update.version.badvalue", "UP00Sha256"}},
        {"a link path that leads out",
         [&] { WriteFile(path, "[VersionInfo]\nPcVer=2\nUeVer=1\nIfVer=1\nUpVer=1\nKovraLinkPath=\\..\\x\n"); },
         {"update.version.path", "KovraLinkPath"}},
    };
    for (const auto& c : cases) {
        c.make();
        EXPECT_EQ(manager.CompareVersions(nullptr), -1) << c.name;
        EXPECT_EQ(manager.Failure().text, c.why.text) << c.name;
        EXPECT_EQ(manager.Failure().detail, c.why.detail) << c.name;
        EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.name;
    }
    // After the last case the path is free. A usable file gives 0 and no known failure.
    WriteFile(path, "[VersionInfo]\nPcVer=2\nUeVer=1\nIfVer=1\nUpVer=1.00.00\nFileSizes=5\n");
    EXPECT_EQ(manager.CompareVersions(nullptr), 0);
    EXPECT_FALSE(manager.Failure().known());
    EXPECT_TRUE(Exists(path));  // a usable one stays until its lists are read
}

TEST(CloseMainProgram, CommandsGoOnlyToTheKovraOfOurFolder)
{
    TempFolder t;
    const std::string rt = t / "rt";
    fs::create_directories(rt);
    ::chmod(rt.c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", rt.c_str(), 1);
    const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + rt, "QT_QPA_PLATFORM=offscreen",
                                          "LD_LIBRARY_PATH=" KOVRA_PROGRAM_DIR};
    struct Peer {
        std::string folder, name;
        bool accepted;
    } peers[] = {
        {t / "other", "Kovra", false},        // another installation
        {t / "ours", "KovraMonitor", false},  // our folder, another program
        {t / "ours", "Kovra", true},
    };
    for (const auto& p : peers) {
        fs::create_directories(p.folder);
        const std::string exe = p.folder + "/" + p.name;
        fs::copy_file(KOVRA_STANDIN_KOVRA, exe, fs::copy_options::overwrite_existing);
        const std::string info = t / "info", log = t / "log";
        fs::remove(info);
        fs::remove(log);
        const pid_t pid = Spawn({exe, "Kovra", info, log}, env);
        // Polls for up to 1500 * 20 ms, which is 30 s.
        for (int i = 0; i < 1500 && !Exists(info); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(Exists(info)) << exe;
        CQuvUpdateManager manager(t / "ours");
        QuvHandOver h;
        h.mainWindow = std::stoll(ReadFile(info));
        manager.SetParams(h);
        // This is true for all three peers, including the other installation and the other name.
        // Only PostCloseCommands tells them apart.
        EXPECT_TRUE(CQuvUpdateManager::MainProgramRunning());
        EXPECT_EQ(manager.PostCloseCommands(), p.accepted) << exe;
        // Only our folder's Kovra takes the commands. It logs WM_APP_END and then ID_TRAY_EXIT and
        // exits with 0. The others log nothing and are ended with SIGTERM.
        if (p.accepted) {
            EXPECT_EQ(Wait(pid), 0);
            EXPECT_EQ(ReadFile(log), "WM_APP_END\nID_TRAY_EXIT\n");
            EXPECT_FALSE(CQuvUpdateManager::MainProgramRunning());
        } else {
            EXPECT_EQ(ReadFile(log), "");
            ::kill(pid, SIGTERM);
            Wait(pid);
        }
    }
}

// Only UpVer is newer (1.00.01 against 1.00.00), so the offer lists the updater package alone.
// KOVRA_UPDATER_AUTO is removed and the language set, so the dialog waits in kOffered with English
// texts.
TEST(UpdateDialog, OnlyTheUpdaterNewerOffersItAloneWithItsDescription)
{
    EnsureGuiApplication();
    TempFolder t;
    fs::create_directories(t / "rt");
    ::chmod((t / "rt").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (t / "rt").c_str(), 1);
    ::unsetenv("KOVRA_UPDATER_AUTO");
    kovra::res::SetLanguage(kovra::res::Language::English);
    WriteFile(t / "update/zunewupdate.ini",
              "[VersionInfo]\nPcVer=1.0\nUeVer=1\nIfVer=1\nUpVer=1.00.01\nFileSizes=10\n"
              "PCInfo=PC notes\nUPInfo=Updater notes\\r\\nline two\n[UpdateFiles]\nUP00=up.zip\n");
    CQuvUpdateManager manager(t.path());
    QuvHandOver h;
    h.mainWindow = 1;
    h.local = {"1.0", "1", "1", "1.00.00"};
    h.updateUrl = "https://127.0.0.1/zunewupdate.ini";
    h.appTitle = "Kovra";
    manager.SetParams(h);
    CQuvUpdateDlg dlg(&manager, false, 3);
    ASSERT_TRUE(dlg.Create(CQuvUpdateDlg::IDD));
    // Messages are pumped until the dialog reaches kOffered, with 10000 as the limit.
    ASSERT_TRUE(PumpMessagesUntil([&] { return dlg.GetState() == CQuvUpdateDlg::kOffered; }, 10000));
    auto* list = dynamic_cast<CListCtrl*>(dlg.GetDlgItem(CQuvUpdateDlg::IDC_LIST));
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetItemCount(), 1);
    EXPECT_EQ(list->GetItemText(0, 0), "Kovra Update");
    // The single item carries 3 as its data and is selected.
    EXPECT_EQ(list->GetItemData(0), 3u);
    EXPECT_EQ(list->GetNextItem(-1, LVNI_SELECTED), 0);
    // The escaped "\r\n" written in UPInfo becomes one line break in the description.
    EXPECT_EQ(dlg.GetDlgItemText(CQuvUpdateDlg::IDC_DESCRIPTION), "Updater notes\nline two");
    EXPECT_TRUE(dlg.GetDlgItem(CQuvUpdateDlg::IDC_NEXT)->IsWindowEnabled());
    dlg.DestroyWindow();
}

namespace {

// A main program of our folder that ends only on its third exit command (or never).
struct SlowKovra {
    TempFolder t;
    pid_t pid = -1;
    std::string log;
    HWND hwnd = 0;
    bool Start(const std::string& exits)
    {
        fs::create_directories(t / "rt");
        ::chmod((t / "rt").c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", (t / "rt").c_str(), 1);
        const std::string exe = t / "Kovra";
        fs::copy_file(KOVRA_STANDIN_KOVRA, exe);
        log = t / "log";
        pid =
            Spawn({exe, "Kovra", t / "info", log, exits},
                  {"XDG_RUNTIME_DIR=" + (t / "rt"), "QT_QPA_PLATFORM=offscreen", "LD_LIBRARY_PATH=" KOVRA_PROGRAM_DIR});
        for (int i = 0; i < 1500 && !Exists(t / "info"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!Exists(t / "info")) return false;
        hwnd = std::stoll(ReadFile(t / "info"));
        return true;
    }
    ~SlowKovra()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

}  // namespace

TEST(CloseDialog, PostsAgainEveryTickUntilTheMainProgramHasEnded)
{
    EnsureGuiApplication();
    ::unsetenv("KOVRA_UPDATER_AUTO");
    SlowKovra kovra;
    ASSERT_TRUE(kovra.Start("3"));
    CQuvUpdateManager manager(kovra.t.path());
    QuvHandOver h;
    h.mainWindow = kovra.hwnd;
    manager.SetParams(h);
    // The hook presses OK as soon as the dialog is shown. It is cleared right after DoModal, so no
    // later dialog gets the same click.
    CDialog::SetShownHook([](CDialog* d) { d->PostMessage(WM_COMMAND, IDOK, 0); });
    CQuvCloseKovra close(&manager);
    const auto result = close.DoModal();
    CDialog::SetShownHook({});
    EXPECT_EQ(result, IDOK);
    // Reaped here, so pid is reset to keep the destructor from killing or waiting again.
    EXPECT_EQ(Wait(kovra.pid), 0);
    kovra.pid = -1;
    // The first post with OK, then more on the timer until the mutex went
    // (at least two: the program ends on the third).
    EXPECT_EQ(
        ReadFile(kovra.log).rfind("WM_APP_END\nID_TRAY_EXIT\nWM_APP_END\nID_TRAY_EXIT\nWM_APP_END\nID_TRAY_EXIT\n", 0),
        0u);
    EXPECT_GE(close.PollCount(), 2);
    EXPECT_FALSE(CQuvUpdateManager::MainProgramRunning());
}

TEST(CloseDialog, CancelStopsTheUpdateAndLeavesTheMainProgramRunning)
{
    EnsureGuiApplication();
    ::unsetenv("KOVRA_UPDATER_AUTO");
    SlowKovra kovra;
    ASSERT_TRUE(kovra.Start("1000"));
    CQuvUpdateManager manager(kovra.t.path());
    QuvHandOver h;
    h.mainWindow = kovra.hwnd;
    manager.SetParams(h);
    CDialog::SetShownHook([](CDialog* d) {
        d->PostMessage(WM_COMMAND, IDOK, 0);
        d->PostMessage(WM_COMMAND, IDCANCEL, 0);
    });
    CQuvCloseKovra close(&manager);
    const auto result = close.DoModal();
    CDialog::SetShownHook({});
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_TRUE(CQuvUpdateManager::MainProgramRunning());
    // waitpid with WNOHANG returns 0 while the child exists and has not changed state. The
    // destructor then kills it.
    EXPECT_EQ(::waitpid(kovra.pid, nullptr, WNOHANG), 0);  // still running
}
