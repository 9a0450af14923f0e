// The updater end to end on loopback: nginx serves the version file and the
// packages, QuvUpdate runs offscreen from a program folder of its own against
// a stand-in main program and a stand-in monitor.
#include "NamedMutex.h"
#include "TestServers.h"
#include "VersionFile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

using namespace quvtest;
namespace fs = std::filesystem;

extern char** environ;

namespace {

const std::string kBuildProgramDir = KOVRA_PROGRAM_DIR;

std::vector<std::string> ReadLines(const std::string& path)
{
    std::vector<std::string> v;
    std::istringstream in(ReadFile(path));
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

void WriteExecutable(const std::string& path, const std::string& text)
{
    WriteFile(path, text);
    ::chmod(path.c_str(), 0755);
}

// stderrFile: where the program's standard error goes ("" = the test's).
pid_t Start(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& stderrFile = "")
{
    std::vector<std::string> e = env;
    for (char** p = environ; *p; ++p) {
        const std::string v = *p;
        const std::string key = v.substr(0, v.find('=') + 1);
        bool replaced = false;
        for (const auto& x : env)
            if (x.rfind(key, 0) == 0) replaced = true;
        if (!replaced) e.push_back(v);
    }
    std::vector<char*> envp, argv;
    for (auto& s : e) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> a = args;
    for (auto& s : a) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!stderrFile.empty())
        posix_spawn_file_actions_addopen(&fa, 2, stderrFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, a[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

// Exit status, or -1 when the bound passed (the process is then killed).
int WaitFor(pid_t pid, std::chrono::seconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    int status = 0;
    while (std::chrono::steady_clock::now() < end) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

bool WaitUntil(const std::function<bool()>& pred, std::chrono::seconds bound)
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

// Everything below a folder: path, type, mode, contents and change time.
std::string Snapshot(const std::string& folder)
{
    std::vector<std::string> lines;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        lines.push_back(e.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_ctim.tv_sec) +
                        "." + std::to_string(st.st_ctim.tv_nsec) + " " +
                        (S_ISREG(st.st_mode) ? ReadFile(e.path().string()) : ""));
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// An archive from an mtree description: types, modes and link targets as given.
std::string MtreeZip(const std::string& folder, const std::string& out, const std::string& entries)
{
    WriteFile(folder + "/members.mtree", "#mtree\n" + entries);
    const pid_t pid = Start({"/usr/bin/bsdtar", "-C", folder, "-a", "-cf", out, "@" + folder + "/members.mtree"}, {});
    EXPECT_EQ(WaitFor(pid, std::chrono::seconds(30)), 0);
    return ReadFile(out);
}

std::string Zip(const std::string& folder, const std::string& out, const std::vector<std::string>& members)
{
    std::vector<std::string> args = {"/usr/bin/bsdtar", "-a", "-cf", out, "-C", folder};
    args.insert(args.end(), members.begin(), members.end());
    const pid_t pid = Start(args, {});
    EXPECT_EQ(WaitFor(pid, std::chrono::seconds(30)), 0);
    return ReadFile(out);
}

class UpdaterEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.Start()) << server.error();
        prog = t / "Kovra Folder";  // a blank in the path on purpose
        fs::create_directories(prog + "/update");
        fs::create_directories(prog + "/drivers");
        fs::create_directories(t / "rt");
        ::chmod((t / "rt").c_str(), 0700);
        // The updater built with scripted presses (the program folder's one has none).
        fs::copy_file(KOVRA_SCRIPTED_UPDATER, prog + "/QuvUpdate");
        fs::copy_file(kBuildProgramDir + "/rar", prog + "/rar");
        fs::copy_file(std::string(KOVRA_STANDIN_KOVRA), prog + "/Kovra");
        // Pictures and skins of the program folder.
        for (const char* d : {"res", "Styles"})
            if (fs::exists(kBuildProgramDir + "/" + d))
                fs::create_directory_symlink(kBuildProgramDir + "/" + d, prog + "/" + d);
        oldKovra = ReadFile(prog + "/Kovra");
        oldUpdater = ReadFile(prog + "/QuvUpdate");
        events = t / "events.log";
        // A folder beside the program folder: nothing an update does may change it.
        sentinel = t / "sentinel";
        WriteFile(sentinel + "/important.conf", "keep me");
        WriteFile(sentinel + "/sub/more.txt", "and me");
        sentinelBefore = Snapshot(sentinel);
        WriteFile(prog + "/Frame", "the main program of an older release");
        WriteFile(prog + "/data.txt", "old data");
        WriteExecutable(prog + "/drivers/KovraMonitor", "#!/bin/sh\necho \"old-monitor $*\" >> '" + events + "'\n");
        WriteFile(prog + "/drivers/UninstallDriver.sh", "echo old-uninstall >> '" + events + "'\n");
        WriteFile(prog + "/drivers/InstallDriver.sh", "echo old-install >> '" + events + "'\n");
        // Shortcuts pointing at the old program.
        WriteFile(t / "data/applications/Tolvex/Kovra.desktop",
                  "[Desktop Entry]\nType=Application\nName=Kovra\nExec=\"" + prog + "/Frame\" %u\n");
        WriteFile(t / "home/Desktop/Kovra.desktop", "[Desktop Entry]\nType=Application\nName=Kovra\nExec=" + t.path() +
                                                        "/nospace/Frame\nTryExec=" + t.path() + "/nospace/Frame\n");
        env = {"QT_QPA_PLATFORM=offscreen",
               "XDG_RUNTIME_DIR=" + (t / "rt"),
               "HOME=" + (t / "home"),
               "XDG_DATA_HOME=" + (t / "data"),
               "XDG_DATA_DIRS=" + (t / "nodata"),
               "LD_LIBRARY_PATH=" + kBuildProgramDir,
               "LD_PRELOAD=" + std::string(KOVRA_MESSAGEBOX_SCRIPT),
               "KOVRA_MESSAGEBOX_LOG=" + (t / "boxes.log"),
               "KOVRA_UPDATER_AUTO=1"};
        // Screenshots under a display (see updater/README.md).
        if (const char* shots = std::getenv("KOVRA_SCREENSHOT_DIR"); shots && *shots) {
            env.push_back(std::string("KOVRA_SCREENSHOT_DIR=") + shots);
            if (const char* p = std::getenv("QT_QPA_PLATFORM")) env[0] = std::string("QT_QPA_PLATFORM=") + p;
        }
    }

    void TearDown() override
    {
        if (kovraPid > 0) {
            ::kill(kovraPid, SIGKILL);
            ::waitpid(kovraPid, nullptr, 0);
        }
    }

    // The packages on the server: pc.zip (main program, data, monitor,
    // driver scripts) and up.zip (the updater).
    void MakePackages(const std::string& pcFolder = "pkg")
    {
        const std::string src = t / "src";
        WriteFile(src + "/pc/Kovra", "new main program");
        WriteFile(src + "/pc/data.txt", "new data");
        WriteExecutable(src + "/pc/drivers/KovraMonitor", "#!/bin/sh\necho \"new-monitor $*\" >> '" + events + "'\n");
        WriteFile(src + "/pc/drivers/UninstallDriver.sh", "echo new-uninstall >> '" + events + "'\n");
        WriteFile(src + "/pc/drivers/InstallDriver.sh", "echo new-install >> '" + events + "'\n");
        // Bytes that do not compress, so that the package has some size.
        std::string filler(300000, '\0');
        std::uint64_t x = 88172645463325252ULL;
        for (auto& c : filler) {
            x ^= x << 13, x ^= x >> 7, x ^= x << 17;
            c = static_cast<char>(x);
        }
        WriteFile(src + "/pc/filler.bin", filler);
        pcZip = Zip(src + "/pc", t / "pc.zip", {"Kovra", "data.txt", "drivers", "filler.bin"});
        WriteExecutable(src + "/up/QuvUpdate", "#!/bin/sh\necho the new updater\n");
        upZip = Zip(src + "/up", t / "up.zip", {"QuvUpdate"});
        WriteFile(server.root() + "/" + pcFolder + "/pc.zip", pcZip);
        WriteFile(server.root() + "/" + pcFolder + "/up.zip", upZip);
    }

    std::string VersionFile(const std::string& pcDigest, const std::string& upDigest, bool withUp = true)
    {
        std::string v =
            "[VersionInfo]\nPcVer=2.0.0\nUeVer=1.00.00\nIfVer=1.00.00\nUpVer=1.00.01\n"
            "KovraLinkPath=\\Tolvex\\\nFileSizes=" +
            std::to_string(pcZip.size() + upZip.size()) +
            "\nIsSetupDrivers=1\nPCInfo=New main program\\r\\nand data\nUPInfo=New updater\n"
            "[PCFiles]\nPC00=pc.zip\nPC00Sha256=" +
            pcDigest + "\n";
        if (withUp) v += "[UpdateFiles]\nUP00=up.zip\nUP00Sha256=" + upDigest + "\n";
        return v;
    }

    void Publish(const std::string& folder, const std::string& versionFile)
    {
        WriteFile(server.root() + "/" + folder + "/zunewupdate.ini", versionFile);
        url = server.url(folder + "/zunewupdate.ini");
    }

    void StartKovra()
    {
        const std::string info = t / "kovra.info";
        fs::remove(info);
        kovraPid = Start({prog + "/Kovra", "Kovra", info, t / "kovra.log"}, env);
        ASSERT_GT(kovraPid, 0);
        ASSERT_TRUE(WaitUntil([&] { return Exists(info); }, std::chrono::seconds(30)));
        hwnd = ReadLines(info).at(0);
    }

    void WriteHandOver()
    {
        WriteFile(prog + "/update/zuupdate.ini",
                  "[VersionInfo]\nIfVer=1.00.00\nUeVer=1.00.00\nPcVer=1.0.0\nUpVer=1.00.00\nUpdateUrl=" + url +
                      "\nAppTitle=Kovra\nProcessId=" + hwnd + "\nSkinId=0\n");
    }

    int RunUpdater(const std::vector<std::string>& extraEnv = {}, std::vector<std::string> args = {"-d"})
    {
        std::vector<std::string> e = env;
        e.insert(e.end(), extraEnv.begin(), extraEnv.end());
        args.insert(args.begin(), prog + "/QuvUpdate");
        const pid_t pid = Start(args, e, t / "updater.err");
        return WaitFor(pid, std::chrono::seconds(120));
    }

    std::string LastBox()
    {
        auto lines = ReadLines(t / "boxes.log");
        return lines.empty() ? "" : lines.back();
    }

    // The text of the last box (the log's line is caption, text and type, tab-separated).
    std::string LastBoxText()
    {
        const std::string line = LastBox();
        const auto a = line.find('\t');
        const auto b = line.rfind('\t');
        return a == std::string::npos || b == a ? line : line.substr(a + 1, b - a - 1);
    }

    std::vector<std::string> UpdateFolderEntries()
    {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(prog + "/update")) v.push_back(e.path().filename().string());
        std::sort(v.begin(), v.end());
        return v;
    }

    std::string BackupFolder()
    {
        for (const auto& e : fs::directory_iterator(prog + "/update/bak")) return e.path().string();
        return "";
    }

    // After a refused package: the installed main program is the old one and
    // still starts, and nothing beside the program folder changed.
    void ExpectProgramIntact()
    {
        EXPECT_EQ(Snapshot(sentinel), sentinelBefore);
        EXPECT_TRUE(ReadFile(prog + "/Kovra") == oldKovra) << "the main program was replaced";
        if (kovraPid > 0) {
            ::kill(kovraPid, SIGKILL);
            ::waitpid(kovraPid, nullptr, 0);
            kovraPid = -1;
        }
        StartKovra();
        EXPECT_NE(hwnd, "0");
    }

    TempFolder t;
    NginxServer server;
    std::string prog, events, url, hwnd = "0", oldKovra, oldUpdater, pcZip, upZip, sentinel, sentinelBefore;
    std::vector<std::string> env;
    pid_t kovraPid = -1;
};

}  // namespace

