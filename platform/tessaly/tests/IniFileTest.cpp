/*
 * Checks IniFile, which parses INI text into sections and keys and keeps the original text. An
 * untouched file is reproduced byte for byte, and an edit changes or adds only its own lines. The
 * tests cover case-insensitive lookups, malformed input reported by line number without disturbing
 * content already loaded, a BOM and CRLF, names and values that set refuses, integer parsing, and
 * save/load in a TempDir. The save tests include how file modes, symbolic links and hard links at
 * the target name are treated.
 */
#include "IniFile.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <iterator>

using tessaly::IniFile;

TEST(IniFile, RewriteKeepsCommentsUnknownKeysAndOrder)
{
    const std::string original =
        "; settings\n"
        "[Application]\n"
        "AppTitle = Kovra  ; not a comment, part of the value\n"
        "# hash comment\n"
        "Unknown=keep me\n"
        "\n"
        "[Other]\n"
        "x=1\n";
    IniFile ini;
    ASSERT_EQ(ini.parse(original), IniFile::LoadResult::Ok);
    // text() returns the parsed input exactly, comments, blank lines and spacing included.
    EXPECT_EQ(ini.text(), original);  // untouched: byte for byte

    // A new key is placed after the last entry of its section, before the blank line that ends it.
    // A new section is appended at the end after an added blank line.
    ASSERT_TRUE(ini.set("application", "skinstyleid", "1"));  // case-insensitive section
    ASSERT_TRUE(ini.set("Other", "x", "2"));
    ASSERT_TRUE(ini.set("New", "k", "v"));
    EXPECT_EQ(ini.text(),
              "; settings\n"
              "[Application]\n"
              "AppTitle = Kovra  ; not a comment, part of the value\n"
              "# hash comment\n"
              "Unknown=keep me\n"
              "skinstyleid=1\n"
              "\n"
              "[Other]\n"
              "x=2\n"
              "\n"
              "[New]\n"
              "k=v\n");
    // Only whole lines starting with ; or # are comments; an inline ; stays in the value, while
    // the spaces around = are trimmed.
    EXPECT_EQ(ini.get("APPLICATION", "APPTITLE", ""), "Kovra  ; not a comment, part of the value");
}

TEST(IniFile, MalformedTextIsReportedAndLeavesTheObjectAlone)
{
    struct Case {
        const char* text;
        int badLine;
    };
    const Case cases[] = {
        {"[A]\nno equals sign here\n", 2},
        {"[A\nk=v\n", 1},
        {"[A] trailing\n", 1},
        {"=value without key\n", 1},
    };
    for (const Case& c : cases) {
        IniFile ini;
        // Loading [Keep] first lets the test check that a failed parse keeps the earlier content.
        ASSERT_EQ(ini.parse("[Keep]\nk=v\n"), IniFile::LoadResult::Ok);
        int bad = 0;
        EXPECT_EQ(ini.parse(c.text, &bad), IniFile::LoadResult::Malformed) << c.text;
        EXPECT_EQ(bad, c.badLine) << c.text;
        EXPECT_EQ(ini.get("Keep", "k", ""), "v");
    }
    IniFile ini;
    int bad = 0;
    EXPECT_EQ(ini.parse(std::string_view("[A]\nk=a\0b\n", 10), &bad), IniFile::LoadResult::Malformed);
    EXPECT_EQ(bad, 2);
}

TEST(IniFile, AcceptsCrLfBomAndEntriesBeforeAnySection)
{
    IniFile ini;
    // The BOM is skipped, a key before any section lands in the section named "", and the trailing
    // space and CR are trimmed from the value.
    ASSERT_EQ(ini.parse("\xEF\xBB\xBFtop=1\r\n[S]\r\nk = v \r\n"), IniFile::LoadResult::Ok);
    EXPECT_EQ(ini.get("", "top", ""), "1");
    EXPECT_EQ(ini.get("S", "k", ""), "v");
}

TEST(IniFile, RefusesNamesAndValuesThatWouldBreakTheFile)
{
    IniFile ini;
    // These names and values would change the file's structure when read back, so set returns
    // false. A value containing = or ; is accepted because only the first = splits a line.
    EXPECT_FALSE(ini.set("S", "a=b", "v"));
    EXPECT_FALSE(ini.set("S]", "k", "v"));
    EXPECT_FALSE(ini.set("S", "k", "line\nbreak"));
    EXPECT_FALSE(ini.set("S", "k", "cr\r"));
    EXPECT_FALSE(ini.set("S", "", "v"));
    EXPECT_TRUE(ini.set("S", "k", "a=b;c"));
    EXPECT_EQ(ini.get("S", "k", ""), "a=b;c");
}

