/*
 * Tests three things: turning dotted version texts into comparable numbers, loading the install
 * description from Install.ini in a folder, and reading the installed client's version from a
 * registry file. Each version part becomes four decimal digits, 1000 plus the part, so numeric
 * order follows version order.
 */
#include "InstallConfig.h"

#include "MonitorTestSupport.h"
#include "Registry.h"

#include <gtest/gtest.h>

namespace monitor {
namespace {

TEST(VersionNumber, DottedTextsAsNumbers)
{
    struct Case {
        const char* text;
        std::optional<std::uint64_t> value;
    };
    const Case cases[] = {
        {"1.2.3.4", 1001100210031004ull},
        {"7", 1007},
        {"123", 1123},
        {"2.0.0.1", 1002100010001001ull},
        {"2.0.0.0", 1002100010001000ull},
        {"1..3", 100110001003ull},  // an empty part counts as 0
        {"", 1000},
        {"1000", std::nullopt},  // a part above 999
        {"1.2.3.4.5", 10011002100310041005ull},
        {"999.999.999.999.999", std::nullopt},  // beyond 64 bits
        {"1.2.3.4.5.6", std::nullopt},
        {"1.2a", std::nullopt},
        {"-1", std::nullopt},
        {" 2 . 1", 10021001},
    };
    for (const auto& c : cases) EXPECT_EQ(VersionNumber(c.text), c.value) << c.text;
    EXPECT_GT(*VersionNumber("2.0.0.1"), *VersionNumber("2.0.0.0"));
    // 1.10 gives 10011010 and 1.9 gives 10011009, so a longer part compares higher, unlike text
    // order.
    EXPECT_GT(*VersionNumber("1.10"), *VersionNumber("1.9"));
}

// Builds an Install.ini text with every key Load reads; withPrecess1 false leaves out the section
// that PrecessCount=1 calls for.
std::string InstallIni(const std::string& version, bool withPrecess1 = true)
{
    std::string text = "[SETUP]\nETrova=1\nETrovaVersion=" + version + "\nSetup=Setup\n[PreInstall]\nPrecessCount=1\n";
    if (withPrecess1) text += "[Precess1]\nName=a\nPath=b\nSleep=1\nHide=0\n";
    return text;
}

TEST(InstallConfig, LoadNeedsEveryKey)
{
    test::TempDir dir;
    CInstallConfig c;
    EXPECT_FALSE(c.Load(dir.path()));
    test::WriteText(dir / "Install.ini", InstallIni("2.0.0.1"));
    ASSERT_TRUE(c.Load(dir.path()));
    EXPECT_EQ(c.ETrovaVersion, "2.0.0.1");
    test::WriteText(dir / "Install.ini", InstallIni("2.0.0.1", false));
    std::string error;
    EXPECT_FALSE(c.Load(dir.path(), &error));
    EXPECT_NE(error.find("Precess1"), std::string::npos);
    test::WriteText(dir / "Install.ini", "[SETUP]\nETrova=0\nETrovaVersion=1\nSetup=x\n[PreInstall]\nPrecessCount=0\n");
    // With ETrova=0 and PrecessCount=0, Load fails as well.
    EXPECT_FALSE(c.Load(dir.path()));
}

TEST(InstallConfig, InstalledVersionFromTheRegistry)
{
    test::TempDir dir;
    kovra::sys::Registry registry(dir / "registry.ini");
    // A registry with no version value gives 0, while a value that does not parse (a part above
    // 999) gives no value at all.
    EXPECT_EQ(InstalledClientVersion(registry), 0u);
    registry.SetString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Halcyra\\eTrova", "version", "2.0.0.0");
    EXPECT_EQ(InstalledClientVersion(registry), 1002100010001000ull);
    registry.SetString("HKEY_LOCAL_MACHINE\\SOFTWARE\\Halcyra\\eTrova", "version", "1.5000");
    EXPECT_EQ(InstalledClientVersion(registry), std::nullopt);
}

}  // namespace
}  // namespace monitor
