/*
 * Tests the process-start helpers. Spawn and SpawnWith start a program from an argument vector
 * with options: path search, starting folder, own process group, and output and error descriptors.
 * SpawnWithOutputPipe hands back a read end, WaitForExit waits up to a bound, ProgramFolderPath
 * and SpawnHelper keep helper paths inside the program folder, and OpenWithDesktop hands a file to
 * the desktop's opener. Each test starts a child, reads what it wrote through pipes or a file, and
 * reaps it with WaitForExit.
 */
#include "Spawn.h"
#include "SpawnPipe.h"
#include "SystemPaths.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>

using namespace kovra::sys;
using SpawnTest = PrivateFolders;

TEST_F(SpawnTest, ArgumentsReachTheProgramVerbatimWithoutAShell)
{
    const std::string out = root_ + "/args.bin";
    // Shell substitution, spaces, quotes, separators and an empty string go in as plain arguments.
    // If a shell interpreted them, the $(touch ...) would create the pwned file checked at the
    // end.
    std::vector<std::string> args = {"args", out, "$(touch " + root_ + "/pwned)", "a b", "'quoted'", ";|&", ""};
    // The test expects this peer to write its arguments from the third on, each ending in NUL, to
    // the file named by its second argument, and then exit with 7.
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
    // Each argument from args[2] on is followed by one NUL. For example, the empty last argument
    // adds a single NUL byte.
    for (size_t i = 2; i < args.size(); ++i) expected += args[i] + '\0';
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

// The child starts in the folder asked for, in a process group of its own
// when asked, and writes both its output and its errors to the pipe.
TEST_F(SpawnTest, FolderGroupAndOutputAreTheChildsAsAsked)
{
    int fds[2];
    // With O_CLOEXEC, neither end passes through exec by itself. The test relies on SpawnWith to
    // give the write end to the child as its output.
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    SpawnOptions options;
    options.searchPath = true;
    options.folder = root_;
    options.ownGroup = true;
    options.outputFd = fds[1];
    // The test expects read x to fail, so "no-input" marks the end of the output. exec sleep keeps
    // the process alive so that its group can still be checked.
    SpawnResult r = SpawnWith("sh", {"-c", "pwd; echo oops >&2; read x || echo no-input; exec sleep 30"}, options);
    ::close(fds[1]);
    ASSERT_TRUE(r.ok()) << r.error;
    std::string out;
    char buf[256];
    // The loop stops at the marker rather than at end of file, because the sleeping child still
    // holds the write end open.
    while (out.find("no-input\n") == std::string::npos) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    // The comparison uses the canonical form of root_, since the folder the child reports may have
    // its links resolved.
    EXPECT_EQ(out, std::filesystem::canonical(root_).string() + "\noops\nno-input\n");
    // A process that leads its own group has a group id equal to its pid.
    EXPECT_EQ(getpgid(r.pid), r.pid);
    kill(r.pid, SIGKILL);
    ASSERT_TRUE(WaitForExit(r.pid, std::chrono::seconds(30)));
    ::close(fds[0]);

    int readFd = -1;
    SpawnResult piped = SpawnWithOutputPipe("/bin/sh", {"-c", "echo out; echo err >&2"}, &readFd);
    ASSERT_TRUE(piped.ok()) << piped.error;
    std::string both;
    ssize_t n;
    while ((n = ::read(readFd, buf, sizeof buf)) > 0) both.append(buf, static_cast<std::size_t>(n));
    ::close(readFd);
    EXPECT_EQ(both, "out\nerr\n");
    ASSERT_TRUE(WaitForExit(piped.pid, std::chrono::seconds(30)));

    SpawnOptions missing;
    missing.folder = root_ + "/no-such-folder";
    // A starting folder that does not exist makes the start fail rather than run the program
    // elsewhere.
    EXPECT_FALSE(SpawnWith("/bin/true", {}, missing).ok());
}

// Standard error on a descriptor of its own, or left the caller's, while the
// output goes to the one asked for.
TEST_F(SpawnTest, ErrorsGoWhereAsked)
{
    auto readAll = [](int fd) {
        std::string text;
        char buf[256];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
        ::close(fd);
        return text;
    };
    int out[2], err[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    SpawnOptions own;
    own.outputFd = out[1];
    own.errorFd = err[1];
    SpawnResult r = SpawnWith("/bin/sh", {"-c", "echo out; echo err >&2"}, own);
    ::close(out[1]);
    ::close(err[1]);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(readAll(out[0]), "out\n");
    EXPECT_EQ(readAll(err[0]), "err\n");
    ASSERT_TRUE(WaitForExit(r.pid, std::chrono::seconds(30)));

    // The caller's standard error, for the time of the start a pipe.
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    // Descriptor 2 is saved, pointed at the err pipe only around the start, and then restored.
    // This shows that kCallersError passes on whatever descriptor 2 is at that moment, and it
    // keeps later assertion output off the pipe.
    const int savedError = ::dup(2);
    ASSERT_GE(savedError, 0);
    ::dup2(err[1], 2);
    SpawnOptions callers;
    callers.outputFd = out[1];
    callers.errorFd = SpawnOptions::kCallersError;
    r = SpawnWith("/bin/sh", {"-c", "echo out; echo err >&2"}, callers);
    ::dup2(savedError, 2);
    ::close(savedError);
    ::close(out[1]);
    ::close(err[1]);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(readAll(out[0]), "out\n");
    EXPECT_EQ(readAll(err[0]), "err\n");
    ASSERT_TRUE(WaitForExit(r.pid, std::chrono::seconds(30)));
}

TEST_F(SpawnTest, HelperPathsStayInsideTheProgramFolder)
{
    const std::string folder = ProgramFolder();
    EXPECT_EQ(ProgramFolderPath("drivers/KovraMonitor"), folder + "/drivers/KovraMonitor");
    // The refused names are empty, absolute, stepping up with "..", holding a "." component,
    // holding a doubled slash, and ending in ".".
    for (const char* bad : {"", "/bin/sh", "../bin/sh", "drivers/../../x", "./x", "drivers//x", "drivers/."})
        EXPECT_FALSE(ProgramFolderPath(bad)) << bad;
    // A refused helper name is reported as EINVAL, distinct from the ENOENT of a helper that is
    // only absent.
    EXPECT_EQ(SpawnHelper("../x").error, EINVAL);
}

TEST_F(SpawnTest, WaitForExitGivesUpAtItsBound)
{
    SpawnResult r = Spawn("sleep", {"30"}, true);
    ASSERT_TRUE(r.ok());
    // 20 ms is far shorter than the 30 s sleep, so the bounded wait comes back empty. The child is
    // then killed and reaped.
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
// The desktop's handler that finds no program for the file (xdg-open's exit
// code 3) is reported after the call has returned; one that succeeds is not.
TEST_F(SpawnTest, AHandlerThatFindsNoProgramIsReported)
{
    const std::string bin = root_ + "/bin";
    std::filesystem::create_directories(bin);
    const std::string page = root_ + "/index.html";
    std::ofstream(page) << "<html></html>";
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    // Each case rewrites the fake xdg-open placed first on PATH. Exit codes 3 and 4 must reach the
    // callback; for exit 0, the test waits only 1 s for a callback that must not come.
    for (const auto& [code, reported] : {std::pair{3, true}, std::pair{4, true}, std::pair{0, false}}) {
        SCOPED_TRACE(code);
        std::ofstream(bin + "/xdg-open") << "#!/bin/sh\n"
                                         << (code == 3 ? "echo 'xdg-open: no method available for opening' >&2\n" : "")
                                         << "exit " << code << "\n";
        std::filesystem::permissions(bin + "/xdg-open", std::filesystem::perms::owner_all);
        // The promise is shared so that the callback, which may run after this call returns, keeps
        // it alive.
        auto done = std::make_shared<std::promise<std::string>>();
        std::string error;
        ASSERT_TRUE(OpenWithDesktop(page, &error, [done](const std::string& reason) { done->set_value(reason); }));
        auto result = done->get_future();
        const bool got = result.wait_for(std::chrono::seconds(reported ? 10 : 1)) == std::future_status::ready;
        EXPECT_EQ(got, reported);
        if (got && code == 3) EXPECT_NE(result.get().find("no program"), std::string::npos);
    }
    ::setenv("PATH", oldPath.c_str(), 1);
}
