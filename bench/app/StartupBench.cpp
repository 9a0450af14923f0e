// Time from process start to the main window shown, and resident memory when
// idle, of the main program Kovra and of a minimal Qt Widgets program with
// one window, on the same machine (offscreen platform).
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct Child {
    pid_t pid = -1;
    int out = -1;
};

Child Start(const std::string& program, const std::string& runtime)
{
    int fds[2];
    if (pipe(fds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        close(fds[0]);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    return {pid, fds[0]};
}

// Reads the child's output until the marker appears; false at end of output.
bool WaitFor(int fd, const std::string& marker)
{
    std::string seen;
    char buffer[512];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        seen.append(buffer, static_cast<size_t>(n));
        if (seen.find(marker) != std::string::npos)
            return true;
    }
    return false;
}

long ResidentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

void Stop(Child& child)
{
    kill(child.pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(child.pid, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (waitpid(child.pid, &status, WNOHANG) == 0) {
        kill(child.pid, SIGKILL);
        waitpid(child.pid, &status, 0);
    }
    close(child.out);
}

std::string PrivateFolder(const char* name)
{
    std::string folder = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()));
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all);
    return folder;
}

// A program folder of its own for each run of the main program.
std::string KovraFolder()
{
    std::string folder = PrivateFolder("kovra-bench-program");
    fs::remove_all(folder);
    fs::create_directories(folder + "/logs/exception");
    // The plug-ins of the build load as they would in the installed program.
    fs::create_directory_symlink(std::string(KOVRA_PROGRAM_DIR) + "/PlugIns", folder + "/PlugIns");
    fs::copy_file(std::string(KOVRA_PROGRAM_DIR) + "/Kovra", folder + "/Kovra");
    if (fs::exists(std::string(KOVRA_PROGRAM_DIR) + "/Config.ini"))
        fs::copy_file(std::string(KOVRA_PROGRAM_DIR) + "/Config.ini", folder + "/Config.ini");
    fs::create_directory_symlink(std::string(KOVRA_PROGRAM_DIR) + "/res", folder + "/res");
    fs::create_directory_symlink(std::string(KOVRA_PROGRAM_DIR) + "/Styles", folder + "/Styles");
    return folder;
}

void RunStartup(benchmark::State& state, const std::string& program, const std::string& marker)
{
    std::string runtime = PrivateFolder("kovra-bench-rt");
    long rss = 0;
    for (auto _ : state) {
        auto begin = std::chrono::steady_clock::now();
        Child child = Start(program, runtime);
        bool shown = WaitFor(child.out, marker);
        auto end = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
        if (!shown) {
            state.SkipWithError("the window was not shown");
            Stop(child);
            break;
        }
        // Idle a moment, then read the resident memory.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        rss = ResidentKiB(child.pid);
        Stop(child);
    }
    state.counters["rss_kib"] = static_cast<double>(rss);
    fs::remove_all(runtime);
}

void BM_KovraStartToWindowShown(benchmark::State& state)
{
    std::string folder = KovraFolder();
    RunStartup(state, folder + "/Kovra", "show main window");
    fs::remove_all(folder);
}

void BM_MinimalQtStartToWindowShown(benchmark::State& state)
{
    RunStartup(state, KOVRA_MINIMAL_QT, "shown");
}

}  // namespace

BENCHMARK(BM_KovraStartToWindowShown)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MinimalQtStartToWindowShown)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
