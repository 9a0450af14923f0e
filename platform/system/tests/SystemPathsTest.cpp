/*
 * Tests the path helpers. ProgramFolder and ExecutablePath follow the running executable;
 * RuntimeFolder makes or checks a private kovra folder below XDG_RUNTIME_DIR and falls back when
 * that variable is unusable; RuntimeSubfolder adds one checked name; EncodeFileName turns any name
 * into a single component; JoinPath joins with one slash. The runtime tests rely on the fixture
 * pointing XDG_RUNTIME_DIR at root_/rt. The fallback test runs RuntimeFolder inside the name space
 * of a SessionRuntime.
 */
#include "SessionRuntime.h"
#include "SystemPaths.h"
#include "TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

namespace fs = std::filesystem;
using namespace kovra::sys;

using SystemPathsTest = PrivateFolders;

TEST_F(SystemPathsTest, ProgramFolderIsTheExecutablesFolderWhateverTheCurrentFolder)
{
    std::string before = ProgramFolder();
    ASSERT_FALSE(before.empty());
    auto cwd = fs::current_path();
    // Changing the working folder must not change the result, so ProgramFolder cannot depend on
    // the current folder.
    fs::current_path(root_);
    EXPECT_EQ(ProgramFolder(), before);
    fs::current_path(cwd);
    EXPECT_EQ(JoinPath(ProgramFolder(), ExecutableName()), ExecutablePath());
    // fs::equivalent compares the files themselves, so the check holds even if the two paths are
    // spelled differently.
    EXPECT_TRUE(fs::equivalent(ExecutablePath(), "/proc/self/exe"));
}

