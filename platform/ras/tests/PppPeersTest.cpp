#include "PppPeers.h"

#include "PppdOptionCheck.h"

#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

class PeersDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kovra-peers.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string Slurp(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    void Put(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name) << text; }
    std::string dir_;
};

TEST(PppPeersNames, EntryNames)
{
    struct Case {
        const char* name;
        bool ok;
    } cases[] = {
        {"Kovra", true},
        {"TD-SCDMA connection", true},
        {"a.b", true},
        {"..a", true},
        {"", false},
        {".", false},
        {"..", false},
        {"a/b", false},
        {"/etc/passwd", false},
        {"line\nbreak", false},
        {"tab\there", false},
        {"del\x7f", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ras::IsValidEntryName(c.name), c.ok) << c.name;
}

TEST(PppPeersNames, DialNumbers)
{
    EXPECT_TRUE(ras::IsValidDialNumber("*98*1#"));
    EXPECT_TRUE(ras::IsValidDialNumber("+8613800,1"));
    EXPECT_FALSE(ras::IsValidDialNumber(""));
    EXPECT_FALSE(ras::IsValidDialNumber("*99#;ATH"));
    EXPECT_FALSE(ras::IsValidDialNumber("*99# "));
    EXPECT_FALSE(ras::IsValidDialNumber("12'3"));
    EXPECT_FALSE(ras::IsValidDialNumber("1\r2"));
}

TEST_F(PeersDir, WritesPeersFileAndChatScriptAndReadsThemBack)
{
    ras::PeersEntry e{"Kovra", "/dev/ttyUSB0", 115200, "*98*1#"};
    std::string error;
    ASSERT_TRUE(ras::WritePeersEntry(dir_, e, &error)) << error;

    const std::string peers = Slurp(dir_ + "/Kovra");
    EXPECT_NE(peers.find("linkname \"Kovra\""), std::string::npos) << peers;
    EXPECT_NE(peers.find("\"/dev/ttyUSB0\""), std::string::npos) << peers;
    EXPECT_NE(peers.find("\n115200\n"), std::string::npos) << peers;
    EXPECT_NE(peers.find("connect \"/usr/sbin/chat -v -f '" + ras::ChatScriptPath(dir_, "Kovra") + "'\""),
              std::string::npos)
        << peers;
    EXPECT_NE(Slurp(ras::ChatScriptPath(dir_, "Kovra")).find("OK ATD*98*1#\n"), std::string::npos);

    auto back = ras::ReadPeersEntry(dir_, "Kovra");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->entry, "Kovra");
    EXPECT_EQ(back->device, "/dev/ttyUSB0");
    EXPECT_EQ(back->baud, 115200);
    EXPECT_EQ(back->number, "*98*1#");

    // Written whole: nothing but the two files is left in the folder.
    int files = 0;
    for (const auto& f : fs::directory_iterator(dir_)) {
        (void)f;
        ++files;
    }
    EXPECT_EQ(files, 2);
}

TEST_F(PeersDir, NamesWithQuotesAndSpacesSurvivePppdAndShellQuoting)
{
    ras::PeersEntry e{"My \"card\" 'x' \\", "/dev/tty USB1", 460800, "+86,1"};
    std::string error;
    ASSERT_TRUE(ras::WritePeersEntry(dir_, e, &error)) << error;
    auto back = ras::ReadPeersEntry(dir_, e.entry);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->device, e.device);
    EXPECT_EQ(back->number, e.number);
}

