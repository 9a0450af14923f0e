// Files and folders made with the modes the programs choose, whatever the
// umask; what lies at a name already is written only when it is a file of its own.
#include "FileModes.h"

#include "TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

mode_t ModeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

std::string Read(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void Put(const std::string& path, const std::string& text, mode_t mode)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

class FileModes : public PrivateFolders {};

TEST_F(FileModes, NewFilesAndFoldersHaveTheirModeWhateverTheUmask)
{
    for (mode_t umask : {0000, 0022, 0077, 0277}) {
        SCOPED_TRACE(umask);
        const std::string base = root_ + "/u" + std::to_string(umask);
        const mode_t saved = ::umask(umask);
        const bool folders = kovra::sys::MakeFolders(base + "/logs/exception");
        bool created = false;
        const int log =
            kovra::sys::OpenFileWithMode((base + "/logs/a.log").c_str(), O_WRONLY | O_APPEND, 0600, &created);
        const bool shared = kovra::sys::WriteFileWithMode(base + "/logs/b.ini", "[x]\n", 0644);
        ::umask(saved);
        ASSERT_TRUE(folders);
        ASSERT_GE(log, 0);
        EXPECT_TRUE(created);
        EXPECT_EQ(::write(log, "x", 1), 1);
        ::close(log);
        ASSERT_TRUE(shared);
        for (const char* d : {"", "/logs", "/logs/exception"}) EXPECT_EQ(ModeOf(base + d), 0755u) << d;
        EXPECT_EQ(ModeOf(base + "/logs/a.log"), 0600u);
        EXPECT_EQ(ModeOf(base + "/logs/b.ini"), 0644u);
        EXPECT_EQ(Read(base + "/logs/b.ini"), "[x]\n");
    }
    // A folder that was there keeps its mode.
    fs::create_directories(root_ + "/kept");
    ::chmod((root_ + "/kept").c_str(), 0700);
    ASSERT_TRUE(kovra::sys::MakeFolders(root_ + "/kept/new"));
    EXPECT_EQ(ModeOf(root_ + "/kept"), 0700u);
}

// What lies at the name before: an older log open to others is narrowed and
// appended to; a link is not followed; a FIFO is refused without waiting for a
// reader; a name sharing its file with another gets a file of its own, and the
// other is neither written nor emptied; O_EXCL keeps an existing file.
TEST_F(FileModes, WhatLiesAtTheNameIsWrittenOnlyWhenItIsAFileOfItsOwn)
{
    const std::string dir = root_ + "/f";
    fs::create_directories(dir);
    Put(dir + "/other", "keep", 0644);

    Put(dir + "/wide.log", "old\n", 0666);
    bool created = true;
    int fd = kovra::sys::OpenFileWithMode((dir + "/wide.log").c_str(), O_WRONLY | O_APPEND, 0600, &created);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(created);
    EXPECT_EQ(::write(fd, "new\n", 4), 4);
    ::close(fd);
    EXPECT_EQ(ModeOf(dir + "/wide.log"), 0600u);
    EXPECT_EQ(Read(dir + "/wide.log"), "old\nnew\n");

    fs::create_symlink(dir + "/other", dir + "/link.log");
    errno = 0;
    EXPECT_LT(kovra::sys::OpenFileWithMode((dir + "/link.log").c_str(), O_WRONLY | O_TRUNC, 0600), 0);
    EXPECT_EQ(errno, ELOOP);
    fs::create_symlink(dir + "/missing", dir + "/dangling.log");
    EXPECT_LT(kovra::sys::OpenFileWithMode((dir + "/dangling.log").c_str(), O_WRONLY, 0600), 0);
    EXPECT_FALSE(fs::exists(dir + "/missing"));

    ASSERT_EQ(::mkfifo((dir + "/fifo.log").c_str(), 0600), 0);
    errno = 0;
    EXPECT_LT(kovra::sys::OpenFileWithMode((dir + "/fifo.log").c_str(), O_WRONLY | O_APPEND, 0600), 0);
    EXPECT_FALSE(kovra::sys::WriteFileWithMode(dir + "/fifo.log", "x", 0600));

    fs::create_hard_link(dir + "/other", dir + "/hard.log");
    EXPECT_TRUE(kovra::sys::WriteFileWithMode(dir + "/hard.log", "mine", 0600));
    EXPECT_EQ(Read(dir + "/hard.log"), "mine");
    EXPECT_EQ(ModeOf(dir + "/hard.log"), 0600u);
    EXPECT_EQ(Read(dir + "/other"), "keep");
    EXPECT_EQ(ModeOf(dir + "/other"), 0644u);

    Put(dir + "/there", "there", 0644);
    errno = 0;
    EXPECT_LT(kovra::sys::OpenFileWithMode((dir + "/there").c_str(), O_WRONLY | O_EXCL, 0600), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Read(dir + "/there"), "there");

    EXPECT_EQ(Read(dir + "/other"), "keep");
}

}  // namespace
