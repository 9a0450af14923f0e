/*
 * Checks three logging parts: CCommLog, which writes one module's serial traffic to a file;
 * CAppLog, a process-wide set of per-module application logs in a settable folder; and
 * tessaly::pruneLogs, which deletes older logs sharing a name prefix. Every log line must begin
 * with a millisecond timestamp matched by kStamp, and tests compare the rest from offset 24. The
 * CCommLog tests cover direction tags and escaping. They also cover masking of quoted arguments,
 * even across record boundaries, append versus truncate, size rotation, buffering and Flush, and
 * refusal of links. The CAppLog tests cover accepted names, file and folder modes under several
 * umasks, and links or FIFOs at a log's name.
 */
#include "AppLog.h"
#include "CommLog.h"
#include "LogRetention.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <vector>

namespace {

// std::getline drops each newline, so a trailing newline yields no empty last element.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) out.push_back(line);
    return out;
}

// The stamp "YYYY-MM-DD hh:mm:ss.mmm " is 24 characters, which is why records are compared from
// substr(24).
const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");

TEST(CommLog, RecordsAreStampedDirectedEscapedAndMasked)
{
    TempDir dir;
    // The logs folder does not exist yet; opening the log creates it.
    const std::string path = dir.file("logs/SerialRecord_ttyUSB0.log");  // folder created
    {
        // The 11 appears in the OPEN line as "module 11", and true means append, as
        // AppendKeepsAndTruncateDropsEarlierRecords shows.
        CCommLog log(path, 11, true);
        ASSERT_TRUE(log.IsOpen());
        EXPECT_TRUE(log.AddRecord(CCommLog::RECORD_SEND, "AT+CPIN=\"1234\"\r"));
        EXPECT_TRUE(log.AddRecord(CCommLog::RECORD_RECEIVE, "\r\nOK\r\n"));
        EXPECT_TRUE(log.AddRecord(1, std::string("\x1a\x00\x7f\\", 4)));
    }
    auto l = lines(TempDir::read(path));
    // Five lines: the OPEN line, the three records and the CLOSE line written when the log is
    // destroyed.
    ASSERT_EQ(l.size(), 5u);  // open, three records, close
    for (const auto& line : l) EXPECT_TRUE(std::regex_search(line, kStamp)) << line;
    EXPECT_NE(l[0].find("OPEN module 11"), std::string::npos);
    // The quoted PIN is replaced by four asterisks, and the CR is written as the two characters
    // \r.
    EXPECT_EQ(l[1].substr(24), "SEND AT+CPIN=\"****\"\\r");
    EXPECT_EQ(l[2].substr(24), "RECV \\r\\nOK\\r\\n");
    // Other control bytes become uppercase \xHH and a backslash is doubled; the explicit length 4
    // keeps the NUL in the record.
    EXPECT_EQ(l[3].substr(24), "RECV \\x1A\\x00\\x7F\\\\");
    EXPECT_NE(l[4].find("CLOSE"), std::string::npos);
}

TEST(CommLog, SecretCutBetweenTwoWritesStaysMasked)
{
    TempDir dir;
    const std::string path = dir.file("s.log");
    {
        CCommLog log(path, 11, false);
        log.AddRecord(CCommLog::RECORD_SEND, "AT+CLCK=\"SC\",1,\"12");
        // The RECV record between the two SEND parts is written plainly, so masking state is kept
        // per direction.
        log.AddRecord(CCommLog::RECORD_RECEIVE, "34");  // the other direction is not affected
        log.AddRecord(CCommLog::RECORD_SEND, "34\"\r");
        log.AddRecord(CCommLog::RECORD_SEND, "AT+CSQ\r");
    }
    const std::string text = TempDir::read(path);
    auto l = lines(text);
    ASSERT_EQ(l.size(), 6u);
    EXPECT_EQ(l[1].substr(24), "SEND AT+CLCK=\"SC\",1,\"****");
    EXPECT_EQ(l[2].substr(24), "RECV 34");
    EXPECT_EQ(l[3].substr(24), "SEND \"\\r");
    EXPECT_EQ(l[4].substr(24), "SEND AT+CSQ\\r");
}

