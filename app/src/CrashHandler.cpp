#include "CrashHandler.h"

#include "FileModes.h"

#include <pthread.h>

#include <execinfo.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
constexpr int kSignalCount = sizeof(kSignals) / sizeof(kSignals[0]);

std::atomic<CExceptionHandler*> g_current{nullptr};
// One report at a time; a fault while a report runs is passed on.
std::atomic<bool> g_busy{false};
std::mutex g_quitLock;

pid_t CurrentTid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// A small buffered writer that only uses write(2).
class Out {
public:
    explicit Out(int fd) : fd_(fd) {}
    ~Out() { Flush(); }
    void Put(const char* text)
    {
        while (text && *text) Char(*text++);
    }
    void Put(const char* text, size_t n)
    {
        for (size_t i = 0; i < n; ++i) Char(text[i]);
    }
    void Char(char c)
    {
        if (n_ == sizeof(buf_)) Flush();
        buf_[n_++] = c;
    }
    void Repeat(char c, int count)
    {
        for (int i = 0; i < count; ++i) Char(c);
    }
    void Hex(unsigned long long v, int width)
    {
        static const char digits[] = "0123456789ABCDEF";
        char tmp[32];
        int len = 0;
        do {
            tmp[len++] = digits[v & 15];
            v >>= 4;
        } while (v && len < 32);
        for (int i = len; i < width; ++i) Char('0');
        while (len) Char(tmp[--len]);
    }
    void Dec(long long v, int width = 0)
    {
        char tmp[32];
        int len = 0;
        bool negative = v < 0;
        unsigned long long u =
            negative ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
        do {
            tmp[len++] = static_cast<char>('0' + u % 10);
            u /= 10;
        } while (u && len < 32);
        if (negative) Char('-');
        for (int i = len; i < width; ++i) Char('0');
        while (len) Char(tmp[--len]);
    }
    void Flush()
    {
        size_t done = 0;
        while (done < n_) {
            ssize_t w = write(fd_, buf_ + done, n_ - done);
            if (w < 0) {
                if (errno == EINTR) continue;
                break;
            }
            done += static_cast<size_t>(w);
        }
        n_ = 0;
    }

private:
    int fd_;
    char buf_[512];
    size_t n_ = 0;
};

// Civil date from days since 1970-01-01 (proleptic Gregorian).
void CivilFromDays(long long z, int& y, unsigned& m, unsigned& d)
{
    z += 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    unsigned doe = static_cast<unsigned>(z - era * 146097);
    unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long yy = static_cast<long long>(yoe) + era * 400;
    unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = static_cast<int>(yy + (m <= 2 ? 1 : 0));
}

// "YYYY-mm-dd HH:MM:SS" of local time, from a UTC offset taken at start.
void PutLocalTime(Out& out, long tzOffset)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    long long t = static_cast<long long>(now.tv_sec) + tzOffset;
    long long days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
    long long secs = t - days * 86400;
    int y;
    unsigned m, d;
    CivilFromDays(days, y, m, d);
    out.Dec(y, 4);
    out.Char('-');
    out.Dec(m, 2);
    out.Char('-');
    out.Dec(d, 2);
    out.Char(' ');
    out.Dec(secs / 3600, 2);
    out.Char(':');
    out.Dec(secs / 60 % 60, 2);
    out.Char(':');
    out.Dec(secs % 60, 2);
}

unsigned long long InstructionPointer(const void* context)
{
#if defined(__x86_64__)
    if (context)
        return static_cast<unsigned long long>(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    if (context) return static_cast<unsigned long long>(static_cast<const ucontext_t*>(context)->uc_mcontext.pc);
#endif
    return 0;
}

void PassOn(int sig)
{
    // Default action once this handler returns (the signal is blocked while it runs).
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);
    raise(sig);
}

}  // namespace

CExceptionHandler::CExceptionHandler()
{
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    std::string exe = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    size_t slash = exe.find_last_of('/');
    Install(slash == std::string::npos ? std::string() : exe.substr(0, slash));
}

