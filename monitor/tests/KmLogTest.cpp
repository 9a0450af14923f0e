/*
 * Tests the monitor's log singleton: the file it writes, the UTF-16LE line form with a fixed time
 * stamp, emptying of oversized files, the gate on traces and the file mode it keeps. Every test
 * shares CKmLog::Instance(), so the fixture points it at a file in a fresh folder with a fixed
 * clock, and undoes the file, clock and enabled settings afterwards.
 */
#include "KmLog.h"

#include "MonitorTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace monitor {
namespace {

// Time source for the log: tm_mon counts from 0, so 11 prints as month 12, and 42 milliseconds
// print as the four digits 0042 after the seconds.
void FixedTime(std::tm* t, int* ms)
{
    *t = {};
    t->tm_year = 2026 - 1900;
    t->tm_mon = 11;
    t->tm_mday = 14;
    t->tm_hour = 9;
    t->tm_min = 5;
    t->tm_sec = 7;
    *ms = 42;
}

class KmLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CKmLog::Instance().SetTimeSource(FixedTime);
        CKmLog::Instance().SetFile(dir_ / "KovraMonitor.log");
    }
    // Resets the singleton so that no later test writes into this test's removed folder, keeps the
    // fixed clock, or finds tracing enabled.
    void TearDown() override
    {
        CKmLog::Instance().SetFile("");
        CKmLog::Instance().SetTimeSource(nullptr);
        CKmLog::Instance().SetEnabled(false);
    }
    test::TempDir dir_;
};

TEST_F(KmLogTest, NewFileStartsWithTheMarkAndHoldsUtf16Lines)
{
    ASSERT_TRUE(CKmLog::Instance().Write("device arrival \xE4\xB8\xAD"));
    std::string bytes = test::ReadText(dir_ / "KovraMonitor.log");
    // The file opens with the FF FE byte order mark. Each line is then the stamp, a tab, the text
    // and CR LF, all as UTF-16 little-endian.
    std::string expected = "\xFF\xFE" + ToUtf16Le("2026-12-14 09:05:07-0042\tdevice arrival \xE4\xB8\xAD\r\n");
    EXPECT_EQ(bytes, expected);
    // The time stamp with its tab is 25 characters.
    EXPECT_EQ(std::string("2026-12-14 09:05:07-0042\t").size(), 25u);

    // A second line is appended; an existing file gets no second mark.
    CKmLog::Instance().SetFile(dir_ / "KovraMonitor.log");
    ASSERT_TRUE(CKmLog::Instance().Write("x"));
    EXPECT_EQ(test::ReadText(dir_ / "KovraMonitor.log"), expected + ToUtf16Le("2026-12-14 09:05:07-0042\tx\r\n"));
}

TEST_F(KmLogTest, EmptiedOnlyAboveTenMegabytes)
{
    const std::string path = dir_ / "KovraMonitor.log";
    // 10485760 bytes is exactly 10 MiB: a file of that size is still appended to, while one byte
    // more is emptied first.
    for (off_t size : {static_cast<off_t>(10485760), static_cast<off_t>(10485761)}) {
        // The log is detached before the file is rewritten and grown by truncate, which fills it
        // with zero bytes up to the size.
        CKmLog::Instance().SetFile("");
        test::WriteText(path, "\xFF\xFE");
        ASSERT_EQ(truncate(path.c_str(), size), 0);
        CKmLog::Instance().SetFile(path);
        ASSERT_TRUE(CKmLog::Instance().Write("next"));
        struct stat st {};
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        const off_t line = static_cast<off_t>(ToUtf16Le("2026-12-14 09:05:07-0042\tnext\r\n").size());
        if (size == 10485760)
            EXPECT_EQ(st.st_size, size + line);
        else
            EXPECT_EQ(st.st_size, line);  // emptied, then the line (no new mark)
    }
}

TEST_F(KmLogTest, TracesReachTheLogOnlyWhenEnabledAndAreBounded)
{
    MonitorTrace("off %d", 1);
    CKmLog::Instance().SetEnabled(true);
    MonitorTrace("on %d", 2);
    MonitorTraceText(std::string(3000, 'a'));
    std::string bytes = test::ReadText(dir_ / "KovraMonitor.log");
    // The trace written before SetEnabled(true) must not appear.
    EXPECT_EQ(bytes.find(ToUtf16Le("off 1")), std::string::npos);
    EXPECT_NE(bytes.find(ToUtf16Le("on 2")), std::string::npos);
    // The 3000 characters are cut so that 1023 remain before the CR LF; a run of 1024 is never
    // found.
    EXPECT_NE(bytes.find(ToUtf16Le(std::string(1023, 'a') + "\r\n")), std::string::npos);
    EXPECT_EQ(bytes.find(ToUtf16Le(std::string(1024, 'a'))), std::string::npos);
}

// The log's mode is its own whatever the umask the monitor runs under; one
// that others could write loses that on its next line.
TEST_F(KmLogTest, TheLogHasItsOwnModeWhateverTheUmask)
{
    // A stat failure yields 07777, which can never equal the expected 0644.
    auto mode = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    for (mode_t umask : {0000, 0077}) {
        SCOPED_TRACE(umask);
        const std::string path = dir_ / ("KovraMonitor" + std::to_string(umask) + ".log");
        // The umask is restored before ASSERT_TRUE, so a failed write does not leave it changed
        // for later tests.
        const mode_t saved = ::umask(umask);
        CKmLog::Instance().SetFile(path);
        const bool written = CKmLog::Instance().Write("device arrival");
        ::umask(saved);
        ASSERT_TRUE(written);
        EXPECT_EQ(mode(path), 0644u);
    }
    const std::string old = dir_ / "Older.log";
    test::WriteText(old, "\xFF\xFE");
    ::chmod(old.c_str(), 0666);
    CKmLog::Instance().SetFile(old);
    ASSERT_TRUE(CKmLog::Instance().Write("x"));
    EXPECT_EQ(mode(old), 0644u);
    EXPECT_EQ(test::ReadText(old), "\xFF\xFE" + ToUtf16Le("2026-12-14 09:05:07-0042\tx\r\n"));

    // A name that shares its file with another gets a log of its own.
    const std::string other = dir_ / "Other.txt";
    test::WriteText(other, "keep");
    // A second name for the same inode; the log replaces it with a file of its own, so the other
    // name keeps its content.
    std::filesystem::create_hard_link(other, dir_ / "Shared.log");
    CKmLog::Instance().SetFile(dir_ / "Shared.log");
    ASSERT_TRUE(CKmLog::Instance().Write("x"));
    EXPECT_EQ(test::ReadText(dir_ / "Shared.log"), "\xFF\xFE" + ToUtf16Le("2026-12-14 09:05:07-0042\tx\r\n"));
    EXPECT_EQ(test::ReadText(other), "keep");
}

TEST_F(KmLogTest, AnUnwritableLogIsIgnored)
{
    CKmLog::Instance().SetFile(dir_ / "missing-folder/KovraMonitor.log");
    // A folder that does not exist makes Write return false; the trace below is simply dropped.
    EXPECT_FALSE(CKmLog::Instance().Write("lost"));
    CKmLog::Instance().SetEnabled(true);
    MonitorTraceText("still traced");  // no crash, no file
}

}  // namespace
}  // namespace monitor