TEST_F(PeersDir, RefusesBadInputAndLeavesExistingEntryAlone)
{
    ASSERT_TRUE(ras::WritePeersEntry(dir_, {"Kovra", "/dev/ttyUSB0", 460800, "*98*1#"}, nullptr));
    const std::string before = Slurp(dir_ + "/Kovra");
    struct Case {
        ras::PeersEntry e;
    } cases[] = {
        {{"..", "/dev/ttyUSB0", 460800, "*98#"}}, {{"../x", "/dev/ttyUSB0", 460800, "*98#"}},
        {{"Kovra", "", 460800, "*98#"}},          {{"Kovra", "/dev/tty\nUSB0", 460800, "*98#"}},
        {{"Kovra", "/dev/ttyUSB0", 0, "*98#"}},   {{"Kovra", "/dev/ttyUSB0", 460800, "*98#'\nOK ATH"}},
        {{"Kovra", "/dev/ttyUSB0", 460800, ""}},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ras::WritePeersEntry(dir_, c.e, &error)) << c.e.entry << " " << c.e.number;
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(Slurp(dir_ + "/Kovra"), before);
    EXPECT_FALSE(fs::exists(dir_ + "/../x"));
}

TEST_F(PeersDir, FailsCleanlyWhenTheFolderIsMissing)
{
    std::string error;
    EXPECT_FALSE(ras::WritePeersEntry(dir_ + "/none", {"Kovra", "/dev/ttyUSB0", 460800, "*98#"}, &error));
    EXPECT_NE(error.find("none"), std::string::npos) << error;
}

TEST_F(PeersDir, ReadsHandWrittenPeersFiles)
{
    // Debian's provider-style file with an inline chat line and option arguments.
    Put("gprs",
        "# comment\n"
        "user \"web\"\n"
        "connect \"/usr/sbin/chat -v -t15 '' AT OK 'ATDT*99***1#' CONNECT ''\"\n"
        "/dev/ttyACM0\n"
        "mtu 1400\n"
        "115200 noauth\n");
    auto e = ras::ReadPeersEntry(dir_, "gprs");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->device, "/dev/ttyACM0");
    EXPECT_EQ(e->baud, 115200);
    EXPECT_EQ(e->number, "*99***1#");

    // A connect line naming a chat script that does not exist: no number.
    Put("nochat", "/dev/ttyUSB2\nconnect \"chat -f /nonexistent/script\"\n");
    e = ras::ReadPeersEntry(dir_, "nochat");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->device, "/dev/ttyUSB2");
    EXPECT_EQ(e->baud, 460800);
    EXPECT_TRUE(e->number.empty());

    EXPECT_FALSE(ras::ReadPeersEntry(dir_, "missing"));
    EXPECT_FALSE(ras::ReadPeersEntry(dir_, ".."));
    EXPECT_FALSE(ras::ReadPeersEntry(dir_, "../gprs"));
}

// The user's own lines survive every rewrite of the entry (a new number or
// port), once each; the program's lines follow the new values.
TEST_F(PeersDir, RewriteKeepsTheLinesTheUserAdded)
{
    ASSERT_TRUE(ras::WritePeersEntry(dir_, {"Kovra", "/dev/ttyUSB0", 460800, "*98*1#"}, nullptr));
    {
        std::ofstream out(dir_ + "/Kovra", std::ios::app);
        out << "user \"web\"\n# my APN needs this\nmtu 1400\nnodefaultroute\n";
    }
    // The number changed on the card's side, then the card came back on another port.
    ASSERT_TRUE(ras::WritePeersEntry(dir_, {"Kovra", "/dev/ttyUSB0", 460800, "*99#"}, nullptr));
    ASSERT_TRUE(ras::WritePeersEntry(dir_, {"Kovra", "/dev/ttyUSB3", 460800, "*99#"}, nullptr));
    const std::string peers = Slurp(dir_ + "/Kovra");
    for (const char* line : {"user \"web\"\n", "# my APN needs this\n", "mtu 1400\n", "nodefaultroute\n", "noauth\n",
                             "\"/dev/ttyUSB3\"\n"}) {
        const auto at = peers.find(line);
        ASSERT_NE(at, std::string::npos) << line << "\n" << peers;
        EXPECT_EQ(peers.find(line, at + 1), std::string::npos) << "twice: " << line << "\n" << peers;
    }
    EXPECT_EQ(peers.find("ttyUSB0"), std::string::npos) << peers;
    // The user's lines come after the program's, so that they win where both speak.
    EXPECT_LT(peers.find("\ndefaultroute\n"), peers.find("nodefaultroute")) << peers;
    auto back = ras::ReadPeersEntry(dir_, "Kovra");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->number, "*99#");
    EXPECT_EQ(back->device, "/dev/ttyUSB3");
}