TEST_F(UpdaterEndToEnd, DownloadsClosesKovraInstallsAndReplacesItself)
{
    MakePackages();
    Publish("pkg", VersionFile(quv::Sha256OfData(pcZip), quv::Sha256OfData(upZip)));
    StartKovra();
    WriteHandOver();
    EXPECT_EQ(RunUpdater(), 0);
    EXPECT_NE(LastBox().find("Success to update!"), std::string::npos) << ReadFile(t / "boxes.log");

    // The main program was asked to end, and did.
    EXPECT_EQ(WaitFor(kovraPid, std::chrono::seconds(30)), 0);
    kovraPid = -1;
    EXPECT_EQ(ReadLines(t / "kovra.log"), (std::vector<std::string>{"WM_APP_END", "ID_TRAY_EXIT"}));

    // New files in place, old ones in the backup.
    EXPECT_EQ(ReadFile(prog + "/Kovra"), "new main program");
    EXPECT_EQ(ReadFile(prog + "/data.txt"), "new data");
    const std::string bak = BackupFolder();
    ASSERT_FALSE(bak.empty());
    EXPECT_EQ(ReadFile(bak + "/Kovra"), oldKovra);
    EXPECT_EQ(ReadFile(bak + "/data.txt"), "old data");
    EXPECT_EQ(ReadFile(bak + "/QuvUpdate"), oldUpdater);
    EXPECT_FALSE(Exists(prog + "/Frame"));

    // The old monitor was stopped before anything moved, the new one started
    // (detached, so at its own pace), and the new driver scripts ran in order.
    ASSERT_TRUE(WaitUntil([&] { return ReadLines(events).size() >= 4; }, std::chrono::seconds(30)));
    auto ev = ReadLines(events);
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0], "old-monitor -s");
    ev.erase(std::find(ev.begin(), ev.end(), "new-monitor "));
    EXPECT_EQ(ev, (std::vector<std::string>{"old-monitor -s", "new-uninstall", "new-install"}));

    // Shortcuts point at the new program.
    EXPECT_NE(ReadFile(t / "data/applications/Tolvex/Kovra.desktop").find("Exec=\"" + prog + "/Kovra\" %u"),
              std::string::npos);
    const std::string desk = ReadFile(t / "home/Desktop/Kovra.desktop");
    EXPECT_NE(desk.find("Exec=" + t.path() + "/nospace/Kovra\n"), std::string::npos) << desk;
    EXPECT_NE(desk.find("TryExec=" + t.path() + "/nospace/Kovra\n"), std::string::npos) << desk;

    // The updater replaced itself once it had ended; nothing temporary is left.
    ASSERT_TRUE(WaitUntil([&] { return !Exists(prog + "/update/delup.sh"); }, std::chrono::seconds(30)));
    EXPECT_EQ(ReadFile(prog + "/QuvUpdate"), "#!/bin/sh\necho the new updater\n");
    EXPECT_EQ(UpdateFolderEntries(), std::vector<std::string>{"bak"});
}

