/*
 * Tests the crash handler by running the crash child program in a fork and reading what it leaves
 * in a temporary program folder: the exception log and the dump files. The child's stdout comes
 * back through a pipe, and its stderr goes to /dev/null. Each fixture test gets a fresh folder,
 * made by mkdtemp with logs/exception already in it, and TearDown removes it again. The hex dump
 * is checked directly against a temporary file. One test stays in this process to check that the
 * handler installs itself for SIGSEGV and gives the earlier action back when destroyed.
 */
#include "CrashHandler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// Reads the whole file in binary so the CRLF line ends of the report stay as written. A missing
// file gives an empty string, which makes the later find checks fail instead of crashing.
std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct ChildResult {
    int status = 0;
    std::string out;
};

// Runs the crash child with the given folder and mode and collects everything it writes to stdout
// until the pipe closes. It then reaps the child, so status holds the raw wait status for
// WIFSIGNALED and WEXITSTATUS. If pipe fails, the result is status 0 with no output; if exec
// fails, the child exits with 127.
ChildResult RunChild(const std::string& folder, const char* mode)
{
    ChildResult result;
    int out[2];
    if (pipe(out) != 0) return result;
    pid_t pid = fork();
    // Child side: stdout goes into the pipe and stderr into /dev/null. The read end is closed here
    // so that only the parent holds it.
    if (pid == 0) {
        dup2(out[1], 1);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        close(out[0]);
        execl(KOVRA_CRASH_CHILD, KOVRA_CRASH_CHILD, folder.c_str(), mode, static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must close its own write end. Otherwise read never sees end of file, and the loop
    // waits forever even after the child has died.
    close(out[1]);
    char buffer[256];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof(buffer))) > 0) result.out.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    // The child is reaped only after the pipe is drained, so a child that blocks on a full pipe
    // cannot leave waitpid waiting forever.
    waitpid(pid, &result.status, 0);
    return result;
}

class CrashHandlerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array, not a
        // string literal.
        char pattern[] = "/tmp/kovra-crash.XXXXXX";
        folder_ = mkdtemp(pattern);
        fs::create_directories(folder_ + "/logs/exception");
    }
    void TearDown() override { fs::remove_all(folder_); }
    // Lists whatever the handler wrote into logs/exception. An absent folder gives an empty list
    // instead of letting directory_iterator throw.
    std::vector<fs::path> Dumps()
    {
        std::vector<fs::path> dumps;
        if (fs::exists(folder_ + "/logs/exception"))
            for (const auto& e : fs::directory_iterator(folder_ + "/logs/exception")) dumps.push_back(e.path());
        return dumps;
    }
    std::string folder_;
};

}  // namespace

// Each line is the offset as four hex digits, then up to sixteen bytes in four dash-joined groups
// of four, then " | " and the bytes as characters; a title line comes first and CRLF ends every
// line. Short lines are padded to full width. For "AB\x01", three bytes are printed, the thirteen
// missing ones become 13*3 spaces, and the column "AB." gets thirteen more spaces. As the cases
// show, 0x20 prints as a space, while 0x00, 0x01, 0x1F, 0x7F and 0xFF print as dots.
TEST(CrashHexDump, LinesOfSixteenBytesWithTheirCharacters)
{
    struct Case {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"AB\x01", "T\r\n0000: 41-42-01" + std::string(13 * 3, ' ') + " | AB." + std::string(13, ' ') + "\r\n"},
        {"0123456789abcdef", "T\r\n0000: 30-31-32-33 34-35-36-37 38-39-61-62 63-64-65-66 | 0123456789abcdef\r\n"},
        {"0123456789abcdef\x7F",
         "T\r\n0000: 30-31-32-33 34-35-36-37 38-39-61-62 63-64-65-66 | 0123456789abcdef\r\n"
         "0010: 7F" +
             std::string(15 * 3, ' ') + " | ." + std::string(15, ' ') + "\r\n"},
        {std::string("\x00\xFF\x20\x1F", 4),
         "T\r\n0000: 00-FF-20-1F" + std::string(12 * 3, ' ') + " | .. ." + std::string(12, ' ') + "\r\n"},
    };
    for (const auto& c : cases) {
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(CExceptionHandler::HexDump(fileno(f), c.bytes.data(), c.bytes.size(), "T"), 0);
        std::rewind(f);
        std::string got;
        int ch;
        while ((ch = std::fgetc(f)) != EOF) got += static_cast<char>(ch);
        std::fclose(f);
        EXPECT_EQ(got, c.expected);
    }
    const char bytes[] = "x";
    // A bad descriptor, a null buffer or a zero length each make HexDump return 9 instead of 0.
    EXPECT_EQ(CExceptionHandler::HexDump(-1, bytes, 1, "T"), 9);
    EXPECT_EQ(CExceptionHandler::HexDump(1, nullptr, 1, "T"), 9);
    EXPECT_EQ(CExceptionHandler::HexDump(1, bytes, 0, "T"), 9);
}

