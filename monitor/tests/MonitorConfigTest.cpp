/*
 * Checks that the monitor's INI loader gives the same fields whether the file is plain UTF-8,
 * UTF-8 with a byte-order mark, or UTF-16LE with a mark and CRLF line ends, and that the byte
 * decoder refuses malformed input. Table-driven cases then cover required keys, the value-length
 * and 32-bit number limits, skipped noise lines, and how the autorun drive letter is taken from
 * the CD driver value. Client and main program paths are read from a file-backed registry in a
 * temporary folder. Last, the command-line parser is checked for each switch form. Configs come
 * from the shared ConfigText text, with pairs of replacements applied.
 */
#include "MonitorConfig.h"

#include "KmLog.h"
#include "MonitorCommand.h"
#include "MonitorTestSupport.h"
#include "Registry.h"

#include <gtest/gtest.h>

namespace monitor {
namespace {

using test::ConfigText;

// Puts the UTF-16LE byte-order mark FF FE in front of the converted text, so the result starts the
// way such a file does.
std::string Utf16LeWithBom(const std::string& utf8) { return "\xFF\xFE" + ToUtf16Le(utf8); }

TEST(MonitorConfig, ReadsUtf8AndUtf16LeAlike)
{
    test::TempDir dir;
    kovra::sys::Registry registry(dir / "registry.ini");
    // The UTF-16LE case also gets CRLF line ends: each '\n' gets a '\r' before it, so "a\nb"
    // becomes "a\r\nb".
    std::string crlf;
    for (char c : ConfigText()) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // All three byte forms of the same content must give identical fields.
    for (const std::string& bytes : {ConfigText(), "\xEF\xBB\xBF" + ConfigText(), Utf16LeWithBom(crlf)}) {
        test::WriteText(dir / "KovraMonitor.ini", bytes);
        MonitorConfig c;
        std::string error;
        // The registry file is empty, so the client is expected to count as not installed (checked
        // below).
        ASSERT_TRUE(ReadMonitorConfig(dir.path(), registry, &c, &error)) << error;
        EXPECT_EQ(c.LogFile, "KovraMonitor.log");
        EXPECT_EQ(c.USB_VID_PID, "vid_2f12&pid_0700");  // lower-cased
        EXPECT_EQ(c.SERIAL_VID_PID, "vid_2f12&pid_0710");
        EXPECT_EQ(c.MAX_COM_PORTS, 3);
        EXPECT_EQ(c.Elapse, 30000);
        ASSERT_EQ(c.modems.size(), 1u);
        EXPECT_EQ(c.modems[0].PsPortDesc, "tolvexmobile wireless device");
        EXPECT_EQ(c.modems[0].HardwareID, "tolvex\\qel8820_modem");
        EXPECT_EQ(c.modems[0].ModemName, "TolvexMobile Wireless Modem");  // kept as written
        EXPECT_EQ(c.modems[0].DLphone, "*98*1#");
        EXPECT_TRUE(c.autorunLetters.empty());
        EXPECT_FALSE(c.clientInstalled);
    }
}

// Each malformed input must fail: a UTF-16LE mark followed by an odd byte count, a big-endian
// mark, a C3 lead byte followed by '(' instead of a continuation byte, and an unpaired surrogate.
TEST(MonitorConfig, UnreadableBytesAreRefused)
{
    std::string text;
    std::string error;
    EXPECT_FALSE(DecodeIniBytes("\xFF\xFE\x41", &text, &error));                              // odd length
    EXPECT_FALSE(DecodeIniBytes("\xFE\xFF\x00\x41", &text, &error));                          // big-endian
    EXPECT_FALSE(DecodeIniBytes("[Service]\nName=\xC3(\n", &text, &error));                   // not UTF-8
    // The explicit length 6 is needed because the literal holds NUL bytes; without it the string
    // would end at the first \x00.
    EXPECT_FALSE(DecodeIniBytes(std::string("\xFF\xFE\x00\xD8\x41\x00", 6), &text, &error));  // lone surrogate
    // Valid UTF-16LE comes back as the same UTF-8 bytes, with the CRLF pairs kept.
    ASSERT_TRUE(DecodeIniBytes("\xFF\xFE" + ToUtf16Le("[A]\r\nk=\xE4\xB8\xAD\r\n"), &text, &error));
    EXPECT_EQ(text, "[A]\r\nk=\xE4\xB8\xAD\r\n");
}

TEST(MonitorConfig, RequiredAndOptionalKeys)
{
    // errorPart is a substring the error text must contain, and is checked only when ok is false.
    struct Case {
        const char* what;
        std::string text;
        bool ok;
        const char* errorPart;
    };
    // The length limit lies between 259 characters (accepted) and 260 (refused), and 99999999999
    // is above even 4294967295, so Elapse is refused. With COUNT=2 and only [Modem1], the error
    // names Modem2.
    const Case cases[] = {
        {"without ZandorCDDriver", ConfigText(), true, ""},
        {"without CDFileDelay", ConfigText({{"CDFileDelay=3000\n", ""}}), false, "CDFileDelay"},
        {"without [Modem1] DLphone", ConfigText({{"DLphone=*98*1#\n", ""}}), false, "DLphone"},
        {"COUNT 2 with one section", ConfigText({{"COUNT=1", "COUNT=2"}}), false, "Modem2"},
        {"negative COUNT", ConfigText({{"COUNT=1", "COUNT=-1"}}), false, "COUNT"},
        {"value of 260 characters", ConfigText({{"Name=KovraMonitorService", "Name=" + std::string(260, 'x')}}), false,
         "Name"},
        {"value of 259 characters", ConfigText({{"Name=KovraMonitorService", "Name=" + std::string(259, 'x')}}), true,
         ""},
        {"number beyond 32 bits", ConfigText({{"Elapse=30000", "Elapse=99999999999"}}), false, "Elapse"},
        {"noise lines are passed over", ConfigText({{"[AUTORUN]\n", "[AUTORUN]\nthis is no entry\n"}}), true, ""},
    };
    for (const auto& c : cases) {
        MonitorConfig config;
        std::string error;
        EXPECT_EQ(ParseMonitorConfig(c.text, &config, &error), c.ok) << c.what;
        if (!c.ok) EXPECT_NE(error.find(c.errorPart), std::string::npos) << c.what << ": " << error;
    }
}

TEST(MonitorConfig, ZandorCdDriverGivesTheLetterAfterItsFirstSemicolon)
{
    struct Case {
        const char* value;
        std::vector<char> letters;
        const char* kept;
    };
    // The letter after the first ';' is taken and upper-cased, so ";e" gives 'E'. Nothing after
    // the ';', or a digit there, gives no letter. The part before the ';' is kept. The last
    // value's first 31 characters end just before the ';', so no letter survives.
    const Case cases[] = {
        {"x;E;F", {'E'}, "x"},
        {";e", {'E'}, ""},
        {"plain", {}, "plain"},
        {"x;", {}, "x"},
        {"x;1", {}, "x"},
        // Cut at 31 characters as the profile read cuts it: the ";" is gone.
        {"0123456789012345678901234567890;E", {}, "0123456789012345678901234567890"},
    };
    for (const auto& c : cases) {
        MonitorConfig config;
        std::string error;
        // Each case puts the CD driver key on the line after AutoRun=1.
        ASSERT_TRUE(ParseMonitorConfig(
            ConfigText({{"AutoRun=1\n", std::string("AutoRun=1\nZandorCDDriver=") + c.value + "\n"}}), &config, &error))
            << error;
        EXPECT_EQ(config.autorunLetters, c.letters) << c.value;
        EXPECT_EQ(config.ZandorCDDriver, c.kept) << c.value;
    }
}

TEST(MonitorConfig, ClientPathsFromTheRegistry)
{
    test::TempDir dir;
    kovra::sys::Registry registry(dir / "registry.ini");
    MonitorConfig c;
    ASSERT_TRUE(ParseMonitorConfig(ConfigText(), &c, nullptr));
    // With an empty registry, both installed flags are expected to stay false.
    ReadClientPaths(registry, &c);
    EXPECT_FALSE(c.clientInstalled);
    EXPECT_FALSE(c.mainInstalled);

    registry.SetString(kClientKey, "ExePath", "/opt/etrova");
    // An 80-character name does not fit, so ExeName is expected to come back empty while the
    // client still counts as installed through ExePath.
    registry.SetString(kClientKey, "ExeName", std::string(80, 'n'));  // longer than its field
    registry.SetString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Tolvex\\Kovra", "AppDir", "/opt/kovra");
    // Reading again into the same config picks up the new registry values. Only AppDir is set
    // under the main program's key, so AppName stays empty.
    ReadClientPaths(registry, &c);
    EXPECT_TRUE(c.clientInstalled);
    EXPECT_TRUE(c.mainInstalled);
    EXPECT_EQ(c.ExePath, "/opt/etrova");
    EXPECT_EQ(c.ExeName, "");
    EXPECT_EQ(c.AppDir, "/opt/kovra");
    EXPECT_EQ(c.AppName, "");
}

TEST(MonitorCommand, CommandLineForms)
{
    using V = std::vector<std::string>;
    // No argument means Run, and -s or /S and -u or /U are the accepted switches. Any other single
    // argument (a doubled letter, no leading sign, an empty string) gives End, and two arguments
    // give ArgumentError.
    EXPECT_EQ(ParseMonitorCommand(V{}), MonitorCommand::Run);
    EXPECT_EQ(ParseMonitorCommand(V{"-s"}), MonitorCommand::StopService);
    EXPECT_EQ(ParseMonitorCommand(V{"/S"}), MonitorCommand::StopService);
    EXPECT_EQ(ParseMonitorCommand(V{"-u"}), MonitorCommand::CloseOthers);
    EXPECT_EQ(ParseMonitorCommand(V{"/U"}), MonitorCommand::CloseOthers);
    EXPECT_EQ(ParseMonitorCommand(V{"-x"}), MonitorCommand::End);
    EXPECT_EQ(ParseMonitorCommand(V{"-ss"}), MonitorCommand::End);
    EXPECT_EQ(ParseMonitorCommand(V{"s"}), MonitorCommand::End);
    EXPECT_EQ(ParseMonitorCommand(V{""}), MonitorCommand::End);
    EXPECT_EQ(ParseMonitorCommand(V{"-s", "-u"}), MonitorCommand::ArgumentError);
}

}  // namespace
}  // namespace monitor
