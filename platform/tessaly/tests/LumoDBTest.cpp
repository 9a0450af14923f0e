/*
 * Tests CLumoDB, a file-backed store of time and traffic counters, by what can be seen from
 * outside it. Each value set comes back after the object is destroyed and the file is opened
 * again. A name ending in .mdb opens the .db file beside it, and an update survives the writing
 * process ending with _exit. A store that cannot be opened or read reports failure. Setters return
 * 1 on success and 0 on failure.
 */
#include "LumoDB.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(LumoDB, EveryValueSurvivesAReopen)
{
    TempDir dir;
    const std::string path = dir.file("LumoDb.db");
    {
        CLumoDB db(path);
        // GetLastError is streamed into the failure message, so a failed open shows its reason.
        ASSERT_TRUE(db.IsOpen()) << db.GetLastError();
        // A new file starts every counter at zero.
        EXPECT_EQ(db.GetTotalConnectTime(), 0u);
        EXPECT_EQ(db.GetTotalSendData(), 0.0);
        // 4000000000 is above 2147483647, the signed 32-bit maximum, so a store that kept a signed
        // int would not read it back.
        EXPECT_EQ(db.SetTotalConnectTime(4000000000u), 1);
        // 1.5e12 does not fit in 32 bits either way, so the traffic values must keep their full
        // width as doubles.
        EXPECT_EQ(db.SetTotalSendData(1.5e12), 1);
        EXPECT_EQ(db.SetTotalReceiveData(123456789.0), 1);
        EXPECT_EQ(db.SetLastConnectTime(61), 1);
        EXPECT_EQ(db.SetLastSendData(10), 1);
        EXPECT_EQ(db.SetLastReceiveData(20), 1);
        EXPECT_EQ(db.SetMonthConnTime(3600), 1);
        EXPECT_EQ(db.SetMonthSendData(30), 1);
        EXPECT_EQ(db.SetMonthReceiveData(40), 1);
        EXPECT_EQ(db.SetTotalCallTime(50), 1);
        EXPECT_EQ(db.SetLastCallTime(5), 1);
    }
    // The inner block has destroyed the first object, so these reads come from the file alone.
    CLumoDB db(path);
    EXPECT_EQ(db.GetTotalConnectTime(), 4000000000u);
    EXPECT_EQ(db.GetTotalSendData(), 1.5e12);
    EXPECT_EQ(db.GetTotalReceiveData(), 123456789.0);
    EXPECT_EQ(db.GetLastConnectTime(), 61u);
    EXPECT_EQ(db.GetLastSendData(), 10.0);
    EXPECT_EQ(db.GetLastReceiveData(), 20.0);
    EXPECT_EQ(db.GetMonthConnTime(), 3600u);
    EXPECT_EQ(db.GetMonthSendData(), 30.0);
    EXPECT_EQ(db.GetMonthReceiveData(), 40.0);
    EXPECT_EQ(db.GetTotalCallTime(), 50u);
    EXPECT_EQ(db.GetLastCallTime(), 5u);
}

TEST(LumoDB, MdbNameOpensTheDbFile)
{
    TempDir dir;
    {
        CLumoDB db(dir.file("LumoDb.mdb"));
        // The path that is reported already names the .db file, not the .mdb name that was given.
        EXPECT_EQ(db.GetPath(), dir.file("LumoDb.db"));
        ASSERT_EQ(db.SetMonthSendData(77), 1);
    }
    CLumoDB db(dir.file("LumoDb.db"));
    EXPECT_EQ(db.GetMonthSendData(), 77.0);
}

TEST(LumoDB, AnUpdateIsKeptWhenTheProcessDiesRightAfterIt)
{
    TempDir dir;
    const std::string path = dir.file("LumoDb.db");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        CLumoDB db(path);
        // The sum is 2 only when both setters returned 1.
        int ok = db.SetTotalReceiveData(987654.0) + db.SetTotalConnectTime(42);
        ::_exit(ok == 2 ? 0 : 1);  // no destructor, no close: as in a crash
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child must have exited normally with status 0, which means both of its writes were
    // accepted before _exit.
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    CLumoDB db(path);
    EXPECT_EQ(db.GetTotalReceiveData(), 987654.0);
    EXPECT_EQ(db.GetTotalConnectTime(), 42u);
}

TEST(LumoDB, UnopenableStoreFailsSafely)
{
    TempDir dir;
    // The parent folders do not exist, so the open fails without anything being created.
    CLumoDB db(dir.file("no/such/folder/LumoDb.db"));
    EXPECT_FALSE(db.IsOpen());
    EXPECT_FALSE(db.GetLastError().empty());
    EXPECT_EQ(db.GetTotalConnectTime(), 0u);
    EXPECT_EQ(db.SetTotalConnectTime(1), 0);
}

TEST(LumoDB, FileThatIsNotAStoreFailsSafely)
{
    TempDir dir;
    const std::string path = dir.file("LumoDb.db");
    // 4096 bytes of 'x' fill a file that is not a valid store.
    TempDir::write(path, std::string(4096, 'x'));
    CLumoDB db(path);
    EXPECT_FALSE(db.IsOpen());
    EXPECT_EQ(db.SetMonthConnTime(1), 0);
    // The file must still hold exactly its 4096 'x' bytes: a failed open neither rewrites nor
    // repairs it.
    EXPECT_EQ(TempDir::read(path), std::string(4096, 'x'));
}

TEST(LumoDB, NonFiniteTrafficIsRefused)
{
    TempDir dir;
    CLumoDB db(dir.file("LumoDb.db"));
    ASSERT_EQ(db.SetTotalSendData(5), 1);
    // NaN and infinity are refused with 0, and the read below shows that the earlier value 5 is
    // kept.
    EXPECT_EQ(db.SetTotalSendData(std::numeric_limits<double>::quiet_NaN()), 0);
    EXPECT_EQ(db.SetTotalSendData(std::numeric_limits<double>::infinity()), 0);
    EXPECT_EQ(db.GetTotalSendData(), 5.0);
}

}  // namespace
