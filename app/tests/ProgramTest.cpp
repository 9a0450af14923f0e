/*
 * Starts the real program as child processes in a fresh program folder and checks its
 * single-instance behaviour, its exit through the tray command and its crash report, all from
 * outside the program. Each test builds the folder with MakeProgramFolder, then forks the program
 * with StartProgram, which sends its output to a log file, turns tracing on and can add a preload
 * that records message boxes. WaitExit then polls for the child's exit. The window lookup and the
 * named-mutex checks use the remote helpers, and a failed expectation prints the child's log.
 */
#include "HostTestSupport.h"
#include "KovraStrings.h"
#include "NamedMutex.h"
#include "Remote.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

// The real program, started as a process of its own.
using ProgramTest = HostTest;

namespace {

// The real program, copied into a program folder of its own.
struct ProgramRun {
    // Holds the child's pid in the parent, or -1 if fork failed.
    pid_t pid = -1;
    std::string log;
};

// The parent returns at once with the child's pid. The child sends stdout and stderr into the log
// and runs folder/Kovra with no arguments. If exec fails, the child exits with 127, which then
// shows up in the status WaitExit returns. An empty boxLog means no preload.
ProgramRun StartProgram(const std::string& folder, const std::string& runtime, const std::string& log,
                        const std::string& boxLog = "")
{
    ProgramRun run;
    run.log = log;
    run.pid = fork();
    if (run.pid == 0) {
        // O_TRUNC empties a log left from an earlier run, so each check sees only this run's
        // output. The mode applies only when the file is created.
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        // The offscreen platform lets the GUI start without a display.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        setenv("KOVRA_TRACE", "1", 1);  // the checks read the trace
        setenv("LANG", "C", 1);
        if (!boxLog.empty()) {
            setenv("LD_PRELOAD", KOVRA_MESSAGEBOX_SCRIPT, 1);
            setenv("KOVRA_MESSAGEBOX_LOG", boxLog.c_str(), 1);
        }
        std::string program = folder + "/Kovra";
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        // _exit rather than exit, so the forked child runs none of the parent's atexit handlers
        // and flushes none of its copied stdio buffers.
        _exit(127);
    }
    return run;
}

// Polls in 20 ms steps until the bound runs out. It returns the raw wait status once the child is
// reaped, or nullopt on timeout. The status is meant for WIFEXITED and WEXITSTATUS.
std::optional<int> WaitExit(pid_t pid, std::chrono::seconds bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// A missing file yields an empty string, so a comparison against it fails with an empty value
// rather than throwing.
std::string ReadFile(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// The real program, in a program folder of its own below the test's folder.
std::string MakeProgramFolder(const std::string& folder)
{
    // copy_file throws if the file already exists, so this runs once per test folder.
    // logs/exception is made in advance because the crash test looks there for the dump.
    const std::string program = folder + "/program";
    fs::create_directories(program + "/PlugIns");
    fs::create_directories(program + "/logs/exception");
    fs::copy_file(KOVRA_MAIN_PROGRAM, program + "/Kovra");
    fs::copy_file(KOVRA_CONFIG_DEFAULT, program + "/Config.ini");
    // res and Styles are linked, not copied, so every test shares the built resources.
    fs::create_directory_symlink(std::string(KOVRA_PROGRAM_DIR) + "/res", program + "/res");
    fs::create_directory_symlink(std::string(KOVRA_PROGRAM_DIR) + "/Styles", program + "/Styles");
    return program;
}

TEST_F(ProgramTest, TheRealProgramSaysItRunsWhenTheHolderHasNoWindow)
{
    const std::string program = MakeProgramFolder(folder_);
    // The test process itself holds the program's named mutex while no program window exists. The
    // started program therefore meets a holder it cannot find a window for.
    kovra::sys::NamedMutex holder("Global\\TOLVEX.Qel8810.KOVRA");
    ASSERT_TRUE(holder.held());
    ProgramRun second = StartProgram(program, runtime_, folder_ + "/second.log", folder_ + "/boxes.log");
    auto status = WaitExit(second.pid, std::chrono::seconds(30));
    ASSERT_TRUE(status);
    // The preload is expected to record exactly one message box, as a tab-separated line of kind,
    // text and number.
    EXPECT_EQ(ReadFile(folder_ + "/boxes.log"), "Information\tProgram is running!\t64\n") << ReadFile(second.log);
}

TEST_F(ProgramTest, TheRealProgramRunsOnceAndEndsOnTheTrayExitCommand)
{
    const std::string program = MakeProgramFolder(folder_);

    ProgramRun first = StartProgram(program, runtime_, folder_ + "/first.log");
    HWND window = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Polls up to 30 s for a window titled Kovra, because startup time varies.
    while (!window && std::chrono::steady_clock::now() < deadline) {
        window = kovra::wnd::FindRemoteWindowByTitle("Kovra");
        if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(window, 0) << ReadFile(first.log);
    // While the first instance runs, its named mutex is visible from outside.
    EXPECT_TRUE(kovra::sys::NamedMutex::Exists("Global\\TOLVEX.Qel8810.KOVRA"));

    // A second start finds the first and ends without a window of its own.
    ProgramRun second = StartProgram(program, runtime_, folder_ + "/second.log");
    auto secondStatus = WaitExit(second.pid, std::chrono::seconds(30));
    ASSERT_TRUE(secondStatus);
    EXPECT_TRUE(WIFEXITED(*secondStatus));
    std::string secondLog = ReadFile(second.log);
    EXPECT_NE(secondLog.find("app instance exists"), std::string::npos) << secondLog;
    EXPECT_EQ(secondLog.find("show main window"), std::string::npos) << secondLog;
    EXPECT_FALSE(WaitExit(first.pid, std::chrono::seconds(0)));

    // The tray's Exit, as the updater sends it, ends the first cleanly.
    ASSERT_TRUE(kovra::wnd::PostRemoteMessage(window, WM_COMMAND, ID_TRAY_EXIT, 0));
    auto firstStatus = WaitExit(first.pid, std::chrono::seconds(30));
    ASSERT_TRUE(firstStatus) << ReadFile(first.log);
    EXPECT_TRUE(WIFEXITED(*firstStatus));
    EXPECT_EQ(WEXITSTATUS(*firstStatus), 0) << ReadFile(first.log);
    // A clean exit releases the mutex.
    EXPECT_FALSE(kovra::sys::NamedMutex::Exists("Global\\TOLVEX.Qel8810.KOVRA"));
    // Its position went into its Config.ini.
    std::string config = ReadFile(program + "/Config.ini");
    // Only the presence of a Left= entry is checked, not its value.
    EXPECT_NE(config.find("Left="), std::string::npos) << config;
}

TEST_F(ProgramTest, TheRealProgramLeavesAReportWhenItCrashes)
{
    const std::string program = MakeProgramFolder(folder_);
    ProgramRun run = StartProgram(program, runtime_, folder_ + "/run.log");
    HWND window = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!window && std::chrono::steady_clock::now() < deadline) {
        window = kovra::wnd::FindRemoteWindowByTitle("Kovra");
        if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(window, 0) << ReadFile(run.log);
    // Sends SIGSEGV to the program from outside. The program is then expected to write
    // logs/exception.log and a .DMP file below logs/exception.
    ASSERT_EQ(kill(run.pid, SIGSEGV), 0);
    auto status = WaitExit(run.pid, std::chrono::seconds(30));
    ASSERT_TRUE(status);
    std::string report = ReadFile(program + "/logs/exception.log");
    EXPECT_NE(report.find("ExceptionCode         =0000000B"), std::string::npos) << ReadFile(run.log);
    EXPECT_NE(report.find("/program/Kovra"), std::string::npos);  // the command line
    bool dump = false;
    // Any entry with the extension .DMP counts. The comparison is case-sensitive, so a file ending
    // in .dmp would not count.
    for (const auto& e : fs::directory_iterator(program + "/logs/exception"))
        dump = dump || e.path().extension() == ".DMP";
    EXPECT_TRUE(dump);
    // The lock went with the process: a new start is the first instance again.
    EXPECT_FALSE(kovra::sys::NamedMutex::Exists("Global\\TOLVEX.Qel8810.KOVRA"));
}