TEST_F(UpdaterEndToEnd, BadDigestRefusesThePackageAndChangesNothing)
{
    MakePackages();
    Publish("pkg", VersionFile(quv::Sha256OfData("something else"), quv::Sha256OfData(upZip)));
    StartKovra();
    WriteHandOver();
    RunUpdater();
    EXPECT_NE(LastBox().find("Fail to update: a package does not match its checksum: pc.zip"), std::string::npos)
        << ReadFile(t / "boxes.log");
    EXPECT_EQ(ReadFile(prog + "/Kovra"), oldKovra);
    EXPECT_EQ(UpdateFolderEntries(), std::vector<std::string>{});
    EXPECT_TRUE(ReadFile(t / "kovra.log").empty());  // the main program was left alone
    ExpectProgramIntact();
}

TEST_F(UpdaterEndToEnd, MissingPackageStopsWithAConnectionErrorAndChangesNothing)
{
    MakePackages();
    fs::remove(server.root() + "/pkg/up.zip");
    Publish("pkg", VersionFile(quv::Sha256OfData(pcZip), quv::Sha256OfData(upZip)));
    StartKovra();
    WriteHandOver();
    RunUpdater();
    EXPECT_NE(LastBox().find("Fail to update: the server did not deliver the file: up.zip (HTTP status 404)"),
              std::string::npos)
        << ReadFile(t / "boxes.log");
    EXPECT_EQ(ReadFile(prog + "/Kovra"), oldKovra);
    // The package that did come is of no use to a later run, which fetches it anew.
    EXPECT_EQ(UpdateFolderEntries(), std::vector<std::string>{});
    EXPECT_TRUE(ReadFile(t / "kovra.log").empty());
    ExpectProgramIntact();
}

