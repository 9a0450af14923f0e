// cmake --install into a scratch prefix: the program folder as the build lays
// it out, its programs finding their libraries in it alone, the desktop entry,
// the program's icon in the icon theme and the card's udev rule; and the
// installed program starts against the card emulator.
#include "CardEmuProcess.h"
#include "DistTestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

using namespace disttest;
using namespace std::chrono_literals;

namespace {

const fs::path kBuildFolder = KOVRA_PROGRAM_DIR;

bool IsElf(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    char magic[4] = {};
    in.read(magic, 4);
    return in && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' && magic[3] == 'F';
}

// Regular files below a folder (links not followed), by relative path.
std::set<std::string> FilesBelow(const fs::path& folder)
{
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file() && !it->is_symlink()) out.insert(fs::relative(it->path(), folder).string());
    }
    return out;
}

std::set<std::string> ElfFilesBelow(const fs::path& folder)
{
    std::set<std::string> out;
    for (const auto& f : FilesBelow(folder)) {
        if (IsElf(folder / f)) out.insert(f);
    }
    return out;
}

// One key of the [Desktop Entry] group ("" when missing).
std::string DesktopKey(const std::string& entry, const std::string& key)
{
    std::istringstream in(entry);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    }
    return {};
}

// The Exec value's arguments, unquoted as desktop files are read: the
// string value's escapes first, then the quoting of arguments;
// "%%" is a "%" wherever it stands (as GLib and KDE read it).
std::vector<std::string> ExecArguments(const std::string& value)
{
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) {
            char c = value[++i];
            text += c == 's' ? ' ' : c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c;
        } else {
            text += value[i];
        }
    }
    std::vector<std::string> args;
    std::string arg;
    bool quoted = false, any = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            if (c == '\\' && i + 1 < text.size() && std::string("\"`$\\").find(text[i + 1]) != std::string::npos)
                arg += text[++i];
            else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%')
                arg += text[++i];
            else if (c == '"')
                quoted = false;
            else
                arg += c;
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ' ') {
            if (any || !arg.empty()) args.push_back(arg);
            arg.clear();
            any = false;
        } else if (c == '%' && i + 1 < text.size() && text[i + 1] == '%') {
            arg += text[++i];
        } else {
            arg += c;
        }
    }
    if (any || !arg.empty()) args.push_back(arg);
    return args;
}

// Width and height of a PNG file from its header (0 x 0 when not a PNG).
std::pair<int, int> PngSize(const fs::path& p)
{
    std::string d = ReadText(p);
    if (d.size() < 24 || d.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || d.compare(12, 4, "IHDR") != 0) return {0, 0};
    auto be = [&](std::size_t at) {
        return (static_cast<unsigned char>(d[at]) << 24) | (static_cast<unsigned char>(d[at + 1]) << 16) |
               (static_cast<unsigned char>(d[at + 2]) << 8) | static_cast<unsigned char>(d[at + 3]);
    };
    return {static_cast<int>(be(16)), static_cast<int>(be(20))};
}

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(tmp_.path.empty());
        ASSERT_FALSE(fs::path(KOVRA_INSTALL_DIR).is_absolute()) << "the program folder is not below the prefix";
        prefix_ = tmp_.path / "prefix";
        folder_ = InstalledFolder(prefix_);
    }

    void InstallOrFail(const fs::path& prefix)
    {
        Result r = Install(prefix);
        ASSERT_EQ(r.status, 0) << r.output;
    }

    TempDir tmp_;
    fs::path prefix_, folder_;
};