TEST(IniFile, IntegersFallBackToTheDefault)
{
    IniFile ini;
    // getInt needs the whole value to be a decimal integer that fits an int. Otherwise, as for x1,
    // empty, 12abc and the 20-digit overflow, the default comes back.
    ASSERT_EQ(ini.parse("[S]\na=42\nb=-7\nc=x1\nd=\ne=12abc\nf=99999999999999999999\n"), IniFile::LoadResult::Ok);
    EXPECT_EQ(ini.getInt("S", "a", 0), 42);
    EXPECT_EQ(ini.getInt("S", "b", 0), -7);
    EXPECT_EQ(ini.getInt("S", "c", 5), 5);
    EXPECT_EQ(ini.getInt("S", "d", 5), 5);
    EXPECT_EQ(ini.getInt("S", "e", 5), 5);
    EXPECT_EQ(ini.getInt("S", "f", 5), 5);
    EXPECT_EQ(ini.getInt("S", "missing", 9), 9);
}

TEST(IniFile, SaveReplacesTheFileAtomicallyAndLoadReadsItBack)
{
    TempDir dir;
    const std::string path = dir.file("a.ini");
    IniFile ini;
    ASSERT_TRUE(ini.set("S", "k", "v"));
    ASSERT_TRUE(ini.save(path));
    IniFile back;
    ASSERT_EQ(back.load(path), IniFile::LoadResult::Ok);
    EXPECT_EQ(back.get("S", "k", ""), "v");
    // No temporary files are left beside it.
    int files = 0;
    // Only a.ini remains after save, so no temporary file is left beside it.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) {
        (void)e;
        ++files;
    }
    EXPECT_EQ(files, 1);
    // A missing file is reported as Missing rather than as an error. Saving into a folder that
    // does not exist fails instead of creating it.
    EXPECT_EQ(back.load(dir.file("none.ini")), IniFile::LoadResult::Missing);
    EXPECT_FALSE(ini.save(dir.file("no/such/folder/a.ini")));
}

// A save keeps the mode of its own file only; a link or a hard link at the
// name lends it nothing, and what it leads to is never written.
TEST(IniFile, SaveTakesTheModeOfItsOwnFileAloneNeverALinks)
{
    TempDir dir;
    const std::string own = dir.file("own.ini"), other = dir.file("other.ini"), link = dir.file("link.ini"),
                      hard = dir.file("hard.ini");
    IniFile ini;
    ASSERT_TRUE(ini.set("S", "k", "v"));
    ASSERT_TRUE(ini.save(own));
    ASSERT_EQ(::chmod(own.c_str(), 0640), 0);
    // After the chmod, saving again keeps 0640, the mode of the file already at that name.
    ASSERT_TRUE(ini.save(own));
    struct stat st {};
    ASSERT_EQ(::lstat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    {
        std::ofstream(other) << "[T]\nx=1\n";
    }
    ASSERT_EQ(::chmod(other.c_str(), 0666), 0);
    // link and hard both lead to other, whose mode 0666 must not pass to the saved file.
    ASSERT_EQ(::symlink(other.c_str(), link.c_str()), 0);
    ASSERT_EQ(::link(other.c_str(), hard.c_str()), 0);
    for (const std::string& name : {link, hard}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(ini.save(name));
        ASSERT_EQ(::lstat(name.c_str(), &st), 0);
        // After save the name is a plain regular file with one link and mode 0644, so save
        // replaced the name instead of writing through the link.
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(st.st_mode & 07777, 0644u);
    }
    // other keeps its content and its 0666 mode, so nothing was written through either link.
    std::ifstream in(other);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[T]\nx=1\n");
    ASSERT_EQ(::stat(other.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST(IniFile, RemoveSection)
{
    IniFile ini;
    ASSERT_EQ(ini.parse("[A]\nx=1\n; a comment in A\n[B]\ny=2\n"), IniFile::LoadResult::Ok);
    // Section lookup ignores case, and the comment line inside A goes with the section.
    EXPECT_TRUE(ini.removeSection("a"));
    EXPECT_FALSE(ini.hasSection("A"));
    EXPECT_EQ(ini.text(), "[B]\ny=2\n");
    // A second removal finds nothing and returns false.
    EXPECT_FALSE(ini.removeSection("A"));
}