TEST(CommLog, LinesWithoutLineEndsDoNotHideTheNextRecord)
{
    // Reply lines are logged without their CR LF; an echoed secret command must
    // not swallow the lines after it.
    TempDir dir;
    const std::string path = dir.file("r.log");
    {
        CCommLog log(path, 11, false);
        log.AddRecord(CCommLog::RECORD_RECEIVE, "AT+CPIN=\"1234\"");
        log.AddRecord(CCommLog::RECORD_RECEIVE, "OK");
        // The first quoted argument "SC" stays readable, while each quoted argument after it is
        // masked.
        log.AddRecord(CCommLog::RECORD_RECEIVE, "AT+CPWD=\"SC\",\"1111\",\"2222\"");
        log.AddRecord(CCommLog::RECORD_RECEIVE, "+CME ERROR: 16");
        log.AddRecord(CCommLog::RECORD_SEND, "AT+CPIN=");  // cut right after '='
        log.AddRecord(CCommLog::RECORD_SEND, "\"4321\"\r");
        log.AddRecord(CCommLog::RECORD_SEND, "AT+CPIN=\"99");  // an open quote that never closes
        log.AddRecord(CCommLog::RECORD_SEND, "99");
        log.AddRecord(CCommLog::RECORD_SEND, "AT+CSQ");  // carried for one record only
    }
    auto l = lines(TempDir::read(path));
    // Eleven lines: OPEN, nine records and CLOSE.
    ASSERT_EQ(l.size(), 11u);
    EXPECT_EQ(l[1].substr(24), "RECV AT+CPIN=\"****\"");
    EXPECT_EQ(l[2].substr(24), "RECV OK");
    EXPECT_EQ(l[3].substr(24), "RECV AT+CPWD=\"SC\",\"****\",\"****\"");
    EXPECT_EQ(l[4].substr(24), "RECV +CME ERROR: 16");
    EXPECT_EQ(l[5].substr(24), "SEND AT+CPIN=");
    EXPECT_EQ(l[6].substr(24), "SEND \"****\"\\r");
    EXPECT_EQ(l[7].substr(24), "SEND AT+CPIN=\"****");
    EXPECT_EQ(l[8].substr(24), "SEND ");
    EXPECT_EQ(l[9].substr(24), "SEND AT+CSQ");
}

TEST(CommLog, AppendKeepsAndTruncateDropsEarlierRecords)
{
    TempDir dir;
    const std::string path = dir.file("t.log");
    {
        // Each temporary log is destroyed at the end of its statement, closing the file before the
        // next one opens it.
        CCommLog(path, 11, true).AddRecord(CCommLog::RECORD_SEND, "first");
    }
    {
        CCommLog(path, 11, true).AddRecord(CCommLog::RECORD_SEND, "second");
    }
    EXPECT_NE(TempDir::read(path).find("first"), std::string::npos);
    {
        // false truncates, so the earlier records are gone.
        CCommLog(path, 11, false).AddRecord(CCommLog::RECORD_SEND, "third");
    }
    const std::string text = TempDir::read(path);
    EXPECT_EQ(text.find("first"), std::string::npos);
    EXPECT_NE(text.find("third"), std::string::npos);
}

TEST(CommLog, LongTrafficStartsNewFilesAndKeepsABoundedNumber)
{
    TempDir dir;
    const std::string path = dir.file("r.log");
    const std::string record(100, 'x');
    {
        CCommLog log(path, 11, true);
        // About 1000 bytes per file, with two older files .1 and .2 kept. A record line is 131
        // bytes (24 stamp, 5 tag, up to 102 text, newline), so the 1200 bound leaves room for a
        // file to overshoot by about one record.
        log.SetRotation(1000, 2);
        for (int i = 0; i < 100; ++i) ASSERT_TRUE(log.AddRecord(CCommLog::RECORD_RECEIVE, record + std::to_string(i)));
    }
    namespace fs = std::filesystem;
    EXPECT_TRUE(fs::exists(path));
    EXPECT_TRUE(fs::exists(path + ".1"));
    EXPECT_TRUE(fs::exists(path + ".2"));
    EXPECT_FALSE(fs::exists(path + ".3"));
    for (const std::string& p : {path, path + ".1", path + ".2"}) EXPECT_LE(fs::file_size(p), 1000u + 200u) << p;
    // The newest record is in the current file, the ones just before in ".1".
    EXPECT_NE(TempDir::read(path).find(record + "99"), std::string::npos);
    // .1 holds the records written just before the current file started, so the newest record is
    // not in it.
    EXPECT_EQ(TempDir::read(path + ".1").find(record + "99"), std::string::npos);
}