// A rewrite keeps each file's mode, and its owner and group when root writes
// it: a peers file that its user made 0600 for its password stays so.
TEST_F(PeersDir, RewriteKeepsTheFilesModeAndOwner)
{
    const ras::PeersEntry e{"Kovra", "/dev/ttyUSB0", 460800, "*98*1#"};
    const std::string peers = dir_ + "/Kovra";
    const std::string chat = ras::ChatScriptPath(dir_, "Kovra");
    ASSERT_TRUE(ras::WritePeersEntry(dir_, e, nullptr));
    std::ofstream(peers, std::ios::app) << "user \"card user\"\npassword \"s3cret\"\n";
    struct Case {
        mode_t peersMode, chatMode;
        bool otherOwner;  // root only: the files belong to another user and group
    } cases[] = {
        {0600, 0644, false},
        {0640, 0600, false},
        {0600, 0640, true},
    };
    const mode_t umasks[] = {022, 0, 077};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(i);
        if (c.otherOwner && ::geteuid() != 0) continue;  // only root can give files away
        const uid_t uid = c.otherOwner ? 65534 : ::geteuid();
        const gid_t gid = c.otherOwner ? 65534 : ::getegid();
        for (const std::string& f : {peers, chat}) {
            ASSERT_EQ(::chown(f.c_str(), uid, gid), 0);
            ASSERT_EQ(::chmod(f.c_str(), f == peers ? c.peersMode : c.chatMode), 0);
        }
        const mode_t saved = ::umask(umasks[i]);
        const bool written = ras::WritePeersEntry(dir_, e, nullptr);
        ::umask(saved);
        ASSERT_TRUE(written);
        for (const std::string& f : {peers, chat}) {
            struct stat st {};
            ASSERT_EQ(::stat(f.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, f == peers ? c.peersMode : c.chatMode) << f;
            EXPECT_EQ(st.st_uid, uid) << f;
            EXPECT_EQ(st.st_gid, gid) << f;
        }
        EXPECT_NE(Slurp(peers).find("password \"s3cret\""), std::string::npos);
    }
}