TEST_F(InstallTest, TheProgramFolderIsLaidOutAsTheBuildLaysItOut)
{
    InstallOrFail(prefix_);

    // Every program and library the build puts into its program folder, at
    // the same place, and no other.
    std::set<std::string> built;
    std::istringstream list(ReadText(KOVRA_PROGRAM_FILES_LIST));
    for (std::string line; std::getline(list, line);) {
        if (!line.empty()) built.insert(fs::relative(line, kBuildFolder).string());
    }
    ASSERT_TRUE(built.count("Kovra")) << ReadText(KOVRA_PROGRAM_FILES_LIST);
    EXPECT_TRUE(built.count("drivers/KovraMonitor"));
    EXPECT_EQ(ElfFilesBelow(folder_), built);
    for (const auto& f : built) {
        struct stat st {};
        ASSERT_EQ(::stat((folder_ / f).c_str(), &st), 0) << f;
        if (fs::path(f).extension() != ".so") {
            EXPECT_TRUE(st.st_mode & S_IXUSR) << f;
        }
    }

    // The pictures, skins and help pages as built, and the files beside the monitor.
    for (const char* sub : {"res", "Styles", "help"}) {
        std::set<std::string> want = FilesBelow(kBuildFolder / sub);
        EXPECT_FALSE(want.empty()) << sub;
        EXPECT_EQ(FilesBelow(folder_ / sub), want) << sub;
        for (const auto& f : want)
            EXPECT_EQ(ReadText(folder_ / sub / f), ReadText(kBuildFolder / sub / f)) << sub << "/" << f;
    }
    for (const char* f : {"drivers/KovraMonitor.ini", "drivers/InstallDriver.sh", "drivers/UninstallDriver.sh"})
        EXPECT_EQ(ReadText(folder_ / f), ReadText(kBuildFolder / f)) << f;
    EXPECT_EQ(::access((folder_ / "drivers/InstallDriver.sh").c_str(), X_OK), 0);
    // The settings as shipped (not the build's, which a run has changed).
    EXPECT_EQ(ReadText(folder_ / "Config.ini"), ReadText(fs::path(KOVRA_SOURCE_DIR) / "app/Config.ini.default"));
    // The folders the program writes into, empty, and the whole folder
    // writable by its user (settings, logs and updates live in it).
    for (const char* d : {"logs", "logs/exception", "update", "PlugIns", "drivers"})
        EXPECT_TRUE(fs::is_directory(folder_ / d)) << d;
    EXPECT_EQ(FilesBelow(folder_ / "logs"), std::set<std::string>{});
    EXPECT_EQ(FilesBelow(folder_ / "update"), std::set<std::string>{});
    for (const auto& e : fs::recursive_directory_iterator(folder_)) {
        if (e.is_directory()) {
            EXPECT_EQ(::access(e.path().c_str(), W_OK), 0) << e.path();
        }
    }
    EXPECT_EQ(::access((folder_ / "Config.ini").c_str(), W_OK), 0);
    // Nothing a run leaves in the build's folder comes along.
    EXPECT_FALSE(fs::exists(folder_ / "LumoDb.db"));

    // <prefix>/bin/kovra starts the installed program.
    EXPECT_EQ(fs::canonical(prefix_ / "bin/kovra"), fs::canonical(folder_ / "Kovra"));
}

TEST_F(InstallTest, InstalledProgramsFindTheirLibrariesInTheFolderAlone)
{
    InstallOrFail(prefix_);
    const std::string buildDir = fs::canonical(KOVRA_BINARY_DIR).string();
    const std::string sourceDir = fs::canonical(KOVRA_SOURCE_DIR).string();
    const std::set<std::string> elves = ElfFilesBelow(folder_);
    ASSERT_FALSE(elves.empty());
    for (const auto& f : elves) {
        SCOPED_TRACE(f);
        Result r = RunProgram({"readelf", "-d", (folder_ / f).string()});
        ASSERT_EQ(r.status, 0) << r.output;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("(RPATH)") == std::string::npos && line.find("(RUNPATH)") == std::string::npos) continue;
            EXPECT_EQ(line.find(buildDir), std::string::npos) << line;
            EXPECT_EQ(line.find(sourceDir), std::string::npos) << line;
            auto open = line.find('['), close = line.rfind(']');
            ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << line;
            std::istringstream entries(line.substr(open + 1, close - open - 1));
            for (std::string entry; std::getline(entries, entry, ':');)
                EXPECT_EQ(entry.rfind("$ORIGIN", 0), 0u) << line;
        }
        // What the loader takes: nothing missing, nothing from the build.
        r = RunProgram({"ldd", (folder_ / f).string()}, {"LD_LIBRARY_PATH"});
        EXPECT_EQ(r.output.find("not found"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find(buildDir), std::string::npos) << r.output;
    }
}

