/*
 * Tests Registry, which keeps named values under backslash-separated keys in an INI-style file,
 * mostly by writing with one object and reading back with a fresh one. The tests cover the default
 * file under the config home and round trips of awkward names and values. They also cover case-
 * and separator-blind lookup, recursive deletion, DWORD parsing, concurrent writers and a file
 * written by hand.
 */
#include "Registry.h"
#include "TestSupport.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using kovra::sys::Registry;

using RegistryTest = PrivateFolders;

namespace {
const std::string kKey = "HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Services\\RemoteAccess\\Performance\\";
}

TEST_F(RegistryTest, DefaultFileIsBelowXdgConfigHome)
{
    Registry reg;
    EXPECT_EQ(reg.path(), root_ + "/cfg/kovra/registry.ini");
    EXPECT_TRUE(reg.SetDword(kKey, "Disable Performance Counters", 0));
    EXPECT_TRUE(fs::exists(reg.path()));
    // A second Registry object reads the value back from the file, not from the first object's
    // memory.
    EXPECT_EQ(Registry().GetDword(kKey, "Disable Performance Counters"), 0u);
}

TEST_F(RegistryTest, ValuesSurviveARoundTripWhateverTheirCharacters)
{
    Registry reg(root_ + "/reg.ini");
    struct Case {
        std::string name;
        std::string value;
    } cases[] = {
        {"PortName", "COM5"},
        {"\\Device\\Kessvor_tem_0", "COM7"},
        {"a=b", "c=d"},
        {"[section-like", "]"},
        {";comment-like", "#"},
        {"", "default value"},
        {"multi", "line one\nline two\r\n\ttab\\"},
        {"\xE4\xB8\xAD\xE6\x96\x87", "\xE5\x80\xBC"},
        {"trailing ", " spaces "},
    };
    // Each case could break a plain name=value line: '=' in a name, a leading '[' or ';', an empty
    // name, line breaks, or spaces at the edges. Each must come back byte for byte.
    for (const auto& c : cases) ASSERT_TRUE(reg.SetString(kKey, c.name, c.value)) << c.name;
    Registry again(root_ + "/reg.ini");
    for (const auto& c : cases) EXPECT_EQ(again.GetString(kKey, c.name), c.value) << c.name;
    // The count shows that no case split into extra names or merged with another.
    EXPECT_EQ(again.ValueNames(kKey).size(), std::size(cases));
}

TEST_F(RegistryTest, KeysAndNamesIgnoreCaseAndSeparators)
{
    Registry reg(root_ + "/reg.ini");
    ASSERT_TRUE(reg.SetString("HKEY_LOCAL_MACHINE\\Software\\Kovra", "Version", "1"));
    EXPECT_EQ(reg.GetString("hkey_local_machine\\SOFTWARE\\kovra\\", "version"), "1");
    // A doubled separator and a change of case still name the same key and value, so "2" replaces
    // "1" and only one name remains.
    ASSERT_TRUE(reg.SetString("HKEY_LOCAL_MACHINE\\\\SOFTWARE\\KOVRA", "VERSION", "2"));
    EXPECT_EQ(reg.GetString("HKEY_LOCAL_MACHINE\\Software\\Kovra", "Version"), "2");
    EXPECT_EQ(reg.ValueNames("HKEY_LOCAL_MACHINE\\Software\\Kovra"), std::vector<std::string>{"Version"});
    EXPECT_FALSE(reg.GetString("HKEY_LOCAL_MACHINE\\Software\\Other", "Version"));
    // A key with a line break, or an empty key, is refused.
    EXPECT_FALSE(reg.SetString("bad\nkey", "x", "y"));
    EXPECT_FALSE(reg.SetString("", "x", "y"));
}

TEST_F(RegistryTest, DeletingAKeyTakesItsSubKeys)
{
    Registry reg(root_ + "/reg.ini");
    reg.SetString("HKLM\\A", "v", "1");
    reg.SetString("HKLM\\A\\B", "v", "2");
    reg.SetString("HKLM\\A\\B\\C", "v", "3");
    // HKLM\AB shares a prefix with HKLM\A but is a sibling, so deleting A must leave it alone;
    // SubKeys lists direct children only.
    reg.SetString("HKLM\\AB", "v", "4");
    EXPECT_EQ(reg.SubKeys("HKLM"), (std::vector<std::string>{"A", "AB"}));
    EXPECT_EQ(reg.SubKeys("HKLM\\A"), std::vector<std::string>{"B"});
    EXPECT_TRUE(reg.DeleteKey("HKLM\\A"));
    EXPECT_FALSE(reg.KeyExists("HKLM\\A"));
    EXPECT_FALSE(reg.GetString("HKLM\\A\\B\\C", "v"));
    EXPECT_EQ(reg.GetString("HKLM\\AB", "v"), "4");
    // Deleting a key that is gone returns false. DeleteValue matches names ignoring case, hence
    // "V" removes "v".
    EXPECT_FALSE(reg.DeleteKey("HKLM\\A"));
    EXPECT_TRUE(reg.DeleteValue("HKLM\\AB", "V"));
    EXPECT_FALSE(reg.DeleteValue("HKLM\\AB", "v"));
}

TEST_F(RegistryTest, DwordsRejectWhatIsNoNumber)
{
    Registry reg(root_ + "/reg.ini");
    struct Case {
        const char* text;
        std::optional<uint32_t> value;
    } cases[] = {
        {"0", 0u},
        {"4294967295", 4294967295u},
        {"0x10", 16u},
        {"4294967296", std::nullopt},
        {"-1", std::nullopt},
        {"12abc", std::nullopt},
        {"", std::nullopt},
    };
    // Only a whole decimal or 0x number that fits 32 bits counts. Overflow, a sign, trailing text
    // and empty text give nothing.
    for (const auto& c : cases) {
        reg.SetString("HKLM\\N", "n", c.text);
        EXPECT_EQ(reg.GetDword("HKLM\\N", "n"), c.value) << c.text;
    }
}

TEST_F(RegistryTest, ConcurrentWritersLoseNothingAndLeaveNoTemporaryFiles)
{
    const std::string path = root_ + "/reg.ini";
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t, &path] {
            // Four writers each add 20 values, and all 80 must be found. No ".tmp." file may
            // remain in root_ afterwards.
            Registry reg(path);  // an object per writer, as separate processes have
            for (int i = 0; i < 20; ++i)
                reg.SetDword("HKLM\\Load", "t" + std::to_string(t) + "_" + std::to_string(i), i);
        });
    }
    for (auto& w : writers) w.join();
    Registry reg(path);
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 20; ++i)
            EXPECT_EQ(reg.GetDword("HKLM\\Load", "t" + std::to_string(t) + "_" + std::to_string(i)), uint32_t(i));
    }
    for (const auto& entry : fs::directory_iterator(root_))
        EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
}

TEST_F(RegistryTest, HandWrittenFileIsRead)
{
    // The file has CRLF endings, a ';' comment, a blank line and a line with no '='. A value
    // holding '=' is split only at the first '='.
    std::ofstream(root_ + "/reg.ini") << "; note\r\n[HKLM\\X]\r\nName=Value\r\n\r\n[HKLM\\Y]\nbroken line\nk=v=w\n";
    Registry reg(root_ + "/reg.ini");
    EXPECT_EQ(reg.GetString("HKLM\\X", "Name"), "Value");
    EXPECT_EQ(reg.GetString("HKLM\\Y", "k"), "v=w");
    EXPECT_EQ(reg.ValueNames("HKLM\\Y"), std::vector<std::string>{"k"});
}