// Records beyond the log's buffer, and one longer than it, reach the file whole and
// in order.
TEST(CommLog, RecordsPastTheBufferKeepTheirOrder)
{
    TempDir dir;
    const std::string path = dir.file("b.log");
    // The 100 KiB record ends with a byte that must be escaped, checking that escaping reaches the
    // end of a long record.
    const std::string huge = std::string(100 * 1024, 'h') + "\x01";
    {
        CCommLog log(path, 11, true);
        // 3000 records are written so the test can check that order survives once records go past
        // the log's buffer.
        for (int i = 0; i < 3000; ++i)
            ASSERT_TRUE(log.AddRecord(CCommLog::RECORD_RECEIVE, "+CREG: " + std::to_string(i) + "\r"));
        ASSERT_TRUE(log.AddRecord(CCommLog::RECORD_SEND, huge));
        ASSERT_TRUE(log.AddRecord(CCommLog::RECORD_RECEIVE, "last"));
    }
    const std::vector<std::string> got = lines(TempDir::read(path));
    ASSERT_EQ(got.size(), 3000u + 4u);  // OPEN, the records, CLOSE
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(got[static_cast<std::size_t>(i) + 1].substr(24), "RECV +CREG: " + std::to_string(i) + "\\r");
    EXPECT_EQ(got[3001].substr(24), "SEND " + std::string(100 * 1024, 'h') + "\\x01");
    EXPECT_EQ(got[3002].substr(24), "RECV last");
    // Only the first 40 characters are printed on failure, so the huge line does not flood the
    // output.
    for (const std::string& line : got) EXPECT_TRUE(std::regex_search(line, kStamp)) << line.substr(0, 40);
}

TEST(CommLog, RecordsReachTheFileOnFlush)
{
    TempDir dir;
    const std::string path = dir.file("f.log");
    CCommLog log(path, 11, true);
    log.AddRecord(CCommLog::RECORD_SEND, "AT+CSQ\r");
    // The file is read while the log is still open, so Flush alone must have written the record.
    log.Flush();
    EXPECT_NE(TempDir::read(path).find("SEND AT+CSQ"), std::string::npos);
}

TEST(CommLog, ALinkInPlaceOfTheLogIsNotFollowed)
{
    TempDir dir;
    TempDir::write(dir.file("target"), "keep");
    std::filesystem::create_symlink(dir.file("target"), dir.file("l.log"));
    // The log name is a symbolic link, so the open is refused and the target keeps its content.
    CCommLog log(dir.file("l.log"), 11, true);
    EXPECT_FALSE(log.IsOpen());
    EXPECT_EQ(TempDir::read(dir.file("target")), "keep");
}

TEST(CommLog, UnopenableFileIsReportedNotFatal)
{
    TempDir dir;
    TempDir::write(dir.file("plain"), "x");
    // The parent is a regular file, so no folder can be made there. The log reports itself closed,
    // and AddRecord returns false instead of aborting.
    CCommLog log(dir.file("plain/sub.log"), 11, true);
    EXPECT_FALSE(log.IsOpen());
    EXPECT_FALSE(log.AddRecord(CCommLog::RECORD_SEND, "AT"));
}

TEST(AppLog, ModuleRecordsGoToTheModulesFile)
{
    TempDir dir;
    // The log folder is process-wide state, so each test sets its own before creating logs.
    CAppLog::SetLogFolder(dir.file("logs"));
    ASSERT_TRUE(CAppLog::CreateLogFile(AppLog::MODULE_DIALUP, "WirelessDial_1234.log"));
    EXPECT_EQ(CAppLog::GetLogFilePath(AppLog::MODULE_DIALUP), dir.file("logs/WirelessDial_1234.log"));
    EXPECT_TRUE(CAppLog::AddOperationRecord(AppLog::MODULE_DIALUP, "启动连接管理器工作线程"));
    // The trailing newline is dropped, and error records are tagged [ERR] where operation records
    // get [OPR].
    EXPECT_TRUE(CAppLog::AddErrorRecord(AppLog::MODULE_DIALUP, "拨号失败\n"));
    // The same masking of quoted arguments applies to application records.
    EXPECT_TRUE(CAppLog::AddOperationRecord(AppLog::MODULE_DIALUP, "sent AT^DPIN2=\"1234\""));
    // Writing to a module with no open file, or to one already closed, returns false.
    EXPECT_FALSE(CAppLog::AddOperationRecord(AppLog::MODULE_UPDATE, "no file for this module"));
    CAppLog::CloseLogFile(AppLog::MODULE_DIALUP);
    EXPECT_FALSE(CAppLog::AddOperationRecord(AppLog::MODULE_DIALUP, "after close"));

    auto l = lines(TempDir::read(dir.file("logs/WirelessDial_1234.log")));
    ASSERT_EQ(l.size(), 3u);
    EXPECT_TRUE(std::regex_search(l[0], kStamp));
    EXPECT_EQ(l[0].substr(24), "[OPR] 启动连接管理器工作线程");
    EXPECT_EQ(l[1].substr(24), "[ERR] 拨号失败");
    EXPECT_EQ(l[2].substr(24), "[OPR] sent AT^DPIN2=\"****\"");
}

