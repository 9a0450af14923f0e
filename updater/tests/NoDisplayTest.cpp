// The program folder's QuvUpdate started where there is no display: it says
// so on stderr and ends with its status for it, before it takes its mutex or
// reads the hand-over file, which stays for a start on a display; that start
// takes it and runs the dialog.
#include "App.h"
#include "ChildProgram.h"
#include "NamedMutex.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string Read(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class UpdaterNoDisplay : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/kovra-quv-nodisplay.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        t = pattern;
        prog = t / "prog";
        fs::create_directories(prog / "update");
        fs::copy_file(fs::path(KOVRA_PROGRAM_DIR) / "QuvUpdate", prog / "QuvUpdate");
        for (const char* d : {"res", "Styles"})
            if (fs::exists(fs::path(KOVRA_PROGRAM_DIR) / d))
                fs::create_directory_symlink(fs::path(KOVRA_PROGRAM_DIR) / d, prog / d);
        runtime = std::make_unique<childtest::PrivateRuntime>(t / "rt");
        // What the update page hands over (no version file beside it: the
        // dialog, once it runs, says that it cannot read one).
        handOver = prog / "update" / "zuupdate.ini";
        handOverText =
            "[VersionInfo]\nIfVer=1.00.00\nUeVer=1.00.00\nPcVer=1.0.0\nUpVer=1.00.00\n"
            "UpdateUrl=http://127.0.0.1:9/zunewupdate.ini\nAppTitle=Kovra\nProcessId=12345\nSkinId=0\n";
        std::ofstream(handOver, std::ios::binary) << handOverText;
    }

    void TearDown() override
    {
        Kill();
        runtime.reset();
        std::error_code ec;
        fs::remove_all(t, ec);
    }

    // env: "NAME=value" sets a variable, "NAME" alone removes it. Message
    // boxes are answered (and noted in boxes.log) by the test's preloaded
    // library, so that a run that gets as far as a box ends.
    void Start(const std::vector<std::string>& env, const fs::path& log)
    {
        pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 2);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            setenv("LD_LIBRARY_PATH", KOVRA_PROGRAM_DIR, 1);
            setenv("LD_PRELOAD", KOVRA_MESSAGEBOX_SCRIPT, 1);
            setenv("KOVRA_MESSAGEBOX_LOG", (t / "boxes.log").c_str(), 1);
            setenv("LANG", "C", 1);
            unsetenv("LC_ALL");
            unsetenv("LC_MESSAGES");
            childtest::ApplyEnvironment(env);
            const std::string exe = (prog / "QuvUpdate").string();
            ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }

    std::optional<int> WaitExit(std::chrono::milliseconds bound) { return childtest::Reap(pid, bound); }

    void Kill() { childtest::Kill(pid); }

    fs::path t, prog, handOver;
    std::string handOverText;
    std::unique_ptr<childtest::PrivateRuntime> runtime;
    pid_t pid = -1;
};

TEST_F(UpdaterNoDisplay, WithoutADisplayItSaysSoAndLeavesTheHandOverForALaterStart)
{
    const std::string unserved = childtest::UnservedDisplay();
    ASSERT_FALSE(unserved.empty()) << "every X display number from 90 to 199 is in use";
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::string says;
    };
    const std::vector<Case> cases = {
        {"nothing named", {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}, "no display to show its window on"},
        {"each named empty", {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="}, "no display to show its window on"},
        {"an X display that does not answer",
         {"DISPLAY=" + unserved, "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"},
         "cannot open the display (DISPLAY=" + unserved + ")"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path log = t / ("stderr-" + std::to_string(run++) + ".log");
        Start(c.env, log);
        const std::optional<int> status = WaitExit(15s);
        EXPECT_FALSE(kovra::sys::NamedMutex::Exists("update_Mutex")) << "its mutex is held";
        Kill();
        ASSERT_TRUE(status) << "it still ran after 15 s:\n" << Read(log);
        EXPECT_EQ(*status, kExitNoDisplay) << Read(log);
        const std::string said = Read(log);
        EXPECT_NE(said.find("QuvUpdate: " + c.says), std::string::npos) << said;
        EXPECT_NE(said.find("Start QuvUpdate from the desktop session, or set DISPLAY"), std::string::npos) << said;
        EXPECT_EQ(Read(handOver), handOverText) << "the hand-over file was not left as it was";
        EXPECT_FALSE(fs::exists(t / "boxes.log")) << Read(t / "boxes.log");
    }

    // On a display (the offscreen one, named on purpose) it takes the
    // hand-over and its dialog runs: no version file, so it says it cannot
    // read one and ends.
    const fs::path log = t / "stderr-display.log";
    Start({"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=offscreen"}, log);
    EXPECT_EQ(WaitExit(30s), std::optional<int>(0)) << Read(log);
    EXPECT_NE(Read(t / "boxes.log").find("Fail to read version information"), std::string::npos)
        << Read(t / "boxes.log") << Read(log);
    EXPECT_FALSE(fs::exists(handOver));
}

}  // namespace
