// The process's handler for fatal faults (segmentation faults, bus errors,
// arithmetic faults, illegal instructions, aborts).
//
// It runs inside a signal handler on an alternate stack, so it only uses
// buffers prepared when it was constructed and calls that are safe there
// (open, write, close, clock_gettime, backtrace after priming). It appends a
// readable report to <program folder>/logs/exception.log and writes a dump
// file with the faulting thread's backtrace and the memory map to
// <program folder>/logs/exception/<program>_<ticks>.DMP when that folder
// exists. The handler creates no folders.
#pragma once

#include <atomic>
#include <csignal>
#include <cstddef>
#include <functional>
#include <string>
#include <thread>

// What a report is told about one fault.
struct FaultInfo {
    int signal = 0;
    const siginfo_t* info = nullptr;
    const void* context = nullptr;  // the ucontext_t of the fault
    size_t contextSize = 0;
};

class CExceptionHandler {
public:
    // Installs the handler for the program folder of /proc/self/exe.
    CExceptionHandler();
    // Installs it for a given program folder (the report and dumps go below it).
    explicit CExceptionHandler(const std::string& programFolder);
    // Restores the handlers that were in place before.
    virtual ~CExceptionHandler();

    CExceptionHandler(const CExceptionHandler&) = delete;
    CExceptionHandler& operator=(const CExceptionHandler&) = delete;

    // Writes the report of one fault. 0: nothing was done (pass the fault on),
    // 1: handled. Runs inside the signal handler.
    virtual int Report(const FaultInfo& fault);

    // The registered handler (the last constructed), or null.
    static CExceptionHandler* Current();

    // Hex dump of `length` bytes with a title line, 16 bytes a line:
    // "%04X: " offset, bytes as "%02X" joined by "-" within a group of four and
    // a blank between groups, three blanks per missing byte, " | ", the bytes
    // as characters (below 0x20 and above 0x7E as "."), "\r\n". Returns 9 when
    // the file, the bytes or the length is missing, else 0. Signal-safe.
    static int HexDump(int fd, const void* bytes, size_t length, const char* title);

    const std::string& ProgramFolder() const { return folder_; }
    const std::string& LogPath() const { return logPath_; }
    const std::string& DumpFolder() const { return dumpFolder_; }

protected:
    // Writes a trace line to the standard error (signal-safe).
    static void Trace(const char* text);
    static void TraceNumber(const char* before, long long value, const char* after);

private:
    void Install(const std::string& folder);
    static void OnSignal(int sig, siginfo_t* info, void* context);

    std::string folder_;
    std::string exeName_;
    std::string logPath_;
    std::string dumpFolder_;
    std::string commandLine_;
    long tzOffset_ = 0;
    void* altStack_ = nullptr;
    size_t altStackSize_ = 0;
    bool ownAltStack_ = false;
    struct sigaction previous_[8];
    CExceptionHandler* previousHandler_ = nullptr;
};

// The main program's handler: after the report, a fault on the main thread
// closes the single-instance mutex and ends the process; a fault on any other
// thread asks the main loop to quit (through a self-pipe watched by a small
// thread) and parks the faulting thread. When the main loop does not end the
// process within the grace time, the watcher ends it with exit code 999.
class CLUMOCrashHandler : public CExceptionHandler {
public:
    CLUMOCrashHandler();
    explicit CLUMOCrashHandler(const std::string& programFolder);
    ~CLUMOCrashHandler() override;

    int Report(const FaultInfo& fault) override;

    // Called on the watcher thread after a worker thread's fault: ends the
    // main loop (the application posts its quit there).
    void SetQuitCallback(std::function<void()> quit);
    // Descriptor of the single-instance mutex's lock file; closed on a fault
    // of the main thread. -1 for none.
    void SetMutexFd(int fd) { mutexFd_.store(fd); }
    // How long the main loop may take to end after a worker's fault.
    void SetGraceMilliseconds(int ms) { graceMs_.store(ms); }
    // True once a worker thread's fault was reported.
    bool WorkerFaulted() const { return workerFaulted_.load(); }
    // The exit code of a process whose worker thread faulted.
    static constexpr int kWorkerFaultExitCode = 999;

private:
    void StartWatcher();
    void Watch();

    pid_t mainTid_ = 0;
    std::atomic<pid_t> watcherTid_{0};
    int pipe_[2] = {-1, -1};
    std::thread watcher_;
    std::function<void()> quit_;
    std::atomic<int> mutexFd_{-1};
    std::atomic<int> graceMs_{10000};
    std::atomic<bool> workerFaulted_{false};
};