TEST_F(UpdaterEndToEnd, FailedExtractionRestoresTheBackup)
{
    // The package holds a file where the program folder has a non-empty
    // folder: the archiver can't extract it.
    MakePackages();
    WriteFile(t / "src/pc/blocked", "a file");
    WriteFile(t / "src/pc/newfile.txt", "x");
    pcZip = Zip(t / "src/pc", t / "pc.zip", {"Kovra", "data.txt", "drivers", "newfile.txt", "blocked"});
    WriteFile(server.root() + "/pkg/pc.zip", pcZip);
    WriteFile(prog + "/blocked/inside", "keeps the folder");
    Publish("pkg", VersionFile(quv::Sha256OfData(pcZip), quv::Sha256OfData(upZip), false));
    StartKovra();
    WriteHandOver();
    RunUpdater();
    EXPECT_NE(LastBox().find("Fail to update: the package could not be unpacked (the installed files were put back): "
                             "pc.zip (blocked: "),
              std::string::npos)
        << ReadFile(t / "boxes.log");
    EXPECT_EQ(ReadFile(prog + "/Kovra"), oldKovra);
    EXPECT_EQ(ReadFile(prog + "/data.txt"), "old data");
    EXPECT_FALSE(Exists(prog + "/newfile.txt"));
    // Neither the package nor the emptied backup folder is left behind.
    EXPECT_EQ(UpdateFolderEntries(), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(prog + "/drivers/KovraMonitor").find("old-monitor"), std::string("#!/bin/sh\necho \"").size());
    // The old monitor was stopped and started again; no driver script ran.
    ASSERT_TRUE(WaitUntil([&] { return ReadLines(events).size() >= 2; }, std::chrono::seconds(30)));
    EXPECT_EQ(ReadLines(events), (std::vector<std::string>{"old-monitor -s", "old-monitor "}));
    ExpectProgramIntact();
}

// A full disk is the reason given, whether it fills while the package comes
// or while it is unpacked; a partial download stays for a later run. The
// updater runs from a copy of the program folder on a small file system in a
// mount namespace of its own.
TEST_F(UpdaterEndToEnd, AFullDiskIsTheReasonGiven)
{
    if (::geteuid() != 0 || WaitFor(Start({"/usr/bin/unshare", "-m", "/bin/true"}, {}), std::chrono::seconds(30)) != 0)
        GTEST_SKIP() << "a file system of its own needs root and mount namespaces";
    MakePackages();
    Publish("pkg", VersionFile(quv::Sha256OfData(pcZip), "", false));
    hwnd = "5";  // no main program runs: the install starts at once
    const std::string mnt = t / "mnt", left = t / "left";
    fs::create_directories(mnt);
    struct Case {
        const char* name;
        std::uintmax_t free;
        const char* left;
    } cases[] = {
        {"while downloading", 100 * 1024, "pc.zip.ucd\n"},
        {"while unpacking", pcZip.size() + 150 * 1024, ""},
    };
    for (const auto& c : cases) {
        WriteHandOver();
        std::uintmax_t used = 0;
        for (const auto& e : fs::recursive_directory_iterator(prog))
            if (e.is_regular_file() && !e.is_symlink()) used += (e.file_size() + 4095) / 4096 * 4096;
        const std::string script =
            "mount -t tmpfs -o size=" + std::to_string(used + c.free) +
            ",mode=0755 kovra \"$1\" && cp -a \"$2/.\" \"$1/\" && \"$1/QuvUpdate\" -d; ls -A \"$1/update\" > \"$3\"";
        std::vector<std::string> e = env;
        const pid_t pid =
            Start({"/usr/bin/unshare", "-m", "/bin/sh", "-c", script, "sh", mnt, prog, left}, e, t / "updater.err");
        EXPECT_EQ(WaitFor(pid, std::chrono::seconds(120)), 0) << c.name;
        EXPECT_NE(LastBox().find("Fail to update: the disk is full: "), std::string::npos)
            << c.name << ": " << ReadFile(t / "boxes.log") << ReadFile(t / "updater.err");
        EXPECT_EQ(ReadFile(left), c.left) << c.name;
    }
    EXPECT_EQ(ReadFile(prog + "/Kovra"), oldKovra);
}

TEST_F(UpdaterEndToEnd, CancelledDownloadResumesOnTheNextRun)
{
    MakePackages("slow");
    Publish("slow", VersionFile(quv::Sha256OfData(pcZip), quv::Sha256OfData(upZip), false));
    StartKovra();
    WriteHandOver();
    RunUpdater({"KOVRA_UPDATER_CANCEL_AT=60000"});
    // Ended without a message, with the partial package kept.
    const std::string partial = prog + "/update/pc.zip.ucd";
    ASSERT_TRUE(Exists(partial)) << ReadFile(t / "boxes.log") << "\n"
                                 << [&] {
                                        std::string s;
                                        for (const auto& l : server.AccessLog()) s += l + "\n";
                                        for (const auto& e : UpdateFolderEntries()) s += e + " ";
                                        return s;
                                    }();
    EXPECT_EQ(UpdateFolderEntries(), std::vector<std::string>{"pc.zip.ucd"});
    const auto kept = fs::file_size(partial);
    EXPECT_GE(kept, 60000u);
    EXPECT_LT(kept, pcZip.size());
    EXPECT_EQ(ReadFile(prog + "/Kovra"), oldKovra);

    WriteHandOver();
    EXPECT_EQ(RunUpdater(), 0);
    EXPECT_NE(LastBox().find("Success to update!"), std::string::npos) << ReadFile(t / "boxes.log");
    EXPECT_EQ(ReadFile(prog + "/Kovra"), "new main program");
    // The second request went on from the kept bytes.
    bool resumed = false;
    for (const auto& l : server.AccessLog(4))
        if (l.find("/slow/pc.zip 206 \"bytes=" + std::to_string(kept) + "-\"") != std::string::npos) resumed = true;
    EXPECT_TRUE(resumed);
}