TEST(AppLog, NamesWithAFolderPartAreRefused)
{
    TempDir dir;
    CAppLog::SetLogFolder(dir.file("logs"));
    // Names with a folder part, "..", an empty name or a newline are refused, as is a module value
    // outside the enumeration.
    for (const char* name : {"../escape.log", "a/b.log", "", "..", "bad\nname.log"})
        EXPECT_FALSE(CAppLog::CreateLogFile(AppLog::MODULE_APP, name)) << name;
    EXPECT_FALSE(CAppLog::CreateLogFile(static_cast<AppLog::EModules>(99), "x.log"));
}

// The logs hold the card's traffic and pppd's lines: whatever the umask the
// program runs under, a log is the user's alone, one an older version left
// open to others is closed to them on its next use (its records kept), and
// the folders made for them are 0755.
TEST(AppLog, LogsAreTheUsersAloneWhateverTheUmask)
{
    // A failed stat gives 07777, a mode no check expects, so a missing file fails the comparison.
    auto mode = [](const std::string& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
    };
    // The expected modes are the same for a permissive, a typical and a strict umask, so they must
    // not depend on it.
    for (mode_t umask : {0000, 0022, 0077}) {
        SCOPED_TRACE(umask);
        TempDir dir;
        TempDir::write(dir.file("old.log"), "earlier\n");
        ::chmod(dir.file("old.log").c_str(), 0666);
        // The umask is restored before the ASSERT below, so a failure cannot leave it changed for
        // later tests.
        const mode_t saved = ::umask(umask);
        CAppLog::SetLogFolder(dir.file("logs"));
        const bool dial = CAppLog::CreateLogFile(AppLog::MODULE_DIALUP, "WirelessDial_1.log");
        // The folder is switched to reach old.log; the dial-up log already created stays in logs.
        CAppLog::SetLogFolder(dir.path());
        const bool old = CAppLog::CreateLogFile(AppLog::MODULE_APP, "old.log");
        bool serial;
        {
            CCommLog log(dir.file("serial/SerialRecord1_ttyUSB0.log"), 11, true);
            serial = log.IsOpen();
        }
        ::umask(saved);
        ASSERT_TRUE(dial && old && serial);
        EXPECT_TRUE(CAppLog::AddOperationRecord(AppLog::MODULE_APP, "later"));
        CAppLog::CloseLogFile(AppLog::MODULE_DIALUP);
        CAppLog::CloseLogFile(AppLog::MODULE_APP);
        EXPECT_EQ(mode(dir.file("logs/WirelessDial_1.log")), 0600u);
        EXPECT_EQ(mode(dir.file("old.log")), 0600u);
        // rfind with position 0 checks that the file still starts with the earlier record.
        EXPECT_EQ(TempDir::read(dir.file("old.log")).rfind("earlier\n", 0), 0u);
        EXPECT_NE(TempDir::read(dir.file("old.log")).find("[OPR] later"), std::string::npos);
        EXPECT_EQ(mode(dir.file("serial/SerialRecord1_ttyUSB0.log")), 0600u);
        EXPECT_EQ(mode(dir.file("logs")), 0755u);
        EXPECT_EQ(mode(dir.file("serial")), 0755u);
    }
}

// What lies at a log's name is written only when it is a file of its own: a
// link is not followed, a FIFO refused without waiting for a reader, and a
// name that shares its file with another is given a file of its own.
TEST(AppLog, ALinkOrFifoAtTheLogsNameIsNotWrittenThrough)
{
    TempDir dir;
    CAppLog::SetLogFolder(dir.path());
    TempDir::write(dir.file("target"), "keep");
    std::filesystem::create_symlink(dir.file("target"), dir.file("link.log"));
    // The link at the name is refused, and the target is left unwritten.
    EXPECT_FALSE(CAppLog::CreateLogFile(AppLog::MODULE_APP, "link.log"));
    ASSERT_EQ(::mkfifo(dir.file("fifo.log").c_str(), 0600), 0);
    EXPECT_FALSE(CAppLog::CreateLogFile(AppLog::MODULE_APP, "fifo.log"));  // returns at once
    std::filesystem::create_hard_link(dir.file("target"), dir.file("hard.log"));
    // A hard link is accepted, but the record goes into a file of its own, so target still reads
    // "keep".
    ASSERT_TRUE(CAppLog::CreateLogFile(AppLog::MODULE_APP, "hard.log"));
    EXPECT_TRUE(CAppLog::AddOperationRecord(AppLog::MODULE_APP, "record"));
    CAppLog::CloseLogFile(AppLog::MODULE_APP);
    EXPECT_EQ(TempDir::read(dir.file("target")), "keep");
    EXPECT_NE(TempDir::read(dir.file("hard.log")).find("[OPR] record"), std::string::npos);
}

}  // namespace