TEST_F(SystemPathsTest, RuntimeFolderIsMadePrivateBelowXdgRuntimeDir)
{
    std::string error;
    auto folder = RuntimeFolder(&error);
    ASSERT_TRUE(folder) << error;
    // root_/rt is the XDG_RUNTIME_DIR set by the fixture.
    EXPECT_EQ(*folder, root_ + "/rt/kovra");
    struct stat st {};
    ASSERT_EQ(stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // An existing folder that others may read is tightened.
    chmod(folder->c_str(), 0755);
    ASSERT_TRUE(RuntimeFolder());
    ASSERT_EQ(stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto sub = RuntimeSubfolder("mutex");
    ASSERT_TRUE(sub);
    EXPECT_EQ(*sub, *folder + "/mutex");
    // Names that would step out of the runtime folder are refused.
    EXPECT_FALSE(RuntimeSubfolder("../escape"));
    EXPECT_FALSE(RuntimeSubfolder(".."));
}

TEST_F(SystemPathsTest, RuntimeFolderThatIsALinkOrAFileIsRefused)
{
    fs::create_directories(root_ + "/elsewhere");
    // A link at the folder's place is refused even though it points to a real folder. A plain file
    // at that place is refused next.
    fs::create_directory_symlink(root_ + "/elsewhere", root_ + "/rt/kovra");
    std::string error;
    EXPECT_FALSE(RuntimeFolder(&error));
    EXPECT_FALSE(error.empty());

    fs::remove(root_ + "/rt/kovra");
    {
        FILE* f = fopen((root_ + "/rt/kovra").c_str(), "w");
        fclose(f);
    }
    EXPECT_FALSE(RuntimeFolder(&error));
}

TEST_F(SystemPathsTest, RuntimeFolderOfAnotherUserIsRefused)
{
    // Giving a folder to another uid needs root. 54321 only has to differ from the test's own uid.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    fs::create_directories(root_ + "/rt/kovra");
    ASSERT_EQ(chown((root_ + "/rt/kovra").c_str(), 54321, 54321), 0);
    std::string error;
    EXPECT_FALSE(RuntimeFolder(&error));
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
}

// A start without the session's XDG_RUNTIME_DIR (su, sudo -u, cron) finds
// the folder of the desktop's programs: the one below the login manager's
// folder for the user's sessions, /run/user/<uid> (ours, mode 0700: what
// XDG_RUNTIME_DIR names there); without that folder, /tmp/kovra-<uid>. Tried
// in a name space of the test's own, where /run/user/<uid> is as the login
// manager makes it.
TEST_F(SystemPathsTest, WithoutXdgRuntimeDirTheSessionsFolderIsFound)
{
    childtest::SessionRuntime session;
    if (!session.ok()) GTEST_SKIP() << session.error();
    const std::string sessions = session.Inside();
    const std::string tmp = "/tmp/kovra-" + std::to_string(geteuid());
    const std::string own = root_ + "/rt";
    const std::string file = root_ + "/file";
    std::ofstream(file) << "x";
    // A folder of another user (root only can give one away).
    const std::string foreign = root_ + "/foreign";
    fs::create_directories(foreign);
    fs::permissions(foreign, fs::perms::all);
    // haveForeign records whether chown worked; without it, the loop below skips the "another
    // user's folder" case.
    const bool haveForeign = ::chown(foreign.c_str(), 54321, 54321) == 0;

    struct Case {
        const char* name;
        std::optional<std::string> xdg;  // nothing: unset
        // Changes the sessions' folder for the case, and puts it back.
        std::function<void()> change, undo;
        std::string expected;
    };
    const auto nothing = [] {};
    const std::string link = sessions + ".real";
    // An unusable XDG_RUNTIME_DIR falls back to the sessions' folder, and a folder of ours is used
    // as given. A sessions' folder that is open to others, a link or missing gives
    // /tmp/kovra-<uid>.
    const std::vector<Case> cases = {
        {"unset", std::nullopt, nothing, nothing, sessions + "/kovra"},
        {"empty", "", nothing, nothing, sessions + "/kovra"},
        {"a relative path", "rt", nothing, nothing, sessions + "/kovra"},
        {"no such folder", root_ + "/none", nothing, nothing, sessions + "/kovra"},
        {"a file", file, nothing, nothing, sessions + "/kovra"},
        {"another user's folder", foreign, nothing, nothing, sessions + "/kovra"},
        {"a folder of ours", own, nothing, nothing, own + "/kovra"},
        {"unset, the sessions' folder open to others", std::nullopt, [&] { ::chmod(sessions.c_str(), 0755); },
         [&] { ::chmod(sessions.c_str(), 0700); }, tmp},
        {"unset, the sessions' folder a link", std::nullopt,
         [&] {
             ::rename(sessions.c_str(), link.c_str());
             ::symlink(link.c_str(), sessions.c_str());
         },
         [&] {
             ::unlink(sessions.c_str());
             ::rename(link.c_str(), sessions.c_str());
         },
         tmp},
        {"unset, no sessions' folder", std::nullopt, [&] { ::rename(sessions.c_str(), link.c_str()); },
         [&] { ::rename(link.c_str(), sessions.c_str()); }, tmp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.name) == "another user's folder" && !haveForeign) continue;
        // RunInside runs the lambda in the session's name space and gives back its string. A
        // refusal comes back as "refused: " plus the reason, so a failed comparison shows why.
        const auto found = session.RunInside([&c] {
            if (c.xdg)
                setenv("XDG_RUNTIME_DIR", c.xdg->c_str(), 1);
            else
                unsetenv("XDG_RUNTIME_DIR");
            c.change();
            std::string why;
            const auto folder = RuntimeFolder(&why);
            // undo runs before returning, so the next case starts with the sessions' folder as it
            // was made.
            c.undo();
            return folder ? *folder : "refused: " + why;
        });
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, c.expected);
    }
}

TEST(EncodeFileName, NamesBecomeOneSafeComponent)
{
    struct Case {
        const char* name;
        const char* encoded;
    } cases[] = {
        {"Global\\TOLVEX.Qel8810.KOVRA", "Global%5CTOLVEX.Qel8810.KOVRA"},
        {"update_Mutex", "update_Mutex"},
        {"..", "%2E."},
        {".hidden", "%2Ehidden"},
        {"a/b", "a%2Fb"},
        {"", "%00"},
        {"\xE4\xB8\xAD", "%E4%B8%AD"},
        {"a b%", "a%20b%25"},
    };
    // Backslash, slash, percent and space become %XX, and a leading dot is encoded so that ".."
    // and hidden names cannot form. The empty name becomes %00, so the result is never empty, and
    // non-ASCII bytes are encoded one by one.
    for (const auto& c : cases) {
        std::string out = EncodeFileName(c.name);
        EXPECT_EQ(out, c.encoded) << c.name;
        EXPECT_TRUE(IsSafeFileName(out)) << c.name;
    }
    // Because "%" itself is encoded, a name already holding %2F cannot collide with the encoding
    // of a/b.
    EXPECT_NE(EncodeFileName("a/b"), EncodeFileName("a%2Fb"));
}

TEST(JoinPath, JoinsWithOneSeparator)
{
    EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
    EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
    EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
    // An empty base gives the second part alone, with no leading slash added.
    EXPECT_EQ(JoinPath("", "b"), "b");
}