TEST_F(InstallTest, DesktopEntryIconAndUdevRule)
{
    ASSERT_TRUE(HaveProgram("desktop-file-validate")) << "scripts/install-deps.sh installs desktop-file-utils";
    // Prefixes the entry's Exec must quote (a backslash CMake's own install
    // does not take).
    for (const std::string name : {"prefix", "my prefix", "a $b \"c\" `d` %f"}) {
        SCOPED_TRACE(name);
        const fs::path prefix = tmp_.path / name;
        InstallOrFail(prefix);
        const fs::path desktop = prefix / "share/applications/kovra.desktop";
        Result v = RunProgram({"desktop-file-validate", desktop.string()});
        EXPECT_EQ(v.status, 0) << v.output;
        EXPECT_EQ(v.output, "") << v.output;
        const std::string entry = ReadText(desktop);
        const fs::path program = InstalledFolder(prefix) / "Kovra";
        EXPECT_EQ(ExecArguments(DesktopKey(entry, "Exec")), std::vector<std::string>{program.string()}) << entry;
        EXPECT_EQ(::access(program.c_str(), X_OK), 0);
        EXPECT_NE((";" + DesktopKey(entry, "Categories")).find(";Network;"), std::string::npos) << entry;
        EXPECT_EQ(DesktopKey(entry, "Icon"), "kovra") << entry;
        // What the entry says the program does, it does: a window for the
        // connection, none for text messages or contacts.
        for (const char* key : {"Comment", "Comment[zh_CN]", "Keywords", "Keywords[zh_CN]"}) {
            const std::string comment = DesktopKey(entry, key);
            EXPECT_NE(comment, "") << key;
            for (const char* promise : {"message", "contact", "SMS", "短信", "联系人"})
                EXPECT_EQ(comment.find(promise), std::string::npos) << key << ": " << comment;
        }
    }

    // The icon in the theme's sizes, each picture of its folder's size; the
    // small ones menus use and the large ones launchers use.
    const fs::path theme = tmp_.path / "prefix/share/icons/hicolor";
    std::set<int> sizes;
    for (const auto& dir : fs::directory_iterator(theme)) {
        const std::string n = dir.path().filename().string();
        const fs::path png = dir.path() / "apps/kovra.png";
        ASSERT_TRUE(fs::exists(png)) << png;
        const auto [w, h] = PngSize(png);
        EXPECT_EQ(std::to_string(w) + "x" + std::to_string(h), n) << png;
        sizes.insert(w);
    }
    for (int s : {16, 24, 32, 48, 64, 128, 256}) EXPECT_TRUE(sizes.count(s)) << s;

    // The card's udev rule beside them; the component "udev" alone puts it
    // into the system's folder, and nothing else.
    const std::string rule = ReadText(fs::path(KOVRA_SOURCE_DIR) / "dist" / KOVRA_UDEV_RULE);
    ASSERT_FALSE(rule.empty());
    EXPECT_EQ(ReadText(tmp_.path / "prefix/lib/udev/rules.d" / KOVRA_UDEV_RULE), rule);
    const fs::path root = tmp_.path / "root";
    Result r = RunProgram({KOVRA_CMAKE_COMMAND, "--install", KOVRA_BINARY_DIR, "--component", "udev"},
                          {"DESTDIR=" + root.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    const fs::path systemRule = fs::path(KOVRA_UDEV_SYSTEM_DIR).relative_path() / KOVRA_UDEV_RULE;
    EXPECT_EQ(FilesBelow(root), std::set<std::string>{systemRule.string()});
    EXPECT_EQ(ReadText(root / systemRule), rule);
}

// The install sets the modes of what it makes, whatever the installing
// user's umask: under umask 000 no file or folder it leaves is writable by
// anyone but its user, under umask 077 everyone may still read and run the
// program; every folder it makes is 0755.
TEST_F(InstallTest, AnInstallUnderUmask000Or077SetsItsOwnModes)
{
    for (mode_t umask : {0000, 0077}) {
        SCOPED_TRACE(umask);
        const fs::path prefix = tmp_.path / ("prefix" + std::to_string(umask));
        const fs::path folder = InstalledFolder(prefix);
        const mode_t old = ::umask(umask);
        Result r = Install(prefix);
        ::umask(old);
        ASSERT_EQ(r.status, 0) << r.output;
        std::vector<std::string> open, closed;
        auto check = [&](const fs::path& p) {
            struct stat st {};
            ASSERT_EQ(::lstat(p.c_str(), &st), 0) << p;
            if (S_ISLNK(st.st_mode)) return;
            char mode[8];
            std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
            if (st.st_mode & (S_IWGRP | S_IWOTH)) open.push_back(std::string(mode) + " " + p.string());
            // Folders made 0755; files readable (and programs runnable) by all.
            const bool fine = S_ISDIR(st.st_mode) ? (st.st_mode & 07777) == 0755
                                                  : (st.st_mode & 0444) == 0444 &&
                                                        ((st.st_mode & 0111) == 0 || (st.st_mode & 0111) == 0111);
            if (!fine) closed.push_back(std::string(mode) + " " + p.string());
        };
        check(prefix);
        for (const auto& e : fs::recursive_directory_iterator(prefix)) check(e.path());
        EXPECT_EQ(open, std::vector<std::string>{});
        EXPECT_EQ(closed, std::vector<std::string>{});
        // Still its user's to write into.
        for (const char* d : {"", "logs", "update", "PlugIns"}) {
            struct stat st {};
            ASSERT_EQ(::stat((folder / d).c_str(), &st), 0) << d;
            EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
        }
        EXPECT_EQ(fs::canonical(prefix / "bin/kovra"), fs::canonical(folder / "Kovra"));
    }
}

// A folder that was there before the install keeps its mode.
TEST_F(InstallTest, AnInstallLeavesTheModesOfFoldersThatWereThere)
{
    fs::create_directories(prefix_ / "share");
    fs::permissions(prefix_ / "share", fs::perms::owner_all);
    InstallOrFail(prefix_);
    EXPECT_EQ(fs::status(prefix_ / "share").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(prefix_ / "share/applications").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                  fs::perms::others_exec);
}

TEST_F(InstallTest, AnInstallOverAnEarlierOneKeepsTheSettings)
{
    InstallOrFail(prefix_);
    const std::string settings = "[Application]\nSkinStyleID=1\n";
    WriteText(folder_ / "Config.ini", settings);
    WriteText(folder_ / "res/icons/128.png", "");
    InstallOrFail(prefix_);
    EXPECT_EQ(ReadText(folder_ / "Config.ini"), settings);
    EXPECT_EQ(ReadText(folder_ / "res/icons/128.png"), ReadText(kBuildFolder / "res/icons/128.png"));
}

// The installed folder, nothing of the build: the window shows, the card
// comes up to registration, SIGTERM ends it normally.
TEST_F(InstallTest, TheInstalledProgramStartsAgainstTheCardEmulator)
{
    InstallOrFail(prefix_);
    // The device monitor the program starts writes its dial-up entry here.
    const fs::path peers = tmp_.path / "peers";
    fs::create_directories(peers);
    std::ofstream(folder_ / "Config.ini", std::ios::app) << "\n[Dialup]\nPeersFolder=" << peers.string() << "\n";
    const fs::path runtime = tmp_.path / "rt";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);

    CardEmuProcess emu({"--pty", "2", "--sysfs", (tmp_.path / "card").string()});
    ASSERT_TRUE(emu.start()) << emu.error();
    NotifySocket notify(tmp_.path / "notify");
    const fs::path log = tmp_.path / "kovra.log";
    const std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen",
                                          "XDG_RUNTIME_DIR=" + runtime.string(),
                                          "XDG_CONFIG_HOME=" + (tmp_.path / "config").string(),
                                          "KOVRA_SYSFS_ROOT=" + emu.sysfsRoot(),
                                          "KOVRA_DEV_ROOT=" + emu.devRoot(),
                                          "NOTIFY_SOCKET=" + notify.path(),
                                          "KOVRA_TRACE=1",
                                          "LANG=C"};
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::chdir("/");
        ::unsetenv("LD_LIBRARY_PATH");
        ::unsetenv("LC_ALL");
        for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
        const std::string program = (folder_ / "Kovra").string();
        ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const bool shown = notify.WaitFor("READY=1");
    const bool launched = shown && notify.WaitFor("STATUS=launch page closed");
    ::kill(pid, SIGTERM);
    int status = -1;
    for (auto end = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < end && ::waitpid(pid, &status, WNOHANG) != pid;)
        std::this_thread::sleep_for(20ms);
    if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // The device monitor it started goes as an update stops it.
    const fs::path monitor = folder_ / "drivers/KovraMonitor";
    Result stop =
        RunProgram({monitor.string(), "-u"}, {"QT_QPA_PLATFORM=offscreen", "XDG_RUNTIME_DIR=" + runtime.string(),
                                              "XDG_CONFIG_HOME=" + (tmp_.path / "config").string()});
    for (auto end = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < end && !ProcessesOf(monitor).empty();)
        std::this_thread::sleep_for(50ms);
    for (int left : ProcessesOf(monitor)) ::kill(left, SIGKILL);

    const std::string trace = ReadText(log);
    EXPECT_TRUE(shown) << trace;
    EXPECT_TRUE(launched) << trace;
    EXPECT_TRUE(emu.waitForCommand("AT+COPS?", {}, 1s));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << trace;
    EXPECT_EQ(trace.find("plug-in not loaded"), std::string::npos) << trace;
    EXPECT_EQ(stop.status, 0) << stop.output;
}

}  // namespace