// A partial package in the update folder that leads elsewhere (a hard or
// symbolic link) or is no file (a FIFO) is never written through, whether
// the server honours ranges or not: the download starts afresh, the trace
// says so, the file elsewhere keeps its bytes and the install succeeds.
TEST_F(UpdaterEndToEnd, APartialPackageThatLeadsElsewhereIsReplacedAndTheInstallSucceeds)
{
    MakePackages();
    WriteFile(server.root() + "/norange/pc.zip", pcZip);
    hwnd = "5";  // no main program runs: the install starts at once
    const std::string partial = prog + "/update/pc.zip.ucd", elsewhere = t / "elsewhere/pc.zip.part";
    // The package's first bytes: continuing them would even give the right package.
    const std::string first = pcZip.substr(0, 70000);
    struct Case {
        const char* name;
        const char* folder;
        std::function<int()> make;
    } cases[] = {
        {"a hard link, the server honours ranges", "pkg", [&] { return ::link(elsewhere.c_str(), partial.c_str()); }},
        {"a hard link, the server ignores ranges", "norange",
         [&] { return ::link(elsewhere.c_str(), partial.c_str()); }},
        {"a symbolic link", "pkg", [&] { return ::symlink(elsewhere.c_str(), partial.c_str()); }},
        {"a FIFO", "pkg", [&] { return ::mkfifo(partial.c_str(), 0600); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(elsewhere, first);
        WriteFile(prog + "/Kovra", oldKovra);
        fs::remove(t / "updater.err");
        ASSERT_EQ(c.make(), 0);
        Publish(c.folder, VersionFile(quv::Sha256OfData(pcZip), "", false));
        WriteHandOver();
        EXPECT_EQ(RunUpdater({"KOVRA_TRACE=1"}), 0);
        EXPECT_EQ(LastBoxText(), "Success to update!") << ReadFile(t / "boxes.log");
        EXPECT_EQ(ReadFile(prog + "/Kovra"), "new main program");
        EXPECT_TRUE(ReadFile(elsewhere) == first) << "written through: " << ReadFile(elsewhere).size() << " bytes";
        struct stat st {};
        ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_NE(ReadFile(t / "updater.err").find("pc.zip.ucd was "), std::string::npos)
            << ReadFile(t / "updater.err");
        EXPECT_EQ(UpdateFolderEntries(), std::vector<std::string>{"bak"});
        fs::remove_all(prog + "/update/bak");
    }
    // Every package download started from the first byte.
    for (const auto& l : server.AccessLog()) {
        if (l.find("pc.zip") == std::string::npos) continue;
        EXPECT_NE(l.find(" \"-\" "), std::string::npos) << l;
    }
}

// The end of an attempt removes what it refused and the folders it made,
// following no link: a partial package it would not continue (the name
// only), the folder of a package installed from a subfolder.
TEST_F(UpdaterEndToEnd, TheEndOfAnAttemptRemovesWhatItRefusedAndTheFoldersItMade)
{
    MakePackages();
    hwnd = "5";
    const std::string elsewhere = t / "elsewhere/up.zip.part";
    WriteFile(elsewhere, upZip.substr(0, 1000));

    // The PC package is missing on the server: the attempt ends before the
    // updater package, whose partial file is a hard link to a file elsewhere.
    fs::remove(server.root() + "/pkg/pc.zip");
    ASSERT_EQ(::link(elsewhere.c_str(), (prog + "/update/up.zip.ucd").c_str()), 0);
    Publish("pkg", VersionFile(quv::Sha256OfData(pcZip), quv::Sha256OfData(upZip)));
    WriteHandOver();
    RunUpdater();
    EXPECT_NE(LastBoxText().find("HTTP status 404"), std::string::npos) << LastBox();
    EXPECT_EQ(UpdateFolderEntries(), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(elsewhere), upZip.substr(0, 1000));

    // The same with a symbolic link: the link goes, not what it leads to.
    ASSERT_EQ(::symlink(elsewhere.c_str(), (prog + "/update/up.zip.ucd").c_str()), 0);
    WriteHandOver();
    RunUpdater();
    EXPECT_EQ(UpdateFolderEntries(), std::vector<std::string>{});
    EXPECT_EQ(ReadFile(elsewhere), upZip.substr(0, 1000));

    // Installed from a subfolder of the server folder: the folders made for it go.
    WriteFile(server.root() + "/pkg/sub/dir/pc.zip", pcZip);
    std::string version = VersionFile(quv::Sha256OfData(pcZip), "", false);
    version.replace(version.find("PC00=pc.zip"), 11, "PC00=sub/dir/pc.zip");
    Publish("pkg", version);
    WriteHandOver();
    EXPECT_EQ(RunUpdater(), 0);
    EXPECT_EQ(LastBoxText(), "Success to update!") << ReadFile(t / "boxes.log");
    EXPECT_EQ(ReadFile(prog + "/Kovra"), "new main program");
    EXPECT_EQ(UpdateFolderEntries(), std::vector<std::string>{"bak"});
}

// A hand-over file that is refused goes (its name only): whatever it is, it
// would refuse every later start the same way.
TEST_F(UpdaterEndToEnd, ARefusedHandOverFileGoesButNotWhatItLeadsTo)
{
    url = server.url("pkg/zunewupdate.ini");
    const std::string handOver = prog + "/update/zuupdate.ini", elsewhere = t / "elsewhere/settings.ini";
    const std::string refused = "[VersionInfo]\nProcessId=0\n";
    struct Case {
        const char* name;
        std::function<int()> make;
    } cases[] = {
        {"ProcessId 0",
         [&] {
             WriteFile(handOver, refused);
             return 0;
         }},
        {"a symbolic link to a refused file elsewhere", [&] { return ::symlink(elsewhere.c_str(), handOver.c_str()); }},
        {"a hard link to a refused file elsewhere", [&] { return ::link(elsewhere.c_str(), handOver.c_str()); }},
        {"a FIFO", [&] { return ::mkfifo(handOver.c_str(), 0600); }},
        {"an empty folder", [&] { return ::mkdir(handOver.c_str(), 0700); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile(elsewhere, refused);
        ASSERT_EQ(c.make(), 0);
        RunUpdater();
        EXPECT_EQ(LastBoxText(), "Please run QuvUpdate from main program!");
        EXPECT_FALSE(fs::exists(fs::symlink_status(handOver)));
        EXPECT_EQ(ReadFile(elsewhere), refused);
    }
}

TEST_F(UpdaterEndToEnd, StartUpChecksEndWithTheirMessages)
{
    url = server.url("pkg/zunewupdate.ini");
    hwnd = "5";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string url;
        const char* box;
        bool handOverKept;
    } cases[] = {
        {"unknown argument", {"-x"}, url, "Please run QuvUpdate from main program!", true},
        {"two arguments", {"-d", "-d"}, url, "Please run QuvUpdate from main program!", true},
        // A hand-over file that was read and refused goes: it would refuse every later start.
        {"gopher address",
         {"-d"},
         "gopher://127.0.0.1/zunewupdate.ini",
         "Please run QuvUpdate from main program!",
         false},
        {"short address", {"-d"}, "http://", "Please run QuvUpdate from main program!", false},
    };
    for (const auto& c : cases) {
        url = c.url;
        WriteHandOver();
        RunUpdater({}, c.args);
        EXPECT_NE(LastBox().find(c.box), std::string::npos) << c.name << ": " << LastBox();
        EXPECT_EQ(Exists(prog + "/update/zuupdate.ini"), c.handOverKept) << c.name;
    }
    // No hand-over file at all.
    fs::remove(prog + "/update/zuupdate.ini");
    RunUpdater();
    EXPECT_NE(LastBox().find("Please run QuvUpdate from main program!"), std::string::npos);

    // A second updater.
    ::setenv("XDG_RUNTIME_DIR", (t / "rt").c_str(), 1);
    kovra::sys::NamedMutex running("update_Mutex");
    ASSERT_TRUE(running.held());
    url = server.url("pkg/zunewupdate.ini");
    WriteHandOver();
    RunUpdater();
    EXPECT_NE(LastBox().find("Update procedures have been shipped!"), std::string::npos) << LastBox();
    EXPECT_TRUE(Exists(prog + "/update/zuupdate.ini"));
}

TEST_F(UpdaterEndToEnd, NothingNewerSaysSoAndChangesNothing)
{
    MakePackages();
    Publish("pkg", "[VersionInfo]\nPcVer=1.0.0\nUeVer=1.00.00\nIfVer=1.00.00\nUpVer=1.00.00\nFileSizes=0\n");
    StartKovra();
    WriteHandOver();
    EXPECT_EQ(RunUpdater(), 0);
    EXPECT_NE(LastBox().find("Already is the latest version"), std::string::npos) << LastBox();
    EXPECT_EQ(ReadFile(prog + "/Kovra"), oldKovra);
    EXPECT_FALSE(Exists(prog + "/update/zuupdate.ini"));
    EXPECT_TRUE(ReadFile(t / "kovra.log").empty());
}

// A version file that can't be fetched or used ends with its reason, in the
// user's language.
TEST_F(UpdaterEndToEnd, UnusableVersionFileOrNoServerGivesItsReasonInBothLanguages)
{
    MakePackages();
    hwnd = "5";
    FtpServer ftp;
    FtpServer::Options o;
    o.user = "kovra";
    o.password = "Pa55-Word";
    ASSERT_TRUE(ftp.Start(o)) << ftp.error();
    WriteFile(ftp.root() + "/pkg/zunewupdate.ini", VersionFile(quv::Sha256OfData(pcZip), quv::Sha256OfData(upZip)));
    auto published = [this](const std::string& file) {
        return [this, file] {
            Publish("pkg", file);
            return url;
        };
    };
    const std::string badAddressEn =
        "the update address is not valid (an \"@\", \":\" or \"/\" in its user name or password is written %40, "
        "%3A or %2F)";
    const std::string badAddressZh = "升级地址无效（用户名或密码中的 \"@\"、\":\" 或 \"/\" 应写作 %40、%3A 或 %2F）";
    struct Case {
        const char* name;
        std::function<std::string()> address;
        std::string en, zh;  // the reason
    } cases[] = {
        {"no such file on the server", [&] { return server.url("pkg/missing.ini"); },
         "the server answered with HTTP status 404", "服务器返回 HTTP 状态 404"},
        {"not a version file", published("<html><body>Moved</body></html>\n"),
         "the version file is not an INI file (line 1)", "版本文件不是 INI 文件（第 1 行）"},
        {"no PcVer", published("[VersionInfo]\nUeVer=1\nIfVer=1\nUpVer=1\n"), "the version file has no PcVer",
         "版本文件中缺少 PcVer"},
        {"an entry that leads out of the update folder",
         published("[VersionInfo]\nPcVer=2.0\nUeVer=1\nIfVer=1\nUpVer=1\nFileSizes=5\n[PCFiles]\nPC00=../Kovra\n"),
         "PC00 in the version file is not a safe relative path", "版本文件中的 PC00 不是安全的相对路径"},
        {"newer, FileSizes 0", published("[VersionInfo]\nPcVer=2.0\nUeVer=1\nIfVer=1\nUpVer=1.00.01\nFileSizes=0\n"),
         "the version file offers a newer version without FileSizes", "版本文件提供了新版本，但没有 FileSizes"},
        {"FileSizes beyond 64 bits",
         published("[VersionInfo]\nPcVer=2.0\nUeVer=1\nIfVer=1\nUpVer=1.00.00\n"
                   "FileSizes=18446744073709551616\n[PCFiles]\nPC00=pc.zip\nPC00Sha256=" +
                   quv::Sha256OfData(pcZip) + "\n"),
         "FileSizes in the version file is not valid", "版本文件中的 FileSizes 无效"},
        {"larger than a version file may be",
         published("[VersionInfo]\nPcVer=2.0\nUeVer=1\nIfVer=1\nUpVer=1\nFileSizes=5\n" + std::string(300000, ';')),
         "the version file is larger than 262144 bytes", "版本文件大于 262144 字节"},
        {"FTP login refused", [&] { return ftp.url("pkg/zunewupdate.ini", "kovra:wrong"); },
         "the server refused the user name or password", "服务器拒绝了用户名或密码"},
        {"FTP without such a file", [&] { return ftp.url("pkg/missing.ini", "kovra:Pa55-Word"); },
         "the server has no version file at the update address", "升级地址处的服务器上没有版本文件"},
        {"a raw @ in the password", [&] { return ftp.url("pkg/zunewupdate.ini", "kovra:Pa55@Word"); }, badAddressEn,
         badAddressZh},
        {"a raw / in the password", [&] { return ftp.url("pkg/zunewupdate.ini", "kovra:Pa55/Word"); }, badAddressEn,
         badAddressZh},
        {"nobody listens", [] { return std::string("http://127.0.0.1:1/zunewupdate.ini"); },
         "the connection to the server failed: ", "与服务器的连接失败："},
    };
    for (const auto& c : cases) {
        url = c.address();
        for (const bool chinese : {false, true}) {
            WriteHandOver();
            RunUpdater({chinese ? "LC_ALL=zh_CN.UTF-8" : "LC_ALL=C"});
            const std::string expected =
                chinese ? "读取版本信息失败：" + c.zh : "Fail to read version information: " + c.en;
            EXPECT_EQ(LastBoxText().substr(0, expected.size()), expected) << c.name;
            // Nothing fetched after it, and the unusable file is not kept.
            EXPECT_EQ(UpdateFolderEntries(), std::vector<std::string>{}) << c.name;
        }
    }
    for (const auto& l : server.AccessLog()) EXPECT_EQ(l.find("pc.zip"), std::string::npos) << l;
    // The password shows in no message.
    EXPECT_EQ(ReadFile(t / "boxes.log").find("Pa55"), std::string::npos);
}

TEST_F(UpdaterEndToEnd, AnOversizedVersionFileIsNotFetchedWhole)
{
    // 64 MiB that begin like a version file.
    std::string huge = "[VersionInfo]\nPcVer=2.0\nUeVer=1\nIfVer=1\nUpVer=1.00.01\nFileSizes=5\n";
    while (huge.size() < (64u << 20)) huge += "; padding padding padding padding padding padding padding padding\n";
    Publish("pkg", huge);
    hwnd = "5";
    WriteHandOver();
    const auto start = std::chrono::steady_clock::now();
    RunUpdater();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
    EXPECT_EQ(LastBoxText(), "Fail to read version information: the version file is larger than 262144 bytes")
        << LastBox();
    EXPECT_EQ(UpdateFolderEntries(), std::vector<std::string>{});
    const auto log = server.AccessLog(1);
    ASSERT_EQ(log.size(), 1u);
    const long long sent = std::atoll(log[0].substr(log[0].rfind(' ') + 1).c_str());
    EXPECT_LT(sent, 16LL << 20) << log[0];
}

TEST_F(UpdaterEndToEnd, APackageWithALinkIsRefusedAndNothingOutsideChanges)
{
    // The right digest, and members Kovra, cfg (a link to the folder beside
    // the program folder) and cfg/important.conf.
    const std::string src = t / "hostile";
    WriteFile(src + "/content", "overwritten");
    pcZip = MtreeZip(src, t / "pc.zip",
                     "Kovra type=file mode=0755 contents=content\ncfg type=link link=../sentinel\n"
                     "cfg/important.conf type=file mode=0644 contents=content\n");
    WriteFile(server.root() + "/pkg/pc.zip", pcZip);
    Publish("pkg", VersionFile(quv::Sha256OfData(pcZip), "", false));
    StartKovra();
    WriteHandOver();
    RunUpdater();
    EXPECT_NE(LastBox().find("Fail to update: the package holds a member that may not be installed: cfg"),
              std::string::npos)
        << ReadFile(t / "boxes.log");
    EXPECT_FALSE(fs::exists(fs::symlink_status(prog + "/cfg")));
    EXPECT_EQ(UpdateFolderEntries(), std::vector<std::string>{});
    ExpectProgramIntact();
}

TEST_F(UpdaterEndToEnd, SetIdAndWorldWritableModesAreNotInstalled)
{
    // As root the archiver would otherwise keep them whole.
    MakePackages();
    const std::string src = t / "src/pc";
    pcZip = MtreeZip(src, t / "pc.zip",
                     "Kovra type=file mode=0755 contents=Kovra\ndata.txt type=file mode=0666 contents=data.txt\n"
                     "drivers type=dir mode=0777\n"
                     "drivers/KovraMonitor type=file mode=06755 contents=drivers/KovraMonitor\n"
                     "drivers/UninstallDriver.sh type=file mode=04777 contents=drivers/UninstallDriver.sh\n"
                     "drivers/InstallDriver.sh type=file mode=0644 contents=drivers/InstallDriver.sh\n");
    WriteFile(server.root() + "/pkg/pc.zip", pcZip);
    Publish("pkg", VersionFile(quv::Sha256OfData(pcZip), "", false));
    StartKovra();
    WriteHandOver();
    const mode_t old = ::umask(022);
    EXPECT_EQ(RunUpdater(), 0);
    ::umask(old);
    EXPECT_NE(LastBox().find("Success to update!"), std::string::npos) << ReadFile(t / "boxes.log");
    struct {
        const char* path;
        mode_t mode;
    } want[] = {
        {"Kovra", 0755},
        {"data.txt", 0644},
        {"drivers/KovraMonitor", 0755},
        {"drivers/UninstallDriver.sh", 0755},
        {"drivers/InstallDriver.sh", 0644},
    };
    for (const auto& w : want) {
        struct stat st {};
        ASSERT_EQ(::stat((prog + "/" + w.path).c_str(), &st), 0) << w.path;
        EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
    }
    EXPECT_EQ(Snapshot(sentinel), sentinelBefore);
}

TEST_F(UpdaterEndToEnd, TheShippedUpdaterPressesNothingForTheUser)
{
    // The program folder's own QuvUpdate, with the scripted run's variables
    // inherited: it offers the update and waits for the user.
    fs::copy_file(kBuildProgramDir + "/QuvUpdate", prog + "/QuvUpdate", fs::copy_options::overwrite_existing);
    MakePackages();
    Publish("pkg", VersionFile(quv::Sha256OfData(pcZip), quv::Sha256OfData(upZip)));
    StartKovra();
    WriteHandOver();
    std::vector<std::string> e = env;
    e.push_back("KOVRA_UPDATER_CANCEL_AT=1");
    const pid_t pid = Start({prog + "/QuvUpdate", "-d"}, e);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(server.AccessLog(1).size(), 1u);  // the version file was fetched
    std::this_thread::sleep_for(std::chrono::seconds(3));
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the updater did not wait for the user";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    for (const auto& l : server.AccessLog()) EXPECT_EQ(l.find(".zip"), std::string::npos) << l;
    EXPECT_TRUE(ReadFile(t / "kovra.log").empty());
    EXPECT_EQ(ReadFile(prog + "/Kovra"), oldKovra);
}

TEST_F(UpdaterEndToEnd, OverFtpWithUserAndPassword)
{
    MakePackages();
    FtpServer ftp;
    FtpServer::Options o;
    o.user = "kovra";
    o.password = "Pa55-Word";
    ASSERT_TRUE(ftp.Start(o)) << ftp.error();
    WriteFile(ftp.root() + "/pkg/pc.zip", pcZip);
    WriteFile(ftp.root() + "/pkg/up.zip", upZip);
    WriteFile(ftp.root() + "/pkg/zunewupdate.ini", VersionFile(quv::Sha256OfData(pcZip), quv::Sha256OfData(upZip)));
    // A partial package from an earlier run is continued.
    WriteFile(prog + "/update/pc.zip.ucd", pcZip.substr(0, 70000));
    // Scheme and host in capitals: only they are lower-cased, never the password.
    url = ftp.url("pkg/zunewupdate.ini", "kovra:Pa55-Word");
    url.replace(0, 3, "FTP");
    StartKovra();
    WriteHandOver();
    EXPECT_EQ(RunUpdater({"KOVRA_TRACE=1"}), 0);
    EXPECT_NE(LastBox().find("Success to update!"), std::string::npos) << ReadFile(t / "boxes.log");
    EXPECT_TRUE(ReadFile(prog + "/Kovra") == "new main program");
    const auto commands = ftp.Commands();
    EXPECT_NE(std::find(commands.begin(), commands.end(), "USER kovra"), commands.end());
    EXPECT_NE(std::find(commands.begin(), commands.end(), "REST 70000"), commands.end());
    EXPECT_NE(std::find(commands.begin(), commands.end(), "RETR up.zip"), commands.end());
    // The password shows in no log and no message.
    for (const std::string& f : {t / "boxes.log", t / "updater.err"})
        EXPECT_EQ(ReadFile(f).find("Pa55-Word"), std::string::npos) << f;
}

TEST_F(UpdaterEndToEnd, UnlistedDigestOverPlainHttpIsRefusedUnlessAllowed)
{
    MakePackages();
    Publish("pkg", "[VersionInfo]\nPcVer=2.0.0\nUeVer=1.00.00\nIfVer=1.00.00\nUpVer=1.00.00\nFileSizes=" +
                       std::to_string(pcZip.size()) + "\n[PCFiles]\nPC00=pc.zip\n");
    StartKovra();
    WriteHandOver();
    RunUpdater();
    EXPECT_NE(LastBox().find("without a checksum"), std::string::npos) << LastBox();
    EXPECT_FALSE(Exists(prog + "/update/pc.zip"));
    ExpectProgramIntact();

    // Config.ini allows unchecked packages explicitly.
    WriteFile(prog + "/Config.ini", "[Update]\nAllowUncheckedPackages=1\n");
    WriteHandOver();
    EXPECT_EQ(RunUpdater(), 0);
    EXPECT_NE(LastBox().find("Success to update!"), std::string::npos) << LastBox();
    EXPECT_EQ(ReadFile(prog + "/Kovra"), "new main program");
}

TEST_F(UpdaterEndToEnd, BrokenTransferIsRepeatedAfterAPauseAndContinued)
{
    MakePackages();
    const std::string version = VersionFile(quv::Sha256OfData(pcZip), quv::Sha256OfData(upZip), false);
    std::atomic<int> packageRequests{0};
    ScriptedServer scripted([&](const std::string& head, int fd) {
        const bool isVersion = head.find("GET /zunewupdate.ini ") == 0;
        const std::string& body = isVersion ? version : pcZip;
        if (!isVersion && packageRequests++ == 0) {
            // The first package transfer breaks off after 50000 bytes.
            ScriptedServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\n\r\n" + body.substr(0, 50000));
            ScriptedServer::Reset(fd);
            return;
        }
        const long long from = ScriptedServer::RangeStart(head);
        if (from > 0) {
            ScriptedServer::SendAll(fd, "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                                            "-" + std::to_string(body.size() - 1) + "/" + std::to_string(body.size()) +
                                            "\r\nContent-Length: " + std::to_string(body.size() - from) +
                                            "\r\nConnection: close\r\n\r\n" +
                                            body.substr(static_cast<std::size_t>(from)));
        } else {
            ScriptedServer::SendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\nConnection: close\r\n\r\n" + body);
        }
    });
    url = scripted.url("zunewupdate.ini");
    StartKovra();
    WriteHandOver();
    EXPECT_EQ(RunUpdater(), 0);
    EXPECT_NE(LastBox().find("Success to update!"), std::string::npos) << ReadFile(t / "boxes.log");
    EXPECT_EQ(ReadFile(prog + "/Kovra"), "new main program");
    const auto requests = scripted.Requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(ScriptedServer::RangeStart(requests[2]), 50000);
}
