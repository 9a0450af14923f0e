#include "Spawn.h"
#include "SystemPaths.h"
#include "TestSupport.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

using namespace kovra::sys;
using SpawnTest = PrivateFolders;

TEST_F(SpawnTest, ArgumentsReachTheProgramVerbatimWithoutAShell)
{
    const std::string out = root_ + "/args.bin";
    std::vector<std::string> args = {"args", out, "$(touch " + root_ + "/pwned)", "a b", "'quoted'", ";|&", ""};
    SpawnResult r = Spawn(KOVRA_MUTEX_PEER, args);
    ASSERT_TRUE(r.ok()) << r.error;
    auto status = WaitForExit(r.pid, std::chrono::seconds(30));
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 7);

    std::ifstream in(out, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string expected;
    for (size_t i = 2; i < args.size(); ++i)
        expected += args[i] + '\0';
    EXPECT_EQ(ss.str(), expected);
    EXPECT_FALSE(std::filesystem::exists(root_ + "/pwned"));
}

TEST_F(SpawnTest, MissingProgramIsReportedNotRun)
{
    SpawnResult r = Spawn(root_ + "/no-such-program", {});
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error, ENOENT);
    SpawnResult h = SpawnHelper("drivers/NoSuchMonitor");
    EXPECT_FALSE(h.ok());
    EXPECT_EQ(h.error, ENOENT);
}

TEST_F(SpawnTest, HelperPathsStayInsideTheProgramFolder)
{
    const std::string folder = ProgramFolder();
    EXPECT_EQ(ProgramFolderPath("drivers/KovraMonitor"), folder + "/drivers/KovraMonitor");
    for (const char* bad : {"", "/bin/sh", "../bin/sh", "drivers/../../x", "./x", "drivers//x", "drivers/."})
        EXPECT_FALSE(ProgramFolderPath(bad)) << bad;
    EXPECT_EQ(SpawnHelper("../x").error, EINVAL);
}

TEST_F(SpawnTest, WaitForExitGivesUpAtItsBound)
{
    SpawnResult r = Spawn("sleep", {"30"}, true);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(WaitForExit(r.pid, std::chrono::milliseconds(20)));
    kill(r.pid, SIGKILL);
    auto status = WaitForExit(r.pid, std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
}

TEST_F(SpawnTest, OpeningAMissingFileSaysSo)
{
    std::string error;
    EXPECT_FALSE(OpenWithDesktop(root_ + "/Help.chm", &error));
    EXPECT_NE(error.find("Help.chm"), std::string::npos);
}