CExceptionHandler::CExceptionHandler(const std::string& programFolder) { Install(programFolder); }

void CExceptionHandler::Install(const std::string& folder)
{
    folder_ = folder;
    while (folder_.size() > 1 && folder_.back() == '/') folder_.pop_back();
    char buffer[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    std::string exe = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    exeName_ = exe.substr(exe.find_last_of('/') + 1);
    if (!folder_.empty()) {
        logPath_ = folder_ + "/logs/exception.log";
        dumpFolder_ = folder_ + "/logs/exception/";
    }

    // The command line, each argument followed by one blank, at most 4096 characters.
    if (FILE* f = std::fopen("/proc/self/cmdline", "rbe")) {
        int c;
        while ((c = std::fgetc(f)) != EOF && commandLine_.size() < 4096)
            commandLine_ += c == '\0' ? ' ' : static_cast<char>(c);
        std::fclose(f);
    }

    time_t now = std::time(nullptr);
    struct tm local {};
    if (localtime_r(&now, &local)) tzOffset_ = local.tm_gmtoff;

    // The first call of backtrace loads the unwinder; do it now, not in the handler.
    void* frames[4];
    backtrace(frames, 4);

    // An alternate stack, so that a stack overflow can still be reported.
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
        altStackSize_ = 256 * 1024;
        altStack_ = mmap(nullptr, altStackSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (altStack_ != MAP_FAILED) {
            stack_t ss{};
            ss.ss_sp = altStack_;
            ss.ss_size = altStackSize_;
            ownAltStack_ = sigaltstack(&ss, nullptr) == 0;
        } else {
            altStack_ = nullptr;
        }
    }

    previousHandler_ = g_current.exchange(this);
    struct sigaction sa {};
    sa.sa_sigaction = &CExceptionHandler::OnSignal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &sa, &previous_[i]);
}

CExceptionHandler::~CExceptionHandler()
{
    for (int i = 0; i < kSignalCount; ++i) sigaction(kSignals[i], &previous_[i], nullptr);
    CExceptionHandler* self = this;
    g_current.compare_exchange_strong(self, previousHandler_);
    if (ownAltStack_) {
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        sigaltstack(&ss, nullptr);
    }
    if (altStack_) munmap(altStack_, altStackSize_);
}

CExceptionHandler* CExceptionHandler::Current() { return g_current.load(); }

void CExceptionHandler::OnSignal(int sig, siginfo_t* info, void* context)
{
    int savedErrno = errno;
    CExceptionHandler* handler = g_current.load();
    if (!handler || g_busy.exchange(true)) {
        PassOn(sig);
        errno = savedErrno;
        return;
    }
    FaultInfo fault;
    fault.signal = sig;
    fault.info = info;
    fault.context = context;
    fault.contextSize = context ? sizeof(ucontext_t) : 0;
    handler->Report(fault);
    g_busy.store(false);
    // Handled or not, a fatal fault ends the process with the signal's default action.
    PassOn(sig);
    errno = savedErrno;
}

void CExceptionHandler::Trace(const char* text)
{
    Out out(STDERR_FILENO);
    out.Put(text);
}

void CExceptionHandler::TraceNumber(const char* before, long long value, const char* after)
{
    Out out(STDERR_FILENO);
    out.Put(before);
    out.Dec(value);
    out.Put(after);
}

int CExceptionHandler::HexDump(int fd, const void* bytes, size_t length, const char* title)
{
    if (fd < 0 || !bytes || length == 0) return 9;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    Out out(fd);
    out.Put(title);
    out.Put("\r\n");
    for (size_t line = 0; line < length; line += 16) {
        out.Hex(line, 4);
        out.Put(": ");
        for (size_t i = 0; i < 16; ++i) {
            if (line + i < length) {
                if (i > 0) out.Char(i % 4 == 0 ? ' ' : '-');
                out.Hex(p[line + i], 2);
            } else {
                out.Put("   ");
            }
        }
        out.Put(" | ");
        for (size_t i = 0; i < 16; ++i) {
            if (line + i < length) {
                unsigned char c = p[line + i];
                out.Char(c < 0x20 || c > 0x7E ? '.' : static_cast<char>(c));
            } else {
                out.Char(' ');
            }
        }
        out.Put("\r\n");
    }
    return 0;
}

