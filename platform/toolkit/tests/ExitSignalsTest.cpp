// Termination signals reach the program's exit path on the user-interface
// thread; a second signal, or the bound, ends the process at once.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>
#include <string>

extern char** environ;

namespace {

// The peer program with its standard output on a pipe.
class SignalPeer {
public:
    explicit SignalPeer(int boundMs)
    {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::string bound = std::to_string(boundMs);
        char* argv[] = {const_cast<char*>(TOOLKIT_REMOTE_PEER), const_cast<char*>("signals"), bound.data(), nullptr};
        if (posix_spawn(&pid_, TOOLKIT_REMOTE_PEER, &actions, nullptr, argv, environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fdopen(fds[0], "r");
    }
    ~SignalPeer()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_) fclose(out_);
    }
    // The next line the peer printed ("" at its end).
    std::string Line()
    {
        char buffer[128];
        if (!out_ || !fgets(buffer, sizeof buffer, out_)) return {};
        std::string line = buffer;
        while (!line.empty() && line.back() == '\n') line.pop_back();
        return line;
    }
    void Send(int sig) { kill(pid_, sig); }
    // The exit status once the peer ended.
    int Wait()
    {
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
    FILE* out_ = nullptr;
};

TEST(TkExitSignals, FirstSignalGoesToTheHandlerTheSecondEndsAtOnce)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        SignalPeer peer(600000);  // a bound that never comes in this test
        ASSERT_EQ(peer.Line(), "ready");
        peer.Send(sig);
        EXPECT_EQ(peer.Line(), "handled " + std::to_string(sig));
        peer.Send(SIGTERM);
        const int status = peer.Wait();
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    }
}

TEST(TkExitSignals, AnExitThatDoesNotEndWithinTheBoundEndsTheProcess)
{
    SignalPeer peer(50);
    ASSERT_EQ(peer.Line(), "ready");
    peer.Send(SIGHUP);
    EXPECT_EQ(peer.Line(), "handled " + std::to_string(SIGHUP));
    const int status = peer.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGHUP);
}

}  // namespace