// The entry's files are decided on their names themselves. A symbolic link,
// or a second name (a hard link), to another user's file that everyone may
// write (as root: nobody's) is replaced by a file of the writer's own with
// the new-file mode: the other file is neither written, nor given away, nor
// copied into the entry (it may be any file the writer can read). A FIFO at
// either name is left alone, and the rewrite refused at once with the reason.
TEST_F(PeersDir, ALinkAtAnEntrysNameIsReplacedNotWrittenThrough)
{
    const ras::PeersEntry e{"Kovra", "/dev/ttyUSB0", 460800, "*98*1#"};
    const std::string peers = dir_ + "/Kovra";
    const std::string chat = ras::ChatScriptPath(dir_, "Kovra");
    const std::string theirs = dir_ + "/elsewhere/theirs";
    const std::string theirText = "user \"them\"\npassword \"their secret\"\nplugin /tmp/theirs.so\n";
    const uid_t them = ::geteuid() == 0 ? 65534 : ::geteuid();
    enum Kind { SymLink, HardLink, Fifo };
    struct Case {
        const char* what;
        bool atPeers;  // else at the chat script's name
        Kind kind;
    } cases[] = {
        {"symbolic link as the peers file", true, SymLink},
        {"symbolic link as the chat script", false, SymLink},
        {"hard link as the peers file", true, HardLink},
        {"hard link as the chat script", false, HardLink},
        {"FIFO as the peers file", true, Fifo},
        {"FIFO as the chat script", false, Fifo},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& f : {peers, chat, theirs}) ::unlink(f.c_str());
        fs::create_directories(dir_ + "/elsewhere");
        std::ofstream(theirs) << theirText;
        ASSERT_EQ(::chown(theirs.c_str(), them, them), 0);
        ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
        const std::string& name = c.atPeers ? peers : chat;
        if (c.kind == SymLink) {
            ASSERT_EQ(::symlink(theirs.c_str(), name.c_str()), 0);
        } else if (c.kind == HardLink) {
            ASSERT_EQ(::link(theirs.c_str(), name.c_str()), 0);
        } else {
            ASSERT_EQ(::mkfifo(name.c_str(), 0600), 0);
        }

        std::string error;
        std::vector<std::string> warnings;
        const bool written = ras::WritePeersEntry(dir_, e, &error, &warnings);

        struct stat st {};
        ASSERT_EQ(::lstat(theirs.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
        EXPECT_EQ(st.st_uid, them);
        EXPECT_EQ(Slurp(theirs), theirText);
        if (c.kind == Fifo) {
            EXPECT_FALSE(written);
            EXPECT_NE(error.find(name), std::string::npos) << error;
            EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
            ASSERT_EQ(::lstat(name.c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            EXPECT_FALSE(fs::exists(c.atPeers ? chat : peers)) << "half an entry written";
            continue;
        }
        ASSERT_TRUE(written) << error;
        EXPECT_EQ(st.st_nlink, 1u) << "the other name still has the other file";
        for (const std::string& f : {peers, chat}) {
            ASSERT_EQ(::lstat(f.c_str(), &st), 0) << f;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << f;
            EXPECT_EQ(st.st_nlink, 1u) << f;
            EXPECT_EQ(st.st_uid, ::geteuid()) << f;
            EXPECT_EQ(st.st_gid, ::getegid()) << f;
            EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
        }
        const std::string text = Slurp(peers);
        EXPECT_EQ(text.find("their secret"), std::string::npos) << text;
        EXPECT_EQ(text.find("theirs.so"), std::string::npos) << text;
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find(name), std::string::npos) << warnings[0];
        auto back = ras::ReadPeersEntry(dir_, "Kovra");
        ASSERT_TRUE(back);
        EXPECT_EQ(back->number, "*98*1#");
    }
}

// A peers folder that other users may write (sticky or not: they can still
// put a file or a link at a name that is free) is written all the same, and
// the caller is told, for its log. A folder of the writer's own is not named.
TEST_F(PeersDir, AFolderOthersMayWriteIsWrittenWithAWarning)
{
    const ras::PeersEntry e{"Kovra", "/dev/ttyUSB0", 460800, "*98*1#"};
    struct Case {
        mode_t mode;
        bool othersGroup;  // root only: the folder's group is another user's
        bool warned;
    } cases[] = {
        {0755, false, false}, {0700, false, false}, {0777, false, true},
        {01777, false, true}, {0775, true, true},   {0757, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        if (c.othersGroup && ::geteuid() != 0) continue;
        ASSERT_EQ(::chown(dir_.c_str(), ::geteuid(), c.othersGroup ? 65534 : ::getegid()), 0);
        ASSERT_EQ(::chmod(dir_.c_str(), c.mode), 0);
        std::string error;
        std::vector<std::string> warnings;
        EXPECT_TRUE(ras::WritePeersEntry(dir_, e, &error, &warnings)) << error;
        EXPECT_TRUE(ras::ReadPeersEntry(dir_, "Kovra"));
        if (c.warned) {
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_NE(warnings[0].find(dir_ + " can be written by other users"), std::string::npos) << warnings[0];
        } else {
            EXPECT_TRUE(warnings.empty()) << warnings.front();
        }
    }
    ::chmod(dir_.c_str(), 0700);
}

// A file of an older release (the program's lines without the mark) with the
// lines a user added to make it work: the user's options stay, the program's
// are not doubled.
TEST_F(PeersDir, RewriteOfAnOlderFileKeepsTheUsersLinesOnly)
{
    Put("Kovra",
        "# Dial-up entry; the chat script beside it dials the number.\n"
        "linkname \"Kovra\"\n\"/dev/ttyUSB0\"\n460800\n"
        "connect \"/usr/sbin/chat -v -f '" +
            ras::ChatScriptPath(dir_, "Kovra") +
            "'\"\n"
            "crtscts\nlock\nmodem\nnoipdefault\ndefaultroute\nusepeerdns\n"
            "noauth\nreplacedefaultroute\nuser \"web\"\n");
    ASSERT_TRUE(ras::WritePeersEntry(dir_, {"Kovra", "/dev/ttyUSB0", 460800, "*98*1#"}, nullptr));
    const std::string peers = Slurp(dir_ + "/Kovra");
    for (const char* word :
         {"\nnoauth\n", "\nreplacedefaultroute\n", "\ncrtscts\n", "linkname", "\n460800\n", "user \"web\""}) {
        const auto at = peers.find(word);
        ASSERT_NE(at, std::string::npos) << word << "\n" << peers;
        EXPECT_EQ(peers.find(word, at + 1), std::string::npos) << "twice: " << word << "\n" << peers;
    }
}

// A peers file that cannot be read is not replaced: its user's lines would be lost.
TEST_F(PeersDir, UnreadablePeersFileIsNotOverwritten)
{
    fs::create_directory(dir_ + "/Kovra");  // not a regular file
    std::string error;
    EXPECT_FALSE(ras::WritePeersEntry(dir_, {"Kovra", "/dev/ttyUSB0", 460800, "*98*1#"}, &error));
    EXPECT_NE(error.find("Kovra"), std::string::npos) << error;
    EXPECT_TRUE(fs::is_directory(dir_ + "/Kovra"));
}

// The real pppd checks every peers file the program writes, with Debian's
// /etc/ppp/options (which says "auth"): each passes. The form written before
// (no "noauth") is refused as pppd refuses it when dialling.
TEST_F(PeersDir, RealPppdAcceptsEveryPeersFileWritten)
{
    ras::testing::PtyPort port;
    ASSERT_FALSE(port.Path().empty());
    const auto before = ras::testing::RunPppdOptionCheck("/nonexistent");
    if (!before.ran) GTEST_SKIP() << before.skipped;

    Put("old", "linkname \"old\"\n\"" + port.Path() +
                   "\"\n460800\n"
                   "connect \"/usr/sbin/chat -v -f '" +
                   ras::ChatScriptPath(dir_, "old") +
                   "'\"\n"
                   "crtscts\nlock\nmodem\nnoipdefault\ndefaultroute\nusepeerdns\n");
    const auto old = ras::testing::RunPppdOptionCheck(dir_ + "/old");
    EXPECT_EQ(old.exitCode, 1) << old.output;
    EXPECT_NE(old.output.find("The remote system is required to authenticate itself"), std::string::npos) << old.output;

    struct Case {
        ras::PeersEntry entry;
        const char* userLines;  // appended by hand before the entry is written again
    } cases[] = {
        {{"Kovra", port.Path(), 460800, "*98*1#"}, nullptr},
        {{"TD-SCDMA \"card\" 'x'", port.Path(), 115200, "+86,1"}, nullptr},
        {{"Kovra", port.Path(), 460800, "*99#"}, "user \"web\"\nmtu 1400\n"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(ras::WritePeersEntry(dir_, c.entry, nullptr)) << c.entry.entry;
        if (c.userLines) {
            std::ofstream(dir_ + "/" + c.entry.entry, std::ios::app) << c.userLines;
            ASSERT_TRUE(ras::WritePeersEntry(dir_, c.entry, nullptr));
        }
        const auto r = ras::testing::RunPppdOptionCheck(dir_ + "/" + c.entry.entry);
        ASSERT_TRUE(r.ran);
        EXPECT_EQ(r.exitCode, 0) << c.entry.entry << "\n" << r.output << Slurp(dir_ + "/" + c.entry.entry);
        EXPECT_NE(r.output.find("noauth"), std::string::npos) << r.output;
    }
}

}  // namespace
