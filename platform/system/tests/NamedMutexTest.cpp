/*
 * Tests NamedMutex in one process and against a peer process run from KOVRA_MUTEX_PEER. The peer
 * prints HELD or EXISTS and keeps the mutex until its stdin closes. The tests show that a mutex is
 * held only while its holder lives and that the lock file it leaves is no held mutex. A second
 * Create on the same object can then take the mutex over.
 */
#include "NamedMutex.h"
#include "TestSupport.h"

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>
#include <filesystem>
#include <string>

using kovra::sys::NamedMutex;

namespace {

// A peer process holding (or trying) a mutex; its first output line tells the outcome.
struct Peer {
    pid_t pid = -1;
    int toPeer = -1;
    int fromPeer = -1;

    // The child moves its pipe ends onto stdin and stdout before exec. The parent closes the ends
    // it does not use, so closing toPeer later gives the peer end of input.
    explicit Peer(const std::string& name)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            close(in[1]);
            close(out[0]);
            execl(KOVRA_MUTEX_PEER, KOVRA_MUTEX_PEER, "hold", name.c_str(), static_cast<char*>(nullptr));
            // Reached only when exec fails; FirstLine then returns an empty line.
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toPeer = in[1];
        fromPeer = out[0];
    }
    std::string FirstLine()
    {
        std::string line;
        char c;
        while (read(fromPeer, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    // Closing toPeer ends the peer's read loop, so it exits and lets the mutex go; the raw wait
    // status is returned.
    int End()
    {
        close(toPeer);
        close(fromPeer);
        int status = 0;
        waitpid(pid, &status, 0);
        return status;
    }
    void Kill()
    {
        kill(pid, SIGKILL);
        End();
    }
};

}  // namespace

using NamedMutexTest = PrivateFolders;

TEST_F(NamedMutexTest, SecondCreateSeesTheMutexUntilTheFirstReleases)
{
    const std::string name = "Global\\TOLVEX.Qel8810.KOVRA";
    NamedMutex first(name);
    ASSERT_TRUE(first.held());
    EXPECT_TRUE(NamedMutex::Exists(name));
    // The lock file sits in the runtime folder's mutex subfolder under the encoded name, where
    // each backslash becomes %5C.
    EXPECT_EQ(NamedMutex::LockFilePath(name), root_ + "/rt/kovra/mutex/Global%5CTOLVEX.Qel8810.KOVRA");

    NamedMutex second(name);
    EXPECT_TRUE(second.alreadyExists());
    EXPECT_EQ(second.fd(), -1);

    first.Release();
    EXPECT_FALSE(NamedMutex::Exists(name));
    // The lock file stays behind, but a stale file is no held mutex.
    EXPECT_TRUE(std::filesystem::exists(NamedMutex::LockFilePath(name)));
    // The object that found the mutex taken can take it by calling Create again.
    EXPECT_EQ(second.Create(name), NamedMutex::State::Held);
    EXPECT_FALSE(NamedMutex::Exists("some other name"));
}

TEST_F(NamedMutexTest, MutexIsSharedAcrossProcessesAndFreedWhenTheHolderDies)
{
    const std::string name = "Run_update_from_main_Mutex";
    Peer holder(name);
    ASSERT_EQ(holder.FirstLine(), "HELD");
    EXPECT_TRUE(NamedMutex::Exists(name));
    NamedMutex mine(name);
    EXPECT_TRUE(mine.alreadyExists());

    // A holder that is killed leaves its lock file, not its lock.
    holder.Kill();
    EXPECT_FALSE(NamedMutex::Exists(name));
    EXPECT_EQ(mine.Create(name), NamedMutex::State::Held);

    Peer second(name);
    EXPECT_EQ(second.FirstLine(), "EXISTS");
    second.End();
}

TEST_F(NamedMutexTest, MovedMutexKeepsTheLock)
{
    NamedMutex a("moved");
    ASSERT_TRUE(a.held());
    NamedMutex b(std::move(a));
    EXPECT_TRUE(b.held());
    EXPECT_FALSE(a.held());
    EXPECT_TRUE(NamedMutex::Exists("moved"));
    b.Release();
    EXPECT_FALSE(NamedMutex::Exists("moved"));
}

// A link at rt/kovra fails the private-folder check. The mutex then ends Failed instead of
// creating anything through the link.
TEST_F(NamedMutexTest, UnusableRuntimeFolderFailsCleanly)
{
    std::filesystem::create_directories(root_ + "/target");
    std::filesystem::create_directory_symlink(root_ + "/target", root_ + "/rt/kovra");
    NamedMutex m("x");
    EXPECT_EQ(m.state(), NamedMutex::State::Failed);
    EXPECT_FALSE(NamedMutex::Exists("x"));
}
