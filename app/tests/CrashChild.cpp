// A program that crashes on purpose, for the crash handler tests.
//   kovra_crash_child <program folder> main|worker|abort|stuck
// main:   segmentation fault on the main thread
// worker: segmentation fault on a second thread; the main loop must be woken
// abort:  abort() on the main thread
// stuck:  worker fault while the main loop cannot end (the watcher ends the process)
#include "CrashHandler.h"

#include <unistd.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

std::mutex g_lock;
std::condition_variable g_wake;
bool g_quit = false;

}  // namespace

// Exported, so that the backtrace names them.
__attribute__((noinline)) void CrashInWorker(volatile int* p) { *p = 42; }

__attribute__((noinline)) void CrashOnMainThread(volatile int* p) { *p = 7; }

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    CLUMOCrashHandler handler(argv[1]);
    handler.SetQuitCallback([] {
        std::lock_guard<std::mutex> lock(g_lock);
        g_quit = true;
        g_wake.notify_all();
    });
    const char* mode = argv[2];
    // A short grace only where the shut-down is meant to hang.
    handler.SetGraceMilliseconds(std::strcmp(mode, "stuck") == 0 ? 300 : 30000);
    volatile int* null = nullptr;
    if (std::strcmp(mode, "main") == 0) {
        CrashOnMainThread(null);
    } else if (std::strcmp(mode, "abort") == 0) {
        std::abort();
    } else if (std::strcmp(mode, "worker") == 0 || std::strcmp(mode, "stuck") == 0) {
        std::thread worker([null] { CrashInWorker(null); });
        worker.detach();
        // The "main loop": runs until the crash handler asks it to quit.
        std::unique_lock<std::mutex> lock(g_lock);
        if (!g_wake.wait_for(lock, std::chrono::seconds(60), [] { return g_quit; })) return 3;
        std::printf("main loop ended\n");
        std::fflush(stdout);
        if (std::strcmp(mode, "stuck") == 0) {
            // A shut-down that never finishes, as when it waits for the faulted thread.
            for (;;) pause();
        }
        return handler.WorkerFaulted() ? CLUMOCrashHandler::kWorkerFaultExitCode : 0;
    }
    return 4;
}