int CExceptionHandler::Report(const FaultInfo& fault)
{
    if (folder_.empty()) return 0;

    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    unsigned long long ticks = (static_cast<unsigned long long>(mono.tv_sec) * 1000ull +
                                static_cast<unsigned long long>(mono.tv_nsec) / 1000000ull) &
                               0xFFFFFFFFull;

    // Dump file name: <folder>/logs/exception/<program>_<ticks, 8 digits>.DMP
    char dumpName[PATH_MAX + 64];
    {
        size_t n = 0;
        auto append = [&](const char* s) {
            while (*s && n + 1 < sizeof(dumpName)) dumpName[n++] = *s++;
        };
        append(dumpFolder_.c_str());
        append(exeName_.c_str());
        append("_");
        char digits[24];
        int len = 0;
        unsigned long long t = ticks;
        do {
            digits[len++] = static_cast<char>('0' + t % 10);
            t /= 10;
        } while (t);
        for (int i = len; i < 8; ++i) append("0");
        while (len && n + 1 < sizeof(dumpName)) dumpName[n++] = digits[--len];
        append(".DMP");
        dumpName[n] = '\0';
    }

    unsigned long long address = InstructionPointer(fault.context);
    const void* faultAddress = fault.info ? fault.info->si_addr : nullptr;

    // The dump: what faulted, the backtrace and the memory map.
    // The report and the dump (the command line, memory) are the user's alone,
    // whatever the umask.
    int dump = kovra::sys::OpenFileWithMode(dumpName, O_WRONLY | O_EXCL, 0600);
    if (dump >= 0) {
        {
            Out out(dump);
            out.Put("Signal ");
            out.Dec(fault.signal);
            out.Put(" code ");
            out.Dec(fault.info ? fault.info->si_code : 0);
            out.Put(" thread ");
            out.Dec(CurrentTid());
            out.Put(" address 0x");
            out.Hex(reinterpret_cast<unsigned long long>(faultAddress), 16);
            out.Put(" at 0x");
            out.Hex(address, 16);
            out.Put("\nBacktrace:\n");
        }
        void* frames[64];
        int count = backtrace(frames, 64);
        backtrace_symbols_fd(frames, count, dump);
        {
            Out out(dump);
            out.Put("Memory map:\n");
        }
        int maps = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
        if (maps >= 0) {
            char chunk[1024];
            ssize_t r;
            while ((r = read(maps, chunk, sizeof(chunk))) > 0) {
                Out out(dump);
                out.Put(chunk, static_cast<size_t>(r));
            }
            close(maps);
        }
        close(dump);
    }

    int log = kovra::sys::OpenFileWithMode(logPath_.c_str(), O_WRONLY | O_APPEND, 0600);
    if (log < 0) return 1;
    {
        Out out(log);
        out.Char('[');
        PutLocalTime(out, tzOffset_);
        out.Put("][");
        out.Put(commandLine_.c_str());
        out.Put("]进程产生异常!\r\ndump文件=[");
        out.Put(dumpName);
        out.Put("].\r\n");
        out.Repeat('-', 56);
        out.Put("\r\n");
        out.Put("ExceptionCode         =");
        out.Hex(static_cast<unsigned>(fault.signal), 8);
        out.Put("\r\nExceptionFlags        =");
        out.Dec(fault.info ? fault.info->si_code : 0);
        out.Put("\r\nExceptionAddress      =0x");
        out.Hex(address, 16);
        out.Put("\r\nNumberParameters      =2\r\n");
        out.Put("ExceptionInformation[0]=");
        out.Hex(reinterpret_cast<unsigned long long>(faultAddress), 1);
        out.Put("\r\nExceptionInformation[1]=");
        out.Hex(static_cast<unsigned>(fault.info ? fault.info->si_errno : 0), 1);
        out.Put("\r\n");
    }
    HexDump(log, fault.context, fault.contextSize < 716 ? fault.contextSize : 716, "context 内容如下:");
    {
        Out out(log);
        out.Repeat('=', 56);
        out.Put("\r\n");
    }
    close(log);
    return 1;
}