// A fault on the main thread must still end the child by SIGSEGV after the handler has written.
// The report names the dump path, the signal number in hex (0B for 11), the faulting address 0 and
// a hex dump of the context. The dump holds the signal, a backtrace naming the crashing function,
// and the memory map.
TEST_F(CrashHandlerTest, MainThreadFaultAppendsAReportAndWritesADump)
{
    ChildResult r = RunChild(folder_, "main");
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
    EXPECT_EQ(WTERMSIG(r.status), SIGSEGV);

    std::string log = ReadFile(folder_ + "/logs/exception.log");
    EXPECT_NE(log.find("进程产生异常!\r\ndump文件=[" + folder_ + "/logs/exception/kovra_crash_child_"),
              std::string::npos)
        << log.substr(0, 400);
    EXPECT_NE(log.find("ExceptionCode         =0000000B\r\n"), std::string::npos);
    EXPECT_NE(log.find("ExceptionInformation[0]=0\r\n"), std::string::npos);  // the null address
    EXPECT_NE(log.find("context 内容如下:\r\n0000: "), std::string::npos);
    EXPECT_NE(log.find(std::string(56, '=') + "\r\n"), std::string::npos);
    EXPECT_NE(log.find(" main "), std::string::npos);  // the command line

    auto dumps = Dumps();
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_NE(dumps[0].filename().string().find(".DMP"), std::string::npos);
    std::string dump = ReadFile(dumps[0]);
    EXPECT_NE(dump.find("Signal 11"), std::string::npos);
    EXPECT_NE(dump.find("CrashOnMainThread"), std::string::npos) << dump.substr(0, 2000);
    EXPECT_NE(dump.find("Memory map:"), std::string::npos);

    // A second crash appends a second report.
    RunChild(folder_, "abort");
    // The abort run appends to the same log with code 6, the number of SIGABRT. Finding the
    // heading again after its first position shows that the first report was kept.
    log = ReadFile(folder_ + "/logs/exception.log");
    EXPECT_NE(log.find("ExceptionCode         =00000006\r\n"), std::string::npos);
    size_t first = log.find("进程产生异常!");
    EXPECT_NE(log.find("进程产生异常!", first + 1), std::string::npos);
}

// The report holds the command line and the dump the program's memory map:
// they are the user's alone whatever the umask, and a report an older version
// left readable by others is closed to them (its earlier reports kept).
TEST_F(CrashHandlerTest, TheReportAndTheDumpAreTheUsersAloneUnderUmask000)
{
    // The log is made readable by others beforehand. The umask is cleared only around the fork, so
    // the child inherits umask 0. Both files must still end at mode 0600, and the earlier text
    // must still begin the log.
    const std::string logPath = folder_ + "/logs/exception.log";
    std::ofstream(logPath) << "earlier\r\n";
    ASSERT_EQ(::chmod(logPath.c_str(), 0644), 0);
    const mode_t old = ::umask(0);
    ChildResult r = RunChild(folder_, "main");
    ::umask(old);
    ASSERT_TRUE(WIFSIGNALED(r.status)) << r.status;
    // Keeps only the permission bits of st_mode. A failed stat gives 07777, which never equals
    // 0600, so a missing file fails the check.
    auto mode = [](const fs::path& p) {
        struct stat st {};
        return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    EXPECT_EQ(mode(logPath), 0600u);
    const std::string log = ReadFile(logPath);
    EXPECT_EQ(log.rfind("earlier\r\n", 0), 0u);
    EXPECT_NE(log.find("进程产生异常!"), std::string::npos);
    auto dumps = Dumps();
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(mode(dumps[0]), 0600u);
}

// Worker mode depends on the handler's quit callback to wake the child's main loop, which then
// prints its line and exits with the worker-fault code. An exit status holds only the low eight
// bits, hence the mask.
TEST_F(CrashHandlerTest, WorkerFaultWakesTheMainLoopWhichEndsWith999)
{
    ChildResult r = RunChild(folder_, "worker");
    EXPECT_EQ(r.out, "main loop ended\n");
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), CLUMOCrashHandler::kWorkerFaultExitCode & 0xFF);
    // Dumps() is called twice; the ternary keeps a missing dump from indexing an empty vector.
    std::string dump = Dumps().empty() ? "" : ReadFile(Dumps()[0]);
    EXPECT_NE(dump.find("CrashInWorker"), std::string::npos) << dump.substr(0, 2000);
    EXPECT_NE(ReadFile(folder_ + "/logs/exception.log").find("ExceptionCode         =0000000B"), std::string::npos);
}

// In stuck mode the child's loop never returns after it wakes, and the grace time is 300 ms. Only
// the handler ending the process itself can produce the worker-fault exit code here instead of a
// hang.
TEST_F(CrashHandlerTest, AShutDownThatHangsIsEndedAfterTheGraceTime)
{
    ChildResult r = RunChild(folder_, "stuck");
    ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
    EXPECT_EQ(WEXITSTATUS(r.status), CLUMOCrashHandler::kWorkerFaultExitCode & 0xFF);
}

// With the dump folder removed, the handler must not create it again, yet the log beside it still
// gets the report.
TEST_F(CrashHandlerTest, WithoutTheExceptionFolderTheReportIsStillWritten)
{
    fs::remove_all(folder_ + "/logs/exception");
    RunChild(folder_, "main");
    EXPECT_FALSE(fs::exists(folder_ + "/logs/exception"));
    EXPECT_NE(ReadFile(folder_ + "/logs/exception.log").find("ExceptionCode         =0000000B"), std::string::npos);
}

// Runs in this process with no crash. Constructing the handler makes it Current and swaps the
// SIGSEGV action; leaving the scope must put the saved action back and clear Current. This matters
// because gtest runs the later tests in the same process.
TEST_F(CrashHandlerTest, HandlerRestoresThePreviousOneWhenDestroyed)
{
    struct sigaction before {};
    sigaction(SIGSEGV, nullptr, &before);
    {
        CLUMOCrashHandler handler(folder_);
        EXPECT_EQ(CExceptionHandler::Current(), &handler);
        struct sigaction during {};
        sigaction(SIGSEGV, nullptr, &during);
        EXPECT_NE(during.sa_sigaction, before.sa_sigaction);
        EXPECT_EQ(handler.LogPath(), folder_ + "/logs/exception.log");
    }
    struct sigaction after {};
    sigaction(SIGSEGV, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_EQ(CExceptionHandler::Current(), nullptr);
}