// Older logs of one kind are pruned: the newest ones (a log with its numbered older
// parts) within a count and a total size, the newest always; other names, links and
// folders stay.
TEST(LogRetention, KeepsTheNewestLogsOfOneKindWithinCountAndSize)
{
    namespace fs = std::filesystem;
    struct File {
        const char* name;
        int ageHours;
        std::size_t bytes;
    };
    // The ages order the logs from the newest. The prefix's logs, with their numbered parts, come
    // to 500 (110 bytes), 400 (10), 300 (20), 200 (10) and 100 (10). The other names, and files
    // with the prefix but not ending in .log or a numbered .log part, stay in every case.
    const File files[] = {
        {"SerialRecord500_ttyUSB1.log", 1, 10},
        {"SerialRecord500_ttyUSB1.log.1", 2, 100},
        {"SerialRecord400_ttyUSB1.log", 3, 10},
        {"SerialRecord300_ttyUSB1.log", 5, 10},
        {"SerialRecord300_ttyUSB1.log.2", 6, 10},
        {"SerialRecord200_ttyUSB1.log", 7, 10},
        {"SerialRecord100_ttyUSB1.log", 9, 10},
        {"SerialRecord-notes.txt", 50, 10},
        {"SerialRecordX.logbook", 50, 10},
        {"WirelessDial_100.log", 50, 10},
        {"notes.log", 50, 10},
    };
    // With a size limit of 125, 500 and 400 fill 120, and 300 would reach 140, so 300 and every
    // older log go: four files. With a limit of 5, 500 alone exceeds it but is kept as the newest.
    const struct {
        const char* name;
        std::size_t keep;
        std::uintmax_t maxBytes;
        std::vector<std::string> gone;
    } cases[] = {
        {"count", 3, 1 << 20, {"SerialRecord200_ttyUSB1.log", "SerialRecord100_ttyUSB1.log"}},
        {"size: a log that does not fit ends the kept ones",
         10,
         125,
         {"SerialRecord300_ttyUSB1.log", "SerialRecord300_ttyUSB1.log.2", "SerialRecord200_ttyUSB1.log",
          "SerialRecord100_ttyUSB1.log"}},
        {"the newest stays whatever its size",
         10,
         5,
         {"SerialRecord400_ttyUSB1.log", "SerialRecord300_ttyUSB1.log", "SerialRecord300_ttyUSB1.log.2",
          "SerialRecord200_ttyUSB1.log", "SerialRecord100_ttyUSB1.log"}},
        {"all within", 10, 1 << 20, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto now = fs::file_time_type::clock::now();
        for (const File& f : files) {
            std::ofstream(dir.file(f.name)) << std::string(f.bytes, 'x');
            // Modification times are set explicitly so the order by age does not depend on how
            // fast the files were written.
            fs::last_write_time(dir.file(f.name), now - std::chrono::hours(f.ageHours));
        }
        fs::create_directory(dir.file("SerialRecord9_dir.log"));
        // A folder and a symbolic link with the prefix are added to check that pruning leaves them
        // alone.
        fs::create_symlink(dir.file("notes.log"), dir.file("SerialRecord1_link.log"));
        // The return value is the number of files deleted, numbered parts counted one by one.
        EXPECT_EQ(tessaly::pruneLogs(dir.path(), "SerialRecord", c.keep, c.maxBytes), c.gone.size());
        for (const File& f : files) {
            const bool gone = std::find(c.gone.begin(), c.gone.end(), f.name) != c.gone.end();
            EXPECT_EQ(fs::exists(dir.file(f.name)), !gone) << f.name;
        }
        EXPECT_TRUE(fs::is_directory(dir.file("SerialRecord9_dir.log")));
        EXPECT_TRUE(fs::is_symlink(dir.file("SerialRecord1_link.log")));
    }
    // A folder that does not exist deletes nothing and returns 0.
    EXPECT_EQ(tessaly::pruneLogs("/nonexistent/kovra-logs", "SerialRecord", 1, 1), 0u);
}
