/*
 * Checks the built resource files against what the program loads. Icon PNGs must have set sizes,
 * read straight from their headers, and the signal and status pictures must differ byte for byte.
 * Skin INI files must name existing style sheets, box logos must carry a BMP signature, and each
 * help page must name the window texts from its language's string table. Files are found through
 * KOVRA_RES_DIR, KOVRA_PROGRAM_DIR and KOVRA_SOURCE_DIR.
 */
#include "KovraStrings.h"

#include <gtest/gtest.h>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    // A missing file yields an empty vector, which callers turn into a {0, 0} size or a failed
    // expectation rather than an exception.
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

uint32_t Be32(const std::vector<uint8_t>& b, size_t at)
{
    // Big-endian 32-bit read; the caller must keep at + 3 inside the buffer.
    return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) | b[at + 3];
}

// Width and height of a PNG file, {0, 0} when it is not one.
std::pair<uint32_t, uint32_t> PngSize(const fs::path& path)
{
    auto b = ReadAll(path);
    static const uint8_t sig[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // 33 bytes is the 8-byte signature plus the IHDR length, type, 13 data bytes and CRC. The type
    // sits at 12 to 15, with width at offset 16 and height at 20.
    if (b.size() < 33 || !std::equal(std::begin(sig), std::end(sig), b.begin()) ||
        std::string(b.begin() + 12, b.begin() + 16) != "IHDR")
        return {0, 0};
    return {Be32(b, 16), Be32(b, 20)};
}

}  // namespace

TEST(ResourceFiles, EveryIconIdIsAPngOfItsSize)
{
    const fs::path icons = fs::path(KOVRA_RES_DIR) / "icons";
    struct Case {
        std::vector<int> ids;
        uint32_t size;
    } cases[] = {
        {{133, 134, 135, 136, 132, 150, 151, 152, 153, 154}, 24},  // signal
        {{178, 164, 186, 185, 181}, 24},                           // connection
        {{176, 177}, 24},                                          // messages
        {{128, 139}, 32},                                          // program and tray
        {{167, 166, 168}, 16},                                     // tab images
    };
    for (const auto& c : cases) {
        for (int id : c.ids) {
            // A missing or non-PNG file reads as {0, 0} and fails both checks.
            auto [w, h] = PngSize(icons / (std::to_string(id) + ".png"));
            EXPECT_EQ(w, c.size) << id;
            EXPECT_EQ(h, c.size) << id;
        }
    }
    // These pictures have no fixed size; a width above zero shows each is a readable PNG.
    for (int id : {172, 179, 4002, 4008, 4009, 4010, 4011})
        EXPECT_GT(PngSize(icons / (std::to_string(id) + ".png")).first, 0u) << id;
    for (int command : {33520, 33522, 33523, 33524, 33526})
        EXPECT_EQ(PngSize(fs::path(KOVRA_RES_DIR) / "toolbar" / (std::to_string(command) + ".png")).first, 32u);
    // 172 is the toolbar strip of five 32-pixel buttons side by side: 5 x 32 = 160.
    EXPECT_EQ(PngSize(icons / "172.png").first, 160u);
}

TEST(ResourceFiles, SignalLevelsLookDifferent)
{
    const fs::path icons = fs::path(KOVRA_RES_DIR) / "icons";
    std::vector<std::vector<uint8_t>> seen;
    for (int id : {133, 134, 135, 136, 132, 150, 151, 152, 153, 154, 178, 164, 186, 185, 181, 176, 177}) {
        auto bytes = ReadAll(icons / (std::to_string(id) + ".png"));
        // Each picture is compared with every earlier one, so two identical files anywhere in the
        // list fail.
        for (const auto& other : seen) EXPECT_NE(bytes, other) << id;
        seen.push_back(bytes);
    }
}

TEST(ResourceFiles, SkinsNameTheirStyleSheets)
{
    const fs::path styles = fs::path(KOVRA_PROGRAM_DIR) / "Styles";
    struct Case {
        const char* folder;
        const char* ini;
        const char* sheet;
    } cases[] = {{"Vu5", "NormalBlue.INI", "NormalBlue.qss"}, {"iTunes", "Normalitunes.INI", "Normalitunes.qss"}};
    for (const auto& c : cases) {
        auto ini = ReadAll(styles / c.folder / c.ini);
        std::string text(ini.begin(), ini.end());
        EXPECT_NE(text.find("[Skin]"), std::string::npos) << c.ini;
        // The INI only has to name the sheet; the size check below needs the sheet file to exist
        // and to be more than 100 bytes.
        EXPECT_NE(text.find(std::string("StyleSheet=") + c.sheet), std::string::npos) << c.ini;
        EXPECT_GT(fs::file_size(styles / c.folder / c.sheet), 100u) << c.sheet;
    }
}

TEST(ResourceFiles, BoxLogosAreBitmaps)
{
    for (const char* name : {"about.bmp", "sysinfo.bmp"}) {
        auto b = ReadAll(fs::path(KOVRA_RES_DIR) / name);
        // 54 bytes is the BMP file header plus info header. ASSERT stops before b[0] is read on a
        // short or empty file.
        ASSERT_GT(b.size(), 54u) << name;
        EXPECT_EQ(b[0], 'B');
        EXPECT_EQ(b[1], 'M');
    }
}

// The help page of each language names the toolbar's buttons and the option
// pages as the program shows them, and covers dialling, profiles and APNs
// and a real card.
TEST(ResourceFiles, HelpNamesWhatTheWindowsShow)
{
    using kovra::res::Language;
    // Each language is checked against its own help page.
    for (const auto& [language, folder] : {std::pair{Language::English, "en"}, std::pair{Language::Chinese, "zh_CN"}}) {
        SCOPED_TRACE(folder);
        const auto bytes = ReadAll(fs::path(KOVRA_SOURCE_DIR) / "res" / "help" / folder / "index.html");
        const std::string page(bytes.begin(), bytes.end());
        std::vector<std::string> names;
        for (const char* key : {"toolbar.dial", "toolbar.message", "toolbar.sync", "toolbar.group", "toolbar.help",
                                "toolbar.hangup", "menu.tools.options", "dialup.menu.info"})
            names.push_back(kovra::res::LoadString(key, language));
        for (unsigned id : {2306u, 2307u, 2308u, 2029u, 2026u, 2027u, 8017u, 8018u, 8019u, 8020u, 8021u, 4008u, 4009u,
                            3004u, 2711u, 2737u})
            names.push_back(kovra::res::LoadString(id, language));
        for (const std::string& name : names)
            EXPECT_NE(page.find(name), std::string::npos) << "not named in the help: " << name;
        // Besides the names, the page must hold these section ids and the words APN and pppd as
        // raw text.
        for (const char* section : {"id=\"dial\"", "id=\"profiles\"", "id=\"options\"", "id=\"card\"", "APN", "pppd"})
            EXPECT_NE(page.find(section), std::string::npos) << section;
    }
}
