#include "SystemPaths.h"
#include "TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>

namespace fs = std::filesystem;
using namespace kovra::sys;

using SystemPathsTest = PrivateFolders;

TEST_F(SystemPathsTest, ProgramFolderIsTheExecutablesFolderWhateverTheCurrentFolder)
{
    std::string before = ProgramFolder();
    ASSERT_FALSE(before.empty());
    auto cwd = fs::current_path();
    fs::current_path(root_);
    EXPECT_EQ(ProgramFolder(), before);
    fs::current_path(cwd);
    EXPECT_EQ(JoinPath(ProgramFolder(), ExecutableName()), ExecutablePath());
    EXPECT_TRUE(fs::equivalent(ExecutablePath(), "/proc/self/exe"));
}

TEST_F(SystemPathsTest, RuntimeFolderIsMadePrivateBelowXdgRuntimeDir)
{
    std::string error;
    auto folder = RuntimeFolder(&error);
    ASSERT_TRUE(folder) << error;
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
    EXPECT_FALSE(RuntimeSubfolder("../escape"));
    EXPECT_FALSE(RuntimeSubfolder(".."));
}

TEST_F(SystemPathsTest, RuntimeFolderThatIsALinkOrAFileIsRefused)
{
    fs::create_directories(root_ + "/elsewhere");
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
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
    fs::create_directories(root_ + "/rt/kovra");
    ASSERT_EQ(chown((root_ + "/rt/kovra").c_str(), 54321, 54321), 0);
    std::string error;
    EXPECT_FALSE(RuntimeFolder(&error));
    EXPECT_NE(error.find("another user"), std::string::npos) << error;
}

TEST_F(SystemPathsTest, WithoutXdgRuntimeDirTheFolderIsBelowTmpNamedByUid)
{
    unsetenv("XDG_RUNTIME_DIR");
    auto folder = RuntimeFolder();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, "/tmp/kovra-" + std::to_string(geteuid()));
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
    for (const auto& c : cases) {
        std::string out = EncodeFileName(c.name);
        EXPECT_EQ(out, c.encoded) << c.name;
        EXPECT_TRUE(IsSafeFileName(out)) << c.name;
    }
    EXPECT_NE(EncodeFileName("a/b"), EncodeFileName("a%2Fb"));
}

TEST(JoinPath, JoinsWithOneSeparator)
{
    EXPECT_EQ(JoinPath("/a", "b"), "/a/b");
    EXPECT_EQ(JoinPath("/a/", "b"), "/a/b");
    EXPECT_EQ(JoinPath("/a/", "/b"), "/a/b");
    EXPECT_EQ(JoinPath("", "b"), "b");
}