// ---- the main program's handler -------------------------------------------------------------

CLUMOCrashHandler::CLUMOCrashHandler() : CExceptionHandler()
{
    mainTid_ = CurrentTid();
    StartWatcher();
}

CLUMOCrashHandler::CLUMOCrashHandler(const std::string& programFolder) : CExceptionHandler(programFolder)
{
    mainTid_ = CurrentTid();
    StartWatcher();
}

CLUMOCrashHandler::~CLUMOCrashHandler()
{
    if (pipe_[1] >= 0) {
        char stop = 'X';
        while (write(pipe_[1], &stop, 1) < 0 && errno == EINTR) {
        }
    }
    if (watcher_.joinable()) watcher_.join();
    for (int fd : pipe_) {
        if (fd >= 0) close(fd);
    }
}

void CLUMOCrashHandler::SetQuitCallback(std::function<void()> quit)
{
    std::lock_guard<std::mutex> lock(g_quitLock);
    quit_ = std::move(quit);
}

void CLUMOCrashHandler::StartWatcher()
{
    if (pipe2(pipe_, O_CLOEXEC) != 0) {
        pipe_[0] = pipe_[1] = -1;
        return;
    }
    watcher_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "kovra-crash");
        Watch();
    });
}

void CLUMOCrashHandler::Watch()
{
    watcherTid_.store(CurrentTid());
    for (;;) {
        char c = 0;
        ssize_t r = read(pipe_[0], &c, 1);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || c == 'X') return;
        if (c != 'Q') continue;
        {
            std::lock_guard<std::mutex> lock(g_quitLock);
            if (quit_) quit_();
        }
        // The main loop now ends the program; if it cannot (it may wait for
        // the faulted thread), end it here after the grace time.
        pollfd pfd{pipe_[0], POLLIN, 0};
        int rc;
        do {
            rc = poll(&pfd, 1, graceMs_.load());
        } while (rc < 0 && errno == EINTR);
        if (rc == 0) {
            Trace("program did not end after a thread's fault; ending it\n");
            _exit(kWorkerFaultExitCode);
        }
        char stop = 0;
        if (read(pipe_[0], &stop, 1) == 1 && stop == 'X') return;
    }
}

int CLUMOCrashHandler::Report(const FaultInfo& fault)
{
    CExceptionHandler::Report(fault);
    pid_t tid = CurrentTid();
    // A signal sent by another process did not come from faulting code, and the
    // watcher cannot wake itself: both end the program the way a fault of the
    // main thread does, instead of parking a thread forever.
    const bool fromOutside = fault.info && fault.info->si_code <= 0 && fault.info->si_pid != getpid();
    if (tid == mainTid_ || tid == watcherTid_.load() || fromOutside) {
        Trace("主线程异常，执行退出操作...\r\n");
        int fd = mutexFd_.exchange(-1);
        if (fd >= 0) close(fd);
        Trace("主线程异常处理结束，主线程成功退出\r\n");
        return 1;
    }
    TraceNumber("线程", tid, "异常，即将退出!!!\n");
    workerFaulted_.store(true);
    if (pipe_[1] >= 0) {
        char quit = 'Q';
        while (write(pipe_[1], &quit, 1) < 0 && errno == EINTR) {
        }
    }
    // Let faults of other threads be reported, then keep this thread parked:
    // returning would run the faulting code again.
    g_busy.store(false);
    sigset_t none;
    sigemptyset(&none);
    for (;;) sigsuspend(&none);
}
