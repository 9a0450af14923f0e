#include "SmallFile.h"
#include "TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

namespace fs = std::filesystem;
using namespace kovra::sys;

namespace {

using SmallFileTest = PrivateFolders;

struct Outcome {
    FileRead result = FileRead::Failed;
    int error = 0;
    std::string bytes;
    bool returned = false;
};

// Reads on a thread of its own, so that a read that blocks fails the test
// instead of holding it: a reader held in a FIFO's open is let go by opening
// the FIFO for writing.
Outcome ReadWatched(const std::string& path, std::size_t maxBytes, const ReadOptions& options = {})
{
    auto reading = std::async(std::launch::async, [=] {
        Outcome o;
        o.result = ReadSmallFile(path, maxBytes, &o.bytes, options);
        o.error = errno;
        o.returned = true;
        return o;
    });
    if (reading.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return reading.get();
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
    Outcome o = reading.get();
    o.returned = false;
    return o;
}

void Write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

}  // namespace

// The files the programs read of the system and by their settings: only a
// regular file is read, whole and up to its bound; anything else is refused
// at once, a FIFO with no writer (which would hold a blocking open for ever)
// included.
TEST_F(SmallFileTest, OnlyARegularFileWithinItsBoundIsRead)
{
    const fs::path dir = root_;
    Write(dir / "value", "1234\n");
    Write(dir / "empty", "");
    Write(dir / "eight", "12345678");
    Write(dir / "nine", "123456789");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
    fs::create_symlink(dir / "value", dir / "link-to-value");
    fs::create_directory(dir / "real");
    Write(dir / "real" / "inside", "in\n");
    fs::create_symlink(dir / "real", dir / "linked-folder");
    fs::create_directory(dir / "folder");

    struct Case {
        const char* name;
        std::string path;
        std::size_t max;
        bool follow;
        FileRead result;
        int error;  // errno on refusal
        const char* bytes;
        bool first = false;  // the first bytes of a longer file asked for
    } cases[] = {
        {"regular file", dir / "value", 4096, true, FileRead::Ok, 0, "1234\n"},
        {"empty file", dir / "empty", 4096, true, FileRead::Ok, 0, ""},
        {"exactly the bound", dir / "eight", 8, true, FileRead::Ok, 0, "12345678"},
        {"one byte over the bound", dir / "nine", 8, true, FileRead::TooLarge, EFBIG, ""},
        {"FIFO without a writer", dir / "fifo", 4096, true, FileRead::NotRegular, EINVAL, ""},
        {"link to a FIFO", dir / "link-to-fifo", 4096, true, FileRead::NotRegular, EINVAL, ""},
        {"link to a FIFO, links refused", dir / "link-to-fifo", 4096, false, FileRead::Link, ELOOP, ""},
        {"link to a file", dir / "link-to-value", 4096, true, FileRead::Ok, 0, "1234\n"},
        {"link to a file, links refused", dir / "link-to-value", 4096, false, FileRead::Link, ELOOP, ""},
        // Only the last component counts: sysfs reaches its attributes through links.
        {"file below a linked folder, links refused", dir / "linked-folder" / "inside", 4096, false, FileRead::Ok, 0,
         "in\n"},
        {"folder", dir / "folder", 4096, true, FileRead::NotRegular, EINVAL, ""},
        {"device", "/dev/null", 4096, true, FileRead::NotRegular, EINVAL, ""},
        {"missing file", dir / "none", 4096, true, FileRead::Missing, ENOENT, ""},
        {"below a file", dir / "value" / "x", 4096, true, FileRead::Missing, ENOTDIR, ""},
        {"first bytes of a longer file", dir / "nine", 8, true, FileRead::Ok, 0, "12345678", true},
        {"first bytes of a shorter file", dir / "value", 4096, true, FileRead::Ok, 0, "1234\n", true},
        {"first bytes of a FIFO", dir / "fifo", 8, true, FileRead::NotRegular, EINVAL, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadOptions options;
        options.followLinks = c.follow;
        options.firstBytes = c.first;
        const Outcome o = ReadWatched(c.path, c.max, options);
        ASSERT_TRUE(o.returned) << "the read blocked";
        EXPECT_EQ(o.result, c.result) << FileReadText(o.result);
        if (c.result != FileRead::Ok) {
            EXPECT_EQ(o.error, c.error);
            EXPECT_NE(std::string(FileReadText(o.result)), "read");
        }
        EXPECT_EQ(o.bytes, c.bytes);
        if (c.follow && !c.first) {
            const std::optional<std::string> expected =
                c.result == FileRead::Ok ? std::optional<std::string>(c.bytes) : std::nullopt;
            EXPECT_EQ(ReadSmallFile(c.path, c.max), expected);
        }
    }
    // The FIFO is still there, untouched.
    struct stat st {};
    ASSERT_EQ(::lstat((dir / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

// The system's own files do not tell their size: /proc says 0 and sysfs a
// page. Both are read for what they hold; the status of what was opened is
// given back (a pid file's time).
TEST_F(SmallFileTest, SystemFilesAreReadForWhatTheyHold)
{
    std::string bytes;
    ASSERT_EQ(ReadSmallFile("/proc/self/stat", 4096, &bytes), FileRead::Ok);
    EXPECT_EQ(bytes.rfind(std::to_string(::getpid()) + " (", 0), 0u) << bytes;
    if (fs::exists("/sys/class/net/lo/flags")) {
        ASSERT_EQ(ReadSmallFile("/sys/class/net/lo/flags", 4096, &bytes), FileRead::Ok);
        EXPECT_EQ(bytes.rfind("0x", 0), 0u) << bytes;
    }
    Write(fs::path(root_) / "pid", "42\n");
    struct stat st {};
    ReadOptions options;
    options.info = &st;
    ASSERT_EQ(ReadSmallFile(root_ + "/pid", 64, &bytes, options), FileRead::Ok);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 3);
}
