// threads-first: runs a program so that every thread it starts runs ahead of
// the thread that started it. The starter is held at its clone until the new
// thread waits for something (sleeps for a while), ends, or has run for a
// bound; then it goes on. A report that a new thread makes before its starter has connected
// the receivers is then lost every time, not now and then, whatever the
// machine's load or number of processors.
//
//   threads-first [--bound-ms N] PROGRAM [ARGS...]
//
// The program keeps this process's pid (this process execs it), its
// signals and its exit status. A helper process traces it (ptrace, new
// threads only: processes it starts are not traced) and ends with it; should
// the helper end first, the program is killed. Exit status 126 or 127: the
// program could not be traced or started.
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A starter held at its clone until its new thread has waited.
struct Hold {
    pid_t child;
    Clock::time_point deadline;
    Clock::time_point asleepSince{};  // the new thread sleeps since then (epoch: it runs)
};

// How long the new thread must stay asleep to count as waiting: a thread
// that sleeps on a lock only for a moment goes on running first.
constexpr std::chrono::milliseconds kSettle{20};

// The kernel's state letter of one thread of the process, or 0 when it is gone.
char ThreadState(pid_t process, pid_t tid)
{
    std::ifstream in("/proc/" + std::to_string(process) + "/task/" + std::to_string(tid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return 0;
    return line[close + 2];
}

bool IsGroupStopSignal(int sig) { return sig == SIGSTOP || sig == SIGTSTP || sig == SIGTTIN || sig == SIGTTOU; }

[[noreturn]] void Trace(pid_t program, int ready, std::chrono::milliseconds bound)
{
    const long options = PTRACE_O_TRACECLONE | PTRACE_O_EXITKILL;
    if (::ptrace(PTRACE_SEIZE, program, nullptr, reinterpret_cast<void*>(options)) != 0) {
        std::fprintf(stderr, "threads-first: cannot trace %d: %s\n", program, std::strerror(errno));
        ::_exit(126);
    }
    char go = 'g';
    if (::write(ready, &go, 1) != 1) ::_exit(126);
    ::close(ready);

    std::map<pid_t, Hold> held;     // starter -> its new thread
    std::set<pid_t> notYetRun;      // new threads held for whose first stop has not come yet
    std::set<pid_t> runBeforeSeen;  // new threads whose first stop came before their starter's clone
    for (;;) {
        int status = 0;
        const pid_t w = ::waitpid(-1, &status, __WALL | (held.empty() ? 0 : WNOHANG));
        if (w < 0) {
            if (errno == EINTR) continue;
            ::_exit(0);  // nothing left to trace
        }
        if (w == 0) {
            // Let go of the starters whose new thread now waits, has ended or had its time.
            const auto now = Clock::now();
            for (auto it = held.begin(); it != held.end();) {
                Hold& h = it->second;
                const char state = notYetRun.count(h.child) ? 't' : ThreadState(program, h.child);
                if (state != 'S')
                    h.asleepSince = {};
                else if (h.asleepSince == Clock::time_point{})
                    h.asleepSince = now;
                const bool waits = state == 'S' && now - h.asleepSince >= kSettle;
                if (state == 0 || state == 'Z' || state == 'X' || waits || now >= h.deadline) {
                    ::ptrace(PTRACE_CONT, it->first, nullptr, nullptr);
                    it = held.erase(it);
                } else {
                    ++it;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            if (w == program) ::_exit(0);
            held.erase(w);
            notYetRun.erase(w);
            runBeforeSeen.erase(w);
            continue;
        }
        if (!WIFSTOPPED(status)) continue;
        const int sig = WSTOPSIG(status);
        const int event = status >> 16;
        if (event == PTRACE_EVENT_CLONE) {
            unsigned long tid = 0;
            if (::ptrace(PTRACE_GETEVENTMSG, w, nullptr, &tid) == 0 && tid != 0) {
                const auto child = static_cast<pid_t>(tid);
                held[w] = Hold{child, Clock::now() + bound};
                if (!runBeforeSeen.erase(child)) notYetRun.insert(child);
            } else {
                ::ptrace(PTRACE_CONT, w, nullptr, nullptr);
            }
        } else if (event == PTRACE_EVENT_STOP) {
            if (IsGroupStopSignal(sig)) {
                ::ptrace(PTRACE_LISTEN, w, nullptr, nullptr);
            } else {
                // A new thread's first stop: it runs at once.
                if (!notYetRun.erase(w)) runBeforeSeen.insert(w);
                ::ptrace(PTRACE_CONT, w, nullptr, nullptr);
            }
        } else if (event != 0) {
            ::ptrace(PTRACE_CONT, w, nullptr, nullptr);
        } else {
            // A signal on its way to the program: it gets it.
            ::ptrace(PTRACE_CONT, w, nullptr, reinterpret_cast<void*>(static_cast<long>(sig)));
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    int first = 1;
    std::chrono::milliseconds bound{3000};
    if (argc > 2 && std::strcmp(argv[1], "--bound-ms") == 0) {
        bound = std::chrono::milliseconds(std::atol(argv[2]));
        first = 3;
    }
    if (first >= argc) {
        std::fprintf(stderr, "usage: threads-first [--bound-ms N] PROGRAM [ARGS...]\n");
        return 2;
    }
    int pipefd[2];
    if (::pipe(pipefd) != 0) return 126;
    const pid_t program = ::getpid();
    const pid_t tracer = ::fork();
    if (tracer < 0) return 126;
    if (tracer == 0) {
        ::close(pipefd[0]);
        // The helper goes when the program goes, and outlives nothing.
        ::setsid();
        Trace(program, pipefd[1], bound);
    }
    ::close(pipefd[1]);
    // Where only ancestors may trace, the helper is let trace this process.
    ::prctl(PR_SET_PTRACER, tracer, 0, 0, 0);
    char go = 0;
    ssize_t n;
    do {
        n = ::read(pipefd[0], &go, 1);
    } while (n < 0 && errno == EINTR);
    ::close(pipefd[0]);
    if (n != 1) {
        ::waitpid(tracer, nullptr, 0);
        return 126;
    }
    ::execvp(argv[first], argv + first);
    std::fprintf(stderr, "threads-first: cannot start %s: %s\n", argv[first], std::strerror(errno));
    return 127;
}
