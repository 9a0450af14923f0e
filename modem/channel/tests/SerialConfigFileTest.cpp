// serial.cfg on disk: where it lives, who may have written it, how it is
// written, and that the ports just found win over an older file.
#include "FakeSerialDevice.h"
#include "SerialConfig.h"
#include "SerialConfigFile.h"
#include "SerialIODeviceMultiplexer.h"
#include "Trace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

struct Folder {
    fs::path path;
    Folder()
    {
        char pattern[] = "/tmp/kovra-cfgfile.XXXXXX";
        path = ::mkdtemp(pattern);
        setSerialConfigFolder(path.string());
    }
    ~Folder()
    {
        setSerialConfigFolder("");
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string cfg() const { return (path / "serial.cfg").string(); }
};

std::string readAll(const fs::path& p)
{
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The devices the channel factory opens, by name (fakes).
std::vector<std::string> openedFor(const std::string& path)
{
    std::vector<std::string> opened;
    ModemChannelOptions options;
    options.path = path;
    options.openDevice = [&](const SerialConfigRecord& r) -> std::unique_ptr<SerialIODevice> {
        opened.push_back(r.device);
        return std::make_unique<FakeSerialDevice>(r.device);
    };
    createModemChannels(options);
    return opened;
}

const char* const kPlanted = "multi\n1\nsim:127.0.0.1\n7000\n1\nprimary\n";

}  // namespace

TEST(SerialConfigFile, LivesInTheProgramFolderUnlessTestsMoveIt)
{
    setSerialConfigFolder("");
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    EXPECT_EQ(defaultSerialConfigPath(), (fs::path(exe).parent_path() / "serial.cfg").string());
    Folder folder;
    EXPECT_EQ(defaultSerialConfigPath(), folder.cfg());
}

TEST(SerialConfigFile, WrittenWholeAndRenamedInPlaceOfALink)
{
    Folder folder;
    const fs::path target = folder.path / "elsewhere";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, folder.cfg());
    std::string error;
    ASSERT_TRUE(writeSerialConfigFile(folder.cfg(), "multi\n2\n", error)) << error;
    EXPECT_FALSE(fs::is_symlink(folder.cfg()));
    EXPECT_EQ(readAll(folder.cfg()), "multi\n2\n");
    EXPECT_EQ(readAll(target), "keep");  // the link was not followed
    // No temporary file is left behind.
    int files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder.path)) ++files;
    EXPECT_EQ(files, 2);
    struct stat st {};
    ASSERT_EQ(::stat(folder.cfg().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A file planted by someone else is not read: a link, a file other users can
// write, a file another user owns, or something that is not a file at all.
TEST(SerialConfigFile, PlantedFilesAreRefused)
{
    std::string text, error;
    {
        Folder folder;
        const fs::path target = folder.path / "theirs";
        std::ofstream(target) << kPlanted;
        fs::create_symlink(target, folder.cfg());
        EXPECT_FALSE(readSerialConfigFile(folder.cfg(), text, error));
        EXPECT_NE(error.find("link"), std::string::npos) << error;
        EXPECT_TRUE(openedFor("").empty());
    }
    {
        Folder folder;
        std::ofstream(folder.cfg()) << kPlanted;
        ASSERT_EQ(::chmod(folder.cfg().c_str(), 0666), 0);
        EXPECT_FALSE(readSerialConfigFile(folder.cfg(), text, error));
        EXPECT_NE(error.find("other users"), std::string::npos) << error;
        EXPECT_TRUE(openedFor("").empty());
        ASSERT_EQ(::chmod(folder.cfg().c_str(), 0644), 0);
        EXPECT_TRUE(readSerialConfigFile(folder.cfg(), text, error)) << error;
        EXPECT_EQ(openedFor(""), std::vector<std::string>{"sim:127.0.0.1"});
    }
    {
        Folder folder;
        fs::create_directory(folder.cfg());
        EXPECT_FALSE(readSerialConfigFile(folder.cfg(), text, error));
    }
    // Owned by another user: as root, a file given away; otherwise one of root's.
    if (::geteuid() == 0) {
        Folder folder;
        std::ofstream(folder.cfg()) << kPlanted;
        ASSERT_EQ(::chown(folder.cfg().c_str(), 65534, 65534), 0);
        EXPECT_FALSE(readSerialConfigFile(folder.cfg(), text, error));
        EXPECT_NE(error.find("another user"), std::string::npos) << error;
    } else {
        EXPECT_FALSE(readSerialConfigFile("/etc/hostname", text, error));
        EXPECT_NE(error.find("another user"), std::string::npos) << error;
    }
}

// When the file cannot be written, the channels still use the ports just
// found, never what an older file says.
TEST(SerialConfigFile, PortsJustFoundWinOverAnOlderFile)
{
    Folder folder;
    std::ofstream(folder.cfg()) << "multi\n2\n/dev/old0\n115200\n1\nprimary\n";
    EXPECT_EQ(openedFor(""), std::vector<std::string>{"/dev/old0"});
    setCurrentSerialConfigText(folder.cfg(), formatSerialConfig(std::vector<std::string>{"/dev/new0", "/dev/new1"}));
    EXPECT_EQ(openedFor(""), (std::vector<std::string>{"/dev/new0", "/dev/new1"}));
    // An explicit path is read as it stands.
    EXPECT_EQ(openedFor(folder.cfg()), std::vector<std::string>{"/dev/old0"});
    clearCurrentSerialConfigText();
}

TEST(SerialConfigFile, SimEndpointsAreLoopbackOnlyUnlessAllowed)
{
    const struct {
        const char* host;
        bool loopback;
    } cases[] = {
        {"127.0.0.1", true},
        {"127.1.2.3", true},
        {"localhost", true},
        {"::1", true},
        {"[::1]", true},
        {"10.0.0.1", false},
        {"192.168.1.20", false},
        {"example.org", false},
        {"", false},
        {"::ffff:127.0.0.1", true},
        {"127.0.0.1.evil.example", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isLoopbackSimHost(c.host), c.loopback) << c.host;

    kovra::trace::TraceCapture trace;
    SerialConfigRecord remote{"sim:192.0.2.1", 7000, 1, "primary"};
    ModemChannelOptions options;
    EXPECT_EQ(openChannelDevice(remote, options), nullptr);
    EXPECT_TRUE(trace.contains("not a loopback address")) << trace.joined();
    trace.clear();
    // 0.0.0.0 is no loopback address, though connecting to it reaches this host: refused,
    // unless allowed, when the connection itself is tried (and refused: nobody listens).
    EXPECT_EQ(openChannelDevice(SerialConfigRecord{"sim:0.0.0.0", 1, 1, "primary"}, options), nullptr);
    EXPECT_TRUE(trace.contains("not a loopback address"));
    trace.clear();
    options.allowRemoteSim = true;
    EXPECT_EQ(openChannelDevice(SerialConfigRecord{"sim:0.0.0.0", 1, 1, "primary"}, options), nullptr);
    EXPECT_FALSE(trace.contains("not a loopback address")) << trace.joined();
}
